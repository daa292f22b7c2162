// Smoke tests of the warehouse TDS test server, driven through the real unixODBC
// driver manager and the FreeTDS ODBC driver registered as "SQL Server".
#include "tds_test_server.h"

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kt = kestrova::test;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------- text

std::u16string Utf16(const std::string& s) {
    // Decodes UTF-8 by hand, one code point per round, and writes it as one or two UTF-16 units.
    // The input has to be well-formed UTF-8, as the literals in this file are; the lead byte alone
    // decides how many bytes follow.
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        int extra = 0;
        // The lead byte's high bits give the number of continuation bytes and its low bits start
        // the value. "仓" is E4 BB 93: E4 leaves 4 with two bytes to come, BB makes it 0x13B and 93
        // makes it 0x4ED3.
        if (c < 0x80)
            cp = c;
        else if ((c >> 5) == 0x6)
            cp = c & 0x1F, extra = 1;
        else if ((c >> 4) == 0xE)
            cp = c & 0x0F, extra = 2;
        else
            cp = c & 0x07, extra = 3;
        ++i;
        // The second condition ends a sequence that the string cuts short instead of reading past
        // the end.
        for (int k = 0; k < extra && i < s.size(); ++k, ++i)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        if (cp >= 0x10000) {
            // Code points above the basic plane become a surrogate pair. For U+1F600 the remainder
            // is 0xF600: its upper ten bits give 0xD83D, its lower ten 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// The reverse of Utf16, used on all text that comes back from the driver, so that results can be
// compared with the UTF-8 literals of the tests.
std::string Utf8(const std::u16string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // Joins a surrogate pair and, through ++i, consumes its second half: D83D DE00 gives
        // 0x10000 + 0xF400 + 0x200 = 0x1F600. A high surrogate in the last position is left as it
        // is and takes the three-byte branch.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size())
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Three bytes cover the Chinese text and also U+3000, the wide space of the barcode
            // tests, which becomes E3 80 80.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------- ODBC

struct Diag {
    // One ODBC diagnostic record. state is the five-character SQLSTATE, such as HYT00 for a
    // time-out; native is the server's own error number, such as 18456 for a failed login.
    std::string state;
    SQLINTEGER native = 0;
    std::string text;
};

// Collects the diagnostic records of a handle, which ODBC numbers from 1, until a call finds no
// further one. Call it directly after the function of interest: the next ODBC call on the same
// handle replaces the records.
std::vector<Diag> Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::vector<Diag> out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLWCHAR text[2048] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text, 2048, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        // The state is taken by its fixed length of 5, the message up to its terminating NUL. The
        // casts rely on SQLWCHAR being 16 bits wide, as char16_t is.
        out.push_back({Utf8(std::u16string(reinterpret_cast<char16_t*>(state), 5)), native,
                       Utf8(std::u16string(reinterpret_cast<char16_t*>(text)))});
    }
    return out;
}

std::string Describe(const std::vector<Diag>& diags) {
    std::string s;
    for (const auto& d : diags)
        s += "[" + d.state + "/" + std::to_string(d.native) + "] " + d.text + "\n";
    return s;
}

bool HasDiag(const std::vector<Diag>& diags, SQLINTEGER native, const std::string& textPart) {
    // Number and text have to match in the same record; a number from one record and a text from
    // another do not count.
    return std::any_of(diags.begin(), diags.end(), [&](const Diag& d) {
        return d.native == native && d.text.find(textPart) != std::string::npos;
    });
}

bool HasState(const std::vector<Diag>& diags, const std::string& state) {
    return std::any_of(diags.begin(), diags.end(), [&](const Diag& d) { return d.state == state; });
}

// The one ODBC environment that all connections share. It is made on first use, which is
// thread-safe for a function-local static, and stays allocated until the process ends. The first
// use has to come after main has called PrepareOdbcEnvironment.
SQLHENV SharedEnv() {
    static SQLHENV env = [] {
        SQLHENV h = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
            throw std::runtime_error("no ODBC environment");
        // The ODBC version has to be set before a connection handle is allocated from the
        // environment; the driver manager refuses the allocation otherwise.
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return env;
}

using Row = std::vector<std::optional<std::string>>;
using Param = std::optional<std::string>;

// How text parameters are bound: UTF-16 as nvarchar, or UTF-8 bytes as varchar.
enum class Binding { Wide, Narrow };

// Everything a test wants to know about one call, copied out of the driver, so it stays valid
// after the statement handle is gone. A default-made Outcome counts as failed because rc starts as
// SQL_ERROR.
struct Outcome {
    SQLRETURN rc = SQL_ERROR;
    std::vector<Diag> diags;
    std::vector<Row> rows;
    // With RunToEnd: the first SQLMoreResults after the rows that did not succeed, and its
    // diagnostics (SQL_NO_DATA when every further result was fine).
    SQLRETURN moreRc = SQL_NO_DATA;
    std::vector<Diag> moreDiags;
    // FreeTDS answers a statement that yields neither rows nor a row count (SET, a
    // procedure without results) with SQL_NO_DATA under ODBC 3: that is a success.
    bool ok() const { return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA; }
};

// Owns one ODBC connection handle. Open logs in; Run, RunToEnd and RunPrepared each allocate a
// statement, copy its results into an Outcome and free it before they return, so no cursor stays
// open between calls. Copying is disabled because two objects would free the same handle.
class Connection {
public:
    Connection() { SQLAllocHandle(SQL_HANDLE_DBC, SharedEnv(), &dbc_); }
    ~Connection() {
        // ODBC frees a connection handle only when it is disconnected, and disconnecting one that
        // never opened is an error, hence the flag.
        if (open_) SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens with SQLDriverConnect; loginTimeout < 0 leaves the driver's default.
    Outcome Open(const std::string& connectionString, long loginTimeout = -1) {
        // The login time-out takes effect only when it is set before connecting. ODBC passes
        // integer attributes in the pointer argument itself, so the cast carries the number of
        // seconds, not an address.
        if (loginTimeout >= 0)
            SQLSetConnectAttrW(dbc_, SQL_ATTR_LOGIN_TIMEOUT,
                               reinterpret_cast<SQLPOINTER>(loginTimeout), 0);
        // A local, writable copy: SQLDriverConnectW takes a non-const pointer, and SQL_NTS makes
        // it read up to the terminating NUL.
        std::u16string cs = Utf16(connectionString);
        SQLWCHAR out[1024];
        SQLSMALLINT outLen = 0;
        Outcome o;
        o.rc = SQLDriverConnectW(dbc_, nullptr, reinterpret_cast<SQLWCHAR*>(cs.data()), SQL_NTS,
                                 out, 1024, &outLen, SQL_DRIVER_NOPROMPT);
        o.diags = Diagnostics(SQL_HANDLE_DBC, dbc_);
        open_ = o.ok();
        return o;
    }

    // Runs one statement with its text parameters bound; fetches every row as text.
    Outcome Run(const std::string& sql, const std::vector<Param>& params = {}, bool prepare = false,
                Binding binding = Binding::Wide) {
        // Binds the parameters, executes, then collects diagnostics and rows. Only the first
        // result set is read, and an error that arrives after execution is not reported; RunToEnd
        // is the call for that.
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
        std::vector<std::u16string> wide;
        std::vector<std::string> narrow;
        std::vector<SQLLEN> lengths(params.size());
        // SQLBindParameter keeps the addresses of value and length, and the driver reads them only
        // at execution. Without the reserve, a growing vector would move the strings, and short
        // ones hold their characters inside the object, so bound pointers would dangle. lengths
        // has its full size from the start for the same reason.
        wide.reserve(params.size());
        narrow.reserve(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto n = static_cast<SQLUSMALLINT>(i + 1);
            if (binding == Binding::Wide) {
                wide.push_back(Utf16(params[i].value_or("")));
                const auto bytes = static_cast<SQLLEN>(wide.back().size() * sizeof(char16_t));
                // A null parameter is bound as an empty string whose length indicator is
                // SQL_NULL_DATA; the indicator is what tells NULL from "".
                lengths[i] = params[i] ? bytes : SQL_NULL_DATA;
                // FreeTDS declares a longer SQL_WVARCHAR as nvarchar(4000) and cuts the value.
                const SQLSMALLINT type =
                    wide.back().size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
                // The column size counts characters while the buffer length counts bytes: "上海仓"
                // has size 3 and 6 bytes. The minimum of 1 keeps an empty or null value from being
                // declared with size 0.
                SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR, type,
                                 std::max<SQLULEN>(wide.back().size(), 1), 0, wide.back().data(),
                                 bytes, &lengths[i]);
            } else {
                narrow.push_back(params[i].value_or(""));
                const auto bytes = static_cast<SQLLEN>(narrow.back().size());
                lengths[i] = params[i] ? bytes : SQL_NULL_DATA;
                // Here the size is the number of UTF-8 bytes, so "上海仓" counts as 9. The driver has
                // to be told that the bytes are UTF-8, which the caller does with the
                // ClientCharset keyword.
                SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                 std::max<SQLULEN>(narrow.back().size(), 1), 0,
                                 narrow.back().data(), bytes, &lengths[i]);
            }
        }
        std::u16string text = Utf16(sql);
        Outcome o;
        // The two ways differ on the wire: the tests see sp_prepexec for a prepared statement and
        // sp_executesql for a direct one with parameters. If preparing fails, its return code is
        // kept and nothing is executed.
        if (prepare) {
            o.rc = SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
            if (SQL_SUCCEEDED(o.rc)) o.rc = SQLExecute(stmt);
        } else {
            o.rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
        }
        // Read before the rows, because fetching on the same statement replaces these records.
        o.diags = Diagnostics(SQL_HANDLE_STMT, stmt);
        if (SQL_SUCCEEDED(o.rc)) FetchAll(stmt, o.rows);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return o;
    }

    // Runs one statement without parameters under a query time-out (seconds), fetches its
    // rows and then reads every further result, as a caller that drains the statement does.
    Outcome RunToEnd(const std::string& sql, SQLULEN queryTimeout = 0) {
        // Unlike Run, this follows the statement to its last result, so errors the server raises
        // after the first rows are seen too. They land in moreRc and moreDiags; rc and diags
        // describe the execution alone. A queryTimeout of 0 means no limit.
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
        SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(queryTimeout),
                       SQL_IS_UINTEGER);
        std::u16string text = Utf16(sql);
        Outcome o;
        o.rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
        o.diags = Diagnostics(SQL_HANDLE_STMT, stmt);
        if (SQL_SUCCEEDED(o.rc)) {
            // An error that follows an empty result set comes with the fetch that finds
            // the end; one that follows rows, with the next SQLMoreResults.
            o.moreRc = FetchAll(stmt, o.rows);
            // When the fetch itself ended in an error, the loop below is skipped, so that
            // SQLMoreResults cannot overwrite the code or the records.
            if (o.moreRc != SQL_NO_DATA) o.moreDiags = Diagnostics(SQL_HANDLE_STMT, stmt);
            if (o.moreRc == SQL_NO_DATA) {
                // Further results are stepped over without being fetched, so rows holds the first
                // result set only. The assignment inside the condition leaves moreRc at
                // SQL_NO_DATA when all of them succeed.
                while ((o.moreRc = SQLMoreResults(stmt)) != SQL_NO_DATA) {
                    if (!SQL_SUCCEEDED(o.moreRc)) {
                        o.moreDiags = Diagnostics(SQL_HANDLE_STMT, stmt);
                        break;
                    }
                }
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return o;
    }

    // Prepares once and executes once per parameter set: the driver's re-execute path.
    std::vector<Outcome> RunPrepared(const std::string& sql,
                                     const std::vector<std::vector<Param>>& paramSets) {
        // Returns one Outcome per parameter set, in the order given. Each set needs a value for
        // every marker of the statement: a marker left out would keep its binding to the previous
        // set's strings, which are destroyed by then.
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt);
        std::u16string text = Utf16(sql);
        std::vector<Outcome> outcomes;
        SQLPrepareW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
        for (const auto& params : paramSets) {
            // The buffers live for one round, long enough for SQLExecute, and the next round binds
            // new ones. The reserve keeps the strings in place while their addresses are being
            // bound.
            std::vector<std::u16string> values;
            std::vector<SQLLEN> lengths(params.size());
            values.reserve(params.size());
            for (std::size_t i = 0; i < params.size(); ++i) {
                values.push_back(Utf16(params[i].value_or("")));
                lengths[i] = params[i] ? static_cast<SQLLEN>(values[i].size() * sizeof(char16_t))
                                       : SQL_NULL_DATA;
                // The column size is 4000 whatever the value, so the declared parameter type stays
                // the same from one execution to the next. Values for this method must not be
                // longer than 4000 UTF-16 units.
                SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                 SQL_C_WCHAR, SQL_WVARCHAR, 4000, 0, values[i].data(),
                                 static_cast<SQLLEN>(values[i].size() * sizeof(char16_t)),
                                 &lengths[i]);
            }
            Outcome o;
            o.rc = SQLExecute(stmt);
            o.diags = Diagnostics(SQL_HANDLE_STMT, stmt);
            if (SQL_SUCCEEDED(o.rc)) FetchAll(stmt, o.rows);
            // Closes the cursor but keeps the prepared statement and its bindings; with a cursor
            // still open the next SQLExecute would fail.
            SQLFreeStmt(stmt, SQL_CLOSE);
            outcomes.push_back(std::move(o));
        }
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        return outcomes;
    }

    // For attribute and transaction calls made by the tests themselves. The connection still owns
    // the handle, so callers must not free it.
    SQLHDBC handle() const { return dbc_; }

private:
    // Fetches every row as text; the return code of the fetch that ended it.
    static SQLRETURN FetchAll(SQLHSTMT stmt, std::vector<Row>& rows) {
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt, &columns);
        // A statement without a result set has no cursor, and SQLFetch on it would be an error.
        // Answering SQL_NO_DATA makes it look like a result that ended normally, so RunToEnd goes
        // on to the next result.
        if (columns == 0) return SQL_NO_DATA;
        SQLRETURN rc;
        while (SQL_SUCCEEDED(rc = SQLFetch(stmt))) {
            Row row;
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                // Each cell is read with a single SQLGetData call, so its text has to fit in 4095
                // UTF-16 units plus the terminator.
                SQLWCHAR buf[4096];
                SQLLEN ind = 0;
                SQLGetData(stmt, c, SQL_C_WCHAR, buf, sizeof buf, &ind);
                // A NULL cell becomes an empty optional, which stays distinct from an empty
                // string. Otherwise ind is a length in bytes: "A001\r\n" reports 12, which is 6
                // units.
                if (ind == SQL_NULL_DATA)
                    row.emplace_back();
                else
                    row.emplace_back(
                        Utf8(std::u16string(reinterpret_cast<char16_t*>(buf),
                                            static_cast<std::size_t>(ind) / sizeof(SQLWCHAR))));
            }
            rows.push_back(std::move(row));
        }
        return rc;
    }

    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool open_ = false;
};

