// The Win32 side of the platform seam. Every text crosses the seam as UTF-8 and is handed
// to the wide-character (W) calls as UTF-16; nothing here depends on the ANSI code page
// except AnsiToUtf8, whose whole point is that code page.
//
// Built with MSVC 2022 or MSYS2 UCRT64 for the product, and with Debian's mingw-w64 for
// the Wine suite in tests/wine.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include "win_utils.h"

#include <windows.h>

#include <bcrypt.h>
#include <objbase.h>
#include <objidl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wincrypt.h>
#include <windns.h>

#include <cstdio>
#include <cstring>
#include <utility>

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "crypt32.lib")
#pragma comment(lib, "dnsapi.lib")
#pragma comment(lib, "gdi32.lib")
#pragma comment(lib, "ole32.lib")
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "uuid.lib")
#endif

namespace win_utils {

namespace {

// ---- text at the boundary -------------------------------------------------------------

// Bytes in a code page (UTF-8 unless told) as UTF-16.
std::wstring ToWide(const std::string& text, UINT codePage = CP_UTF8) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string ToUtf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return std::string();
    const int size = static_cast<int>(length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::string ToUtf8(const std::wstring& text) {
    return ToUtf8(text.data(), text.size());
}

std::string ToUtf8(const wchar_t* text) {
    return text ? ToUtf8(text, wcslen(text)) : std::string();
}

std::wstring WithTrailingBackslash(std::wstring path) {
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path;
}

// The system's text for an error code (a Win32 error or an HRESULT), without the line
// break the system puts at its end; "" when the system has none.
std::string SystemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer) text.assign(buffer, length);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return ToUtf8(text);
}

std::string HexCode(DWORD code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%8.8lX", static_cast<unsigned long>(code));
    return buffer;
}

// The system's message, or the code itself when the system has no text for it.
std::string DescribeError(DWORD code) {
    std::string text = SystemMessage(code);
    return text.empty() ? "error " + HexCode(code) : text;
}

[[noreturn]] void ThrowLastError(const std::string& operation) {
    const DWORD code = GetLastError();
    throw SystemError(operation + ": " + DescribeError(code), static_cast<long>(code));
}

[[noreturn]] void ThrowHresult(const std::string& operation, HRESULT hr) {
    throw SystemError(operation + ": " + DescribeError(static_cast<DWORD>(hr)),
                      static_cast<long>(hr));
}

// ---- owned handles and COM ------------------------------------------------------------

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }

    HANDLE get() const { return handle_; }
    HANDLE* out() {
        Close();
        return &handle_;
    }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void Close() {
        if (valid()) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// COM for the calling thread for as long as the scope lasts. A thread that already runs
// COM in another apartment (RPC_E_CHANGED_MODE) keeps it and is not uninitialized here;
// shell links and ShellExecuteEx work in either kind of apartment.
class ComScope {
public:
    ComScope() {
        const HRESULT hr =
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        initialized_ = SUCCEEDED(hr);
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (initialized_) CoUninitialize();
    }

private:
    bool initialized_ = false;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (ptr_) ptr_->Release();
    }
    T* operator->() const { return ptr_; }
    T* get() const { return ptr_; }
    void** out() { return reinterpret_cast<void**>(&ptr_); }

private:
    T* ptr_ = nullptr;
};

// ---- processes ------------------------------------------------------------------------

// CreateProcessW may write into the command line, so it gets a private copy.
bool CreateProcessFromLine(const std::string& commandLine, DWORD flags, const wchar_t* folder,
                           STARTUPINFOW& startup, BOOL inheritHandles,
                           PROCESS_INFORMATION& process) {
    std::wstring line = ToWide(commandLine);
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, inheritHandles, flags, nullptr,
                          folder, &startup, &process) != FALSE;
}

