// The barcode check from the tool bar: every reachable warehouse lists its barcodes with
// invisible characters, shown in the dialog that corrects them.
#include "main.h"

#include "busy_cursor.h"
#include "dlg_bad_barcodes.h"
#include "msg_box.h"
#include "wh_db.h"

void TfmMain::sbtCheckBarCodesClick() {
    // Nothing to check before the records are read, nor while the automatic entry runs.
    if (!WarehouseList || FAutoEntering) return;
    if (!WarehouseList->AllTestsDone()) CheckNetwork();
    {
        TBusyCursor cursor;
        WarehouseList->CheckBarcodes(false);
    }
    if (!WarehouseList->BadBarcodes.isEmpty()) {
        TdlgBadBarCodes dialog(this);
        dialog.Execute(WarehouseList.get());
    } else {
        MsgBox::ShowPlain(QStringLiteral("没有发现不合格的条码"));
    }
}