// Database, user and application name go in without braces and so must not contain ";". The result
// ends with ";", which lets tests append further keywords such as "TDS_Version=7.4;".
std::string ConnectionString(const kt::TdsTestServer& server, const std::string& database,
                             const std::string& user, const std::string& password,
                             const std::string& app = "Kestrova#7") {
    // FreeTDS ends a braced value at the first "};", so every braced value gets its ";".
    return "DRIVER={SQL Server};Server=" + server.ServerAndPort() + ";Database=" + database +
           ";UID=" + user + ";PWD={" + password + "};APP=" + app + ";";
}

// Inserts a row for a new cType and updates the existing one otherwise. nValue is set to 1 by the
// insert and left alone by the update, which the tests check. The line ends are CR LF, and one
// test looks for them in the text the server received.
const char* const kUaSetupSql =
    "IF NOT EXISTS (SELECT * FROM UA_Setup WHERE cType=?)\r\n"
    "BEGIN\r\n"
    "  INSERT INTO UA_Setup(cType, nValue, cDescript, Value1, Value2) VALUES(?, 1, ?, ?, ?)\r\n"
    "END\r\n"
    "ELSE\r\n"
    "BEGIN\r\n"
    "  UPDATE UA_Setup SET cDescript=?, Value1=?, Value2=? WHERE cType=?\r\n"
    "END";

