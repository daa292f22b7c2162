// The self-update between real processes on a real X server: a newer launcher stored in the
// master database, the old launcher asking, downloading and handing over, the temporary
// copy installing itself, and the installed new version reporting and cleaning up. The
// boxes are the real ones, answered with xdotool.
#include "app_globals.h"
#include "dm.h"
#include "e2e_support.h"
#include "master_server.h"
#include "mysql_test_util.h"
#include "sqldb_ex.h"
#include "tds_test_server.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <string>

namespace {

using namespace E2e;

const QString kNextVersion = QStringLiteral("2099-01-01 00:00:00");

// The newer launcher as it is published: the build of the same entry and libraries with
// the version above, without its debug sections (the download is the same code for any
// size; a smaller file keeps the run short).
QString NextLauncher() {
    static const QString path = [] {
        const QString out =
            TestEnv::NewFolder(QStringLiteral("next")) + QStringLiteral("/kestrova_next");
        QProcess strip;
        strip.start(QStringLiteral("strip"), {QStringLiteral("--strip-debug"), QStringLiteral("-o"),
                                              out, qEnvironmentVariable("KESTROVA_NEXT_EXE")});
        strip.waitForFinished(120000);
        return strip.exitCode() == 0 && QFileInfo::exists(out) ? out : QString();
    }();
    return path;
}

// The test program's own data module on the test server: it publishes the new version as
// the publishing workflow does (UploadFile) and seeds wh_conn with bound values.
class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        ASSERT_FALSE(qEnvironmentVariable("KESTROVA_NEXT_EXE").isEmpty())
            << "KESTROVA_NEXT_EXE is not set";
        ASSERT_FALSE(NextLauncher().isEmpty()) << "the newer launcher could not be prepared";
        MysqlTest::PointSettingsAtServer();
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        QCoreApplication::processEvents();
        ASSERT_TRUE(fmDM()->MasterDB->Connected());
        // A name of its own, so launchers of other tests on the same server see no new version.
        ExeName = MasterServer::UniqueName(QStringLiteral("kestrova"));
        fmDM()->UploadFile(ExeName, NextLauncher(), kNextVersion, {}, &TestEnv::SigningKey());
        ASSERT_EQ(fmDM()->GetFileVersion(ExeName), kNextVersion);
    }

    void TearDown() override {
        if (fmDM() && fmDM()->MasterDB->Connected()) {
            if (!ExeName.isEmpty()) fmDM()->DeleteStoredFile(ExeName);
            if (!Warehouse.isEmpty())
                Exec(QStringLiteral("DELETE FROM wh_conn WHERE wh_name=:name"),
                     {{"name", Warehouse}});
        }
        DestroyDataModule();
    }

    void Exec(const QString& sql, const std::vector<std::pair<const char*, QVariant>>& params) {
        TSQLConnection* master = fmDM()->MasterDB;
        master->StartTransaction();
        TSQLQuery* q = NewQuery(master);
        q->SetSQL(sql);
        for (const auto& [name, value] : params) {
            if (value.typeId() == QMetaType::Int) {
                q->ParamByName(QString::fromLatin1(name)).SetInteger(value.toInt());
            } else {
                q->ParamByName(QString::fromLatin1(name)).SetString(value.toString());
            }
        }
        q->ExecSQL();
        delete q;
        CommitConn(master);
    }

    // A warehouse of this test only, on the TDS server at host:port.
    void AddWarehouse(const QString& name, const std::string& host, int port, const QString& login,
                      const QString& password) {
        Warehouse = name;
        Exec(QStringLiteral("INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, "
                            "lan_ip, lan_port, "
                            "uid, pswd, db_name, update_date) VALUES (:ord, '', :name, :srv, "
                            ":addr, :port, :addr, "
                            ":port, :uid, :pswd, 'wh1', CURDATE())"),
             {{"ord", 1},
              {"name", name},
              {"srv", name},
              {"addr", QString::fromStdString(host)},
              {"port", port},
              {"uid", login},
              {"pswd", password}});
    }

    static qint64 Pid(const QProcess& p) { return p.processId(); }

    QString ExeName;
    QString Warehouse;
};

