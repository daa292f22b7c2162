/*
 * Gives the suites against the master server their common groundwork: a client library on disk,
 * connections set up but not opened, settings that point at the test server, and a wait that keeps
 * the event loop running. Host, port and password come from MasterServer::Info(). A library must
 * be loaded before such a connection can open: the environment class does this for a whole test
 * program, while a suite with its own loaders takes just the file's path.
 */
#include "mysql_test_util.h"

#include "client_library.h"
#include "dm.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace MysqlTest {

QString EmbeddedLibraryFile() {
    static const QString path = [] {
        const QString file =
            TestEnv::NewFolder(QStringLiteral("dblib")) + QStringLiteral("/libmariadb.so.3");
        const std::string_view bytes = EmbeddedClientLibrary();
        TestEnv::WriteFile(file, QByteArray(bytes.data(), qsizetype(bytes.size())));
        return file;
    }();
    return path;
}

void TClientLibraryEnvironment::SetUp() {
    Loader.LibraryName = EmbeddedLibraryFile();
    Loader.SetEnabled(true);
}

void TClientLibraryEnvironment::TearDown() {
    Loader.SetEnabled(false);
}

std::unique_ptr<TMySQL56Connection> NewMasterConnection() {
    const MasterServer::TInfo& info = MasterServer::Info();
    auto conn = std::make_unique<TMySQL56Connection>();
    conn->HostName = info.Host;
    conn->SetPort(info.Port);
    conn->UserName = QStringLiteral("qvxadm");
    conn->Password = info.Password;
    conn->DatabaseName = QStringLiteral("qvx_wh_info");
    conn->CharSet = QStringLiteral("utf8");
    // The connection is passed as the owner, so the raw pointer needs no delete here.
    auto* transaction = new TSQLTransaction(conn.get());
    transaction->Action = caCommit;
    transaction->Options = stoExplicitStart;
    conn->SetTransaction(transaction);
    return conn;
}

void PointSettingsAtServer() {
    const MasterServer::TInfo& info = MasterServer::Info();
    WriteMasterSettings(TMasterSettings{info.Host, info.Port, info.Password});
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds gives true even with a
    // timeout of 0.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

QByteArray Pattern(qsizetype size, int seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    // With seed 9 the bytes start 117, 124, 131. The i / 65535 term shifts the sequence by one
    // after each 65535 bytes, so large blocks differ too.
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 7 + seed * 13 + i / 65535) & 0xFF);
    return bytes;
}

int UnusedLocalPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // Port 0 lets the system choose, and getsockname tells which port it took. A failure of either
    // call returns 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

}  // namespace MysqlTest
