#include "wf_update.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "app_utils.h"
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
        // The signature binds the file to its name and version; refusing any version that is
        // not newer than this one is what keeps an older signed build (with a fault since
        // mended) from being put back through the master.
        if (!IsNewerVersion(QString::fromLatin1(AppVersion), version))
            throw EAppError(Format(QStringLiteral("服务器上的版本（%s）不比本程序的版本（%s）新，"
                                                  "不能用它替换本程序"),
                                   {version, QString::fromLatin1(AppVersion)}));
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
    if (!stored.isEmpty() && !IsNewerVersion(QString::fromLatin1(AppVersion), stored)) {
        const QString text =
            Format(QStringLiteral("服务器上的版本（%s）不比本程序的版本（%s）新，不能用它升级"),
                   {stored, QString::fromLatin1(AppVersion)});
        Logger().Error(text);
        MsgBox::ShowPlain(text);
        return false;
    }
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
    // Another launcher running from this data folder keeps its program file in use: the
    // upgrade puts that file aside and goes on, and the other window keeps the old version
    // until it is closed.
    if (AnotherInstanceRuns(AppDataFolder())) {
        Logger().Info(QStringLiteral("另一个Kestrova程序正在运行，升级后它仍是原来的版本"));
        MsgBox::ShowPlain(
            QStringLiteral("另一个Kestrova窗口正在运行。升级会继续进行；升级完成后，"
                           "请关闭其他的Kestrova窗口并重新打开，才能使用新版本。"));
    }
    AppConfig().Save();
    std::string error;
    bool started = false;
    // The copy waits for this process to end (its id); the start is judged 200 ms after it:
    // off the window.
    const std::string parent = "--parent=" + std::to_string(win_utils::CurrentProcessId());
    Background([&] {
        started = win_utils::LaunchProcess(temp.toStdString(), {"--upgrade", parent}, error);
    });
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
