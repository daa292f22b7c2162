#include "file_signature.h"

#include "win_utils.h"

#include <QFile>
#include <QFileInfo>
#include <QList>

#include <sodium.h>
#if KESTROVA_SHA256_LIBCRYPTO
#include <openssl/evp.h>
#endif

#include <stdexcept>
#include <string>

namespace Signature {

namespace {

const QByteArray kSignatureHeader = QByteArrayLiteral("Kestrova signature 1");
const QByteArray kKeyHeader = QByteArrayLiteral("Kestrova signing key 1");
const QByteArray kMessageLabel = QByteArrayLiteral("Kestrova file signature 1");
const QByteArray kCrlf = QByteArrayLiteral("\r\n");

void EnsureSodium() {
    // Thread-safe and idempotent; fails only when the system has no usable random source.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

void AppendLength(QByteArray& out, qsizetype length) {
    const auto n = quint32(length);
    for (int shift = 0; shift < 32; shift += 8) out.append(char((n >> shift) & 0xff));
}

// The text lines of a small file, split at CR LF or LF, without empty trailing lines.
QList<QByteArray> Lines(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r')) line.chop(1);
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// The value of a "name: value" line, or an empty value when the line has another name.
QByteArray Value(const QByteArray& line, const QByteArray& name) {
    const QByteArray prefix = name + QByteArrayLiteral(": ");
    return line.startsWith(prefix) ? line.mid(prefix.size()).trimmed() : QByteArray();
}

QByteArray StrictBase64(const QByteArray& text) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? decoded.decoded : QByteArray();
}

// The name without the spaces at its end: the master pads the shorter of two names with
// spaces before it compares them (tabs and other blanks count).
QStringView WithoutTrailingSpaces(const QString& name) {
    QStringView view(name);
    while (view.endsWith(QLatin1Char(' '))) view.chop(1);
    return view;
}

// A letter as the master's collation folds it. The master's case pairs are those of Unicode
// 3.0: it leaves apart the pairs of later versions (Georgian, Cherokee, most of Latin
// Extended-B and -C), and takes the signs among the letter-like symbols (Kelvin, Ångström,
// Ohm) as signs, not as the letters k, å and ω they fold to; so these keep their own here
// too. Folding less than the master only refuses a name the master would have found; folding
// more would let one signature fit two stored files.
char32_t FoldAsTheMaster(char32_t code) {
    const char32_t folded = QChar::toCaseFolded(code);
    const bool letterlikeSymbol = code >= 0x2100 && code <= 0x214F;
    if (folded == code || letterlikeSymbol || QChar::unicodeVersion(code) > QChar::Unicode_3_0 ||
        QChar::unicodeVersion(folded) > QChar::Unicode_3_0)
        return code;
    return folded;
}

void Wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) sodium_memzero(bytes.data(), std::size_t(bytes.size()));
    bytes.clear();
}

}  // namespace

QString StoredNameKey(const QString& fileName) {
    // Code point by code point, so that a folding never changes the number of letters.
    std::u32string key;
    for (const uint code : WithoutTrailingSpaces(fileName).toUcs4())
        key.push_back(FoldAsTheMaster(char32_t(code)));
    return QString::fromUcs4(key.data(), qsizetype(key.size()));
}

QString SignatureFileName(const QString& fileName) {
    return WithoutTrailingSpaces(fileName).toString() + QStringLiteral(".sig");
}

// ---- hashing ----------------------------------------------------------------------------

#if KESTROVA_SHA256_LIBCRYPTO
// SHA-256 from the system's libcrypto: it uses the processor's SHA instructions where there
// are any, about three times the speed of the portable hashes, so checking a download costs
// little beside the download itself.
struct TContentHash::TState {
    EVP_MD_CTX* Context = EVP_MD_CTX_new();
    ~TState() { EVP_MD_CTX_free(Context); }
};

