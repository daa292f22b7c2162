// The database layer against the real MariaDB server, through the client library the
// program carries, as qvxadm.
#include "mysql_test_util.h"

#include "test_env.h"

#include <gtest/gtest.h>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <chrono>
#include <climits>
#include <csignal>
#include <thread>

using MysqlTest::NewMasterConnection;

namespace {

// GoogleTest takes ownership of the environment and deletes it, so nothing here may. The
// initialiser of this variable registers it before main() runs, which puts its set-up ahead of the
// first test; the pointer itself is not used again.
const auto* const g_library =
    ::testing::AddGlobalTestEnvironment(new MysqlTest::TClientLibraryEnvironment);

class MysqlLayer : public ::testing::Test {
protected:
    // Each test gets a connection of its own, already open, so session settings and leftover
    // transactions do not pass from one test to the next. If opening throws, the assertion fails
    // the set-up and GoogleTest skips the test's body.
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        Conn = NewMasterConnection();
        ASSERT_NO_THROW(Conn->Open());
    }

    // Opens "SELECT ..." in its own unit of work and hands the open query to `check`.
    void SelectOne(const QString& sql, const std::function<void(TSQLQuery&)>& bind,
                   const std::function<void(TSQLQuery&)>& check) {
        Conn->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
        q->SetSQL(sql);
        // Runs after SetSQL, because parameters exist only once the text is known, and before
        // Open, because the flags and values set here must be in place when the statement is sent.
        // An empty function is allowed for both callbacks.
        if (bind) bind(*q);
        q->Open();
        if (check) check(*q);
        // The query goes before the commit, so the transaction ends with no result still open.
        // Anything `check` wants to keep must be copied out before it returns.
        q.reset();
        CommitConn(Conn.get());
    }

    // Runs a statement without values in its own unit of work.
    void Exec(const QString& sql) {
        // The same shape as SelectOne, but for statements that return no rows; Open throws on
        // those.
        Conn->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
        q->SetSQL(sql);
        q->ExecSQL();
        q.reset();
        CommitConn(Conn.get());
    }

    std::unique_ptr<TMySQL56Connection> Conn;
};

TEST(MysqlConnection, EventKindsKeepTheirOrderOfValue) {
    const TDBEventType kinds[] = {detCustom, detPrepare,  detExecute,    detFetch,
                                  detCommit, detRollBack, detParamValue, detActualSQL};
    // Position in the array is the expected number, from detCustom at 0 to detActualSQL at 7. A
    // kind inserted in the middle would shift those after it and fail here.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(int(kinds[i]), i);
}

TEST(MysqlConnection, ConnectAndDisconnectRaiseTheirEventsWhileOpen) {
    REQUIRE_MASTER_SERVER();
    auto conn = NewMasterConnection();
    // Each entry records both the event and the state seen inside it. The exact comparison at the
    // end therefore proves two things: both events run while the connection is open, and the
    // second Open and the second close raise nothing.
    std::vector<std::string> seen;
    conn->AfterConnect = [&](TSQLConnection* c) {
        seen.push_back(c->Connected() ? "after:open" : "after:closed");
    };
    conn->BeforeDisconnect = [&](TSQLConnection* c) {
        seen.push_back(c->Connected() ? "before:open" : "before:closed");
    };
    conn->SetConnected(true);
    EXPECT_TRUE(conn->Connected());
    EXPECT_NE(conn->ServerThreadId(), 0u);
    conn->Open();  // already open: nothing happens
    conn->SetConnected(false);
    conn->Close();  // already closed: nothing happens
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(seen, (std::vector<std::string>{"after:open", "before:open"}));
}

TEST(MysqlConnection, CloseSafelyDropsAConnectionWhoseCloseFails) {
    REQUIRE_MASTER_SERVER();
    auto conn = NewMasterConnection();
    conn->Open();
    int calls = 0;
    conn->BeforeDisconnect = [&](TSQLConnection*) {
        ++calls;
        // Stands for any close that fails part-way. It is thrown on each call, so the connection
        // cannot get past it by trying again.
        throw EDatabaseError(QStringLiteral("refused"));
    };
    EXPECT_THROW(conn->Close(), EDatabaseError);
    EXPECT_TRUE(conn->Connected());  // a failed normal close leaves it open
    conn->CloseSafely();
    EXPECT_FALSE(conn->Connected());
    // Close accounts for one call and CloseSafely for two: its first attempt fails like the normal
    // one, then the forced close raises the event again.
    EXPECT_EQ(calls, 3);  // the forced close still raises the event, and ignores its error
    conn->CloseSafely();  // closed already: nothing happens
    EXPECT_EQ(calls, 3);
}

TEST(MysqlConnection, AWrongPasswordLeavesItClosedWithTheServersError) {
    REQUIRE_MASTER_SERVER();
    auto conn = NewMasterConnection();
    conn->Password = QStringLiteral("not-the-password-7731");
    bool afterConnect = false;
    // Set before Open so that an event raised too early, before the server has accepted the login,
    // would be caught.
    conn->AfterConnect = [&](TSQLConnection*) { afterConnect = true; };
    try {
        conn->Open();
        FAIL() << "connected with a wrong password";
    } catch (const EDatabaseError& e) {
        // The server's own number must come through the layer unchanged, so that callers can tell
        // a refused login from other failures.
        EXPECT_EQ(e.ErrorCode(), 1045);  // access denied
        EXPECT_FALSE(e.message().contains(QStringLiteral("not-the-password-7731")));
    }
    EXPECT_FALSE(conn->Connected());
    EXPECT_FALSE(afterConnect);
}

TEST(MysqlConnection, ANoOneListeningPortFailsAtOnce) {
    // This test does not ask for the master server, since the port is chosen so that nothing
    // answers on it.
    const int port = MysqlTest::UnusedLocalPort();
    auto conn = NewMasterConnection();
    conn->SetPort(port);
    EXPECT_THROW(conn->Open(), EDatabaseError);
    EXPECT_FALSE(conn->Connected());
}

