// The real main window under Xvfb against the real master server and TDS test servers:
// its start-up states, the status display of the warehouse buttons, the retest, the
// tool-bar visibility, the version comparison, the progress display and the panel layout.
// Boxes are answered through the message-box test hook. Cases that end the program run in
// a process of their own (see CMakeLists.txt: the names ending in "_Ends").
#include "app_cfg.h"
#include "app_globals.h"
#include "dm.h"
#include "main.h"
#include "mysql_test_util.h"
#include "tcp_relay.h"
#include "test_env.h"
#include "wf_update.h"
#include "wh_fixture.h"
#include "win_utils.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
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
const QString Current = QStringLiteral("已经是最新版本");
const QString Found = QStringLiteral("发现新版本，点击升级");
const QString Question = QStringLiteral("发现新版本，现在升级吗？");

// One second added to or taken from a version text.
QString Shifted(int seconds) {
    return QDateTime::fromString(QString::fromLatin1(AppVersion),
                                 QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .addSecs(seconds)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MASTER_SERVER();
        ASSERT_FALSE(TerminationRequested());
        MysqlTest::PointSettingsAtServer();
        AppConfig().SetValue(QStringLiteral("FIXED_WH"), QString());
        SetAppOptions(TAppOptions{});
        Server.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
        CreateDataModule();
        fmDM()->ConnectAsync();
        ASSERT_TRUE(MysqlTest::WaitFor([] { return !fmDM()->Connecting.load(); }));
        fmDM()->DeleteStoredFile(ExeFileName());
    }

    void TearDown() override {
        Window.reset();
        if (fmDM()) {
            fmDM()->WaitForConnect();
            if (fmDM()->MasterDB->Connected()) {
                // What the window left for the background worker (its report) may still use
                // the connection: the clean-up waits for it, and keeps further jobs away.
                TMasterLease lease;
                fmDM()->AwaitKeepAlive();
                fmDM()->DeleteStoredFile(ExeFileName());
            }
        }
        DestroyDataModule();
        WhTest::ProcessEventsFor(50);
    }

    void StoreSelf(const QString& version) {
        const QString local =
            TestEnv::NewFolder(QStringLiteral("self")) + QStringLiteral("/self.bin");
        TestEnv::WriteFile(local, QByteArray("not a program"));
        fmDM()->UploadFile(ExeFileName(), local, version, nullptr, &TestEnv::SigningKey());
    }

    TRow Reachable(int ord, const QString& name) { return WhTest::RowFor(Server, ord, name); }
    TRow Unreachable(int ord, const QString& name) {
        TRow row = WhTest::RowFor(Server, ord, name);
        row.port = row.lan_port = MysqlTest::UnusedLocalPort();
        return row;
    }

    // Shows the window and waits until its start-up has ended (the button reads "current",
    // or the program was told to end) and every test has reported.
    TfmMain* Start() {
        Window = std::make_unique<TfmMain>();
        Window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(Window.get()));
        EXPECT_TRUE(MysqlTest::WaitFor(
            [this] {
                return TerminationRequested() ||
                       (Window->sbtDownloadSelf->text() == Current && Window->WarehouseList &&
                        Window->WarehouseList->AllTestsDone());
            },
            60000));
        WhTest::ProcessEventsFor(100);
        return Window.get();
    }

    template <class T>
    T* Find(const QString& name) {
        return Window->findChild<T*>(name);
    }

    TdsTestServer Server{"127.0.0.1"};
    WhTest::TDialogs Dialogs;
    std::unique_ptr<TfmMain> Window;
};

