// Finding the warehouse client's window by its title and bringing it to the front, with
// real top-level windows of this process and of another one.
#include "test_support.h"
#include "win_utils.h"
#include "wine_test.h"

#include <algorithm>

using namespace wine_support;

namespace {

// The Latin part of the title lets a case below use a decoy that differs from it in letter case
// alone.
const std::string kTitle = "Velquar总部仓库管理";

LRESULT CALLBACK TestWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// The static initialiser runs on the first call only, so the class is registered once however many
// windows the cases create. The returned pointer refers to a string literal and stays valid for
// the whole run.
const wchar_t* TestWindowClass() {
    static const wchar_t* name = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = TestWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"KestrovaWineTestWindow";
        RegisterClassW(&windowClass);
        return windowClass.lpszClassName;
    }();
    return name;
}

class TestWindow {
public:
    TestWindow(const std::string& title, bool visible) {
        window_ =
            CreateWindowExW(0, TestWindowClass(), W(title).c_str(), WS_OVERLAPPEDWINDOW, 40, 40,
                            300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        // WS_OVERLAPPEDWINDOW does not include WS_VISIBLE, so a window stays hidden until this
        // call. With visible false the window exists but is never shown here.
        if (window_ && visible) ShowWindow(window_, SW_SHOWNORMAL);
        PumpMessages();
    }
    // DestroyWindow works only on the thread that created the window, so a TestWindow has to end
    // on the thread that made it.
    ~TestWindow() {
        if (window_) DestroyWindow(window_);
        PumpMessages();
    }
    // A copy would hold the same handle, and both destructors would try to destroy one window.
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND hwnd() const { return window_; }
    win_utils::WindowHandle handle() const {
        return reinterpret_cast<win_utils::WindowHandle>(window_);
    }

private:
    HWND window_ = nullptr;
};

struct OrderQuery {
    std::vector<win_utils::WindowHandle> wanted;
    std::vector<win_utils::WindowHandle> found;
};

// EnumWindows hands its LPARAM through unchanged, which is how the query gets here. Returning TRUE
// for unwanted windows too keeps the enumeration going to the end.
BOOL CALLBACK CollectInOrder(HWND window, LPARAM param) {
    auto* query = reinterpret_cast<OrderQuery*>(param);
    const auto handle = reinterpret_cast<win_utils::WindowHandle>(window);
    if (std::find(query->wanted.begin(), query->wanted.end(), handle) != query->wanted.end())
        query->found.push_back(handle);
    return TRUE;
}

// The given windows in the order the system enumerates top-level windows (the z-order).
std::vector<win_utils::WindowHandle> InEnumerationOrder(
    std::vector<win_utils::WindowHandle> wanted) {
    OrderQuery query{std::move(wanted), {}};
    // EnumWindows makes its callbacks before it returns, so passing the address of a local is
    // sound. A wanted window that is not enumerated is simply absent from the result.
    EnumWindows(CollectInOrder, reinterpret_cast<LPARAM>(&query));
    return query.found;
}

// Waits for a condition that another process brings about, pumping our own messages.
template <typename Condition>
bool WaitUntil(Condition condition, unsigned timeoutMs) {
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    // The limit is checked between polls about 20 ms apart, so the wait can overrun it slightly.
    const ULONGLONG start = GetTickCount64();
    while (!condition()) {
        if (GetTickCount64() - start > timeoutMs) return false;
        PumpMessages();
        Sleep(20);
    }
    return true;
}

}  // namespace