// One ShellExecuteExW run, waited for. False when it could not be started; otherwise
// exitCode holds the exit code, or the last error when the exit code cannot be read.
bool ShellExecuteAndWait(const std::wstring& file, const std::wstring& parameters,
                         const wchar_t* verb, DWORD& exitCode) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask =
        SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
    static_assert((SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI |
                   SEE_MASK_UNICODE) == 0x4540);
    info.hwnd = nullptr;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || !info.hProcess) return false;
    Handle process(info.hProcess);
    WaitForSingleObject(process.get(), INFINITE);
    if (!GetExitCodeProcess(process.get(), &exitCode)) exitCode = GetLastError();
    return true;
}

// ---- windows --------------------------------------------------------------------------

struct FindWndStruct {
    std::wstring title;
    ArrayOfHWND* result;
};

BOOL CALLBACK CollectWindowsWithTitle(HWND window, LPARAM param) {
    auto* find = reinterpret_cast<FindWndStruct*>(param);
    if (IsWindowVisible(window)) {
        wchar_t buffer[1024];
        const int length = GetWindowTextW(window, buffer, 1024);
        if (length >= 0 && find->title.compare(0, std::wstring::npos, buffer,
                                               static_cast<std::size_t>(length)) == 0)
            find->result->push_back(reinterpret_cast<WindowHandle>(window));
    }
    return TRUE;  // always to the last window
}

// ---- files ----------------------------------------------------------------------------

std::wstring ParentFolder(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool DirectoryExistsW(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// False with `code` as this thread's last error: the code of the call that failed, put back
// after the clean-up that followed it.
bool FailWith(DWORD code) {
    SetLastError(code);
    return false;
}

// Creates a folder and every missing parent. Parents that cannot be created (a drive
// root, a share) are passed over; the answer is whether the folder exists at the end, and
// when it does not, the last error is that of creating the folder itself.
bool ForceDirectoriesW(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    while (path.size() > 1 && path.back() == L'\\') path.pop_back();
    if (path.empty()) return FailWith(ERROR_PATH_NOT_FOUND);
    if (DirectoryExistsW(path)) return true;
    for (std::size_t i = path.find(L'\\'); i != std::wstring::npos; i = path.find(L'\\', i + 1)) {
        if (i == 0 || path[i - 1] == L':' || path[i - 1] == L'\\') continue;
        CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    const DWORD code = GetLastError();
    // Made meanwhile by someone else, or a file of that name stands in the way.
    return DirectoryExistsW(path) || FailWith(code);
}

// ---- registry -------------------------------------------------------------------------

const wchar_t kFontsKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    // Opens an existing key; never creates one.
    LSTATUS Open(HKEY root, const wchar_t* path, REGSAM access) {
        return RegOpenKeyExW(root, path, 0, access, &key_);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// ---- the OS version -------------------------------------------------------------------

// RtlGetVersion tells the truth; GetVersionEx answers what the manifest lets it.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

// ---- folders ----------------------------------------------------------------------------

std::string GetSpecialFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK)
        return std::string();
    std::wstring folder(path);
    if (folder.empty()) return std::string();
    return ToUtf8(WithTrailingBackslash(folder));
}

std::string GetDesktopFolder() {
    return GetSpecialFolder(CSIDL_DESKTOPDIRECTORY_ID);
}

std::string GetLocalAppDataFolder() {
    return GetSpecialFolder(CSIDL_LOCAL_APPDATA_ID);
}

std::string GetTempFolder() {
    wchar_t path[MAX_PATH + 2] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH + 1) return std::string();
    return ToUtf8(WithTrailingBackslash(std::wstring(path, length)));
}

char PathSeparator() {
    return '\\';
}

std::string ExecutablePath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        if (length < buffer.size()) return ToUtf8(buffer.data(), length);
        buffer.resize(buffer.size() * 2);  // cut short: try with more room
    }
}

// ---- time -------------------------------------------------------------------------------

std::uint64_t TickCount64() {
    return GetTickCount64();
}

void SleepMs(std::uint32_t ms) {
    Sleep(ms);
}

// ---- processes --------------------------------------------------------------------------

