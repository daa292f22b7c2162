// Entering a warehouse from the real main window under Xvfb, against the real master server,
// the TDS test servers through the real ODBC driver, and the stand-in client TORMELI started
// as a real process: the first entry installs from the stored package and the client logs in
// with WH.WJ; a second click raises the open client; a second warehouse only copies; a
// rotation day; the reload while a test runs; names, packages and connection files that must
// stop the entry before anything starts.
#include "app_cfg.h"
#include "app_globals.h"
#include "app_logger.h"
#include "dm.h"
#include "fm_prompt.h"
#include "main.h"
#include "master_server.h"
#include "mysql_test_util.h"
#include "scope_exit.h"
#include "tcp_relay.h"
#include "test_env.h"
#include "wh_client.h"
#include "wh_fixture.h"
#include "wh_package.h"
#include "win_utils.h"
#include "zip_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

using kestrova::test::TdsTestServer;
using WhTest::TRow;

namespace {

const QString DJY = QStringLiteral("总部仓库");
const QString LS = QStringLiteral("芦山仓库");
const QString YW = QStringLiteral("义乌仓库");
const QString PackageName = QString::fromUtf8(WhPackageFileName);
const QString Notice = QStringLiteral("这台电脑第一次进入【%1】，需要先安装");

QString Data() {
    return QDir::fromNativeSeparators(AppDataFolder());
}
QString Folder(const QString& name) {
    return QDir::fromNativeSeparators(ClientFolder(AppDataFolder(), name));
}
QString Report(const QString& name) {
    return Folder(name) + QStringLiteral("/wh_client_report.json");
}
QJsonObject ReadReport(const QString& name) {
    return QJsonDocument::fromJson(TestEnv::ReadFile(Report(name))).object();
}
QString Sha256(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}
QString StoredPassword(const QString& name) {
    return MasterServer::AdminSql(QStringLiteral("SELECT pswd FROM wh_conn WHERE wh_name = %1")
                                      .arg(WhTest::Literal(name)))
        .trimmed();
}

// The package as it is shipped: the client in 公共文件, a batch file that succeeds only
// elevated (the plain run fails), an empty fonts folder.
void WritePackage(const QString& path, bool withClient = true, std::size_t padding = 0) {
    zip_fixture::ClientPackage package;
    package.PaddingBytes = padding;
    if (withClient) package.ClientFile = KESTROVA_WH_CLIENT;
    package.ClientName = ClientExeFileName().toStdString();
    package.BatchScript = "[ -n \"$KESTROVA_TEST_ELEVATED\" ] || exit 1\nexit 0\n";
    zip_fixture::WriteClientPackage(QFile::encodeName(path).toStdString(), package);
}

void ClearInstallation() {
    QDir(Data() + QStringLiteral("仓库软件")).removeRecursively();
    QFile::remove(Data() + PackageName);
    for (const QString& key :
         {QStringLiteral("软件已下载"), QStringLiteral("控件已注册"), QStringLiteral("字体已安装"),
          DJY + QStringLiteral("已安装"), LS + QStringLiteral("已安装"),
          YW + QStringLiteral("已安装"), QStringLiteral("坏:名已安装")})
        AppConfig().SetValue(key, QString());
}

// Calls `onEvent` with every event `watched` receives while it lives.
class TEventWatch : public QObject {
public:
    TEventWatch(QObject* watched, std::function<void(QEvent*)> onEvent)
        : FWatched(watched), FOnEvent(std::move(onEvent)) {
        FWatched->installEventFilter(this);
    }
    ~TEventWatch() override { FWatched->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override {
        FOnEvent(e);
        return false;
    }

private:
    QObject* FWatched;
    std::function<void(QEvent*)> FOnEvent;
};

class EnterWarehouseTest : public ::testing::Test {
public:
    void StorePackage(bool withClient, std::size_t padding = 0) {
        const QString path =
            TestEnv::NewFolder(QStringLiteral("pkg")) + QLatin1Char('/') + PackageName;
        WritePackage(path, withClient, padding);
        fmDM()->UploadFile(PackageName, path, QStringLiteral("2023-06-01 10:00:00"), nullptr,
                           &TestEnv::SigningKey());
    }

protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        ASSERT_FALSE(TerminationRequested());
        MysqlTest::PointSettingsAtServer();
        AppConfig().SetValue(QStringLiteral("FIXED_WH"), QString());
        SetAppOptions(TAppOptions{});
        // The package's batch file succeeds only when run through the elevation command.
        qputenv("KESTROVA_ELEVATE", "env KESTROVA_TEST_ELEVATED=1");
        qputenv("KESTROVA_WH_CLIENT_QUIT_MS", "8000");
        Server.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        fmDM()->DeleteStoredFile(ExeFileName());
        ClearInstallation();
        StorePackage(true);
    }