TEST_CASE("FindWindowsByTitle: every visible window with exactly the title, never a hidden one") {
    TestWindow first(kTitle, true);
    TestWindow second(kTitle, true);
    TestWindow hidden(kTitle, false);
    // This and the next two windows are visible near misses: an extra trailing blank, a lower-case
    // first letter and a shortened title. A search that trimmed, ignored case or matched prefixes
    // would return more than two.
    TestWindow trailingBlank(kTitle + " ", true);
    TestWindow otherCase("velquar总部仓库管理", true);
    TestWindow prefix("Velquar总部仓库", true);
    REQUIRE(first.hwnd() && second.hwnd() && hidden.hwnd());

    win_utils::ArrayOfHWND found = {12345};  // must be emptied first
    win_utils::FindWindowsByTitle(kTitle, found);
    CHECK_EQ(found.size(), static_cast<std::size_t>(2));
    // The vectors are compared element by element, so the result must follow the enumeration order
    // as well as hold the right handles. Creation order would not do as the expectation, because
    // it need not be the z-order.
    CHECK(found == InEnumerationOrder({first.handle(), second.handle()}));
    CHECK(std::find(found.begin(), found.end(), hidden.handle()) == found.end());

    // Showing the same window raises the expected count from 2 to 3, which proves that visibility
    // alone had kept it out.
    ShowWindow(hidden.hwnd(), SW_SHOWNORMAL);
    win_utils::FindWindowsByTitle(kTitle, found);
    CHECK_EQ(found.size(), static_cast<std::size_t>(3));
    CHECK(found == InEnumerationOrder({first.handle(), second.handle(), hidden.handle()}));

    win_utils::FindWindowsByTitle("Velquar不存在的仓库管理", found);
    CHECK(found.empty());
}

TEST_CASE("FindWindowByTitle: any window with the title, visible or not") {
    const std::string title = "Velquar隐藏仓库管理";
    // The title is not used by any other case here, so before the window is created the search has
    // nothing to find and must give 0.
    CHECK_EQ(win_utils::FindWindowByTitle(title), static_cast<win_utils::WindowHandle>(0));
    TestWindow hidden(title, false);
    REQUIRE(hidden.hwnd());
    CHECK_EQ(win_utils::FindWindowByTitle(title), hidden.handle());
    win_utils::ArrayOfHWND visibleOnly;
    win_utils::FindWindowsByTitle(title, visibleOnly);
    CHECK(visibleOnly.empty());
}

TEST_CASE("BringWindowToFront: a hidden window ends visible, maximized and on top") {
    TestWindow target(kTitle, false);
    TestWindow other("Velquar其他窗口", true);
    REQUIRE(target.hwnd() && other.hwnd());
    // Starting with the other window on top means the final order can only come from the call
    // under test. The two flags make the zero position and size ignored.
    SetWindowPos(other.hwnd(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    CHECK(!IsWindowVisible(target.hwnd()));
    CHECK(!IsZoomed(target.hwnd()));

    win_utils::BringWindowToFront(target.handle());
    // Whatever the window system reports back about the new state must not undo it.
    PumpMessages();
    Sleep(200);
    PumpMessages();
    CHECK(IsWindowVisible(target.hwnd()));
    CHECK(IsZoomed(target.hwnd()));
    const std::vector<win_utils::WindowHandle> order =
        InEnumerationOrder({target.handle(), other.handle()});
    REQUIRE(order.size() == 2);
    // Only the relative order of these two windows is compared, so unrelated windows on the
    // desktop cannot disturb the check.
    CHECK_EQ(order.front(), target.handle());
}

TEST_CASE("FindWindowsByTitle and BringWindowToFront: the window of another process") {
    // The suffix makes this a different title under exact matching, so windows titled kTitle
    // cannot be counted.
    const std::string title = kTitle + " 客户端";
    NamedEvent ready(UniqueName("kestrova-ready"));
    NamedEvent quit(UniqueName("kestrova-quit"));
    std::string error;
    REQUIRE(
        win_utils::LaunchProcess(ChildExe(), {"window", title, ready.name(), quit.name()}, error));
    // The child sets this event after it has shown its window, so the search below cannot run too
    // early. If the child fails to create the window, it exits without setting the event and the
    // wait runs out.
    REQUIRE(ready.Wait(30000));

    win_utils::ArrayOfHWND found;
    win_utils::FindWindowsByTitle(title, found);
    REQUIRE(found.size() == 1);
    const HWND window = reinterpret_cast<HWND>(found.front());
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Shows that the handle really belongs to another process, which is the point of this case.
    CHECK(owner != GetCurrentProcessId());
    CHECK_EQ(win_utils::FindWindowByTitle(title), found.front());

    win_utils::BringWindowToFront(found.front());
    // The window's own thread has to process the change, so the state is polled for up to 10
    // seconds instead of being checked once.
    CHECK(WaitUntil([&] { return IsWindowVisible(window) && IsZoomed(window); }, 10000));
    // Ends the child's message loop; without it the child would stay until its own two-minute
    // limit.
    quit.Set();
}
