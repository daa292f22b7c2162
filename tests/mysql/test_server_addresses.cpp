// A master address that lists several servers, read and used against the single test
// server: the list's forms, the first address that answers, the node a connection reports,
// and settled reads on a server of no cluster.
#include "mysql_test_util.h"

#include <gtest/gtest.h>

namespace {

// In the expected list, port 0 marks an entry that names no port. When error is set, expected is
// not looked at.
struct TAddressCase {
    const char* name;
    QString text;
    std::vector<TServerAddress> expected;
    bool error = false;
};

TEST(ServerAddresses, Forms) {
    const QString v4 = QStringLiteral("10.0.0.7");
    // Colons decide most of these cases: one colon separates a port, several without brackets make
    // a bare IPv6 address, and brackets allow both, as in "[::1]:33066". Empty entries are
    // dropped, but one bad entry, such as port 70000 after a good "db1", rejects the whole list.
    const std::vector<TAddressCase> cases = {
        // One host as the settings have always held it: kept exactly.
        {"one_host",
         QStringLiteral("master.example.com"),
         {{QStringLiteral("master.example.com"), 0}}},
        {"one_host_with_blanks", QStringLiteral("  db1  "), {{QStringLiteral("db1"), 0}}},
        {"empty", QString(), {}},
        {"host_and_port", QStringLiteral("db1:3307"), {{QStringLiteral("db1"), 3307}}},
        {"three_nodes",
         QStringLiteral("db1, db2:3307 ,10.0.0.7"),
         {{QStringLiteral("db1"), 0}, {QStringLiteral("db2"), 3307}, {v4, 0}}},
        {"empty_entries_skipped",
         QStringLiteral(",db1,,db2,"),
         {{QStringLiteral("db1"), 0}, {QStringLiteral("db2"), 0}}},
        {"bare_ipv6", QStringLiteral("fe80::1"), {{QStringLiteral("fe80::1"), 0}}},
        {"bracketed_ipv6_with_port",
         QStringLiteral("[::1]:33066,db2"),
         {{QStringLiteral("::1"), 33066}, {QStringLiteral("db2"), 0}}},
        {"bracketed_ipv6", QStringLiteral("[::1]"), {{QStringLiteral("::1"), 0}}},
        {"port_not_a_number", QStringLiteral("db1:x"), {}, true},
        {"port_zero", QStringLiteral("db1:0"), {}, true},
        {"port_too_big", QStringLiteral("db1,db2:70000"), {}, true},
        {"port_without_host", QStringLiteral(":3306"), {}, true},
        {"bracket_not_closed", QStringLiteral("[::1"), {}, true},
        {"junk_after_bracket", QStringLiteral("[::1]x"), {}, true},
    };
    for (const TAddressCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            EXPECT_THROW(ParseServerAddresses(c.text), EDatabaseError);
            continue;
        }
        EXPECT_EQ(ParseServerAddresses(c.text), c.expected);
    }
}

class ServerAddressesLive : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_MASTER_SERVER(); }
};

// The value is copied out inside the callback, because the query is only on hand there.
QString One(TSQLConnection* conn, const QString& sql) {
    QString value;
    InTransaction(conn, [&](TSQLQuery& q) {
        q.SetSQL(sql);
        q.Open();
        value = q.Fields(0).AsString();
    });
    return value;
}

TEST_F(ServerAddressesLive, TheFirstAddressThatAnswersIsUsedAndReported) {
    const auto& info = MasterServer::Info();
    // A port without a listener refuses at once, which makes the first entry of the second case
    // fail and the connection go on to the next.
    const int unused = MysqlTest::UnusedLocalPort();
    struct TCase {
        const char* name;
        QString hosts;
    };
    // The first case names no port, so the port reported below is the one the connection was
    // already set up with; the second case carries the port in the list.
    const std::vector<TCase> cases = {
        {"one_address_as_before", info.Host},
        {"nobody_at_the_first",
         QStringLiteral("127.0.0.1:%1,%2:%3").arg(unused).arg(info.Host).arg(info.Port)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = MysqlTest::NewMasterConnection();
        conn->HostName = c.hosts;
        // The address describes the node in use, so it is empty before Open and again after Close.
        EXPECT_EQ(conn->CurrentAddress(), QString());
        conn->Open();
        EXPECT_EQ(conn->CurrentHost(), info.Host);
        EXPECT_EQ(conn->CurrentPort(), info.Port);
        EXPECT_EQ(conn->CurrentAddress(), QStringLiteral("%1:%2").arg(info.Host).arg(info.Port));
        // Asks the server for its own port, which checks the reported address against the node
        // really reached.
        EXPECT_EQ(One(conn.get(), QStringLiteral("SELECT @@port")), QString::number(info.Port));
        conn->Close();
        EXPECT_EQ(conn->CurrentAddress(), QString());
    }
}

TEST_F(ServerAddressesLive, NoAddressAnswersIsTheLastRefusal) {
    auto conn = MysqlTest::NewMasterConnection();
    conn->HostName = QStringLiteral("127.0.0.1:%1,127.0.0.1:%2")
                         .arg(MysqlTest::UnusedLocalPort())
                         .arg(MysqlTest::UnusedLocalPort());
    try {
        conn->Open();
        ADD_FAILURE() << "connected to nobody";
    } catch (const EDatabaseError& e) {
        // When the whole list has failed, the error must still be recognised as a lost connection,
        // just as with a single address.
        EXPECT_TRUE(IsLostConnectionError(e)) << e.ErrorCode() << " " << e.what();
    }
    EXPECT_FALSE(conn->Connected());
}

TEST_F(ServerAddressesLive, SettledReadsOnASingleServerOnlyRead) {
    auto conn = MysqlTest::NewMasterConnection();
    conn->Open();
    QString seen;
    InSyncedTransaction(conn.get(), [&](TSQLQuery& q) {
        // Read inside the callback, while a setting made for the synced transaction would be in
        // force; afterwards it might already have been put back. A value of 0 means that reads do
        // not wait for other cluster nodes.
        q.SetSQL(QStringLiteral("SELECT @@session.wsrep_sync_wait"));
        q.Open();
        seen = q.Fields(0).AsString();
    });
    // No cluster: the session is left as it is.
    EXPECT_EQ(seen, QStringLiteral("0"));
}

}  // namespace
