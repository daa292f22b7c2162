// The database layer without a server: named parameters, ODBC connection strings, the
// pass-through transaction and the errors of a connection without a transaction.
#include "sqldb_ex.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

// One row of the table below. The name becomes part of the test's name through the lambda at the
// end of INSTANTIATE_TEST_SUITE_P, so it must be unique and hold letters, digits and underscores
// only; GoogleTest refuses other names.
struct TParseCase {
    const char* name;
    const char* sql;
    // Switches more than the backslash. With true, a backslash inside quotes escapes the next
    // character and "#" opens a comment; with false both are plain text. The paired rows
    // "hash_comment_mysql" and "hash_is_text_elsewhere" pin the second effect.
    bool backslashEscapes;
    const char* text;
    // Each distinct name once, in the order and the spelling of its first appearance. "SELECT
    // :Abc, :aBC" gives the single name "Abc", because names are matched without regard to case.
    std::vector<QString> names;
    // One entry for each "?" in the text, from left to right: the index into names of the value
    // that belongs there. It is therefore as long as the number of markers, not the number of
    // names.
    std::vector<int> positions;
};

// GoogleTest prints the parameter of a failing test with this operator; without it the report
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const TParseCase& c) {
    return os << c.name;
}

class ParseSQLParamsTest : public ::testing::TestWithParam<TParseCase> {};

// Text is compared as bytes and the input is read as UTF-8, so a row also fails if anything
// outside the replaced names changes, such as a line end or a Chinese character. Names and
// positions are checked apart from it, since a right text can still bind the wrong values.
TEST_P(ParseSQLParamsTest, ReplacesParametersOutsideQuotesAndComments) {
    const TParseCase& c = GetParam();
    const TParsedSQL parsed = ParseSQLParams(QString::fromUtf8(c.sql), c.backslashEscapes);
    EXPECT_EQ(parsed.Text, std::string(c.text));
    EXPECT_EQ(parsed.Names, c.names);
    EXPECT_EQ(parsed.Positions, c.positions);
}

// Four names fill nine markers here. The condition uses cType, the INSERT uses cType, wh_name, s1
// and s2, and the UPDATE uses wh_name, s1, s2 and cType again, which gives the positions 0, 0, 1,
// 2, 3, 1, 2, 3, 0.
const char* const kPublishSql =
    "IF NOT EXISTS (SELECT * FROM UA_Setup WHERE cType=:cType)\r\nBEGIN\r\n  INSERT INTO "
    "UA_Setup(cType, nValue, "
    "cDescript, Value1, Value2) VALUES(:cType, 1, :wh_name, :s1, :s2)\r\nEND\r\nELSE\r\nBEGIN\r\n  "
    "UPDATE UA_Setup "
    "SET cDescript=:wh_name, Value1=:s1, Value2=:s2 WHERE cType=:cType\r\nEND";
// Differs from kPublishSql only where a name stood. Keep the two in step, the "\r\n" line ends
// included, because the comparison is exact.
const char* const kPublishText =
    "IF NOT EXISTS (SELECT * FROM UA_Setup WHERE cType=?)\r\nBEGIN\r\n  INSERT INTO "
    "UA_Setup(cType, nValue, "
    "cDescript, Value1, Value2) VALUES(?, 1, ?, ?, ?)\r\nEND\r\nELSE\r\nBEGIN\r\n  UPDATE UA_Setup "
    "SET cDescript=?, Value1=?, Value2=? WHERE cType=?\r\nEND";
// A long quoted pattern full of backslashes, brackets and braces. No backslash stands right before
// the closing quote, so even with backslash escapes on, the string ends after "$" and :n behind it
// is still found.
const char* const kRegexpSql =
    "SELECT *, srv_addr REGEXP "
    "'^((25[0-5])|(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\\.{3}((25[0-5])|"
    "(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\\0*$' AS srv_addr_is_ip FROM wh_conn WHERE "
    "wh_name = :n";
const char* const kRegexpText =
    "SELECT *, srv_addr REGEXP "
    "'^((25[0-5])|(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\\.{3}((25[0-5])|"
    "(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\\0*$' AS srv_addr_is_ip FROM wh_conn WHERE "
    "wh_name = ?";

