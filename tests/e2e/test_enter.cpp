// Entering a warehouse between real processes on a real X server: the launcher, started in a
// private home against the master server, is clicked on its warehouse button. The first click
// installs the client software from the package stored in files_data (the notice answered,
// the package downloaded and unpacked, its batch file run, the common files copied), writes
// WH.WJ and starts the stand-in client TORMELI in the warehouse's folder, which logs in to
// its TDS server with what WH.WJ holds and maps its window. A second click raises that
// window and starts nothing. The launcher's log holds its lines in order.
//
// The cases of the entry itself (names, packages, unreachable servers, rotation days, the
// batch file that only succeeds elevated) are tested in-process by gui_enter.
#include "app_globals.h"
#include "dm.h"
#include "e2e_support.h"
#include "master_server.h"
#include "mysql_test_util.h"
#include "sqldb_ex.h"
#include "tds_test_server.h"
#include "test_env.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>

namespace {

using namespace E2e;

const QString kWarehouse = QStringLiteral("总部仓库");
const QString kPackage = QStringLiteral("仓库软件.zip");
const QString kPackageVersion = QStringLiteral("2023-06-01 10:00:00");
const QString kClientTitle = QStringLiteral("Velquar总部仓库管理");
const QString kPassword = QStringLiteral("Pw_1");

// The middle of sbtEnterWhDJY in the main window as it first shows (795 x 535): the upper
// left of the four warehouse panels that pnWhBtnsContainerResize lays out.
const QStringList kWarehouseButton = {QStringLiteral("162"), QStringLiteral("150")};

QString Sha256(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The keys of one section of an INI file, as the client reads them.
QMap<QString, QString> IniSection(const QString& path, const QString& section) {
    QMap<QString, QString> keys;
    bool inside = false;
    for (QString line : QString::fromUtf8(TestEnv::ReadFile(path)).split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inside = line == QLatin1Char('[') + section + QLatin1Char(']');
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (inside && eq > 0) keys.insert(line.left(eq), line.mid(eq + 1));
    }
    return keys;
}

// The settings file in the data folder holds every flag of the warehouse's installation.
void ExpectInstallationFlags(const QString& data) {
    const QStringList settings =
        QString::fromUtf8(TestEnv::ReadFile(data + QStringLiteral("Kestrova.cfg"))).split(CRLF);
    for (const QString& flag :
         {kWarehouse + QStringLiteral("已安装=1"), QStringLiteral("软件已下载=1"),
          QStringLiteral("控件已注册=1"), QStringLiteral("字体已安装=1")})
        EXPECT_TRUE(settings.contains(flag)) << flag.toStdString();
}

// The client's window once it shows; empty when none came.
QString AwaitClientWindow() {
    QString client;
    WaitFor(
        [&] {
            for (const QString& id : VisibleWindows(QStringLiteral("^Velquar")))
                if (WindowTitle(id) == kClientTitle) client = id;
            return !client.isEmpty();
        },
        120000);
    return client;
}

// The package as it is shipped: the client program among the common files (names in GBK, as
// a Chinese Windows packs them), a batch file that leaves a mark beside itself and succeeds,
// an empty fonts folder.
void WritePackage(
    const QString& path,
    const std::string& batch = "echo registered > \"$(dirname \"$0\")/registered.txt\"\nexit 0\n") {
    zip_fixture::ClientPackage package;
    package.ClientFile = qEnvironmentVariable("KESTROVA_WH_CLIENT").toStdString();
    package.BatchScript = batch;
    zip_fixture::WriteClientPackage(QFile::encodeName(path).toStdString(), package);
}

class EnterThroughProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        ASSERT_FALSE(qEnvironmentVariable("KESTROVA_WH_CLIENT").isEmpty())
            << "KESTROVA_WH_CLIENT is not set";
        // The driver registration goes into this process's environment, which the home
        // copies for the launcher (and the launcher hands to the client).
        kestrova::test::PrepareOdbcEnvironment(
            TestEnv::NewFolder(QStringLiteral("odbc")).toStdString());
        Tds = std::make_unique<kestrova::test::TdsTestServer>("127.0.0.1");
        Tds->Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");

        MysqlTest::PointSettingsAtServer();
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        QCoreApplication::processEvents();
        ASSERT_TRUE(fmDM()->MasterDB->Connected());
        // A launcher name of this test's own: no newer launcher is stored under it, so no
        // upgrade question comes before the window.
        ExeName = MasterServer::UniqueName(QStringLiteral("kestrova"));

        const QString package =
            TestEnv::NewFolder(QStringLiteral("pkg")) + QLatin1Char('/') + kPackage;
        WritePackage(package);
        fmDM()->UploadFile(kPackage, package, kPackageVersion, {}, &TestEnv::SigningKey());
        ASSERT_EQ(fmDM()->GetFileVersion(kPackage), kPackageVersion);
        Seeded = true;
        InTransaction(fmDM()->MasterDB, [&](TSQLQuery& q) {
            q.SetSQL(QStringLiteral("DELETE FROM wh_conn_pending"));
            q.ExecSQL();
            q.SetSQL(QStringLiteral("DELETE FROM wh_conn"));
            q.ExecSQL();
            q.SetSQL(QStringLiteral(
                "INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, lan_ip, "
                "lan_port, uid, pswd, db_name, update_date) VALUES (1, '', :name, :srv, :addr, "
                ":port, :addr, :port, 'wh', :pswd, 'wh1', CURDATE())"));
            q.ParamByName(QStringLiteral("name")).SetString(kWarehouse);
            q.ParamByName(QStringLiteral("srv")).SetString(QStringLiteral("SRV_ENTER"));
            q.ParamByName(QStringLiteral("addr")).SetString(QString::fromStdString(Tds->Host()));
            q.ParamByName(QStringLiteral("port")).SetInteger(Tds->Port());
            q.ParamByName(QStringLiteral("pswd")).SetString(kPassword);
            q.ExecSQL();
        });
    }

