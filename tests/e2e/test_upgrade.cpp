// The upgrade hand-off between real processes of the built launcher, on a real X server.
#include "e2e_support.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QThread>

#include "tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace E2e;

// A launcher built from the same libraries that installs itself with --upgrade and dies at
// every other start.
QString BrokenExe() {
    return qEnvironmentVariable("KESTROVA_BROKEN_EXE");
}

// Checks that these messages (upgrade mark, text) come in this order in the log.
void ExpectInOrder(const std::vector<LogLine>& lines,
                   const std::vector<std::pair<bool, QString>>& sequence) {
    int last = -1;
    for (const auto& [upgrade, message] : sequence) {
        const int at = IndexOf(lines, upgrade, message);
        EXPECT_GT(at, last) << (upgrade ? "*" : "") << message.toStdString();
        last = std::max(last, at);
    }
}

TEST(UpgradeHandOff, TemporaryCopyInstallsItselfAndTheInstalledCopyRemovesIt) {
    Home home;
    home.setUnreachableMaster();
    ASSERT_FALSE(BrokenExe().isEmpty()) << "KESTROVA_BROKEN_EXE is not set";
    // The version installed before: other bytes than the new one, kept beside the installed
    // program until the new one has started.
    home.placeCopy(QString(), BrokenExe());
    const QString previous = home.installed() + QStringLiteral(".previous");
    const QString temp = home.placeCopy(QStringLiteral("tmp/升级 临时"));
    QProcess upgrade;
    upgrade.setProcessEnvironment(home.env());
    upgrade.start(temp, {QStringLiteral("--upgrade")});
    ASSERT_TRUE(upgrade.waitForFinished(60000));
    EXPECT_EQ(upgrade.exitCode(), 0);

    // The installed copy was started with --delete and removes the temporary one.
    ASSERT_TRUE(WaitFor(
        [&] {
            return !QFileInfo::exists(temp) &&
                   IndexOf(Parse(home.logLines()), false,
                           QStringLiteral(">>>程序开始运行 ") + home.installed()) >= 0;
        },
        30000))
        << "temporary copy still there: " << QFileInfo::exists(temp) << "\nlog:\n"
        << home.logLines().join(QLatin1Char('\n')).toStdString() << "\n"
        << Describe(home.installed());
    EXPECT_EQ(TestEnv::ReadFile(home.installed()), TestEnv::ReadFile(TestEnv::KestrovaExe()));
    EXPECT_FALSE(QFileInfo::exists(previous));
    TerminateAll(home.installed());

    const auto lines = Parse(home.logLines());
    const QString upgradeSequence[] = {
        QStringLiteral(">>>程序开始运行 ") + temp,
        QStringLiteral("正在运行升级的临时文件"),
        QStringLiteral("准备保留原来的版本：") + previous,
        QStringLiteral("准备复制临时文件到目标位置：") + home.installed(),
        QStringLiteral("复制临时文件到目标位置成功：") + home.installed(),
        QStringLiteral("准备启动目标文件：") + home.installed(),
        QStringLiteral("启动目标文件成功：") + home.installed(),
        QStringLiteral("<<<程序结束运行 ") + temp,
    };
    int last = -1;
    for (const QString& m : upgradeSequence) {
        const int at = IndexOf(lines, true, m);
        EXPECT_GT(at, last) << m.toStdString();
        last = std::max(last, at);
    }
    const int deleting = IndexOf(lines, false, QStringLiteral("准备删除升级临时文件：") + temp);
    const int started =
        IndexOf(lines, false, QStringLiteral(">>>程序开始运行 ") + home.installed());
    // The installed copy removes the kept previous version first; the temporary copy then
    // reports the start and ends.
    const int removed =
        IndexOf(lines, false, QStringLiteral("新版本已经运行，删除保留的原来版本：") + previous);
    EXPECT_GT(deleting, IndexOf(lines, true, upgradeSequence[6 - 1]));
    EXPECT_GT(removed, deleting);
    EXPECT_GT(started, removed);
    EXPECT_GT(IndexOf(lines, true, upgradeSequence[7 - 1]), removed);
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(lines.back().upgrade);
    EXPECT_EQ(lines.back().message, QStringLiteral("<<<程序结束运行 ") + home.installed());
    for (const auto& l : lines) EXPECT_TRUE(l.time.isValid()) << l.message.toStdString();
}

