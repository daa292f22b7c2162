// Helpers shared by the suites against the master server.
#pragma once

#include "master_server.h"
#include "sqldb_ex.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Skips the test (with the reason) when the master server fixture is not there.
#define REQUIRE_MASTER_SERVER()                                 \
    do {                                                        \
        if (!MasterServer::Info().Error.isEmpty())              \
            FAIL() << MasterServer::Info().Error.toStdString(); \
    } while (0)

namespace MysqlTest {

// The program's embedded client library, written once to this process's temporary root.
QString EmbeddedLibraryFile();

// Loads the embedded client library for the whole test program:
//   ::testing::AddGlobalTestEnvironment(new MysqlTest::TClientLibraryEnvironment);
class TClientLibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    TSQLDBLibraryLoader Loader;
};

// A connection to the test server as qvxadm (not opened), with its own transaction
// (caCommit, stoExplicitStart as the data module uses it) owned by the connection.
std::unique_ptr<TMySQL56Connection> NewMasterConnection();

// Copies the test server's host, port and qvxadm password into the installation settings.
void PointSettingsAtServer();

// Processes events until the condition holds or the time is up; the condition's value.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 30000);

// Bytes 0, 1, 2, ... 255, 0, 1, ... with a seed, so that parts differ from each other.
QByteArray Pattern(qsizetype size, int seed = 0);

// A port on 127.0.0.1 that nobody listens on (it was free a moment ago).
int UnusedLocalPort();

}  // namespace MysqlTest