    void TearDown() override {
        if (!ClientExe.isEmpty()) TerminateAll(ClientExe);
        if (!Launcher.isEmpty()) TerminateAll(Launcher);
        if (fmDM() && fmDM()->MasterDB->Connected()) {
            fmDM()->DeleteStoredFile(kPackage);
            if (Seeded)
                InTransaction(fmDM()->MasterDB, [](TSQLQuery& q) {
                    q.SetSQL(QStringLiteral("DELETE FROM wh_conn WHERE wh_name = :name"));
                    q.ParamByName(QStringLiteral("name")).SetString(kWarehouse);
                    q.ExecSQL();
                });
        }
        DestroyDataModule();
        Tds.reset();
    }

    // Clicks the warehouse button until the launcher reacts with a box of its own (a click
    // on the button before its server's test has enabled it does nothing); the box's id.
    QString ClickUntilBox(const Home& home, qint64 pid, const QString& window,
                          QStringList& answered) {
        for (int attempt = 0; attempt < 12; ++attempt) {
            RaiseAndClick(window, kWarehouseButton);
            const QString box = AnswerBox(pid, answered, QStringLiteral("Return"), 10000);
            if (!box.isEmpty()) return box;
        }
        ADD_FAILURE() << "the click brought no notice\n" << home.logText();
        return QString();
    }

    std::unique_ptr<kestrova::test::TdsTestServer> Tds;
    QString ExeName;
    QString Launcher;
    QString ClientExe;
    bool Seeded = false;
};