bool LaunchProcess(const std::string& exe, const std::vector<std::string>& args,
                   std::string& errorText) {
    errorText.clear();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessFromLine(BuildCommandLine(exe, args), 0, nullptr, startup, FALSE, info)) {
        errorText = DescribeError(GetLastError());
        return false;
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // Waiting on the handle answers exactly what sleeping 200 ms and then looking would,
    // only sooner when the program ends early.
    if (WaitForSingleObject(process.get(), 200) == WAIT_TIMEOUT) return true;
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) exitCode = GetLastError();
    errorText = "错误代码[" + HexCode(exitCode) + "]";
    return false;
}

void StartDetached(const std::string& exe, const std::string& workingFolder) {
    ReleaseProcessWatch(StartDetachedWatched(exe, workingFolder));
}

std::intptr_t StartDetachedWatched(const std::string& exe, const std::string& workingFolder) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::wstring folder = ToWide(workingFolder);
    if (!CreateProcessFromLine(BuildCommandLine(exe, {}),
                               CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP,
                               folder.empty() ? nullptr : folder.c_str(), startup, FALSE, info))
        ThrowLastError("CreateProcess(" + exe + ")");
    CloseHandle(info.hThread);
    return reinterpret_cast<std::intptr_t>(info.hProcess);
}

bool ProcessHasEnded(std::intptr_t watch) {
    return watch && WaitForSingleObject(reinterpret_cast<HANDLE>(watch), 0) == WAIT_OBJECT_0;
}

void ReleaseProcessWatch(std::intptr_t watch) {
    if (watch) CloseHandle(reinterpret_cast<HANDLE>(watch));
}

std::intptr_t LaunchProcessWatched(const std::string& exe, const std::vector<std::string>& args,
                                   std::string& errorText) {
    errorText.clear();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The same start as LaunchProcess; the process handle is the watch.
    if (!CreateProcessFromLine(BuildCommandLine(exe, args), 0, nullptr, startup, FALSE, info)) {
        errorText = DescribeError(GetLastError());
        return 0;
    }
    CloseHandle(info.hThread);
    return reinterpret_cast<std::intptr_t>(info.hProcess);
}

bool WatchedExitCode(std::intptr_t watch, std::uint32_t& code) {
    if (!ProcessHasEnded(watch)) return false;
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(watch), &exitCode)) exitCode = GetLastError();
    code = exitCode;
    return true;
}

bool RunElevated(const std::string& file, const std::string& parameters) {
    ComScope com;
    const std::wstring wideFile = ToWide(file);
    const std::wstring wideParameters = ToWide(parameters);
    // The first run has no verb; the second asks for administrator rights ("runas"),
    // which brings up the elevation prompt where UAC is on.
    for (const wchar_t* verb : {static_cast<const wchar_t*>(nullptr), L"runas"}) {
        DWORD exitCode = 0;
        if (!ShellExecuteAndWait(wideFile, wideParameters, verb, exitCode)) return false;
        if (exitCode == 0) return true;
    }
    return false;
}

bool RunHiddenCapture(const std::string& exe, const std::vector<std::string>& args,
                      std::string& output) {
    output.clear();
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;

    Handle readEnd;
    Handle writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 0)) return false;
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr));

    // Only the pipe and NUL go to the child, even while other threads start programs:
    // a stray copy of the write end would keep the pipe open after the child ended.
    HANDLE inherited[2] = {writeEnd.get(), nul.get()};
    const DWORD inheritedCount = nul.valid() ? 2 : 1;
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) return false;
    const bool listed =
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  inheritedCount * sizeof(HANDLE), nullptr, nullptr) != FALSE;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nul.valid() ? nul.get() : nullptr;
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = nul.valid() ? nul.get() : nullptr;
    startup.lpAttributeList = listed ? attributes : nullptr;

    PROCESS_INFORMATION info{};
    const DWORD flags = CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const bool started = CreateProcessFromLine(BuildCommandLine(exe, args), flags, nullptr,
                                               startup.StartupInfo, TRUE, info);
    DeleteProcThreadAttributeList(attributes);
    if (!started) return false;
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    writeEnd.Close();  // the child holds the only write end now: its end is our end of file
    nul.Close();

    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(readEnd.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
        output.append(buffer, read);
    WaitForSingleObject(process.get(), INFINITE);
    return true;
}

