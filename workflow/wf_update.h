// The self-update from the window's side: the download of the stored program into the
// temporary folder and the start of its copy with --upgrade. The hand-off itself belongs to
// the program's entry.
#pragma once

#include "dm.h"
#include "workflow.h"

#include <QString>

// True when the stored version is newer than the running one: the running version sorts
// before it byte by byte (the shorter first when one is a prefix of the other). An empty
// stored version is never newer.
bool IsNewerVersion(const QString& running, const QString& stored);

// Downloads the stored program (the running file's name) into `target` through a file of its
// own beside it, marked executable, which takes the target's place in one step only when it
// is complete, not empty, signed (when the program trusts a key) and carries a version.
// Raises the reason when it fails; the target is then as it was and nothing of the download
// is left behind. Any thread.
void DownloadStoredProgram(const QString& target, const TProgressEvent& onProgress);

class TSelfUpdate : public TWorkflow {
public:
    // `list` may be null (an upgrade accepted at start-up comes before the records).
    TSelfUpdate(TWorkflowHost& host, TWhDBList* list);
    // Removes an earlier temporary copy, downloads the new version, waits for the running
    // tests and starts the copy with --upgrade; the program then ends. True when the copy was
    // started; every failure has been told to the user and logged.
    bool Run();

private:
    TWhDBList* FList;
};
