// The MySQL side of the database layer: the client library is loaded by path at run time
// (TSQLDBLibraryLoader) and called through function pointers; this file only compiles
// against the C API's header and does not link the library.
#include "sqldb_ex.h"

#include "sqldb_cursor.h"
#include "win_utils.h"

#include <mysql.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// ER_UNSUPPORTED_PS: "This command is not supported in the prepared statement protocol yet".
constexpr unsigned kUnsupportedPreparedStatement = 1295;

// Initial buffer of a result column; longer values are fetched again at their size.
constexpr std::size_t kInitialColumnBuffer = 256;

#define KESTROVA_MYSQL_FUNCTIONS(X) \
    X(mysql_init)                   \
    X(mysql_options)                \
    X(mysql_real_connect)           \
    X(mysql_close)                  \
    X(mysql_error)                  \
    X(mysql_errno)                  \
    X(mysql_real_query)             \
    X(mysql_store_result)           \
    X(mysql_use_result)             \
    X(mysql_free_result)            \
    X(mysql_num_fields)             \
    X(mysql_fetch_fields)           \
    X(mysql_fetch_row)              \
    X(mysql_fetch_lengths)          \
    X(mysql_field_count)            \
    X(mysql_affected_rows)          \
    X(mysql_commit)                 \
    X(mysql_rollback)               \
    X(mysql_thread_id)              \
    X(mysql_get_client_info)        \
    X(mysql_get_client_version)     \
    X(mysql_server_init)            \
    X(mysql_server_end)             \
    X(mysql_thread_init)            \
    X(mysql_thread_end)             \
    X(mysql_stmt_init)              \
    X(mysql_stmt_prepare)           \
    X(mysql_stmt_param_count)       \
    X(mysql_stmt_bind_param)        \
    X(mysql_stmt_execute)           \
    X(mysql_stmt_field_count)       \
    X(mysql_stmt_result_metadata)   \
    X(mysql_stmt_bind_result)       \
    X(mysql_stmt_fetch)             \
    X(mysql_stmt_fetch_column)      \
    X(mysql_stmt_store_result)      \
    X(mysql_stmt_free_result)       \
    X(mysql_stmt_affected_rows)     \
    X(mysql_stmt_close)             \
    X(mysql_stmt_error)             \
    X(mysql_stmt_errno)

}  // namespace

// The loaded client library. Connections keep it alive while they are open.
struct TMySQLClientApi {
    void* Library = nullptr;
    QString Path;
    int LoadCount = 0;
    std::atomic<int> OpenConnections{0};
    std::uint64_t Generation = 0;
    QString VersionText;
    bool VersionSupported = false;
    QString VersionError;

#define KESTROVA_DECLARE(name) decltype(&::name) name = nullptr;
    KESTROVA_MYSQL_FUNCTIONS(KESTROVA_DECLARE)
#undef KESTROVA_DECLARE
    // Optional: without it every statement is prepared (TSQLQuery::Direct included).
    decltype(&::mysql_real_escape_string) mysql_real_escape_string = nullptr;
};

namespace {

std::mutex g_apiLock;
std::shared_ptr<TMySQLClientApi> g_api;
std::uint64_t g_generation = 0;
thread_local std::uint64_t t_threadInitGeneration = 0;

std::shared_ptr<TMySQLClientApi> CurrentApi() {
    std::lock_guard<std::mutex> lock(g_apiLock);
    return g_api;
}

// The client library keeps per-thread state in some builds; a thread initialises it once.
void EnsureThreadInit(TMySQLClientApi& api) {
    if (t_threadInitGeneration != api.Generation) {
        api.mysql_thread_init();
        t_threadInitGeneration = api.Generation;
    }
}

// MySQL numbers its client libraries like its servers (50600 for 5.6.0); MariaDB
// Connector/C numbers its own releases (30320 for 3.3.20) and speaks the protocol of
// MySQL 5.6 and later from release 3 on. It is recognised by its own entry points.
void CheckVersion(TMySQLClientApi& api, bool isMariaDBConnector) {
    const unsigned long version = api.mysql_get_client_version();
    const char* info = api.mysql_get_client_info();
    api.VersionText = QString::fromUtf8(info ? info : "");
    api.VersionSupported =
        version >= 50600 || (isMariaDBConnector && version >= 30000 && version < 50000);
    if (!api.VersionSupported) {
        api.VersionError =
            QStringLiteral(
                "The MySQL client library \"%1\" has version %2 (%3); a client library of "
                "MySQL 5.6 or later, or of MariaDB Connector/C 3 or later, is required")
                .arg(api.Path, api.VersionText, QString::number(version));
    }
}

}  // namespace