void BatchFileCommand(const std::string& batchFile, std::string& program, std::string& parameters) {
    program = EnvironmentVariable("COMSPEC");
    // cmd.exe drops the outer pair of quotes of what follows /C when the rest holds special
    // characters ("&", "(", ")"); quoting the quoted path once more leaves it whole.
    std::string path;
    for (char c : batchFile) {
        path += c;
        if (c == '"') path += '"';
    }
    parameters = "/C \"\"" + path + "\"\"";
}

int RunBatchFile(const std::string& batchFile) {
    std::string program;
    std::string parameters;
    BatchFileCommand(batchFile, program, parameters);
    if (program.empty()) return -1;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    const std::wstring application = ToWide(program);
    std::wstring line = L"\"" + application + L"\" " + ToWide(parameters);
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info))
        return -1;
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) return -1;
    return static_cast<int>(exitCode);
}

std::string AdapterReport() {
    // By its full path in the system folder: started by bare name, the search would run an
    // ipconfig.exe placed beside the program or in the current folder first.
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    std::string output;
    if (length == 0 || length >= MAX_PATH) return output;
    RunHiddenCapture(ToUtf8(WithTrailingBackslash(std::wstring(system, length))) + "ipconfig.exe",
                     {"/all"}, output);
    return output;
}

// ---- windows ----------------------------------------------------------------------------

void FindWindowsByTitle(const std::string& title, ArrayOfHWND& result) {
    result.clear();
    FindWndStruct find{ToWide(title), &result};
    EnumWindows(CollectWindowsWithTitle, reinterpret_cast<LPARAM>(&find));
}

WindowHandle FindWindowByTitle(const std::string& title) {
    const std::wstring wide = ToWide(title);
    return reinterpret_cast<WindowHandle>(FindWindowW(nullptr, wide.c_str()));
}

void BringWindowToFront(WindowHandle window) {
    const HWND hwnd = reinterpret_cast<HWND>(window);
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ShowWindow(hwnd, SW_SHOWMAXIMIZED);
    FlashWindow(hwnd, TRUE);
}

// ---- files ------------------------------------------------------------------------------

namespace {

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

bool DeleteEvenReadOnly(const std::wstring& path) {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str()) != FALSE;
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
    wchar_t name[MAX_PATH] = {};
    if (GetTempFileNameW(folder.c_str(), L"kst", 0, name) == 0) return false;
    temp = name;
    if (CopyFileExW(from.c_str(), temp.c_str(), nullptr, nullptr, nullptr, COPY_FILE_NO_BUFFERING))
        return true;
    const DWORD code = GetLastError();
    DeleteEvenReadOnly(temp);
    return FailWith(code);
}

}  // namespace

bool ReplaceFileWithWait(const std::string& completedTemp, const std::string& target,
                         std::uint32_t limitMs) {
    const std::wstring from = ToWide(completedTemp);
    const std::wstring to = ToWide(target);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD code = GetLastError();
        if (GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES)
            return FailWith(code);  // nothing to put in place
        Sleep(50);
        if (GetTickCount64() - start > limitMs) {
            DeleteEvenReadOnly(from);
            return FailWith(code);
        }
    }
}

bool CopyFileWithWait(const std::string& source, const std::string& target, std::uint32_t limitMs) {
    const std::wstring from = ToWide(source);
    const std::wstring to = ToWide(target);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        std::wstring temp;
        if (CopyToFileBeside(from, to, temp)) {
            // The copy is whole; only the step into the target's place may still have to wait
            // (the running program holds its executable).
            const ULONGLONG elapsed = GetTickCount64() - start;
            return ReplaceFileWithWait(
                ToUtf8(temp), target,
                elapsed >= limitMs ? 0 : static_cast<std::uint32_t>(limitMs - elapsed));
        }
        const DWORD code = GetLastError();
        Sleep(50);
        if (GetTickCount64() - start > limitMs) return FailWith(code);
    }
}

