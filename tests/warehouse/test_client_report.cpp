// What a launcher reports of itself in the master: written and refreshed off the window's
// thread through the data module's background work, against the real master server; a
// master set up before the report tables existed gets nothing and the log says so once.
#include "client_report.h"
#include "dm_fixture.h"

#include <gtest/gtest.h>

namespace {

// Registered while statics are set up, before RUN_ALL_TESTS. GoogleTest owns the object, so
// nothing here may delete it.
const auto* const g_library =
    ::testing::AddGlobalTestEnvironment(new MysqlTest::TClientLibraryEnvironment);

// Me is the machine that a report describes. Reports read it through a callback, so a test may
// change it between two reports, and its ComputerId picks out the rows that Row and WhRow read.
class ClientReportTest : public DataModule {
protected:
    void SetUp() override {
        DataModule::SetUp();
        Me.ComputerId = ComputerIdOf(MasterServer::UniqueName(QStringLiteral("machine")));
        Me.ComputerName = QStringLiteral("仓库-PC01");
        Me.Macs = QStringLiteral("00-11-22-33-44-55, 66-77-88-99-AA-BB");
        Me.WinUser = QStringLiteral("张三");
        Me.AppVersion = QStringLiteral("2023-06-07 16:24:53");
        Me.SignState = QStringLiteral("0123456789abcdef");
    }

    // The callback holds this fixture and returns a copy of Me as it is when asked. The counter
    // starts again with each new report, so it counts for the newest one.
    std::unique_ptr<TClientReport> NewReport(TfmDM* dm) {
        IdentityAsked = 0;
        return std::make_unique<TClientReport>(*dm, [this] {
            ++IdentityAsked;
            return Me;
        });
    }

    // Every queued write has run.
    static void Drain(TfmDM* dm) {
        // Zero pending work comes first; the loop then turns once more for events the finished
        // work may have posted.
        ASSERT_TRUE(WaitFor([dm] { return dm->PendingBackgroundWork() == 0; }));
        QCoreApplication::processEvents();
    }

    // Returns plain text with tabs between columns and a newline after each row, so COUNT(*) over
    // no rows gives "0\n". It reads through AdminSql and not through the data module, so it works
    // while the module's connection is leased.
    QString Row(const QString& columns) {
        return MasterServer::AdminSql(
            QStringLiteral("SELECT %1 FROM client_report WHERE computer_id='%2';")
                .arg(columns, Me.ComputerId));
    }
    // wh is pasted between quotes as it stands, so a caller must double any quote in it.
    QString WhRow(const QString& columns, const QString& wh) {
        return MasterServer::AdminSql(
            QStringLiteral("SELECT %1 FROM client_report_wh WHERE computer_id='%2' AND "
                           "wh_name='%3';")
                .arg(columns, Me.ComputerId, wh));
    }

