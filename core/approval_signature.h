// Signed decisions on client computers. An administrator's approval or refusal of a computer
// is signed with the publishing key (the one that signs the stored files) over the MAC
// address, the decision and its time, so a row written with the launchers' shared master
// account alone proves nothing. The site's statement that approvals must be signed is signed
// the same way; a launcher keeps the newest one it has verified, so deleting it in the master
// or putting an older one back changes nothing.
#pragma once

#include "file_signature.h"

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>

namespace Signature {

// What is signed for a decision: a fixed label, the MAC address (as the launcher reads it,
// upper-case), the decision ("1" approves, anything else refuses) and its time
// ("yyyy-mm-dd hh:nn:ss"), each with its length.
QByteArray ApprovalMessage(const QString& mac, int decision, const QString& decidedAt);
// What is signed for the site's statement: another label, whether approvals must be signed,
// and the statement's time.
QByteArray ApprovalPolicyMessage(bool required, const QString& statedAt);

// A decision as stored (client_approval), the statement's row included (mac "*").
struct TSignedDecision {
    QString Mac;
    int Authorized = 0;
    QString DecidedAt;
    QString KeyId;
    QByteArray Signature;  // 64 bytes
};
inline constexpr const char* PolicyRowMac = "*";

enum class TDecisionCheck { Valid, Missing, OtherKey, Invalid };
// The stored decision for `mac`, checked against `publicKey`: a signature of another MAC, another
// decision or time, or another key is not valid.
TDecisionCheck CheckDecision(const std::optional<TSignedDecision>& stored, const QString& mac,
                             const QByteArray& publicKey);
// The same for the site's statement.
TDecisionCheck CheckPolicyStatement(const std::optional<TSignedDecision>& stored,
                                    const QByteArray& publicKey);
// A decision signed with `key`.
TSignedDecision SignDecision(const QString& mac, int decision, const QString& decidedAt,
                             const TSigningKey& key);
TSignedDecision SignPolicyStatement(bool required, const QString& statedAt, const TSigningKey& key);

// Whether this program was built to require signed approvals whatever the master holds.
bool BuiltInRequireSignedApprovals();

// The site's setting as this launcher holds it: built in, or the newest signed statement it has
// verified (kept in the settings as "SIGNED_APPROVALS"). Any thread.
class TApprovalPolicy {
public:
    // Signed approvals count, unsigned ones count as none.
    bool Required() const;
    // The statement kept, to be written to the settings as it is ("" for none).
    QString KeptText() const;
    // Takes a kept statement back from the settings; one that does not verify is dropped.
    void LoadKept(const QString& text, const QByteArray& publicKey);
    // A statement read from the master: kept when it verifies with `publicKey` and is newer
    // than the one kept. True when it was taken (the settings are to be written).
    bool Offer(const TSignedDecision& statement, const QByteArray& publicKey);
    // Forgets the kept statement (tests).
    void Reset();

private:
    mutable std::mutex FLock;
    std::optional<TSignedDecision> FKept;
};
TApprovalPolicy& ApprovalPolicy();
inline constexpr const char* ApprovalPolicySettingName = "SIGNED_APPROVALS";

}  // namespace Signature