TEST(MysqlConnection, PortLivesInTheParameters) {
    TMySQL56Connection conn;
    conn.Params =
        QStringList{QStringLiteral("Port=33066"), QStringLiteral("MYSQL_OPT_RECONNECT=true")};
    EXPECT_EQ(conn.Port(), 33066);
    // SetPort rewrites the existing "Port=" line in its place and leaves the other lines alone.
    // Adding a second line instead would make the comparison below fail.
    conn.SetPort(3306);
    EXPECT_EQ(conn.Params, (QStringList{QStringLiteral("Port=3306"),
                                        QStringLiteral("MYSQL_OPT_RECONNECT=true")}));
    // Parameter names are looked up without regard to case: the line was written in capitals and
    // is found in small letters.
    EXPECT_EQ(conn.ParamValue(QStringLiteral("mysql_opt_reconnect")), QStringLiteral("true"));
}

TEST(MysqlConnection, OpenedOnOneThreadUsedOnAnother) {
    REQUIRE_MASTER_SERVER();
    auto conn = NewMasterConnection();
    std::string error;
    // The handler has to be inside the thread, because an exception that leaves a std::thread's
    // function ends the whole program. The text is handed over through `error`, which is read only
    // after join().
    std::thread worker([&] {
        try {
            conn->Open();
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The client library keeps data for each thread that uses it, and this releases the
        // worker's share. It must run on that thread, as its last use of the library, and on the
        // error path too, which is why it stands after the handler.
        TMySQL56Connection::ThreadEnd();
    });
    worker.join();
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(conn->Connected());
    conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(conn.get()));
    q->SetSQL(QStringLiteral("SELECT CONNECTION_ID()"));
    q->Open();
    // The session that answers here is the one the worker opened, so the connection was carried
    // over and not silently made anew.
    EXPECT_EQ(std::uint64_t(q->Fields(0).AsLargeInt()), conn->ServerThreadId());
    q.reset();
    CommitConn(conn.get());
}

// Each round runs two units: a query with one parameter that commits, then a statement without
// values that rolls back. With everything on, that makes six events and then four; the second unit
// has no detParamValue because it binds nothing and no detFetch because it returns no rows.
TEST_F(MysqlLayer, LogEventsComeInTheOrderOfAUnitOfWork) {
    struct {
        const char* name;
        // A set of bits, one for each kind, built with DBEvent. 0 turns the log off and ~0u lets
        // all kinds through; the middle row leaves out the kinds for values, actual text and
        // fetches.
        TDBEventTypes filter;
        std::vector<TDBEventType> expected;
    } cases[] = {
        {"everything",
         ~0u,
         {detPrepare, detParamValue, detActualSQL, detExecute, detFetch, detCommit, detPrepare,
          detActualSQL, detExecute, detRollBack}},
        {"the master connection's kinds",
         DBEvent(detCustom) | DBEvent(detPrepare) | DBEvent(detExecute) | DBEvent(detCommit) |
             DBEvent(detRollBack),
         {detPrepare, detExecute, detCommit, detPrepare, detExecute, detRollBack}},
        {"none", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TDBEventType> events;
        Conn->LogEvents = c.filter;
        Conn->OnLog = [&](TSQLConnection* sender, TDBEventType e, const QString&) {
            EXPECT_EQ(sender, Conn.get());
            events.push_back(e);
        };
        Conn->StartTransaction();
        {
            // The inner block frees the query before the commit that follows it, as SelectOne does
            // with reset().
            std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
            q->SetSQL(QStringLiteral("SELECT :a"));
            q->ParamByName(QStringLiteral("a")).SetInteger(1);
            q->Open();
        }
        CommitConn(Conn.get());
        Conn->StartTransaction();
        {
            std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
            q->SetSQL(QStringLiteral("SET @kestrova_x = 1"));
            q->ExecSQL();
        }
        Conn->Transaction()->Rollback();
        EXPECT_EQ(events, c.expected);
    }
}

TEST_F(MysqlLayer, AnExplicitTransactionMustBeStartedFirst) {
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->SetSQL(QStringLiteral("SELECT 1"));
    // Both ways of running a statement are tried with the same query, so a refused run must also
    // leave the query fit for another attempt; the Open after the real start below uses it once
    // more.
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "open" : "execute");
        try {
            if (open) {
                q->Open();
            } else {
                q->ExecSQL();
            }
            FAIL() << "ran without a transaction";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("Transaction not active"));
        }
        // The refusal must not start a transaction as a side effect, or the next attempt would
        // pass.
        EXPECT_FALSE(Conn->Transaction()->Active());
    }
    Conn->StartTransaction();
    EXPECT_THROW(Conn->StartTransaction(), EDatabaseError);  // one at a time
    // The refused second start leaves the first transaction running, so the caller can still
    // finish it.
    EXPECT_TRUE(Conn->Transaction()->Active());
    q->Open();
    EXPECT_EQ(q->Fields(0).AsInteger(), 1);
    q->Close();
    CommitConn(Conn.get());
    EXPECT_FALSE(Conn->Transaction()->Active());
}

TEST_F(MysqlLayer, WithoutExplicitStartAQueryStartsTheTransaction) {
    // Clearing the options drops the demand for an explicit start. Open then begins the
    // transaction itself, but ending it is still up to the caller, so the commit at the end stays
    // necessary.
    Conn->Transaction()->Options = 0;
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->SetSQL(QStringLiteral("SELECT 2"));
    q->Open();
    EXPECT_TRUE(Conn->Transaction()->Active());
    q.reset();
    CommitConn(Conn.get());
}

// One value on its way to the server and back: `set` puts it into the parameter, `check` looks at
// the field that returns. They are std::function and not plain pointers because several rows
// capture the texts and byte arrays of the test.
struct TValueCase {
    const char* name;
    std::function<void(TParam&)> set;
    std::function<void(const TField&)> check;
};

