/*
 * Gives the test cases direct Win32 helpers for text conversion, scratch folders, file reading and
 * writing, child processes, events and message pumping. Paths and names travel as UTF-8 strings
 * and pass through W just before a wide system call, while U brings the answers back. RunFolder
 * creates one folder on first use, and NewFolder numbers its subfolders there. WaitForCompleteFile
 * builds on ReadLines, which builds on ReadBytes, so a report is read afresh at each poll.
 */
#include "test_support.h"

#include <atomic>
#include <cstdio>

namespace wine_support {

std::wstring W(const std::string& utf8) {
    // MultiByteToWideChar treats a source length of zero as an error, so empty text is answered
    // before the two calls. The first call measures and the second fills; because the length is
    // passed explicitly, zero bytes inside the text survive.
    if (utf8.empty()) return std::wstring();
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
    return wide;
}

std::string U(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length,
                        nullptr, nullptr);
    return utf8;
}

std::string RunFolder() {
    // The static initialiser runs once, so later calls return the same folder although the tick
    // count has moved on.
    static const std::string folder = [] {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        // Process ids come round again in Wine; the tick count makes the name unique.
        std::wstring path = std::wstring(temp) + L"kestrova-wine-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()) + L"\\";
        CreateDirectoryW(path.c_str(), nullptr);
        return U(path);
    }();
    return folder;
}

std::string NewFolder(const std::string& name) {
    // One counter serves all names, so asking twice for "desktop" can give "1-desktop" and then
    // "2-desktop". CreateDirectoryW makes a single level, so a name must not contain a backslash.
    static std::atomic<int> counter{0};
    const std::string path = RunFolder() + std::to_string(++counter) + "-" + name + "\\";
    CreateDirectoryW(W(path).c_str(), nullptr);
    return path;
}

std::string ProgramFolder() {
    wchar_t path[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring folder(path);
    // Cuts behind the last backslash, which keeps the backslash itself.
    folder.erase(folder.find_last_of(L'\\') + 1);
    return U(folder);
}

std::string ChildExe() {
    return ProgramFolder() + "wine_child.exe";
}

std::string ExitExe() {
    return ProgramFolder() + "wine_exit.exe";
}

std::string ReadBytes(const std::string& path) {
    // Sharing write access lets a report be read while the program producing it still has it open.
    // A file that cannot be opened reads as empty, just like an empty one.
    HANDLE file = CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    // CREATE_ALWAYS empties an existing file first, so no tail of longer old contents remains.
    HANDLE file = CreateFileW(W(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::vector<std::string> ReadLines(const std::string& path) {
    const std::string bytes = ReadBytes(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\nb" gives "a" and "b". A final line break adds no empty line, because start then equals
    // the size and the loop ends.
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool WaitForCompleteFile(const std::string& path, unsigned timeoutMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const std::vector<std::string> lines = ReadLines(path);
        // The file is tested before the clock, so even a timeout of zero gets one look. END must
        // be the last line at that moment.
        if (!lines.empty() && lines.back() == "END") return true;
        if (GetTickCount64() - start > timeoutMs) return false;
        Sleep(20);
    }
}

DWORD RunAndWait(const std::string& commandLine, unsigned timeoutMs) {
    // CreateProcessW may write into its command line, so it gets a local, writable copy.
    std::wstring line = W(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return ~0u;
    // This value also stands when the time runs out: the program is then terminated with code 1,
    // but the caller receives ~0u.
    DWORD code = ~0u;
    if (WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(info.hProcess, &code);
    else
        TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

NamedEvent::NamedEvent(const std::string& name)
    : name_(name), handle_(CreateEventW(nullptr, TRUE, FALSE, W(name).c_str())) {}

NamedEvent::~NamedEvent() {
    if (handle_) {
        SetEvent(handle_);  // a helper still waiting on it may go
        CloseHandle(handle_);
    }
}

void NamedEvent::Set() {
    SetEvent(handle_);
}

bool NamedEvent::Wait(unsigned timeoutMs) {
    return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0;
}

std::string UniqueName(const std::string& prefix) {
    // For process 120 the first call with "quit" returns "quit-120-1"; the counter separates names
    // within one process.
    static std::atomic<int> counter{0};
    return prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

std::string SystemText(DWORD code) {
    // FormatMessageW allocates the text and stores its address here, hence the cast of a pointer
    // to the pointer, and LocalFree afterwards. Ignoring inserts leaves placeholders such as %1 in
    // the text, since no arguments are supplied.
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = (length > 0 && buffer) ? std::wstring(buffer, length) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return U(text);
}

void PumpMessages() {
    MSG message;
    // PeekMessageW does not wait, so this returns as soon as the queue is empty.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace wine_support