// The nine markers of the batch in order: cType, cType, wh_name, s1, s2, wh_name, s1, s2, cType.
std::vector<Param> UaSetupParams(const std::string& cType, const std::string& whName,
                                 const std::string& s1, const std::string& s2) {
    // ODBC markers are matched by position, so a value used three times is passed three times. The
    // first serves the EXISTS query, the next four the INSERT and the last four the UPDATE.
    return {cType, cType, whName, s1, s2, whName, s1, s2, cType};
}

const char* const kSeed = R"({
  "logins": {"wh": "Pw_1", "sa": "SaPw_2", "locked": {"password": "Pw_3", "refuse": true}},
  "databases": {
    "wh1": {
      "users": ["wh", "sa", "locked"],
      "ua_setup": [{"cType": "OLD", "nValue": 5, "cDescript": "旧仓", "Value1": "a", "Value2": "b"}],
      "barcodes": [
        {"table": "Tiaoma_In", "barcode": "A001\r\n"},
        {"table": "Tiaoma_Out", "barcode": "B\t002"},
        {"table": "Tiaoma_Out", "barcode": "C 003"},
        {"table": "Tiaoma_In", "barcode": "GOOD004"},
        {"table": "Tiaoma_In", "barcode": "D\u200b005"},
        {"table": "Tiaoma_In", "barcode": "\u3000E006"}
      ]
    },
    "sa_only": {"users": ["sa"]}
  }
})";

// GoogleTest makes a new fixture for each test, so each one gets its own server process with the
// seed state, and changed passwords, logs or delays do not carry over. The server stops when the
// fixture is destroyed.
class TdsServerTest : public ::testing::Test {
protected:
    void SetUp() override { server_.Start(kSeed); }

    // The defaults are a login the seed accepts, so a test names only what it varies. The port is
    // part of the string, so the server must have been started.
    std::string Conn(const std::string& user = "wh", const std::string& password = "Pw_1",
                     const std::string& database = "wh1",
                     const std::string& app = "Kestrova#7") const {
        return ConnectionString(server_, database, user, password, app);
    }

    kt::TdsTestServer server_;
};

// ---------------------------------------------------------------------------- login

TEST_F(TdsServerTest, LoginIsAcceptedAndLandsInTheRequestedDatabase) {
    Connection c;
    const Outcome open = c.Open(Conn());
    ASSERT_TRUE(open.ok()) << Describe(open.diags);

    // The three functions show what the session ended up with: the database from the connection
    // string, the login name and the application name.
    const Outcome r = c.Run("select db_name(), suser_sname(), app_name()");
    ASSERT_TRUE(r.ok()) << Describe(r.diags);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0], (Row{"wh1", "wh", "Kestrova#7"}));

    // Has to be a copy: operator[] returns a reference into the reply, and that temporary is gone
    // at the end of this statement.
    const kt::Json login = server_.State()["login_log"][0];
    EXPECT_TRUE(login["accepted"].AsBool());
    EXPECT_EQ(login["tds_version"].AsString(), "7.4");
}

struct RefusedLogin {
    const char* name;
    const char* user;
    const char* password;
    const char* database;
    SQLINTEGER native;
    const char* text;
};

