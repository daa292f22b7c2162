#include "app_cfg.h"
#include "test_env.h"
#include "write_failures.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>

#include <functional>
#include <memory>
#include <thread>

namespace {

// Windows keeps no POSIX modes (the password is protected by DPAPI there instead).
#ifdef _WIN32
constexpr bool kFileModes = false;
#else
constexpr bool kFileModes = true;
#endif

// In a folder with a Chinese name, as a warehouse PC's user folder may have.
QString NewCfgPath() {
    return TestEnv::NewFolder(QStringLiteral("设置")) + QStringLiteral("/Kestrova.cfg");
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

const QStringList SettingsAndLock = {QStringLiteral("Kestrova.cfg"),
                                     QStringLiteral("Kestrova.cfg.lock")};

QStringList FilesBeside(const QString& path) {
    return QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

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
        if (c.modeBefore && kFileModes) {
            ASSERT_TRUE(QFile::setPermissions(path, c.modeBefore));
        }
        {
            std::unique_ptr<write_failures::FileSizeLimit> full;
            if (c.diskFull) {
                full = std::make_unique<write_failures::FileSizeLimit>(8);
                // No file size limit on this platform (Windows): the row is left out.
                if (!full->active()) continue;
            }
            TAppConfig cfg(path, false);
            c.change(cfg);
            if (full) {
                // The failed write leaves the old file and nothing else; the settings stay
                // changed in memory and reach the file with the next write that succeeds.
                EXPECT_FALSE(cfg.Save());
                full.reset();
                EXPECT_EQ(TestEnv::ReadFile(path), c.before);
                EXPECT_EQ(FilesBeside(path), SettingsAndLock);
                EXPECT_TRUE(cfg.Modified);
            }
        }
        if (c.after == None) {
            EXPECT_FALSE(QFileInfo::exists(path));
        } else {
            EXPECT_EQ(TestEnv::ReadFile(path), c.after);
        }
        if (c.modeAfter && kFileModes) {
            EXPECT_EQ(QFileInfo(path).permissions() & ModeBits, c.modeAfter);
        }
        // Nothing but the settings file and the launchers' lock file beside it is ever left
        // in its folder, and a run without a file makes neither.
        EXPECT_EQ(FilesBeside(path), c.after == None ? QStringList() : SettingsAndLock);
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
    if (kFileModes) {
        EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                  QFileDevice::Permissions());
    }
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

// Two launchers of one user each read the file at their start, change their own settings and
// save in turn (the first one, then the second): each save keeps what the other saved.
struct TwoLaunchersCase {
    const char* name;
    QByteArray before;                         // the file both read at their start
    std::function<void(TAppConfig&)> first;    // saves first
    std::function<void(TAppConfig&)> second;   // saves last
    QByteArray after;                          // the file after both saves
    QByteArray between = None;                 // written by someone else before the saves
    QFileDevice::Permissions modeBefore = {};  // the file's permissions at the start
    QFileDevice::Permissions modeAfter = {};   // checked when not {}
};

TEST(Settings, TwoLaunchersSavingInTurnKeepBothSetsOfChanges) {
    const auto set = [](const char* name, const char* value) {
        return [name, value](TAppConfig& c) {
            c.SetValue(QString::fromUtf8(name), QString::fromUtf8(value));
        };
    };
    const auto none = [](TAppConfig&) {};
    const TwoLaunchersCase cases[] = {
        {"different names", "A=1", set("FIXED_WH", "总部仓库"), set("软件已下载", "1"),
         "A=1\r\nFIXED_WH=总部仓库\r\n软件已下载=1"},
        {"one name changed by both: the last saver's value", "FIXED_WH=芦山仓库\r\nB=2",
         set("FIXED_WH", "义乌仓库"), set("fixed_wh", "盛泽仓库"), "fixed_wh=盛泽仓库\r\nB=2"},
        {"one name new to both: one line", "",
         [](TAppConfig& c) {
             c.SetValue(QStringLiteral("控件已注册"), QStringLiteral("1"));
             c.SetValue(QStringLiteral("字体已安装"), QStringLiteral("1"));
         },
         set("字体已安装", "1"), "控件已注册=1\r\n字体已安装=1"},
        {"emptied by the first, untouched by the second", "FIXED_WH=义乌仓库\r\nB=2",
         set("FIXED_WH", ""), set("总部仓库已安装", "1"), "FIXED_WH=\r\nB=2\r\n总部仓库已安装=1"},
        {"emptied by the second, changed by the first", "FIXED_WH=义乌仓库",
         set("FIXED_WH", "芦山仓库"), set("FIXED_WH", ""), "FIXED_WH="},
        {"removed from the file meanwhile: not brought back", "FIXED_WH=义乌仓库\r\nB=2", none,
         set("B", "3"), "B=3", "B=2"},
        {"a save without changes of its own writes nothing", "A=1", set("A", "2"), none, "A=2"},
        {"the other's lines kept byte for byte", "A=1", set("A", "2"), set("C", "3"),
         "note\r\nbad=\xFF\xFE\r\nA=2\r\nC=3", "note\nbad=\xFF\xFE\r\nA=1"},
        {"a broken file: garbage kept, the changes set on it", "A=1", set("A", "2"),
         set("FIXED_WH", "总部仓库"),
         QByteArray("\x00\x01=\xC3\r\n\r\n", 8) + "A=2\r\nFIXED_WH=总部仓库",
         QByteArray("\xEF\xBB\xBF\x00\x01=\xC3\r\rA=9=9\r\n", 16)},
        {"the password saved by one makes the other's save owner-only", "A=1",
         set("MASTER_PASSWORD", "cHJvdGVjdGVk"), set("A", "2"),
         "A=2\r\nMASTER_PASSWORD=cHJvdGVjdGVk", None, Readable, OwnerOnly},
        {"a readable file without the password stays readable", "A=1", set("B", "1"), set("C", "1"),
         "A=1\r\nB=1\r\nC=1", None, Readable, Readable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = NewCfgPath();
        TestEnv::WriteFile(path, c.before);
        if (c.modeBefore && kFileModes) {
            ASSERT_TRUE(QFile::setPermissions(path, c.modeBefore));
        }
        TAppConfig first(path, false);
        TAppConfig second(path, false);
        c.first(first);
        c.second(second);
        if (c.between != None) TestEnv::WriteFile(path, c.between);
        const bool secondWrites = second.Modified;
        EXPECT_TRUE(first.Save());
        EXPECT_TRUE(second.Save());
        EXPECT_EQ(TestEnv::ReadFile(path), c.after);
        if (c.modeAfter && kFileModes) {
            EXPECT_EQ(QFileInfo(path).permissions() & ModeBits, c.modeAfter);
        }
        // A copy that wrote the file holds what it wrote; the other reads it after a reload.
        EXPECT_TRUE(first.Reload());
        if (!secondWrites) {
            EXPECT_TRUE(second.Reload());
        }
        TAppConfig fresh(path, false);
        for (int i = 0; i < fresh.Count(); ++i) {
            const QString line = fresh.Line(i);
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            if (eq <= 0) continue;
            const QString name = line.left(eq);
            if (fresh.GetValue(name) != line.mid(eq + 1)) continue;  // a later twin of a name
            EXPECT_EQ(second.GetValue(name), fresh.GetValue(name)) << name.toStdString();
            EXPECT_EQ(first.GetValue(name), fresh.GetValue(name)) << name.toStdString();
        }
        EXPECT_FALSE(first.Modified);
        EXPECT_FALSE(second.Modified);
        EXPECT_EQ(FilesBeside(path), SettingsAndLock);
    }
}

// Which value counts when two launchers set one name: the later one. A launcher learns of the
// other's saves when it reads the file; a value it set before such a read gives way to a
// save of the other's that came after that read.
TEST(Settings, AValueSetBeforeTheLastReadGivesWayToALaterSaveOfAnother) {
    const struct {
        const char* name;
        bool setAgainAfterTheRead;
        const char* after;
    } cases[] = {
        {"set before the read, the other's save after it: the other's value", false,
         "FIXED_WH=盛泽仓库\r\nA=1"},
        {"set again after the read: this launcher's value", true, "FIXED_WH=总部仓库\r\nA=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = NewCfgPath();
        TestEnv::WriteFile(path, "FIXED_WH=义乌仓库\r\nA=1");
        TAppConfig early(path, false);
        TAppConfig other(path, false);
        early.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("芦山仓库"));
        ASSERT_TRUE(early.Reload());
        if (c.setAgainAfterTheRead)
            early.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("总部仓库"));
        other.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("盛泽仓库"));
        ASSERT_TRUE(other.Save());
        ASSERT_TRUE(early.Save());
        EXPECT_EQ(TestEnv::ReadFile(path), QByteArray(c.after));
        TAppConfig fresh(path, false);
        EXPECT_EQ(early.GetValue(QStringLiteral("FIXED_WH")),
                  fresh.GetValue(QStringLiteral("FIXED_WH")));
    }
}

// A launcher that waited for another one's installation reads the flags the other saved,
// with the values it set itself and has not saved yet on top; the reload writes nothing.
TEST(Settings, ReloadReadsAnotherLaunchersFlagsUnderOwnChanges) {
    const QString path = NewCfgPath();
    TestEnv::WriteFile(path, "FIXED_WH=义乌仓库\r\n控件已注册=0");
    TAppConfig waiting(path, false);
    TAppConfig installer(path, false);
    waiting.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("总部仓库"));
    waiting.SetValue(QStringLiteral("控件已注册"), QStringLiteral("2"));
    installer.SetValue(QStringLiteral("软件已下载"), QStringLiteral("1"));
    installer.SetValue(QStringLiteral("控件已注册"), QStringLiteral("1"));
    installer.SetValue(QStringLiteral("FIXED_WH"), QStringLiteral("芦山仓库"));
    ASSERT_TRUE(installer.Save());
    const QByteArray saved = TestEnv::ReadFile(path);

