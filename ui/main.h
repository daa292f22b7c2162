// The launcher's main window: four warehouse panels with their status lines, the contract
// factories, the tool bar, the fixed-warehouse switch and the progress display. main.cpp
// holds the start-up and the status display, main_update.cpp the self-update,
// main_barcodes.cpp the barcode check, main_enter.cpp, main_install.cpp and main_publish.cpp
// the workflows of entering a warehouse, installing its software and publishing.
#pragma once

#include "app_error.h"

#include <QEvent>
#include <QString>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace Signature {
class TSigningKey;
}

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QScrollArea;
class QToolButton;
class TWhDB;
class TWhDBList;

namespace Ui {
class TfmMain;
}

// Window messages of the main window, posted as events of these types.
inline constexpr int WM_START_UPGRADE = 1124;
inline constexpr int WM_STARTUP = 1125;

// Wraps a handler so that no error unwinds through Qt's signal delivery: an error that leaves
// the handler is logged and shown in the error box, and the window goes on.
template <class F>
auto GuardedSlot(F handler) {
    return [handler = std::move(handler)](auto&&...) mutable {
        try {
            handler();
        } catch (...) {
            ShowUnhandledError(std::current_exception());
        }
    };
}

// True when the stored version is newer than the running one: the running version sorts
// before it byte by byte (the shorter first when one is a prefix of the other). An empty
// stored version is never newer.
bool IsNewerVersion(const QString& running, const QString& stored);

class TfmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfmMain(QWidget* parent = nullptr);
    ~TfmMain() override;

    // The single main window while it exists.
    static TfmMain* Instance();

    // ---- components of the form (owned by the window) ---------------------------------
    QFrame* Panel1 = nullptr;
    QToolButton* sbtRetestServers = nullptr;
    QToolButton* sbtDownloadSelf = nullptr;
    QToolButton* sbtInstallSelf = nullptr;
    QToolButton* sbtDelTestFileOnServer = nullptr;
    QToolButton* sbtUploadWhSoftware = nullptr;
    QToolButton* sbtUploadSelf = nullptr;
    QToolButton* sbtCheckBarCodes = nullptr;
    QLabel* lbRandomPasswdEnabled = nullptr;
    QGroupBox* gbxOEM = nullptr;
    QScrollArea* scbOEM = nullptr;
    QFrame* pnWhBtnsContainer = nullptr;
    QFrame* Panel2 = nullptr;
    QFrame* Panel3 = nullptr;
    QFrame* Panel4 = nullptr;
    QFrame* Panel5 = nullptr;
    QToolButton* sbtEnterWhDJY = nullptr;
    QToolButton* sbtEnterWhLS = nullptr;
    QToolButton* sbtEnterWhYW = nullptr;
    QToolButton* sbtEnterWhSZ = nullptr;
    QLabel* lbStatusDJY = nullptr;
    QLabel* lbStatusLS = nullptr;
    QLabel* lbStatusYW = nullptr;
    QLabel* lbStatusSZ = nullptr;
    QCheckBox* chbAllowEnterSpecifiedWHOnly = nullptr;
    QComboBox* cbxWhList = nullptr;
    QLabel* lbProgress = nullptr;
    QProgressBar* ProgressBar1 = nullptr;

    // ---- fields -------------------------------------------------------------------------
    // The warehouse server records; created by the start-up sequence, absent before it (and
    // while an upgrade accepted at start-up runs).
    std::unique_ptr<TWhDBList> WarehouseList;
    // The fixed warehouse buttons with their status labels: DJY, LS, YW, SZ.
    struct TWarehouseSlot {
        QToolButton* Button = nullptr;
        QLabel* Label = nullptr;
    };
    std::array<TWarehouseSlot, 4> WarehouseSlots{};

    // ---- start-up and status display (main.cpp) -----------------------------------------
    void FormCreate();
    void FormActivate();
    void FormClose();
    void FormDestroy();
    void StartupSequence();
    void pnWhBtnsContainerResize();
    void chbAllowEnterSpecifiedWHOnlyClick();
    void cbxWhListSelect();
    void sbtEnterWhDJYClick();
    void sbtEnterWhLSClick();
    void sbtEnterWhYWClick();
    void sbtEnterWhSZClick();
    void sbtOEMClick(QToolButton* sender);
    void sbtRetestServersClick();
    void FillWarehouseControls();
    void ResetWarehouseStatus(const QString& name);
    void ResetAllWarehouseStatus();
    // Retests every server behind the busy prompt; the wait ends early when the stop test
    // answers true.
    void CheckNetwork(std::function<bool()> stopTest = {});
    void OnWarehouseStatus(TWhDB* sender);
    // The percentage display of ProgressBar1 and lbProgress; the format holds one integer
    // placeholder. 100 or more ends the display.
    void ShowProgress(const QString& format, int percent);
    // The factory buttons currently in scbOEM, in their order.
    QList<QToolButton*> OEMButtons() const;
    // The automatic entry of the fixed warehouse is running: the warehouse buttons wait.
    bool AutoEntering() const { return FAutoEntering; }

    // ---- self-update (main_update.cpp) ----------------------------------------------------
    void ShowNewVersion(bool found);
    void sbtDownloadSelfClick();
    void StartUpgrade();
    void CleanUpAfterUpgrade();
    bool UpgradeRunning() const { return FUpgrading; }

    // ---- barcode cleanup (main_barcodes.cpp) ------------------------------------------------
    void sbtCheckBarCodesClick();

    // ---- entering a warehouse (main_enter.cpp) ----------------------------------------------
    void EnterWarehouse(const QString& name, bool retest);
    bool ActivateRunningClient(const QString& title);
    void LaunchWarehouseClient(TWhDB* record);

    // ---- warehouse software installation (main_install.cpp) ---------------------------------
    void InstallWhSoftware(const QString& name);
    void DownloadWhPackage();
    void RegisterWhControls();
    void InstallWhFonts();
    bool CopyWhProgramFiles(const QString& name);

    // ---- self-install (main_selfinstall.cpp) and publishing (main_publish.cpp) --------------
    void sbtInstallSelfClick();
    void sbtUploadSelfClick();
    void sbtUploadWhSoftwareClick();
    // The key both uploads sign with: nothing when the administrator cancels the choice of
    // the key file; an empty key when the program trusts no key (it publishes unsigned).
    std::optional<Signature::TSigningKey> PublishingKey();
    void sbtDelTestFileOnServerClick();

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void ConnectHandlers();
    // Steps 5 to 10 of the start-up sequence: the list, the controls, the fixed warehouse.
    void StartupFromWarehouseList();
    void EnterFixedWarehouse(TWhDB* record);
    void EnterWarehouseFromButton(QToolButton* button, bool release);
    QFrame* SlotPanel(int index) const;

    std::unique_ptr<Ui::TfmMain> ui;
    bool FStartupPosted = false;
    bool FAutoEntering = false;
    bool FUpgrading = false;
    // The upgrade was accepted at start-up before the list existed: a failed upgrade lets
    // the start-up go on.
    bool FStartupWaitsForUpgrade = false;
};

// Downloads the stored program (the running file's name) into `target` through a file of its
// own beside it, marked executable, which takes the target's place in one step only when it
// is complete, not empty and carries a version. Raises the reason when it fails; the target
// is then as it was and nothing of the download is left behind.
void DownloadStoredProgram(TfmMain& window, const QString& target);
// True when both paths name the same file or folder: compared as canonical paths (links
// resolved; the case of letters ignored on Windows), or as cleaned absolute paths while one
// does not exist.
bool SameFileSystemPlace(const QString& a, const QString& b);
// The running program is the installed one: the running file is the data folder's file of
// the same name.
bool RunsFromInstalledPlace();
