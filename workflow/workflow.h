// Workflows: what the launcher does for the user after a click, each an object with its steps
// in order (entering a warehouse with its first-use installation, the self-update, the
// self-install, the uploads, the barcode check, the retest of all servers).
//
// A workflow lives below the window: it reaches the user only through TWorkflowHost (the
// progress display, the busy prompt, a record's status, the few dialogs of the window) and
// through MsgBox, so a test drives it with a recording host instead of a window.
//
// A workflow runs on the window's thread and never blocks it. Work that takes time (file
// transfers, hashing, unpacking, copying, starting programs, a rotation on the servers) runs
// on a worker thread through Background(); every wait (a server's test, a client's window)
// turns the event loop through WaitUntil(). The window stays painted and answers, and its
// busy gate makes sure that nothing else starts meanwhile.
//
// Cancel() asks a workflow to stop at its next safe point: a transfer or an unpacking stops
// between two pieces (the file store and the unpacker leave nothing half-written), a
// rotation or a copy of one file always finishes, and nothing is started or asked afterwards.
// The stop is an EOperationCancelled, which no boundary reports.
#pragma once

#include "dm.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

class QEventLoop;
class QObject;
class TWhDB;
class TWhDBList;

// What a workflow needs of the window.
class TWorkflowHost {
public:
    virtual ~TWorkflowHost() = default;
    // The percentage display: a format with one integer placeholder and the percentage;
    // 0 to 100 shows it, 100 or more ends it, a negative one changes nothing.
    virtual void ShowProgress(const QString& format, int percent) = 0;
    // One line of progress without a percentage ("正在注册控件"); the empty text hides it.
    virtual void ShowProgressText(const QString& text) = 0;
    // The percentage display ends early (a failed transfer): the bar back at 0, no text.
    virtual void EndProgress() = 0;
    // The busy prompt with its text; the empty text hides it.
    virtual void ShowBusyPrompt(const QString& text) = 0;
    // A record's state changed (its test ended, it cannot be reached): its button follows.
    virtual void ShowRecordStatus(TWhDB* record) = 0;
    // The list replaced its records (a rotation): the names and status callbacks follow.
    virtual void RecordsReplaced(TWhDBList& list) = 0;
    // The list read its records anew from the master (rows may have come or gone): every
    // warehouse control is filled again from it, each record's state shown once known.
    virtual void ListReloaded(TWhDBList& list) = 0;
    // The administrator's choice of the publishing key file; empty when cancelled.
    virtual QString ChooseSigningKeyFile() = 0;
    // The barcodes found (list.BadBarcodes) for the user to look at and, through `correct`,
    // have corrected.
    virtual void ShowBadBarcodes(TWhDBList& list, const std::function<void()>& correct) = 0;
    // The program ends after this workflow: the window goes out of sight now, and the
    // program ends once the workflow has returned.
    virtual void EndProgram() = 0;
};

// An exclusive lock between the launchers of this user on a lock file, held until the
// object goes (or Take fails).
class TLauncherLock {
public:
    explicit TLauncherLock(QString path) : FPath(std::move(path)) {}
    ~TLauncherLock();
    TLauncherLock(const TLauncherLock&) = delete;
    TLauncherLock& operator=(const TLauncherLock&) = delete;
    // Tries once, waiting up to waitMs; any thread.
    bool TryTake(std::uint32_t waitMs);
    bool Held() const { return FLock != 0; }

private:
    QString FPath;
    std::intptr_t FLock = 0;
};

class TWorkflow {
public:
    explicit TWorkflow(TWorkflowHost& host);
    virtual ~TWorkflow();
    TWorkflow(const TWorkflow&) = delete;
    TWorkflow& operator=(const TWorkflow&) = delete;

    // Asks the workflow to stop at its next safe point. Any thread.
    void Cancel();
    // Cancel was called, or the program is ending.
    bool Cancelled() const;

protected:
    // A safe point: raises EOperationCancelled once the workflow was cancelled.
    void CheckPoint() const;
    // Runs `work` on a worker thread while this (the window's) thread keeps its event loop
    // turning; returns when it has ended and raises its error here, after ending the
    // percentage display that it left half-way. Cancelling does not cut it short by itself:
    // the work stops where it asks (a Progress() callback, StopPoint()). The worker releases
    // its thread state of the master connection's client library when the work has ended.
    void Background(const std::function<void()>& work);
    // The workflow's progress for work on a worker thread: shown on the window's thread,
    // repeated reports dropped, and each call is a stop point. Reports that come faster
    // than the window shows them do not pile up: one not shown yet is replaced by the next
    // of its format (a new format and the end of one are always shown).
    TProgressEvent Progress();
    // For work on a worker thread: raises EOperationCancelled once the workflow was cancelled.
    void StopPoint() const;
    // Turns the event loop until `done` answers true or `timeoutMs` (negative: no limit) has
    // passed, looking every `pollMs`, and answers `done`. A safe point before and after.
    bool WaitUntil(const std::function<bool()>& done, int timeoutMs = -1, int pollMs = 10);
    // Waits for a record's running test to end: at the latest at the test's limit, or at
    // a cancellation (a safe point).
    void WaitForTest(const TWhDB& record);
    // Takes `lock`, and when another launcher holds it, waits for it on a worker for up to
    // waitMs behind the busy prompt with `waitText`, stopping at a cancellation. False when
    // it stayed taken.
    bool TakeLauncherLock(TLauncherLock& lock, std::int64_t waitMs, const QString& waitText);
    // Background() for work on the master connection: the busy prompt with `waitText` once
    // it takes longer than a moment, so a master that stops answering shows why the window
    // waits; the window answers throughout.
    void MasterWork(const QString& waitText, const std::function<void()>& work);
    // Background() with the whole list lent to the worker (TWhDBList::RecordsLock).
    void WithListInBackground(const std::function<void()>& work);
    // Retests every server behind the busy prompt ("正在检测网络..."); the wait ends when
    // every test has ended or, asked after that on every pass, as soon as `stopTest` answers
    // true.
    void CheckNetwork(TWhDBList& list, const std::function<bool()>& stopTest = {});

    TWorkflowHost& Host;

private:
    // Turns the event loop for up to `ms`, or until Wake() from a worker.
    void TurnEventLoop(int ms);

    std::atomic<bool> FCancel{false};
    // The receiver of the calls that workers queue for the window's thread: gone with the
    // workflow, and so are calls still queued for it.
    std::unique_ptr<QObject> FContext;
    QEventLoop* FLoop = nullptr;
    std::mutex FProgressLock;
    QString FLastFormat;
    int FLastPercent = -1;
    // A report queued for the window that has not been shown yet: a later report of the same
    // format that does not end it takes its place instead of queueing one more.
    struct TQueuedProgress {
        QString Format;
        int Percent = -1;
    };
    std::shared_ptr<TQueuedProgress> FQueuedProgress;
    // The keep-alive of the master connection waits while the workflow runs.
    TMasterLease FLease;
};

// A read of the master's that the window needs (the stored version, the warehouse list), as a
// workflow: off the window's thread behind the busy gate, with the busy prompt after a moment.
class TMasterRead : public TWorkflow {
public:
    TMasterRead(TWorkflowHost& host, QString waitText);
    void Run(const std::function<void()>& read);

private:
    const QString FWaitText;
};
