// Client computer authorization against the real master server: the decision read from
// authorized_client, the messages and the application written with REPLACE. This
// computer's addresses are replaced by fresh ones per test, so rows of other tests never meet.
#include "wh_fixture.h"

#include "master_server.h"
#include "msg_box.h"
#include "nwk_env.h"
#include "win_utils.h"

#include <optional>

namespace {

// The wording is repeated here rather than taken from the program, so a change to a message, even
// to its line break, must be made in both places.
const QString AskToApply = QStringLiteral(
    "您正在使用的这台电脑没有被授权使用仓库管理软件，但是可以为这台电脑申请授权。\r\n现在申请吗？");
const QString PendingText = QStringLiteral(
    "您已经申请了在这台电脑上使用仓库管理软件，但是管理员还没有审核通过。\r\n请通知管理员尽快处理"
    "。");
const QString DeniedText = QStringLiteral("管理员禁止了在这台电脑上使用仓库管理软件。");
const QString SentText = QStringLiteral("申请已经发出，您可以电话通知管理员尽快审核通过");
const QString NoteEmptyText = QStringLiteral("说明不能为空");
const QString NotePrompt = QStringLiteral("这台电脑的说明(例如：张三的笔记本电脑)");

// Each test sets this computer's addresses with UseMacs, stores decisions with InsertRow, builds a
// TWhDBList on Master, then compares the statements in Executed, the dialogs and the stored rows.
// SeedWhConn has to come before NewList, because the list loads its warehouses when it is built.
class WhAuth : public WhTest::TMasterTest {
protected:
    void SetUp() override {
        WhTest::TMasterTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // here before Master is used.
        if (IsSkipped()) return;
        SavedMacs = NetworkEnv().Macs;
        Prefix = MasterServer::UniqueName(QStringLiteral("T"));
        // Only execute events are logged, so Executed holds one entry per statement run, with its
        // text as logged.
        Master->LogEvents = DBEvent(detExecute);
        Master->OnLog = [this](TSQLConnection*, TDBEventType, const QString& sql) {
            Executed << sql;
        };
    }
    void TearDown() override {
        NetworkEnv().Macs = SavedMacs;
        // The handler captures this fixture, so it is detached before the base class takes the
        // connection down; a statement logged later would otherwise write into a fixture that is
        // ending.
        if (Master) Master->OnLog = nullptr;
        WhTest::TMasterTest::TearDown();
    }

    // A fresh address of this test.
    QString Mac(int n) const { return Prefix + QStringLiteral("-%1").arg(n); }
    // NetworkEnv() returns the same object on every call, so the list under test sees these
    // addresses without being handed them. TearDown puts the real ones back for later tests.
    void UseMacs(const QStringList& macs) { NetworkEnv().Macs = macs; }

    // An empty optional is stored as NULL, meaning not yet decided, which differs from 0. The row
    // is written through AdminSql and not through Master, as another party's decision would be.
    void InsertRow(const QString& mac, std::optional<int> authorized, int applyId = 1) {
        MasterServer::AdminSql(
            QStringLiteral("INSERT INTO authorized_client (apply_id, mac_addr, computer_name, "
                           "computer_note, apply_date, authorized) VALUES (%1, %2, 'old-pc', "
                           "'old note', NOW(), %3);")
                .arg(applyId)
                .arg(WhTest::Literal(mac))
                .arg(authorized ? QString::number(*authorized) : QStringLiteral("NULL")));
    }

    // The rows of this test: "apply_id|mac|computer_name|computer_note|authorized" by address.
    QStringList Rows() const {
        // CONCAT_WS leaves out NULL arguments, which would shift the later fields, so an undecided
        // row is spelled out as NULL. A sixth field is 1 when apply_date is set; the date itself
        // changes from run to run and cannot be compared.
        const QString out = MasterServer::AdminSql(
            QStringLiteral(
                "SELECT CONCAT_WS('|', apply_id, mac_addr, computer_name, computer_note, "
                "IFNULL(authorized, 'NULL'), apply_date IS NOT NULL) FROM authorized_client "
                "WHERE mac_addr LIKE %1 ORDER BY mac_addr;")
                .arg(WhTest::Literal(Prefix + QLatin1Char('%'))));
        // The command-line client prints a backslash doubled.
        return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            .replaceInStrings(QStringLiteral("\\\\"), QStringLiteral("\\"));
    }

    // A list with no record on the local network.
    std::unique_ptr<TWhDBList> NewList() {
        // Loading the list runs statements of its own on Master. Clearing Executed afterwards lets
        // a test count from its first authorization statement.
        auto list = std::make_unique<TWhDBList>(Master.get(), nullptr);
        Executed.clear();
        return list;
    }

