/*
 * Runs the launcher's system helpers against the real system: child processes, file replacement,
 * elevation, name lookup, shared libraries, shortcuts, folders and locks work on real files and
 * scripts. Many tests are tables whose rows prepare a folder, put an obstacle in the way, make one
 * call and then look at the result, the reported reason and what is left on disk. Environment
 * variables carry settings into the helpers and the child scripts, so tests that change them
 * restore or remove them afterwards. Rows that need a locked file or folder are skipped where the
 * process cannot lock one.
 */
#include "app_utils.h"
#include "test_env.h"
#include "win_utils.h"
#include "write_failures.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace {

// QString gives UTF-8 here, so the Chinese file names in these tests reach the helpers as UTF-8
// bytes.
std::string S(const QString& s) {
    return s.toStdString();
}

// Writes an executable shell script and returns its path.
QString Script(const QString& folder, const QString& name, const QByteArray& body) {
    const QString path = folder + QLatin1Char('/') + name;
    TestEnv::WriteFile(path, "#!/bin/sh\n" + body);
    // The "#!/bin/sh" line does not make the file runnable by itself; the owner's execute bit has
    // to be set once the file exists.
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

struct LaunchCase {
    const char* name;
    QByteArray script;
    // The expected return value. A program that ended within the wait counts as not started, even
    // with exit code 0.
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
        // All rows share one folder, so the script is named after the row, with blanks turned into
        // underscores: "keeps running" becomes keeps_running.
        const QString exe = Script(
            dir, QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')), c.script);
        // Starts with a leftover text, so the row that expects success also proves that the call
        // clears the error.
        std::string error = "stale";
        EXPECT_EQ(win_utils::LaunchProcess(S(exe), {}, error), c.started);
        EXPECT_EQ(error, c.error);
    }
}

TEST(LaunchProcess, MissingProgramIsAnErrorTextNotAnException) {
    std::string error;
    // The failure has to come back as false with a text that names the path, since that text is
    // all the caller gets to show which program was missing.
    EXPECT_FALSE(win_utils::LaunchProcess("/nonexistent/kestrova", {"--upgrade"}, error));
    EXPECT_NE(error.find("/nonexistent/kestrova"), std::string::npos);
}

TEST(LaunchProcess, ChildGetsArgumentsAsTheSystemSplitsThem) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("argv 参数"));
    const QString out = dir + QStringLiteral("/args.txt");
    // The script writes one argument per line and then sleeps for half a second. The sleep keeps
    // it alive past the launcher's 200 ms check, so the launch counts as started, and by the time
    // the call returns the file has been written.
    const QString exe =
        Script(dir, QStringLiteral("show args"),
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\nsleep 0.5\n");
    // The child inherits the environment, which is how the script learns its output file without
    // an extra argument that would disturb the list under test. The variable is removed once the
    // child has been started.
    qputenv("OUT", out.toUtf8());
    std::string error;
    ASSERT_TRUE(
        win_utils::LaunchProcess(S(exe), {"--delete=\"/tmp/升级 临时/k\"", "a b", "c"}, error))
        << error;
    qunsetenv("OUT");
    // The quotes around the path in the first argument are gone, yet its blank did not split it,
    // and "a b" also arrived as one argument.
    EXPECT_EQ(QString::fromUtf8(TestEnv::ReadFile(out)),
              QStringLiteral("--delete=/tmp/升级 临时/k\na b\nc\n"));
}

// A started program shares no output with the launcher: when the launcher's own output is a
// pipe whose reader has gone (the temporary copy of an upgrade has ended), a write of the
// child must not kill it with SIGPIPE.
TEST(LaunchProcess, ChildDoesNotInheritTheLaunchersOutput) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("stdio"));
    const QString out = dir + QStringLiteral("/fds.txt");
    // Inside $(...) standard output is the substitution's own pipe, so the script asks /proc/$$,
    // which is the main shell, for the descriptors it was started with. The redirection to $OUT
    // applies to that one printf and does not change them.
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
    // A date years in the past: a copy that merely got the current time could not pass the last
    // comparison.
    const QDateTime old = QDateTime::fromString(QStringLiteral("2021-03-04T05:06:07"), Qt::ISODate);
    ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    f.close();
    const QString dst = dir + QStringLiteral("/new/deeper/目标.bin");
    // The old content is shorter than the 100000 new bytes and differs from them, so an append or
    // a skipped copy would show in the comparison.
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
    // With limit 0 the single attempt meets the blocker and fails, although the way is clear 10 ms
    // later. With 3000 ms a later attempt finds the blocker gone, creates the folder and succeeds.
    for (std::uint32_t limit : {0u, 3000u}) {
        SCOPED_TRACE(limit);
        // A successful copy turns the blocker's path into a folder that holds the target, and both
        // must be gone before a plain file can be written at that path again.
        QFile::remove(dst);
        QDir(blocker).removeRecursively();
        TestEnv::WriteFile(blocker, "a file, not a folder");
        std::thread clear([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            QFile::remove(blocker);
        });
        const bool copied = win_utils::CopyFileWithWait(S(src), S(dst), limit);
        // The thread uses this round's variables by reference, and destroying a std::thread that
        // was not joined ends the program, so the join comes before the check.
        clear.join();
        EXPECT_EQ(copied, limit > 0);
    }
}

TEST(CopyFileWithWait, NeverCopiesAFileOntoItself) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("self"));
    const QString path = dir + QStringLiteral("/kestrova");
    TestEnv::WriteFile(path, "the program");
    // The second path contains "/./", so comparing the two texts would not show that they name one
    // file. The content check that follows proves that the file was not truncated on the way to
    // the refusal.
    EXPECT_FALSE(win_utils::CopyFileWithWait(S(path), S(dir + QStringLiteral("/./kestrova")), 0));
    EXPECT_EQ(TestEnv::ReadFile(path), QByteArray("the program"));
}