TEST_F(MysqlLayer, ParametersComeBackAsTheyWereBound) {
    const QString chinese = QStringLiteral("成品仓库：第一仓");
    // Holds characters that mean something in SQL: both quotes, a backslash, a comment opener, a
    // name with a colon and a question mark. Bound as a value, none of them may act.
    const QString tricky = QStringLiteral("O'Brien \\ \" ; -- /* :x */ ?");
    // The length is given because otherwise the text would end at the zero byte. The value has
    // three characters, and losing the last two in transit would show.
    const QString withNul = QString::fromUtf8("a\0b", 3);
    QByteArray allBytes;
    // Includes zero, both quotes, the backslash and bytes that are not valid UTF-8, so any
    // conversion to text on the way would change the value.
    for (int i = 0; i < 256; ++i) allBytes.append(char(i));
    const QByteArray part = MysqlTest::Pattern(65535);
    const QByteArray large = MysqlTest::Pattern(1 << 20, 3);

    // Empty and null are kept apart. SetString with an empty QString and SetBlobData with length 0
    // come back as not null, while Clear() and a parameter left alone come back as null. A null
    // field still reads without an error, as empty text, 0 or false.
    const std::vector<TValueCase> cases = {
        {"empty text", [](TParam& p) { p.SetString(QString()); },
         [](const TField& f) {
             EXPECT_FALSE(f.IsNull());
             EXPECT_EQ(f.AsString(), QString());
         }},
        {"quotes and comment marks", [&](TParam& p) { p.SetString(tricky); },
         [&](const TField& f) { EXPECT_EQ(f.AsString(), tricky); }},
        {"chinese", [&](TParam& p) { p.SetString(chinese); },
         [&](const TField& f) { EXPECT_EQ(f.AsString(), chinese); }},
        {"embedded nul", [&](TParam& p) { p.SetString(withNul); },
         [&](const TField& f) { EXPECT_EQ(f.AsString(), withNul); }},
        {"zero", [](TParam& p) { p.SetInteger(0); },
         [](const TField& f) { EXPECT_EQ(f.AsLargeInt(), 0); }},
        {"minus one", [](TParam& p) { p.SetInteger(-1); },
         [](const TField& f) { EXPECT_EQ(f.AsLargeInt(), -1); }},
        {"beyond 32 bits", [](TParam& p) { p.SetInteger(4294967296LL); },
         [](const TField& f) { EXPECT_EQ(f.AsLargeInt(), 4294967296LL); }},
        {"int64 max", [](TParam& p) { p.SetInteger(LLONG_MAX); },
         [](const TField& f) { EXPECT_EQ(f.AsLargeInt(), LLONG_MAX); }},
        {"int64 min", [](TParam& p) { p.SetInteger(LLONG_MIN); },
         [](const TField& f) { EXPECT_EQ(f.AsLargeInt(), LLONG_MIN); }},
        {"null", [](TParam& p) { p.Clear(); },
         [](const TField& f) {
             EXPECT_TRUE(f.IsNull());
             EXPECT_EQ(f.AsString(), QString());
             EXPECT_EQ(f.AsLargeInt(), 0);
             EXPECT_FALSE(f.AsBoolean());
             EXPECT_EQ(f.DataSize(), 0);
         }},
        {"never set is null", [](TParam&) {}, [](const TField& f) { EXPECT_TRUE(f.IsNull()); }},
        {"every byte value", [&](TParam& p) { p.SetBytes(allBytes); },
         [&](const TField& f) { EXPECT_EQ(f.AsBytes(), allBytes); }},
        {"no bytes", [](TParam& p) { p.SetBlobData("", 0); },
         [](const TField& f) {
             EXPECT_FALSE(f.IsNull());
             EXPECT_EQ(f.DataSize(), 0);
         }},
        {"one part", [&](TParam& p) { p.SetBytes(part); },
         [&](const TField& f) { EXPECT_EQ(f.AsBytes(), part); }},
        {"one mebibyte", [&](TParam& p) { p.SetBytes(large); },
         [&](const TField& f) { EXPECT_EQ(f.AsBytes(), large); }},
    };
    // Each of the 15 values is sent in each of the four modes, 60 round trips in all. The modes
    // take different paths, prepared or as text and stored or row by row, and the caller must not
    // be able to tell them apart by the values.
    const struct {
        const char* name;
        bool uniDirectional;
        bool direct;  // sent with its values in one request, not prepared
    } modes[] = {{" (buffered)", false, false},
                 {" (forward-only)", true, false},
                 {" (direct, buffered)", false, true},
                 {" (direct, forward-only)", true, true}};
    for (const auto& mode : modes) {
        for (const TValueCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + mode.name);
            SelectOne(
                QStringLiteral("SELECT :v AS v"),
                [&](TSQLQuery& q) {
                    q.UniDirectional = mode.uniDirectional;
                    q.Direct = mode.direct;
                    c.set(q.ParamByName(QStringLiteral("v")));
                },
                [&](TSQLQuery& q) {
                    ASSERT_FALSE(q.IsEmpty());
                    // Asks for "V" although the column is named "v": field names are matched
                    // without regard to case, like parameter names.
                    c.check(q.FieldByName(QStringLiteral("V")));
                });
        }
    }
}