// Several rows come in pairs that differ mainly in the flag. In 'a\' :x', :y with escapes on, the
// string runs to the quote after :x, so only :y is a parameter; with escapes off it ends right
// after the backslash and :x becomes one. Other rows hold colons that start no name: "::int", ":="
// and a colon at the very end stay as they are. An unterminated string reaches to the end of the
// statement, so a name inside it is not replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSQLParamsTest,
    ::testing::Values(
        TParseCase{"plain",
                   "SELECT file_ver FROM files_data WHERE file_name=:file_name and part_no=0",
                   true,
                   "SELECT file_ver FROM files_data WHERE file_name=? and part_no=0",
                   {"file_name"},
                   {0}},
        TParseCase{"insert_four",
                   "INSERT INTO files_data(file_name, part_no, file_ver, data) VALUES(:file_name, "
                   ":part_no, "
                   ":file_ver, :data)",
                   true,
                   "INSERT INTO files_data(file_name, part_no, file_ver, data) VALUES(?, ?, ?, ?)",
                   {"file_name", "part_no", "file_ver", "data"},
                   {0, 1, 2, 3}},
        TParseCase{"repeated_names",
                   kPublishSql,
                   false,
                   kPublishText,
                   {"cType", "wh_name", "s1", "s2"},
                   {0, 0, 1, 2, 3, 1, 2, 3, 0}},
        TParseCase{"names_ignore_case", "SELECT :Abc, :aBC", true, "SELECT ?, ?", {"Abc"}, {0, 0}},
        TParseCase{"single_quotes", "SELECT ':x', :y", true, "SELECT ':x', ?", {"y"}, {0}},
        TParseCase{
            "doubled_quote", "SELECT 'it''s :x', :y", false, "SELECT 'it''s :x', ?", {"y"}, {0}},
        TParseCase{"backslash_escape_mysql",
                   "SELECT 'a\\' :x', :y",
                   true,
                   "SELECT 'a\\' :x', ?",
                   {"y"},
                   {0}},
        TParseCase{
            "backslash_plain_elsewhere", "SELECT 'a\\' :x", false, "SELECT 'a\\' ?", {"x"}, {0}},
        TParseCase{
            "double_quotes", "SELECT \":x\" AS a, :y", true, "SELECT \":x\" AS a, ?", {"y"}, {0}},
        TParseCase{"backticks",
                   "SELECT `a:b` FROM t WHERE `ID`=:id",
                   true,
                   "SELECT `a:b` FROM t WHERE `ID`=?",
                   {"id"},
                   {0}},
        TParseCase{"brackets",
                   "EXECUTE [dbo].[x:y] @do_update = :f",
                   false,
                   "EXECUTE [dbo].[x:y] @do_update = ?",
                   {"f"},
                   {0}},
        TParseCase{"line_comment", "SELECT 1 -- :x\n+ :y", true, "SELECT 1 -- :x\n+ ?", {"y"}, {0}},
        TParseCase{
            "mysql_needs_space_after_dashes", "SELECT 5--:x", true, "SELECT 5--?", {"x"}, {0}},
        TParseCase{
            "hash_comment_mysql", "SELECT 1 # :x\n, :y", true, "SELECT 1 # :x\n, ?", {"y"}, {0}},
        TParseCase{"hash_is_text_elsewhere", "SELECT 1 # :x", false, "SELECT 1 # ?", {"x"}, {0}},
        TParseCase{"block_comment", "SELECT /* :x */ :y", true, "SELECT /* :x */ ?", {"y"}, {0}},
        TParseCase{"double_colon", "SELECT a::int, :y", false, "SELECT a::int, ?", {"y"}, {0}},
        TParseCase{"assignment", "SET @a:=1", true, "SET @a:=1", {}, {}},
        TParseCase{"colon_at_end", "SELECT :", true, "SELECT :", {}, {}},
        TParseCase{"no_parameters", "SET wait_timeout=300", true, "SET wait_timeout=300", {}, {}},
        TParseCase{"chinese_text_kept",
                   "SELECT '仓库:x' AS n, :y",
                   true,
                   "SELECT '仓库:x' AS n, ?",
                   {"y"},
                   {0}},
        TParseCase{"regexp_pattern", kRegexpSql, true, kRegexpText, {"n"}, {0}},
        TParseCase{"unterminated_string", "SELECT ':x", true, "SELECT ':x", {}, {}}),
    [](const ::testing::TestParamInfo<TParseCase>& p) { return std::string(p.param.name); });

using TBraceRule = TODBCConnection::TBraceRule;

