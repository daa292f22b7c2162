// Process-wide names, paths and command-line options of the launcher.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

// The launcher's version: its fixed build time, "yyyy-mm-dd hh:nn:ss" (the build's
// KESTROVA_APP_VERSION). Versions are compared as plain texts. Defined once per program
// (app/app_version.cpp), so a launcher with another version links the same libraries.
extern const char* const AppVersion;
// The application title, also the name of the application folder and of the settings file.
inline constexpr const char* AppTitle = "Kestrova";
inline constexpr const char* VendorName = "Brovantic";

// The command-line options. An option is present when an argument is "--name", alone or
// followed by "=" and a value (everything after the first "="); names are case-sensitive
// and the last occurrence counts.
struct TAppOptions {
    bool Upgrade = false;
    // "--parent=<id>": the process id of the launcher that started the upgrade's copy (0
    // when absent, as from an older launcher, or not a number).
    std::uint32_t Parent = 0;
    bool HasDelete = false;
    QString DeletePath;
    bool Adm = false;
};

// Parses the arguments after the program name.
TAppOptions ParseAppOptions(const QStringList& args);
// The options of this process (set once by the entry, before anything logs).
const TAppOptions& AppOptions();
void SetAppOptions(const TAppOptions& options);

// The per-user data folder: local application data, "Brovantic", "Kestrova", with a
// trailing separator, in the platform's native form.
QString AppDataFolder();
// Creates the data folder with its missing parents; false when it cannot be created.
bool ForceAppDataFolder();
// Full path of the running executable (native separators) and its file name.
QString ExeFullPath();
QString ExeFileName();
// Joins a folder and a name with exactly one native separator between them.
QString JoinPath(const QString& folder, const QString& name);

// The owner of a process-wide single instance (the log, the settings, the data module, the
// busy prompt): the instance goes when its Destroy/Shutdown step resets it. The holder
// itself is never destroyed, so an instance still there when the process ends (a run cut
// short) is left alone instead of saving from a static destructor after the log is gone.
template <class T>
std::unique_ptr<T>& ProcessInstance() {
    static auto* const holder = new std::unique_ptr<T>();
    return *holder;
}

// True once the process was asked to terminate (SIGTERM and the like, or a workflow that
// ends the program); waits that pump messages stop early on it.
bool TerminationRequested();
// Asks the event loop to end; takes effect when control returns to it.
void RequestTermination();
