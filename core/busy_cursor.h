// The busy (wait) cursor for the life of a guard: an upload, a download, a correction run.
// The cursor itself belongs to the user interface, which installs the hook that shows and
// restores it; without a hook the guard does nothing.
#pragma once

#include <functional>

// Called with true when a guard starts and with false when it ends; guards nest. A guard
// made on another thread than the application's does nothing.
using TBusyCursorHook = std::function<void(bool busy)>;
void SetBusyCursorHook(TBusyCursorHook hook);

class TBusyCursor {
public:
    TBusyCursor();
    ~TBusyCursor();
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;

private:
    // The hook that showed the cursor, so the same one restores it.
    TBusyCursorHook FHook;
};
