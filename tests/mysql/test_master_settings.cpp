// The master connection's installation settings and the dialog that asks for them.
#include "app_cfg.h"
#include "dlg_master_settings.h"
#include "dm.h"
#include "dm_fixture.h"
#include "win_utils.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <functional>

namespace {

// The fixture clears these three keys and the tests read or set them directly, so the settings
// functions are checked against what the store really holds.
const QString kHost = QStringLiteral("MASTER_HOST");
const QString kPort = QStringLiteral("MASTER_PORT");
const QString kPassword = QStringLiteral("MASTER_PASSWORD");

// The settings live in the shared AppConfig() store and not in an object of the test, so each test
// begins and ends with the three keys emptied. A test that stores further keys has to add them to
// both loops.
class MasterSettings : public ::testing::Test {
protected:
    // Writing a null string gives the state of an installation that has no master settings yet.
    void SetUp() override {
        for (const QString& key : {kHost, kPort, kPassword}) AppConfig().SetValue(key, QString());
    }
    // Clears again, because a host or password left in the store would change whether a later test
    // gets the dialog.
    void TearDown() override {
        for (const QString& key : {kHost, kPort, kPassword}) AppConfig().SetValue(key, QString());
    }

    // Runs EnsureMasterSettings while `drive` handles the dialog if one comes up; whether
    // one came up goes to `shown`.
    bool Ensure(const std::function<void(TdlgMasterSettings&)>& drive, bool& shown) {
        // Set first, since only the timer's handler turns it true; a call that returns without a
        // dialog leaves it false.
        shown = false;
        // EnsureMasterSettings returns only after its dialog has closed, so the dialog has to be
        // handled from inside the call. The timer does that: it fires in the event loop that runs
        // while the dialog is open.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // The cast gives null both when no modal widget is up and when it is of another type;
            // the next tick, 10 ms later, looks again.
            auto* dialog = qobject_cast<TdlgMasterSettings*>(QApplication::activeModalWidget());
            if (!dialog) return;
            // Stopped before drive runs, so that drive is called once at most, even if events are
            // processed while it works.
            poll.stop();
            shown = true;
            drive(*dialog);
        });
        poll.start();
        return EnsureMasterSettings();
    }
};

