// Window finding and raising against a real X server (run under Xvfb).
#include "fm_prompt.h"
#include "win_utils.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QTest>
#include <QWidget>
// X11 last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <memory>

namespace {

// The title mixes Latin letters with Chinese characters, so a search for it also exercises the
// UTF-8 conversion in Find.
const QString Title = QStringLiteral("Velquar总部仓库管理");

// The caller owns the window, and dropping the pointer destroys it. A shown window is waited for
// until it is exposed, because a search made before the server has mapped it could miss it.
std::unique_ptr<QWidget> MakeWindow(const QString& title, bool show) {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(title);
    w->resize(300, 200);
    if (show) {
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }
    return w;
}

// Pending Qt events and the X connection are flushed first, so that a show or hide just made has
// reached the server. Sorting here and in Ids makes the comparison independent of stacking or
// creation order.
win_utils::ArrayOfHWND Find(const QString& title) {
    QApplication::processEvents();
    QApplication::sync();
    win_utils::ArrayOfHWND found;
    win_utils::FindWindowsByTitle(title.toStdString(), found);
    std::sort(found.begin(), found.end());
    return found;
}

win_utils::ArrayOfHWND Ids(std::initializer_list<QWidget*> widgets) {
    win_utils::ArrayOfHWND ids;
    for (QWidget* w : widgets) ids.push_back(win_utils::WindowHandle(w->winId()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// What a window manager publishes: the managed windows on the root window.
class FakeClientList {
public:
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, hence the copy
    // of the ids. The XSync puts the property in place before the constructor returns.
    explicit FakeClientList(const win_utils::ArrayOfHWND& windows)
        : display_(XOpenDisplay(nullptr)) {
        std::vector<unsigned long> ids(windows.begin(), windows.end());
        XChangeProperty(display_, DefaultRootWindow(display_),
                        XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                        int(ids.size()));
        XSync(display_, False);
    }
    // The property belongs to the root window and would outlive this connection. Left there, it
    // would hide windows from the searches of later tests.
    ~FakeClientList() {
        XDeleteProperty(display_, DefaultRootWindow(display_),
                        XInternAtom(display_, "_NET_CLIENT_LIST", False));
        XCloseDisplay(display_);
    }

private:
    Display* display_;
};

TEST(FindWindowsByTitle, EveryVisibleWindowWithTheExactTitleAndNoHiddenOne) {
    auto a = MakeWindow(Title, true);
    auto b = MakeWindow(Title, true);
    auto hidden = MakeWindow(Title, false);
    hidden->winId();  // exists on the server, never mapped
    // One title has a trailing space and the next lacks the last two characters, so a match on a
    // part of the title would show up in either direction.
    auto other = MakeWindow(Title + QStringLiteral(" "), true);
    auto prefix = MakeWindow(QStringLiteral("Velquar总部仓库"), true);

    EXPECT_EQ(Find(Title), Ids({a.get(), b.get()}));
    EXPECT_TRUE(Find(QStringLiteral("velquar总部仓库管理")).empty());

    b->hide();
    EXPECT_EQ(Find(Title), Ids({a.get()}));

    // The hidden one is still a window with that title for FindWindowByTitle.
    EXPECT_NE(win_utils::FindWindowByTitle(Title.toStdString()), 0u);
    EXPECT_EQ(win_utils::FindWindowByTitle("no such title"), 0u);
}

TEST(FindWindowsByTitle, UsesTheWindowManagersClientListWhenThereIsOne) {
    auto a = MakeWindow(Title, true);
    auto b = MakeWindow(Title, true);
    {
        // b is visible with the same title but not on the list, so it must not be found. Once the
        // list goes out of scope, the search has to find both again.
        FakeClientList list(Ids({a.get()}));
        EXPECT_EQ(Find(Title), Ids({a.get()}));
    }
    EXPECT_EQ(Find(Title), Ids({a.get(), b.get()}));
}

TEST(BringWindowToFront, LeavesTheWindowShownAndMaximised) {
    auto w = MakeWindow(Title, true);
    win_utils::BringWindowToFront(win_utils::WindowHandle(w->winId()));
    // A second connection asks the server itself, so the answer does not rest on geometry that Qt
    // has cached.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSync(d, False);
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(d, Window(w->winId()), &attrs));
    EXPECT_EQ(attrs.map_state, IsViewable);
    // The window was made 300 by 200, so equality with the screen size shows that it was really
    // enlarged.
    EXPECT_EQ(attrs.width, DisplayWidth(d, DefaultScreen(d)));
    EXPECT_EQ(attrs.height, DisplayHeight(d, DefaultScreen(d)));
    XCloseDisplay(d);
}

TEST(BusyPrompt, ShownCentredAndRoundedOnARealScreen) {
    TfmPrompt prompt;
    prompt.ShowPrompt(QStringLiteral("正在连接服务器"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&prompt));
    EXPECT_FALSE(prompt.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(prompt.mask().contains(QPoint(266, 91)));
    QTest::qWait(250);  // the pulse runs from the event loop
    EXPECT_LT(prompt.Opacity(), 255);
    prompt.HidePrompt();
}

}  // namespace
