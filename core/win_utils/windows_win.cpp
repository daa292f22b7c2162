// Top-level windows (Win32).
#include "support_win.h"

namespace win_utils {

namespace {

// ---- windows --------------------------------------------------------------------------

struct FindWndStruct {
    // Converted to UTF-16 once, before the enumeration, instead of once for each window.
    std::wstring title;
    ArrayOfHWND* result;
};

// Called by EnumWindows for each top-level window; param points to the search on the caller's
// stack, which is valid because EnumWindows returns after the last call.
BOOL CALLBACK CollectWindowsWithTitle(HWND window, LPARAM param) {
    auto* find = reinterpret_cast<FindWndStruct*>(param);
    if (IsWindowVisible(window)) {
        wchar_t buffer[1024];
        // At most 1023 characters and the terminator are copied, so a longer title is compared by
        // its beginning. Length 0 matches an empty search title.
        const int length = GetWindowTextW(window, buffer, 1024);
        if (length >= 0 && find->title.compare(0, std::wstring::npos, buffer,
                                               static_cast<std::size_t>(length)) == 0)
            find->result->push_back(reinterpret_cast<WindowHandle>(window));
    }
    return TRUE;  // always to the last window
}

}  // namespace

// ---- windows ----------------------------------------------------------------------------

void FindWindowsByTitle(const std::string& title, ArrayOfHWND& result) {
    result.clear();
    FindWndStruct find{ToWide(title), &result};
    EnumWindows(CollectWindowsWithTitle, reinterpret_cast<LPARAM>(&find));
}

// The null class name matches windows of any class. No match gives a null window, hence 0.
WindowHandle FindWindowByTitle(const std::string& title) {
    const std::wstring wide = ToWide(title);
    return reinterpret_cast<WindowHandle>(FindWindowW(nullptr, wide.c_str()));
}

void BringWindowToFront(WindowHandle window) {
    const HWND hwnd = reinterpret_cast<HWND>(window);
    // Moves and resizes nothing; it raises and shows the window.
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    ShowWindow(hwnd, SW_SHOWMAXIMIZED);
    FlashWindow(hwnd, TRUE);
}
}  // namespace win_utils
