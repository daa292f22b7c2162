// Approvals signed with the publishing key, against the real master server: the
// administrator's decision written beside authorized_client.authorized and verified by the
// launcher; under the site's setting an approval made with the shared account alone (or
// signed with another key, or for another MAC, or for another decision or time) counts as none.
// The setting itself is a signed statement that a launcher keeps once it has seen it.
#include "wh_fixture.h"

#include "app_cfg.h"
#include "approval_signature.h"
#include "client_approval.h"
#include "computer_list.h"
#include "master_server.h"
#include "nwk_env.h"
#include "test_env.h"

#include <QCoreApplication>

#include <functional>
#include <optional>

namespace {

using Signature::TSignedDecision;

// The MAC list in NetworkEnv(), the approval policy and the '*' row in client_approval live
// outside the fixture and outlast a case. SetUp and TearDown therefore save, reset or delete them,
// or one case would decide the next one's result.
class SignedApproval : public WhTest::TMasterTest {
protected:
    void SetUp() override {
        WhTest::TMasterTest::SetUp();
        if (IsSkipped()) return;
        SavedMacs = NetworkEnv().Macs;
        Prefix = MasterServer::UniqueName(QStringLiteral("S"));
        Signature::ApprovalPolicy().Reset();
    }
    void TearDown() override {
        NetworkEnv().Macs = SavedMacs;
        // The policy statement is stored under the MAC '*', which no prefix keeps apart. Left
        // here, it would be taken by the next case that runs Check().
        MasterServer::AdminSql(QStringLiteral("DELETE FROM client_approval WHERE mac_addr='*';"));
        Signature::ApprovalPolicy().Reset();
        QCoreApplication::processEvents();
        WhTest::TMasterTest::TearDown();
    }

    // Reads Prefix at the time of the call: after Prefix changes, Mac(1) names another computer.
    QString Mac(int n) const { return Prefix + QStringLiteral("-%1").arg(n); }

    // authorized goes into the statement as bare SQL, so "NULL" leaves the application undecided
    // and "1" approves it, while mac is quoted. Two calls with the same applyId put two MACs into
    // one application.
    void Application(const QString& mac, const QString& authorized, int applyId = 7) {
        MasterServer::AdminSql(
            QStringLiteral("INSERT INTO authorized_client (apply_id, mac_addr, computer_name, "
                           "computer_note, apply_date, authorized) VALUES (%1, %2, 'pc', "
                           "'张三的笔记本电脑', NOW(), %3);")
                .arg(applyId)
                .arg(WhTest::Literal(mac), authorized));
    }
    // A decision row as anybody with the shared account could write it.
    void StoreDecision(const TSignedDecision& d) {
        // There is no column list, so the values must follow the table's column order. REPLACE
        // lets a later statement for '*' take the place of the earlier one instead of failing on a
        // duplicate key.
        MasterServer::AdminSql(
            QStringLiteral("REPLACE INTO client_approval VALUES (%1, %2, %3, %4, %5);")
                .arg(WhTest::Literal(d.Mac))
                .arg(d.Authorized)
                .arg(WhTest::Literal(d.DecidedAt), WhTest::Literal(d.KeyId),
                     WhTest::Literal(QString::fromLatin1(d.Signature.toBase64()))));
    }
    // Offers the statement straight to the policy and leaves the '*' row alone. It is accepted
    // only if TestEnv::SigningKey() belongs to the built-in public key. A failed ASSERT leaves
    // this helper, not the test that called it.
    void RequireSignedApprovals() {
        ASSERT_TRUE(Signature::ApprovalPolicy().Offer(
            Signature::SignPolicyStatement(true, QStringLiteral("2026-01-01 00:00:00"),
                                           TestEnv::SigningKey()),
            Signature::BuiltInPublicKey()));
    }
    TAuthState Check() {
        TWhDBList list(Master.get(), nullptr);
        return list.CheckAuthorization();
    }

