// The self-update from the main window: the new-version button, the download and start of
// the new version, and the report after it. The hand-off itself belongs to the entry.
#include "main.h"

#include "app_cfg.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "dm.h"
#include "fm_prompt.h"
#include "msg_box.h"
#include "wh_db.h"
#include "win_utils.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QToolButton>

namespace {

const QString kCrlf = QStringLiteral("\r\n");

bool Exists(const QString& path) {
    return QFileInfo::exists(path);
}

}  // namespace

void DownloadStoredProgram(TfmMain& window, const QString& target) {
    const QString partial = target + QStringLiteral(".download");
    QFile::remove(partial);
    try {
        QString version;
        fmDM()->DownloadTrustedFile(ExeFileName(), partial, version,
                                    [&window](const QString& format, int percent) {
                                        window.ShowProgress(format, percent);
                                    });
        if (version.isEmpty()) throw EAppError(QStringLiteral("服务器上没有保存新版本"));
        if (QFileInfo(partial).size() <= 0) throw EAppError(QStringLiteral("下载的文件是空的"));
        QFile::setPermissions(partial, QFile::permissions(partial) | QFile::ExeOwner |
                                           QFile::ExeGroup | QFile::ExeOther | QFile::ReadOwner |
                                           QFile::WriteOwner);
        win_utils::FlushFileToDisk(partial.toStdString());
        if (!win_utils::ReplaceFileWithWait(partial.toStdString(), target.toStdString(), 2000))
            throw EAppError(Format(QStringLiteral("无法保存下载的文件：%s"), {target}));
    } catch (...) {
        QFile::remove(partial);
        throw;
    }
}

void TfmMain::ShowNewVersion(bool found) {
    QPalette pal = sbtDownloadSelf->palette();
    const QColor color =
        found ? QColor(Qt::red)
              : QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::ButtonText, color);
    sbtDownloadSelf->setPalette(pal);
    sbtDownloadSelf->setText(found ? QStringLiteral("发现新版本，点击升级")
                                   : QStringLiteral("已经是最新版本"));
    sbtDownloadSelf->setEnabled(found);
    repaint();
}

void TfmMain::sbtDownloadSelfClick() {
    QCoreApplication::postEvent(this, new QEvent(QEvent::Type(WM_START_UPGRADE)));
}

void TfmMain::StartUpgrade() {
    // One upgrade at a time: a second request while one runs is dropped.
    if (FUpgrading || !fmDM()) return;
    FUpgrading = true;
    const bool buttonEnabled = sbtDownloadSelf->isEnabled();
    sbtDownloadSelf->setEnabled(false);
    bool started = false;
    try {
        const QString temp = QString::fromStdString(win_utils::GetTempFolder()) + ExeFileName();
        const QString stored = fmDM()->GetSelfVersion();
        Logger().Info(QStringLiteral("开始升级 %s -> %s"),
                      {QString::fromLatin1(AppVersion), stored});
        bool go = true;
        if (Exists(temp)) {
            Logger().Info(QStringLiteral("删除已存在的临时文件：%s"), {temp});
            QFile::remove(temp);
            if (Exists(temp)) {
                Logger().Error(QStringLiteral("删除已存在的临时文件失败"));
                MsgBox::ShowPlain(QStringLiteral("由于无法删除已存在的临时文件，升级不能正常进行"));
                go = false;
            }
        }
        if (go) {
            try {
                DownloadStoredProgram(*this, temp);
            } catch (...) {
                const QString reason = ErrorText(std::current_exception());
                ProgressBar1->setValue(0);
                lbProgress->hide();
                Logger().Error(QStringLiteral("下载新版本失败：%s"), {reason});
                MsgBox::ShowPlain(Format(QStringLiteral("下载新版本失败%s%s"), {kCrlf, reason}));
                go = false;
            }
        }
        if (go) {
            Logger().Info(QStringLiteral("下载新版本成功，开始升级"));
            MsgBox::ShowPlain(QStringLiteral("新版本下载完毕，现在开始升级"));
            // This process must end at once when the copy runs: the running tests end first
            // (a record waits for its test when it goes), and the settings are written
            // before another process takes them over.
            if (WarehouseList && !WarehouseList->AllTestsDone()) {
                if (fmPrompt()) fmPrompt()->ShowPrompt(QStringLiteral("正在检测网络..."));
                while (!WarehouseList->AllTestsDone()) {
                    QCoreApplication::processEvents();
                    QThread::msleep(50);
                }
                if (fmPrompt()) fmPrompt()->HidePrompt();
            }
            AppConfig().Save();
            std::string error;
            if (win_utils::LaunchProcess(temp.toStdString(), {"--upgrade"}, error)) {
                Logger().Info(QStringLiteral("下载的新版本文件启动成功"));
                started = true;
                RequestTermination();
            } else {
                const QString text =
                    Format(QStringLiteral("运行下载的文件出错，升级失败：%s"), {error});
                Logger().Error(text);
                QFile::remove(temp);
                MsgBox::ShowPlain(text);
            }
        }
    } catch (...) {
        ShowUnhandledError(std::current_exception());
    }
    FUpgrading = false;
    if (started) return;
    sbtDownloadSelf->setEnabled(buttonEnabled);
    // An upgrade accepted at start-up came before the records were read: read them now.
    if (FStartupWaitsForUpgrade && !TerminationRequested()) StartupFromWarehouseList();
}

void TfmMain::CleanUpAfterUpgrade() {
    if (!AppOptions().HasDelete) return;
    // The delete step's busy prompt would stand over the boxes below.
    if (fmPrompt()) fmPrompt()->HidePrompt();
    const QString path = AppOptions().DeletePath;
    Logger().Info(QStringLiteral("新版本文件已经运行"));
    MsgBox::ShowPlain(
        Format(QStringLiteral("已经升级到最新版本：%s"), {QString::fromLatin1(AppVersion)}));
    if (Exists(path)) {
        Logger().Info(QStringLiteral("删除升级临时文件失败，请手工删除：%s"), {path});
        MsgBox::ShowInfo(
            Format(QStringLiteral("删除升级临时文件失败，请手工删除：%s%s"), {kCrlf, path}));
    } else {
        Logger().Info(QStringLiteral("删除升级临时文件成功：%s"), {path});
    }
}
