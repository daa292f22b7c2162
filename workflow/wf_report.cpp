/*
 * Turns an entry's exception into text and pairs the installed warehouses' names with the version
 * of the package in the data folder.
 */
#include "wf_report.h"

#include "app_cfg.h"
#include "app_error.h"
#include "app_globals.h"
#include "dm.h"
#include "wh_client.h"
#include "wh_db.h"
#include "wh_package.h"

// The pointer must hold an exception, since rethrowing null is undefined; anything but a
// cancellation falls through to ErrorText.
QString EntryOutcome(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const EOperationCancelled&) {
        return QStringLiteral("已取消");
    } catch (...) {
    }
    return ErrorText(error);
}

QString InstalledPackageVersion() {
    return GetLocalFileVersion(JoinPath(AppDataFolder(), QString::fromUtf8(WhPackageFileName)));
}

std::vector<std::pair<QString, QString>> InstalledPackages(const TWhDBList& list) {
    std::vector<std::pair<QString, QString>> installed;
    const QString version = InstalledPackageVersion();
    QStringList names;
    std::vector<TWhDB*> records;
    list.FillStrings(names, records);
    for (const QString& name : names) {
        // Only the flag decides: a warehouse set to "1" is listed even when the shared version is
        // empty.
        if (AppConfig().GetValue(InstalledFlagKey(name)) == QStringLiteral("1"))
            installed.emplace_back(name, version);
    }
    return installed;
}