bool FlushFileToDisk(const std::string& path) {
    Handle file(CreateFileW(ToWide(path).c_str(), GENERIC_WRITE,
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

bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    const std::wstring wideSection = ToWide(section);
    const std::wstring wideKey = ToWide(key);
    const std::wstring wideValue = ToWide(value);
    const std::wstring wideFile = ToWide(file);
    // The last call before the answer: its last error is the reason.
    return WritePrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideValue.c_str(),
                                      wideFile.c_str()) != FALSE;
}

// ---- fonts and the machine-wide registry ------------------------------------------------

// WM_FONTCHANGE to every top-level window. The font installation sends it also for a font
// that was already in place, so it is a function of the seam of its own.
void BroadcastFontChange() {
    DWORD_PTR ignored = 0;
    // Every top-level window is told; one that hangs costs at most the timeout instead of
    // blocking the sender for ever.
    SendMessageTimeoutW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
}

int AddSystemFont(const std::string& fontFile) {
    const int added = AddFontResourceW(ToWide(fontFile).c_str());
    if (added > 0) BroadcastFontChange();
    return added;
}

bool WriteFontRegistryValue(const std::string& name, const std::string& value) {
    RegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kFontsKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    const std::wstring wideName = ToWide(name);
    const std::wstring wideValue = ToWide(value);
    const DWORD bytes = static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key.get(), wideName.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(wideValue.c_str()), bytes);
    if (status != ERROR_SUCCESS)
        throw SystemError(
            "RegSetValueEx(" + name + "): " + DescribeError(static_cast<DWORD>(status)),
            static_cast<long>(status));
    return true;
}

bool ReadFontRegistryValue(const std::string& name, std::string& value) {
    value.clear();
    RegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kFontsKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
    const std::wstring wideName = ToWide(name);
    DWORD bytes = 0;
    if (RegGetValueW(key.get(), nullptr, wideName.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS)
        return false;
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(key.get(), nullptr, wideName.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(),
                     &bytes) != ERROR_SUCCESS)
        return false;
    value = ToUtf8(buffer.c_str());
    return true;
}

std::string SystemFontsFolder() {
    std::string windir = EnvironmentVariable("windir");
    if (windir.empty()) return std::string();
    if (windir.back() != '\\') windir += '\\';
    return windir + "Fonts\\";
}

// ---- network and identity ---------------------------------------------------------------

namespace {

// Four decimal parts of 0 to 255, nothing else; a part with a leading zero is not a
// literal (the system would read it as octal in some places and decimal in others).
bool ParseIpv4Literal(const std::string& text, unsigned char (&octets)[4]) {
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        const std::size_t begin = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
        octets[part] = static_cast<unsigned char>(value);
    }
    return pos == text.size();
}

std::string FormatOctets(const unsigned char (&octets)[4]) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return buffer;
}

}  // namespace

namespace {

// The first A record of a query's answer. The type of the answer list differs between the
// Windows SDK (PDNS_RECORD, the wide record under UNICODE) and mingw-w64 (PDNS_RECORDA), so
// it is taken from DnsQuery_UTF8's own declaration; the A data is the same in both.
template <typename Name, typename Extra, typename Record, typename Reserved>
bool QueryFirstARecord(DNS_STATUS(WINAPI* query)(Name, WORD, DWORD, Extra, Record**, Reserved*),
                       const std::string& name, IP4_ADDRESS& address) {
    Record* records = nullptr;
    const DNS_STATUS status =
        query(name.c_str(), DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr);
    bool found = false;
    if (status == 0) {
        for (const Record* record = records; record && !found; record = record->pNext) {
            if (record->wType == DNS_TYPE_A) {
                address = record->Data.A.IpAddress;
                found = true;
            }
        }
    }
    if (records) DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(records), DnsFreeRecordList);
    return found;
}

}  // namespace

