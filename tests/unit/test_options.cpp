#include "app_globals.h"

#include <gtest/gtest.h>

namespace {

struct OptionCase {
    const char* name;
    QStringList args;
    bool upgrade;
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
        {"unknown and single-dash ignored", {"-upgrade", "--frobnicate=1", "plain"}, false, false, {}, false},
        {"non-ascii path", {QStringLiteral("--delete=/tmp/升级 临时/kestrova")}, false, true,
         QStringLiteral("/tmp/升级 临时/kestrova"), false},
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

TEST(Paths, DataFolderFollowsXdgAndEndsWithSeparator) {
    const QString folder = AppDataFolder();
    EXPECT_EQ(folder, qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Brovantic/Kestrova/"));
    EXPECT_EQ(JoinPath(QStringLiteral("/a/"), QStringLiteral("/b")), QStringLiteral("/a/b"));
    EXPECT_EQ(JoinPath(QStringLiteral("/a"), QStringLiteral("b")), QStringLiteral("/a/b"));
}

}  // namespace