TEST(VersionComparison, NewerOnlyWhenTheRunningVersionSortsBefore) {
    struct Case {
        const char* label;
        QString stored;
        bool newer;
    } cases[] = {
        {"equal", QString::fromLatin1(AppVersion), false},
        {"one second earlier", Shifted(-1), false},
        {"one second later", Shifted(1), true},
        {"empty", QString(), false},
        {"longer with the same start", QString::fromLatin1(AppVersion) + QStringLiteral(".1"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(IsNewerVersion(QString::fromLatin1(AppVersion), c.stored), c.newer);
    }
}

// The start-up states that leave the launcher running.
TEST_F(MainWindow, StartupStates) {
    struct Case {
        const char* label;
        bool store;
        QString stored;
        bool asks;
        MsgBox::Answer answer;
        QString fixed;
    } cases[] = {
        {"nothing stored", false, {}, false, MsgBox::Answer::No, {}},
        {"equal version", true, QString::fromLatin1(AppVersion), false, MsgBox::Answer::No, {}},
        {"one second earlier", true, Shifted(-1), false, MsgBox::Answer::No, {}},
        {"one second later, declined", true, Shifted(1), true, MsgBox::Answer::No, {}},
        // The stored program cannot run: the upgrade fails and the start-up goes on.
        {"one second later, accepted, fails", true, Shifted(1), true, MsgBox::Answer::Yes, {}},
        {"FIXED_WH unknown", false, {}, false, MsgBox::Answer::No, QStringLiteral("没有这个仓库")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WhTest::SeedWhConn({Reachable(1, DJY)});
        fmDM()->DeleteStoredFile(ExeFileName());
        if (c.store) StoreSelf(c.stored);
        AppConfig().SetValue(QStringLiteral("FIXED_WH"), c.fixed);
        Dialogs.Shown.clear();
        Dialogs.Replies = {{c.answer, {}}};
        TfmMain* w = Start();
        ASSERT_FALSE(TerminationRequested());
        EXPECT_EQ(Dialogs.Texts().contains(Question), c.asks)
            << Dialogs.Texts().join(u'|').toStdString();
        EXPECT_EQ(w->sbtDownloadSelf->text(), Current);
        EXPECT_FALSE(w->sbtDownloadSelf->isEnabled());
        ASSERT_TRUE(w->WarehouseList);
        EXPECT_TRUE(w->sbtEnterWhDJY->isEnabled());
        EXPECT_FALSE(w->chbAllowEnterSpecifiedWHOnly->isChecked());
        EXPECT_TRUE(w->chbAllowEnterSpecifiedWHOnly->isEnabled());
        EXPECT_TRUE(w->cbxWhList->isHidden());
        if (c.answer == MsgBox::Answer::Yes) {
            const QStringList texts = Dialogs.Texts();
            EXPECT_TRUE(texts.contains(QStringLiteral("新版本下载完毕，现在开始升级")));
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) {
                return t.startsWith(QStringLiteral("运行下载的文件出错，升级失败："));
            })) << texts.join(u'|').toStdString();
            EXPECT_FALSE(w->UpgradeRunning());
        }
        Window.reset();
    }
}

