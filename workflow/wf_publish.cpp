#include "wf_publish.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "busy_cursor.h"
#include "dm.h"
#include "msg_box.h"
#include "wf_update.h"
#include "wh_client.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// Reads the key file and checks that it holds the key this program trusts: a file signed
// with another key would be refused by every launcher. Empty key with the reason otherwise.
Signature::TSigningKey ReadPublishingKey(const QString& path, const QByteArray& trusted,
                                         QString& error) {
    Signature::TSigningKey key = Signature::TSigningKey::ReadFile(path, error);
    if (key.IsValid() && key.PublicKey() != trusted) {
        error = Format(QStringLiteral("密钥文件中的密钥不是本程序信任的发布密钥：%s"), {path});
        return Signature::TSigningKey();
    }
    return key;
}

}  // namespace

QStringList CheckPackageBeforeUpload(const QString& package, const TProgressEvent& onProgress) {
    QTemporaryDir scratch(QString::fromStdString(win_utils::GetTempFolder()) +
                          QStringLiteral("kestrova-check-XXXXXX"));
    if (!scratch.isValid())
        throw EAppError(Format(QStringLiteral("无法创建临时文件夹：%s"), {scratch.errorString()}));
    UnpackWhPackage(package, scratch.path(), onProgress);
    // What every installation needs of it: the client program among the common files, and
    // the batch file that registers the controls.
    const QString software = scratch.path() + QLatin1Char('/') +
                             QString::fromUtf8(WarehouseSoftwareFolderName) + QLatin1Char('/');
    const QStringList needed = {
        QString::fromUtf8(CommonFilesFolderName) + QLatin1Char('/') + ClientExeFileName(),
        QString::fromUtf8(ControlsFolderName) + QStringLiteral("/_regAll.bat")};
    QStringList missing;
    for (const QString& file : needed) {
        if (!QFileInfo(software + file).isFile())
            missing << QDir::toNativeSeparators(QString::fromUtf8(WarehouseSoftwareFolderName) +
                                                QLatin1Char('/') + file);
    }
    return missing;
}

std::optional<Signature::TSigningKey> TPublishWorkflow::PublishingKey() {
    std::optional<Signature::TSigningKey> key;
    const QByteArray trusted = Signature::BuiltInPublicKey();
    if (trusted.isEmpty()) {
        // A program that verifies nothing publishes as before.
        key.emplace();
        return key;
    }
    const QString setting = QString::fromLatin1(SigningKeySettingName);
    QString path = AppConfig().GetValue(setting);
    QString error;
    if (!path.isEmpty()) {
        Signature::TSigningKey read = ReadPublishingKey(path, trusted, error);
        if (read.IsValid()) return std::optional<Signature::TSigningKey>(std::move(read));
        Logger().Error(QStringLiteral("发布密钥不能使用：%s"), {error});
        MsgBox::ShowError(error);
    }
    // Asked for until a usable key file is chosen or the administrator cancels; only the
    // file's path is kept in the settings, never the key.
    for (;;) {
        CheckPoint();
        path = Host.ChooseSigningKeyFile();
        if (path.isEmpty()) return key;
        Signature::TSigningKey read = ReadPublishingKey(path, trusted, error);
        if (read.IsValid()) {
            AppConfig().SetValue(setting, path);
            AppConfig().Save();
            return std::optional<Signature::TSigningKey>(std::move(read));
        }
        MsgBox::ShowError(error);
    }
}

void TUploadSelf::Run() {
    // No question and no comparison: the running build replaces whatever is stored.
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key) return;
    const TProgressEvent progress = Progress();
    Background([&] {
        fmDM()->UploadFile(ExeFileName(), ExeFullPath(), QString::fromLatin1(AppVersion), progress,
                           key->IsValid() ? &*key : nullptr);
    });
    CheckPoint();
    MsgBox::ShowPlain(QStringLiteral("上传完毕"));
}