// A direct statement saves the prepare's round trip: its values go into its text, each
// escaped by the client library for the connection's character set and the server's
// quoting mode, in the place of its markers and nowhere else.
TEST_F(MysqlLayer, ADirectStatementIsSentWithoutAPrepareAndKeepsEveryValue) {
    const QString tricky = QStringLiteral("O'Brien \\' \\ \" ; -- /* :v */ ? 成品");
    QByteArray allBytes;
    for (int i = 0; i < 256; ++i) allBytes.append(char(i));
    // Statements this connection has prepared, read by a direct statement, which prepares none.
    auto prepared = [&] {
        std::int64_t count = -1;
        SelectOne(
            QStringLiteral("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'"),
            [](TSQLQuery& q) { q.Direct = true; },
            [&](TSQLQuery& q) { count = q.Fields(1).AsLargeInt(); });
        return count;
    };
    const struct {
        const char* name;
        // Put into the SET statement as it stands, so the word DEFAULT has no quotes and a mode
        // name brings its own.
        const char* sqlMode;
        bool direct;
        // How far the session's prepare counter may move during the one SELECT of the row: 1 when
        // the statement is prepared, 0 when it is sent directly.
        std::int64_t prepares;
    } cases[] = {
        {"prepared", "DEFAULT", false, 1},
        {"direct", "DEFAULT", true, 0},
        {"direct, quotes doubled instead of backslashes", "'NO_BACKSLASH_ESCAPES'", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exec(QStringLiteral("SET SESSION sql_mode = %1").arg(QLatin1String(c.sqlMode)));
        // Read after the mode was set, because that statement is not marked direct and may move
        // the counter itself.
        const std::int64_t before = prepared();
        // Two literals look like a marker and a name and must come back unchanged. "-:n" is bound
        // to -5 and must give 5, so the value's own sign must not be misread together with the
        // minus before it. :nothing is left unset and must arrive as NULL.
        SelectOne(
            QStringLiteral("SELECT '?' AS mark, ':v' AS name, :v AS v, -:n AS minus, :b AS b, "
                           ":nothing AS nothing"),
            [&](TSQLQuery& q) {
                q.Direct = c.direct;
                // Forward-only, so the check below has to step past the single row with Next()
                // before Eof() is true.
                q.UniDirectional = true;
                q.ParamByName(QStringLiteral("v")).SetString(tricky);
                q.ParamByName(QStringLiteral("n")).SetInteger(-5);
                q.ParamByName(QStringLiteral("b")).SetBytes(allBytes);
            },
            [&](TSQLQuery& q) {
                ASSERT_FALSE(q.Eof());
                EXPECT_EQ(q.FieldByName(QStringLiteral("mark")).AsString(), QStringLiteral("?"));
                EXPECT_EQ(q.FieldByName(QStringLiteral("name")).AsString(), QStringLiteral(":v"));
                EXPECT_EQ(q.FieldByName(QStringLiteral("v")).AsString(), tricky);
                EXPECT_EQ(q.FieldByName(QStringLiteral("minus")).AsLargeInt(), 5);
                EXPECT_EQ(q.FieldByName(QStringLiteral("b")).AsBytes(), allBytes);
                EXPECT_TRUE(q.FieldByName(QStringLiteral("nothing")).IsNull());
                q.Next();
                EXPECT_TRUE(q.Eof());
            });
        EXPECT_EQ(prepared() - before, c.prepares);
    }
    Exec(QStringLiteral("SET SESSION sql_mode = DEFAULT"));
}

// One row of server types, each read the way callers read them. Dates arrive as text in the
// server's format, 1.5 keeps its fraction as text and loses it as an integer, giving 1, and a
// comparison or REGEXP arrives as a number that AsBoolean accepts.
TEST_F(MysqlLayer, ServerTypesReadAsTextAndNumbers) {
    SelectOne(
        QStringLiteral(
            "SELECT CAST('2024-01-02' AS DATE) AS d, CAST('2024-01-02 03:04:05' AS DATETIME) AS "
            "dt, "
            "1.5 AS dec_value, 12345678901234 AS big, '10.0.0.1' REGEXP '^[0-9.]+$' AS is_ip, "
            "SUM(LENGTH('abc')) AS total, CURDATE() = DATE(NOW()) AS today"),
        nullptr, [](TSQLQuery& q) {
            EXPECT_EQ(q.FieldCount(), 7);
            EXPECT_EQ(q.FieldByName(QStringLiteral("d")).AsString(), QStringLiteral("2024-01-02"));
            EXPECT_EQ(q.FieldByName(QStringLiteral("dt")).AsString(),
                      QStringLiteral("2024-01-02 03:04:05"));
            EXPECT_EQ(q.FieldByName(QStringLiteral("dec_value")).AsString(), QStringLiteral("1.5"));
            EXPECT_EQ(q.FieldByName(QStringLiteral("dec_value")).AsLargeInt(), 1);
            // Larger than 32 bits can hold, so a conversion through int would show here.
            EXPECT_EQ(q.FieldByName(QStringLiteral("big")).AsLargeInt(), 12345678901234LL);
            EXPECT_TRUE(q.FieldByName(QStringLiteral("is_ip")).AsBoolean());
            EXPECT_EQ(q.FieldByName(QStringLiteral("total")).AsLargeInt(), 3);
            EXPECT_TRUE(q.FieldByName(QStringLiteral("today")).AsBoolean());
            EXPECT_EQ(q.Fields(0).FieldName(), QStringLiteral("d"));
        });
}

TEST_F(MysqlLayer, AMissingFieldOrATextThatIsNoNumberIsAnError) {
    SelectOne(QStringLiteral("SELECT 'abc' AS word"), nullptr, [](TSQLQuery& q) {
        // FindField answers a missing name with a null pointer and FieldByName with an error that
        // names the field. Use the first where a column may be absent and the second where its
        // absence is a mistake.
        EXPECT_EQ(q.FindField(QStringLiteral("nope")), nullptr);
        try {
            q.FieldByName(QStringLiteral("nope"));
            FAIL() << "found a missing field";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("nope")));
        }
        // The result has one column, so 0 is the only valid index and 1 is already past the end.
        EXPECT_THROW(q.Fields(1), EDatabaseError);
        // Text that is no number throws here, unlike NULL, which reads as 0. A wrong column is
        // thus noticed instead of counting as zero.
        EXPECT_THROW(q.FieldByName(QStringLiteral("word")).AsLargeInt(), EDatabaseError);
    });
}

// MAX and SUM without GROUP BY return one row even when nothing matches. IsEmpty() therefore
// cannot tell whether the file exists; the caller has to look at IsNull() of the value.
TEST_F(MysqlLayer, AnAggregateOverNoRowsStillGivesOneRow) {
    SelectOne(
        QStringLiteral(
            "SELECT MAX(file_ver), SUM(LENGTH(DATA)) FROM files_data WHERE file_name=:file_name"),
        [](TSQLQuery& q) {
            q.ParamByName(QStringLiteral("file_name"))
                .SetString(MasterServer::UniqueName(QStringLiteral("none")));
        },
        [](TSQLQuery& q) {
            ASSERT_FALSE(q.IsEmpty());
            EXPECT_TRUE(q.Fields(0).IsNull());
            EXPECT_EQ(q.Fields(0).AsString(), QString());
            EXPECT_EQ(q.Fields(1).AsLargeInt(), 0);
        });
}

// The opposite of the aggregate: here there is no row at all. The columns are still known, so
// fields can be reached by index and by name, and they read as null, empty text or 0 instead of
// throwing.
TEST_F(MysqlLayer, AnEmptyResultReadsAsNullsAndZeros) {
    SelectOne(
        QStringLiteral("SELECT file_ver, part_no FROM files_data WHERE file_name=:f"),
        [](TSQLQuery& q) {
            q.ParamByName(QStringLiteral("f")).SetString(QStringLiteral("no such file"));
        },
        [](TSQLQuery& q) {
            EXPECT_TRUE(q.IsEmpty());
            EXPECT_TRUE(q.Eof());
            EXPECT_TRUE(q.Fields(0).IsNull());
            EXPECT_EQ(q.Fields(0).AsString(), QString());
            EXPECT_EQ(q.FieldByName(QStringLiteral("part_no")).AsLargeInt(), 0);
        });
}