    void TearDown() override {
        Window.reset();
        if (fmDM()) {
            fmDM()->WaitForConnect();
            if (fmDM()->MasterDB->Connected()) {
                // The window's report may still be on the background worker.
                TMasterLease lease;
                fmDM()->AwaitKeepAlive();
                fmDM()->DeleteStoredFile(PackageName);
            }
        }
        DestroyDataModule();
        WhTest::ProcessEventsFor(50);
    }

    TfmMain* Start() {
        Window = std::make_unique<TfmMain>();
        Window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Window.get()));
        EXPECT_TRUE(MysqlTest::WaitFor(
            [this] {
                return TerminationRequested() ||
                       (Window->WarehouseList && Window->WarehouseList->AllTestsDone());
            },
            60000))
            << "boxes: " << Dialogs.Texts().join(u'|').toStdString() << "\nlog:\n"
            << TestEnv::ReadFile(TAppLogger::LogFileName()).right(3000).toStdString();
        WhTest::ProcessEventsFor(100);
        return Window.get();
    }

    // Enters and answers what the entry asks; the error text, or "" when it ended normally.
    QString Enter(const QString& name, bool retest = true) {
        try {
            Window->EnterWarehouse(name, retest);
        } catch (const EAppError& e) {
            return e.message();
        }
        return QString();
    }

    // A warehouse installed by hand, as the installation leaves it: its flag, and the common
    // files unpacked and copied into its folder.
    void InstallByHand(const QString& name) {
        AppConfig().SetValue(name + QStringLiteral("已安装"), QStringLiteral("1"));
        QDir().mkpath(Folder(name));
        const QString pkg =
            TestEnv::NewFolder(QStringLiteral("pkg2")) + QLatin1Char('/') + PackageName;
        WritePackage(pkg);
        UnpackWhPackage(pkg, AppDataFolder(), nullptr);
        CopyWhProgramFiles(AppDataFolder(), name, nullptr);
    }

    // Waits for the client's report (it is written before its window shows).
    bool ClientReported(const QString& name) {
        return MysqlTest::WaitFor([&] { return QFileInfo::exists(Report(name)); }, 20000);
    }
    // Waits until no client window of the warehouse is left.
    void WaitClientGone(const QString& name) {
        MysqlTest::WaitFor(
            [&] {
                return win_utils::FindWindowByTitle(ClientWindowTitle(name).toStdString()) == 0;
            },
            20000);
    }

    TdsTestServer Server{"127.0.0.1"};
    WhTest::TDialogs Dialogs;
    std::unique_ptr<TfmMain> Window;
};

