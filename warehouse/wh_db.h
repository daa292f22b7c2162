// wh_db: the warehouse server records (TWhDB), read from the master table wh_conn into one
// owning list (TWhDBList), and their background reachability tests.
//
// Everything here runs on the main thread except the test workers: one short-lived
// std::thread per running test opens the record's own ODBC connection. A test has a time
// limit: a server that takes the connection and never answers can keep the driver's call
// waiting for good, and the record does not wait for it beyond the limit. The test then
// fails and the worker is left behind with the connection it is inside, which is its own
// from then on. Each test's TWhTestRun decides, under its lock, whether the worker reports
// into the record or the record gave the test up; TestDone (signalled while no test runs)
// tells the main thread. The completion notice reaches the main thread through Qt's queue.
#pragma once

#include "app_error.h"
#include "manual_reset_event.h"
#include "sqldb_ex.h"

#include <QString>
#include <QStringList>

#include <QSet>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class TWhDB;
struct TWhTestRun;

// Whether this computer may enter a warehouse from the internet: the recorded decision on
// its MAC addresses in authorized_client.
enum TAuthState {
    asNone,     // no row for any address (or no address known)
    asPending,  // rows exist, none decided yet
    asGranted,  // the first decided row says 1
    asDenied,   // the first decided row says anything else
};

// The status callback: the record whose test ended. Always called on the main thread.
using TWhStatusEvent = std::function<void(TWhDB* sender)>;

// Shared by a record and its test workers: the worker holds it after its record may be
// gone, and the completion notice delivers only while it still points at the record.
// Test counts the tests started on the record, so that a notice knows whether its own test
// is still the current one. Read and written on the main thread only.
struct TWhDBToken {
    TWhDB* Record = nullptr;
    unsigned Test = 0;
};

// One warehouse (or OEM factory) database server: a row of wh_conn.
class TWhDB {
public:
    // From a query positioned on a wh_conn row (with the computed srv_addr_is_ip column).
    TWhDB(TSQLQuery* query, const QString& myHost);
    virtual ~TWhDB();
    TWhDB(const TWhDB&) = delete;
    TWhDB& operator=(const TWhDB&) = delete;

    QString MyHost;
    // wh_conn.id: the key of the row's pending password.
    std::int64_t id = 0;
    QString wh_name;
    std::int32_t ord = 0;
    QString ctype;
    QString srv_name;
    QString srv_addr;
    QString SrvIp;
    std::uint16_t port = 0;
    QString lan_ip;
    std::uint16_t lan_port = 0;
    QString uid;
    QString pswd;
    QString db_name;
    bool InLan = false;
    bool PswdChanged = false;
    // The rotation's read only: which login of which server the row names, as the master
    // compares srv_name and uid (the same key for the rows that one password update
    // changes); empty elsewhere, and for a row without a login.
    QString LoginKey;
    // A new password that a rotation recorded for this row before it changed the server
    // (wh_conn_pending), with that rotation's id; empty when there is none. The server
    // holds pswd or this one. Abandoned: the rotation that recorded it has ended without
    // finishing (its launcher's master session is gone, or its time is up), so any
    // launcher may settle it.
    QString PendingPassword;
    QString PendingRotation;
    bool PendingAbandoned = false;
    // The record's own connection to its server, with its TFakeTransaction. A test given up
    // at its limit leaves this one to its worker, and the record goes on with a new one.
    std::unique_ptr<TODBCConnection> Conn;
    QString LastError;
    // The server's or driver's error number of the last failed test (18456: the login was
    // refused), 0 otherwise.
    int LastErrorCode = 0;
    // Signalled while no test runs: by the test's worker when it reports in time, or by the
    // record when it gives the test up. The worker holds it too, while it may still report.
    std::shared_ptr<TManualResetEvent> TestDone;
    TWhStatusEvent OnStatus;

    // Fills every field from the query's current row and (re)configures Conn. Only while
    // not testing.
    void LoadFromDataset(TSQLQuery* query);
    // Reads this record's own row again, by wh_name, on the master connection.
    void Reload(TSQLConnection* masterConn);
    // What the master holds for this record's row now. Holds: the password its open
    // connection logged in with is the row's, as current or as pending (false when not
    // connected). RotationRunning: another launcher's rotation has a pending password on
    // the row and has not ended.
    struct TRecorded {
        bool Holds = false;
        bool RotationRunning = false;
    };
    TRecorded RecordedPassword(TSQLConnection* masterConn) const;

