// A new version that cannot start: with --upgrade it installs itself exactly as the real
// launcher does (the real entry's upgrade branch), and every other start ends at once with an
// error, before any window, as a program that dies at its start.
#include "app_entry.h"
#include "app_globals.h"

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    const QStringList args = CommandLineArguments(argc, argv);
    if (!ParseAppOptions(args).Upgrade) {
        std::fputs("broken launcher: this version cannot start\n", stderr);
        return 3;
    }
    InitProcessGlobals(args);
    auto app = std::make_unique<TApplication>(argc, argv);
    InitApplicationGlobals(*app);
    RunUpgradeBranch();
    ShutdownProcessGlobals();
    app.reset();
    return 0;
}
