// The ODBC side of the database layer (warehouse databases). Wide-character ODBC calls
// throughout: SQLWCHAR is UTF-16 on Windows and with unixODBC alike.
#include "sqldb_ex.h"

#include "sqldb_cursor.h"

#ifdef _WIN32
// The ODBC headers of Windows need its base types; nothing else of Windows is used here.
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

namespace {

std::vector<SQLWCHAR> ToWide(const QString& text) {
    std::vector<SQLWCHAR> wide(std::size_t(text.size()) + 1, 0);
    if (!text.isEmpty())
        std::memcpy(wide.data(), text.utf16(), std::size_t(text.size()) * sizeof(SQLWCHAR));
    return wide;
}

void Wipe(std::vector<SQLWCHAR>& wide) {
    volatile SQLWCHAR* p = wide.data();
    for (std::size_t i = 0; i < wide.size(); ++i) p[i] = 0;
}

QString FromWide(const SQLWCHAR* text, std::size_t length) {
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), qsizetype(length));
}

// The process's one ODBC environment, never freed: a worker left inside a driver call (a
// server that never answers) may still use it while the program ends.
SQLHENV Environment() {
    static std::once_flag once;
    static SQLHENV env = SQL_NULL_HENV;
    std::call_once(once, [] {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
            env = SQL_NULL_HENV;
            return;
        }
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    });
    if (env == SQL_NULL_HENV)
        throw EDatabaseError(QStringLiteral("The ODBC driver manager could not be initialised"));
    return env;
}

// The library file the driver manager has registered for a driver name (the "Driver"
// attribute of its odbcinst entry); empty when the name is not registered or the driver
// manager does not report the file.
QString RegisteredDriverFile(const QString& driver) {
    if (driver.isEmpty()) return {};
    SQLHENV env = SQL_NULL_HENV;
    try {
        env = Environment();
    } catch (const EDatabaseError&) {
        return {};
    }
    static std::mutex lock;  // SQLDrivers walks the list with the environment's own cursor
    std::lock_guard<std::mutex> guard(lock);
    std::vector<SQLWCHAR> description(512, 0);
    std::vector<SQLWCHAR> attributes(8192, 0);
    QString file;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLSMALLINT descriptionLength = 0;
        SQLSMALLINT attributesLength = 0;
        const SQLRETURN rc = SQLDriversW(
            env, direction, description.data(), SQLSMALLINT(description.size()), &descriptionLength,
            attributes.data(), SQLSMALLINT(attributes.size()), &attributesLength);
        if (!SQL_SUCCEEDED(rc)) break;
        direction = SQL_FETCH_NEXT;
        const QString name =
            FromWide(description.data(),
                     std::min<std::size_t>(std::size_t(std::max<SQLSMALLINT>(descriptionLength, 0)),
                                           description.size() - 1));
        if (name.compare(driver.trimmed(), Qt::CaseInsensitive) != 0 || !file.isEmpty()) continue;
        // "key=value" pairs, each ended by a NUL, the list by a second one.
        std::size_t at = 0;
        while (at < attributes.size() && attributes[at] != 0) {
            std::size_t end = at;
            while (end < attributes.size() && attributes[end] != 0) ++end;
            const QString pair = FromWide(attributes.data() + at, end - at);
            if (pair.startsWith(QLatin1String("Driver="), Qt::CaseInsensitive)) file = pair.mid(7);
            at = end + 1;
        }
    }
    return file;
}

// The diagnostic records of a handle, "message (SQLSTATE)" joined by "; ".
QString Diagnostics(SQLSMALLINT type, SQLHANDLE handle, int* nativeError = nullptr,
                    QString* sqlState = nullptr) {
    QStringList parts;
    for (SQLSMALLINT record = 1; record <= 20; ++record) {
        SQLWCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLWCHAR message[1024] = {0};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state, &native, message,
                                            SQLSMALLINT(std::size(message)), &length);
        if (!SQL_SUCCEEDED(rc)) break;
        if (record == 1 && nativeError) *nativeError = int(native);
        if (record == 1 && sqlState) *sqlState = FromWide(state, 5);
        const std::size_t used = std::min<std::size_t>(
            std::size_t(std::max<SQLSMALLINT>(length, 0)), std::size(message) - 1);
        parts << QStringLiteral("%1 (%2)").arg(FromWide(message, used), FromWide(state, 5));
    }
    if (parts.isEmpty()) return QStringLiteral("unknown ODBC error");
    return parts.join(QStringLiteral("; "));
}