// Bad credentials give 18456 and a database that is unknown or closed to the login gives 4060. The
// password of "locked" is right in its case, so the refusal comes from the login's "refuse" flag
// alone.
TEST_F(TdsServerTest, RefusedLoginsReportSqlServerErrors) {
    const RefusedLogin cases[] = {
        {"wrong password", "wh", "Pw_2", "wh1", 18456, "Login failed for user 'wh'."},
        {"unknown login", "nobody", "Pw_1", "wh1", 18456, "Login failed for user 'nobody'."},
        {"login refused by the server", "locked", "Pw_3", "wh1", 18456,
         "Login failed for user 'locked'."},
        {"unknown database", "wh", "Pw_1", "nowhere", 4060,
         "Cannot open database \"nowhere\" requested by the login. The login failed."},
        {"database closed to the login", "wh", "Pw_1", "sa_only", 4060,
         "Cannot open database \"sa_only\" requested by the login. The login failed."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Connection c;
        const Outcome open = c.Open(Conn(tc.user, tc.password, tc.database));
        EXPECT_EQ(open.rc, SQL_ERROR);
        EXPECT_TRUE(HasDiag(open.diags, tc.native, tc.text)) << Describe(open.diags);
    }
    const kt::Json state = server_.State();
    // One log entry per case also shows that the driver does not try a refused login a second
    // time.
    ASSERT_EQ(state["login_log"].Size(), std::size(cases));
    for (const auto& entry : state["login_log"].AsArray()) EXPECT_FALSE(entry["accepted"].AsBool());
}

TEST_F(TdsServerTest, ApplicationNameOfEachLoginIsRecorded) {
    // The names include one without a number and one with Chinese characters, which has to survive
    // the conversion to UTF-16 and back.
    for (const char* app : {"Kestrova#7", "Kestrova#", "Kestrova#七号"}) {
        Connection c;
        const Outcome open = c.Open(Conn("wh", "Pw_1", "wh1", app));
        ASSERT_TRUE(open.ok()) << Describe(open.diags);
    }
    Connection c;
    ASSERT_TRUE(c.Open(Conn("sa", "SaPw_2", "wh1", "Kestrova#12")).ok());

    // Names are kept per login and in order of arrival: three for "wh", and the later login of
    // "sa" under its own key.
    const kt::Json apps = server_.State()["app_names"];
    ASSERT_EQ(apps["wh"].Size(), 3u);
    EXPECT_EQ(apps["wh"][0].AsString(), "Kestrova#7");
    EXPECT_EQ(apps["wh"][1].AsString(), "Kestrova#");
    EXPECT_EQ(apps["wh"][2].AsString(), "Kestrova#七号");
    ASSERT_EQ(apps["sa"].Size(), 1u);
    EXPECT_EQ(apps["sa"][0].AsString(), "Kestrova#12");
}

// ---------------------------------------------------------------------------- sp_password

struct PasswordChange {
    // An empty params means the new password stands in the statement text; otherwise params[0]
    // holds it.
    const char* name;
    const char* sql;
    std::vector<Param> params;
};

TEST_F(TdsServerTest, SpPasswordChangesTheLoginPassword) {
    const PasswordChange cases[] = {
        {"literal batch", "sys.sp_password @new='N3w_pw_literal', @loginame='wh'", {}},
        {"bound parameters", "sys.sp_password @new=?, @loginame=?", {"N3w_pw_bound", "wh"}},
    };
    // The cases build on each other: the second logs in with the password the first one set, so
    // their order matters.
    std::string current = "Pw_1";
    int calls = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The literal here has to match the one inside the first case's SQL text.
        const std::string next = tc.params.empty() ? "N3w_pw_literal" : *tc.params[0];
        {
            // The inner scope closes the connection that changed the password, so the logins below
            // are new ones that the server checks against its present state.
            Connection c;
            ASSERT_TRUE(c.Open(Conn("wh", current)).ok());
            const Outcome r = c.Run(tc.sql, tc.params);
            ASSERT_TRUE(r.ok()) << Describe(r.diags);
        }
        // The server's counter runs on across the cases, so 1 is expected after the first and 2
        // after the second.
        ++calls;
        const kt::Json state = server_.State();
        EXPECT_EQ(state["logins"]["wh"]["password"].AsString(), next);
        EXPECT_EQ(state["sp_password_calls"].AsInt(), calls);

        // Both directions are needed: the new password must be accepted and the old one refused,
        // or a server that accepts anything would pass.
        Connection withNew;
        EXPECT_TRUE(withNew.Open(Conn("wh", next)).ok());
        Connection withOld;
        const Outcome old = withOld.Open(Conn("wh", current));
        EXPECT_EQ(old.rc, SQL_ERROR);
        EXPECT_TRUE(HasDiag(old.diags, 18456, "Login failed for user 'wh'."))
            << Describe(old.diags);
        current = next;
    }
}

TEST_F(TdsServerTest, RefusedSpPasswordRaisesAnErrorAndKeepsThePassword) {
    server_.Control(R"({"cmd":"refuse_sp_password","refuse":true})");
    Connection c;
    ASSERT_TRUE(c.Open(Conn()).ok());
    const Outcome r = c.Run("sys.sp_password @new='Other_pw', @loginame='wh'");
    EXPECT_EQ(r.rc, SQL_ERROR);
    EXPECT_TRUE(HasDiag(r.diags, 15151, "Cannot alter the login 'wh'")) << Describe(r.diags);

    const kt::Json state = server_.State();
    EXPECT_EQ(state["logins"]["wh"]["password"].AsString(), "Pw_1");
    // A refused call is counted as well, so the counter tells attempts, not successful changes.
    EXPECT_EQ(state["sp_password_calls"].AsInt(), 1);
}

TEST_F(TdsServerTest, RefusalAfterCallsLetsThatManyChangesThrough) {
    // With after_calls at 1 the first change goes through, Pw_1 to Pw_2, and the second is
    // refused, so Pw_3 must not show up in the state.
    server_.Control(R"({"cmd":"refuse_sp_password","refuse":true,"after_calls":1})");
    {
        Connection c;
        ASSERT_TRUE(c.Open(Conn()).ok());
        const Outcome first = c.Run("sys.sp_password @new='Pw_2', @loginame='wh'");
        EXPECT_TRUE(first.ok()) << Describe(first.diags);
        const Outcome second = c.Run("sys.sp_password @new='Pw_3', @loginame='wh'");
        EXPECT_EQ(second.rc, SQL_ERROR);
        EXPECT_TRUE(HasDiag(second.diags, 15151, "Cannot alter the login 'wh'"))
            << Describe(second.diags);
    }
    EXPECT_EQ(server_.State()["logins"]["wh"]["password"].AsString(), "Pw_2");

    // Switching the refusal off and on again starts without grace.
    server_.Control(R"({"cmd":"refuse_sp_password","refuse":false})");
    // No after_calls this time, so the very first call has to fail and Pw_2 stays.
    server_.Control(R"({"cmd":"refuse_sp_password","refuse":true})");
    Connection c;
    ASSERT_TRUE(c.Open(Conn("wh", "Pw_2")).ok());
    EXPECT_EQ(c.Run("sys.sp_password @new='Pw_4', @loginame='wh'").rc, SQL_ERROR);
    EXPECT_EQ(server_.State()["logins"]["wh"]["password"].AsString(), "Pw_2");
}

