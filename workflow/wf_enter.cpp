#include "wf_enter.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_format.h"
#include "app_globals.h"
#include "app_logger.h"
#include "busy_cursor.h"
#include "dm.h"
#include "msg_box.h"
#include "scope_exit.h"
#include "wh_client.h"
#include "wh_db.h"
#include "win_utils.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <utility>
#include <vector>

namespace {

// How long the entry waits for the started client's window (100 looks, 100 ms apart).
constexpr int kClientWindowWaitMs = 10000;
constexpr int kClientWindowPollMs = 100;
// How long a start waits for another launcher's start of a client (its wait for the window
// included).
constexpr std::int64_t kClientStartLockWaitMs = 30000;
// How long an entry waits for another launcher's rotation to end, and how often it looks.
constexpr qint64 kRotationWaitMs = 120000;
constexpr int kRotationPollMs = 1000;

EAppError NotDefined(const QString& name) {
    return EAppError(Format(QStringLiteral("服务器上没定义仓库[%s]"), {name}));
}

}  // namespace

TEnterWarehouse::TEnterWarehouse(TWorkflowHost& host, TWhDBList& list, QString name, bool retest)
    : TWorkflow(host), FList(list), FName(std::move(name)), FRetest(retest) {}

TWhDB* TEnterWarehouse::RecordOf(const QString& name) const {
    // A name the list no longer holds (the master table changed meanwhile) ends the entry
    // like a name that was never defined.
    TWhDB* record = FList.FindByName(name);
    if (!record) throw NotDefined(name);
    return record;
}

bool TEnterWarehouse::IsInstalled() const {
    return AppConfig().GetValue(InstalledFlagKey(FName)) == QStringLiteral("1") &&
           QFileInfo::exists(ClientExePath(ClientFolder(AppDataFolder(), FName)));
}

bool TEnterWarehouse::ActivateRunningClient(const QString& title) {
    const std::uintptr_t window = ShownClientWindow(title);
    if (window == 0) return false;
    win_utils::BringWindowToFront(window);
    return true;
}

void TEnterWarehouse::RetestIfLoginRefused(TWhDB*& record) {
    if (record->IsTesting() || record->IsConnected() ||
        record->LastErrorCode != TWhDB::kLoginRefused)
        return;
    // Another launcher may have given the server a new password since this one read the
    // list: the row read again, with what it holds now, is tested once more.
    const QString name = record->wh_name;
    MasterWork(QStringLiteral("正在读取仓库的连接信息..."), [record] {
        const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
        record->Reload(fmDM()->MasterDB);
        record->StartTest();
    });
    record = RecordOf(name);
    WaitForTest(*record);
    Host.ShowRecordStatus(record);
}

void TEnterWarehouse::RunFixed() {
    TWhDB* record = RecordOf(FName);
    WaitForTest(*record);
    RetestIfLoginRefused(record);
    if (record->IsConnected()) {
        Run();
    } else {
        MsgBox::ShowPlain(Format(QStringLiteral("无法连接到指定仓库[%s]的服务器"), {FName}));
    }
}

void TEnterWarehouse::Run() {
    const QString& name = FName;
    if (ActivateRunningClient(ClientWindowTitle(name))) return;
    if (!FList.FindByName(name)) throw NotDefined(name);
    // The name becomes a folder and a settings key: nothing is built from an unusable one.
    CheckWarehouseName(name);

    // A client program that went missing after the installation (a virus scanner's
    // quarantine) is put back the way it came, with the notice.
    if (!IsInstalled()) InstallWhSoftware();

    TWhDB* record = RecordOf(name);
    WaitForTest(*record);
    RetestIfLoginRefused(record);

    if (!record->InLan) {
        if (!FList.AllTestsDone()) CheckNetwork(FList, [this] { return FList.AnyInLan(); });
        CheckPoint();
        // The master is asked off the window's thread; the boxes of the authorization still
        // show on it.
        bool authorized = false;
        MasterWork(QStringLiteral("正在检查本机的授权..."), [this, &authorized] {
            const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
            authorized = FList.IsAuthorized();
        });
        if (!authorized) {
            Host.EndProgram();
            return;
        }
        // The network check retests every server and may stop before this one has ended:
        // its record is neither reloaded nor used while it tests.
        record = RecordOf(name);
        WaitForTest(*record);
    }

    Host.ShowProgressText(Format(QStringLiteral("正在进入【%s】"), {name}));
    TScopeExit hideProgress([this] { Host.ShowProgressText(QString()); });

    if (FList.AllTestsDone() && FList.AllConnected()) {
        CheckPoint();
        record = RotateAndFind();
    } else if (FRetest) {
        MasterWork(QStringLiteral("正在读取仓库的连接信息..."), [record] {
            const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
            record->Reload(fmDM()->MasterDB);
            record->StartTest();
        });
        WaitForTest(*record);
    }

    CheckPoint();
    LaunchWarehouseClient(record);
}

