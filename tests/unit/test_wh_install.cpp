// The installation steps after the unpacking, with real files, real batch runs through the
// command interpreter and the registry stand-in of the platform seam.
#include "app_error.h"
#include "test_env.h"
#include "wh_package.h"
#include "win_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Turns a raised EAppError into its message and a normal return into an empty string, so rows can
// state success as QString(). Other exception types pass through and fail the test.
QString ErrorOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const EAppError& e) {
        return e.message();
    }
    return QString();
}

// Sets an environment value for one scope.
class ScopedEnv {
public:
    // The old state is read before the new value is set. had_ keeps "set but empty" apart from
    // "not set", so that the destructor can restore either.
    ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
        had_ = qEnvironmentVariableIsSet(name);
        old_ = qgetenv(name);
        qputenv(name, value);
    }
    // Runs also when an ASSERT leaves the test early, so the value does not leak into later tests
    // of the process.
    ~ScopedEnv() {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }

private:
    // Only the pointer is kept, and the destructor uses it again: the name must outlive the
    // object, as the string literals passed here do.
    const char* name_;
    bool had_ = false;
    QByteArray old_;
};

}  // namespace

// ---- controls ------------------------------------------------------------------------

const char* const kFailed =
    "注册控件失败：注册控件的批处理文件没有成功运行，请以管理员身份运行本软件后重新安装";
// Expected when the elevation itself was refused. kFailed stands for a batch file that ran without
// success or is missing.
const char* const kDeclined =
    "需要管理员批准才能注册控件：请在弹出的“用户帐户控制”窗口中选择“是”，"
    "或请管理员在这台电脑上运行本软件完成安装";

