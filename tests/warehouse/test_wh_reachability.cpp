// Reachability tests of the records through the real unixODBC + FreeTDS driver against the
// TDS test server: results, status texts, callbacks on the main thread, parallel tests,
// and destroying the list while tests run.
#include "wh_fixture.h"

#include <QCoreApplication>

#include <memory>
#include <set>
#include <string>

using kestrova::test::TdsTestServer;
using WhTest::TRow;

namespace {

class WhReach : public WhTest::TMasterTest {
protected:
    void SetUp() override {
        WhTest::TMasterTest::SetUp();
        Server.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
    }
    // Waits, processing events, until every record's callback has arrived.
    bool WaitForCallbacks(const WhTest::TStatusLog& log, std::size_t n) {
        return MysqlTest::WaitFor([&] { return log.Senders.size() >= n; }, 60000);
    }
    TdsTestServer Server{"127.0.0.1"};
};

}  // namespace

TEST_F(WhReach, OutcomesOfOneTest) {
    struct Case {
        const char* label;
        const char* password;
        bool closedPort;
        bool connected;
        const char* errorPart;  // in LastError
    } cases[] = {
        {"accepted", "Pw_1", false, true, ""},
        {"wrong password", "wrong", false, false, "Login failed for user 'wh'."},
        {"closed port", "Pw_1", true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TRow row = WhTest::RowFor(Server, 1, QString::fromUtf8(c.label));
        row.pswd = QString::fromUtf8(c.password);
        if (c.closedPort) row.port = row.lan_port = MysqlTest::UnusedLocalPort();
        WhTest::SeedWhConn({row});
        WhTest::TStatusLog log;
        TWhDBList list(Master.get(), log.Handler());
        ASSERT_EQ(list.Count(), 1);
        TWhDB* r = list[0];
        ASSERT_TRUE(WaitForCallbacks(log, 1));
        WhTest::ProcessEventsFor(100);
        EXPECT_EQ(log.Senders.size(), 1u);
        EXPECT_EQ(log.Senders.at(0), r);
        EXPECT_TRUE(log.AllOnMainThread);
        EXPECT_FALSE(r->IsTesting());
        EXPECT_EQ(r->IsConnected(), c.connected);
        EXPECT_EQ(list.AllConnected(), c.connected);
        EXPECT_TRUE(list.AllTestsDone());
        EXPECT_TRUE(r->InLan);
        if (c.connected) {
            EXPECT_TRUE(r->LastError.isEmpty()) << r->LastError.toStdString();
            EXPECT_EQ(r->StatusText(), QStringLiteral("局域网服务器, 可连接"));
        } else {
            EXPECT_FALSE(r->LastError.isEmpty());
            EXPECT_TRUE(r->LastError.contains(QString::fromUtf8(c.errorPart)))
                << r->LastError.toStdString();
            EXPECT_EQ(r->StatusText(), QStringLiteral("局域网服务器, 无法连接"));
        }
    }
}

TEST_F(WhReach, TheLoginAnnouncesTheStationAndReachesTheChosenServer) {
    // Two servers: 127.0.0.1 stands for the warehouse's local address, 127.0.0.2 for an
    // internet address other than ours. Each row's login exists only on the server it
    // must reach, so a connection proves the address and port that were chosen.
    TdsTestServer wan("127.0.0.2");
    wan.Start(R"({"logins": {"far": "Pw_far"}, "databases": {"wh2": {}}})");
    Server.Control(R"({"cmd":"add_login","login":"near","password":"Pw_near"})");

    TRow lan = WhTest::RowFor(Server, 1, QStringLiteral("本地仓"));
    lan.uid = QStringLiteral("near");
    lan.pswd = QStringLiteral("Pw_near");
    lan.port = wan.Port();  // the internet port would reach the wrong server
    TRow far = WhTest::RowFor(wan, 2, QStringLiteral("远程仓"));
    far.uid = QStringLiteral("far");
    far.pswd = QStringLiteral("Pw_far");
    far.db_name = QStringLiteral("wh2");
    far.lan_ip = QStringLiteral("127.0.0.1");
    far.lan_port = Server.Port();  // the local address would reach the wrong server
    WhTest::SeedWhConn({lan, far});
    WhTest::SetStation(QStringLiteral("称重3"));

    WhTest::TStatusLog log;
    TWhDBList list(Master.get(), log.Handler());
    ASSERT_TRUE(WaitForCallbacks(log, 2));
    TWhDB* l = list.FindByName(QStringLiteral("本地仓"));
    TWhDB* w = list.FindByName(QStringLiteral("远程仓"));
    ASSERT_TRUE(l && w);
    EXPECT_TRUE(l->InLan);
    EXPECT_FALSE(w->InLan);
    EXPECT_TRUE(l->IsConnected()) << l->LastError.toStdString();
    EXPECT_TRUE(w->IsConnected()) << w->LastError.toStdString();
    EXPECT_EQ(w->StatusText(), QStringLiteral("广域网服务器, 可连接"));
    EXPECT_TRUE(list.AllConnected());
    EXPECT_TRUE(list.AnyInLan());
    EXPECT_EQ(log.CountFor(QStringLiteral("本地仓")), 1);
    EXPECT_EQ(log.CountFor(QStringLiteral("远程仓")), 1);

    const auto nearApps = Server.State()["app_names"]["near"].AsArray();
    ASSERT_EQ(nearApps.size(), 1u);
    EXPECT_EQ(nearApps[0].AsString(), "Kestrova#称重3");
    const auto farApps = wan.State()["app_names"]["far"].AsArray();
    ASSERT_EQ(farApps.size(), 1u);
    EXPECT_EQ(farApps[0].AsString(), "Kestrova#称重3");
    EXPECT_EQ(wan.State()["login_log"][0]["database"].AsString(), "wh2");
}

TEST_F(WhReach, ASlowLoginKeepsTheRecordTesting) {
    Server.Control(R"({"cmd":"login_delay","login":"wh","ms":1500})");
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, QStringLiteral("慢仓"))});
    WhTest::TStatusLog log;
    TWhDBList list(Master.get(), log.Handler());
    TWhDB* r = list[0];
    // The test started when the list was made and cannot have ended yet.
    EXPECT_TRUE(r->IsTesting());
    EXPECT_FALSE(r->IsConnected());
    EXPECT_EQ(r->StatusText(), QStringLiteral("局域网服务器, 无法连接"));
    EXPECT_FALSE(list.AllTestsDone());
    EXPECT_FALSE(list.AllConnected());
    // Blocking waits deliver no notice: it waits in the main thread's queue.
    list.WaitAllTests();
    EXPECT_TRUE(list.AllTestsDone());
    EXPECT_TRUE(r->IsConnected()) << r->LastError.toStdString();
    EXPECT_TRUE(log.Senders.empty());
    ASSERT_TRUE(WaitForCallbacks(log, 1));
    EXPECT_TRUE(log.AllOnMainThread);
}

