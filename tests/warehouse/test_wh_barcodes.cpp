// Barcode cleanup: the procedure called through the real unixODBC + FreeTDS driver on two
// TDS test servers, the list it builds across the warehouses, and the dialog on a real
// X screen, driven by clicks on its buttons.
#include "wh_fixture.h"

#include "dlg_bad_barcodes.h"
#include "msg_box.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

using kestrova::test::TdsTestServer;
using WhTest::TRow;

namespace {

const QString ListCall =
    QStringLiteral("EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = 0");
const QString CorrectCall =
    QStringLiteral("EXECUTE [dbo].[ZRK_spRemoveInvisibleCharsFromTiaoma] @do_update = 1");
const QString CorrectedMessage = QStringLiteral("错误的条码已经更正");
const QString NearName = QStringLiteral("成品仓");
const QString FarName = QStringLiteral("代工厂甲");

// The barcodes a database holds now, in order.
std::vector<std::string> ServerBarcodes(const TdsTestServer& server, const std::string& database) {
    std::vector<std::string> barcodes;
    const kestrova::test::Json state = server.State();
    for (const auto& b : state["databases"][database]["barcodes"].AsArray())
        barcodes.push_back(b["barcode"].AsString());
    return barcodes;
}

// The texts of the procedure calls a server received, in order.
QStringList ProcedureCalls(const TdsTestServer& server) {
    QStringList calls;
    const kestrova::test::Json state = server.State();
    for (const auto& s : state["statements"].AsArray()) {
        const QString text = QString::fromStdString(s["text"].AsString());
        if (text.contains(QStringLiteral("ZRK_spRemoveInvisibleCharsFromTiaoma"))) calls << text;
    }
    return calls;
}

QStringList RowTexts(const QTableWidget* grid, int row) {
    QStringList texts;
    for (int column = 0; column < grid->columnCount(); ++column) {
        const QTableWidgetItem* item = grid->item(row, column);
        texts << (item ? item->text() : QStringLiteral("<none>"));
    }
    return texts;
}

QStringList GridTexts(const QTableWidget* grid) {
    QStringList texts;
    for (int row = 0; row < grid->rowCount(); ++row)
        texts << RowTexts(grid, row).join(QLatin1Char('|'));
    return texts;
}

// Runs the dialog modally on the list; `whileShown` runs once the dialog is on the screen.
// A dialog that is still open afterwards is ended with -1, so a fault cannot hang the test.
int ExecuteWith(TdlgBadBarCodes& dlg, TWhDBList* list, const std::function<void()>& whileShown) {
    QTimer::singleShot(0, &dlg, [&dlg, whileShown] {
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        whileShown();
        if (dlg.isVisible()) dlg.done(-1);
    });
    return dlg.Execute(list);
}

// The master server's wh_conn and the list loaded from it, every test ended.
class WhBarcodeTest : public WhTest::TMasterTest {
protected:
    std::unique_ptr<TWhDBList> MakeList(const std::vector<TRow>& rows) {
        WhTest::SeedWhConn(rows);
        auto list = std::make_unique<TWhDBList>(Master.get(), nullptr);
        list->WaitAllTests();
        return list;
    }
};

// Two warehouse servers: 127.0.0.1 with the warehouse database wh1 (and nop, a database
// without the procedure), 127.0.0.2 with wh2.
class WhBarcodes : public WhBarcodeTest {
protected:
    void SetUp() override {
        WhBarcodeTest::SetUp();
        Near.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {
            "wh1": {"barcodes": [
                {"table": "Tiaoma_In", "barcode": "A001\r\n"},
                {"table": "Tiaoma_In", "barcode": "A002"},
                {"table": "条码表", "barcode": "条码\u30001"},
                {"table": "Tiaoma_Out", "barcode": "12.5\t"}]},
            "nop": {"barcode_procedure": false,
                    "barcodes": [{"table": "Tiaoma_In", "barcode": "N 1"}]},
            "late": {"barcodes": [{"table": "Tiaoma_In", "barcode": "N 1"}],
                     "barcode_error_after_rows": {"number": 50000, "message": "条码更正中断"}}}})");
        Far.Start(R"({"logins": {"wh": "Pw_1"}, "databases": {
            "wh2": {"barcodes": [
                {"table": "Tiaoma_Out", "barcode": "\tC003"},
                {"table": "Tiaoma_Out", "barcode": "C004"}]}}})");
    }

    TRow NearRow(int ord, const QString& name = NearName) {
        return WhTest::RowFor(Near, ord, name);
    }
    TRow FarRow(int ord, const QString& name = FarName) {
        TRow row = WhTest::RowFor(Far, ord, name);
        row.db_name = QStringLiteral("wh2");
        return row;
    }
    TRow NoProcedureRow(int ord) { return NearDatabaseRow(ord, QStringLiteral("nop")); }
    // A warehouse on the near server whose database is `database`, named 无过程.
    TRow NearDatabaseRow(int ord, const QString& database) {
        TRow row = WhTest::RowFor(Near, ord, QStringLiteral("无过程"));
        row.db_name = database;
        return row;
    }

    // What the listing finds on wh1 and on wh2, for warehouses of those names.
    static QStringList NearLines(const QString& name = NearName) {
        return {name + QStringLiteral(".Tiaoma_In.A001\r\n.A001"),
                name + QStringLiteral(".条码表.条码\u30001.条码1"),
                name + QStringLiteral(".Tiaoma_Out.12.5\t.12.5")};
    }
    static QStringList FarLines(const QString& name = FarName) {
        return {name + QStringLiteral(".Tiaoma_Out.\tC003.C003")};
    }

    TdsTestServer Near{"127.0.0.1"};
    TdsTestServer Far{"127.0.0.2"};
};

}  // namespace

