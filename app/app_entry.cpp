#include "app_entry.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_globals.h"
#include "app_logger.h"
#include "app_utils.h"
#include "fm_prompt.h"
#include "msg_box.h"
#include "scope_exit.h"
#include "widget_hooks.h"
#include "win_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowUnhandledError(std::current_exception());
        return false;
    }
}

QStringList CommandLineArguments(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}

void InitProcessGlobals(const QStringList& args) {
    SetAppOptions(ParseAppOptions(args));
    ForceAppDataFolder();
    CreateAppConfig();
}

void InitApplicationGlobals(TApplication& app) {
    // The platform's own argument list is exact where argv is not (Windows).
    SetAppOptions(ParseAppOptions(QCoreApplication::arguments().mid(1)));
    app.setApplicationName(QString::fromLatin1(AppTitle));
    app.setApplicationDisplayName(QString::fromLatin1(AppTitle));
    InstallWidgetHooks();
    const int fd = win_utils::TerminationSignalFd();
    if (fd >= 0) {
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            win_utils::DrainTerminationSignals();
            RequestTermination();
        });
    }
}

namespace {

// How long the temporary copy waits for the installed new version to show that it started.
// A copy still running after that counts as started: it may only be slow.
constexpr std::uint64_t kStartWaitMs = 30000;
const QString kCrLf = QStringLiteral("\r\n");

QString ExitCodeText(std::uint32_t code) {
    return QStringLiteral("错误代码[0x%1]")
        .arg(QString::number(code, 16).toUpper().rightJustified(8, QLatin1Char('0')));
}

enum class TStartOutcome { Started, StillStarting, Failed };

// Starts the installed new version with --delete="<temporary copy>" and waits until it shows
// that it is up by removing `previous` (its delete step does that first), or ends, or the
// wait is over. Without a previous version to watch for, the program counts as started when
// it still runs 200 ms after its start.
TStartOutcome StartInstalledCopy(const QString& target, const QString& self,
                                 const QString& previous, bool watchPrevious, std::string& error) {
    const std::string argument = "--delete=\"" + self.toStdString() + "\"";
    const std::intptr_t watch =
        win_utils::LaunchProcessWatched(target.toStdString(), {argument}, error);
    if (!watch) return TStartOutcome::Failed;
    const TScopeExit release([watch] { win_utils::ReleaseProcessWatch(watch); });
    const std::uint64_t started = win_utils::TickCount64();
    const std::uint64_t limit = watchPrevious ? kStartWaitMs : 200u;
    for (;;) {
        // Ended is read before the file: a program that has ended cannot remove it later.
        const bool ended = win_utils::ProcessHasEnded(watch);
        if (watchPrevious && !QFileInfo::exists(previous)) return TStartOutcome::Started;
        if (ended) {
            std::uint32_t code = 0;
            win_utils::WatchedExitCode(watch, code);
            error = ExitCodeText(code).toStdString();
            return TStartOutcome::Failed;
        }
        if (win_utils::TickCount64() - started >= limit)
            return watchPrevious ? TStartOutcome::StillStarting : TStartOutcome::Started;
        DelayWithMessages(100);
    }
}

// The new version did not start: the kept previous version goes back in its place (copied
// through a completed file beside the target, so the target is one whole program at every
// moment and the kept one stays until the copy has succeeded), the user is told, and the
// restored program is started as a plain start.
void RestorePreviousVersion(const QString& target, const QString& previous) {
    Logger().Info(QStringLiteral("准备恢复原来的版本：%s"), {previous});
    if (!win_utils::CopyFileWithWait(previous.toStdString(), target.toStdString(),
                                     win_utils::kHeldFileWaitMs)) {
        Logger().Error(QStringLiteral("恢复原来的版本失败：%s"), {target});
        MsgBox::ShowError(
            QStringLiteral("启动目标文件失败") + kCrLf +
            QStringLiteral("新版本无法启动，恢复原来的版本也失败了。原来的版本保存在：") + kCrLf +
            QDir::toNativeSeparators(previous));
        return;
    }
    Logger().Info(QStringLiteral("恢复原来的版本成功：%s"), {target});
    if (!win_utils::DeleteFileUtf8(previous.toStdString()))
        Logger().Error(QStringLiteral("删除保留的原来版本失败：%s"), {previous});
    MsgBox::ShowError(QStringLiteral("启动目标文件失败") + kCrLf +
                      QStringLiteral("新版本无法启动，已恢复原来的版本"));
    // Without --delete: the restored program has nothing to report as an upgrade. The
    // temporary copy stays; the next upgrade deletes it before its download.
    Logger().Info(QStringLiteral("准备启动原来的版本：%s"), {target});
    std::string error;
    if (win_utils::LaunchProcess(target.toStdString(), {}, error)) {
        Logger().Info(QStringLiteral("启动原来的版本成功：%s"), {target});
    } else {
        Logger().Error(QStringLiteral("启动原来的版本失败：%s"), {QString::fromStdString(error)});
        MsgBox::ShowError(QStringLiteral("启动原来的版本失败，请重新运行程序"));
    }
}

// Waits for the launcher that started this copy to end and let go of its files: on its
// process (--parent=<id>), for at most a minute, the window answering meanwhile. An older
// launcher names no process: then a fixed wait, as it expects.
void WaitForStartingLauncher() {
    const std::intptr_t watch = win_utils::WatchProcessById(AppOptions().Parent);
    if (!watch) {
        if (AppOptions().Parent == 0) DelayWithMessages(5000);
        return;  // named, but ended already
    }
    const TScopeExit release([watch] { win_utils::ReleaseProcessWatch(watch); });
    const std::uint64_t started = win_utils::TickCount64();
    while (!win_utils::ProcessHasEnded(watch) && win_utils::TickCount64() - started < 60000)
        DelayWithMessages(50);
}

// Puts the installed program aside under `previous`. Renamed: Windows lets the file of a
// running program be renamed but neither replaced nor deleted, and another copy of the
// launcher may still run from it. Copied where a rename cannot be done.
bool PutInstalledAside(const QString& target, const QString& previous) {
    if (QFileInfo::exists(previous)) win_utils::DeleteFileUtf8(previous.toStdString());
    if (!QFileInfo::exists(previous) && QFile::rename(target, previous)) return true;
    return win_utils::CopyFileWithWait(target.toStdString(), previous.toStdString(),
                                       win_utils::kHeldFileWaitMs);
}

}  // namespace