    EXPECT_EQ(waiting.GetValue(QStringLiteral("软件已下载")), QString());
    ASSERT_TRUE(waiting.Reload());
    EXPECT_EQ(waiting.GetValue(QStringLiteral("软件已下载")), QStringLiteral("1"));
    EXPECT_EQ(waiting.GetValue(QStringLiteral("FIXED_WH")), QStringLiteral("总部仓库"));
    EXPECT_EQ(waiting.GetValue(QStringLiteral("控件已注册")), QStringLiteral("2"));
    EXPECT_TRUE(waiting.Modified);
    EXPECT_EQ(TestEnv::ReadFile(path), saved);

    // Its own changes are still to be saved, and they are what it saves.
    ASSERT_TRUE(waiting.Save());
    EXPECT_EQ(TestEnv::ReadFile(path),
              QByteArray("FIXED_WH=总部仓库\r\n控件已注册=2\r\n软件已下载=1"));

    // Without changes of its own, a reload is the file; a file that has gone is empty.
    ASSERT_TRUE(installer.Reload());
    EXPECT_EQ(installer.GetValue(QStringLiteral("FIXED_WH")), QStringLiteral("总部仓库"));
    EXPECT_FALSE(installer.Modified);
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(installer.Reload());
    EXPECT_EQ(installer.Count(), 0);
}

