#include "wf_selfinstall.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "busy_cursor.h"
#include "dm.h"
#include "msg_box.h"
#include "wf_update.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QDir>
#include <QFileInfo>

namespace {

// How long a copy waits for a target that is in use (another launcher running from it).
constexpr std::uint32_t kCopyWaitMs = win_utils::kHeldFileWaitMs;

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kFileNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kFileNameCase = Qt::CaseSensitive;
#endif

std::string Utf8(const QString& text) {
    return text.toStdString();
}

// The launcher itself at the installed place: the stored one when it is newer than the
// running one, else a copy of the running file. Either way the installed file is replaced in
// one step only by a whole, checked file, so a failure leaves it as it was.
void InstallProgram(const QString& running, const QString& installed,
                    const TProgressEvent& onProgress) {
    if (IsNewerVersion(QString::fromLatin1(AppVersion), fmDM()->GetSelfVersion())) {
        DownloadStoredProgram(installed, onProgress);
        return;
    }
    if (!win_utils::CopyFileWithWait(Utf8(running), Utf8(installed), kCopyWaitMs))
        throw EAppError(QStringLiteral("复制文件失败，没能完成安装！"));
}

// The package beside the running file goes to the data folder when it is not older than the
// stored one, with its own version (modification time); an older one stays where it is and
// the stored package is fetched at the warehouse software installation instead. A failed copy
// is not reported to the user: the installed package then stays as it was.
void InstallPackage(const QString& exeFolder, const QString& dataFolder) {
    const QString name = QString::fromUtf8(WhPackageFileName);
    const QString local = JoinPath(exeFolder, name);
    if (!QFileInfo(local).isFile()) return;
    const QString stored = fmDM()->GetFileVersion(name);
    const QString localVersion = GetLocalFileVersion(local);
    if (IsNewerVersion(localVersion, stored)) return;
    const QString installed = JoinPath(dataFolder, name);
    if (!win_utils::CopyFileWithWait(Utf8(local), Utf8(installed), kCopyWaitMs)) {
        Logger().Error(QStringLiteral("复制仓库软件失败：%s"), {installed});
        return;
    }
    // The copy keeps the modification time; where the file system keeps it more coarsely the
    // version is given once more.
    if (GetLocalFileVersion(installed) != localVersion) {
        try {
            SetFileVersion(installed, localVersion);
        } catch (...) {
            Logger().Error(QStringLiteral("设置仓库软件的版本失败：%s"),
                           {ErrorText(std::current_exception())});
        }
    }
}

}  // namespace

bool SameFileSystemPlace(const QString& a, const QString& b) {
    const QFileInfo first(a);
    const QFileInfo second(b);
    const QString canonicalFirst = first.canonicalFilePath();
    const QString canonicalSecond = second.canonicalFilePath();
    if (!canonicalFirst.isEmpty() && !canonicalSecond.isEmpty())
        return canonicalFirst.compare(canonicalSecond, kFileNameCase) == 0;
    return QDir::cleanPath(first.absoluteFilePath())
               .compare(QDir::cleanPath(second.absoluteFilePath()), kFileNameCase) == 0;
}

bool RunsFromInstalledPlace() {
    return SameFileSystemPlace(ExeFullPath(), JoinPath(AppDataFolder(), ExeFileName()));
}

TSelfInstall::TSelfInstall(TWorkflowHost& host) : TWorkflow(host) {}

void TSelfInstall::Run() {
    const QString running = ExeFullPath();
    const QString exeFolder = QFileInfo(running).absolutePath();
    const QString dataFolder = AppDataFolder();
    const QString installed = JoinPath(dataFolder, ExeFileName());

    // The shortcut's folder first: nothing is copied unless the shortcut can follow. A fresh
    // Linux home often has no desktop folder yet; it is made here.
    const std::string desktop = win_utils::GetDesktopFolder();
    if (desktop.empty()) throw EAppError(QStringLiteral("找不到桌面文件夹，无法创建快捷方式"));
    if (!win_utils::EnsureFolder(desktop)) {
        const long code = win_utils::LastSystemErrorCode();
        throw EAppError(Format(QStringLiteral("桌面文件夹不能使用，无法创建快捷方式：%s，%s"),
                               {QDir::toNativeSeparators(QString::fromStdString(desktop)),
                                QString::fromStdString(win_utils::SystemErrorText(code))}));
    }

    const bool copies = !SameFileSystemPlace(exeFolder, dataFolder);
    if (copies) {
        TBusyCursor busy;
        const TProgressEvent progress = Progress();
        Background([&] {
            InstallProgram(running, installed, progress);
            InstallPackage(exeFolder, dataFolder);
        });
    }
    CheckPoint();

    const std::string link = desktop + AppTitle + win_utils::ShortcutExtension();
    try {
        win_utils::CreateShortcut(Utf8(installed), link, std::string(), std::string(),
                                  std::string());
    } catch (const win_utils::SystemError& e) {
        const QString reason = QString::fromUtf8(e.what());
        if (!copies) throw EAppError(reason);
        // Installed, only the shortcut is missing: said so, and nothing is restarted.
        throw EAppError(Format(QStringLiteral("软件已经安装到%s，但是没能创建桌面快捷方式：%s"),
                               {installed, reason}));
    }

    CheckPoint();
    MsgBox::ShowPlain(QStringLiteral("安装完成，从安装位置重新启动软件"));
    // The installed copy reads the settings as this process leaves them.
    AppConfig().Save();
    std::string error;
    bool started = false;
    Background([&] { started = win_utils::LaunchProcess(Utf8(installed), {}, error); });
    if (!started)
        throw EAppError(
            Format(QStringLiteral("启动安装的软件失败：%s"), {QString::fromStdString(error)}));
    Host.EndProgram();
}