    QStringList SavedMacs;
    // Starts every address of the test and is also the LIKE pattern in Rows(), so changing it
    // hides the rows written under the earlier value.
    QString Prefix;
    QStringList Executed;
};

// Rows[i] becomes the stored decision of Mac(i). An address beyond the end of Rows gets no row at
// all, which is not the same as a row holding NULL.
struct TStateCase {
    const char* Name;
    std::vector<std::optional<int>>
        Rows;  // authorized of Mac(0), Mac(1), ...; fewer rows than addresses
    TAuthState Expected;
    QString Message;  // what IsAuthorized shows ("" for nothing)
};

}  // namespace

TEST_F(WhAuth, StatesAndTheirMessages) {
    // With no warehouse there is no record on the local network, so the decision has to come from
    // authorized_client.
    WhTest::SeedWhConn({});
    // A decided row outweighs an undecided one: NULL with 1 is granted, NULL with 0 is denied.
    // Only the value 1 grants, so 2 and -1 are denied just like 0. Pending needs at least one row
    // and all of them NULL.
    const std::vector<TStateCase> cases = {
        {"NoRows", {}, asNone, AskToApply},
        {"AllNullIsPending", {std::nullopt, std::nullopt}, asPending, PendingText},
        {"OneNullIsPending", {std::nullopt}, asPending, PendingText},
        {"NullAndOneIsGranted", {std::nullopt, 1}, asGranted, QString()},
        {"NullAndZeroIsDenied", {std::nullopt, 0}, asDenied, DeniedText},
        {"TwoIsDenied", {2}, asDenied, DeniedText},
        {"MinusOneIsDenied", {-1}, asDenied, DeniedText},
    };
    for (const TStateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new prefix for each case keeps the rows of the earlier cases, which stay in the table,
        // out of both the decision and the count.
        Prefix = MasterServer::UniqueName(QStringLiteral("S"));
        // Two addresses of this computer; a granted row of another computer does not count.
        UseMacs({Mac(0), Mac(1)});
        // This address also begins with Prefix, so Rows() returns it too; that is the extra one in
        // the count at the end of the case.
        InsertRow(Prefix + QStringLiteral("-other"), 1);
        for (std::size_t i = 0; i < c.Rows.size(); ++i) InsertRow(Mac(int(i)), c.Rows[i]);

        auto list = NewList();
        EXPECT_EQ(list->CheckAuthorization(), c.Expected);
        EXPECT_FALSE(Master->Transaction()->Active());
        // With rows of this computer, its signed decisions are read beside them.
        ASSERT_EQ(Executed.size(), c.Rows.empty() ? 1 : 2);
        EXPECT_EQ(Executed[0], QStringLiteral("SELECT authorized, mac_addr FROM authorized_client "
                                              "WHERE mac_addr in (:mac0, :mac1)"));
        if (!c.Rows.empty()) {
            EXPECT_TRUE(
                Executed[1].startsWith(QStringLiteral("SELECT mac_addr, authorized, decided_at, "
                                                      "key_id, signature FROM client_approval")));
        }

        WhTest::TDialogs dialogs;  // "No" to the offer to apply
        // IsAuthorized comes after the checks on Executed because it may run the queries again and
        // would add to the count.
        EXPECT_EQ(list->IsAuthorized(), c.Expected == asGranted);
        if (c.Message.isEmpty()) {
            EXPECT_TRUE(dialogs.Shown.empty());
        } else {
            ASSERT_EQ(dialogs.Shown.size(), 1u);
            EXPECT_EQ(dialogs.Shown[0].text, c.Message);
            EXPECT_EQ(dialogs.Shown[0].kind, MsgBox::Kind::Information);
            EXPECT_EQ(dialogs.Shown[0].buttons,
                      c.Expected == asNone ? MsgBox::Buttons::YesNo : MsgBox::Buttons::Ok);
        }
        // Declining the offer writes nothing.
        EXPECT_EQ(Rows().size(), c.Rows.size() + 1);
    }
}

// An address list with no entries has no placeholders, and "in ()" is not valid MySQL, so the
// answer must be found before any statement is built.
TEST_F(WhAuth, NoAddressMeansNoneWithoutAQuery) {
    WhTest::SeedWhConn({});
    UseMacs({});
    auto list = NewList();
    EXPECT_EQ(list->CheckAuthorization(), asNone);
    EXPECT_TRUE(Executed.isEmpty());
    // Nothing to apply for either: no dialog, no statement.
    WhTest::TDialogs dialogs;
    list->ApplyAuthorization();
    EXPECT_TRUE(dialogs.Shown.empty());
    EXPECT_TRUE(Executed.isEmpty());
}