// The first entry installs everything, the client logs in with WH.WJ; a second click raises
// the open client and starts nothing; a second warehouse only copies; with the client's
// program gone from the unpacked package, the package is fetched again.
TEST_F(EnterWarehouseTest, InstallStartRaiseAndSecondWarehouse) {
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, DJY), WhTest::RowFor(Server, 2, LS)});
    Start();

    EXPECT_EQ(Enter(DJY), QString());
    EXPECT_EQ(Dialogs.Texts(), QStringList{Notice.arg(DJY)});
    EXPECT_EQ(AppConfig().GetValue(DJY + QStringLiteral("已安装")), QStringLiteral("1"));
    for (const char* flag : {"软件已下载", "控件已注册", "字体已安装"})
        EXPECT_EQ(AppConfig().GetValue(QString::fromUtf8(flag)), QStringLiteral("1")) << flag;
    EXPECT_EQ(GetLocalFileVersion(Data() + PackageName), QStringLiteral("2023-06-01 10:00:00"));
    EXPECT_FALSE(QFileInfo::exists(Data() + PackageName + QStringLiteral(".tmp")));
    EXPECT_TRUE(QFileInfo::exists(Folder(DJY) + QStringLiteral("/说明.txt")));
    EXPECT_TRUE(Window->lbProgress->isHidden());
    // The client's window was there when the entry returned.
    EXPECT_NE(win_utils::FindWindowByTitle(ClientWindowTitle(DJY).toStdString()), 0u);
    ASSERT_TRUE(ClientReported(DJY));
    QJsonObject report = ReadReport(DJY);
    EXPECT_TRUE(report[QStringLiteral("login_ok")].toBool())
        << report[QStringLiteral("login")].toString().toStdString();
    EXPECT_EQ(report[QStringLiteral("DataBase")].toString(), QStringLiteral("wh1"));
    EXPECT_EQ(report[QStringLiteral("Server")].toString(),
              QString::fromStdString(Server.ServerAndPort()));
    EXPECT_EQ(report[QStringLiteral("pwd_sha256")].toString(), Sha256(StoredPassword(DJY)));

    // Second click while the client is open: raised, nothing started or written.
    QFile::remove(Report(DJY));
    QFile::remove(Folder(DJY) + QStringLiteral("/WH.WJ"));
    Dialogs.Shown.clear();
    EXPECT_EQ(Enter(DJY), QString());
    WhTest::ProcessEventsFor(1500);
    EXPECT_FALSE(QFileInfo::exists(Report(DJY)));
    EXPECT_FALSE(QFileInfo::exists(Folder(DJY) + QStringLiteral("/WH.WJ")));
    EXPECT_TRUE(Dialogs.Texts().isEmpty());

    // A second warehouse: the notice and the copy only, even with nothing stored any more.
    fmDM()->DeleteStoredFile(PackageName);
    Dialogs.Shown.clear();
    EXPECT_EQ(Enter(LS), QString());
    EXPECT_EQ(Dialogs.Texts(), QStringList{Notice.arg(LS)});
    ASSERT_TRUE(ClientReported(LS));
    EXPECT_TRUE(ReadReport(LS)[QStringLiteral("login_ok")].toBool());

    // The unpacked client gone while its flag says downloaded: fetched and unpacked again.
    WaitClientGone(DJY);
    WaitClientGone(LS);
    StorePackage(true);
    QFile::remove(Data() + QStringLiteral("仓库软件/公共文件/") + ClientExeFileName());
    AppConfig().SetValue(YW + QStringLiteral("已安装"), QString());
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, DJY), WhTest::RowFor(Server, 2, LS),
                        WhTest::RowFor(Server, 3, YW)});
    Window.reset();
    Start();
    EXPECT_EQ(Enter(YW), QString());
    ASSERT_TRUE(ClientReported(YW));
    EXPECT_TRUE(ReadReport(YW)[QStringLiteral("login_ok")].toBool());
}