// One launcher process: the first click installs and starts the client, the second raises
// it; the log and the settings once the launcher has ended in order.
TEST_F(EnterThroughProcesses, FirstClickInstallsAndStartsTheClientSecondClickRaisesIt) {
    Home home(ExeName);
    const MasterServer::TInfo& server = MasterServer::Info();
    home.setMaster(server.Host, server.Port, server.Password);
    Launcher = home.placeCopy(QString());
    const QString data = home.dataFolder();
    const QString clientFolder = data + QStringLiteral("仓库软件/") + kWarehouse;
    ClientExe = clientFolder + QStringLiteral("/TORMELI");
    const QString report = clientFolder + QStringLiteral("/wh_client_report.json");
    const QString connectionFile = clientFolder + QStringLiteral("/WH.WJ");

    QProcessEnvironment env = home.env();
    // The package's batch file succeeds as it is: an elevated run would fail.
    env.insert(QStringLiteral("KESTROVA_ELEVATE"), QStringLiteral("false"));
    env.remove(QStringLiteral("KESTROVA_WH_CLIENT_QUIT_MS"));
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.start(Launcher, {});
    ASSERT_TRUE(launcher.waitForStarted());
    const qint64 pid = launcher.processId();

    // The window, once the warehouse server's test has logged in.
    QString window;
    ASSERT_TRUE(WaitFor(
        [&] {
            const QStringList windows = WindowsOf(pid, QStringLiteral("^Kestrova_Win64"));
            window = windows.isEmpty() ? QString() : windows.first();
            return !window.isEmpty() && Tds->State()["login_log"].Size() > 0;
        },
        120000))
        << home.logText();

    // First click: "这台电脑第一次进入【总部仓库】，需要先安装" answered, then the installation
    // and the start of the client.
    QStringList answered;
    ASSERT_FALSE(ClickUntilBox(home, pid, window, answered).isEmpty());
    const QString client = AwaitClientWindow();
    ASSERT_FALSE(client.isEmpty()) << "no client window\n" << home.logText();
    EXPECT_TRUE(StillShown(client));
    // No box beyond the notice (an error would show one).
    EXPECT_TRUE(AnswerBox(pid, answered, QStringLiteral("Return"), 3000).isEmpty())
        << home.logText();

    // The package downloaded with the stored version as its time, nothing half-written left.
    EXPECT_EQ(GetLocalFileVersion(data + kPackage), kPackageVersion);
    EXPECT_FALSE(QFileInfo::exists(data + kPackage + QStringLiteral(".tmp")));
    // Unpacked, its batch file run, the common files copied.
    EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("仓库软件/公共文件/TORMELI")));
    EXPECT_EQ(TestEnv::ReadFile(data + QStringLiteral("仓库软件/ocx_dll_5/registered.txt")),
              QByteArray("registered\n"));
    EXPECT_TRUE(QFileInfo(ClientExe).isExecutable());
    EXPECT_EQ(TestEnv::ReadFile(clientFolder + QStringLiteral("/说明.txt")),
              QByteArray("client files"));
    // WH.WJ holds the record's connection.
    const QString serverAndPort = QString::fromStdString(Tds->ServerAndPort());
    const QMap<QString, QString> setup = IniSection(connectionFile, QStringLiteral("Setup"));
    EXPECT_EQ(setup.value(QStringLiteral("DataBase")), QStringLiteral("wh1"));
    EXPECT_EQ(setup.value(QStringLiteral("Server")), serverAndPort);
    EXPECT_EQ(setup.value(QStringLiteral("SqlPort")), QString::number(Tds->Port()));
    EXPECT_EQ(setup.value(QStringLiteral("PWD")),
              QString::fromLatin1(kPassword.toUtf8().toBase64()));
    EXPECT_EQ(setup.value(QStringLiteral("UID")), QStringLiteral("wh"));
    // The client ran in the warehouse's folder and logged in with what WH.WJ holds.
    const QJsonObject read = QJsonDocument::fromJson(TestEnv::ReadFile(report)).object();
    EXPECT_EQ(read[QStringLiteral("folder")].toString(), clientFolder);
    EXPECT_TRUE(read[QStringLiteral("login_ok")].toBool())
        << read[QStringLiteral("login")].toString().toStdString();
    EXPECT_EQ(read[QStringLiteral("Server")].toString(), serverAndPort);
    EXPECT_EQ(read[QStringLiteral("pwd_sha256")].toString(), Sha256(kPassword));
    const QList<qint64> clients = ProcessesOf(ClientExe);
    ASSERT_EQ(clients.size(), 1);

    // Second click, with the launcher's window above the client's: the client is raised and
    // shown maximized; nothing is installed, written or started.
    QFile::remove(report);
    QFile::remove(connectionFile);
    const QRect screen = ScreenGeometry();
    ASSERT_NE(WindowGeometry(client), screen);
    RaiseAndClick(window, kWarehouseButton);
    EXPECT_TRUE(WaitFor([&] { return WindowGeometry(client) == screen; }, 60000))
        << "the open client was not raised\n"
        << home.logText();
    const QStringList stacking = StackingOrder();
    ASSERT_GE(stacking.indexOf(client), 0);
    EXPECT_LT(stacking.indexOf(client), stacking.indexOf(window)) << "the client is not on top";
    EXPECT_TRUE(AnswerBox(pid, answered, QStringLiteral("Return"), 3000).isEmpty())
        << "a box after the second click\n"
        << home.logText();
    EXPECT_EQ(ProcessesOf(ClientExe), clients);
    EXPECT_FALSE(QFileInfo::exists(report));
    EXPECT_FALSE(QFileInfo::exists(connectionFile));

    // The launcher ends in order when asked to: the installation's flags are saved, and the
    // client keeps running.
    launcher.terminate();
    ASSERT_TRUE(launcher.waitForFinished(60000)) << home.logText() << Describe(Launcher);
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    // Under the sanitizers a leak or an error report ends the program with another code.
    EXPECT_EQ(launcher.exitCode(), 0) << launcher.readAllStandardError().toStdString();
    EXPECT_EQ(ProcessesOf(ClientExe), clients);
    ExpectInstallationFlags(data);

    // The log: the start, the master connection, the end and the connection's close (the data
    // module goes after the end line), in this order, and no error.
    const auto lines = Parse(home.logLines());
    const std::string all = home.logText();
    const QString master = QStringLiteral("qvx_wh_info@%1:%2").arg(server.Host).arg(server.Port);
    const QString sequence[] = {
        QStringLiteral(">>>程序开始运行 ") + Launcher,
        QStringLiteral("数据库连接成功：") + master,
        QStringLiteral("<<<程序结束运行 ") + Launcher,
        QStringLiteral("关闭数据库连接：") + master,
    };
    int last = -1;
    for (const QString& step : sequence) {
        const int at = IndexOf(lines, false, step, last + 1);
        EXPECT_GT(at, last) << step.toStdString() << "\n" << all;
        if (at > last) last = at;
    }
    EXPECT_EQ(all.find("[ERROR]"), std::string::npos) << all;
}