TEST_F(WhReach, TwentyServersAreTestedAtTheSameTime) {
    // Every login waits long enough for all twenty to be under way together; the server's
    // count of open connections shows them in flight at once.
    Server.Control(R"({"cmd":"login_delay","ms":4000})");
    std::vector<TRow> rows;
    for (int i = 1; i <= 20; ++i)
        rows.push_back(WhTest::RowFor(Server, i, QStringLiteral("仓%1").arg(i)));
    WhTest::SeedWhConn(rows);
    WhTest::TStatusLog log;
    TWhDBList list(Master.get(), log.Handler());
    ASSERT_EQ(list.Count(), 20);
    bool allInFlight = false;
    MysqlTest::WaitFor(
        [&] {
            if (!list.AllTestsDone() && Server.State()["connections"].AsInt() == 20)
                allInFlight = true;
            return allInFlight || list.AllTestsDone();
        },
        60000);
    EXPECT_TRUE(allInFlight);
    ASSERT_TRUE(WaitForCallbacks(log, 20));
    WhTest::ProcessEventsFor(100);
    EXPECT_EQ(log.Senders.size(), 20u);
    EXPECT_TRUE(log.AllOnMainThread);
    EXPECT_EQ(std::set<TWhDB*>(log.Senders.begin(), log.Senders.end()).size(), 20u);
    EXPECT_TRUE(list.AllConnected());
}

