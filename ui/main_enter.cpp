// Entering a warehouse from a button or at start-up: the entry itself is a workflow
// (workflow/wf_enter.h); the window runs it through its busy gate.
#include "main.h"

#include "app_error.h"
#include "app_format.h"
#include "wf_enter.h"
#include "wf_report.h"

void TfmMain::EnterWarehouse(const QString& name, bool retest) {
    if (!WarehouseList) throw EAppError(Format(QStringLiteral("服务器上没定义仓库[%s]"), {name}));
    TEnterWarehouse entry(*this, *WarehouseList, name, retest);
    bool ran = false;
    try {
        RunWorkflow(entry, [this, &entry, &ran] {
            ran = true;
            entry.Run();
            // A computer that may not enter ends the program after the workflow.
            ReportEntry(entry.Name(), FEndAfterWorkflow ? QStringLiteral("未授权") : QString());
        });
    } catch (...) {
        if (ran) ReportEntry(name, EntryOutcome(std::current_exception()));
        throw;
    }
}
