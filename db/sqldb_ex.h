// sqldb_ex: the launcher's database layer. Connections, transactions and queries with the
// names the rest of the program uses (TSQLConnection, TSQLTransaction, TSQLQuery, ...),
// over the MySQL C API (client library loaded by path at run time) and over ODBC.
//
// No MySQL or ODBC header is included here: the C handles stay inside the implementation.
// A connection, its transaction and its queries are used by one thread at a time; a
// connection may be opened on one thread and used on another afterwards.
#pragma once

#include "app_error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QIODevice;

class TSQLConnection;
class TSQLTransaction;
class TSQLQuery;
class TSQLCursor;

// The layer's own errors: failed connects, refused statements, misuse of a transaction. The
// message is the driver's or server's own; the user reads it after Chinese words for what
// went wrong (UserText).
class EDatabaseError : public std::runtime_error, public IUserWorded {
public:
    explicit EDatabaseError(const QString& message, int errorCode = 0, QString sqlState = {})
        : std::runtime_error(message.toStdString()),
          Message(message),
          Code(errorCode),
          State(std::move(sqlState)) {}
    const QString& message() const { return Message; }
    // The server's or driver's error number when there is one, else 0.
    int ErrorCode() const { return Code; }
    // The SQLSTATE of the first diagnostic record (ODBC), else "".
    const QString& SqlState() const { return State; }
    // Whether the server itself answered with this error: it has the server's error number
    // and is none of the driver's own states for a time-out, a cancel or a broken link
    // (after which the server may still have done what was asked).
    bool IsServerAnswer() const;
    QString UserText() const override;

private:
    QString Message;
    int Code;
    QString State;
};

// Connection log events, in this order of value.
enum TDBEventType {
    detCustom,
    detPrepare,
    detExecute,
    detFetch,
    detCommit,
    detRollBack,
    detParamValue,
    detActualSQL
};
using TDBEventTypes = unsigned;
constexpr TDBEventTypes DBEvent(TDBEventType t) {
    return 1u << unsigned(t);
}

using TConnectionEvent = std::function<void(TSQLConnection* sender)>;
using TDBLogEvent =
    std::function<void(TSQLConnection* sender, TDBEventType eventType, const QString& message)>;

// ---- transactions --------------------------------------------------------------------

enum TCommitRollbackAction { caNone, caCommit, caCommitRetaining, caRollback, caRollbackRetaining };

enum TSQLTransactionOption : unsigned {
    // Opening or executing a query on an inactive transaction is an error instead of
    // starting the transaction.
    stoExplicitStart = 1u,
};
using TSQLTransactionOptions = unsigned;

class TSQLTransaction {
public:
    // An owner connection frees the transaction when it is destroyed itself.
    explicit TSQLTransaction(TSQLConnection* owner = nullptr);
    virtual ~TSQLTransaction();
    TSQLTransaction(const TSQLTransaction&) = delete;
    TSQLTransaction& operator=(const TSQLTransaction&) = delete;

    TSQLConnection* Database() const { return FDatabase; }
    void SetDatabase(TSQLConnection* database);

    // What EndTransaction does: caCommit/caCommitRetaining commit, the others roll back.
    TCommitRollbackAction Action = caNone;
    TSQLTransactionOptions Options = 0;

    bool Active() const { return FActive; }

    // In the order of their slots. Commit and rollback of an inactive transaction do
    // nothing; starting an active one fails. A rollback leaves the transaction inactive
    // even when the server could not be told (the server drops an unfinished transaction
    // with the connection), so that the connection can start the next one.
    virtual void Commit();
    virtual void CommitRetaining();
    virtual void Rollback();
    virtual void RollbackRetaining();
    virtual void EndTransaction();
    virtual void StartTransaction();

protected:
    bool FActive = false;

private:
    friend class TSQLConnection;
    TSQLConnection* FDatabase = nullptr;
    TSQLConnection* FOwner = nullptr;
};

