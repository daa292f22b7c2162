/*
 * Writes this computer's state to the master without making the caller wait. Each public method
 * copies its values into a function and gives it to Post, which queues it on the data module and
 * runs it with the computer's identity. The queued work shares TState with the report: the
 * identity read once, and two flags that stop writing or repeated logging. Started has to come
 * first, because Seen and ErrorShown only update the row it inserts, and it also starts the timer
 * that calls Seen.
 */
#include "client_report.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_globals.h"
#include "app_logger.h"
#include "dm.h"
#include "file_signature.h"
#include "nwk_env.h"
#include "win_utils.h"

#include <QTimer>

namespace {

// The server's answers for a table that is not there, or that this account may not use:
// a master set up before the report tables came.
constexpr int kNoSuchTable = 1146;
constexpr int kTableAccessDenied = 1142;

// Counted in QString characters, and applied before a text is queued, so a very long message does
// not sit in memory while the connection is busy.
constexpr int kMaxErrorText = 1024;
const char* const kComputerIdSetting = "COMPUTER_ID";

QString Hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

bool IsMissingTable(const std::exception_ptr& error) {
    // A stored exception can only be told apart by throwing it again. `error` must hold one, since
    // rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(error);
    } catch (const EDatabaseError& e) {
        return e.ErrorCode() == kNoSuchTable || e.ErrorCode() == kTableAccessDenied;
    } catch (...) {
        return false;
    }
}

}  // namespace

QString ComputerIdOf(const QString& machineId) {
    Signature::TContentHash hash;
    // The label is part of every key: changing one byte of it would give each computer a new row
    // and leave its old one behind.
    const QByteArray bytes = QByteArrayLiteral("Kestrova computer\n") + machineId.toUtf8();
    hash.Add(bytes.constData(), std::size_t(bytes.size()));
    return Hex(hash.Final());
}

QString MachineIdOrKept() {
    QString machine = QString::fromStdString(win_utils::MachineId());
    // The system's identity wins over a kept one, so a computer that starts to supply it moves to
    // another key.
    if (!machine.isEmpty()) return machine;
    // A system that gives no identity: one made here once and kept, so the row stays.
    machine = AppConfig().GetValue(QString::fromLatin1(kComputerIdSetting));
    if (machine.isEmpty()) {
        // Sixteen random bytes become 32 hex characters, the form in which the identity is kept.
        QByteArray random(16, '\0');
        win_utils::SecureRandomBytes(random.data(), std::size_t(random.size()));
        machine = Hex(random);
        AppConfig().SetValue(QString::fromLatin1(kComputerIdSetting), machine);
    }
    return machine;
}

TComputerIdentity ThisComputer(const QString& machineId) {
    TComputerIdentity identity;
    identity.ComputerId = ComputerIdOf(machineId);
    identity.ComputerName = QString::fromStdString(win_utils::ComputerName());
    // Read here as the authorization reads them, but without its box: a computer without an
    // adapter reports an empty list.
    identity.Macs =
        TNetworkEnv::ParseAdapterReport(QByteArray::fromStdString(win_utils::AdapterReport()))
            .join(QStringLiteral(", "));
    identity.WinUser = QString::fromStdString(win_utils::UserName());
    identity.AppVersion = QString::fromLatin1(AppVersion);
    const QByteArray key = Signature::BuiltInPublicKey();
    // An empty built-in key means downloads are not verified, and the row says so in words instead
    // of giving a key's id.
    identity.SignState = key.isEmpty() ? QStringLiteral("不验证签名") : Signature::KeyId(key);
    return identity;
}

TClientReport::TClientReport(TfmDM& dm, std::function<TComputerIdentity()> identity)
    : FDM(&dm), FState(std::make_shared<TState>()) {
    FState->IdentitySource = std::move(identity);
    // The timer is a child of the report and dies with it. It is only prepared here and first runs
    // once Started has queued the insert, so no refresh can come before the row.
    FSeenTimer = new QTimer(this);
    FSeenTimer->setInterval(SeenIntervalMs);
    connect(FSeenTimer, &QTimer::timeout, this, [this] { Seen(); });
}

TClientReport::~TClientReport() = default;

