/*
 * Checks both directions of the Windows command-line convention: a program and its arguments are
 * joined into one line, and a line is split into the arguments a child process sees. The first
 * test feeds the built line straight into the splitter, so the quoting of one side must suit the
 * other. The second drives the splitter alone with backslashes, doubled quotes and runs of blanks.
 */
#include "win_utils.h"

#include <gtest/gtest.h>

namespace {

struct BuildCase {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string line;
    // Need not equal exe plus args: the split consumes quotes inside an argument and drops an
    // empty one, so the line "k " gives just {"k"}.
    std::vector<std::string> seenByChild;
};

TEST(CommandLine, BuiltTheWindowsWayAndSplitAsTheChildSeesIt) {
    const BuildCase cases[] = {
        {"plain", "/opt/k", {"--upgrade"}, "/opt/k --upgrade", {"/opt/k", "--upgrade"}},
        {"blank in path quoted", "/tmp/a b/k", {}, "\"/tmp/a b/k\"", {"/tmp/a b/k"}},
        {"delete argument carries its own quotes",
         "/data/k",
         {"--delete=\"/tmp/升级 临时/k\""},
         "/data/k --delete=\"/tmp/升级 临时/k\"",
         {"/data/k", "--delete=/tmp/升级 临时/k"}},
        {"argument with blank quoted", "k", {"a b", "c"}, "k \"a b\" c", {"k", "a b", "c"}},
        {"windows path with backslashes",
         "C:\\A B\\k.exe",
         {"--delete=\"C:\\T x\\k.exe\""},
         "\"C:\\A B\\k.exe\" --delete=\"C:\\T x\\k.exe\"",
         {"C:\\A B\\k.exe", "--delete=C:\\T x\\k.exe"}},
        {"empty argument dropped by the split", "k", {""}, "k ", {"k"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = win_utils::BuildCommandLine(c.exe, c.args);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(win_utils::SplitCommandLine(line), c.seenByChild);
    }
}

TEST(CommandLine, SplitRulesOfTheCRuntime) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"(a\\\"b)", {R"(a\"b)"}},
        {R"("a\\" b)", {R"(a\)", "b"}},
        {R"(a\b c)", {R"(a\b)", "c"}},
        {R"("a ""quoted"" b")", {R"(a "quoted" b)"}},
        {"  \t spaced \t out  ", {"spaced", "out"}},
        {"", {}},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(win_utils::SplitCommandLine(line), expected);
    }
}

}  // namespace
