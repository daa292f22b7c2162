// Signatures of stored files below the file store: what is signed, the signature file and the
// key file, each read back from what may be damaged or foreign; and the key tool as the
// administrator runs it.
#include "file_signature.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

using Signature::TCheck;

// One key, one file: every way a signature can fail to belong to what was downloaded.
TEST(FileSignature, ASignatureBelongsToOneNameVersionContentAndKey) {
    const Signature::TSigningKey key = Signature::TSigningKey::Generate();
    const Signature::TSigningKey other = Signature::TSigningKey::Generate();
    const QString name = QStringLiteral("仓库软件.zip");
    const QString version = QStringLiteral("2023-06-01 10:00:00");
    Signature::TContentHash h;
    h.Add("content", 7);
    const QByteArray hash = h.Final();
    const auto sign = [&](const Signature::TSigningKey& k, const QString& n, const QString& v,
                          const QByteArray& content) {
        return Signature::SignatureFileText(k.Sign(Signature::SignedMessage(n, v, content)),
                                            k.PublicKey());
    };
    QByteArray changed = key.Sign(Signature::SignedMessage(name, version, hash));
    changed[10] = char(changed[10] ^ 1);
    const QByteArray flipped = Signature::SignatureFileText(changed, key.PublicKey());
    Signature::TContentHash h2;
    h2.Add("contenT", 7);
    struct {
        const char* label;
        QByteArray signatureFile;
        TCheck expected;
    } cases[] = {
        {"valid", sign(key, name, version, hash), TCheck::Valid},
        {"valid, with LF line ends", sign(key, name, version, hash).replace("\r\n", "\n"),
         TCheck::Valid},
        {"other content", sign(key, name, version, h2.Final()), TCheck::Invalid},
        {"other file", sign(key, QStringLiteral("kestrova"), version, hash), TCheck::Invalid},
        // The master finds a stored file whatever the letter case and trailing blanks of the
        // name asked for: a launcher spelling it otherwise still gets that file's signature.
        {"the name in another letter case",
         sign(key, QStringLiteral("仓库软件.ZIP"), version, hash), TCheck::Valid},
        {"the name with trailing blanks", sign(key, name + QStringLiteral("  "), version, hash),
         TCheck::Valid},
        {"the name with a leading blank", sign(key, QLatin1Char(' ') + name, version, hash),
         TCheck::Invalid},
        {"the name with a trailing tab", sign(key, name + QLatin1Char('\t'), version, hash),
         TCheck::Invalid},
        {"older version", sign(key, name, QStringLiteral("2023-05-01 10:00:00"), hash),
         TCheck::Invalid},
        // The name and version are length-prefixed: moving a character between them is
        // another message.
        {"name and version run together", sign(key, name + QLatin1Char('2'), version.mid(1), hash),
         TCheck::Invalid},
        {"another key", sign(other, name, version, hash), TCheck::OtherKey},
        {"a changed signature byte", flipped, TCheck::Invalid},
        {"missing", QByteArray(), TCheck::Missing},
        {"not a signature file", QByteArray("PK\x03\x04 a zip"), TCheck::Malformed},
        {"header only", QByteArray("Kestrova signature 1\r\n"), TCheck::Malformed},
        {"signature cut short",
         sign(key, name, version, hash).left(sign(key, name, version, hash).size() - 10),
         TCheck::Malformed},
        {"signature not base64",
         QByteArray("Kestrova signature 1\r\nkey: 0011223344556677\r\nsignature: ****\r\n"),
         TCheck::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Signature::CheckSignature(name, version, hash, c.signatureFile, key.PublicKey()),
                  c.expected);
    }
}