    QStringList SavedMacs;
    QString Prefix;
};

TEST_F(SignedApproval, TheAdministratorsDecisionIsSignedAndVerified) {
    NetworkEnv().Macs = {Mac(1), Mac(2)};
    Application(Mac(1), QStringLiteral("NULL"));
    Application(Mac(2), QStringLiteral("NULL"));
    RequireSignedApprovals();
    EXPECT_EQ(Check(), asPending);

    // Sets the column and the signed row together; the checks below read both. Under the
    // requirement the column alone would leave Check() at asPending.
    WriteDecision(Master.get(), {Mac(1), Mac(2)}, 1, &TestEnv::SigningKey());
    // Older launchers read the column as before.
    EXPECT_EQ(MasterServer::AdminSql(
                  QStringLiteral("SELECT authorized FROM authorized_client WHERE mac_addr IN "
                                 "(%1, %2);")
                      .arg(WhTest::Literal(Mac(1)), WhTest::Literal(Mac(2)))),
              QStringLiteral("1\n1\n"));
    const auto stored = ReadSignedDecisions(Master.get(), {Mac(1)});
    // at() throws for a MAC that is not in the map, so the count has to be settled first.
    ASSERT_EQ(stored.count(Mac(1)), 1u);
    EXPECT_EQ(Signature::CheckDecision(stored.at(Mac(1)), Mac(1), Signature::BuiltInPublicKey()),
              Signature::TDecisionCheck::Valid);
    EXPECT_EQ(Check(), asGranted);

    // The view lists it as approved and signed; a refusal is signed as well.
    TComputerList list = LoadComputers(Master.get(), Signature::BuiltInPublicKey(), nullptr);
    const TComputerRow* row = nullptr;
    for (const TComputerRow& each : list.Rows)
        if (each.ApplyMacs.contains(Mac(1))) row = &each;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->Approval, TApproval::Approved);
    EXPECT_EQ(row->ApprovalSignature, TApprovalSignature::Signed);
    EXPECT_EQ(row->ApplyMacs, (QStringList{Mac(1), Mac(2)}));
    // Here column and signed row both say 0, which gives asDenied. A signed 0 beside a column of 1
    // gives asPending instead, as a case in the next test shows.
    WriteDecision(Master.get(), {Mac(1), Mac(2)}, 0, &TestEnv::SigningKey());
    EXPECT_EQ(Check(), asDenied);
}

// Each case sets the column to 1 and varies the signed row and the setting, so the expected state
// shows whether that row backs the approval.
TEST_F(SignedApproval, ForgedApprovalsCountAsNoneUnderTheSetting) {
    const Signature::TSigningKey other = Signature::TSigningKey::Generate();
    const QString at = QStringLiteral("2026-12-18 10:00:00");
    // decision is a function because Mac(1) depends on Prefix, which the loop changes for each
    // case; a value built with the table would carry the old MAC.
    struct TCase {
        const char* name;
        // The decision row stored for Mac(1) (none: nothing stored).
        std::function<std::optional<TSignedDecision>(const SignedApproval&)> decision;
        bool required;
        TAuthState expected;
    };
    const TCase cases[] = {
        {"signed",
         [&](const SignedApproval&) {
             return std::optional(Signature::SignDecision(Mac(1), 1, at, TestEnv::SigningKey()));
         },
         true, asGranted},
        {"written with the shared account alone",
         [](const SignedApproval&) { return std::optional<TSignedDecision>(); }, true, asPending},
        {"without the setting the unsigned one counts as today",
         [](const SignedApproval&) { return std::optional<TSignedDecision>(); }, false, asGranted},
        {"signed with another key",
         [&](const SignedApproval&) {
             return std::optional(Signature::SignDecision(Mac(1), 1, at, other));
         },
         true, asPending},
        {"another key that claims the trusted key's id",
         [&](const SignedApproval&) {
             TSignedDecision d = Signature::SignDecision(Mac(1), 1, at, other);
             // KeyId is replaced after signing, so it names the built-in key while the signature
             // still comes from other. A check that went by the id alone would grant this.
             d.KeyId = Signature::KeyId(Signature::BuiltInPublicKey());
             return std::optional(d);
         },
         true, asPending},
        {"signature of another MAC moved here",
         [&](const SignedApproval&) {
             TSignedDecision d = Signature::SignDecision(Mac(9), 1, at, TestEnv::SigningKey());
             d.Mac = Mac(1);
             return std::optional(d);
         },
         true, asPending},
        {"a signed refusal turned into an approval",
         [&](const SignedApproval&) {
             TSignedDecision d = Signature::SignDecision(Mac(1), 0, at, TestEnv::SigningKey());
             d.Authorized = 1;
             return std::optional(d);
         },
         true, asPending},
        {"a signed refusal beside authorized=1",
         [&](const SignedApproval&) {
             return std::optional(Signature::SignDecision(Mac(1), 0, at, TestEnv::SigningKey()));
         },
         true, asPending},
        {"another time",
         [&](const SignedApproval&) {
             TSignedDecision d = Signature::SignDecision(Mac(1), 1, at, TestEnv::SigningKey());
             // One second's difference is enough, because the time is part of what is signed.
             d.DecidedAt = QStringLiteral("2026-12-18 10:00:01");
             return std::optional(d);
         },
         true, asPending},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before Mac(1) is used: the new prefix hides the rows of the cases before.
        Prefix = MasterServer::UniqueName(QStringLiteral("S%1").arg(++n));
        NetworkEnv().Macs = {Mac(1)};
        Application(Mac(1), QStringLiteral("1"));
        if (auto d = c.decision(*this)) StoreDecision(*d);
        // The requirement from the case before would still hold. The unsigned approval in the
        // third case is granted only because this clears it.
        Signature::ApprovalPolicy().Reset();
        if (c.required) RequireSignedApprovals();
        EXPECT_EQ(Check(), c.expected);
    }
}