TEST_F(WhAuth, OnTheLocalNetworkNoQueryAndNoMessage) {
    // The master server sees this computer as 127.0.0.1: a record there is on the local
    // network, and that one record is enough also for entering the other warehouse.
    WhTest::TRow lan;
    lan.ord = 1;
    lan.wh_name = QStringLiteral("本地仓");
    lan.srv_addr = QStringLiteral("127.0.0.1");
    lan.lan_ip = QStringLiteral("127.0.0.1");
    // Nothing listens on this port, so being on the local network is shown not to depend on a
    // warehouse connection that succeeds.
    lan.port = lan.lan_port = MysqlTest::UnusedLocalPort();
    // The copy keeps lan_ip and the ports; only the server address decides that this record is
    // outside the local network.
    WhTest::TRow wan = lan;
    wan.ord = 2;
    wan.wh_name = QStringLiteral("远程仓");
    wan.srv_addr = QStringLiteral("127.0.0.2");
    WhTest::SeedWhConn({lan, wan});
    // A denied address would refuse this computer if the table were asked.
    UseMacs({Mac(0)});
    InsertRow(Mac(0), 0);

    auto list = NewList();
    ASSERT_TRUE(list->AnyInLan());
    ASSERT_FALSE(list->FindByName(QStringLiteral("远程仓"))->InLan);
    WhTest::TDialogs dialogs;
    EXPECT_TRUE(list->IsAuthorized());
    EXPECT_TRUE(Executed.isEmpty());
    EXPECT_TRUE(dialogs.Shown.empty());
    // Loading the list starts connection tests for both records; they are waited for before the
    // list goes away.
    list->WaitAllTests();
}

TEST_F(WhAuth, ApplyWritesOneRowPerAddressInOneStatement) {
    WhTest::SeedWhConn({});
    const QStringList macs = {Mac(0), Mac(1), Mac(2)};
    UseMacs(macs);
    // An earlier application of the second address is replaced, decision included.
    InsertRow(Mac(1), 0, 77);

    auto list = NewList();
    WhTest::TDialogs dialogs;
    // The blanks, tab and line end around the note must be gone in the stored row, while the text
    // between them is kept.
    dialogs.Replies = {{MsgBox::Answer::Ok, QStringLiteral(" \t张三的笔记本电脑\r\n ")}};
    list->ApplyAuthorization();

    ASSERT_EQ(dialogs.Shown.size(), 2u);
    EXPECT_TRUE(dialogs.Shown[0].isInput);
    EXPECT_EQ(dialogs.Shown[0].text, NotePrompt);
    EXPECT_EQ(dialogs.Shown[1].text, SentText);
    EXPECT_EQ(dialogs.Shown[1].kind, MsgBox::Kind::Information);
    EXPECT_FALSE(Master->Transaction()->Active());

    ASSERT_EQ(Executed.size(), 1);
    const QStringList lines = Executed[0].split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4);
    // The authorized column is not named, and REPLACE gives unnamed columns their default instead
    // of the old row's value. That is how the earlier refusal (0) of Mac(1) turns back into NULL.
    EXPECT_EQ(lines[0], QStringLiteral("REPLACE INTO authorized_client(apply_id, mac_addr, "
                                       "computer_name, computer_note, apply_date) values"));
    EXPECT_EQ(lines[1],
              QStringLiteral("(:apply_id, :mac0, :computer_name, :computer_note, NOW()),"));
    EXPECT_EQ(lines[2],
              QStringLiteral("(:apply_id, :mac1, :computer_name, :computer_note, NOW()),"));
    EXPECT_EQ(lines[3],
              QStringLiteral("(:apply_id, :mac2, :computer_name, :computer_note, NOW());"));

    // One id is computed over the whole address list, so the three rows share it and the 77 of the
    // earlier application disappears.
    const QString applyId = QString::number(TNetworkEnv::ApplyId(macs));
    const QString name = QString::fromStdString(win_utils::ComputerName());
    QStringList expected;
    for (const QString& mac : macs)
        expected << QStringList{applyId,
                                mac,
                                name,
                                QStringLiteral("张三的笔记本电脑"),
                                QStringLiteral("NULL"),
                                QStringLiteral("1")}
                        .join(QLatin1Char('|'));
    EXPECT_EQ(Rows(), expected);
    // The application is now pending.
    EXPECT_EQ(list->CheckAuthorization(), asPending);
}