// The name in the signed message is the name as the master compares stored names: letter case
// and trailing blanks do not count there. Names the master keeps apart stay apart.
TEST(FileSignature, NamesCountAsTheMasterCountsThem) {
    struct {
        const char* label;
        QString a, b;
        bool same;
    } cases[] = {
        {"letter case", QStringLiteral("Kestrova.exe"), QStringLiteral("kestrova.EXE"), true},
        {"trailing blanks", QStringLiteral("仓库软件.zip   "), QStringLiteral("仓库软件.zip"),
         true},
        {"Greek and Cyrillic case", QStringLiteral("ΣΟΦΙΑ Ёж"), QStringLiteral("σοφια ёж"), true},
        {"title case letter", QStringLiteral("\u01C5"), QStringLiteral("\u01C6"), true},
        {"a leading blank", QStringLiteral(" kestrova.exe"), QStringLiteral("kestrova.exe"), false},
        {"a trailing tab", QStringLiteral("kestrova.exe\t"), QStringLiteral("kestrova.exe"), false},
        {"a blank inside", QStringLiteral("kes trova.exe"), QStringLiteral("kestrova.exe"), false},
        // Full case folding would make these one name; the master keeps them apart (its
        // letters compare one by one), so a signature of one must not fit the other.
        {"sharp s against ss", QStringLiteral("straße.zip"), QStringLiteral("STRASSE.zip"), false},
        {"ligature against letters", QStringLiteral("\uFB01le.zip"), QStringLiteral("file.zip"),
         false},
        // Case pairs the master's collation does not know: a sign that folds to a letter,
        // and a pair of a later Unicode version.
        {"Kelvin sign against k", QStringLiteral("\u212A.zip"), QStringLiteral("k.zip"), false},
        {"Georgian capital against small", QStringLiteral("\u10A0.zip"),
         QStringLiteral("\u2D00.zip"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Signature::StoredNameKey(c.a) == Signature::StoredNameKey(c.b), c.same);
        EXPECT_EQ(Signature::SignedMessage(c.a, QStringLiteral("v"), QByteArray(32, 'h')) ==
                      Signature::SignedMessage(c.b, QStringLiteral("v"), QByteArray(32, 'h')),
                  c.same);
    }
    // The signature's own stored name follows the file's, so the master finds it for either
    // spelling.
    EXPECT_EQ(Signature::SignatureFileName(QStringLiteral("Kestrova.exe")),
              QStringLiteral("Kestrova.exe.sig"));
    EXPECT_EQ(Signature::SignatureFileName(QStringLiteral("Kestrova.exe  ")),
              QStringLiteral("Kestrova.exe.sig"));
}

// The key file holds the secret protected for its user and is never overwritten; whatever
// else is named as a key file is refused with a reason, never half-read.
TEST(FileSignature, KeyFilesAreWrittenOnceOwnerOnlyAndReadBackOrRefused) {
    const QString folder = TestEnv::NewFolder(QStringLiteral("keys"));
    const QString path = folder + QStringLiteral("/a.key");
    const Signature::TSigningKey key = Signature::TSigningKey::Generate();
    QString error;
    ASSERT_TRUE(key.WriteFile(path, error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(path).permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    const QByteArray written = TestEnv::ReadFile(path);
    EXPECT_FALSE(Signature::TSigningKey::Generate().WriteFile(path, error));
    EXPECT_EQ(TestEnv::ReadFile(path), written) << "an existing key file was overwritten";
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".tmp")));

    const Signature::TSigningKey read = Signature::TSigningKey::ReadFile(path, error);
    ASSERT_TRUE(read.IsValid()) << error.toStdString();
    EXPECT_EQ(read.PublicKey(), key.PublicKey());
    const QByteArray message("m");
    EXPECT_TRUE(Signature::Verify(message, read.Sign(message), key.PublicKey()));

    const QList<QByteArray> lines = written.split('\n');
    ASSERT_EQ(lines.size(), 4);
    struct {
        const char* label;
        QByteArray content;  // empty: no file at all
    } broken[] = {
        {"no file", {}},
        {"empty", QByteArray("\n")},
        {"a signature file", QByteArray("Kestrova signature 1\r\nkey: x\r\nsignature: y\r\n")},
        {"secret line missing", lines[0] + '\n' + lines[1] + '\n'},
        {"public half of another key",
         lines[0] + "\npublic: " + Signature::TSigningKey::Generate().PublicKey().toBase64() +
             "\n" + lines[2] + '\n'},
        {"secret cut short", lines[0] + '\n' + lines[1] + '\n' + lines[2].left(30) + '\n'},
        {"binary", QByteArray(5000, '\xff')},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.label);
        const QString file = folder + QStringLiteral("/broken.key");
        QFile::remove(file);
        if (!c.content.isEmpty()) TestEnv::WriteFile(file, c.content);
        error.clear();
        EXPECT_FALSE(Signature::TSigningKey::ReadFile(file, error).IsValid());
        EXPECT_TRUE(error.contains(file)) << error.toStdString();
    }
}

// The key tool as an administrator uses it: a key pair, a signature the launcher accepts for
// that name and version only, and clear refusals.
TEST(KeyTool, MakesAKeySignsAndVerifies) {
    const QString folder = TestEnv::NewFolder(QStringLiteral("tool"));
    const auto run = [](const QStringList& args, QByteArray* out = nullptr) {
        QProcess p;
        p.start(TestEnv::SignExe(), args);
        EXPECT_TRUE(p.waitForFinished(30000));
        if (out) *out = p.readAllStandardOutput().trimmed();
        return p.exitCode();
    };
    const QString key = folder + QStringLiteral("/company.key");
    QByteArray publicText;
    ASSERT_EQ(run({QStringLiteral("keygen"), key}, &publicText), 0);
    const QByteArray publicKey = Signature::PublicKeyFromText(QString::fromLatin1(publicText));
    ASSERT_EQ(publicKey.size(), 32);
    EXPECT_NE(run({QStringLiteral("keygen"), key}), 0) << "an existing key was replaced";

    const QString file = folder + QStringLiteral("/仓库软件.zip");
    TestEnv::WriteFile(file, QByteArray(200000, 'z'));
    const QString name = QStringLiteral("仓库软件.zip"),
                  version = QStringLiteral("2023-06-01 10:00:00");
    ASSERT_EQ(run({QStringLiteral("sign"), key, file, name, version}), 0);
    QByteArray hash;
    ASSERT_TRUE(Signature::HashFile(file, hash));
    EXPECT_EQ(Signature::CheckSignature(
                  name, version, hash, TestEnv::ReadFile(file + QStringLiteral(".sig")), publicKey),
              TCheck::Valid);
    const QString pub = QString::fromLatin1(publicText);
    const QString sig = file + QStringLiteral(".sig");
    EXPECT_EQ(run({QStringLiteral("verify"), pub, file, name, version, sig}), 0);
    // Signed under the stored name as the administrator spells it, verified under the
    // launcher's spelling: the same message.
    const QString upper = file + QStringLiteral(".upper.sig");
    ASSERT_EQ(
        run({QStringLiteral("sign"), key, file, QStringLiteral("仓库软件.ZIP"), version, upper}),
        0);
    EXPECT_EQ(run({QStringLiteral("verify"), pub, file, name, version, upper}), 0);
    EXPECT_EQ(run({QStringLiteral("verify"), pub, file, name, QStringLiteral("2099-01-01 00:00:00"),
                   sig}),
              1);
    EXPECT_EQ(run({QStringLiteral("sign"), file, file, name, version}), 1)
        << "a file that is no key";
    EXPECT_EQ(run({QStringLiteral("sign"), key}), 2);
    EXPECT_EQ(run({}), 2);
}

}  // namespace
