#include "wf_update.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "msg_box.h"
#include "scope_exit.h"
#include "wh_db.h"
#include "win_utils.h"

#include <QFile>
#include <QFileInfo>

namespace {

const QString kCrlf = QStringLiteral("\r\n");

}  // namespace

bool IsNewerVersion(const QString& running, const QString& stored) {
    if (stored.isEmpty()) return false;
    return running.toUtf8() < stored.toUtf8();
}

void DownloadStoredProgram(const QString& target, const TProgressEvent& onProgress) {
    const QString partial = target + QStringLiteral(".download");
    QFile::remove(partial);
    try {
        QString version;
        fmDM()->DownloadTrustedFile(ExeFileName(), partial, version, onProgress);
        if (version.isEmpty()) throw EAppError(QStringLiteral("服务器上没有保存新版本"));
        if (QFileInfo(partial).size() <= 0) throw EAppError(QStringLiteral("下载的文件是空的"));
        QFile::setPermissions(partial, QFile::permissions(partial) | QFile::ExeOwner |
                                           QFile::ExeGroup | QFile::ExeOther | QFile::ReadOwner |
                                           QFile::WriteOwner);
        win_utils::FlushFileToDisk(partial.toStdString());
        if (!win_utils::ReplaceFileWithWait(partial.toStdString(), target.toStdString(),
                                            win_utils::kHeldFileWaitMs))
            throw EAppError(Format(QStringLiteral("无法保存下载的文件：%s"), {target}));
    } catch (...) {
        QFile::remove(partial);
        throw;
    }
}

TSelfUpdate::TSelfUpdate(TWorkflowHost& host, TWhDBList* list) : TWorkflow(host), FList(list) {}

bool TSelfUpdate::Run() {
    const QString temp = QString::fromStdString(win_utils::GetTempFolder()) + ExeFileName();
    QString stored;
    MasterWork(QStringLiteral("正在连接服务器..."),
               [&stored] { stored = fmDM()->GetSelfVersion(); });
    Logger().Info(QStringLiteral("开始升级 %s -> %s"), {QString::fromLatin1(AppVersion), stored});
    if (QFileInfo::exists(temp)) {
        Logger().Info(QStringLiteral("删除已存在的临时文件：%s"), {temp});
        QFile::remove(temp);
        if (QFileInfo::exists(temp)) {
            Logger().Error(QStringLiteral("删除已存在的临时文件失败"));
            MsgBox::ShowPlain(QStringLiteral("由于无法删除已存在的临时文件，升级不能正常进行"));
            return false;
        }
    }
    try {
        const TProgressEvent progress = Progress();
        Background([&] { DownloadStoredProgram(temp, progress); });
    } catch (const EOperationCancelled&) {
        Host.EndProgress();
        throw;
    } catch (...) {
        const QString reason = ErrorText(std::current_exception());
        Host.EndProgress();
        Logger().Error(QStringLiteral("下载新版本失败：%s"), {reason});
        MsgBox::ShowPlain(Format(QStringLiteral("下载新版本失败%s%s"), {kCrlf, reason}));
        return false;
    }
    CheckPoint();
    Logger().Info(QStringLiteral("下载新版本成功，开始升级"));
    MsgBox::ShowPlain(QStringLiteral("新版本下载完毕，现在开始升级"));
    // This process must end at once when the copy runs: the running tests end first (a
    // record waits for its test when it goes), and the settings are written before another
    // process takes them over.
    if (FList && !FList->AllTestsDone()) {
        Host.ShowBusyPrompt(QStringLiteral("正在检测网络..."));
        TScopeExit hidePrompt([this] { Host.ShowBusyPrompt(QString()); });
        WaitUntil([this] { return FList->AllTestsDone(); });
    }
    CheckPoint();
    AppConfig().Save();
    std::string error;
    bool started = false;
    // The start is judged 200 ms after it: off the window.
    Background(
        [&] { started = win_utils::LaunchProcess(temp.toStdString(), {"--upgrade"}, error); });
    if (!started) {
        const QString text = Format(QStringLiteral("运行下载的文件出错，升级失败：%s"),
                                    {QString::fromStdString(error)});
        Logger().Error(text);
        QFile::remove(temp);
        MsgBox::ShowPlain(text);
        return false;
    }
    Logger().Info(QStringLiteral("下载的新版本文件启动成功"));
    Host.EndProgram();
    return true;
}
