/*
 * Stores and reads the signed decisions in client_approval and turns them, with the rows of
 * authorized_client, into this computer's authorization. The administrator's side writes through
 * WriteDecision and WritePolicyStatement, which share StoreDecision; a launcher reads through
 * ReadSignedDecisions, and DecideAuthorization weighs the result. The process-wide approval policy
 * is shared state: LoadApprovalPolicy fills it from the settings, and DecideAuthorization may
 * renew it and have it saved. It must be loaded before the first decision, or a statement kept
 * from an earlier run is not counted.
 */
#include "client_approval.h"

#include "app_cfg.h"
#include "app_logger.h"
#include "sqldb_ex.h"

#include <QCoreApplication>

namespace {

// MySQL's error numbers for a missing table and for an account without rights on it. Both are
// treated as a master that has no signed decisions.
constexpr int kNoSuchTable = 1146;
constexpr int kTableAccessDenied = 1142;

// The settings belong to the window's thread: a statement taken on a worker is saved there.
void SaveKeptPolicy() {
    // KeptText is read when the queued call runs, not when it is queued, so a statement accepted
    // in between is saved as well.
    auto save = [] {
        AppConfig().SetValue(QString::fromLatin1(Signature::ApprovalPolicySettingName),
                             Signature::ApprovalPolicy().KeptText());
        AppConfig().Save();
    };
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no event loop to save on; the accepted statement then
    // holds in memory only.
    if (!app) return;
    QMetaObject::invokeMethod(app, save, Qt::QueuedConnection);
}

QString MasterNow(TSQLQuery& query) {
    // The master's clock dates the decisions, so administrators' computers with differing clocks
    // still produce comparable times. The cut to 19 characters keeps "yyyy-mm-dd hh:mm:ss" and
    // drops any fraction.
    query.SetSQL(QStringLiteral("SELECT CAST(NOW() AS CHAR)"));
    query.Open();
    return query.Fields(0).AsString().left(19);
}

void StoreDecision(TSQLQuery& query, const Signature::TSignedDecision& d) {
    // REPLACE removes a row with the same unique key before inserting, so a new decision takes the
    // old one's place. The signature is stored as Base64 text, which ReadSignedDecisions decodes
    // again.
    query.SetSQL(QStringLiteral(
        "REPLACE INTO client_approval (mac_addr, authorized, decided_at, key_id, signature) "
        "VALUES (:mac_addr, :authorized, :decided_at, :key_id, :signature)"));
    query.ParamByName(QStringLiteral("mac_addr")).SetString(d.Mac);
    query.ParamByName(QStringLiteral("authorized")).SetInteger(d.Authorized);
    query.ParamByName(QStringLiteral("decided_at")).SetString(d.DecidedAt);
    query.ParamByName(QStringLiteral("key_id")).SetString(d.KeyId);
    query.ParamByName(QStringLiteral("signature"))
        .SetString(QString::fromLatin1(d.Signature.toBase64()));
    query.ExecSQL();
}

}  // namespace

std::map<QString, Signature::TSignedDecision> ReadSignedDecisions(TSQLConnection* conn,
                                                                  const QStringList& macs) {
    std::map<QString, Signature::TSignedDecision> decisions;
    // Two addresses give ":policy, :m0, :m1". The policy entry keeps the IN list from being empty
    // when `macs` is, and the values are bound as parameters, never pasted into the SQL.
    QString list = QStringLiteral(":policy");
    for (int i = 0; i < macs.size(); ++i) list += QStringLiteral(", :m%1").arg(i);
    try {
        InTransaction(conn, [&](TSQLQuery& query) {
            query.SetSQL(QStringLiteral("SELECT mac_addr, authorized, decided_at, key_id, "
                                        "signature FROM client_approval WHERE mac_addr IN (") +
                         list + QStringLiteral(")"));
            query.ParamByName(QStringLiteral("policy"))
                .SetString(QString::fromLatin1(Signature::PolicyRowMac));
            for (int i = 0; i < macs.size(); ++i)
                query.ParamByName(QStringLiteral("m%1").arg(i)).SetString(macs[i]);
            query.Open();
            for (; !query.Eof(); query.Next()) {
                Signature::TSignedDecision d;
                d.Mac = query.Fields(0).AsString();
                // A value outside int is no decision anyone signed.
                const std::int64_t value = query.Fields(1).AsLargeInt();
                // The 64-bit value is compared before it is narrowed: 4294967297 cast to int could
                // become 1 and pass for an approval, while here it becomes 2, which is neither
                // decision.
                d.Authorized = value == 1 ? 1 : (value == 0 ? 0 : 2);
                d.DecidedAt = query.Fields(2).AsString();
                d.KeyId = query.Fields(3).AsString();
                d.Signature = QByteArray::fromBase64(query.Fields(4).AsString().toLatin1());
                decisions[d.Mac] = d;
            }
        });
    } catch (const EDatabaseError& e) {
        // A master set up before signed decisions: none are there.
        if (e.ErrorCode() != kNoSuchTable && e.ErrorCode() != kTableAccessDenied) throw;
    }
    return decisions;
}