TEST(CopyFileWithWait, TargetThatCannotBeWrittenFailsAfterTheLimit) {
    const QString dir = TestEnv::NewFolder(QStringLiteral("nowrite"));
    const QString src = dir + QStringLiteral("/src");
    TestEnv::WriteFile(src, "data");
    const QString dst = dir + QStringLiteral("/folder");
    ASSERT_TRUE(QDir().mkpath(dst));
    // A folder in the target's place does not go away by waiting, so the call has to give up once
    // its 200 ms are over, and the folder must still be a folder afterwards.
    EXPECT_FALSE(win_utils::CopyFileWithWait(S(src), S(dst), 200));
    EXPECT_TRUE(QFileInfo(dst).isDir());
}

// What stands in the way of putting a new file in the target's place.
enum class Obstacle {
    None,
    FolderLocked,  // nothing can be created in the target's folder
    TargetLocked,  // the target cannot be replaced
    DiskFull,      // writes stop part-way through the copy
};

// How one operation must end: true or false, or "not run" where the row means nothing for it
// (a completed file cannot be put into a folder that was locked before it was written there).
enum class Outcome { Replaced, Kept, NotRun };

// One row describes two operations. The test runs it once as a copy and once as the replacement by
// a completed file, each with its own expected outcome.
struct ReplaceCase {
    const char* name;
    bool targetBefore;  // a target exists before the operation
    Obstacle obstacle;
    // Set this just for rows with a locked folder or target: the releasing thread calls Release()
    // on the lock without a check, and other obstacles leave that pointer null.
    int releaseAfterMs;  // the obstacle goes away while the operation waits; -1: never
    std::uint32_t limitMs;
    Outcome copy;     // CopyFileWithWait(source, target)
    Outcome replace;  // ReplaceFileWithWait(completed file beside target, target)
};

// The time can be set only on an open file. ReadWrite keeps the content, whereas opening with
// WriteOnly alone would empty the file first.
bool SetModificationTime(const QString& path, const QDateTime& time) {
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(time, QFileDevice::FileModificationTime);
}

QStringList FolderEntries(const QString& folder) {
    // Hidden entries are included because a temporary file may begin with a dot, and the order by
    // name lets two listings be compared directly.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The one way a file takes the target's place, whether copied (the upgrade hand-off) or
// downloaded complete (self-update, self-install): the target is the old file or the new one,
// never a part, and no temporary file stays in its folder.
TEST(ReplaceFile, TargetIsOldOrNewAndNothingIsLeftBehind) {
    const ReplaceCase cases[] = {
        {"target missing", false, Obstacle::None, -1, 0, Outcome::Replaced, Outcome::Replaced},
        {"target present", true, Obstacle::None, -1, 0, Outcome::Replaced, Outcome::Replaced},
        {"folder locked, limit 0", true, Obstacle::FolderLocked, -1, 0, Outcome::Kept,
         Outcome::NotRun},
        {"folder locked for the whole limit", true, Obstacle::FolderLocked, -1, 200, Outcome::Kept,
         Outcome::NotRun},
        {"folder unlocked while waiting", true, Obstacle::FolderLocked, 300, 30000,
         Outcome::Replaced, Outcome::NotRun},
        {"target locked, limit 0", true, Obstacle::TargetLocked, -1, 0, Outcome::Kept,
         Outcome::Kept},
        {"target locked for the whole limit", true, Obstacle::TargetLocked, -1, 200, Outcome::Kept,
         Outcome::Kept},
        {"target unlocked while waiting", true, Obstacle::TargetLocked, 300, 30000,
         Outcome::Replaced, Outcome::Replaced},
        {"disk full part-way, target present", true, Obstacle::DiskFull, -1, 0, Outcome::Kept,
         Outcome::NotRun},
        {"disk full part-way, target missing", false, Obstacle::DiskFull, -1, 0, Outcome::Kept,
         Outcome::NotRun},
    };
    const QByteArray oldBytes = "the installed launcher, which must survive any failed replacement";
    QByteArray newBytes;
    // 300000 bytes of the repeating alphabet, so a target cut short, or one mixed from old and new
    // content, cannot equal the whole.
    for (int i = 0; i < 300000; ++i) newBytes += char('a' + i % 26);
    const QDateTime sourceTime =
        QDateTime::fromString(QStringLiteral("2022-05-06T07:08:10"), Qt::ISODate);

    for (const auto& c : cases) {
        for (const bool viaCopy : {true, false}) {
            const Outcome expected = viaCopy ? c.copy : c.replace;
            if (expected == Outcome::NotRun) continue;
            SCOPED_TRACE(std::string(c.name) + (viaCopy ? " (copy)" : " (completed file)"));
            const QString dir = TestEnv::NewFolder(QStringLiteral("replace"));
            // The source lies in a folder of its own, so it does not appear in the listing of the
            // target's folder that is compared at the end.
            const QString src = dir + QStringLiteral("/download/新 版本.exe");
            TestEnv::WriteFile(src, newBytes);
            ASSERT_TRUE(SetModificationTime(src, sourceTime));
            const QString folder = dir + QStringLiteral("/安装 目录");
            const QString target = folder + QStringLiteral("/Kestrova.exe");
            ASSERT_TRUE(QDir().mkpath(folder));
            if (c.targetBefore) TestEnv::WriteFile(target, oldBytes);
            // A completed download lies beside the target before anything stands in the way.
            const QString completed = folder + QStringLiteral("/.Kestrova.exe.download");
            if (!viaCopy) {
                TestEnv::WriteFile(completed, newBytes);
                ASSERT_TRUE(SetModificationTime(completed, sourceTime));
            }
            // Taken after the set-up and before the obstacle: it holds the old target if the row
            // has one, and the completed file if the row runs as a replacement.
            const QStringList before = FolderEntries(folder);

            std::unique_ptr<write_failures::Unchangeable> lock;
            std::unique_ptr<write_failures::FileSizeLimit> limit;
            if (c.obstacle == Obstacle::FolderLocked || c.obstacle == Obstacle::TargetLocked) {
                lock = std::make_unique<write_failures::Unchangeable>(
                    c.obstacle == Obstacle::FolderLocked ? folder : target);
                // Asked before the releasing thread is started, so leaving the row here abandons
                // no running thread.
                if (!lock->effective()) {
                    std::printf("[ SKIPPED  ] %s: this process cannot lock a file here\n", c.name);
                    continue;
                }
            } else if (c.obstacle == Obstacle::DiskFull) {
                // 300000 / 3 = 100000 bytes: the copy gets a good part written before a write
                // fails, so there is a partial file to clean up.
                limit = std::make_unique<write_failures::FileSizeLimit>(newBytes.size() / 3);
                ASSERT_TRUE(limit->active());
            }
            std::thread release;
            // The obstacle goes away from another thread because the call under test blocks this
            // one. In the rows that use it, 300 ms lie far below the 30000 ms limit, so a slow
            // machine still gets a retry after the release.
            if (c.releaseAfterMs >= 0) {
                release = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
                    lock->Release();
                });
            }
            const bool ok =
                viaCopy ? win_utils::CopyFileWithWait(S(src), S(target), c.limitMs)
                        : win_utils::ReplaceFileWithWait(S(completed), S(target), c.limitMs);
            // Joined first, because the thread and the next line release the same lock. In those
            // rows Release() runs twice, so it has to accept a second call.
            if (release.joinable()) release.join();
            if (lock) lock->Release();
            if (limit) limit->Release();

            EXPECT_EQ(ok, expected == Outcome::Replaced);
            // The completed file is struck from the expected listing whatever the outcome: on
            // success it became the target, and on failure the helper must have removed it. A
            // caller therefore cannot retry with the same file after a failed replacement.
            QStringList after = before;
            after.removeAll(QStringLiteral(".Kestrova.exe.download"));
            if (ok) {
                EXPECT_EQ(TestEnv::ReadFile(target), newBytes);
                // The target carries the source's time and not the moment of the replacement; the
                // completed file was given the same time during set-up so that one check serves
                // both operations.
                EXPECT_EQ(QFileInfo(target).lastModified(), sourceTime);
                if (!after.contains(QStringLiteral("Kestrova.exe")))
                    after << QStringLiteral("Kestrova.exe");
            } else if (c.targetBefore) {
                EXPECT_EQ(TestEnv::ReadFile(target), oldBytes);
            } else {
                EXPECT_FALSE(QFileInfo::exists(target));
            }
            EXPECT_EQ(FolderEntries(folder), after);
            // The download folder's file must be untouched in both variants, which shows that a
            // copy does not move its source.
            EXPECT_EQ(TestEnv::ReadFile(src), newBytes);
        }
    }
}