// Entries that end with an error before any client starts: what was shown, and what was
// (not) installed or written.
TEST_F(EnterWarehouseTest, EntriesThatStartNothing) {
    struct Case {
        const char* label;
        QString name;
        std::function<void(EnterWarehouseTest&)> prepare;
        QString error;       // "" for an entry that ends normally
        QString box;         // an error box shown instead (unreachable server)
        bool installedFlag;  // the warehouse's flag afterwards
        bool nothingUnpacked = false;
    };
    const QString unreachableBox =
        QStringLiteral("抱歉，指定的服务器无法连接: \r\n    wh1@127.0.0.1:");
    const std::vector<Case> cases = {
        {"name not in the list",
         QStringLiteral("没有这个仓库"),
         nullptr,
         QStringLiteral("服务器上没定义仓库[没有这个仓库]"),
         {},
         false},
        {"name that cannot be a folder",
         QStringLiteral("坏:名"),
         nullptr,
         QStringLiteral("仓库名称不能用作文件夹名：坏:名"),
         {},
         false},
        {"package without its client",
         DJY,
         [](EnterWarehouseTest& t) { t.StorePackage(false); },
         QStringLiteral("仓库软件中没有客户端程序[") +
             QDir::toNativeSeparators(ClientExePath(ClientFolder(AppDataFolder(), DJY))) +
             QLatin1Char(']'),
         {},
         false},
        // Refused before anything is unpacked: the stored package is not what was signed.
        {"package changed after it was signed",
         DJY,
         [](EnterWarehouseTest&) {
             MasterServer::AdminSql(
                 QStringLiteral("UPDATE files_data SET data=CONCAT(LEFT(data,99),"
                                "CHAR(ASCII(SUBSTRING(data,100,1)) ^ 1),SUBSTRING(data,101)) "
                                "WHERE file_name=%1 AND part_no=0;")
                     .arg(WhTest::Literal(PackageName)));
         },
         QStringLiteral("服务器上的文件签名不正确，不能使用：") + PackageName,
         {},
         false,
         true},
        {"connection file cannot be written",
         DJY,
         [](EnterWarehouseTest&) { QDir().mkpath(Folder(DJY) + QStringLiteral("/WH.WJ")); },
         QStringLiteral("写入连接文件["),
         {},
         true},
        {"server unreachable", LS, nullptr, QString(), unreachableBox, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClearInstallation();
        StorePackage(true);
        TRow bad = WhTest::RowFor(Server, 3, QStringLiteral("坏:名"));
        TRow down = WhTest::RowFor(Server, 2, LS);
        down.port = down.lan_port = MysqlTest::UnusedLocalPort();
        WhTest::SeedWhConn({WhTest::RowFor(Server, 1, DJY), down, bad});
        Start();
        if (c.prepare) c.prepare(*this);
        Dialogs.Shown.clear();
        const QString error = Enter(c.name);
        if (c.error.isEmpty())
            EXPECT_EQ(error, QString());
        else
            EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
        const QStringList texts = Dialogs.Texts();
        if (!c.box.isEmpty()) {
            ASSERT_FALSE(texts.isEmpty());
            EXPECT_TRUE(texts.last().startsWith(c.box)) << texts.last().toStdString();
            EXPECT_FALSE(QFileInfo::exists(Folder(c.name) + QStringLiteral("/WH.WJ")));
        }
        if (IsUsableWarehouseName(c.name)) {
            EXPECT_EQ(AppConfig().GetValue(InstalledFlagKey(c.name)) == QStringLiteral("1"),
                      c.installedFlag);
            WhTest::ProcessEventsFor(1000);
            EXPECT_FALSE(QFileInfo::exists(Report(c.name)));
        } else {
            // Nothing was built from the name: no key, no folder.
            EXPECT_TRUE(AppConfig().GetValue(c.name + QStringLiteral("已安装")).isEmpty());
            EXPECT_TRUE(texts.isEmpty());
        }
        EXPECT_TRUE(Window->lbProgress->isHidden());
        EXPECT_FALSE(QFileInfo::exists(Data() + PackageName + QStringLiteral(".tmp")));
        if (c.nothingUnpacked) {
            EXPECT_FALSE(QFileInfo::exists(Data() + QStringLiteral("仓库软件")));
            EXPECT_FALSE(QFileInfo::exists(Data() + PackageName));
        }
        Window.reset();
    }
}

// While a first-use installation runs, every other button (and the new-version request and a
// click that reaches a handler anyway) starts nothing: no second entry, no retest, no
// upgrade, no install, no upload, no barcode check. The buttons are disabled meanwhile and
// come back as they were.
TEST_F(EnterWarehouseTest, OtherButtonsStartNothingDuringAnInstallation) {
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, DJY), WhTest::RowFor(Server, 2, LS),
                        WhTest::RowFor(Server, 1000, QStringLiteral("华南代工厂"))});
    TAppOptions options;
    options.Adm = true;
    SetAppOptions(options);
    StorePackage(true, 16 * 1024 * 1024);
    Start();
    TfmMain& w = *Window;
    // A retest would show the busy prompt (this entry, on the local network, does not).
    CreatePrompt();
    TScopeExit prompt([] { DestroyPrompt(); });
    int retests = 0;
    TEventWatch promptShown(fmPrompt(), [&](QEvent* e) {
        if (e->type() == QEvent::Show &&
            fmPrompt()->Label1->text() == QStringLiteral("正在检测网络..."))
            ++retests;
    });
    QList<QToolButton*> others = {w.sbtEnterWhLS,    w.sbtRetestServers, w.sbtDownloadSelf,
                                  w.sbtInstallSelf,  w.sbtUploadSelf,    w.sbtUploadWhSoftware,
                                  w.sbtCheckBarCodes};
    others << w.OEMButtons();
    bool tried = false;
    // Once the notice is answered the installation runs: the clicks come in its first turn
    // of the event loop.
    Dialogs.OnShown = [&](const MsgBox::TShown& shown) {
        if (tried || !shown.text.startsWith(QStringLiteral("这台电脑第一次进入"))) return;
        tried = true;
        QTimer::singleShot(0, Window.get(), [&] {
            EXPECT_TRUE(w.WorkflowRunning());
            for (QToolButton* button : others) {
                EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
                QTest::mouseClick(button, Qt::LeftButton);
            }
            // The fixed-warehouse switch writes the settings that the workflow's workers read:
            // it rests too, and its handlers change nothing.
            EXPECT_FALSE(w.chbAllowEnterSpecifiedWHOnly->isEnabled());
            EXPECT_FALSE(w.cbxWhList->isEnabled());
            QTest::mouseClick(w.chbAllowEnterSpecifiedWHOnly, Qt::LeftButton);
            w.cbxWhList->setCurrentIndex(0);
            w.chbAllowEnterSpecifiedWHOnlyClick();
            w.cbxWhListSelect();
            EXPECT_EQ(AppConfig().GetValue(QStringLiteral("FIXED_WH")), QString());
            // Clicks that reach the handlers anyway, and the request of an upgrade.
            w.sbtEnterWhLSClick();
            w.sbtRetestServersClick();
            w.sbtCheckBarCodesClick();
            w.sbtInstallSelfClick();
            w.sbtUploadSelfClick();
            w.sbtUploadWhSoftwareClick();
            w.sbtDownloadSelfClick();
            w.StartUpgrade();
            w.EnterWarehouse(LS, true);
        });
    };
    QTest::mouseClick(w.sbtEnterWhDJY, Qt::LeftButton);
    Dialogs.OnShown = nullptr;
    EXPECT_TRUE(tried);
    ASSERT_TRUE(ClientReported(DJY));
    WhTest::ProcessEventsFor(200);
    EXPECT_EQ(Dialogs.Texts(), QStringList{Notice.arg(DJY)});
    EXPECT_NE(AppConfig().GetValue(LS + QStringLiteral("已安装")), QStringLiteral("1"));
    EXPECT_FALSE(QFileInfo::exists(Folder(LS)));
    EXPECT_FALSE(w.UpgradeRunning());
    EXPECT_EQ(retests, 0);
    EXPECT_FALSE(w.WorkflowRunning());
    EXPECT_TRUE(w.sbtEnterWhLS->isEnabled());
    EXPECT_TRUE(w.sbtRetestServers->isEnabled());
    EXPECT_FALSE(w.sbtDownloadSelf->isEnabled());  // nothing newer stored
    // The switch has its own state back.
    EXPECT_TRUE(w.chbAllowEnterSpecifiedWHOnly->isEnabled());
    EXPECT_EQ(AppConfig().GetValue(QStringLiteral("FIXED_WH")), QString());
    WaitClientGone(DJY);
}

