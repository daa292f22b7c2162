// Code pages (Win32).
#include "support_win.h"

namespace win_utils {

// ---- code pages -----------------------------------------------------------------------

std::string AnsiToUtf8(const std::string& bytes) {
    return ToUtf8(ToWide(bytes, CP_ACP));
}

std::string GbkToUtf8(const std::string& bytes) {
    return ToUtf8(ToWide(bytes, kWarehouseCodePage));
}

bool Utf8ToGbk(const std::string& utf8, std::string& bytes) {
    bytes.clear();
    if (utf8.empty()) return true;
    const int size = static_cast<int>(utf8.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
    // WC_NO_BEST_FIT_CHARS: no look-alike for a missing character ("ë" stays missing instead
    // of becoming "e"); the default character used tells that one was missing.
    BOOL usedDefault = FALSE;
    const int count = WideCharToMultiByte(kWarehouseCodePage, WC_NO_BEST_FIT_CHARS, wide.data(),
                                          length, nullptr, 0, nullptr, &usedDefault);
    if (count <= 0 || usedDefault) return false;
    bytes.assign(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(kWarehouseCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), length, bytes.data(),
                        count, nullptr, &usedDefault);
    if (usedDefault) bytes.clear();
    return !usedDefault;
}
}  // namespace win_utils