struct ElevateCase {
    const char* name;
    QByteArray program;   // the file RunElevated runs
    QByteArray elevator;  // the elevation command; empty: none installed
    bool result;
    // One line for each run of the program, in order, so it shows how often the program ran and
    // whether a run was elevated. An elevator that refuses leaves no line.
    QByteArray runs;  // what the runs recorded
};

// In "elevated run succeeds" the first run finds ELEVATED unset, logs "plain" and fails its own
// test. The elevator then sets the variable and starts the same program, which logs "elevated" and
// ends with 0, so the result is true. A second failure gives false without a third run.
TEST(RunElevated, RetriesOnceThroughTheElevationCommand) {
    const ElevateCase cases[] = {
        {"first run succeeds", "echo plain >> \"$LOG\"\nexit 0\n", "", true, "plain\n"},
        {"elevated run succeeds", "echo \"${ELEVATED:-plain}\" >> \"$LOG\"\n[ -n \"$ELEVATED\" ]\n",
         "ELEVATED=elevated exec \"$@\"\n", true, "plain\nelevated\n"},
        {"elevation refused", "echo \"${ELEVATED:-plain}\" >> \"$LOG\"\nexit 1\n", "exit 126\n",
         false, "plain\n"},
        {"elevated run fails too", "echo \"${ELEVATED:-plain}\" >> \"$LOG\"\nexit 2\n",
         "ELEVATED=elevated exec \"$@\"\n", false, "plain\nelevated\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = TestEnv::NewFolder(QStringLiteral("elevate"));
        // The scripts append to this file, so it has to be new for each row, or the lines of an
        // earlier row would count as runs of this one.
        const QString log = dir + QStringLiteral("/runs.txt");
        const QString program = Script(dir, QStringLiteral("reg ctl.sh"), c.program);
        const QString elevator = Script(dir, QStringLiteral("elevate.sh"), c.elevator);
        qputenv("LOG", log.toUtf8());
        // The path is put in quotes so that a blank in it does not split the elevation command
        // into two words.
        qputenv("KESTROVA_ELEVATE", ('"' + elevator + '"').toUtf8());
        EXPECT_EQ(win_utils::RunElevated(S(program), "/C \"x y\""), c.result);
        EXPECT_EQ(TestEnv::ReadFile(log), c.runs);
    }
    qunsetenv("KESTROVA_ELEVATE");
    qunsetenv("LOG");
    // The program does not exist and the elevation variable has been removed again; the answer
    // must still be a plain false.
    EXPECT_FALSE(win_utils::RunElevated("/nonexistent/file.bat", ""));
}

TEST(DelayWithMessages, KeepsEventsFlowingAndReturnsAfterTheTime) {
    int ticks = 0;
    QTimer timer;
    // Timer callbacks run only while events are processed, so ticks would stay at 0 if the delay
    // merely slept.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    // The wait is measured on the system's millisecond tick count, as the helper measures it.
    const std::uint64_t start = win_utils::TickCount64();
    DelayWithMessages(300);
    EXPECT_GE(win_utils::TickCount64() - start, 300u);
    // About thirty ticks fit into 300 ms, but one is enough here, because a busy machine may
    // deliver far fewer.
    EXPECT_GT(ticks, 0);
}

TEST(Resolve, Ipv4LiteralsLocalNamesAndFailures) {
    std::string ip;
    EXPECT_TRUE(win_utils::DnsQueryA("127.0.0.2", ip));
    EXPECT_EQ(ip, "127.0.0.2");
    // Cleared so that the address of the first lookup cannot stand in for the second. For
    // localhost the IPv4 address is expected even where the name also has an IPv6 one.
    ip.clear();
    EXPECT_TRUE(win_utils::DnsQueryA("localhost", ip));
    EXPECT_EQ(ip, "127.0.0.1");
    // The top-level name "invalid" is reserved and has no entries, so this lookup fails on a
    // working network as well as without one.
    EXPECT_FALSE(win_utils::DnsQueryA("no-such-host.invalid", ip));
    EXPECT_FALSE(win_utils::DnsQueryA("", ip));
}

// The environment's COMPUTERNAME when set, the system's computer name when not.
TEST(Identity, WorkstationNameIsTheEnvironmentsOrElseTheComputers) {
    const QByteArray saved = qgetenv("COMPUTERNAME");
    // A variable that is set but empty and one that is missing both read as empty, so this flag
    // decides at the end whether to put the value back or to remove the variable.
    const bool wasSet = qEnvironmentVariableIsSet("COMPUTERNAME");
    const struct {
        const char* name;
        const char* value;  // null: not set
        std::string expected;
    } cases[] = {
        {"set", "仓库-PC01", "仓库-PC01"},
        {"not set", nullptr, win_utils::ComputerName()},
        {"empty", "", win_utils::ComputerName()},
    };
    // Without this, the rows that expect the computer's name would also pass if both functions
    // returned nothing.
    ASSERT_FALSE(win_utils::ComputerName().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.value) {
            qputenv("COMPUTERNAME", c.value);
        } else {
            qunsetenv("COMPUTERNAME");
        }
        EXPECT_EQ(win_utils::WorkstationName(), c.expected);
    }
    if (wasSet) {
        qputenv("COMPUTERNAME", saved);
    } else {
        qunsetenv("COMPUTERNAME");
    }
}

