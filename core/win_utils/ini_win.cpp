// INI files (Win32).
#include "support_win.h"

namespace win_utils {

// ---- INI files ------------------------------------------------------------------------

namespace {

// True when the ANSI code page holds every character of the text exactly.
bool FitsAnsiCodePage(const std::wstring& text) {
    if (text.empty() || GetACP() == CP_UTF8) return true;
    BOOL usedDefault = FALSE;
    const int bytes =
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                            static_cast<int>(text.size()), nullptr, 0, nullptr, &usedDefault);
    return bytes > 0 && !usedDefault;
}

}  // namespace

bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    const std::wstring wideSection = ToWide(section);
    const std::wstring wideKey = ToWide(key);
    const std::wstring wideValue = ToWide(value);
    const std::wstring wideFile = ToWide(file);
    // The system writes a file without a byte-order mark in the ANSI code page and puts "?"
    // for what that code page lacks, in silence: such a text is refused instead.
    for (const std::wstring* text : {&wideSection, &wideKey, &wideValue}) {
        if (!FitsAnsiCodePage(*text)) return FailWith(ERROR_NO_UNICODE_TRANSLATION);
    }
    // The last call before the answer: its last error is the reason.
    return WritePrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideValue.c_str(),
                                      wideFile.c_str()) != FALSE;
}
}  // namespace win_utils