TContentHash::TContentHash() : FState(std::make_unique<TState>()) {
    if (!FState->Context || EVP_DigestInit_ex(FState->Context, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
}

TContentHash::~TContentHash() = default;

void TContentHash::Add(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(FState->Context, data, size) != 1)
        throw std::runtime_error("SHA-256 failed");
}

QByteArray TContentHash::Final() {
    QByteArray hash(qsizetype(HashBytes), Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(FState->Context, reinterpret_cast<unsigned char*>(hash.data()),
                           &length) != 1 ||
        length != HashBytes)
        throw std::runtime_error("SHA-256 failed");
    return hash;
}
#else
// SHA-256 from libsodium, which the signatures need anyway: the Windows build carries no
// libcrypto, and the program stays one file.
struct TContentHash::TState {
    crypto_hash_sha256_state Context;
};

TContentHash::TContentHash() : FState(std::make_unique<TState>()) {
    EnsureSodium();
    if (crypto_hash_sha256_init(&FState->Context) != 0)
        throw std::runtime_error("SHA-256 is not available");
}

TContentHash::~TContentHash() = default;

void TContentHash::Add(const void* data, std::size_t size) {
    if (crypto_hash_sha256_update(&FState->Context, static_cast<const unsigned char*>(data),
                                  size) != 0)
        throw std::runtime_error("SHA-256 failed");
}

QByteArray TContentHash::Final() {
    static_assert(crypto_hash_sha256_BYTES == HashBytes);
    QByteArray hash(qsizetype(HashBytes), Qt::Uninitialized);
    if (crypto_hash_sha256_final(&FState->Context, reinterpret_cast<unsigned char*>(hash.data())) !=
        0)
        throw std::runtime_error("SHA-256 failed");
    return hash;
}
#endif

bool HashFile(const QString& path, QByteArray& hash) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    TContentHash content;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) break;
        content.Add(buffer.constData(), std::size_t(n));
    }
    hash = content.Final();
    return true;
}

QByteArray SignedMessage(const QString& fileName, const QString& version,
                         const QByteArray& contentHash) {
    const QByteArray name = StoredNameKey(fileName).toUtf8();
    const QByteArray ver = version.toUtf8();
    QByteArray message = kMessageLabel;
    message.append('\0');
    AppendLength(message, name.size());
    message.append(name);
    AppendLength(message, ver.size());
    message.append(ver);
    message.append(contentHash);
    return message;
}

// ---- keys -------------------------------------------------------------------------------

TSigningKey::~TSigningKey() {
    Wipe(FSecret);
}

TSigningKey::TSigningKey(TSigningKey&& other) noexcept : FSecret(std::move(other.FSecret)) {
    other.FSecret.clear();
}

TSigningKey& TSigningKey::operator=(TSigningKey&& other) noexcept {
    if (this != &other) {
        Wipe(FSecret);
        FSecret = std::move(other.FSecret);
        other.FSecret.clear();
    }
    return *this;
}

TSigningKey TSigningKey::Generate() {
    EnsureSodium();
    TSigningKey key;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    key.FSecret = QByteArray(qsizetype(SecretKeyBytes), Qt::Uninitialized);
    crypto_sign_keypair(pk, reinterpret_cast<unsigned char*>(key.FSecret.data()));
    return key;
}

QByteArray TSigningKey::PublicKey() const {
    if (!IsValid()) return QByteArray();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(FSecret.constData()));
    return QByteArray(reinterpret_cast<const char*>(pk), qsizetype(sizeof pk));
}

QByteArray TSigningKey::Sign(const QByteArray& message) const {
    if (!IsValid()) throw std::logic_error("no signing key");
    QByteArray signature(qsizetype(SignatureBytes), Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         std::size_t(message.size()),
                         reinterpret_cast<const unsigned char*>(FSecret.constData()));
    return signature;
}

bool TSigningKey::WriteFile(const QString& path, QString& error) const {
    if (!IsValid()) {
        error = QStringLiteral("没有密钥");
        return false;
    }
    if (QFileInfo::exists(path)) {
        error = QStringLiteral("文件已经存在，不会覆盖：%1").arg(path);
        return false;
    }
    std::string blob;
    if (!win_utils::ProtectSecret(FSecret.toStdString(), blob)) {
        error = QStringLiteral("无法保护密钥");
        return false;
    }
    QByteArray text = kKeyHeader + kCrlf;
    text += QByteArrayLiteral("public: ") + PublicKey().toBase64() + kCrlf;
    QByteArray protectedSecret = QByteArray::fromStdString(blob).toBase64();
    text += QByteArrayLiteral("secret: ") + protectedSecret + kCrlf;
    sodium_memzero(blob.data(), blob.size());
    // Owner-only from its first byte, and complete before it takes its name.
    const QString temp = path + QStringLiteral(".tmp");
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        error = QStringLiteral("无法写入文件：%1（%2）").arg(temp, file.errorString());
        Wipe(text);
        Wipe(protectedSecret);
        return false;
    }
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    Wipe(text);
    Wipe(protectedSecret);
    if (!written || !QFile::rename(temp, path)) {
        QFile::remove(temp);
        error = QStringLiteral("无法写入文件：%1").arg(path);
        return false;
    }
    return true;
}

