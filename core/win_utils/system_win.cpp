// Time, the environment, the system's version and process termination (Win32).
#include "support_win.h"

namespace win_utils {

namespace {

// RtlGetVersion tells the truth; GetVersionEx answers what the manifest lets it.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

// ---- time -------------------------------------------------------------------------------

std::uint64_t TickCount64() {
    return GetTickCount64();
}

void SleepMs(std::uint32_t ms) {
    Sleep(ms);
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

// ---- the system's version ----------------------------------------------------------------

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

// ---- process termination ----------------------------------------------------------------

// Windows ends a GUI process through its windows (WM_CLOSE, WM_QUERYENDSESSION), which the
// toolkit turns into its own events; there is no signal descriptor to watch.
int TerminationSignalFd() {
    return -1;
}

void DrainTerminationSignals() {}
}  // namespace win_utils
