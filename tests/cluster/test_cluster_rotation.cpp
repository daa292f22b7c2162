// The daily rotation on a master cluster, whose row locks hold on one node only: two
// launchers on two nodes at the same moment rotate once (their claims write the same pending
// rows, and one of them loses at its commit), and a node killed in the middle of a rotation
// leaves every warehouse enterable from the nodes that are left.
#include "app_cfg.h"
#include "master_cluster.h"
#include "mysql_test_util.h"
#include "tds_test_server.h"
#include "test_env.h"
#include "wh_db.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <iostream>
#include <map>
#include <string>

using kestrova::test::TdsTestServer;

namespace {

// The embedded MySQL client library and the test-local ODBC driver registration, once per
// process, before the first connection.
class TOdbcEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Library.SetUp();
        kestrova::test::PrepareOdbcEnvironment(
            TestEnv::NewFolder(QStringLiteral("odbc")).toStdString());
    }
    void TearDown() override { Library.TearDown(); }

private:
    MysqlTest::TClientLibraryEnvironment Library;
};
const auto* const g_odbc = ::testing::AddGlobalTestEnvironment(new TOdbcEnvironment);

const char* const kSeed = R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})";

QString Literal(const QString& text) {
    QString escaped = text;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

std::string PasswordOf(const TdsTestServer& server) {
    return server.State()["logins"]["wh"]["password"].AsString();
}

int Changes(const TdsTestServer& server) {
    return int(server.State()["sp_password_calls"].AsInt());
}

class ClusterRotation : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_CLUSTER();
        AppConfig().SetValue(QStringLiteral("称重设置.称重台编号"), QStringLiteral("7"));
        A.Start(kSeed);
        B.Start(kSeed);
    }
    void TearDown() override {
        if (!IsSkipped()) MasterCluster::RequireAllNodes();
    }

    // Two warehouses, one per server, both due for a rotation.
    void Seed() {
        A.Control(std::string(R"({"cmd":"seed","state":)") + kSeed + "}");
        B.Control(std::string(R"({"cmd":"seed","state":)") + kSeed + "}");
        QString sql = QStringLiteral("DELETE FROM wh_conn_pending; DELETE FROM wh_conn;");
        int ord = 0;
        for (const auto& [server, name] :
             {std::pair<const TdsTestServer*, QString>{&A, QStringLiteral("甲仓")},
              {&B, QStringLiteral("乙仓")}}) {
            const QString host = QString::fromStdString(server->Host());
            sql += QStringLiteral(
                       "INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, "
                       "port, lan_ip, lan_port, uid, pswd, db_name, update_date) "
                       "VALUES (%1, %2, %3, %4, %5, %6, %5, %6, 'wh', 'Pw_1', 'wh1', "
                       "CURDATE() - INTERVAL 1 DAY);")
                       .arg(QString::number(ord + 1), Literal(QStringLiteral("C%1").arg(ord + 1)),
                            Literal(name), Literal(QStringLiteral("SRV_") + name), Literal(host),
                            QString::number(server->Port()));
            ++ord;
        }
        MasterCluster::AdminSql(1, sql);
    }

    // What every node holds once it has applied every commit: each row's current password
    // and its pending one ("" for none), by warehouse, read on `node`.
    std::map<QString, std::pair<std::string, std::string>> Rows(int node) {
        std::map<QString, std::pair<std::string, std::string>> rows;
        const QString out = MasterCluster::AdminSql(
            node, QStringLiteral("SET SESSION wsrep_sync_wait = 15; SELECT wh_name, pswd, "
                                 "IFNULL((SELECT p.pswd FROM wh_conn_pending p WHERE p.conn_id = "
                                 "wh_conn.id), '') FROM wh_conn"));
        for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList f = line.split(QLatin1Char('\t'));
            if (f.size() == 3) rows[f[0]] = {f[1].toStdString(), f[2].toStdString()};
        }
        return rows;
    }

    // Each server holds its row's current password or its pending one, and a launcher of
    // this version on `node` gets into both warehouses.
    void ExpectEnterable(int node) {
        const auto rows = Rows(node);
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& [name, server] :
             {std::pair<QString, const TdsTestServer*>{QStringLiteral("甲仓"), &A},
              {QStringLiteral("乙仓"), &B}}) {
            const auto& [current, pending] = rows.at(name);
            const std::string held = PasswordOf(*server);
            EXPECT_TRUE(held == current || held == pending) << name.toStdString();
        }
        auto conn = MasterCluster::NewNodeConnection(node);
        conn->Open();
        TWhDBList list(conn.get(), nullptr);
        list.WaitAllTests();
        for (int i = 0; i < list.Count(); ++i)
            EXPECT_TRUE(list[i]->IsConnected())
                << list[i]->wh_name.toStdString() << ": " << list[i]->LastError.toStdString();
    }

    TdsTestServer A{"127.0.0.1"};
    TdsTestServer B{"127.0.0.2"};
};