const TComputerIdentity& TClientReport::TState::GetIdentity() {
    // The lock stays held while the source runs, so a second worker waits instead of reading the
    // adapters again. If the source throws, Identity stays empty and the next write tries again.
    // The returned reference outlives the lock, which works because Identity is not assigned again
    // once set.
    const std::lock_guard<std::mutex> lock(IdentityLock);
    if (!Identity) Identity = IdentitySource();
    return *Identity;
}

void TClientReport::Post(std::function<void(const TComputerIdentity&)> write) {
    // Checked here to queue nothing needless, and again in the worker for writes already waiting:
    // if Started queued four and the first finds no table, the other three return at once.
    if (FState->Disabled.load() || !FDM) return;
    // The function captures the shared state and not `this`, so it can run after the report is
    // destroyed.
    FDM->PostBackgroundWork([state = FState, write = std::move(write)] {
        if (state->Disabled.load()) return;
        // Reading the identity is inside the try as well, so its failure is logged like a failed
        // write and no exception reaches the background worker.
        try {
            write(state->GetIdentity());
            state->FailureLogged = false;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (IsMissingTable(error)) {
                // exchange returns the old value, so only the write that flips the flag logs.
                // Disabled is never reset; FailureLogged is cleared by the next successful write,
                // and a later failure is logged anew.
                if (!state->Disabled.exchange(true))
                    Logger().Info(QStringLiteral("主数据库中没有电脑报告表，本机不报告自己的状态"));
            } else if (!state->FailureLogged.exchange(true)) {
                Logger().Error(QStringLiteral("电脑报告没有写入：%s"), {ErrorText(error)});
            }
        }
    });
}

void TClientReport::Started(const QString& masterAddress, bool inLan,
                            const std::vector<std::pair<QString, QString>>& installedPackages) {
    if (!FDM) return;
    // Taken from the data module on the calling thread; the worker gets only the connection
    // pointer and does not touch FDM.
    TMySQL56Connection* conn = FDM->MasterDB;
    Post([conn, masterAddress, inLan](const TComputerIdentity& me) {
        InTransaction(conn, [&](TSQLQuery& query) {
            // One statement serves the first start and all later ones. Columns left out of the
            // UPDATE part keep their values: first_start stays at the first insert, and last_error
            // survives a restart.
            query.SetSQL(QStringLiteral(
                "INSERT INTO client_report (computer_id, computer_name, mac_addrs, win_user, "
                "app_version, sign_state, master_addr, in_lan, first_start, last_start, "
                "last_seen) VALUES (:computer_id, :computer_name, :mac_addrs, :win_user, "
                ":app_version, :sign_state, :master_addr, :in_lan, NOW(), NOW(), NOW()) "
                "ON DUPLICATE KEY UPDATE computer_name=VALUES(computer_name), "
                "mac_addrs=VALUES(mac_addrs), win_user=VALUES(win_user), "
                "app_version=VALUES(app_version), sign_state=VALUES(sign_state), "
                "master_addr=VALUES(master_addr), in_lan=VALUES(in_lan), "
                "last_start=VALUES(last_start), last_seen=VALUES(last_seen)"));
            query.ParamByName(QStringLiteral("computer_id")).SetString(me.ComputerId);
            query.ParamByName(QStringLiteral("computer_name")).SetString(me.ComputerName);
            query.ParamByName(QStringLiteral("mac_addrs")).SetString(me.Macs.left(1024));
            query.ParamByName(QStringLiteral("win_user")).SetString(me.WinUser);
            query.ParamByName(QStringLiteral("app_version")).SetString(me.AppVersion);
            query.ParamByName(QStringLiteral("sign_state")).SetString(me.SignState);
            query.ParamByName(QStringLiteral("master_addr")).SetString(masterAddress);
            query.ParamByName(QStringLiteral("in_lan")).SetInteger(inLan ? 1 : 0);
            query.ExecSQL();
        });
    });
    // Each package is a write of its own, so one that fails does not undo the others. The update
    // touches pkg_version alone, which keeps the last entry and its outcome. The bindings are
    // copied by name because C++17 lambdas cannot capture them directly.
    for (const auto& [name, version] : installedPackages) {
        Post([conn, name = name, version = version](const TComputerIdentity& me) {
            InTransaction(conn, [&](TSQLQuery& query) {
                query.SetSQL(QStringLiteral(
                    "INSERT INTO client_report_wh (computer_id, wh_name, pkg_version) "
                    "VALUES (:computer_id, :wh_name, :pkg_version) "
                    "ON DUPLICATE KEY UPDATE pkg_version=VALUES(pkg_version)"));
                query.ParamByName(QStringLiteral("computer_id")).SetString(me.ComputerId);
                query.ParamByName(QStringLiteral("wh_name")).SetString(name);
                query.ParamByName(QStringLiteral("pkg_version")).SetString(version);
                query.ExecSQL();
            });
        });
    }
    // Starting a running timer restarts its interval, so the first refresh comes a full
    // SeenIntervalMs after this call.
    FSeenTimer->start();
}