// ---- the check across the warehouses ----------------------------------------------------

TEST_F(WhBarcodes, ListingGathersEveryWarehouseInListOrderAndChangesNothing) {
    // The far warehouse comes first in wh_conn's order, so the lines follow the list and
    // not the servers.
    auto list = MakeList({NearRow(2), FarRow(1)});
    ASSERT_TRUE(list->AllConnected());
    list->BadBarcodes = QStringList{QStringLiteral("left over from an earlier check")};

    list->CheckBarcodes(false);

    EXPECT_EQ(list->BadBarcodes, FarLines() + NearLines());
    EXPECT_EQ(ServerBarcodes(Near, "wh1"),
              (std::vector<std::string>{"A001\r\n", "A002", "条码\u30001", "12.5\t"}));
    EXPECT_EQ(ServerBarcodes(Far, "wh2"), (std::vector<std::string>{"\tC003", "C004"}));
    // The call as it stands, as a plain batch.
    EXPECT_EQ(ProcedureCalls(Near), QStringList{ListCall});
    EXPECT_EQ(ProcedureCalls(Far), QStringList{ListCall});
    for (int i = 0; i < list->Count(); ++i) {
        SCOPED_TRACE(list->Items(i)->wh_name.toStdString());
        EXPECT_FALSE(list->Items(i)->Conn->Transaction()->Active());
        EXPECT_TRUE(list->Items(i)->IsConnected());
    }

    // A second check replaces the first one's lines.
    list->CheckBarcodes(false);
    EXPECT_EQ(list->BadBarcodes, FarLines() + NearLines());
}

TEST_F(WhBarcodes, RunBarcodeCheckAppendsToTheGivenList) {
    auto list = MakeList({NearRow(1), FarRow(2)});
    QStringList lines{QStringLiteral("kept")};
    list->Items(1)->RunBarcodeCheck(lines, false);
    list->Items(0)->RunBarcodeCheck(lines, false);
    EXPECT_EQ(lines, QStringList{QStringLiteral("kept")} + FarLines() + NearLines());
    // The list's own lines are not touched by a record.
    EXPECT_TRUE(list->BadBarcodes.isEmpty());
}

TEST_F(WhBarcodes, CorrectingStoresTheCorrectionsAndListsThem) {
    auto list = MakeList({NearRow(1), FarRow(2)});
    list->CheckBarcodes(false);
    ASSERT_EQ(list->BadBarcodes, NearLines() + FarLines());

    list->CheckBarcodes(true);

    EXPECT_EQ(list->BadBarcodes, NearLines() + FarLines());
    EXPECT_EQ(ServerBarcodes(Near, "wh1"),
              (std::vector<std::string>{"A001", "A002", "条码1", "12.5"}));
    EXPECT_EQ(ServerBarcodes(Far, "wh2"), (std::vector<std::string>{"C003", "C004"}));
    EXPECT_EQ(ProcedureCalls(Near), (QStringList{ListCall, CorrectCall}));
    EXPECT_EQ(ProcedureCalls(Far), (QStringList{ListCall, CorrectCall}));

    // Nothing is left to find or to correct.
    list->CheckBarcodes(false);
    EXPECT_TRUE(list->BadBarcodes.isEmpty());
    list->CheckBarcodes(true);
    EXPECT_TRUE(list->BadBarcodes.isEmpty());
}