TEST_F(WhAuth, OfferAcceptedAfterABlankNote) {
    WhTest::SeedWhConn({});
    UseMacs({Mac(0)});
    auto list = NewList();
    WhTest::TDialogs dialogs;
    // Replies are used up by the question and the input boxes, not by the boxes that only have OK.
    // Four replies therefore give seven dialogs: the offer, three inputs, two complaints about an
    // empty note and the final confirmation.
    dialogs.Replies = {{MsgBox::Answer::Yes, {}},
                       {MsgBox::Answer::Ok, QStringLiteral(" \t \r\n")},
                       {MsgBox::Answer::Ok, {}},
                       {MsgBox::Answer::Ok, QStringLiteral("仓库前台")}};
    // Sending the application does not authorize the computer: the new row is undecided, so the
    // result is still false.
    EXPECT_FALSE(list->IsAuthorized());
    EXPECT_EQ(dialogs.Texts(), (QStringList{AskToApply, QStringLiteral("<input>"), NoteEmptyText,
                                            QStringLiteral("<input>"), NoteEmptyText,
                                            QStringLiteral("<input>"), SentText}));
    for (const auto& shown : dialogs.Shown) {
        if (!shown.isInput) continue;
        EXPECT_EQ(shown.text, NotePrompt);
    }
    const QStringList rows = Rows();
    ASSERT_EQ(rows.size(), 1);
    // Sections count from 0, so number 3 is the computer note.
    EXPECT_EQ(rows[0].section(QLatin1Char('|'), 3, 3), QStringLiteral("仓库前台"));
}

TEST_F(WhAuth, CancelWritesNothing) {
    WhTest::SeedWhConn({});
    UseMacs({Mac(0), Mac(1)});
    auto list = NewList();
    struct TCase {
        const char* Name;
        std::vector<WhTest::TDialogs::TReply> Replies;
    };
    // Cancel must win over any text typed with it, and must also leave the loop that asks again
    // after a blank note.
    const std::vector<TCase> cases = {
        {"AtOnce", {{MsgBox::Answer::Cancel, QStringLiteral("ignored")}}},
        {"AfterABlankNote",
         {{MsgBox::Answer::Ok, QStringLiteral("  ")},
          {MsgBox::Answer::Ok, {}},
          {MsgBox::Answer::Cancel, {}}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WhTest::TDialogs dialogs;
        dialogs.Replies = c.Replies;
        // Both cases share one list, so the log is emptied to judge each case by itself.
        Executed.clear();
        list->ApplyAuthorization();
        EXPECT_TRUE(Executed.isEmpty());
        EXPECT_TRUE(Rows().isEmpty());
        EXPECT_FALSE(dialogs.Texts().contains(SentText));
        EXPECT_FALSE(Master->Transaction()->Active());
    }
}

TEST_F(WhAuth, AddressesWithQuotesAreBound) {
    WhTest::SeedWhConn({});
    // Malformed entries are still used: whatever a line ended in reaches the table as text.
    const QStringList macs = {Prefix + QStringLiteral("-0'),(1,'x"),
                              Prefix + QStringLiteral("-1\\' OR '1'='1")};
    UseMacs(macs);
    auto list = NewList();
    EXPECT_EQ(list->CheckAuthorization(), asNone);
    WhTest::TDialogs dialogs;
    dialogs.Replies = {{MsgBox::Answer::Ok, QStringLiteral("O'Brien's \"pc\"")}};
    list->ApplyAuthorization();
    const QStringList rows = Rows();
    ASSERT_EQ(rows.size(), 2);
    // Rows are ordered by address and the two differ first at "-0" and "-1", so they come back in
    // the order of macs.
    EXPECT_EQ(rows[0].section(QLatin1Char('|'), 1, 1), macs[0]);
    EXPECT_EQ(rows[0].section(QLatin1Char('|'), 3, 3), QStringLiteral("O'Brien's \"pc\""));
    EXPECT_EQ(rows[1].section(QLatin1Char('|'), 1, 1), macs[1]);
    EXPECT_EQ(list->CheckAuthorization(), asPending);
    // The statements carry placeholders only.
    for (const QString& sql : Executed) EXPECT_FALSE(sql.contains(Prefix));
}

TEST_F(WhAuth, AFailedApplicationPropagatesAndWritesNothing) {
    WhTest::SeedWhConn({});
    // The server refuses an address longer than its column: the one statement fails whole,
    // also for the address that would fit.
    UseMacs({Mac(0), Prefix + QStringLiteral("-1-") + QString(80, QLatin1Char('F'))});
    auto list = NewList();
    WhTest::TDialogs dialogs;
    dialogs.Replies = {{MsgBox::Answer::Ok, QStringLiteral("会失败的电脑")}};
    // The error must reach the caller, with the transaction already ended and no confirmation
    // shown.
    EXPECT_THROW(list->ApplyAuthorization(), EDatabaseError);
    EXPECT_FALSE(Master->Transaction()->Active());
    EXPECT_TRUE(Rows().isEmpty());
    EXPECT_FALSE(dialogs.Texts().contains(SentText));
    // The connection goes on working.
    EXPECT_EQ(list->CheckAuthorization(), asNone);
}
