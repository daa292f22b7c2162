// Code pages (Win32).
#include "support_win.h"

namespace win_utils {

// ---- code pages -----------------------------------------------------------------------

std::string AnsiToUtf8(const std::string& bytes) {
    return ToUtf8(ToWide(bytes, CP_ACP));
}
}  // namespace win_utils
