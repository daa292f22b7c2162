#include "busy_cursor.h"

namespace {
TBusyCursorHook& Hook() {
    static TBusyCursorHook hook;
    return hook;
}
}  // namespace

void SetBusyCursorHook(TBusyCursorHook hook) {
    Hook() = std::move(hook);
}

TBusyCursor::TBusyCursor() : FHook(Hook()) {
    if (FHook) FHook(true);
}

TBusyCursor::~TBusyCursor() {
    if (FHook) FHook(false);
}
