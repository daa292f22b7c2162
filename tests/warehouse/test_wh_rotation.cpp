// Password rotation against the real master server (row locks, dates, the recorded
// passwords) and two TDS test servers through the real ODBC driver (sp_password, UA_Setup):
// when it rotates, shared logins, publishing, refusals, master failures after servers took
// new passwords, and two launchers rotating at once.
#include "app_logger.h"
#include "master_server.h"
#include "msg_box.h"
#include "tcp_relay.h"
#include "wh_fixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

using kestrova::test::Json;
using kestrova::test::TdsTestServer;
using WhTest::TRow;

namespace {

const char* const kServerSeed =
    R"({"logins": {"wh": "Pw_1"}, "databases": {"wh1": {}, "wh2": {}, "wh3": {}, "wh4": {}}})";

// What wh_conn holds for one warehouse.
struct TStored {
    QString pswd;
    bool expired = false;
    bool nullDate = false;
};

std::map<QString, TStored> ReadWhConn() {
    std::map<QString, TStored> rows;
    const QString out =
        MasterServer::AdminSql(QStringLiteral("SELECT wh_name, pswd, IFNULL(update_date < "
                                              "CURDATE(), 0), update_date IS NULL FROM wh_conn"));
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() < 4) continue;
        rows[f[0]] = TStored{f[1], f[2] == QLatin1String("1"), f[3] == QLatin1String("1")};
    }
    return rows;
}

// "today", "yesterday" or "null" for the named row.
void SetDate(const QString& whName, const char* when) {
    const std::string w = when;
    const QString value = w == "today"       ? QStringLiteral("CURDATE()")
                          : w == "yesterday" ? QStringLiteral("CURDATE() - INTERVAL 1 DAY")
                                             : QStringLiteral("NULL");
    MasterServer::AdminSql(QStringLiteral("UPDATE wh_conn SET update_date = %1 WHERE wh_name = %2")
                               .arg(value, WhTest::Literal(whName)));
}

void ExpireAll() {
    MasterServer::AdminSql(
        QStringLiteral("UPDATE wh_conn SET update_date = CURDATE() - INTERVAL 1 DAY"));
}

std::string LoginPassword(const TdsTestServer& server) {
    return server.State()["logins"]["wh"]["password"].AsString();
}

// The password a server holds for a login, named in any letter case ("" when unknown).
QString PasswordOn(const Json& state, const QString& login) {
    for (const auto& [name, entry] : state["logins"].AsObject()) {
        if (QString::fromStdString(name).compare(login, Qt::CaseInsensitive) == 0)
            return QString::fromStdString(entry["password"].AsString());
    }
    return QString();
}

// Every wh_conn row records the password that its server holds for the row's login.
void ExpectRowsMatchServers(const std::vector<const TdsTestServer*>& servers) {
    std::map<QString, Json> states;
    for (const TdsTestServer* server : servers)
        states[QString::fromStdString(server->ServerAndPort())] = server->State();
    const QString out = MasterServer::AdminSql(
        QStringLiteral("SELECT wh_name, CONCAT(srv_addr, ',', port), uid, pswd FROM wh_conn"));
    int rows = 0;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() < 4) continue;
        ++rows;
        ASSERT_EQ(states.count(f[1]), 1u) << f[1].toStdString();
        EXPECT_EQ(f[3].toStdString(), PasswordOn(states[f[1]], f[2]).toStdString())
            << f[0].toStdString() << " (login " << f[2].toStdString() << ")";
    }
    EXPECT_GT(rows, 0);
}

// Starts the second launcher (wh_rotate_tool) and waits until it has read the list; what
// it printed goes to `out`.
bool StartOtherLauncher(QProcess& other, QByteArray& out) {
    other.setProcessChannelMode(QProcess::SeparateChannels);
    other.start(QStringLiteral(WH_ROTATE_TOOL), {});
    if (!other.waitForStarted(10000)) return false;
    while (!out.contains("ready") && other.waitForReadyRead(30000))
        out += other.readAllStandardOutput();
    return out.contains("ready");
}

// How many rows wh_conn_pending holds.
int PendingRows() {
    return MasterServer::AdminSql(QStringLiteral("SELECT COUNT(*) FROM wh_conn_pending"))
        .trimmed()
        .toInt();
}

bool IsGeneratedPassword(const QString& password) {
    if (password.size() != 24) return false;
    for (QChar c : password) {
        const char16_t u = c.unicode();
        const bool ok =
            (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_';
        if (!ok) return false;
    }
    return true;
}

// The UA_Setup rows of one database, by cType.
std::map<std::string, Json> UaRows(const TdsTestServer& server, const std::string& db) {
    std::map<std::string, Json> rows;
    const Json state = server.State();
    for (const Json& row : state["databases"][db]["ua_setup"].AsArray())
        rows[row["cType"].AsString()] = row;
    return rows;
}

int UaSetupStatements(const TdsTestServer& server) {
    int n = 0;
    const Json state = server.State();
    for (const Json& s : state["statements"].AsArray())
        n += s["text"].AsString().find("UA_Setup") != std::string::npos ? 1 : 0;
    return n;
}

std::string Value1For(const TdsTestServer& server, const std::string& password,
                      const std::string& db, const std::string& workstation) {
    return "PROVIDER=SQLOLEDB;Server=" + server.Host() + "," + std::to_string(server.Port()) +
           ";PWD=" + password + ";DataBase=" + db +
           ";DRIVER=SQL Server;Trusted_Connection=No;UID=sa;APP=QvxSto;WSID=" + workstation;
}

std::string Value2For(const TdsTestServer& server, const std::string& password,
                      const std::string& db, const std::string& workstation) {
    return "Provider=SQLOLEDB;Data Source=" + server.Host() + "," + std::to_string(server.Port()) +
           ";Password=" + password + ";Initial Catalog=" + db +
           ";Persist Security Info=True;User ID=sa;Use Procedure for Prepare=1;Auto "
           "Translate=True;Application "
           "Name=QvxSto;Workstation ID=" +
           workstation +
           ";Use Encryption for Data=False;Tag with column collation when possible=False";
}

class WhRotation : public WhTest::TMasterTest {
protected:
    void SetUp() override {
        WhTest::TMasterTest::SetUp();
        A.Start(kServerSeed);
        B.Start(kServerSeed);
        qputenv("COMPUTERNAME", QString::fromUtf8("PC-仓库1").toUtf8());
    }
    void TearDown() override {
        MasterServer::AdminSql(QStringLiteral("DROP TRIGGER IF EXISTS wh_conn_injected_failure"));
        WhTest::TMasterTest::TearDown();
    }
    // Two warehouses, one per server, each published (non-empty ctype).
    std::vector<TRow> TwoWarehouses() {
        TRow w1 = WhTest::RowFor(A, 1, QStringLiteral("甲仓"));
        w1.ctype = QStringLiteral("CA");
        TRow w2 = WhTest::RowFor(B, 2, QStringLiteral("乙仓"));
        w2.ctype = QStringLiteral("CB");
        return {w1, w2};
    }
    // Every UPDATE of a wh_conn row with this srv_name fails on the master server.
    void FailMasterUpdatesOf(const QString& srvName) {
        MasterServer::AdminSql(
            QStringLiteral("DELIMITER //\n"
                           "CREATE TRIGGER wh_conn_injected_failure BEFORE UPDATE ON wh_conn "
                           "FOR EACH ROW BEGIN IF NEW.srv_name = %1 THEN "
                           "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected master failure'; "
                           "END IF; END//\n")
                .arg(WhTest::Literal(srvName)));
    }
    // Every login on both servers waits this long before it is answered.
    void SlowLogins(int ms) {
        const std::string command = R"({"cmd":"login_delay","ms":)" + std::to_string(ms) + "}";
        A.Control(command);
        B.Control(command);
    }
    bool TransactionOpen() const {
        return Master->Transaction() && Master->Transaction()->Active();
    }

    TdsTestServer A{"127.0.0.1"};
    TdsTestServer B{"127.0.0.2"};
    WhTest::TDialogs Dialogs;
};

}  // namespace