TEST_F(MasterSettings, StoredAndReadBackWithThePasswordProtected) {
    // The blanks around the host are there to be trimmed. The password holds a semicolon, an
    // equals sign and a non-ASCII letter, so damage by separators or by a change of encoding would
    // show.
    WriteMasterSettings(TMasterSettings{QStringLiteral(" master.example.invalid "), 3307,
                                        QStringLiteral("pa;ss=wörd")});
    const TMasterSettings read = ReadMasterSettings();
    EXPECT_EQ(read.Host, QStringLiteral("master.example.invalid"));
    EXPECT_EQ(read.Port, 3307);
    EXPECT_EQ(read.Password, QStringLiteral("pa;ss=wörd"));
    EXPECT_EQ(AppConfig().GetValue(kPort), QStringLiteral("3307"));

    // Looks below ReadMasterSettings at the stored text: it must not show the password's
    // beginning, must be Base64, and must unprotect to the password's UTF-8 bytes.
    const QString raw = AppConfig().GetValue(kPassword);
    EXPECT_FALSE(raw.contains(QStringLiteral("pa;ss")));
    // Strict decoding is needed here, because by default Qt skips characters that are not Base64
    // and would accept nearly any text.
    const auto blob =
        QByteArray::fromBase64Encoding(raw.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(bool(blob));
    std::string secret;
    ASSERT_TRUE(win_utils::UnprotectSecret(blob.decoded.toStdString(), secret));
    EXPECT_EQ(QString::fromStdString(secret), QStringLiteral("pa;ss=wörd"));
}

TEST_F(MasterSettings, MissingOrBadValuesFallBack) {
    // An empty port, a word, 0 and 70000, which is above 65535, all give 33066, while " 3306 " is
    // trimmed and kept. A password that is no valid protected value, such as "%%%", reads as empty
    // and raises no error.
    struct {
        const char* port;
        const char* password;
        int expectedPort;
    } cases[] = {{"", "", 33066},
                 {"abc", "%%%", 33066},
                 {"0", "", 33066},
                 {"70000", "", 33066},
                 {" 3306 ", "", 3306}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        AppConfig().SetValue(kPort, QString::fromLatin1(c.port));
        AppConfig().SetValue(kPassword, QString::fromLatin1(c.password));
        const TMasterSettings read = ReadMasterSettings();
        EXPECT_EQ(read.Port, c.expectedPort);
        EXPECT_EQ(read.Password, QString());
    }
}

TEST_F(MasterSettings, CompleteSettingsNeedNoDialog) {
    WriteMasterSettings(TMasterSettings{QStringLiteral("10.0.0.9"), 33066, QStringLiteral("x")});
    // Starts as true so that the false checked below must come from Ensure. Should a dialog appear
    // after all, the handler rejects it and the test fails instead of waiting.
    bool shown = true;
    EXPECT_TRUE(Ensure([](TdlgMasterSettings& d) { d.reject(); }, shown));
    EXPECT_FALSE(shown);
}

TEST_F(MasterSettings, TheDialogAsksForWhatIsMissingAndStoresIt) {
    // Only the host is stored. The missing password is what brings the dialog up, with the known
    // host and the fallback port 33066 filled in.
    AppConfig().SetValue(kHost, QStringLiteral("known.host"));
    bool shown = false;
    // Both flags start with the value that fails the test, so a handler that never ran cannot pass
    // it.
    bool okBeforePassword = true;
    bool passwordHidden = false;
    const bool done = Ensure(
        [&](TdlgMasterSettings& d) {
            auto* host = d.findChild<QLineEdit*>(QStringLiteral("edHost"));
            auto* password = d.findChild<QLineEdit*>(QStringLiteral("edPassword"));
            auto* port = d.findChild<QSpinBox*>(QStringLiteral("sedPort"));
            auto* buttons = d.findChild<QDialogButtonBox*>(QStringLiteral("bbtButtons"));
            ASSERT_TRUE(host && password && port && buttons);
            EXPECT_EQ(host->text(), QStringLiteral("known.host"));
            EXPECT_EQ(port->value(), 33066);
            EXPECT_EQ(password->text(), QString());
            passwordHidden = password->echoMode() == QLineEdit::Password;
            // Taken while the password is still empty. The password must be set before the click
            // below, since clicking a disabled button does nothing.
            okBeforePassword = buttons->button(QDialogButtonBox::Ok)->isEnabled();
            port->setValue(3310);
            password->setText(QStringLiteral("s3cret"));
            buttons->button(QDialogButtonBox::Ok)->click();
        },
        shown);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(done);
    EXPECT_FALSE(okBeforePassword);
    EXPECT_TRUE(passwordHidden);
    const TMasterSettings read = ReadMasterSettings();
    EXPECT_EQ(read.Host, QStringLiteral("known.host"));
    EXPECT_EQ(read.Port, 3310);
    EXPECT_EQ(read.Password, QStringLiteral("s3cret"));
}

TEST_F(MasterSettings, CancellingStoresNothing) {
    AppConfig().SetValue(kPassword, QString());
    bool shown = false;
    // The typed host reaches only the dialog's field; after Cancel the stored host must still be
    // empty.
    EXPECT_FALSE(Ensure(
        [](TdlgMasterSettings& d) {
            d.findChild<QLineEdit*>(QStringLiteral("edHost"))
                ->setText(QStringLiteral("typed.host"));
            d.findChild<QDialogButtonBox*>(QStringLiteral("bbtButtons"))
                ->button(QDialogButtonBox::Cancel)
                ->click();
        },
        shown));
    // Shows that the false result came from cancelling and not from a path that never asked.
    EXPECT_TRUE(shown);
    EXPECT_EQ(AppConfig().GetValue(kHost), QString());
    EXPECT_EQ(AppConfig().GetValue(kPassword), QString());
}

// Hands every master-settings dialog that comes up to `drive`, once each.
class TDialogDriver {
public:
    // Unlike Ensure, this keeps polling for as long as the driver lives, so a dialog that returns
    // after a failed connect is handled too. It must be created before the call that opens the
    // dialog.
    explicit TDialogDriver(std::function<void(TdlgMasterSettings&)> drive)
        : FDrive(std::move(drive)) {
        FPoll.setInterval(10);
        QObject::connect(&FPoll, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<TdlgMasterSettings*>(QApplication::activeModalWidget());
            // The timer can fire again before a handled dialog has closed. The mark on the dialog
            // object keeps it from being counted and driven twice; a new dialog lacks the
            // property, which reads as false.
            if (!dialog || dialog->property("driven").toBool()) return;
            dialog->setProperty("driven", true);
            ++Shown;
            FDrive(*dialog);
        });
        FPoll.start();
    }
    int Shown = 0;

private:
    std::function<void(TdlgMasterSettings&)> FDrive;
    // Declared after FDrive and so destroyed before it: no tick can reach a function that is
    // already gone.
    QTimer FPoll;
};

void Cancel(TdlgMasterSettings& d) {
    d.findChild<QDialogButtonBox*>(QStringLiteral("bbtButtons"))
        ->button(QDialogButtonBox::Cancel)
        ->click();
}

