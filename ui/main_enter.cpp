// Entering a warehouse: its name checked; the rest of the entry comes with the client
// installation.
#include "main.h"

#include "app_format.h"
#include "wh_db.h"

#include <QComboBox>

void TfmMain::EnterWarehouse(const QString& name, bool retest) {
    Q_UNUSED(retest);
    if (cbxWhList->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
        throw EAppError(Format(QStringLiteral("服务器上没定义仓库[%s]"), {name}));
}

bool TfmMain::ActivateRunningClient(const QString& title) {
    Q_UNUSED(title);
    return false;
}

void TfmMain::LaunchWarehouseClient(TWhDB* record) {
    Q_UNUSED(record);
    throw EAppError(QStringLiteral("尚未实现"));
}

void WriteClientConfig(const TWhDB& record, const QString& path) {
    Q_UNUSED(record);
    Q_UNUSED(path);
    throw EAppError(QStringLiteral("尚未实现"));
}