TEST(RandomPassword, TwentyFourCharactersThatMeetWindowsComplexityWithoutBias) {
    // The kinds of character, each a set of characters that are drawn alike: the complexity
    // rule treats the characters of one kind the same, so within a kind they stay equally
    // likely. (A modulo-reduced byte would favour four characters by a quarter.)
    const std::vector<std::string> kinds = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                            "abcdefghijklmnopqrstuvwxyz", "0123456789_"};
    std::map<char16_t, long> counts;
    std::set<QString> distinct;
    const int passwords = 100000;
    for (int i = 0; i < passwords; ++i) {
        const QString p = RandomPassword();
        ASSERT_TRUE(IsGeneratedPassword(p)) << p.toStdString();
        // An uppercase letter, a lowercase letter and a digit or "_": three of Windows'
        // kinds, which a server that checks the policy asks for.
        for (const std::string& kind : kinds) {
            ASSERT_TRUE(std::any_of(
                p.begin(), p.end(),
                [&kind](QChar c) { return kind.find(char(c.unicode())) != std::string::npos; }))
                << p.toStdString() << " has none of " << kind;
        }
        if (i < 1000) distinct.insert(p);
        for (QChar c : p) ++counts[c.unicode()];
    }
    EXPECT_EQ(distinct.size(), 1000u);
    EXPECT_EQ(counts.size(), 63u);
    // Chi-square within each kind (k - 1 degrees of freedom, mean k - 1, deviation about
    // sqrt(2(k - 1))): far below ten deviations for a fair draw, thousands for a biased one.
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        double total = 0;
        for (char c : kind) total += double(counts[char16_t(c)]);
        const double expected = total / double(kind.size());
        double chi = 0;
        for (char c : kind) {
            const double d = double(counts[char16_t(c)]) - expected;
            chi += d * d / expected;
        }
        const double freedom = double(kind.size() - 1);
        EXPECT_LT(chi, freedom + 10 * std::sqrt(2 * freedom));
    }
}