// A library file cut short is refused before the system loader maps it (touching a page past
// its end would kill the process); a whole one loads, and a file that is no ELF at all is
// left to the loader's own refusal.
TEST(SharedLibrary, AnElfFileCutShortIsRefusedBeforeItIsLoaded) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile source(QStringLiteral("/lib/x86_64-linux-gnu/libz.so.1"));
    if (!source.open(QIODevice::ReadOnly)) GTEST_SKIP() << "no zlib to copy";
    const QByteArray whole = source.readAll();
    // The cuts end at different depths: 40 bytes are fewer than the 64 of a 64-bit ELF header,
    // 1024 bytes keep the headers but not the content they describe, and half of the file lacks
    // its later part. All three must give the same text, while the file without an ELF header must
    // not.
    const struct {
        const char* name;
        QByteArray bytes;
        bool loads;
        std::string error;  // empty: any text of the loader
    } cases[] = {
        {"whole", whole, true, ""},
        {"cut to half", whole.left(whole.size() / 2), false, "the file is cut short"},
        {"cut after the program headers", whole.left(1024), false, "the file is cut short"},
        {"only part of the ELF header", whole.left(40), false, "the file is cut short"},
        {"no ELF", QByteArray("not a library\n"), false, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each row, lib1.so, lib2.so and so on, because the system loader may
        // answer with a library it already holds for a path instead of reading the new bytes.
        const QString path = dir.filePath(QStringLiteral("lib%1.so").arg(++n));
        TestEnv::WriteFile(path, c.bytes);
        std::string error;
        void* library = win_utils::LoadSharedLibrary(S(path), error);
        EXPECT_EQ(library != nullptr, c.loads) << error;
        if (library) {
            EXPECT_TRUE(error.empty()) << error;
            // A handle that is not null proves little by itself; finding a function that zlib
            // exports shows that the library is usable.
            EXPECT_NE(win_utils::SharedLibrarySymbol(library, "crc32"), nullptr);
            win_utils::FreeSharedLibrary(library);
        } else if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_FALSE(error.empty());
            // The text must be the loader's own, so a file that is no ELF may not be reported as
            // one that was cut short.
            EXPECT_NE(error, "the file is cut short");
        }
    }
}

