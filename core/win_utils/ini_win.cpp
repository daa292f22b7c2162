// INI files (Win32).
#include "support_win.h"

namespace win_utils {

// ---- INI files ------------------------------------------------------------------------

bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    const std::wstring wideSection = ToWide(section);
    const std::wstring wideKey = ToWide(key);
    const std::wstring wideValue = ToWide(value);
    const std::wstring wideFile = ToWide(file);
    // The last call before the answer: its last error is the reason.
    return WritePrivateProfileStringW(wideSection.c_str(), wideKey.c_str(), wideValue.c_str(),
                                      wideFile.c_str()) != FALSE;
}
}  // namespace win_utils