TEST_F(WhRotation, WhetherItRotatesDependsOnTheDatesAndOnEveryServerBeingReachable) {
    struct Case {
        const char* label;
        const char* date1;
        const char* date2;
        bool stopB;
        bool rotates;
    } cases[] = {
        {"nothing expired", "today", "today", false, false},
        {"a row without a date is never expired by itself", "null", "today", false, false},
        {"one expired row rotates every server", "yesterday", "today", false, true},
        {"one server unreachable: no change at all", "yesterday", "yesterday", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        A.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        B.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        B.Control(c.stopB ? R"({"cmd":"stop_listening"})" : R"({"cmd":"start_listening"})");
        WhTest::SeedWhConn(TwoWarehouses());
        SetDate(QStringLiteral("甲仓"), c.date1);
        SetDate(QStringLiteral("乙仓"), c.date2);

        TWhDBList list(Master.get(), nullptr);
        ASSERT_NO_THROW(list.RotatePasswords());
        EXPECT_FALSE(TransactionOpen());
        ASSERT_EQ(list.Count(), 2);
        EXPECT_FALSE(list[0]->OnStatus);
        const auto stored = ReadWhConn();
        const int aCalls = int(A.State()["sp_password_calls"].AsInt());
        if (c.rotates) {
            const QString newA = QString::fromStdString(LoginPassword(A));
            const QString newB = QString::fromStdString(LoginPassword(B));
            EXPECT_TRUE(IsGeneratedPassword(newA)) << newA.toStdString();
            EXPECT_TRUE(IsGeneratedPassword(newB)) << newB.toStdString();
            EXPECT_NE(newA, newB);
            EXPECT_EQ(aCalls, 1);
            EXPECT_EQ(stored.at(QStringLiteral("甲仓")).pswd, newA);
            EXPECT_EQ(stored.at(QStringLiteral("乙仓")).pswd, newB);
            for (const auto& [name, row] : stored) {
                EXPECT_FALSE(row.expired) << name.toStdString();
                EXPECT_FALSE(row.nullDate) << name.toStdString();
            }
            TWhDB* a = list.FindByName(QStringLiteral("甲仓"));
            ASSERT_TRUE(a);
            EXPECT_EQ(a->pswd, newA);
            EXPECT_TRUE(a->PswdChanged);
            EXPECT_EQ(a->Conn->Password, newA);
            // Each database now holds the other warehouse's strings.
            EXPECT_EQ(UaRows(A, "wh1").count("CB"), 1u);
            EXPECT_EQ(UaRows(B, "wh1").count("CA"), 1u);
        } else {
            EXPECT_EQ(LoginPassword(A), "Pw_1");
            EXPECT_EQ(LoginPassword(B), "Pw_1");
            EXPECT_EQ(aCalls, 0);
            EXPECT_EQ(UaSetupStatements(A), 0);
            EXPECT_EQ(stored.at(QStringLiteral("甲仓")).pswd, QStringLiteral("Pw_1"));
            EXPECT_EQ(stored.at(QStringLiteral("甲仓")).expired,
                      std::string(c.date1) == "yesterday");
            EXPECT_EQ(stored.at(QStringLiteral("甲仓")).nullDate, std::string(c.date1) == "null");
            for (int i = 0; i < list.Count(); ++i) EXPECT_FALSE(list[i]->PswdChanged);
        }
    }
    B.Control(R"({"cmd":"start_listening"})");
}

TEST_F(WhRotation, ASharedLoginIsChangedOnceAndRecordedForEveryRowOfItsServer) {
    // Two warehouses in two databases of server A under one login; a quote and a
    // backslash in the server name must reach the master's WHERE as they are.
    const QString shared = QStringLiteral("SRV'A\\01");
    TRow w1 = WhTest::RowFor(A, 1, QStringLiteral("甲仓"));
    w1.srv_name = shared;
    TRow w2 = WhTest::RowFor(A, 2, QStringLiteral("甲二仓"));
    w2.srv_name = shared;
    w2.db_name = QStringLiteral("wh2");
    TRow w3 = WhTest::RowFor(B, 3, QStringLiteral("乙仓"));
    w3.srv_name = QStringLiteral("SRV'A");  // a prefix of the shared name: not the same server
    WhTest::SeedWhConn({w1, w2, w3});
    ExpireAll();

    TWhDBList list(Master.get(), nullptr);
    list.RotatePasswords();

    const Json stateA = A.State();
    EXPECT_EQ(stateA["sp_password_calls"].AsInt(), 1);
    EXPECT_EQ(B.State()["sp_password_calls"].AsInt(), 1);
    const QString newA = QString::fromStdString(stateA["logins"]["wh"]["password"].AsString());
    const auto stored = ReadWhConn();
    EXPECT_EQ(stored.at(QStringLiteral("甲仓")).pswd, newA);
    EXPECT_EQ(stored.at(QStringLiteral("甲二仓")).pswd, newA);
    EXPECT_EQ(stored.at(QStringLiteral("乙仓")).pswd, QString::fromStdString(LoginPassword(B)));
    for (const auto& [name, row] : stored) EXPECT_FALSE(row.expired) << name.toStdString();
    for (int i = 0; i < list.Count(); ++i) {
        EXPECT_TRUE(list[i]->PswdChanged) << list[i]->wh_name.toStdString();
        EXPECT_TRUE(IsGeneratedPassword(list[i]->pswd));
    }
    EXPECT_EQ(list.FindByName(QStringLiteral("甲二仓"))->pswd, newA);
    EXPECT_EQ(list.FindByName(QStringLiteral("甲二仓"))->Conn->Password, newA);

    // The new password travelled as a bound value, never inside the statement's text.
    bool seen = false;
    for (const Json& s : stateA["statements"].AsArray()) {
        if (s["text"].AsString().find("sp_password") == std::string::npos) continue;
        seen = true;
        EXPECT_EQ(s["kind"].AsString(), "rpc:sp_executesql");
        EXPECT_EQ(s["text"].AsString().find(newA.toStdString()), std::string::npos);
        ASSERT_EQ(s["params"].Size(), 2u);
        EXPECT_EQ(s["params"][0].AsString(), newA.toStdString());
        EXPECT_EQ(s["params"][1].AsString(), "wh");
    }
    EXPECT_TRUE(seen);
}

TEST_F(WhRotation, AfterEveryRotationEachRowRecordsWhatItsServerHoldsForItsLogin) {
    // Servers with the login "wh" and two more: "e" for rows without a server name and
    // "wh2" for a second login on a server.
    const std::string seed =
        R"({"logins": {"wh": "Pw_1", "e": "Pw_1", "wh2": "Pw_1"}, "databases": {"wh1": {}, "wh2": {}}})";
    auto row = [](const TdsTestServer& server, int ord, const char* name, const char* srvName,
                  const char* uid, const char* db = "wh1") {
        TRow r = WhTest::RowFor(server, ord, QString::fromUtf8(name));
        r.srv_name = QString::fromUtf8(srvName);
        r.uid = QString::fromUtf8(uid);
        r.db_name = QString::fromUtf8(db);
        return r;
    };
    auto spCalls = [](const TdsTestServer& server) {
        return int(server.State()["sp_password_calls"].AsInt());
    };
    auto changedOn = [](const TdsTestServer& server, const char* login) {
        return PasswordOn(server.State(), QString::fromUtf8(login)) != QStringLiteral("Pw_1");
    };
    struct Case {
        std::string label;
        std::function<std::vector<TRow>()> rows;  // all of them expired
        std::function<void()> prepare;            // after seeding and expiring
        bool throws;
        std::function<void()> check;
    };
    std::string error;  // what the rotation raised, for the checks
    std::vector<Case> cases = {
        {"rows with an empty server name on two servers are not rotated",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(B, 2, "乙仓", "SRV_B", "wh"), row(A, 3, "空甲", "", "e"),
                                      row(B, 4, "空乙", "", "e")};
         },
         [] {}, false,
         [&] {
             EXPECT_TRUE(changedOn(A, "wh"));
             EXPECT_TRUE(changedOn(B, "wh"));
             EXPECT_FALSE(changedOn(A, "e"));
             EXPECT_FALSE(changedOn(B, "e"));
         }},
        {"a row whose server name is NULL is not rotated",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"), row(B, 2, "空乙", "", "e")};
         },
         [] {
             MasterServer::AdminSql(
                 QStringLiteral("UPDATE wh_conn SET srv_name = NULL WHERE wh_name = %1")
                     .arg(WhTest::Literal(QStringLiteral("空乙"))));
         },
         false,
         [&] {
             EXPECT_TRUE(changedOn(A, "wh"));
             EXPECT_EQ(spCalls(B), 0);
         }},
        {"an expired row without a server name starts no rotation",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(B, 2, "空乙", "  ", "e")};
         },
         [] { SetDate(QStringLiteral("甲仓"), "today"); }, false,
         [&] {
             EXPECT_EQ(spCalls(A), 0);
             EXPECT_EQ(spCalls(B), 0);
         }},
        {"server names that differ in letter case and trailing blanks are one server",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(A, 2, "甲二仓", "srv_a  ", "wh", "wh2"),
                                      row(B, 3, "乙仓", "SRV_B", "wh")};
         },
         [] {}, false, [&] { EXPECT_EQ(spCalls(A), 1); }},
        {"the same login named in another letter case is one login",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(A, 2, "甲二仓", "SRV_A", "WH", "wh2")};
         },
         [] {}, false, [&] { EXPECT_EQ(spCalls(A), 1); }},
        {"the same server name with another login: each login its own password",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(A, 2, "甲二仓", "SRV_A", "wh2", "wh2")};
         },
         [] {}, false,
         [&] {
             EXPECT_EQ(spCalls(A), 2);
             EXPECT_TRUE(changedOn(A, "wh"));
             EXPECT_TRUE(changedOn(A, "wh2"));
         }},
        {"names the master takes for one (it ignores accents too): one login on both servers",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_E", "wh"),
                                      row(B, 2, "乙仓", "SRV_É", "wh")};
         },
         [] {}, false,
         [&] {
             EXPECT_EQ(spCalls(A), 1);
             EXPECT_EQ(spCalls(B), 1);
             EXPECT_TRUE(changedOn(A, "wh"));
             EXPECT_EQ(PasswordOn(A.State(), QStringLiteral("wh")),
                       PasswordOn(B.State(), QStringLiteral("wh")));
         }},
        {"names that full case folding takes for one and the master does not: two logins",
         // The Kelvin sign folds to "k", but the master's collation keeps it apart.
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_K", "wh"),
                                      row(B, 2, "乙仓", "SRV_\u212A", "wh")};
         },
         [] {}, false,
         [&] {
             EXPECT_EQ(spCalls(A), 1);
             EXPECT_EQ(spCalls(B), 1);
             EXPECT_TRUE(changedOn(A, "wh"));
             EXPECT_TRUE(changedOn(B, "wh"));
             EXPECT_NE(PasswordOn(A.State(), QStringLiteral("wh")),
                       PasswordOn(B.State(), QStringLiteral("wh")));
             EXPECT_TRUE(Dialogs.Shown.empty());
         }},
        {"the reply to a change is lost and no login gets in right after: the change is undone",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(B, 2, "乙仓", "SRV_B", "wh")};
         },
         [&] {
             // The logins with the new and with the old password right after the cut both
             // fail: nothing tells whether the server made the change. Later logins get in.
             B.Control(R"({"cmd":"drop_after_sp_password","then_refuse_logins":2})");
         },
         true,
         [&] {
             EXPECT_EQ(B.State()["sp_password_dropped"].AsInt(), 1);
             // The change, then the change back logged in with the new password.
             EXPECT_EQ(spCalls(B), 2);
             EXPECT_FALSE(changedOn(A, "wh"));
             EXPECT_FALSE(changedOn(B, "wh"));
             EXPECT_NE(error.find("乙仓"), std::string::npos) << error;
             EXPECT_NE(error.find("无法确认"), std::string::npos) << error;
             for (const auto& [name, stored] : ReadWhConn())
                 EXPECT_TRUE(stored.expired) << name.toStdString();
         }},
        {"the reply to a change is lost after the server made it",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(B, 2, "乙仓", "SRV_B", "wh")};
         },
         [&] { B.Control(R"({"cmd":"drop_after_sp_password"})"); }, false,
         [&] {
             EXPECT_EQ(B.State()["sp_password_dropped"].AsInt(), 1);
             EXPECT_TRUE(changedOn(B, "wh"));
             for (const auto& [name, stored] : ReadWhConn())
                 EXPECT_FALSE(stored.expired) << name.toStdString();
         }},
        {"after a master failure the reply to a change back is lost",
         [&] {
             return std::vector<TRow>{row(A, 1, "甲仓", "SRV_A", "wh"),
                                      row(B, 2, "乙仓", "SRV_B", "wh")};
         },
         [&] {
             FailMasterUpdatesOf(QStringLiteral("SRV_B"));
             B.Control(R"({"cmd":"drop_after_sp_password","after_calls":1})");
         },
         true,
         [&] {
             EXPECT_EQ(B.State()["sp_password_dropped"].AsInt(), 1);
             EXPECT_FALSE(changedOn(B, "wh"));
             // The server was changed back: nobody is told it could not be.
             EXPECT_TRUE(Dialogs.Shown.empty())
                 << Dialogs.Texts().join(QLatin1Char('|')).toStdString();
         }},
    };
    // Two servers under one server name and login: a row copied for a new warehouse kept
    // it, or a twin of it differs in letter case or by a trailing blank. The second server
    // has a password of its own, and a second row each on both servers in the other
    // spelling (checked after the second server's own change).
    const struct {
        const char* how;
        const char* nameA;
        const char* nameB;
    } twins[] = {{"exactly", "Kho-Bac", "Kho-Bac"},
                 {"by letter case", "Kho-Bac", "KHO-BAC"},
                 {"by a trailing blank", "成品库服务器", "成品库服务器 "}};
    for (const auto& t : twins) {
        const auto rows = [&, t] {
            TRow b1 = row(B, 2, "乙仓", t.nameB, "wh");
            TRow b2 = row(B, 4, "乙二仓", t.nameA, "wh", "wh2");
            b1.pswd = b2.pswd = QStringLiteral("Pw_B");
            return std::vector<TRow>{row(A, 1, "甲仓", t.nameA, "wh"), b1,
                                     row(A, 3, "甲二仓", t.nameB, "wh", "wh2"), b2};
        };
        const auto secondServerOwnPassword = [this] {
            B.Control(R"({"cmd":"set_login","login":"wh","password":"Pw_B"})");
        };
        const std::string shared = std::string("two servers share a server name ") + t.how;
        cases.push_back(
            {shared + ": both take the new password", rows, secondServerOwnPassword, false, [&] {
                 EXPECT_EQ(spCalls(A), 1);
                 EXPECT_EQ(spCalls(B), 1);
                 const QString onA = PasswordOn(A.State(), QStringLiteral("wh"));
                 EXPECT_TRUE(IsGeneratedPassword(onA)) << onA.toStdString();
                 EXPECT_EQ(PasswordOn(B.State(), QStringLiteral("wh")).toStdString(),
                           onA.toStdString());
                 for (const auto& [name, stored] : ReadWhConn())
                     EXPECT_FALSE(stored.expired) << name.toStdString();
                 EXPECT_TRUE(Dialogs.Shown.empty());
             }});
        cases.push_back(
            {shared + ": the second refuses its own change, everything is restored", rows,
             [this, secondServerOwnPassword] {
                 secondServerOwnPassword();
                 B.Control(R"({"cmd":"refuse_sp_password","refuse":true})");
             },
             true,
             [&] {
                 EXPECT_EQ(spCalls(A), 2);
                 EXPECT_EQ(spCalls(B), 1);
                 EXPECT_FALSE(changedOn(A, "wh"));
                 EXPECT_EQ(PasswordOn(B.State(), QStringLiteral("wh")).toStdString(), "Pw_B");
                 for (const auto& [name, stored] : ReadWhConn())
                     EXPECT_TRUE(stored.expired) << name.toStdString();
                 // The error names the warehouse whose server refused and the
                 // one whose server name it shares; no server was left changed.
                 EXPECT_NE(error.find("乙仓"), std::string::npos) << error;
                 EXPECT_NE(error.find("甲仓"), std::string::npos) << error;
                 EXPECT_TRUE(Dialogs.Shown.empty())
                     << Dialogs.Texts().join(QLatin1Char('|')).toStdString();
             }});
    }
    cases.push_back(
        {"a master failure after the second server of a server name changed on its own",
         [&] {
             TRow b = row(B, 2, "乙仓", "KHO-BAC", "wh");
             b.pswd = QStringLiteral("Pw_B");
             return std::vector<TRow>{row(A, 1, "甲仓", "Kho-Bac", "wh"), b};
         },
         [&] {
             B.Control(R"({"cmd":"set_login","login":"wh","password":"Pw_B"})");
             FailMasterUpdatesOf(QStringLiteral("Kho-Bac"));
         },
         true,
         [&] {
             EXPECT_NE(error.find("injected master failure"), std::string::npos) << error;
             EXPECT_EQ(spCalls(A), 2);
             EXPECT_EQ(spCalls(B), 2);
             EXPECT_FALSE(changedOn(A, "wh"));
             EXPECT_EQ(PasswordOn(B.State(), QStringLiteral("wh")).toStdString(), "Pw_B");
             EXPECT_TRUE(Dialogs.Shown.empty())
                 << Dialogs.Texts().join(QLatin1Char('|')).toStdString();
         }});
    cases.push_back(
        {"a master failure after such a server name was recorded: its rows and servers get "
         "their old passwords back",
         [&] {
             TRow b = row(B, 2, "乙仓", "KHO-BAC", "wh");
             b.pswd = QStringLiteral("Pw_B");
             return std::vector<TRow>{row(A, 1, "甲仓", "Kho-Bac", "wh"), b,
                                      row(A, 3, "甲二仓", "KHO-BAC", "wh", "wh2"),
                                      row(B, 4, "丙仓", "SRV_C", "wh2", "wh2")};
         },
         [&] {
             B.Control(R"({"cmd":"set_login","login":"wh","password":"Pw_B"})");
             FailMasterUpdatesOf(QStringLiteral("SRV_C"));
         },
         true,
         [&] {
             EXPECT_NE(error.find("injected master failure"), std::string::npos) << error;
             EXPECT_EQ(spCalls(A), 2);
             EXPECT_EQ(spCalls(B), 4);
             EXPECT_FALSE(changedOn(A, "wh"));
             EXPECT_FALSE(changedOn(B, "wh2"));
             EXPECT_EQ(PasswordOn(B.State(), QStringLiteral("wh")).toStdString(), "Pw_B");
             EXPECT_TRUE(Dialogs.Shown.empty())
                 << Dialogs.Texts().join(QLatin1Char('|')).toStdString();
         }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        A.Control(R"({"cmd":"seed","state":)" + seed + "}");
        B.Control(R"({"cmd":"seed","state":)" + seed + "}");
        MasterServer::AdminSql(QStringLiteral("DROP TRIGGER IF EXISTS wh_conn_injected_failure"));
        Dialogs.Shown.clear();
        WhTest::SeedWhConn(c.rows());
        ExpireAll();
        c.prepare();

        TWhDBList list(Master.get(), nullptr);
        bool threw = false;
        error.clear();
        try {
            list.RotatePasswords();
        } catch (const std::exception& e) {
            threw = true;
            error = e.what();
        }
        EXPECT_EQ(threw, c.throws) << error;
        EXPECT_FALSE(TransactionOpen());
        ExpectRowsMatchServers({&A, &B});
        // What the records in memory hold is what wh_conn holds.
        const auto stored = ReadWhConn();
        for (int i = 0; i < list.Count(); ++i)
            EXPECT_EQ(list[i]->pswd.toStdString(), stored.at(list[i]->wh_name).pswd.toStdString())
                << list[i]->wh_name.toStdString();
        c.check();
    }
}