// A transaction that never reaches the server: start, commit and rollback only change
// its own flag, so every statement runs under the connection's autocommit.
class TFakeTransaction : public TSQLTransaction {
public:
    using TSQLTransaction::TSQLTransaction;
    // Ends without a word to the server: the base's destructor would roll an active
    // transaction back with its own Rollback, a ROLLBACK round trip for nothing.
    ~TFakeTransaction() override;
    void Commit() override;
    void CommitRetaining() override;
    void Rollback() override;
    void RollbackRetaining() override;
    void EndTransaction() override;
    void StartTransaction() override;
};

// ---- connections ---------------------------------------------------------------------

class TSQLConnection {
public:
    TSQLConnection();
    virtual ~TSQLConnection();
    TSQLConnection(const TSQLConnection&) = delete;
    TSQLConnection& operator=(const TSQLConnection&) = delete;

    QString HostName;
    QString DatabaseName;
    QString UserName;
    QString Password;
    QString CharSet;
    // "Name=Value" lines with settings of the connection type (see each type).
    QStringList Params;
    bool KeepConnection = true;
    bool LoginPrompt = false;
    TDBEventTypes LogEvents = 0;
    // Seconds a statement may wait for the server's answer before it fails with the
    // driver's error; 0 waits without limit. A server that stops answering without closing
    // the connection would otherwise keep the calling thread waiting for good. Each
    // connection type sets its own default and says when a change takes effect.
    int StatementTimeout = 0;

    TConnectionEvent AfterConnect;
    TConnectionEvent BeforeDisconnect;
    TDBLogEvent OnLog;

    // The "Port" entry of Params (0 when absent).
    int Port() const;
    void SetPort(int port);
    // A value of Params by name (case-insensitive); empty when absent.
    QString ParamValue(const QString& name) const;
    void SetParamValue(const QString& name, const QString& value);

    bool Connected() const { return FConnected; }
    // Setting true opens, false closes.
    void SetConnected(bool value);
    // Opens the connection, then runs AfterConnect (an error there leaves it open).
    void Open();
    // Runs BeforeDisconnect, rolls back an active transaction and closes. A forced close
    // drops the connection without waiting for the server and raises nothing.
    void Close(bool forceClose = false);
    // Closes normally; when that fails, drops the connection with a forced close. Raises
    // nothing.
    void CloseSafely() noexcept;

    TSQLTransaction* Transaction() const { return FTransaction; }
    void SetTransaction(TSQLTransaction* transaction);
    // Starts the assigned transaction; "Transaction of connection not set" without one.
    void StartTransaction();

    // Raises OnLog when the kind is in LogEvents.
    void Log(TDBEventType eventType, const QString& message);
    bool LogEnabled(TDBEventType eventType) const {
        return OnLog && (LogEvents & DBEvent(eventType)) != 0;
    }

    // Whether a backslash escapes the next character inside quoted strings (MySQL).
    virtual bool BackslashEscapes() const { return false; }
    // How many servers HostName names (several nodes of a cluster; see
    // ParseServerAddresses where the type takes several).
    virtual int ServerCount() const { return 1; }

    // A new connection, closed, of the same type to the same server with the same settings,
    // but without this one's events and transaction: for a look at the server that must not
    // depend on the state of this connection (one whose last reply was lost, say). Raises
    // EDatabaseError where the type offers none.
    virtual std::unique_ptr<TSQLConnection> NewSibling() const;

protected:
    virtual void DoInternalConnect() = 0;
    virtual void DoInternalDisconnect(bool force) = 0;
    virtual std::unique_ptr<TSQLCursor> AllocateCursor() = 0;
    virtual void StartDBTransaction() = 0;
    virtual void CommitDB() = 0;
    virtual void RollbackDB() = 0;
    // Whether the driver has given the connection up (after a statement time-out the server
    // did not answer, or a broken link): nothing can run on it any more.
    virtual bool ConnectionDead() const { return false; }

