// Daily password rotation of the warehouse logins, and publishing every warehouse's
// connection strings into the other warehouse databases (UA_Setup), where the warehouse
// client program reads them.
//
// The master learns of a new password before its server does: the rotation first commits
// its claim, the new passwords as pending rows of wh_conn_pending, then changes the
// servers, logs in with each new password, and only then makes them current in one last
// transaction. A rotation that dies on the way (its launcher killed, its computer switched
// off, its network cut) leaves every server with a password that a row holds, current or
// pending; the next launcher tries both and keeps the one that gets in. Two launchers never
// rotate together: the claim writes the same rows for both, so the second finds the first
// one's pending rows (on a cluster, its commit fails) and does nothing.
//
// Every login and statement of the rotation has a limit, and the rotation changes no server
// after its own deadline, which lies well before the time after which another launcher
// takes its pending rows for abandoned.
#include "wh_db.h"

#include "app_error.h"
#include "app_logger.h"
#include "msg_box.h"
#include "win_utils.h"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

namespace {

// Every value is bound: nothing of the row reaches the statement's text. The rows it
// changes are those whose server name and login equal the record's under the table's
// collation: the same rows SameLogin finds in memory.
const char* const kRecordPassword =
    "UPDATE wh_conn SET pswd=:pswd, update_date=DATE(NOW()) "
    "WHERE srv_name = :srv_name AND uid = :uid";

// The login names itself; the old password is not needed. Arguments are bound.
const char* const kChangePassword = "EXEC sys.sp_password @new=:new, @loginame=:loginame";

// The password the master keeps for a login's rows.
const char* const kRecordedPassword =
    "SELECT pswd FROM wh_conn WHERE srv_name = :srv_name AND uid = :uid";

// Answers on any live session; tells a request that has ended (the session answers) from a
// session that is gone.
const char* const kSessionAlive = "SELECT 1";

// The claim: a new password recorded for a row before its server is changed. The owner is
// this session on this master server; the lease is the rotation's limit, by the master's
// clock.
const char* const kInsertPending =
    "INSERT INTO wh_conn_pending (conn_id, pswd, rotation_id, owner_node, owner_conn, "
    "created_at, expires_at) VALUES (:conn_id, :pswd, :rotation_id, "
    "CONCAT(@@hostname, ':', @@port), CONNECTION_ID(), NOW(), "
    "NOW() + INTERVAL :lease SECOND)";
const char* const kPendingOfRotation =
    "SELECT conn_id FROM wh_conn_pending WHERE rotation_id = :rotation_id FOR UPDATE";
const char* const kDeletePendingRow =
    "DELETE FROM wh_conn_pending WHERE conn_id = :conn_id AND rotation_id = :rotation_id";
// A pending row whose server may still take its password: the next launcher settles it.
const char* const kAbandonPendingRow =
    "UPDATE wh_conn_pending SET expires_at = NOW() - INTERVAL 1 SECOND "
    "WHERE conn_id = :conn_id AND rotation_id = :rotation_id";
// Settling: the pending row as it is now, under its lock.
const char* const kPendingRowLocked =
    "SELECT pswd, rotation_id FROM wh_conn_pending WHERE conn_id = :conn_id FOR UPDATE";
const char* const kSettleCurrent =
    "UPDATE wh_conn SET pswd = :pswd, update_date = DATE(NOW()) WHERE id = :id";

const char* const kWriteUaSetup =
    "IF NOT EXISTS (SELECT * FROM UA_Setup WHERE cType=:cType)\r\n"
    "BEGIN\r\n"
    "  INSERT INTO UA_Setup(cType, nValue, cDescript, Value1, Value2) VALUES(:cType, 1, :wh_name, "
    ":s1, :s2)\r\n"
    "END\r\n"
    "ELSE\r\n"
    "BEGIN\r\n"
    "  UPDATE UA_Setup SET cDescript=:wh_name, Value1=:s1, Value2=:s2 WHERE cType=:cType\r\n"
    "END";

const char* const kValue1 =
    "PROVIDER=SQLOLEDB;Server=%1;PWD=%2;DataBase=%3;DRIVER=SQL Server;Trusted_Connection=No;UID=sa;"
    "APP=QvxSto;WSID=%4";
const char* const kValue2 =
    "Provider=SQLOLEDB;Data Source=%1;Password=%2;Initial Catalog=%3;Persist Security "
    "Info=True;User "
    "ID=sa;Use Procedure for Prepare=1;Auto Translate=True;Application Name=QvxSto;Workstation "
    "ID=%4;Use "
    "Encryption for Data=False;Tag with column collation when possible=False";

constexpr int kPasswordLength = 24;

// The lease of a claim, by the master's clock: after it, other launchers take its pending
// rows for abandoned. A login's change, its check and a change back take at most four
// logins and two statements; the rotation itself stops changing servers a margin earlier.
constexpr int kLeaseBaseSeconds = 120;
constexpr int kLeaseMarginSeconds = 60;
int LeasePerLoginSeconds() {
    return 4 * TWhDBList::RotationLoginSeconds + 2 * TWhDBList::RotationStatementSeconds;
}

// MariaDB's (and MySQL's) error for a transaction that lost to another: a deadlock, or on a
// cluster a certification failure at COMMIT.
constexpr int kDeadlock = 1213;
// A key that another transaction wrote first: on a cluster, another node's claim that this
// node applied between this claim's read and its own rows.
constexpr int kDuplicateKey = 1062;

bool InPasswordAlphabet(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Runs one statement on a warehouse connection inside its pass-through transaction (the
// driver's autocommit), with the values bound as text and the rotation's statement limit.
// The error, or null; the connection's own limit is as before either way.
std::exception_ptr ExecOnWarehouse(
    TSQLConnection* conn, const char* sql,
    std::initializer_list<std::pair<const char*, QString>> values) noexcept {
    const int limit = conn->StatementTimeout;
    conn->StatementTimeout = TWhDBList::RotationStatementSeconds;
    std::exception_ptr error;
    try {
        InTransaction(conn, [&](TSQLQuery& query) {
            query.SetSQL(QString::fromUtf8(sql));
            for (const auto& [name, value] : values)
                query.ParamByName(QString::fromUtf8(name)).SetString(value);
            query.ExecSQL();
        });
    } catch (...) {
        error = std::current_exception();
    }
    conn->StatementTimeout = limit;
    return error;
}

// Whether the server itself answered the statement with an error (a refusal), as opposed to
// a time-out, a cancel or a broken link, after which it may have done what was asked.
bool IsServerRefusal(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EDatabaseError& e) {
        return e.IsServerAnswer();
    } catch (...) {
        return false;
    }
}

QString ErrorTextOf(const std::exception_ptr& error) {
    try {
        return ErrorText(error);
    } catch (...) {
        return QString();
    }
}

// A server name without its trailing blanks, which no comparison of the master's counts.
QString WithoutTrailingBlanks(const QString& name) {
    qsizetype end = name.size();
    while (end > 0 && name.at(end - 1) == QLatin1Char(' ')) --end;
    return name.left(end);
}

// A record without a server name names no server: no row of it can be told from another
// server's, so it is never rotated.
bool HasServerName(const TWhDB* record) {
    return !WithoutTrailingBlanks(record->srv_name).isEmpty();
}

// A record that a rotation changes: a server name and a login the master named.
bool Rotated(const TWhDB* record) {
    return HasServerName(record) && !record->LoginKey.isEmpty();
}

// Two records share one server login, and so one password: the master says so, with the
// comparison its password update uses (LoginKey, from the rotation's read).
bool SameLogin(const TWhDB* a, const TWhDB* b) {
    return Rotated(a) && a->LoginKey == b->LoginKey;
}

// Whether the server now holds this password for the record's login: a login with it,
// within the rotation's limit.
bool ServerTakesPassword(const TWhDB* record, const QString& password) noexcept {
    try {
        return record->LoginWithin(password, TWhDBList::RotationLoginSeconds) ==
               TWhDB::TLogin::Accepted;
    } catch (...) {
        return false;
    }
}

// A record takes a password that its server holds through another record's change: its
// pswd, its closed connection's password, and PswdChanged.
void FollowPassword(TWhDB* record, const QString& password) noexcept {
    record->pswd = password;
    record->CloseConnection();
    record->Conn->Password = password;
    record->PswdChanged = true;
}

// Windows password complexity, which a server with CHECK_POLICY applies to sp_password: three
// of its kinds of character. Here an uppercase letter, a lowercase letter, and a digit or
// "_" (not a letter or digit to Windows).
bool MeetsComplexity(const QString& password) {
    bool upper = false, lower = false, other = false;
    for (QChar c : password) {
        const char16_t u = c.unicode();
        upper = upper || (u >= 'A' && u <= 'Z');
        lower = lower || (u >= 'a' && u <= 'z');
        other = other || (u >= '0' && u <= '9') || u == '_';
    }
    return upper && lower && other;
}

// A rotation's id: random, so that no two rotations share one.
QString NewRotationId() {
    unsigned char bytes[16];
    win_utils::SecureRandomBytes(bytes, sizeof bytes);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

// The pending rows of this rotation were taken over by another launcher, after this one's
// lease: what they recorded is the servers' truth, and nothing here is undone.
struct ETakenOver {};

}  // namespace

QString RandomPassword() {
    QString password;
    password.reserve(kPasswordLength);
    // Bytes outside the 63-character alphabet are dropped, so every character of it is
    // equally likely (no modulo bias). A password that would not meet the complexity rule
    // (about one in a hundred) is drawn again whole, so every password that meets it is
    // equally likely.
    unsigned char pool[64];
    std::size_t next = sizeof pool;
    while (password.size() < kPasswordLength) {
        if (next == sizeof pool) {
            win_utils::SecureRandomBytes(pool, sizeof pool);
            next = 0;
        }
        const unsigned char c = pool[next++];
        if (InPasswordAlphabet(c)) password.append(QLatin1Char(char(c)));
        if (password.size() == kPasswordLength && !MeetsComplexity(password)) password.clear();
    }
    std::fill(std::begin(pool), std::end(pool), static_cast<unsigned char>(0));
    return password;
}

// ---- TWhDB -------------------------------------------------------------------------------

TWhDB::TLogin TWhDB::LoginWithin(const QString& password, int limitSeconds,
                                 std::unique_ptr<TODBCConnection>* opened) const {
    // Shared by the caller and the worker: whichever comes second finds what the other left.
    struct TAttempt {
        std::mutex Lock;
        std::condition_variable Done;
        bool Ended = false;
        bool Abandoned = false;
        TLogin Result = TLogin::NoAnswer;
        std::unique_ptr<TODBCConnection> Conn;
    };
    auto attempt = std::make_shared<TAttempt>();
    attempt->Conn = NewConnection(password);
    attempt->Conn->LoginTimeout = std::max(1, std::min(LoginTimeoutSeconds, limitSeconds));
    TODBCConnection* conn = attempt->Conn.get();
    auto worker = [attempt, conn]() noexcept {
        TLogin result = TLogin::NoAnswer;
        try {
            conn->Open();
            result = TLogin::Accepted;
        } catch (const EDatabaseError& e) {
            if (e.ErrorCode() == kLoginRefused) result = TLogin::Refused;
        } catch (...) {
        }
        std::unique_ptr<TODBCConnection> late;
        {
            const std::lock_guard<std::mutex> guard(attempt->Lock);
            attempt->Ended = true;
            attempt->Result = result;
            // The caller has gone on: the connection is this worker's to end.
            if (attempt->Abandoned) late = std::move(attempt->Conn);
        }
        attempt->Done.notify_all();
        if (late) late->CloseSafely();
    };
    try {
        std::thread(std::move(worker)).detach();
    } catch (...) {
        return TLogin::NoAnswer;
    }
    std::unique_lock<std::mutex> lock(attempt->Lock);
    if (!attempt->Done.wait_for(lock, std::chrono::seconds(std::max(1, limitSeconds)),
                                [&attempt] { return attempt->Ended; })) {
        attempt->Abandoned = true;
        return TLogin::NoAnswer;
    }
    if (attempt->Result == TLogin::Accepted) {
        if (opened)
            *opened = std::move(attempt->Conn);
        else
            attempt->Conn->CloseSafely();
    }
    return attempt->Result;
}

TWhDB::TChangeOutcome TWhDB::ChangePassword(const QString& newPassword) {
    if (!Conn || !Conn->Connected()) return TChangeOutcome::Refused;
    const QString oldPassword = Conn->Password;
    const std::exception_ptr failure =
        ExecOnWarehouse(Conn.get(), kChangePassword, {{"new", newPassword}, {"loginame", uid}});
    if (failure) {
        // Only the server's own error is a refusal. A time-out, a cancel or a broken link
        // may come after the server made the change: logins tell, with the new password,
        // then with the old one. (No such login after a refusal: failed logins count
        // towards a locked-out login on the server.)
        if (IsServerRefusal(failure)) return TChangeOutcome::Refused;
        // A session that still answers has ended the request, whatever became of it; one that
        // is gone may leave the request running on the server a while longer.
        const bool ended = Conn->Connected() && !ExecOnWarehouse(Conn.get(), kSessionAlive, {});
        CloseConnection();
        if (LoginWithin(newPassword, TWhDBList::RotationLoginSeconds) != TLogin::Accepted) {
            if (LoginWithin(oldPassword, TWhDBList::RotationLoginSeconds) == TLogin::Accepted)
                return ended ? TChangeOutcome::Refused : TChangeOutcome::NotMadeYet;
            return TChangeOutcome::Unknown;
        }
    }
    CloseConnection();
    Conn->Password = newPassword;
    pswd = newPassword;
    PswdChanged = true;
    return TChangeOutcome::Changed;
}

bool TWhDB::WriteConnectionInfo(TWhDB* source, QString* error) {
    if (!source || source == this || source->ctype.isEmpty()) return true;
    const QString server = source->WanServerAndPort();
    // The published strings carry this workstation's name.
    const QString workstation = QString::fromStdString(win_utils::WorkstationName());
    // One pass over each pattern: a "%" in a value is never taken for a placeholder.
    const QString value1 =
        QString::fromUtf8(kValue1).arg(server, source->pswd, source->db_name, workstation);
    const QString value2 =
        QString::fromUtf8(kValue2).arg(server, source->pswd, source->db_name, workstation);
    std::exception_ptr failure;
    if (!Conn->Connected()) {
        // Its connection was closed when it took a new password: a login within the limit.
        std::unique_ptr<TODBCConnection> opened;
        if (LoginWithin(pswd, TWhDBList::RotationLoginSeconds, &opened) == TLogin::Accepted) {
            CloseConnection();
            Conn = std::move(opened);
        }
    }
    if (!Conn->Connected()) {
        if (error) *error = QStringLiteral("服务器 %1 无法登录").arg(ServerColonPort());
        return false;
    }
    failure = ExecOnWarehouse(
        Conn.get(), kWriteUaSetup,
        {{"cType", source->ctype}, {"wh_name", source->wh_name}, {"s1", value1}, {"s2", value2}});
    if (failure && error) *error = ErrorTextOf(failure);
    return !failure;
}

// ---- TWhDBList ---------------------------------------------------------------------------

void TWhDBList::PublishConnectionInfo() {
    for (const auto& target : FItems) {
        for (const auto& source : FItems) {
            if (source == target || source->ctype.isEmpty()) continue;
            QString why;
            if (target->WriteConnectionInfo(source.get(), &why)) continue;
            // A warehouse whose database keeps yesterday's strings: its clients cannot reach
            // the other warehouse until the strings are published again.
            const QString what = QStringLiteral("仓库“%1”的数据库没有收到仓库“%2”的新连接信息")
                                     .arg(target->wh_name, source->wh_name);
            try {
                Logger().Error(QStringLiteral("%1：%2").arg(what, why));
            } catch (...) {
            }
            PublishFailures << what;
        }
    }
}

bool TWhDBList::LoadForRotation() {
    bool expired = false;
    std::vector<std::unique_ptr<TWhDB>> fresh;
    InTransaction(
        Conn,
        [this, &fresh, &expired](TSQLQuery& query) {
            query.SetSQL(RotationSelectSql(false));
            query.Open();
            for (; !query.Eof(); query.Next()) {
                auto record = std::make_unique<TWhDB>(&query, MyHost);
                record->LoginKey = query.FieldByName(QStringLiteral("login_key")).AsString();
                // A row that is never rotated would stay expired and rotate every other
                // server at each entry.
                if (Rotated(record.get()) &&
                    query.FieldByName(QStringLiteral("pswd_expired")).AsBoolean())
                    expired = true;
                fresh.push_back(std::move(record));
            }
        },
        TUnitEnd::Rollback);
    Clear();
    FItems = std::move(fresh);
    for (const auto& record : FItems) record->StartTest();
    return expired;
}

void TWhDBList::SettleAbandoned() {
    for (const auto& item : FItems) {
        TWhDB* record = item.get();
        if (record->PendingPassword.isEmpty() || !record->PendingAbandoned) continue;
        // What the server holds: the pending password, the current one, or (one server
        // under two names) another new password of the same rotation for the same login.
        QString holds;
        QStringList candidates{record->PendingPassword, record->pswd};
        for (const auto& other : FItems) {
            if (other->PendingRotation == record->PendingRotation &&
                other->uid.compare(record->uid, Qt::CaseInsensitive) == 0 &&
                !candidates.contains(other->PendingPassword))
                candidates << other->PendingPassword;
        }
        for (const QString& candidate : candidates) {
            if (ServerTakesPassword(record, candidate)) {
                holds = candidate;
                break;
            }
        }
        if (holds.isEmpty()) continue;  // its server does not answer now: left for later
        bool settled = false;
        // On a cluster the read waits until this node has applied what the others committed.
        InSyncedTransaction(Conn, [&](TSQLQuery& query) {
            query.SetSQL(QString::fromUtf8(kPendingRowLocked));
            query.ParamByName(QStringLiteral("conn_id")).SetInteger(record->id);
            query.Open();
            // Another launcher settled it meanwhile, or a new rotation recorded its own.
            if (query.Eof() || query.Fields(0).AsString() != record->PendingPassword ||
                query.Fields(1).AsString() != record->PendingRotation)
                return;
            query.Close();
            if (holds != record->pswd) {
                query.SetSQL(QString::fromUtf8(kSettleCurrent));
                query.ParamByName(QStringLiteral("pswd")).SetString(holds);
                query.ParamByName(QStringLiteral("id")).SetInteger(record->id);
                query.ExecSQL();
            }
            query.SetSQL(QString::fromUtf8(kDeletePendingRow));
            query.ParamByName(QStringLiteral("conn_id")).SetInteger(record->id);
            query.ParamByName(QStringLiteral("rotation_id")).SetString(record->PendingRotation);
            query.ExecSQL();
            settled = true;
        });
        if (!settled) continue;
        Logger().Info(QStringLiteral("已核对仓库“%1”未完成的密码更换：服务器使用的是%2密码")
                          .arg(record->wh_name, holds == record->pswd ? QStringLiteral("原")
                                                                      : QStringLiteral("新")));
        if (holds != record->pswd) {
            record->pswd = holds;
            if (!record->IsConnected()) record->Conn->Password = holds;
        }
        record->PendingPassword.clear();
        record->PendingRotation.clear();
        record->PendingAbandoned = false;
    }
}

bool TWhDBList::Claim(TRotation& rotation) {
    int pending = 0;
    try {
        // On a cluster a claim sees every claim the other nodes committed before it; two that
        // meet on two nodes write the same pending rows, and only one of them commits.
        InSyncedTransaction(Conn, [&](TSQLQuery& query) {
            query.SetSQL(RotationSelectSql(true));
            query.Open();
            std::map<std::int64_t, TWhDB*> byId;
            for (const auto& item : FItems) byId[item->id] = item.get();
            // The rows as they were read and tested, nothing pending, something expired;
            // otherwise another launcher rotates or has rotated, or the table changed.
            bool same = true;
            bool expired = false;
            int rows = 0;
            for (; !query.Eof(); query.Next()) {
                ++rows;
                const auto found = byId.find(query.FieldByName(QStringLiteral("id")).AsLargeInt());
                if (found == byId.end()) {
                    same = false;
                    continue;
                }
                const TWhDB* record = found->second;
                same =
                    same && query.FieldByName(QStringLiteral("pswd")).AsString() == record->pswd &&
                    query.FieldByName(QStringLiteral("srv_name")).AsString() == record->srv_name &&
                    query.FieldByName(QStringLiteral("uid")).AsString() == record->uid &&
                    query.FieldByName(QStringLiteral("login_key")).AsString() == record->LoginKey &&
                    query.FieldByName(QStringLiteral("pswd_pending")).IsNull();
                if (Rotated(record) &&
                    query.FieldByName(QStringLiteral("pswd_expired")).AsBoolean())
                    expired = true;
            }
            query.Close();
            if (!same || !expired || rows != Count()) return;
            rotation.Id = NewRotationId();
            for (const auto& item : FItems) {
                if (Rotated(item.get()) && !rotation.Planned.count(item->LoginKey))
                    rotation.Planned[item->LoginKey] = RandomPassword();
            }
            const int lease =
                kLeaseBaseSeconds + LeasePerLoginSeconds() * int(rotation.Planned.size());
            query.SetSQL(QString::fromUtf8(kInsertPending));
            for (const auto& item : FItems) {
                if (!Rotated(item.get())) continue;
                query.ParamByName(QStringLiteral("conn_id")).SetInteger(item->id);
                query.ParamByName(QStringLiteral("pswd"))
                    .SetString(rotation.Planned.at(item->LoginKey));
                query.ParamByName(QStringLiteral("rotation_id")).SetString(rotation.Id);
                query.ParamByName(QStringLiteral("lease")).SetInteger(lease);
                query.ExecSQL();
                ++pending;
            }
            rotation.Deadline = std::chrono::steady_clock::now() +
                                std::chrono::seconds(lease - kLeaseMarginSeconds);
        });
    } catch (const EDatabaseError& e) {
        // Another launcher's claim on the same rows won (a deadlock here, or on a cluster a
        // certification failure at the commit): its rotation is the day's.
        if (e.ErrorCode() != kDeadlock && e.ErrorCode() != kDuplicateKey) throw;
        Logger().Info(QStringLiteral("另一台电脑正在更换数据库密码"));
        return false;
    }
    if (pending == 0) return false;
    rotation.Rows = pending;
    if (auto* mysql = dynamic_cast<TMySQL56Connection*>(Conn))
        rotation.Session = mysql->ServerThreadId();
    return true;
}

void TWhDBList::VerifyNewPasswords(TRotation& rotation, std::vector<TPasswordChange>& changed) {
    // Each login that took a new password, once.
    std::vector<QString> keys;
    for (const TPasswordChange& change : changed) {
        if (change.OwnChange &&
            std::find(keys.begin(), keys.end(), change.Record->LoginKey) == keys.end())
            keys.push_back(change.Record->LoginKey);
    }
    for (const QString& key : keys) {
        std::vector<TWhDB*> records;
        for (const auto& item : FItems) {
            if (item->LoginKey == key && item->PswdChanged) records.push_back(item.get());
        }
        if (records.empty()) continue;
        const QString planned = records.front()->pswd;
        const auto everyoneGetsIn = [&records](const QString& password) {
            return std::all_of(records.begin(), records.end(), [&password](const TWhDB* r) {
                return ServerTakesPassword(r, password);
            });
        };
        if (everyoneGetsIn(planned)) continue;
        // A later change on the same server under another name (its address, another of its
        // names) set that server's password again: the login takes what the server holds.
        QString holds;
        for (const auto& [otherKey, password] : rotation.Planned) {
            if (otherKey == key || password == planned) continue;
            const bool changedHere =
                std::any_of(changed.begin(), changed.end(), [&](const TPasswordChange& c) {
                    return c.OwnChange && c.Record->LoginKey == otherKey &&
                           c.Record->uid.compare(records.front()->uid, Qt::CaseInsensitive) == 0;
                });
            if (changedHere && everyoneGetsIn(password)) {
                holds = password;
                break;
            }
        }
        if (holds.isEmpty())
            throw EAppError(
                QStringLiteral("仓库“%1”的服务器在更换密码后无法用新密码登录，本次密码更换已撤销。")
                    .arg(records.front()->wh_name));
        Logger().Info(QStringLiteral("仓库“%1”的服务器也以另一个名称登记，使用该名称的新密码")
                          .arg(records.front()->wh_name));
        rotation.Planned[key] = holds;
        for (TWhDB* record : records) FollowPassword(record, holds);
        for (TPasswordChange& change : changed) {
            if (change.Record->LoginKey == key) change.NewPassword = holds;
        }
    }
}

void TWhDBList::Finish(const TRotation& rotation, const std::vector<TPasswordChange>& changed,
                       bool& committing) {
    Conn->StartTransaction();
    {
        std::unique_ptr<TSQLQuery> query(NewQuery(Conn));
        // The rotation's pending rows, locked: gone means another launcher took them over
        // after this rotation's lease.
        query->SetSQL(QString::fromUtf8(kPendingOfRotation));
        query->ParamByName(QStringLiteral("rotation_id")).SetString(rotation.Id);
        query->Open();
        int pending = 0;
        for (; !query->Eof(); query->Next()) ++pending;
        query->Close();
        if (pending != rotation.Rows) throw ETakenOver{};
        std::vector<QString> recorded;
        for (const TPasswordChange& change : changed) {
            if (!change.OwnChange) continue;
            const TWhDB* record = change.Record;
            // One update for each login: it changes every row of it.
            if (std::find(recorded.begin(), recorded.end(), record->LoginKey) != recorded.end())
                continue;
            recorded.push_back(record->LoginKey);
            query->SetSQL(QString::fromUtf8(kRecordPassword));
            query->ParamByName(QStringLiteral("pswd")).SetString(record->pswd);
            query->ParamByName(QStringLiteral("srv_name")).SetString(record->srv_name);
            query->ParamByName(QStringLiteral("uid")).SetString(record->uid);
            query->ExecSQL();
            const std::int64_t rows = query->RowsAffected();
            int sharing = 0;
            for (const auto& other : FItems) sharing += SameLogin(other.get(), record) ? 1 : 0;
            // The rows the master changed are those of the record's login key, which the
            // master gave by the same comparison; any other count means wh_conn changed
            // since the claim, and wh_conn and the servers would part ways.
            if (rows != sharing)
                throw EAppError(
                    QStringLiteral("主数据库中与仓库“%1”共用登录的记录和本机读到的不一致，"
                                   "本次密码更换已撤销。")
                        .arg(record->wh_name));
        }
        for (const auto& item : FItems) {
            if (!Rotated(item.get())) continue;
            // A change refused after its request was lost: the server may still make it, so
            // the row stays pending, for the next launcher to settle.
            const bool keep = rotation.KeepPending.contains(item->LoginKey);
            query->SetSQL(QString::fromUtf8(keep ? kAbandonPendingRow : kDeletePendingRow));
            query->ParamByName(QStringLiteral("conn_id")).SetInteger(item->id);
            query->ParamByName(QStringLiteral("rotation_id")).SetString(rotation.Id);
            query->ExecSQL();
        }
    }
    committing = true;
    CommitConn(Conn);
}

void TWhDBList::ReleasePending(TSQLConnection* conn, const TRotation& rotation,
                               const QStringList& lost) noexcept {
    const auto release = [&](TSQLQuery& query) {
        for (const auto& item : FItems) {
            if (!Rotated(item.get())) continue;
            // A server that may hold the new password keeps its row pending.
            const bool keep =
                lost.contains(item->wh_name) || rotation.KeepPending.contains(item->LoginKey);
            query.SetSQL(QString::fromUtf8(keep ? kAbandonPendingRow : kDeletePendingRow));
            query.ParamByName(QStringLiteral("conn_id")).SetInteger(item->id);
            query.ParamByName(QStringLiteral("rotation_id")).SetString(rotation.Id);
            query.ExecSQL();
        }
    };
    try {
        // Inside the transaction that holds the rows' locks already, or in one of its own.
        if (conn->Transaction() && conn->Transaction()->Active()) {
            std::unique_ptr<TSQLQuery> query(NewQuery(conn));
            release(*query);
        } else {
            InTransaction(conn, release);
        }
    } catch (...) {
        // Left as they are: the rows turn abandoned when the lease ends, and the next
        // launcher settles them.
    }
}

void TWhDBList::RotatePasswords() {
    WaitAllTests();
    Clear();
    PublishFailures.clear();
    if (!HasPendingTable) {
        Logger().Error(
            QStringLiteral("主数据库中没有表 wh_conn_pending（请用新的 schema.sql "
                           "更新主数据库），不更换数据库密码"));
        LoadAll();
        return;
    }
    const bool expired = LoadForRotation();
    WaitAllTests();
    // A rotation that ended half-way is settled before anything else uses the rows.
    SettleAbandoned();
    if (!AllConnected() || !expired) return;
    TRotation rotation;
    if (!Claim(rotation)) return;
    Logger().Info(QStringLiteral("开始更换数据库密码（%1 个登录）").arg(rotation.Planned.size()));

    // Servers that took a new password in this run: until the final commit, wh_conn still
    // holds their old one as current, and the new one as pending.
    std::vector<TPasswordChange> changed;
    // Whether the COMMIT went out: its failure alone leaves open what the master kept.
    bool committing = false;
    try {
        for (const auto& item : FItems) {
            TWhDB* record = item.get();
            if (record->PswdChanged || !Rotated(record)) continue;
            if (std::chrono::steady_clock::now() >= rotation.Deadline)
                throw EAppError(QStringLiteral("更换数据库密码超过了时限，本次密码更换已撤销。"));
            const QString oldPassword = record->pswd;
            const QString newPassword = rotation.Planned.at(record->LoginKey);
            const TWhDB::TChangeOutcome outcome = record->ChangePassword(newPassword);
            if (outcome == TWhDB::TChangeOutcome::Refused) continue;
            if (outcome == TWhDB::TChangeOutcome::NotMadeYet) {
                rotation.KeepPending.insert(record->LoginKey);
                continue;
            }
            changed.push_back({record, oldPassword, true, newPassword,
                               outcome == TWhDB::TChangeOutcome::Unknown});
            if (outcome == TWhDB::TChangeOutcome::Unknown) throw UnconfirmedChange(record);
            TakeOnEveryServer(record, newPassword, changed);
            SharePassword(record, newPassword);
        }
        VerifyNewPasswords(rotation, changed);
        Finish(rotation, changed, committing);
    } catch (const ETakenOver&) {
        RollbackConnQuietly(Conn);
        Logger().Error(QStringLiteral("更换数据库密码超时，已由另一台电脑核对完成"));
        LoadAll();
        return;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        TRestoreOutcome outcome;
        if (committing && !changed.empty()) {
            // The master may have committed and lost only its reply. A look on a connection
            // of its own decides, once the old session is ended; the servers get their old
            // passwords back only when the master kept the old ones.
            RollbackConnQuietly(Conn);
            const TCommitOutcome commit =
                CheckCommit(rotation, [&](TSQLConnection* look, TCommitOutcome seen) {
                    if (seen != TCommitOutcome::RolledBack) return;
                    outcome = RestorePasswords(changed, rotation);
                    ReleasePending(look, rotation, outcome.Lost);
                });
            if (commit == TCommitOutcome::Committed) {
                Logger().Info(QStringLiteral("主数据库已经记录了新密码（提交的回复丢失）"));
                PublishConnectionInfo();
                return;
            }
            if (commit == TCommitOutcome::Unknown) {
                // The pending rows stay: the next launcher settles them.
                outcome.CommitUnknown = true;
                for (const TPasswordChange& change : changed) {
                    if (!outcome.Lost.contains(change.Record->wh_name))
                        outcome.Lost << change.Record->wh_name;
                }
            }
        } else {
            RollbackConnQuietly(Conn);
            if (!changed.empty()) outcome = RestorePasswords(changed, rotation);
            ReleasePending(Conn, rotation, outcome.Lost);
        }
        ReportRestore(outcome, error);
    }
    QStringList rotated;
    QStringList refused;
    for (const auto& item : FItems) {
        if (item->PswdChanged)
            rotated << item->wh_name;
        else if (Rotated(item.get()))
            refused << item->wh_name;
    }
    Logger().Info(QStringLiteral("已更换 %1 个仓库的数据库密码：%2")
                      .arg(rotated.size())
                      .arg(rotated.join(QStringLiteral("、"))));
    if (!refused.isEmpty())
        Logger().Error(QStringLiteral("以下仓库的服务器没有更换密码，下次进入时再换：%1")
                           .arg(refused.join(QStringLiteral("、"))));
    // The published strings follow what the master holds now.
    PublishConnectionInfo();
}

EAppError TWhDBList::UnconfirmedChange(const TWhDB* record) {
    return EAppError(QStringLiteral("仓库“%1”的服务器在更换密码时断开了连接，无法确认新密码是否"
                                    "生效，本次密码更换已撤销。")
                         .arg(record->wh_name));
}

void TWhDBList::TakeOnEveryServer(const TWhDB* record, const QString& password,
                                  std::vector<TPasswordChange>& changed) {
    for (const auto& item : FItems) {
        TWhDB* other = item.get();
        if (other == record || !SameLogin(other, record)) continue;
        const QString oldPassword = other->pswd;
        if (ServerTakesPassword(other, password)) {
            changed.push_back({other, oldPassword, false, password});
            continue;
        }
        // Its row names the login's server, yet it reaches another one (a copied row, or a
        // twin of the name that the master takes for the same): that server takes the same
        // password through its own change, logged in with its old one.
        TWhDB::TChangeOutcome outcome = TWhDB::TChangeOutcome::Refused;
        try {
            if (!other->Conn->Connected()) {
                std::unique_ptr<TODBCConnection> opened;
                if (other->LoginWithin(oldPassword, TWhDBList::RotationLoginSeconds, &opened) ==
                    TWhDB::TLogin::Accepted) {
                    other->CloseConnection();
                    other->Conn = std::move(opened);
                }
            }
            outcome = other->ChangePassword(password);
        } catch (...) {
            outcome = TWhDB::TChangeOutcome::Refused;
        }
        if (outcome == TWhDB::TChangeOutcome::Refused ||
            outcome == TWhDB::TChangeOutcome::NotMadeYet)
            throw EAppError(
                QStringLiteral("仓库“%1”与仓库“%2”的服务器名称和登录相同，却连接到另一台"
                               "服务器，该服务器未能更换密码，本次密码更换已撤销。")
                    .arg(other->wh_name, record->wh_name));
        changed.push_back(
            {other, oldPassword, true, password, outcome == TWhDB::TChangeOutcome::Unknown});
        if (outcome == TWhDB::TChangeOutcome::Unknown) throw UnconfirmedChange(other);
    }
}

int TWhDBList::SharePassword(const TWhDB* record, const QString& password) {
    int sharing = 0;
    for (const auto& other : FItems) {
        if (!SameLogin(other.get(), record)) continue;
        ++sharing;
        if (other.get() != record) FollowPassword(other.get(), password);
    }
    return sharing;
}

TWhDBList::TRestoreOutcome TWhDBList::RestorePasswords(const std::vector<TPasswordChange>& changed,
                                                       const TRotation& rotation) noexcept {
    TRestoreOutcome outcome;
    try {
        // Whether the record of changed[i] may have its password from the change changed[k]:
        // its own, or one it followed after that change on the same login.
        const auto mayFollow = [&](std::size_t k, std::size_t i) {
            return i == k || (i > k && !changed[i].OwnChange &&
                              SameLogin(changed[k].Record, changed[i].Record));
        };
        // Every changed server, each logged in with the new password it took; the changes
        // that could not be undone.
        std::vector<std::size_t> kept;
        for (std::size_t k = changed.size(); k-- > 0;) {
            const TPasswordChange& change = changed[k];
            if (!change.OwnChange) continue;
            TWhDB* record = change.Record;
            bool ok = false;
            try {
                // Past the deadline another launcher may settle the pending rows at any
                // moment: no server is changed any more.
                if (std::chrono::steady_clock::now() >= rotation.Deadline) {
                    kept.push_back(k);
                    continue;
                }
                // The old password still getting in means there is nothing to undo: a change
                // whose reply was lost and that the server never made, or a server that a
                // later change under another name already set again.
                if (ServerTakesPassword(record, change.OldPassword)) {
                    FollowPassword(record, change.OldPassword);
                    continue;
                }
                std::unique_ptr<TODBCConnection> opened;
                if (record->LoginWithin(change.NewPassword, TWhDBList::RotationLoginSeconds,
                                        &opened) == TWhDB::TLogin::Accepted) {
                    record->CloseConnection();
                    record->Conn = std::move(opened);
                    ok = record->ChangePassword(change.OldPassword) ==
                         TWhDB::TChangeOutcome::Changed;
                }
            } catch (...) {
                ok = false;
            }
            if (ok)
                ++outcome.Restored;
            else
                kept.push_back(k);
        }
        // A record that followed a change of its login holds its old password again, unless
        // a change it may have followed was kept: nothing tells which of them is its server.
        for (std::size_t i = 0; i < changed.size(); ++i) {
            if (changed[i].OwnChange) continue;
            if (std::none_of(kept.begin(), kept.end(),
                             [&](std::size_t k) { return mayFollow(k, i); }))
                FollowPassword(changed[i].Record, changed[i].OldPassword);
        }
        // Each change kept is named with the warehouses of its login that may reach its
        // server: those that may have followed it, and those that took no new password
        // (not checked yet, or refused it as the rotation failed).
        const auto mayReach = [&](std::size_t k, const TWhDB* record) {
            if (record != changed[k].Record && !SameLogin(changed[k].Record, record)) return false;
            for (std::size_t i = 0; i < changed.size(); ++i)
                if (changed[i].Record == record) return mayFollow(k, i);
            return true;
        };
        for (std::size_t k : kept) {
            for (const auto& each : FItems) {
                if (mayReach(k, each.get()) && !outcome.Lost.contains(each->wh_name))
                    outcome.Lost << each->wh_name;
            }
        }
    } catch (...) {
    }
    return outcome;
}

TWhDBList::TCommitOutcome TWhDBList::CheckCommit(
    const TRotation& rotation,
    const std::function<void(TSQLConnection*, TCommitOutcome)>& whileLocked) noexcept {
    TCommitOutcome result = TCommitOutcome::Unknown;
    try {
        // The old session's own node first (a session id means something on its node only);
        // when that node is gone, any node of the cluster.
        std::unique_ptr<TSQLConnection> look = Conn->NewSibling();
        auto* transaction = new TSQLTransaction(look.get());
        transaction->Options = stoExplicitStart;
        look->SetTransaction(transaction);
        bool sameNode = true;
        const auto* mysql = dynamic_cast<const TMySQL56Connection*>(Conn);
        if (mysql && mysql->ServerCount() > 1) {
            look->HostName = mysql->CurrentAddress();
            try {
                look->Open();
            } catch (const EDatabaseError&) {
                look->HostName = Conn->HostName;
                sameNode = false;
            }
        }
        if (!look->Connected()) look->Open();
        // The old session may still be open on the master with its transaction (the COMMIT
        // never arrived): ended, its transaction is rolled back and its locks go, so the
        // read below waits for nothing but a commit or rollback already under way. The id is
        // the client library's own number for that session, written as a number.
        if (rotation.Session != 0 && sameNode) {
            try {
                InOneStatement(look.get(), [&rotation](TSQLQuery& query) {
                    query.SetSQL(QStringLiteral("KILL CONNECTION ") +
                                 QString::number(rotation.Session));
                    query.Direct = true;
                    query.ExecSQL();
                });
            } catch (const EDatabaseError&) {
                // Already gone (unknown thread id): nothing to end.
            }
        }
        InSyncedTransaction(look.get(), [&](TSQLQuery& query) {
            // The rotation's pending rows go with the final commit: none left and the rows
            // holding the new passwords means the master committed.
            query.SetSQL(QString::fromUtf8(kPendingOfRotation));
            query.ParamByName(QStringLiteral("rotation_id")).SetString(rotation.Id);
            query.Open();
            int pending = 0;
            for (; !query.Eof(); query.Next()) ++pending;
            query.Close();
            int holdingNew = 0;
            int holdingOther = 0;
            query.SetSQL(QString::fromUtf8(kRecordedPassword) + QStringLiteral(" FOR UPDATE"));
            for (const auto& item : FItems) {
                if (!item->PswdChanged || !Rotated(item.get())) continue;
                query.Close();
                query.ParamByName(QStringLiteral("srv_name")).SetString(item->srv_name);
                query.ParamByName(QStringLiteral("uid")).SetString(item->uid);
                query.Open();
                for (; !query.Eof(); query.Next()) {
                    if (query.Fields(0).AsString() == item->pswd)
                        ++holdingNew;
                    else
                        ++holdingOther;
                }
            }
            query.Close();
            if (pending == 0 && holdingNew > 0 && holdingOther == 0)
                result = TCommitOutcome::Committed;
            if (pending == rotation.Rows && holdingNew == 0) result = TCommitOutcome::RolledBack;
            if (whileLocked) whileLocked(look.get(), result);
        });
    } catch (...) {
        // The master cannot be asked now: what it kept stays open.
        result = TCommitOutcome::Unknown;
    }
    return result;
}

void TWhDBList::ReportRestore(const TRestoreOutcome& outcome, std::exception_ptr error) {
    try {
        if (outcome.Restored > 0)
            Logger().Info(QStringLiteral("主数据库出错，已将 %1 个仓库服务器的密码改回原密码")
                              .arg(outcome.Restored));
    } catch (...) {
    }
    if (outcome.Lost.isEmpty()) std::rethrow_exception(error);
    const QString names = outcome.Lost.join(QStringLiteral("、"));
    try {
        Logger().Error(QStringLiteral("仓库服务器的密码与主数据库记录不一致：%1").arg(names));
    } catch (...) {
    }
    // One message with the cause and what it left behind: the entry shows it once.
    const QString what =
        outcome.CommitUnknown
            ? QStringLiteral(
                  "主数据库在提交新密码时断开了连接，无法确认新密码是否已经记录。"
                  "新密码已登记为待核对，下次进入时会自动核对。以下仓库可能暂时无法进入：\n%1\n"
                  "如果问题持续，请通知管理员处理。")
            : QStringLiteral(
                  "以下仓库的数据库密码已经更改，但未能记录为当前密码，"
                  "也未能改回原密码：\n%1\n新密码已登记为待核对，下次进入时会自动核对；"
                  "如果问题持续，请通知管理员处理。");
    throw EAppError(ErrorText(error) + QStringLiteral("\n\n") + what.arg(names));
}