[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const QString& what) {
    int native = 0;
    QString state;
    const QString details = Diagnostics(type, handle, &native, &state);
    throw EDatabaseError(what + QStringLiteral(": ") + details, native, state);
}

bool ParamIsTrue(const QString& value) {
    const QString v = value.trimmed();
    return v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || v == QLatin1String("1") ||
           v.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
}

}  // namespace

struct TODBCConnection::TImpl {
    SQLHDBC Dbc = SQL_NULL_HDBC;
    bool AutocommitConfigured = false;
    bool Autocommit = true;
};

namespace {

class TODBCCursor final : public TSQLCursor {
public:
    TODBCCursor(SQLHDBC dbc, const int& timeout) : Dbc(dbc), Timeout(timeout) {}

    ~TODBCCursor() override {
        if (Stmt != SQL_NULL_HSTMT) {
            SQLFreeStmt(Stmt, SQL_CLOSE);
            SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
        }
    }

    void Prepare(const TParsedSQL& sql) override {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt))) {
            Stmt = SQL_NULL_HSTMT;
            Fail(SQL_HANDLE_DBC, Dbc, QStringLiteral("Could not allocate a statement"));
        }
        Text = ToWide(QString::fromStdString(sql.Text));
        Bound.assign(sql.Positions.size(), TBound{});
    }

    bool Execute(const std::vector<const TParam*>& values, bool wantResult,
                 bool /*uniDirectional*/) override {
        CloseResult();
        SQLFreeStmt(Stmt, SQL_RESET_PARAMS);
        // Taken at every run, so a change of the connection's time-out applies to the next
        // statement. The driver cancels a statement that outlasts it (SQLSTATE HYT00).
        SQLSetStmtAttr(Stmt, SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(SQLULEN(std::max(0, Timeout))),
                       SQL_IS_UINTEGER);
        for (std::size_t i = 0; i < Bound.size(); ++i)
            Bind(SQLUSMALLINT(i + 1), Bound[i], *values[i]);

        SQLRETURN rc = SQLExecDirectW(Stmt, Text.data(), SQL_NTS);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            Fail(SQL_HANDLE_STMT, Stmt, QStringLiteral("Statement failed"));
        Affected = 0;
        // Skip the row counts of statements before the first result set (a procedure
        // without SET NOCOUNT ON reports them).
        for (;;) {
            SQLSMALLINT columns = 0;
            if (!SQL_SUCCEEDED(SQLNumResultCols(Stmt, &columns)))
                Fail(SQL_HANDLE_STMT, Stmt, QStringLiteral("Reading the result failed"));
            if (columns > 0) break;
            SQLLEN rows = 0;
            if (SQL_SUCCEEDED(SQLRowCount(Stmt, &rows)) && rows > 0) Affected += rows;
            rc = SQLMoreResults(Stmt);
            if (rc == SQL_NO_DATA) {
                SQLFreeStmt(Stmt, SQL_CLOSE);
                return false;
            }
            if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, Stmt, QStringLiteral("Statement failed"));
        }
        if (!wantResult) {
            // Run the rest of the batch: its errors belong to this statement.
            DrainResults();
            return true;
        }
        DescribeColumns();
        HasResult = true;
        return true;
    }

    int ColumnCount() const override { return int(Columns.size()); }
    QString ColumnName(int index) const override { return Columns[std::size_t(index)].Name; }

    bool Fetch() override {
        if (!HasResult) return false;
        const SQLRETURN rc = SQLFetch(Stmt);
        if (rc == SQL_NO_DATA) {
            // The last row is read: what the statement sent after it (an error a procedure
            // raises after its rows) is read now, while the caller is still there to see it.
            HasResult = false;
            DrainResults();
            return false;
        }
        if (!SQL_SUCCEEDED(rc))
            Fail(SQL_HANDLE_STMT, Stmt, QStringLiteral("Fetching a row failed"));
        for (std::size_t i = 0; i < Columns.size(); ++i)
            ReadColumn(SQLUSMALLINT(i + 1), Columns[i]);
        return true;
    }

    bool IsNull(int index) const override { return Columns[std::size_t(index)].Null; }
    std::string_view Value(int index) const override { return Columns[std::size_t(index)].Value; }

    // Closed before its end: the rows left are skipped, but the results after them are
    // still read and their errors raised.
    void CloseResult() override {
        if (!HasResult) return;
        HasResult = false;
        DrainResults();
    }

    std::int64_t RowsAffected() const override { return Affected; }