    void CheckConnected() const;

private:
    friend class TSQLTransaction;
    friend class TSQLQuery;
    void AttachQuery(TSQLQuery* query);
    void DetachQuery(TSQLQuery* query);
    void AttachTransaction(TSQLTransaction* transaction);
    void DetachTransaction(TSQLTransaction* transaction);
    void CloseQueryResults();

    bool FConnected = false;
    TSQLTransaction* FTransaction = nullptr;
    std::vector<TSQLQuery*> FQueries;             // bound to this connection
    std::vector<TSQLTransaction*> FTransactions;  // whose database is this connection
    bool FDestroying = false;
};

// The loader of the MySQL client library: enabling it loads the library from LibraryName
// for every MySQL connection of the process, disabling it unloads the library.
class TSQLDBLibraryLoader {
public:
    TSQLDBLibraryLoader() = default;
    ~TSQLDBLibraryLoader();
    TSQLDBLibraryLoader(const TSQLDBLibraryLoader&) = delete;
    TSQLDBLibraryLoader& operator=(const TSQLDBLibraryLoader&) = delete;

    QString ConnectionType = QStringLiteral("MySQL 5.6");
    QString LibraryName;

    bool Enabled() const { return FEnabled; }
    // Loading fails with a clear error when the file cannot be loaded, is not a client
    // library of the MySQL C API, or speaks an older protocol than MySQL 5.6.
    void SetEnabled(bool value);
    void LoadLibrary();
    void UnloadLibrary();

private:
    bool FEnabled = false;
};

// A connection to a MySQL (or MariaDB) server through the client library loaded by
// TSQLDBLibraryLoader. Params: "Port", "MYSQL_OPT_RECONNECT" (true/false),
// "MYSQL_OPT_CONNECT_TIMEOUT", "MYSQL_OPT_READ_TIMEOUT", "MYSQL_OPT_WRITE_TIMEOUT"
// (seconds), "MYSQL_INIT_COMMAND" (a statement the client library runs after every connect
// and reconnect; one line per statement, run in their order). Statements are server-side prepared
// statements with bound parameters; a query marked Direct goes as text with its values escaped by
// the client library, when the library offers that.
//
// StatementTimeout becomes the read and the write time-out of the connection when it is
// opened (a "MYSQL_OPT_READ_TIMEOUT"/"MYSQL_OPT_WRITE_TIMEOUT" in Params wins); a change
// takes effect at the next connect. MySQL's client library tries a timed-out read three
// times, so a statement to a server that stopped answering fails after about three times
// the value (MariaDB's Connector/C after about once the value), with "Lost connection to
// MySQL server during query". The client library has then closed the connection; with
// the reconnect option the next statement connects again.
class TMySQL56Connection : public TSQLConnection {
public:
    // 20 s: about a minute in all with MySQL's three tries.
    static constexpr int DefaultStatementTimeout = 20;

    TMySQL56Connection();
    ~TMySQL56Connection() override;

    // False: the loaded library must speak the MySQL 5.6 protocol or later.
    bool SkipLibraryVersionCheck = false;

    bool BackslashEscapes() const override { return true; }
    int ServerCount() const override;
    std::unique_ptr<TSQLConnection> NewSibling() const override;

    // The server's thread id of this connection (0 when closed).
    std::uint64_t ServerThreadId() const;

    // HostName may name several servers of one cluster (see ParseServerAddresses): a connect
    // takes the first that answers and is ready for statements, and after a connection was
    // lost (or its node stopped taking statements) the next transaction starts on another
    // one. The node this connection is on now ("" and 0 while closed):
    QString CurrentHost() const;
    int CurrentPort() const;
    // "host:port" of CurrentHost and CurrentPort ("[v6]:port" for an IPv6 address).
    QString CurrentAddress() const;