bool DnsQueryA(const std::string& name, std::string& ip) {
    ip.clear();
    unsigned char octets[4];
    if (ParseIpv4Literal(name, octets)) {
        ip = FormatOctets(octets);
        return true;
    }
    if (name.empty()) return false;
    IP4_ADDRESS address = 0;
    if (!QueryFirstARecord(DnsQuery_UTF8, name, address)) return false;
    // IP4_ADDRESS is in network order: its bytes in memory are the octets in order.
    std::memcpy(octets, &address, sizeof octets);
    ip = FormatOctets(octets);
    return true;
}

std::string ComputerName() {
    wchar_t buffer[1025] = {};
    DWORD length = 1024;
    if (!GetComputerNameW(buffer, &length)) return std::string();
    return ToUtf8(buffer, length);
}

std::string EnvironmentVariable(const std::string& name) {
    const std::wstring wideName = ToWide(name);
    std::wstring buffer(256, L'\0');
    for (;;) {
        const DWORD length = GetEnvironmentVariableW(wideName.c_str(), buffer.data(),
                                                     static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        if (length < buffer.size()) return ToUtf8(buffer.data(), length);
        buffer.resize(length);  // the answer was the size needed, terminator included
    }
}

// ---- text and system --------------------------------------------------------------------

void SecureRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ULONG chunk = size > 0x10000000 ? 0x10000000UL : static_cast<ULONG>(size);
        const NTSTATUS status =
            BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) throw SystemError("BCryptGenRandom failed", static_cast<long>(status));
        out += chunk;
        size -= chunk;
    }
}

std::string AnsiToUtf8(const std::string& bytes) {
    return ToUtf8(ToWide(bytes, CP_ACP));
}

int OsMajorVersion() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
                                           GetProcAddress(ntdll, "RtlGetVersion")))
                                     : nullptr;
    if (!rtlGetVersion) return 0;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (rtlGetVersion(&version) != 0) return 0;
    return static_cast<int>(version.dwMajorVersion);
}

// ---- shell links ------------------------------------------------------------------------

std::string ShortcutExtension() {
    return ".lnk";
}

namespace {

void CheckHresult(HRESULT hr, const std::string& operation) {
    if (FAILED(hr)) ThrowHresult(operation, hr);
}

}  // namespace

void CreateShortcut(const std::string& target, const std::string& linkFile,
                    const std::string& description, const std::string& arguments,
                    const std::string& workingFolder) {
    ComScope com;
    ComPtr<IShellLinkW> link;
    CheckHresult(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  link.out()),
                 "CoCreateInstance(ShellLink)");
    ComPtr<IPersistFile> file;
    CheckHresult(link->QueryInterface(IID_IPersistFile, file.out()),
                 "IShellLinkW::QueryInterface(IPersistFile)");

    CheckHresult(link->SetPath(ToWide(target).c_str()), "IShellLinkW::SetPath");
    if (!arguments.empty())
        CheckHresult(link->SetArguments(ToWide(arguments).c_str()), "IShellLinkW::SetArguments");
    if (!workingFolder.empty())
        CheckHresult(link->SetWorkingDirectory(ToWide(workingFolder).c_str()),
                     "IShellLinkW::SetWorkingDirectory");
    if (!description.empty())
        CheckHresult(link->SetDescription(ToWide(description).c_str()),
                     "IShellLinkW::SetDescription");

    // An old file goes first; should it stay (read-only, in use), Save reports why.
    const std::wstring path = ToWide(linkFile);
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(path.c_str());
    CheckHresult(file->Save(path.c_str(), FALSE), "IPersistFile::Save(" + linkFile + ")");
}

