#include "app_cfg.h"
#include "test_env.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <functional>

namespace {

QString NewCfgPath() { return TestEnv::NewFolder(QStringLiteral("cfg")) + QStringLiteral("/Kestrova.cfg"); }

struct ConfigCase {
    const char* name;
    QByteArray before;                                  // file content; "<none>" = no file
    std::function<void(TAppConfig&)> change;            // what the run does
    QByteArray after;                                   // expected file; "<none>" = no file
};

const QByteArray None = "<none>";

TEST(Settings, FileSemantics) {
    const ConfigCase cases[] = {
        {"empty value leaves name and equals", None,
         [](TAppConfig& c) { c.SetValue(QStringLiteral("FIXED_WH"), QString()); }, "FIXED_WH="},
        {"lower-case name updated in place", "A=1\r\nfixed_wh=义乌仓库\r\nB=2",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("总部仓库")); },
         "A=1\r\nFIXED_WH=总部仓库\r\nB=2"},
        {"first match wins", "X=1\r\nx=2",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("X"), QStringLiteral("3")); }, "X=3\r\nx=2"},
        {"new name appended last", "A=1",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("软件已下载"), QStringLiteral("1")); },
         "A=1\r\n软件已下载=1"},
        {"no change, no write", "keep=\xE4\xBB\x93\n\n  odd line", [](TAppConfig&) {},
         "keep=\xE4\xBB\x93\n\n  odd line"},
        {"no change, no file created", None, [](TAppConfig&) {}, None},
        {"same value still written", "A=1\nB=2",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("A"), QStringLiteral("1")); }, "A=1\r\nB=2"},
        {"bom file read, lines without equals kept", "\xEF\xBB\xBFnote\r\nA=1",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("A"), QStringLiteral("2")); }, "note\r\nA=2"},
        {"untouched garbage bytes survive", "bad=\xFF\xFE\x80\r\nA=1",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("A"), QStringLiteral("2")); },
         "bad=\xFF\xFE\x80\r\nA=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = NewCfgPath();
        if (c.before != None) TestEnv::WriteFile(path, c.before);
        {
            TAppConfig cfg(path, false);
            c.change(cfg);
        }
        if (c.after == None) EXPECT_FALSE(QFileInfo::exists(path));
        else EXPECT_EQ(TestEnv::ReadFile(path), c.after);
    }
}

TEST(Settings, LookupRules) {
    const QString path = NewCfgPath();
    TestEnv::WriteFile(path, "fixed_wh=义乌仓库\r\nURL=a=b=c\r\nno equals here\r\nEMPTY=\r\n称重设置.称重台编号=07");
    TAppConfig cfg(path, false);
    EXPECT_EQ(cfg.GetValue(QStringLiteral("FIXED_WH")), QStringLiteral("义乌仓库"));
    EXPECT_EQ(cfg.GetValue(QStringLiteral("url")), QStringLiteral("a=b=c"));
    EXPECT_EQ(cfg.GetValue(QStringLiteral("no equals here")), QString());
    EXPECT_EQ(cfg.GetValue(QStringLiteral("EMPTY")), QString());
    EXPECT_EQ(cfg.GetValue(QStringLiteral("missing")), QString());
    EXPECT_EQ(cfg.GetValue(QStringLiteral("称重设置.称重台编号")), QStringLiteral("07"));
    EXPECT_FALSE(cfg.Modified);
}

TEST(Settings, AutoSaveWritesEachChangeAtOnce) {
    const QString path = NewCfgPath();
    TAppConfig cfg(path, true);
    cfg.SetValue(QStringLiteral("A"), QStringLiteral("1"));
    EXPECT_EQ(TestEnv::ReadFile(path), QByteArray("A=1"));
    cfg.SetValue(QStringLiteral("B"), QStringLiteral("x=y"));
    EXPECT_EQ(TestEnv::ReadFile(path), QByteArray("A=1\r\nB=x=y"));
    EXPECT_FALSE(cfg.Modified);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
              QFileDevice::Permissions());
}

TEST(Settings, FolderInsteadOfFileIsNeitherFatalNorOverwritten) {
    const QString path = NewCfgPath();
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));
    {
        TAppConfig cfg(path, false);
        EXPECT_EQ(cfg.GetValue(QStringLiteral("FIXED_WH")), QString());
        EXPECT_FALSE(cfg.LastError().isEmpty());
        cfg.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("x"));
        EXPECT_EQ(cfg.GetValue(QStringLiteral("FIXED_WH")), QStringLiteral("x"));
        EXPECT_FALSE(cfg.Save());
    }
    EXPECT_TRUE(QFileInfo(path + QStringLiteral("/inside")).isDir());
}

}  // namespace
