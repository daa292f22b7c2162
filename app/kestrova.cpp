// Kestrova: the launcher and administration tool of the finished-goods warehouse system.
#include "app_entry.h"
#include "app_globals.h"
#include "app_logger.h"
#include "app_utils.h"
#include "dlg_master_settings.h"
#include "dm.h"
#include "main.h"

#include <memory>

int main(int argc, char** argv) {
    InitProcessGlobals(CommandLineArguments(argc, argv));

    auto app = std::make_unique<TApplication>(argc, argv);
    InitApplicationGlobals(*app);

    std::unique_ptr<TfmMain> mainWindow;
    int rc = 0;
    if (AppOptions().Upgrade) {
        RunUpgradeBranch();
    } else {
        // Marks this launcher as running, for an upgrade started by another copy to notice.
        HoldInstanceMark(AppDataFolder());
        if (AppOptions().HasDelete) RunDeleteStep(AppOptions().DeletePath);
        Logger().Info(QStringLiteral(">>>程序开始运行 %s"), {ExeFullPath()});
        // A previous version kept by an upgrade whose new version was slow to come up goes
        // at the next start (the delete step of an upgrade has removed it already).
        RemovePreviousVersion();
        CreateDataModule();
        // Asks for the master server's address and password when they are not set yet; a
        // cancelled dialog (or settings that cannot be stored) ends the program here,
        // before any connect.
        if (PrepareMasterSettings() && !TerminationRequested()) {
            // Creating the main window starts the master connection in the background.
            mainWindow = std::make_unique<TfmMain>();
            mainWindow->show();
            rc = app->exec();
        }
    }

    // The connect worker logs and reads the settings: it ends before they go.
    if (fmDM()) fmDM()->WaitForConnect();
    ShutdownProcessGlobals();
    // Then the main window and the data module, whose closing connection logs one more
    // line after the end line; the application goes last.
    mainWindow.reset();
    DestroyDataModule();
    app.reset();
    return rc;
}