TEST_F(WhBarcodes, WarehousesThatAreNotConnectedAreLeftOutSilently) {
    WhTest::TDialogs boxes;
    // A login that is never answered: that record is testing, later failed, never connected.
    Near.Control(R"({"cmd":"add_login","login":"mute","password":"Pw_m","delay_ms":600000})");
    TRow wrongPassword = NearRow(2, QStringLiteral("密码错"));
    wrongPassword.pswd = QStringLiteral("wrong");
    TRow closedPort = NearRow(3, QStringLiteral("端口关"));
    closedPort.port = closedPort.lan_port = MysqlTest::UnusedLocalPort();
    TRow testing = NearRow(4, QStringLiteral("测试中"));
    testing.uid = QStringLiteral("mute");
    testing.pswd = QStringLiteral("Pw_m");
    WhTest::SeedWhConn({NearRow(1), wrongPassword, closedPort, testing, FarRow(5)});
    TWhDBList list(Master.get(), nullptr);
    for (int i : {0, 1, 2, 4}) list[i]->WaitTestDone();
    ASSERT_TRUE(list[0]->IsConnected());
    ASSERT_FALSE(list[1]->IsConnected());
    ASSERT_FALSE(list[2]->IsConnected());
    ASSERT_TRUE(list[4]->IsConnected());

    list.CheckBarcodes(false);

    EXPECT_EQ(list.BadBarcodes, NearLines() + FarLines());
    EXPECT_TRUE(boxes.Shown.empty());
    EXPECT_EQ(ProcedureCalls(Near), QStringList{ListCall});
    EXPECT_FALSE(list[3]->IsConnected());
    // Ends the waiting login, so the list need not wait for the login time-out.
    Near.Control(R"({"cmd":"drop_connections"})");
    list.WaitAllTests();
}

TEST_F(WhBarcodes, AProcedureErrorStopsTheCheckAtItsWarehouse) {
    // The failing warehouse's database: one without the procedure, and one whose procedure
    // sends its rows and then raises an error (which a reader of the first result set only
    // would never see).
    struct Case {
        const char* label;
        bool correcting;
        const char* database;
        int code;
        const char* message;
        const char* restore;  // the database as seeded, put back after the case
    } cases[] = {
        {"listing, no procedure", false, "nop", 2812, "Could not find stored procedure",
         R"("barcode_procedure":false)"},
        {"correcting, no procedure", true, "nop", 2812, "Could not find stored procedure",
         R"("barcode_procedure":false)"},
        {"listing, error after the rows", false, "late", 50000, "条码更正中断",
         R"("barcode_error_after_rows":{"number":50000,"message":"条码更正中断"})"},
        {"correcting, error after the rows", true, "late", 50000, "条码更正中断",
         R"("barcode_error_after_rows":{"number":50000,"message":"条码更正中断"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Near.Control(R"({"cmd":"clear_logs"})");
        Far.Control(R"({"cmd":"clear_logs"})");
        Near.Control(std::string(R"({"cmd":"add_database","database":")") + c.database +
                     R"(","barcodes":[{"table":"Tiaoma_In","barcode":"N 1"}],)" + c.restore + "}");
        Near.Control(
            R"({"cmd":"add_database","database":"wh1","barcodes":[)"
            R"({"table":"Tiaoma_In","barcode":"A001\r\n"},{"table":"Tiaoma_In","barcode":"A002"},)"
            R"({"table":"条码表","barcode":"条码\u30001"},{"table":"Tiaoma_Out","barcode":"12.5\t"}]})");
        auto list =
            MakeList({NearRow(1), NearDatabaseRow(2, QString::fromUtf8(c.database)), FarRow(3)});
        ASSERT_TRUE(list->AllConnected());

        int code = 0;
        QString message;
        try {
            list->CheckBarcodes(c.correcting);
            ADD_FAILURE() << "no error";
        } catch (const EDatabaseError& e) {
            code = e.ErrorCode();
            message = e.message();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(message.contains(QString::fromUtf8(c.message))) << message.toStdString();

        // The warehouse before it was checked (and, correcting, corrected: every statement
        // commits as it runs); the failing one added no line; the one after it was not
        // asked at all.
        EXPECT_EQ(list->BadBarcodes, NearLines());
        EXPECT_TRUE(ProcedureCalls(Far).isEmpty());
        EXPECT_EQ(ServerBarcodes(Far, "wh2"), (std::vector<std::string>{"\tC003", "C004"}));
        const std::vector<std::string> nearNow =
            c.correcting ? std::vector<std::string>{"A001", "A002", "条码1", "12.5"}
                         : std::vector<std::string>{"A001\r\n", "A002", "条码\u30001", "12.5\t"};
        EXPECT_EQ(ServerBarcodes(Near, "wh1"), nearNow);

        // The failing warehouse's pass-through transaction ended and its connection stays
        // usable: once the procedure exists, the same record answers.
        TWhDB* failing = list->Items(1);
        EXPECT_FALSE(failing->Conn->Transaction()->Active());
        ASSERT_TRUE(failing->IsConnected());
        Near.Control(std::string(R"({"cmd":"add_database","database":")") + c.database +
                     R"(","barcodes":[{"table":"Tiaoma_In","barcode":"N 1"}]})");
        QStringList lines;
        failing->RunBarcodeCheck(lines, false);
        EXPECT_EQ(lines, QStringList{QStringLiteral("无过程.Tiaoma_In.N 1.N1")});
    }
}

