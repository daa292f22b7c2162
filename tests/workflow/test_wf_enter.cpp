// The workflows over the warehouse servers without a window: entering a warehouse with its
// first-use installation, the retest of all servers and the barcode check, driven with a
// recording host against the real master server, the TDS test server through the real ODBC
// driver and the stand-in client started as a real process (under Xvfb).
#include "app_cfg.h"
#include "app_error.h"
#include "app_globals.h"
#include "app_logger.h"
#include "dm.h"
#include "master_server.h"
#include "mysql_test_util.h"
#include "recording_host.h"
#include "test_env.h"
#include "wf_enter.h"
#include "wf_servers.h"
#include "wh_client.h"
#include "wh_fixture.h"
#include "wh_package.h"
#include "win_utils.h"
#include "zip_fixture.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>
#include <memory>
#include <optional>

using kestrova::test::TdsTestServer;

namespace {

const QString DJY = QStringLiteral("总部仓库");
const QString PackageName = QString::fromUtf8(WhPackageFileName);
const QString PackageVersion = QStringLiteral("2023-06-01 10:00:00");
const QString Notice = QStringLiteral("box 这台电脑第一次进入【总部仓库】，需要先安装");

QString Data() {
    return QDir::fromNativeSeparators(AppDataFolder());
}
QString Folder(const QString& name) {
    return QDir::fromNativeSeparators(ClientFolder(AppDataFolder(), name));
}
QString Report(const QString& name) {
    return Folder(name) + QStringLiteral("/wh_client_report.json");
}

// Files that a transfer, an unpacking or a copy leaves while it writes: "<target>.tmp", the
// hidden ".<name>.XXXXXX" beside a target, "<target>.download".
QStringList HalfWrittenFiles() {
    QStringList found;
    const QRegularExpression beside(QStringLiteral("^\\..+\\.[A-Za-z0-9]{6}$"));
    QDirIterator it(Data(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QFileInfo(path).fileName();
        if (name.endsWith(QStringLiteral(".tmp")) || name.endsWith(QStringLiteral(".download")) ||
            beside.match(name).hasMatch())
            found << path;
    }
    return found;
}

// Asserts that the steps with these beginnings come in this order.
void ExpectInOrder(const QStringList& steps, const QStringList& beginnings) {
    int last = -1;
    for (const QString& beginning : beginnings) {
        int at = -1;
        for (int i = last + 1; i < steps.size(); ++i) {
            if (steps[i].startsWith(beginning)) {
                at = i;
                break;
            }
        }
        EXPECT_GE(at, 0) << "missing after step " << last << ": " << beginning.toStdString()
                         << "\nsteps:\n"
                         << steps.join(QLatin1Char('\n')).toStdString();
        if (at >= 0) last = at;
    }
}

void ClearInstallation() {
    QDir(Data() + QStringLiteral("仓库软件")).removeRecursively();
    QFile::remove(Data() + PackageName);
    QFile::remove(Data() + PackageName + QStringLiteral(".tmp"));
    for (const QString& key : {QStringLiteral("软件已下载"), QStringLiteral("控件已注册"),
                               QStringLiteral("字体已安装"), DJY + QStringLiteral("已安装")})
        AppConfig().SetValue(key, QString());
}

class WarehouseWorkflows : public ::testing::Test {
public:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        ASSERT_FALSE(TerminationRequested());
        MysqlTest::PointSettingsAtServer();
        // The package's batch file succeeds only when run through the elevation command.
        qputenv("KESTROVA_ELEVATE", "env KESTROVA_TEST_ELEVATED=1");
        qputenv("KESTROVA_WH_CLIENT_QUIT_MS", "2000");
        Server.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        ASSERT_TRUE(fmDM()->MasterDB->Connected());
        ClearInstallation();
        StorePackage({});
        WhTest::SeedWhConn({WhTest::RowFor(Server, 1, DJY)});
        NewList();
    }

    void TearDown() override {
        List.reset();
        if (fmDM()) {
            fmDM()->WaitForConnect();
            if (fmDM()->MasterDB->Connected()) {
                fmDM()->DeleteStoredFile(PackageName);
                fmDM()->DeleteStoredFile(PackageName + QStringLiteral(".sig"));
            }
        }
        DestroyDataModule();
        ClearInstallation();
        WhTest::ProcessEventsFor(50);
    }

    void NewList() {
        List.reset();
        List = std::make_unique<TWhDBList>(fmDM()->MasterDB, nullptr);
        ASSERT_TRUE(MysqlTest::WaitFor([this] { return List->AllTestsDone(); }, 60000));
    }

    // The shipped package with the stand-in client, stored signed.
    void StorePackage(zip_fixture::ClientPackage package, bool withClient = true) {
        if (withClient) package.ClientFile = KESTROVA_WH_CLIENT;
        package.ClientName = ClientExeFileName().toStdString();
        package.BatchScript = "[ -n \"$KESTROVA_TEST_ELEVATED\" ] || exit 1\nexit 0\n";
        const QString path = TestEnv::NewFolder(QStringLiteral("pkg")) + QStringLiteral("/p.zip");
        zip_fixture::WriteClientPackage(QFile::encodeName(path).toStdString(), package);
        fmDM()->UploadFile(PackageName, path, PackageVersion, nullptr, &TestEnv::SigningKey());
    }

    // Runs the entry; the error text, "cancelled", or "" when it ended normally.
    QString Enter(TEnterWarehouse& entry) {
        try {
            entry.Run();
        } catch (const EAppError& e) {
            return e.message();
        } catch (const EOperationCancelled&) {
            return QStringLiteral("cancelled");
        }
        return QString();
    }

    bool ClientReported() {
        return MysqlTest::WaitFor([] { return QFileInfo::exists(Report(DJY)); }, 20000);
    }
    void WaitClientGone() {
        MysqlTest::WaitFor(
            [] { return win_utils::FindWindowByTitle(ClientWindowTitle(DJY).toStdString()) == 0; },
            20000);
    }

    TdsTestServer Server{"127.0.0.1"};
    WhTest::TDialogs Dialogs;
    TRecordingHost Host{Dialogs};
    std::unique_ptr<TWhDBList> List;
};

// The first entry runs every step in order on a worker or in a wait of the window's thread,
// all reported on the window's thread; the installed client logs in with WH.WJ. A second
// entry while the client's window is up only raises it.
TEST_F(WarehouseWorkflows, FirstEntryRunsEveryStepInOrder) {
    TEnterWarehouse entry(Host, *List, DJY, true);
    EXPECT_EQ(Enter(entry), QString());
    ExpectInOrder(
        Host.Steps,
        {Notice, QStringLiteral("progress 正在下载："), QStringLiteral("progress 正在解压缩："),
         QStringLiteral("text 正在注册控件"), QStringLiteral("progress 正在复制文件："),
         QStringLiteral("text 正在进入【总部仓库】"), QStringLiteral("replaced"),
         QStringLiteral("status 总部仓库")});
    EXPECT_TRUE(Host.AllOnWindowThread);
    EXPECT_FALSE(Host.ProgressShown);
    EXPECT_FALSE(Host.PromptShown);
    for (const char* flag : {"软件已下载", "控件已注册", "字体已安装", "总部仓库已安装"})
        EXPECT_EQ(AppConfig().GetValue(QString::fromUtf8(flag)), QStringLiteral("1")) << flag;
    EXPECT_EQ(GetLocalFileVersion(Data() + PackageName), PackageVersion);
    EXPECT_EQ(HalfWrittenFiles(), QStringList());
    // The entry returned once the client's window was shown: a second click raises it.
    EXPECT_NE(ShownClientWindow(ClientWindowTitle(DJY)), 0u);
    ASSERT_TRUE(ClientReported());
    QFile::remove(Report(DJY));
    QFile::remove(Folder(DJY) + QStringLiteral("/WH.WJ"));
    Host.Steps.clear();
    TEnterWarehouse again(Host, *List, DJY, true);
    EXPECT_EQ(Enter(again), QString());
    EXPECT_EQ(Host.Steps, QStringList());
    EXPECT_FALSE(QFileInfo::exists(Folder(DJY) + QStringLiteral("/WH.WJ")));
    WaitClientGone();
}

// A day whose rotation fails on the master (it was undone on the servers): the user, who came
// to enter, is told once and enters with the passwords wh_conn holds; the window hears of the
// records the list holds now.
TEST_F(WarehouseWorkflows, ARotationThatFailsIsToldOnceAndTheEntryGoesOn) {
    MasterServer::AdminSql(
        QStringLiteral("UPDATE wh_conn SET update_date = CURDATE() - INTERVAL 1 DAY;\n"
                       "DELIMITER //\n"
                       "CREATE TRIGGER wh_conn_injected_failure BEFORE UPDATE ON wh_conn "
                       "FOR EACH ROW BEGIN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                       "'injected master failure'; END//\n"));
    struct TDrop {
        ~TDrop() {
            MasterServer::AdminSql(
                QStringLiteral("DROP TRIGGER IF EXISTS wh_conn_injected_failure"));
        }
    } drop;
    TEnterWarehouse entry(Host, *List, DJY, true);
    EXPECT_EQ(Enter(entry), QString());
    const QStringList boxes = Host.StepsStartingWith(QStringLiteral("box "));
    ASSERT_EQ(boxes.size(), 2) << boxes.join(u'|').toStdString();
    EXPECT_EQ(boxes[0], Notice);
    EXPECT_TRUE(boxes[1].startsWith(QStringLiteral("box 今天的数据库密码更换没有完成")))
        << boxes[1].toStdString();
    EXPECT_TRUE(boxes[1].contains(QStringLiteral("injected master failure")))
        << boxes[1].toStdString();
    ExpectInOrder(Host.Steps,
                  {boxes[1], QStringLiteral("replaced"), QStringLiteral("status 总部仓库")});
    // The server has its old password back, and the client logged in with it.
    EXPECT_EQ(Server.State()["logins"]["wh"]["password"].AsString(), "Pw_1");
    ASSERT_TRUE(ClientReported());
    const QJsonObject report = QJsonDocument::fromJson(TestEnv::ReadFile(Report(DJY))).object();
    EXPECT_TRUE(report[QStringLiteral("login_ok")].toBool())
        << report[QStringLiteral("login")].toString().toStdString();
    EXPECT_TRUE(TestEnv::ReadFile(TAppLogger::LogFileName())
                    .contains(QByteArray("[ERROR] 更换数据库密码失败：")));
    WaitClientGone();
}

// A morning with several launchers: this one read the list before another launcher gave the
// server a new password, so its test is refused. That is no failure: the row is read again
// and tested, and the client logs in with the password the master holds. The fixed
// warehouse's automatic entry and a click alike.
TEST_F(WarehouseWorkflows, AnotherLaunchersRotationIsNoFailureHere) {
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "the fixed warehouse" : "a click");
        Server.Control(R"({"cmd":"set_login","login":"wh","password":"Pw_1"})");
        MasterServer::AdminSql(QStringLiteral("UPDATE wh_conn SET pswd = 'Pw_1'"));
        // The list's test waits at the server's login while the other launcher's change
        // reaches the server and the row.
        Server.Control(R"({"cmd":"login_delay","ms":1500})");
        List.reset();
        List = std::make_unique<TWhDBList>(fmDM()->MasterDB, nullptr);
        Server.Control(R"({"cmd":"set_login","login":"wh","password":"Pw_Rotated2"})");
        MasterServer::AdminSql(QStringLiteral("UPDATE wh_conn SET pswd = 'Pw_Rotated2'"));
        ASSERT_TRUE(MysqlTest::WaitFor([this] { return List->AllTestsDone(); }, 60000));
        Server.Control(R"({"cmd":"login_delay","ms":0})");
        ASSERT_EQ(List->FindByName(DJY)->LastErrorCode, TWhDB::kLoginRefused);

        Host.Steps.clear();
        TEnterWarehouse entry(Host, *List, DJY, !fixed);
        QString outcome;
        try {
            if (fixed)
                entry.RunFixed();
            else
                entry.Run();
        } catch (const EAppError& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, QString());
        EXPECT_EQ(Host.StepsStartingWith(QStringLiteral("box 无法连接")), QStringList());
        EXPECT_EQ(Host.StepsStartingWith(QStringLiteral("box 抱歉")), QStringList());
        ASSERT_TRUE(ClientReported());
        const QJsonObject report = QJsonDocument::fromJson(TestEnv::ReadFile(Report(DJY))).object();
        EXPECT_TRUE(report[QStringLiteral("login_ok")].toBool())
            << report[QStringLiteral("login")].toString().toStdString();
        QFile::remove(Report(DJY));
        WaitClientGone();
    }
}

// A cancellation (the window is closing) or a failure at each step: the entry stops there,
// nothing is left half-written, every flag stands for what is really there, and neither the
// connection file nor the client is there.
TEST_F(WarehouseWorkflows, EntryStoppedAtEachStepLeavesNothingBehind) {
    struct Case {
        const char* label;
        QString cancelAt;  // the step at which the window closes, or "" for none
        std::function<void(WarehouseWorkflows&)> prepare;
        QString result;  // "cancelled", the error's beginning, or "" for a normal end
        QString box;     // a box the entry shows instead of starting the client
        // The package is unpacked afterwards (none: either, the cancellation may come after
        // the work has ended).
        std::optional<bool> unpacked;
    };
    const std::vector<Case> cases = {
        {"closed at the notice", Notice, nullptr, QStringLiteral("cancelled"), {}, false},
        {"closed during the download",
         QStringLiteral("progress 正在下载："),
         nullptr,
         QStringLiteral("cancelled"),
         {},
         false},
        {"closed during the unpacking",
         QStringLiteral("progress 正在解压缩："),
         nullptr,
         QStringLiteral("cancelled"),
         {},
         std::nullopt},
        // The batch file runs to its end; nothing after it.
        {"closed during the registration",
         QStringLiteral("text 正在注册控件"),
         nullptr,
         QStringLiteral("cancelled"),
         {},
         true},
        {"closed during the copy",
         QStringLiteral("progress 正在复制文件："),
         nullptr,
         QStringLiteral("cancelled"),
         {},
         true},
        {"closed while entering",
         QStringLiteral("text 正在进入"),
         nullptr,
         QStringLiteral("cancelled"),
         {},
         true},
        {"package changed after it was signed",
         {},
         [](WarehouseWorkflows&) {
             MasterServer::AdminSql(
                 QStringLiteral("UPDATE files_data SET data=CONCAT(LEFT(data,99),"
                                "CHAR(ASCII(SUBSTRING(data,100,1)) ^ 1),SUBSTRING(data,101)) "
                                "WHERE file_name=%1 AND part_no=0;")
                     .arg(WhTest::Literal(PackageName)));
         },
         QStringLiteral("服务器上的文件签名不正确，不能使用："),
         {},
         false},
        {"registration fails",
         {},
         [](WarehouseWorkflows&) { qputenv("KESTROVA_ELEVATE", "false"); },
         QStringLiteral("注册控件失败"),
         {},
         true},
        {"package without its client",
         {},
         [](WarehouseWorkflows& t) { t.StorePackage({}, false); },
         QStringLiteral("仓库软件中没有客户端程序["),
         {},
         true},
        {"connection file cannot be written",
         {},
         [](WarehouseWorkflows&) { QDir().mkpath(Folder(DJY) + QStringLiteral("/WH.WJ")); },
         QStringLiteral("写入连接文件["),
         {},
         true},
        {"server refuses the login",
         {},
         [](WarehouseWorkflows& t) {
             t.Server.Control(R"({"cmd":"set_login","login":"wh","refuse":true})");
         },
         QString(),
         QStringLiteral("box 抱歉，指定的服务器无法连接: "),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClearInstallation();
        StorePackage({});
        qputenv("KESTROVA_ELEVATE", "env KESTROVA_TEST_ELEVATED=1");
        Server.Control(R"({"cmd":"set_login","login":"wh","refuse":false})");
        if (c.prepare) c.prepare(*this);
        NewList();
        Host.Steps.clear();
        TEnterWarehouse entry(Host, *List, DJY, true);
        Host.OnStep = [&](const QString& step) {
            if (!c.cancelAt.isEmpty() && step.startsWith(c.cancelAt)) entry.Cancel();
        };
        const QString result = Enter(entry);
        Host.OnStep = nullptr;
        if (c.result.isEmpty()) {
            EXPECT_EQ(result, QString());
        } else {
            EXPECT_TRUE(result.startsWith(c.result)) << result.toStdString();
        }
        if (!c.box.isEmpty()) {
            EXPECT_EQ(Host.StepsStartingWith(c.box).size(), qsizetype(1)) << c.box.toStdString();
        }

        EXPECT_EQ(HalfWrittenFiles(), QStringList());
        const bool downloaded = AppConfig().GetValue(QStringLiteral("软件已下载")) == "1";
        // Every package holds this file: it marks an unpacked package.
        const QString unpacked = Data() + QStringLiteral("仓库软件/公共文件/说明.txt");
        if (c.unpacked) {
            EXPECT_EQ(QFileInfo::exists(unpacked), *c.unpacked);
        }
        // A flag only for a step that was done.
        if (downloaded) {
            EXPECT_TRUE(QFileInfo::exists(unpacked));
        }
        if (AppConfig().GetValue(DJY + QStringLiteral("已安装")) == QStringLiteral("1")) {
            EXPECT_TRUE(QFileInfo::exists(ClientExePath(ClientFolder(AppDataFolder(), DJY))));
        }
        EXPECT_FALSE(QFileInfo(Folder(DJY) + QStringLiteral("/WH.WJ")).isFile());
        EXPECT_FALSE(QFileInfo::exists(Report(DJY)));
        EXPECT_FALSE(Host.ProgressShown);
        EXPECT_FALSE(Host.PromptShown);
        EXPECT_TRUE(Host.AllOnWindowThread);
        // Nothing is asked once the window is closing.
        if (!c.cancelAt.isEmpty()) {
            bool closing = false;
            for (const QString& step : Host.Steps) {
                if (closing) {
                    EXPECT_FALSE(step.startsWith(QStringLiteral("box "))) << step.toStdString();
                }
                closing = closing || step.startsWith(c.cancelAt);
            }
            EXPECT_TRUE(closing) << Host.Steps.join(QLatin1Char('\n')).toStdString();
        }
    }
    Server.Control(R"({"cmd":"set_login","login":"wh","refuse":false})");
}

// A client program that went missing after the installation (a virus scanner's quarantine)
// is put back on the next entry, with the notice: from the common files, or from the package
// when they are gone too.
TEST_F(WarehouseWorkflows, MissingClientProgramIsPutBack) {
    TEnterWarehouse first(Host, *List, DJY, true);
    ASSERT_EQ(Enter(first), QString());
    ASSERT_TRUE(ClientReported());
    WaitClientGone();
    const QString common = Data() + QStringLiteral("仓库软件/公共文件/") + ClientExeFileName();
    struct Case {
        const char* label;
        bool commonGone;
        bool unpacks;  // the package (its local copy) is unpacked again
    } cases[] = {{"from the common files", false, false}, {"from the package", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(Report(DJY));
        ASSERT_TRUE(QFile::remove(ClientExePath(ClientFolder(AppDataFolder(), DJY))));
        if (c.commonGone) {
            ASSERT_TRUE(QFile::remove(common));
        }
        Host.Steps.clear();
        TEnterWarehouse entry(Host, *List, DJY, true);
        EXPECT_EQ(Enter(entry), QString());
        EXPECT_EQ(Host.Steps.first(), Notice);
        EXPECT_EQ(Host.StepsStartingWith(QStringLiteral("progress 正在解压缩")).isEmpty(),
                  !c.unpacks);
        EXPECT_TRUE(Host.StepsStartingWith(QStringLiteral("progress 正在下载")).isEmpty());
        ASSERT_TRUE(ClientReported());
        WaitClientGone();
    }
}

// A second launcher that meets another one's installation waits for it behind the busy
// prompt, then reads the flags again: what the other installed is not installed again. The
// installation saves each flag as soon as its step is done, so the file holds them while the
// installing launcher still runs.
TEST_F(WarehouseWorkflows, SecondLauncherWaitsAndTakesTheOthersInstallation) {
    const QString file = AppConfig().FileName;
    ASSERT_TRUE(AppConfig().Save());
    const QByteArray before = TestEnv::ReadFile(file);
    TEnterWarehouse first(Host, *List, DJY, true);
    ASSERT_EQ(Enter(first), QString());
    WaitClientGone();
    const QStringList flags = {QStringLiteral("软件已下载"), QStringLiteral("控件已注册"),
                               QStringLiteral("字体已安装"), DJY + QStringLiteral("已安装")};
    // The installation left its flags in the file, with nothing left to save.
    EXPECT_FALSE(AppConfig().Modified);
    const QByteArray installed = TestEnv::ReadFile(file);
    {
        TAppConfig saved(file, false);
        for (const QString& flag : flags)
            EXPECT_EQ(saved.GetValue(flag), QStringLiteral("1")) << flag.toStdString();
    }
    // This launcher now as one that read its settings before the other installed: no flags
    // in memory, while the file holds what the other's installation saved.
    TestEnv::WriteFile(file, before);
    AppConfig().Load();
    TestEnv::WriteFile(file, installed);
    for (const QString& flag : flags) ASSERT_EQ(AppConfig().GetValue(flag), QString());
    QFile::remove(Report(DJY));
    // The other launcher is still installing: it holds the lock until this one waits.
    const std::string lockPath =
        JoinPath(AppDataFolder(), QStringLiteral("仓库软件.lock")).toStdString();
    std::intptr_t lock = win_utils::AcquireFileLock(lockPath, 0);
    ASSERT_NE(lock, 0);
    Host.Steps.clear();
    Host.OnStep = [&](const QString& step) {
        if (step.startsWith(QStringLiteral("prompt 另一个程序正在安装仓库软件"))) {
            win_utils::ReleaseFileLock(lock);
            lock = 0;
        }
    };
    TEnterWarehouse entry(Host, *List, DJY, true);
    EXPECT_EQ(Enter(entry), QString());
    Host.OnStep = nullptr;
    if (lock) win_utils::ReleaseFileLock(lock);
    ExpectInOrder(Host.Steps, {Notice, QStringLiteral("prompt 另一个程序正在安装仓库软件，请稍候"),
                               QStringLiteral("text 正在进入【总部仓库】")});
    EXPECT_EQ(Host.StepsStartingWith(QStringLiteral("progress")), QStringList());
    EXPECT_EQ(Host.StepsStartingWith(QStringLiteral("text 正在注册控件")), QStringList());
    EXPECT_FALSE(Host.PromptShown);
    for (const QString& flag : flags) EXPECT_EQ(AppConfig().GetValue(flag), QStringLiteral("1"));
    ASSERT_TRUE(ClientReported());
    WaitClientGone();
}

// The retest behind the busy prompt: the list read again off the window's thread and shown
// anew, every server tested again while the window's thread turns its loop, the prompt gone
// afterwards; the barcode check then finds nothing to show.
TEST_F(WarehouseWorkflows, RetestAndBarcodeCheck) {
    const int before = WhTest::LoginCount(Server);
    TRetestServers retest(Host, *List);
    retest.Run();
    // The read's own prompt shows only when the master takes longer than a moment.
    Host.Steps.removeAll(QStringLiteral("prompt 正在读取仓库列表..."));
    EXPECT_EQ(Host.Steps,
              (QStringList{QStringLiteral("reloaded"), QStringLiteral("text 正在检测网络"),
                           QStringLiteral("prompt 正在检测网络...")}));
    EXPECT_FALSE(Host.PromptShown);
    EXPECT_FALSE(Host.ProgressShown);
    EXPECT_TRUE(List->AllTestsDone());
    EXPECT_TRUE(List->AllConnected());
    EXPECT_GT(WhTest::LoginCount(Server), before);

    Host.Steps.clear();
    TBarcodeCheck check(Host, *List);
    check.Run();
    EXPECT_EQ(Host.Steps, QStringList{QStringLiteral("box 没有发现不合格的条码")});
}

}  // namespace
