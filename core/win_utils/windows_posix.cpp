// Top-level windows (X11 stand-ins).
#include "support_posix.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace win_utils {

// ---- windows (X11) --------------------------------------------------------------------

namespace {

// Xlib's default error handler ends the process. Returning from this one is enough to carry on,
// and Xlib ignores the value returned.
int IgnoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// One short-lived connection per call; X errors for windows that vanish meanwhile are ignored.
class XConnection {
public:
    XConnection() {
        // A null name makes Xlib use $DISPLAY. Without a reachable server display_ stays null, so
        // callers test get() before using anything else here.
        display_ = XOpenDisplay(nullptr);
        // The error handler belongs to the whole process, not to this display, so the old one is
        // kept for the destructor to put back.
        if (display_) previous_ = XSetErrorHandler(IgnoreXErrors);
    }
    ~XConnection() {
        if (display_) {
            // Errors arrive asynchronously. The sync waits for the replies to all queued requests
            // while IgnoreXErrors is still installed; restoring the handler first would pass late
            // errors to the previous one.
            XSync(display_, False);
            XSetErrorHandler(previous_);
            XCloseDisplay(display_);
        }
    }
    Display* get() const { return display_; }
    // The display must be open. With False the server creates an unknown name, so asking for an
    // atom no client has used yet still works.
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

private:
    Display* display_ = nullptr;
    XErrorHandler previous_ = nullptr;
};

bool ReadWindowList(Display* d, Window root, Atom property, std::vector<Window>& out) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 65536 window ids are read. False covers a failed
    // call as well as a property that is not there.
    if (XGetWindowProperty(d, root, property, 0, 65536, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success ||
        !data) {
        return false;
    }
    const bool ok = type == XA_WINDOW && format == 32;
    if (ok) {
        // Xlib hands out format 32 items as longs, which are 8 bytes on 64-bit systems; reading
        // them as 32-bit integers would split each id in two.
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        out.assign(ids, ids + count);
    }
    XFree(data);
    return ok;
}

std::string WindowTitle(const XConnection& x, Window w) {
    Display* d = x.get();
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, x.atom("_NET_WM_NAME"), 0, 65536, False, x.atom("UTF8_STRING"),
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        // Type None means the window has no _NET_WM_NAME; the older WM_NAME is then tried below.
        if (type != None) return title;
    }
    XTextProperty prop{};
    std::string title;
    if (XGetWMName(d, w, &prop) && prop.value) {
        char** list = nullptr;
        int n = 0;
        // A positive result counts characters that could not be converted, and the text is still
        // usable; negative results are errors. The first string of the list is the title.
        if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= Success && list && n > 0)
            title = list[0];
        if (list) XFreeStringList(list);
        XFree(prop.value);
    }
    return title;
}

// Viewable needs the window and all its ancestors mapped. A window that is gone by now fails the
// attribute call and counts as not shown.
bool IsShown(const XConnection& x, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x.get(), w, &attrs)) return false;
    if (attrs.map_state == IsViewable) return true;
    // A minimised (iconic) window still counts as visible, as on Windows.
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom wmState = x.atom("WM_STATE");
    bool iconic = false;
    if (XGetWindowProperty(x.get(), w, wmState, 0, 2, False, wmState, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        iconic =
            count >= 1 && format == 32 && reinterpret_cast<unsigned long*>(data)[0] == IconicState;
        XFree(data);
    }
    return iconic;
}

// Top-level windows, topmost first: the window manager's client list when one runs,
// otherwise the root's children.
std::vector<Window> TopLevelWindows(const XConnection& x, bool includeUnmanaged) {
    Display* d = x.get();
    const Window root = DefaultRootWindow(d);
    std::vector<Window> windows;
    std::vector<Window> stacked;
    if (ReadWindowList(d, root, x.atom("_NET_CLIENT_LIST_STACKING"), stacked) ||
        ReadWindowList(d, root, x.atom("_NET_CLIENT_LIST"), stacked)) {
        // The stacking list runs from bottom to top, so it is reversed: A, B, C becomes C, B, A.
        // The fallback _NET_CLIENT_LIST is in mapping order, which gives the newest window first.
        windows.assign(stacked.rbegin(), stacked.rend());
        if (!includeUnmanaged) return windows;
    }
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &n) && children) {
        // XQueryTree also lists bottom to top. The test comes before the decrement, so n = 3
        // visits 2, 1, 0 and the unsigned index never wraps; windows already in the list are
        // skipped.
        for (unsigned int i = n; i-- > 0;) {
            if (std::find(windows.begin(), windows.end(), children[i]) == windows.end())
                windows.push_back(children[i]);
        }
        XFree(children);
    }
    return windows;
}

// The request goes to the root window with the substructure masks, which is where a window manager
// listens for it; the window itself is just named in the event.
void SendWmMessage(const XConnection& x, Window w, const char* type, long a0, long a1, long a2) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = x.atom(type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = a0;
    ev.xclient.data.l[1] = a1;
    ev.xclient.data.l[2] = a2;
    XSendEvent(x.get(), DefaultRootWindow(x.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

}  // namespace

// The result is emptied first, so it stays empty without a display. Windows must be mapped or
// minimised and the title must match exactly.
void FindWindowsByTitle(const std::string& title, ArrayOfHWND& result) {
    result.clear();
    XConnection x;
    if (!x.get()) return;
    for (Window w : TopLevelWindows(x, false)) {
        if (IsShown(x, w) && WindowTitle(x, w) == title) result.push_back(WindowHandle(w));
    }
}

// Looks wider than FindWindowsByTitle: hidden windows and those outside the manager's list count
// too. The first match in TopLevelWindows order wins, and 0 means none.
WindowHandle FindWindowByTitle(const std::string& title) {
    XConnection x;
    if (!x.get()) return 0;
    for (Window w : TopLevelWindows(x, true)) {
        if (WindowTitle(x, w) == title) return WindowHandle(w);
    }
    return 0;
}

void BringWindowToFront(WindowHandle handle) {
    XConnection x;
    if (!x.get() || !handle) return;
    Display* d = x.get();
    const Window w = Window(handle);
    const Window root = DefaultRootWindow(d);
    const Atom maxH = x.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    const Atom maxV = x.atom("_NET_WM_STATE_MAXIMIZED_VERT");
    // This property holds a window id on the root while a window manager runs, so ReadWindowList
    // can read it as a list of one.
    std::vector<Window> wmCheck;
    const bool managed =
        ReadWindowList(d, root, x.atom("_NET_SUPPORTING_WM_CHECK"), wmCheck) && !wmCheck.empty();
    XMapRaised(d, w);
    if (managed) {
        SendWmMessage(x, w, "_NET_ACTIVE_WINDOW", 1, CurrentTime, 0);
        // One message can change two states, so both maximise directions are added together.
        SendWmMessage(x, w, "_NET_WM_STATE", 1 /* add */, long(maxH), long(maxV));
        SendWmMessage(x, w, "_NET_WM_STATE", 1, long(x.atom("_NET_WM_STATE_DEMANDS_ATTENTION")), 0);
    } else {
        // Without a window manager nobody acts on those requests: maximise by hand.
        XMoveResizeWindow(d, w, 0, 0, unsigned(DisplayWidth(d, DefaultScreen(d))),
                          unsigned(DisplayHeight(d, DefaultScreen(d))));
        // Format 32 data is passed to Xlib as longs too, hence the array type.
        const unsigned long states[2] = {maxH, maxV};
        XChangeProperty(d, w, x.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states), 2);
    }
    XFlush(d);
}
}  // namespace win_utils
