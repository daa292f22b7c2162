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

QString LocalWhPackagePath() {
    return JoinPath(QFileInfo(ExeFullPath()).absolutePath(), QString::fromUtf8(WhPackageFileName));
}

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
    const QString local = LocalWhPackagePath();
    const QString localVersion = GetLocalFileVersion(local);
    QString stored;
    MasterWork(QStringLiteral("正在连接服务器..."),
               [&stored, &name] { stored = fmDM()->GetFileVersion(name); });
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
        case TStoredSignature::Invalid:
        case TStoredSignature::Valid:
        case TStoredSignature::NotStored:
            break;
    }
    return QStringLiteral("签名不正确");
}

// What the administrator's launcher may do with a stored file whose signature is not valid.
enum class TSignVerdict {
    Offered,              // its own copy: offered for signing
    ChangedAfterSigning,  // signed once and changed (or stored again) since: published anew
    NoLocalCopy,          // this computer has no copy of the stored version
    LocalUnreadable,      // the copy of the stored version cannot be read
    DiffersFromLocal,     // the stored content is not this computer's copy
};

struct TStoredItem {
    QString Name;
    TStoredFileCheck Check;
    TSignVerdict Verdict = TSignVerdict::Offered;
    QByteArray LocalHash;  // of the administrator's copy, when it was read
};

// Where this computer has a stored file from, and the version it was published with (empty
// when there is no such file): the running program itself for the launcher, and the package
// beside it (the one "上传仓库软件" publishes) with its file version.
struct TLocalCopy {
    QString Path;
    QString Version;
};

TLocalCopy LocalCopyOf(const QString& name) {
    if (name == QString::fromUtf8(WhPackageFileName)) {
        const QString path = LocalWhPackagePath();
        return {path, GetLocalFileVersion(path)};
    }
    return {ExeFullPath(), QString::fromLatin1(AppVersion)};
}

// Decides on a stored file that is not validly signed; reads the local copy (on a worker).
void Judge(TStoredItem& item) {
    const TStoredSignature state = item.Check.State;
    // A signature that no longer fits says the file was changed, or stored again unsigned,
    // after it was signed: whoever stored it, signing it now would vouch for it unseen.
    if (state == TStoredSignature::Invalid || state == TStoredSignature::OtherVersion) {
        item.Verdict = TSignVerdict::ChangedAfterSigning;
        return;
    }
    // Any launcher's master account can store a file under these names: only what this
    // computer holds itself, byte for byte, is signed.
    const TLocalCopy local = LocalCopyOf(item.Name);
    if (local.Version.isEmpty() || local.Version != item.Check.Version) {
        item.Verdict = TSignVerdict::NoLocalCopy;
    } else if (!Signature::HashFile(local.Path, item.LocalHash)) {
        item.Verdict = TSignVerdict::LocalUnreadable;
    } else {
        item.Verdict = item.LocalHash == item.Check.Hash ? TSignVerdict::Offered
                                                         : TSignVerdict::DiffersFromLocal;
    }
}

QString Describe(const TStoredItem& item) {
    const QString& name = item.Name;
    const QString& version = item.Check.Version;
    const QString why = WhyNotValid(item.Check.State);
    switch (item.Verdict) {
        case TSignVerdict::Offered:
            return Format(QStringLiteral("%s（版本：%s，%s，与本机的文件相同，可以签名）"),
                          {name, version, why});
        case TSignVerdict::ChangedAfterSigning:
            return Format(
                QStringLiteral("%s（版本：%s，签名之后被改动过，可能已被他人替换，不能签名，"
                               "请用“%s”重新发布它）"),
                {name, version,
                 name == QString::fromUtf8(WhPackageFileName) ? QStringLiteral("上传仓库软件")
                                                              : QStringLiteral("上传本软件")});
        case TSignVerdict::NoLocalCopy:
            return Format(QStringLiteral("%s（版本：%s，%s，本机没有这个版本的文件，不能签名）"),
                          {name, version, why});
        case TSignVerdict::LocalUnreadable:
            return Format(QStringLiteral("%s（版本：%s，%s，无法读取本机的文件，不能签名）"),
                          {name, version, why});
        case TSignVerdict::DiffersFromLocal:
            break;
    }
    return Format(QStringLiteral("%s（版本：%s，%s，与本机的文件不同，不能签名）"),
                  {name, version, why});
}

}  // namespace

void TSignStoredFiles::Run() {
    const QByteArray trusted = Signature::BuiltInPublicKey();
    // A program that verifies nothing has nothing to offer.
    if (trusted.isEmpty()) return;
    std::vector<TStoredItem> items;
    const TProgressEvent progress = Progress();
    for (const QString& name : {ExeFileName(), QString::fromUtf8(WhPackageFileName)}) {
        TStoredItem item;
        item.Name = name;
        Background([&] {
            item.Check = fmDM()->CheckStoredFile(name, trusted, progress);
            if (item.Check.State != TStoredSignature::Valid &&
                item.Check.State != TStoredSignature::NotStored)
                Judge(item);
        });
        if (item.Check.State != TStoredSignature::Valid &&
            item.Check.State != TStoredSignature::NotStored)
            items.push_back(std::move(item));
    }
    if (items.empty()) return;
    QStringList lines;
    bool offered = false;
    for (const TStoredItem& item : items) {
        lines << Describe(item);
        offered = offered || item.Verdict == TSignVerdict::Offered;
    }
    Logger().Info(QStringLiteral("服务器上的文件没有有效的签名：%s"),
                  {lines.join(QStringLiteral("；"))});
    CheckPoint();
    const QString list = Format(
        QStringLiteral("服务器上的以下文件没有有效的签名，其他电脑上的本软件不会使用它们：%s%s"),
        {QStringLiteral("\r\n"), lines.join(QStringLiteral("\r\n"))});
    if (!offered) {
        MsgBox::ShowInfo(list);
        return;
    }
    // Signing vouches for a file to every launcher: it happens only when asked for.
    if (MsgBox::Show(MsgBox::Kind::Confirmation,
                     list + QStringLiteral("\r\n现在用发布密钥为可以签名的文件签名吗？"),
                     MsgBox::Buttons::YesNo, MsgBox::Answer::No) != MsgBox::Answer::Yes)
        return;
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key || !key->IsValid()) return;
    for (const TStoredItem& item : items) {
        if (item.Verdict != TSignVerdict::Offered) continue;
        // Signed only while what is stored is still the local copy hashed above; the data
        // module logs each signature it stores.
        Background([&] {
            fmDM()->SignStoredFile(item.Name, item.Check.Version, item.LocalHash, *key, progress);
        });
    }
    CheckPoint();
    MsgBox::ShowPlain(QStringLiteral("签名完毕"));
}