TEST(Text, AnsiCodePageIsGbkHere) {
    EXPECT_EQ(win_utils::AnsiToUtf8("\xCE\xEF\xC0\xED\xB5\xD8\xD6\xB7"), "物理地址");
    EXPECT_EQ(win_utils::AnsiToUtf8("plain"), "plain");
    // A byte that cannot be decoded becomes the replacement character U+FFFD, which is EF BF BD in
    // UTF-8, and the text before it is kept.
    EXPECT_EQ(win_utils::AnsiToUtf8("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Adapters, ReportLinesEndInAnAddress) {
    const std::string report = win_utils::AdapterReport();
    ASSERT_FALSE(report.empty());
    size_t pos = 0;
    while (pos < report.size()) {
        const size_t end = report.find("\r\n", pos);
        // The last line must end in a line break too; without the assertion, a missing one would
        // turn the position arithmetic below into nonsense.
        ASSERT_NE(end, std::string::npos);
        const std::string line = report.substr(pos, end - pos);
        EXPECT_NE(line.find("MAC"), std::string::npos) << line;
        // Six pairs of hex digits and five dashes make 17 characters. A shorter line has to stop
        // here, since size() - 17 would wrap around to a huge number.
        ASSERT_GE(line.size(), 17u);
        const std::string mac = line.substr(line.size() - 17);
        // The positions repeat in threes, two digits and then a dash, so i % 3 == 2 picks 2, 5, 8,
        // 11 and 14. The cast to unsigned char is needed because isxdigit is undefined for
        // negative values.
        for (size_t i = 0; i < 17; ++i) {
            if (i % 3 == 2)
                EXPECT_EQ(mac[i], '-') << line;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(mac[i]))) << line;
        }
        pos = end + 2;
    }
}

TEST(Shortcut, WrittenReplacedAndReadBack) {
    const QString desktop = QString::fromStdString(win_utils::GetDesktopFolder());
    EXPECT_TRUE(desktop.endsWith(QLatin1Char('/')));
    const QString link = desktop + QStringLiteral("Kestrova") +
                         QString::fromStdString(win_utils::ShortcutExtension());
    // Something already lies in the link's place, so the test covers replacing a link and not just
    // creating one.
    TestEnv::WriteFile(link, "an older link");
    // Blanks, quotes and a dollar sign are characters a link file may have to escape. Reading must
    // undo whatever writing did, so that the target comes back character for character.
    const std::string target = "/home/user/.local/share/Brovantic/Kestrova/kestrova \"quoted\" $x";
    win_utils::CreateShortcut(target, S(link), "", "", "");
    std::string readTarget, readArgs = "stale";
    ASSERT_TRUE(win_utils::ReadShortcut(S(link), readTarget, readArgs));
    EXPECT_EQ(readTarget, target);
    EXPECT_EQ(readArgs, "");
    // Unlike the helpers that answer false, CreateShortcut returns nothing and reports a failure
    // by throwing, so callers need a handler.
    EXPECT_THROW(win_utils::CreateShortcut(target, "/nonexistent/dir/x.desktop", "", "", ""),
                 win_utils::SystemError);
}

TEST(Folders, SpecialFoldersEndWithASeparator) {
    // The expected value is made from XDG_DATA_HOME, so the test run must have that variable set,
    // without a slash at its end.
    EXPECT_EQ(win_utils::GetLocalAppDataFolder(),
              qEnvironmentVariable("XDG_DATA_HOME").toStdString() + "/");
    // An id that is not known gives an empty text without a separator, so a caller has to check
    // for empty before appending a file name.
    EXPECT_EQ(win_utils::GetSpecialFolder(99), "");
    EXPECT_EQ(win_utils::GetTempFolder().back(), '/');
    const auto a = win_utils::TickCount64();
    win_utils::SleepMs(5);
    EXPECT_GE(win_utils::TickCount64(), a + 5);
}

// Environment variables set or removed for one scope, put back as they were at its end.
class EnvironmentScope {
public:
    // Takes the present values at once, so the object has to exist before the first change. It
    // stores the name pointers and not copies, which suits string literals; a name held in a
    // temporary string would dangle.
    explicit EnvironmentScope(std::initializer_list<const char*> names) {
        for (const char* name : names)
            Saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    }
    // Runs on an early return from a failed ASSERT as well, so a broken row does not leave its
    // HOME to the tests that follow.
    ~EnvironmentScope() {
        for (const auto& v : Saved) {
            if (v.set) {
                qputenv(v.name, v.value);
            } else {
                qunsetenv(v.name);
            }
        }
    }
    // A copy would put the same variables back a second time, perhaps after someone else had
    // changed them.
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;
    // A null value removes the variable.
    static void Set(const char* name, const QString& value) {
        // Null and empty differ here: QString() removes the variable, while an empty but non-null
        // text sets it to nothing. This function records no old value, so a name is put back only
        // if it was given to the constructor.
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value.toUtf8());
        }
    }

private:
    struct Value {
        const char* name;
        // Tells a variable that was set but empty from one that did not exist, which the stored
        // value alone cannot do.
        bool set;
        QByteArray value;
    };
    std::vector<Value> Saved;
};

// A fresh home has no desktop folder, or one of another name that the user's folder list
// (user-dirs.dirs) names. In every row the folder is missing: the lookup names it without
// making it, EnsureFolder makes it, and the shortcut can then be written there.
struct DesktopCase {
    const char* name;
    const char* desktopVariable;  // XDG_DESKTOP_DIR; null: not set
    const char* configVariable;   // XDG_CONFIG_HOME; null: not set
    const char* userDirsFolder;   // where user-dirs.dirs is written
    QByteArray userDirs;          // its content; empty: no file
    const char* expected;         // the desktop folder
};

