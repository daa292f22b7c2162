// Entering a warehouse from a button or at start-up: the entry itself is a workflow
// (workflow/wf_enter.h); the window runs it through its busy gate.
#include "main.h"

#include "app_error.h"
#include "app_format.h"
#include "wf_enter.h"

void TfmMain::EnterWarehouse(const QString& name, bool retest) {
    if (!WarehouseList) throw EAppError(Format(QStringLiteral("服务器上没定义仓库[%s]"), {name}));
    TEnterWarehouse entry(*this, *WarehouseList, name, retest);
    RunWorkflow(entry, [&entry] { entry.Run(); });
}
