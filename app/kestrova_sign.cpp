// kestrova-sign: the publisher's key tool. Makes the key pair whose public half is built into
// the launcher, and signs a file for the file store without the launcher.
//
//   kestrova-sign keygen KEYFILE
//       makes a new key pair in KEYFILE (never overwritten; owner-only, the secret protected
//       for the current user) and prints the public key for the build on standard output
//   kestrova-sign public KEYFILE
//       prints the public key of KEYFILE
//   kestrova-sign sign KEYFILE FILE NAME VERSION [SIGFILE]
//       writes the signature of FILE, stored under NAME with VERSION, to SIGFILE (default
//       FILE.sig); store it as the file "NAME.sig" with the same VERSION
//   kestrova-sign verify PUBLICKEY FILE NAME VERSION SIGFILE
//       exit code 0 when SIGFILE is a valid signature of FILE under NAME and VERSION
//
// Exit codes: 0 done (or valid), 1 failed (or not valid), 2 wrong command line.
#include "file_signature.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <exception>

namespace {

void Say(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
}

int Usage() {
    Say(stderr, QStringLiteral("用法：\n"
                               "  kestrova-sign keygen 密钥文件\n"
                               "  kestrova-sign public 密钥文件\n"
                               "  kestrova-sign sign 密钥文件 文件 存储名 版本 [签名文件]\n"
                               "  kestrova-sign verify 公钥 文件 存储名 版本 签名文件"));
    return 2;
}

int Fail(const QString& text) {
    Say(stderr, text);
    return 1;
}

Signature::TSigningKey ReadKey(const QString& path, QString& error) {
    return Signature::TSigningKey::ReadFile(path, error);
}

int Run(const QStringList& args) {
    if (args.isEmpty()) return Usage();
    const QString command = args[0];
    if (command == QLatin1String("keygen") && args.size() == 2) {
        const Signature::TSigningKey key = Signature::TSigningKey::Generate();
        QString error;
        if (!key.WriteFile(args[1], error)) return Fail(error);
        Say(stdout, Signature::PublicKeyText(key.PublicKey()));
        Say(stderr, QStringLiteral("密钥文件已经生成：%1\n"
                                   "上面一行是公钥：构建时用 -DKESTROVA_SIGNING_PUBLIC_KEY=<公钥> "
                                   "把它编进程序。密钥文件只有生成它的用户能用，请妥善保管。")
                        .arg(args[1]));
        return 0;
    }
    if (command == QLatin1String("public") && args.size() == 2) {
        QString error;
        const Signature::TSigningKey key = ReadKey(args[1], error);
        if (!key.IsValid()) return Fail(error);
        Say(stdout, Signature::PublicKeyText(key.PublicKey()));
        return 0;
    }
    if (command == QLatin1String("sign") && (args.size() == 5 || args.size() == 6)) {
        QString error;
        const Signature::TSigningKey key = ReadKey(args[1], error);
        if (!key.IsValid()) return Fail(error);
        QByteArray hash;
        if (!Signature::HashFile(args[2], hash))
            return Fail(QStringLiteral("无法读取文件：%1").arg(args[2]));
        const QByteArray signature = key.Sign(Signature::SignedMessage(args[3], args[4], hash));
        const QString out = args.size() == 6 ? args[5] : args[2] + QStringLiteral(".sig");
        QFile file(out);
        const QByteArray text = Signature::SignatureFileText(signature, key.PublicKey());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(text) != text.size() || !file.flush())
            return Fail(QStringLiteral("无法写入文件：%1").arg(out));
        return 0;
    }
    if (command == QLatin1String("verify") && args.size() == 6) {
        const QByteArray publicKey = Signature::PublicKeyFromText(args[1]);
        if (publicKey.isEmpty()) return Fail(QStringLiteral("不是公钥：%1").arg(args[1]));
        QByteArray hash;
        if (!Signature::HashFile(args[2], hash))
            return Fail(QStringLiteral("无法读取文件：%1").arg(args[2]));
        QFile sig(args[5]);
        if (!sig.open(QIODevice::ReadOnly))
            return Fail(QStringLiteral("无法读取文件：%1").arg(args[5]));
        const auto check =
            Signature::CheckSignature(args[3], args[4], hash, sig.read(64 * 1024), publicKey);
        if (check != Signature::TCheck::Valid) return Fail(QStringLiteral("签名不正确"));
        Say(stdout, QStringLiteral("签名正确"));
        return 0;
    }
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    try {
        return Run(args);
    } catch (const std::exception& e) {
        return Fail(QString::fromLocal8Bit(e.what()));
    }
}
