// Runs with administrator rights and batch files (Win32).
#include "support_win.h"

#include <shellapi.h>

namespace win_utils {

namespace {

// The first visible top-level window of this process in z-order: the main window, or the
// dialog or prompt in front of it. 0 when there is none.
HWND ForemostOwnWindow() {
    struct Search {
        DWORD process;
        HWND found;
    } search{GetCurrentProcessId(), nullptr};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s->process || !IsWindowVisible(window)) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// One ShellExecuteExW run, waited for. False when it could not be started (the last error
// says why: ERROR_CANCELLED for a refused elevation); otherwise exitCode holds the exit
// code, or the last error when the exit code cannot be read.
bool ShellExecuteAndWait(const std::wstring& file, const std::wstring& parameters,
                         const wchar_t* verb, const std::wstring& folder, HWND parent,
                         DWORD& exitCode) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask =
        SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_UNICODE;
    static_assert((SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI |
                   SEE_MASK_UNICODE) == 0x4540);
    info.hwnd = parent;
    info.lpVerb = verb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || !info.hProcess) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    Handle process(info.hProcess);
    WaitForSingleObject(process.get(), INFINITE);
    if (!GetExitCodeProcess(process.get(), &exitCode)) exitCode = GetLastError();
    return true;
}

}  // namespace

// ---- elevation and batch files -------------------------------------------------------

bool RunElevated(const std::string& file, const std::string& parameters) {
    return RunElevatedIn(file, parameters, std::string()) == ElevatedRun::Succeeded;
}

ElevatedRun RunElevatedIn(const std::string& file, const std::string& parameters,
                          const std::string& workingFolder) {
    ComScope com;
    const std::wstring wideFile = ToWide(file);
    const std::wstring wideParameters = ToWide(parameters);
    const std::wstring folder = ToWide(workingFolder);
    // The first run has no verb; the second asks for administrator rights ("runas"),
    // which brings up the elevation prompt where UAC is on.
    for (const wchar_t* verb : {static_cast<const wchar_t*>(nullptr), L"runas"}) {
        DWORD exitCode = 0;
        if (!ShellExecuteAndWait(wideFile, wideParameters, verb, folder,
                                 verb ? ForemostOwnWindow() : nullptr, exitCode))
            return verb && GetLastError() == ERROR_CANCELLED ? ElevatedRun::Declined
                                                             : ElevatedRun::Failed;
        if (exitCode == 0) return ElevatedRun::Succeeded;
    }
    return ElevatedRun::Failed;
}

void BatchFileCommand(const std::string& batchFile, std::string& program, std::string& parameters) {
    program = EnvironmentVariable("COMSPEC");
    // cmd.exe drops the outer pair of quotes of what follows /C when the rest holds special
    // characters ("&", "(", ")"); quoting the whole command once more leaves the path whole.
    std::string path;
    for (char c : batchFile) {
        path += c;
        if (c == '"') path += '"';
    }
    // cmd.exe reads a batch file in the console's code page, which follows the display
    // language (437 on an English Windows, 65001 where UTF-8 is chosen): the warehouse's
    // batch files are GBK, so the console is switched to 936 before the batch runs. chcp
    // by its full path; the batch's exit code is the command's.
    const std::string chcp = ToUtf8(SystemFolderW()) + "chcp.com";
    parameters = "/C \"\"" + chcp + "\" " + std::to_string(kWarehouseCodePage) + " >NUL & \"" +
                 path + "\"\"";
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
    // In the batch file's own folder, as the control registration runs it.
    const std::wstring file = ToWide(batchFile);
    const std::size_t slash = file.find_last_of(L"\\/");
    const std::wstring folder =
        slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info))
        return -1;
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    WaitForSingleObject(process.get(), INFINITE);
    DWORD exitCode = 0;
    if (!GetExitCodeProcess(process.get(), &exitCode)) return -1;
    return static_cast<int>(exitCode);
}
}  // namespace win_utils
