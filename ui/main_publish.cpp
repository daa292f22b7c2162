// Publishing from the administrator's launcher: the running program and the warehouse package
// beside it go to the master database, where the other launchers find them.
#include "main.h"

#include "app_cfg.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "busy_cursor.h"
#include "dm.h"
#include "file_signature.h"
#include "msg_box.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>

namespace {

// A package the launchers would refuse is not published: it is unpacked once into a
// scratch folder, which checks every entry's name and mode before anything is written and
// every entry's size and CRC, exactly as the installation does. The error names the entry.
void CheckPackageBeforeUpload(const QString& package, const TProgressEvent& onProgress) {
    QTemporaryDir scratch(QString::fromStdString(win_utils::GetTempFolder()) +
                          QStringLiteral("kestrova-check-XXXXXX"));
    if (!scratch.isValid())
        throw EAppError(Format(QStringLiteral("无法创建临时文件夹：%s"), {scratch.errorString()}));
    TBusyCursor busy;
    UnpackWhPackage(package, scratch.path(), onProgress);
}

const QString kSigningKeySetting = QStringLiteral("SIGNING_KEY_FILE");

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

std::optional<Signature::TSigningKey> TfmMain::PublishingKey() {
    std::optional<Signature::TSigningKey> key;
    const QByteArray trusted = Signature::BuiltInPublicKey();
    if (trusted.isEmpty()) {
        // A program that verifies nothing publishes as before.
        key.emplace();
        return key;
    }
    QString path = AppConfig().GetValue(kSigningKeySetting);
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
        QFileDialog dialog(this, QStringLiteral("选择发布签名用的密钥文件"));
        dialog.setObjectName(QStringLiteral("dlgSigningKey"));
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilters(
            {QStringLiteral("签名密钥文件 (*.key)"), QStringLiteral("所有文件 (*)")});
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return key;
        path = QDir::toNativeSeparators(dialog.selectedFiles().first());
        Signature::TSigningKey read = ReadPublishingKey(path, trusted, error);
        if (read.IsValid()) {
            AppConfig().SetValue(kSigningKeySetting, path);
            AppConfig().Save();
            return std::optional<Signature::TSigningKey>(std::move(read));
        }
        MsgBox::ShowError(error);
    }
}

void TfmMain::sbtUploadSelfClick() {
    // No question and no comparison: the running build replaces whatever is stored.
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key) return;
    fmDM()->UploadFile(
        ExeFileName(), ExeFullPath(), QString::fromLatin1(AppVersion),
        [this](const QString& format, int percent) { ShowProgress(format, percent); },
        key->IsValid() ? &*key : nullptr);
    MsgBox::ShowPlain(QStringLiteral("上传完毕"));
}

void TfmMain::sbtUploadWhSoftwareClick() {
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
    const TProgressEvent progress = [this](const QString& format, int percent) {
        ShowProgress(format, percent);
    };
    CheckPackageBeforeUpload(local, progress);
    if (MsgBox::Show(MsgBox::Kind::Confirmation, QStringLiteral("确定要上传仓库软件吗？"),
                     MsgBox::Buttons::OkCancel, MsgBox::Answer::Cancel) != MsgBox::Answer::Ok)
        return;
    const std::optional<Signature::TSigningKey> key = PublishingKey();
    if (!key) return;
    fmDM()->UploadFile(name, local, localVersion, progress, key->IsValid() ? &*key : nullptr);
    MsgBox::ShowPlain(QStringLiteral("上传完毕"));
}

void TfmMain::sbtDelTestFileOnServerClick() {
    fmDM()->DeleteStoredFile(ExeFileName());
    fmDM()->DeleteStoredFile(Signature::SignatureFileName(ExeFileName()));
}
