// The process entry: what runs before the event loop, the two halves of the upgrade
// hand-off, and the order in which the process-wide objects go away.
#pragma once

#include <QApplication>
#include <QStringList>

// The application object: its event dispatch is the top-level handler for workflow errors.
class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// The command-line arguments after the program name, as the platform passes them.
QStringList CommandLineArguments(int argc, char** argv);

// The steps before the application object exists: options, data folder, settings.
void InitProcessGlobals(const QStringList& args);
// After the application object: the real message boxes and the wait cursor, the hidden busy
// prompt, the title, the termination hook.
void InitApplicationGlobals(TApplication& app);

// Where the installed program is kept while a new version takes its place: beside it, with
// ".previous" after its name.
QString PreviousVersionPath(const QString& program);
// The temporary copy of a new version: keep the installed program beside itself, copy itself
// over it and start it with --delete="<own path>". When the new version ends before it has
// removed the kept copy, the kept copy goes back in its place, the user is told and the
// previous version is started.
void RunUpgradeBranch();
// The running version is up: removes a kept previous version beside its own executable
// (never a path from outside). False when one was there and could not be removed.
bool RemovePreviousVersion();
// Why the delete step leaves `path` alone, empty when it may delete it: only an existing
// file other than the running executable is deleted (paths are compared in canonical form,
// so a symbolic link to the running executable counts as the executable itself).
QString DeleteRefusal(const QString& path);
// The freshly installed version: remove the kept previous version (RemovePreviousVersion),
// then try for up to 5000 ms to delete the temporary copy at `path`. A refused path is
// logged as an error and the start goes on at once.
void RunDeleteStep(const QString& path);

// Prompt destroyed, settings written, end line logged (in that order).
void ShutdownProcessGlobals();