    // Releases the client library's per-thread state of the calling thread; a worker
    // thread that used a MySQL connection calls it before it ends.
    static void ThreadEnd();
    // The version text of the loaded client library ("" when none is loaded).
    static QString ClientLibraryVersion();

    struct TImpl;

protected:
    void DoInternalConnect() override;
    void DoInternalDisconnect(bool force) override;
    std::unique_ptr<TSQLCursor> AllocateCursor() override;
    void StartDBTransaction() override;
    void CommitDB() override;
    void RollbackDB() override;

private:
    void ConnectTo(std::size_t index);
    void ConnectFrom(std::size_t first);
    void SwitchNode();
    std::unique_ptr<TImpl> FImpl;
};

// A connection through ODBC. DatabaseName is the data source name (may be empty); Driver
// the driver's name. Params: "Autocommit" (True/False) sets the connection's autocommit
// mode; "ApplicationName" becomes the driver's APP keyword; every other "Name=Value" goes
// into the connection string as it is named. Every value is braced by the driver's rule
// (see BraceRule and QuoteValue) and every pair ends with ";". For FreeTDS the string names
// TDS version 7.4 unless Params name one ("TDS_Version"): without it, a login that runs into
// the login time-out falls back to another protocol and hangs.
//
// StatementTimeout is the query time-out (SQL_ATTR_QUERY_TIMEOUT) of every statement and
// takes effect at the next statement. When it expires the driver cancels the statement and
// it fails with SQLSTATE HYT00 ("Timeout expired"). A server that does not answer the
// cancel either leaves the connection in a state no driver can use: the connection is
// then closed, and the next Open starts afresh.
//
// A query's result set is finished when its last row has been read or when it is closed:
// the rest of what the statement sent (further results of a procedure) is read then, and
// an error among it is raised, so an error a procedure raises after its rows is not lost.
class TODBCConnection : public TSQLConnection {
public:
    // 60 s; the login has its own LoginTimeout.
    static constexpr int DefaultStatementTimeout = 60;

    TODBCConnection();
    ~TODBCConnection() override;

    QString Driver;
    // Seconds; 0 leaves the driver's own login time-out.
    int LoginTimeout = 0;

    // How a driver reads a "}" inside a braced value. It depends on the driver, not on the
    // platform: either driver can be installed on either system.
    enum class TBraceRule {
        // The ODBC rule, as Microsoft's driver reads it: "}}" stands for "}".
        Doubled,
        // FreeTDS: a braced value ends at the first "};" and "}}" stays two braces.
        FreeTDS,
    };
    // The rule of a driver, from the DRIVER keyword's value (a registered name, or the
    // library's path) and the library file the driver manager has registered under that
    // name: FreeTDS when either names its library "tdsodbc" (or the name is "FreeTDS"),
    // otherwise the ODBC rule.
    static TBraceRule BraceRuleOf(const QString& driver, const QString& driverFile);
    // The rule of Driver, with the library file the driver manager has registered for it.
    TBraceRule BraceRule() const;

    // The connection string SQLDriverConnect receives, for this connection's driver or with
    // a given rule.
    QString ConnectionString() const;
    QString ConnectionString(TBraceRule rule) const;
    // A value in braces: "}" doubled by the ODBC rule; written as it is for FreeTDS, where a
    // value holding "};" cannot be written at all and raises instead.
    static QString QuoteValue(const QString& value, TBraceRule rule);

    struct TImpl;

protected:
    void DoInternalConnect() override;
    void DoInternalDisconnect(bool force) override;
    std::unique_ptr<TSQLCursor> AllocateCursor() override;
    void StartDBTransaction() override;
    void CommitDB() override;
    void RollbackDB() override;
    bool ConnectionDead() const override;

private:
    std::unique_ptr<TImpl> FImpl;
};

// ---- queries -------------------------------------------------------------------------

// One named parameter of a query. A parameter that was never set is NULL.
class TParam {
public:
    enum class TKind { Null, String, Integer, Bytes };