private:
    struct TBound {
        std::u16string Text;
        std::string Bytes;
        SQLBIGINT Integer = 0;
        SQLLEN Indicator = 0;
    };
    struct TColumn {
        QString Name;
        bool Binary = false;
        bool Null = true;
        std::string Value;
    };

    // Reads the statement's remaining results (SQLMoreResults until SQL_NO_DATA) and closes
    // the cursor; the first error among them is raised, the cursor closed all the same.
    void DrainResults() {
        SQLRETURN rc;
        while ((rc = SQLMoreResults(Stmt)) != SQL_NO_DATA) {
            if (SQL_SUCCEEDED(rc)) continue;
            int native = 0;
            QString state;
            const QString details = Diagnostics(SQL_HANDLE_STMT, Stmt, &native, &state);
            SQLFreeStmt(Stmt, SQL_CLOSE);
            throw EDatabaseError(QStringLiteral("Statement failed: ") + details, native, state);
        }
        SQLFreeStmt(Stmt, SQL_CLOSE);
    }

    void Bind(SQLUSMALLINT number, TBound& b, const TParam& p) {
        SQLRETURN rc = SQL_SUCCESS;
        switch (p.Kind()) {
            case TParam::TKind::Null:
                b.Indicator = SQL_NULL_DATA;
                rc = SQLBindParameter(Stmt, number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                      nullptr, 0, &b.Indicator);
                break;
            case TParam::TKind::Integer:
                b.Integer = SQLBIGINT(p.Integer());
                b.Indicator = 0;
                rc = SQLBindParameter(Stmt, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0,
                                      0, &b.Integer, 0, &b.Indicator);
                break;
            case TParam::TKind::String: {
                b.Text =
                    QString::fromUtf8(p.Data().data(), qsizetype(p.Data().size())).toStdU16String();
                b.Indicator = SQLLEN(b.Text.size() * sizeof(char16_t));
                const SQLULEN size = std::max<SQLULEN>(1, b.Text.size());
                rc = SQLBindParameter(Stmt, number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      b.Text.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size,
                                      0, const_cast<char16_t*>(b.Text.data()), b.Indicator,
                                      &b.Indicator);
                break;
            }
            case TParam::TKind::Bytes: {
                b.Bytes.assign(p.Data());
                b.Indicator = SQLLEN(b.Bytes.size());
                const SQLULEN size = std::max<SQLULEN>(1, b.Bytes.size());
                rc = SQLBindParameter(Stmt, number, SQL_PARAM_INPUT, SQL_C_BINARY,
                                      b.Bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY,
                                      size, 0, b.Bytes.data(), b.Indicator, &b.Indicator);
                break;
            }
        }
        if (!SQL_SUCCEEDED(rc))
            Fail(SQL_HANDLE_STMT, Stmt, QStringLiteral("Binding a parameter failed"));
    }

    void DescribeColumns() {
        SQLSMALLINT count = 0;
        SQLNumResultCols(Stmt, &count);
        Columns.assign(std::size_t(count), TColumn{});
        for (SQLSMALLINT i = 0; i < count; ++i) {
            SQLWCHAR name[256] = {0};
            SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            if (!SQL_SUCCEEDED(SQLDescribeColW(Stmt, SQLUSMALLINT(i + 1), name,
                                               SQLSMALLINT(std::size(name)), &nameLength, &type,
                                               &size, &digits, &nullable)))
                Fail(SQL_HANDLE_STMT, Stmt, QStringLiteral("Describing the result failed"));
            TColumn& c = Columns[std::size_t(i)];
            c.Name = FromWide(
                name, std::min<std::size_t>(std::size_t(std::max<SQLSMALLINT>(nameLength, 0)),
                                            std::size(name) - 1));
            c.Binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
        }
    }

    // Reads a whole column in pieces: text as UTF-16 converted to UTF-8, bytes as they are.
    void ReadColumn(SQLUSMALLINT number, TColumn& c) {
        c.Value.clear();
        c.Null = false;
        std::u16string text;
        char buffer[8192];
        for (;;) {
            SQLLEN indicator = 0;
            const SQLRETURN rc = SQLGetData(Stmt, number, c.Binary ? SQL_C_BINARY : SQL_C_WCHAR,
                                            buffer, sizeof buffer, &indicator);
            if (rc == SQL_NO_DATA) break;
            if (!SQL_SUCCEEDED(rc))
                Fail(SQL_HANDLE_STMT, Stmt, QStringLiteral("Reading a column failed"));
            if (indicator == SQL_NULL_DATA) {
                c.Null = true;
                return;
            }
            const std::size_t room = c.Binary ? sizeof buffer : sizeof buffer - sizeof(char16_t);
            const std::size_t got = (indicator == SQL_NO_TOTAL || std::size_t(indicator) > room)
                                        ? room
                                        : std::size_t(indicator);
            if (c.Binary) {
                c.Value.append(buffer, got);
            } else {
                text.append(reinterpret_cast<const char16_t*>(buffer), got / sizeof(char16_t));
            }
            if (rc == SQL_SUCCESS) break;
        }
        if (!c.Binary) {
            const QByteArray utf8 = QString::fromStdU16String(text).toUtf8();
            c.Value.assign(utf8.constData(), std::size_t(utf8.size()));
        }
    }

    SQLHDBC Dbc;
    const int& Timeout;  // the connection's StatementTimeout
    SQLHSTMT Stmt = SQL_NULL_HSTMT;
    std::vector<SQLWCHAR> Text;
    std::vector<TBound> Bound;
    std::vector<TColumn> Columns;
    bool HasResult = false;
    std::int64_t Affected = 0;
};

}  // namespace

