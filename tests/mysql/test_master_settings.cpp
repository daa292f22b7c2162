// The master connection's installation settings and the dialog that asks for them.
#include "app_cfg.h"
#include "dlg_master_settings.h"
#include "dm.h"
#include "win_utils.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

namespace {

const QString kHost = QStringLiteral("MASTER_HOST");
const QString kPort = QStringLiteral("MASTER_PORT");
const QString kPassword = QStringLiteral("MASTER_PASSWORD");

class MasterSettings : public ::testing::Test {
protected:
    void SetUp() override {
        for (const QString& key : {kHost, kPort, kPassword}) AppConfig().SetValue(key, QString());
    }
    void TearDown() override {
        for (const QString& key : {kHost, kPort, kPassword}) AppConfig().SetValue(key, QString());
    }

    // Runs EnsureMasterSettings while `drive` handles the dialog if one comes up; whether
    // one came up goes to `shown`.
    bool Ensure(const std::function<void(TdlgMasterSettings&)>& drive, bool& shown) {
        shown = false;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<TdlgMasterSettings*>(QApplication::activeModalWidget());
            if (!dialog) return;
            poll.stop();
            shown = true;
            drive(*dialog);
        });
        poll.start();
        return EnsureMasterSettings();
    }
};

TEST_F(MasterSettings, StoredAndReadBackWithThePasswordProtected) {
    WriteMasterSettings(TMasterSettings{QStringLiteral(" master.example.invalid "), 3307, QStringLiteral("pa;ss=wörd")});
    const TMasterSettings read = ReadMasterSettings();
    EXPECT_EQ(read.Host, QStringLiteral("master.example.invalid"));
    EXPECT_EQ(read.Port, 3307);
    EXPECT_EQ(read.Password, QStringLiteral("pa;ss=wörd"));
    EXPECT_EQ(AppConfig().GetValue(kPort), QStringLiteral("3307"));

    const QString raw = AppConfig().GetValue(kPassword);
    EXPECT_FALSE(raw.contains(QStringLiteral("pa;ss")));
    const auto blob = QByteArray::fromBase64Encoding(raw.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(bool(blob));
    std::string secret;
    ASSERT_TRUE(win_utils::UnprotectSecret(blob.decoded.toStdString(), secret));
    EXPECT_EQ(QString::fromStdString(secret), QStringLiteral("pa;ss=wörd"));
}

TEST_F(MasterSettings, MissingOrBadValuesFallBack) {
    struct {
        const char* port;
        const char* password;
        int expectedPort;
    } cases[] = {{"", "", 33066}, {"abc", "%%%", 33066}, {"0", "", 33066}, {"70000", "", 33066}, {" 3306 ", "", 3306}};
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
    bool shown = true;
    EXPECT_TRUE(Ensure([](TdlgMasterSettings& d) { d.reject(); }, shown));
    EXPECT_FALSE(shown);
}

TEST_F(MasterSettings, TheDialogAsksForWhatIsMissingAndStoresIt) {
    AppConfig().SetValue(kHost, QStringLiteral("known.host"));
    bool shown = false;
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
    EXPECT_FALSE(Ensure(
        [](TdlgMasterSettings& d) {
            d.findChild<QLineEdit*>(QStringLiteral("edHost"))->setText(QStringLiteral("typed.host"));
            d.findChild<QDialogButtonBox*>(QStringLiteral("bbtButtons"))->button(QDialogButtonBox::Cancel)->click();
        },
        shown));
    EXPECT_TRUE(shown);
    EXPECT_EQ(AppConfig().GetValue(kHost), QString());
    EXPECT_EQ(AppConfig().GetValue(kPassword), QString());
}

}  // namespace