TEST_F(WhRotation, EachDatabaseGetsTheStringsOfEveryOtherPublishedWarehouse) {
    // Four warehouses on server A; the fourth has no ctype and is published nowhere.
    std::vector<TRow> rows;
    const char* types[] = {"A", "B", "C", ""};
    for (int i = 0; i < 4; ++i) {
        TRow r = WhTest::RowFor(A, i + 1, QStringLiteral("仓%1").arg(i + 1));
        r.srv_name = QStringLiteral("SRV_A");
        r.db_name = QStringLiteral("wh%1").arg(i + 1);
        r.ctype = QString::fromUtf8(types[i]);
        rows.push_back(r);
    }
    WhTest::SeedWhConn(rows);
    ExpireAll();
    // wh1 already has a row for warehouse B (updated in place, its nValue kept) and one of
    // its own that the launcher does not know.
    A.Control(R"({"cmd":"set_ua_setup","database":"wh1","rows":[)"
              R"({"cType":"B","nValue":7,"cDescript":"旧","Value1":"old1","Value2":"old2"},)"
              R"({"cType":"Z","nValue":3,"cDescript":"其他","Value1":"z1","Value2":"z2"}]})");

    TWhDBList list(Master.get(), nullptr);
    list.RotatePasswords();
    const std::string pw = LoginPassword(A);
    ASSERT_TRUE(IsGeneratedPassword(QString::fromStdString(pw)));

    const std::map<std::string, std::set<std::string>> expected = {{"wh1", {"B", "C", "Z"}},
                                                                   {"wh2", {"A", "C"}},
                                                                   {"wh3", {"A", "B"}},
                                                                   {"wh4", {"A", "B", "C"}}};
    for (const auto& [db, wanted] : expected) {
        SCOPED_TRACE(db);
        const auto ua = UaRows(A, db);
        std::set<std::string> got;
        for (const auto& [type, row] : ua) got.insert(type);
        EXPECT_EQ(got, wanted);
        for (const auto& [type, row] : ua) {
            if (type == "Z") continue;
            const std::string sourceDb = "wh" + std::string(1, char('1' + (type[0] - 'A')));
            EXPECT_EQ(row["cDescript"].AsString(),
                      "仓" + std::string(1, char('1' + (type[0] - 'A'))));
            EXPECT_EQ(row["Value1"].AsString(), Value1For(A, pw, sourceDb, "PC-仓库1"));
            EXPECT_EQ(row["Value2"].AsString(), Value2For(A, pw, sourceDb, "PC-仓库1"));
            EXPECT_EQ(row["nValue"].AsInt(), db == "wh1" && type == "B" ? 7 : 1);
        }
    }
    EXPECT_EQ(UaRows(A, "wh1").at("Z")["Value1"].AsString(), "z1");
    // 2 + 2 + 2 + 3 writes, each a single batch.
    EXPECT_EQ(UaSetupStatements(A), 9);
}