TEST_F(WhBarcodes, ALostConnectionRaisesAndEndsThePassThroughTransaction) {
    auto list = MakeList({NearRow(1), FarRow(2)});
    list->CheckBarcodes(false);
    Near.Control(R"({"cmd":"drop_connections"})");
    EXPECT_THROW(list->CheckBarcodes(false), EDatabaseError);
    EXPECT_TRUE(list->BadBarcodes.isEmpty());
    EXPECT_FALSE(list->Items(0)->Conn->Transaction()->Active());
    EXPECT_EQ(ProcedureCalls(Far), QStringList{ListCall});
}

TEST_F(WhBarcodes, AStalledWarehouseEndsTheCheckInATimeOutError) {
    auto list = MakeList({NearRow(1), FarRow(2)});
    ASSERT_TRUE(list->AllConnected());
    TWhDB* stalled = list->Items(0);
    EXPECT_EQ(stalled->Conn->StatementTimeout, TODBCConnection::DefaultStatementTimeout);
    stalled->Conn->StatementTimeout = 1;
    // The server process stopped: its sockets stay open, nothing is answered.
    const pid_t pid = pid_t(Near.State()["pid"].AsInt());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    QString message;
    try {
        list->CheckBarcodes(false);
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        message = e.message();
    }
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    EXPECT_TRUE(message.contains(QStringLiteral("HYT00"))) << message.toStdString();
    EXPECT_TRUE(list->BadBarcodes.isEmpty());
    EXPECT_FALSE(stalled->Conn->Transaction()->Active());
    EXPECT_TRUE(ProcedureCalls(Far).isEmpty());

    // The driver gave the unanswered connection up; it was closed, and opening it again
    // (as the next reachability test does) gives a record that answers.
    EXPECT_FALSE(stalled->IsConnected());
    stalled->Conn->Open();
    list->CheckBarcodes(false);
    EXPECT_EQ(list->BadBarcodes, NearLines() + FarLines());
}

