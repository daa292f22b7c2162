/*
 * Checks how command-line arguments become option values, how the data folder path is formed, and
 * what the delete step does to real files. The option tests walk tables of arguments and expected
 * fields. The delete test runs once per entry of kDeleteCases: the entry prepares files in a new
 * folder, returns the path to delete and may name a path that must survive. The outcome is then
 * judged twice, on disk and in the text the step adds to the log, which is read before and after
 * the call.
 */
#include "app_entry.h"
#include "app_globals.h"
#include "app_logger.h"
#include "test_env.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

namespace {

// Each row states the whole expected result, so an argument that also sets an unrelated option
// fails its row.
struct OptionCase {
    const char* name;
    QStringList args;
    bool upgrade;
    // Needed beside deletePath because QString compares null and empty as equal: "--delete=" and
    // no delete option at all differ only in this flag.
    bool hasDelete;
    QString deletePath;
    bool adm;
};

TEST(Options, ParsingRules) {
    const OptionCase cases[] = {
        {"none", {}, false, false, {}, false},
        {"upgrade", {"--upgrade"}, true, false, {}, false},
        {"delete with path", {"--delete=/tmp/a b/k"}, false, true, "/tmp/a b/k", false},
        {"value after the first equals", {"--delete=/x=y/z"}, false, true, "/x=y/z", false},
        {"empty delete", {"--delete="}, false, true, "", false},
        {"last delete wins", {"--delete=/a", "--delete=/b"}, false, true, "/b", false},
        {"upgrade and delete both parsed", {"--delete=/a", "--upgrade"}, true, true, "/a", false},
        {"adm", {"--adm"}, false, false, {}, true},
        {"names are case-sensitive", {"--UPGRADE", "--Adm"}, false, false, {}, false},
        {"unknown and single-dash ignored",
         {"-upgrade", "--frobnicate=1", "plain"},
         false,
         false,
         {},
         false},
        {"non-ascii path",
         {QStringLiteral("--delete=/tmp/升级 临时/kestrova")},
         false,
         true,
         QStringLiteral("/tmp/升级 临时/kestrova"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TAppOptions o = ParseAppOptions(c.args);
        EXPECT_EQ(o.Upgrade, c.upgrade);
        EXPECT_EQ(o.HasDelete, c.hasDelete);
        EXPECT_EQ(o.DeletePath, c.deletePath);
        EXPECT_EQ(o.Adm, c.adm);
    }
}

TEST(AppOptions, ParentIsTheStartingLaunchersProcessId) {
    const struct {
        const char* name;
        QStringList args;
        // 0 stands for both an absent and an unusable value. "12ab" must give 0 and not 12, so a
        // leading number is not enough.
        std::uint32_t parent;
    } cases[] = {
        {"absent (an older launcher)", {"--upgrade"}, 0},
        {"a process id", {"--upgrade", "--parent=4242"}, 4242},
        {"not a number", {"--parent=12ab"}, 0},
        {"negative", {"--parent=-5"}, 0},
        {"empty", {"--parent="}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseAppOptions(c.args).Parent, c.parent);
    }
}

TEST(Paths, DataFolderFollowsXdgAndEndsWithSeparator) {
    const QString folder = AppDataFolder();
    // The expected text is built from the environment at run time, so the test needs XDG_DATA_HOME
    // to be set to the value AppDataFolder works from.
    EXPECT_EQ(folder,
              qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Brovantic/Kestrova/"));
    // Exactly one separator joins the parts, whether both sides bring one or neither does.
    EXPECT_EQ(JoinPath(QStringLiteral("/a/"), QStringLiteral("/b")), QStringLiteral("/a/b"));
    EXPECT_EQ(JoinPath(QStringLiteral("/a"), QStringLiteral("b")), QStringLiteral("/a/b"));
}

// The delete step of a freshly installed version, on real files: only an existing file
// that is not the running executable goes; everything else is refused with an error line
// and the start goes on.
struct DeleteCase {
    const char* name;
    // Makes the value of --delete= in `folder`; `kept` is what must still exist afterwards
    // (empty: nothing to check).
    std::function<QString(const QString& folder, QString& kept)> make;
    // True expects the path gone and no refusal logged; false expects a logged refusal and a
    // non-empty reason from DeleteRefusal.
    bool deleted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DeleteCase; otherwise failures would print the raw bytes of the struct.
void PrintTo(const DeleteCase& c, std::ostream* os) {
    *os << c.name;
}

class DeleteStep : public ::testing::TestWithParam<DeleteCase> {};

QString Self() {
    return QDir::fromNativeSeparators(ExeFullPath());
}

TEST_P(DeleteStep, DeletesOnlyAFileThatIsNotTheRunningProgram) {
    const DeleteCase& c = GetParam();
    const QString folder = TestEnv::NewFolder(QStringLiteral("delete"));
    QString kept;
    const QString path = c.make(folder, kept);
    // The log may already hold lines from earlier cases, so only what follows this snapshot counts
    // for the current one.
    const QString before = Logger().content();
    RunDeleteStep(path);
    QString added = Logger().content();
    // Cutting off the old text by its length is only meaningful if the log grew at its end, hence
    // the hard stop.
    ASSERT_TRUE(added.startsWith(before));
    added = added.mid(before.size());
    // This line is expected for refused paths too, the empty one included.
    EXPECT_TRUE(added.contains(QStringLiteral(" [INFO] 准备删除升级临时文件：") + path))
        << added.toStdString();
    // The opening bracket right after the path makes the match cover the whole path: a refusal of
    // "/a/link2" would not pass for one of "/a/link".
    const QString refusal =
        QStringLiteral(" [ERROR] 拒绝删除升级临时文件：") + path + QStringLiteral("（");
    if (c.deleted) {
        EXPECT_FALSE(added.contains(refusal)) << added.toStdString();
        // exists() follows links and reports false for a dangling one, so isSymLink() is needed to
        // notice a link that was left behind.
        EXPECT_FALSE(QFileInfo(path).exists() || QFileInfo(path).isSymLink());
    } else {
        EXPECT_TRUE(added.contains(refusal)) << added.toStdString();
        EXPECT_TRUE(DeleteRefusal(path).size() > 0);
    }
    if (!kept.isEmpty()) {
        // Follows links as well, so when kept is a link this proves that both the link and what it
        // points to are still there.
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(Self()));
}

QString MakeFile(const QString& path) {
    TestEnv::WriteFile(path, "temporary copy");
    return path;
}

const DeleteCase kDeleteCases[] = {
    {"EmptyValue", [](const QString&, QString&) { return QString(); }, false},
    {"MissingPath", [](const QString& f, QString&) { return f + QStringLiteral("/不存在"); },
     false},
    {"Folder",
     [](const QString& f, QString& kept) {
         kept = f + QStringLiteral("/升级 临时");
         QDir().mkpath(kept);
         return kept;
     },
     false},
    {"FolderWithTrailingSeparator",
     [](const QString& f, QString& kept) {
         kept = f;
         return f + QLatin1Char('/');
     },
     false},
    {"RunningExecutable", [](const QString&, QString& kept) { return kept = Self(); }, false},
    {"RunningExecutableOtherSpelling",
     [](const QString&, QString& kept) {
         // For an executable /w/bin/t the path becomes /w/bin/./../bin/t, the same file under
         // different text, so comparing strings alone would not recognise it.
         kept = Self();
         const QFileInfo self(Self());
         return self.absolutePath() + QStringLiteral("/./../") + self.dir().dirName() +
                QLatin1Char('/') + self.fileName();
     },
     false},
    {"LinkToTheRunningExecutable",
     [](const QString& f, QString& kept) {
         kept = f + QStringLiteral("/link");
         QFile::link(Self(), kept);
         return kept;
     },
     false},
    {"LinkToALinkToTheRunningExecutable",
     [](const QString& f, QString& kept) {
         // A chain of two: second points to first, and first to the executable. Resolving a single
         // step would end at first, whose path is not that of the executable.
         QFile::link(Self(), f + QStringLiteral("/first"));
         kept = f + QStringLiteral("/second");
         QFile::link(f + QStringLiteral("/first"), kept);
         return kept;
     },
     false},
    {"LinkToAFolder",
     [](const QString& f, QString& kept) {
         QDir().mkpath(f + QStringLiteral("/sub"));
         kept = f + QStringLiteral("/sub-link");
         QFile::link(f + QStringLiteral("/sub"), kept);
         return kept;
     },
     false},
    {"File",
     [](const QString& f, QString&) { return MakeFile(f + QStringLiteral("/升级 临时/kestrova")); },
     true},
    {"LinkToAFileRemovesOnlyTheLink",
     [](const QString& f, QString& kept) {
         // The target is kept and only the link's path is returned, so a deletion that followed
         // the link would be caught.
         kept = MakeFile(f + QStringLiteral("/target"));
         QFile::link(kept, f + QStringLiteral("/link"));
         return f + QStringLiteral("/link");
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Values, DeleteStep, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& row) {
                             // The entry name becomes the suffix of the test name, so it must be
                             // unique and consist of letters, digits or underscores.
                             return std::string(row.param.name);
                         });

}  // namespace
