// Installing the warehouse client software for a warehouse: the notice, the package, the
// controls and the fonts once per computer (each recorded by its flag), then the common files
// into the warehouse's client folder. The work itself lives in wh_package; the window shows
// its progress.
#include "main.h"

#include "app_cfg.h"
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
#include <QLabel>

#include <utility>

namespace {

const QString kDownloaded = QStringLiteral("软件已下载");
const QString kRegistered = QStringLiteral("控件已注册");
const QString kFontsInstalled = QStringLiteral("字体已安装");
const QString kDone = QStringLiteral("1");

// One installation at a time among the launchers of this user: two of them unpacking or
// copying into the same folders would mix their files.
class TInstallLock {
public:
    TInstallLock() {
        ForceAppDataFolder();
        const QString path = JoinPath(AppDataFolder(), QStringLiteral("仓库软件.lock"));
        FLock = win_utils::AcquireFileLock(path.toStdString(), kWaitMs);
        if (!FLock) throw EAppError(QStringLiteral("另一个程序正在安装仓库软件，请稍后再试"));
    }
    ~TInstallLock() { win_utils::ReleaseFileLock(FLock); }
    TInstallLock(const TInstallLock&) = delete;
    TInstallLock& operator=(const TInstallLock&) = delete;

private:
    static constexpr std::uint32_t kWaitMs = 120000;
    std::intptr_t FLock = 0;
};

// The client program among the unpacked common files.
QString CommonClientExePath() {
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(AppDataFolder()) +
                                    QString::fromUtf8(WarehouseSoftwareFolderName) +
                                    QLatin1Char('/') + QString::fromUtf8(CommonFilesFolderName) +
                                    QLatin1Char('/') + ClientExeFileName());
}

}  // namespace

void TfmMain::InstallWhSoftware(const QString& name) {
    CheckWarehouseName(name);
    MsgBox::ShowPlain(Format(QStringLiteral("这台电脑第一次进入【%s】，需要先安装"), {name}));
    TInstallLock lock;

    // A package whose client program has gone (deleted, or unpacked by a run that broke
    // off) is fetched and unpacked again as if it had never been.
    if (AppConfig().GetValue(kDownloaded) != kDone || !QFileInfo::exists(CommonClientExePath())) {
        DownloadWhPackage();
        AppConfig().SetValue(kDownloaded, kDone);
    }
    if (AppConfig().GetValue(kRegistered) != kDone) {
        RegisterWhControls();
        AppConfig().SetValue(kRegistered, kDone);
    }
    if (AppConfig().GetValue(kFontsInstalled) != kDone) {
        InstallWhFonts();
        AppConfig().SetValue(kFontsInstalled, kDone);
    }
    {
        TBusyCursor cursor;
        CopyWhProgramFiles(name);
    }
    // Without its client program the warehouse is not installed, whatever was copied.
    const QString exe = ClientExePath(ClientFolder(AppDataFolder(), name));
    if (!QFileInfo::exists(exe))
        throw EAppError(Format(QStringLiteral("仓库软件中没有客户端程序[%s]"), {exe}));
}

void TfmMain::DownloadWhPackage() {
    const TProgressEvent progress = [this](const QString& format, int percent) {
        ShowProgress(format, percent);
    };
    TScopeExit hideProgress([this] { lbProgress->hide(); });
    const QString exeFolder = QFileInfo(ExeFullPath()).absolutePath();
    const QString local =
        FetchWhPackage(exeFolder, AppDataFolder(), MasterPackageStore(), progress);
    TBusyCursor cursor;
    repaint();
    UnpackWhPackage(local, AppDataFolder(), progress);
}

void TfmMain::RegisterWhControls() {
    const QString batch = WhControlsBatchPath(AppDataFolder());
    lbProgress->setText(QStringLiteral("正在注册控件"));
    lbProgress->show();
    repaint();
    TBusyCursor cursor;
    TScopeExit hideProgress([this] { lbProgress->hide(); });
    RunControlRegistration(batch);
}

void TfmMain::InstallWhFonts() {
    ::InstallWhFonts(AppDataFolder(), [this] { repaint(); });
}

bool TfmMain::CopyWhProgramFiles(const QString& name) {
    return ::CopyWhProgramFiles(AppDataFolder(), name, [this](const QString& format, int percent) {
        ShowProgress(format, percent);
    });
}
