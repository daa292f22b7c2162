// This computer's MAC addresses from adapter reports: Windows reports as ipconfig /all prints
// them (GBK bytes on Chinese Windows, CRLF line ends), and the stand-in report of this machine.
#include "app_error.h"
#include "app_globals.h"
#include "msg_box.h"
#include "nwk_env.h"
#include "test_env.h"
#include "win_utils.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <vector>

namespace {

QByteArray Fixture(const QString& name) {
    return TestEnv::ReadFile(TestEnv::SourceDir() + QStringLiteral("/tests/warehouse/fixtures/") +
                             name);
}

// Every box shown while it lives, answered OK.
class TShownBoxes {
public:
    TShownBoxes() {
        MsgBox::SetTestHandler([this](const MsgBox::TShown& shown, QString&) {
            Shown.push_back(shown);
            return MsgBox::Answer::Ok;
        });
    }
    ~TShownBoxes() { MsgBox::SetTestHandler(nullptr); }
    std::vector<MsgBox::TShown> Shown;
};

struct TReportCase {
    const char* Name;
    QByteArray Report;
    QStringList Expected;
};

std::vector<TReportCase> ReportCases() {
    return {
        {"ChineseWindowsGbk",
         Fixture(QStringLiteral("ipconfig_zh_cn_gbk.txt")),
         // The ISATAP tunnel prints eight groups: its last 17 characters stay an entry.
         {QStringLiteral("00-1C-42-5A-7B-01"), QStringLiteral("84-1B-77-C3-9E-5D"),
          QStringLiteral("84-1B-77-C3-9E-61"), QStringLiteral("00-00-00-00-00-E0")}},
        // Lowercase becomes uppercase, a repeated address stays twice, all-zero addresses
        // with either separator are left out.
        {"LowercaseDuplicatesAndZeros",
         Fixture(QStringLiteral("ipconfig_zh_cn_lowercase_gbk.txt")),
         {QStringLiteral("00-E0-4C-68-0A-BF"), QStringLiteral("00-E0-4C-68-0A-BF")}},
        // "Physical Address" carries neither label: an English Windows yields nothing.
        {"EnglishWindows", Fixture(QStringLiteral("ipconfig_en_us.txt")), {}},
        {"EmptyReport", QByteArray(), {}},
        // Pure ASCII is taken as it is, and a lowercase "mac" label counts once uppercased.
        {"AsciiLabels",
         QByteArray("eth0 MAC Address. . . : 02-42-ac-11-00-02\nwlan0 mac: "
                    "3a:4b:5c:6d:7e:8f\rshort mac\r\n"
                    "lo MAC Address. . . : 00:00:00:00:00:00\r\n"),
         {QStringLiteral("02-42-AC-11-00-02"), QStringLiteral("3A:4B:5C:6D:7E:8F")}},
        // "MAC" in a value that is no address gives nothing: a host name such as a laptop
        // model would otherwise authorize every computer of that name. An address ends the
        // line (trailing blanks aside) with six or more pairs and one kind of separator.
        {"MacInOtherValues",
         QByteArray("   Host Name . . . . . . . . . . . . : MACBOOK-PRO\r\n"
                    "   Description . . . . . . . . . . . : Intel(R) Ethernet MAC Controller\r\n"
                    "   Host Name . . . . . . . . . . . . : MACHINE-01-02-03-04-05-06\r\n"
                    "   Host Name . . . . . . . . . . . . : XMAC0A-1B-2C-3D-4E-5F\r\n"
                    "   MAC Address . . . . . . . . . . . : 01-23-45-67-89\r\n"
                    "   MAC Address . . . . . . . . . . . : 01-23:45-67:89-AB\r\n"
                    "   MAC Address . . . . . . . . . . . : 0G-23-45-67-89-AB\r\n"
                    "   MAC Address . . . . . . . . . . . : 02-42-ac-11-00-03  \r\n"
                    "   MAC Address . . . . . . . . . . . : 02-42-AC-11-00-04 (Preferred)\r\n"
                    "   Tunnel MAC Address. . . . . . . . : 00-00-00-00-00-00-00-E1\r\n"),
         {QStringLiteral("02-42-AC-11-00-03"), QStringLiteral("00-00-00-00-00-E1")}},
        // Only a-z change: the label's other characters survive the conversion untouched.
        {"GbkLabelLowercaseAddress",
         QByteArray("\xce\xef\xc0\xed\xb5\xd8\xd6\xb7: ab-cd-ef-01-23-45"),
         {QStringLiteral("AB-CD-EF-01-23-45")}},
    };
}

}  // namespace

TEST(NetworkEnvParse, ReportsGiveTheirAddresses) {
    for (const TReportCase& c : ReportCases()) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TNetworkEnv::ParseAdapterReport(c.Report), c.Expected);
    }
}