// The new version dies at its start: the previous one goes back in its place, the user is
// told, and the previous one is started as a plain start.
TEST(UpgradeHandOff, ANewVersionThatCannotStartIsReplacedByThePreviousOne) {
    Home home;
    home.setUnreachableMaster();
    ASSERT_FALSE(BrokenExe().isEmpty()) << "KESTROVA_BROKEN_EXE is not set";
    home.placeCopy(QString());  // the previous version, installed
    const QString previous = home.installed() + QStringLiteral(".previous");
    const QString temp = home.placeCopy(QStringLiteral("tmp/升级 临时"), BrokenExe());
    QProcess upgrade;
    upgrade.setProcessEnvironment(home.env());
    upgrade.start(temp, {QStringLiteral("--upgrade")});
    ASSERT_TRUE(upgrade.waitForStarted());

    QStringList answered;
    const QString box = AnswerBox(upgrade.processId(), answered, QStringLiteral("Return"));
    EXPECT_FALSE(box.isEmpty()) << "no box appeared\n" << home.logText();
    if (!upgrade.waitForFinished(60000)) {
        ADD_FAILURE() << Describe(temp);
        TerminateAll(temp);
    }
    const QString restarted = QStringLiteral(">>>程序开始运行 ") + home.installed();
    const bool started =
        WaitFor([&] { return IndexOf(Parse(home.logLines()), false, restarted) >= 0; }, 30000);
    TerminateAll(home.installed());
    ASSERT_TRUE(started) << home.logText();

    EXPECT_EQ(TestEnv::ReadFile(home.installed()), TestEnv::ReadFile(TestEnv::KestrovaExe()));
    EXPECT_FALSE(QFileInfo::exists(previous));
    const auto lines = Parse(home.logLines());
    ExpectInOrder(lines,
                  {
                      {true, QStringLiteral("准备保留原来的版本：") + previous},
                      {true, QStringLiteral("复制临时文件到目标位置成功：") + home.installed()},
                      {true, QStringLiteral("准备启动目标文件：") + home.installed()},
                      {true, QStringLiteral("启动目标文件失败：错误代码[0x00000003]")},
                      {true, QStringLiteral("准备恢复原来的版本：") + previous},
                      {true, QStringLiteral("恢复原来的版本成功：") + home.installed()},
                      {true, QStringLiteral("准备启动原来的版本：") + home.installed()},
                      {true, QStringLiteral("启动原来的版本成功：") + home.installed()},
                      {true, QStringLiteral("<<<程序结束运行 ") + temp},
                  });
    EXPECT_GT(IndexOf(lines, false, restarted),
              IndexOf(lines, true, QStringLiteral("准备启动原来的版本：") + home.installed()));
    EXPECT_LT(IndexOf(lines, true, QStringLiteral("启动目标文件成功：") + home.installed()), 0);
    // The previous version is started without --delete: it reports no upgrade, and the
    // temporary copy is left for the next upgrade to delete.
    for (const auto& l : lines)
        EXPECT_FALSE(l.message.startsWith(QStringLiteral("准备删除"))) << l.message.toStdString();
    EXPECT_TRUE(QFileInfo::exists(temp));
}

