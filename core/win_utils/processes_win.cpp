// Starting programs, watching them and reading their output (Win32).
#include "support_win.h"

namespace win_utils {

namespace {

// CreateProcessW may write into the command line, so it gets a private copy.
bool CreateProcessFromLine(const std::string& commandLine, DWORD flags, const wchar_t* folder,
                           STARTUPINFOW& startup, BOOL inheritHandles,
                           PROCESS_INFORMATION& process) {
    // The copy must stay alive until the call returns. With no separate application name, Windows
    // takes the program from the first part of this line.
    std::wstring line = ToWide(commandLine);
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, inheritHandles, flags, nullptr,
                          folder, &startup, &process) != FALSE;
}

}  // namespace

// ---- processes --------------------------------------------------------------------------

bool LaunchProcess(const std::string& exe, const std::vector<std::string>& args,
                   std::string& errorText) {
    // As on POSIX, a program that ends within 200 ms counts as a failed start, even with exit code
    // 0. True means it was still running after that time.
    errorText.clear();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessFromLine(BuildCommandLine(exe, args), 0, nullptr, startup, FALSE, info)) {
        errorText = DescribeError(GetLastError());
        return false;
    }
    // CreateProcessW hands over two open handles, to the process and to its first thread. Closing
    // them does not end the program.
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // Waiting on the handle answers exactly what sleeping 200 ms and then looking would,
    // only sooner when the program ends early.
    if (WaitForSingleObject(process.get(), 200) == WAIT_TIMEOUT) return true;
    DWORD exitCode = 0;
    // When the code cannot be read, the reason of that failure is shown in its place.
    if (!GetExitCodeProcess(process.get(), &exitCode)) exitCode = GetLastError();
    errorText = "错误代码[" + HexCode(exitCode) + "]";
    return false;
}

void StartDetached(const std::string& exe, const std::string& workingFolder) {
    // Only the watch is dropped here: closing the process handle leaves the program running. A
    // failed start still throws, from StartDetachedWatched.
    ReleaseProcessWatch(StartDetachedWatched(exe, workingFolder));
}

std::intptr_t StartDetachedWatched(const std::string& exe, const std::string& workingFolder) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Kept in a variable because CreateProcessW gets a pointer into it. An empty folder becomes
    // null, which lets the child start in our current folder.
    const std::wstring folder = ToWide(workingFolder);
    if (!CreateProcessFromLine(BuildCommandLine(exe, {}),
                               CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP,
                               folder.empty() ? nullptr : folder.c_str(), startup, FALSE, info))
        ThrowLastError("CreateProcess(" + exe + ")");
    // Only the thread handle is closed. The process handle stays open as the watch, and as long as
    // it is open Windows keeps the exit code and does not give the id to another process.
    CloseHandle(info.hThread);
    return reinterpret_cast<std::intptr_t>(info.hProcess);
}

bool ProcessHasEnded(std::intptr_t watch) {
    // A timeout of 0 makes this a poll that never blocks. A watch of 0 and a failed wait both
    // answer false.
    return watch && WaitForSingleObject(reinterpret_cast<HANDLE>(watch), 0) == WAIT_OBJECT_0;
}

void ReleaseProcessWatch(std::intptr_t watch) {
    // Each watch may be released once: afterwards the same handle value can belong to another
    // object.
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
        // 0 is the "no watch" value, with the reason in errorText. An early end is not checked
        // here; it shows up through the watch.
        return 0;
    }
    CloseHandle(info.hThread);
    return reinterpret_cast<std::intptr_t>(info.hProcess);
}

std::uint32_t CurrentProcessId() {
    return GetCurrentProcessId();
}

std::intptr_t WatchProcessById(std::uint32_t pid) {
    if (pid == 0 || pid == GetCurrentProcessId()) return 0;
    // SYNCHRONIZE is needed for the wait in ProcessHasEnded, the limited query right for the
    // process times below and for the exit code in WatchedExitCode.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return 0;
    // The launcher that started this process was running before it: a process created later
    // only carries a reused id.
    FILETIME created{}, mine{}, unused1{}, unused2{}, unused3{};
    // The handle is already open, so the id cannot move to another process between this check and
    // later use of the watch. GetProcessTimes wants all four outputs, hence the unused ones. Equal
    // creation times are accepted.
    if (!GetProcessTimes(process, &created, &unused1, &unused2, &unused3) ||
        !GetProcessTimes(GetCurrentProcess(), &mine, &unused1, &unused2, &unused3) ||
        CompareFileTime(&created, &mine) > 0) {
        CloseHandle(process);
        return 0;
    }
    return reinterpret_cast<std::intptr_t>(process);
}

bool WatchedExitCode(std::intptr_t watch, std::uint32_t& code) {
    // Asked first because GetExitCodeProcess also succeeds for a running process and then gives
    // STILL_ACTIVE (259). Once the process has ended, 259 is a genuine exit code.
    if (!ProcessHasEnded(watch)) return false;
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(reinterpret_cast<HANDLE>(watch), &exitCode)) exitCode = GetLastError();
    code = exitCode;
    return true;
}

bool RunHiddenCapture(const std::string& exe, const std::vector<std::string>& args,
                      std::string& output) {
    output.clear();
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    // Makes the pipe ends and the NUL handle inheritable, which they must be to serve as the
    // child's standard handles.
    inheritable.bInheritHandle = TRUE;

    Handle readEnd;
    Handle writeEnd;
    if (!CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 0)) return false;
    // CreatePipe applied the inheritable flag to both ends; the read end stays with us.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, 0, nullptr));

    // Only the pipe and NUL go to the child, even while other threads start programs:
    // a stray copy of the write end would keep the pipe open after the child ended.
    HANDLE inherited[2] = {writeEnd.get(), nul.get()};
    // NUL sits last in the array, so a count of 1 leaves it out when it could not be opened.
    const DWORD inheritedCount = nul.valid() ? 2 : 1;
    SIZE_T attributeSize = 0;
    // This first call has no buffer and is expected to fail; it only reports the size needed.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) return false;
    // The list stores a pointer to the array, not a copy, so inherited must live until
    // CreateProcessW has returned. Should this step fail, the start goes on without the list, and
    // the child then inherits every inheritable handle.
    const bool listed =
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  inheritedCount * sizeof(HANDLE), nullptr, nullptr) != FALSE;

    STARTUPINFOEXW startup{};
    // The size of the extended structure, since the attribute list lies behind the plain
    // STARTUPINFOW part.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nul.valid() ? nul.get() : nullptr;
    startup.StartupInfo.hStdOutput = writeEnd.get();
    startup.StartupInfo.hStdError = nul.valid() ? nul.get() : nullptr;
    startup.lpAttributeList = listed ? attributes : nullptr;

    PROCESS_INFORMATION info{};
    // The flag and lpAttributeList go together: without the flag Windows would not look at the
    // list.
    const DWORD flags = CREATE_NO_WINDOW | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    // Handles must be inherited (TRUE) both for the standard handles and for the handle list to
    // take effect.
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
    // ReadFile fails with a broken pipe once the last write end is closed, which is the normal way
    // out of this loop.
    while (ReadFile(readEnd.get(), buffer, sizeof buffer, &read, nullptr) && read > 0)
        output.append(buffer, read);
    // Waiting comes after reading, because a child blocked on a full pipe would never end. The
    // exit code is not looked at: true means the program was started and its output read.
    WaitForSingleObject(process.get(), INFINITE);
    return true;
}
}  // namespace win_utils