// ---------------------------------------------------------------------------- UA_Setup

const kt::Json& UaRow(const kt::Json& state, const std::string& db, const std::string& cType) {
    // Returns a reference into state, so the caller has to keep the parsed reply in a variable for
    // as long as it uses the row. A missing row throws, which GoogleTest reports as a failure of
    // the test.
    for (const auto& row : state["databases"][db]["ua_setup"].AsArray())
        if (row["cType"].AsString() == cType) return row;
    throw std::runtime_error("no UA_Setup row " + cType);
}

// Runs the same three batches once executed directly and once prepared: an insert of SH, an update
// of the seeded OLD, then an update of the SH row just inserted.
TEST_F(TdsServerTest, UaSetupBatchInsertsThenUpdatesKeepingNValue) {
    struct Mode {
        const char* name;
        bool prepare;
        const char* wireKind;
    };
    for (const Mode mode :
         {Mode{"direct", false, "rpc:sp_executesql"}, Mode{"prepared", true, "rpc:sp_prepexec"}}) {
        SCOPED_TRACE(mode.name);
        // The first mode leaves an SH row behind. Putting the table back to OLD alone makes the
        // second mode start with an insert again.
        server_.Control(std::string(
            R"({"cmd":"set_ua_setup","database":"wh1","rows":[)"
            R"({"cType":"OLD","nValue":5,"cDescript":"x","Value1":"a","Value2":"b"}]})"));
        // Empties the log so that statements[0] below is the first batch of this mode and not one
        // of the mode before.
        server_.Control(R"({"cmd":"clear_logs"})");
        Connection c;
        ASSERT_TRUE(c.Open(Conn()).ok());

        Outcome r = c.Run(kUaSetupSql,
                          UaSetupParams("SH", "上海仓", "Server=h,1;PWD=p1", "Data Source=h,1"),
                          mode.prepare);
        ASSERT_TRUE(r.ok()) << Describe(r.diags);
        r = c.Run(kUaSetupSql, UaSetupParams("OLD", "新仓", "v1 new", "v2 new"), mode.prepare);
        ASSERT_TRUE(r.ok()) << Describe(r.diags);
        r = c.Run(kUaSetupSql,
                  UaSetupParams("SH", "上海仓2", "Server=h,1;PWD=p2", "Data Source=h,2"),
                  mode.prepare);
        ASSERT_TRUE(r.ok()) << Describe(r.diags);

        const kt::Json state = server_.State();
        // Two rows, OLD and SH: a third would mean that the last batch inserted SH again instead
        // of updating it.
        ASSERT_EQ(state["databases"]["wh1"]["ua_setup"].Size(), 2u);
        const kt::Json& sh = UaRow(state, "wh1", "SH");
        EXPECT_EQ(sh["nValue"].AsInt(), 1);
        EXPECT_EQ(sh["cDescript"].AsString(), "上海仓2");
        EXPECT_EQ(sh["Value1"].AsString(), "Server=h,1;PWD=p2");
        EXPECT_EQ(sh["Value2"].AsString(), "Data Source=h,2");
        const kt::Json& old = UaRow(state, "wh1", "OLD");
        // OLD keeps the 5 it was given, while SH has the 1 of the INSERT; an update that touched
        // nValue would show here.
        EXPECT_EQ(old["nValue"].AsInt(), 5);
        EXPECT_EQ(old["cDescript"].AsString(), "新仓");
        EXPECT_EQ(old["Value1"].AsString(), "v1 new");

        // What the driver put on the wire: the text with @P1..@P9 and nine bound values.
        const kt::Json& first = state["statements"][0];
        EXPECT_EQ(first["kind"].AsString(), mode.wireKind);
        EXPECT_EQ(first["params"].Size(), 9u);
        EXPECT_NE(first["text"].AsString().find("WHERE cType=@P1)\r\nBEGIN\r\n"), std::string::npos)
            << first["text"].AsString();
    }
}

TEST_F(TdsServerTest, PreparedUaSetupReexecutesWithNewValues) {
    Connection c;
    ASSERT_TRUE(c.Open(Conn()).ok());
    // The third set repeats the key of the first, so one prepared statement has to insert A,
    // insert B and then update A. Values left over from an earlier execution would show up in the
    // wrong row.
    const auto outcomes = c.RunPrepared(
        kUaSetupSql, {UaSetupParams("A", "甲", "1", "2"), UaSetupParams("B", "乙", "3", "4"),
                      UaSetupParams("A", "甲2", "5", "6")});
    for (const auto& o : outcomes) EXPECT_TRUE(o.ok()) << Describe(o.diags);

    const kt::Json state = server_.State();
    EXPECT_EQ(UaRow(state, "wh1", "A")["cDescript"].AsString(), "甲2");
    EXPECT_EQ(UaRow(state, "wh1", "A")["Value2"].AsString(), "6");
    EXPECT_EQ(UaRow(state, "wh1", "B")["Value1"].AsString(), "3");
}

