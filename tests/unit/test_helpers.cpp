#include "app_utils.h"
#include "test_env.h"
#include "win_utils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

namespace {

std::string S(const QString& s) { return s.toStdString(); }

// Writes an executable shell script and returns its path.
QString Script(const QString& folder, const QString& name, const QByteArray& body) {
    const QString path = folder + QLatin1Char('/') + name;
    TestEnv::WriteFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

struct LaunchCase {
    const char* name;
    QByteArray script;
    bool started;
    std::string error;
};

TEST(LaunchProcess, StartedOnlyWhenStillRunningAfter200Ms) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("launch"));
    const LaunchCase cases[] = {
        {"exits at once with 0", "exit 0\n", false, "错误代码[0x00000000]"},
        {"exits at once with 3", "exit 3\n", false, "错误代码[0x00000003]"},
        {"keeps running", "sleep 1\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString exe = Script(dir, QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')), c.script);
        std::string error = "stale";
        EXPECT_EQ(win_utils::LaunchProcess(S(exe), {}, error), c.started);
        EXPECT_EQ(error, c.error);
    }
}

TEST(LaunchProcess, MissingProgramIsAnErrorTextNotAnException) {
    std::string error;
    EXPECT_FALSE(win_utils::LaunchProcess("/nonexistent/kestrova", {"--upgrade"}, error));
    EXPECT_NE(error.find("/nonexistent/kestrova"), std::string::npos);
}

TEST(LaunchProcess, ChildGetsArgumentsAsTheSystemSplitsThem) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("argv 参数"));
    const QString out = dir + QStringLiteral("/args.txt");
    const QString exe = Script(dir, QStringLiteral("show args"),
                               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\nsleep 0.5\n");
    qputenv("OUT", out.toUtf8());
    std::string error;
    ASSERT_TRUE(win_utils::LaunchProcess(S(exe), {"--delete=\"/tmp/升级 临时/k\"", "a b", "c"}, error)) << error;
    qunsetenv("OUT");
    EXPECT_EQ(QString::fromUtf8(TestEnv::ReadFile(out)), QStringLiteral("--delete=/tmp/升级 临时/k\na b\nc\n"));
}

// A started program shares no output with the launcher: when the launcher's own output is a
// pipe whose reader has gone (the temporary copy of an upgrade has ended), a write of the
// child must not kill it with SIGPIPE.
TEST(LaunchProcess, ChildDoesNotInheritTheLaunchersOutput) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("stdio"));
    const QString out = dir + QStringLiteral("/fds.txt");
    const QString exe = Script(dir, QStringLiteral("fds"),
                               "a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2)\n"
                               "printf '%s\\n%s\\n' \"$a\" \"$b\" > \"$OUT\"\nsleep 0.5\n");
    qputenv("OUT", out.toUtf8());
    std::string error;
    ASSERT_TRUE(win_utils::LaunchProcess(S(exe), {}, error)) << error;
    qunsetenv("OUT");
    EXPECT_EQ(TestEnv::ReadFile(out), QByteArray("/dev/null\n/dev/null\n"));
}

TEST(CopyFileWithWait, CopiesOverwritesCreatesFoldersAndKeepsTheTime) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("copy"));
    const QString src = dir + QStringLiteral("/源 文件.bin");
    TestEnv::WriteFile(src, QByteArray(100000, 'k'));
    QFile f(src);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QDateTime old = QDateTime::fromString(QStringLiteral("2021-03-04T05:06:07"), Qt::ISODate);
    ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    f.close();
    const QString dst = dir + QStringLiteral("/new/deeper/目标.bin");
    TestEnv::WriteFile(dst, "previous content that is longer than nothing");
    EXPECT_TRUE(win_utils::CopyFileWithWait(S(src), S(dst), 0));
    EXPECT_EQ(TestEnv::ReadFile(dst), QByteArray(100000, 'k'));
    EXPECT_EQ(QFileInfo(dst).lastModified(), old);
}

TEST(CopyFileWithWait, LimitZeroMakesExactlyOneAttempt) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("copy0"));
    const QString src = dir + QStringLiteral("/src");
    TestEnv::WriteFile(src, "data");
    // The target's folder is blocked by a plain file; it is cleared 10 ms after the start,
    // well before a second attempt could come.
    const QString blocker = dir + QStringLiteral("/blocked");
    const QString dst = blocker + QStringLiteral("/target");
    for (std::uint32_t limit : {0u, 3000u}) {
        SCOPED_TRACE(limit);
        QFile::remove(dst);
        QDir(blocker).removeRecursively();
        TestEnv::WriteFile(blocker, "a file, not a folder");
        std::thread clear([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            QFile::remove(blocker);
        });
        const bool copied = win_utils::CopyFileWithWait(S(src), S(dst), limit);
        clear.join();
        EXPECT_EQ(copied, limit > 0);
    }
}

TEST(CopyFileWithWait, NeverCopiesAFileOntoItself) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("self"));
    const QString path = dir + QStringLiteral("/kestrova");
    TestEnv::WriteFile(path, "the program");
    EXPECT_FALSE(win_utils::CopyFileWithWait(S(path), S(dir + QStringLiteral("/./kestrova")), 0));
    EXPECT_EQ(TestEnv::ReadFile(path), QByteArray("the program"));
}

TEST(CopyFileWithWait, TargetThatCannotBeWrittenFailsAfterTheLimit) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("nowrite"));
    const QString src = dir + QStringLiteral("/src");
    TestEnv::WriteFile(src, "data");
    const QString dst = dir + QStringLiteral("/folder");
    ASSERT_TRUE(QDir().mkpath(dst));
    EXPECT_FALSE(win_utils::CopyFileWithWait(S(src), S(dst), 200));
    EXPECT_TRUE(QFileInfo(dst).isDir());
}