bool ReadShortcut(const std::string& linkFile, std::string& target, std::string& arguments) {
    target.clear();
    arguments.clear();
    ComScope com;
    ComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.out())))
        return false;
    ComPtr<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.out()))) return false;
    if (FAILED(file->Load(ToWide(linkFile).c_str(), STGM_READ))) return false;
    std::vector<wchar_t> buffer(32768, L'\0');
    if (FAILED(
            link->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, SLGP_RAWPATH)))
        return false;
    target = ToUtf8(buffer.data());
    buffer.assign(buffer.size(), L'\0');
    if (FAILED(link->GetArguments(buffer.data(), static_cast<int>(buffer.size())))) return false;
    arguments = ToUtf8(buffer.data());
    return true;
}

// ---- secrets ----------------------------------------------------------------------------

namespace {

// CryptProtectData and CryptUnprotectData for the current user, never with a prompt.
bool TransformSecret(bool protect, const std::string& input, std::string& output) {
    output.clear();
    DATA_BLOB in{};
    in.cbData = static_cast<DWORD>(input.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(input.data()));
    DATA_BLOB out{};
    const BOOL ok = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                               CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return false;
    if (out.pbData) {
        output.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
    }
    return true;
}

}  // namespace

bool ProtectSecret(const std::string& secret, std::string& blob) {
    return TransformSecret(true, secret, blob);
}

bool UnprotectSecret(const std::string& blob, std::string& secret) {
    return TransformSecret(false, blob, secret);
}

bool SecretsAreEncrypted() {
    return true;
}

// ---- shared libraries -------------------------------------------------------------------

void* LoadSharedLibrary(const std::string& path, std::string& error) {
    error.clear();
    const HMODULE module = LoadLibraryW(ToWide(path).c_str());
    if (!module) error = DescribeError(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* SharedLibrarySymbol(void* library, const char* name) {
    if (!library || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::intptr_t AcquireFileLock(const std::string& path, std::uint32_t timeoutMs) {
    const HANDLE file = CreateFileW(ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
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

bool ProgramResource(const std::string& type, const std::string& name, const void*& data,
                     std::size_t& size) {
    data = nullptr;
    size = 0;
    const std::wstring wideType = ToWide(type);
    const std::wstring wideName = ToWide(name);
    const HMODULE self = GetModuleHandleW(nullptr);
    const HRSRC info = FindResourceW(self, wideName.c_str(), wideType.c_str());
    if (!info) return false;
    const HGLOBAL loaded = LoadResource(self, info);
    if (!loaded) return false;
    data = LockResource(loaded);
    size = static_cast<std::size_t>(SizeofResource(self, info));
    return data != nullptr && size > 0;
}

std::string PlatformFolderName() {
    return "Win64";
}

std::string ClientLibraryFileName() {
    return "libmysql.dll";
}

// ---- process termination ----------------------------------------------------------------

// Windows ends a GUI process through its windows (WM_CLOSE, WM_QUERYENDSESSION), which the
// toolkit turns into its own events; there is no signal descriptor to watch.
int TerminationSignalFd() {
    return -1;
}

void DrainTerminationSignals() {}

// ---- file system helpers ----------------------------------------------------------------

bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
    return DirectoryExistsW(ToWide(path));
}

bool ForceDirectories(const std::string& path) {
    return ForceDirectoriesW(ToWide(path));
}

bool EnsureFolder(const std::string& path) {
    const std::wstring folder = ToWide(path);
    if (!ForceDirectoriesW(folder)) return false;
    // Only a file made there tells for sure that the folder takes new files (access rights,
    // a read-only medium, a folder redirected to a share that refuses writes).
    wchar_t probe[MAX_PATH] = {};
    if (GetTempFileNameW(folder.c_str(), L"kst", 0, probe) == 0) return false;
    DeleteEvenReadOnly(probe);
    return true;
}

bool DeleteFileUtf8(const std::string& path) {
    return DeleteFileW(ToWide(path).c_str()) != FALSE;
}

}  // namespace win_utils