TEST_F(TdsServerTest, UaSetupValuesArriveIntactWhateverTheBinding) {
    // Values as the launcher publishes them: Chinese names, a connection string longer
    // than one TDS packet.
    const std::string longValue =
        "PROVIDER=SQLOLEDB;Server=wh.example,1433;PWD=" + std::string(6000, 'x') + ";仓";
    struct Case {
        const char* name;
        Binding binding;
        const char* extraKeywords;  // narrow text needs the client charset named
    };
    const Case cases[] = {
        {"wide nvarchar", Binding::Wide, ""},
        {"narrow UTF-8 varchar", Binding::Narrow, "ClientCharset=UTF-8;"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Empties the table, so that each binding performs the insert instead of updating what the
        // other one stored.
        server_.Control(R"({"cmd":"set_ua_setup","database":"wh1","rows":[]})");
        Connection c;
        ASSERT_TRUE(c.Open(Conn() + tc.extraKeywords).ok());
        // The long value has 6047 UTF-16 units, beyond the 4000 limit in Run, so the wide case
        // binds it as SQL_WLONGVARCHAR. The Chinese character at its very end would be lost if
        // anything were cut off.
        const Outcome r =
            c.Run(kUaSetupSql, UaSetupParams("深圳", "深圳仓", longValue, "Data Source=深圳"),
                  false, tc.binding);
        ASSERT_TRUE(r.ok()) << Describe(r.diags);

        const kt::Json state = server_.State();
        const kt::Json& row = UaRow(state, "wh1", "深圳");
        EXPECT_EQ(row["cDescript"].AsString(), "深圳仓");
        // The sizes are compared first because they print as two short numbers, 6049 bytes when
        // all is well; a full comparison would print both texts.
        EXPECT_EQ(row["Value1"].AsString().size(), longValue.size());
        EXPECT_TRUE(row["Value1"].AsString() == longValue);  // too long to print
        EXPECT_EQ(row["Value2"].AsString(), "Data Source=深圳");
    }
}

TEST_F(TdsServerTest, UaSetupBatchFailsWithoutTheTable) {
    // The login to this database succeeds although it has no UA_Setup table, so the error has to
    // come from the batch itself.
    server_.Control(R"({"cmd":"add_database","database":"bare","ua_setup_table":false})");
    Connection c;
    ASSERT_TRUE(c.Open(Conn("wh", "Pw_1", "bare")).ok());
    const Outcome r = c.Run(kUaSetupSql, UaSetupParams("SH", "上海仓", "1", "2"));
    EXPECT_EQ(r.rc, SQL_ERROR);
    EXPECT_TRUE(HasDiag(r.diags, 208, "Invalid object name 'UA_Setup'.")) << Describe(r.diags);
}

// ---------------------------------------------------------------------------- barcodes

TEST_F(TdsServerTest, BarcodeProcedureListsThenCorrects) {
    // Each row holds the table, the barcode as stored and its corrected form, in the order of the
    // seed. GOOD004 is absent because it needs no correction.
    const std::vector<Row> expected = {
        {"Tiaoma_In", "A001\r\n", "A001"},   {"Tiaoma_Out", "B\t002", "B002"},
        {"Tiaoma_Out", "C 003", "C003"},     {"Tiaoma_In", "D\u200b005", "D005"},
        {"Tiaoma_In", "\u3000E006", "E006"},
    };
    Connection c;
    ASSERT_TRUE(c.Open(Conn()).ok());

    Outcome listed = c.Run("EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = 0");
    ASSERT_TRUE(listed.ok()) << Describe(listed.diags);
    EXPECT_EQ(listed.rows, expected);
    // With @do_update = 0 the procedure only lists; the first barcode still has its line end.
    EXPECT_EQ(server_.State()["databases"]["wh1"]["barcodes"][0]["barcode"].AsString(), "A001\r\n");

    Outcome corrected =
        c.Run("EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = 1");
    ASSERT_TRUE(corrected.ok()) << Describe(corrected.diags);
    // The correcting run returns the same rows as the listing, with the old text beside the new
    // one, and changes the stored barcodes as it does so.
    EXPECT_EQ(corrected.rows, expected);
    const kt::Json barcodes = server_.State()["databases"]["wh1"]["barcodes"];
    const char* const stored[] = {"A001", "B002", "C003", "GOOD004", "D005", "E006"};
    ASSERT_EQ(barcodes.Size(), std::size(stored));
    for (std::size_t i = 0; i < std::size(stored); ++i)
        EXPECT_EQ(barcodes[i]["barcode"].AsString(), stored[i]);

    // Once everything is corrected a further listing finds nothing, which is an empty result and
    // not an error.
    listed = c.Run("EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = 0");
    ASSERT_TRUE(listed.ok()) << Describe(listed.diags);
    EXPECT_TRUE(listed.rows.empty());
}

TEST_F(TdsServerTest, LargeBarcodeListingSpansManyPackets) {
    constexpr int kBad = 400;
    // The command is put together from two raw strings around the number, so \r\n reaches the
    // server as a JSON escape and becomes a real line end there.
    for (int i = 0; i < kBad; ++i)
        server_.Control(
            R"({"cmd":"add_barcode","database":"wh1","table":"Tiaoma_Big","barcode":"LONG-BARCODE-)" +
            std::to_string(i) + R"(\r\n"})");
    Connection c;
    ASSERT_TRUE(c.Open(Conn()).ok());
    const Outcome listed =
        c.Run("EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = 0");
    ASSERT_TRUE(listed.ok()) << Describe(listed.diags);
    // The five bad barcodes of the seed come on top of the 400 added here, 405 in all. The last
    // row is checked in full because it is the one a lost or cut packet would spoil.
    ASSERT_EQ(listed.rows.size(), 5u + kBad);
    EXPECT_EQ(listed.rows.back(), (Row{"Tiaoma_Big", "LONG-BARCODE-399\r\n", "LONG-BARCODE-399"}));
}

// ---------------------------------------------------------------------------- other statements

TEST_F(TdsServerTest, UnknownStatementsGetSqlServerErrors) {
    struct Case {
        const char* sql;
        SQLINTEGER native;
        const char* text;
    };
    const Case cases[] = {
        {"EXEC dbo.NoSuchProc @x = 1", 2812, "Could not find stored procedure"},
        {"SELEC 1", 102, "Incorrect syntax near"},
        {"SELECT * FROM Goods", 208, "Invalid object name"},
        {"EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma]", 201,
         "expects parameter '@do_update'"},
    };
    // One connection serves all cases, so each case after the first also shows that the error
    // before it left the session usable.
    Connection c;
    ASSERT_TRUE(c.Open(Conn()).ok());
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.sql);
        const Outcome r = c.Run(tc.sql);
        EXPECT_EQ(r.rc, SQL_ERROR);
        EXPECT_TRUE(HasDiag(r.diags, tc.native, tc.text)) << Describe(r.diags);
    }
    // The connection stays usable after errors.
    EXPECT_TRUE(c.Run("select 1").ok());
}

TEST_F(TdsServerTest, DriverHousekeepingIsAnsweredHarmlessly) {
    Connection c;
    ASSERT_TRUE(c.Open(Conn()).ok());
    // Autocommit off and on again makes the driver send transaction requests.
    EXPECT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(
        c.handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
    // Autocommit is off at this point, so the driver has a transaction to commit and sends the
    // request.
    EXPECT_TRUE(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, c.handle(), SQL_COMMIT)));
    EXPECT_TRUE(SQL_SUCCEEDED(SQLSetConnectAttr(
        c.handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0)));
    for (const char* sql :
         {"SET TEXTSIZE 2147483647", "select @@spid", "SELECT @@VERSION", "USE wh1"}) {
        SCOPED_TRACE(sql);
        // SET and USE return no rows, which the driver may report as SQL_NO_DATA; ok() takes that
        // as success, where a plain SQL_SUCCEEDED would not.
        const Outcome r = c.Run(sql);
        EXPECT_TRUE(r.ok()) << Describe(r.diags);
    }
}

// ---------------------------------------------------------------------------- timing and
// reachability

