// Installing the running launcher in its place: the per-user data folder with the warehouse
// package beside it, a shortcut on the desktop, and a restart from there.
#pragma once

#include "workflow.h"

#include <QString>

// True when both paths name the same file or folder: compared as canonical paths (links
// resolved; the case of letters ignored on Windows), or as cleaned absolute paths while one
// does not exist.
bool SameFileSystemPlace(const QString& a, const QString& b);
// The running program is the installed one: the running file is the data folder's file of
// the same name.
bool RunsFromInstalledPlace();

class TSelfInstall : public TWorkflow {
public:
    explicit TSelfInstall(TWorkflowHost& host);
    // Installs, makes the shortcut, tells the user and starts the installed copy; the
    // program then ends. Errors are EAppError with the user's message.
    void Run();
};
