// Loading wh_conn into TWhDBList: order, lookups, address choice, connection settings and
// Reload, against the real master server. Rows that point at no TDS server fail their
// reachability test, which these tests do not look at.
#include "wh_fixture.h"

#include "master_server.h"

using WhTest::TRow;

namespace {

class WhLoad : public WhTest::TMasterTest {};

// A loopback port nobody listens on: the records' tests fail at once there.
long long ClosedPort() {
    // The static is set on the first call and kept, so in one test process a row's srv_addr port
    // and lan_port are the same number unless a test overrides them.
    static const int port = MysqlTest::UnusedLocalPort();
    return port;
}

TRow Row(int ord, const QString& name, const QString& srvAddr = QStringLiteral("127.0.0.2")) {
    TRow row;
    row.ord = ord;
    row.wh_name = name;
    row.srv_name = QStringLiteral("SRV_") + name;
    row.srv_addr = srvAddr;
    row.port = ClosedPort();
    row.lan_ip = QStringLiteral("127.0.0.1");
    row.lan_port = ClosedPort();
    row.uid = QStringLiteral("wh");
    row.pswd = QStringLiteral("Pw_1");
    row.db_name = QStringLiteral("wh1");
    return row;
}

}  // namespace

// The statements that read wh_conn share their column list; each adds its own clauses. The
// texts reach the server exactly as written here.
TEST(WhConnStatements, EachIsTheSharedSelectWithItsOwnClauses) {
    // A raw literal, so C++ leaves the backslashes of the pattern alone; in an ordinary literal
    // each would have to be doubled to give the same text.
    const QString columns = QStringLiteral(
        R"(SELECT *, srv_addr REGEXP '^((25[0-5])|(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\.{3}((25[0-5])|(2[0-4][0-9])|(1[0-9]{2})|([1-9]{0,1}[0-9]))\0*$' AS srv_addr_is_ip)");
    // login_key is equal for rows whose srv_name and uid the collation takes as equal, though
    // spelled differently. It picks the smallest spelling by bytes: for "Depot" and "DEPOT" under
    // a case-insensitive collation that is "DEPOT", giving 4445504F54 for both. Hex digits never
    // contain ':', so the two halves can't run together. A NULL srv_name or uid matches no row and
    // makes the whole key NULL.
    const QString rotation = QStringLiteral(
        ", (update_date < CURDATE()) as pswd_expired, CONCAT(HEX((SELECT "
        "MIN(CAST(k.srv_name AS BINARY)) FROM wh_conn k WHERE k.srv_name = "
        "wh_conn.srv_name)), ':', HEX((SELECT MIN(CAST(k.uid AS BINARY)) FROM "
        "wh_conn k WHERE k.uid = wh_conn.uid))) AS login_key");
    // Scalar subqueries instead of a join keep one result row per wh_conn row; without a pending
    // row the three columns are NULL. More than one pending row for a conn_id would make the
    // server fail the statement. A pending password counts as abandoned once expired, or when its
    // owner connection is gone from the process list. That second check applies only if owner_node
    // names this very server, since connection ids mean nothing on another one.
    const QString pending = QStringLiteral(
        ", (SELECT p.pswd FROM wh_conn_pending p WHERE p.conn_id = wh_conn.id) AS pswd_pending"
        ", (SELECT p.rotation_id FROM wh_conn_pending p WHERE p.conn_id = wh_conn.id) AS "
        "pending_rotation, (SELECT p.expires_at < NOW() OR (p.owner_node = CONCAT(@@hostname, "
        "':', @@port) AND p.owner_conn NOT IN (SELECT s.ID FROM information_schema.processlist "
        "s)) FROM wh_conn_pending p WHERE p.conn_id = wh_conn.id) AS pending_abandoned");
    // The bool of the first two functions adds the pending columns, while that of
    // RotationSelectSql adds the row lock. The rotation reads carry no ORDER BY, so their row
    // order is not defined.
    const struct {
        const char* name;
        QString sql;
        QString expected;
    } cases[] = {
        {"all rows", TWhDBList::SelectAllSql(),
         columns + QStringLiteral(" FROM wh_conn ORDER BY `ord`")},
        {"one name", TWhDBList::SelectByNameSql(),
         columns + QStringLiteral(" FROM wh_conn WHERE wh_name = :wh_name ORDER BY `ord`")},
        {"all rows with their pending passwords", TWhDBList::SelectAllSql(true),
         columns + pending + QStringLiteral(" FROM wh_conn ORDER BY `ord`")},
        {"one name with its pending password", TWhDBList::SelectByNameSql(true),
         columns + pending +
             QStringLiteral(" FROM wh_conn WHERE wh_name = :wh_name ORDER BY `ord`")},
        {"the rotation's read", TWhDBList::RotationSelectSql(false),
         columns + rotation + pending + QStringLiteral(" FROM wh_conn")},
        {"the claim's locking read", TWhDBList::RotationSelectSql(true),
         columns + rotation + pending + QStringLiteral(" FROM wh_conn FOR UPDATE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sql, c.expected);
    }
}

// With no records, the "all" questions hold and the "any" question does not, so a caller waiting
// for AllTestsDone is not held up by an empty table.
TEST_F(WhLoad, EmptyTableGivesAnEmptyList) {
    WhTest::SeedWhConn({});
    TWhDBList list(Master.get(), nullptr);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.FindByName(QStringLiteral("上海仓")), nullptr);
    EXPECT_TRUE(list.AllTestsDone());
    EXPECT_TRUE(list.AllConnected());
    EXPECT_FALSE(list.AnyInLan());
    EXPECT_TRUE(list.BadBarcodes.isEmpty());
    // The master server sees this computer on the loopback address it was reached by.
    EXPECT_EQ(list.MyHost, QStringLiteral("127.0.0.1"));
    // The reads leave no master transaction open.
    EXPECT_FALSE(Master->Transaction()->Active());
}

TEST_F(WhLoad, RecordsFollowOrdAndTheFirstOfTwoNamesIsFound) {
    TRow oem = Row(1000, QStringLiteral("代工厂甲"));
    oem.ctype = QStringLiteral("DG");
    TRow last = Row(999, QStringLiteral("北京仓"));
    TRow dupLow = Row(5, QStringLiteral("上海仓"));
    dupLow.db_name = QStringLiteral("sh_low");
    TRow dupHigh = Row(7, QStringLiteral("上海仓"));
    dupHigh.db_name = QStringLiteral("sh_high");
    TRow first = Row(-3, QStringLiteral("广州仓"));
    // Seeded out of order on purpose: the expected order -3, 5, 7, 999, 1000 can then come only
    // from sorting by ord, not from the order of insertion.
    WhTest::SeedWhConn({oem, dupHigh, last, first, dupLow});

    TWhDBList list(Master.get(), nullptr);
    ASSERT_EQ(list.Count(), 5);
    const QStringList expectedNames = {QStringLiteral("广州仓"), QStringLiteral("上海仓"),
                                       QStringLiteral("上海仓"), QStringLiteral("北京仓"),
                                       QStringLiteral("代工厂甲")};
    QStringList names;
    // Both outputs start with a leftover entry, so the five entries expected below show that
    // FillStrings replaces the contents; appending would give six.
    std::vector<TWhDB*> records{nullptr};
    names << QStringLiteral("stale");
    list.FillStrings(names, records);
    EXPECT_EQ(names, expectedNames);
    ASSERT_EQ(records.size(), 5u);
    // The pointers are the list's own records, at the same index as their names, not copies.
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(records[std::size_t(i)], list[i]);

    TWhDB* sh = list.FindByName(QStringLiteral("上海仓"));
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(sh->ord, 5);
    EXPECT_EQ(sh->db_name, QStringLiteral("sh_low"));
    // Exact and case-sensitive.
    EXPECT_EQ(list.FindByName(QStringLiteral("上海")), nullptr);
    // The trailing blank matters: the master's collation would take this name as equal to the
    // stored one, but the lookup in memory must not.
    EXPECT_EQ(list.FindByName(QStringLiteral("上海仓 ")), nullptr);

    // Pins IsOEM on both sides of the step in ord: 999 is not OEM, 1000 is. The row at 1000 is
    // also the only one here with ctype DG.
    struct Case {
        const char* name;
        int ord;
        bool oem;
    } cases[] = {{"广州仓", -3, false}, {"北京仓", 999, false}, {"代工厂甲", 1000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TWhDB* r = list.FindByName(QString::fromUtf8(c.name));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ord, c.ord);
        EXPECT_EQ(r->IsOEM(), c.oem);
    }
    EXPECT_EQ(list.FindByName(QStringLiteral("代工厂甲"))->ctype, QStringLiteral("DG"));
    // Loading starts the reachability tests, so they are left to finish before the list goes out
    // of scope.
    list.WaitAllTests();
}

TEST_F(WhLoad, FieldsAndNullsAreRead) {
    TRow full = Row(1, QStringLiteral("仓一"));
    // 66969 is 0x10599; its low 16 bits, 0x0599, are 1433, which is what the record must hold.
    full.port = 65536 + 1433;  // keeps its low 16 bits
    full.lan_port = 14330;
    full.ctype = QStringLiteral("C1");
    full.uid = QStringLiteral("登录名");
    // Seven characters, among them a semicolon, a closing brace, a quote and a backslash, which
    // have a meaning in connection strings or SQL. The password must come back unchanged.
    full.pswd = QStringLiteral("p;w}d'\\");
    WhTest::SeedWhConn({full});
    // Names only ord and wh_name, so the other columns take their table defaults; ord 2 places the
    // row at list[1].
    MasterServer::AdminSql(
        QStringLiteral("INSERT INTO wh_conn (ord, wh_name) VALUES (2, 'nulls');"));

    TWhDBList list(Master.get(), nullptr);
    ASSERT_EQ(list.Count(), 2);
    TWhDB* r = list[0];
    EXPECT_EQ(r->wh_name, QStringLiteral("仓一"));
    EXPECT_EQ(r->ctype, QStringLiteral("C1"));
    EXPECT_EQ(r->srv_name, QStringLiteral("SRV_仓一"));
    EXPECT_EQ(r->srv_addr, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(r->port, 1433);
    EXPECT_EQ(r->lan_ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(r->lan_port, 14330);
    EXPECT_EQ(r->uid, QStringLiteral("登录名"));
    EXPECT_EQ(r->pswd, QStringLiteral("p;w}d'\\"));
    EXPECT_EQ(r->db_name, QStringLiteral("wh1"));
    EXPECT_EQ(r->MyHost, QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(r->PswdChanged);
    EXPECT_EQ(r->WanServerAndPort(), QStringLiteral("127.0.0.2,1433"));

    // Missing texts must read as empty strings and missing numbers as 0, without an error while
    // loading.
    TWhDB* n = list[1];
    EXPECT_EQ(n->wh_name, QStringLiteral("nulls"));
    EXPECT_TRUE(n->ctype.isEmpty());
    EXPECT_TRUE(n->srv_addr.isEmpty());
    EXPECT_TRUE(n->SrvIp.isEmpty());
    EXPECT_EQ(n->port, 0);
    EXPECT_EQ(n->lan_port, 0);
    EXPECT_TRUE(n->uid.isEmpty());
    EXPECT_TRUE(n->pswd.isEmpty());
    list.WaitAllTests();
}

// Which address and port a record connects to. The master server sees this computer as
// 127.0.0.1: a warehouse server whose internet address is that one shares the internet
// connection and is reached on its local address. Names that need a DNS server are not
// used: "no..such..host" cannot even be put into a DNS query, so it fails without one.
TEST_F(WhLoad, LanOrInternetAddressAndPort) {
    struct Case {
        const char* label;
        const char* srvAddr;
        const char* srvIp;
        bool inLan;
        const char* server;  // ServerAndPort
        const char* lanIp = "127.0.0.5";
    } cases[] = {
        {"same internet address", "127.0.0.1", "127.0.0.1", true, "127.0.0.5,1501"},
        {"other internet address", "127.0.0.2", "127.0.0.2", false, "127.0.0.2,1500"},
        {"name resolving to ours", "localhost", "127.0.0.1", true, "127.0.0.5,1501"},
        {"name not resolving", "no..such..host", "no..such..host", false, "no..such..host,1500"},
        // Addresses are data, not format texts: a "%1" or "%2" in them stays as it is.
        {"local address holding markers", "127.0.0.1", "127.0.0.1", true, "lan%1%2ip,1501",
         "lan%1%2ip"},
        {"internet name holding markers", "no..such..%1%2", "no..such..%1%2", false,
         "no..such..%1%2,1500"},
    };
    std::vector<TRow> rows;
    QString addresses;
    int ord = 0;
    for (const Case& c : cases) {
        // ord runs from 1 in step with the cases, and the UPDATE for the same case finds its row
        // by that number.
        TRow row = Row(++ord, QString::fromUtf8(c.label));
        // Different ports for the two routes: 1501 in a result means the LAN pair was used, 1500
        // the internet pair.
        row.port = 1500;
        row.lan_port = 1501;
        rows.push_back(row);
        // The addresses are set by text joined without any format, markers and all.
        addresses += QStringLiteral("UPDATE wh_conn SET srv_addr=") +
                     WhTest::Literal(QString::fromUtf8(c.srvAddr)) + QStringLiteral(", lan_ip=") +
                     WhTest::Literal(QString::fromUtf8(c.lanIp)) + QStringLiteral(" WHERE ord=") +
                     QString::number(ord) + QLatin1Char(';');
    }
    WhTest::SeedWhConn(rows);
    // Must run after seeding, which creates the rows to update, and before the list is built,
    // which reads them.
    MasterServer::AdminSql(addresses);
    // Set before the list is built, because the station ends up in the ApplicationName of the
    // connection settings checked below.
    WhTest::SetStation(QStringLiteral("12"));

    TWhDBList list(Master.get(), nullptr);
    ASSERT_EQ(list.Count(), int(std::size(cases)));
    // StatusText and LastError are read below as the outcome of a finished test, so wait for it
    // first.
    list.WaitAllTests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TWhDB* r = list.FindByName(QString::fromUtf8(c.label));
        ASSERT_NE(r, nullptr);
        // A name that can't be resolved stays in SrvIp as it is; it then differs from our address
        // and the record counts as internet.
        EXPECT_EQ(r->SrvIp, QString::fromUtf8(c.srvIp));
        EXPECT_EQ(r->InLan, c.inLan);
        EXPECT_EQ(r->ServerAndPort(), QString::fromUtf8(c.server));
        QString colon = QString::fromUtf8(c.server);
        colon.replace(QLatin1Char(','), QLatin1Char(':'));
        EXPECT_EQ(r->ServerColonPort(), colon);
        EXPECT_EQ(r->ConnectAddress() + QLatin1Char(',') + QString::number(r->ConnectPort()),
                  QString::fromUtf8(c.server));
        EXPECT_EQ(r->WanServerAndPort(), QString::fromUtf8(c.srvAddr) + QStringLiteral(",1500"));
        EXPECT_EQ(r->StatusText(),
                  QString::fromUtf8(c.inLan ? "局域网服务器, 无法连接" : "广域网服务器, 无法连接"));

        ASSERT_NE(r->Conn, nullptr);
        EXPECT_EQ(r->Conn->Driver, QStringLiteral("SQL Server"));
        // DatabaseName and HostName stay empty since the server and database travel in Params.
        EXPECT_TRUE(r->Conn->DatabaseName.isEmpty());
        EXPECT_TRUE(r->Conn->HostName.isEmpty());
        EXPECT_EQ(r->Conn->UserName, QStringLiteral("wh"));
        EXPECT_EQ(r->Conn->Password, QStringLiteral("Pw_1"));
        EXPECT_EQ(r->Conn->LoginTimeout, 15);
        // The order counts too: other tests here read the server at index 0 and the application
        // name at index 2.
        const QStringList params = {
            QStringLiteral("Server=") + QString::fromUtf8(c.server), QStringLiteral("Database=wh1"),
            QStringLiteral("ApplicationName=Kestrova#12"), QStringLiteral("Autocommit=True")};
        EXPECT_EQ(r->Conn->Params, params);
        EXPECT_NE(dynamic_cast<TFakeTransaction*>(r->Conn->Transaction()), nullptr);
        EXPECT_FALSE(r->LastError.isEmpty());
    }
    EXPECT_TRUE(list.AnyInLan());
}

TEST_F(WhLoad, AnEmptyStationLeavesNothingAfterTheHash) {
    WhTest::SeedWhConn({Row(1, QStringLiteral("仓"))});
    WhTest::SetStation(QString());
    TWhDBList list(Master.get(), nullptr);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0]->Conn->Params.value(2), QStringLiteral("ApplicationName=Kestrova#"));
    EXPECT_FALSE(list.AnyInLan());
    list.WaitAllTests();
}

TEST_F(WhLoad, ReloadFindsItsOwnRowByName) {
    // A twin is a name the master's collation takes as equal (letter case, trailing blanks)
    // on another server, listed before the record's own row.
    struct Case {
        const char* name;
        const char* twin;
    } cases[] = {{"O'Brien 仓", nullptr}, {"back\\slash'仓", nullptr}, {"' OR '1'='1", nullptr},
                 {"普通仓", nullptr},     {"总部仓库", "总部仓库 "},   {"Depot", "DEPOT"},
                 {"Depot ", "depot"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        TRow other = Row(1, QStringLiteral("其他仓"));
        TRow mine = Row(2, name);
        std::vector<TRow> rows = {other, mine};
        if (c.twin) {
            // ord 0 lists the twin before the record's own row at ord 2. Taking the first row the
            // server returns for the name would load Twin_9 and port 1700.
            TRow twin = Row(0, QString::fromUtf8(c.twin), QStringLiteral("127.0.0.9"));
            twin.pswd = QStringLiteral("Twin_9");
            twin.lan_port = 1700;
            twin.db_name = QStringLiteral("twin_db");
            rows.push_back(twin);
        }
        WhTest::SeedWhConn(rows);
        WhTest::TStatusLog log;
        TWhDBList list(Master.get(), log.Handler());
        list.WaitAllTests();
        TWhDB* r = list.FindByName(name);
        ASSERT_NE(r, nullptr);
        // Set by hand so that the false expected after Reload proves the flag was cleared.
        r->PswdChanged = true;
        // Reload must keep the same event object, so that a pointer to it taken earlier stays
        // usable.
        const TManualResetEvent* testDone = r->TestDone.get();

        // Changes only the record's own row. The new srv_addr equals the address the master sees
        // for this computer, so the record must move from internet to LAN and use lan_ip with port
        // 1600.
        MasterServer::AdminSql(QStringLiteral(
            "UPDATE wh_conn SET pswd='New_2', srv_addr='127.0.0.1', lan_port=1600 WHERE ord=2;"));
        r->Reload(Master.get());
        EXPECT_EQ(r->wh_name, name);
        EXPECT_EQ(r->pswd, QStringLiteral("New_2"));
        EXPECT_TRUE(r->InLan);
        EXPECT_EQ(r->ServerAndPort(), QStringLiteral("127.0.0.1,1600"));
        EXPECT_EQ(r->Conn->Password, QStringLiteral("New_2"));
        EXPECT_EQ(r->Conn->Params.value(0), QStringLiteral("Server=127.0.0.1,1600"));
        // Still four entries: the settings are rebuilt, not added to the old ones, which would
        // give eight.
        EXPECT_EQ(r->Conn->Params.size(), 4);
        EXPECT_FALSE(r->PswdChanged);
        EXPECT_EQ(r->MyHost, QStringLiteral("127.0.0.1"));
        EXPECT_EQ(r->TestDone.get(), testDone);
        EXPECT_EQ(r->db_name, QStringLiteral("wh1"));
        EXPECT_TRUE(bool(r->OnStatus));
        EXPECT_FALSE(Master->Transaction()->Active());
        // The other rows are untouched.
        EXPECT_EQ(list.FindByName(QStringLiteral("其他仓"))->pswd, QStringLiteral("Pw_1"));
        if (c.twin) {
            TWhDB* twin = list.FindByName(QString::fromUtf8(c.twin));
            ASSERT_NE(twin, nullptr);
            EXPECT_NE(twin, r);
            EXPECT_EQ(twin->pswd, QStringLiteral("Twin_9"));
        }
    }
}

// When no row matches the name, Reload does not throw; it clears the fields, while the record
// object itself stays in place and can still be read.
TEST_F(WhLoad, ReloadOfAVanishedRowEmptiesTheRecord) {
    WhTest::SeedWhConn({Row(4, QStringLiteral("将删除"))});
    TWhDBList list(Master.get(), nullptr);
    list.WaitAllTests();
    TWhDB* r = list[0];
    MasterServer::AdminSql(QStringLiteral("DELETE FROM wh_conn;"));
    r->Reload(Master.get());
    EXPECT_TRUE(r->wh_name.isEmpty());
    EXPECT_EQ(r->ord, 0);
    EXPECT_EQ(r->port, 0);
    EXPECT_TRUE(r->pswd.isEmpty());
    EXPECT_FALSE(Master->Transaction()->Active());
}

TEST_F(WhLoad, MasterErrorsReachTheCaller) {
    WhTest::SeedWhConn({Row(1, QStringLiteral("仓"))});
    {
        TWhDBList list(Master.get(), nullptr);
        list.WaitAllTests();
        // Kept to show that after the failed LoadAll the list holds the same object, not a new one
        // with equal contents.
        TWhDB* before = list[0];
        Master->Close();
        EXPECT_THROW(list.LoadAll(), EDatabaseError);
        // A failed read leaves the records the window shows as they were.
        ASSERT_EQ(list.Count(), 1);
        EXPECT_EQ(list[0], before);
        EXPECT_EQ(list[0]->wh_name, QStringLiteral("仓"));
        EXPECT_FALSE(Master->Transaction()->Active());
    }
    // The constructor loads too, so with the master closed it throws and no list comes into being.
    EXPECT_THROW(TWhDBList(Master.get(), nullptr), EDatabaseError);
    EXPECT_FALSE(Master->Transaction()->Active());
    // After reopening, the same connection serves the next unit of work.
    Master->Open();
    TWhDBList list(Master.get(), nullptr);
    EXPECT_EQ(list.Count(), 1);
    list.WaitAllTests();
}
