/*
 * Gives tests their handle on a running multi-node MariaDB cluster: where its nodes are, SQL run
 * on a chosen node, client connections, and stopping or starting a node. The settings come from
 * one env file, parsed on first use and cached by Info(), which the other functions read. SQL goes
 * through the mariadb command-line client, while node control goes through the master-cluster
 * script. Node numbers are 1-based throughout, so node n sits at index n - 1 of Nodes.
 */
#include "master_cluster.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QHash>
#include <QProcess>

namespace MasterCluster {

namespace {

QString Script() {
    return qEnvironmentVariable("KESTROVA_SOURCE_DIR") +
           QStringLiteral("/tests/support/mariadb/master-cluster");
}

bool RunScript(const QStringList& args, QString& output) {
    QProcess script;
    // Merges stderr into stdout so that the text shown by a failed expectation includes the
    // script's error messages.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(Script(), args);
    if (!script.waitForStarted(10000)) {
        output = QStringLiteral("master-cluster did not start");
        return false;
    }
    script.waitForFinished(240000);
    output = QString::fromUtf8(script.readAll());
    return script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

// Cuts the env file path at its last slash, so /tmp/c/server.env gives /tmp/c; the script takes
// this directory to find the cluster.
QString StateDir() {
    const QString env = Info().EnvFile;
    return env.left(env.lastIndexOf(QLatin1Char('/')));
}

}  // namespace

TInfo ReadInfo(const QString& path) {
    TInfo info;
    info.EnvFile = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        info.Error =
            QStringLiteral("cannot read %1: the master cluster fixture did not start").arg(path);
        return info;
    }
    int count = 0;
    QHash<QString, QString> values;
    // Splits at the first '=' only, so A=b=c stores b=c under A. Lines with no '=' or with nothing
    // before it are skipped, and a repeated key keeps its last value.
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0) values.insert(line.left(eq), line.mid(eq + 1));
    }
    info.Host = values.value(QStringLiteral("MARIADB_HOST"));
    info.Hosts = values.value(QStringLiteral("MARIADB_HOSTS"));
    info.Admin = values.value(QStringLiteral("MARIADB_ADMIN"));
    info.Password = values.value(QStringLiteral("QVXADM_PASSWORD"));
    // A missing or non-numeric count becomes 0, which leaves Nodes empty and is reported as
    // incomplete below.
    count = values.value(QStringLiteral("MARIADB_NODES")).toInt();
    for (int n = 1; n <= count; ++n) {
        TNode node;
        node.Port = values.value(QStringLiteral("NODE%1_PORT").arg(n)).toInt();
        node.Socket = values.value(QStringLiteral("NODE%1_SOCKET").arg(n));
        info.Nodes.push_back(node);
    }
    // The count test must come first: it short-circuits before Nodes[0] is read from an empty
    // vector.
    if (count < 2 || info.Password.isEmpty() || info.Nodes[0].Port == 0)
        info.Error = QStringLiteral("incomplete %1").arg(path);
    return info;
}

const TInfo& Info() {
    // The static is initialised once per process, so a failure is cached too, and changing the
    // variable later has no effect.
    static const TInfo info = [] {
        const QString path = qEnvironmentVariable("KESTROVA_MASTER_CLUSTER");
        if (path.isEmpty()) {
            TInfo missing;
            missing.Error =
                QStringLiteral("KESTROVA_MASTER_CLUSTER is not set (run through ctest)");
            return missing;
        }
        return ReadInfo(path);
    }();
    return info;
}