TEST_F(WhBarcodes, NoConnectedWarehouseGivesAnEmptyList) {
    TRow wrongPassword = NearRow(1);
    wrongPassword.pswd = QStringLiteral("wrong");
    TRow closedPort = FarRow(2);
    closedPort.port = closedPort.lan_port = MysqlTest::UnusedLocalPort();
    struct Case {
        const char* label;
        std::vector<TRow> rows;
    } cases[] = {
        {"no warehouse at all", {}},
        {"none reachable", {wrongPassword, closedPort}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WhTest::TDialogs boxes;
        auto list = MakeList(c.rows);
        list->BadBarcodes = QStringList{QStringLiteral("old")};
        list->CheckBarcodes(false);
        EXPECT_TRUE(list->BadBarcodes.isEmpty());
        list->CheckBarcodes(true);
        EXPECT_TRUE(list->BadBarcodes.isEmpty());
        EXPECT_TRUE(boxes.Shown.empty());
    }
    EXPECT_TRUE(ProcedureCalls(Near).isEmpty());
    EXPECT_TRUE(ProcedureCalls(Far).isEmpty());
}

TEST_F(WhBarcodes, ConnectedWarehousesWithNothingToCorrectGiveAnEmptyList) {
    // A procedure with nothing to report may send an empty result set, or none at all.
    struct Case {
        const char* label;
        const char* wh2;
    } cases[] = {
        {"empty result set", R"({"cmd":"add_database","database":"wh2"})"},
        {"no result set", R"({"cmd":"add_database","database":"wh2","barcode_no_result_set":true,)"
                          R"("barcodes":[{"table":"T","barcode":"X 1"}]})"},
    };
    Near.Control(
        R"({"cmd":"add_database","database":"wh1","barcodes":[{"table":"T","barcode":"OK1"}]})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Near.Control(R"({"cmd":"clear_logs"})");
        Far.Control(R"({"cmd":"clear_logs"})");
        Far.Control(c.wh2);
        auto list = MakeList({NearRow(1), FarRow(2)});
        ASSERT_TRUE(list->AllConnected());
        list->CheckBarcodes(false);
        EXPECT_TRUE(list->BadBarcodes.isEmpty());
        list->CheckBarcodes(true);
        EXPECT_TRUE(list->BadBarcodes.isEmpty());
        EXPECT_EQ(ProcedureCalls(Near), (QStringList{ListCall, CorrectCall}));
        EXPECT_EQ(ProcedureCalls(Far), (QStringList{ListCall, CorrectCall}));
    }
}

// ---- the dialog ---------------------------------------------------------------------------

namespace {

// The dialog's grid on a list made from an empty wh_conn, with lines put in directly.
class WhBarcodeGrid : public WhBarcodeTest {
protected:
    void SetUp() override {
        WhBarcodeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        List = MakeList({});
    }
    void TearDown() override {
        List.reset();
        WhBarcodeTest::TearDown();
    }
    std::unique_ptr<TWhDBList> List;
};

}  // namespace

TEST_F(WhBarcodeGrid, EachLineIsSplitAtItsDots) {
    struct Case {
        const char* label;
        QString line;
        QStringList cells;  // warehouse, table, stored, corrected
    } cases[] = {
        {"four pieces",
         QStringLiteral("成品仓.Tiaoma_In.A001\r\n.A001"),
         {QStringLiteral("成品仓"), QStringLiteral("Tiaoma_In"), QStringLiteral("A001\r\n"),
          QStringLiteral("A001")}},
        {"a dot in the barcode shifts the pieces",
         QStringLiteral("仓.T.12.5\t.12.5"),
         {QStringLiteral("仓"), QStringLiteral("T"), QStringLiteral("12"), QStringLiteral("5\t")}},
        {"more dots: the rest is dropped",
         QStringLiteral("a.b.c.d.e.f"),
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}},
        {"an empty piece",
         QStringLiteral("仓.T..X"),
         {QStringLiteral("仓"), QStringLiteral("T"), QString(), QStringLiteral("X")}},
        {"a trailing dot",
         QStringLiteral("仓.T.X."),
         {QStringLiteral("仓"), QStringLiteral("T"), QStringLiteral("X"), QString()}},
        {"three pieces",
         QStringLiteral("仓.T.X"),
         {QStringLiteral("仓"), QStringLiteral("T"), QStringLiteral("X"), QString()}},
        {"two pieces",
         QStringLiteral("仓.T"),
         {QStringLiteral("仓"), QStringLiteral("T"), QString(), QString()}},
        {"no dot",
         QStringLiteral("仓 甲"),
         {QStringLiteral("仓 甲"), QString(), QString(), QString()}},
        {"an empty line", QString(), {QString(), QString(), QString(), QString()}},
        {"only dots", QStringLiteral("...."), {QString(), QString(), QString(), QString()}},
    };
    TdlgBadBarCodes dlg;
    dlg.WhList = List.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        List->BadBarcodes = QStringList{c.line};
        dlg.FillGrid(false);
        ASSERT_EQ(dlg.sg->rowCount(), 1);
        EXPECT_EQ(RowTexts(dlg.sg, 0), QStringList{QStringLiteral("1")} + c.cells);
    }

    // All of them at once: one row each, numbered from 1, the earlier rows replaced.
    QStringList lines;
    QStringList expected;
    int n = 0;
    for (const Case& c : cases) {
        lines << c.line;
        expected << (QStringList{QString::number(++n)} + c.cells).join(QLatin1Char('|'));
    }
    List->BadBarcodes = lines;
    dlg.FillGrid(false);
    EXPECT_EQ(GridTexts(dlg.sg), expected);

    // Fewer lines than rows shown: the grid shrinks to them.
    List->BadBarcodes = QStringList{cases[0].line};
    dlg.FillGrid(false);
    EXPECT_EQ(GridTexts(dlg.sg), QStringList{expected[0]});
    List->BadBarcodes.clear();
    dlg.FillGrid(false);
    EXPECT_EQ(dlg.sg->rowCount(), 0);
}

TEST_F(WhBarcodeGrid, ThirtyLinesMakeThirtyRowsBelowTheTitleRow) {
    for (int i = 1; i <= 30; ++i) List->BadBarcodes << QStringLiteral("仓%1.T.B%1\r.B%1").arg(i);
    TdlgBadBarCodes dlg;
    dlg.WhList = List.get();
    dlg.FillGrid(false);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // The title row is the grid's one header row; there is no header column.
    EXPECT_TRUE(dlg.sg->horizontalHeader()->isVisible());
    EXPECT_FALSE(dlg.sg->verticalHeader()->isVisible());
    ASSERT_EQ(dlg.sg->rowCount(), 30);
    EXPECT_EQ(dlg.sg->item(0, 0)->text(), QStringLiteral("1"));
    EXPECT_EQ(dlg.sg->item(29, 0)->text(), QStringLiteral("30"));
    EXPECT_EQ(RowTexts(dlg.sg, 29),
              (QStringList{QStringLiteral("30"), QStringLiteral("仓30"), QStringLiteral("T"),
                           QStringLiteral("B30\r"), QStringLiteral("B30")}));
    dlg.close();
}