TSigningKey TSigningKey::ReadFile(const QString& path, QString& error) {
    TSigningKey key;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("无法读取密钥文件：%1（%2）").arg(path, file.errorString());
        return key;
    }
    // A key file is a few hundred bytes; anything far larger is not one.
    QByteArray text = file.read(64 * 1024);
    const QList<QByteArray> lines = Lines(text);
    Wipe(text);
    const QString notAKey = QStringLiteral("不是签名密钥文件：%1").arg(path);
    if (lines.size() != 3 || lines[0] != kKeyHeader) {
        error = notAKey;
        return key;
    }
    const QByteArray publicKey = StrictBase64(Value(lines[1], "public"));
    QByteArray blob = StrictBase64(Value(lines[2], "secret"));
    std::string secret;
    const bool unprotected =
        !blob.isEmpty() && win_utils::UnprotectSecret(blob.toStdString(), secret);
    Wipe(blob);
    if (!unprotected) {
        error =
            QStringLiteral("无法读取密钥文件中的密钥（只有生成它的用户可以使用）：%1").arg(path);
        return key;
    }
    key.FSecret = QByteArray::fromStdString(secret);
    sodium_memzero(secret.data(), secret.size());
    if (!key.IsValid() || publicKey.size() != qsizetype(PublicKeyBytes) ||
        key.PublicKey() != publicKey) {
        Wipe(key.FSecret);
        error = notAKey;
    }
    return key;
}

bool Verify(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey) {
    if (signature.size() != qsizetype(SignatureBytes) ||
        publicKey.size() != qsizetype(PublicKeyBytes))
        return false;
    EnsureSodium();
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.constData()),
               reinterpret_cast<const unsigned char*>(message.constData()),
               std::size_t(message.size()),
               reinterpret_cast<const unsigned char*>(publicKey.constData())) == 0;
}

// ---- the signature file -----------------------------------------------------------------

QString KeyId(const QByteArray& publicKey) {
    EnsureSodium();
    unsigned char hash[8];
    crypto_generichash(hash, sizeof hash,
                       reinterpret_cast<const unsigned char*>(publicKey.constData()),
                       std::size_t(publicKey.size()), nullptr, 0);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(hash), sizeof hash).toHex());
}

QByteArray SignatureFileText(const QByteArray& signature, const QByteArray& publicKey) {
    return kSignatureHeader + kCrlf + QByteArrayLiteral("key: ") + KeyId(publicKey).toLatin1() +
           kCrlf + QByteArrayLiteral("signature: ") + signature.toBase64() + kCrlf;
}

bool ParseSignatureFile(const QByteArray& text, QByteArray& signature, QString& keyId,
                        QString& error) {
    const QList<QByteArray> lines = Lines(text);
    if (lines.size() != 3 || lines[0] != kSignatureHeader) {
        error = QStringLiteral("不是签名文件");
        return false;
    }
    keyId = QString::fromLatin1(Value(lines[1], "key"));
    signature = StrictBase64(Value(lines[2], "signature"));
    if (keyId.size() != 16 || signature.size() != qsizetype(SignatureBytes)) {
        error = QStringLiteral("签名文件的内容不完整");
        return false;
    }
    return true;
}

QString PublicKeyText(const QByteArray& publicKey) {
    return QString::fromLatin1(publicKey.toBase64());
}

QByteArray PublicKeyFromText(const QString& text) {
    const QByteArray key = StrictBase64(text.trimmed().toLatin1());
    return key.size() == qsizetype(PublicKeyBytes) ? key : QByteArray();
}

TCheck CheckSignature(const QString& fileName, const QString& version,
                      const QByteArray& contentHash, const QByteArray& signatureFile,
                      const QByteArray& publicKey) {
    if (signatureFile.isEmpty()) return TCheck::Missing;
    QByteArray signature;
    QString keyId, error;
    if (!ParseSignatureFile(signatureFile, signature, keyId, error)) return TCheck::Malformed;
    if (keyId != KeyId(publicKey)) return TCheck::OtherKey;
    return Verify(SignedMessage(fileName, version, contentHash), signature, publicKey)
               ? TCheck::Valid
               : TCheck::Invalid;
}

}  // namespace Signature