TEST_F(WhReach, DestroyingTheListWaitsForRunningTestsAndCallsNobody) {
    Server.Control(R"({"cmd":"login_delay","ms":1000})");
    std::vector<TRow> rows;
    for (int i = 1; i <= 5; ++i)
        rows.push_back(WhTest::RowFor(Server, i, QStringLiteral("仓%1").arg(i)));
    WhTest::SeedWhConn(rows);
    WhTest::TStatusLog log;
    {
        TWhDBList list(Master.get(), log.Handler());
        EXPECT_FALSE(list.AllTestsDone());
    }
    // Every worker has signalled; their notices are queued or about to be, for records that
    // no longer exist.
    WhTest::ProcessEventsFor(500);
    EXPECT_TRUE(log.Senders.empty());
    EXPECT_EQ(WhTest::LoginCount(Server), 5);
}

// Records freed the moment their tests end (destroying the list, LoadAll): a worker that
// has just signalled must find nothing it still touches gone. Each round waits for the
// first login to end and frees the records at once, while the other workers are signalling
// and queuing their notices. A worker that touched a freed event or connection crashes or
// hangs here, and shows under the sanitizers and thread checkers.
TEST_F(WhReach, RecordsFreedAsTheirLoginsEndLeaveTheirWorkersNothingToTouch) {
    std::vector<TRow> rows;
    for (int i = 1; i <= 4; ++i)
        rows.push_back(WhTest::RowFor(Server, i, QStringLiteral("仓%1").arg(i)));
    rows.back().pswd = QStringLiteral("wrong");  // a refused login ends the same way
    WhTest::SeedWhConn(rows);
    WhTest::TStatusLog log;
    const auto firstDone = [](const TWhDBList& list) {
        for (int i = 0; i < list.Count(); ++i) {
            if (!list[i]->IsTesting()) return true;
        }
        return false;
    };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        auto list = std::make_unique<TWhDBList>(Master.get(), log.Handler());
        ASSERT_EQ(list->Count(), 4);
        while (!firstDone(*list)) {
        }
        if (round % 2 == 1) {
            list->LoadAll();  // frees the records, then starts four new tests
            ASSERT_EQ(list->Count(), 4);
            while (!firstDone(*list)) {
            }
        }
        list.reset();
        // Notices queued for the freed records arrive and are dropped.
        QCoreApplication::processEvents();
    }
    WhTest::ProcessEventsFor(200);
    EXPECT_TRUE(log.Senders.empty());
}

TEST_F(WhReach, StartTestWhileTestingOrConnectedStartsNothing) {
    Server.Control(R"({"cmd":"login_delay","ms":800})");
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, QStringLiteral("仓"))});
    WhTest::TStatusLog log;
    TWhDBList list(Master.get(), log.Handler());
    TWhDB* r = list[0];
    EXPECT_TRUE(r->IsTesting());
    r->StartTest();
    r->StartTest();
    EXPECT_TRUE(r->IsTesting());
    ASSERT_TRUE(WaitForCallbacks(log, 1));
    WhTest::ProcessEventsFor(200);
    EXPECT_EQ(log.Senders.size(), 1u);
    EXPECT_EQ(WhTest::LoginCount(Server), 1);
    ASSERT_TRUE(r->IsConnected());

    // Connected: nothing to test.
    r->StartTest();
    EXPECT_FALSE(r->IsTesting());
    WhTest::ProcessEventsFor(200);
    EXPECT_EQ(log.Senders.size(), 1u);
    EXPECT_EQ(WhTest::LoginCount(Server), 1);

    // RetestAll closes and tests again.
    Server.Control(R"({"cmd":"login_delay","ms":0})");
    list.RetestAll();
    ASSERT_TRUE(WaitForCallbacks(log, 2));
    EXPECT_TRUE(r->IsConnected());
    EXPECT_EQ(WhTest::LoginCount(Server), 2);
    EXPECT_TRUE(log.AllOnMainThread);
}