QString PreviousVersionPath(const QString& program) {
    return program + QStringLiteral(".previous");
}

void RunUpgradeBranch() {
    fmPrompt()->ShowPrompt(QStringLiteral("正在升级，请稍候..."));
    const TScopeExit hidePrompt([] { fmPrompt()->HidePrompt(); });
    WaitForStartingLauncher();
    const QString self = ExeFullPath();
    Logger().Info(QStringLiteral(">>>程序开始运行 %s"), {self});
    Logger().Info(QStringLiteral("正在运行升级的临时文件"));
    const QString target = AppDataFolder() + ExeFileName();
    // The installed program is kept beside itself until the new one has started, so a new
    // version that cannot start is replaced by the one that ran before.
    const QString previous = PreviousVersionPath(target);
    const bool keepPrevious = QFileInfo(target).isFile();
    if (keepPrevious) {
        Logger().Info(QStringLiteral("准备保留原来的版本：%s"), {previous});
        if (!PutInstalledAside(target, previous)) {
            Logger().Error(QStringLiteral("保留原来的版本失败：%s"), {previous});
            MsgBox::ShowError(QStringLiteral("无法保留原来的版本，升级没有进行"));
            return;
        }
    }
    Logger().Info(QStringLiteral("准备复制临时文件到目标位置：%s"), {target});
    if (!win_utils::CopyFileWithWait(self.toStdString(), target.toStdString(),
                                     win_utils::kHeldFileWaitMs)) {
        Logger().Error(QStringLiteral("复制临时文件到目标位置失败：%s"), {target});
        // The installed program goes back to its place unchanged.
        if (keepPrevious && !QFileInfo::exists(target)) QFile::rename(previous, target);
        if (keepPrevious && QFileInfo::exists(target))
            win_utils::DeleteFileUtf8(previous.toStdString());
        MsgBox::ShowError(QStringLiteral("复制文件到目标位置失败"));
        return;
    }
    Logger().Info(QStringLiteral("复制临时文件到目标位置成功：%s"), {target});
    Logger().Info(QStringLiteral("准备启动目标文件：%s"), {target});
    std::string error;
    switch (StartInstalledCopy(target, self, previous, keepPrevious, error)) {
        case TStartOutcome::Started:
            Logger().Info(QStringLiteral("启动目标文件成功：%s"), {target});
            break;
        case TStartOutcome::StillStarting:
            // The kept copy stays; the new version removes it once it is up.
            Logger().Info(QStringLiteral("启动目标文件成功：%s"), {target});
            Logger().Info(QStringLiteral("目标文件仍在启动，原来的版本暂时保留：%s"), {previous});
            break;
        case TStartOutcome::Failed:
            Logger().Error(QStringLiteral("启动目标文件失败：%s"), {QString::fromStdString(error)});
            if (keepPrevious)
                RestorePreviousVersion(target, previous);
            else
                MsgBox::ShowError(QStringLiteral("启动目标文件失败"));
            break;
    }
}