    bool IsOEM() const { return ord >= 1000; }
    QString ConnectAddress() const { return InLan ? lan_ip : SrvIp; }
    std::uint16_t ConnectPort() const { return InLan ? lan_port : port; }
    // "address,port" as the ODBC Server keyword and the client's settings take it.
    QString ServerAndPort() const;
    // "address:port", for messages.
    QString ServerColonPort() const;
    // The unresolved internet name with the internet port, "name,port".
    QString WanServerAndPort() const;
    // Closes Conn when open; a failing close is followed by a forced one. Never raises.
    void CloseConnection() noexcept;

    // ---- reachability ----------------------------------------------------------------
    // Starts a background test unless one runs or Conn is open; returns at once. The test
    // ends when its worker reports or, at the latest, TestLimitSeconds after its start: the
    // main thread's event loop gives it up then (see GiveUpTest), and so does a wait for it.
    void StartTest();
    bool IsTesting() const;
    bool IsConnected() const;
    // Blocks the calling thread (no event processing) until no test runs: the running test
    // ends, or it is given up at its limit.
    void WaitTestDone();
    // Blocks the calling thread for at most timeoutMs; true when no test runs. Gives nothing
    // up.
    bool WaitTestDoneFor(int timeoutMs) const;
    // Ends the running test as failed, with LastError "服务器 <address:port> 在 N 秒内没有
    // 应答", unless its worker has reported: from then on the worker writes nothing into
    // this record and owns the connection it was given, and the record goes on with a new
    // connection set up like the old one. The status callback follows through the main
    // thread's queue like at any test's end. True when it gave a test up. Called by the
    // thread the records belong to (see TWhDBList::RecordsLock).
    bool GiveUpTest();
    // Gives the running test up once its limit has passed; otherwise the milliseconds left
    // (0 when no test runs).
    int EnforceTestLimit();
    QString StatusText() const;

    // The DNS A record of a name as dotted decimal; the name itself when it does not resolve.
    static QString ResolveHost(const QString& name);

    // ---- logins within a limit (wh_rotation.cpp) -------------------------------------
    enum class TLogin {
        Accepted,  // the server let the login in with that password
        Refused,   // the server itself refused it (error 18456)
        NoAnswer,  // anything else: unreachable, a link failure, no answer within the limit
    };
    // A login with the password on this record's server (its address as the record
    // connects), on a connection of its own that a worker opens: a server that takes the
    // connection and never answers keeps that worker, not the caller, beyond the limit.
    // Accepted connections are handed over in `opened` when asked for, else closed.
    TLogin LoginWithin(const QString& password, int limitSeconds,
                       std::unique_ptr<TODBCConnection>* opened = nullptr) const;
    // The password the record's open connection logged in with (pswd, or the pending one
    // when the server holds that); pswd when not connected.
    QString ConnectedPassword() const;

    // ---- password rotation (wh_rotation.cpp) -----------------------------------------
    enum class TChangeOutcome {
        Refused,  // the server holds the password it had
        Changed,  // the server holds the new password
        Unknown,  // the reply was lost and no login could tell: either of them
        // The request was lost with its session and the old password still gets in: the
        // server has not made the change, but may still make it.
        NotMadeYet,
    };
    // Gives this record's login a new password on its server (sys.sp_password, Conn open,
    // within a statement limit). Changed: Conn is closed and pswd, Conn's password and
    // PswdChanged follow. Only the server's own error is a refusal, which leaves everything
    // as it was. After a time-out, a cancel or a lost session the server may have made the
    // change: a login with the new password, then one with the old, decides (each within
    // its limit); Unknown when neither gets in (Conn closed, with the old password).
    TChangeOutcome ChangePassword(const QString& newPassword);
    // Publishes the source warehouse's connection strings into this warehouse's UA_Setup
    // (insert, or update keeping nValue). True when written or nothing is to be written;
    // false on any error, whose text goes to `error`. Logs in (within the limit) when Conn
    // is closed.
    bool WriteConnectionInfo(TWhDB* source, QString* error = nullptr);

