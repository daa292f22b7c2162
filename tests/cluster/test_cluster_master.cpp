// The master connection on a cluster of three nodes: the first node of the master address
// that answers, another node after the one in use was lost, reads that wait for what another
// node committed, and transactions that run again after a conflict with another node.
#include "master_cluster.h"
#include "mysql_test_util.h"

#include "app_error.h"

#include <gtest/gtest.h>

namespace {

const auto* const g_library =
    ::testing::AddGlobalTestEnvironment(new MysqlTest::TClientLibraryEnvironment);

QString One(TSQLConnection* conn, const QString& sql) {
    QString value;
    InTransaction(conn, [&](TSQLQuery& q) {
        q.SetSQL(sql);
        q.Open();
        value = q.Fields(0).AsString();
    });
    return value;
}

class ClusterMaster : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_MASTER_CLUSTER(); }
    void TearDown() override {
        // A test that killed a node leaves the cluster whole for the next one.
        if (!IsSkipped()) MasterCluster::RequireAllNodes();
    }
};

TEST_F(ClusterMaster, TheFirstNodeThatAnswersIsTaken) {
    const auto& info = MasterCluster::Info();
    // A port nobody listens on comes first: the connect goes on to the next address.
    const int unused = MysqlTest::UnusedLocalPort();
    struct TCase {
        const char* name;
        QString hosts;
        int node;  // expected
    };
    const auto at = [&](int n) {
        return QStringLiteral("127.0.0.1:%1").arg(info.Nodes[std::size_t(n - 1)].Port);
    };
    const std::vector<TCase> cases = {
        {"first_of_three", info.Hosts, 1},
        {"dead_port_first", QStringLiteral("127.0.0.1:%1,").arg(unused) + at(2), 2},
        {"blanks_and_empty_entries", QStringLiteral(" , %1 ,,%2").arg(at(3), at(1)), 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = MasterCluster::NewNodeConnection(1);
        conn->HostName = c.hosts;
        conn->Open();
        EXPECT_EQ(MasterCluster::NodeOf(*conn), c.node);
        // The server agrees: it is the node on that port.
        EXPECT_EQ(One(conn.get(), QStringLiteral("SELECT @@port")),
                  QString::number(info.Nodes[std::size_t(c.node - 1)].Port));
    }
}

TEST_F(ClusterMaster, ALostNodeIsLeftForAnotherOne) {
    auto conn = MasterCluster::NewClusterConnection(3);
    conn->Open();
    ASSERT_EQ(MasterCluster::NodeOf(*conn), 3);
    const QString name = MasterServer::UniqueName(QStringLiteral("lost"));

    MasterCluster::KillNode(3);
    // The statement on the dead node fails; the transaction as a whole can run again, and its
    // second run starts on another node, which has everything committed before.
    TRetryPolicy policy;
    policy.AfterLostConnection = true;
    int runs = 0;
    RunTransactionAgain(
        conn.get(),
        [&] {
            ++runs;
            InTransaction(conn.get(), [&](TSQLQuery& q) {
                q.SetSQL(
                    QStringLiteral("REPLACE INTO files_data(file_name, part_no, file_ver, data) "
                                   "VALUES(:n, 0, 'v', 'x')"));
                q.ParamByName(QStringLiteral("n")).SetString(name);
                q.ExecSQL();
            });
        },
        policy);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(MasterCluster::NodeOf(*conn), 1);
    EXPECT_EQ(MasterCluster::AdminSql(2, QStringLiteral("SELECT file_ver FROM files_data WHERE "
                                                        "file_name='%1';")
                                             .arg(name))
                  .trimmed(),
              QStringLiteral("v"));
}

TEST_F(ClusterMaster, ASettledReadAfterALostNodeRunsOnTheNextNode) {
    auto conn = MasterCluster::NewClusterConnection(3);
    conn->Open();
    ASSERT_EQ(MasterCluster::NodeOf(*conn), 3);
    const QString name = MasterServer::UniqueName(QStringLiteral("settle"));
    MasterCluster::AdminSql(
        2, QStringLiteral("INSERT INTO files_data VALUES('%1', 0, 'pending', 'x');").arg(name));
    MasterCluster::KillNode(3);
    QString seen;
    RunReadAgain(conn.get(), [&] {
        InSyncedTransaction(
            conn.get(),
            [&](TSQLQuery& q) {
                q.SetSQL(QStringLiteral("SELECT file_ver FROM files_data WHERE file_name=:n"));
                q.ParamByName(QStringLiteral("n")).SetString(name);
                q.Open();
                seen = q.Fields(0).AsString();
            },
            TUnitEnd::Rollback);
    });
    EXPECT_EQ(seen, QStringLiteral("pending"));
    EXPECT_EQ(MasterCluster::NodeOf(*conn), 1);
}

TEST_F(ClusterMaster, WithoutRetryTheLostNodeIsAnErrorAndTheNextTransactionMovesOn) {
    auto conn = MasterCluster::NewClusterConnection(2);
    conn->Open();
    ASSERT_EQ(MasterCluster::NodeOf(*conn), 2);
    MasterCluster::KillNode(2);
    try {
        One(conn.get(), QStringLiteral("SELECT 1"));
        ADD_FAILURE() << "a statement on a killed node succeeded";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(IsLostConnectionError(e)) << e.ErrorCode() << " " << e.what();
    }
    EXPECT_EQ(One(conn.get(), QStringLiteral("SELECT 1")), QStringLiteral("1"));
    EXPECT_EQ(MasterCluster::NodeOf(*conn), 3);
}

TEST_F(ClusterMaster, SettledReadsWaitForTheClusterAndRestoreTheSession) {
    auto writer = MasterCluster::NewNodeConnection(1);
    auto reader = MasterCluster::NewNodeConnection(2);
    writer->Open();
    reader->Open();
    const QString name = MasterServer::UniqueName(QStringLiteral("sync"));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const QString version = QString::number(round);
        InTransaction(writer.get(), [&](TSQLQuery& q) {
            q.SetSQL(
                QStringLiteral("REPLACE INTO files_data(file_name, part_no, file_ver, data) "
                               "VALUES(:n, 0, :v, 'x')"));
            q.ParamByName(QStringLiteral("n")).SetString(name);
            q.ParamByName(QStringLiteral("v")).SetString(version);
            q.ExecSQL();
        });
        // Right after the commit on node 1, node 2's settled read sees it, every time.
        QString seen;
        QString during;
        InSyncedTransaction(reader.get(), [&](TSQLQuery& q) {
            q.SetSQL(
                QStringLiteral("SELECT file_ver, @@session.wsrep_sync_wait FROM files_data "
                               "WHERE file_name=:n"));
            q.ParamByName(QStringLiteral("n")).SetString(name);
            q.Open();
            seen = q.Fields(0).AsString();
            during = q.Fields(1).AsString();
        });
        EXPECT_EQ(seen, version);
        EXPECT_EQ(during.toInt() & 1, 1);
        EXPECT_EQ(One(reader.get(), QStringLiteral("SELECT @@session.wsrep_sync_wait")),
                  QStringLiteral("0"));
    }
    // A failing read sets the session back as well.
    EXPECT_THROW(WithSyncWait(reader.get(),
                              [&] { One(reader.get(), QStringLiteral("SELECT * FROM nothing")); }),
                 EDatabaseError);
    EXPECT_EQ(One(reader.get(), QStringLiteral("SELECT @@session.wsrep_sync_wait")),
              QStringLiteral("0"));
}

