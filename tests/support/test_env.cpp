/*
 * Gives a test process a throwaway home and the helpers that work inside it. SetUpProcess makes
 * one temporary root and points HOME, the XDG variables and TMPDIR below it; Root and NewFolder
 * hand out paths there until TearDownProcess deletes it. SetUpProcess has to run first, because
 * Root reads the shared pointer that it sets.
 */
#include "test_env.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <cstdlib>
#include <memory>

namespace {
QTemporaryDir*& TempRoot() {
    static QTemporaryDir* dir = nullptr;
    return dir;
}
}  // namespace

namespace TestEnv {

void SetUpProcess() {
    auto*& root = TempRoot();
    // A repeated call keeps the first root, so paths already handed out stay valid.
    if (root) return;
    root = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/kestrova-test-XXXXXX"));
    if (qEnvironmentVariableIntValue("KESTROVA_KEEP_TEMP") == 1) root->setAutoRemove(false);
    const QString home = root->path() + QStringLiteral("/home");
    QDir().mkpath(home + QStringLiteral("/.local/share"));
    QDir().mkpath(home + QStringLiteral("/Desktop"));
    QDir().mkpath(root->path() + QStringLiteral("/tmp"));
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home + QStringLiteral("/.cache")).toUtf8());
    qputenv("XDG_DESKTOP_DIR", (home + QStringLiteral("/Desktop")).toUtf8());
    qputenv("TMPDIR", (root->path() + QStringLiteral("/tmp")).toUtf8());
}

void TearDownProcess() {
    delete TempRoot();
    TempRoot() = nullptr;
}

QString Root() {
    return TempRoot()->path();
}

QString NewFolder(const QString& hint) {
    // Eight hex digits of a fresh UUID keep two folders with the same hint apart.
    const QString path = Root() + QLatin1Char('/') + hint + QLatin1Char('-') +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    QDir().mkpath(path);
    return path;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // The ASSERT macros need a void function and return only from this one; the caller runs on
    // after a failure.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

QString KestrovaExe() {
    return qEnvironmentVariable("KESTROVA_EXE");
}
QString SourceDir() {
    return qEnvironmentVariable("KESTROVA_SOURCE_DIR");
}
QString SigningKeyFile() {
    return qEnvironmentVariable("KESTROVA_SIGNING_KEY_FILE");
}
const Signature::TSigningKey& SigningKey() {
    static const Signature::TSigningKey key = [] {
        QString error;
        Signature::TSigningKey read = Signature::TSigningKey::ReadFile(SigningKeyFile(), error);
        // ADD_FAILURE, since a lambda that returns a key cannot use ASSERT. The result is kept, so
        // the file is read once.
        if (!read.IsValid())
            ADD_FAILURE() << "the build folder's signing key: " << error.toStdString();
        return read;
    }();
    return key;
}
QString SignExe() {
    return qEnvironmentVariable("KESTROVA_SIGN_EXE");
}

}  // namespace TestEnv