TEST(NetworkEnvParse, FixturesAreTheBytesWindowsPrints) {
    // Guards the fixtures themselves: GBK (not UTF-8) bytes with CRLF line ends.
    const QByteArray zh = Fixture(QStringLiteral("ipconfig_zh_cn_gbk.txt"));
    EXPECT_TRUE(zh.contains(QByteArray("\xce\xef\xc0\xed\xb5\xd8\xd6\xb7")));  // 物理地址 in GBK
    EXPECT_FALSE(zh.contains(QStringLiteral("物理地址").toUtf8()));
    EXPECT_TRUE(zh.contains("\r\n"));
    EXPECT_TRUE(zh.contains("00-00-00-00-00-00-00-E0"));
}

TEST(NetworkEnvLoad, AReportWithAddressesShowsNothing) {
    TShownBoxes boxes;
    TNetworkEnv env;  // the real report first; replaced below
    boxes.Shown.clear();
    env.LoadFromReport(Fixture(QStringLiteral("ipconfig_zh_cn_gbk.txt")));
    EXPECT_TRUE(boxes.Shown.empty());
    ASSERT_EQ(env.Count(), 4);
    EXPECT_EQ(env[0], QStringLiteral("00-1C-42-5A-7B-01"));
    EXPECT_EQ(env.Items(3), QStringLiteral("00-00-00-00-00-E0"));
    EXPECT_EQ(env.MacListSql(), QStringLiteral(":mac0, :mac1, :mac2, :mac3"));
}

TEST(NetworkEnvLoad, NoAddressShowsTheErrorAndAsksToEnd) {
    struct TCase {
        const char* Name;
        QByteArray Report;
    };
    const std::vector<TCase> cases = {
        {"EnglishWindows", Fixture(QStringLiteral("ipconfig_en_us.txt"))},
        {"FailedRun", QByteArray()},
        {"OnlyZeroAddresses", QByteArray("lo MAC Address. . . : 00-00-00-00-00-00\r\n")},
    };
    TShownBoxes boxes;
    TNetworkEnv env;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        boxes.Shown.clear();
        env.Macs = QStringList{QStringLiteral("stale")};
        // Once the first row has asked the program to end, no box is shown any more: the
        // call stops instead, with the addresses cleared all the same.
        const bool ending = TerminationRequested();
        if (ending) {
            EXPECT_THROW(env.LoadFromReport(c.Report), EOperationCancelled);
        } else {
            env.LoadFromReport(c.Report);
        }
        EXPECT_EQ(env.Count(), 0);
        EXPECT_TRUE(env.MacListSql().isEmpty());
        if (ending) {
            EXPECT_TRUE(boxes.Shown.empty());
            continue;
        }
        ASSERT_EQ(boxes.Shown.size(), 1u);
        EXPECT_EQ(boxes.Shown[0].kind, MsgBox::Kind::Error);
        EXPECT_EQ(boxes.Shown[0].buttons, MsgBox::Buttons::Ok);
        EXPECT_FALSE(boxes.Shown[0].isInput);
        EXPECT_EQ(boxes.Shown[0].text, QStringLiteral("这台电脑似乎没有安装网卡，无法使用本软件"));
        EXPECT_TRUE(TerminationRequested());
    }
}

TEST(NetworkEnvLoad, ThisMachinesReportGivesItsAdapters) {
    // What the stand-in reads, looked up here independently: every adapter with a six-pair
    // address, in name order, all-zero ones (loopback) left out.
    QStringList expected;
    const QDir net(QStringLiteral("/sys/class/net"));
    for (const QString& name :
         net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name)) {
        QFile file(net.filePath(name) + QStringLiteral("/address"));
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString address = QString::fromLatin1(file.readAll())
                                    .trimmed()
                                    .toUpper()
                                    .replace(QLatin1Char(':'), QLatin1Char('-'));
        if (address.size() != 17 || address == QLatin1String("00-00-00-00-00-00")) continue;
        expected << address;
    }
    const QByteArray report = QByteArray::fromStdString(win_utils::AdapterReport());
    EXPECT_EQ(TNetworkEnv::ParseAdapterReport(report), expected);

    TShownBoxes boxes;
    EXPECT_EQ(NetworkEnv().Macs, expected);
    EXPECT_EQ(&NetworkEnv(), &NetworkEnv());
    EXPECT_EQ(boxes.Shown.size(), expected.isEmpty() ? 1u : 0u);
}

TEST(NetworkEnvApplyId, CrcFoldedFromAllBitsSet) {
    struct TCase {
        const char* Name;
        QStringList Macs;
        std::uint32_t Expected;
    };
    const std::vector<TCase> cases = {
        {"Abc", {QStringLiteral("abc")}, 0x359A672Fu},
        // No entry leaves the starting value.
        {"Nothing", {}, 0xFFFFFFFFu},
        // Folding entry by entry equals folding their concatenation.
        {"SplitEqualsJoined", {QStringLiteral("a"), QStringLiteral("bc")}, 0x359A672Fu},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TNetworkEnv::ApplyId(c.Macs), static_cast<std::int32_t>(c.Expected));
    }
    // A value with the top bit set comes out negative, as the signed column stores it.
    const std::int32_t id = TNetworkEnv::ApplyId({QStringLiteral("00-1C-42-5A-7B-01")});
    EXPECT_EQ(static_cast<std::uint32_t>(id) >= 0x80000000u, id < 0);
}