// The lookup order the rows fix is an absolute XDG_DESKTOP_DIR first, then the last valid line of
// user-dirs.dirs, then Desktop under the home folder. A relative path is passed over in the
// variable as well as in the file. In the malformed row no line is accepted, so the result is
// $HOME/Desktop/.
TEST(Folders, DesktopFollowsTheXdgUserDirectoriesAndCanBeMade) {
    // "$HOME" in a row is the row's home folder, "$ROOT" a folder beside it; in user-dirs.dirs
    // "$HOME" stays as the file has it.
    const DesktopCase cases[] = {
        {"no Desktop folder, nothing configured", nullptr, nullptr, "$HOME/.config", "",
         "$HOME/Desktop/"},
        {"XDG_DESKTOP_DIR set", "$ROOT/我的 桌面", nullptr, "$HOME/.config", "",
         "$ROOT/我的 桌面/"},
        {"XDG_DESKTOP_DIR before user-dirs.dirs", "$ROOT/env", nullptr, "$HOME/.config",
         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "$ROOT/env/"},
        {"relative XDG_DESKTOP_DIR ignored", "桌面", nullptr, "$HOME/.config",
         "XDG_DESKTOP_DIR=\"$HOME/文件桌面\"\n", "$HOME/文件桌面/"},
        {"user-dirs.dirs with $HOME", nullptr, nullptr, "$HOME/.config",
         "# This file is written by xdg-user-dirs-update\n"
         "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
         "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
         "# absolute path. No other format is supported.\n"
         "# \n"
         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
         "$HOME/桌面/"},
        {"user-dirs.dirs with an absolute path, blanks, escapes; the last line counts", nullptr,
         nullptr, "$HOME/.config",
         "XDG_DESKTOP_DIR=\"$HOME/old\"\r\n"
         "  XDG_DESKTOP_DIR =\t\"$ROOT/a\\$b \\\"共享\\\"/\"\r\n",
         "$ROOT/a$b \"共享\"/"},
        {"user-dirs.dirs in $XDG_CONFIG_HOME", nullptr, "$ROOT/配置", "$ROOT/配置",
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "$HOME/Schreibtisch/"},
        {"relative XDG_CONFIG_HOME ignored", nullptr, "relative/config", "$HOME/.config",
         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "$HOME/桌面/"},
        {"user-dirs.dirs malformed", nullptr, nullptr, "$HOME/.config",
         QByteArray("XDG_DESKTOP_DIR=$HOME/no-quotes\n"
                    "XDG_DESKTOP_DIR=\"relative/桌面\"\n"
                    "XDG_DESKTOP_DIR=\"$HOMEtown/x\"\n"
                    "XDG_DESKTOP_DIR=\"$HOME/unclosed\n"
                    "#XDG_DESKTOP_DIR=\"$HOME/comment\"\n"
                    "XDG_DESKTOP_DIRECTORY=\"$HOME/other-key\"\n"
                    "XDG_DESKTOP_DIR\n"
                    "XDG_DESKTOP_DIR=\"\"\n"
                    "XDG_DESKTOP_DIR: \"$HOME/colon\"\n") +
             QByteArray("\x00\xFF=\"/\"\n", 7),
         "$HOME/Desktop/"},
        {"user-dirs.dirs is a folder", nullptr, nullptr, "$HOME/.config/user-dirs.dirs",
         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "$HOME/Desktop/"},
    };
    EnvironmentScope environment({"HOME", "XDG_DESKTOP_DIR", "XDG_CONFIG_HOME"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString root = TestEnv::NewFolder(QStringLiteral("desktop"));
        // The home folder has a blank and a Chinese character in its name, so each path built from
        // it tests both.
        const QString home = root + QStringLiteral("/home 家");
        ASSERT_TRUE(QDir().mkpath(home));
        const auto place = [&](const char* text) {
            // Passes a null on as a null QString, which makes Set remove the variable; an empty
            // text would set it to nothing instead.
            if (!text) return QString();
            QString out = QString::fromUtf8(text);
            out.replace(QStringLiteral("$ROOT"), root);
            out.replace(QStringLiteral("$HOME"), home);
            return out;
        };
        EnvironmentScope::Set("HOME", home);
        EnvironmentScope::Set("XDG_DESKTOP_DIR", place(c.desktopVariable));
        EnvironmentScope::Set("XDG_CONFIG_HOME", place(c.configVariable));
        if (!c.userDirs.isEmpty()) {
            QByteArray userDirs = c.userDirs;
            // Only $ROOT is filled in here. $HOME stays in the file as written, because expanding
            // it is the work of the code under test.
            userDirs.replace("$ROOT", root.toUtf8());
            // In the last row the folder given is itself called user-dirs.dirs, so this puts a
            // file inside it, and the lookup meets a folder where it expects the list.
            TestEnv::WriteFile(place(c.userDirsFolder) + QStringLiteral("/user-dirs.dirs"),
                               userDirs);
        }

        const std::string desktop = win_utils::GetDesktopFolder();
        // In the row with escapes the second line of the file wins, \$ and \" lose their
        // backslashes, and the slash already at the end is not doubled.
        EXPECT_EQ(QString::fromStdString(desktop), place(c.expected));
        // Asking by id and asking by function must agree, and the check after it shows that
        // neither lookup created the folder.
        EXPECT_EQ(win_utils::GetSpecialFolder(win_utils::CSIDL_DESKTOPDIRECTORY_ID), desktop);
        EXPECT_FALSE(win_utils::DirectoryExists(desktop));

        ASSERT_TRUE(win_utils::EnsureFolder(desktop));
        EXPECT_TRUE(win_utils::DirectoryExists(desktop));
        EXPECT_TRUE(win_utils::EnsureFolder(desktop));  // already there
        const std::string link = desktop + "Kestrova" + win_utils::ShortcutExtension();
        EXPECT_NO_THROW(win_utils::CreateShortcut("/opt/kestrova/kestrova", link, "", "", ""));
        std::string target, arguments;
        EXPECT_TRUE(win_utils::ReadShortcut(link, target, arguments));
        EXPECT_EQ(target, "/opt/kestrova/kestrova");
    }
}

// A folder that cannot be made or takes no files: EnsureFolder answers false and the reason is
// the system's for the call that failed.
TEST(Folders, EnsureFolderRefusesWhatTakesNoFiles) {
    // A row may accept more than one code, because a locked folder can refuse with EACCES or with
    // EPERM, depending on how it is locked. The third row is a folder that exists: existing is not
    // enough, it must also take new files.
    const struct {
        const char* name;
        const char* blocked;  // relative to the row's folder: a file ("file:") or a locked folder
        const char* path;     // relative to the row's folder
        std::vector<int> codes;
    } cases[] = {
        {"a file in its place", "file:桌面", "桌面", {ENOTDIR}},
        {"below a file", "file:桌面", "桌面/子", {ENOTDIR}},
        {"a folder that takes no files", "桌面", "桌面", {EACCES, EPERM}},
        {"below a folder that takes no files", "桌面", "桌面/子", {EACCES, EPERM}},
        {"no path", nullptr, "", {ENOENT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = TestEnv::NewFolder(QStringLiteral("ensure"));
        // Declared inside the loop, so the lock goes at the end of its row and does not hinder the
        // next one.
        std::unique_ptr<write_failures::Unchangeable> lock;
        const QString blocked = c.blocked ? QString::fromUtf8(c.blocked) : QString();
        if (blocked.startsWith(QStringLiteral("file:"))) {
            // mid(5) cuts off the five characters of "file:" and leaves the name, here 桌面.
            TestEnv::WriteFile(dir + QLatin1Char('/') + blocked.mid(5), "not a folder");
        } else if (!blocked.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(dir + QLatin1Char('/') + blocked));
            lock = std::make_unique<write_failures::Unchangeable>(dir + QLatin1Char('/') + blocked);
            if (!lock->effective()) {
                std::printf("[ SKIPPED  ] %s: this process cannot lock a folder here\n", c.name);
                continue;
            }
        }
        // An empty path has to stay empty; joined to the row's folder it would name that folder,
        // which exists and takes files.
        const std::string path =
            *c.path ? S(dir + QLatin1Char('/') + QString::fromUtf8(c.path)) : std::string();
        // EDOM is in none of the rows' lists, so a refusal that leaves errno as it was cannot pass
        // for a reason.
        errno = EDOM;
        EXPECT_FALSE(win_utils::EnsureFolder(path));
        // Read directly after the call, before other library calls get a chance to change errno.
        const long code = win_utils::LastSystemErrorCode();
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), int(code)), c.codes.end())
            << code << " " << win_utils::SystemErrorText(code);
        EXPECT_EQ(win_utils::SystemErrorText(code), std::strerror(int(code)));
    }
}

