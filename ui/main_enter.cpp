// Entering a warehouse: raising its open client, installing the client software on the first
// entry, waiting for the server's test, authorization from the internet, the daily password
// rotation or a retest, the connection file WH.WJ and the start of the client.
#include "main.h"

#include "app_cfg.h"
#include "app_format.h"
#include "app_globals.h"
#include "busy_cursor.h"
#include "dm.h"
#include "msg_box.h"
#include "scope_exit.h"
#include "wh_client.h"
#include "wh_db.h"
#include "win_utils.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>

#include <memory>
#include <utility>

namespace {

// Blocks (no message processing) while the record's test runs. The wait sleeps on the test's
// done event in slices of at most 100 ms, so a test that ends early is seen at once.
void WaitForRecordTest(const TWhDB& record) {
    const std::shared_ptr<TManualResetEvent> done = record.TestDone;
    while (record.IsTesting()) {
        if (done)
            done->WaitFor(100);
        else
            win_utils::SleepMs(100);
    }
}

// The record of a warehouse; a name the list no longer holds (the master table changed
// meanwhile) ends the entry like a name that was never defined.
TWhDB* RecordOf(const TWhDBList& list, const QString& name) {
    TWhDB* record = list.FindByName(name);
    if (!record) throw EAppError(Format(QStringLiteral("服务器上没定义仓库[%s]"), {name}));
    return record;
}

}  // namespace

void TfmMain::EnterWarehouse(const QString& name, bool retest) {
    if (ActivateRunningClient(ClientWindowTitle(name))) return;
    if (cbxWhList->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
        throw EAppError(Format(QStringLiteral("服务器上没定义仓库[%s]"), {name}));
    // The name becomes a folder and a settings key: nothing is built from an unusable one.
    CheckWarehouseName(name);
    if (!WarehouseList) throw EAppError(Format(QStringLiteral("服务器上没定义仓库[%s]"), {name}));

    const QString flagKey = InstalledFlagKey(name);
    if (AppConfig().GetValue(flagKey) != QStringLiteral("1")) {
        InstallWhSoftware(name);
        AppConfig().SetValue(flagKey, QStringLiteral("1"));
    }

    TWhDB* record = RecordOf(*WarehouseList, name);
    WaitForRecordTest(*record);

    if (!record->InLan) {
        if (!WarehouseList->AllTestsDone())
            CheckNetwork([this] { return WarehouseList->AnyInLan(); });
        if (!WarehouseList->IsAuthorized()) {
            hide();
            RequestTermination();
            return;
        }
        // The network check retests every server and may stop before this one has ended:
        // its record is neither reloaded nor used while it tests.
        record = RecordOf(*WarehouseList, name);
        WaitForRecordTest(*record);
    }

    lbProgress->setText(Format(QStringLiteral("正在进入【%s】"), {name}));
    lbProgress->show();
    repaint();
    TScopeExit hideProgress([this] { lbProgress->hide(); });

    if (WarehouseList->AllTestsDone() && WarehouseList->AllConnected()) {
        WarehouseList->RotatePasswords();
        // The rotation replaced every record: the new ones report to the window too, the
        // drop-down list names them, and every button shows their state.
        QStringList names;
        std::vector<TWhDB*> records;
        WarehouseList->FillStrings(names, records);
        {
            const QSignalBlocker block(cbxWhList);
            const QString current = cbxWhList->currentText();
            const int index = cbxWhList->currentIndex();
            cbxWhList->clear();
            cbxWhList->addItems(names);
            cbxWhList->setCurrentIndex(index < 0 ? -1 : int(names.indexOf(current)));
        }
        for (TWhDB* each : records) {
            each->OnStatus = [this](TWhDB* sender) {
                GuardedSlot([this, sender] { OnWarehouseStatus(sender); })();
            };
        }
        record = RecordOf(*WarehouseList, name);
        // A server that took a new password has its connection closed; a test with the new
        // password decides whether it can be entered.
        WaitForRecordTest(*record);
        if (!record->IsConnected()) {
            record->StartTest();
            WaitForRecordTest(*record);
        }
        // The others that took a new password have their connections closed too: their
        // tests show them as they are (each reports when it ends).
        for (TWhDB* each : records) {
            if (each != record && !each->IsTesting() && !each->IsConnected()) each->StartTest();
            if (!each->IsTesting()) OnWarehouseStatus(each);
        }
    } else if (retest) {
        record->Reload(fmDM()->MasterDB);
        record->StartTest();
        WaitForRecordTest(*record);
    }

    LaunchWarehouseClient(record);
}

bool TfmMain::ActivateRunningClient(const QString& title) {
    win_utils::ArrayOfHWND windows;
    win_utils::FindWindowsByTitle(title.toStdString(), windows);
    if (windows.empty()) return false;
    win_utils::BringWindowToFront(windows.front());
    return true;
}

void TfmMain::LaunchWarehouseClient(TWhDB* record) {
    if (!record->IsConnected()) {
        MsgBox::Show(MsgBox::Kind::Error, Format(QStringLiteral("%s\r\n    %s@%s"),
                                                 {QStringLiteral("抱歉，指定的服务器无法连接: "),
                                                  record->db_name, record->ServerColonPort()}));
        OnWarehouseStatus(record);
        lbProgress->hide();
        return;
    }
    const QString title = ClientWindowTitle(record->wh_name);
    const QString folder = ClientFolder(AppDataFolder(), record->wh_name);
    const QString exe = ClientExePath(folder);
    // A failed write ends the entry: the client would log in with an earlier password.
    WriteClientConfig(*record, ClientConfigPath(folder));

    TBusyCursor cursor;
    TScopeExit hideProgress([this] { lbProgress->hide(); });
    std::intptr_t watch = 0;
    try {
        watch = win_utils::StartDetachedWatched(exe.toStdString(), folder.toStdString());
    } catch (const win_utils::SystemError& e) {
        throw EAppError(QString::fromStdString(e.what()));
    }
    TScopeExit release([watch] { win_utils::ReleaseProcessWatch(watch); });
    const std::string wanted = title.toStdString();
    for (int i = 0; i < 100; ++i) {
        if (win_utils::FindWindowByTitle(wanted) != 0) break;
        // A client that already ended will show no window.
        if (win_utils::ProcessHasEnded(watch)) break;
        win_utils::SleepMs(100);
    }
}
