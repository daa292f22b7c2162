// What the launcher writes to a master cluster while another node writes the same rows: an
// upload, the signing of a stored file and an application for approval each lose the
// certification once (another node commits the same rows just before their COMMIT) and are
// run again as a whole; what is stored in the end is one whole writer's, never a mixture.
// And the launcher's start on a master address whose first node is down.
#include "master_cluster.h"
#include "mysql_test_util.h"

#include "app_cfg.h"
#include "app_globals.h"
#include "app_logger.h"
#include "dm.h"
#include "file_signature.h"
#include "msg_box.h"
#include "nwk_env.h"
#include "test_env.h"
#include "wh_db.h"

#include <gtest/gtest.h>
#include <QCoreApplication>

namespace {

QByteArray HashOf(const QByteArray& bytes) {
    Signature::TContentHash hash;
    hash.Add(bytes.constData(), std::size_t(bytes.size()));
    return hash.Final();
}

// Node 2 commits `sql` (once, or `times` times) when node 1's connection is about to commit.
class TCommitIntruder {
public:
    TCommitIntruder(TSQLConnection* conn, QString sql, int times = 1)
        : Conn(conn),
          Sql(std::move(sql)),
          Times(times),
          Saved(conn->OnLog),
          SavedEvents(conn->LogEvents) {
        conn->LogEvents |= DBEvent(detCommit);
        conn->OnLog = [this](TSQLConnection* sender, TDBEventType kind, const QString& text) {
            if (Saved) Saved(sender, kind, text);
            if (kind == detCommit && Done < Times) {
                ++Done;
                MasterCluster::AdminSql(2, Sql);
                // Node 1 has applied it before its own commit goes on: a causal read there.
                MasterCluster::AdminSql(1, QStringLiteral("SET SESSION wsrep_sync_wait=1; "
                                                          "SELECT 1;"));
            }
        };
    }
    ~TCommitIntruder() {
        Conn->OnLog = Saved;
        Conn->LogEvents = SavedEvents;
    }
    int Done = 0;

private:
    TSQLConnection* Conn;
    QString Sql;
    int Times;
    TDBLogEvent Saved;
    TDBEventTypes SavedEvents;
};

class ClusterWrites : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_CLUSTER();
        MsgBox::SetTestHandler([this](const MsgBox::TShown& shown, QString& value) {
            Shown.push_back(shown.text);
            if (shown.isInput) value = QStringLiteral("仓库前台的电脑");
            return MsgBox::Answer::Ok;
        });
    }
    void TearDown() override {
        DestroyDataModule();
        MsgBox::SetTestHandler(nullptr);
        if (!IsSkipped()) MasterCluster::RequireAllNodes();
    }

    // The launcher's data module, its master address the nodes in the order given.
    TfmDM* Connect(const QString& hosts) {
        const auto& info = MasterCluster::Info();
        WriteMasterSettings(TMasterSettings{hosts, info.Nodes[0].Port, info.Password});
        CreateDataModule();
        fmDM()->ConnectAsync();
        EXPECT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(fmDM()->MasterDB->Connected());
        return fmDM();
    }
    TfmDM* ConnectToNode1() { return Connect(MasterCluster::Info().Hosts); }

    QString Local(const QByteArray& bytes) {
        const QString path = TestEnv::NewFolder(QStringLiteral("up")) + QStringLiteral("/f.bin");
        TestEnv::WriteFile(path, bytes);
        return path;
    }

    QByteArray Downloaded(TfmDM* dm, const QString& name, QString& version) {
        const QString path = TestEnv::NewFolder(QStringLiteral("down")) + QStringLiteral("/f.bin");
        dm->DownloadFile(name, path, version, nullptr);
        return TestEnv::ReadFile(path);
    }

    std::vector<QString> Shown;
};

