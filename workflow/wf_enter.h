// Entering a warehouse: raising its open client, installing the client software on the first
// entry, waiting for the server's test, authorization from the internet, the daily password
// rotation or a retest, the connection file WH.WJ and the start of the client.
#pragma once

#include "workflow.h"

#include <QString>

class TWhDB;
class TWhDBList;

class TEnterWarehouse : public TWorkflow {
public:
    // `list` is the window's warehouse list; it stays the same list while the entry runs
    // (the rotation replaces its records, never the list).
    TEnterWarehouse(TWorkflowHost& host, TWhDBList& list, QString name, bool retest);

    // The warehouse being entered.
    const QString& Name() const { return FName; }

    // The entry from a button (retest true) or of the fixed warehouse (retest false). Ends
    // normally, or with an EAppError carrying the user's message; EOperationCancelled when it
    // was cancelled.
    void Run();
    // The automatic entry of the fixed warehouse at start-up: waits for its server's test and
    // enters when it can be reached, else says that it cannot.
    void RunFixed();

    // ---- the steps ---------------------------------------------------------------------
    // Raises a shown client window with this title; true when there was one.
    static bool ActivateRunningClient(const QString& title);
    // The first-use installation (wf_install.cpp): the notice, then the package, the
    // controls and the fonts once per computer, then the common files and the warehouse's
    // installed flag. Each flag is saved as soon as its step is done.
    void InstallWhSoftware();
    void DownloadWhPackage();
    void RegisterWhControls();
    void InstallWhFonts();
    bool CopyWhProgramFiles();
    // Writes WH.WJ and starts the client, or says that its server cannot be reached.
    void LaunchWarehouseClient(TWhDB* record);

private:
    // Sets a one-time step's flag ("1") and saves the settings at once.
    void SetInstalledStep(const QString& flag);
    TWhDB* RecordOf(const QString& name) const;
    // A test that the server refused with a login failure: the row is read again and
    // tested once more (another launcher may have rotated the password meanwhile).
    void RetestIfLoginRefused(TWhDB*& record);
    // The warehouse's installed flag is set and its client program is there.
    bool IsInstalled() const;
    // The daily rotation, then the entered warehouse's record. A rotation that fails is
    // logged and told once, and the records are read again as wh_conn holds them.
    TWhDB* RotateAndFind();
    // The window learns of the list's records and the state of those not testing.
    void TellRecords() noexcept;
    // After a rotation: the records report to the window again and the entered one is
    // tested with its new password.
    TWhDB* AfterRotation();

    TWhDBList& FList;
    const QString FName;
    const bool FRetest;
};