// The second launcher of a round: another process, on node 2.
struct TOtherLauncher {
    explicit TOtherLauncher(int node) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTROVA_MASTER_SERVER"), MasterCluster::Info().EnvFile);
        env.insert(QStringLiteral("WH_ROTATE_TOOL_MASTER"),
                   QStringLiteral("127.0.0.1:%1")
                       .arg(MasterCluster::Info().Nodes[std::size_t(node - 1)].Port));
        Process.setProcessEnvironment(env);
        Process.start(QStringLiteral(WH_ROTATE_TOOL), {});
    }
    bool Ready() {
        if (!Process.waitForStarted(10000)) return false;
        while (!Out.contains("ready") && Process.waitForReadyRead(60000))
            Out += Process.readAllStandardOutput();
        return Out.contains("ready");
    }
    void Go() {
        Process.write("go\n");
        Process.waitForBytesWritten(5000);
    }
    // The records it gave a new password, or -1 after an error.
    int Finish() {
        Process.waitForFinished(180000);
        Out += Process.readAllStandardOutput();
        return Out.contains("changed=2") ? 2 : Out.contains("changed=0") ? 0 : -1;
    }
    QProcess Process;
    QByteArray Out;
};

}  // namespace

TEST_F(ClusterRotation, TwoLaunchersOnTwoNodesRotateOnceRoundAfterRound) {
    constexpr int kRounds = 6;
    int wonHere = 0;
    int wonThere = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE(round);
        Seed();
        TOtherLauncher other(2);
        ASSERT_TRUE(other.Ready()) << other.Out.toStdString();
        auto conn = MasterCluster::NewNodeConnection(1);
        conn->Open();
        std::string error;
        int ours = 0;
        {
            TWhDBList list(conn.get(), nullptr);
            other.Go();
            try {
                list.RotatePasswords();
            } catch (const std::exception& e) {
                error = e.what();
            }
            for (int i = 0; i < list.Count(); ++i) ours += list[i]->PswdChanged ? 1 : 0;
        }
        const int theirs = other.Finish();
        EXPECT_EQ(error, std::string());
        EXPECT_TRUE((ours == 2 && theirs == 0) || (ours == 0 && theirs == 2))
            << ours << " / " << other.Out.toStdString();
        wonHere += ours == 2 ? 1 : 0;
        wonThere += theirs == 2 ? 1 : 0;
        // Exactly one rotation: each server changed once, and the rows hold what it holds.
        EXPECT_EQ(Changes(A), 1);
        EXPECT_EQ(Changes(B), 1);
        const auto rows = Rows(3);
        EXPECT_EQ(rows.at(QStringLiteral("甲仓")).first, PasswordOf(A));
        EXPECT_EQ(rows.at(QStringLiteral("乙仓")).first, PasswordOf(B));
        EXPECT_EQ(rows.at(QStringLiteral("甲仓")).second, "");
        EXPECT_EQ(rows.at(QStringLiteral("乙仓")).second, "");
    }
    std::cout << "rounds " << kRounds << ": node 1 rotated " << wonHere << ", node 2 rotated "
              << wonThere << std::endl;
}

// The rotation's own node is killed after a server took its new password and before the
// final commit: the claim (the pending passwords) was committed cluster-wide before any
// server changed, so the launcher settles on another node, and every warehouse can be
// entered from the nodes that are left.
TEST_F(ClusterRotation, ANodeKilledMidRotationLeavesEveryWarehouseEnterable) {
    Seed();
    // Slow logins hold the rotation between its first change and its final commit.
    A.Control(R"({"cmd":"login_delay","ms":1500})");
    B.Control(R"({"cmd":"login_delay","ms":1500})");
    auto conn = MasterCluster::NewClusterConnection(2);
    conn->Open();
    ASSERT_EQ(MasterCluster::NodeOf(*conn), 2);
    std::string error;
    QThread* killer = QThread::create([this] {
        QElapsedTimer clock;
        clock.start();
        while (Changes(A) == 0 && clock.elapsed() < 120000) QThread::msleep(5);
        MasterCluster::KillNode(2);
    });
    killer->start();
    {
        TWhDBList list(conn.get(), nullptr);
        try {
            list.RotatePasswords();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    killer->wait();
    delete killer;
    EXPECT_GT(Changes(A), 0);
    A.Control(R"({"cmd":"login_delay","ms":0})");
    B.Control(R"({"cmd":"login_delay","ms":0})");
    ExpectEnterable(1);
    ExpectEnterable(3);
    MasterCluster::StartNode(2);
    ExpectEnterable(2);
    std::cout << "the rotation " << (error.empty() ? "ended normally" : "ended with: " + error)
              << std::endl;
}