// Adds five rows under a name of their own. Their data is 1, 2 and 3 bytes long, then NULL, then
// empty, which covers each length the tests compare and the difference between NULL and no bytes.
class MysqlRows : public MysqlLayer {
protected:
    void SetUp() override {
        MysqlLayer::SetUp();
        Name = MasterServer::UniqueName(QStringLiteral("rows"));
        // Inserted through AdminSql and not through Conn, so the rows are there before the test's
        // first transaction and a rollback on Conn cannot remove them. arg() replaces each "%1",
        // so all five rows get the same name.
        MasterServer::AdminSql(
            QStringLiteral("INSERT INTO files_data VALUES ('%1',0,'v',X'00'),('%1',1,NULL,X'0101'),"
                           "('%1',2,NULL,X'020202'),('%1',3,NULL,NULL),('%1',4,NULL,'');")
                .arg(Name));
    }
    // Runs after a failed test as well, and deletes by the unique name, so rows of other tests are
    // not touched.
    void TearDown() override {
        MasterServer::AdminSql(
            QStringLiteral("DELETE FROM files_data WHERE file_name='%1';").arg(Name));
    }
    QString Name;
};

TEST_F(MysqlRows, RowsAreReadInOrderBufferedAndForwardOnly) {
    for (bool uni : {false, true}) {
        SCOPED_TRACE(uni ? "forward-only" : "buffered");
        std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // part_no, length of data
        // Parts 3 and 4 both have length 0; only IsNull() tells NULL from empty data, so it is
        // collected beside the lengths.
        std::vector<bool> nulls;
        SelectOne(
            QStringLiteral(
                "SELECT part_no, data FROM files_data WHERE file_name=:f ORDER BY part_no"),
            [&](TSQLQuery& q) {
                q.UniDirectional = uni;
                q.ReadOnly = true;
                q.ParamByName(QStringLiteral("f")).SetString(Name);
            },
            [&](TSQLQuery& q) {
                while (!q.Eof()) {
                    rows.emplace_back(q.Fields(0).AsLargeInt(), q.Fields(1).DataSize());
                    nulls.push_back(q.Fields(1).IsNull());
                    q.Next();
                }
                q.Next();  // past the end: stays there
                EXPECT_TRUE(q.Eof());
                // IsEmpty() says whether the result had rows, not whether one is current, so it
                // stays false after the last row has been passed.
                EXPECT_FALSE(q.IsEmpty());
            });
        EXPECT_EQ(rows, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                            {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 0}}));
        EXPECT_EQ(nulls, (std::vector<bool>{false, false, false, true, false}));
    }
}

TEST_F(MysqlRows, AForwardOnlyResultClosedEarlyLeavesTheConnectionReady) {
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->UniDirectional = true;
    q->SetSQL(QStringLiteral("SELECT part_no FROM files_data WHERE file_name=:f ORDER BY part_no"));
    q->ParamByName(QStringLiteral("f")).SetString(Name);
    // On a MySQL connection the rest of an unbuffered result must be dealt with before the next
    // statement can be sent. If Close() left the unread rows waiting, the Open() of the second
    // round would fail.
    for (int round = 0; round < 3; ++round) {
        q->Open();
        EXPECT_EQ(q->Fields(0).AsInteger(), 0);
        q->Close();  // four rows left unread
    }
    // Left open on purpose, with four of five rows unread, so that the commit has to clear the way
    // by itself.
    q->Open();
    // A second statement while the first still has unread rows: committing closes them.
    CommitConn(Conn.get());
    EXPECT_FALSE(q->Active());
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> other(NewQuery(Conn.get()));
    other->SetSQL(QStringLiteral("SELECT COUNT(*) FROM files_data WHERE file_name=:f"));
    other->ParamByName(QStringLiteral("f")).SetString(Name);
    // Proves that the connection is in step again: a new statement on it gets its own answer, the
    // five rows of this file, and not leftovers of the first.
    other->Open();
    EXPECT_EQ(other->Fields(0).AsInteger(), 5);
    other.reset();
    q.reset();
    CommitConn(Conn.get());
}

TEST_F(MysqlRows, ABlobGoesToAStream) {
    SelectOne(
        QStringLiteral("SELECT data FROM files_data WHERE file_name=:f AND part_no=2"),
        [&](TSQLQuery& q) { q.ParamByName(QStringLiteral("f")).SetString(Name); },
        [](TSQLQuery& q) {
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            q.Fields(0).SaveToStream(buffer);
            EXPECT_EQ(buffer.data(), QByteArray("\x02\x02\x02", 3));
            // This buffer was not opened, so it cannot take the data. The layer must report that
            // with its own error instead of losing the bytes quietly.
            QBuffer closed;
            EXPECT_THROW(q.Fields(0).SaveToStream(closed), EDatabaseError);
        });
}

// The first round deletes part 4 and commits, the second deletes part 3 and rolls back. Parts 0 to
// 3 must remain, so a rollback that committed, or a commit that did nothing, would each change the
// final list.
TEST_F(MysqlRows, CommitKeepsAndRollbackUndoes) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        Conn->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
        q->SetSQL(QStringLiteral("DELETE FROM files_data WHERE file_name=:f AND part_no=:p"));
        q->ParamByName(QStringLiteral("f")).SetString(Name);
        q->ParamByName(QStringLiteral("p")).SetInteger(commit ? 4 : 3);
        q->ExecSQL();
        // Counted inside the transaction, so it is 1 in both rounds; it says that the row was
        // found, not that its removal lasts.
        EXPECT_EQ(q->RowsAffected(), 1);
        q.reset();
        if (commit) {
            CommitConn(Conn.get());
        } else {
            Conn->Transaction()->Rollback();
        }
        EXPECT_FALSE(Conn->Transaction()->Active());
    }
    // Read back through AdminSql and not through Conn, so the answer shows what was committed. The
    // output is trimmed before the comparison.
    EXPECT_EQ(MasterServer::AdminSql(QStringLiteral("SELECT GROUP_CONCAT(part_no ORDER BY part_no) "
                                                    "FROM files_data WHERE file_name='%1';")
                                         .arg(Name))
                  .trimmed(),
              QStringLiteral("0,1,2,3"));
}