    explicit TParam(const QString& name) : FName(name) {}

    const QString& Name() const { return FName; }
    TKind Kind() const { return FKind; }
    bool IsNull() const { return FKind == TKind::Null; }

    void SetString(const QString& value);
    void SetInteger(std::int64_t value);
    // A block of bytes with its length (a BLOB); the bytes are copied.
    void SetBlobData(const void* data, std::size_t size);
    void SetBytes(const QByteArray& value) {
        SetBlobData(value.constData(), std::size_t(value.size()));
    }
    // NULL.
    void Clear();

    // The value as bound: UTF-8 text or the bytes.
    std::string_view Data() const { return FData; }
    std::int64_t Integer() const { return FInteger; }

private:
    QString FName;
    TKind FKind = TKind::Null;
    std::string FData;  // keeps its capacity across values
    std::int64_t FInteger = 0;
};

// One column of the current row. NULL, and every column while there is no current row,
// reads as "" and 0.
class TField {
public:
    const QString& FieldName() const { return FName; }
    bool IsNull() const;
    QString AsString() const;
    std::int64_t AsLargeInt() const;
    int AsInteger() const { return int(AsLargeInt()); }
    bool AsBoolean() const;
    QByteArray AsBytes() const;
    // The raw value (UTF-8 text or bytes), valid until the query moves on.
    std::string_view Data() const;
    std::int64_t DataSize() const { return std::int64_t(Data().size()); }
    // Writes the value (a BLOB) to a stream; fails when the stream takes fewer bytes.
    void SaveToStream(QIODevice& stream) const;

private:
    friend class TSQLQuery;
    TField(TSQLQuery* query, int index, const QString& name)
        : FQuery(query), FIndex(index), FName(name) {}
    TSQLQuery* FQuery;
    int FIndex;
    QString FName;
};

class TSQLQuery {
public:
    // An owner connection frees the query when it is destroyed itself (a safety net: the
    // creator frees its queries).
    explicit TSQLQuery(TSQLConnection* owner = nullptr);
    ~TSQLQuery();
    TSQLQuery(const TSQLQuery&) = delete;
    TSQLQuery& operator=(const TSQLQuery&) = delete;

    TSQLConnection* Database() const { return FDatabase; }
    // Binds the query to a connection and to that connection's transaction.
    void SetDatabase(TSQLConnection* database);
    TSQLTransaction* Transaction() const { return FTransaction; }
    void SetTransaction(TSQLTransaction* transaction) { FTransaction = transaction; }

    const QString& SQL() const { return FSQL; }
    // Sets the statement and finds its ":name" parameters. Values of parameters that keep
    // their name are kept.
    void SetSQL(const QString& sql);

    TParam& ParamByName(const QString& name);
    TParam* FindParam(const QString& name);
    int ParamCount() const { return int(FParams.size()); }
    TParam& Params(int index);

    // Rows are read from the server one at a time instead of all at once.
    bool UniDirectional = false;
    bool ReadOnly = false;
    // For a statement that may end without a result set (a stored procedure that returns
    // before its SELECT): Open then gives an open, empty result without fields instead of
    // the error "The statement returned no result set".
    bool NoResultSetIsEmpty = false;
    // For a statement that runs once, with at most one result set (no procedure call): a
    // connection type that can sends the statement with its values in one request instead
    // of preparing it first, which saves a round trip to the server. MySQL sends it as text
    // with each value escaped by the client library for the connection's character set
    // (prepared as usual when the library cannot escape it). Set it before Prepare or Open.
    bool Direct = false;

    void Prepare();
    void Unprepare();
    bool Prepared() const { return FCursor != nullptr; }

    // Runs the statement and positions on the first row of its result set. Reading past
    // the last row (Next) and Close finish the statement, so an error that the statement
    // sends after its rows is raised by them.
    void Open();
    void Close();
    // Runs a statement; a result set it returns is discarded.
    void ExecSQL();

