// A master that is a cluster of several nodes: the list of addresses, reads that see what
// every node has committed, and transactions that run again after a conflict.
#include "sqldb_ex.h"

#include "app_logger.h"

#include <QRandomGenerator>

#include <chrono>
#include <thread>

std::vector<TServerAddress> ParseServerAddresses(const QString& hostName) {
    std::vector<TServerAddress> addresses;
    const QStringList entries = hostName.split(ServerAddressSeparator);
    for (const QString& raw : entries) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty()) continue;
        TServerAddress address;
        QString portText;
        if (entry.startsWith(QLatin1Char('['))) {
            // "[v6]" or "[v6]:port"
            const qsizetype close = entry.indexOf(QLatin1Char(']'));
            if (close < 0)
                throw EDatabaseError(QStringLiteral("Bad server address \"%1\"").arg(entry));
            address.Host = entry.mid(1, close - 1);
            const QString rest = entry.mid(close + 1);
            if (!rest.isEmpty()) {
                if (!rest.startsWith(QLatin1Char(':')))
                    throw EDatabaseError(QStringLiteral("Bad server address \"%1\"").arg(entry));
                portText = rest.mid(1);
            }
        } else if (entry.count(QLatin1Char(':')) == 1) {
            const qsizetype colon = entry.indexOf(QLatin1Char(':'));
            address.Host = entry.left(colon).trimmed();
            portText = entry.mid(colon + 1).trimmed();
        } else {
            // A host name, an IPv4 address or a bare IPv6 address.
            address.Host = entry;
        }
        if (!portText.isNull()) {
            bool ok = false;
            const int port = portText.toInt(&ok);
            if (!ok || port < 1 || port > 65535 || address.Host.isEmpty())
                throw EDatabaseError(QStringLiteral("Bad server address \"%1\"").arg(entry));
            address.Port = port;
        }
        addresses.push_back(address);
    }
    return addresses;
}

namespace {

// The session's wsrep_sync_wait on a cluster node; -1 on a server of no cluster.
int SyncWaitOf(TSQLConnection* connection) {
    int value = -1;
    try {
        InOneStatement(connection, [&](TSQLQuery& query) {
            query.Direct = true;
            query.SetSQL(QStringLiteral("SELECT @@wsrep_on, @@session.wsrep_sync_wait"));
            query.Open();
            if (!query.Eof() && query.Fields(0).AsLargeInt() != 0)
                value = int(query.Fields(1).AsLargeInt());
        });
    } catch (const EDatabaseError& error) {
        // ER_UNKNOWN_SYSTEM_VARIABLE: a server built without cluster support.
        if (error.ErrorCode() != 1193) throw;
    }
    return value;
}

void SetSyncWait(TSQLConnection* connection, int value) {
    InOneStatement(connection, [&](TSQLQuery& query) {
        query.Direct = true;
        query.SetSQL(QStringLiteral("SET SESSION wsrep_sync_wait=:v"));
        query.ParamByName(QStringLiteral("v")).SetInteger(value);
        query.ExecSQL();
    });
}

}  // namespace

void WithSyncWait(TSQLConnection* connection, const std::function<void()>& read) {
    const int before = SyncWaitOf(connection);
    if (before < 0 || (before & 1) != 0) {
        read();
        return;
    }
    SetSyncWait(connection, before | 1);
    try {
        read();
    } catch (...) {
        // A connection lost meanwhile comes back as a new session with the server's default.
        try {
            SetSyncWait(connection, before);
        } catch (...) {
        }
        throw;
    }
    SetSyncWait(connection, before);
}

void InSyncedTransaction(TSQLConnection* connection,
                         const std::function<void(TSQLQuery& query)>& work, TUnitEnd end) {
    // The transaction starts first: after a lost node that is where the connection moves
    // to another one, and the session's setting is then asked and set on that node.
    InTransaction(
        connection,
        [&](TSQLQuery& query) {
            const int before = SyncWaitOf(connection);
            const bool set = before >= 0 && (before & 1) == 0;
            if (set) SetSyncWait(connection, before | 1);
            try {
                work(query);
            } catch (...) {
                if (set) {
                    try {
                        SetSyncWait(connection, before);
                    } catch (...) {
                    }
                }
                throw;
            }
            if (set) SetSyncWait(connection, before);
        },
        end);
}

bool IsConflictError(const EDatabaseError& error) {
    switch (error.ErrorCode()) {
        case 1213:  // deadlock, or a certification conflict at the commit
        case 1205:  // lock wait time-out: the statement (and here the whole unit) undone
        case 1047:  // a node outside the cluster's working part
            return true;
        default:
            return false;
    }
}

bool IsLostConnectionError(const EDatabaseError& error) {
    switch (error.ErrorCode()) {
        case 2002:
        case 2003:
        case 2006:
        case 2013:
            return true;
        default:
            return false;
    }
}

void RunTransactionAgain(TSQLConnection* connection, const std::function<void()>& transaction,
                         const TRetryPolicy& policy,
                         const std::function<void(int run, const EDatabaseError& error)>& onRetry) {
    const int tries = std::max(1, policy.Tries);
    int pause = std::max(1, policy.PauseMs);
    for (int run = 1;; ++run) {
        try {
            transaction();
            return;
        } catch (const EDatabaseError& error) {
            const bool repeatable = IsConflictError(error) ||
                                    (policy.AfterLostConnection && IsLostConnectionError(error));
            RollbackConnQuietly(connection);
            if (!repeatable) throw;
            if (run >= tries) {
                if (!policy.BusyTextAtEnd) throw;
                Logger().Error(QStringLiteral("数据库事务重试%d次后仍然失败：%s"),
                               {run, error.message()});
                throw EAppError(QString::fromUtf8(kDatabaseBusyText));
            }
            if (onRetry) onRetry(run + 1, error);
            const int wait = pause + int(QRandomGenerator::system()->bounded(pause));
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            pause *= 2;
        }
    }
}

void RunReadAgain(TSQLConnection* connection, const std::function<void()>& read) {
    if (connection->ServerCount() < 2) {
        read();
        return;
    }
    TRetryPolicy policy;
    policy.Tries = 2;
    policy.AfterLostConnection = true;
    policy.BusyTextAtEnd = false;
    policy.PauseMs = 1;
    RunTransactionAgain(connection, read, policy);
}