// InTransaction: every unit of work ends the same way. Each row deletes one part of the file
// inside a unit and ends in its own way; what the server kept, the events and the error
// that reached the caller tell how it ended.
TEST_F(MysqlRows, AUnitOfWorkCommitsOrRollsBackAndPassesTheErrorOn) {
    // What the body of the unit does after its DELETE has already succeeded: return, throw an
    // error of its own, or run a statement that the server refuses.
    enum class TWork { Succeeds, Throws, FailsOnTheServer };
    const struct {
        const char* name;
        // Different in each row, because a part whose deletion was committed is gone and could not
        // be deleted again by a later row.
        int part;
        TWork work;
        TUnitEnd end;
        // Whether the deletion lasts, not whether the row does: true means that the part is gone
        // afterwards.
        bool kept;
        TDBEventType event;
        const char* error;  // the error that reaches the caller
    } cases[] = {
        {"a unit that succeeds commits", 4, TWork::Succeeds, TUnitEnd::Commit, true, detCommit,
         nullptr},
        {"a read that keeps nothing rolls back", 3, TWork::Succeeds, TUnitEnd::Rollback, false,
         detRollBack, nullptr},
        {"an error of the work rolls back and reaches the caller", 2, TWork::Throws,
         TUnitEnd::Commit, false, detRollBack, "the work failed"},
        {"a refused statement rolls back with the server's error", 1, TWork::FailsOnTheServer,
         TUnitEnd::Commit, false, detRollBack, "Unknown column 'no_such_column'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TDBEventType> events;
        Conn->LogEvents = DBEvent(detCommit) | DBEvent(detRollBack);
        Conn->OnLog = [&](TSQLConnection*, TDBEventType e, const QString&) { events.push_back(e); };
        // Shows that the work was called at all, without which the checks inside it would count
        // for nothing. It is only compared with nullptr afterwards, since the query may be gone
        // once the unit has ended.
        TSQLQuery* given = nullptr;
        std::string error;
        try {
            InTransaction(
                Conn.get(),
                [&](TSQLQuery& q) {
                    given = &q;
                    EXPECT_TRUE(Conn->Transaction()->Active());
                    EXPECT_EQ(q.Database(), Conn.get());
                    q.SetSQL(
                        QStringLiteral("DELETE FROM files_data WHERE file_name=:f AND part_no=:p"));
                    q.ParamByName(QStringLiteral("f")).SetString(Name);
                    q.ParamByName(QStringLiteral("p")).SetInteger(c.part);
                    q.ExecSQL();
                    EXPECT_EQ(q.RowsAffected(), 1);
                    // Not an EDatabaseError, so the rollback must answer to any exception and not
                    // just to those of the layer.
                    if (c.work == TWork::Throws) throw std::runtime_error("the work failed");
                    if (c.work == TWork::FailsOnTheServer) {
                        // Comes after the DELETE, so the unit holds one good change and one failed
                        // statement. Rolling back must undo the good one too.
                        q.SetSQL(QStringLiteral("SELECT no_such_column FROM files_data"));
                        q.Open();
                    }
                },
                c.end);
        } catch (const std::exception& e) {
            error = e.what();
        }
        ASSERT_NE(given, nullptr);
        if (c.error) {
            // Only a part of the text is looked for, because the server and the layer may put more
            // around it.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, std::string());
        }
        // Exactly one event: a unit that rolled back and then committed, or rolled back twice,
        // would give a longer list.
        EXPECT_EQ(events, std::vector<TDBEventType>{c.event});
        EXPECT_FALSE(Conn->Transaction()->Active());
        const QString left = MasterServer::AdminSql(
            QStringLiteral("SELECT COUNT(*) FROM files_data WHERE file_name='%1' AND part_no=%2;")
                .arg(Name, QString::number(c.part)));
        // The file name and part number select at most this one row, so the count is 0 when the
        // deletion was kept and 1 when it was undone.
        EXPECT_EQ(left.trimmed(), c.kept ? QStringLiteral("0") : QStringLiteral("1"));
    }
}

// A unit that cannot start owns no transaction: the one under way stays as it is.
TEST_F(MysqlLayer, AUnitOfWorkThatCannotStartLeavesTheRunningTransaction) {
    Conn->StartTransaction();
    bool ran = false;
    try {
        // The start inside InTransaction fails, so the work is not called. If the helper answered
        // this error with its usual rollback, it would end the caller's transaction; the check of
        // Active() below guards against that.
        InTransaction(Conn.get(), [&](TSQLQuery&) { ran = true; });
        FAIL() << "a second transaction started";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Transaction already active"));
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(Conn->Transaction()->Active());
    CommitConn(Conn.get());

    // This connection has no transaction object and is not open. The helper must throw here and
    // not follow a missing pointer.
    TMySQL56Connection bare;
    EXPECT_THROW(InTransaction(&bare, [](TSQLQuery&) {}), EDatabaseError);
}

TEST_F(MysqlLayer, AFailedStatementIsRolledBackAndTheConnectionGoesOn) {
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->SetSQL(QStringLiteral("SELEC nothing"));
    try {
        q->Open();
        FAIL() << "a syntax error ran";
    } catch (const EDatabaseError& e) {
        // 1064 is the server's number for a syntax error, passed on by the layer like the 1045 of
        // a refused login.
        EXPECT_EQ(e.ErrorCode(), 1064);
    }
    q.reset();
    // A failed statement does not end the transaction. The caller has to roll back, as here,
    // before the next unit can start; otherwise SelectOne below would throw on its own start.
    EXPECT_TRUE(Conn->Transaction()->Active());
    Conn->Transaction()->Rollback();
    SelectOne(QStringLiteral("SELECT 7"), nullptr,
              [](TSQLQuery& q2) { EXPECT_EQ(q2.Fields(0).AsInteger(), 7); });
}

TEST_F(MysqlLayer, AccountRightsAreEnforcedThroughTheLayer) {
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->SetSQL(QStringLiteral("SELECT COUNT(*) FROM mysql.user"));
    try {
        q->Open();
        FAIL() << "qvxadm read mysql.user";
    } catch (const EDatabaseError& e) {
        // The server may refuse at the table (1142) or already at the database (1044), depending
        // on what the account may see, so both count as a refusal.
        EXPECT_TRUE(e.ErrorCode() == 1142 || e.ErrorCode() == 1044) << e.ErrorCode();
    }
    q.reset();
    Conn->Transaction()->Rollback();
}

TEST_F(MysqlLayer, StatementsThePreparedProtocolRefusesRunAsText) {
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    // The name kestrova_s lives in the server's session, so the statements that use it must run on
    // this same connection.
    q->SetSQL(QStringLiteral("PREPARE kestrova_s FROM 'SELECT 42 AS answer, NULL AS nothing'"));
    q->ExecSQL();
    q->SetSQL(QStringLiteral("EXECUTE kestrova_s"));
    // EXECUTE cannot itself be prepared, so it is sent as text and its result is read by a
    // different path. Both the stored and the row-by-row form of that path are tried, a NULL
    // included.
    for (bool uni : {false, true}) {
        q->UniDirectional = uni;
        q->Open();
        ASSERT_FALSE(q->IsEmpty());
        EXPECT_EQ(q->FieldByName(QStringLiteral("answer")).AsInteger(), 42);
        EXPECT_TRUE(q->FieldByName(QStringLiteral("nothing")).IsNull());
        q->Next();
        EXPECT_TRUE(q->Eof());
        q->Close();
    }
    // With values it does not fall back to text: only a query marked direct puts its values,
    // escaped, into its text.
    q->SetSQL(QStringLiteral("EXECUTE kestrova_s USING :v"));
    q->ParamByName(QStringLiteral("v")).SetInteger(1);
    // With no fallback the refusal reaches the caller as an error. Sending the text without its
    // value would run a different statement from the one asked for.
    EXPECT_THROW(q->ExecSQL(), EDatabaseError);
    q->SetSQL(QStringLiteral("DEALLOCATE PREPARE kestrova_s"));
    q->ExecSQL();
    q.reset();
    CommitConn(Conn.get());
}

TEST_F(MysqlLayer, OpenOnAStatementWithoutRowsIsAnError) {
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->SetSQL(QStringLiteral("SET @kestrova_y = 2"));
    // SET produces no result set, so there is nothing to open. The query must end up inactive, and
    // the transaction is still usable, as the commit below shows.
    EXPECT_THROW(q->Open(), EDatabaseError);
    EXPECT_FALSE(q->Active());
    q.reset();
    CommitConn(Conn.get());
}

TEST_F(MysqlLayer, ClosingTheConnectionEndsTransactionsAndStatements) {
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->UniDirectional = true;
    // Two rows in forward-only mode, with nothing read past the first, so the connection is closed
    // while a result is still under way.
    q->SetSQL(QStringLiteral("SELECT 1 UNION SELECT 2"));
    q->Open();
    std::vector<TDBEventType> events;
    Conn->LogEvents = DBEvent(detRollBack);
    Conn->OnLog = [&](TSQLConnection*, TDBEventType e, const QString&) { events.push_back(e); };
    Conn->Close();
    EXPECT_FALSE(Conn->Transaction()->Active());
    EXPECT_FALSE(q->Active());
    EXPECT_FALSE(q->Prepared());
    // One rollback and no more: work that was not committed is given up when the connection
    // closes, and the log says so.
    EXPECT_EQ(events, std::vector<TDBEventType>{detRollBack});
    // The same objects work again after reopening.
    Conn->Open();
    Conn->StartTransaction();
    // Opened without another SetSQL: the text outlives the connection, while the prepared handle
    // does not, so the statement has to be prepared again for the new session.
    q->Open();
    EXPECT_EQ(q->Fields(0).AsInteger(), 1);
    q.reset();
    CommitConn(Conn.get());
}

TEST_F(MysqlLayer, AfterTheServerDroppedTheConnectionTheNextUnitOfWorkReconnects) {
    // Closed first, so that the option is in place when the connection is opened again.
    Conn->Close();
    Conn->SetParamValue(QStringLiteral("MYSQL_OPT_RECONNECT"), QStringLiteral("true"));
    Conn->Open();
    // The id serves twice: it tells KILL which session to end, and it is compared at the end to
    // show that a different session answers.
    const std::uint64_t before = Conn->ServerThreadId();
    // A statement prepared before the drop.
    Conn->StartTransaction();
    std::unique_ptr<TSQLQuery> q(NewQuery(Conn.get()));
    q->SetSQL(QStringLiteral("SELECT :n + 1"));
    q->ParamByName(QStringLiteral("n")).SetInteger(1);
    q->Open();
    q->Close();
    MasterServer::AdminSql(QStringLiteral("KILL %1;").arg(before));
    // The first statement after the drop has to fail. Its transaction died with the session, so
    // carrying on quietly in a new one would lose earlier work without a word.
    EXPECT_THROW(q->Open(), EDatabaseError);
    q.reset();
    // Must not throw although the session is gone, because the caller needs a way to bring the
    // transaction back to inactive before the next unit can start.
    Conn->Transaction()->Rollback();
    EXPECT_FALSE(Conn->Transaction()->Active());
    // The client library reconnects by itself at the next statement.
    SelectOne(QStringLiteral("SELECT CONNECTION_ID()"), nullptr,
              [&](TSQLQuery& q2) { EXPECT_NE(std::uint64_t(q2.Fields(0).AsLargeInt()), before); });
}

// ---- a server that stops answering ------------------------------------------------------

// A master server of this test's own, so that stopping its process stalls no other suite.
class TPrivateMasterServer {
public:
    TPrivateMasterServer()
        : FState(TestEnv::NewFolder(QStringLiteral("stalled")) + QStringLiteral("/server")) {}
    ~TPrivateMasterServer() {
        // A stopped process does not act on an ordinary request to end until it is continued, so
        // this comes before the stop command. The test for a positive number matters: kill() with
        // 0 would signal the whole process group of the test program.
        if (FPid > 0) ::kill(pid_t(FPid), SIGCONT);
        Run(QStringLiteral("stop"));
    }

    // Starts the server; an empty text, or why it could not start.
    QString Start() {
        // The script's output is kept because it is the best explanation if the server did not
        // come up; it is added to either error text below.
        const QString output = Run(QStringLiteral("start"));
        FInfo = MasterServer::ReadInfo(FState + QStringLiteral("/server.env"));
        if (!FInfo.Error.isEmpty()) return FInfo.Error + QStringLiteral("\n") + output;
        QFile env(FState + QStringLiteral("/server.env"));
        if (env.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : env.readAll().split('\n')) {
                // 12 is the length of "MARIADB_PID=". A value that is no number turns into 0,
                // which is then reported as a missing pid.
                if (line.startsWith("MARIADB_PID=")) FPid = line.mid(12).trimmed().toLongLong();
            }
        }
        return FPid > 0 ? QString() : QStringLiteral("no server pid\n") + output;
    }

    // Stops or continues the server process: its sockets stay open either way. kill() only
    // starts a stop: the kernel wakes one thread, which then stops the others, and on a busy
    // machine a connection's thread can still answer a statement sent right after kill()
    // returned. So a pause waits until every thread of the server is stopped.
    void Pause(bool paused) {
        // SIGSTOP cannot be caught or ignored, so the server cannot decline the pause. Continuing
        // returns at once, since the client simply waits until the server answers.
        ASSERT_EQ(::kill(pid_t(FPid), paused ? SIGSTOP : SIGCONT), 0);
        if (!paused) return;
        // At most 60 seconds, looked at again every 5 milliseconds. The steady clock is used so
        // that a change of the system time cannot shorten or stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!AllThreadsStopped()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server did not stop";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::unique_ptr<TMySQL56Connection> Connection() const {
        auto conn = std::make_unique<TMySQL56Connection>();
        conn->HostName = FInfo.Host;
        conn->SetPort(FInfo.Port);
        conn->UserName = QStringLiteral("qvxadm");
        conn->Password = FInfo.Password;
        conn->DatabaseName = QStringLiteral("qvx_wh_info");
        conn->CharSet = QStringLiteral("utf8");
        // Lets the client library connect again by itself after a lost session; the recovery test
        // depends on it.
        conn->Params << QStringLiteral("MYSQL_OPT_RECONNECT=true");
        // Made with the connection as its owner, so it is not deleted here. Moving the unique_ptr
        // out to the caller does not move the connection itself, so the pointer stays valid.
        auto* transaction = new TSQLTransaction(conn.get());
        transaction->Action = caCommit;
        transaction->Options = stoExplicitStart;
        conn->SetTransaction(transaction);
        return conn;
    }

private:
    bool AllThreadsStopped() const {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(FPid));
        const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // No threads to be seen means that the process could not be inspected, perhaps because it
        // has ended. That must not count as stopped, or the loop over an empty list would return
        // true.
        if (threads.isEmpty()) return false;
        for (const QString& thread : threads) {
            QFile stat(tasks.filePath(thread) + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly)) continue;  // a thread that has just ended
            // "tid (name) state ...": the name may hold blanks and brackets of its own.
            const QByteArray text = stat.readAll();
            // The last bracket is taken because the name may contain one. In "812 (a) b) T 1" the
            // first ")" would lead to "b"; the last one is followed by a blank and then by the
            // state, two places further on.
            const qsizetype close = text.lastIndexOf(')');
            if (close < 0 || close + 2 >= text.size()) return false;
            const char state = text.at(close + 2);
            // T is stopped, Z and X are threads that have ended; none of these can answer a
            // statement. Any other state, such as running or sleeping, means that the stop has not
            // reached the thread yet.
            if (state != 'T' && state != 'Z' && state != 'X') return false;
        }
        return true;
    }

    QString Run(const QString& command) {
        QProcess p;
        // Error output is merged into the normal output, so one read returns both in the order
        // they came.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(TestEnv::SourceDir() + QStringLiteral("/tests/support/mariadb/master-server"),
                {command, FState});
        // Blocks for up to three minutes. No result is checked here: Start() judges success by the
        // file that the script leaves behind.
        p.waitForFinished(180000);
        return QString::fromLocal8Bit(p.readAll());
    }

    QString FState;
    MasterServer::TInfo FInfo;
    // 0 means that no server was found running, and guards the destructor's signal.
    qint64 FPid = 0;
};

