// What this computer reports of itself in the master: started once the warehouse list is
// known (the address the master sees, whether a warehouse server shares it), each entry with
// its outcome, and every error box shown (ui/widget_hooks.cpp).
#include "main.h"

#include "client_approval.h"
#include "client_report.h"
#include "dm.h"
#include "wf_report.h"
#include "wh_db.h"

void TfmMain::StartClientReport() {
    if (ClientReport() || !fmDM() || !WarehouseList) return;
    // The site's statement on signed approvals as this launcher last verified it: the master's
    // row may renew it, never take it back.
    LoadApprovalPolicy(Signature::BuiltInPublicKey());
    const QString machine = MachineIdOrKept();
    auto report =
        std::make_unique<TClientReport>(*fmDM(), [machine] { return ThisComputer(machine); });
    report->Started(WarehouseList->MyHost, WarehouseList->AnyInLan(),
                    InstalledPackages(*WarehouseList));
    SetClientReport(std::move(report));
}

void TfmMain::ReportEntry(const QString& name, const QString& outcome) {
    if (TClientReport* report = ClientReport())
        report->Entered(name, InstalledPackageVersion(), outcome);
}

void TfmMain::StopClientReport() {
    SetClientReport(nullptr);
}