TAuthState DecideAuthorization(TSQLConnection* conn, const std::vector<TAuthRow>& rows,
                               const QByteArray& publicKey) {
    if (rows.empty()) return asNone;
    QStringList macs;
    for (const TAuthRow& row : rows) macs << row.Mac;
    const auto decisions = ReadSignedDecisions(conn, macs);
    Signature::TApprovalPolicy& policy = Signature::ApprovalPolicy();
    const auto statement = decisions.find(QString::fromLatin1(Signature::PolicyRowMac));
    // The statement is offered before Required() is asked, so a renewed policy already governs
    // this very call. Offer returning false leaves the policy and the settings as they were.
    if (statement != decisions.end() && policy.Offer(statement->second, publicKey)) {
        Logger().Info(statement->second.Authorized == 1
                          ? QStringLiteral("本站点要求管理员签名的授权（%s）")
                          : QStringLiteral("本站点不再要求管理员签名的授权（%s）"),
                      {statement->second.DecidedAt});
        SaveKeptPolicy();
    }
    const bool required = policy.Required();

    // With signatures required, an unsigned 1 followed by a 0 gives asDenied: the first row is
    // passed over and the second decides. Rows that are all undecided end in asPending.
    for (const TAuthRow& row : rows) {
        if (!row.Authorized) continue;
        if (*row.Authorized != 1) return asDenied;
        if (!required) return asGranted;
        const auto found = decisions.find(row.Mac);
        std::optional<Signature::TSignedDecision> signedDecision;
        if (found != decisions.end()) signedDecision = found->second;
        // The order matters: the optional is dereferenced only after CheckDecision answered Valid.
        // The last test keeps a validly signed refusal from granting anything.
        if (Signature::CheckDecision(signedDecision, row.Mac, publicKey) ==
                Signature::TDecisionCheck::Valid &&
            signedDecision->Authorized == 1)
            return asGranted;
        Logger().Error(QStringLiteral("授权没有管理员的有效签名，不予承认：%s"), {row.Mac});
    }
    return asPending;
}

void WriteDecision(TSQLConnection* conn, const QStringList& macs, int decision,
                   const Signature::TSigningKey* key) {
    InTransaction(conn, [&](TSQLQuery& query) {
        // Read once for the whole call, so all addresses of one application carry the same
        // decision time.
        const QString now = MasterNow(query);
        for (const QString& mac : macs) {
            query.SetSQL(QStringLiteral(
                "UPDATE authorized_client SET authorized=:authorized WHERE mac_addr=:mac_addr"));
            query.ParamByName(QStringLiteral("authorized")).SetInteger(decision);
            query.ParamByName(QStringLiteral("mac_addr")).SetString(mac);
            query.ExecSQL();
            if (key && key->IsValid()) {
                StoreDecision(query, Signature::SignDecision(mac, decision, now, *key));
            } else {
                query.SetSQL(
                    QStringLiteral("DELETE FROM client_approval WHERE mac_addr=:mac_addr"));
                query.ParamByName(QStringLiteral("mac_addr")).SetString(mac);
                // Caught inside the transaction's body so that a master without the table still
                // gets the plain UPDATE. StoreDecision has no such catch: with a key, a missing
                // table fails the whole call.
                try {
                    query.ExecSQL();
                } catch (const EDatabaseError& e) {
                    if (e.ErrorCode() != kNoSuchTable && e.ErrorCode() != kTableAccessDenied) throw;
                }
            }
        }
    });
}

void WritePolicyStatement(TSQLConnection* conn, bool required, const Signature::TSigningKey& key) {
    InTransaction(conn, [&](TSQLQuery& query) {
        const QString now = MasterNow(query);
        // The statement is stored as one more row of client_approval, which is why
        // ReadSignedDecisions can fetch it in the same query as the decisions.
        StoreDecision(query, Signature::SignPolicyStatement(required, now, key));
    });
}

void LoadApprovalPolicy(const QByteArray& publicKey) {
    Signature::ApprovalPolicy().LoadKept(
        AppConfig().GetValue(QString::fromLatin1(Signature::ApprovalPolicySettingName)), publicKey);
}
