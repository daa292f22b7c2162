/*
 * Checks the application's log file from the outside: tests seed a file, log through a logger
 * object or the shared one, then read the file back and compare lines or bytes. Lines are joined
 * by CRLF with no break at the end, so splitting on CRLF gives exactly one entry per line. The
 * cases cover line format, trimming to the length cap, files that cannot be read or written for a
 * while, and several writers on one file. Most tests build their own logger on a new path; the
 * upgrade flag and the shared logger are process-wide state.
 */
#include "app_globals.h"
#include "app_logger.h"
#include "test_env.h"
#include "write_failures.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <thread>

namespace {

const QString CRLF = QStringLiteral("\r\n");
// The leading star is optional because it appears just on lines logged during an upgrade. The dot
// does not match a line feed, so text holding two log lines fails to match as one.
const QRegularExpression LinePattern(
    QStringLiteral(R"(^\*?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(INFO|ERROR)\] .*$)"));

// Decoding replaces invalid UTF-8, so tests that need exact bytes compare TestEnv::ReadFile
// directly.
QString FileText(const QString& path) {
    return QString::fromUtf8(TestEnv::ReadFile(path));
}

// Gives the path alone and creates no log file, so a test can start from a missing one. The folder
// name is non-ASCII, which makes the tests cover such paths as well.
QString NewLogPath() {
    return TestEnv::NewFolder(QStringLiteral("日志")) + QStringLiteral("/kestrova.log");
}

// Sets the process-wide Upgrade option for one scope. The destructor puts back the whole saved
// copy, so other option changes made within the scope are undone too, and later tests see the
// earlier state.
class UpgradeMark {
public:
    explicit UpgradeMark(bool on) : saved_(AppOptions()) {
        TAppOptions o = saved_;
        o.Upgrade = on;
        SetAppOptions(o);
    }
    ~UpgradeMark() { SetAppOptions(saved_); }

private:
    TAppOptions saved_;
};

TEST(Logger, FirstLineOfAnEmptyOrMissingFileHasNoLineBreak) {
    for (bool existsEmpty : {false, true}) {
        SCOPED_TRACE(existsEmpty ? "empty file" : "missing file");
        const QString path = NewLogPath();
        if (existsEmpty) TestEnv::WriteFile(path, QByteArray());
        {
            TAppLogger log(path, 0);
            log.Info(QStringLiteral("第一行"));
        }
        // Read after the logger is destroyed, so text added by its destructor would break the
        // checks below.
        const QString text = FileText(path);
        EXPECT_FALSE(text.contains(CRLF));
        EXPECT_TRUE(text.endsWith(QStringLiteral(" [INFO] 第一行")));
        EXPECT_TRUE(LinePattern.match(text).hasMatch()) << text.toStdString();
    }
}

TEST(Logger, LinesAreCrLfSeparatedWithoutTrailingBreakAndTagged) {
    const QString path = NewLogPath();
    // The seed has no line break at its end, so the logger has to put one before its own first
    // line.
    TestEnv::WriteFile(path, "older line");
    TAppLogger log(path, 0);
    log.Info(QStringLiteral("a"));
    log.Error(QStringLiteral("复制临时文件到目标位置失败：%s"), {QStringLiteral("/x y")});
    log.Info(QStringLiteral("n=%d"), {42});
    const QStringList lines = FileText(path).split(CRLF);
    // One seeded line plus three logged ones; a trailing break would add a fifth, empty entry.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("older line"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [INFO] a")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" [ERROR] 复制临时文件到目标位置失败：/x y")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" [INFO] n=42")));
    EXPECT_FALSE(FileText(path).endsWith(CRLF));
}

TEST(Logger, UpgradeProcessMarksEveryLine) {
    const QString path = NewLogPath();
    TAppLogger log(path, 0);
    log.Info(QStringLiteral("normal"));
    {
        // The logger exists before the flag is set, so the star depends on the option at the time
        // of each line and not at construction.
        UpgradeMark mark(true);
        log.Info(QStringLiteral(">>>程序开始运行 %s"), {QStringLiteral("/tmp/k")});
        log.Error(QStringLiteral("bad"));
    }
    const QStringList lines = FileText(path).split(CRLF);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_FALSE(lines[0].startsWith(QLatin1Char('*')));
    EXPECT_TRUE(lines[1].startsWith(QLatin1Char('*')));
    EXPECT_TRUE(lines[2].startsWith(QLatin1Char('*')));
    for (const auto& l : lines) EXPECT_TRUE(LinePattern.match(l).hasMatch()) << l.toStdString();
}

struct TrimCase {
    const char* name;
    QString text;
    QString expected;
};

TEST(Logger, TrimKeepsWholeLinesOrTheLastUnits) {
    const int cap = TAppLogger::MaxLength;
    // Sized so that one line decides the case: "old line" and its break are 10 units, fill is cap
    // - 10 and the break with "new" is 5, in all cap + 5. Dropping the first line leaves cap - 5.
    const QString fill(cap - 10, QLatin1Char('x'));
    // Whole lines go first, even a long one: with a line of cap units followed by "q", only "q"
    // fits. Once no break is left, the last cap units are kept, so "a" and its break go first and
    // then 3 of the cap + 3 letters.
    const TrimCase cases[] = {
        {"fits", QStringLiteral("a\r\nb"), QStringLiteral("a\r\nb")},
        {"exactly the cap", QString(cap, QLatin1Char('y')), QString(cap, QLatin1Char('y'))},
        {"oldest line dropped", QStringLiteral("old line\r\n") + fill + QStringLiteral("\r\nnew"),
         fill + QStringLiteral("\r\nnew")},
        {"several lines dropped",
         QStringLiteral("1\r\n2\r\n3\r\n") + QString(cap, QLatin1Char('z')) +
             QStringLiteral("\r\nq"),
         QStringLiteral("q")},
        {"no line break", QString(cap + 5, QLatin1Char('a')) + QStringLiteral("bcdef"),
         QString(cap - 5, QLatin1Char('a')) + QStringLiteral("bcdef")},
        {"breaks run out", QStringLiteral("a\r\n") + QString(cap + 3, QLatin1Char('w')),
         QString(cap, QLatin1Char('w'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString t = c.text;
        TAppLogger::Trim(t);
        EXPECT_LE(t.size(), cap);
        EXPECT_EQ(t, c.expected);
    }
}

TEST(Logger, FileAtTheCapDropsOldestLinesAndStartsAtALine) {
    const QString path = NewLogPath();
    QString seed;
    int n = 0;
    while (seed.size() < TAppLogger::MaxLength - 20) {
        if (!seed.isEmpty()) seed += CRLF;
        seed += QStringLiteral("旧行 %1 ").arg(n++) + QString(40, QLatin1Char('.'));
    }
    TestEnv::WriteFile(path, seed.toUtf8());
    TAppLogger log(path, 0);
    log.Info(QStringLiteral("最新的一行"));
    const QString text = FileText(path);
    EXPECT_LE(text.size(), TAppLogger::MaxLength);
    EXPECT_TRUE(text.startsWith(QStringLiteral("旧行 ")));
    EXPECT_FALSE(text.startsWith(QStringLiteral("旧行 0 ")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("最新的一行")));
}

// A log far larger than the cap (written by something else, or grown by an old build) is
// read from its tail; the result must equal trimming the whole text.
TEST(Logger, EnormousFileGivesTheSameTextAsTrimmingTheWhole) {
    const QString path = NewLogPath();
    // A fixed seed repeats the same text on every run. The characters picked take one, two or
    // three bytes in UTF-8 but one unit in a QString, so a byte position in the file does not tell
    // the position in the text.
    QRandomGenerator rng(7);
    QString whole;
    while (whole.size() < 3 * TAppLogger::MaxLength) {
        if (!whole.isEmpty()) whole += CRLF;
        const int len = int(rng.bounded(1, 300));
        for (int i = 0; i < len; ++i) {
            const int pick = int(rng.bounded(4));
            whole += pick == 0   ? QChar(0x4ED3)
                     : pick == 1 ? QChar(QLatin1Char('a' + i % 26))
                     : pick == 2 ? QChar(0x00E9)
                                 : QChar(QLatin1Char(' '));
        }
    }
    TestEnv::WriteFile(path, whole.toUtf8());
    TAppLogger log(path, 0);
    log.Info(QStringLiteral("tail"));
    const QString written = FileText(path);
    // The time stamp cannot be known beforehand, so the new line is taken from the file and added
    // to the expected text before trimming.
    const QString lastLine = written.mid(written.lastIndexOf(CRLF) + 2);
    QString expected = whole + CRLF + lastLine;
    TAppLogger::Trim(expected);
    EXPECT_EQ(written, expected);
}

// The file is written from UTF-8 kept in step with the text; a cut through a character of two
// code units must still give exactly the bytes of the trimmed text.
TEST(Logger, OverlongLineWithoutBreaksIsCutToTheLastUnits) {
    for (const QString& lead : {QString(), QStringLiteral("x")}) {
        SCOPED_TRACE(lead.isEmpty() ? "cut between characters" : "cut inside a character");
        const QString path = NewLogPath();
        TAppLogger log(path, 0);
        QString message = lead;
        // Each of these characters is two UTF-16 units and four UTF-8 bytes, so the message has at
        // least 400000 units, which must exceed MaxLength for the size check below to hold.
        for (int i = 0; i < 200000; ++i) message += QStringLiteral("😀");
        log.Info(message);
        const QString text = log.content();
        EXPECT_EQ(text.size(), TAppLogger::MaxLength);
        // Holds only if the time stamp and tag were cut off along with the start of the message.
        EXPECT_TRUE(message.endsWith(text));
        EXPECT_EQ(TestEnv::ReadFile(path), text.toUtf8());
    }
}

TEST(Logger, GarbageInTheFileDoesNotStopLogging) {
    const QString path = NewLogPath();
    QByteArray garbage;
    // The bytes differ from run to run, so the test looks just at the end of the file.
    for (int i = 0; i < 4096; ++i) garbage += char(QRandomGenerator::global()->bounded(256));
    TestEnv::WriteFile(path, garbage);
    TAppLogger log(path, 0);
    log.Info(QStringLiteral("after garbage"));
    EXPECT_TRUE(FileText(path).endsWith(QStringLiteral(" [INFO] after garbage")));
}

TEST(Logger, LinesWaitWhileTheFileCannotBeReadAndFollowLater) {
    const QString path = NewLogPath();
    // A folder where the file should be: it exists but cannot be read as a file.
    ASSERT_TRUE(QDir().mkpath(path));
    TAppLogger log(path, 0);
    EXPECT_FALSE(log.loaded());
    log.Info(QStringLiteral("one"));
    log.Error(QStringLiteral("two"));
    EXPECT_TRUE(log.pending().contains(QStringLiteral("one")));
    // Two waiting lines are joined by a single break, as they would be in the file.
    EXPECT_EQ(log.pending().count(CRLF), 1);

    ASSERT_TRUE(QDir(path).removeRecursively());
    TestEnv::WriteFile(path, "already there");
    // This call brings the retry: the waiting lines go in first, after the text already in the
    // file, and then its own line.
    log.Info(QStringLiteral("three"));
    const QStringList lines = FileText(path).split(CRLF);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("already there"));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("[INFO] one")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("[ERROR] two")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("[INFO] three")));
    EXPECT_TRUE(log.pending().isEmpty());
}

// Two copies of the program (the two processes of an upgrade) share one file: neither may
// write over the other's lines.
TEST(Logger, TwoWritersOfOneFileKeepEachOthersLines) {
    const QString path = NewLogPath();
    // Both loggers are built before any line is written, so neither can rely on what it knew at
    // construction; each has to take in the other's lines before it writes.
    TAppLogger first(path, 0);
    TAppLogger second(path, 0);
    first.Info(QStringLiteral("a1"));
    second.Info(QStringLiteral("b1"));
    first.Info(QStringLiteral("a2"));
    second.Info(QStringLiteral("b2"));
    QStringList tails;
    for (const QString& l : FileText(path).split(CRLF))
        tails << l.section(QStringLiteral("[INFO] "), 1);
    EXPECT_EQ(tails, QStringList({"a1", "b1", "a2", "b2"}));
}

// Cuts each line after its first "] ", which drops the time and either tag but keeps later
// brackets in the message. A line without that mark gives an empty string.
QStringList Messages(const QString& path) {
    QStringList tails;
    for (const QString& l : FileText(path).split(CRLF)) tails << l.section(QStringLiteral("] "), 1);
    return tails;
}

// A write of the log that fails part-way (the disk is full) must not cost the history: the
// file keeps every earlier line, and the line that could not be written follows with the
// next one, also when another copy of the program wrote the file in between.
TEST(Logger, FailedWriteKeepsEveryEarlierLine) {
    for (const bool otherWriterBetween : {false, true}) {
        SCOPED_TRACE(otherWriterBetween ? "another copy writes in between" : "one writer");
        const QString path = NewLogPath();
        QStringList history;
        QString seed;
        // With its prefix and break a line has at most 100 units, so the seed stays under 40000.
        // It must fit below the cap with the added lines, because the test expects the full
        // history back.
        for (int i = 0; i < 400; ++i) {
            history << QStringLiteral("旧行 %1 ").arg(i) + QString(60, QLatin1Char('.'));
            seed += (i ? CRLF : QString()) + QStringLiteral("2024-01-01 00:00:00.000 [INFO] ") +
                    history.last();
        }
        TestEnv::WriteFile(path, seed.toUtf8());
        const QByteArray before = TestEnv::ReadFile(path);
        TAppLogger log(path, 0);
        {
            // Half the size of the existing file, so writing the full log again cannot complete
            // while this object is in scope.
            write_failures::FileSizeLimit full(before.size() / 2);
            ASSERT_TRUE(full.active());
            log.Info(QStringLiteral("写入失败的一行"));
        }
        EXPECT_EQ(TestEnv::ReadFile(path), before);
        QStringList expected = history;
        if (otherWriterBetween) {
            TAppLogger other(path, 0);
            other.Info(QStringLiteral("另一个进程"));
            expected << QStringLiteral("另一个进程");
        }
        // The kept line is written now, not at its original place, so it comes after the other
        // logger's line and before this one.
        log.Info(QStringLiteral("之后的一行"));
        expected << QStringLiteral("写入失败的一行") << QStringLiteral("之后的一行");
        EXPECT_EQ(Messages(path), expected);
        // Hidden files are listed as well, so a temporary file left by the failed write would show
        // up. The default order is by name, which makes the comparison stable.
        const QStringList left =
            QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left, QStringList(
                            {QStringLiteral("kestrova.log"), QStringLiteral("kestrova.log.lock")}));
    }
}