TEST_F(ClusterWrites, TheLauncherStartsOnTheFirstNodeThatAnswers) {
    const auto& info = MasterCluster::Info();
    MasterCluster::KillNode(1);
    // Node 1 first in the list, and down: the launcher's connect takes node 2, and says so.
    const QString hosts =
        QStringLiteral("127.0.0.1:%1,127.0.0.1:%2").arg(info.Nodes[0].Port).arg(info.Nodes[1].Port);
    TfmDM* dm = Connect(hosts);
    EXPECT_EQ(MasterCluster::NodeOf(*dm->MasterDB), 2);
    EXPECT_TRUE(Logger().content().contains(
        QStringLiteral("数据库连接成功：qvx_wh_info@127.0.0.1:%1").arg(info.Nodes[1].Port)));
    EXPECT_EQ(dm->GetFileVersion(QStringLiteral("no such file")), QString());
}

TEST_F(ClusterWrites, AfterItsNodeIsLostTheLauncherGoesOnOnAnother) {
    TfmDM* dm = ConnectToNode1();
    ASSERT_EQ(MasterCluster::NodeOf(*dm->MasterDB), 1);
    MasterCluster::KillNode(1);
    // A read finds the connection gone (the client library's own reconnect knocks at node 1
    // again) and runs once more, on node 2: the user sees nothing of it.
    EXPECT_EQ(dm->GetFileVersion(QStringLiteral("no such file")), QString());
    EXPECT_EQ(MasterCluster::NodeOf(*dm->MasterDB), 2);
    // The new session has the idle limit, though no AfterConnect ran for it.
    QString idle;
    InTransaction(dm->MasterDB, [&](TSQLQuery& q) {
        q.SetSQL(QStringLiteral("SELECT @@session.wait_timeout"));
        q.Open();
        idle = q.Fields(0).AsString();
    });
    EXPECT_EQ(idle, QStringLiteral("300"));
}

TEST_F(ClusterWrites, AnUploadThatLosesToAnotherNodeIsStoredWholeOnItsSecondRun) {
    TfmDM* dm = ConnectToNode1();
    ASSERT_EQ(MasterCluster::NodeOf(*dm->MasterDB), 1);
    const QString name = MasterServer::UniqueName(QStringLiteral("up"));
    // Three parts; node 2 stores a one-part file of the same name meanwhile.
    const QByteArray content = MysqlTest::Pattern(65535 * 2 + 10, 7);
    TCommitIntruder intruder(
        dm->MasterDB,
        QStringLiteral("DELETE FROM files_data WHERE file_name='%1'; INSERT INTO files_data "
                       "VALUES('%1', 0, '2000-01-01 00:00:00', 'other');")
            .arg(name));
    std::vector<int> progress;
    dm->UploadFile(name, Local(content), QStringLiteral("2026-01-01 00:00:00"),
                   [&](const QString&, int percent) { progress.push_back(percent); });
    EXPECT_EQ(intruder.Done, 1);
    // Two runs, each from 0 to 100.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 0), 2);
    QString version;
    EXPECT_EQ(Downloaded(dm, name, version), content);
    EXPECT_EQ(version, QStringLiteral("2026-01-01 00:00:00"));
    // Every node holds the same three parts.
    for (int node = 1; node <= 3; ++node) {
        SCOPED_TRACE(node);
        EXPECT_EQ(
            MasterCluster::AdminSql(node, QStringLiteral("SELECT COUNT(*), SUM(LENGTH(data)) FROM "
                                                         "files_data WHERE file_name='%1';")
                                              .arg(name))
                .trimmed(),
            QStringLiteral("3\t%1").arg(content.size()));
    }
}

