// The private master cluster of the test run (tests/support/mariadb/master-cluster, started
// by the CTest fixture "mariadb_cluster"): three Galera nodes on 127.0.0.1, each with its
// own port and admin socket, the qvxadm password, and ways to reach, stop and restart one
// node from a test.
#pragma once

#include "sqldb_ex.h"

#include <QString>

#include <memory>
#include <vector>

namespace MasterCluster {

struct TNode {
    int Port = 0;
    QString Socket;  // the admin's way in (unix socket)
};

struct TInfo {
    QString Host;              // 127.0.0.1
    QString Hosts;             // every node, as a master address lists them
    std::vector<TNode> Nodes;  // node 1 first
    QString Admin;             // admin account (the system user, socket authentication)
    QString Password;          // of qvxadm
    QString EnvFile;           // the cluster's server.env
    QString Error;             // why the cluster is not usable ("" when it is)
};

TInfo ReadInfo(const QString& envFile);
// Read once from the file named by $KESTROVA_MASTER_CLUSTER.
const TInfo& Info();

// Runs SQL as the admin in qvx_wh_info on node `node` (1-based) and returns its output
// (tab-separated rows, no header). Fails the current test on error.
QString AdminSql(int node, const QString& sql);
bool TryAdminSql(int node, const QString& sql, QString& output);

// A connection as qvxadm (not opened) with its own transaction (caCommit, stoExplicitStart,
// as the data module has it): to one node, or to the list of every node starting with
// `first`.
std::unique_ptr<TMySQL56Connection> NewNodeConnection(int node);
std::unique_ptr<TMySQL56Connection> NewClusterConnection(int first = 1);
// The node (1-based) a connection is on now; 0 when none.
int NodeOf(const TMySQL56Connection& connection);

// Kills node `node` at once (SIGKILL, as a power cut) and waits until it has gone; starts it
// again and waits until it has caught up with the cluster. Each fails the test on error.
void KillNode(int node);
void StartNode(int node);
// Waits until every node is in the cluster and ready (after a test killed one).
void RequireAllNodes();

}  // namespace MasterCluster

// Fails the test when the cluster fixture is not there.
#define REQUIRE_MASTER_CLUSTER()                                 \
    do {                                                         \
        if (!MasterCluster::Info().Error.isEmpty())              \
            FAIL() << MasterCluster::Info().Error.toStdString(); \
    } while (0)
