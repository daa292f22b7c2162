// Files: copying onto a target that may be locked, the small file-system helpers, all with
// Chinese paths, and the reason left after each of them failed.
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace wine_support;

namespace {

// Runs the copy, replace, delete and folder helpers of win_utils on real files and compares the
// result, the bytes, the times, the attributes, the folder's contents and the last error.
// Obstacles are real ones: handles opened without sharing, read-only attributes, a small disk, a
// child process that holds a file. Where a lock has to go away during a call, a second thread
// closes it and is joined before results are compared. A lock that outlasts the call is closed
// before the contents are read, since it would keep the test out as well.
FILETIME LastWriteTime(const std::string& path) {
    // Zeroed first, so a path that cannot be queried gives a time of zero instead of undefined
    // bytes.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(W(path).c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

// Takes the time as UTC, because SystemTimeToFileTime does no time zone conversion.
bool SetLastWriteTime(const std::string& path, const SYSTEMTIME& when) {
    FILETIME time{};
    SystemTimeToFileTime(&when, &time);
    // The right to write attributes is enough for SetFileTime; the file's data is not opened for
    // writing.
    HANDLE file = CreateFileW(W(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // The two null pointers leave the creation and the last access time as they are.
    const bool ok = SetFileTime(file, nullptr, nullptr, &time) != FALSE;
    CloseHandle(file);
    return ok;
}

// Exact equality in units of 100 nanoseconds, with no tolerance for rounding.
bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Opened without any sharing, the way a running program holds its own executable.
HANDLE LockExclusively(const std::string& path) {
    // Share mode 0 works both ways: while the handle is open, other attempts to open the file for
    // reading, writing or deleting fail, and this call itself fails when somebody already has the
    // file open. Callers therefore check for INVALID_HANDLE_VALUE, and they own the handle.
    return CreateFileW(W(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TEST_CASE("CopyFileWithWait: creates the target folders, overwrites, keeps the modification time") {
    const std::string folder = NewFolder("copy");
    const std::string source = folder + "仓库软件.zip";
    WriteBytes(source, "new contents \xE4\xBB\x93");
    // The third member of SYSTEMTIME is the day of the week, which SystemTimeToFileTime ignores;
    // the day of the month is the fourth, here 2.
    const SYSTEMTIME when = {2020, 1, 3, 2, 3, 4, 6, 0};  // 2020-01-02 03:04:06 UTC
    REQUIRE(SetLastWriteTime(source, when));

    // Three folder levels are missing here, so the copy has to create the whole chain and not just
    // the last folder.
    const std::string target = folder + "数据\\多 层\\目标\\仓库软件.zip";
    CHECK(win_utils::CopyFileWithWait(source, target, 0));
    CHECK_EQ(ReadBytes(target), ReadBytes(source));
    CHECK(SameTime(LastWriteTime(target), LastWriteTime(source)));

    // The old text has 46 bytes and the new one 16, so a copy that wrote over the start without
    // cutting the file would leave a visible rest.
    WriteBytes(target, "an older and longer file that must be replaced");
    CHECK(win_utils::CopyFileWithWait(source, target, 0));
    CHECK_EQ(ReadBytes(target), ReadBytes(source));
}

TEST_CASE("CopyFileWithWait: a locked target fails with limit 0 and copies once released") {
    const std::string folder = NewFolder("locked");
    const std::string source = folder + "Kestrova.exe";
    const std::string target = folder + "installed\\Kestrova.exe";
    WriteBytes(source, "the new launcher");
    REQUIRE(win_utils::ForceDirectories(folder + "installed"));
    WriteBytes(target, "the running launcher");

    HANDLE lock = LockExclusively(target);
    REQUIRE(lock != INVALID_HANDLE_VALUE);
    CHECK(!win_utils::CopyFileWithWait(source, target, 0));
    // Has to come before ReadBytes: the lock shares nothing, not even with other handles of the
    // same process.
    CloseHandle(lock);
    CHECK_EQ(ReadBytes(target), std::string("the running launcher"));

    CHECK(win_utils::CopyFileWithWait(source, target, 0));
    CHECK_EQ(ReadBytes(target), std::string("the new launcher"));
}

TEST_CASE("CopyFileWithWait: keeps trying while the target is locked and succeeds after release") {
    const std::string folder = NewFolder("retry");
    const std::string source = folder + "new.bin";
    const std::string target = folder + "old.bin";
    WriteBytes(source, "fresh");
    WriteBytes(target, "stale");
    HANDLE lock = LockExclusively(target);
    REQUIRE(lock != INVALID_HANDLE_VALUE);

    // The lock goes away while CopyFileWithWait waits; the generous limit only bounds the
    // case where retrying is broken.
    HANDLE releaser = CreateThread(
        nullptr, 0,
        [](void* handle) -> DWORD {
            // The lock ends about 300 ms after the thread starts, far inside the limit of 30000
            // ms. From CreateThread on, the handle belongs to this thread, and the test must not
            // close it a second time.
            Sleep(300);
            CloseHandle(static_cast<HANDLE>(handle));
            return 0;
        },
        lock, 0, nullptr);
    REQUIRE(releaser != nullptr);
    const bool copied = win_utils::CopyFileWithWait(source, target, 30000);
    // Joined before the target is read, so that the lock is gone even when the copy gave up early.
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    CHECK(copied);
    CHECK_EQ(ReadBytes(target), std::string("fresh"));
}

namespace {

// The names in a folder, "." and ".." left out, in the order the system lists them.
std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    // The pattern is appended directly, so the folder has to end with a backslash.
    HANDLE find = FindFirstFileW(W(folder + "*").c_str(), &found);
    // A folder that cannot be listed gives the same empty list as an empty one.
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(U(name));
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

// CompletedOpen: the completed file is still open by its writer without shared delete, as a
// QTemporaryFile keeps its handle after close() until it is destroyed; Windows moves no such
// file (only the completed-file rows).
enum class Obstacle { None, TargetLocked, DiskFull, CompletedOpen };
// Replaced means the call returns true and the target holds the new bytes. Kept means it returns
// false and the target is as it was, which includes still being absent. NotRun skips that way for
// the row.
enum class Outcome { Replaced, Kept, NotRun };

// One row serves up to two runs, one for each way a new file arrives, with an expected outcome for
// each of them.
struct ReplaceRow {
    const char* name;
    bool targetBefore;
    Obstacle obstacle;
    int releaseAfterMs;  // the lock goes away while the operation waits; -1: never
    std::uint32_t limitMs;
    Outcome copy;     // CopyFileWithWait(source, target)
    Outcome replace;  // ReplaceFileWithWait(completed file beside target, target)
};

// Handed to the releasing thread by address from the test's stack, so the thread has to be joined
// before the object goes out of scope.
struct Release {
    HANDLE lock;
    int afterMs;
};

}  // namespace

// The one way a new file takes the target's place, copied or downloaded complete: the target
// is the old file or the whole new one, and no temporary file stays in its folder. A full
// disk needs the small file system that run-wine-tests.sh mounts where it may
// (KESTROVA_WINE_SMALL_FOLDER); without it those rows are left out.
TEST_CASE("ReplaceFileWithWait: the target is the old file or the new one, nothing left behind") {
    // Copying has no completed file that a writer could hold open, so the CompletedOpen rows run
    // the replacement alone. The DiskFull rows run the copy alone, because a completed file would
    // first have to fit on the small disk itself.
    const ReplaceRow rows[] = {
        {"target missing", false, Obstacle::None, -1, 0, Outcome::Replaced, Outcome::Replaced},
        {"target present", true, Obstacle::None, -1, 0, Outcome::Replaced, Outcome::Replaced},
        {"target locked, limit 0", true, Obstacle::TargetLocked, -1, 0, Outcome::Kept,
         Outcome::Kept},
        {"target locked for the whole limit", true, Obstacle::TargetLocked, -1, 200, Outcome::Kept,
         Outcome::Kept},
        {"target released while waiting", true, Obstacle::TargetLocked, 300, 30000,
         Outcome::Replaced, Outcome::Replaced},
        {"completed file still open by its writer, limit 0", true, Obstacle::CompletedOpen, -1, 0,
         Outcome::NotRun, Outcome::Kept},
        {"completed file closed by its writer while waiting", true, Obstacle::CompletedOpen, 300,
         30000, Outcome::NotRun, Outcome::Replaced},
        {"disk full part-way, target present", true, Obstacle::DiskFull, -1, 0, Outcome::Kept,
         Outcome::NotRun},
        {"disk full part-way, target missing", false, Obstacle::DiskFull, -1, 0, Outcome::Kept,
         Outcome::NotRun},
    };
    const std::string small = win_utils::EnvironmentVariable("KESTROVA_WINE_SMALL_FOLDER");
    const std::string oldBytes = "the installed launcher, which must survive a failed replacement";
    // 3 MiB of a repeating alphabet. As 26 does not divide the usual block sizes, a misplaced
    // block shows: 4096 % 26 is 14, so the second block of 4096 bytes starts with 'o' and not with
    // 'a'.
    std::string newBytes(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < newBytes.size(); ++i) newBytes[i] = static_cast<char>('a' + i % 26);
    const SYSTEMTIME when = {2022, 5, 5, 6, 7, 8, 10, 0};

    int serial = 0;
    for (const ReplaceRow& row : rows) {
        for (const bool viaCopy : {true, false}) {
            // The same row can expect different things of the two ways, so the outcome is chosen
            // before anything is set up.
            const Outcome expected = viaCopy ? row.copy : row.replace;
            if (expected == Outcome::NotRun) continue;
            TRACE_ROW(std::string(row.name) + (viaCopy ? " (copy)" : " (completed file)"));
            if (row.obstacle == Obstacle::DiskFull && small.empty()) {
                std::printf("  left out: %s (no small file system here)\n", row.name);
                continue;
            }
            // The source lies in the normal run folder for the full-disk rows too; just the
            // target's side runs out of room.
            const std::string source = NewFolder("replace source") + "新 版本.exe";
            WriteBytes(source, newBytes);
            REQUIRE(SetLastWriteTime(source, when));
            // On the small disk the test makes its own folder names, row1 and then row2, since
            // NewFolder creates folders in the run folder.
            const std::string folder = row.obstacle == Obstacle::DiskFull
                                           ? small + "\\row" + std::to_string(++serial) + "\\"
                                           : NewFolder("安装 目录");
            REQUIRE(win_utils::ForceDirectories(folder));
            const std::string target = folder + "Kestrova.exe";
            if (row.targetBefore) WriteBytes(target, oldBytes);
            // Beside the target and so on the same volume, where a move needs no copying of bytes.
            const std::string completed = folder + "Kestrova.exe.download";
            // Created just for the replacement run; in a copy run a file of this name would count
            // as a leftover.
            if (!viaCopy) {
                WriteBytes(completed, newBytes);
                REQUIRE(SetLastWriteTime(completed, when));
            }

            HANDLE lock = INVALID_HANDLE_VALUE;
            if (row.obstacle == Obstacle::TargetLocked) {
                lock = LockExclusively(target);
                REQUIRE(lock != INVALID_HANDLE_VALUE);
            } else if (row.obstacle == Obstacle::CompletedOpen) {
                // Sharing reads and writes but not deletion lets others open the file, while
                // moving or deleting it is refused as long as this handle lives.
                lock = CreateFileW(W(completed).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
                REQUIRE(lock != INVALID_HANDLE_VALUE);
            }
            Release release{lock, row.releaseAfterMs};
            HANDLE releaser = nullptr;
            // Exactly one side closes the lock: this thread when a release time is set, or the
            // test after the call when it is -1. With -1 the obstacle therefore lasts for the
            // whole call.
            if (row.releaseAfterMs >= 0) {
                releaser = CreateThread(
                    nullptr, 0,
                    [](void* param) -> DWORD {
                        const auto* r = static_cast<Release*>(param);
                        Sleep(static_cast<DWORD>(r->afterMs));
                        CloseHandle(r->lock);
                        return 0;
                    },
                    &release, 0, nullptr);
                REQUIRE(releaser != nullptr);
            }
            const bool ok = viaCopy
                                ? win_utils::CopyFileWithWait(source, target, row.limitMs)
                                : win_utils::ReplaceFileWithWait(completed, target, row.limitMs);
            // The join comes before the checks, because a handle still open would disturb reading
            // the target and listing the folder.
            if (releaser) {
                WaitForSingleObject(releaser, INFINITE);
                CloseHandle(releaser);
            } else if (lock != INVALID_HANDLE_VALUE) {
                CloseHandle(lock);
            }

            CHECK_EQ(ok, expected == Outcome::Replaced);
            if (ok) {
                CHECK(ReadBytes(target) == newBytes);
                // Holds for both ways, as the completed file was given the same time as the
                // source.
                CHECK(SameTime(LastWriteTime(target), LastWriteTime(source)));
            } else if (row.targetBefore) {
                CHECK_EQ(ReadBytes(target), oldBytes);
            } else {
                CHECK(!win_utils::FileExists(target));
            }
            // The folder must hold exactly these names. After a full disk with no earlier target
            // the list is empty. After a locked target it is Kestrova.exe alone, so a failed
            // replacement is expected to remove the completed file as well.
            const bool targetThere = ok || row.targetBefore;
            std::vector<std::string> left;
            if (targetThere) left.push_back("Kestrova.exe");
            // A completed file its writer never let go of cannot even be removed: the caller
            // must close it before it hands it over.
            const bool neverLetGo =
                row.obstacle == Obstacle::CompletedOpen && row.releaseAfterMs < 0;
            // Appended second, which keeps the list in the sorted order that the entries get
            // below.
            if (neverLetGo) left.push_back("Kestrova.exe.download");
            std::vector<std::string> entries = FolderEntries(folder);
            std::sort(entries.begin(), entries.end());
            CHECK_EQ(entries, left);
            // Possible now, because the lock on the completed file was closed after the call.
            if (neverLetGo) DeleteFileW(W(completed).c_str());
            // The small disk is used by more than one row, so each such row gives its space back;
            // RemoveDirectoryW works only on an empty folder.
            if (row.obstacle == Obstacle::DiskFull) {
                DeleteFileW(W(target).c_str());
                RemoveDirectoryW(W(folder).c_str());
            }
        }
    }
}

TEST_CASE("CopyFileWithWait: a missing source fails and creates no target") {
    const std::string folder = NewFolder("nosource");
    CHECK(!win_utils::CopyFileWithWait(folder + "absent.bin", folder + "target.bin", 0));
    CHECK(!win_utils::FileExists(folder + "target.bin"));
}

TEST_CASE("file helpers: exists, force folders, delete") {
    const std::string root = NewFolder("helpers");
    // Mixes both separators; the lookup with backslashes below must find the same folder.
    const std::string nested = root + "一/二 三/four";
    CHECK(!win_utils::DirectoryExists(nested));
    CHECK(win_utils::ForceDirectories(nested));
    CHECK(win_utils::DirectoryExists(root + "一\\二 三\\four"));
    CHECK(win_utils::ForceDirectories(nested + "\\"));  // already there

    const std::string file = root + "一\\文件.txt";
    WriteBytes(file, "x");
    CHECK(win_utils::FileExists(file));
    CHECK(!win_utils::DirectoryExists(file));
    // A folder does not count as a file, just as the file above does not count as a folder.
    CHECK(!win_utils::FileExists(root + "一"));
    CHECK(win_utils::DeleteFileUtf8(file));
    CHECK(!win_utils::FileExists(file));
    // The second call finds nothing to delete and has to report that as a failure.
    CHECK(!win_utils::DeleteFileUtf8(file));

    // A folder below an existing file cannot be made.
    WriteBytes(root + "plain", "x");
    CHECK(!win_utils::ForceDirectories(root + "plain\\below"));
}

namespace {

// The function gets a freshly filled folder, returns the helper's own result and must leave the
// last error as the helper left it.
struct ReasonRow {
    const char* name;
    std::function<bool(const std::string& folder)> run;
    std::vector<DWORD> codes;  // the reasons the system may give
};

// Joins the system's texts for a failure message: one code gives its text alone, two give the
// first, " or " and the second.
std::string ShowCodes(const std::vector<DWORD>& codes) {
    std::string text;
    for (const DWORD code : codes) text += (text.empty() ? "" : " or ") + SystemText(code);
    return text;
}

}  // namespace

// After a failed copy, replacement, INI write or folder check the last error is the code of
// the call that failed, whatever the clean-up after it did (removing the temporary copy,
// closing handles, the retries' sleep), and its text names that reason. Each row starts with
// an unrelated last error, so a code left from nothing shows.
TEST_CASE("LastSystemErrorCode: the reason of the call that failed, after its clean-up") {
    // Builds the function for a row. The capture by value matters: the returned lambda runs later,
    // when the parameters of this one are gone, while the string literals they point to still
    // exist.
    const auto copy = [](const char* from, const char* to, std::uint32_t limitMs = 0) {
        return [=](const std::string& folder) {
            return win_utils::CopyFileWithWait(folder + from, folder + to, limitMs);
        };
    };
    const auto replace = [](const char* from, const char* to, std::uint32_t limitMs = 0) {
        return [=](const std::string& folder) {
            return win_utils::ReplaceFileWithWait(folder + from, folder + to, limitMs);
        };
    };
    const ReasonRow rows[] = {
        {"copy: the source is missing",
         copy("missing.exe", "target\\Kestrova.exe"),
         {ERROR_FILE_NOT_FOUND}},
        {"copy: the source is held without sharing",
         [](const std::string& folder) {
             // Closing the handle could change the last error, so the code is saved before
             // CloseHandle and set again after it. The limit of 200 ms also takes the copy through
             // its waiting before it fails.
             HANDLE held = LockExclusively(folder + "Kestrova.exe");
             const bool ok =
                 win_utils::CopyFileWithWait(folder + "Kestrova.exe", folder + "copy.exe", 200);
             const DWORD code = GetLastError();
             CloseHandle(held);
             SetLastError(code);
             return ok;
         },
         {ERROR_SHARING_VIOLATION}},
        {"copy: a file onto itself",
         copy("Kestrova.exe", ".\\Kestrova.exe"),
         {ERROR_INVALID_PARAMETER}},
        {"copy: a file where the target's folder should be",
         copy("Kestrova.exe", "plain file\\Kestrova.exe"),
         {ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS, ERROR_DIRECTORY}},
        {"copy: onto a folder, after retrying",
         copy("Kestrova.exe", "目录", 200),
         {ERROR_ACCESS_DENIED}},
        {"replace: the completed file is missing",
         replace("gone.download", "Kestrova.exe"),
         {ERROR_FILE_NOT_FOUND}},
        {"replace: onto a target held without sharing",
         [](const std::string& folder) {
             // The same saving and restoring of the code as for the held source, this time with
             // the lock on the target.
             HANDLE held = LockExclusively(folder + "held.exe");
             const bool ok = win_utils::ReplaceFileWithWait(folder + "Kestrova.exe.download",
                                                            folder + "held.exe", 0);
             const DWORD code = GetLastError();
             CloseHandle(held);
             SetLastError(code);
             return ok;
         },
         {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}},
        {"INI: the file's folder is missing",
         [](const std::string& folder) {
             return win_utils::WriteIniString(folder + "no folder\\WH.WJ", "Setup", "DataBase",
                                              "QVX_WH_ZB");
         },
         {ERROR_PATH_NOT_FOUND}},
        {"EnsureFolder: below a file",
         [](const std::string& folder) {
             return win_utils::EnsureFolder(folder + "plain file\\桌面");
         },
         {ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY}},
        {"EnsureFolder: a file in its place",
         [](const std::string& folder) { return win_utils::EnsureFolder(folder + "plain file"); },
         {ERROR_ALREADY_EXISTS, ERROR_FILE_EXISTS}},
    };
    const std::string program(200000, 'k');
    for (const ReasonRow& row : rows) {
        TRACE_ROW(row.name);
        // A new folder for each row, because a replacement may use up the completed file even when
        // it fails.
        const std::string folder = NewFolder("原因");
        WriteBytes(folder + "Kestrova.exe", program);
        WriteBytes(folder + "Kestrova.exe.download", program);
        WriteBytes(folder + "plain file", "not a folder");
        WriteBytes(folder + "held.exe", "the installed launcher");
        REQUIRE(CreateDirectoryW(W(folder + "目录").c_str(), nullptr));
        // With a file inside, the folder cannot be removed by RemoveDirectoryW to make room for
        // the copy; the check below confirms that the content survived.
        WriteBytes(folder + "目录\\inside.txt", "a folder that is not empty");

        SetLastError(ERROR_HANDLE_EOF);
        const bool ok = row.run(folder);
        // Read directly after the row has run: the checks and file reads below make system calls
        // of their own, which may overwrite the code.
        const DWORD code = static_cast<DWORD>(win_utils::LastSystemErrorCode());

        CHECK(!ok);
        bool known = false;
        for (const DWORD expected : row.codes) known = known || code == expected;
        // Fails by a direct call so that the message can name the code received next to the
        // accepted ones.
        if (!known)
            ::wine_test::Fail(__FILE__, __LINE__,
                              "the reason is " +
                                  win_utils::SystemErrorText(static_cast<long>(code)) + " (" +
                                  std::to_string(code) + "), expected " + ShowCodes(row.codes));
        CHECK_EQ(win_utils::SystemErrorText(static_cast<long>(code)), SystemText(code));
        CHECK(!SystemText(code).empty());
        CHECK_EQ(ReadBytes(folder + "held.exe"), std::string("the installed launcher"));
        CHECK_EQ(ReadBytes(folder + "目录\\inside.txt"), std::string("a folder that is not empty"));
        // Also covers the copy onto itself, where source and target are the same file under two
        // spellings and must not be emptied.
        CHECK_EQ(ReadBytes(folder + "Kestrova.exe"), program);
    }
}

TEST_CASE("EnsureFolder: makes missing folders and takes the desktop as it is") {
    const std::string root = NewFolder("ensure");
    const std::string nested = root + "用户\\桌 面\\子";
    CHECK(!win_utils::DirectoryExists(nested));
    // Creates three missing levels in one call, with Chinese names and a blank.
    CHECK(win_utils::EnsureFolder(nested));
    CHECK(win_utils::DirectoryExists(nested));
    CHECK(win_utils::EnsureFolder(nested + "\\"));  // already there
    // The check leaves nothing behind in the folder.
    WIN32_FIND_DATAW found{};
    // The separator is added here because nested has none at its end.
    HANDLE find = FindFirstFileW(W(nested + "\\*").c_str(), &found);
    int entries = 0;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") ++entries;
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    CHECK_EQ(entries, 0);
    // A folder that the test did not make and that exists beforehand; EnsureFolder has to accept
    // it.
    const std::string desktop = win_utils::GetDesktopFolder();
    REQUIRE(!desktop.empty());
    CHECK(win_utils::EnsureFolder(desktop));
}

namespace {

// Sets the whole attribute set to read-only, so attributes such as hidden or archive are dropped.
bool SetReadOnly(const std::string& path) {
    return SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
}

bool IsReadOnly(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(W(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the read-only bit among them, so without the first
    // test a missing file would count as read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(W(folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(U(name));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // Sorted by bytes, because the order of the system's listing depends on the file system;
    // expected lists have to be written in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST_CASE("read-only files: replaced, deleted and copied from, as Windows requires") {
    // Windows refuses to replace or delete a read-only file; a launcher copied from a CD or
    // a share is read-only, and CopyFile carries the attribute to the copy.
    const std::string folder = NewFolder("read-only");
    const std::string source = folder + "new.exe";
    WriteBytes(source, "new");
    {
        TRACE_ROW("CopyFileWithWait onto a read-only target");
        const std::string target = folder + "copied onto.exe";
        WriteBytes(target, "old");
        REQUIRE(SetReadOnly(target));
        CHECK(win_utils::CopyFileWithWait(source, target, 0));
        CHECK_EQ(ReadBytes(target), std::string("new"));
    }
    {
        TRACE_ROW("ReplaceFileWithWait: a read-only completed file onto a read-only target");
        const std::string completed = folder + "kestrova.exe.download";
        const std::string target = folder + "kestrova.exe";
        WriteBytes(completed, "newer");
        WriteBytes(target, "older");
        REQUIRE(SetReadOnly(completed));
        REQUIRE(SetReadOnly(target));
        CHECK(win_utils::ReplaceFileWithWait(completed, target, 0));
        CHECK_EQ(ReadBytes(target), std::string("newer"));
        CHECK(!win_utils::FileExists(completed));
        // Both files were read-only, yet the result must not be, or the next replacement would
        // meet the same obstacle.
        CHECK(!IsReadOnly(target));
    }
    {
        TRACE_ROW("DeleteFileUtf8 of a read-only file");
        const std::string previous = folder + "kestrova.exe.previous";
        WriteBytes(previous, "old launcher");
        REQUIRE(SetReadOnly(previous));
        CHECK(win_utils::DeleteFileUtf8(previous));
        CHECK(!win_utils::FileExists(previous));
    }
    {
        TRACE_ROW("the copy of a read-only source is copied over again");
        const std::string readOnlySource = folder + "from a cd.exe";
        const std::string target = folder + "installed.exe";
        WriteBytes(readOnlySource, "from the cd");
        REQUIRE(SetReadOnly(readOnlySource));
        CHECK(win_utils::CopyFileWithWait(readOnlySource, target, 0));
        // The first copy may have made the target read-only like its source, so this second copy
        // tests that such a target can still be replaced.
        CHECK(win_utils::CopyFileWithWait(source, target, 0));
        CHECK_EQ(ReadBytes(target), std::string("new"));
        // Windows refuses to delete a read-only file, so the attribute is taken off before the
        // case ends.
        SetFileAttributesW(W(readOnlySource).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    {
        TRACE_ROW("a target that stays keeps its read-only attribute");
        const std::string target = folder + "held.exe";
        WriteBytes(target, "held");
        REQUIRE(SetReadOnly(target));
        HANDLE lock = LockExclusively(target);
        REQUIRE(lock != INVALID_HANDLE_VALUE);
        CHECK(!win_utils::CopyFileWithWait(source, target, 0));
        CloseHandle(lock);
        // If the copy cleared the attribute to make way, it has to set it again once it fails.
        CHECK(IsReadOnly(target));
        SetFileAttributesW(W(target).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    // The list covers the whole case at once: the .download and .previous files are gone, and no
    // temporary copy stayed behind.
    const std::vector<std::string> expected = {"copied onto.exe", "from a cd.exe", "held.exe",
                                               "installed.exe",   "kestrova.exe",  "new.exe"};
    CHECK_EQ(FolderNames(folder), expected);
}

TEST_CASE("ReplaceFileWithWait: a new file held without sharing delete by another process") {
    // What a virus scanner does to a new .exe or .dll: MoveFileExW fails with 32 until it
    // lets go. The launcher's limit outlasts it; a shorter limit fails and leaves nothing.
    struct Row {
        const char* name;
        // Text and not a number, as it is passed on as an argument of the child.
        const char* holdMs;
        std::uint32_t limitMs;
        bool replaced;
    };
    // In the second row the limit of 100 ms runs out long before the 1500 ms of holding are over,
    // so the target has to keep its old bytes.
    const Row rows[] = {
        {"held 5 s, the launcher's limit", "5000", win_utils::kHeldFileWaitMs, true},
        {"held longer than the limit", "1500", 100, false},
    };
    for (const Row& row : rows) {
        TRACE_ROW(row.name);
        const std::string folder = NewFolder(row.name);
        const std::string completed = folder + "kestrova.exe.download";
        const std::string target = folder + "kestrova.exe";
        WriteBytes(completed, "new");
        WriteBytes(target, "old");
        // The child gets the event's name. Waiting for the event before the replacement ensures
        // that the obstacle is in place; otherwise the call could finish before the child has
        // opened the file.
        NamedEvent ready(UniqueName("kestrova-held"));
        std::string error;
        // The result stands for the running child and is used as a process handle below; 0 means
        // it did not start. It stays valid until ReleaseProcessWatch, which therefore comes after
        // the wait.
        const std::intptr_t holder = win_utils::LaunchProcessWatched(
            ChildExe(), {"hold", completed, row.holdMs, ready.name()}, error);
        REQUIRE(holder != 0);
        REQUIRE(ready.Wait(60000));
        CHECK_EQ(win_utils::ReplaceFileWithWait(completed, target, row.limitMs), row.replaced);
        CHECK_EQ(ReadBytes(target), std::string(row.replaced ? "new" : "old"));
        // The child must have ended before the folder is listed, so that its hold on the completed
        // file no longer affects the result.
        WaitForSingleObject(reinterpret_cast<HANDLE>(holder), 60000);
        win_utils::ReleaseProcessWatch(holder);
        // The same list for both rows: after the failed replacement, too, the completed file has
        // to be gone.
        CHECK_EQ(FolderNames(folder), std::vector<std::string>{"kestrova.exe"});
    }
}

TEST_CASE("long paths: a folder of 300 characters takes folders, copies and deletes") {
    // GetTempFileNameW wrote past a MAX_PATH buffer here and the process crashed.
    std::string folder = NewFolder("long");
    while (W(folder).size() < 300) folder += "仓库软件目录 abcdefghijklmnopqrstuvwxyz\\";
    // The source keeps a short path, so a failure below points to the long target.
    const std::string source = NewFolder("long source") + "TORMELI.exe";
    WriteBytes(source, "client");
    // At least 300 UTF-16 units by now, above MAX_PATH with its 260. The path grew in steps of 34
    // units, a name of 33 and a backslash, so it is the whole path that is too long and no single
    // name.
    CHECK(win_utils::EnsureFolder(folder));
    CHECK(win_utils::DirectoryExists(folder));
    const std::string target = folder + "公共文件\\TORMELI.exe";
    // The last folder does not exist yet, so the copy has to create a folder below the long path
    // as well.
    CHECK(win_utils::CopyFileWithWait(source, target, 0));
    CHECK(win_utils::FileExists(target));
    // The same call again takes the other route, replacing a file that is already there.
    CHECK(win_utils::CopyFileWithWait(source, target, 0));
    CHECK(win_utils::FlushFileToDisk(target));
    CHECK(win_utils::DeleteFileUtf8(target));
    CHECK(!win_utils::FileExists(target));
    CHECK(win_utils::ForceDirectories(folder + "ocx_dll_5"));
}