// After a failed copy, replacement or INI write the reason is the system's code of the call
// that failed, whatever the clean-up after it did (removing the temporary copy, closing files,
// the retries' sleep), and its text names that reason. errno holds an unrelated code before
// each call, so a code left from nothing shows.
TEST(SeamErrors, TheReasonIsThatOfTheCallThatFailed) {
    using Run = std::function<bool(const QString& dir)>;
    // The row's folder does not exist yet when the table is built, so the names are kept relative
    // and the call is put off until the loop passes the folder in. The closure copies pointers,
    // which is enough for string literals.
    const auto copy = [](const char* from, const char* to, std::uint32_t limitMs = 0) -> Run {
        return [=](const QString& dir) {
            return win_utils::CopyFileWithWait(S(dir + QLatin1Char('/') + QString::fromUtf8(from)),
                                               S(dir + QLatin1Char('/') + QString::fromUtf8(to)),
                                               limitMs);
        };
    };
    const auto replace = [](const char* from, const char* to, std::uint32_t limitMs = 0) -> Run {
        return [=](const QString& dir) {
            return win_utils::ReplaceFileWithWait(
                S(dir + QLatin1Char('/') + QString::fromUtf8(from)),
                S(dir + QLatin1Char('/') + QString::fromUtf8(to)), limitMs);
        };
    };
    const auto ini = [](const char* file) -> Run {
        return [=](const QString& dir) {
            return win_utils::WriteIniString(S(dir + QLatin1Char('/') + QString::fromUtf8(file)),
                                             "Setup", "DataBase", "QVX_WH_ZB");
        };
    };
    // Hides the enum of the same name further up within this test, which needs no locked target.
    enum class Obstacle { None, FolderLocked, DiskFull };
    const struct {
        const char* name;
        Run run;
        std::vector<int> codes;  // the reasons the system may give
        // Has a default, so just the rows that need a locked folder or a full disk have to name an
        // obstacle.
        Obstacle obstacle = Obstacle::None;
    } cases[] = {
        {"copy: the source is missing", copy("missing.exe", "target/Kestrova.exe"), {ENOENT}},
        {"copy: the source is a folder", copy("源", "target/Kestrova.exe"), {EISDIR}},
        {"copy: a file onto itself", copy("Kestrova.exe", "./Kestrova.exe"), {EINVAL}},
        {"copy: a file where the target's folder should be",
         copy("Kestrova.exe", "plain file/Kestrova.exe"),
         {ENOTDIR}},
        {"copy: the target is a folder, after retrying", copy("Kestrova.exe", "源", 200), {EISDIR}},
        {"copy: the target's folder takes no files",
         copy("Kestrova.exe", "locked/Kestrova.exe"),
         {EACCES, EPERM},
         Obstacle::FolderLocked},
        {"copy: the disk fills up part-way",
         copy("Kestrova.exe", "target/Kestrova.exe"),
         {EFBIG, ENOSPC},
         Obstacle::DiskFull},
        {"replace: the completed file is missing",
         replace("gone.download", "Kestrova.exe"),
         {ENOENT}},
        {"replace: the target is a folder, after retrying",
         replace("Kestrova.exe.download", "源", 200),
         {EISDIR}},
        {"INI: the file's folder is missing", ini("no folder/WH.WJ"), {ENOENT}},
        {"INI: a folder in the file's place", ini("源"), {EISDIR}},
        {"INI: a file where its folder should be", ini("plain file/WH.WJ"), {ENOTDIR}},
    };
    const QByteArray program(300000, 'k');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = TestEnv::NewFolder(QStringLiteral("reason"));
        // The same files are made for every row, and the table's relative names refer to them: a
        // program, a completed download, a plain file where a folder is expected, and two folders.
        TestEnv::WriteFile(dir + QStringLiteral("/Kestrova.exe"), program);
        TestEnv::WriteFile(dir + QStringLiteral("/Kestrova.exe.download"), program);
        TestEnv::WriteFile(dir + QStringLiteral("/plain file"), "not a folder");
        // Holding a file matters: a rename can replace an empty folder only by another folder, and
        // with content inside, this one cannot be cleared away by a simple folder removal either.
        TestEnv::WriteFile(dir + QStringLiteral("/源/inside"), "a folder that is not empty");
        ASSERT_TRUE(QDir().mkpath(dir + QStringLiteral("/locked")));
        std::unique_ptr<write_failures::Unchangeable> lock;
        std::unique_ptr<write_failures::FileSizeLimit> limit;
        if (c.obstacle == Obstacle::FolderLocked) {
            lock = std::make_unique<write_failures::Unchangeable>(dir + QStringLiteral("/locked"));
            if (!lock->effective()) {
                std::printf("[ SKIPPED  ] %s: this process cannot lock a folder here\n", c.name);
                continue;
            }
        }
        if (c.obstacle == Obstacle::DiskFull) {
            // 300000 / 3 = 100000 bytes, so the copy fails in the middle and the helper has a
            // partial file to remove before it returns. The reason must survive that removal.
            limit = std::make_unique<write_failures::FileSizeLimit>(program.size() / 3);
            ASSERT_TRUE(limit->active());
        }
        // Set last, after the files and obstacles are in place, since preparing them makes system
        // calls that could change errno.
        errno = EDOM;
        const bool ok = c.run(dir);
        // Fetched before the limit and the lock are released, because releasing them makes system
        // calls of its own.
        const long code = win_utils::LastSystemErrorCode();
        limit.reset();
        lock.reset();
        EXPECT_FALSE(ok);
        EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), int(code)), c.codes.end())
            << code << " " << win_utils::SystemErrorText(code);
        EXPECT_EQ(win_utils::SystemErrorText(code), std::strerror(int(code)));
        // In the copy rows this file is mostly the source and in the first replace row the target;
        // elsewhere it is a bystander. A failed operation must leave it whole in each role, and
        // above all when it is copied onto itself.
        EXPECT_EQ(TestEnv::ReadFile(dir + QStringLiteral("/Kestrova.exe")), program);
    }
}

}  // namespace