// The whole cycle through three processes: the old launcher asks, downloads and starts the
// temporary copy with --upgrade; the copy installs itself and starts the installed program
// with --delete=; that one removes the copy and shows its own new version.
TEST_F(SelfUpdate, NewerStoredVersionIsInstalledThroughThreeProcesses) {
    Home home(ExeName);
    const MasterServer::TInfo& server = MasterServer::Info();
    home.setMaster(server.Host, server.Port, server.Password);
    const QString exe = home.placeCopy(QString());  // the old version, where it is installed
    QProcess old;
    old.setProcessEnvironment(home.env());
    old.start(exe, {});
    ASSERT_TRUE(old.waitForStarted());
    QStringList answered;

    // "发现新版本，现在升级吗？": Yes (the default button).
    ASSERT_FALSE(AnswerBox(Pid(old), answered, QStringLiteral("Return")).isEmpty())
        << "no upgrade question\n"
        << home.logText();
    const QString downloaded = QStringLiteral("下载新版本成功，开始升级");
    ASSERT_TRUE(
        WaitFor([&] { return IndexOf(Parse(home.logLines()), false, downloaded) >= 0; }, 120000))
        << home.logText();
    // "新版本下载完毕，现在开始升级": the copy starts once it is closed.
    ASSERT_FALSE(AnswerBox(Pid(old), answered, QStringLiteral("Return")).isEmpty())
        << home.logText();
    ASSERT_TRUE(old.waitForFinished(60000)) << home.logText() << Describe(exe);
    EXPECT_EQ(old.exitStatus(), QProcess::NormalExit);

    // The installed new version starts with --delete= and reports the upgrade.
    qint64 installedPid = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto pids = ProcessesOf(home.installed());
            installedPid = pids.isEmpty() ? 0 : pids.first();
            return installedPid != 0;
        },
        60000))
        << home.logText();
    // "已经升级到最新版本：%s" with the new version.
    ASSERT_FALSE(AnswerBox(installedPid, answered, QStringLiteral("Return")).isEmpty())
        << home.logText();
    QString title;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const QString& id : WindowsOf(installedPid, QStringLiteral("2099-01-01 00:00:00")))
                title = WindowTitle(id);
            return !title.isEmpty();
        },
        60000))
        << home.logText();
    // The platform may add the application's name after the caption (" — Kestrova").
    EXPECT_TRUE(title.startsWith(QStringLiteral("Kestrova_Win64【版本：2099-01-01 00:00:00】")))
        << title.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.temporaryCopy()));
    EXPECT_EQ(TestEnv::ReadFile(home.installed()), TestEnv::ReadFile(NextLauncher()));
    // Exactly one launcher is left: the installed new version.
    EXPECT_EQ(ProcessesOf(home.installed()), QList<qint64>{installedPid});
    EXPECT_TRUE(ProcessesOf(home.temporaryCopy()).isEmpty());

    const auto lines = Parse(home.logLines());
    const std::string all = home.logText();
    struct {
        bool upgrade;
        QString message;
    } sequence[] = {
        {false,
         QStringLiteral("开始升级 %1 -> %2").arg(QString::fromLatin1(AppVersion), kNextVersion)},
        {false, downloaded},
        {false, QStringLiteral("下载的新版本文件启动成功")},
        {true, QStringLiteral(">>>程序开始运行 ") + home.temporaryCopy()},
        {true, QStringLiteral("复制临时文件到目标位置成功：") + home.installed()},
        {true, QStringLiteral("准备启动目标文件：") + home.installed()},
        {false, QStringLiteral("准备删除升级临时文件：") + home.temporaryCopy()},
        {false, QStringLiteral(">>>程序开始运行 ") + home.installed()},
        {false, QStringLiteral("新版本文件已经运行")},
        {false, QStringLiteral("删除升级临时文件成功：") + home.temporaryCopy()},
    };
    int last = -1;
    for (const auto& step : sequence) {
        const int at = IndexOf(lines, step.upgrade, step.message, last + 1);
        EXPECT_GT(at, last) << step.message.toStdString() << "\n" << all;
        if (at > last) last = at;
    }
    // The copy logs the start as a success only once the installed program has run for a
    // while, so that line may come among the installed program's first lines.
    EXPECT_GT(IndexOf(lines, true, QStringLiteral("启动目标文件成功：") + home.installed()),
              IndexOf(lines, true, QStringLiteral("准备启动目标文件：") + home.installed()))
        << all;
    TerminateAll(home.installed());
}

