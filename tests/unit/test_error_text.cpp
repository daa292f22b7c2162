// The one wording of an error for the user, whichever handler reports it.
#include "app_error.h"
#include "sqldb_ex.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

// Derives from nothing, so a handler for std::exception cannot catch it; like the thrown int, it
// must end in the text for unknown errors.
struct NotAnException {};

struct ErrorTextCase {
    const char* name;
    // Throws the error itself, so an int and a plain struct fit into the same table as the
    // exception classes.
    std::function<void()> raise;
    QString text;
};

// gtest finds this by the type's namespace when it prints a parameter; without it a failure would
// show the struct as raw bytes.
void PrintTo(const ErrorTextCase& c, std::ostream* os) {
    *os << c.name;
}

class ErrorTextOf : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextOf, GivesTheUsersText) {
    const ErrorTextCase& c = GetParam();
    // Stays null if raise() returns without throwing, and ASSERT_TRUE then stops the row before
    // ErrorText is asked.
    std::exception_ptr error;
    try {
        c.raise();
    } catch (...) {
        // The pointer keeps the exception alive after the handler ends, so its text can be taken
        // outside the catch block.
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
        // A driver's own text comes after the launcher's Chinese words.
        ErrorTextCase{"DatabaseConnectFailed",
                      [] {
                          // The database rows differ in number and text: 2003 expects the
                          // cannot-connect words, 2013 the lost connection, 1205 the busy database
                          // and 18456 the general failure, each followed by the driver's text
                          // unchanged.
                          throw EDatabaseError(
                              QStringLiteral("Server connect failed: Can't connect to server"),
                              2003);
                      },
                      QStringLiteral("无法连接数据库服务器：Server connect failed: Can't "
                                     "connect to server")},
        ErrorTextCase{"DatabaseConnectionLost",
                      [] {
                          throw EDatabaseError(
                              QStringLiteral("Could not start the transaction: Lost connection "
                                             "to server during query"),
                              2013);
                      },
                      QStringLiteral("与数据库服务器的连接中断了，请稍后再试：Could not start the "
                                     "transaction: Lost connection to server during query")},
        ErrorTextCase{
            "DatabaseLockWait",
            [] { throw EDatabaseError(QStringLiteral("Lock wait timeout exceeded"), 1205); },
            QStringLiteral("数据库正忙（等待锁定超时），请稍后再试：Lock wait timeout "
                           "exceeded")},
        ErrorTextCase{
            "DatabaseOther",
            [] { throw EDatabaseError(QStringLiteral("Login failed for user 'wh'."), 18456); },
            QStringLiteral("数据库操作失败：Login failed for user 'wh'.")},
        ErrorTextCase{"StdException", [] { throw std::runtime_error("磁盘已满"); },
                      QStringLiteral("磁盘已满")},
        ErrorTextCase{"Integer", [] { throw 7; }, QStringLiteral("未知错误")},
        ErrorTextCase{"OtherType", [] { throw NotAnException{}; }, QStringLiteral("未知错误")}),
    [](const ::testing::TestParamInfo<ErrorTextCase>& row) { return std::string(row.param.name); });

}  // namespace