TWhDB* TEnterWarehouse::RotateAndFind() {
    // The rotation replaces every record, whatever its outcome: the window hears of the
    // records the list holds and of their states, also when what follows fails.
    bool told = false;
    TScopeExit tell([this, &told] {
        if (!told) TellRecords();
    });
    try {
        // Once started, a rotation runs to its end (or gives every server its old password
        // back): it is never cut between a server's change and the master's record.
        WithListInBackground([this] { FList.RotatePasswords(); });
    } catch (const EOperationCancelled&) {
        throw;
    } catch (...) {
        // The user came to enter the warehouse: a rotation that failed (and was undone, or
        // says what could not be) is told once, and the entry goes on with the passwords
        // that wh_conn holds now. A master that cannot be read either ends the entry with
        // that error alone.
        const QString why = ErrorText(std::current_exception());
        Logger().Error(QStringLiteral("更换数据库密码失败：%s"), {why});
        CheckPoint();
        MasterWork(QStringLiteral("正在读取仓库列表..."), [this] {
            const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
            FList.LoadAll();
        });
        MsgBox::ShowError(Format(
            QStringLiteral("今天的数据库密码更换没有完成，现在用原来的密码进入仓库。\r\n\r\n%s"),
            {why}));
    }
    told = true;
    TWhDB* record = AfterRotation();
    if (!FList.PublishFailures.isEmpty()) {
        // The new passwords are in use; the clients of these warehouses cannot reach the
        // others until the strings are published again (the next rotation does).
        MsgBox::ShowError(Format(QStringLiteral("今天的数据库密码已经更换，但以下仓库的数据库没有"
                                                "收到新的连接信息：\r\n%s\r\n请通知管理员处理。"),
                                 {FList.PublishFailures.join(QStringLiteral("\r\n"))}));
        FList.PublishFailures.clear();
    }
    return record;
}

void TEnterWarehouse::TellRecords() noexcept {
    try {
        Host.RecordsReplaced(FList);
        QStringList names;
        std::vector<TWhDB*> records;
        FList.FillStrings(names, records);
        for (TWhDB* each : records) {
            if (!each->IsTesting()) Host.ShowRecordStatus(each);
        }
    } catch (...) {
    }
}

TWhDB* TEnterWarehouse::AfterRotation() {
    // The rotation replaced every record: the new ones report to the window too, the
    // drop-down list names them, and every button shows their state.
    Host.RecordsReplaced(FList);
    TWhDB* record = RecordOf(FName);
    // A server that took a new password has its connection closed; a test with the new
    // password decides whether it can be entered.
    WaitForTest(*record);
    if (!record->IsConnected()) {
        record->StartTest();
        WaitForTest(*record);
    }
    // The others that took a new password have their connections closed too: their tests
    // show them as they are (each reports when it ends).
    QStringList names;
    std::vector<TWhDB*> records;
    FList.FillStrings(names, records);
    for (TWhDB* each : records) {
        if (each != record && !each->IsTesting() && !each->IsConnected()) each->StartTest();
        if (!each->IsTesting()) Host.ShowRecordStatus(each);
    }
    return record;
}

