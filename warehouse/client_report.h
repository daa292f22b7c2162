// What every launcher reports of itself in the master (tables client_report and
// client_report_wh): which computer it runs on, its version, the warehouses installed and
// entered there, the last error it showed, when it started and when it was last seen. The
// administrator's launcher lists them ("电脑").
//
// Nothing here ever holds the window or shows a box: each write is queued on the data
// module's background work (TfmDM::PostBackgroundWork) and runs when the connection is free.
// A master without the tables (set up before they came) gets nothing, and the log says so
// once; any other failure is logged once until a write succeeds again.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QTimer;
class TfmDM;

// What identifies and describes this computer. ComputerId is the row's key: a hash of the
// operating system's installation identity (MachineId), so it stays the same across restarts,
// renames and adapters and is the same for every user of the computer.
struct TComputerIdentity {
    QString ComputerId;
    QString ComputerName;
    QString Macs;  // the adapters' MAC addresses, joined by ", "
    QString WinUser;
    QString AppVersion;
    QString SignState;  // the key this launcher verifies downloads with, or "不验证签名"
};

// The key of a computer's row: the SHA-256 hash (hex) of a fixed label and the machine
// identity; without one (unreadable), of a random identity kept in the settings
// ("COMPUTER_ID"), so the row still stays the same from one start to the next.
QString ComputerIdOf(const QString& machineId);
// The machine identity, or the one kept in the settings when the system gives none (made
// then). The window's thread: it may write the settings.
QString MachineIdOrKept();
// This computer, read from the system (runs the adapter report: call it off the window's
// thread), keyed by ComputerIdOf(machineId).
TComputerIdentity ThisComputer(const QString& machineId);

class TClientReport : public QObject {
    Q_OBJECT
public:
    // `identity` is asked once, on the worker of the first write.
    TClientReport(TfmDM& dm, std::function<TComputerIdentity()> identity);
    ~TClientReport() override;

    // How often a running launcher says it is still there (last_seen): a site of 2,000
    // computers sends 12,000 one-row updates by key an hour.
    static constexpr int SeenIntervalMs = 10 * 60 * 1000;

    // The start: the computer's row written (first_start kept, last_start and last_seen now),
    // with the address the master sees and whether a warehouse server shares it, and every
    // installed warehouse's package version. Starts the refresh of last_seen.
    void Started(const QString& masterAddress, bool inLan,
                 const std::vector<std::pair<QString, QString>>& installedPackages);
    // The still-there refresh of last_seen.
    void Seen();
    // An entry of a warehouse and its outcome ("" when the client was opened).
    void Entered(const QString& whName, const QString& packageVersion, const QString& outcome);
    // An error box the user was shown.
    void ErrorShown(const QString& text);

    // The master has no report tables: nothing more is written in this run.
    bool Disabled() const { return FState->Disabled.load(); }

private:
    void Post(std::function<void(const TComputerIdentity&)> write);

    // What the queued writes share with the report; they keep it while they wait, so the
    // report may go first.
    struct TState {
        std::function<TComputerIdentity()> IdentitySource;
        std::mutex IdentityLock;
        std::optional<TComputerIdentity> Identity;
        std::atomic<bool> Disabled{false};
        std::atomic<bool> FailureLogged{false};
        const TComputerIdentity& GetIdentity();
    };
    // The data module may go first (the end of the program): then nothing more is queued.
    QPointer<TfmDM> FDM;
    std::shared_ptr<TState> FState;
    QTimer* FSeenTimer = nullptr;
};

// The process's report, once the start-up has begun it (null before and in tests that do
// not make one).
TClientReport* ClientReport();
void SetClientReport(std::unique_ptr<TClientReport> report);