    TComputerIdentity Me;
    std::atomic<int> IdentityAsked{0};
};

TEST(ComputerId, StaysTheSameForOneMachineAndDiffersBetweenMachines) {
    const QString id = ComputerIdOf(QStringLiteral("4c4c4544-0042-3510-8051-b4c04f4e4d32"));
    EXPECT_EQ(id.size(), 64);
    EXPECT_EQ(id, ComputerIdOf(QStringLiteral("4c4c4544-0042-3510-8051-b4c04f4e4d32")));
    EXPECT_NE(id, ComputerIdOf(QStringLiteral("4c4c4544-0042-3510-8051-b4c04f4e4d33")));
    // The identity itself never reaches the master.
    EXPECT_FALSE(id.contains(QStringLiteral("4c4c4544")));
}

TEST_F(ClientReportTest, TheStartIsWrittenAndTheRowRefreshed) {
    TfmDM* dm = Connected();
    auto report = NewReport(dm);
    report->Started(QStringLiteral("203.0.113.7"), false,
                    {{QStringLiteral("总部仓库"), QStringLiteral("2024-05-01 08:00:00")}});
    Drain(dm);
    // first_start=last_start is compared in SQL and gives 1, as the first write sets both to the
    // same time; the test need not know that time.
    EXPECT_EQ(Row(QStringLiteral("computer_name, mac_addrs, win_user, app_version, sign_state, "
                                 "master_addr, in_lan, first_start=last_start, last_seen IS NOT "
                                 "NULL")),
              QStringLiteral("仓库-PC01\t00-11-22-33-44-55, 66-77-88-99-AA-BB\t张三\t"
                             "2023-06-07 16:24:53\t0123456789abcdef\t203.0.113.7\t0\t1\t1\n"));
    EXPECT_EQ(WhRow(QStringLiteral("pkg_version, last_entry IS NULL"), QStringLiteral("总部仓库")),
              QStringLiteral("2024-05-01 08:00:00\t1\n"));
    EXPECT_EQ(IdentityAsked.load(), 1);

    // A later start keeps the first one; the keep-alive's refresh moves last_seen only.
    MasterServer::AdminSql(QStringLiteral("UPDATE client_report SET first_start='2020-01-01', "
                                          "last_start='2020-01-02', last_seen='2020-01-03' "
                                          "WHERE computer_id='%1';")
                               .arg(Me.ComputerId));
    report->Seen();
    Drain(dm);
    EXPECT_EQ(Row(QStringLiteral("first_start, last_start, last_seen > '2020-01-03'")),
              QStringLiteral("2020-01-01 00:00:00\t2020-01-02 00:00:00\t1\n"));
    // A second report object with the same ComputerId stands for the next start. The new name
    // shows that the row is rewritten, while first_start keeps its 2020-01-01.
    Me.ComputerName = QStringLiteral("仓库-PC02");
    auto again = NewReport(dm);
    again->Started(QStringLiteral("192.168.1.20"), true, {});
    Drain(dm);
    EXPECT_EQ(Row(QStringLiteral("computer_name, master_addr, in_lan, first_start, "
                                 "last_start > '2020-01-02'")),
              QStringLiteral("仓库-PC02\t192.168.1.20\t1\t2020-01-01 00:00:00\t1\n"));
    EXPECT_EQ(MasterServer::AdminSql(
                  QStringLiteral("SELECT COUNT(*) FROM client_report WHERE computer_id='%1';")
                      .arg(Me.ComputerId)),
              QStringLiteral("1\n"));
}

TEST_F(ClientReportTest, EntriesAndErrorsAreRecordedWithTheirValuesBound) {
    TfmDM* dm = Connected();
    auto report = NewReport(dm);
    report->Started(QStringLiteral("127.0.0.1"), true, {});
    // Pasted into a statement, the quote would end the value and the rest would be read as SQL. As
    // a bound value it is stored character by character, which the reads below compare.
    const QString hostile = QStringLiteral("无法连接'); DROP TABLE client_report; --");
    struct {
        const char* name;
        QString warehouse;
        QString outcome;
    } entries[] = {
        {"opened", QStringLiteral("芦山仓库"), QString()},
        {"refused", QStringLiteral("义乌仓库"), QStringLiteral("未授权")},
        {"quote in the name", QStringLiteral("O'Brien仓库"), hostile},
    };
    for (const auto& e : entries)
        report->Entered(e.warehouse, QStringLiteral("2024-05-01 08:00:00"), e.outcome);
    report->ErrorShown(hostile);
    Drain(dm);
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        // WhRow pastes the name, so its single quote is doubled in a copy; the entry itself keeps
        // the name as it was reported.
        EXPECT_EQ(WhRow(QStringLiteral("pkg_version, last_outcome, last_entry IS NOT NULL"),
                        QString(e.warehouse).replace(QStringLiteral("'"), QStringLiteral("''"))),
                  QStringLiteral("2024-05-01 08:00:00\t%1\t1\n").arg(e.outcome));
    }
    EXPECT_EQ(Row(QStringLiteral("last_error, last_error_at IS NOT NULL")),
              hostile + QStringLiteral("\t1\n"));
    EXPECT_TRUE(Shown.empty());
}