// The notice of a test that a newer one of the same record has followed is dropped: it would
// show the record while the newer test's worker writes its result. The newer test reports.
TEST_F(WhReach, ANoticeOfAnOlderTestIsDropped) {
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, QStringLiteral("仓"))});
    int calls = 0;
    bool calledWhileTesting = false;
    TWhDBList list(Master.get(), [&](TWhDB* sender) {
        ++calls;
        calledWhileTesting = calledWhileTesting || sender->IsTesting();
    });
    TWhDB* r = list[0];
    // The first test ends; its notice waits in the queue.
    r->WaitTestDone();
    ASSERT_TRUE(r->IsConnected());
    Server.Control(R"({"cmd":"login_delay","ms":800})");
    r->CloseConnection();
    r->StartTest();
    ASSERT_TRUE(r->IsTesting());
    ASSERT_TRUE(MysqlTest::WaitFor([&] { return calls > 0; }, 30000));
    EXPECT_FALSE(calledWhileTesting);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(r->IsConnected());
    Server.Control(R"({"cmd":"login_delay","ms":0})");
}

TEST_F(WhReach, CloseConnectionAndRetestAfterAFailure) {
    TRow row = WhTest::RowFor(Server, 1, QStringLiteral("仓"));
    row.pswd = QStringLiteral("wrong");
    WhTest::SeedWhConn({row});
    TWhDBList list(Master.get(), nullptr);  // reports to nobody
    TWhDB* r = list[0];
    r->WaitTestDone();
    EXPECT_FALSE(r->IsConnected());
    EXPECT_FALSE(r->LastError.isEmpty());

    // The password is put right and the record re-read: the next test clears the error.
    MasterServer::AdminSql(QStringLiteral("UPDATE wh_conn SET pswd='Pw_1';"));
    r->Reload(Master.get());
    r->StartTest();
    r->WaitTestDone();
    EXPECT_TRUE(r->IsConnected()) << r->LastError.toStdString();
    EXPECT_TRUE(r->LastError.isEmpty());
    EXPECT_TRUE(list.AllConnected());
    EXPECT_TRUE(MysqlTest::WaitFor([&] { return Server.State()["connections"].AsInt() == 1; }));

    r->CloseConnection();
    EXPECT_FALSE(r->IsConnected());
    EXPECT_FALSE(list.AllConnected());
    EXPECT_TRUE(MysqlTest::WaitFor([&] { return Server.State()["connections"].AsInt() == 0; }));
    r->CloseConnection();  // closing a closed connection is harmless
}

