// What the launcher knows of the warehouse client: names that may become folders and
// settings keys, the paths and title, and the connection file WH.WJ.
#include "app_error.h"
#include "test_env.h"
#include "wh_client.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The source literals hold UTF-8 bytes, so the decode is spelled out here rather than left to an
// implicit conversion.
QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

}  // namespace

// One row of the name table. The label becomes the suffix of the generated test's name, so gtest
// needs it unique, not empty and made of plain ASCII letters and digits; a Chinese name cannot
// serve as its own label.
struct WhNameRow {
    const char* label;
    const char* name;
    bool usable;
};

class WarehouseNameTest : public ::testing::TestWithParam<WhNameRow> {};

// One body serves both kinds of row. If a name marked unusable passes the check, the expectation
// right after the call fails; if a usable one raises, the first expectation in the handler fails.
// The predicate, the raising check and the two builders must therefore agree on each name.
TEST_P(WarehouseNameTest, CheckWarehouseName) {
    const QString name = QString::fromUtf8(GetParam().name);
    EXPECT_EQ(IsUsableWarehouseName(name), GetParam().usable);
    try {
        CheckWarehouseName(name);
        EXPECT_TRUE(GetParam().usable);
        // The key is the name with a fixed ending, for example 总部仓库已安装, so whatever the name holds
        // goes straight into the settings.
        EXPECT_EQ(InstalledFlagKey(name), name + Q("已安装"));
        EXPECT_TRUE(ClientFolder(QStringLiteral("/data/"), name).endsWith(name));
    } catch (const EAppError& e) {
        EXPECT_FALSE(GetParam().usable);
        // The name is appended as it stands; for the row "Empty" the message is the fixed text
        // alone.
        EXPECT_EQ(e.message(), Q("仓库名称不能用作文件夹名：") + name);
        // Neither a path nor a settings key is built from it.
        EXPECT_THROW(ClientFolder(QStringLiteral("/data/"), name), EAppError);
        EXPECT_THROW(InstalledFlagKey(name), EAppError);
    }
}

// The last four rows are plain names, refused because 公共文件, ocx_dll_5 and Fonts are folders the
// package itself uses under 仓库软件. A client folder sits at the same level, so such a warehouse
// would share its folder with package files. Letter case must not matter, since Windows takes
// "fonts" and "Fonts" for one folder. Device names are refused with an extension too, as in
// "lpt3.db".
INSTANTIATE_TEST_SUITE_P(
    Rows, WarehouseNameTest,
    ::testing::Values(
        WhNameRow{"Chinese", "总部仓库", true}, WhNameRow{"OemFactory", "苏州代工厂 A", true},
        WhNameRow{"InnerDot", "wh.2", true}, WhNameRow{"Empty", "", false},
        WhNameRow{"Slash", "a/b", false}, WhNameRow{"Backslash", "a\\b", false},
        WhNameRow{"Colon", "C:", false}, WhNameRow{"Star", "仓库*", false},
        WhNameRow{"Question", "仓库?", false}, WhNameRow{"Quote", "\"仓库\"", false},
        WhNameRow{"Less", "a<b", false}, WhNameRow{"Greater", "a>b", false},
        WhNameRow{"Pipe", "a|b", false}, WhNameRow{"Equals", "a=1", false},
        WhNameRow{"LineBreak", "仓库\r\nx=1", false}, WhNameRow{"Tab", "a\tb", false},
        WhNameRow{"Dot", ".", false}, WhNameRow{"DotDot", "..", false},
        WhNameRow{"TrailingDot", "仓库.", false}, WhNameRow{"TrailingBlank", "仓库 ", false},
        WhNameRow{"Device", "CON", false}, WhNameRow{"DeviceLowerWithExtension", "lpt3.db", false},
        WhNameRow{"CommonFiles", "公共文件", false}, WhNameRow{"Controls", "ocx_dll_5", false},
        WhNameRow{"Fonts", "Fonts", false}, WhNameRow{"FontsOtherCase", "fonts", false}),
    [](const ::testing::TestParamInfo<WhNameRow>& row) { return std::string(row.param.label); });