    // ---- barcode cleanup (wh_barcodes.cpp) -------------------------------------------
    // Runs the barcode procedure on Conn, listing (false) or correcting (true), and
    // appends "wh_name.table.stored.corrected" per result row. Nothing unless connected.
    // Errors propagate.
    void RunBarcodeCheck(QStringList& list, bool correcting);

    // SQL Server's error number for a login it refused (a wrong password among others).
    static constexpr int kLoginRefused = 18456;
    // The SQL Server login time-out of the warehouse connections, in seconds: the usual
    // default of the Windows driver, set explicitly so that no test can wait forever.
    static constexpr int LoginTimeoutSeconds = 15;
    // A test's own limit: the driver's login time-out does not hold for every server that
    // never answers (FreeTDS waits for good for one that sends its answer a byte at a time),
    // so the record stops waiting a while after the driver should have given up.
    static constexpr int TestLimitSeconds = LoginTimeoutSeconds + 5;

    // A new, closed connection set up like Conn, with the given password.
    std::unique_ptr<TODBCConnection> NewConnection(const QString& password) const;

private:
    // Sets Conn up (made when there is none) from the record's fields.
    void ConfigureConnection();
    // Sets a connection up from the record's fields, with pswd as its password.
    void Configure(TODBCConnection& conn) const;
    // The first half of giving a test up: unless its worker has reported, the test is over
    // and the worker owns Conn, which is null here then. True when it was handed over.
    bool LeaveTestToWorker();

    std::shared_ptr<TWhDBToken> FToken;
    // The last test started, shared with its worker.
    std::shared_ptr<TWhTestRun> FRun;
};

// A new warehouse login password: 24 characters of digits, ASCII letters and "_", from the
// operating system's cryptographically secure source, with an uppercase letter, a lowercase
// letter and a digit or "_" (Windows password complexity); every such password is equally
// likely.
QString RandomPassword();

// The owning list of the warehouse records, in the order of wh_conn.ord.
class TWhDBList {
public:
    // Reads MyHost from the master server's process list and loads every record (each one
    // starts its reachability test).
    TWhDBList(TSQLConnection* conn, TWhStatusEvent onStatus);
    virtual ~TWhDBList();
    TWhDBList(const TWhDBList&) = delete;
    TWhDBList& operator=(const TWhDBList&) = delete;

    TSQLConnection* Conn = nullptr;
    QString MyHost;
    TWhStatusEvent OnStatus;
    QStringList BadBarcodes;

    // Replaces the content by all rows of wh_conn, each record starting its test. A read
    // that fails leaves the records as they were.
    void LoadAll();
    // The first record, in list order, whose wh_name equals the name exactly; or null.
    TWhDB* FindByName(const QString& name) const;
    // Clears both lists and adds, in list order, each record's wh_name and the record.
    void FillStrings(QStringList& names, std::vector<TWhDB*>& records) const;

    int Count() const { return int(FItems.size()); }
    TWhDB* Items(int index) const { return FItems.at(std::size_t(index)).get(); }
    TWhDB* operator[](int index) const { return Items(index); }
    // Destroys every record. Running tests get CloseWaitMs, all together, to end; one that
    // is still running then is given up, and its worker finishes alone.
    void Clear();

    // How long closing waits for running tests (the window's close, Clear): a server that
    // never answers must not hold the end of the program.
    static constexpr int CloseWaitMs = 2000;

    // The records belong to the window's thread. A workflow may lend the whole list to a
    // worker thread for a long run on the servers (the rotation, the barcode check) by
    // holding this lock there: the tests' completion notices, the only other way in while
    // the window's thread waits, are held back until the lock is free again.
    static std::mutex& RecordsLock();

    // ---- reachability ----------------------------------------------------------------
    // Closes and tests again every record that is not testing, then sleeps 50 ms.
    void RetestAll();
    bool AllTestsDone() const;
    // Waits (no event processing) until no record tests: each test ends or is given up at
    // its limit.
    void WaitAllTests();
    // Waits at most timeoutMs in all and gives nothing up; true when no record tests.
    bool WaitAllTests(int timeoutMs) const;
    bool AllConnected() const;
    bool AnyInLan() const;

