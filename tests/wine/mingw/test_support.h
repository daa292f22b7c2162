// Helpers shared by the Wine cases. They talk to Windows directly, not through the seam,
// so that a case can check the seam against the system instead of against itself.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wine_support {

std::wstring W(const std::string& utf8);
std::string U(const std::wstring& wide);

// A folder of this run below the system's temporary folder, with a trailing backslash.
std::string RunFolder();
// A new empty folder below RunFolder(), with a trailing backslash.
std::string NewFolder(const std::string& name);
// The folder of the test program, with a trailing backslash.
std::string ProgramFolder();
// The helper program wine_child.exe built beside the tests.
std::string ChildExe();
// wine_exit.exe, which ends at once with the exit code given as its argument.
std::string ExitExe();

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
// The lines of a UTF-8 text file without their line ends.
std::vector<std::string> ReadLines(const std::string& path);
// Waits until a file exists and holds a line "END" (written last by wine_child).
bool WaitForCompleteFile(const std::string& path, unsigned timeoutMs);

// The exit code of a program run with CreateProcessW and waited for; ~0u when it could
// not be started.
DWORD RunAndWait(const std::string& commandLine, unsigned timeoutMs = 60000);

// A process-wide named manual-reset event for talking to wine_child.
class NamedEvent {
public:
    explicit NamedEvent(const std::string& name);
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    const std::string& name() const { return name_; }
    void Set();
    bool Wait(unsigned timeoutMs);

private:
    std::string name_;
    HANDLE handle_;
};

// A name no other run of the suite uses.
std::string UniqueName(const std::string& prefix);

// The system's own text for a Win32 error code, without its trailing line break.
std::string SystemText(DWORD code);

// Processes the window messages waiting for this thread.
void PumpMessages();

}  // namespace wine_support
