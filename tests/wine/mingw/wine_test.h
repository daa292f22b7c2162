// A small test harness for the Wine suite. GoogleTest is not packaged for mingw-w64 in
// Debian, so the suite carries its own: named cases registered at static initialisation,
// checks that record a failure and go on, REQUIRE that ends the case, and a closing line
// "N passed, M failed".
#pragma once

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace wine_test {

struct Case {
    std::string name;
    std::function<void()> body;
};

std::vector<Case>& Registry();

struct Registrar {
    Registrar(const char* name, std::function<void()> body) {
        Registry().push_back(Case{name, std::move(body)});
    }
};

// Records a failed check of the running case.
void Fail(const char* file, int line, const std::string& message);

// Thrown by REQUIRE to end the running case after its failure was recorded.
struct CaseAborted {};

// Context lines printed with every failure inside their scope (for rows of a table).
class Trace {
public:
    explicit Trace(std::string text);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;
};

template <typename T>
std::string Show(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

inline std::string Show(const std::string& value) {
    return "\"" + value + "\"";
}

inline std::string Show(const char* value) {
    return Show(std::string(value ? value : "(null)"));
}

inline std::string Show(bool value) {
    return value ? "true" : "false";
}

std::string Show(const std::vector<std::string>& values);

}  // namespace wine_test

#define WT_CONCAT_INNER(a, b) a##b
#define WT_CONCAT(a, b) WT_CONCAT_INNER(a, b)

#define TEST_CASE(name)                                               \
    static void WT_CONCAT(wt_case_, __LINE__)();                      \
    static ::wine_test::Registrar WT_CONCAT(wt_registrar_, __LINE__)( \
        name, &WT_CONCAT(wt_case_, __LINE__));                        \
    static void WT_CONCAT(wt_case_, __LINE__)()

#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) ::wine_test::Fail(__FILE__, __LINE__, "CHECK(" #condition ")"); \
    } while (0)

#define CHECK_EQ(actual, expected)                                           \
    do {                                                                     \
        const auto& wt_a = (actual);                                         \
        const auto& wt_e = (expected);                                       \
        if (!(wt_a == wt_e))                                                 \
            ::wine_test::Fail(__FILE__, __LINE__,                            \
                              "CHECK_EQ(" #actual ", " #expected "): got " + \
                                  ::wine_test::Show(wt_a) + ", expected " +  \
                                  ::wine_test::Show(wt_e));                  \
    } while (0)

#define REQUIRE(condition)                                                    \
    do {                                                                      \
        if (!(condition)) {                                                   \
            ::wine_test::Fail(__FILE__, __LINE__, "REQUIRE(" #condition ")"); \
            throw ::wine_test::CaseAborted{};                                 \
        }                                                                     \
    } while (0)

#define TRACE_ROW(text) ::wine_test::Trace WT_CONCAT(wt_trace_, __LINE__)(text)
