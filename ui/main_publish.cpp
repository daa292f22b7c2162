// Publishing from the administrator's launcher: the running program and the warehouse package
// beside it go to the master database, where the other launchers find them.
#include "main.h"

#include "app_format.h"
#include "app_globals.h"
#include "busy_cursor.h"
#include "dm.h"
#include "msg_box.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QFileInfo>
#include <QTemporaryDir>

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

}  // namespace

void TfmMain::sbtUploadSelfClick() {
    // No question and no comparison: the running build replaces whatever is stored.
    fmDM()->UploadFile(
        ExeFileName(), ExeFullPath(), QString::fromLatin1(AppVersion),
        [this](const QString& format, int percent) { ShowProgress(format, percent); });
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
    fmDM()->UploadFile(name, local, localVersion, progress);
    MsgBox::ShowPlain(QStringLiteral("上传完毕"));
}

void TfmMain::sbtDelTestFileOnServerClick() {
    fmDM()->DeleteStoredFile(ExeFileName());
}