void TEnterWarehouse::LaunchWarehouseClient(TWhDB* record) {
    if (!record->IsConnected()) {
        MsgBox::Show(MsgBox::Kind::Error, Format(QStringLiteral("%s\r\n    %s@%s"),
                                                 {QStringLiteral("抱歉，指定的服务器无法连接: "),
                                                  record->db_name, record->ServerColonPort()}));
        Host.ShowRecordStatus(record);
        Host.ShowProgressText(QString());
        return;
    }
    const QString title = ClientWindowTitle(record->wh_name);
    const QString folder = ClientFolder(AppDataFolder(), record->wh_name);
    const QString exe = ClientExePath(folder);
    // One start at a time among the launchers of this user, from the look for the client's
    // window to its window shown: a launcher that waited (for another's installation, or
    // here) raises the client that the other one started instead of starting a second.
    TLauncherLock startLock(JoinPath(AppDataFolder(), QStringLiteral("仓库软件启动.lock")));
    if (!TakeLauncherLock(startLock, kClientStartLockWaitMs,
                          QStringLiteral("另一个程序正在启动仓库软件，请稍候...")))
        throw EAppError(QStringLiteral("另一个程序正在启动仓库软件，请稍后再试"));
    if (ActivateRunningClient(title)) return;
    // The password written is the one the master holds as it is written, and has been
    // tested: another launcher may have rotated since this one's test.
    // While another launcher's rotation runs, its new password is not yet the row's own:
    // the entry waits for it to end (the rotation has a limit of its own; so has this wait).
    TWhDB::TRecorded recorded;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        MasterWork(QStringLiteral("正在读取仓库的连接信息..."), [record, &recorded] {
            const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
            recorded = record->RecordedPassword(fmDM()->MasterDB);
        });
        if (!recorded.RotationRunning || waited.elapsed() >= kRotationWaitMs) break;
        Host.ShowBusyPrompt(QStringLiteral("另一台电脑正在更换数据库密码，请稍候..."));
        TScopeExit hidePrompt([this] { Host.ShowBusyPrompt(QString()); });
        WaitUntil([] { return false; }, kRotationPollMs);
    }
    const bool holds = recorded.Holds && !recorded.RotationRunning;
    if (!holds) {
        MasterWork(QStringLiteral("正在读取仓库的连接信息..."), [record] {
            const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
            record->Reload(fmDM()->MasterDB);
            record->StartTest();
        });
        record = RecordOf(FName);
        WaitForTest(*record);
        Host.ShowRecordStatus(record);
        if (!record->IsConnected()) {
            MsgBox::Show(MsgBox::Kind::Error,
                         Format(QStringLiteral("%s\r\n    %s@%s"),
                                {QStringLiteral("抱歉，指定的服务器无法连接: "), record->db_name,
                                 record->ServerColonPort()}));
            return;
        }
    }
    // A failed write ends the entry: the client would log in with an earlier password.
    WriteClientConfig(*record, ClientConfigPath(folder));

    TBusyCursor cursor;
    TScopeExit hideProgress([this] { Host.ShowProgressText(QString()); });
    std::intptr_t watch = 0;
    try {
        watch = win_utils::StartDetachedWatched(exe.toStdString(), folder.toStdString());
    } catch (const win_utils::SystemError& e) {
        // The system's own text (in the user's language), not the call's name.
        throw EAppError(
            Format(QStringLiteral("无法启动仓库软件[%s]：%s"),
                   {exe, QString::fromStdString(win_utils::SystemErrorText(e.code()))}));
    }
    TScopeExit release([watch] { win_utils::ReleaseProcessWatch(watch); });
    // Up when its window is shown, the rule the next click's raise goes by; a client that
    // already ended will show none.
    try {
        WaitUntil(
            [&title, watch] {
                return ShownClientWindow(title) != 0 || win_utils::ProcessHasEnded(watch);
            },
            kClientWindowWaitMs, kClientWindowPollMs);
    } catch (const EOperationCancelled&) {
        // The client is started: closing the launcher now leaves it running.
    }
}