// The batch is first run plainly, and exit code 0 ends the matter. Any other code leads to a
// second run through the elevation command, whose result decides. In the second row the codes are
// 1 and then 0, so there is no error and the log holds "plain" and "elevated".
TEST(RunControlRegistration, PlainRunThenElevatedRun) {
    // The batch file logs each run; the elevation command marks its run, and the batch ends
    // with the exit code its row asks for in each kind of run.
    struct Row {
        const char* label;
        int plainExit;
        int elevatedExit;
        QString error;
        // The expected log lines in order; they show not only the outcome but whether a second run
        // took place at all.
        QStringList runs;
    };
    // In the first row the elevated code plays no part, and the single "plain" proves that a
    // successful run is not repeated.
    const Row rows[] = {
        {"plain run succeeds", 0, 0, QString(), {QStringLiteral("plain")}},
        {"elevated run succeeds",
         1,
         0,
         QString(),
         {QStringLiteral("plain"), QStringLiteral("elevated")}},
        {"both fail", 1, 2, Q(kFailed), {QStringLiteral("plain"), QStringLiteral("elevated")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A user folder with the characters the command interpreter treats specially.
        const QString data = TestEnv::NewFolder(QStringLiteral("R&D (x) 'q'"));
        const QString batch = WhControlsBatchPath(data);
        EXPECT_TRUE(batch.endsWith(Q("仓库软件/ocx_dll_5/_regAll.bat")));
        // The batch locates this log through its own path, $0, so the log does not depend on the
        // working folder; that is checked separately further down.
        const QString log = QFileInfo(batch).path() + QStringLiteral("/runs.txt");
        // The text is shell script despite the .bat name, because a shell runs it here.
        // QString::arg fills the lowest placeholder first, so the plain code goes to %1 although
        // %2 comes earlier in the text.
        TestEnv::WriteFile(
            batch, QStringLiteral("if [ -n \"$KESTROVA_TEST_ELEVATED\" ]; then\n"
                                  "  echo elevated >> \"$(dirname \"$0\")/runs.txt\"; exit %2\n"
                                  "fi\n"
                                  "echo plain >> \"$(dirname \"$0\")/runs.txt\"; exit %1\n")
                       .arg(row.plainExit)
                       .arg(row.elevatedExit)
                       .toUtf8());
        // Put in front of the run, env sets the marker for that one process and its children, so
        // the plain run does not see it.
        ScopedEnv elevate("KESTROVA_ELEVATE", "env KESTROVA_TEST_ELEVATED=1");
        EXPECT_EQ(ErrorOf([&] { RunControlRegistration(batch); }), row.error);
        // Each echo ends its line with a line feed, so splitting leaves an empty last part that
        // has to be dropped.
        EXPECT_EQ(
            QString::fromUtf8(TestEnv::ReadFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
            row.runs);
    }
}

TEST(RunControlRegistration, MissingBatchFileFails) {
    ScopedEnv elevate("KESTROVA_ELEVATE", "env KESTROVA_TEST_ELEVATED=1");
    const QString batch = WhControlsBatchPath(TestEnv::NewFolder(QStringLiteral("empty")));
    // There is nothing to run either way, and the user gets the general message, not the one about
    // a refused approval.
    EXPECT_EQ(ErrorOf([&] { RunControlRegistration(batch); }), Q(kFailed));
}

TEST(RunControlRegistration, ARefusedElevationIsToldAndTheBatchRunsInItsOwnFolder) {
    // pkexec ends with 126 when its dialog is dismissed, 127 when the user may not.
    struct Row {
        const char* label;
        const char* elevate;
        QString error;
    };
    // In the first two rows the command ends at once with its code: sh -c runs only the quoted
    // text and takes further words as parameters, so the batch is not run a second time. In the
    // third row it does run again and ends with 1, an ordinary failure.
    const Row rows[] = {
        {"dismissed", "sh -c \"exit 126\"", Q(kDeclined)},
        {"not authorized", "sh -c \"exit 127\"", Q(kDeclined)},
        {"the elevated run fails", "env KESTROVA_TEST_ELEVATED=1", Q(kFailed)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const QString data = TestEnv::NewFolder(QStringLiteral("R&D (x) 'q'"));
        const QString batch = WhControlsBatchPath(data);
        // The plain run fails and writes where it ran, relative to its working folder.
        TestEnv::WriteFile(batch, "pwd > where.txt; exit 1\n");
        ScopedEnv elevate("KESTROVA_ELEVATE", row.elevate);
        EXPECT_EQ(ErrorOf([&] { RunControlRegistration(batch); }), row.error);
        // The inner QFileInfo gives the batch's folder, the outer one resolves links in it, since
        // the shell may print the real path of a folder reached through a link. trimmed() drops
        // the line feed that pwd adds.
        EXPECT_EQ(QString::fromUtf8(
                      TestEnv::ReadFile(QFileInfo(batch).path() + QStringLiteral("/where.txt")))
                      .trimmed(),
                  QFileInfo(QFileInfo(batch).path()).canonicalFilePath());
    }
}

// The folder holds &, parentheses and a $ that an unquoted shell command would act on, and the
// file name has a blank. The code 7 shows that the exact exit code comes back, not just success or
// failure.
TEST(RunBatchFile, ReturnsTheExitCodeInAFolderWithSpecialCharacters) {
    const QString folder = TestEnv::NewFolder(QStringLiteral("a&b (c) $d"));
    for (int code : {0, 1, 7}) {
        SCOPED_TRACE(code);
        const QString batch = folder + QStringLiteral("/run %1.bat").arg(code);
        TestEnv::WriteFile(batch, QStringLiteral("exit %1\n").arg(code).toUtf8());
        EXPECT_EQ(win_utils::RunBatchFile(batch.toStdString()), code);
    }
}

// ---- fonts ---------------------------------------------------------------------------

TEST(IsFontFile, ThreeExtensionsInAnyCase) {
    // The extension is expected with its dot and must match as a whole: "ttf" lacks the dot,
    // ".ttf2" is too long and ".tt" too short.
    const std::pair<const char*, bool> rows[] = {{".ttf", true}, {".TTF", true},   {".Ttc", true},
                                                 {".otf", true}, {".fon", false},  {"ttf", false},
                                                 {"", false},    {".ttf2", false}, {".tt", false}};
    for (const auto& [extension, expected] : rows) {
        SCOPED_TRACE(extension);
        EXPECT_EQ(IsFontFile(QString::fromUtf8(extension)), expected);
    }
}

// For each version the package holds three fonts and one text file, and the step is judged by the
// fonts folder, the registry values and the number of announcements. Only version 5 may change
// anything; 6 and 10 must leave both places untouched and announce nothing.
TEST(InstallWhFonts, OnlyOnMajorVersionFive) {
    const QString fontsFolder = QString::fromStdString(win_utils::SystemFontsFolder());
    const char* const names[] = {"微软雅黑 & Microsoft Yahei UI (TrueType)",
                                 "微软雅黑 Bold & Microsoft Yahei UI Bold (TrueType)",
                                 "微软雅黑 Light & Microsoft YaHei UI Light (TrueType)"};
    // Runs parallel to names: the value stored under names[i] must be values[i], a bare file name.
    // Only msyh.ttc is in the package below, yet all three values are expected, so they do not
    // depend on which files were copied.
    const char* const values[] = {"msyh.ttc", "msyhbd.ttc", "msyhl.ttc"};
    struct Row {
        const char* version;
        bool installs;
    };
    for (const Row& row : {Row{"10", false}, Row{"6", false}, Row{"5", true}}) {
        SCOPED_TRACE(row.version);
        // The fonts folder and the registry file outlast a row and a test. Both are cleared first,
        // or entries left from an earlier install would make the rows that install nothing fail.
        QDir(fontsFolder).removeRecursively();
        QFile::remove(QString::fromStdString(win_utils::GetLocalAppDataFolder()) +
                      QStringLiteral("Brovantic/registry/HKLM-Fonts.ini"));
        const QString data = TestEnv::NewFolder(QStringLiteral("data"));
        const QString source = data + Q("/仓库软件/Fonts/");
        TestEnv::WriteFile(source + QStringLiteral("msyh.ttc"), "font one");
        // Found in a subfolder and with its extension in capitals, this font still has to land
        // directly in the fonts folder, without "sub".
        TestEnv::WriteFile(source + QStringLiteral("sub/EXTRA.TTF"), "font two");
        TestEnv::WriteFile(source + QStringLiteral("readme.txt"), "not a font");
        // Already in place: neither copied nor added, but still announced.
        TestEnv::WriteFile(fontsFolder + QStringLiteral("present.otf"), "kept");
        TestEnv::WriteFile(source + QStringLiteral("present.otf"), "package copy");
        ScopedEnv version("KESTROVA_OS_MAJOR", row.version);
        int announced = 0;
        ASSERT_EQ(ErrorOf([&] { InstallWhFonts(data, [&] { ++announced; }); }), QString());
        EXPECT_EQ(QFileInfo::exists(fontsFolder + QStringLiteral("msyh.ttc")), row.installs);
        EXPECT_EQ(QFileInfo::exists(fontsFolder + QStringLiteral("EXTRA.TTF")), row.installs);
        EXPECT_FALSE(QFileInfo::exists(fontsFolder + QStringLiteral("readme.txt")));
        // "kept" must survive in all rows; "package copy" would mean that an installed font had
        // been overwritten.
        EXPECT_EQ(TestEnv::ReadFile(fontsFolder + QStringLiteral("present.otf")),
                  QByteArray("kept"));
        // The three are msyh.ttc, EXTRA.TTF and present.otf; readme.txt is no font and is not
        // counted.
        EXPECT_EQ(announced, row.installs ? 3 : 0);
        for (int i = 0; i < 3; ++i) {
            std::string value;
            EXPECT_EQ(win_utils::ReadFontRegistryValue(names[i], value), row.installs) << names[i];
            if (row.installs) {
                EXPECT_EQ(value, values[i]);
            }
        }
    }
}

TEST(InstallWhFonts, AFontThatCannotBeAddedStopsTheStep) {
    const QString fontsFolder = QString::fromStdString(win_utils::SystemFontsFolder());
    // A font already in place is not added again, so a broken.ttf left there would hide the
    // refusal.
    QDir(fontsFolder).removeRecursively();
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    // The stand-in refuses an empty font file, as the system refuses a broken one.
    TestEnv::WriteFile(data + Q("/仓库软件/Fonts/broken.ttf"), QByteArray());
    ScopedEnv version("KESTROVA_OS_MAJOR", "5");
    // No progress callback is given, which the step has to accept. The message names the file
    // without its folder.
    EXPECT_EQ(ErrorOf([&] { InstallWhFonts(data, nullptr); }), Q("安装字体文件[broken.ttf]失败"));
}

// ---- common files --------------------------------------------------------------------

TEST(CopyWhProgramFiles, CopiesEveryCommonFileWithProgress) {
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    const QString common = data + Q("/仓库软件/公共文件/");
    TestEnv::WriteFile(common + QStringLiteral("TORMELI.exe"), "exe");
    TestEnv::WriteFile(common + Q("报表/模板.xls"), "template");
    TestEnv::WriteFile(common + QStringLiteral("a.dll"), "dll");
    const QString client = data + Q("/仓库软件/总部仓库/");
    TestEnv::WriteFile(client + QStringLiteral("WH.WJ"), "[Setup]\r\n");
    // The client folder starts with an older a.dll, which must be replaced, and with its own
    // WH.WJ, which the common files do not contain and which must stay.
    TestEnv::WriteFile(client + QStringLiteral("a.dll"), "old dll");
    std::vector<std::pair<QString, int>> progress;
    EXPECT_TRUE(CopyWhProgramFiles(data, Q("总部仓库"),
                                   [&](const QString& f, int p) { progress.emplace_back(f, p); }));
    EXPECT_EQ(TestEnv::ReadFile(client + QStringLiteral("TORMELI.exe")), QByteArray("exe"));
    EXPECT_EQ(TestEnv::ReadFile(client + Q("报表/模板.xls")), QByteArray("template"));
    EXPECT_EQ(TestEnv::ReadFile(client + QStringLiteral("a.dll")), QByteArray("dll"));
    EXPECT_EQ(TestEnv::ReadFile(client + QStringLiteral("WH.WJ")), QByteArray("[Setup]\r\n"));
    // The text arrives as an unfilled format with the number beside it, so formatting is left to
    // the receiver. By the printf rules "%.d" prints no digits for 0, while 33 prints as usual.
    const QString text = Q("正在复制文件：%.d%%");
    // One call comes before the first file and one after each, with the share cut to a whole
    // number: 1 of 3 gives 33, 2 of 3 gives 66.
    const std::vector<std::pair<QString, int>> expected = {
        {text, 0}, {text, 33}, {text, 66}, {text, 100}};
    EXPECT_EQ(progress, expected);
}

TEST(CopyWhProgramFiles, EmptyCommonFolderShowsZeroAndSucceeds) {
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    QDir().mkpath(data + Q("/仓库软件/公共文件"));
    std::vector<int> progress;
    EXPECT_TRUE(CopyWhProgramFiles(data, Q("义乌仓库"),
                                   [&](const QString&, int p) { progress.push_back(p); }));
    // Calls after the first belong to copied files, so with no file there is no 100, and the
    // result is still true.
    EXPECT_EQ(progress, std::vector<int>{0});
}

TEST(CopyWhProgramFiles, FailedCopyNamesTheTargetAndTheSystemsReason) {
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    TestEnv::WriteFile(data + Q("/仓库软件/公共文件/sub/a.dll"), "dll");
    // A file where the client's folder "sub" must go.
    TestEnv::WriteFile(data + Q("/仓库软件/苏州仓库/sub"), "in the way");
    const QString error = ErrorOf([&] { CopyWhProgramFiles(data, Q("苏州仓库"), nullptr); });
    const QString target = QDir::toNativeSeparators(data + Q("/仓库软件/苏州仓库/sub/a.dll"));
    EXPECT_TRUE(error.startsWith(Q("复制程序文件[") + target + Q("]出错：")))
        << error.toStdString();
    // The reason is the system's own text, so only its presence is checked: the message must be
    // longer than its fixed part.
    EXPECT_GT(error.size(), (Q("复制程序文件[") + target + Q("]出错：")).size());
}

TEST(CopyWhProgramFiles, UnusableWarehouseNameCopiesNothing) {
    const QString data = TestEnv::NewFolder(QStringLiteral("data"));
    TestEnv::WriteFile(data + Q("/仓库软件/公共文件/TORMELI.exe"), "exe");
    // 仓库软件/.. is the data folder itself, so this name would lead out of the folder meant for
    // clients.
    EXPECT_EQ(ErrorOf([&] { CopyWhProgramFiles(data, QStringLiteral(".."), nullptr); }),
              Q("仓库名称不能用作文件夹名：.."));
    EXPECT_EQ(QDir(data + Q("/仓库软件")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({Q("公共文件")}));
}