TEST(UpgradeHandOff, TargetThatCannotBeWrittenShowsTheErrorAndStartsNothing) {
    Home home;
    home.setUnreachableMaster();
    const QString temp = home.placeCopy(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(home.installed()));  // a folder where the program should go
    QProcess upgrade;
    upgrade.setProcessEnvironment(home.env());
    // --upgrade wins over --delete=.
    upgrade.start(temp, {QStringLiteral("--delete=/nonexistent"), QStringLiteral("--upgrade")});
    ASSERT_TRUE(upgrade.waitForStarted());

    const QString box = Xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                                 QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                 QStringLiteral("^Kestrova$")});
    ASSERT_FALSE(box.isEmpty()) << "no error box appeared";
    const QString id = box.split(QLatin1Char('\n')).first();
    Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    Xdotool({QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Return")});
    ASSERT_TRUE(upgrade.waitForFinished(30000));

    const auto lines = Parse(home.logLines());
    EXPECT_GE(
        IndexOf(lines, true, QStringLiteral("复制临时文件到目标位置失败：") + home.installed()), 0);
    EXPECT_LT(IndexOf(lines, true, QStringLiteral("准备启动目标文件：") + home.installed()), 0);
    for (const auto& l : lines)
        EXPECT_FALSE(l.message.startsWith(QStringLiteral("准备删除"))) << l.message.toStdString();
    EXPECT_TRUE(QFileInfo(home.installed()).isDir());
    EXPECT_TRUE(QFileInfo::exists(temp));
    EXPECT_TRUE(ProcessesOf(home.installed()).isEmpty());
}

TEST(UpgradeHandOff, ADeleteValueThatIsNoFileIsRefusedAndTheStartGoesOn) {
    Home home;
    const QString exe = home.placeCopy(QStringLiteral("bin"));
    // Broken neighbours the start must survive: a folder for the settings, garbage in the log.
    ASSERT_TRUE(QDir().mkpath(home.dataFolder() + QStringLiteral("Kestrova.cfg")));
    TestEnv::WriteFile(home.logFile(), QByteArray("\xFF\xFE\x00garbage\r\nold line", 20));
    const QString folder = home.dataFolder() + QStringLiteral("升级 临时 文件夹");
    ASSERT_TRUE(QDir().mkpath(folder));
    QProcess launcher;
    launcher.setProcessEnvironment(home.env());
    launcher.start(exe, {QStringLiteral("--frobnicate"), QStringLiteral("--delete=") + folder});
    ASSERT_TRUE(launcher.waitForStarted());
    ASSERT_TRUE(WaitFor(
        [&] {
            return IndexOf(Parse(home.logLines()), false,
                           QStringLiteral(">>>程序开始运行 ") + exe) >= 0;
        },
        30000));
    launcher.terminate();
    ASSERT_TRUE(launcher.waitForFinished(15000));
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher.exitCode(), 0);

    const auto lines = Parse(home.logLines());
    const int deleting = IndexOf(lines, false, QStringLiteral("准备删除升级临时文件：") + folder);
    const int refused =
        IndexOf(lines, false,
                QStringLiteral("拒绝删除升级临时文件：") + folder + QStringLiteral("（不是文件）"));
    const int started = IndexOf(lines, false, QStringLiteral(">>>程序开始运行 ") + exe);
    ASSERT_GE(deleting, 0);
    EXPECT_GT(refused, deleting);
    EXPECT_GT(started, refused);
    EXPECT_TRUE(home.logLines().at(refused).contains(QStringLiteral(" [ERROR] ")))
        << home.logLines().at(refused).toStdString();
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_TRUE(QFileInfo(home.dataFolder() + QStringLiteral("Kestrova.cfg")).isDir());
    EXPECT_EQ(lines.back().message, QStringLiteral("<<<程序结束运行 ") + exe);
    // The old lines are still there (bytes that are not UTF-8 read as replacement characters).
    EXPECT_TRUE(home.logLines().first().endsWith(QStringLiteral("garbage")));
    EXPECT_EQ(home.logLines().at(1), QStringLiteral("old line"));
}

TEST(NormalStart, CancellingTheSettingsAtTheFirstStartEndsTheProgramWithoutConnecting) {
    Home home;  // no master settings yet
    const QString exe = home.placeCopy(QStringLiteral("bin"));
    QProcess launcher;
    launcher.setProcessEnvironment(home.env());
    launcher.start(exe, {});
    ASSERT_TRUE(launcher.waitForStarted());
    const QString box = Xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                                 QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                 QStringLiteral("^Kestrova$")});
    ASSERT_FALSE(box.isEmpty()) << "no settings dialog appeared";
    const QString id = box.split(QLatin1Char('\n')).first();
    Xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    Xdotool({QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Escape")});
    // The program ends by itself: no main window, no connect, no error box waiting.
    const bool ended = launcher.waitForFinished(30000);
    if (!ended) TerminateAll(exe);
    ASSERT_TRUE(ended) << home.logLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher.exitCode(), 0);
    const auto lines = Parse(home.logLines());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().message, QStringLiteral(">>>程序开始运行 ") + exe);
    EXPECT_EQ(lines.back().message, QStringLiteral("<<<程序结束运行 ") + exe);
    EXPECT_EQ(lines.size(), 2u) << home.logLines().join(QLatin1Char('\n')).toStdString();
}

TEST(NormalStart, ConnectsToTheMasterAndClosesTheConnectionAfterTheEndLine) {
    const auto server = MasterServer();
    ASSERT_FALSE(server.value(QStringLiteral("MARIADB_PORT")).isEmpty()) << "no master server";
    const QString port = server.value(QStringLiteral("MARIADB_PORT"));
    const QString password = server.value(QStringLiteral("QVXADM_PASSWORD"));
    Home home;
    home.setMaster(QStringLiteral("127.0.0.1"), port.toInt(), password);
    const QString exe = home.placeCopy(QStringLiteral("bin"));
    QProcess launcher;
    launcher.setProcessEnvironment(home.env());
    launcher.start(exe, {});
    ASSERT_TRUE(launcher.waitForStarted());
    const QString connected = QStringLiteral("数据库连接成功：qvx_wh_info@127.0.0.1:") + port;
    ASSERT_TRUE(
        WaitFor([&] { return IndexOf(Parse(home.logLines()), false, connected) >= 0; }, 30000))
        << home.logLines().join(QLatin1Char('\n')).toStdString();
    launcher.terminate();
    ASSERT_TRUE(launcher.waitForFinished(15000));

    const auto lines = Parse(home.logLines());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 2].message, QStringLiteral("<<<程序结束运行 ") + exe);
    EXPECT_EQ(lines.back().message,
              QStringLiteral("关闭数据库连接：qvx_wh_info@127.0.0.1:") + port);
    EXPECT_LT(IndexOf(lines, false, QStringLiteral(">>>程序开始运行 ") + exe),
              IndexOf(lines, false, connected));
    const QByteArray raw = TestEnv::ReadFile(home.logFile());
    EXPECT_FALSE(raw.contains(password.toUtf8()));
    EXPECT_FALSE(raw.contains("wait_timeout"));
}