// Values are braced. By the ODBC rule (Microsoft's driver) "}}" inside braces reads as "}";
// FreeTDS ends a braced value at the first "};" and takes "}" as it is.
TEST(ODBCConnectionString, QuotesEveryValueForTheDriver) {
    // The two expected forms differ only where the value holds a closing brace: "a}b" becomes
    // "{a}}b}" by doubling and "{a}b}" for FreeTDS. An opening brace is not doubled under either
    // rule, blanks at the ends are kept, and an empty value still gets its pair of braces.
    struct {
        const char* value;
        const char* doubled;
        const char* freeTds;
    } cases[] = {
        {"", "{}", "{}"},
        {"sa", "{sa}", "{sa}"},
        {"a;b=c", "{a;b=c}", "{a;b=c}"},
        {"{x", "{{x}", "{{x}"},
        {"仓库", "{仓库}", "{仓库}"},
        {" padded ", "{ padded }", "{ padded }"},
        {"a}b", "{a}}b}", "{a}b}"},
        {"}}", "{}}}}}", "{}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(TODBCConnection::QuoteValue(QString::fromUtf8(c.value), TBraceRule::Doubled),
                  QString::fromUtf8(c.doubled));
        EXPECT_EQ(TODBCConnection::QuoteValue(QString::fromUtf8(c.value), TBraceRule::FreeTDS),
                  QString::fromUtf8(c.freeTds));
    }
}