// Closing the window while the package downloads: the window asks, the download stops at
// its next piece and leaves no file, nothing is installed or started, and the window closes.
TEST_F(EnterWarehouseTest, ClosingDuringTheDownloadStopsIt) {
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, DJY)});
    StorePackage(true, 48 * 1024 * 1024);
    Start();
    TfmMain& w = *Window;
    // The window is closed as soon as the download shows.
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!w.lbProgress->isVisible() ||
            !w.lbProgress->text().startsWith(QStringLiteral("正在下载")))
            return;
        watch.stop();
        w.close();
    });
    watch.start();
    Dialogs.Replies = {{MsgBox::Answer::Yes, {}}};
    ASSERT_TRUE(w.sbtEnterWhDJY->isEnabled());
    QTest::mouseClick(w.sbtEnterWhDJY, Qt::LeftButton);
    watch.stop();
    EXPECT_TRUE(MysqlTest::WaitFor([&] { return !w.isVisible(); }, 10000));
    EXPECT_EQ(
        Dialogs.Texts(),
        (QStringList{Notice.arg(DJY), QStringLiteral("正在进行的操作尚未完成，确定要退出吗？")}));
    EXPECT_FALSE(QFileInfo::exists(Data() + PackageName + QStringLiteral(".tmp")));
    EXPECT_FALSE(QFileInfo::exists(Data() + PackageName));
    EXPECT_FALSE(QFileInfo::exists(Data() + QStringLiteral("仓库软件/公共文件")));
    EXPECT_NE(AppConfig().GetValue(QStringLiteral("软件已下载")), QStringLiteral("1"));
    EXPECT_NE(AppConfig().GetValue(DJY + QStringLiteral("已安装")), QStringLiteral("1"));
    WhTest::ProcessEventsFor(500);
    EXPECT_FALSE(QFileInfo::exists(Report(DJY)));
    // Closing ends the program: nothing else starts afterwards.
    EXPECT_TRUE(TerminationRequested());
}