TEST(ClientPaths, FolderExecutableConfigAndTitle) {
    // The data folder is passed with its closing slash, and 仓库软件 is put between it and the
    // warehouse name.
    const QString folder = ClientFolder(QStringLiteral("/d/Kestrova/"), Q("义乌仓库"));
    EXPECT_EQ(folder, QDir::toNativeSeparators(Q("/d/Kestrova/仓库软件/义乌仓库")));
    EXPECT_EQ(ClientExePath(folder),
              QDir::toNativeSeparators(folder + QLatin1Char('/') + ClientExeFileName()));
    EXPECT_EQ(ClientConfigPath(folder),
              QDir::toNativeSeparators(folder + QStringLiteral("/WH.WJ")));
    EXPECT_EQ(ClientWindowTitle(Q("义乌仓库")), Q("Velquar义乌仓库管理"));
}

TEST(EncodeClientPassword, Base64OfUtf8) {
    EXPECT_EQ(EncodeClientPassword(QString()), QString());
    // The bytes 50 77 5F 31 give "UHdf" for the first three and "MQ==" for the last one. The two
    // Chinese characters below make six bytes, so their eight output characters need no padding.
    EXPECT_EQ(EncodeClientPassword(QStringLiteral("Pw_1")), QStringLiteral("UHdfMQ=="));
    EXPECT_EQ(EncodeClientPassword(Q("密码")), QStringLiteral("5a+G56CB"));
    // Long enough that a line-wrapping encoder would break it.
    EXPECT_FALSE(EncodeClientPassword(QString(200, QLatin1Char('x'))).contains(QLatin1Char('\n')));
}

namespace {

// The arguments follow the order of the keys in a new file. The password comes before the user
// name, both are plain strings, and a swap would compile. The password is given in clear;
// WriteClientConfig encodes it.
TClientConfig Config(const char* db, const char* server, int port, const char* pwd,
                     const char* uid) {
    TClientConfig c;
    c.DataBase = Q(db);
    c.Server = Q(server);
    c.SqlPort = port;
    c.Password = Q(pwd);
    c.Uid = Q(uid);
    return c;
}

QString ReadText(const QString& path) {
    return QString::fromUtf8(TestEnv::ReadFile(path));
}

}  // namespace

TEST(WriteClientConfig, FiveKeysInOrderInANewFile) {
    const QString path = TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/WH.WJ");
    // The password is ten bytes in UTF-8, which gives sixteen Base64 characters ending in "==".
    // Its semicolon and brace reach the file only in that form, while the comma in Server is
    // written as it is.
    WriteClientConfig(Config("仓储_总部", "10.1.2.3,1433", 1433, "密码Pw;}", "wh_user"), path);
    EXPECT_EQ(ReadText(path), Q("[Setup]\r\nDataBase=仓储_总部\r\nServer=10.1.2.3,1433\r\n"
                                "SqlPort=1433\r\nPWD=5a+G56CBUHc7fQ==\r\nUID=wh_user\r\n"));
}

TEST(WriteClientConfig, OtherKeysAndSectionsStayAndAnEmptyPasswordIsWritten) {
    const QString path = TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/WH.WJ");
    TestEnv::WriteFile(path,
                       "[Display]\r\nFont=宋体\r\n\r\n[Setup]\r\nPWD=b2xk\r\nLastUser=张三\r\n"
                       "Server=old,1\r\n\r\n[Other]\r\nX=1\r\n");
    // The empty password has to replace the old one: if an empty value were skipped, PWD=b2xk
    // would stay and the client would log in with a stale password.
    WriteClientConfig(Config("db2", "192.168.0.9,41433", 41433, "", "sa2"), path);
    // Keys already present, here PWD and Server, change in place. The missing ones, DataBase,
    // SqlPort and UID, follow the section's last key in the usual order, ahead of the blank line
    // before [Other].
    EXPECT_EQ(ReadText(path),
              Q("[Display]\r\nFont=宋体\r\n\r\n[Setup]\r\nPWD=\r\nLastUser=张三\r\n"
                "Server=192.168.0.9,41433\r\nDataBase=db2\r\nSqlPort=41433\r\nUID=sa2\r\n\r\n"
                "[Other]\r\nX=1\r\n"));
}