TEST_F(ClusterWrites, SigningThatLosesToAnotherNodeIsRunAgainAndChecksTheFileAnew) {
    TfmDM* dm = ConnectToNode1();
    const QString name = MasterServer::UniqueName(QStringLiteral("sign"));
    const QByteArray content("the stored package");
    const QString version = QStringLiteral("2026-02-02 00:00:00");
    dm->UploadFile(name, Local(content), version, nullptr);
    const Signature::TSigningKey& key = TestEnv::SigningKey();
    struct TCase {
        const char* name;
        QString intrusion;  // node 2's commit just before node 1's
        bool signedInTheEnd;
    };
    const std::vector<TCase> cases = {
        // Node 2 stores a signature of its own: node 1's run again stores the right one.
        {"other_signature",
         QStringLiteral("REPLACE INTO files_data VALUES('%1.sig', 0, '%2', 'junk');")
             .arg(name, version),
         true},
        // Node 2 stores another version of the file while node 1 signs: applied on node 1,
        // it aborts node 1's transaction, which holds the row; the run again finds the other
        // version and signs nothing.
        {"other_version",
         QStringLiteral("UPDATE files_data SET file_ver='2026-03-03 00:00:00' WHERE "
                        "file_name='%1' AND part_no=0;")
             .arg(name),
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TCommitIntruder intruder(dm->MasterDB, c.intrusion);
        if (c.signedInTheEnd) {
            dm->SignStoredFile(name, version, HashOf(content), key, nullptr);
            EXPECT_EQ(dm->CheckStoredFile(name, key.PublicKey(), nullptr).State,
                      TStoredSignature::Valid);
        } else {
            try {
                dm->SignStoredFile(name, version, HashOf(content), key, nullptr);
                ADD_FAILURE() << "another version was signed";
            } catch (const EAppError& e) {
                EXPECT_TRUE(e.message().contains(QStringLiteral("另一个版本"))) << e.what();
            }
            EXPECT_NE(dm->CheckStoredFile(name, key.PublicKey(), nullptr).State,
                      TStoredSignature::Valid);
        }
        EXPECT_EQ(intruder.Done, 1);
        EXPECT_FALSE(dm->MasterDBDefaultTrans->Active());
    }
}

TEST_F(ClusterWrites, AnApplicationThatLosesToAnotherNodeIsFiledOnItsSecondRun) {
    TfmDM* dm = ConnectToNode1();
    const QStringList saved = NetworkEnv().Macs;
    const QString mac = MasterServer::UniqueName(QStringLiteral("M"));
    NetworkEnv().Macs = {mac};
    {
        TWhDBList list(dm->MasterDB, nullptr);
        TCommitIntruder intruder(
            dm->MasterDB,
            QStringLiteral("REPLACE INTO authorized_client(apply_id, mac_addr, computer_name, "
                           "computer_note, apply_date) VALUES(1, '%1', 'other', 'other', NOW());")
                .arg(mac));
        list.ApplyAuthorization();
        EXPECT_EQ(intruder.Done, 1);
    }
    NetworkEnv().Macs = saved;
    EXPECT_EQ(MasterCluster::AdminSql(3, QStringLiteral("SELECT computer_note FROM "
                                                        "authorized_client WHERE mac_addr='%1';")
                                             .arg(mac))
                  .trimmed(),
              QStringLiteral("仓库前台的电脑"));
    EXPECT_EQ(Shown.back(), QStringLiteral("申请已经发出，您可以电话通知管理员尽快审核通过"));
}

TEST_F(ClusterWrites, AnUploadAlwaysBeatenTellsTheUserTheDatabaseIsBusy) {
    TfmDM* dm = ConnectToNode1();
    const QString name = MasterServer::UniqueName(QStringLiteral("busy"));
    TCommitIntruder intruder(
        dm->MasterDB,
        // A new value each time: a write of the same value changes no row and so nothing
        // the certification compares.
        QStringLiteral("REPLACE INTO files_data VALUES('%1', 0, '2000-01-01 00:00:00', "
                       "CONCAT('x', UUID()));")
            .arg(name),
        100);
    try {
        dm->UploadFile(name, Local("mine"), QStringLiteral("2026-01-01 00:00:00"), nullptr);
        ADD_FAILURE() << "an upload beaten at every run succeeded";
    } catch (const EAppError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("数据库正忙，请稍后再试…"));
    }
    EXPECT_EQ(intruder.Done, TRetryPolicy{}.Tries);
    EXPECT_FALSE(dm->MasterDBDefaultTrans->Active());
    // What is stored is node 2's whole row, nothing of ours.
    QString version;
    EXPECT_TRUE(Downloaded(dm, name, version).startsWith("x"));
    EXPECT_EQ(version, QStringLiteral("2000-01-01 00:00:00"));
}

}  // namespace
