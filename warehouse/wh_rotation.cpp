// Daily password rotation of the warehouse logins, and publishing every warehouse's
// connection strings into the other warehouse databases (UA_Setup), where the warehouse
// client program reads them.
//
// The wh_conn rows stay locked (SELECT ... FOR UPDATE) from the read to the commit, so two
// launchers never rotate at once: the second one waits at its read and then finds nothing
// expired.
#include "wh_db.h"

#include "app_error.h"
#include "app_logger.h"
#include "msg_box.h"
#include "win_utils.h"

#include <algorithm>
#include <iterator>
#include <memory>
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

// The password the master keeps for a login's rows, read with the rows' locks.
const char* const kRecordedPassword =
    "SELECT pswd FROM wh_conn WHERE srv_name = :srv_name AND uid = :uid FOR UPDATE";

// Answers on any live session; tells a refusal (the session still answers) from a lost
// reply (the session is gone).
const char* const kSessionAlive = "SELECT 1";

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

bool InPasswordAlphabet(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Runs one statement on a warehouse connection inside its pass-through transaction (the
// driver's autocommit), with the values bound as text. False on any error, which leaves
// the transaction ended and the connection as it was.
bool ExecOnWarehouse(TSQLConnection* conn, const char* sql,
                     std::initializer_list<std::pair<const char*, QString>> values) noexcept {
    try {
        InTransaction(conn, [&](TSQLQuery& query) {
            query.SetSQL(QString::fromUtf8(sql));
            for (const auto& [name, value] : values)
                query.ParamByName(QString::fromUtf8(name)).SetString(value);
            query.ExecSQL();
        });
        return true;
    } catch (...) {
        return false;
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

// Two records share one server login, and so one password: the master says so, with the
// comparison its password update uses (LoginKey, from the rotation's read).
bool SameLogin(const TWhDB* a, const TWhDB* b) {
    return HasServerName(a) && !a->LoginKey.isEmpty() && a->LoginKey == b->LoginKey;
}

// Whether the server now holds this password for the connection's login: a login with it.
// The connection is left closed, with the password it had.
bool ServerTakesPassword(TODBCConnection* conn, const QString& password) noexcept {
    const QString had = conn->Password;
    conn->CloseSafely();
    conn->Password = password;
    bool taken = false;
    try {
        conn->Open();
        taken = true;
    } catch (...) {
    }
    conn->CloseSafely();
    conn->Password = had;
    return taken;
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

TWhDB::TChangeOutcome TWhDB::ChangePassword(const QString& newPassword) {
    if (!Conn || !Conn->Connected()) return TChangeOutcome::Refused;
    if (!ExecOnWarehouse(Conn.get(), kChangePassword, {{"new", newPassword}, {"loginame", uid}})) {
        // A refusal comes back on a session that still answers. When the session is gone,
        // the server may have made the change and lost only the reply: a login tells, with
        // the new password, then with the old one. (No such login after a plain refusal:
        // failed logins count towards a locked-out login on the server.)
        if (ExecOnWarehouse(Conn.get(), kSessionAlive, {})) return TChangeOutcome::Refused;
        if (!ServerTakesPassword(Conn.get(), newPassword)) {
            return ServerTakesPassword(Conn.get(), Conn->Password) ? TChangeOutcome::Refused
                                                                   : TChangeOutcome::Unknown;
        }
    }
    CloseConnection();
    Conn->Password = newPassword;
    pswd = newPassword;
    PswdChanged = true;
    return TChangeOutcome::Changed;
}

bool TWhDB::WriteConnectionInfo(TWhDB* source) {
    if (!source || source == this || source->ctype.isEmpty()) return true;
    const QString server = source->WanServerAndPort();
    // The published strings carry this workstation's name.
    const QString workstation = QString::fromStdString(win_utils::WorkstationName());
    // One pass over each pattern: a "%" in a value is never taken for a placeholder.
    const QString value1 =
        QString::fromUtf8(kValue1).arg(server, source->pswd, source->db_name, workstation);
    const QString value2 =
        QString::fromUtf8(kValue2).arg(server, source->pswd, source->db_name, workstation);
    try {
        if (!Conn->Connected()) Conn->Open();
    } catch (...) {
        return false;
    }
    return ExecOnWarehouse(
        Conn.get(), kWriteUaSetup,
        {{"cType", source->ctype}, {"wh_name", source->wh_name}, {"s1", value1}, {"s2", value2}});
}

// ---- TWhDBList ---------------------------------------------------------------------------

void TWhDBList::PublishConnectionInfo() {
    for (const auto& target : FItems) {
        for (const auto& source : FItems) {
            if (source == target || source->ctype.isEmpty()) continue;
            target->WriteConnectionInfo(source.get());
        }
    }
}

void TWhDBList::RotatePasswords() {
    WaitAllTests();
    Clear();
    bool expired = false;
    // Servers that took a new password in this run: until the commit, wh_conn still holds
    // their old one.
    std::vector<TPasswordChange> changed;
    bool published = false;
    // Whether the COMMIT went out: its failure alone leaves open what the master kept.
    bool committing = false;
    try {
        Conn->StartTransaction();
        {
            std::unique_ptr<TSQLQuery> query(NewQuery(Conn));
            query->SetSQL(RotationSelectSql());
            query->Open();
            while (!query->Eof()) {
                auto record = std::make_unique<TWhDB>(query.get(), MyHost);
                record->LoginKey = query->FieldByName(QStringLiteral("login_key")).AsString();
                record->StartTest();
                // A row that is never rotated would stay expired and rotate every other
                // server at each entry.
                if (HasServerName(record.get()) &&
                    query->FieldByName(QStringLiteral("pswd_expired")).AsBoolean())
                    expired = true;
                FItems.push_back(std::move(record));
                query->Next();
            }
        }
        WaitAllTests();
        if (AllConnected() && expired) {
            for (const auto& item : FItems) {
                TWhDB* record = item.get();
                if (record->PswdChanged || !HasServerName(record)) continue;
                const QString oldPassword = record->pswd;
                const QString newPassword = RandomPassword();
                const TWhDB::TChangeOutcome outcome = record->ChangePassword(newPassword);
                if (outcome == TWhDB::TChangeOutcome::Refused) continue;
                changed.push_back({record, oldPassword, true, newPassword,
                                   outcome == TWhDB::TChangeOutcome::Unknown});
                if (outcome == TWhDB::TChangeOutcome::Unknown) throw UnconfirmedChange(record);
                TakeOnEveryServer(record, newPassword, changed);
                std::int64_t recorded = 0;
                {
                    std::unique_ptr<TSQLQuery> update(NewQuery(Conn));
                    update->SetSQL(QString::fromUtf8(kRecordPassword));
                    update->ParamByName(QStringLiteral("pswd")).SetString(newPassword);
                    update->ParamByName(QStringLiteral("srv_name")).SetString(record->srv_name);
                    update->ParamByName(QStringLiteral("uid")).SetString(record->uid);
                    update->ExecSQL();
                    recorded = update->RowsAffected();
                }
                // The rows the master changed are those of the record's login key, which the
                // master gave by the same comparison; any other count means wh_conn changed
                // under the locks, and wh_conn and the servers would part ways.
                if (recorded != SharePassword(record, newPassword))
                    throw EAppError(
                        QString::fromUtf8("主数据库中与仓库“%1”共用登录的记录和本机读到的不一致，"
                                          "本次密码更换已撤销。")
                            .arg(record->wh_name));
            }
            published = true;
            PublishConnectionInfo();
        }
        committing = true;
        CommitConn(Conn);
    } catch (...) {
        // Written out rather than through InTransaction: the compensation has to run
        // between the failure and the rollback, while the rows are still locked, so that
        // no other launcher reads them until the servers have their old passwords back. Only
        // after the rollback is anyone told, since a message box waits for its click.
        const std::exception_ptr error = std::current_exception();
        TRestoreOutcome outcome;
        if (committing && !changed.empty()) {
            // The master may have committed and lost only its reply. A look on a connection
            // of its own decides, under the rows' locks again; the servers get their old
            // passwords back only when the master kept the old ones.
            RollbackConnQuietly(Conn);
            const TCommitOutcome commit = CheckCommit(changed, [&](TCommitOutcome seen) {
                if (seen == TCommitOutcome::RolledBack)
                    outcome = RestorePasswords(changed, published);
            });
            if (commit == TCommitOutcome::Committed) {
                Logger().Info(QString::fromUtf8("主数据库已经记录了新密码（提交的回复丢失）"));
                return;
            }
            if (commit == TCommitOutcome::Unknown) {
                outcome.CommitUnknown = true;
                for (const TPasswordChange& change : changed) {
                    if (!outcome.Lost.contains(change.Record->wh_name))
                        outcome.Lost << change.Record->wh_name;
                }
            }
        } else {
            if (!changed.empty()) outcome = RestorePasswords(changed, published);
            RollbackConnQuietly(Conn);
        }
        ReportRestore(outcome, error);
    }
}

EAppError TWhDBList::UnconfirmedChange(const TWhDB* record) {
    return EAppError(QString::fromUtf8("仓库“%1”的服务器在更换密码时断开了连接，无法确认新密码是否"
                                       "生效，本次密码更换已撤销。")
                         .arg(record->wh_name));
}

void TWhDBList::TakeOnEveryServer(const TWhDB* record, const QString& password,
                                  std::vector<TPasswordChange>& changed) {
    for (const auto& item : FItems) {
        TWhDB* other = item.get();
        if (other == record || !SameLogin(other, record)) continue;
        const QString oldPassword = other->pswd;
        if (ServerTakesPassword(other->Conn.get(), password)) {
            changed.push_back({other, oldPassword, false, password});
            continue;
        }
        // Its row names the login's server, yet it reaches another one (a copied row, or a
        // twin of the name that the master takes for the same): that server takes the same
        // password through its own change, logged in with its old one.
        TWhDB::TChangeOutcome outcome = TWhDB::TChangeOutcome::Refused;
        try {
            if (!other->Conn->Connected()) other->Conn->Open();
            outcome = other->ChangePassword(password);
        } catch (...) {
            outcome = TWhDB::TChangeOutcome::Refused;
        }
        if (outcome == TWhDB::TChangeOutcome::Refused)
            throw EAppError(
                QString::fromUtf8("仓库“%1”与仓库“%2”的服务器名称和登录相同，却连接到另一台"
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
                                                       bool republish) noexcept {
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
                // A change whose reply was lost: the server holds one of the two passwords.
                // The old one still getting in means there is nothing to undo.
                if (change.Unconfirmed &&
                    ServerTakesPassword(record->Conn.get(), change.OldPassword)) {
                    FollowPassword(record, change.OldPassword);
                    continue;
                }
                // Its connection was closed when the new password was set (or left with the
                // old one when the change was not confirmed).
                record->CloseConnection();
                record->Conn->Password = change.NewPassword;
                record->Conn->Open();
                ok = record->ChangePassword(change.OldPassword) == TWhDB::TChangeOutcome::Changed;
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
        // The published strings follow what the servers now hold.
        if (republish && outcome.Restored > 0) PublishConnectionInfo();
    } catch (...) {
    }
    return outcome;
}

TWhDBList::TCommitOutcome TWhDBList::CheckCommit(
    const std::vector<TPasswordChange>& changed,
    const std::function<void(TCommitOutcome)>& whileLocked) noexcept {
    TCommitOutcome result = TCommitOutcome::Unknown;
    try {
        std::unique_ptr<TSQLConnection> look = Conn->NewSibling();
        auto* transaction = new TSQLTransaction(look.get());
        transaction->Options = stoExplicitStart;
        look->SetTransaction(transaction);
        look->Open();
        InTransaction(
            look.get(),
            [&](TSQLQuery& query) {
                // Every login changed here: the rows the master kept for it, read with their
                // locks, so a commit or rollback still under way is waited for. A new
                // password is random, so no row holds it unless the master committed it.
                int holdingNew = 0;
                int holdingOther = 0;
                query.SetSQL(QString::fromUtf8(kRecordedPassword));
                for (const TPasswordChange& change : changed) {
                    if (!change.OwnChange) continue;
                    query.Close();
                    query.ParamByName(QStringLiteral("srv_name"))
                        .SetString(change.Record->srv_name);
                    query.ParamByName(QStringLiteral("uid")).SetString(change.Record->uid);
                    query.Open();
                    for (; !query.Eof(); query.Next()) {
                        if (query.Fields(0).AsString() == change.NewPassword)
                            ++holdingNew;
                        else
                            ++holdingOther;
                    }
                }
                query.Close();
                if (holdingNew > 0 && holdingOther == 0) result = TCommitOutcome::Committed;
                if (holdingNew == 0 && holdingOther > 0) result = TCommitOutcome::RolledBack;
                if (whileLocked) whileLocked(result);
            },
            TUnitEnd::Rollback);
    } catch (...) {
        // The master cannot be asked now: what it kept stays open.
        result = TCommitOutcome::Unknown;
    }
    return result;
}

void TWhDBList::ReportRestore(const TRestoreOutcome& outcome, std::exception_ptr error) {
    try {
        if (outcome.Restored > 0)
            Logger().Info(QString::fromUtf8("主数据库出错，已将 %1 个仓库服务器的密码改回原密码")
                              .arg(outcome.Restored));
    } catch (...) {
    }
    if (outcome.Lost.isEmpty()) std::rethrow_exception(error);
    const QString names = outcome.Lost.join(QString::fromUtf8("、"));
    try {
        Logger().Error(QString::fromUtf8("仓库服务器的密码与主数据库记录不一致：%1").arg(names));
    } catch (...) {
    }
    // One message with the cause and what it left behind: the entry shows it once.
    const QString what = outcome.CommitUnknown
                             ? QString::fromUtf8(
                                   "主数据库在提交新密码时断开了连接，无法确认新密码是否已经记录。"
                                   "以下仓库的数据库密码可能与主数据库的记录不一致：\n%1\n"
                                   "请立即通知管理员处理。")
                             : QString::fromUtf8(
                                   "以下仓库的数据库密码已经更改，但未能记录到主数据库，"
                                   "也未能改回原密码：\n%1\n请立即通知管理员处理。");
    throw EAppError(ErrorText(error) + QStringLiteral("\n\n") + what.arg(names));
}
