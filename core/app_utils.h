// Small helpers of the shell that need the event loop.
#pragma once

#include <QString>

// Waits `ms` milliseconds while the event loop keeps running (timers, paints, posted events).
void DelayWithMessages(int ms);

// A file's local version: its modification time at two-second resolution, local time,
// "yyyy-MM-dd HH:mm:ss"; empty when there is no file.
QString FileVersionText(const QString& path);

// Marks of the running launchers of one data folder: each holds a lock on one of a few
// files there for as long as it runs (the system drops the lock when the process ends, a
// crash included), so an upgrade can tell that another copy is still running.
// HoldInstanceMark takes a free one (once per process; nothing when all are taken);
// AnotherInstanceRuns is true when a mark other than this process's own is held.
void HoldInstanceMark(const QString& dataFolder);
bool AnotherInstanceRuns(const QString& dataFolder);