TEST_F(MasterSettings, CancelAtTheFirstStartEndsTheStartQuietly) {
    TDialogDriver driver(Cancel);
    EXPECT_FALSE(PrepareMasterSettings());
    EXPECT_EQ(driver.Shown, 1);
    EXPECT_EQ(AppConfig().GetValue(kHost), QString());
    EXPECT_EQ(AppConfig().GetValue(kPassword), QString());
}

// The start-up's wait for the master connection, when the stored settings do not connect.
class ConnectRetry : public DataModule {
protected:
    // Stores a wrong password for the test server and starts the connect.
    void StartWithWrongPassword(const QString& host, int port) {
        // The settings have to be stored before the connect starts. ConnectAsync does not report
        // the outcome; the tests get it from AwaitConnection, with a TDialogDriver already in
        // place.
        WriteMasterSettings(TMasterSettings{host, port, QStringLiteral("wrong-Password-7731")});
        CreateDataModule();
        fmDM()->ConnectAsync();
    }
};

TEST_F(ConnectRetry, AFailedConnectOffersTheDialogWithTheCurrentHostButNotThePassword) {
    const MasterServer::TInfo& info = MasterServer::Info();
    StartWithWrongPassword(info.Host, info.Port);
    QString host, password, prompt;
    int port = 0;
    // The fields are copied out here and compared after AwaitConnection has returned.
    TDialogDriver driver([&](TdlgMasterSettings& d) {
        host = d.findChild<QLineEdit*>(QStringLiteral("edHost"))->text();
        port = d.findChild<QSpinBox*>(QStringLiteral("sedPort"))->value();
        password = d.findChild<QLineEdit*>(QStringLiteral("edPassword"))->text();
        prompt = d.findChild<QLabel*>(QStringLiteral("lbPrompt"))->text();
        Cancel(d);
    });
    EXPECT_FALSE(AwaitConnection(*fmDM()));
    EXPECT_EQ(driver.Shown, 1);
    EXPECT_EQ(host, info.Host);
    EXPECT_EQ(port, info.Port);
    // The host and port that failed are offered again, but the rejected password has to be typed
    // anew.
    EXPECT_EQ(password, QString());
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("连接服务器失败"))) << prompt.toStdString();
    EXPECT_FALSE(fmDM()->MasterDB->Connected());
    EXPECT_FALSE(fmDM()->Connecting.load());
    // Declining keeps what was stored.
    EXPECT_EQ(ReadMasterSettings().Password, QStringLiteral("wrong-Password-7731"));
    // This Shown belongs to the DataModule fixture; the count of dialogs is driver.Shown.
    EXPECT_TRUE(Shown.empty());
}

TEST_F(ConnectRetry, CorrectedValuesAreStoredAndConnect) {
    const MasterServer::TInfo& info = MasterServer::Info();
    // First a port where nobody listens, then a wrong password on the right port: the
    // dialog comes again after each failure until the values work.
    StartWithWrongPassword(info.Host, MysqlTest::UnusedLocalPort());
    // The stored values fail first on the unused port. The first dialog corrects the port but
    // gives a wrong password, the second gives the right one, hence two dialogs for three
    // connects.
    struct {
        int port;
        QString password;
    } attempts[] = {{info.Port, QStringLiteral("still-wrong-2208")}, {info.Port, info.Password}};
    size_t next = 0;
    TDialogDriver driver([&](TdlgMasterSettings& d) {
        ASSERT_LT(next, std::size(attempts));
        d.findChild<QSpinBox*>(QStringLiteral("sedPort"))->setValue(attempts[next].port);
        d.findChild<QLineEdit*>(QStringLiteral("edPassword"))->setText(attempts[next].password);
        ++next;
        d.findChild<QDialogButtonBox*>(QStringLiteral("bbtButtons"))
            ->button(QDialogButtonBox::Ok)
            ->click();
    });
    // Created before the wait, so it sees the success message, which must come once although three
    // connects were tried.
    TLogWatch log;
    EXPECT_TRUE(AwaitConnection(*fmDM()));
    EXPECT_EQ(driver.Shown, 2);
    EXPECT_TRUE(fmDM()->MasterDB->Connected());
    const TMasterSettings stored = ReadMasterSettings();
    EXPECT_EQ(stored.Host, info.Host);
    EXPECT_EQ(stored.Port, info.Port);
    EXPECT_EQ(stored.Password, info.Password);
    EXPECT_EQ(log.Count(QStringLiteral("数据库连接成功")), 1);
    EXPECT_FALSE(log.NewText().contains(info.Password));
    EXPECT_TRUE(Shown.empty());
}

}  // namespace