// Checks both the constant and that a new connection takes it, so a changed default, or a field
// that no longer starts from it, shows up here.
TEST(MysqlConnection, TheStatementTimeoutDefaultsToAboutAMinuteInAll) {
    TMySQL56Connection conn;
    EXPECT_EQ(conn.StatementTimeout, TMySQL56Connection::DefaultStatementTimeout);
    EXPECT_EQ(TMySQL56Connection::DefaultStatementTimeout, 20);
}

// A server that stops answering without closing the connection: the statement ends in the
// client library's error after the time-out instead of waiting for good, and once the
// server answers again the same connection object goes on (the reconnect option).
TEST(MysqlConnection, AStalledServerEndsTheStatementInAnErrorAndTheConnectionRecovers) {
    TPrivateMasterServer server;
    const QString problem = server.Start();
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    auto conn = server.Connection();
    // Set before Open so that it holds for the session, and short so that the stalled statement
    // gives up soon.
    conn->StatementTimeout = 1;
    conn->Open();
    // One unit of work that cleans up after itself in both outcomes. The value is copied out
    // before the query is freed. On an error the query goes first, the rollback is the quiet kind
    // so that it does not replace the error under way, and `throw;` then passes the original on.
    const auto selectOne = [&](const QString& sql) {
        conn->StartTransaction();
        std::unique_ptr<TSQLQuery> q(NewQuery(conn.get()));
        try {
            q->SetSQL(sql);
            q->Open();
            const std::int64_t value = q->Fields(0).AsLargeInt();
            q.reset();
            CommitConn(conn.get());
            return value;
        } catch (...) {
            q.reset();
            RollbackConnQuietly(conn.get());
            throw;
        }
    };
    // A first good round trip, so that the later error can only come from the pause and not from a
    // login or a setting.
    ASSERT_EQ(selectOne(QStringLiteral("SELECT 1")), 1);

    // The sockets stay open while the process is stopped, so the client gets no sign of a closed
    // connection, only silence. Just the time-out can end the wait.
    server.Pause(true);
    QString message;
    int code = 0;
    try {
        selectOne(QStringLiteral("SELECT 2"));
        // ADD_FAILURE records the failure and goes on, where FAIL would leave the test at once;
        // this way the server is continued below in either case.
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        message = e.message();
        code = e.ErrorCode();
    }
    // Continued before anything is checked, which is why the message and the code were copied out
    // of the handler.
    server.Pause(false);
    // CR_SERVER_LOST with the library's own text.
    EXPECT_EQ(code, 2013) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("Lost connection"))) << message.toStdString();
    EXPECT_FALSE(conn->Transaction()->Active());
    // Connected() tells the state of the object and not of the network: the lost session does not
    // close it, and the next statement can bring the reconnect.
    EXPECT_TRUE(conn->Connected());

    // The first unit has to get over the lost session, and the second shows that the new one stays
    // usable.
    EXPECT_EQ(selectOne(QStringLiteral("SELECT 3")), 3);
    EXPECT_EQ(selectOne(QStringLiteral("SELECT 4")), 4);
}

}  // namespace