bool RemovePreviousVersion() {
    // Only the copy beside this very program: nothing from the command line names it.
    const QString previous = PreviousVersionPath(ExeFullPath());
    if (!QFileInfo(previous).isFile()) return true;
    // Logged before the file goes: the temporary copy of an upgrade reports the start once it
    // sees the file gone, so its line always follows this one in the shared log.
    Logger().Info(QStringLiteral("新版本已经运行，删除保留的原来版本：%s"), {previous});
    if (win_utils::DeleteFileUtf8(previous.toStdString())) return true;
    Logger().Error(QStringLiteral("删除保留的原来版本失败：%s"), {previous});
    return false;
}

QString DeleteRefusal(const QString& path) {
    if (path.isEmpty()) return QStringLiteral("没有给出文件名");
    const QFileInfo target(path);
    if (!target.exists()) return QStringLiteral("文件不存在");
    if (!target.isFile()) return QStringLiteral("不是文件");
    const QString self = QFileInfo(QDir::fromNativeSeparators(ExeFullPath())).canonicalFilePath();
    if (self.isEmpty() || target.canonicalFilePath() == self)
        return QStringLiteral("是正在运行的程序");
    return QString();
}

void RunDeleteStep(const QString& path) {
    Logger().Info(QStringLiteral("准备删除升级临时文件：%s"), {path});
    // This version is up: the temporary copy that installed it stops waiting once the kept
    // previous version is gone, and only then can its file be deleted (Windows).
    RemovePreviousVersion();
    const QString refusal = DeleteRefusal(path);
    if (!refusal.isEmpty()) {
        Logger().Error(QStringLiteral("拒绝删除升级临时文件：%s（%s）"), {path, refusal});
        return;
    }
    if (fmPrompt()) fmPrompt()->ShowPrompt(QStringLiteral("等待删除临时文件，请稍候..."));
    int elapsed = 0;
    while (elapsed < 5000 && !win_utils::DeleteFileUtf8(path.toStdString())) {
        DelayWithMessages(500);
        elapsed += 500;
    }
    // The prompt stays up: the start-up sequence takes it over.
}

void ShutdownProcessGlobals() {
    DestroyPrompt();
    DestroyAppConfig();
    ShutdownLogger();
}
