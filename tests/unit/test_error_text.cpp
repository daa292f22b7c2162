// The one wording of an error for the user, whichever handler reports it.
#include "app_error.h"
#include "sqldb_ex.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

struct NotAnException {};

struct ErrorTextCase {
    const char* name;
    std::function<void()> raise;
    QString text;
};

void PrintTo(const ErrorTextCase& c, std::ostream* os) {
    *os << c.name;
}

class ErrorTextOf : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextOf, GivesTheUsersText) {
    const ErrorTextCase& c = GetParam();
    std::exception_ptr error;
    try {
        c.raise();
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(ErrorText(error), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorTextOf,
    ::testing::Values(
        ErrorTextCase{"AppError",
                      [] { throw EAppError(QStringLiteral("下载的文件不完整：a.zip")); },
                      QStringLiteral("下载的文件不完整：a.zip")},
        ErrorTextCase{"DatabaseError",
                      [] { throw EDatabaseError(QStringLiteral("无法连接：主机 “库房”"), 2003); },
                      QStringLiteral("无法连接：主机 “库房”")},
        ErrorTextCase{"StdException", [] { throw std::runtime_error("磁盘已满"); },
                      QStringLiteral("磁盘已满")},
        ErrorTextCase{"Integer", [] { throw 7; }, QStringLiteral("未知错误")},
        ErrorTextCase{"OtherType", [] { throw NotAnException{}; }, QStringLiteral("未知错误")}),
    [](const ::testing::TestParamInfo<ErrorTextCase>& row) { return std::string(row.param.name); });

}  // namespace
