// Signatures of the files the launchers download from the master's file store.
//
// A stored file that is run, installed or unpacked (the launcher, the warehouse package) comes
// with a detached Ed25519 signature, stored as one more file "<name>.sig" with the same
// version. What is signed binds the stored name (as the master compares names), the version
// text and a SHA-256 hash of the content, so a signature cannot be moved to another file or
// to another version of the same file. The publisher's public key is built into the launcher; its
// secret key lives in a key file of the publishing administrator's, protected for that user like
// the master password in the settings.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

namespace Signature {

inline constexpr std::size_t PublicKeyBytes = 32;
inline constexpr std::size_t SecretKeyBytes = 64;
inline constexpr std::size_t SignatureBytes = 64;
inline constexpr std::size_t HashBytes = 32;

// A stored file's name as the master compares names in files_data: letter case and trailing
// blanks do not count there, so a launcher may ask for "Kestrova.exe" and get the file
// published as "kestrova.exe". Letters are folded one by one (simple case folding) and only
// trailing spaces go: names the master keeps apart ("straße", "STRASSE") stay apart, so a
// signature never fits two stored files.
QString StoredNameKey(const QString& fileName);

// The name of the stored file that holds the signature of `fileName` (trailing blanks
// dropped, so that the master finds it for every spelling of the file's name).
QString SignatureFileName(const QString& fileName);

// The hash of a file's content, fed as its bytes pass by (a download, an upload).
class TContentHash {
public:
    TContentHash();
    ~TContentHash();
    TContentHash(const TContentHash&) = delete;
    TContentHash& operator=(const TContentHash&) = delete;
    void Add(const void* data, std::size_t size);
    // The hash of everything added; the object is done afterwards.
    QByteArray Final();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// The hash of a local file's content; false when the file cannot be read.
bool HashFile(const QString& path, QByteArray& hash);

// What is signed for a stored file: a fixed label, the name's StoredNameKey and the version
// (UTF-8, each with its length) and the content hash.
QByteArray SignedMessage(const QString& fileName, const QString& version,
                         const QByteArray& contentHash);

// A key pair. The secret half stays in this object and in the protected key file only; it is
// wiped when the object goes.
class TSigningKey {
public:
    TSigningKey() = default;
    ~TSigningKey();
    TSigningKey(const TSigningKey&) = delete;
    TSigningKey& operator=(const TSigningKey&) = delete;
    TSigningKey(TSigningKey&& other) noexcept;
    TSigningKey& operator=(TSigningKey&& other) noexcept;

    static TSigningKey Generate();
    bool IsValid() const { return FSecret.size() == int(SecretKeyBytes); }
    QByteArray PublicKey() const;
    // The detached signature (64 bytes) of a message.
    QByteArray Sign(const QByteArray& message) const;

    // The key file: text lines "Kestrova signing key 1", "public: <base64>" and
    // "secret: <base64 of the protected secret key>". Written owner-only through a temporary
    // file; an existing file is never overwritten. False with the reason in `error`.
    bool WriteFile(const QString& path, QString& error) const;
    static TSigningKey ReadFile(const QString& path, QString& error);

private:
    QByteArray FSecret;
};

// True when `signature` is a valid signature of `message` by `publicKey`.
bool Verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey);

// The stored signature file: text lines "Kestrova signature 1", "key: <id>" (the first eight
// bytes of the public key's hash, hex, so that a file signed with another key is told as
// such) and "signature: <base64>".
QByteArray SignatureFileText(const QByteArray& signature, const QByteArray& publicKey);
// False with the reason when the text is not a signature file.
bool ParseSignatureFile(const QByteArray& text, QByteArray& signature, QString& keyId,
                        QString& error);
QString KeyId(const QByteArray& publicKey);

// Public keys as they are written in the build and printed by the key tool: base64.
QString PublicKeyText(const QByteArray& publicKey);
// Empty when the text is not a public key.
QByteArray PublicKeyFromText(const QString& text);

// The publisher's public key built into this program; empty when it was built without one.
QByteArray BuiltInPublicKey();

// The result of checking a downloaded file against its stored signature.
enum class TCheck { Valid, Missing, Malformed, OtherKey, Invalid };
TCheck CheckSignature(const QString& fileName, const QString& version,
                      const QByteArray& contentHash, const QByteArray& signatureFile,
                      const QByteArray& publicKey);

}  // namespace Signature
