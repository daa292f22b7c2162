// Small helpers of the shell that need the event loop.
#pragma once

#include <QString>

// Waits `ms` milliseconds while the event loop keeps running (timers, paints, posted events).
void DelayWithMessages(int ms);

// A file's local version: its modification time at two-second resolution, local time,
// "yyyy-MM-dd HH:mm:ss"; empty when there is no file.
QString FileVersionText(const QString& path);
