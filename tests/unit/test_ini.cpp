/*
 * Runs table-driven checks of the INI writer and a write-then-read check of font registry values.
 * Each INI case seeds a file in a new folder, changes one key and compares the whole file byte for
 * byte, so line breaks, blank lines and neighbouring sections count too.
 */
#include "test_env.h"
#include "win_utils.h"

#include <gtest/gtest.h>

namespace {

struct IniCase {
    const char* name;
    QByteArray before;  // "<none>": no file
    const char* section;
    const char* key;
    const char* value;
    QByteArray after;
};

TEST(IniWriter, ReplacesOneKeyAndKeepsEverythingElse) {
    // A key that is not there yet goes after the last entry of its section, before the blank line:
    // PWD lands between A=1 and the gap above [Next]. Its empty value still gives "PWD=".
    const IniCase cases[] = {
        {"missing file created", "<none>", "Setup", "DataBase", "wh_djy",
         "[Setup]\r\nDataBase=wh_djy\r\n"},
        {"key replaced in place, others kept",
         "[Other]\r\nServer=keep\r\n[Setup]\r\nServer=old\r\nUser=me\r\n", "Setup", "Server",
         "10.0.0.1,1433",
         "[Other]\r\nServer=keep\r\n[Setup]\r\nServer=10.0.0.1,1433\r\nUser=me\r\n"},
        {"names compared without case", "[setup]\r\nserver = old\r\n", "Setup", "Server", "x",
         "[setup]\r\nServer=x\r\n"},
        {"key added at the end of its section", "[Setup]\r\nA=1\r\n\r\n[Next]\r\nB=2\r\n", "Setup",
         "PWD", "", "[Setup]\r\nA=1\r\nPWD=\r\n\r\n[Next]\r\nB=2\r\n"},
        {"section appended", "[Next]\r\nB=2", "Setup", "UID", "sa",
         "[Next]\r\nB=2\r\n\r\n[Setup]\r\nUID=sa\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = TestEnv::NewFolder(QStringLiteral("ini")) + QStringLiteral("/WH.WJ");
        // Skipping the write leaves the path absent, which differs from seeding an empty file.
        if (c.before != "<none>") TestEnv::WriteFile(path, c.before);
        EXPECT_TRUE(win_utils::WriteIniString(path.toStdString(), c.section, c.key, c.value));
        EXPECT_EQ(TestEnv::ReadFile(path), c.after);
    }
}

TEST(FontRegistry, ValuesReadBack) {
    EXPECT_TRUE(win_utils::WriteFontRegistryValue("宋体 (TrueType)", "simsun.ttc"));
    EXPECT_TRUE(win_utils::WriteFontRegistryValue("Code 128 (TrueType)", "code128.ttf"));
    std::string v;
    ASSERT_TRUE(win_utils::ReadFontRegistryValue("宋体 (TrueType)", v));
    EXPECT_EQ(v, "simsun.ttc");
    EXPECT_FALSE(win_utils::ReadFontRegistryValue("missing", v));
}

}  // namespace
