/*
 * Checks the printf-like Format function row by row against the exact text expected. Well-formed
 * directives are tried with width, precision, zero padding and left alignment, while unknown or
 * unmatched ones must come out as they were written. Apply turns a row's vector into the braced
 * list that Format is called with.
 */
#include "app_format.h"

#include <gtest/gtest.h>

namespace {

struct FormatCase {
    const char* name;
    QString format;
    std::vector<TFormatArg> args;
    QString expected;
};

// The length of a braced list is fixed at compile time, so the vector is unpacked by its size. The
// default branch reads three elements, which makes three the most a row may carry.
QString Apply(const FormatCase& c) {
    switch (c.args.size()) {
        case 0:
            return Format(c.format, {});
        case 1:
            return Format(c.format, {c.args[0]});
        case 2:
            return Format(c.format, {c.args[0], c.args[1]});
        default:
            return Format(c.format, {c.args[0], c.args[1], c.args[2]});
    }
}

TEST(Format, DirectivesAsTheLauncherUsesThem) {
    // An unknown directive uses up no argument: "%q %s" with x gives "%q x". A directive without
    // an argument stays too, so "a %s b %d" with x gives "a x b %d".
    const FormatCase cases[] = {
        {"exit code zero",
         QStringLiteral("错误代码[0x%8.8X]"),
         {0},
         QStringLiteral("错误代码[0x00000000]")},
        {"exit code three",
         QStringLiteral("错误代码[0x%8.8X]"),
         {3u},
         QStringLiteral("错误代码[0x00000003]")},
        {"negative code as 32 bits", QStringLiteral("%8.8X"), {-1}, QStringLiteral("FFFFFFFF")},
        {"large exit code", QStringLiteral("%8.8X"), {0xC0000005u}, QStringLiteral("C0000005")},
        {"progress width",
         QStringLiteral("正在下载：%3d%%"),
         {5},
         QStringLiteral("正在下载：  5%")},
        {"progress full",
         QStringLiteral("正在上传：%3d%%"),
         {100},
         QStringLiteral("正在上传：100%")},
        {"db host port",
         QStringLiteral("数据库连接成功：%s@%s:%d"),
         {"qvx_wh_info", "10.0.0.5", 33066},
         QStringLiteral("数据库连接成功：qvx_wh_info@10.0.0.5:33066")},
        {"left aligned", QStringLiteral("[%-4s]"), {"ab"}, QStringLiteral("[ab  ]")},
        {"zero padded negative", QStringLiteral("%05d"), {-42}, QStringLiteral("-0042")},
        {"missing argument kept", QStringLiteral("a %s b %d"), {"x"}, QStringLiteral("a x b %d")},
        {"text for a number kept", QStringLiteral("%d"), {"x"}, QStringLiteral("%d")},
        {"number for a text", QStringLiteral("%s"), {7}, QStringLiteral("7")},
        {"unknown directive kept", QStringLiteral("%q %s"), {"x"}, QStringLiteral("%q x")},
        {"trailing percent", QStringLiteral("50%"), {}, QStringLiteral("50%")},
        {"int64 minimum",
         QStringLiteral("%d"),
         {static_cast<long long>(INT64_MIN)},
         QStringLiteral("-9223372036854775808")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Apply(c), c.expected);
    }
}

}  // namespace