// Two launchers of one user, both clicked on the same warehouse on its first use: the second
// one's click comes while the first is installing. It waits for that installation, reads the
// flags the first saved as it went, installs nothing again, and raises the client the first
// one started instead of starting another. The flags are in the settings file while both run.
TEST_F(EnterThroughProcesses, TwoLaunchersInstallOnceAndShareOneClient) {
    // The package's batch file holds the first installation until the test lets it go, and
    // counts its runs.
    const QString package =
        TestEnv::NewFolder(QStringLiteral("pkg2")) + QLatin1Char('/') + kPackage;
    WritePackage(package,
                 "d=\"$(dirname \"$0\")\"\n"
                 "echo started >> \"$d/registering.txt\"\n"
                 "while [ ! -e \"$d/go\" ]; do sleep 0.1; done\n"
                 "echo registered >> \"$d/registered.txt\"\nexit 0\n");
    fmDM()->UploadFile(kPackage, package, kPackageVersion, {}, &TestEnv::SigningKey());

    Home home(ExeName);
    const MasterServer::TInfo& server = MasterServer::Info();
    home.setMaster(server.Host, server.Port, server.Password);
    Launcher = home.placeCopy(QString());
    const QString data = home.dataFolder();
    const QString batchFolder = data + QStringLiteral("仓库软件/ocx_dll_5/");
    ClientExe = data + QStringLiteral("仓库软件/") + kWarehouse + QStringLiteral("/TORMELI");
    QProcessEnvironment env = home.env();
    env.insert(QStringLiteral("KESTROVA_ELEVATE"), QStringLiteral("false"));
    env.remove(QStringLiteral("KESTROVA_WH_CLIENT_QUIT_MS"));

    QProcess first;
    QProcess second;
    QString windows[2];
    QProcess* launchers[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        launchers[i]->setProcessEnvironment(env);
        launchers[i]->start(Launcher, {});
        ASSERT_TRUE(launchers[i]->waitForStarted());
    }
    // Both windows, once each launcher's test of the warehouse server has logged in.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int i = 0; i < 2; ++i) {
                const QStringList found =
                    WindowsOf(launchers[i]->processId(), QStringLiteral("^Kestrova_Win64"));
                windows[i] = found.isEmpty() ? QString() : found.first();
            }
            return !windows[0].isEmpty() && !windows[1].isEmpty() &&
                   Tds->State()["login_log"].Size() >= 2;
        },
        120000))
        << home.logText();
    // Side by side, so that one's busy window never lies over the other's button (there is
    // no window manager to stack them).
    Xdotool({QStringLiteral("windowmove"), windows[0], QStringLiteral("0"), QStringLiteral("0")});
    Xdotool(
        {QStringLiteral("windowmove"), windows[1], QStringLiteral("480"), QStringLiteral("488")});

    // The first installs, up to its batch file, which waits.
    QStringList answered;
    ASSERT_FALSE(ClickUntilBox(home, first.processId(), windows[0], answered).isEmpty());
    ASSERT_TRUE(WaitFor(
        [&] { return QFileInfo::exists(batchFolder + QStringLiteral("registering.txt")); }, 120000))
        << home.logText();
    // The second is clicked meanwhile: its notice, then it waits for the installation.
    ASSERT_FALSE(ClickUntilBox(home, second.processId(), windows[1], answered).isEmpty());
    ASSERT_TRUE(WaitFor(
        [&] { return !WindowsOf(second.processId(), QStringLiteral("^fmPrompt$")).isEmpty(); },
        60000))
        << "the second launcher does not wait\n"
        << home.logText();
    TestEnv::WriteFile(batchFolder + QStringLiteral("go"), "go");

    // One client, started by the first and raised (maximized) by the second.
    const QString client = AwaitClientWindow();
    ASSERT_FALSE(client.isEmpty()) << "no client window\n" << home.logText();
    EXPECT_TRUE(WaitFor([&] { return WindowGeometry(client) == ScreenGeometry(); }, 120000))
        << "the second launcher did not raise the client\n"
        << home.logText();
    EXPECT_EQ(ProcessesOf(ClientExe).size(), 1);
    EXPECT_TRUE(AnswerBox(second.processId(), answered, QStringLiteral("Return"), 3000).isEmpty())
        << home.logText();
    // Installed once: the batch file ran once.
    EXPECT_EQ(TestEnv::ReadFile(batchFolder + QStringLiteral("registered.txt")),
              QByteArray("registered\n"));
    // The flags were saved as the installation went, while both launchers still run.
    ExpectInstallationFlags(data);

    for (QProcess* launcher : launchers) {
        launcher->terminate();
        EXPECT_TRUE(launcher->waitForFinished(60000)) << home.logText();
        EXPECT_EQ(launcher->exitCode(), 0) << launcher->readAllStandardError().toStdString();
    }
    EXPECT_EQ(home.logText().find("[ERROR]"), std::string::npos) << home.logText();
}

}  // namespace