TODBCConnection::TODBCConnection() : FImpl(std::make_unique<TImpl>()) {
    StatementTimeout = DefaultStatementTimeout;
}

TODBCConnection::~TODBCConnection() {
    // Closed here: the base class can no longer reach this type's disconnect.
    CloseSafely();
}

TODBCConnection::TBraceRule TODBCConnection::BraceRuleOf(const QString& driver,
                                                         const QString& driverFile) {
    const QLatin1String library("tdsodbc");
    if (driver.contains(library, Qt::CaseInsensitive) ||
        driverFile.contains(library, Qt::CaseInsensitive) ||
        driver.trimmed().compare(QLatin1String("FreeTDS"), Qt::CaseInsensitive) == 0)
        return TBraceRule::FreeTDS;
    return TBraceRule::Doubled;
}

TODBCConnection::TBraceRule TODBCConnection::BraceRule() const {
    return BraceRuleOf(Driver, RegisteredDriverFile(Driver));
}

QString TODBCConnection::QuoteValue(const QString& value, TBraceRule rule) {
    if (rule == TBraceRule::Doubled) {
        QString quoted = value;
        quoted.replace(QLatin1Char('}'), QLatin1String("}}"));
        return QLatin1Char('{') + quoted + QLatin1Char('}');
    }
    // FreeTDS neither undoes nor honours a doubled "}": it ends a braced value at the first
    // "};". A value is therefore written as it is, and one that holds "};" cannot be written
    // at all: left through, the rest would be read as further keywords (another UID).
    if (value.contains(QLatin1String("};")))
        throw EDatabaseError(QStringLiteral("连接参数中不能包含 \"};\""));
    return QLatin1Char('{') + value + QLatin1Char('}');
}

QString TODBCConnection::ConnectionString() const {
    return ConnectionString(BraceRule());
}

QString TODBCConnection::ConnectionString(TBraceRule rule) const {
    QStringList parts;
    if (!Driver.isEmpty()) parts << QStringLiteral("DRIVER=") + QuoteValue(Driver, rule);
    if (!DatabaseName.isEmpty()) parts << QStringLiteral("DSN=") + QuoteValue(DatabaseName, rule);
    if (!UserName.isEmpty()) parts << QStringLiteral("UID=") + QuoteValue(UserName, rule);
    if (!Password.isEmpty()) parts << QStringLiteral("PWD=") + QuoteValue(Password, rule);
    for (const QString& line : Params) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        QString key = line.left(eq).trimmed();
        if (key.compare(QLatin1String("Autocommit"), Qt::CaseInsensitive) == 0) continue;
        if (key.compare(QLatin1String("ApplicationName"), Qt::CaseInsensitive) == 0)
            key = QStringLiteral("APP");
        for (const QChar ch : key) {
            if (ch == QLatin1Char(';') || ch == QLatin1Char('{') || ch == QLatin1Char('}') ||
                ch == QLatin1Char('=') || ch.isSpace())
                throw EDatabaseError(
                    QStringLiteral("Invalid connection parameter name \"%1\"").arg(key));
        }
        parts << key + QLatin1Char('=') + QuoteValue(line.mid(eq + 1), rule);
    }
    // FreeTDS without a TDS version tries 7.4 and, when that login fails (a server that
    // never answered within the login time-out), falls back to the Sybase protocol 5.0,
    // whose logout from the silent server then waits without end. SQL Server speaks 7.x
    // only: named, the version ends such a login at the time-out. Unbraced: a braced
    // version does not do that.
    if (rule == TBraceRule::FreeTDS && ParamValue(QStringLiteral("TDS_Version")).isEmpty())
        parts << QStringLiteral("TDS_Version=7.4");
    // Every pair ends with ";": some drivers (FreeTDS) keep the closing brace of a braced
    // value that ends the string.
    QString result;
    for (const QString& part : parts) result += part + QLatin1Char(';');
    return result;
}

