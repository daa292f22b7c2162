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

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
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
    // The record's own connection to its server, with its TFakeTransaction. A test given up
    // at its limit leaves this one to its worker, and the record goes on with a new one.
    std::unique_ptr<TODBCConnection> Conn;
    QString LastError;
    // Signalled while no test runs: by the test's worker when it reports in time, or by the
    // record when it gives the test up. The worker holds it too, while it may still report.
    std::shared_ptr<TManualResetEvent> TestDone;
    TWhStatusEvent OnStatus;

    // Fills every field from the query's current row and (re)configures Conn. Only while
    // not testing.
    void LoadFromDataset(TSQLQuery* query);
    // Reads this record's own row again, by wh_name, on the master connection.
    void Reload(TSQLConnection* masterConn);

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

    // ---- password rotation (wh_rotation.cpp) -----------------------------------------
    enum class TChangeOutcome {
        Refused,  // the server holds the password it had
        Changed,  // the server holds the new password
        Unknown,  // the reply was lost and no login could tell: either of them
    };
    // Gives this record's login a new password on its server (sys.sp_password, Conn open).
    // Changed: Conn is closed and pswd, Conn's password and PswdChanged follow. A refusal
    // leaves everything as it was. When the session is lost instead, the server may have
    // made the change and lost only its reply: a login with the new password, then one with
    // the old, decides; Unknown when neither gets in (Conn closed, with the old password).
    TChangeOutcome ChangePassword(const QString& newPassword);
    // Publishes the source warehouse's connection strings into this warehouse's UA_Setup
    // (insert, or update keeping nValue). True when written or nothing is to be written;
    // false on any error, which is otherwise silent. Opens Conn when it is closed.
    bool WriteConnectionInfo(TWhDB* source);

    // ---- barcode cleanup (wh_barcodes.cpp) -------------------------------------------
    // Runs the barcode procedure on Conn, listing (false) or correcting (true), and
    // appends "wh_name.table.stored.corrected" per result row. Nothing unless connected.
    // Errors propagate.
    void RunBarcodeCheck(QStringList& list, bool correcting);

    // The SQL Server login time-out of the warehouse connections, in seconds: the usual
    // default of the Windows driver, set explicitly so that no test can wait forever.
    static constexpr int LoginTimeoutSeconds = 15;
    // A test's own limit: the driver's login time-out does not hold for every server that
    // never answers (FreeTDS waits for good for one that sends its answer a byte at a time),
    // so the record stops waiting a while after the driver should have given up.
    static constexpr int TestLimitSeconds = LoginTimeoutSeconds + 5;

private:
    // Sets Conn up (made when there is none) from the record's fields.
    void ConfigureConnection();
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
    // warehouse login, recorded in wh_conn under its row locks, then published into every
    // other warehouse's UA_Setup. Replaces all records. Records without a server name are
    // never rotated, and their expired rows start no rotation. Every record sharing a
    // login is checked on its own server before the password is recorded for it; one that
    // reaches another server has that server changed too. Master errors, a master that
    // records the password for other rows than those sharing the login here, and a server
    // of a shared login that takes the new password neither way (application errors),
    // propagate, after the servers that already took a new password got their old one back.
    void RotatePasswords();
    // Every published warehouse's connection strings into every other warehouse database.
    void PublishConnectionInfo();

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
    // All rows, in the order of ord.
    static QString SelectAllSql();
    // The rows of the bound parameter :wh_name.
    static QString SelectByNameSql();
    // The rotation's read: all rows with pswd_expired, locked FOR UPDATE.
    static QString RotationSelectSql();

private:
    // A record that took a new password in a running rotation, and the password wh_conn
    // still records for it until the master transaction commits. OwnChange: its server
    // took it through the record's own sys.sp_password; otherwise the record logged in with
    // it after another change of its login (it reaches that server).
    struct TPasswordChange {
        TWhDB* Record;
        QString OldPassword;
        bool OwnChange;
        // Unconfirmed: its own change whose reply was lost; the server holds NewPassword
        // or OldPassword.
        QString NewPassword;
        bool Unconfirmed = false;
    };
    // Whether the master kept the passwords recorded before a COMMIT whose reply was lost.
    enum class TCommitOutcome { Committed, RolledBack, Unknown };

    // What a rotation's compensation achieved: servers changed back, and the warehouses of
    // those that could not be.
    struct TRestoreOutcome {
        int Restored = 0;
        QStringList Lost;
        // The master's answer to the COMMIT was lost and it could not be asked again: Lost
        // names every warehouse changed, whose servers were left as they were.
        bool CommitUnknown = false;
    };

    void ReadMyHost();
    // Every other record on the same server login as `record` (srv_name and uid equal as
    // the master's collation compares them; never without a srv_name) takes `password`:
    // its pswd, its closed connection's password, and PswdChanged. Returns how many
    // records share the login, `record` included.
    int SharePassword(const TWhDB* record, const QString& password);
    // Before `record`'s new password is recorded: every other record on its login logs in
    // with `password` on its own address. One whose server refuses reaches another server,
    // which takes the same password through the record's own change (logged in with its
    // old one). Each is added to `changed`; a server that takes the password neither way
    // raises an application error.
    void TakeOnEveryServer(const TWhDB* record, const QString& password,
                           std::vector<TPasswordChange>& changed);
    // After a master failure in a rotation, still under wh_conn's row locks: gives every
    // server changed here its old password back, and the records that took theirs through
    // another record's change their old one (and publishes again when the new ones were
    // published). Raises nothing.
    TRestoreOutcome RestorePasswords(const std::vector<TPasswordChange>& changed,
                                     bool republish) noexcept;
    // The error for a change whose reply was lost and that no login could confirm.
    static EAppError UnconfirmedChange(const TWhDB* record);
    // After a COMMIT that failed: reads the changed rows again on a connection of its own,
    // waiting for their locks, so the answer is the master's final one; whileLocked then
    // runs with it, still holding those rows, so no other launcher reads them meanwhile.
    TCommitOutcome CheckCommit(const std::vector<TPasswordChange>& changed,
                               const std::function<void(TCommitOutcome)>& whileLocked) noexcept;
    // After the rollback: logs the servers changed back and those that could not be. The
    // error that ended the rotation is passed on with the names of the warehouses whose
    // servers may hold a password that no row records, so the user is told once.
    [[noreturn]] void ReportRestore(const TRestoreOutcome& outcome, std::exception_ptr error);

    std::vector<std::unique_ptr<TWhDB>> FItems;
};
