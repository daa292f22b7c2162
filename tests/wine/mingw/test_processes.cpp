// Starting programs: the 200 ms rule and its exit-code text, detached starts in a working
// folder, the elevated second run, and hidden runs whose output is captured.
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

#include <cstdio>

using namespace wine_support;

namespace {

std::string HexOf(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        hex += digits;
    }
    return hex;
}

std::string Comspec() {
    return win_utils::EnvironmentVariable("COMSPEC");
}

// Starts a program that ends at once until LaunchProcess judges it ended within the 200 ms.
// Wine needs some time to start any process, and on a loaded machine a quick program may
// still be starting when the 200 ms are over; such an attempt says nothing about the rule,
// so a case tries up to ten times before it judges. False when every attempt counted as
// started, which a LaunchProcess that ignores the exit never gets past.
bool LaunchEndsEarly(const std::string& exe, const std::vector<std::string>& args,
                     std::string& error) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        error = "left over";
        if (!win_utils::LaunchProcess(exe, args, error)) return true;
        CHECK_EQ(error, std::string());
    }
    return false;
}

}  // namespace

TEST_CASE("LaunchProcess: a program that ends at once has not started, with its exit code") {
    struct Row {
        const char* code;
        const char* expected;
    };
    const Row rows[] = {
        {"0", "错误代码[0x00000000]"},
        {"3", "错误代码[0x00000003]"},
        {"255", "错误代码[0x000000FF]"},
        {"0xC0000005", "错误代码[0xC0000005]"},
    };
    for (const Row& row : rows) {
        TRACE_ROW(std::string("exit ") + row.code);
        std::string error;
        CHECK(LaunchEndsEarly(ExitExe(), {row.code}, error));
        CHECK_EQ(error, std::string(row.expected));
    }
}

TEST_CASE("LaunchProcess: a program that keeps running has started") {
    NamedEvent quit(UniqueName("kestrova-quit"));
    std::string error = "left over";
    CHECK(win_utils::LaunchProcess(ChildExe(), {"wait", quit.name()}, error));
    CHECK_EQ(error, std::string());
    quit.Set();
}

TEST_CASE("LaunchProcess: a missing program gives the system's message and raises nothing") {
    const std::string missing = NewFolder("missing") + "no such program.exe";
    std::string error;
    CHECK(!win_utils::LaunchProcess(missing, {}, error));
    CHECK_EQ(error, SystemText(ERROR_FILE_NOT_FOUND));
    CHECK(!error.empty());
}

TEST_CASE("StartDetached: the program runs in the given working folder") {
    // The warehouse client is started without arguments; the helper then reports its
    // working folder to the file named in its environment.
    const std::string folder = NewFolder("仓库软件 总部");
    const std::string exe = folder + "TORMELI.exe";
    REQUIRE(CopyFileW(W(ChildExe()).c_str(), W(exe).c_str(), FALSE));
    const std::string report = NewFolder("report") + "cwd.txt";
    SetEnvironmentVariableW(L"KESTROVA_CHILD_REPORT", W(report).c_str());
    win_utils::StartDetached(exe, folder);
    SetEnvironmentVariableW(L"KESTROVA_CHILD_REPORT", nullptr);
    REQUIRE(WaitForCompleteFile(report, 30000));
    std::string reported = ReadLines(report).front();
    if (!reported.empty() && reported.back() != '\\') reported += '\\';
    CHECK_EQ(reported, folder);
}

TEST_CASE("StartDetached: a missing program raises SystemError with the system's code") {
    bool thrown = false;
    try {
        win_utils::StartDetached(NewFolder("missing") + "TORMELI.exe", RunFolder());
    } catch (const win_utils::SystemError& e) {
        thrown = true;
        CHECK_EQ(e.code(), static_cast<long>(ERROR_FILE_NOT_FOUND));
    }
    CHECK(thrown);
}

TEST_CASE("RunElevated: a plain failure runs the file a second time with runas") {
    struct Row {
        const char* name;
        const char* code;
        bool expected;
        std::size_t runs;
    };
    const Row rows[] = {
        {"fails both times", "1", false, 2},
        {"succeeds at once", "0", true, 1},
    };
    for (const Row& row : rows) {
        TRACE_ROW(row.name);
        const std::string log = NewFolder("elevated") + "runs.txt";
        const std::string parameters = "append \"" + log + "\" " + row.code + " \"two words\" 仓库";
        CHECK_EQ(win_utils::RunElevated(ChildExe(), parameters), row.expected);
        const std::vector<std::string> lines = ReadLines(log);
        CHECK_EQ(lines.size(), row.runs);
        for (const std::string& line : lines) CHECK_EQ(line, std::string("run|two words|仓库"));
    }
}

TEST_CASE("RunElevated: the control registration batch through COMSPEC") {
    // The way the warehouse installation registers controls: COMSPEC with /C and the
    // batch file's path in double quotes, below a folder with Chinese characters.
    struct Row {
        const char* name;
        const char* exitLine;
        bool expected;
        std::size_t runs;
    };
    const Row rows[] = {
        {"batch that fails", "@exit /b 1\r\n", false, 2},
        {"batch that succeeds", "@exit /b 0\r\n", true, 1},
    };
    const std::string comspec = Comspec();
    REQUIRE(!comspec.empty());
    for (const Row& row : rows) {
        TRACE_ROW(row.name);
        const std::string folder = NewFolder("仓库软件") + "ocx_dll_5\\";
        REQUIRE(win_utils::ForceDirectories(folder));
        const std::string batch = folder + "_regAll.bat";
        WriteBytes(batch, std::string("@echo run>>\"%~dp0runs.txt\"\r\n") + row.exitLine);
        CHECK_EQ(win_utils::RunElevated(comspec, "/C \"" + batch + "\""), row.expected);
        CHECK_EQ(ReadLines(folder + "runs.txt").size(), row.runs);
    }
}