    // ---- password rotation (wh_rotation.cpp) -----------------------------------------
    // Once a master-server day, with every server reachable: a new password for every
    // warehouse login. Replaces all records. First settles what a rotation that ended
    // half-way left pending; then claims the rows (the new passwords recorded as pending,
    // committed), changes the servers, logs in with each new password on each record's own
    // address, and makes them current in one transaction; then publishes every warehouse's
    // strings into every other warehouse's UA_Setup (failures in PublishFailures, logged).
    // Another launcher's rotation, pending or done, is no failure: nothing happens here.
    // Records without a server name are never rotated, and their expired rows start no
    // rotation. Every record sharing a login is checked on its own server; one that
    // reaches another server has that server changed too. Master errors, a master that
    // records the password for other rows than those sharing the login here, a server of
    // a shared login that takes the new password neither way, and a new password that no
    // login gets in with (application errors) propagate, after the servers that already
    // took a new password got their old one back; a server that could not be changed back
    // keeps its pending row for the next launcher.
    void RotatePasswords();
    // Every published warehouse's connection strings into every other warehouse database.
    void PublishConnectionInfo();
    // The rotation's limits for a warehouse statement and a warehouse login, in seconds
    // (the login's is the reachability test's own).
    static inline int RotationStatementSeconds = 15;
    static inline int RotationLoginSeconds = TWhDB::TestLimitSeconds;

    // ---- barcode cleanup (wh_barcodes.cpp) -------------------------------------------
    // Clears BadBarcodes, then runs the barcode procedure on every connected record in
    // list order. Errors propagate and stop the check at that warehouse.
    void CheckBarcodes(bool correcting);

    // ---- client computer authorization (wh_auth.cpp) ---------------------------------
    // The decision on this computer's addresses, read again on every call; master
    // database errors propagate.
    TAuthState CheckAuthorization();
    // True when this computer may go on: always on the local network of any warehouse
    // server, else only when granted. Otherwise tells the user why and, when nothing was
    // applied for yet, offers to apply. Main thread only.
    bool IsAuthorized();
    // Asks for a description of this computer and files an application for each address.
    void ApplyAuthorization();

    // The statements that read wh_conn. Each one is SelectWhConnSql: every column, the
    // computed srv_addr_is_ip column (the server tells whether srv_addr is an IPv4 address)
    // and moreColumns, from wh_conn, then the statement's own clauses.
    static QString SelectWhConnSql(const QString& moreColumns, const QString& clauses);
    // All rows, in the order of ord; with the pending password columns (PendingColumns)
    // where the master has wh_conn_pending.
    static QString SelectAllSql(bool withPending = false);
    // The rows of the bound parameter :wh_name.
    static QString SelectByNameSql(bool withPending = false);
    // The rotation's read: all rows with pswd_expired, login_key and the pending password
    // columns; the claim's read locks them FOR UPDATE.
    static QString RotationSelectSql(bool locked = true);
    // pswd_pending, pending_rotation and pending_abandoned of each row (wh_conn_pending).
    static QString PendingColumns();
    // Whether a list of this process found wh_conn_pending on the master.
    static bool PendingTableSeen();

    // Whether the master has wh_conn_pending (read with MyHost): without it no rotation runs.
    bool HasPendingTable = false;
    // The warehouses whose databases did not take the published connection strings in the
    // last rotation ("target: source" each), for the caller to tell once.
    QStringList PublishFailures;

private:
    // A record that took a new password in a running rotation, and the password wh_conn
    // still records as current for it until the final commit. OwnChange: its server took
    // it through the record's own sys.sp_password; otherwise the record logged in with it
    // after another change of its login (it reaches that server).
    struct TPasswordChange {
        TWhDB* Record;
        QString OldPassword;
        bool OwnChange;
        // Unconfirmed: its own change whose reply was lost; the server holds NewPassword
        // or OldPassword.
        QString NewPassword;
        bool Unconfirmed = false;
    };
    // Whether the master kept the passwords of a final commit whose reply was lost.
    enum class TCommitOutcome { Committed, RolledBack, Unknown };

    // What a rotation's compensation achieved: servers changed back, and the warehouses of
    // those that could not be.
    struct TRestoreOutcome {
        int Restored = 0;
        QStringList Lost;
        // The master's answer to the final commit was lost and it could not be asked again:
        // Lost names every warehouse changed, whose servers were left as they were.
        bool CommitUnknown = false;
    };