// A day on which every row expired: the entry rotates, the records it replaced report to the
// window again, and the client logs in with the new password.
TEST_F(EnterWarehouseTest, RotationDayLogsInWithTheNewPassword) {
    // Both warehouses live on one server under one login.
    TRow djy = WhTest::RowFor(Server, 1, DJY);
    TRow ls = WhTest::RowFor(Server, 2, LS);
    djy.srv_name = ls.srv_name = QStringLiteral("SRV_ONE");
    WhTest::SeedWhConn({djy, ls});
    Start();
    AppConfig().SetValue(DJY + QStringLiteral("已安装"), QString());
    MasterServer::AdminSql(
        QStringLiteral("UPDATE wh_conn SET update_date = CURDATE() - INTERVAL 1 DAY"));
    const QString before = StoredPassword(DJY);
    EXPECT_EQ(Enter(DJY), QString());
    const QString after = StoredPassword(DJY);
    EXPECT_NE(after, before);
    ASSERT_TRUE(ClientReported(DJY)) << Dialogs.Texts().join(u'|').toStdString();
    const QJsonObject report = ReadReport(DJY);
    EXPECT_TRUE(report[QStringLiteral("login_ok")].toBool())
        << report[QStringLiteral("login")].toString().toStdString();
    EXPECT_EQ(report[QStringLiteral("pwd_sha256")].toString(), Sha256(after));
    for (const QString& text : Dialogs.Texts())
        EXPECT_FALSE(text.startsWith(QStringLiteral("抱歉，指定的服务器无法连接")))
            << text.toStdString();
    // Every new record reports to the window, and the buttons show them reachable.
    ASSERT_TRUE(Window->WarehouseList);
    for (int i = 0; i < Window->WarehouseList->Count(); ++i)
        EXPECT_TRUE(bool(Window->WarehouseList->Items(i)->OnStatus));
    EXPECT_TRUE(Window->sbtEnterWhDJY->isEnabled());
    EXPECT_TRUE(MysqlTest::WaitFor([this] {
        WhTest::ProcessEventsFor(20);
        return Window->sbtEnterWhLS->isEnabled();
    }));
    EXPECT_EQ(Window->cbxWhList->count(), 2);
}

