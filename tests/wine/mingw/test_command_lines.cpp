// Command lines: what BuildCommandLine writes, and whether SplitCommandLine reads a line
// the way the C runtime of a real Windows program does.
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

using namespace wine_support;

namespace {

// Checks win_utils in both directions: arguments joined into one Windows command line, and such a
// line taken apart again. Build rows compare the joined line with literal text. Split rows pass
// the same tail to SplitCommandLine and to a started child program, and both must give the same
// list, so an expectation that is wrong about Windows fails too. A round trip joins the two
// functions, and the last case sends arguments through LaunchProcess to a copied child. The child
// writes its argv to a report whose closing line is popped before the lists are compared.
struct BuildRow {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    std::string expected;
};

// The tail is what follows the program and the report path on the child's line, so expected holds
// no program name.
struct SplitRow {
    const char* name;
    std::string tail;
    std::vector<std::string> expected;
};

const std::vector<SplitRow>& SplitRows() {
    // In the even row the text is a\\"b c" d: two backslashes give one and the quote opens a
    // quoted part, so the blank is kept. In the odd row three backslashes give one backslash and a
    // literal quote, nothing opens, and the line splits at the blank.
    static const std::vector<SplitRow> rows = {
        {"plain words", "a b c", {"a", "b", "c"}},
        {"quotes group blanks", "\"a b\" c", {"a b", "c"}},
        {"quotes in the middle of a word", "a\"b c\"d e", {"ab cd", "e"}},
        {"doubled quote inside quotes", "\"a\"\"b\" c", {"a\"b", "c"}},
        {"doubled quote keeps the quoted part open", "\"a\"\"b c\" d", {"a\"b c", "d"}},
        {"even backslashes before a quote", "a\\\\\"b c\" d", {"a\\b c", "d"}},
        {"odd backslashes before a quote", "a\\\\\\\"b c", {"a\\\"b", "c"}},
        {"backslashes elsewhere are literal", "a\\\\b \"c\\\\\" d", {"a\\\\b", "c\\", "d"}},
        {"four quotes", "\"\"\"\"", {"\""}},
        {"empty quoted argument", "\"\" x", {"", "x"}},
        {"option carrying its own quotes",
         "--delete=\"C:\\p q\\x.exe\"",
         {"--delete=C:\\p q\\x.exe"}},
        {"Chinese text", "\"仓库 软件\" 管理", {"仓库 软件", "管理"}},
        {"blanks and tabs around", "  a\tb  ", {"a", "b"}},
        {"unterminated quote", "\"open end", {"open end"}},
        {"UNC path",
         "\\\\server\\share\\x.exe \"C:\\dir\\\\\"",
         {"\\\\server\\share\\x.exe", "C:\\dir\\"}},
    };
    return rows;
}

}  // namespace

// A part is quoted when it holds a blank and no quote; nothing is escaped. An argument that
// already holds quotes must therefore carry its complete quoting itself, as the --delete row does.
TEST_CASE("command line: BuildCommandLine quotes parts with a blank and no quote") {
    // Two rows pin down arguments that do not survive a round trip: an empty one leaves just a
    // second blank, and a tab stays unquoted although SplitCommandLine separates at tabs.
    const std::vector<BuildRow> rows = {
        {"exe with a blank", "C:\\Program Files\\x.exe", {}, "\"C:\\Program Files\\x.exe\""},
        {"plain arguments", "C:\\x.exe", {"a", "b"}, "C:\\x.exe a b"},
        {"argument with a blank", "C:\\x.exe", {"b c"}, "C:\\x.exe \"b c\""},
        {"argument with its own quotes",
         "C:\\x.exe",
         {"--delete=\"C:\\p q\\x.exe\""},
         "C:\\x.exe --delete=\"C:\\p q\\x.exe\""},
        {"quote and blank stays as it is", "C:\\x.exe", {"d\"e f"}, "C:\\x.exe d\"e f"},
        {"empty argument is written as nothing", "C:\\x.exe", {"", "z"}, "C:\\x.exe  z"},
        {"a tab is not a blank", "C:\\x.exe", {"a\tb"}, "C:\\x.exe a\tb"},
        {"Chinese with a blank",
         "C:\\仓库 软件\\TORMELI.exe",
         {"管理 员"},
         "\"C:\\仓库 软件\\TORMELI.exe\" \"管理 员\""},
    };
    for (const BuildRow& row : rows) {
        TRACE_ROW(row.name);
        CHECK_EQ(win_utils::BuildCommandLine(row.exe, row.args), row.expected);
    }
}

TEST_CASE("command line: SplitCommandLine gives the arguments the C runtime gives a program") {
    const std::string folder = NewFolder("split");
    int index = 0;
    for (const SplitRow& row : SplitRows()) {
        TRACE_ROW(row.name + std::string(": ") + row.tail);
        CHECK_EQ(win_utils::SplitCommandLine(row.tail), row.expected);

        // The real thing: a program started with this tail reports its argv.
        const std::string report = folder + "argv" + std::to_string(++index) + ".txt";
        // The tail is appended raw, so its own quoting reaches the child unchanged.
        const std::string line = "\"" + ChildExe() + "\" argv \"" + report + "\" " + row.tail;
        REQUIRE(RunAndWait(line) == 0);
        std::vector<std::string> received = ReadLines(report);
        // The END line shows that the child wrote its whole report; without it a cut-off list
        // could pass for a wrong split.
        REQUIRE(!received.empty() && received.back() == "END");
        received.pop_back();
        CHECK_EQ(received, row.expected);
    }
}

TEST_CASE("command line: SplitCommandLine reads back what BuildCommandLine wrote") {
    const std::vector<std::string> args = {"plain", "two words", "仓库 软件",
                                           "C:\\dir with blank\\file.txt"};
    const std::vector<std::string> split =
        win_utils::SplitCommandLine(win_utils::BuildCommandLine("C:\\Program Files\\x.exe", args));
    // The program comes back as the first item, without the quotes its blank made necessary.
    std::vector<std::string> expected = {"C:\\Program Files\\x.exe"};
    expected.insert(expected.end(), args.begin(), args.end());
    CHECK_EQ(split, expected);
}

TEST_CASE("command line: LaunchProcess hands the arguments to the program as Windows splits them") {
    // A program path with a blank and Chinese characters, as under the per-user data folder.
    const std::string folder = NewFolder("程序 目录");
    const std::string exe = folder + "wine child.exe";
    REQUIRE(CopyFileW(W(ChildExe()).c_str(), W(exe).c_str(), FALSE));
    const std::string report = folder + "argv.txt";

    std::string error;
    win_utils::LaunchProcess(
        exe, {"argv", report, "a b", "c", "仓库 软件", "--delete=\"C:\\p q\\x.exe\""}, error);
    REQUIRE(WaitForCompleteFile(report, 30000));
    std::vector<std::string> received = ReadLines(report);
    // Drops the closing line, which is not an argument.
    received.pop_back();
    const std::vector<std::string> expected = {"a b", "c", "仓库 软件", "--delete=C:\\p q\\x.exe"};
    CHECK_EQ(received, expected);
}