TEST_F(TdsServerTest, SlowLoginHitsTheLoginTimeoutButPassesWithinIt) {
    // The delay of 3000 ms is well beyond the time-out of 1 s used next; later 300 ms against 15 s
    // gives the opposite case with room for a slow machine.
    server_.Control(R"({"cmd":"login_delay","login":"wh","ms":3000})");
    {
        Connection c;
        const Outcome open = c.Open(Conn(), /*loginTimeout=*/1);
        EXPECT_EQ(open.rc, SQL_ERROR);
        EXPECT_TRUE(HasState(open.diags, "HYT00")) << Describe(open.diags);
    }
    // The server notices the client went away once its delay is over.
    bool abandoned = false;
    // Polls up to 200 times with 50 ms in between, about 10 s, and stops as soon as the entry
    // appears. About two seconds of the server's delay are still to run when the client gives up.
    for (int i = 0; i < 200 && !abandoned; ++i) {
        const kt::Json state = server_.State();
        // Has() comes first because operator[] throws for a missing key, and not every log entry
        // needs to carry "abandoned".
        for (const auto& e : state["login_log"].AsArray())
            abandoned = abandoned || (e.Has("abandoned") && e["abandoned"].AsBool());
        if (!abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(abandoned);

    server_.Control(R"({"cmd":"login_delay","login":"wh","ms":300})");
    Connection c;
    const Outcome open = c.Open(Conn(), /*loginTimeout=*/15);
    EXPECT_TRUE(open.ok()) << Describe(open.diags);
    // The session that waited serves statements like any other.
    const Outcome run = c.Run("SELECT @@SPID");
    EXPECT_TRUE(run.ok()) << Describe(run.diags);
}

// A server that takes the connection and sends nothing at all: with the TDS version named,
// the login time-out ends the login. (Without it FreeTDS falls back to TDS 5.0 after the
// time-out, and its logout from the silent server waits without end.)
TEST_F(TdsServerTest, LoginTimeoutEndsALoginToASilentServerWhenTheVersionIsNamed) {
    // The login has to be ended by the driver's own clock, as no answer ever arrives. The state
    // HYT00 tells the time-out from a refused connection, which gives 08001.
    server_.Control(R"({"cmd":"stall","mode":"silent"})");
    {
        Connection c;
        const Outcome open = c.Open(Conn() + "TDS_Version=7.4;", /*loginTimeout=*/1);
        EXPECT_EQ(open.rc, SQL_ERROR);
        EXPECT_TRUE(HasState(open.diags, "HYT00")) << Describe(open.diags);
    }
    // Switched off, the stall leaves new connections served as usual.
    server_.Control(R"({"cmd":"stall","mode":"off"})");
    Connection c;
    const Outcome open = c.Open(Conn() + "TDS_Version=7.4;", /*loginTimeout=*/15);
    EXPECT_TRUE(open.ok()) << Describe(open.diags);
}

TEST_F(TdsServerTest, ClosedPortRefusesAndReopenedPortServes) {
    server_.Control(R"({"cmd":"stop_listening"})");
    {
        Connection c;
        const Outcome open = c.Open(Conn(), /*loginTimeout=*/15);
        EXPECT_EQ(open.rc, SQL_ERROR);
        EXPECT_TRUE(HasState(open.diags, "08001")) << Describe(open.diags);
    }
    // The control channel has a port of its own, so it still answers while the TDS port is closed.
    EXPECT_FALSE(server_.State()["listening"].AsBool());
    server_.Control(R"({"cmd":"start_listening"})");
    Connection c;
    // Control is const and cannot change the stored port, so this string names the same port as
    // before and the server has to have reopened exactly that one.
    const Outcome open = c.Open(Conn());
    EXPECT_TRUE(open.ok()) << Describe(open.diags);
}

// Uses plain TEST because it needs two servers of its own instead of the fixture's one. Both know
// a login "wh" but with different passwords and databases, so a mix-up between them would show.
TEST(TdsTwoServers, EachLoopbackAddressServesItsOwnDatabases) {
    kt::TdsTestServer first("127.0.0.1");
    kt::TdsTestServer second("127.0.0.2");
    first.Start(R"({"logins": {"wh": "One_1"}, "databases": {"north": {}}})");
    second.Start(R"({"logins": {"wh": "Two_2"}, "databases": {"south": {}}})");

    Connection a;
    Connection b;
    ASSERT_TRUE(a.Open(ConnectionString(first, "north", "wh", "One_1")).ok());
    ASSERT_TRUE(b.Open(ConnectionString(second, "south", "wh", "Two_2")).ok());
    EXPECT_EQ(a.Run("select db_name()").rows, std::vector<Row>{{"north"}});
    EXPECT_EQ(b.Run("select db_name()").rows, std::vector<Row>{{"south"}});

    // Each server has its own logins and databases.
    Connection crossed;
    // The password is right for the second server, so the login passes and only the database is
    // wrong: 4060 and not 18456 is expected.
    const Outcome open = crossed.Open(ConnectionString(second, "north", "wh", "Two_2"));
    EXPECT_TRUE(HasDiag(open.diags, 4060, "\"north\"")) << Describe(open.diags);
    EXPECT_EQ(second.State()["login_log"][0]["host"].IsString(), true);
    // Still one entry, because the crossed login went to the second server.
    EXPECT_EQ(first.State()["app_names"]["wh"].Size(), 1u);
}

TEST_F(TdsServerTest, TwentyConcurrentLoginsAreServed) {
    constexpr int kClients = 20;
    std::latch allOpen(kClients);
    // Each thread writes only the slot of its own index and the main thread reads after the joins,
    // so no lock is needed. The threads record errors as text and leave the assertions to the main
    // thread.
    std::vector<std::string> errors(kClients);
    std::vector<std::string> spids(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        // i is captured by value, since the loop changes it while the threads run; the rest is
        // shared by reference and outlives them because of the joins below.
        threads.emplace_back([&, i] {
            Connection c;
            const Outcome open = c.Open(Conn("wh", "Pw_1", "wh1", "Kestrova#" + std::to_string(i)));
            if (!open.ok()) errors[i] = Describe(open.diags);
            // Counted down after a failed login too. The latch waits for all 20, so one thread
            // that left early would block the others for good.
            allOpen.count_down();
            allOpen.wait();  // every connection is open at the same time
            if (open.ok()) {
                const Outcome r = c.Run("select @@spid");
                if (r.ok() && r.rows.size() == 1 && r.rows[0][0])
                    spids[i] = *r.rows[0][0];
                else
                    errors[i] = "select failed: " + Describe(r.diags);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(errors[i], "") << "client " << i;
    // 20 different session ids show that the logins were separate sessions open together; the set
    // would be smaller if two were equal or one had stayed empty.
    EXPECT_EQ(std::set<std::string>(spids.begin(), spids.end()).size(),
              static_cast<std::size_t>(kClients));
    EXPECT_EQ(server_.State()["app_names"]["wh"].Size(), static_cast<std::size_t>(kClients));
}

// ---------------------------------------------------------------------------- procedure variants

// The barcode procedure as some warehouse databases have it: raising an error after its
// rows, or sending no result set at all. What the driver shows of each.
TEST_F(TdsServerTest, BarcodeProcedureVariantsReachTheClient) {
    // Adds three databases to the running state: one whose procedure raises an error after its
    // rows, one that raises it with no rows to list, and one that sends no result set.
    server_.Control(
        R"({"cmd":"merge","state":{"databases":{)"
        R"("err_rows":{"barcodes":[{"table":"T","barcode":"A 1"},{"table":"T","barcode":"B\t2"}],)"
        R"("barcode_error_after_rows":{"number":50000,"message":"条码表正被更正"}},)"
        R"("err_empty":{"barcodes":[{"table":"T","barcode":"OK"}],)"
        R"("barcode_error_after_rows":{"number":50001,"message":"nothing to do"}},)"
        R"("quiet":{"barcodes":[{"table":"T","barcode":"Q 1"}],"barcode_no_result_set":true}}}})");
    struct Case {
        const char* database;
        std::vector<Row> rows;
        SQLINTEGER errorAfterRows;  // 0: none
        const char* errorText;
    };
    const Case cases[] = {
        {"err_rows", {{"T", "A 1", "A1"}, {"T", "B\t2", "B2"}}, 50000, "条码表正被更正"},
        {"err_empty", {}, 50001, "nothing to do"},
        {"quiet", {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database);
        Connection conn;
        ASSERT_TRUE(conn.Open(Conn("wh", "Pw_1", c.database)).ok());
        // The order matters: the run with "0" changes nothing, so the run with "1" still finds the
        // same rows. The other way round the listing would be empty.
        for (const char* doUpdate : {"0", "1"}) {
            SCOPED_TRACE(doUpdate);
            const Outcome o = conn.RunToEnd(
                std::string("EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = ") +
                doUpdate);
            // Execution succeeds even in the error cases, because the error follows the result
            // set; it is moreRc that carries it.
            ASSERT_TRUE(o.ok()) << Describe(o.diags);
            EXPECT_EQ(o.rows, c.rows) << "rc " << o.rc << " " << Describe(o.diags);
            if (c.errorAfterRows) {
                // RunToEnd gathers the error in the same place whether it came with the fetch, as
                // for err_empty, or with SQLMoreResults, as for err_rows.
                EXPECT_EQ(o.moreRc, SQL_ERROR);
                EXPECT_TRUE(HasDiag(o.moreDiags, c.errorAfterRows, c.errorText))
                    << Describe(o.moreDiags);
            } else {
                EXPECT_EQ(o.moreRc, SQL_NO_DATA) << Describe(o.moreDiags);
            }
            // The connection goes on after the error.
            EXPECT_TRUE(conn.Run("SELECT 1").ok());
        }
    }
    // Without a result set the procedure still corrects.
    EXPECT_EQ(server_.State()["databases"]["quiet"]["barcodes"][0]["barcode"].AsString(), "Q1");
    EXPECT_TRUE(server_.State()["databases"]["quiet"]["barcode_no_result_set"].AsBool());
}

// ---------------------------------------------------------------------------- a stalled server

// A server that stops answering but keeps its sockets open (its process stopped): the
// query time-out ends the statement with HYT00 instead of a wait without end. What the
// connection is worth afterwards, once the server runs again, is recorded here.
TEST_F(TdsServerTest, QueryTimeoutEndsAStatementToAStalledServer) {
    const pid_t pid = static_cast<pid_t>(server_.State()["pid"].AsInt());
    // kill with 0 would signal the test's own process group and with a negative number other
    // groups, so the id is checked before it is used.
    ASSERT_GT(pid, 0);
    Connection c;
    ASSERT_TRUE(c.Open(Conn()).ok());
    // Shows that the connection and the time-out setting work while the server runs, so that the
    // failure below can only come from the stop.
    ASSERT_TRUE(c.RunToEnd("SELECT 1", 2).ok());

    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const Outcome stalled = c.RunToEnd("SELECT 2", 1);
    // Resumed before anything is checked: an ASSERT that fails returns from the test at once and
    // would leave the server stopped. RunToEnd contains no assertion, so this line is reached.
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(stalled.rc, SQL_ERROR);
    EXPECT_TRUE(HasState(stalled.diags, "HYT00")) << Describe(stalled.diags);
    // FreeTDS cancels the statement; the stopped server cannot acknowledge the cancel, so
    // the driver gives the connection up: it reports it dead, and every later statement
    // fails at once with 08S01, also after the server runs again.
    SQLUINTEGER dead = SQL_CD_FALSE;
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLGetConnectAttr(c.handle(), SQL_ATTR_CONNECTION_DEAD, &dead, SQL_IS_UINTEGER, nullptr)));
    EXPECT_EQ(dead, SQLUINTEGER(SQL_CD_TRUE));
    const Outcome after = c.RunToEnd("SELECT 3", 2);
    EXPECT_EQ(after.rc, SQL_ERROR);
    EXPECT_TRUE(HasState(after.diags, "08S01")) << Describe(after.diags);

    // A new connection to the server, running again, works.
    Connection fresh;
    // Logs in on a new handle, which shows that only the old connection was lost and the resumed
    // server still accepts logins.
    ASSERT_TRUE(fresh.Open(Conn()).ok());
    const Outcome again = fresh.RunToEnd("SELECT 4", 2);
    ASSERT_TRUE(again.ok()) << Describe(again.diags);
    EXPECT_EQ(again.rows, (std::vector<Row>{{"4"}}));
}

}  // namespace

int main(int argc, char** argv) {
    // Private home and ODBC configuration: nothing of the user's or the machine's is read.
    std::string base = (fs::temp_directory_path() / "kestrova-tds-smoke-XXXXXX").string();
    // mkdtemp replaces the X's inside base itself, so base names the new folder from here on.
    // Without a private folder no test is run.
    if (::mkdtemp(base.data()) == nullptr) return 2;
    for (const char* var :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(var, base.c_str(), 1);
    // Has to come before the first Connection, which creates the shared ODBC environment, and
    // before any test starts a thread, since changing the environment is not thread-safe.
    kt::PrepareOdbcEnvironment(base + "/odbc");

    ::testing::InitGoogleTest(&argc, argv);
    // The result is kept so that the folder can be removed before returning it.
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // change the result of the tests.
    fs::remove_all(base, ec);
    return rc;
}