    // The running rotation: its id in wh_conn_pending, the new password of each login
    // (by LoginKey), the master session that owns the pending rows, and the time by which
    // it changes no server any more.
    struct TRotation {
        QString Id;
        std::map<QString, QString> Planned;
        std::uint64_t Session = 0;
        std::chrono::steady_clock::time_point Deadline;
        // How many pending rows its claim wrote.
        int Rows = 0;
        // Logins whose change was refused after its request was lost: the server may still
        // make it, so their pending rows stay for a later settlement.
        QSet<QString> KeepPending;
    };

    void ReadMyHost();
    // Every other record on the same server login as `record` (srv_name and uid equal as
    // the master's collation compares them; never without a srv_name) takes `password`:
    // its pswd, its closed connection's password, and PswdChanged. Returns how many
    // records share the login, `record` included.
    int SharePassword(const TWhDB* record, const QString& password);
    // After `record`'s change: every other record on its login logs in with `password` on
    // its own address. One whose server refuses reaches another server, which takes the
    // same password through the record's own change (logged in with its old one). Each is
    // added to `changed`; a server that takes the password neither way raises an
    // application error.
    void TakeOnEveryServer(const TWhDB* record, const QString& password,
                           std::vector<TPasswordChange>& changed);
    // The rows as the rotation reads them (RotationSelectSql), unlocked, each record
    // starting its test; whether any row with a server name is expired.
    bool LoadForRotation();
    // Rows left behind by a rotation that ended half-way: for each, the password its server
    // holds (the pending one, the current one, or another of that rotation's new passwords
    // for the same login) becomes current and the pending row goes. Rows whose server
    // answers neither way stay. Master errors propagate.
    void SettleAbandoned();
    // Commits the rotation's claim: under the rows' locks, nothing changed since they were
    // read, no rotation pending, something expired; then the new passwords as pending rows.
    // False when another launcher rotates or has rotated (nothing to do here).
    bool Claim(TRotation& rotation);
    // Before the final commit: every record that took a new password logs in with it on its
    // own address; a login whose server holds another of this rotation's passwords (one
    // server under two names) takes that one, for every record of the login. Raises when a
    // login's records agree on none.
    void VerifyNewPasswords(TRotation& rotation, std::vector<TPasswordChange>& changed);
    // The final transaction: the new passwords become current (checked against the rows
    // the master changes), the pending rows go.
    // `committing` is set once the COMMIT goes out.
    void Finish(const TRotation& rotation, const std::vector<TPasswordChange>& changed,
                bool& committing);
    // Deletes the rotation's pending rows whose servers hold the current password again, and
    // marks the others abandoned so that the next launcher settles them. Raises nothing.
    // `lost` names the warehouses whose servers may hold the new password.
    void ReleasePending(TSQLConnection* conn, const TRotation& rotation,
                        const QStringList& lost) noexcept;
    // After a failure in a rotation: gives every server changed here its old password back,
    // and the records that took theirs through another record's change their old one.
    // Stops changing servers at the rotation's deadline. Raises nothing.
    TRestoreOutcome RestorePasswords(const std::vector<TPasswordChange>& changed,
                                     const TRotation& rotation) noexcept;
    // The error for a change whose reply was lost and that no login could confirm.
    static EAppError UnconfirmedChange(const TWhDB* record);
    // After a final COMMIT that failed: ends the old session on the master (KILL), so that
    // its locks and its transaction are settled, then reads the rotation's pending rows
    // again on a connection of its own, under their locks: none left means the master
    // committed. whileLocked then runs with it, still holding those rows, so no other
    // launcher reads them meanwhile.
    TCommitOutcome CheckCommit(
        const TRotation& rotation,
        const std::function<void(TSQLConnection* look, TCommitOutcome)>& whileLocked) noexcept;
    // After the rollback: logs the servers changed back and those that could not be. The
    // error that ended the rotation is passed on with the names of the warehouses whose
    // servers may hold a password that no row records, so the user is told once.
    [[noreturn]] void ReportRestore(const TRestoreOutcome& outcome, std::exception_ptr error);

    std::vector<std::unique_ptr<TWhDB>> FItems;
};