TEST_F(WhRotation, ARefusedChangeLeavesThatServerExpiredAndTheNextRunRotatesAgain) {
    WhTest::SeedWhConn(TwoWarehouses());
    ExpireAll();
    B.Control(R"({"cmd":"refuse_sp_password","refuse":true})");

    {
        TWhDBList list(Master.get(), nullptr);
        ASSERT_NO_THROW(list.RotatePasswords());
        EXPECT_TRUE(list.FindByName(QStringLiteral("甲仓"))->PswdChanged);
        EXPECT_FALSE(list.FindByName(QStringLiteral("乙仓"))->PswdChanged);
    }
    const std::string firstA = LoginPassword(A);
    auto stored = ReadWhConn();
    EXPECT_EQ(stored.at(QStringLiteral("甲仓")).pswd.toStdString(), firstA);
    EXPECT_FALSE(stored.at(QStringLiteral("甲仓")).expired);
    EXPECT_EQ(stored.at(QStringLiteral("乙仓")).pswd, QStringLiteral("Pw_1"));
    EXPECT_TRUE(stored.at(QStringLiteral("乙仓")).expired);
    EXPECT_EQ(LoginPassword(B), "Pw_1");
    EXPECT_TRUE(Dialogs.Shown.empty());

    // The row left expired makes the next run, with the refusal lifted, change every server.
    B.Control(R"({"cmd":"refuse_sp_password","refuse":false})");
    {
        TWhDBList list(Master.get(), nullptr);
        list.RotatePasswords();
    }
    stored = ReadWhConn();
    EXPECT_NE(LoginPassword(A), firstA);
    EXPECT_EQ(stored.at(QStringLiteral("甲仓")).pswd.toStdString(), LoginPassword(A));
    EXPECT_EQ(stored.at(QStringLiteral("乙仓")).pswd.toStdString(), LoginPassword(B));
    EXPECT_FALSE(stored.at(QStringLiteral("乙仓")).expired);
}