// Two nodes write the same row: node 1's transaction has written it and is about to commit
// when node 2 commits its own write of it. Node 1's commit then fails certification (1213).
class ClusterConflict : public ClusterMaster {
protected:
    void SetUp() override {
        ClusterMaster::SetUp();
        if (IsSkipped()) return;
        Name = MasterServer::UniqueName(QStringLiteral("conflict"));
        Conn = MasterCluster::NewNodeConnection(1);
        Conn->Open();
    }

    // One run of node 1's transaction; node 2 gets in before the first `conflicts` commits.
    void Run() {
        ++Runs;
        InTransaction(Conn.get(), [&](TSQLQuery& q) {
            q.SetSQL(
                QStringLiteral("REPLACE INTO files_data(file_name, part_no, file_ver, data) "
                               "VALUES(:n, 0, 'node1', 'x')"));
            q.ParamByName(QStringLiteral("n")).SetString(Name);
            q.ExecSQL();
            if (Runs <= Conflicts)
                MasterCluster::AdminSql(
                    // A new value each time, so that every run meets a changed row.
                    2, QStringLiteral("REPLACE INTO files_data(file_name, part_no, file_ver, data) "
                                      "VALUES('%1', 0, 'node2', UUID());")
                           .arg(Name));
        });
    }

    QString Stored() {
        return MasterCluster::AdminSql(
                   3, QStringLiteral("SELECT file_ver FROM files_data WHERE file_name='%1';")
                          .arg(Name))
            .trimmed();
    }

    QString Name;
    std::unique_ptr<TMySQL56Connection> Conn;
    int Runs = 0;
    int Conflicts = 1;
};

TEST_F(ClusterConflict, TheLoserFailsWithADeadlockThatSaysBusyInChinese) {
    try {
        Run();
        ADD_FAILURE() << "the second commit of one row on two nodes succeeded";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.ErrorCode(), 1213) << e.what();
        EXPECT_TRUE(IsConflictError(e));
        EXPECT_EQ(e.UserText(), QString::fromUtf8(kDatabaseBusyText));
    }
    EXPECT_FALSE(Conn->Transaction()->Active());
    EXPECT_EQ(Stored(), QStringLiteral("node2"));
}

TEST_F(ClusterConflict, RunAgainTheWholeTransactionWinsOnTheSecondRun) {
    std::vector<int> told;
    RunTransactionAgain(
        Conn.get(), [&] { Run(); }, TRetryPolicy{},
        [&](int run, const EDatabaseError& e) {
            told.push_back(run);
            EXPECT_EQ(e.ErrorCode(), 1213);
        });
    EXPECT_EQ(Runs, 2);
    EXPECT_EQ(told, std::vector<int>{2});
    EXPECT_EQ(Stored(), QStringLiteral("node1"));
}

TEST_F(ClusterConflict, EveryRunLostGivesUpWithTheBusyMessage) {
    Conflicts = 100;
    TRetryPolicy policy;
    policy.Tries = 3;
    policy.PauseMs = 1;
    try {
        RunTransactionAgain(
            Conn.get(), [&] { Run(); }, policy);
        ADD_FAILURE() << "no error after every run lost";
    } catch (const EAppError& e) {
        EXPECT_EQ(e.message(), QString::fromUtf8(kDatabaseBusyText));
    }
    EXPECT_EQ(Runs, 3);
    EXPECT_FALSE(Conn->Transaction()->Active());
    // The connection goes on.
    EXPECT_EQ(One(Conn.get(), QStringLiteral("SELECT 1")), QStringLiteral("1"));
}

TEST_F(ClusterConflict, OtherErrorsAreNotRunAgain) {
    int runs = 0;
    EXPECT_THROW(RunTransactionAgain(Conn.get(),
                                     [&] {
                                         ++runs;
                                         One(Conn.get(), QStringLiteral("SELECT * FROM nothing"));
                                     }),
                 EDatabaseError);
    EXPECT_EQ(runs, 1);
}

}  // namespace