// Servers that take the connection and never answer. One that never answers the login, or
// sends nothing at all, is ended by the driver's login time-out (FreeTDS only when it is
// told the TDS version; otherwise it falls back to another protocol and hangs). One that
// sends its answer a byte at a time restarts the driver's wait with every byte, and only the
// test's own limit ends it. Whatever ends it, the test fails, reports once and leaves the
// record untested. The waits here turn no event loop: the blocking wait keeps the limit too.
TEST_F(WhReach, AServerThatNeverAnswersEndsTheTestWithinItsLimit) {
    TdsTestServer silent("127.0.0.2");
    TdsTestServer trickling("127.0.0.3");
    for (TdsTestServer* server : {&silent, &trickling})
        server->Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
    // Far longer than any time-out: without one the test would never end.
    Server.Control(R"({"cmd":"login_delay","login":"wh","ms":600000})");
    silent.Control(R"({"cmd":"stall","mode":"silent"})");
    trickling.Control(R"({"cmd":"stall","mode":"trickle"})");
    const QString givenUp =
        QStringLiteral("服务器 127.0.0.3:%1 在 %2 秒内没有应答")
            .arg(QString::number(trickling.Port()), QString::number(TWhDB::TestLimitSeconds));
    struct Case {
        QString name;
        TdsTestServer* server;
        QString error;  // in LastError
        QString status;
    } cases[] = {
        {QStringLiteral("不应答登录"), &Server, QStringLiteral("Timeout expired"),
         QStringLiteral("局域网服务器, 无法连接")},
        {QStringLiteral("一言不发"), &silent, QStringLiteral("Timeout expired"),
         QStringLiteral("广域网服务器, 无法连接")},
        {QStringLiteral("答而不完"), &trickling, givenUp, QStringLiteral("广域网服务器, 无法连接")},
    };
    std::vector<TRow> rows;
    for (const Case& c : cases)
        rows.push_back(WhTest::RowFor(*c.server, int(rows.size()) + 1, c.name));
    WhTest::SeedWhConn(rows);
    WhTest::TStatusLog log;
    TWhDBList list(Master.get(), log.Handler());
    list.WaitAllTests();
    EXPECT_TRUE(list.AllTestsDone());
    ASSERT_TRUE(WaitForCallbacks(log, 3));
    WhTest::ProcessEventsFor(100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TWhDB* r = list.FindByName(c.name);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->IsTesting());
        EXPECT_FALSE(r->IsConnected());
        EXPECT_TRUE(r->LastError.contains(c.error)) << r->LastError.toStdString();
        EXPECT_EQ(r->StatusText(), c.status);
        EXPECT_EQ(log.CountFor(c.name), 1);
    }
    EXPECT_TRUE(log.AllOnMainThread);
    // The worker of the trickling server is still inside the driver.
    EXPECT_EQ(trickling.State()["stalled"].AsInt(), 1);
}

// A test given up while its worker is inside the driver: the record goes on with a new
// connection, and the worker, once its call ends, writes nothing into the record, which
// meanwhile tested again and connected.
TEST_F(WhReach, AWorkerLeftBehindWritesNothingIntoItsRecord) {
    Server.Control(R"({"cmd":"stall","mode":"trickle"})");
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, QStringLiteral("仓"))});
    WhTest::TStatusLog log;
    TWhDBList list(Master.get(), log.Handler());
    TWhDB* r = list[0];
    ASSERT_TRUE(MysqlTest::WaitFor([&] { return Server.State()["stalled"].AsInt() == 1; }));
    const TODBCConnection* stuck = r->Conn.get();
    ASSERT_TRUE(r->IsTesting());
    EXPECT_TRUE(r->GiveUpTest());
    EXPECT_FALSE(r->GiveUpTest());  // nothing runs any more
    EXPECT_FALSE(r->IsTesting());
    EXPECT_FALSE(r->IsConnected());
    EXPECT_TRUE(r->LastError.contains(QStringLiteral("没有应答"))) << r->LastError.toStdString();
    ASSERT_TRUE(r->Conn);
    EXPECT_NE(r->Conn.get(), stuck);
    ASSERT_TRUE(WaitForCallbacks(log, 1));

    // The server answers new connections again: the record tests and connects anew.
    Server.Control(R"({"cmd":"stall","mode":"off"})");
    r->StartTest();
    ASSERT_TRUE(WaitForCallbacks(log, 2));
    EXPECT_TRUE(r->IsConnected()) << r->LastError.toStdString();
    EXPECT_EQ(Server.State()["stalled"].AsInt(), 1);

    // The stalled connection is cut: the worker's call fails, and it reports nowhere.
    Server.Control(R"({"cmd":"drop_connections"})");
    ASSERT_TRUE(MysqlTest::WaitFor([&] { return Server.State()["stalled"].AsInt() == 0; }));
    WhTest::ProcessEventsFor(200);
    EXPECT_TRUE(r->LastError.isEmpty()) << r->LastError.toStdString();
    EXPECT_TRUE(r->IsConnected());
    EXPECT_EQ(log.Senders.size(), 2u);
}