TEST_F(WhRotation, AMasterFailureAfterAChangeGivesTheServersTheirOldPasswordsBack) {
    struct Case {
        const char* label;
        bool restoreOfBRefused;
        bool oneServerName;
    } cases[] = {
        {"both changed back", false, false},
        {"B cannot be changed back", true, false},
        {"one server name on both servers, both changed back", false, true},
        {"one server name on both servers, B cannot be changed back", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        A.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        B.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        Dialogs.Shown.clear();
        // A takes its new password and it is recorded; B takes its new one, then recording
        // it fails on the master server. Under one server name (in two letter cases) B
        // takes it through its own change, and the one record of both fails.
        MasterServer::AdminSql(QStringLiteral("DROP TRIGGER IF EXISTS wh_conn_injected_failure"));
        std::vector<TRow> rows = TwoWarehouses();
        if (c.oneServerName) {
            rows[0].srv_name = QStringLiteral("Kho-Bac");
            rows[1].srv_name = QStringLiteral("KHO-BAC");
        }
        WhTest::SeedWhConn(rows);
        ExpireAll();
        FailMasterUpdatesOf(rows[1].srv_name);
        if (c.restoreOfBRefused)
            B.Control(R"({"cmd":"refuse_sp_password","refuse":true,"after_calls":1})");
        TWhDBList list(Master.get(), nullptr);
        QString error;
        try {
            list.RotatePasswords();
            ADD_FAILURE() << "the master failure did not propagate";
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
            EXPECT_TRUE(error.contains(QStringLiteral("injected master failure"))) << e.what();
        }
        // The rotation shows nothing itself: the one error it raises says it all, for the
        // entry to show once, after the rotation has let go of wh_conn's row locks.
        EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.Texts().join(QLatin1Char('|')).toStdString();
        EXPECT_FALSE(TransactionOpen());

        // wh_conn was rolled back: the old passwords, still expired.
        const auto stored = ReadWhConn();
        for (const auto& [name, row] : stored) {
            EXPECT_EQ(row.pswd, QStringLiteral("Pw_1")) << name.toStdString();
            EXPECT_TRUE(row.expired) << name.toStdString();
        }
        EXPECT_EQ(LoginPassword(A), "Pw_1");
        EXPECT_EQ(A.State()["sp_password_calls"].AsInt(), 2);
        EXPECT_EQ(B.State()["sp_password_calls"].AsInt(), 2);
        TWhDB* a = list.FindByName(QStringLiteral("甲仓"));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->pswd, QStringLiteral("Pw_1"));
        EXPECT_EQ(a->Conn->Password, QStringLiteral("Pw_1"));
        const QString log = Logger().content();
        if (!c.restoreOfBRefused) {
            EXPECT_EQ(LoginPassword(B), "Pw_1");
            EXPECT_FALSE(error.contains(QStringLiteral("乙仓"))) << error.toStdString();
            EXPECT_TRUE(log.contains(
                QString::fromUtf8("主数据库出错，已将 2 个仓库服务器的密码改回原密码")));
        } else {
            // B keeps the password nobody recorded: the user and the log learn which
            // warehouse, never the password.
            const std::string lostPassword = LoginPassword(B);
            EXPECT_NE(lostPassword, "Pw_1");
            EXPECT_TRUE(error.contains(QStringLiteral("乙仓"))) << error.toStdString();
            EXPECT_FALSE(error.contains(QStringLiteral("甲仓"))) << error.toStdString();
            EXPECT_FALSE(error.contains(QString::fromStdString(lostPassword)));
            EXPECT_TRUE(
                log.contains(QString::fromUtf8("仓库服务器的密码与主数据库记录不一致：乙仓")));
            EXPECT_FALSE(log.contains(QString::fromStdString(lostPassword)));
        }
        // The master connection stays usable, and no row is left locked.
        EXPECT_NO_THROW(list.LoadAll());
        QString out;
        EXPECT_TRUE(MasterServer::TryAdminSql(
            QStringLiteral("SELECT COUNT(*) FROM wh_conn FOR UPDATE NOWAIT"), out));
    }
}

