// The launcher's main window: four warehouse panels with their status lines, the contract
// factories, the tool bar, the fixed-warehouse switch and the progress display. main.cpp
// holds the start-up and the status display, main_workflow.cpp the busy gate through which
// every workflow runs and what the workflows ask of the window, and main_enter.cpp,
// main_update.cpp, main_barcodes.cpp and main_publish.cpp the handlers that start them. The
// workflows themselves live below the window (workflow/).
#pragma once

#include "app_error.h"
#include "workflow.h"

#include <QEvent>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>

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

class TfmMain : public QWidget, public TWorkflowHost {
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
    void OnWarehouseStatus(TWhDB* sender);
    // The percentage display of ProgressBar1 and lbProgress; the format holds one integer
    // placeholder. 100 or more ends the display.
    void ShowProgress(const QString& format, int percent) override;
    // The factory buttons currently in scbOEM, in their order.
    QList<QToolButton*> OEMButtons() const;
    // The automatic entry of the fixed warehouse is running.
    bool AutoEntering() const { return FAutoEntering; }
    // The start-up sequence has not returned yet.
    bool StartupRunning() const { return FStartupRunning; }

    // ---- the busy gate (main_workflow.cpp) ---------------------------------------------------
    // A workflow is running: every warehouse and tool-bar button is disabled, and whatever
    // would start another one (a click that arrives anyway, the new-version offer, the
    // automatic entry) starts nothing.
    bool WorkflowRunning() const { return FWorkflow != nullptr; }

    // ---- self-update (main_update.cpp) ----------------------------------------------------
    void ShowNewVersion(bool found);
    void sbtDownloadSelfClick();
    void StartUpgrade();
    void CleanUpAfterUpgrade();
    bool UpgradeRunning() const { return FUpgrading; }

    // ---- barcode cleanup (main_barcodes.cpp) ------------------------------------------------
    void sbtCheckBarCodesClick();

    // ---- entering a warehouse (main_enter.cpp) ----------------------------------------------
    // Runs the entry (workflow/wf_enter.h) through the busy gate; errors reach the caller.
    void EnterWarehouse(const QString& name, bool retest);

    // ---- self-install and publishing (main_publish.cpp) ---------------------------------------
    void sbtInstallSelfClick();
    void sbtUploadSelfClick();
    void sbtUploadWhSoftwareClick();
    void sbtDelTestFileOnServerClick();
    // In administrator mode after the start-up: offers to sign the stored files that the
    // launchers would refuse (workflow/wf_publish.h, TSignStoredFiles).
    void OfferToSignStoredFiles();

    // ---- the computers of the site, administrator mode (main_computers.cpp) -----------------
    // "电脑" on the tool bar (made with the window, shown with --adm).
    QToolButton* sbtComputers = nullptr;
    void CreateComputersButton();
    void sbtComputersClick();
    // The open "电脑" dialog, or null.
    class TdlgComputers* ComputersDialog() const;

    // ---- what this computer reports of itself (main_report.cpp) -------------------------------
    // Once per process, after the warehouse list is read: the computer's row in the master,
    // refreshed from then on; written off the window's thread, never shown when it fails.
    void StartClientReport();
    // An entry of a warehouse and its outcome ("" when the client was opened).
    void ReportEntry(const QString& name, const QString& outcome);
    void StopClientReport();

    // ---- what the workflows ask of the window (main_workflow.cpp) -----------------------------
    void ShowProgressText(const QString& text) override;
    void EndProgress() override;
    void ShowBusyPrompt(const QString& text) override;
    void ShowRecordStatus(TWhDB* record) override;
    void RecordsReplaced(TWhDBList& list) override;
    void ListReloaded(TWhDBList& list) override;
    QString ChooseSigningKeyFile() override;
    void ShowBadBarcodes(TWhDBList& list, const std::function<void()>& correct) override;
    void EndProgram() override;

protected:
    bool event(QEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void ConnectHandlers();
    // Steps 5 to 10 of the start-up sequence: the list, the controls, the fixed warehouse.
    // With `list`, the records read already (the start-up reads them with the version).
    void StartupFromWarehouseList(std::unique_ptr<TWhDBList> list = nullptr);
    // Reads the records anew (also after a start-up that stopped before it), unless `list`
    // holds them read already, and lets the keep-alive's new-version check reach the window:
    // every path that builds the list.
    void BuildWarehouseList(std::unique_ptr<TWhDBList> list = nullptr);
    // The records from the master, their tests started; on a worker, the window's host lent.
    std::unique_ptr<TWhDBList> NewWarehouseList();
    void EnterFixedWarehouse(TWhDB* record);
    // Every record whose test has ended shows its state.
    void ShowKnownStatuses();
    void EnterWarehouseFromButton(QToolButton* button, bool release);
    QFrame* SlotPanel(int index) const;
    // Runs `run` with `workflow` as the one running workflow: the busy gate closes before and
    // opens after, also on an error, which then goes on to the caller. Nothing runs while
    // another workflow does.
    void RunWorkflow(TWorkflow& workflow, const std::function<void()>& run);
    void SetWorkflowControlsEnabled(bool enabled);

    std::unique_ptr<Ui::TfmMain> ui;
    bool FStartupPosted = false;
    bool FAutoEntering = false;
    bool FStartupRunning = false;
    bool FUpgrading = false;
    // The upgrade was accepted at start-up before the list existed: a failed upgrade lets
    // the start-up go on.
    bool FStartupWaitsForUpgrade = false;
    // The running workflow (not owned), or null.
    TWorkflow* FWorkflow = nullptr;
    // The user confirmed closing while a workflow ran: the window closes once it has stopped.
    bool FCloseAfterWorkflow = false;
    // The workflow ends the program once it has returned.
    bool FEndAfterWorkflow = false;
    // The fixed-warehouse check box's and drop-down's own enabled states while the busy gate
    // holds them disabled.
    std::pair<bool, bool> FFixedSwitchEnabled{true, true};
    // Each warehouse's state as last written to the log: a test whose outcome is the same as
    // the one before adds no line.
    std::map<QString, QString> FLoggedStatus;
    // The "电脑" dialog while it is open.
    QPointer<QWidget> FComputersDialog;
};