// ---- the loader ------------------------------------------------------------------------

TSQLDBLibraryLoader::~TSQLDBLibraryLoader() {
    if (FEnabled) {
        try {
            UnloadLibrary();
        } catch (...) {
        }
    }
}

void TSQLDBLibraryLoader::SetEnabled(bool value) {
    if (value == FEnabled) return;
    if (value) {
        LoadLibrary();
    } else {
        UnloadLibrary();
    }
}

void TSQLDBLibraryLoader::LoadLibrary() {
    if (FEnabled) return;
    if (!ConnectionType.startsWith(QLatin1String("MySQL"), Qt::CaseInsensitive))
        throw EDatabaseError(QStringLiteral("Unknown connection type \"%1\"").arg(ConnectionType));
    if (LibraryName.isEmpty()) throw EDatabaseError(QStringLiteral("No client library name given"));

    std::lock_guard<std::mutex> lock(g_apiLock);
    if (g_api) {
        if (g_api->Path != LibraryName) {
            throw EDatabaseError(
                QStringLiteral("Another MySQL client library is loaded already: \"%1\"")
                    .arg(g_api->Path));
        }
        ++g_api->LoadCount;
        FEnabled = true;
        return;
    }

    auto api = std::make_shared<TMySQLClientApi>();
    api->Path = LibraryName;
    std::string error;
    api->Library = win_utils::LoadSharedLibrary(LibraryName.toStdString(), error);
    if (!api->Library) {
        throw EDatabaseError(QStringLiteral("Can not load the MySQL client library \"%1\": %2")
                                 .arg(LibraryName, QString::fromStdString(error)));
    }
    QString missing;
#define KESTROVA_RESOLVE(name)                                \
    api->name = reinterpret_cast<decltype(api->name)>(        \
        win_utils::SharedLibrarySymbol(api->Library, #name)); \
    if (!api->name && missing.isEmpty()) missing = QStringLiteral(#name);
    KESTROVA_MYSQL_FUNCTIONS(KESTROVA_RESOLVE)
#undef KESTROVA_RESOLVE
    if (!missing.isEmpty()) {
        win_utils::FreeSharedLibrary(api->Library);
        throw EDatabaseError(
            QStringLiteral(
                "\"%1\" is not a client library of the MySQL C API: the function %2 is missing")
                .arg(LibraryName, missing));
    }
    api->mysql_real_escape_string = reinterpret_cast<decltype(api->mysql_real_escape_string)>(
        win_utils::SharedLibrarySymbol(api->Library, "mysql_real_escape_string"));
    const bool isMariaDBConnector =
        win_utils::SharedLibrarySymbol(api->Library, "mariadb_get_infov") != nullptr;
    CheckVersion(*api, isMariaDBConnector);
    if (!api->VersionSupported) {
        const QString message = api->VersionError;
        win_utils::FreeSharedLibrary(api->Library);
        throw EDatabaseError(message);
    }
    if (api->mysql_server_init(0, nullptr, nullptr) != 0) {
        win_utils::FreeSharedLibrary(api->Library);
        throw EDatabaseError(
            QStringLiteral("The MySQL client library \"%1\" could not be initialised")
                .arg(LibraryName));
    }
    api->Generation = ++g_generation;
    api->LoadCount = 1;
    g_api = std::move(api);
    FEnabled = true;
}

void TSQLDBLibraryLoader::UnloadLibrary() {
    if (!FEnabled) return;
    std::lock_guard<std::mutex> lock(g_apiLock);
    if (g_api) {
        if (g_api->LoadCount == 1 && g_api->OpenConnections.load() > 0)
            throw EDatabaseError(
                QStringLiteral("The MySQL client library is still in use by open connections"));
        if (--g_api->LoadCount == 0) {
            g_api->mysql_server_end();
            win_utils::FreeSharedLibrary(g_api->Library);
            g_api->Library = nullptr;
            g_api.reset();
        }
    }
    FEnabled = false;
}

// ---- the connection --------------------------------------------------------------------

struct TMySQL56Connection::TImpl {
    std::shared_ptr<TMySQLClientApi> Api;
    MYSQL* Handle = nullptr;
    // The last error lost the connection (CR_SERVER_GONE_ERROR, CR_SERVER_LOST): the server
    // has dropped the open transaction with it. Read and cleared when a transaction starts.
    mutable bool Lost = false;
    // The node refused a statement because it is not part of its cluster's working part
    // (ER_UNKNOWN_COM_ERROR as a cluster node sends it): the next transaction goes elsewhere.
    mutable bool NodeRefused = false;
    // The addresses of HostName at the last connect, and the one connected to.
    std::vector<TServerAddress> Addresses;
    std::size_t Current = 0;
    bool OnNode = false;

    void Note(unsigned code) const {
        // Also a reconnect of the client library's own that found nobody (CR_CONNECTION_ERROR,
        // CR_CONN_HOST_ERROR): the session, and any transaction on it, is gone as well.
        if (code == 2006 || code == 2013 || code == 2002 || code == 2003) Lost = true;
        if (code == 1047) NodeRefused = true;
    }

    [[noreturn]] void Fail(const QString& what) const {
        const unsigned code = Api->mysql_errno(Handle);
        Note(code);
        throw EDatabaseError(
            what + QStringLiteral(": ") + QString::fromUtf8(Api->mysql_error(Handle)), int(code));
    }
};

namespace {

// A cluster node that is not part of the cluster's working part accepts logins but refuses
// statements. A server of no cluster has no cluster provider (and reports wsrep_ready OFF,
// or nothing at all).
bool NodeReady(TMySQLClientApi& api, MYSQL* m) {
    static const char kAsk[] =
        "SHOW STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_provider_name')";
    if (api.mysql_real_query(m, kAsk, sizeof kAsk - 1) != 0) return false;
    MYSQL_RES* result = api.mysql_store_result(m);
    if (!result) return false;
    bool ready = false;
    bool cluster = false;
    if (api.mysql_num_fields(result) >= 2) {
        while (MYSQL_ROW row = api.mysql_fetch_row(result)) {
            if (!row[0] || !row[1]) continue;
            if (std::strcmp(row[0], "wsrep_provider_name") == 0) cluster = row[1][0] != '\0';
            if (std::strcmp(row[0], "wsrep_ready") == 0) ready = std::strcmp(row[1], "ON") == 0;
        }
    }
    api.mysql_free_result(result);
    return !cluster || ready;
}

bool IsTrue(const QString& value) {
    const QString v = value.trimmed();
    return v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || v == QLatin1String("1") ||
           v.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
}

class TMySQLCursor final : public TSQLCursor {
public:
    explicit TMySQLCursor(TMySQL56Connection::TImpl& connection)
        : Api(connection.Api), Connection(connection) {}

    ~TMySQLCursor() override {
        try {
            CloseResult();
        } catch (...) {
        }
        if (Stmt) Api->mysql_stmt_close(Stmt);
    }

    void Prepare(const TParsedSQL& sql) override {
        EnsureThreadInit(*Api);
        Stmt = Api->mysql_stmt_init(Connection.Handle);
        if (!Stmt) Connection.Fail(QStringLiteral("Could not allocate a statement"));
        if (Api->mysql_stmt_prepare(Stmt, sql.Text.data(),
                                    static_cast<unsigned long>(sql.Text.size())) != 0) {
            const unsigned code = Api->mysql_stmt_errno(Stmt);
            Connection.Note(code);
            const QString message = QString::fromUtf8(Api->mysql_stmt_error(Stmt));
            Api->mysql_stmt_close(Stmt);
            Stmt = nullptr;
            if (code == kUnsupportedPreparedStatement && sql.Positions.empty()) {
                // Statements the prepared protocol refuses run as text; they have no values.
                Text = sql.Text;
                return;
            }
            throw EDatabaseError(message, int(code));
        }
        const unsigned long markers = Api->mysql_stmt_param_count(Stmt);
        if (markers != sql.Positions.size()) {
            throw EDatabaseError(
                QStringLiteral("The statement has %1 parameter markers but %2 parameters")
                    .arg(QString::number(markers), QString::number(sql.Positions.size())));
        }
        ParamBinds.assign(markers, MYSQL_BIND{});
        ParamLengths.assign(markers, 0);
        ParamIntegers.assign(markers, 0);
    }

    // Kept until Execute, which sends the statement and its values as one text: one round
    // trip instead of a prepare and an execute.
    void PrepareDirect(const TParsedSQL& sql) override {
        if (!Api->mysql_real_escape_string) {
            Prepare(sql);
            return;
        }
        DirectSQL = sql;
        Direct = true;
    }

    bool Execute(const std::vector<const TParam*>& values, bool wantResult,
                 bool uniDirectional) override {
        CloseResult();
        EnsureThreadInit(*Api);
        if (Direct) {
            if (BuildDirectText(values)) return ExecuteText(Text, wantResult, uniDirectional);
            // The library refuses to escape for this connection (MySQL's library under the
            // server's NO_BACKSLASH_ESCAPES mode): prepared after all.
            Direct = false;
            Text.clear();
            Prepare(DirectSQL);
        }
        if (!Stmt) return ExecuteText(Text, wantResult, uniDirectional);

        for (std::size_t i = 0; i < ParamBinds.size(); ++i) {
            MYSQL_BIND& b = ParamBinds[i];
            b = MYSQL_BIND{};
            const TParam& p = *values[i];
            switch (p.Kind()) {
                case TParam::TKind::Null:
                    b.buffer_type = MYSQL_TYPE_NULL;
                    break;
                case TParam::TKind::Integer:
                    ParamIntegers[i] = p.Integer();
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &ParamIntegers[i];
                    break;
                case TParam::TKind::String:
                case TParam::TKind::Bytes:
                    b.buffer_type =
                        p.Kind() == TParam::TKind::String ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
                    b.buffer = const_cast<char*>(p.Data().data());
                    ParamLengths[i] = static_cast<unsigned long>(p.Data().size());
                    b.buffer_length = ParamLengths[i];
                    b.length = &ParamLengths[i];
                    break;
            }
        }
        if (!ParamBinds.empty() && Api->mysql_stmt_bind_param(Stmt, ParamBinds.data())) FailStmt();
        if (Api->mysql_stmt_execute(Stmt) != 0) FailStmt();
        Affected = std::int64_t(Api->mysql_stmt_affected_rows(Stmt));
        const unsigned fieldCount = Api->mysql_stmt_field_count(Stmt);
        if (fieldCount == 0) return false;
        if (!wantResult) {
            Api->mysql_stmt_free_result(Stmt);
            return true;
        }
        if (Columns.size() != fieldCount) SetUpStatementColumns(fieldCount);
        if (Api->mysql_stmt_bind_result(Stmt, ResultBinds.data())) FailStmt();
        HasResult = true;
        if (!uniDirectional && Api->mysql_stmt_store_result(Stmt) != 0) {
            // Errors that come with the rows (a lock wait time-out) arrive here.
            const EDatabaseError error(QString::fromUtf8(Api->mysql_stmt_error(Stmt)),
                                       int(Api->mysql_stmt_errno(Stmt)));
            Connection.Note(unsigned(error.ErrorCode()));
            HasResult = false;
            Api->mysql_stmt_free_result(Stmt);
            throw error;
        }
        return true;
    }

    int ColumnCount() const override { return int(Columns.size()); }
    QString ColumnName(int index) const override { return Columns[std::size_t(index)].Name; }

    bool Fetch() override {
        if (!HasResult) return false;
        if (!Stmt) return FetchText();
        const int rc = Api->mysql_stmt_fetch(Stmt);
        if (rc == MYSQL_NO_DATA) return false;
        if (rc == 1) FailStmt();
        bool rebind = false;
        for (std::size_t i = 0; i < Columns.size(); ++i) {
            TColumn& c = Columns[i];
            if (c.Null || c.Length <= c.Buffer.size()) continue;
            // Longer than its buffer: fetch the column again straight into a buffer of its
            // size, and keep that buffer for the following rows.
            c.Buffer.resize(c.Length);
            MYSQL_BIND& b = ResultBinds[i];
            b.buffer = c.Buffer.data();
            b.buffer_length = static_cast<unsigned long>(c.Buffer.size());
            if (Api->mysql_stmt_fetch_column(Stmt, &b, unsigned(i), 0) != 0) FailStmt();
            rebind = true;
        }
        if (rebind && Api->mysql_stmt_bind_result(Stmt, ResultBinds.data())) FailStmt();
        return true;
    }

    bool IsNull(int index) const override {
        if (!Stmt) return TextRow == nullptr || TextRow[index] == nullptr;
        return Columns[std::size_t(index)].Null != 0;
    }

    std::string_view Value(int index) const override {
        if (!Stmt) return std::string_view(TextRow[index], TextLengths[index]);
        const TColumn& c = Columns[std::size_t(index)];
        return std::string_view(c.Buffer.data(), std::min<std::size_t>(c.Length, c.Buffer.size()));
    }

    void CloseResult() override {
        if (!HasResult) return;
        HasResult = false;
        if (Stmt) {
            // Reads what is left of an unbuffered result on the client side; the statement
            // stays prepared on the server.
            Api->mysql_stmt_free_result(Stmt);
        } else if (TextResult) {
            Api->mysql_free_result(TextResult);
            TextResult = nullptr;
            TextRow = nullptr;
        }
    }

    std::int64_t RowsAffected() const override { return Affected; }

private:
    struct TColumn {
        QString Name;
        std::string Buffer;
        unsigned long Length = 0;
        my_bool Null = 0;
        my_bool Error = 0;
    };

    [[noreturn]] void FailStmt() {
        const unsigned code = Api->mysql_stmt_errno(Stmt);
        Connection.Note(code);
        throw EDatabaseError(QString::fromUtf8(Api->mysql_stmt_error(Stmt)), int(code));
    }

    void SetUpStatementColumns(unsigned fieldCount) {
        MYSQL_RES* meta = Api->mysql_stmt_result_metadata(Stmt);
        if (!meta) FailStmt();
        MYSQL_FIELD* fields = Api->mysql_fetch_fields(meta);
        Columns.assign(fieldCount, TColumn{});
        ResultBinds.assign(fieldCount, MYSQL_BIND{});
        for (unsigned i = 0; i < fieldCount; ++i) {
            TColumn& c = Columns[i];
            c.Name = QString::fromUtf8(fields[i].name, qsizetype(fields[i].name_length));
            c.Buffer.resize(kInitialColumnBuffer);
            MYSQL_BIND& b = ResultBinds[i];
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = c.Buffer.data();
            b.buffer_length = static_cast<unsigned long>(c.Buffer.size());
            b.length = &c.Length;
            b.is_null = &c.Null;
            b.error = &c.Error;
        }
        Api->mysql_free_result(meta);
    }

    // The statement with each "?" replaced by its value: NULL, a decimal integer, or a
    // quoted text escaped by the client library for the connection's character set (bytes
    // marked binary, so the server takes them as they are and not as characters). False
    // when the library refuses to escape.
    bool BuildDirectText(const std::vector<const TParam*>& values) {
        const std::string& sql = DirectSQL.Text;
        Text.clear();
        std::size_t from = 0;
        for (std::size_t k = 0; k < DirectSQL.Offsets.size() && k < values.size(); ++k) {
            const std::size_t at = DirectSQL.Offsets[k];
            Text.append(sql, from, at - from);
            from = at + 1;
            const TParam& p = *values[k];
            switch (p.Kind()) {
                case TParam::TKind::Null:
                    Text.append(" NULL ");
                    break;
                case TParam::TKind::Integer:
                    // In parentheses, so a minus sign cannot join a "-" before it.
                    Text.append(" (").append(std::to_string(p.Integer())).append(") ");
                    break;
                case TParam::TKind::String:
                case TParam::TKind::Bytes: {
                    Text.append(p.Kind() == TParam::TKind::Bytes ? " _binary'" : " '");
                    const std::string_view v = p.Data();
                    const std::size_t start = Text.size();
                    Text.resize(start + 2 * v.size() + 1);
                    const unsigned long n = Api->mysql_real_escape_string(
                        Connection.Handle, Text.data() + start, v.data(),
                        static_cast<unsigned long>(v.size()));
                    if (n == static_cast<unsigned long>(-1)) return false;
                    Text.resize(start + n);
                    Text.append("' ");
                    break;
                }
            }
        }
        Text.append(sql, from);
        return true;
    }

    bool ExecuteText(const std::string& text, bool wantResult, bool uniDirectional) {
        MYSQL* m = Connection.Handle;
        if (Api->mysql_real_query(m, text.data(), static_cast<unsigned long>(text.size())) != 0)
            Connection.Fail(QStringLiteral("Statement failed"));
        if (Api->mysql_field_count(m) == 0) {
            Affected = std::int64_t(Api->mysql_affected_rows(m));
            return false;
        }
        TextResult = uniDirectional ? Api->mysql_use_result(m) : Api->mysql_store_result(m);
        if (!TextResult) Connection.Fail(QStringLiteral("Reading the result failed"));
        if (!wantResult) {
            Api->mysql_free_result(TextResult);
            TextResult = nullptr;
            return true;
        }
        const unsigned count = Api->mysql_num_fields(TextResult);
        MYSQL_FIELD* fields = Api->mysql_fetch_fields(TextResult);
        Columns.assign(count, TColumn{});
        for (unsigned i = 0; i < count; ++i)
            Columns[i].Name = QString::fromUtf8(fields[i].name, qsizetype(fields[i].name_length));
        HasResult = true;
        return true;
    }

    bool FetchText() {
        TextRow = Api->mysql_fetch_row(TextResult);
        if (!TextRow) {
            if (Api->mysql_errno(Connection.Handle) != 0)
                Connection.Fail(QStringLiteral("Reading the result failed"));
            return false;
        }
        TextLengths = Api->mysql_fetch_lengths(TextResult);
        return true;
    }

    std::shared_ptr<TMySQLClientApi> Api;
    TMySQL56Connection::TImpl& Connection;
    MYSQL_STMT* Stmt = nullptr;
    std::vector<MYSQL_BIND> ParamBinds;
    std::vector<unsigned long> ParamLengths;
    std::vector<long long> ParamIntegers;
    std::vector<TColumn> Columns;
    std::vector<MYSQL_BIND> ResultBinds;
    bool HasResult = false;
    std::int64_t Affected = 0;
    // Text protocol, for statements the prepared protocol refuses and for direct ones.
    std::string Text;
    bool Direct = false;
    TParsedSQL DirectSQL;
    MYSQL_RES* TextResult = nullptr;
    MYSQL_ROW TextRow = nullptr;
    unsigned long* TextLengths = nullptr;
};

}  // namespace

TMySQL56Connection::TMySQL56Connection() : FImpl(std::make_unique<TImpl>()) {
    StatementTimeout = DefaultStatementTimeout;
}

TMySQL56Connection::~TMySQL56Connection() {
    // Closed here: the base class can no longer reach this type's disconnect.
    CloseSafely();
}

std::unique_ptr<TSQLConnection> TMySQL56Connection::NewSibling() const {
    auto sibling = std::make_unique<TMySQL56Connection>();
    sibling->HostName = HostName;
    sibling->DatabaseName = DatabaseName;
    sibling->UserName = UserName;
    sibling->Password = Password;
    sibling->CharSet = CharSet;
    sibling->Params = Params;
    sibling->StatementTimeout = StatementTimeout;
    sibling->SkipLibraryVersionCheck = SkipLibraryVersionCheck;
    return sibling;
}

void TMySQL56Connection::ConnectTo(std::size_t index) {
    std::shared_ptr<TMySQLClientApi> api = CurrentApi();
    if (!api) throw EDatabaseError(QStringLiteral("The MySQL client library is not loaded"));
    if (!SkipLibraryVersionCheck && !api->VersionSupported) throw EDatabaseError(api->VersionError);
    EnsureThreadInit(*api);
    MYSQL* m = api->mysql_init(nullptr);
    if (!m) throw EDatabaseError(QStringLiteral("The MySQL client library is out of memory"));

    my_bool on = 1;
    api->mysql_options(m, MYSQL_REPORT_DATA_TRUNCATION, &on);
    const QString reconnect = ParamValue(QStringLiteral("MYSQL_OPT_RECONNECT"));
    if (!reconnect.isEmpty()) {
        my_bool value = IsTrue(reconnect) ? 1 : 0;
        api->mysql_options(m, MYSQL_OPT_RECONNECT, &value);
    }
    const struct {
        const char* name;
        mysql_option option;
    } timeouts[] = {{"MYSQL_OPT_CONNECT_TIMEOUT", MYSQL_OPT_CONNECT_TIMEOUT},
                    {"MYSQL_OPT_READ_TIMEOUT", MYSQL_OPT_READ_TIMEOUT},
                    {"MYSQL_OPT_WRITE_TIMEOUT", MYSQL_OPT_WRITE_TIMEOUT}};
    for (const auto& t : timeouts) {
        bool ok = false;
        unsigned seconds = ParamValue(QString::fromLatin1(t.name)).toUInt(&ok);
        // Without a read and a write time-out a server that stops answering but keeps the
        // socket open holds the statement (and the thread that runs it) for good.
        if ((!ok || seconds == 0) && t.option != MYSQL_OPT_CONNECT_TIMEOUT &&
            StatementTimeout > 0) {
            seconds = unsigned(StatementTimeout);
            ok = true;
        }
        if (ok && seconds > 0) api->mysql_options(m, t.option, &seconds);
    }
    const QByteArray charset = CharSet.toUtf8();
    if (!charset.isEmpty()) api->mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.constData());
    // Run by the client library on every connect, its own reconnects included, so the
    // session never goes on without what it sets.
    // Every "MYSQL_INIT_COMMAND" line is one statement, run in the order of the lines.
    for (const QString& line : Params) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0 || QStringView(line).left(eq).trimmed().compare(
                          QLatin1String("MYSQL_INIT_COMMAND"), Qt::CaseInsensitive) != 0)
            continue;
        const QByteArray init = line.mid(eq + 1).toUtf8();
        if (!init.isEmpty()) api->mysql_options(m, MYSQL_INIT_COMMAND, init.constData());
    }

    const TServerAddress& address = FImpl->Addresses[index];
    const QByteArray host = address.Host.toUtf8();
    const QByteArray user = UserName.toUtf8();
    QByteArray password = Password.toUtf8();
    const QByteArray database = DatabaseName.toUtf8();
    const unsigned port = unsigned(std::max(0, address.Port > 0 ? address.Port : Port()));
    MYSQL* connected = api->mysql_real_connect(
        m, host.isEmpty() ? nullptr : host.constData(), user.constData(), password.constData(),
        database.isEmpty() ? nullptr : database.constData(), port, nullptr, CLIENT_MULTI_RESULTS);
    password.fill('\0');
    if (!connected) {
        const unsigned code = api->mysql_errno(m);
        const QString message = QString::fromUtf8(api->mysql_error(m));
        api->mysql_close(m);
        throw EDatabaseError(QStringLiteral("Server connect failed: %1").arg(message), int(code));
    }
    if (FImpl->Addresses.size() > 1 && !NodeReady(*api, m)) {
        api->mysql_close(m);
        throw EDatabaseError(
            QStringLiteral("Server connect failed: the cluster node %1 takes no statements")
                .arg(address.Host),
            1047);
    }
    FImpl->Api = std::move(api);
    FImpl->Handle = m;
    FImpl->Current = index;
    FImpl->OnNode = true;
    ++FImpl->Api->OpenConnections;
}