// Destroying the list does not wait for a test that stalls (only a short while for all of
// them): the worker keeps its connection and frees it once its call ends, after the record.
TEST_F(WhReach, DestroyingTheListLeavesAStalledTestToItsWorker) {
    TdsTestServer trickling("127.0.0.2");
    trickling.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
    trickling.Control(R"({"cmd":"stall","mode":"trickle"})");
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, QStringLiteral("仓")),
                        WhTest::RowFor(trickling, 2, QStringLiteral("卡住的仓"))});
    WhTest::TStatusLog log;
    auto list = std::make_unique<TWhDBList>(Master.get(), log.Handler());
    ASSERT_TRUE(MysqlTest::WaitFor([&] { return trickling.State()["stalled"].AsInt() == 1; }));
    list.reset();
    trickling.Control(R"({"cmd":"drop_connections"})");
    ASSERT_TRUE(MysqlTest::WaitFor([&] { return trickling.State()["stalled"].AsInt() == 0; }));
    WhTest::ProcessEventsFor(200);
    EXPECT_TRUE(log.Senders.empty());
    EXPECT_EQ(WhTest::LoginCount(Server), 1);
}

namespace {

// Each password is set on the server's login "wh" and stored in wh_conn; the record must log
// in as "wh" with it. A second login "sa" exists so that a password that rewrote the
// connection string would show as a login under the other name.
void ExpectPasswordsReachTheServer(TdsTestServer& server, TSQLConnection* master,
                                   const std::vector<const char*>& passwords) {
    server.Control(R"({"cmd":"add_login","login":"sa","password":"x"})");
    for (const char* password : passwords) {
        SCOPED_TRACE(password);
        server.Control(std::string(R"({"cmd":"set_login","login":"wh","password":)") +
                       kestrova::test::JsonQuote(password) + "}");
        server.Control(R"({"cmd":"clear_logs"})");
        TRow row = WhTest::RowFor(server, 1, QStringLiteral("仓"));
        row.pswd = QString::fromUtf8(password);
        WhTest::SeedWhConn({row});
        TWhDBList list(master, nullptr);
        list.WaitAllTests();
        EXPECT_TRUE(list[0]->IsConnected()) << list[0]->LastError.toStdString();
        const auto log = server.State()["login_log"].AsArray();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["user"].AsString(), "wh");
    }
}

}  // namespace

// The driver registered as "SQL Server" here is FreeTDS: the driver manager names its
// library, and the connection braces its values by FreeTDS's rule.
TEST_F(WhReach, TheRegisteredDriverDecidesTheBraceRule) {
    TODBCConnection conn;
    conn.Driver = QStringLiteral("SQL Server");
    EXPECT_EQ(conn.BraceRule(), TODBCConnection::TBraceRule::FreeTDS);
    conn.Driver = QStringLiteral("No Such Driver");
    EXPECT_EQ(conn.BraceRule(), TODBCConnection::TBraceRule::Doubled);
}

TEST_F(WhReach, PasswordsWithConnectionStringCharactersReachTheServerUnchanged) {
    ExpectPasswordsReachTheServer(Server, Master.get(), {"semi;colon", "{brace", "a=b", "空 格"});
}

// Closing braces: FreeTDS ends a braced value at the first "};", so "}" is written as it is.
TEST_F(WhReach, PasswordsWithClosingBracesReachTheServerUnchanged) {
    ExpectPasswordsReachTheServer(Server, Master.get(), {"p}w", "end}", "}}"});
}

// A value holding "};" would end the password there and the rest would be read as further
// keywords: "a};UID=sa;PWD=x" would log in as sa. It is refused before the driver sees it.
TEST_F(WhReach, PasswordThatWouldChangeTheConnectionStringIsRefused) {
    Server.Control(R"({"cmd":"add_login","login":"sa","password":"x"})");
    Server.Control(R"({"cmd":"clear_logs"})");
    TRow row = WhTest::RowFor(Server, 1, QStringLiteral("仓"));
    row.pswd = QStringLiteral("a};UID=sa;PWD=x");
    WhTest::SeedWhConn({row});
    TWhDBList list(Master.get(), nullptr);
    list.WaitAllTests();
    EXPECT_FALSE(list[0]->IsConnected());
    EXPECT_FALSE(list[0]->LastError.isEmpty());
    EXPECT_TRUE(Server.State()["login_log"].AsArray().empty());
}
