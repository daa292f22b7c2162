// The barcode check from the tool bar: every reachable warehouse lists its barcodes with
// invisible characters, shown in the dialog that corrects them (workflow/wf_servers.h).
#include "main.h"

#include "wf_servers.h"

void TfmMain::sbtCheckBarCodesClick() {
    // Nothing to check before the records are read, nor while another workflow runs.
    if (!WarehouseList || FWorkflow) return;
    TBarcodeCheck check(*this, *WarehouseList);
    RunWorkflow(check, [&check] { check.Run(); });
}