// The strings are published once the master holds the new passwords as current: a master
// session that dies while they are published leaves the rotation standing, and the strings
// name the passwords the servers and the rows hold.
TEST_F(WhRotation, PublishingFollowsTheFinalCommitAndAMasterLostMeanwhileUndoesNothing) {
    WhTest::SeedWhConn(TwoWarehouses());
    ExpireAll();
    // Slow logins keep the publishing going long enough to cut the master connection in
    // the middle of it.
    SlowLogins(400);
    const std::uint64_t threadId = Master->ServerThreadId();
    std::atomic<bool> stop{false};
    std::atomic<bool> killed{false};
    WhTest::TTestThread watcher([&] {
        while (!stop) {
            if (UaSetupStatements(A) + UaSetupStatements(B) > 0) {
                QString out;
                killed = MasterServer::TryAdminSql(QStringLiteral("KILL %1").arg(threadId), out);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    TWhDBList list(Master.get(), nullptr);
    EXPECT_NO_THROW(list.RotatePasswords());
    stop = true;
    watcher.Join();
    ASSERT_TRUE(killed);

    const std::string onA = LoginPassword(A);
    const std::string onB = LoginPassword(B);
    EXPECT_TRUE(IsGeneratedPassword(QString::fromStdString(onA)));
    EXPECT_TRUE(IsGeneratedPassword(QString::fromStdString(onB)));
    EXPECT_EQ(UaRows(A, "wh1").at("CB")["Value1"].AsString(), Value1For(B, onB, "wh1", "PC-仓库1"));
    EXPECT_EQ(UaRows(B, "wh1").at("CA")["Value1"].AsString(), Value1For(A, onA, "wh1", "PC-仓库1"));
    ExpectRowsMatchServers({&A, &B});
    for (const auto& [name, row] : ReadWhConn()) EXPECT_FALSE(row.expired) << name.toStdString();
    EXPECT_TRUE(list.PublishFailures.isEmpty());
    EXPECT_TRUE(Dialogs.Shown.empty());
}

TEST_F(WhRotation, ACommitWhoseReplyIsLostIsSettledByWhatTheMasterKept) {
    const struct {
        const char* label;
        TTcpRelay::TCut cut;
        bool committed;
    } cases[] = {
        {"the master committed and only its reply was lost: the rotation stands",
         TTcpRelay::TCut::AfterTheServerAnswers, true},
        {"the COMMIT never reached the master: the servers get their old passwords back",
         TTcpRelay::TCut::Before, false},
        {"the COMMIT was swallowed and the master kept the session open: it is ended, and the "
         "servers get their old passwords back",
         TTcpRelay::TCut::SwallowedKeepingTheServerSide, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        A.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        B.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        Dialogs.Shown.clear();
        WhTest::SeedWhConn(TwoWarehouses());
        ExpireAll();
        // The rotation's master connection runs through a relay that loses the COMMIT's
        // reply, or the COMMIT itself, and then the connection.
        TTcpRelay relay(MasterServer::Info().Port, 0);
        ASSERT_NE(relay.Port(), 0);
        auto viaRelay = MysqlTest::NewMasterConnection();
        viaRelay->SetPort(relay.Port());
        viaRelay->Open();

        bool threw = false;
        std::string error;
        {
            TWhDBList list(viaRelay.get(), nullptr);
            // The claim's COMMIT passes; the final one is cut.
            relay.CutAtNextCommit(c.cut, 1);
            try {
                list.RotatePasswords();
            } catch (const std::exception& e) {
                threw = true;
                error = e.what();
            }
            const auto stored = ReadWhConn();
            for (int i = 0; i < list.Count(); ++i)
                EXPECT_EQ(list[i]->pswd.toStdString(),
                          stored.at(list[i]->wh_name).pswd.toStdString())
                    << list[i]->wh_name.toStdString();
        }
        EXPECT_EQ(threw, !c.committed) << error << Logger().content().toStdString();
        // Settled for certain either way: nothing is left for a later launcher to settle.
        EXPECT_EQ(error.find("无法确认"), std::string::npos) << error;
        EXPECT_EQ(PendingRows(), 0);
        ExpectRowsMatchServers({&A, &B});
        for (const auto& [name, row] : ReadWhConn())
            EXPECT_EQ(row.expired, !c.committed) << name.toStdString();
        if (c.committed) {
            EXPECT_TRUE(IsGeneratedPassword(QString::fromStdString(LoginPassword(A))));
            EXPECT_TRUE(IsGeneratedPassword(QString::fromStdString(LoginPassword(B))));
        } else {
            EXPECT_EQ(LoginPassword(A), "Pw_1");
            EXPECT_EQ(LoginPassword(B), "Pw_1");
        }
        EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.Texts().join(QLatin1Char('|')).toStdString();
    }
}

TEST_F(WhRotation, TwoLaunchersAtTheSameMomentRotateOnce) {
    WhTest::SeedWhConn(TwoWarehouses());
    ExpireAll();
    // Each connection test takes half a second, while the first rotation holds the locks.
    SlowLogins(500);

    QProcess other;
    QByteArray out;
    ASSERT_TRUE(StartOtherLauncher(other, out))
        << out.toStdString() << other.readAllStandardError().toStdString();

    TWhDBList list(Master.get(), nullptr);
    // The claims meet at the rows' locks for a moment only: the loser finds the winner's
    // pending passwords (or, later, nothing expired) and changes nothing.
    other.write("go\n");
    other.waitForBytesWritten(5000);
    list.RotatePasswords();
    ASSERT_TRUE(other.waitForFinished(120000));
    out += other.readAllStandardOutput();
    EXPECT_EQ(other.exitCode(), 0)
        << out.toStdString() << other.readAllStandardError().toStdString();

    int ours = 0;
    for (int i = 0; i < list.Count(); ++i) ours += list[i]->PswdChanged ? 1 : 0;
    const int theirs = out.contains("changed=2") ? 2 : out.contains("changed=0") ? 0 : -1;
    EXPECT_TRUE((ours == 2 && theirs == 0) || (ours == 0 && theirs == 2))
        << ours << " / " << out.toStdString();
    EXPECT_EQ(PendingRows(), 0);
    EXPECT_EQ(A.State()["sp_password_calls"].AsInt(), 1);
    EXPECT_EQ(B.State()["sp_password_calls"].AsInt(), 1);
    const auto stored = ReadWhConn();
    EXPECT_EQ(stored.at(QStringLiteral("甲仓")).pswd.toStdString(), LoginPassword(A));
    EXPECT_EQ(stored.at(QStringLiteral("乙仓")).pswd.toStdString(), LoginPassword(B));
}

namespace {

// The invariant that every rotation keeps, whatever happens to it: each server holds, for
// each row's login, the row's current password or its pending one; and a launcher of this
// version (a list read afresh) gets into every warehouse.
void ExpectEveryWarehouseEnterable(TSQLConnection* master,
                                   const std::vector<const TdsTestServer*>& servers) {
    std::map<QString, Json> states;
    for (const TdsTestServer* server : servers)
        states[QString::fromStdString(server->ServerAndPort())] = server->State();
    const QString out = MasterServer::AdminSql(QStringLiteral(
        "SELECT wh_name, CONCAT(srv_addr, ',', port), uid, pswd, IFNULL((SELECT p.pswd FROM "
        "wh_conn_pending p WHERE p.conn_id = wh_conn.id), '') FROM wh_conn"));
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() < 5) continue;
        ASSERT_EQ(states.count(f[1]), 1u) << f[1].toStdString();
        const QString held = PasswordOn(states[f[1]], f[2]);
        EXPECT_TRUE(held == f[3] || (!f[4].isEmpty() && held == f[4])) << f[0].toStdString();
    }
    TWhDBList fresh(master, nullptr);
    fresh.WaitAllTests();
    for (int i = 0; i < fresh.Count(); ++i)
        EXPECT_TRUE(fresh[i]->IsConnected())
            << fresh[i]->wh_name.toStdString() << ": " << fresh[i]->LastError.toStdString();
}

// The rotation's limits, lowered for a test and put back after it.
struct TShortLimits {
    TShortLimits(int statementSeconds, int loginSeconds) {
        TWhDBList::RotationStatementSeconds = statementSeconds;
        TWhDBList::RotationLoginSeconds = loginSeconds;
    }
    ~TShortLimits() {
        TWhDBList::RotationStatementSeconds = Statement;
        TWhDBList::RotationLoginSeconds = Login;
    }
    const int Statement = TWhDBList::RotationStatementSeconds;
    const int Login = TWhDBList::RotationLoginSeconds;
};

}  // namespace

// Servers that do not answer as a server should: each rotation ends within its limits, and
// every warehouse can still be entered, by the passwords the master holds as current or as
// pending; the next rotation settles what was left pending.
TEST_F(WhRotation, AServerThatMisbehavesNeverLeavesAPasswordThatNoRowHolds) {
    const TShortLimits limits(2, 3);
    struct Case {
        const char* label;
        std::function<void()> prepare;
        bool throws;
        bool leftPending;  // the rotation could not settle B and left its row pending
    };
    const Case cases[] = {
        {"a change whose statement timed out after the server made it",
         [this] { B.Control(R"({"cmd":"delay_sp_password","ms":4000})"); }, false, false},
        {"a server that takes the change and then trickles every login",
         [this] { B.Control(R"({"cmd":"stall","mode":"trickle","after_sp_password":true})"); },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        A.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        B.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        Dialogs.Shown.clear();
        WhTest::SeedWhConn(TwoWarehouses());
        ExpireAll();
        c.prepare();
        std::string error;
        {
            TWhDBList list(Master.get(), nullptr);
            try {
                list.RotatePasswords();
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        EXPECT_EQ(!error.empty(), c.throws) << error;
        if (c.throws) {
            EXPECT_NE(error.find("乙仓"), std::string::npos) << error;
        }
        EXPECT_EQ(PendingRows() > 0, c.leftPending);
        EXPECT_FALSE(TransactionOpen());
        B.Control(R"({"cmd":"delay_sp_password","ms":0})");
        B.Control(R"({"cmd":"stall","mode":"off"})");
        B.Control(R"({"cmd":"drop_connections"})");
        ExpectEveryWarehouseEnterable(Master.get(), {&A, &B});
        // The next launcher settles what is pending, and rotates what is still due.
        {
            TWhDBList next(Master.get(), nullptr);
            EXPECT_NO_THROW(next.RotatePasswords());
        }
        EXPECT_EQ(PendingRows(), 0);
        ExpectRowsMatchServers({&A, &B});
        for (const auto& [name, row] : ReadWhConn())
            EXPECT_FALSE(row.expired) << name.toStdString();
        EXPECT_TRUE(Dialogs.Shown.empty()) << Dialogs.Texts().join(QLatin1Char('|')).toStdString();
    }
}

// One server and login under two names in two rows (its name and its address, or two of its
// names): two logins to the master, one to the server. The second change sets the server's
// password again; the first login's rows take what the server holds.
TEST_F(WhRotation, OneServerUnderTwoNamesEndsWithThePasswordItHolds) {
    const struct {
        const char* label;
        const char* first;
        const char* second;
    } cases[] = {{"its name and its address", "DJY-SQL", "127.0.0.1"},
                 {"two of its names", "DJY-SQL", "djy-sql.corp.example"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        A.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        B.Control(std::string(R"({"cmd":"seed","state":)") + kServerSeed + "}");
        std::vector<TRow> rows = TwoWarehouses();
        rows[0].srv_name = QString::fromUtf8(c.first);
        TRow twin = WhTest::RowFor(A, 3, QStringLiteral("甲二仓"));
        twin.srv_name = QString::fromUtf8(c.second);
        twin.db_name = QStringLiteral("wh2");
        rows.push_back(twin);
        WhTest::SeedWhConn(rows);
        ExpireAll();
        {
            TWhDBList list(Master.get(), nullptr);
            EXPECT_NO_THROW(list.RotatePasswords());
        }
        EXPECT_EQ(A.State()["sp_password_calls"].AsInt(), 2);
        EXPECT_TRUE(IsGeneratedPassword(QString::fromStdString(LoginPassword(A))));
        EXPECT_EQ(PendingRows(), 0);
        ExpectRowsMatchServers({&A, &B});
        for (const auto& [name, row] : ReadWhConn())
            EXPECT_FALSE(row.expired) << name.toStdString();
        ExpectEveryWarehouseEnterable(Master.get(), {&A, &B});
    }
}

// A launcher process killed after a server took its new password and before the final
// commit (its computer switched off, say): the master has the new password as pending, a
// launcher of this version enters with it, and the next rotation settles it.
TEST_F(WhRotation, ALauncherKilledMidRotationLeavesWhatTheNextOneSettles) {
    WhTest::SeedWhConn(TwoWarehouses());
    ExpireAll();
    // Slow logins hold the killed launcher between its first change and its final commit:
    // each check of a new password takes this long.
    SlowLogins(1500);
    QProcess other;
    QByteArray out;
    ASSERT_TRUE(StartOtherLauncher(other, out)) << out.toStdString();
    other.write("go\n");
    other.waitForBytesWritten(5000);
    // Killed as soon as the first server took its new password.
    QElapsedTimer clock;
    clock.start();
    while (A.State()["sp_password_calls"].AsInt() == 0 && clock.elapsed() < 60000)
        QThread::msleep(5);
    other.kill();
    other.waitForFinished(30000);
    ASSERT_GT(A.State()["sp_password_calls"].AsInt(), 0);
    ASSERT_GT(PendingRows(), 0) << "the launcher finished before it was killed";
    // The master notices the killed launcher's session go; until then its rotation counts
    // as running.
    const QString owner =
        MasterServer::AdminSql(QStringLiteral("SELECT MAX(owner_conn) FROM wh_conn_pending"))
            .trimmed();
    clock.restart();
    while (MasterServer::AdminSql(
               QStringLiteral("SELECT COUNT(*) FROM information_schema.processlist WHERE ID = %1")
                   .arg(owner))
                   .trimmed() != QStringLiteral("0") &&
           clock.elapsed() < 60000)
        QThread::msleep(20);
    SlowLogins(0);

    ExpectEveryWarehouseEnterable(Master.get(), {&A, &B});
    {
        TWhDBList next(Master.get(), nullptr);
        EXPECT_NO_THROW(next.RotatePasswords());
    }
    EXPECT_EQ(PendingRows(), 0);
    ExpectRowsMatchServers({&A, &B});
    for (const auto& [name, row] : ReadWhConn()) EXPECT_FALSE(row.expired) << name.toStdString();
    EXPECT_TRUE(Logger().content().contains(QStringLiteral("已核对仓库“甲仓”未完成的密码更换")));
}
