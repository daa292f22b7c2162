#include "app_cfg.h"
#include "test_env.h"
#include "write_failures.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>

#include <functional>
#include <memory>

namespace {

QString NewCfgPath() {
    return TestEnv::NewFolder(QStringLiteral("cfg")) + QStringLiteral("/Kestrova.cfg");
}

struct ConfigCase {
    const char* name;
    QByteArray before;                         // file content; "<none>" = no file
    std::function<void(TAppConfig&)> change;   // what the run does
    QByteArray after;                          // expected file; "<none>" = no file
    QFileDevice::Permissions modeBefore = {};  // the file's permissions; {}: as written
    QFileDevice::Permissions modeAfter = {};   // checked when not {}
    bool diskFull = false;                     // writes stop after a few bytes
};

const QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions Readable =
    OwnerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;  // 0644
// The mode bits, without Qt's bits for what the current user may do.
const QFileDevice::Permissions ModeBits =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
    QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
    QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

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
         [](TAppConfig& c) { c.SetValue(QStringLiteral("A"), QStringLiteral("2")); },
         "note\r\nA=2"},
        {"untouched garbage bytes survive", "bad=\xFF\xFE\x80\r\nA=1",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("A"), QStringLiteral("2")); },
         "bad=\xFF\xFE\x80\r\nA=2"},
        {"new file is owner-only",
         None,
         [](TAppConfig& c) { c.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("x")); },
         "FIXED_WH=x",
         {},
         OwnerOnly},
        {"readable file keeps its mode without the password", "A=1",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("A"), QStringLiteral("2")); }, "A=2",
         Readable, Readable},
        {"readable file gets the password and becomes owner-only", "A=1",
         [](TAppConfig& c) {
             c.SetValue(QStringLiteral("MASTER_PASSWORD"), QStringLiteral("cHJvdGVjdGVk"));
         },
         "A=1\r\nMASTER_PASSWORD=cHJvdGVjdGVk", Readable, OwnerOnly},
        {"readable file that holds the password is made owner-only", "master_password=b2xk\r\nA=1",
         [](TAppConfig& c) { c.SetValue(QStringLiteral("A"), QStringLiteral("2")); },
         "master_password=b2xk\r\nA=2", Readable, OwnerOnly},
        {"failed write leaves the old file", "A=1\r\nMASTER_PASSWORD=b2xk\r\nFIXED_WH=\xE6\x80\xBB",
         [](TAppConfig& c) {
             c.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("义乌仓库的很长的名字"));
         },
         "A=1\r\nMASTER_PASSWORD=b2xk\r\nFIXED_WH=义乌仓库的很长的名字", OwnerOnly, OwnerOnly,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = NewCfgPath();
        if (c.before != None) TestEnv::WriteFile(path, c.before);
        if (c.modeBefore) {
            ASSERT_TRUE(QFile::setPermissions(path, c.modeBefore));
        }
        {
            std::unique_ptr<write_failures::FileSizeLimit> full;
            if (c.diskFull) full = std::make_unique<write_failures::FileSizeLimit>(8);
            TAppConfig cfg(path, false);
            c.change(cfg);
            if (full) {
                // The failed write leaves the old file and nothing else; the settings stay
                // changed in memory and reach the file with the next write that succeeds.
                EXPECT_FALSE(cfg.Save());
                full.reset();
                EXPECT_EQ(TestEnv::ReadFile(path), c.before);
                EXPECT_EQ(
                    QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                    QStringList({QStringLiteral("Kestrova.cfg")}));
                EXPECT_TRUE(cfg.Modified);
            }
        }
        if (c.after == None) {
            EXPECT_FALSE(QFileInfo::exists(path));
        } else {
            EXPECT_EQ(TestEnv::ReadFile(path), c.after);
        }
        if (c.modeAfter) {
            EXPECT_EQ(QFileInfo(path).permissions() & ModeBits, c.modeAfter);
        }
        // Nothing but the settings file is ever left in its folder.
        const QStringList left =
            QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left,
                  c.after == None ? QStringList() : QStringList({QStringLiteral("Kestrova.cfg")}));
    }
}

TEST(Settings, LookupRules) {
    const QString path = NewCfgPath();
    TestEnv::WriteFile(
        path,
        "fixed_wh=义乌仓库\r\nURL=a=b=c\r\nno equals here\r\nEMPTY=\r\n称重设置.称重台编号=07");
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