// A settings file that cannot be read when a launcher reloads or saves is neither replaced
// nor read as empty: the launcher keeps its values and its changes, and its next save after
// the file is back sets them on what the file then holds.
TEST(Settings, UnreadableFileAtReloadOrSaveIsNotReplaced) {
    const QString path = NewCfgPath();
    TestEnv::WriteFile(path, "A=1\r\nB=2");
    TAppConfig cfg(path, false);
    cfg.SetValue(QStringLiteral("B"), QStringLiteral("3"));
    const QString aside = path + QStringLiteral(".aside");
    ASSERT_TRUE(QFile::rename(path, aside));
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inside")));

    EXPECT_FALSE(cfg.Reload());
    EXPECT_FALSE(cfg.LastError().isEmpty());
    EXPECT_EQ(cfg.GetValue(QStringLiteral("A")), QStringLiteral("1"));
    EXPECT_EQ(cfg.GetValue(QStringLiteral("B")), QStringLiteral("3"));
    EXPECT_FALSE(cfg.Save());
    EXPECT_TRUE(cfg.Modified);
    EXPECT_TRUE(QFileInfo(path + QStringLiteral("/inside")).isDir());

    ASSERT_TRUE(QDir(path).removeRecursively());
    TestEnv::WriteFile(aside, "A=5\r\nB=2\r\nC=6");
    ASSERT_TRUE(QFile::rename(aside, path));
    EXPECT_TRUE(cfg.Save());
    EXPECT_EQ(TestEnv::ReadFile(path), QByteArray("A=5\r\nB=3\r\nC=6"));
    EXPECT_TRUE(cfg.LastError().isEmpty());
}

// Launchers that save at the same time: every save reads and replaces the file under the
// lock, so no save is lost between another one's read and write. Each thread's object opens
// the lock file on its own, as another process would.
TEST(Settings, SavesAtTheSameTimeLoseNothing) {
    const QString path = NewCfgPath();
    constexpr int kLaunchers = 3;
    constexpr int kSaves = 40;
    std::vector<std::thread> launchers;
    for (int l = 0; l < kLaunchers; ++l) {
        launchers.emplace_back([&path, l] {
            TAppConfig cfg(path, true);
            for (int i = 0; i < kSaves; ++i)
                cfg.SetValue(QStringLiteral("L%1_%2").arg(l).arg(i), QStringLiteral("1"));
        });
    }
    for (auto& t : launchers) t.join();
    TAppConfig result(path, false);
    EXPECT_EQ(result.Count(), kLaunchers * kSaves);
    for (int l = 0; l < kLaunchers; ++l) {
        for (int i = 0; i < kSaves; ++i) {
            EXPECT_EQ(result.GetValue(QStringLiteral("L%1_%2").arg(l).arg(i)), QStringLiteral("1"))
                << l << " " << i;
        }
    }
}

}  // namespace
