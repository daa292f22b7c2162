// The administrator's signed decisions on client computers (client_approval) beside
// authorized_client.authorized, which older launchers read: reading them for this computer's
// authorization, and writing them from the administrator's launcher.
#pragma once

#include "approval_signature.h"
#include "wh_db.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class TSQLConnection;

// One row of authorized_client for this computer: its address and decision (none: undecided).
struct TAuthRow {
    QString Mac;
    std::optional<std::int64_t> Authorized;
};

// The signed decisions for `macs` and the site's statement ("*"), from one snapshot. A master
// without the table (set up before it) has none.
std::map<QString, Signature::TSignedDecision> ReadSignedDecisions(TSQLConnection* conn,
                                                                  const QStringList& macs);

// The decision on this computer from its rows of authorized_client, in the server's order:
// the first decided row counts. When the site requires signed approvals (built in, or a signed
// statement this launcher has seen, which the master's statement row may renew but never
// take back) an approval counts only with a valid signature of the trusted key over that row's
// MAC address and the decision 1; one without is passed over as if undecided, and the log says
// so. A refusal needs no signature. A newer signed statement read here is kept in the settings.
TAuthState DecideAuthorization(TSQLConnection* conn, const std::vector<TAuthRow>& rows,
                               const QByteArray& publicKey);

// The administrator's decision on the addresses of one application: authorized_client.authorized
// for each (as older launchers read it) and, with a key, the signed decision beside it, with the
// master's time, in one transaction. Without a key (a program that trusts none) the decision is
// written unsigned and a signed one left from before is removed.
void WriteDecision(TSQLConnection* conn, const QStringList& macs, int decision,
                   const Signature::TSigningKey* key);
// The site's statement that approvals must (or need no longer) be signed, signed with `key`.
void WritePolicyStatement(TSQLConnection* conn, bool required, const Signature::TSigningKey& key);

// The site's kept statement taken back from the settings, checked against `publicKey` (the
// window's thread, at the start).
void LoadApprovalPolicy(const QByteArray& publicKey);