void TMySQL56Connection::DoInternalConnect() {
    FImpl->Addresses = ParseServerAddresses(HostName);
    if (FImpl->Addresses.empty()) FImpl->Addresses.push_back(TServerAddress{});
    ConnectFrom(0);
}

void TMySQL56Connection::ConnectFrom(std::size_t first) {
    // The first address that answers, from `first` on and round; the last refusal is
    // passed on when none does.
    const std::size_t count = FImpl->Addresses.size();
    std::exception_ptr last;
    for (std::size_t k = 0; k < count; ++k) {
        try {
            ConnectTo((first + k) % count);
            return;
        } catch (const EDatabaseError&) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

void TMySQL56Connection::DoInternalDisconnect(bool /*force*/) {
    FImpl->OnNode = false;
    if (!FImpl->Handle) return;
    EnsureThreadInit(*FImpl->Api);
    FImpl->Api->mysql_close(FImpl->Handle);
    FImpl->Handle = nullptr;
    --FImpl->Api->OpenConnections;
    FImpl->Api.reset();
}

int TMySQL56Connection::ServerCount() const {
    try {
        return std::max<int>(1, int(ParseServerAddresses(HostName).size()));
    } catch (const EDatabaseError&) {
        return 1;
    }
}

QString TMySQL56Connection::CurrentHost() const {
    if (!FImpl->OnNode || FImpl->Current >= FImpl->Addresses.size()) return {};
    return FImpl->Addresses[FImpl->Current].Host;
}

int TMySQL56Connection::CurrentPort() const {
    if (!FImpl->OnNode || FImpl->Current >= FImpl->Addresses.size()) return 0;
    const int port = FImpl->Addresses[FImpl->Current].Port;
    return port > 0 ? port : Port();
}

QString TMySQL56Connection::CurrentAddress() const {
    const QString host = CurrentHost();
    if (!FImpl->OnNode) return {};
    const QString shown = host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return shown + QLatin1Char(':') + QString::number(CurrentPort());
}

void TMySQL56Connection::SwitchNode() {
    // Another node of the cluster, from the one after this one on: the client library's own
    // reconnect would only knock at the same door again.
    const std::size_t next = (FImpl->Current + 1) % FImpl->Addresses.size();
    if (FImpl->Handle) {
        FImpl->Api->mysql_close(FImpl->Handle);
        FImpl->Handle = nullptr;
        --FImpl->Api->OpenConnections;
        FImpl->Api.reset();
    }
    FImpl->OnNode = false;
    FImpl->Lost = false;
    FImpl->NodeRefused = false;
    ConnectFrom(next);
}

std::unique_ptr<TSQLCursor> TMySQL56Connection::AllocateCursor() {
    CheckConnected();
    return std::make_unique<TMySQLCursor>(*FImpl);
}

void TMySQL56Connection::StartDBTransaction() {
    EnsureThreadInit(*FImpl->Api);
    static const char kStart[] = "START TRANSACTION";
    if ((FImpl->Lost || FImpl->NodeRefused || !FImpl->Handle) && FImpl->Addresses.size() > 1) {
        // The last node was lost: this transaction starts on another one.
        SwitchNode();
        if (FImpl->Api->mysql_real_query(FImpl->Handle, kStart, sizeof kStart - 1) == 0) return;
        FImpl->Fail(QStringLiteral("Could not start the transaction"));
    }
    const bool lostBefore = std::exchange(FImpl->Lost, false);
    if (FImpl->Api->mysql_real_query(FImpl->Handle, kStart, sizeof kStart - 1) == 0) return;
    // After a connection lost inside a transaction the client library refuses the next
    // reconnect once ("gone away", at once and without the network), so that the program
    // learns its transaction is gone; the rollback above has already ended it here, so the
    // start is sent once more, which reconnects.
    if (lostBefore && FImpl->Api->mysql_errno(FImpl->Handle) == 2006 &&
        FImpl->Api->mysql_real_query(FImpl->Handle, kStart, sizeof kStart - 1) == 0)
        return;
    FImpl->Fail(QStringLiteral("Could not start the transaction"));
}

void TMySQL56Connection::CommitDB() {
    EnsureThreadInit(*FImpl->Api);
    if (FImpl->Api->mysql_commit(FImpl->Handle)) FImpl->Fail(QStringLiteral("Commit failed"));
}

void TMySQL56Connection::RollbackDB() {
    // After a lost connection there is nothing to roll back: the server dropped the
    // transaction with the connection. A ROLLBACK would first reconnect, to a server that may
    // not answer at all (a stalled one), and hold the caller for as long as it stays so.
    if (FImpl->Lost) return;  // kept for the next start
    EnsureThreadInit(*FImpl->Api);
    if (FImpl->Api->mysql_rollback(FImpl->Handle)) FImpl->Fail(QStringLiteral("Rollback failed"));
}

std::uint64_t TMySQL56Connection::ServerThreadId() const {
    if (!FImpl->Handle) return 0;
    return FImpl->Api->mysql_thread_id(FImpl->Handle);
}

void TMySQL56Connection::ThreadEnd() {
    std::shared_ptr<TMySQLClientApi> api = CurrentApi();
    if (api && t_threadInitGeneration == api->Generation) {
        api->mysql_thread_end();
        t_threadInitGeneration = 0;
    }
}

QString TMySQL56Connection::ClientLibraryVersion() {
    std::shared_ptr<TMySQLClientApi> api = CurrentApi();
    return api ? api->VersionText : QString();
}