// Every way the records come to be read lets the keep-alive's new-version notice reach the
// button: the start-up, the start-up after an accepted upgrade that failed, and the retest
// after a start-up that stopped before the records.
TEST_F(MainWindow, NewVersionNoticeReachesTheButtonOnEveryPathThatReadsTheRecords) {
    struct Case {
        const char* label;
        bool store;
        MsgBox::Answer answer;
        bool started;  // false: the window is not shown, the retest reads the records
    } cases[] = {
        {"start-up", false, MsgBox::Answer::No, true},
        {"after an accepted upgrade that failed", true, MsgBox::Answer::Yes, true},
        {"retest after a start-up that stopped early", false, MsgBox::Answer::No, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WhTest::SeedWhConn({Reachable(1, DJY)});
        fmDM()->DeleteStoredFile(ExeFileName());
        if (c.store) StoreSelf(Shifted(1));
        fmDM()->OnNewVersion = nullptr;
        Dialogs.Replies = {{c.answer, {}}};
        TfmMain* w = nullptr;
        if (c.started) {
            w = Start();
        } else {
            Window = std::make_unique<TfmMain>();
            w = Window.get();
            ASSERT_FALSE(w->WarehouseList);
            w->sbtRetestServers->click();
            ASSERT_TRUE(w->WarehouseList);
        }
        ASSERT_TRUE(fmDM()->OnNewVersion);
        fmDM()->OnNewVersion(fmDM());
        EXPECT_EQ(w->sbtDownloadSelf->text(), Found);
        EXPECT_TRUE(w->sbtDownloadSelf->isEnabled());
        Window.reset();
        EXPECT_FALSE(fmDM()->OnNewVersion);
    }
}

// The cases that end the launcher; each runs alone in its process.
struct EndCase {
    const char* name;
    bool masterDown;
    bool fixedReachable;
    QString expected;
    // A newer version is stored and the upgrade is asked for during the automatic entry.
    bool upgradeDuringEntry = false;
    // The window is closed while the master connection is still being made (a slow link).
    bool closeDuringConnect = false;
};

class MainWindowEnds : public MainWindow, public ::testing::WithParamInterface<EndCase> {};

TEST_P(MainWindowEnds, Startup) {
    const EndCase& c = GetParam();
    WhTest::SeedWhConn(
        {c.fixedReachable ? Reachable(1, DJY) : Unreachable(1, DJY), Reachable(2, LS)});
    if (c.closeDuringConnect) {
        // Every packet to and from the master takes a second: the connect takes several.
        TTcpRelay slow(MasterServer::Info().Port, 1000);
        ASSERT_NE(slow.Port(), 0);
        fmDM()->MasterDB->CloseSafely();
        AppConfig().SetValue(QStringLiteral("MASTER_PORT"), QString::number(slow.Port()));
        fmDM()->ApplyMasterSettings();
        // With the fixed warehouse reachable, a start-up that went on would enter it.
        AppConfig().SetValue(QStringLiteral("FIXED_WH"), DJY);
        // Closed from the start-up's own wait for the connect, as a click on the window's
        // close button comes.
        bool closed = false;
        QTimer closer;
        closer.setInterval(20);
        QObject::connect(&closer, &QTimer::timeout, [this, &closer, &closed] {
            if (!Window || !Window->StartupRunning() || !fmDM()->Connecting.load()) return;
            closer.stop();
            Window->close();
            closed = true;
        });
        closer.start();
        Window = std::make_unique<TfmMain>();
        Window->show();
        // The start-up returns at once; the connect ends on its own.
        EXPECT_TRUE(MysqlTest::WaitFor(
            [this, &closed] {
                return closed && !Window->StartupRunning() && !fmDM()->Connecting.load();
            },
            120000));
        ASSERT_TRUE(closed);
        EXPECT_TRUE(TerminationRequested());
        QCoreApplication::processEvents();
        EXPECT_FALSE(Window->isVisible());
        EXPECT_FALSE(Window->WarehouseList);
        EXPECT_FALSE(Window->WorkflowRunning());
        EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.Texts().join(u'|').toStdString();
        fmDM()->MasterDB->CloseSafely();
        return;
    }
    if (c.masterDown) {
        fmDM()->MasterDB->CloseSafely();
        AppConfig().SetValue(QStringLiteral("MASTER_PORT"),
                             QString::number(MysqlTest::UnusedLocalPort()));
        fmDM()->ApplyMasterSettings();
        // The settings dialog offered after the failed connect is cancelled.
        auto* cancel = new QTimer(qApp);
        QObject::connect(cancel, &QTimer::timeout, [] {
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->reject();
        });
        cancel->start(50);
    } else {
        AppConfig().SetValue(QStringLiteral("FIXED_WH"), DJY);
    }
    if (c.upgradeDuringEntry) {
        StoreSelf(Shifted(1));
        // "发现新版本，现在升级吗？": No; then, inside the automatic entry, every way of
        // asking for the upgrade.
        Dialogs.Replies = {{MsgBox::Answer::No, {}}};
        Dialogs.OnShown = [this](const MsgBox::TShown& shown) {
            if (!shown.text.startsWith(QStringLiteral("无法连接到指定仓库"))) return;
            EXPECT_TRUE(Window->AutoEntering());
            Window->sbtDownloadSelfClick();
            QCoreApplication::postEvent(Window.get(), new QEvent(QEvent::Type(WM_START_UPGRADE)));
            Window->StartUpgrade();
            EXPECT_FALSE(Window->UpgradeRunning());
        };
    }
    TfmMain* w = Start();
    EXPECT_TRUE(TerminationRequested());
    EXPECT_TRUE(Dialogs.Texts().contains(c.expected)) << Dialogs.Texts().join(u'|').toStdString();
    if (c.masterDown) {
        EXPECT_FALSE(w->WarehouseList);
    } else {
        EXPECT_TRUE(w->chbAllowEnterSpecifiedWHOnly->isChecked());
        EXPECT_FALSE(w->chbAllowEnterSpecifiedWHOnly->isEnabled());
        EXPECT_EQ(w->cbxWhList->currentText(), DJY);
        EXPECT_FALSE(w->AutoEntering());
    }
    if (c.upgradeDuringEntry) {
        WhTest::ProcessEventsFor(200);
        Dialogs.OnShown = nullptr;
        EXPECT_TRUE(Dialogs.Texts().contains(Question));
        EXPECT_FALSE(Dialogs.Texts().contains(QStringLiteral("新版本下载完毕，现在开始升级")))
            << Dialogs.Texts().join(u'|').toStdString();
        EXPECT_FALSE(w->UpgradeRunning());
        EXPECT_FALSE(
            QFileInfo::exists(QString::fromStdString(win_utils::GetTempFolder()) + ExeFileName()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MainWindowEnds,
    ::testing::Values(EndCase{"MasterDown_Ends", true, false,
                              QStringLiteral("连接服务器失败，程序无法运行")},
                      EndCase{"FixedUnreachable_Ends", false, false,
                              QStringLiteral("无法连接到指定仓库[总部仓库]的服务器")},
                      EndCase{"FixedWithNewVersion_Ends", false, false,
                              QStringLiteral("无法连接到指定仓库[总部仓库]的服务器"), true},
                      EndCase{"CloseDuringSlowConnect_Ends", false, true, QString(), false, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(MainWindow, StatusDisplayOfFixedAndFactoryButtons) {
    TRow wrong = Reachable(3, YW);
    wrong.pswd = QStringLiteral("wrong<b>");
    WhTest::SeedWhConn({Reachable(1, DJY), Unreachable(2, LS), wrong,
                        Reachable(1000, QStringLiteral("代工厂甲")),
                        Unreachable(1001, QStringLiteral("代工厂乙"))});
    TfmMain* w = Start();
    const QColor tooltip = QApplication::palette().color(QPalette::ToolTipBase);
    struct Case {
        QString name;
        QFrame* panel;
        QLabel* label;
        bool connected;
    } cases[] = {
        {DJY, w->Panel2, w->lbStatusDJY, true},
        {LS, w->Panel3, w->lbStatusLS, false},
        {YW, w->Panel4, w->lbStatusYW, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TWhDB* record = w->WarehouseList->FindByName(c.name);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->IsConnected(), c.connected);
        EXPECT_EQ(c.panel->palette().color(QPalette::Window),
                  c.connected ? tooltip : QColor(0xC0, 0xC0, 0xC0));
        EXPECT_EQ(c.label->text(), c.connected ? QStringLiteral("局域网服务器, 可连接")
                                               : QStringLiteral("局域网服务器, 无法连接"));
        EXPECT_EQ(c.label->palette().color(QPalette::WindowText),
                  c.connected
                      ? QColor(0, 0x80, 0)
                      : QApplication::palette().color(QPalette::Disabled, QPalette::WindowText));
        EXPECT_TRUE(c.label->font().bold());  // on the local network
        EXPECT_EQ(c.label->font().pointSize(), 11);
        EXPECT_EQ(c.label->toolTip().isEmpty(), record->LastError.isEmpty());
        if (!record->LastError.isEmpty()) {
            // Shown as plain text: markup in the error is escaped.
            EXPECT_TRUE(c.label->toolTip().contains(record->LastError.toHtmlEscaped()));
        }
    }
    // A fixed button without a record stays in the testing state.
    EXPECT_FALSE(w->sbtEnterWhSZ->isEnabled());
    EXPECT_EQ(w->lbStatusSZ->text(), QStringLiteral("正在测试连接..."));

    // Factory buttons: one per record with ord >= 1000, enabled when reachable.
    auto factories = [w] {
        QStringList names;
        for (QToolButton* b : w->OEMButtons()) names << b->text() + (b->isEnabled() ? u'+' : u'-');
        return names;
    };
    EXPECT_EQ(factories(), (QStringList{QStringLiteral("代工厂甲+"), QStringLiteral("代工厂乙-")}));

    // After a retest the group holds exactly one button per factory again.
    w->sbtRetestServers->click();
    ASSERT_TRUE(
        MysqlTest::WaitFor([w] { return w->WarehouseList->AllTestsDone() && w->isEnabled(); }));
    WhTest::ProcessEventsFor(100);
    EXPECT_EQ(factories(), (QStringList{QStringLiteral("代工厂甲+"), QStringLiteral("代工厂乙-")}));
}

TEST_F(MainWindow, RetestWhileATestRunsDoesNotReload) {
    WhTest::SeedWhConn({Reachable(1, DJY), Reachable(2, LS)});
    TfmMain* w = Start();
    TWhDB* first = w->WarehouseList->FindByName(DJY);
    // A test that hangs in its login keeps the list busy.
    Server.Control(R"({"cmd":"login_delay","ms":1500})");
    first->CloseConnection();
    first->StartTest();
    ASSERT_TRUE(first->IsTesting());
    w->sbtRetestServers->click();
    ASSERT_TRUE(
        MysqlTest::WaitFor([w] { return w->WarehouseList->AllTestsDone() && w->isEnabled(); }));
    // The same records: nothing was reloaded.
    EXPECT_EQ(w->WarehouseList->FindByName(DJY), first);
    Server.Control(R"({"cmd":"login_delay","ms":0})");
}

// A warehouse server that takes the connection and sends its answer a byte at a time, which
// keeps the driver waiting for good. Its test fails at the test's own limit and the window
// shows it as it shows any server it cannot reach; a test started again stalls as well, and
// the window still closes, and the program ends with both workers inside the driver. In a
// process of its own (see CMakeLists.txt): the stalled server stays until the process ends.
TEST_F(MainWindow, StalledServer_Ends) {
    // Never freed (held by a static, so no leak either): its connections stay stalled until
    // this process has ended.
    static TdsTestServer* const stalled = new TdsTestServer("127.0.0.2");
    stalled->Start(R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}}})");
    stalled->Control(R"({"cmd":"stall","mode":"trickle"})");
    WhTest::SeedWhConn({Reachable(1, DJY), WhTest::RowFor(*stalled, 2, LS)});
    TfmMain* w = Start();
    ASSERT_TRUE(w->WarehouseList);
    TWhDB* record = w->WarehouseList->FindByName(LS);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->IsConnected());
    EXPECT_TRUE(record->LastError.contains(QStringLiteral("没有应答")))
        << record->LastError.toStdString();
    EXPECT_TRUE(MysqlTest::WaitFor(
        [w] { return w->lbStatusLS->text() == QStringLiteral("广域网服务器, 无法连接"); }));
    EXPECT_TRUE(w->lbStatusLS->toolTip().contains(record->LastError));
    EXPECT_FALSE(w->sbtEnterWhLS->isEnabled());
    EXPECT_TRUE(w->sbtEnterWhDJY->isEnabled());

    record->StartTest();
    ASSERT_TRUE(MysqlTest::WaitFor([] { return stalled->State()["stalled"].AsInt() == 2; }));
    ASSERT_TRUE(record->IsTesting());
    EXPECT_TRUE(w->close());
    EXPECT_TRUE(w->isHidden());
    Window.reset();
}

TEST_F(MainWindow, AdmAndInstalledPlaceDecideTheToolBar) {
    const QString package =
        JoinPath(QFileInfo(ExeFullPath()).absolutePath(), QStringLiteral("仓库软件.zip"));
    struct Case {
        const char* label;
        bool adm;
        bool package;
    } cases[] = {{"plain", false, false},
                 {"plain with package", false, true},
                 {"adm", true, false},
                 {"adm with package", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(package);
        if (c.package) TestEnv::WriteFile(package, QByteArray("PK"));
        TAppOptions options;
        options.Adm = c.adm;
        SetAppOptions(options);
        TfmMain w;
        EXPECT_EQ(!w.sbtUploadSelf->isHidden(), c.adm);
        EXPECT_EQ(!w.sbtUploadWhSoftware->isHidden(), c.adm && c.package);
        EXPECT_TRUE(w.sbtDelTestFileOnServer->isHidden());
        // The test program does not run from the installed place.
        EXPECT_FALSE(w.sbtInstallSelf->isHidden());
        EXPECT_EQ(w.windowTitle(), QStringLiteral("Kestrova_Win64【版本：") +
                                       QString::fromLatin1(AppVersion) + QStringLiteral("】"));
        EXPECT_EQ(w.sbtDownloadSelf->text(), QStringLiteral("检查新版本"));
        EXPECT_TRUE(w.sbtDownloadSelf->isEnabled());
        QFile::remove(package);
    }
    SetAppOptions(TAppOptions{});
}

TEST_F(MainWindow, StartupIsPostedOnceForShowAndActivation) {
    WhTest::SeedWhConn({Reachable(1, DJY)});
    StoreSelf(Shifted(1));
    Dialogs.Replies = {{MsgBox::Answer::No, {}}};
    TfmMain* w = Start();
    // Shown again and activated again: no second start-up.
    w->hide();
    w->show();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(w, &activate);
    WhTest::ProcessEventsFor(300);
    EXPECT_EQ(Dialogs.Texts().count(Question), 1);
}

TEST_F(MainWindow, PanelsArePlacedByTheContainer) {
    TfmMain w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (const QSize size : {w.pnWhBtnsContainer->size(), QSize(700, 500), QSize(400, 400)}) {
        SCOPED_TRACE(size.width());
        w.pnWhBtnsContainer->setFixedSize(size);
        QApplication::processEvents();
        const QRect client = w.pnWhBtnsContainer->contentsRect();
        const int h = (client.width() - 2 * w.Panel2->width()) / 3;
        const int v = (client.height() - 2 * w.Panel2->height()) / 4;
        EXPECT_EQ(w.Panel2->pos(), QPoint(h, v));
        EXPECT_EQ(w.Panel3->pos(), QPoint(size.width() - h - w.Panel3->width(), v));
        EXPECT_EQ(w.Panel4->pos(), QPoint(h, size.height() - v - w.Panel4->height()));
        EXPECT_EQ(w.Panel5->pos(), QPoint(w.Panel3->x(), w.Panel4->y()));
        EXPECT_EQ(w.sbtEnterWhDJY->geometry(), QRect(0, 0, 182, 167));
        EXPECT_EQ(w.sbtEnterWhYW->geometry(), QRect(0, 0, 182, 168));
    }
}

TEST_F(MainWindow, ShowProgressShowsThenEndsAt100) {
    TfmMain w;
    const QString format = QStringLiteral("正在下载：%3d%%");
    w.ShowProgress(format, 5);
    EXPECT_EQ(w.ProgressBar1->value(), 5);
    EXPECT_FALSE(w.lbProgress->isHidden());
    EXPECT_EQ(w.lbProgress->text(), QStringLiteral("正在下载：  5%"));
    w.ShowProgress(format, -1);  // changes nothing
    EXPECT_EQ(w.ProgressBar1->value(), 5);
    w.ShowProgress(format, 100);
    EXPECT_EQ(w.lbProgress->text(), QStringLiteral("正在下载：100%"));
    EXPECT_TRUE(w.lbProgress->isHidden());
    EXPECT_EQ(w.ProgressBar1->value(), 0);
}

}  // namespace
