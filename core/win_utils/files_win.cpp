// Files: copies and replacements, folders, reasons of failures, locks (Win32).
#include "support_win.h"

namespace win_utils {

// ---- files ------------------------------------------------------------------------------

namespace {

std::wstring ParentFolder(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool DirectoryExistsW(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates a folder and every missing parent. Parents that cannot be created (a drive
// root, a share) are passed over; the answer is whether the folder exists at the end, and
// when it does not, the last error is that of creating the folder itself.
bool ForceDirectoriesW(std::wstring path) {
    path = LongPathW(path);
    while (path.size() > 1 && path.back() == L'\\') path.pop_back();
    if (path.empty()) return FailWith(ERROR_PATH_NOT_FOUND);
    if (DirectoryExistsW(path)) return true;
    for (std::size_t i = path.find(L'\\'); i != std::wstring::npos; i = path.find(L'\\', i + 1)) {
        if (i == 0 || path[i - 1] == L':' || path[i - 1] == L'\\' || path[i - 1] == L'?') continue;
        CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD code = GetLastError();
    // Made meanwhile by someone else, or a file of that name stands in the way.
    return DirectoryExistsW(path) || FailWith(code);
}

// True when both paths name one file (same volume and file index), however they are spelt.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    const auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
        Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return file.valid() && GetFileInformationByHandle(file.get(), &info) != FALSE;
    };
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identity(a, first) && identity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// Windows neither replaces nor deletes a read-only file (ERROR_ACCESS_DENIED), and CopyFile
// carries the attribute over from a read-only source (a CD, a share, some unzip tools).
// Clears the read-only attribute, and only that, of an existing file; answers the file's
// attributes before (INVALID_FILE_ATTRIBUTES when there is none) for RestoreReadOnly.
DWORD ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return attributes;
}

// Puts back a read-only attribute that ClearReadOnly took from a file that stays.
void RestoreReadOnly(const std::wstring& path, DWORD attributes) {
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        SetFileAttributesW(path.c_str(), attributes);
}

bool DeleteEvenReadOnly(const std::wstring& path) {
    const DWORD attributes = ClearReadOnly(path);
    if (DeleteFileW(path.c_str())) return true;
    const DWORD code = GetLastError();
    RestoreReadOnly(path, attributes);
    return FailWith(code);
}

// A new empty file in a folder with a name of its own, "kst<8 hex digits>.tmp", made with
// CREATE_NEW so that no other file is taken. (GetTempFileNameW writes into a MAX_PATH
// buffer, whatever the folder's length.)
bool CreateFileIn(const std::wstring& folder, std::wstring& name) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[4];
        SecureRandomBytes(random, sizeof random);
        std::wstring candidate = WithTrailingBackslash(folder) + L"kst";
        for (unsigned char byte : random) {
            candidate += digits[byte >> 4];
            candidate += digits[byte & 15];
        }
        candidate += L".tmp";
        candidate = LongPathW(candidate);
        Handle file(CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.valid()) {
            name = candidate;
            return true;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return FailWith(code);
    }
    return FailWith(ERROR_FILE_EXISTS);
}

// Copies source into a new temporary file in the target's folder (so that a move can
// replace the target with it). CopyFileExW gives it the source's last-write time; without
// buffering its data is on disk when it returns. On failure nothing is left behind and the
// last error is the reason.
bool CopyToFileBeside(const std::wstring& from, const std::wstring& to, std::wstring& temp) {
    if (SameFile(from, to)) return FailWith(ERROR_INVALID_PARAMETER);
    std::wstring folder = ParentFolder(to);
    if (!folder.empty() && !ForceDirectoriesW(folder)) return false;
    if (folder.empty()) folder = L".";
    if (!CreateFileIn(folder, temp)) return false;
    if (CopyFileExW(from.c_str(), temp.c_str(), nullptr, nullptr, nullptr, COPY_FILE_NO_BUFFERING))
        return true;
    const DWORD code = GetLastError();
    DeleteEvenReadOnly(temp);
    return FailWith(code);
}

}  // namespace

namespace {

// The completed file takes the target's place, retried every 50 ms until more than limitMs
// has passed (a virus scanner holds a new .exe or .dll for seconds, often without sharing
// delete; a running program holds its executable). On failure the completed file is removed
// and the target keeps its read-only attribute.
// Failures that no wait mends (a name the volume cannot hold, a folder where a file was
// expected, another volume, a write-protected disk): told at once. Everything else (a
// sharing or lock violation, access denied while a scanner or an ending program holds the
// file, a path that another program is still making) is waited out.
bool Lasting(DWORD code) {
    switch (code) {
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_DIRECTORY:
        case ERROR_NOT_SAME_DEVICE:
        case ERROR_WRITE_PROTECT:
            return true;
        default:
            return false;
    }
}

bool ReplaceWithWait(const std::wstring& from, const std::wstring& to, std::uint32_t limitMs) {
    const ULONGLONG start = GetTickCount64();
    ClearReadOnly(from);
    const DWORD targetAttributes = ClearReadOnly(to);
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD code = GetLastError();
        if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) {
            RestoreReadOnly(to, targetAttributes);
            return FailWith(code);  // nothing to put in place
        }
        if (!Lasting(code)) Sleep(50);
        if (Lasting(code) || GetTickCount64() - start > limitMs) {
            RestoreReadOnly(to, targetAttributes);
            // Held itself (a scanner), the completed file may refuse removal a moment longer.
            for (int attempt = 0; attempt < 40 && !DeleteEvenReadOnly(from); ++attempt) Sleep(50);
            return FailWith(code);
        }
    }
}

}  // namespace

