// The computers of the site as the administrator's launcher lists them ("电脑"): what each
// launcher reported (client_report, client_report_wh) joined with the applications of
// authorized_client and their signed decisions (client_approval). Reading, filtering,
// counting and the CSV export live here, below the window, so they are tested without one.
#pragma once

#include "dm.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>
#include <vector>

class TSQLConnection;

struct TWarehouseState {
    QString WhName;
    QString PkgVersion;
    QDateTime LastEntry;
    QString LastOutcome;  // "" when the client was opened
};

enum class TApproval { None, Pending, Approved, Refused };
// Whether a decision carries the administrator's valid signature.
enum class TApprovalSignature { NoDecision, Signed, Unsigned, Invalid };

struct TComputerRow {
    // What the launcher reported; Reported is false for a computer known only by its
    // application (a launcher older than the report, or a master without its tables).
    bool Reported = false;
    QString ComputerId;
    QString Name;
    QString Macs;
    QString User;
    QString Version;
    QString SignState;
    QString Address;
    bool InLan = false;
    QString LastError;
    QDateTime LastErrorAt;
    QDateTime FirstStart;
    QDateTime LastStart;
    QDateTime LastSeen;
    std::vector<TWarehouseState> Warehouses;

    // Its application for access from the internet, when there is one.
    TApproval Approval = TApproval::None;
    TApprovalSignature ApprovalSignature = TApprovalSignature::NoDecision;
    std::int32_t ApplyId = 0;
    QStringList ApplyMacs;
    QString Note;
    QDateTime ApplyDate;

    const TWarehouseState* Warehouse(const QString& name) const;
};

struct TComputerList {
    std::vector<TComputerRow> Rows;
    // The master's time when the list was read: "not seen for N days" counts from it.
    QDateTime MasterNow;
    // The master has no report tables: only the applications are listed.
    bool NoReportTables = false;
};

// Reads the list in one pass per table, reporting "正在读取电脑列表：%3d%%" as the report's
// rows arrive. Applications are joined to the reporting computer that has one of their MAC
// addresses; a decision is checked against `publicKey`.
TComputerList LoadComputers(TSQLConnection* conn, const QByteArray& publicKey,
                            const TProgressEvent& onProgress);

struct TComputerFilter {
    QString Version;      // the launcher's version, exactly; "" for all
    QString Warehouse;    // has this warehouse installed or entered; "" for all
    int NotSeenDays = 0;  // last seen at least this many days before MasterNow; 0 for all
    bool InternetOnly = false;
    bool PendingOnly = false;
    QString Text;  // in the name, user, MAC addresses, address or note
};
bool Matches(const TComputerRow& row, const TComputerFilter& filter, const QDateTime& now);

// Computers per launcher version, and per installed package version (a computer counts once per
// version it has installed), newest version first; "" stands for unknown.
std::vector<std::pair<QString, int>> CountByVersion(const std::vector<const TComputerRow*>& rows);
std::vector<std::pair<QString, int>> CountByPackage(const std::vector<const TComputerRow*>& rows);

// The words the list shows.
QString ApprovalText(const TComputerRow& row);
QString WarehousesText(const TComputerRow& row);

// The rows as CSV (UTF-8 with a byte-order mark, so spreadsheet programs read the Chinese
// right; CR LF; every field quoted where it must be, and a field that a spreadsheet would
// take as a formula made plain text).
QByteArray ComputersCsv(const std::vector<const TComputerRow*>& rows);