    bool Active() const { return FActive; }
    bool IsEmpty() const;
    bool Eof() const { return !FHasRow; }
    void Next();
    std::int64_t RowsAffected() const { return FRowsAffected; }

    int FieldCount() const { return int(FFields.size()); }
    TField& Fields(int index);
    TField& FieldByName(const QString& name);
    TField* FindField(const QString& name);

private:
    friend class TSQLConnection;
    friend class TField;
    void CheckCanRun();
    void Execute(bool wantResult);
    // After a failed statement: closes a connection the driver has given up, so that the
    // next Open starts afresh instead of failing on a dead link.
    void CloseDeadConnection() noexcept;
    void ConnectionClosing();
    void CloseResult();
    void FetchRow();

    TSQLConnection* FDatabase = nullptr;
    TSQLConnection* FOwner = nullptr;
    TSQLTransaction* FTransaction = nullptr;
    QString FSQL;
    std::string FPreparedText;          // the statement with "?" placeholders
    std::vector<int> FPositions;        // parameter index of each placeholder
    std::vector<std::size_t> FOffsets;  // where each placeholder is in FPreparedText
    std::vector<std::unique_ptr<TParam>> FParams;
    std::unique_ptr<TSQLCursor> FCursor;
    std::vector<std::unique_ptr<TField>> FFields;
    bool FActive = false;
    bool FHasRow = false;
    std::int64_t FRowsFetched = 0;
    std::int64_t FRowsAffected = 0;
};

// A new query owned by and bound to the connection (and so to its transaction).
TSQLQuery* NewQuery(TSQLConnection* connection);
// Commits the connection's transaction; "Transaction of connection not set" without one.
void CommitConn(TSQLConnection* connection);
// Rolls the connection's active transaction back and raises nothing: ends a failed unit of
// work so the next one can start, while the caller passes the original error on.
void RollbackConnQuietly(TSQLConnection* connection) noexcept;

// How a unit of work that succeeded ends: committed, or rolled back when it only read and
// has nothing to keep.
enum class TUnitEnd { Commit, Rollback };

// The unit of work on a connection: starts the connection's transaction, gives the work a
// new query bound to it (the work may make more with NewQuery, and frees those itself),
// frees the query, then ends the transaction (commits, unless told to roll back). On any
// error of the work or of the commit the transaction is rolled back quietly
// (RollbackConnQuietly) and the error passed on. A start that fails (no transaction
// assigned, one already active) is passed on as it is: that transaction is not this unit's.
void InTransaction(TSQLConnection* connection, const std::function<void(TSQLQuery& query)>& work,
                   TUnitEnd end = TUnitEnd::Commit);

// The unit of work of a single statement on a connection in autocommit (the master's): the
// work's query is bound to a transaction that never reaches the server, so the server runs
// the statement as a transaction of its own: one snapshot for everything it reads, nothing
// kept after a failure; two round trips fewer than a start and a commit. The work runs one
// statement only; a transaction of the connection's that is active is not touched.
void InOneStatement(TSQLConnection* connection, const std::function<void(TSQLQuery& query)>& work);

// ---- clusters: several addresses, settled reads, transactions run again --------------

// One server address of a connection's HostName. Port 0: the connection's own Port.
struct TServerAddress {
    QString Host;
    int Port = 0;
    bool operator==(const TServerAddress&) const = default;
};

// The separator of several addresses in a HostName: a character no host name, IPv4 or
// IPv6 address can hold.
inline constexpr QChar ServerAddressSeparator = QLatin1Char(',');

// The addresses of a HostName, in order: "host", "host:port", "[ipv6]" or "[ipv6]:port"
// (a bare IPv6 address is one host without a port), separated by ServerAddressSeparator,
// blanks around each ignored, empty entries skipped. An entry whose port is not a number
// from 1 to 65535 is an EDatabaseError naming it. A single host without a port is kept as
// it is written.
std::vector<TServerAddress> ParseServerAddresses(const QString& hostName);

