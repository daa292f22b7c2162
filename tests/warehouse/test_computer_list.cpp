// The administrator's list of computers below the window: its filters, the counts per
// version and the CSV export, on a fixture of rows.
#include "computer_list.h"

#include <gtest/gtest.h>

namespace {

// A fixed time, so that "30 days ago" gives the same answer whenever the test runs.
const QDateTime Now = QDateTime(QDate(2026, 12, 18), QTime(12, 0));

// Builds a computer that has reported itself. User is the name plus "-user", which one text filter
// case searches for. The MAC ends in the length of the name, so 总部-01 and 总部-02 both end in 05; it
// does not tell computers apart.
TComputerRow Computer(const QString& name, const QString& version, int daysAgo, bool inLan,
                      std::vector<TWarehouseState> warehouses = {}) {
    TComputerRow row;
    row.Reported = true;
    row.Name = name;
    row.User = name + QStringLiteral("-user");
    row.Version = version;
    row.InLan = inLan;
    row.Address = inLan ? QStringLiteral("10.0.0.5") : QStringLiteral("203.0.113.9");
    row.Macs = QStringLiteral("AA-BB-CC-00-00-0%1").arg(name.size());
    row.LastSeen = Now.addDays(-daysAgo);
    row.Warehouses = std::move(warehouses);
    return row;
}

TWarehouseState Installed(const QString& wh, const QString& version) {
    TWarehouseState w;
    w.WhName = wh;
    w.PkgVersion = version;
    return w;
}

// Five computers: two launcher versions and an unknown one, two package versions, one on the
// internet with a pending application, one not seen for weeks, one known only by its
// application.
std::vector<TComputerRow> Fixture() {
    // The order of the rows matters, as the filter cases compare names in this order. Values added
    // here also change the counts expected below.
    std::vector<TComputerRow> rows;
    // Two warehouses with one package version: the package count must take this computer once.
    rows.push_back(
        Computer(QStringLiteral("总部-01"), QStringLiteral("2026-11-01 10:00:00"), 0, true,
                 {Installed(QStringLiteral("总部仓库"), QStringLiteral("2026-10-01 08:00:00")),
                  Installed(QStringLiteral("芦山仓库"), QStringLiteral("2026-10-01 08:00:00"))}));
    rows.push_back(
        Computer(QStringLiteral("总部-02"), QStringLiteral("2026-11-01 10:00:00"), 1, true,
                 {Installed(QStringLiteral("总部仓库"), QStringLiteral("2026-06-01 08:00:00"))}));
    rows.push_back(
        Computer(QStringLiteral("旧电脑"), QStringLiteral("2023-06-07 16:24:53"), 30, true,
                 {Installed(QStringLiteral("义乌仓库"), QStringLiteral("2026-06-01 08:00:00"))}));
    TComputerRow laptop =
        Computer(QStringLiteral("张三笔记本"), QStringLiteral("2026-11-01 10:00:00"), 0, false);
    laptop.Approval = TApproval::Pending;
    laptop.ApplyMacs = {laptop.Macs};
    laptop.Note = QStringLiteral("张三的笔记本电脑");
    rows.push_back(laptop);
    // Reported, Version and LastSeen are left at their defaults. The day filters pick it as not
    // seen, and the version count passes over it.
    TComputerRow applicant;
    applicant.Name = QStringLiteral("老版本电脑");
    applicant.Approval = TApproval::Approved;
    applicant.ApprovalSignature = TApprovalSignature::Unsigned;
    rows.push_back(applicant);
    return rows;
}

QStringList Names(const std::vector<TComputerRow>& rows, const TComputerFilter& filter) {
    QStringList names;
    for (const TComputerRow& row : rows)
        if (Matches(row, filter, Now)) names << row.Name;
    return names;
}

// A filter's values are given by position: launcher version, warehouse, days unseen, internet,
// pending, text. Empty, 0 or false leaves that part out, and parts set together must all fit. With
// 2 days, 总部-02, seen 1 day ago, is not picked, while 旧电脑, seen 30 days ago, is.
TEST(ComputerList, FiltersPickTheRightComputers) {
    const std::vector<TComputerRow> rows = Fixture();
    struct {
        const char* name;
        TComputerFilter filter;
        QStringList expected;
    } cases[] = {
        {"no filter", {}, {"总部-01", "总部-02", "旧电脑", "张三笔记本", "老版本电脑"}},
        {"old launcher", {QStringLiteral("2023-06-07 16:24:53")}, {"旧电脑"}},
        {"warehouse", {QString(), QStringLiteral("总部仓库")}, {"总部-01", "总部-02"}},
        {"not seen for a week", {QString(), QString(), 7}, {"旧电脑", "老版本电脑"}},
        {"seen yesterday is not one day away", {QString(), QString(), 2}, {"旧电脑", "老版本电脑"}},
        {"internet", {QString(), QString(), 0, true}, {"张三笔记本"}},
        {"pending", {QString(), QString(), 0, false, true}, {"张三笔记本"}},
        {"text in the note",
         {QString(), QString(), 0, false, false, QStringLiteral("笔记本电脑")},
         {"张三笔记本"}},
        {"text in the user, any case",
         {QString(), QString(), 0, false, false, QStringLiteral("总部-02-USER")},
         {"总部-02"}},
        {"combined",
         {QStringLiteral("2026-11-01 10:00:00"), QStringLiteral("芦山仓库")},
         {"总部-01"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Names(rows, c.filter), c.expected);
    }
}

// Launcher versions: 总部-01, 总部-02 and the laptop make 3, 旧电脑 makes 1. Package versions: 2026-10-01
// is on 总部-01 alone, 2026-06-01 on 总部-02 and 旧电脑. The newer version comes first even where its
// count is smaller.
TEST(ComputerList, CountsPerLauncherAndPackageVersionNewestFirst) {
    const std::vector<TComputerRow> rows = Fixture();
    std::vector<const TComputerRow*> all;
    // The pointers lead into rows, which must not grow or go away while all is used.
    for (const TComputerRow& row : rows) all.push_back(&row);
    using Counts = std::vector<std::pair<QString, int>>;
    // The computer known only by its application has no launcher version to count.
    EXPECT_EQ(CountByVersion(all), (Counts{{QStringLiteral("2026-11-01 10:00:00"), 3},
                                           {QStringLiteral("2023-06-07 16:24:53"), 1}}));
    // A computer counts once per package version, however many warehouses have it.
    EXPECT_EQ(CountByPackage(all), (Counts{{QStringLiteral("2026-10-01 08:00:00"), 1},
                                           {QStringLiteral("2026-06-01 08:00:00"), 2}}));
    EXPECT_TRUE(CountByVersion({}).empty());
}

// A signature mark is added to a decision, whether approved or refused. With no application or a
// pending one the words carry no mark.
TEST(ComputerList, ApprovalWordsMarkUnsignedDecisions) {
    TComputerRow row;
    struct {
        TApproval approval;
        TApprovalSignature signature;
        QString expected;
    } cases[] = {
        {TApproval::None, TApprovalSignature::NoDecision, QString()},
        {TApproval::Pending, TApprovalSignature::NoDecision, QStringLiteral("待审核")},
        {TApproval::Approved, TApprovalSignature::Signed, QStringLiteral("已批准")},
        {TApproval::Approved, TApprovalSignature::Unsigned, QStringLiteral("已批准（未签名）")},
        {TApproval::Approved, TApprovalSignature::Invalid, QStringLiteral("已批准（签名无效）")},
        {TApproval::Refused, TApprovalSignature::Unsigned, QStringLiteral("已拒绝（未签名）")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        row.Approval = c.approval;
        row.ApprovalSignature = c.signature;
        EXPECT_EQ(ApprovalText(row), c.expected);
    }
}

TEST(ComputerList, CsvIsReadableAndInert) {
    // A spreadsheet takes text that begins with = as a formula. The export puts an apostrophe
    // before it, doubles the quotes and quotes the field.
    TComputerRow row = Computer(QStringLiteral("=HYPERLINK(\"x\")"), QStringLiteral("v1"), 0, true);
    row.LastError = QStringLiteral("第一行\n第二行, \"引号\"");
    const QByteArray csv = ComputersCsv({&row});
    // The byte order mark tells a spreadsheet that the text is UTF-8. The ASSERT comes first
    // because mid(3) cuts off three bytes whatever they are.
    ASSERT_TRUE(csv.startsWith("\xEF\xBB\xBF"));
    const QString text = QString::fromUtf8(csv.mid(3));
    // Records end in CRLF while the break inside the error text is a bare LF, so the split does
    // not cut that field.
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("电脑名,MAC地址,Windows用户,程序版本")));
    // A formula stays text, quotes are doubled and the line break stays inside its field.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("\"'=HYPERLINK(\"\"x\"\")\",")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"第一行\n第二行, \"\"引号\"\"\"")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\r\n")));
}

}  // namespace