TEST_F(ClientReportTest, AMasterWithoutTheTablesGetsNothingAndTheLogSaysSoOnce) {
    // A master set up before the report tables: the launcher account may use its database,
    // which has the older tables only.
    const QString old = MasterServer::UniqueName(QStringLiteral("qvx_old"))
                            .replace(QLatin1Char('-'), QLatin1Char('_'));
    // The account gets its rights on the whole database, so what fails later is the absent table
    // and not a permission. The hyphens were replaced above because an unquoted database name
    // cannot hold them.
    MasterServer::AdminSql(QStringLiteral("CREATE DATABASE %1; CREATE TABLE %1.files_data "
                                          "(file_name VARCHAR(255), part_no INT, file_ver "
                                          "VARCHAR(50), data BLOB); GRANT SELECT, INSERT, "
                                          "UPDATE, DELETE ON %1.* TO 'qvxadm'@'%';")
                               .arg(old));
    // Drops the database when the test ends, also after a failed ASSERT. Declared before report,
    // it is destroyed after it.
    struct TDrop {
        QString Name;
        ~TDrop() {
            QString out;
            MasterServer::TryAdminSql(
                QStringLiteral("REVOKE ALL PRIVILEGES ON %1.* FROM 'qvxadm'@'%'; DROP DATABASE "
                               "%1;")
                    .arg(Name),
                out);
        }
    } drop{old};
    CreateDataModule();
    // Has to be set after the module exists and before Connected() uses it; the ASSERT below makes
    // sure the name was kept.
    fmDM()->MasterDB->DatabaseName = old;
    TfmDM* dm = Connected();
    ASSERT_EQ(dm->MasterDB->DatabaseName, old);
    const TLogWatch log;
    auto report = NewReport(dm);
    // Started and Entered are called with no wait between them, so both writes may meet the absent
    // table, yet one log line is allowed.
    report->Started(QStringLiteral("127.0.0.1"), true,
                    {{QStringLiteral("总部仓库"), QStringLiteral("2024-05-01 08:00:00")}});
    report->Entered(QStringLiteral("总部仓库"), QString(), QString());
    Drain(dm);
    EXPECT_TRUE(report->Disabled());
    // These calls come after the report is disabled and must not add a second log line.
    report->Seen();
    report->ErrorShown(QStringLiteral("出错了"));
    Drain(dm);
    EXPECT_EQ(log.Count(QStringLiteral("主数据库中没有电脑报告表，本机不报告自己的状态")), 1)
        << log.NewText().toStdString();
    EXPECT_EQ(log.Count(QStringLiteral("[ERROR]")), 0) << log.NewText().toStdString();
    EXPECT_TRUE(Shown.empty());
    // The connection is as good as before: the keep-alive's read still works.
    EXPECT_NO_THROW(dm->GetSelfVersion());
}

TEST_F(ClientReportTest, WritesWaitWhileAWorkflowHoldsTheConnection) {
    TfmDM* dm = Connected();
    auto report = NewReport(dm);
    {
        // Held to the end of this block, so Drain has to come after it: inside, the pending count
        // would not reach zero.
        const TMasterLease lease;
        report->Started(QStringLiteral("127.0.0.1"), true, {});
        // Turning the loop for a while runs nothing while the lease is held.
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            // Stays at 1: the write is neither run nor dropped. The 20 turns take at most about a
            // second.
            ASSERT_EQ(dm->PendingBackgroundWork(), 1);
        }
        EXPECT_EQ(Row(QStringLiteral("COUNT(*)")), QStringLiteral("0\n"));
    }
    Drain(dm);
    EXPECT_EQ(Row(QStringLiteral("app_version")), QStringLiteral("2023-06-07 16:24:53\n"));
}

}  // namespace