void TUploadWhPackage::Run() {
    const QString name = QString::fromUtf8(WhPackageFileName);
    const QString local = JoinPath(QFileInfo(ExeFullPath()).absolutePath(), name);
    const QString localVersion = GetLocalFileVersion(local);
    const QString stored = fmDM()->GetFileVersion(name);
    // Only a newer package goes up: the local version must sort after the stored one (a
    // missing package has the empty version, which never does).
    if (!IsNewerVersion(stored, localVersion)) {
        MsgBox::ShowPlain(QStringLiteral("本地的仓库软件版本没有更新，不需要上传"));
        return;
    }
    const TProgressEvent progress = Progress();
    QStringList missing;
    {
        TBusyCursor busy;
        Background([&] { missing = CheckPackageBeforeUpload(local, progress); });
    }
    CheckPoint();
    if (MsgBox::Show(MsgBox::Kind::Confirmation, QStringLiteral("确定要上传仓库软件吗？"),
                     MsgBox::Buttons::OkCancel, MsgBox::Answer::Cancel) != MsgBox::Answer::Ok)
        return;
    // Confirmed, but no launcher could install it: it is not published.
    if (!missing.isEmpty())
        throw EAppError(Format(QStringLiteral("仓库软件包中缺少安装需要的文件：%s"),
                               {missing.join(QStringLiteral("、"))}));
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key) return;
    Background([&] {
        fmDM()->UploadFile(name, local, localVersion, progress, key->IsValid() ? &*key : nullptr);
    });
    CheckPoint();
    MsgBox::ShowPlain(QStringLiteral("上传完毕"));
}

namespace {

QString WhyNotValid(TStoredSignature state) {
    switch (state) {
        case TStoredSignature::Unsigned:
            return QStringLiteral("没有签名");
        case TStoredSignature::OtherKey:
            return QStringLiteral("用其他密钥签名");
        case TStoredSignature::OtherVersion:
            return QStringLiteral("签名属于其他版本");
        case TStoredSignature::Invalid:
        case TStoredSignature::Valid:
        case TStoredSignature::NotStored:
            break;
    }
    return QStringLiteral("签名不正确");
}

}  // namespace

void TSignStoredFiles::Run() {
    const QByteArray trusted = Signature::BuiltInPublicKey();
    // A program that verifies nothing has nothing to offer.
    if (trusted.isEmpty()) return;
    struct TItem {
        QString Name;
        TStoredFileCheck Check;
    };
    std::vector<TItem> toSign;
    const TProgressEvent progress = Progress();
    for (const QString& name : {ExeFileName(), QString::fromUtf8(WhPackageFileName)}) {
        TStoredFileCheck check;
        Background([&] { check = fmDM()->CheckStoredFile(name, trusted, progress); });
        if (check.State != TStoredSignature::Valid && check.State != TStoredSignature::NotStored)
            toSign.push_back({name, check});
    }
    if (toSign.empty()) return;
    QStringList lines;
    for (const TItem& item : toSign)
        lines << Format(QStringLiteral("%s（版本：%s，%s）"),
                        {item.Name, item.Check.Version, WhyNotValid(item.Check.State)});
    Logger().Info(QStringLiteral("服务器上的文件没有有效的签名：%s"),
                  {lines.join(QStringLiteral("；"))});
    CheckPoint();
    if (MsgBox::Show(MsgBox::Kind::Confirmation,
                     Format(QStringLiteral(
                                "服务器上的以下文件没有有效的签名，其他电脑上的本软件不会使用它们："
                                "%s%s%s现在用发布密钥为它们签名吗？"),
                            {QStringLiteral("\r\n"), lines.join(QStringLiteral("\r\n")),
                             QStringLiteral("\r\n")}),
                     MsgBox::Buttons::YesNo, MsgBox::Answer::Yes) != MsgBox::Answer::Yes)
        return;
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key || !key->IsValid()) return;
    for (const TItem& item : toSign) {
        // Signed only while what is stored is still what was checked; the data module logs
        // each signature it stores.
        Background([&] {
            fmDM()->SignStoredFile(item.Name, item.Check.Version, item.Check.Hash, *key, progress);
        });
    }
    CheckPoint();
    MsgBox::ShowPlain(QStringLiteral("签名完毕"));
}