bool ReplaceFileWithWait(const std::string& completedTemp, const std::string& target,
                         std::uint32_t limitMs) {
    return ReplaceWithWait(FilePathW(completedTemp), FilePathW(target), limitMs);
}

bool CopyFileWithWait(const std::string& source, const std::string& target, std::uint32_t limitMs) {
    const std::wstring from = FilePathW(source);
    const std::wstring to = FilePathW(target);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        std::wstring temp;
        if (CopyToFileBeside(from, to, temp)) {
            // The copy is whole; only the step into the target's place may still have to wait
            // (the running program holds its executable).
            const ULONGLONG elapsed = GetTickCount64() - start;
            return ReplaceWithWait(
                temp, to, elapsed >= limitMs ? 0 : static_cast<std::uint32_t>(limitMs - elapsed));
        }
        const DWORD code = GetLastError();
        if (Lasting(code)) return FailWith(code);
        Sleep(50);
        if (GetTickCount64() - start > limitMs) return FailWith(code);
    }
}

bool FlushFileToDisk(const std::string& path) {
    Handle file(CreateFileW(FilePathW(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.valid() && FlushFileBuffers(file.get()) != FALSE;
}

long LastSystemErrorCode() {
    return static_cast<long>(GetLastError());
}

std::string SystemErrorText(long code) {
    return DescribeError(static_cast<DWORD>(code));
}

std::intptr_t AcquireFileLock(const std::string& path, std::uint32_t timeoutMs) {
    const HANDLE file = CreateFileW(FilePathW(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        OVERLAPPED at{};
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return reinterpret_cast<std::intptr_t>(file);
        if (GetLastError() != ERROR_LOCK_VIOLATION || GetTickCount64() - start >= timeoutMs) {
            CloseHandle(file);
            return 0;
        }
        Sleep(1);
    }
}

void ReleaseFileLock(std::intptr_t lock) {
    if (!lock) return;
    const HANDLE file = reinterpret_cast<HANDLE>(lock);
    OVERLAPPED at{};
    UnlockFileEx(file, 0, 1, 0, &at);
    CloseHandle(file);
}

// ---- file system helpers ----------------------------------------------------------------

bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(FilePathW(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
    return DirectoryExistsW(FilePathW(path));
}

bool ForceDirectories(const std::string& path) {
    return ForceDirectoriesW(ToWide(path));
}

bool EnsureFolder(const std::string& path) {
    const std::wstring folder = FilePathW(path);
    if (!ForceDirectoriesW(folder)) return false;
    // Only a file made there tells for sure that the folder takes new files (access rights,
    // a read-only medium, a folder redirected to a share that refuses writes).
    std::wstring probe;
    if (!CreateFileIn(folder, probe)) return false;
    DeleteEvenReadOnly(probe);
    return true;
}

bool DeleteFileUtf8(const std::string& path) {
    return DeleteEvenReadOnly(FilePathW(path));
}

}  // namespace win_utils