TEST(WatchProcessById, RunningEarlierProcessesOnly) {
    // The process that started this one runs and started earlier: it is watched.
    const std::intptr_t parent = win_utils::WatchProcessById(std::uint32_t(getppid()));
    // 0 means that no watch was set up. Any other value is a handle that belongs to the caller,
    // who hands it back with ReleaseProcessWatch.
    ASSERT_NE(parent, 0);
    EXPECT_FALSE(win_utils::ProcessHasEnded(parent));
    win_utils::ReleaseProcessWatch(parent);
    // Not this process itself, no id, and no process started after this one (a reused id).
    EXPECT_EQ(win_utils::WatchProcessById(win_utils::CurrentProcessId()), 0);
    EXPECT_EQ(win_utils::WatchProcessById(0), 0);
    pid_t later = 0;
    // posix_spawn takes an array of char* that are not const, which a string literal cannot
    // initialise, so the words are held in arrays of their own.
    char sleepName[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleepName, seconds, nullptr};
    // posix_spawn returns the error number itself, so 0 means started and errno plays no part.
    ASSERT_EQ(posix_spawn(&later, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    // The child sleeps for 30 seconds and is certainly still running, so the refusal can come only
    // from its later start and not from its having ended.
    EXPECT_EQ(win_utils::WatchProcessById(std::uint32_t(later)), 0);
    // Killed so that it does not outlive the test, then waited for, since an ended child stays in
    // the process table until its parent collects it.
    kill(later, SIGKILL);
    waitpid(later, nullptr, 0);
}

TEST(InstanceMarks, AnotherRunningLauncherIsNoticed) {
    const QString folder = TestEnv::NewFolder(QStringLiteral("marks"));
    // Held before the first question, so that the false answer shows the own mark being left out
    // and not just an empty folder.
    HoldInstanceMark(folder);
    EXPECT_FALSE(AnotherInstanceRuns(folder));  // its own mark does not count
    // Another launcher holds a mark (a lock of its own on one of the files).
    const std::string other = (folder + QStringLiteral("/kestrova.running.5.lock")).toStdString();
    const std::intptr_t lock = win_utils::AcquireFileLock(other, 0);
    // 0 means the lock was not obtained. Stopping here keeps that from looking like a failure of
    // AnotherInstanceRuns below.
    ASSERT_NE(lock, 0);
    EXPECT_TRUE(AnotherInstanceRuns(folder));
    win_utils::ReleaseFileLock(lock);
    // Ended (the system drops its lock): its file stays and counts no more.
    EXPECT_FALSE(AnotherInstanceRuns(folder));
}