TEST_CASE("RunElevated: a file that cannot be run answers false without a second try") {
    CHECK(!win_utils::RunElevated(NewFolder("missing") + "nothing.exe", ""));
}

TEST_CASE("RunHiddenCapture: standard output is captured byte for byte, standard error is not") {
    // Bytes of the GBK text "物理地址", CR LF, and a byte of zero.
    const std::string bytes =
        std::string("\xCE\xEF\xC0\xED\xB5\xD8\xD6\xB7: 00-11-22-AA-BB-CC\r\n") +
        std::string(1, '\0') + "end";
    std::string output = "left over";
    REQUIRE(win_utils::RunHiddenCapture(ChildExe(), {"print", HexOf(bytes)}, output));
    CHECK_EQ(HexOf(output), HexOf(bytes));
}

TEST_CASE("RunHiddenCapture: a large output is read to its end") {
    std::string output;
    REQUIRE(win_utils::RunHiddenCapture(ChildExe(), {"print-many", "20000"}, output));
    CHECK_EQ(output.size(), static_cast<std::size_t>(20000 * 100));
    CHECK(output.find_first_not_of("x\r\n") == std::string::npos);
}

TEST_CASE("RunHiddenCapture: a missing program answers false") {
    std::string output = "left over";
    CHECK(!win_utils::RunHiddenCapture(NewFolder("missing") + "ipconfig.exe", {"/all"}, output));
    CHECK_EQ(output, std::string());
}

namespace {

// Waits until a watched program has ended (at most a minute).
bool WaitForEnd(std::intptr_t watch) {
    for (int waited = 0; waited < 60000; waited += 20) {
        if (win_utils::ProcessHasEnded(watch)) return true;
        Sleep(20);
    }
    return false;
}

}  // namespace

TEST_CASE("LaunchProcessWatched: the watch sees the end and the exit code, however late") {
    struct Row {
        const char* code;
        std::uint32_t expected;
    };
    const Row rows[] = {{"0", 0u}, {"3", 3u}, {"0xC0000005", 0xC0000005u}};
    for (const Row& row : rows) {
        TRACE_ROW(std::string("exit ") + row.code);
        std::string error = "left over";
        const std::intptr_t watch = win_utils::LaunchProcessWatched(ExitExe(), {row.code}, error);
        REQUIRE(watch != 0);
        CHECK_EQ(error, std::string());
        CHECK(WaitForEnd(watch));
        std::uint32_t code = 12345;
        CHECK(win_utils::WatchedExitCode(watch, code));
        CHECK_EQ(code, row.expected);
        win_utils::ReleaseProcessWatch(watch);
    }
}

TEST_CASE("LaunchProcessWatched: a running program has no exit code until it ends") {
    NamedEvent quit(UniqueName("kestrova-quit"));
    std::string error = "left over";
    const std::intptr_t watch =
        win_utils::LaunchProcessWatched(ChildExe(), {"wait", quit.name()}, error);
    REQUIRE(watch != 0);
    CHECK_EQ(error, std::string());
    Sleep(300);
    std::uint32_t code = 12345;
    CHECK(!win_utils::ProcessHasEnded(watch));
    CHECK(!win_utils::WatchedExitCode(watch, code));
    CHECK_EQ(code, 12345u);
    quit.Set();
    CHECK(WaitForEnd(watch));
    CHECK(win_utils::WatchedExitCode(watch, code));
    CHECK_EQ(code, 0u);
    win_utils::ReleaseProcessWatch(watch);
}

TEST_CASE("LaunchProcessWatched: the arguments arrive as with LaunchProcess") {
    // The hand-off's --delete= argument with a quoted path holding a blank and Chinese text.
    const std::string report = NewFolder("watched argv") + "argv.txt";
    const std::string temporaryCopy = NewFolder("升级 临时") + "kestrova.exe";
    const std::string deleteArgument = "--delete=\"" + temporaryCopy + "\"";
    std::string error;
    const std::intptr_t watch =
        win_utils::LaunchProcessWatched(ChildExe(), {"argv", report, deleteArgument}, error);
    REQUIRE(watch != 0);
    REQUIRE(WaitForCompleteFile(report, 30000));
    const std::vector<std::string> lines = ReadLines(report);
    REQUIRE(lines.size() == 2u);
    CHECK_EQ(lines[0], "--delete=" + temporaryCopy);
    CHECK(WaitForEnd(watch));
    win_utils::ReleaseProcessWatch(watch);
}

TEST_CASE("LaunchProcessWatched: a missing program gives no watch and the system's message") {
    std::string error;
    CHECK_EQ(win_utils::LaunchProcessWatched(NewFolder("missing") + "kestrova.exe", {}, error),
             std::intptr_t(0));
    CHECK_EQ(error, SystemText(ERROR_FILE_NOT_FOUND));
}
