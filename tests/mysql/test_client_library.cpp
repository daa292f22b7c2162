// Loading the MySQL client library by path: the library the program carries, and files
// that are missing, damaged, of another kind or too old.
#include "mysql_test_util.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <QFile>

namespace {

// The connection is destroyed on return, so a caller can unload the library straight afterwards;
// an open connection would make that throw.
bool CanConnect() {
    auto conn = MysqlTest::NewMasterConnection();
    try {
        conn->Open();
        return conn->Connected();
    } catch (const EDatabaseError&) {
        return false;
    }
}

TEST(ClientLibrary, TheCarriedLibraryLoadsAndUnloads) {
    REQUIRE_MASTER_SERVER();
    // The second round shows that the library can be loaded again after it was fully unloaded.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TSQLDBLibraryLoader loader;
        loader.LibraryName = MysqlTest::EmbeddedLibraryFile();
        loader.SetEnabled(true);
        EXPECT_TRUE(loader.Enabled());
        EXPECT_FALSE(TMySQL56Connection::ClientLibraryVersion().isEmpty());
        EXPECT_TRUE(CanConnect());
        loader.SetEnabled(false);
        EXPECT_FALSE(loader.Enabled());
        EXPECT_TRUE(TMySQL56Connection::ClientLibraryVersion().isEmpty());
    }
}

// The expected message is about the library and not the server, so no server has to be reachable.
// It does need every loader of earlier tests to be disabled by now.
TEST(ClientLibrary, WithoutALoadedLibraryAConnectFailsClearly) {
    auto conn = MysqlTest::NewMasterConnection();
    try {
        conn->Open();
        FAIL() << "connected without a client library";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("The MySQL client library is not loaded"));
    }
    EXPECT_FALSE(conn->Connected());
}

TEST(ClientLibrary, AWrongFileIsRefusedWithAClearError) {
    const QString folder = TestEnv::NewFolder(QStringLiteral("wrong"));
    const QString damaged = folder + QStringLiteral("/damaged.so");
    // The pattern with seed 9 starts with byte 117, whereas an ELF file starts with 127, so the
    // system loader rejects it at once.
    TestEnv::WriteFile(damaged, MysqlTest::Pattern(4096, 9));
    const QString truncated = folder + QStringLiteral("/truncated.so");
    {
        // The first third keeps a genuine header, so this file is recognised as a library and
        // fails for its lost remainder.
        QFile real(MysqlTest::EmbeddedLibraryFile());
        ASSERT_TRUE(real.open(QIODevice::ReadOnly));
        TestEnv::WriteFile(truncated, real.read(real.size() / 3));
    }
    // The rows get further and further: three fail in the system loader, the fourth loads but
    // lacks the first entry point looked up, and the fifth has the entry points but reports 50173,
    // shown as 5.1.73.
    struct {
        const char* name;
        QString path;
        QString expected;  // a part of the message
    } cases[] = {
        {"missing file", folder + QStringLiteral("/missing.so"),
         QStringLiteral("Can not load the MySQL client library")},
        {"random bytes", damaged, QStringLiteral("Can not load the MySQL client library")},
        {"cut short", truncated, QStringLiteral("Can not load the MySQL client library")},
        {"no C API", QStringLiteral(KESTROVA_NOT_A_CLIENT),
         QStringLiteral("the function mysql_init is missing")},
        {"older than 5.6", QStringLiteral(KESTROVA_FAKE_OLD_CLIENT),
         QStringLiteral("has version 5.1.73")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSQLDBLibraryLoader loader;
        loader.LibraryName = c.path;
        try {
            loader.SetEnabled(true);
            FAIL() << "loaded";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.message().contains(c.expected)) << e.message().toStdString();
            // The message must also name the path, so that a reader of the error knows which file
            // was refused.
            EXPECT_TRUE(e.message().contains(c.path)) << e.message().toStdString();
        }
        EXPECT_FALSE(loader.Enabled());
        // An empty version shows that a library which did load, as in the last two rows, was let
        // go again after the refusal.
        EXPECT_TRUE(TMySQL56Connection::ClientLibraryVersion().isEmpty());
    }
    // A refused library leaves nothing behind: the right one loads afterwards.
    TSQLDBLibraryLoader loader;
    loader.LibraryName = MysqlTest::EmbeddedLibraryFile();
    EXPECT_NO_THROW(loader.SetEnabled(true));
}

TEST(ClientLibrary, OneLibraryForTheProcess) {
    REQUIRE_MASTER_SERVER();
    TSQLDBLibraryLoader first;
    first.LibraryName = MysqlTest::EmbeddedLibraryFile();
    first.SetEnabled(true);
    // A second loader with the same path shares the loaded library, while one with a different
    // path is refused.
    TSQLDBLibraryLoader same;
    same.LibraryName = MysqlTest::EmbeddedLibraryFile();
    same.SetEnabled(true);
    TSQLDBLibraryLoader other;
    other.LibraryName = QStringLiteral(KESTROVA_FAKE_OLD_CLIENT);
    EXPECT_THROW(other.SetEnabled(true), EDatabaseError);

    // Disabling one loader gives up its own share; the library goes when the last enabled loader
    // is disabled.
    first.SetEnabled(false);
    EXPECT_TRUE(CanConnect());  // still loaded for the second loader
    same.SetEnabled(false);
    EXPECT_FALSE(CanConnect());
}

TEST(ClientLibrary, NotUnloadedUnderAnOpenConnection) {
    REQUIRE_MASTER_SERVER();
    TSQLDBLibraryLoader loader;
    loader.LibraryName = MysqlTest::EmbeddedLibraryFile();
    loader.SetEnabled(true);
    auto conn = MysqlTest::NewMasterConnection();
    conn->Open();
    // The connection still needs the library's functions to close itself, so unloading must throw
    // and leave the loader enabled. After Close the same call succeeds.
    EXPECT_THROW(loader.SetEnabled(false), EDatabaseError);
    EXPECT_TRUE(loader.Enabled());
    conn->Close();
    EXPECT_NO_THROW(loader.SetEnabled(false));
}

}  // namespace
