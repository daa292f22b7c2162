// The helper program the Wine cases start. It reports what it received and exits as told,
// so a case can see a process from the outside the way the launcher sees one.
//
//   wait EVENT                    runs until the named event is set (at most two minutes)
//   append FILE CODE [WORD...]    appends one line "run|WORD|WORD..." to FILE, ends with CODE
//   argv FILE [ARG...]            writes every ARG on a line of FILE, then "END"
//   cwd FILE                      writes the current folder to FILE, then "END"
//   print HEX                     writes the bytes HEX to standard output, noise to stderr
//   print-many COUNT              writes COUNT lines of 100 bytes to standard output
//   window TITLE READY QUIT       shows a window titled TITLE, sets READY, runs until QUIT
//   hold FILE MS READY            opens FILE without sharing delete (as a virus scanner
//                                 opens a new program), sets READY, closes it after MS ms
//   (no arguments)                writes the current folder to the file named by
//                                 KESTROVA_CHILD_REPORT, as a started client would run
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                        nullptr, nullptr);
    return text;
}

void WriteAll(HANDLE handle, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &written, nullptr) ||
            written == 0)
            return;
        done += written;
    }
}

bool AppendToFile(const std::wstring& path, const std::string& text) {
    // Several runs may append to one file; FILE_APPEND_DATA keeps each write at the end.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    WriteAll(file, text);
    CloseHandle(file);
    return true;
}

bool WriteNewFile(const std::wstring& path, const std::string& text) {
    // Written under another name and moved in whole, so a reader never sees half a file.
    const std::wstring partial = path + L".partial";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    WriteAll(file, text);
    CloseHandle(file);
    return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

DWORD ParseCode(const wchar_t* text) {
    return static_cast<DWORD>(std::wcstoul(text, nullptr, 0));
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

int ShowWindowUntil(const wchar_t* title, const wchar_t* ready, const wchar_t* quit) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KestrovaWineChildWindow";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, title, WS_OVERLAPPEDWINDOW, 10, 10,
                                  320, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) return 2;
    ShowWindow(window, SW_SHOWNORMAL);
    HANDLE readyEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
    HANDLE quitEvent = OpenEventW(SYNCHRONIZE, FALSE, quit);
    if (!readyEvent || !quitEvent) return 3;
    SetEvent(readyEvent);
    const ULONGLONG start = GetTickCount64();
    while (GetTickCount64() - start < 120000) {
        const DWORD result = MsgWaitForMultipleObjects(1, &quitEvent, FALSE, 1000, QS_ALLINPUT);
        if (result == WAIT_OBJECT_0) break;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    DestroyWindow(window);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        wchar_t report[MAX_PATH * 4] = {};
        if (GetEnvironmentVariableW(L"KESTROVA_CHILD_REPORT", report, MAX_PATH * 4) == 0)
            return 100;
        wchar_t folder[MAX_PATH * 4] = {};
        GetCurrentDirectoryW(MAX_PATH * 4, folder);
        return WriteNewFile(report, Utf8(folder) + "\nEND\n") ? 0 : 104;
    }
    const std::wstring mode = argv[1];

    if (mode == L"wait" && argc >= 3) {
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
        if (!event) return 101;
        WaitForSingleObject(event, 120000);
        return 0;
    }

    if (mode == L"hold" && argc >= 5) {
        HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 105;
        HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4]);
        if (!ready) return 101;
        SetEvent(ready);
        Sleep(ParseCode(argv[3]));
        CloseHandle(file);
        return 0;
    }

    if (mode == L"append" && argc >= 4) {
        std::string line = "run";
        for (int i = 4; i < argc; ++i) line += "|" + Utf8(argv[i]);
        if (!AppendToFile(argv[2], line + "\n")) return 102;
        return static_cast<int>(ParseCode(argv[3]));
    }

    if (mode == L"argv" && argc >= 3) {
        std::string text;
        for (int i = 3; i < argc; ++i) text += Utf8(argv[i]) + "\n";
        return WriteNewFile(argv[2], text + "END\n") ? 0 : 103;
    }

    if (mode == L"cwd" && argc >= 3) {
        wchar_t folder[MAX_PATH * 4] = {};
        GetCurrentDirectoryW(MAX_PATH * 4, folder);
        return WriteNewFile(argv[2], Utf8(folder) + "\nEND\n") ? 0 : 104;
    }

    if (mode == L"print" && argc >= 3) {
        std::string bytes;
        const std::wstring hex = argv[2];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::wcstoul(hex.substr(i, 2).c_str(), nullptr, 16));
        WriteAll(GetStdHandle(STD_ERROR_HANDLE), "noise on stderr\r\n");
        WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
        return 0;
    }

    if (mode == L"print-many" && argc >= 3) {
        const unsigned long count = std::wcstoul(argv[2], nullptr, 10);
        const std::string line = std::string(98, 'x') + "\r\n";
        std::string block;
        for (int i = 0; i < 100; ++i) block += line;
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        unsigned long written = 0;
        for (; written + 100 <= count; written += 100) WriteAll(out, block);
        for (; written < count; ++written) WriteAll(out, line);
        return 0;
    }

    if (mode == L"window" && argc >= 5) return ShowWindowUntil(argv[2], argv[3], argv[4]);

    return 100;
}
