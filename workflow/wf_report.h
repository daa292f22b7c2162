// What the window tells the master of this computer (warehouse/client_report.h), worded and
// gathered here so the window only passes it on.
#pragma once

#include <QString>

#include <exception>
#include <utility>
#include <vector>

class TWhDBList;

// The outcome of an entry that ended with an error: its message, or "已取消".
QString EntryOutcome(const std::exception_ptr& error);
// The installed package's version (the package in the data folder), "" when there is none.
QString InstalledPackageVersion();
// Each warehouse of the list installed on this computer, with the installed package's version.
std::vector<std::pair<QString, QString>> InstalledPackages(const TWhDBList& list);