void TODBCConnection::DoInternalConnect() {
    SQLHENV env = Environment();
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)))
        Fail(SQL_HANDLE_ENV, env, QStringLiteral("Could not allocate an ODBC connection"));
    if (LoginTimeout > 0) {
        SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(SQLULEN(LoginTimeout)), SQL_IS_UINTEGER);
    }
    const QString autocommit = ParamValue(QStringLiteral("Autocommit"));
    FImpl->AutocommitConfigured = !autocommit.isEmpty();
    FImpl->Autocommit = autocommit.isEmpty() || ParamIsTrue(autocommit);
    if (FImpl->AutocommitConfigured) {
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(
                              SQLULEN(FImpl->Autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF)),
                          SQL_IS_UINTEGER);
    }
    std::vector<SQLWCHAR> in = ToWide(ConnectionString());
    std::vector<SQLWCHAR> out(2048, 0);
    SQLSMALLINT outLength = 0;
    const SQLRETURN rc =
        SQLDriverConnectW(dbc, nullptr, in.data(), SQL_NTS, out.data(), SQLSMALLINT(out.size()),
                          &outLength, SQL_DRIVER_NOPROMPT);
    // Both strings carry the password.
    Wipe(in);
    Wipe(out);
    if (!SQL_SUCCEEDED(rc)) {
        int native = 0;
        QString state;
        const QString details = Diagnostics(SQL_HANDLE_DBC, dbc, &native, &state);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        throw EDatabaseError(QStringLiteral("Could not connect: %1").arg(details), native, state);
    }
    FImpl->Dbc = dbc;
}

void TODBCConnection::DoInternalDisconnect(bool force) {
    if (FImpl->Dbc == SQL_NULL_HDBC) return;
    const SQLRETURN rc = SQLDisconnect(FImpl->Dbc);
    if (!SQL_SUCCEEDED(rc) && !force)
        Fail(SQL_HANDLE_DBC, FImpl->Dbc, QStringLiteral("Disconnect failed"));
    SQLFreeHandle(SQL_HANDLE_DBC, FImpl->Dbc);
    FImpl->Dbc = SQL_NULL_HDBC;
}

std::unique_ptr<TSQLCursor> TODBCConnection::AllocateCursor() {
    CheckConnected();
    return std::make_unique<TODBCCursor>(FImpl->Dbc, StatementTimeout);
}

void TODBCConnection::StartDBTransaction() {
    if (!SQL_SUCCEEDED(SQLSetConnectAttr(FImpl->Dbc, SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(SQLULEN(SQL_AUTOCOMMIT_OFF)),
                                         SQL_IS_UINTEGER)))
        Fail(SQL_HANDLE_DBC, FImpl->Dbc, QStringLiteral("Could not start the transaction"));
}

namespace {
void EndODBCTransaction(SQLHDBC dbc, SQLSMALLINT completion, bool autocommit, const QString& what) {
    const SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, dbc, completion);
    if (autocommit) {
        SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQLULEN(SQL_AUTOCOMMIT_ON)),
                          SQL_IS_UINTEGER);
    }
    if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_DBC, dbc, what);
}
}  // namespace

bool TODBCConnection::ConnectionDead() const {
    if (FImpl->Dbc == SQL_NULL_HDBC) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc =
        SQLGetConnectAttr(FImpl->Dbc, SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr);
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

void TODBCConnection::CommitDB() {
    EndODBCTransaction(FImpl->Dbc, SQL_COMMIT, FImpl->Autocommit, QStringLiteral("Commit failed"));
}

void TODBCConnection::RollbackDB() {
    EndODBCTransaction(FImpl->Dbc, SQL_ROLLBACK, FImpl->Autocommit,
                       QStringLiteral("Rollback failed"));
}