TEST_F(WhBarcodeGrid, TheFormAsDesigned) {
    List->BadBarcodes = QStringList{QStringLiteral("仓.T.A\r.A"), QStringLiteral("仓.T.B\t.B")};
    TdlgBadBarCodes dlg;
    dlg.WhList = List.get();
    dlg.FillGrid(false);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));

    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("找到不合格的条码"));
    EXPECT_EQ(dlg.size(), QSize(690, 517));
    EXPECT_EQ(dlg.minimumSize(), QSize(690, 517));
    EXPECT_EQ(dlg.maximumSize(), QSize(690, 517));
    EXPECT_EQ(dlg.font().pixelSize(), 16);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((dlg.geometry().center() - screen.center()).manhattanLength(), 1)
        << dlg.geometry().x() << "," << dlg.geometry().y();

    // The explanation across the top, on the tip background.
    EXPECT_EQ(
        dlg.Label1->text(),
        QStringLiteral(
            "成品仓库系统中某些条码包含了不可见字符（回车、TAB、空格...)，这些不可见字符会导致\n"
            "无法出库和统计错误。这类条码被视为不合格的条码。\n"
            "下面列出找到的不合格条码，点击【一键更正】可以去除条码中的不可见字符"));
    EXPECT_EQ(dlg.Label1->geometry().topLeft(), QPoint(3, 3));
    EXPECT_EQ(dlg.Label1->width(), 690 - 6);
    EXPECT_EQ(dlg.Label1->backgroundRole(), QPalette::ToolTipBase);
    EXPECT_TRUE(dlg.Label1->autoFillBackground());
    EXPECT_EQ(dlg.Label1->font().pixelSize(), 16);
    EXPECT_GT(dlg.sg->geometry().top(), dlg.Label1->geometry().bottom());

    // The grid.
    QTableWidget* sg = dlg.sg;
    EXPECT_EQ(sg->font().pixelSize(), 12);
    EXPECT_EQ(sg->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(sg->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(sg->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(sg->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_TRUE(sg->showGrid());
    EXPECT_EQ(sg->editTriggers(), QAbstractItemView::NoEditTriggers);
    struct Column {
        QString title;
        int width;
        Qt::Alignment cellAlignment;
        QColor text;  // invalid: the grid's own
    } columns[] = {
        {QStringLiteral("序号"), 64, Qt::AlignRight | Qt::AlignVCenter, QColor()},
        {QStringLiteral("仓库"), 80, Qt::AlignCenter, QColor()},
        {QStringLiteral("表格"), 100, Qt::AlignCenter, QColor()},
        {QStringLiteral("错误的条码"), 240, Qt::Alignment(), QColor(255, 0, 0)},
        {QStringLiteral("将更正为"), 150, Qt::Alignment(), QColor(0, 128, 0)},
    };
    ASSERT_EQ(sg->columnCount(), 5);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(columns[i].title.toStdString());
        const QTableWidgetItem* title = sg->horizontalHeaderItem(i);
        ASSERT_TRUE(title);
        EXPECT_EQ(title->text(), columns[i].title);
        EXPECT_EQ(Qt::Alignment(title->textAlignment()), Qt::AlignCenter);
        EXPECT_EQ(title->background().style(), Qt::NoBrush);
        EXPECT_EQ(sg->columnWidth(i), columns[i].width);
        for (int row = 0; row < 2; ++row) {
            const QTableWidgetItem* cell = sg->item(row, i);
            ASSERT_TRUE(cell);
            EXPECT_EQ(Qt::Alignment(cell->textAlignment()), columns[i].cellAlignment);
            if (columns[i].text.isValid())
                EXPECT_EQ(cell->foreground().color(), columns[i].text);
            else
                EXPECT_EQ(cell->foreground().style(), Qt::NoBrush);
            EXPECT_EQ(cell->background().style(), Qt::NoBrush);
            EXPECT_FALSE(cell->flags() & Qt::ItemIsEditable);
        }
    }

    // The buttons.
    EXPECT_EQ(dlg.bbtCorrect->text(), QStringLiteral("一键更正"));
    EXPECT_FALSE(dlg.bbtCorrect->icon().isNull());
    EXPECT_TRUE(dlg.bbtCorrect->isDefault());
    EXPECT_EQ(dlg.bbtClose->text(), QStringLiteral("关闭"));
    EXPECT_FALSE(dlg.bbtClose->icon().isNull());
    EXPECT_GT(dlg.bbtCorrect->geometry().top(), sg->geometry().bottom());
    dlg.close();
}

TEST_F(WhBarcodeGrid, CorrectionsRenameTheLastColumnAndMarkItAqua) {
    List->BadBarcodes = QStringList{QStringLiteral("仓.T.A\r.A"), QStringLiteral("仓.T.B\t.B"),
                                    QStringLiteral("仓.T.C\n.C")};
    TdlgBadBarCodes dlg;
    dlg.WhList = List.get();
    dlg.FillGrid(true);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const QColor aqua(0, 255, 255);
    QTableWidgetItem* title = dlg.sg->horizontalHeaderItem(4);
    EXPECT_EQ(title->text(), QStringLiteral("已更正为"));
    EXPECT_EQ(title->background().color(), aqua);
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(dlg.sg->item(row, 4)->background().color(), aqua);
        EXPECT_EQ(dlg.sg->item(row, 4)->foreground().color(), QColor(0, 128, 0));
        EXPECT_EQ(dlg.sg->item(row, 3)->background().style(), Qt::NoBrush);
    }
    // What reaches the screen: the last row (never the current one) shows aqua at the right
    // end of its last cell, away from the text.
    const QRect cell = dlg.sg->visualItemRect(dlg.sg->item(2, 4));
    const QImage shot = dlg.sg->viewport()->grab().toImage();
    const QPoint probe(cell.right() - 3, cell.center().y());
    EXPECT_EQ(QColor(shot.pixel(probe)), aqua);

    // Findings again: the usual title, no mark.
    dlg.FillGrid(false);
    EXPECT_EQ(title->text(), QStringLiteral("将更正为"));
    EXPECT_EQ(title->background().style(), Qt::NoBrush);
    EXPECT_EQ(dlg.sg->item(0, 4)->background().style(), Qt::NoBrush);
    dlg.close();
}

TEST_F(WhBarcodeGrid, CloseEndsTheDialogWithoutAnyCheck) {
    List->BadBarcodes = QStringList{QStringLiteral("仓.T.A\r.A")};
    WhTest::TDialogs boxes;
    TdlgBadBarCodes dlg;
    const int result = ExecuteWith(dlg, List.get(), [&] {
        EXPECT_EQ(dlg.WhList, List.get());
        EXPECT_EQ(GridTexts(dlg.sg), QStringList{QStringLiteral("1|仓|T|A\r|A")});
        QTest::mouseClick(dlg.bbtClose, Qt::LeftButton);
    });
    EXPECT_EQ(result, int(QDialog::Rejected));
    EXPECT_TRUE(boxes.Shown.empty());
    EXPECT_EQ(List->BadBarcodes, QStringList{QStringLiteral("仓.T.A\r.A")});
}

TEST_F(WhBarcodes, TheDialogCorrectsEveryWarehouseAndClosesWithOk) {
    auto list = MakeList({NearRow(1), FarRow(2)});
    list->CheckBarcodes(false);
    ASSERT_EQ(list->BadBarcodes.size(), 4);
    // A bad barcode that turns up after the listing: the corrections show it, so the grid
    // is seen to be filled again from what the correcting run reported.
    Near.Control(
        R"({"cmd":"add_barcode","database":"wh1","table":"Tiaoma_New","barcode":"N\u200b9"})");
    WhTest::TDialogs boxes;
    // What the dialog shows when the message comes.
    QStringList gridAtMessage;
    QString titleAtMessage;
    bool visibleAtMessage = false;
    bool cursorAtMessage = true;
    TdlgBadBarCodes dlg;
    boxes.OnShown = [&](const MsgBox::TShown&) {
        gridAtMessage = GridTexts(dlg.sg);
        titleAtMessage = dlg.sg->horizontalHeaderItem(4)->text();
        visibleAtMessage = dlg.isVisible();
        cursorAtMessage = QApplication::overrideCursor() != nullptr;
    };
    QStringList gridBefore;
    const int result = ExecuteWith(dlg, list.get(), [&] {
        gridBefore = GridTexts(dlg.sg);
        EXPECT_EQ(dlg.sg->horizontalHeaderItem(4)->text(), QStringLiteral("将更正为"));
        QTest::mouseClick(dlg.bbtCorrect, Qt::LeftButton);
    });

    EXPECT_EQ(result, int(QDialog::Accepted));
    EXPECT_EQ(gridBefore, (QStringList{QStringLiteral("1|成品仓|Tiaoma_In|A001\r\n|A001"),
                                       QStringLiteral("2|成品仓|条码表|条码\u30001|条码1"),
                                       QStringLiteral("3|成品仓|Tiaoma_Out|12|5\t"),
                                       QStringLiteral("4|代工厂甲|Tiaoma_Out|\tC003|C003")}));
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].kind, MsgBox::Kind::Information);
    EXPECT_EQ(boxes.Shown[0].buttons, MsgBox::Buttons::Ok);
    EXPECT_EQ(boxes.Shown[0].text, CorrectedMessage);
    // The grid showed the corrections before the message, while the dialog was still up and
    // the hourglass gone.
    EXPECT_EQ(gridAtMessage, (QStringList{QStringLiteral("1|成品仓|Tiaoma_In|A001\r\n|A001"),
                                          QStringLiteral("2|成品仓|条码表|条码\u30001|条码1"),
                                          QStringLiteral("3|成品仓|Tiaoma_Out|12|5\t"),
                                          QStringLiteral("4|成品仓|Tiaoma_New|N\u200b9|N9"),
                                          QStringLiteral("5|代工厂甲|Tiaoma_Out|\tC003|C003")}));
    EXPECT_EQ(titleAtMessage, QStringLiteral("已更正为"));
    EXPECT_TRUE(visibleAtMessage);
    EXPECT_FALSE(cursorAtMessage);
    EXPECT_EQ(dlg.sg->horizontalHeaderItem(4)->background().color(), QColor(0, 255, 255));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    EXPECT_EQ(ServerBarcodes(Near, "wh1"),
              (std::vector<std::string>{"A001", "A002", "条码1", "12.5", "N9"}));
    EXPECT_EQ(ServerBarcodes(Far, "wh2"), (std::vector<std::string>{"C003", "C004"}));
    EXPECT_EQ(ProcedureCalls(Near), (QStringList{ListCall, CorrectCall}));
    EXPECT_EQ(ProcedureCalls(Far), (QStringList{ListCall, CorrectCall}));
}

