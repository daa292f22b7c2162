// The Win32 side of the platform seam, shared by its rooms: texts at the boundary (UTF-8
// outside, UTF-16 for the wide-character calls), the system's error texts, owned handles and
// COM. Every text crosses the seam as UTF-8 and is handed to the W calls as UTF-16; nothing
// depends on the ANSI code page except where a room says so.
//
// Built with MSVC 2022 or MSYS2 UCRT64 for the product, and with Debian's mingw-w64 for
// the Wine suite in tests/wine.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include "win_utils.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "crypt32.lib")
#pragma comment(lib, "dnsapi.lib")
#pragma comment(lib, "gdi32.lib")
#pragma comment(lib, "ole32.lib")
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "uuid.lib")
#endif

namespace win_utils {

// ---- text at the boundary -------------------------------------------------------------

// Bytes in a code page (UTF-8 unless told) as UTF-16.
inline std::wstring ToWide(const std::string& text, UINT codePage = CP_UTF8) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), length);
    return wide;
}

inline std::string ToUtf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return std::string();
    const int size = static_cast<int>(length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, size, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

inline std::string ToUtf8(const std::wstring& text) {
    return ToUtf8(text.data(), text.size());
}

inline std::string ToUtf8(const wchar_t* text) {
    return text ? ToUtf8(text, wcslen(text)) : std::string();
}

inline std::wstring WithTrailingBackslash(std::wstring path) {
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    return path;
}

// The system's text for an error code (a Win32 error or an HRESULT), without the line
// break the system puts at its end; "" when the system has none.
inline std::string SystemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer) text.assign(buffer, length);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return ToUtf8(text);
}

inline std::string HexCode(DWORD code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%8.8lX", static_cast<unsigned long>(code));
    return buffer;
}

// The system's message, or the code itself when the system has no text for it.
inline std::string DescribeError(DWORD code) {
    std::string text = SystemMessage(code);
    return text.empty() ? "error " + HexCode(code) : text;
}

[[noreturn]] inline void ThrowLastError(const std::string& operation) {
    const DWORD code = GetLastError();
    throw SystemError(operation + ": " + DescribeError(code), static_cast<long>(code));
}

[[noreturn]] inline void ThrowHresult(const std::string& operation, HRESULT hr) {
    throw SystemError(operation + ": " + DescribeError(static_cast<DWORD>(hr)),
                      static_cast<long>(hr));
}

// ---- owned handles and COM ------------------------------------------------------------

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }

    HANDLE get() const { return handle_; }
    HANDLE* out() {
        Close();
        return &handle_;
    }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void Close() {
        if (valid()) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// COM for the calling thread for as long as the scope lasts. A thread that already runs
// COM in another apartment (RPC_E_CHANGED_MODE) keeps it and is not uninitialized here;
// shell links and ShellExecuteEx work in either kind of apartment.
class ComScope {
public:
    ComScope() {
        const HRESULT hr =
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        initialized_ = SUCCEEDED(hr);
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (initialized_) CoUninitialize();
    }

private:
    bool initialized_ = false;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (ptr_) ptr_->Release();
    }
    T* operator->() const { return ptr_; }
    T* get() const { return ptr_; }
    void** out() { return reinterpret_cast<void**>(&ptr_); }

private:
    T* ptr_ = nullptr;
};

// False with `code` as this thread's last error: the code of the call that failed, put back
// after the clean-up that followed it.
inline bool FailWith(DWORD code) {
    SetLastError(code);
    return false;
}

// A path the wide file calls take at any length. An absolute path of 248 characters or more
// (CreateDirectoryW's limit: MAX_PATH less room for an 8.3 name) goes in the "\\?\" form,
// which lifts the MAX_PATH limit on every Windows 10/11 without the system's long-path
// setting; it is made full first (GetFullPathNameW: "." and ".." resolved, "/" made "\"),
// since the system takes a "\\?\" path literally. Shorter and relative paths stay as they are.
inline std::wstring LongPathW(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    if (path.size() < 248 || path.rfind(L"\\\\?\\", 0) == 0) return path;
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return path;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return path;
}

// A UTF-8 path for the wide file calls (LongPathW).
inline std::wstring FilePathW(const std::string& path) {
    return LongPathW(ToWide(path));
}

// The system folder ("C:\\Windows\\System32\\") with a trailing backslash, "" when the system
// does not tell. Programs of the system are started by this full path: by bare name the
// search would find one placed beside the program or in the current folder first.
inline std::wstring SystemFolderW() {
    const UINT size = GetSystemDirectoryW(nullptr, 0);
    if (size == 0) return std::wstring();
    std::wstring folder(size, L'\0');
    const UINT length = GetSystemDirectoryW(folder.data(), size);
    if (length == 0 || length >= size) return std::wstring();
    folder.resize(length);
    return WithTrailingBackslash(folder);
}

}  // namespace win_utils
