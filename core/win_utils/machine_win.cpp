// This computer's identity on Windows: the installation's MachineGuid and the user's name.
#include "win_utils.h"

#include <windows.h>

#include <string>

namespace win_utils {

namespace {

std::string WideToUtf8(const wchar_t* text, int length) {
    if (length <= 0) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(std::size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

std::string MachineId() {
    // A 32-bit program reads the 64-bit view too, where Windows keeps the value.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return std::string();
    std::wstring buffer(64, L'\0');
    std::string id;
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD type = 0;
        DWORD bytes = DWORD(buffer.size() * sizeof(wchar_t));
        const LSTATUS status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type,
                                                reinterpret_cast<BYTE*>(buffer.data()), &bytes);
        if (status == ERROR_MORE_DATA) {
            buffer.assign(bytes / sizeof(wchar_t) + 1, L'\0');
            continue;
        }
        if (status == ERROR_SUCCESS && type == REG_SZ) {
            // The stored value may or may not end with its terminator.
            int length = int(bytes / sizeof(wchar_t));
            while (length > 0 && buffer[std::size_t(length - 1)] == L'\0') --length;
            id = WideToUtf8(buffer.data(), length);
        }
        break;
    }
    RegCloseKey(key);
    return id;
}

std::string UserName() {
    return EnvironmentVariable("USERNAME");
}

}  // namespace win_utils