// A master address that takes the TCP connection and never says a word: the client waits
// for the server's greeting until its connect time-out.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        // Never accepted: the kernel completes the handshake from the backlog.
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// SIGTERM while the background connect is still under way: the process waits for the
// connect worker before the log and the settings go, ends normally, and the log ends with
// the end line (followed only by the closing of a connection that came about meanwhile).
TEST(NormalStart, TerminationDuringASlowConnectEndsCleanly) {
    const auto server = MasterServer();
    ASSERT_FALSE(server.value(QStringLiteral("MARIADB_PORT")).isEmpty()) << "no master server";
    const QString password = server.value(QStringLiteral("QVXADM_PASSWORD"));
    SilentServer silent;
    ASSERT_NE(silent.port(), 0);
    // Every piece of the handshake held back for a second: the connect succeeds only after
    // the termination request.
    TTcpRelay slow(server.value(QStringLiteral("MARIADB_PORT")).toInt(), 1000);
    ASSERT_NE(slow.Port(), 0);
    struct {
        const char* name;
        int port;
        bool connects;
    } cases[] = {{"server that never answers", silent.port(), false},
                 {"slow server", slow.Port(), true}};
    Home homes[2];
    QString exes[2];
    QProcess launchers[2];
    // Both run at the same time: each waits for its own connect.
    for (size_t i = 0; i < 2; ++i) {
        homes[i].setMaster(QStringLiteral("127.0.0.1"), cases[i].port, password);
        exes[i] = homes[i].placeCopy(QStringLiteral("bin"));
        launchers[i].setProcessEnvironment(homes[i].env());
        launchers[i].start(exes[i], {});
        ASSERT_TRUE(launchers[i].waitForStarted());
    }
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(WaitFor(
            [&] {
                return IndexOf(Parse(homes[i].logLines()), false,
                               QStringLiteral(">>>程序开始运行 ") + exes[i]) >= 0;
            },
            30000));
    }
    // The main window, and with it the connect, comes right after the start line.
    QThread::msleep(1500);
    for (QProcess& p : launchers) p.terminate();
    for (size_t i = 0; i < 2; ++i) {
        const auto& c = cases[i];
        const Home& home = homes[i];
        const QString& exe = exes[i];
        QProcess& launcher = launchers[i];
        SCOPED_TRACE(c.name);
        // The connect time-out (15 s) bounds the wait for the worker.
        if (!launcher.waitForFinished(60000)) {
            ADD_FAILURE() << Describe(exe);
            TerminateAll(exe);
            continue;
        }
        EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(launcher.exitCode(), 0);
        const QString stderrText = QString::fromUtf8(launcher.readAllStandardError());
        EXPECT_FALSE(stderrText.contains(QStringLiteral("Sanitizer"))) << stderrText.toStdString();
        const auto lines = Parse(home.logLines());
        const std::string all = home.logLines().join(QLatin1Char('\n')).toStdString();
        const QString where = QStringLiteral("qvx_wh_info@127.0.0.1:") + QString::number(c.port);
        const int endAt = IndexOf(lines, false, QStringLiteral("<<<程序结束运行 ") + exe);
        ASSERT_GE(endAt, 0) << all;
        const int connectedAt = IndexOf(lines, false, QStringLiteral("数据库连接成功：") + where);
        if (c.connects) {
            EXPECT_GE(connectedAt, 0) << all;
            EXPECT_LT(connectedAt, endAt) << all;
            ASSERT_EQ(size_t(endAt), lines.size() - 2) << all;
            EXPECT_EQ(lines.back().message, QStringLiteral("关闭数据库连接：") + where) << all;
        } else {
            EXPECT_LT(connectedAt, 0) << all;
            EXPECT_EQ(size_t(endAt), lines.size() - 1) << all;
        }
    }
}

}  // namespace
