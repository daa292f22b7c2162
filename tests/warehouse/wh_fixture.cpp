/*
 * Prepares what the warehouse tests run against and records what the code under test shows or
 * reports. A global environment registered at load time sets up the client library and ODBC once,
 * before the first test. Rows then go as plain SQL text through the admin channel, while
 * TMasterTest opens its own connection for each test. The recorder of message boxes and the helper
 * thread tie their work to a scope, so their destructors clear the handler and join the thread.
 */
#include "wh_fixture.h"

#include "app_cfg.h"
#include "master_server.h"
#include "test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

namespace {

// The embedded MySQL client library and the test-local ODBC driver registration, once per
// process, before the first connection.
class TWarehouseEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Library.SetUp();
        kestrova::test::PrepareOdbcEnvironment(
            TestEnv::NewFolder(QStringLiteral("odbc")).toStdString());
    }
    void TearDown() override { Library.TearDown(); }

private:
    MysqlTest::TClientLibraryEnvironment Library;
};

// GoogleTest takes ownership of the environment, so it must not be deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new TWarehouseEnvironment);

}  // namespace

namespace WhTest {

QString Literal(const QString& text) {
    QString escaped = text;
    // Doubling backslashes relies on MySQL reading them as escapes, its default mode. For example,
    // a\b'c becomes 'a\\b''c'.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

void SeedWhConn(const std::vector<TRow>& rows) {
    QString sql = QStringLiteral("DELETE FROM wh_conn_pending; DELETE FROM wh_conn;");
    for (const TRow& r : rows) {
        // One pass over the pattern: a "%1" inside a value stays as it is.
        sql += QStringLiteral(
                   "INSERT INTO wh_conn (ord, ctype, wh_name, srv_name, srv_addr, port, lan_ip, "
                   "lan_port, uid, pswd, "
                   "db_name, update_date) VALUES (%1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, "
                   "CURDATE());")
                   .arg(QString::number(r.ord), Literal(r.ctype), Literal(r.wh_name),
                        Literal(r.srv_name), Literal(r.srv_addr), QString::number(r.port),
                        Literal(r.lan_ip), QString::number(r.lan_port), Literal(r.uid),
                        Literal(r.pswd), Literal(r.db_name));
    }
    MasterServer::AdminSql(sql);
}

// Both address pairs point at the same server, so a connection by either one ends there. ctype
// stays empty.
TRow RowFor(const kestrova::test::TdsTestServer& server, int ord, const QString& name) {
    TRow row;
    row.ord = ord;
    row.wh_name = name;
    row.srv_name = QStringLiteral("SRV_") + name;
    row.srv_addr = QString::fromStdString(server.Host());
    row.port = server.Port();
    row.lan_ip = QString::fromStdString(server.Host());
    row.lan_port = server.Port();
    row.uid = QStringLiteral("wh");
    row.pswd = QStringLiteral("Pw_1");
    row.db_name = QStringLiteral("wh1");
    return row;
}

void SetStation(const QString& station) {
    AppConfig().SetValue(QStringLiteral("称重设置.称重台编号"), station);
}

int TStatusLog::CountFor(const QString& name) const {
    int n = 0;
    for (const QString& each : Names) n += each == name ? 1 : 0;
    return n;
}

TDialogs::TDialogs() {
    MsgBox::SetTestHandler([this](const MsgBox::TShown& shown, QString& value) {
        Shown.push_back(shown);
        // Runs before Replies is looked at, so the callback can still add the reply for this very
        // box.
        if (OnShown) OnShown(shown);
        const bool asks = shown.isInput || shown.buttons != MsgBox::Buttons::Ok;
        if (!asks) return MsgBox::Answer::Ok;
        if (Replies.empty())
            return shown.buttons == MsgBox::Buttons::YesNo ? MsgBox::Answer::No
                                                           : MsgBox::Answer::Cancel;
        // Copied, because the erase destroys the front element.
        const TReply reply = Replies.front();
        Replies.erase(Replies.begin());
        if (shown.isInput) value = reply.Value;
        return reply.Answer;
    });
}

TDialogs::~TDialogs() {
    MsgBox::SetTestHandler(nullptr);
}

QStringList TDialogs::Texts() const {
    QStringList texts;
    for (const auto& s : Shown) texts << (s.isInput ? QStringLiteral("<input>") : s.text);
    return texts;
}

TTestThread::TTestThread(std::function<void()> body)
    : FThread([this, body = std::move(body)]() noexcept {
          try {
              body();
          } catch (const std::exception& e) {
              FError = e.what();
          } catch (...) {
              FError = "an exception of an unknown type";
          }
      }) {}

TTestThread::~TTestThread() {
    Join();
}

void TTestThread::Join() {
    // Makes a second call do nothing, so the destructor after an explicit Join does not report the
    // failure again.
    if (!FThread.joinable()) return;
    FThread.join();
    // FError needs no lock, since the finished join makes the thread's write visible here.
    if (!FError.empty()) ADD_FAILURE() << "the test's helper thread failed: " << FError;
}

void ProcessEventsFor(int ms) {
    QElapsedTimer timer;
    timer.start();
    // The time is checked only between rounds, so the wait can run past ms; with 0 no events are
    // processed.
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

void TMasterTest::SetUp() {
    REQUIRE_MASTER_SERVER();
    SetStation(QStringLiteral("7"));
    Master = MysqlTest::NewMasterConnection();
    Master->Open();
}

void TMasterTest::TearDown() {
    // Notices of this test's workers must not reach the next test.
    ProcessEventsFor(50);
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when Master may still be
    // null.
    if (Master) Master->CloseSafely();
}

int LoginCount(const kestrova::test::TdsTestServer& server) {
    return int(server.State()["login_log"].Size());
}

}  // namespace WhTest