// A warehouse reached over the internet, entered while another server's test is slow: the
// network check restarts its test and stops early (the other server is on the local
// network); the entry waits for that test before it reloads the record.
TEST_F(EnterWarehouseTest, InternetWarehouseWhileAnotherServerIsSlow) {
    TdsTestServer remote{"127.0.0.2"};
    remote.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
    WhTest::SeedWhConn({WhTest::RowFor(Server, 1, DJY), WhTest::RowFor(remote, 2, LS)});
    Start();
    TWhDB* internet = Window->WarehouseList->FindByName(LS);
    ASSERT_TRUE(internet);
    ASSERT_FALSE(internet->InLan);
    remote.Control(R"({"cmd":"login_delay","ms":1500})");
    Server.Control(R"({"cmd":"login_delay","ms":4000})");
    TWhDB* slow = Window->WarehouseList->FindByName(DJY);
    slow->CloseConnection();
    slow->StartTest();
    ASSERT_FALSE(Window->WarehouseList->AllTestsDone());
    InstallByHand(LS);
    EXPECT_EQ(Enter(LS), QString());
    ASSERT_TRUE(ClientReported(LS));
    const QJsonObject report = ReadReport(LS);
    EXPECT_TRUE(report[QStringLiteral("login_ok")].toBool())
        << report[QStringLiteral("login")].toString().toStdString();
    EXPECT_EQ(report[QStringLiteral("Server")].toString(),
              QString::fromStdString(remote.ServerAndPort()));
    Server.Control(R"({"cmd":"login_delay","ms":0})");
    Window->WarehouseList->WaitAllTests();
}