// A stored launcher that is not what was signed is never started: the download is refused
// and deleted, the installed program stays as it was, and the old launcher goes on.
TEST_F(SelfUpdate, AStoredLauncherThatIsNotWhatWasSignedIsRefused) {
    MasterServer::AdminSql(
        QStringLiteral("UPDATE files_data SET data=CONCAT(LEFT(data,99),"
                       "CHAR(ASCII(SUBSTRING(data,100,1)) ^ 1),SUBSTRING(data,101)) "
                       "WHERE file_name='%1' AND part_no=3;")
            .arg(ExeName));
    Home home(ExeName);
    const MasterServer::TInfo& server = MasterServer::Info();
    home.setMaster(server.Host, server.Port, server.Password);
    const QString exe = home.placeCopy(QString());
    const QByteArray installedBefore = TestEnv::ReadFile(exe);
    QProcess old;
    old.setProcessEnvironment(home.env());
    old.start(exe, {});
    ASSERT_TRUE(old.waitForStarted());
    QStringList answered;
    // "发现新版本，现在升级吗？": Yes; then the failure's box.
    ASSERT_FALSE(AnswerBox(Pid(old), answered, QStringLiteral("Return")).isEmpty())
        << home.logText();
    const QString refused =
        QStringLiteral("下载新版本失败：服务器上的文件签名不正确，不能使用：") + ExeName;
    ASSERT_TRUE(
        WaitFor([&] { return IndexOf(Parse(home.logLines()), false, refused) >= 0; }, 120000))
        << home.logText();
    ASSERT_FALSE(AnswerBox(Pid(old), answered, QStringLiteral("Return")).isEmpty())
        << home.logText();
    // Nothing was started or replaced, and no download is left.
    QThread::msleep(1000);
    EXPECT_EQ(TestEnv::ReadFile(exe), installedBefore);
    EXPECT_FALSE(QFileInfo::exists(home.temporaryCopy()));
    EXPECT_FALSE(QFileInfo::exists(home.temporaryCopy() + QStringLiteral(".download")));
    EXPECT_EQ(ProcessesOf(home.installed()), QList<qint64>{Pid(old)});
    EXPECT_EQ(old.state(), QProcess::Running);
    EXPECT_EQ(IndexOf(Parse(home.logLines()), false, QStringLiteral("下载的新版本文件启动成功")),
              -1);
    TerminateAll(home.installed());
    old.waitForFinished(30000);
}

// The new-version button clicked while the automatic entry of the fixed warehouse waits for
// its slow server's test: the entry is a workflow, and nothing else starts while it runs. The
// click is dropped (no download, no copy), the entry ends by itself ("无法连接到指定仓库[...]")
// and so does the program, with the installed file as it was.
TEST_F(SelfUpdate, ButtonDuringTheAutomaticEntryStartsNoUpgrade) {
    const QString odbc = TestEnv::NewFolder(QStringLiteral("odbc"));
    kestrova::test::PrepareOdbcEnvironment(
        odbc.toStdString());  // before the home copies the environment
    kestrova::test::TdsTestServer tds("127.0.0.1");
    // The login is answered only long after the driver's login time-out: the test runs
    // until that time-out ends it.
    tds.Start(
        R"({"logins": {"slow": {"password": "Pw_Slow1", "delay_ms": 600000}}, "databases": {"wh1": {}}})");
    const QString warehouse = MasterServer::UniqueName(QStringLiteral("慢仓库"));
    AddWarehouse(warehouse, tds.Host(), tds.Port(), QStringLiteral("slow"),
                 QStringLiteral("Pw_Slow1"));

    Home home(ExeName);
    const MasterServer::TInfo& server = MasterServer::Info();
    home.setMaster(server.Host, server.Port, server.Password,
                   {QStringLiteral("FIXED_WH=") + warehouse});
    const QString exe = home.placeCopy(QString());
    const QByteArray installedBefore = TestEnv::ReadFile(exe);
    QProcess old;
    old.setProcessEnvironment(home.env());
    old.start(exe, {});
    ASSERT_TRUE(old.waitForStarted());
    QStringList answered;

    // "发现新版本，现在升级吗？": No, so the start-up goes on to test the servers and waits
    // for the fixed warehouse's test, with the new-version button showing that one is there.
    ASSERT_FALSE(AnswerBox(Pid(old), answered, QStringLiteral("Escape")).isEmpty())
        << "no upgrade question\n"
        << home.logText();
    ASSERT_TRUE(WaitFor([&] { return tds.State()["connections"].AsInt() > 0; }, 30000))
        << "the warehouse test did not start\n"
        << home.logText();
    const QStringList windows = WindowsOf(Pid(old), QStringLiteral("^Kestrova_Win64"));
    ASSERT_FALSE(windows.isEmpty()) << home.logText();
    // sbtDownloadSelf: in the tool bar at the top, right of the 33-pixel retest button; its
    // middle is 126, 17 in the window.
    Xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windows.first(),
             QStringLiteral("126"), QStringLiteral("17"), QStringLiteral("click"),
             QStringLiteral("1")});

    // The entry ends when the test does: its box ("无法连接到指定仓库[...]"), then the
    // program ends by itself.
    ASSERT_FALSE(AnswerBox(Pid(old), answered, QStringLiteral("Return"), 60000).isEmpty())
        << home.logText();
    ASSERT_TRUE(old.waitForFinished(60000)) << home.logText() << Describe(exe);
    EXPECT_EQ(old.exitStatus(), QProcess::NormalExit);
    const auto lines = Parse(home.logLines());
    EXPECT_LT(IndexOf(lines, false,
                      QStringLiteral("开始升级 ") + QString::fromLatin1(AppVersion) +
                          QStringLiteral(" -> ") + kNextVersion),
              0)
        << home.logText();
    EXPECT_EQ(TestEnv::ReadFile(exe), installedBefore);
    EXPECT_FALSE(QFileInfo::exists(home.temporaryCopy()));
    EXPECT_TRUE(ProcessesOf(home.installed()).isEmpty());
}

}  // namespace
