// The administrator's "电脑": reading the computers of the site, and the decisions on their
// applications signed with the publishing key.
#pragma once

#include "computer_list.h"
#include "wf_publish.h"

#include <QStringList>

// Reads the list off the window's thread; `onProgress` (any thread) sees the reading's progress
// besides the window's own display.
class TLoadComputers : public TWorkflow {
public:
    using TWorkflow::TWorkflow;
    TComputerList Run(const TProgressEvent& onProgress);
};

// Approves (1) or refuses (0) the application of these addresses: the key file is asked for as
// for the uploads, and the decision goes to authorized_client with its signature beside it.
// False when the administrator cancelled the choice of the key file.
class TDecideApplication : public TPublishWorkflow {
public:
    using TPublishWorkflow::TPublishWorkflow;
    bool Run(const QStringList& macs, int decision);
};

// The site's signed statement that approvals must be signed (or need no longer be). Refused
// by a program that trusts no key: nothing could verify it.
class TRequireSignedApprovals : public TPublishWorkflow {
public:
    using TPublishWorkflow::TPublishWorkflow;
    bool Run(bool required);
};
