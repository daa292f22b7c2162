// Installing the warehouse client software for a warehouse: the notice, the package, the
// controls and the fonts once per computer (each recorded by its flag), then the common files
// into the warehouse's client folder. The work itself lives in wh_package and runs off the
// window; the window shows its progress.
#include "wf_enter.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "busy_cursor.h"
#include "msg_box.h"
#include "scope_exit.h"
#include "wh_client.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kDownloaded = QStringLiteral("软件已下载");
const QString kRegistered = QStringLiteral("控件已注册");
const QString kFontsInstalled = QStringLiteral("字体已安装");
const QString kDone = QStringLiteral("1");

// How long an installation waits for another launcher's.
constexpr std::int64_t kInstallLockWaitMs = 120000;

// The client program among the unpacked common files.
QString CommonClientExePath() {
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(AppDataFolder()) +
                                    QString::fromUtf8(WarehouseSoftwareFolderName) +
                                    QLatin1Char('/') + QString::fromUtf8(CommonFilesFolderName) +
                                    QLatin1Char('/') + ClientExeFileName());
}

}  // namespace

void TEnterWarehouse::InstallWhSoftware() {
    CheckWarehouseName(FName);
    MsgBox::ShowPlain(Format(QStringLiteral("这台电脑第一次进入【%s】，需要先安装"), {FName}));
    ForceAppDataFolder();
    // One installation at a time among the launchers of this user: two of them unpacking or
    // copying into the same folders would mix their files.
    TLauncherLock lock(JoinPath(AppDataFolder(), QStringLiteral("仓库软件.lock")));
    if (!TakeLauncherLock(lock, kInstallLockWaitMs,
                          QStringLiteral("另一个程序正在安装仓库软件，请稍候...")))
        throw EAppError(QStringLiteral("另一个程序正在安装仓库软件，请稍后再试"));
    CheckPoint();
    // Another launcher may have installed meanwhile: its flags count, and what it installed
    // is not installed again.
    AppConfig().Reload();
    if (IsInstalled()) return;
    // The busy prompt pulses through the whole installation, over the progress below.
    Host.ShowBusyPrompt(QStringLiteral("正在安装仓库软件，请稍候..."));
    TScopeExit hidePrompt([this] { Host.ShowBusyPrompt(QString()); });

    // A package whose client program has gone (deleted, or unpacked by a run that broke
    // off) is fetched and unpacked again as if it had never been.
    if (AppConfig().GetValue(kDownloaded) != kDone || !QFileInfo::exists(CommonClientExePath())) {
        DownloadWhPackage();
        SetInstalledStep(kDownloaded);
    }
    CheckPoint();
    if (AppConfig().GetValue(kRegistered) != kDone) {
        RegisterWhControls();
        SetInstalledStep(kRegistered);
    }
    CheckPoint();
    if (AppConfig().GetValue(kFontsInstalled) != kDone) {
        InstallWhFonts();
        SetInstalledStep(kFontsInstalled);
    }
    CheckPoint();
    {
        TBusyCursor cursor;
        CopyWhProgramFiles();
    }
    // Without its client program the warehouse is not installed, whatever was copied.
    const QString exe = ClientExePath(ClientFolder(AppDataFolder(), FName));
    if (!QFileInfo::exists(exe))
        throw EAppError(Format(QStringLiteral("仓库软件中没有客户端程序[%s]"), {exe}));
    SetInstalledStep(InstalledFlagKey(FName));
}

void TEnterWarehouse::SetInstalledStep(const QString& flag) {
    // Saved at once, still under the installation lock: a launcher that waited for it reads
    // the flag and does not do the step again, and a crash afterwards does not lose it. A
    // save that fails is logged; the flag is saved again with the settings at the end.
    AppConfig().SetValue(flag, kDone);
    AppConfig().Save();
}

void TEnterWarehouse::DownloadWhPackage() {
    TScopeExit hideProgress([this] { Host.ShowProgressText(QString()); });
    const QString exeFolder = QFileInfo(ExeFullPath()).absolutePath();
    const QString dataFolder = AppDataFolder();
    const TProgressEvent progress = Progress();
    QString local;
    Background(
        [&] { local = FetchWhPackage(exeFolder, dataFolder, MasterPackageStore(), progress); });
    TBusyCursor cursor;
    Background([&] { UnpackWhPackage(local, dataFolder, progress); });
}

void TEnterWarehouse::RegisterWhControls() {
    const QString batch = WhControlsBatchPath(AppDataFolder());
    Host.ShowProgressText(QStringLiteral("正在注册控件"));
    TBusyCursor cursor;
    TScopeExit hideProgress([this] { Host.ShowProgressText(QString()); });
    Background([&batch] { RunControlRegistration(batch); });
}

void TEnterWarehouse::InstallWhFonts() {
    const QString dataFolder = AppDataFolder();
    Background([&dataFolder] { ::InstallWhFonts(dataFolder, nullptr); });
}

bool TEnterWarehouse::CopyWhProgramFiles() {
    const QString dataFolder = AppDataFolder();
    const TProgressEvent progress = Progress();
    Background([&] { ::CopyWhProgramFiles(dataFolder, FName, progress); });
    return true;
}