// Runs `read` so that it sees every transaction that any node of a Galera cluster had
// committed before it started (a node that has not applied a commit yet waits for it):
// where the server has @@wsrep_on, the session's wsrep_sync_wait gets the READ bit for the
// time of `read` and is set back afterwards, also when `read` fails. On a single server it
// only runs `read` (one statement to ask the server). The statements around `read` run
// outside the connection's transaction (see InOneStatement), so `read` may start, use and
// end a transaction of its own or run inside one already started.
void WithSyncWait(TSQLConnection* connection, const std::function<void()>& read);
// A unit of work (see InTransaction) whose reads are settled as WithSyncWait settles them.
// It starts its transaction before it asks the server, so on a connection whose node was
// lost it runs on the next node (WithSyncWait's statements run before any transaction and
// would find the lost node again): the form for a read that settles an outcome, also inside
// RunReadAgain.
void InSyncedTransaction(TSQLConnection* connection,
                         const std::function<void(TSQLQuery& query)>& work,
                         TUnitEnd end = TUnitEnd::Commit);

// Errors after which a transaction can have left nothing behind and may run again as a
// whole: a deadlock or a cluster's certification conflict (1213), a node that takes no
// statements (1047), a lock wait time-out (1205).
bool IsConflictError(const EDatabaseError& error);
// A connection lost in a transaction (2006, 2013) or a server that cannot be reached
// (2002, 2003): whether the transaction was committed is unknown when it happened at the
// COMMIT, so only a transaction whose second run changes nothing more than its first
// (it writes the same rows with the same values) may run again.
bool IsLostConnectionError(const EDatabaseError& error);

struct TRetryPolicy {
    // Runs in all, the first included.
    int Tries = 4;
    // The transaction is idempotent: run it again also after a lost connection.
    bool AfterLostConnection = false;
    // First pause between runs; it doubles each time, with a random part so that two
    // launchers that met once do not meet again.
    int PauseMs = 40;
    // After the last run: EAppError kDatabaseBusyText (true), or the last run's own error.
    bool BusyTextAtEnd = true;
};

// What RunTransactionAgain raises when every run met a conflict or a lost connection.
inline const char* const kDatabaseBusyText = "数据库正忙，请稍后再试…";

// Runs `transaction` (a whole unit of work on `connection`: start to commit, see
// InTransaction), and runs it again while it fails with an error the policy counts as
// repeatable; an active transaction left behind is rolled back first. Any other error is
// passed on at once. When the last run failed with a repeatable error, EAppError
// kDatabaseBusyText is raised, and the log has the server's message. `onRetry` (optional)
// is told before every further run, with the run's number (2, 3, ...).
void RunTransactionAgain(
    TSQLConnection* connection, const std::function<void()>& transaction,
    const TRetryPolicy& policy = {},
    const std::function<void(int run, const EDatabaseError& error)>& onRetry = {});

// A read (a unit of work that writes nothing): on a connection to several servers it runs
// once more, on another one, when its server was lost or refused it (the last error is passed
// on when that fails too); on a connection to one server it runs once, as it is.
void RunReadAgain(TSQLConnection* connection, const std::function<void()>& read);

// ---- statement parsing (shared by the connection types) ------------------------------

struct TParsedSQL {
    std::string Text;                  // UTF-8, every parameter replaced by "?"
    std::vector<QString> Names;        // distinct parameter names, in order of appearance
    std::vector<int> Positions;        // for each "?", its index in Names
    std::vector<std::size_t> Offsets;  // for each "?", its byte offset in Text
};

// Finds ":name" parameters outside quoted strings, quoted names and comments. "::" is no
// parameter; with backslashEscapes a backslash escapes the next character in strings.
TParsedSQL ParseSQLParams(const QString& sql, bool backslashEscapes);
