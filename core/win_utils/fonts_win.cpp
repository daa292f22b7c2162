// Fonts and the machine-wide registry (Win32).
#include "support_win.h"

namespace win_utils {

namespace {

// ---- registry -------------------------------------------------------------------------

const wchar_t kFontsKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts";

class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_) RegCloseKey(key_);
    }
    // Opens an existing key; never creates one.
    LSTATUS Open(HKEY root, const wchar_t* path, REGSAM access) {
        return RegOpenKeyExW(root, path, 0, access, &key_);
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

// ---- fonts and the machine-wide registry ------------------------------------------------

// WM_FONTCHANGE to every top-level window. The font installation sends it also for a font
// that was already in place, so it is a function of the seam of its own.
void BroadcastFontChange() {
    DWORD_PTR ignored = 0;
    // Every top-level window is told; one that hangs costs at most the timeout instead of
    // blocking the sender for ever.
    SendMessageTimeoutW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, 5000, &ignored);
}

int AddSystemFont(const std::string& fontFile) {
    const int added = AddFontResourceW(ToWide(fontFile).c_str());
    if (added > 0) BroadcastFontChange();
    return added;
}

bool WriteFontRegistryValue(const std::string& name, const std::string& value) {
    RegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kFontsKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return false;
    const std::wstring wideName = ToWide(name);
    const std::wstring wideValue = ToWide(value);
    const DWORD bytes = static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t));
    const LSTATUS status = RegSetValueExW(key.get(), wideName.c_str(), 0, REG_SZ,
                                          reinterpret_cast<const BYTE*>(wideValue.c_str()), bytes);
    if (status != ERROR_SUCCESS)
        throw SystemError(
            "RegSetValueEx(" + name + "): " + DescribeError(static_cast<DWORD>(status)),
            static_cast<long>(status));
    return true;
}

bool ReadFontRegistryValue(const std::string& name, std::string& value) {
    value.clear();
    RegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kFontsKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
    const std::wstring wideName = ToWide(name);
    DWORD bytes = 0;
    if (RegGetValueW(key.get(), nullptr, wideName.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS)
        return false;
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegGetValueW(key.get(), nullptr, wideName.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(),
                     &bytes) != ERROR_SUCCESS)
        return false;
    value = ToUtf8(buffer.c_str());
    return true;
}

std::string SystemFontsFolder() {
    std::string windir = EnvironmentVariable("windir");
    if (windir.empty()) return std::string();
    if (windir.back() != '\\') windir += '\\';
    return windir + "Fonts\\";
}
}  // namespace win_utils