// Returns false with the reason in output instead of failing the test, so callers can probe a node
// that may be down.
bool TryAdminSql(int node, const QString& sql, QString& output) {
    const TInfo& info = Info();
    if (!info.Error.isEmpty()) {
        output = info.Error;
        return false;
    }
    if (node < 1 || node > int(info.Nodes.size())) {
        output = QStringLiteral("no node %1").arg(node);
        return false;
    }
    QProcess client;
    client.start(
        QStringLiteral("mariadb"),
        {QStringLiteral("--no-defaults"), QStringLiteral("--protocol=socket"),
         QStringLiteral("--socket=") + info.Nodes[std::size_t(node - 1)].Socket,
         QStringLiteral("-u"), info.Admin, QStringLiteral("--default-character-set=utf8mb4"),
         QStringLiteral("-N"), QStringLiteral("-B"), QStringLiteral("qvx_wh_info")});
    if (!client.waitForStarted(10000)) {
        output = QStringLiteral("the mariadb client did not start");
        return false;
    }
    client.write(sql.toUtf8());
    // Closing stdin signals end of input; without it the client would keep waiting for more
    // statements.
    client.closeWriteChannel();
    client.waitForFinished(60000);
    output = QString::fromUtf8(client.readAllStandardOutput());
    if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0) {
        // On failure the error text replaces any rows already printed.
        output = QString::fromUtf8(client.readAllStandardError());
        return false;
    }
    return true;
}

QString AdminSql(int node, const QString& sql) {
    QString output;
    const bool ok = TryAdminSql(node, sql, output);
    // EXPECT is non-fatal, so the test carries on and the caller gets an empty string.
    EXPECT_TRUE(ok) << "admin SQL on node " << node << " failed: " << output.toStdString() << "\n"
                    << sql.toStdString();
    return ok ? output : QString();
}

namespace {

std::unique_ptr<TMySQL56Connection> NewConnection(const QString& hostName) {
    const TInfo& info = Info();
    auto conn = std::make_unique<TMySQL56Connection>();
    conn->HostName = hostName;
    // Sets node 1's port as the connection's general port; the addresses built by NodeAddress
    // carry their own.
    conn->SetPort(info.Nodes.empty() ? 0 : info.Nodes[0].Port);
    conn->UserName = QStringLiteral("qvxadm");
    conn->Password = info.Password;
    conn->DatabaseName = QStringLiteral("qvx_wh_info");
    conn->CharSet = QStringLiteral("utf8");
    conn->Params << QStringLiteral("MYSQL_OPT_CONNECT_TIMEOUT=5");
    auto* transaction = new TSQLTransaction(conn.get());
    transaction->Action = caCommit;
    transaction->Options = stoExplicitStart;
    conn->SetTransaction(transaction);
    return conn;
}

// Does no range check: the caller must pass a number from 1 to the node count.
QString NodeAddress(int node) {
    const TInfo& info = Info();
    return info.Host + QLatin1Char(':') + QString::number(info.Nodes[std::size_t(node - 1)].Port);
}

}  // namespace

std::unique_ptr<TMySQL56Connection> NewNodeConnection(int node) {
    return NewConnection(NodeAddress(node));
}

std::unique_ptr<TMySQL56Connection> NewClusterConnection(int first) {
    const int count = int(Info().Nodes.size());
    QStringList hosts;
    // Rotates the list so it starts at first and wraps round: with three nodes and first = 2 the
    // order is 2, 3, 1. With no nodes the body never runs, so there is no modulo by zero.
    for (int k = 0; k < count; ++k) hosts << NodeAddress((first - 1 + k) % count + 1);
    return NewConnection(hosts.join(ServerAddressSeparator));
}

int NodeOf(const TMySQL56Connection& connection) {
    const TInfo& info = Info();
    for (std::size_t n = 0; n < info.Nodes.size(); ++n) {
        // The port alone identifies a node, because all nodes share one Host.
        if (connection.CurrentPort() == info.Nodes[n].Port) return int(n + 1);
    }
    return 0;
}

void KillNode(int node) {
    QString output;
    EXPECT_TRUE(RunScript({QStringLiteral("kill-node"), StateDir(), QString::number(node)}, output))
        << output.toStdString();
}

void StartNode(int node) {
    QString output;
    EXPECT_TRUE(
        RunScript({QStringLiteral("start-node"), StateDir(), QString::number(node)}, output))
        << output.toStdString();
}

void RequireAllNodes() {
    // Calls start-node for every node in turn, not just a killed one, so each failure is reported
    // separately.
    for (int n = 1; n <= int(Info().Nodes.size()); ++n) StartNode(n);
}

}  // namespace MasterCluster
