// Batch files through the command interpreter: the exit code, and the command the control
// registration hands to RunElevated, in folders whose names hold "&", "(" and ")".
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

using namespace wine_support;

namespace {

// A folder below the run folder with the given name, holding a batch file that logs each
// run beside itself and ends with the exit code given.
std::string MakeBatch(const std::string& folderName, const char* exitCode) {
    const std::string folder = NewFolder(folderName) + "ocx_dll_5\\";
    if (!win_utils::ForceDirectories(folder)) return std::string();
    const std::string batch = folder + "_regAll.bat";
    WriteBytes(batch, std::string("@echo run>>\"%~dp0runs.txt\"\r\n@exit /b ") + exitCode + "\r\n");
    return batch;
}

}  // namespace

TEST_CASE("RunBatchFile: the exit code, also in folders with & ( ) and blanks") {
    struct Row {
        const char* folder;
        const char* code;
        int expected;
    };
    const Row rows[] = {
        {"plain", "0", 0},
        {"R&D (总部) 仓库软件", "0", 0},
        {"a&b", "3", 3},
        {"x (y)", "7", 7},
    };
    for (const Row& row : rows) {
        TRACE_ROW(row.folder);
        const std::string batch = MakeBatch(row.folder, row.code);
        REQUIRE(!batch.empty());
        CHECK_EQ(win_utils::RunBatchFile(batch), row.expected);
        CHECK_EQ(ReadLines(batch.substr(0, batch.rfind('\\') + 1) + "runs.txt").size(),
                 static_cast<std::size_t>(1));
    }
}

TEST_CASE("RunBatchFile: a missing batch file does not end with 0") {
    CHECK(win_utils::RunBatchFile(NewFolder("missing") + "_regAll.bat") != 0);
}

TEST_CASE("BatchFileCommand: COMSPEC and /C with the quoted path quoted once more") {
    const std::string batch = "C:\\Users\\R&D (x)\\_regAll.bat";
    std::string program;
    std::string parameters;
    win_utils::BatchFileCommand(batch, program, parameters);
    CHECK_EQ(program, win_utils::EnvironmentVariable("COMSPEC"));
    wchar_t system[MAX_PATH] = {};
    REQUIRE(GetSystemDirectoryW(system, MAX_PATH) > 0);
    CHECK_EQ(parameters, "/C \"\"" + U(system) + "\\chcp.com\" 936 >NUL & \"" + batch + "\"\"");
}

TEST_CASE("BatchFileCommand through RunElevated: a second run only after a failure") {
    struct Row {
        const char* folder;
        const char* code;
        bool expected;
        std::size_t runs;
    };
    const Row rows[] = {
        {"R&D (a)", "0", true, 1},
        {"R&D (b)", "1", false, 2},
    };
    for (const Row& row : rows) {
        TRACE_ROW(std::string(row.folder) + " exit " + row.code);
        const std::string batch = MakeBatch(row.folder, row.code);
        REQUIRE(!batch.empty());
        std::string program;
        std::string parameters;
        win_utils::BatchFileCommand(batch, program, parameters);
        CHECK_EQ(win_utils::RunElevated(program, parameters), row.expected);
        CHECK_EQ(ReadLines(batch.substr(0, batch.rfind('\\') + 1) + "runs.txt").size(), row.runs);
    }
}

TEST_CASE("SystemErrorText: the system's text for the last error of a failed call") {
    const std::string missing = NewFolder("gone") + "no\\such\\file.txt";
    CHECK(!win_utils::CopyFileWithWait(missing, NewFolder("target") + "file.txt", 0));
    const long code = win_utils::LastSystemErrorCode();
    CHECK(code != 0);
    CHECK_EQ(win_utils::SystemErrorText(code), SystemText(static_cast<DWORD>(code)));
    CHECK_EQ(win_utils::SystemErrorText(ERROR_ACCESS_DENIED), SystemText(ERROR_ACCESS_DENIED));
    CHECK(!win_utils::SystemErrorText(ERROR_ACCESS_DENIED).empty());
}

TEST_CASE("RunElevatedIn: both runs in the batch file's own folder") {
    // An elevated command interpreter starts in the system folder unless told otherwise:
    // a batch with relative names would register nothing there and still end with 0.
    const std::string folder = NewFolder("R&D (总部) 仓库软件") + "ocx_dll_5\\";
    REQUIRE(win_utils::ForceDirectories(folder));
    const std::string batch = folder + "_regAll.bat";
    WriteBytes(batch, "@cd>>where.txt\r\n@exit /b 1\r\n");
    std::string program;
    std::string parameters;
    win_utils::BatchFileCommand(batch, program, parameters);
    CHECK(win_utils::RunElevatedIn(program, parameters, folder) == win_utils::ElevatedRun::Failed);
    const std::vector<std::string> lines = ReadLines(folder + "where.txt");
    CHECK_EQ(lines.size(), static_cast<std::size_t>(2));
    // Written in the console's code page, 936 for the warehouse's batch files.
    for (const std::string& line : lines) CHECK_EQ(win_utils::GbkToUtf8(line) + "\\", folder);
}