struct ElevateCase {
    const char* name;
    QByteArray program;     // the file RunElevated runs
    QByteArray elevator;    // the elevation command; empty: none installed
    bool result;
    QByteArray runs;        // what the runs recorded
};

TEST(RunElevated, RetriesOnceThroughTheElevationCommand) {
    const ElevateCase cases[] = {
        {"first run succeeds", "echo plain >> \"$LOG\"\nexit 0\n", "", true, "plain\n"},
        {"elevated run succeeds", "echo \"${ELEVATED:-plain}\" >> \"$LOG\"\n[ -n \"$ELEVATED\" ]\n",
         "ELEVATED=elevated exec \"$@\"\n", true, "plain\nelevated\n"},
        {"elevation refused", "echo \"${ELEVATED:-plain}\" >> \"$LOG\"\nexit 1\n", "exit 126\n", false, "plain\n"},
        {"elevated run fails too", "echo \"${ELEVATED:-plain}\" >> \"$LOG\"\nexit 2\n",
         "ELEVATED=elevated exec \"$@\"\n", false, "plain\nelevated\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = TestEnv::NewFolder(QStringLiteral("elevate"));
        const QString log = dir + QStringLiteral("/runs.txt");
        const QString program = Script(dir, QStringLiteral("reg ctl.sh"), c.program);
        const QString elevator = Script(dir, QStringLiteral("elevate.sh"), c.elevator);
        qputenv("LOG", log.toUtf8());
        qputenv("KESTROVA_ELEVATE", ('"' + elevator + '"').toUtf8());
        EXPECT_EQ(win_utils::RunElevated(S(program), "/C \"x y\""), c.result);
        EXPECT_EQ(TestEnv::ReadFile(log), c.runs);
    }
    qunsetenv("KESTROVA_ELEVATE");
    qunsetenv("LOG");
    EXPECT_FALSE(win_utils::RunElevated("/nonexistent/file.bat", ""));
}

TEST(DelayWithMessages, KeepsEventsFlowingAndReturnsAfterTheTime) {
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // The wait is measured on the system's millisecond tick count, as the helper measures it.
    const std::uint64_t start = win_utils::TickCount64();
    DelayWithMessages(300);
    EXPECT_GE(win_utils::TickCount64() - start, 300u);
    EXPECT_GT(ticks, 0);
}

TEST(Resolve, Ipv4LiteralsLocalNamesAndFailures) {
    std::string ip;
    EXPECT_TRUE(win_utils::DnsQueryA("127.0.0.2", ip));
    EXPECT_EQ(ip, "127.0.0.2");
    ip.clear();
    EXPECT_TRUE(win_utils::DnsQueryA("localhost", ip));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_FALSE(win_utils::DnsQueryA("no-such-host.invalid", ip));
    EXPECT_FALSE(win_utils::DnsQueryA("", ip));
}

TEST(Text, AnsiCodePageIsGbkHere) {
    EXPECT_EQ(win_utils::AnsiToUtf8("\xCE\xEF\xC0\xED\xB5\xD8\xD6\xB7"), "物理地址");
    EXPECT_EQ(win_utils::AnsiToUtf8("plain"), "plain");
    EXPECT_EQ(win_utils::AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Adapters, ReportLinesEndInAnAddress) {
    const std::string report = win_utils::AdapterReport();
    ASSERT_FALSE(report.empty());
    size_t pos = 0;
    while (pos < report.size()) {
        const size_t end = report.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = report.substr(pos, end - pos);
        EXPECT_NE(line.find("MAC"), std::string::npos) << line;
        ASSERT_GE(line.size(), 17u);
        const std::string mac = line.substr(line.size() - 17);
        for (size_t i = 0; i < 17; ++i) {
            if (i % 3 == 2) EXPECT_EQ(mac[i], '-') << line;
            else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(mac[i]))) << line;
        }
        pos = end + 2;
    }
}

TEST(Shortcut, WrittenReplacedAndReadBack) {
    const QString desktop = QString::fromStdString(win_utils::GetDesktopFolder());
    EXPECT_TRUE(desktop.endsWith(QLatin1Char('/')));
    const QString link = desktop + QStringLiteral("Kestrova") + QString::fromStdString(win_utils::ShortcutExtension());
    TestEnv::WriteFile(link, "an older link");
    const std::string target = "/home/user/.local/share/Brovantic/Kestrova/kestrova \"quoted\" $x";
    win_utils::CreateShortcut(target, S(link), "", "", "");
    std::string readTarget, readArgs = "stale";
    ASSERT_TRUE(win_utils::ReadShortcut(S(link), readTarget, readArgs));
    EXPECT_EQ(readTarget, target);
    EXPECT_EQ(readArgs, "");
    EXPECT_THROW(win_utils::CreateShortcut(target, "/nonexistent/dir/x.desktop", "", "", ""),
                 win_utils::SystemError);
}

TEST(Folders, SpecialFoldersEndWithASeparator) {
    EXPECT_EQ(win_utils::GetLocalAppDataFolder(), qEnvironmentVariable("XDG_DATA_HOME").toStdString() + "/");
    EXPECT_EQ(win_utils::GetSpecialFolder(99), "");
    EXPECT_EQ(win_utils::GetTempFolder().back(), '/');
    const auto a = win_utils::TickCount64();
    win_utils::SleepMs(5);
    EXPECT_GE(win_utils::TickCount64(), a + 5);
}

}  // namespace