TEST_F(WhBarcodes, AFailingCorrectionLeavesTheDialogAsItWas) {
    struct Case {
        const char* label;
        std::function<void(TdsTestServer&)> breakIt;  // on the first warehouse's server
        int errorCode;                                // 0: any; -1: the connection was given up
    } cases[] = {
        {"connection lost",
         [](TdsTestServer& server) {
             server.Control(R"({"cmd":"stop_listening","drop_connections":true})");
         },
         -1},
        {"procedure missing",
         [](TdsTestServer& server) {
             server.Control(R"({"cmd":"add_database","database":"wh1","barcode_procedure":false,)"
                            R"("barcodes":[{"table":"Tiaoma_In","barcode":"A001\r\n"}]})");
         },
         2812},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Near.Control(R"({"cmd":"start_listening"})");
        Near.Control(R"({"cmd":"add_database","database":"wh1",)"
                     R"("barcodes":[{"table":"Tiaoma_In","barcode":"A001\r\n"}]})");
        auto list = MakeList({NearRow(1), FarRow(2)});
        ASSERT_TRUE(list->AllConnected());
        list->CheckBarcodes(false);
        ASSERT_EQ(list->BadBarcodes.size(), 2);
        c.breakIt(Near);

        WhTest::TDialogs boxes;
        TdlgBadBarCodes dlg;
        QStringList gridBefore;
        const int result = ExecuteWith(dlg, list.get(), [&] {
            gridBefore = GridTexts(dlg.sg);
            // The real button: its error goes to the top-level error box; the dialog stays.
            QTest::mouseClick(dlg.bbtCorrect, Qt::LeftButton);
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(GridTexts(dlg.sg), gridBefore);
            EXPECT_EQ(dlg.sg->horizontalHeaderItem(4)->text(), QStringLiteral("将更正为"));
            EXPECT_EQ(dlg.sg->horizontalHeaderItem(4)->background().style(), Qt::NoBrush);
            EXPECT_EQ(QApplication::overrideCursor(), nullptr);
            ASSERT_EQ(boxes.Shown.size(), 1u);
            EXPECT_EQ(boxes.Shown[0].kind, MsgBox::Kind::Error);
            EXPECT_NE(boxes.Shown[0].text, CorrectedMessage);

            // The handler itself raises the error and shows nothing.
            boxes.Shown.clear();
            if (c.errorCode < 0) {
                // The driver gave the broken connection up and it was closed: the record is
                // not connected until a retest opens it again, so a second click would skip it.
                EXPECT_FALSE(list->Items(0)->IsConnected());
            } else if (c.errorCode) {
                try {
                    dlg.bbtCorrectClick();
                    ADD_FAILURE() << "no error";
                } catch (const EDatabaseError& e) {
                    EXPECT_EQ(e.ErrorCode(), c.errorCode);
                }
            }
            EXPECT_TRUE(boxes.Shown.empty());
            EXPECT_TRUE(dlg.isVisible());
            EXPECT_EQ(GridTexts(dlg.sg), gridBefore);
            EXPECT_EQ(QApplication::overrideCursor(), nullptr);

            QTest::mouseClick(dlg.bbtClose, Qt::LeftButton);
        });
        EXPECT_EQ(result, int(QDialog::Rejected));
        EXPECT_EQ(gridBefore, (QStringList{QStringLiteral("1|成品仓|Tiaoma_In|A001\r\n|A001"),
                                           QStringLiteral("2|代工厂甲|Tiaoma_Out|\tC003|C003")}));
        // The check stopped at the first warehouse: the second one was never corrected.
        EXPECT_EQ(ServerBarcodes(Far, "wh2"), (std::vector<std::string>{"\tC003", "C004"}));
        EXPECT_EQ(ProcedureCalls(Far), QStringList{ListCall});
        Far.Control(R"({"cmd":"clear_logs"})");
    }
}