TEST(Logger, TwoThreadsWriteCompleteLines) {
    const QString path = NewLogPath();
    TAppLogger log(path, 0);
    constexpr int perThread = 300;
    auto writer = [&log](const QString& who) {
        for (int i = 0; i < perThread; ++i) log.Info(QStringLiteral("%s line %d"), {who, i});
    };
    std::thread a(writer, QStringLiteral("A"));
    std::thread b(writer, QStringLiteral("B"));
    // Both joins must come before the file is read and before log, captured by reference, goes out
    // of scope.
    a.join();
    b.join();
    const QStringList lines = FileText(path).split(CRLF);
    ASSERT_EQ(lines.size(), 2 * perThread);
    // The threads may interleave in any way, but the lines of each one must appear in its own
    // order, counting up from 0. The final counts then show that none is lost.
    int nextA = 0, nextB = 0;
    for (const auto& l : lines) {
        ASSERT_TRUE(LinePattern.match(l).hasMatch()) << l.toStdString();
        const QString tail = l.section(QStringLiteral("[INFO] "), 1);
        if (tail.startsWith(QLatin1Char('A')))
            EXPECT_EQ(tail, QStringLiteral("A line %1").arg(nextA++));
        else
            EXPECT_EQ(tail, QStringLiteral("B line %1").arg(nextB++));
    }
    EXPECT_EQ(nextA, perThread);
    EXPECT_EQ(nextB, perThread);
}

// Uses the process-wide logger. ShutdownLogger adds the end line, and the next call to Logger()
// must go on in the same file, leaving the end line second to last.
TEST(Logger, DefaultLogIsNamedAfterTheExecutableAndComesBackAfterTheEndLine) {
    Logger().Info(QStringLiteral("before end"));
    const QString path = Logger().fileName();
    EXPECT_EQ(path, AppDataFolder() + QStringLiteral("unit_shell.log"));
    ShutdownLogger();
    Logger().Info(QStringLiteral("after end"));
    const QStringList lines = FileText(path).split(CRLF);
    // A lower bound, since the shared log may already hold lines from elsewhere; it also keeps the
    // index below in range.
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[lines.size() - 2].contains(QStringLiteral("<<<程序结束运行 ")));
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("after end")));
}

}  // namespace