void TClientReport::Seen() {
    if (!FDM) return;
    TMySQL56Connection* conn = FDM->MasterDB;
    Post([conn](const TComputerIdentity& me) {
        InTransaction(conn, [&](TSQLQuery& query) {
            // NOW() is the master's clock at the moment the write runs, not when the timer fired.
            // Without a row for this key the statement changes nothing.
            query.SetSQL(QStringLiteral(
                "UPDATE client_report SET last_seen=NOW() WHERE computer_id=:computer_id"));
            query.ParamByName(QStringLiteral("computer_id")).SetString(me.ComputerId);
            query.ExecSQL();
        });
    });
}

void TClientReport::Entered(const QString& whName, const QString& packageVersion,
                            const QString& outcome) {
    if (!FDM) return;
    TMySQL56Connection* conn = FDM->MasterDB;
    Post([conn, whName, packageVersion,
          outcome = outcome.left(kMaxErrorText)](const TComputerIdentity& me) {
        InTransaction(conn, [&](TSQLQuery& query) {
            // An upsert, because a warehouse may be entered that Started did not list as
            // installed.
            query.SetSQL(QStringLiteral(
                "INSERT INTO client_report_wh (computer_id, wh_name, pkg_version, last_entry, "
                "last_outcome) VALUES (:computer_id, :wh_name, :pkg_version, NOW(), :outcome) "
                "ON DUPLICATE KEY UPDATE pkg_version=VALUES(pkg_version), "
                "last_entry=VALUES(last_entry), last_outcome=VALUES(last_outcome)"));
            query.ParamByName(QStringLiteral("computer_id")).SetString(me.ComputerId);
            query.ParamByName(QStringLiteral("wh_name")).SetString(whName);
            // No known version is written as NULL, and the update part then also replaces a
            // version stored earlier.
            if (packageVersion.isEmpty()) {
                query.ParamByName(QStringLiteral("pkg_version")).Clear();
            } else {
                query.ParamByName(QStringLiteral("pkg_version")).SetString(packageVersion);
            }
            query.ParamByName(QStringLiteral("outcome")).SetString(outcome);
            query.ExecSQL();
        });
    });
}

void TClientReport::ErrorShown(const QString& text) {
    if (!FDM) return;
    TMySQL56Connection* conn = FDM->MasterDB;
    // Only the latest error is kept: each call overwrites the text and time of the one before.
    Post([conn, text = text.left(kMaxErrorText)](const TComputerIdentity& me) {
        InTransaction(conn, [&](TSQLQuery& query) {
            query.SetSQL(QStringLiteral(
                "UPDATE client_report SET last_error=:last_error, last_error_at=NOW() "
                "WHERE computer_id=:computer_id"));
            query.ParamByName(QStringLiteral("last_error")).SetString(text);
            query.ParamByName(QStringLiteral("computer_id")).SetString(me.ComputerId);
            query.ExecSQL();
        });
    });
}

TClientReport* ClientReport() {
    return ProcessInstance<TClientReport>().get();
}

// Takes ownership and destroys the report set before, so pointers from ClientReport() must not be
// held across this call. Passing null ends reporting.
void SetClientReport(std::unique_ptr<TClientReport> report) {
    ProcessInstance<TClientReport>() = std::move(report);
}
