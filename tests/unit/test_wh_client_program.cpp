// The stand-in warehouse client as the launcher uses it: WH.WJ written by WriteClientConfig
// into a client folder, the program started there, its login against the TDS test server
// through unixODBC + FreeTDS, and its window found by the title the launcher looks for.
#include "tds_test_server.h"
#include "test_env.h"
#include "wh_client.h"
#include "win_utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The client's report gives the password only as a hash. To match, the client must have decoded
// PWD back to the same UTF-8 bytes, and must write the digest as lower-case hex.
QString Sha256(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Polls every 50 ms. Only the pauses count towards the timeout, so a slow condition makes the real
// wait longer.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition()) return true;
        QThread::msleep(50);
    }
    // One last look after the final pause, so a condition met during it still counts; with a
    // timeout of 0 this is the only look.
    return condition();
}

}  // namespace

TEST(WarehouseClientProgram, ReadsWhWjLogsInAndShowsItsWindow) {
    kestrova::test::PrepareOdbcEnvironment(
        TestEnv::NewFolder(QStringLiteral("odbc")).toStdString());
    kestrova::test::TdsTestServer server("127.0.0.1");
    // The semicolon and the closing brace have a meaning of their own in an ODBC connection
    // string, so the login succeeds only if the client quotes them properly.
    const QString password = Q("密码;}Pw_1");
    server.Start(R"({"logins": {"wh_user": )" + kestrova::test::JsonQuote(password.toStdString()) +
                 R"(}, "databases": {"wh_zb": {}}})");

    struct Row {
        const char* label;
        QString password;
        bool loginOk;
    };
    const Row rows[] = {{"right password", password, true}, {"wrong password", Q("旧密码"), false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The wait for the report below tells something only if this folder holds none from the
        // row before.
        const QString data = TestEnv::NewFolder(QStringLiteral("data")) + QLatin1Char('/');
        const QString folder = ClientFolder(data, Q("总部仓库"));
        ASSERT_TRUE(QDir().mkpath(folder));
        TClientConfig config;
        config.DataBase = QStringLiteral("wh_zb");
        config.Server = QString::fromStdString(server.ServerAndPort());
        config.SqlPort = server.Port();
        config.Password = row.password;
        config.Uid = QStringLiteral("wh_user");
        WriteClientConfig(config, ClientConfigPath(folder));

        QProcess client;
        client.setProgram(QStringLiteral(KESTROVA_WH_CLIENT));
        // The program gets no arguments; the working folder is what ties it to this row's WH.WJ,
        // and its report is awaited there.
        client.setWorkingDirectory(folder);
        client.start();
        ASSERT_TRUE(client.waitForStarted(10000));
        const QString reportPath = folder + QStringLiteral("/wh_client_report.json");
        ASSERT_TRUE(WaitFor([&] { return QFile::exists(reportPath); }, 30000));
        const QJsonObject report = QJsonDocument::fromJson(TestEnv::ReadFile(reportPath)).object();
        EXPECT_EQ(report[QStringLiteral("warehouse")].toString(), Q("总部仓库"));
        EXPECT_EQ(report[QStringLiteral("DataBase")].toString(), QStringLiteral("wh_zb"));
        EXPECT_EQ(report[QStringLiteral("Server")].toString(), config.Server);
        EXPECT_EQ(report[QStringLiteral("SqlPort")].toString(), QString::number(server.Port()));
        EXPECT_EQ(report[QStringLiteral("UID")].toString(), QStringLiteral("wh_user"));
        // This holds for the wrong password as well: the file was read correctly, and only the
        // login differs between the rows.
        EXPECT_EQ(report[QStringLiteral("pwd_sha256")].toString(), Sha256(row.password));
        EXPECT_EQ(report[QStringLiteral("login_ok")].toBool(), row.loginOk)
            << report[QStringLiteral("login")].toString().toStdString();
        EXPECT_EQ(report[QStringLiteral("login")].toString().startsWith(Q("登录成功")),
                  row.loginOk);

        // The launcher finds a running client only by this exact title.
        const std::string title = ClientWindowTitle(Q("总部仓库")).toStdString();
        win_utils::ArrayOfHWND windows;
        // The window is expected in both rows, so a refused login must not keep the client from
        // showing it.
        EXPECT_TRUE(WaitFor(
            [&] {
                win_utils::FindWindowsByTitle(title, windows);
                return windows.size() == 1;
            },
            20000));
        // The client must be gone before the next row, which waits for exactly one window of the
        // same title. It is asked to close first and killed after ten seconds; the QProcess
        // destructor then waits for its end.
        client.terminate();
        if (!client.waitForFinished(10000)) client.kill();
    }
}