// The steps build on each other and must keep their order. The column stays at 1 with no signed
// decision for Mac(1), so asGranted means signatures are not required and asPending means they
// are.
TEST_F(SignedApproval, TheSettingIsKeptOnceSeenWhateverTheMasterDoesLater) {
    NetworkEnv().Macs = {Mac(1)};
    Application(Mac(1), QStringLiteral("1"));
    EXPECT_EQ(Check(), asGranted);
    const Signature::TSigningKey other = Signature::TSigningKey::Generate();

    // A statement of another key changes nothing.
    StoreDecision(
        Signature::SignPolicyStatement(true, QStringLiteral("2026-12-01 00:00:00"), other));
    // Check() is also what reads the '*' row and offers it to the policy.
    EXPECT_EQ(Check(), asGranted);
    EXPECT_FALSE(Signature::ApprovalPolicy().Required());

    // The administrator's statement is taken and kept in the settings.
    StoreDecision(Signature::SignPolicyStatement(true, QStringLiteral("2026-12-01 00:00:00"),
                                                 TestEnv::SigningKey()));
    EXPECT_EQ(Check(), asPending);
    QCoreApplication::processEvents();
    const QString kept =
        AppConfig().GetValue(QString::fromLatin1(Signature::ApprovalPolicySettingName));
    EXPECT_TRUE(kept.startsWith(QStringLiteral("1|2026-12-01 00:00:00|"))) << kept.toStdString();

    // Deleted by the shared account, or an older statement put back: still required.
    MasterServer::AdminSql(QStringLiteral("DELETE FROM client_approval WHERE mac_addr='*';"));
    EXPECT_EQ(Check(), asPending);
    // Properly signed, but dated 2026-11-01, before the 2026-12-01 already held, so its time alone
    // rules it out.
    StoreDecision(Signature::SignPolicyStatement(false, QStringLiteral("2026-11-01 00:00:00"),
                                                 TestEnv::SigningKey()));
    EXPECT_EQ(Check(), asPending);

    // A restart takes the kept statement back from the settings; an edited one is dropped.
    Signature::ApprovalPolicy().Reset();
    LoadApprovalPolicy(Signature::BuiltInPublicKey());
    EXPECT_TRUE(Signature::ApprovalPolicy().Required());
    // Works on a copy, since replace() edits in place. Only the leading flag goes from 1 to 0,
    // which the signature no longer fits, and the policy is left with no statement.
    Signature::ApprovalPolicy().LoadKept(QString(kept).replace(0, 1, QStringLiteral("0")),
                                         Signature::BuiltInPublicKey());
    EXPECT_FALSE(Signature::ApprovalPolicy().Required());
    // Brings the requirement back; without it asGranted below would prove nothing about the newer
    // statement.
    LoadApprovalPolicy(Signature::BuiltInPublicKey());

    // Only a newer signed statement of the administrator's lifts it.
    StoreDecision(Signature::SignPolicyStatement(false, QStringLiteral("2026-12-02 00:00:00"),
                                                 TestEnv::SigningKey()));
    EXPECT_EQ(Check(), asGranted);
    EXPECT_FALSE(Signature::ApprovalPolicy().Required());
}

// Uses separate apply ids, 11 and 12, so the two MACs are listed as two computers.
TEST_F(SignedApproval, TheViewMarksUnsignedDecisions) {
    Application(Mac(1), QStringLiteral("1"), 11);
    Application(Mac(2), QStringLiteral("NULL"), 12);
    const TComputerList list = LoadComputers(Master.get(), Signature::BuiltInPublicKey(), nullptr);
    // The list may hold other computers, so the rows are picked by MAC. The count catches an
    // absent row, for which the loop would check nothing.
    int seen = 0;
    for (const TComputerRow& row : list.Rows) {
        if (row.ApplyMacs == QStringList{Mac(1)}) {
            ++seen;
            EXPECT_EQ(ApprovalText(row), QStringLiteral("已批准（未签名）"));
        }
        if (row.ApplyMacs == QStringList{Mac(2)}) {
            ++seen;
            EXPECT_EQ(ApprovalText(row), QStringLiteral("待审核"));
            EXPECT_FALSE(row.Reported);
        }
    }
    EXPECT_EQ(seen, 2);
}

}  // namespace
