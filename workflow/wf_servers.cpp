#include "wf_servers.h"

#include "busy_cursor.h"
#include "msg_box.h"
#include "wh_db.h"

TRetestServers::TRetestServers(TWorkflowHost& host, TWhDBList& list)
    : TWorkflow(host), FList(list) {}

void TRetestServers::Run() {
    if (FList.AllTestsDone()) {
        // The rows may have changed on the master since they were read. A master that does
        // not answer ends the retest with its error, and the list stays as it was.
        MasterWork(QStringLiteral("正在读取仓库列表..."), [this] {
            const std::lock_guard<std::mutex> lent(TWhDBList::RecordsLock());
            FList.LoadAll();
        });
        Host.ListReloaded(FList);
    }
    CheckNetwork(FList);
}

TBarcodeCheck::TBarcodeCheck(TWorkflowHost& host, TWhDBList& list) : TWorkflow(host), FList(list) {}

void TBarcodeCheck::Run() {
    if (!FList.AllTestsDone()) CheckNetwork(FList);
    {
        TBusyCursor cursor;
        WithListInBackground([this] { FList.CheckBarcodes(false); });
    }
    CheckPoint();
    if (FList.BadBarcodes.isEmpty()) {
        MsgBox::ShowPlain(QStringLiteral("没有发现不合格的条码"));
        return;
    }
    Host.ShowBadBarcodes(FList, [this] {
        TBusyCursor cursor;
        WithListInBackground([this] { FList.CheckBarcodes(true); });
    });
}