// The rule follows the driver, whatever the platform: the DRIVER keyword's value or the
// library the driver manager has registered for it.
TEST(ODBCConnectionString, TheBraceRuleIsTheDriversOwn) {
    // The same driver name, "SQL Server", gives different rules in different rows, so the name
    // alone does not decide: the library file does when it is known. With no file the driver text
    // itself is looked at, and if that does not point to FreeTDS either, the rule is Doubled.
    struct {
        const char* name;
        const char* driver;
        // Empty when no library is registered for the name. Both Unix and Windows paths occur,
        // whatever system the test runs on, so the file name must be recognised with either kind
        // of separator and with a suffix such as "-0".
        const char* driverFile;
        TBraceRule rule;
    } cases[] = {
        {"FreeTDS registered as SQL Server", "SQL Server",
         "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", TBraceRule::FreeTDS},
        {"FreeTDS on Windows", "SQL Server", "C:\\msys64\\ucrt64\\bin\\libtdsodbc-0.dll",
         TBraceRule::FreeTDS},
        {"Microsoft's SQL Server driver", "SQL Server", "C:\\Windows\\system32\\SQLSRV32.dll",
         TBraceRule::Doubled},
        {"Microsoft's driver on Linux", "ODBC Driver 18 for SQL Server",
         "/opt/microsoft/msodbcsql18/lib64/libmsodbcsql-18.3.so.2.1", TBraceRule::Doubled},
        {"the library's path as the driver", "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "",
         TBraceRule::FreeTDS},
        {"the usual FreeTDS entry", "FreeTDS", "", TBraceRule::FreeTDS},
        {"a name the driver manager does not know", "SQL Server", "", TBraceRule::Doubled},
        {"no driver", "", "", TBraceRule::Doubled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both texts are passed in, so the result does not depend on the drivers installed on the
        // machine.
        EXPECT_EQ(TODBCConnection::BraceRuleOf(QString::fromUtf8(c.driver),
                                               QString::fromUtf8(c.driverFile)),
                  c.rule);
    }
}

TEST(ODBCConnectionString, CombinesDriverUserPasswordAndParametersInOrder) {
    TODBCConnection conn;
    conn.Driver = QStringLiteral("SQL Server");
    conn.UserName = QStringLiteral("sa");
    conn.Password = QStringLiteral("p;w}d{x");
    // Two of these lines do not go out as written: ApplicationName appears under the key APP, and
    // Autocommit does not appear in the string at all. The other two keep their names and their
    // order and get braces around their values.
    conn.Params =
        QStringList{QStringLiteral("Server=10.0.0.5,1433"), QStringLiteral("Database=成品仓"),
                    QStringLiteral("ApplicationName=Kestrova#"), QStringLiteral("Autocommit=True")};
    // FreeTDS is told the TDS version: without it, a login that runs into the login
    // time-out falls back to the Sybase protocol and hangs.
    for (const auto& [rule, password, version] :
         {std::tuple{TBraceRule::Doubled, QStringLiteral("{p;w}}d{x}"), QString()},
          std::tuple{TBraceRule::FreeTDS, QStringLiteral("{p;w}d{x}"),
                     QStringLiteral("TDS_Version=7.4;")}}) {
        SCOPED_TRACE(int(rule));
        // The closing brace in the password shows the rule at work: it is doubled for Doubled and
        // left alone for FreeTDS, where "}d" does not end the value because no semicolon follows
        // it. The version key comes last and is the only one without braces.
        EXPECT_EQ(conn.ConnectionString(rule),
                  QStringLiteral("DRIVER={SQL Server};UID={sa};PWD=") + password +
                      QStringLiteral(";Server={10.0.0.5,1433};Database={成品仓};APP={Kestrova#};") +
                      version);
    }
}

TEST(ODBCConnectionString, APasswordCannotAddKeys) {
    TODBCConnection conn;
    conn.Driver = QStringLiteral("SQL Server");
    // The text tries to close its own braces and open a new key. Doubling turns its "}" into "}}",
    // so a driver using that rule reads on to the last brace of the string and sees one long
    // password.
    conn.Password = QStringLiteral("x};DRIVER={Other");
    const QString s = conn.ConnectionString(TBraceRule::Doubled);
    // No UID key appears, because the user name was left empty.
    EXPECT_EQ(s, QStringLiteral("DRIVER={SQL Server};PWD={x}};DRIVER={Other};"));
    EXPECT_EQ(s.count(QStringLiteral("DRIVER=")), 2);  // the second one is inside the braces
    // FreeTDS would end the password at "};" and read DRIVER as a key of its own.
    EXPECT_THROW(conn.ConnectionString(TBraceRule::FreeTDS), EDatabaseError);
}

TEST(ODBCConnectionString, RefusesAParameterNameThatWouldBreakTheString) {
    // Names go out without braces, unlike values, so a semicolon, a brace or a blank in a name
    // cannot be quoted away. The connection throws instead of building a string that would be read
    // differently.
    for (const char* line : {"Bad;Key=1", "A{b=1", "Two words=1"}) {
        SCOPED_TRACE(line);
        TODBCConnection conn;
        conn.Params = QStringList{QString::fromUtf8(line)};
        EXPECT_THROW(conn.ConnectionString(), EDatabaseError);
    }
}

TEST(ODBCConnection, ALoginThatFailsIsALayerErrorAndLeavesItClosed) {
    TODBCConnection conn;
    // A driver that is not installed makes the login fail before any server is involved, so the
    // test runs without one.
    conn.Driver = QStringLiteral("No Such Driver For Kestrova");
    conn.Password = QStringLiteral("secret-password");
    try {
        conn.Open();
        FAIL() << "opened";
    } catch (const EDatabaseError& e) {
        EXPECT_FALSE(e.message().isEmpty());
        // Error texts end up in logs and on screens, so the connection string with its password
        // must not be part of them.
        EXPECT_FALSE(e.message().contains(QStringLiteral("secret-password")));
    }
    EXPECT_FALSE(conn.Connected());
}

// ---- the pass-through transaction ------------------------------------------------------

TEST(FakeTransaction, OnlyItsOwnFlagChanges) {
    struct {
        const char* name;
        bool before;
        // A plain function pointer is enough, since none of the lambdas captures anything; each
        // gets the transaction as its argument.
        void (*operation)(TFakeTransaction&);
        bool after;
    } cases[] = {
        {"start inactive", false, [](TFakeTransaction& t) { t.StartTransaction(); }, true},
        {"start active", true, [](TFakeTransaction& t) { t.StartTransaction(); }, true},
        {"commit active", true, [](TFakeTransaction& t) { t.Commit(); }, false},
        {"commit inactive", false, [](TFakeTransaction& t) { t.Commit(); }, false},
        {"rollback active", true, [](TFakeTransaction& t) { t.Rollback(); }, false},
        {"rollback inactive", false, [](TFakeTransaction& t) { t.Rollback(); }, false},
        {"end active", true, [](TFakeTransaction& t) { t.EndTransaction(); }, false},
        {"commit retaining active", true, [](TFakeTransaction& t) { t.CommitRetaining(); }, true},
        {"commit retaining inactive", false, [](TFakeTransaction& t) { t.CommitRetaining(); },
         false},
        {"rollback retaining active", true, [](TFakeTransaction& t) { t.RollbackRetaining(); },
         true},
        {"rollback retaining inactive", false, [](TFakeTransaction& t) { t.RollbackRetaining(); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Owned by a connection that is never opened: nothing may reach it.
        TODBCConnection conn;
        std::vector<TDBEventType> events;
        // With all bits set no kind of event is filtered out, so an empty list afterwards means
        // that none was raised, not that one was hidden.
        conn.LogEvents = ~0u;
        conn.OnLog = [&](TSQLConnection*, TDBEventType e, const QString&) { events.push_back(e); };
        auto* t = new TFakeTransaction(&conn);
        conn.SetTransaction(t);
        // A new transaction is inactive, so only rows that begin active need this step. Starting
        // twice is allowed here, as "start active" shows, while a real transaction throws on the
        // second start.
        if (c.before) t->StartTransaction();
        EXPECT_NO_THROW(c.operation(*t));
        EXPECT_EQ(t->Active(), c.after);
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(conn.Connected());
    }
}

// The calls go to the connection, not to the transaction, yet only the transaction's flag changes.
// The connection stays closed throughout, so any attempt to reach a server would throw and fail
// the test.
TEST(FakeTransaction, TheUnitOfWorkRunsThroughTheConnectionWithoutReachingIt) {
    TODBCConnection conn;
    auto* t = new TFakeTransaction(&conn);
    conn.SetTransaction(t);
    conn.StartTransaction();
    EXPECT_TRUE(t->Active());
    CommitConn(&conn);
    EXPECT_FALSE(t->Active());
}

// Starting and committing both report the missing transaction with the same text. FAIL() leaves
// the test by returning, not by throwing, so the handler below it does not swallow that failure.
TEST(Transactions, WithoutATransactionTheConnectionRefuses) {
    TODBCConnection conn;
    try {
        conn.StartTransaction();
        FAIL() << "started";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Transaction of connection not set"));
    }
    try {
        CommitConn(&conn);
        FAIL() << "committed";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Transaction of connection not set"));
    }
}

TEST(Transactions, ARealTransactionNeedsAnOpenConnection) {
    TMySQL56Connection conn;
    TSQLTransaction t;
    conn.SetTransaction(&t);
    // SetTransaction links both ways: the transaction was made without an owner and still knows
    // its connection afterwards.
    EXPECT_EQ(t.Database(), &conn);
    EXPECT_THROW(conn.StartTransaction(), EDatabaseError);
    // A start that throws must not leave the flag set, or a later commit would be sent for a
    // transaction that does not exist.
    EXPECT_FALSE(t.Active());
}

TEST(Queries, AQueryOwnedByAConnectionGoesWithIt) {
    auto* conn = new TODBCConnection();
    // Kept as a raw pointer on purpose. A unique_ptr in this place would free the query a second
    // time after the connection had done so.
    TSQLQuery* q = NewQuery(conn);
    q->SetSQL(QStringLiteral("SELECT :a"));
    EXPECT_EQ(q->Database(), conn);
    // The count is right although the connection was never opened, so the names are taken from the
    // text by SetSQL itself and not asked from a server.
    EXPECT_EQ(q->ParamCount(), 1);
    delete conn;  // frees the query too (ASan reports a leak or a double free otherwise)
}

TEST(Queries, ParametersKeepTheirValuesWhenTheStatementChanges) {
    TODBCConnection conn;
    std::unique_ptr<TSQLQuery> q(NewQuery(&conn));
    q->SetSQL(QStringLiteral("DELETE FROM files_data WHERE file_name=:file_name"));
    q->ParamByName(QStringLiteral("file_name")).SetString(QStringLiteral("a.zip"));
    // The new statement names file_name in capitals and as its second parameter. The value set
    // before must follow the name, not the spelling or the place, while part_no is new and starts
    // as null.
    q->SetSQL(QStringLiteral("SELECT :part_no, :FILE_NAME"));
    ASSERT_EQ(q->ParamCount(), 2);
    EXPECT_TRUE(q->ParamByName(QStringLiteral("part_no")).IsNull());
    EXPECT_EQ(q->ParamByName(QStringLiteral("file_name")).Data(), "a.zip");
    EXPECT_THROW(q->ParamByName(QStringLiteral("missing")), EDatabaseError);
}

TEST(Queries, RunningOnAClosedConnectionIsAnError) {
    TODBCConnection conn;
    auto* t = new TFakeTransaction(&conn);
    conn.SetTransaction(t);
    std::unique_ptr<TSQLQuery> q(NewQuery(&conn));
    q->SetSQL(QStringLiteral("SELECT 1"));
    // Open and ExecSQL must both throw, and the failed query must look like one that was never
    // opened: inactive and empty.
    EXPECT_THROW(q->Open(), EDatabaseError);
    EXPECT_THROW(q->ExecSQL(), EDatabaseError);
    EXPECT_FALSE(q->Active());
    EXPECT_TRUE(q->IsEmpty());
}

}  // namespace