// A master that stops answering (overloaded, or its link gone) while the window reads it: the
// retest and an internet warehouse's entry wait off the window's thread, which answers
// throughout, and end in one clear message within the master's time-out; the records and
// buttons stay as they were. Once the master answers again, the next retest lights the
// warehouses without a restart.
TEST_F(EnterWarehouseTest, AMasterThatStopsAnsweringNeverHoldsTheWindow) {
    // A client of the internet warehouse left open by an earlier test would only be raised.
    WaitClientGone(LS);
    // Both warehouses on a server outside this computer's network: entering one asks the
    // master whether this computer may.
    TdsTestServer remote{"127.0.0.2"};
    remote.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
    WhTest::SeedWhConn({WhTest::RowFor(remote, 1, DJY), WhTest::RowFor(remote, 2, LS)});
    // The window's master connection runs through a relay that can stop passing anything.
    TTcpRelay relay(MasterServer::Info().Port, 0);
    ASSERT_NE(relay.Port(), 0);
    fmDM()->MasterDB->CloseSafely();
    AppConfig().SetValue(QStringLiteral("MASTER_PORT"), QString::number(relay.Port()));
    AppConfig().SetValue(QStringLiteral("MASTER_TIMEOUT"), QStringLiteral("2"));
    fmDM()->ApplyMasterSettings();
    TScopeExit restore([] {
        // The fixture's clean-up talks to the master directly again.
        fmDM()->MasterDB->CloseSafely();
        AppConfig().SetValue(QStringLiteral("MASTER_TIMEOUT"), QString());
        MysqlTest::PointSettingsAtServer();
        fmDM()->ApplyMasterSettings();
        fmDM()->MasterDB->Open();
    });
    Start();
    TfmMain& w = *Window;
    ASSERT_TRUE(w.WarehouseList);
    InstallByHand(LS);
    const struct {
        const char* label;
        QToolButton* button;
    } cases[] = {{"the retest", w.sbtRetestServers}, {"an internet warehouse", w.sbtEnterWhLS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(w.sbtEnterWhDJY->isEnabled());
        ASSERT_TRUE(c.button->isEnabled());
        Dialogs.Shown.clear();
        relay.Hold(true);
        // A call queued for the window before the click runs while the master is read only
        // if the window's thread does not wait for it.
        bool answered = false;
        bool answeredBeforeTheBox = false;
        Dialogs.OnShown = [&](const MsgBox::TShown&) { answeredBeforeTheBox = answered; };
        QTimer::singleShot(0, &w, [&answered] { answered = true; });
        QTest::mouseClick(c.button, Qt::LeftButton);
        Dialogs.OnShown = nullptr;
        ASSERT_EQ(Dialogs.Shown.size(), 1u)
            << Dialogs.Texts().join(u'|').toStdString() << "\nlog:\n"
            << TestEnv::ReadFile(TAppLogger::LogFileName()).right(3000).toStdString();
        EXPECT_TRUE(answeredBeforeTheBox);
        EXPECT_EQ(Dialogs.Shown[0].kind, MsgBox::Kind::Error);
        EXPECT_TRUE(Dialogs.Shown[0].text.startsWith(QStringLiteral("与数据库服务器的连接中断了")))
            << Dialogs.Shown[0].text.toStdString();
        EXPECT_FALSE(w.WorkflowRunning());
        EXPECT_FALSE(QFileInfo::exists(Report(LS)));
        // The records and their buttons as they were.
        EXPECT_TRUE(w.sbtEnterWhDJY->isEnabled());
        EXPECT_EQ(w.lbStatusDJY->text(), QStringLiteral("广域网服务器, 可连接"));

        // The master answers again: the next retest reads the list and lights the warehouses.
        relay.Hold(false);
        QTest::mouseClick(w.sbtRetestServers, Qt::LeftButton);
        EXPECT_TRUE(MysqlTest::WaitFor(
            [&] {
                return !w.WorkflowRunning() && w.WarehouseList->AllTestsDone() &&
                       w.sbtEnterWhDJY->isEnabled() && w.sbtEnterWhLS->isEnabled();
            },
            60000));
        EXPECT_EQ(Dialogs.Shown.size(), 1u) << Dialogs.Texts().join(u'|').toStdString();
    }
}

// The package's download: a store that fails, answers a version that is no time, or is
// stopped by its progress report (the window is closing) leaves neither a local copy nor a
// ".tmp" behind.
TEST(FetchWhPackageFailures, NothingLeftBehind) {
    struct Case {
        const char* label;
        bool throws;
        QString version;
        bool stopped;
    } cases[] = {{"download fails midway", true, QStringLiteral("2023-06-01 10:00:00"), false},
                 {"stored version is no time", false, QStringLiteral("gestern"), false},
                 {"stopped midway", false, QStringLiteral("2023-06-01 10:00:00"), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString exeFolder = TestEnv::NewFolder(QStringLiteral("exe"));
        const QString data = TestEnv::NewFolder(QStringLiteral("data"));
        TPackageStore store;
        store.StoredVersion = [] { return QStringLiteral("2023-06-01 10:00:00"); };
        store.Download = [&](const QString& path, const TProgressEvent& onProgress) {
            TestEnv::WriteFile(path, "partial");
            if (onProgress) onProgress(QStringLiteral("正在下载：%3d%%"), 50);
            if (c.throws) throw EAppError(QStringLiteral("连接中断"));
            return c.version;
        };
        const TProgressEvent stop = [](const QString&, int) { throw EOperationCancelled(); };
        if (c.stopped)
            EXPECT_THROW(FetchWhPackage(exeFolder, data, store, stop), EOperationCancelled);
        else
            EXPECT_THROW(FetchWhPackage(exeFolder, data, store, nullptr), EAppError);
        EXPECT_FALSE(QFileInfo::exists(data + QLatin1Char('/') + PackageName));
        EXPECT_FALSE(
            QFileInfo::exists(data + QLatin1Char('/') + PackageName + QStringLiteral(".tmp")));
    }
}

}  // namespace