TEST(WriteClientConfig, ValueWithALineBreakWritesNothing) {
    const QString path = TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/WH.WJ");
    TestEnv::WriteFile(path, "[Setup]\r\nDataBase=kept\r\n");
    try {
        // The bad value sits in UID, the last key written, so the values must be checked before
        // the first write; otherwise DataBase would already read "db". Let through, the line break
        // would add a second PWD line to the section.
        WriteClientConfig(Config("db", "h,1", 1, "pw", "u\r\nPWD=x"), path);
        // Without this line a call that returned normally would skip the handler and its check of
        // the message.
        ADD_FAILURE() << "no error";
    } catch (const EAppError& e) {
        EXPECT_EQ(e.message(), Q("连接文件的[UID]不能含控制字符"));
    }
    EXPECT_EQ(ReadText(path), QStringLiteral("[Setup]\r\nDataBase=kept\r\n"));
}

TEST(WriteClientConfig, AValueThatGbkCannotHoldWritesNothing) {
    // The client reads WH.WJ in code page 936: "Zoë" would come out as "Zo?" in silence.
    const QString path = TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/WH.WJ");
    TestEnv::WriteFile(path, "[Setup]\r\nDataBase=kept\r\n");
    try {
        // DataBase is Chinese text that GBK can hold, so the refusal comes from the "ë" in UID
        // alone.
        WriteClientConfig(Config("仓储", "h,1", 1, "pw", "Zoë"), path);
        ADD_FAILURE() << "no error";
    } catch (const EAppError& e) {
        EXPECT_EQ(e.message(), Q("连接文件的[UID]含有字符“ë”，仓库客户端使用的简体中文编码（GBK）"
                                 "无法保存它，请改用简体中文或英文字符"));
    }
    EXPECT_EQ(ReadText(path), QStringLiteral("[Setup]\r\nDataBase=kept\r\n"));
}

TEST(WriteClientConfig, AUtf8MarkIsStrippedAndTheSectionStaysOne) {
    const QString path = TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/WH.WJ");
    // If the three mark bytes counted as part of the first line, that line would not be recognised
    // as [Setup] and the keys would go into a second section.
    TestEnv::WriteFile(path, "\xEF\xBB\xBF[Setup]\r\nDataBase=old\r\n");
    WriteClientConfig(Config("db", "h,1", 1, "", "u"), path);
    EXPECT_EQ(ReadText(path), Q("[Setup]\r\nDataBase=db\r\nServer=h,1\r\nSqlPort=1\r\nPWD=\r\n"
                                "UID=u\r\n"));
}

TEST(WriteClientConfig, AFailedWriteIsAnError) {
    // The client folder is missing: the system's writer creates the file but no folder.
    const QString path =
        TestEnv::NewFolder(QStringLiteral("client")) + QStringLiteral("/gone/WH.WJ");
    try {
        WriteClientConfig(Config("db", "h,1", 1, "pw", "u"), path);
        ADD_FAILURE() << "no error";
    } catch (const EAppError& e) {
        // Only the start is compared, because what follows the colon is not fixed here.
        EXPECT_TRUE(e.message().startsWith(Q("写入连接文件[") + QDir::toNativeSeparators(path) +
                                           Q("]出错：")))
            << e.message().toStdString();
    }
    EXPECT_FALSE(QFile::exists(path));
}
