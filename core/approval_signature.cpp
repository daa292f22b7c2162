/*
 * Turns a decision on a computer, or the site-wide statement, into one exact byte string, which is
 * signed on one side and rebuilt from the stored row on the other. Signing and checking share the
 * same message builders, so any change to the layout invalidates signatures already stored. The
 * policy object admits a statement only after that check, whether it comes from the settings or
 * from the master, and guards it with a mutex.
 */
#include "approval_signature.h"

#include "app_globals.h"

#include <QStringList>

#ifndef KESTROVA_REQUIRE_SIGNED_APPROVALS
#define KESTROVA_REQUIRE_SIGNED_APPROVALS 0
#endif

namespace Signature {

namespace {

// The same key signs decisions, statements and files; distinct labels keep a signature made for
// one from verifying as another.
const QByteArray kApprovalLabel = QByteArrayLiteral("Kestrova approval 1");
const QByteArray kPolicyLabel = QByteArrayLiteral("Kestrova signed approvals 1");

// The length goes first as four bytes, lowest first: a 19-byte time is preceded by 13 00 00 00 in
// hex. Without lengths, subject "A1" with value 2 and subject "A" with value 12 would give the
// same bytes.
void AppendField(QByteArray& out, const QByteArray& field) {
    const auto n = quint32(field.size());
    for (int shift = 0; shift < 32; shift += 8) out.append(char((n >> shift) & 0xff));
    out.append(field);
}

QByteArray Message(const QByteArray& label, const QString& subject, int value,
                   const QString& time) {
    QByteArray message = label;
    message.append('\0');
    AppendField(message, subject.toUtf8());
    AppendField(message, QByteArray::number(value));
    AppendField(message, time.toUtf8());
    return message;
}

TDecisionCheck Check(const std::optional<TSignedDecision>& stored, const QByteArray& message,
                     const QByteArray& publicKey) {
    if (!stored) return TDecisionCheck::Missing;
    // Tested before the key id, so an empty key gives Invalid rather than OtherKey.
    if (publicKey.isEmpty()) return TDecisionCheck::Invalid;
    if (stored->KeyId != KeyId(publicKey)) return TDecisionCheck::OtherKey;
    return Verify(message, stored->Signature, publicKey) ? TDecisionCheck::Valid
                                                         : TDecisionCheck::Invalid;
}

}  // namespace

QByteArray ApprovalMessage(const QString& mac, int decision, const QString& decidedAt) {
    return Message(kApprovalLabel, mac, decision, decidedAt);
}

QByteArray ApprovalPolicyMessage(bool required, const QString& statedAt) {
    return Message(kPolicyLabel, QString::fromLatin1(PolicyRowMac), required ? 1 : 0, statedAt);
}

TDecisionCheck CheckDecision(const std::optional<TSignedDecision>& stored, const QString& mac,
                             const QByteArray& publicKey) {
    // The comparison is exact, letter case included.
    if (stored && stored->Mac != mac) return TDecisionCheck::Invalid;
    // The message takes the decision and time from the row itself, so changing either after
    // signing makes verification fail.
    return Check(
        stored, stored ? ApprovalMessage(mac, stored->Authorized, stored->DecidedAt) : QByteArray(),
        publicKey);
}

TDecisionCheck CheckPolicyStatement(const std::optional<TSignedDecision>& stored,
                                    const QByteArray& publicKey) {
    if (stored && stored->Mac != QString::fromLatin1(PolicyRowMac)) return TDecisionCheck::Invalid;
    // Any value but 1 is checked as 0, and Required() reads it the same way: a stored 2 can verify
    // only as "not required".
    return Check(
        stored,
        stored ? ApprovalPolicyMessage(stored->Authorized == 1, stored->DecidedAt) : QByteArray(),
        publicKey);
}

TSignedDecision SignDecision(const QString& mac, int decision, const QString& decidedAt,
                             const TSigningKey& key) {
    TSignedDecision d;
    d.Mac = mac;
    d.Authorized = decision;
    d.DecidedAt = decidedAt;
    d.KeyId = KeyId(key.PublicKey());
    // Throws std::logic_error when the key is not valid.
    d.Signature = key.Sign(ApprovalMessage(mac, decision, decidedAt));
    return d;
}

TSignedDecision SignPolicyStatement(bool required, const QString& statedAt,
                                    const TSigningKey& key) {
    TSignedDecision d;
    d.Mac = QString::fromLatin1(PolicyRowMac);
    d.Authorized = required ? 1 : 0;
    d.DecidedAt = statedAt;
    d.KeyId = KeyId(key.PublicKey());
    d.Signature = key.Sign(ApprovalPolicyMessage(required, statedAt));
    return d;
}

bool BuiltInRequireSignedApprovals() {
    return KESTROVA_REQUIRE_SIGNED_APPROVALS != 0;
}

bool TApprovalPolicy::Required() const {
    if (BuiltInRequireSignedApprovals()) return true;
    const std::lock_guard<std::mutex> lock(FLock);
    return FKept && FKept->Authorized == 1;
}

QString TApprovalPolicy::KeptText() const {
    const std::lock_guard<std::mutex> lock(FLock);
    if (!FKept) return QString();
    // Base64 has no '|', so the signature cannot add a fifth part when LoadKept splits the text.
    return QStringList{QString::number(FKept->Authorized), FKept->DecidedAt, FKept->KeyId,
                       QString::fromLatin1(FKept->Signature.toBase64())}
        .join(QLatin1Char('|'));
}

// Replaces whatever was held: text without exactly four parts, the empty one included, leaves no
// statement.
void TApprovalPolicy::LoadKept(const QString& text, const QByteArray& publicKey) {
    const QStringList parts = text.split(QLatin1Char('|'));
    std::optional<TSignedDecision> kept;
    if (parts.size() == 4) {
        kept.emplace();
        kept->Mac = QString::fromLatin1(PolicyRowMac);
        kept->Authorized = parts[0].toInt();
        kept->DecidedAt = parts[1];
        kept->KeyId = parts[2];
        kept->Signature = QByteArray::fromBase64(parts[3].toLatin1());
        if (CheckPolicyStatement(kept, publicKey) != TDecisionCheck::Valid) kept.reset();
    }
    const std::lock_guard<std::mutex> lock(FLock);
    FKept = kept;
}

bool TApprovalPolicy::Offer(const TSignedDecision& statement, const QByteArray& publicKey) {
    if (CheckPolicyStatement(statement, publicKey) != TDecisionCheck::Valid) return false;
    // Comparing and storing under one lock keeps two simultaneous offers from leaving the older
    // statement in place. An equal time is refused too, so reading the same row again causes no
    // new write of the settings.
    const std::lock_guard<std::mutex> lock(FLock);
    // Times compare as texts of one fixed form; an older statement put back is ignored.
    if (FKept && QString::compare(statement.DecidedAt, FKept->DecidedAt) <= 0) return false;
    FKept = statement;
    return true;
}

void TApprovalPolicy::Reset() {
    const std::lock_guard<std::mutex> lock(FLock);
    FKept.reset();
}

TApprovalPolicy& ApprovalPolicy() {
    static TApprovalPolicy policy;
    return policy;
}

}  // namespace Signature
