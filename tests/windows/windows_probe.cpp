// What the Windows runs ask of Windows itself, from inside the Wine prefix:
//
//   windows_probe protect [--base64]
//                                  reads a secret from standard input (one line; with
//                                  --base64 the line is the secret's bytes in base64) and
//                                  prints it protected for the prefix's user, base64, as the
//                                  launcher stores MASTER_PASSWORD and a key file its secret
//   windows_probe shortcut FILE    reads a shell link back through IShellLinkW and prints
//                                  "target=", "folder=", "arguments=" and "icon=" lines (UTF-8)
//   windows_probe window PREFIX    the first visible top-level window whose title starts with
//                                  PREFIX: prints its client area on the screen, "x y w h",
//                                  and "maximized" or "normal"; exit 1 when there is none
//   windows_probe raise PREFIX     brings that window to the top (as a click on it would)
//
// Exit code 0, or 1 with the reason on standard error.
#include "win_utils.h"

#include <QByteArray>

#include <objbase.h>
#include <shlobj.h>
#include <windows.h>

#include <iostream>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(std::size_t(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1) return std::wstring();
    std::wstring out(std::size_t(n - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    return out;
}

int Protect(bool base64) {
    std::string secret;
    if (!std::getline(std::cin, secret)) {
        std::cerr << "windows_probe: no secret on standard input\n";
        return 1;
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (base64) {
        const auto decoded = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(secret), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            std::cerr << "windows_probe: the secret is not base64\n";
            return 1;
        }
        secret = decoded.decoded.toStdString();
    }
    std::string blob;
    if (!win_utils::ProtectSecret(secret, blob)) {
        std::cerr << "windows_probe: the secret could not be protected\n";
        return 1;
    }
    std::cout << QByteArray::fromStdString(blob).toBase64().toStdString() << std::endl;
    return 0;
}

int Shortcut(const std::string& file) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    IShellLinkW* link = nullptr;
    IPersistFile* persist = nullptr;
    int rc = 1;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
        SUCCEEDED(persist->Load(Wide(file).c_str(), STGM_READ))) {
        wchar_t target[MAX_PATH] = {};
        wchar_t folder[MAX_PATH] = {};
        wchar_t arguments[4096] = {};
        wchar_t icon[MAX_PATH] = {};
        int iconIndex = 0;
        link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH);
        link->GetWorkingDirectory(folder, MAX_PATH);
        link->GetArguments(arguments, 4096);
        link->GetIconLocation(icon, MAX_PATH, &iconIndex);
        std::cout << "target=" << Utf8(target) << "\nfolder=" << Utf8(folder)
                  << "\narguments=" << Utf8(arguments) << "\nicon=" << Utf8(icon) << ","
                  << iconIndex << std::endl;
        rc = 0;
    } else {
        std::cerr << "windows_probe: " << file << " is not a shell link that can be read\n";
    }
    if (persist) persist->Release();
    if (link) link->Release();
    CoUninitialize();
    return rc;
}

struct TFound {
    std::wstring Prefix;
    HWND Window = nullptr;
};

BOOL CALLBACK LookAt(HWND window, LPARAM param) {
    auto* found = reinterpret_cast<TFound*>(param);
    if (!IsWindowVisible(window)) return TRUE;
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    if (std::wstring(title).rfind(found->Prefix, 0) != 0) return TRUE;
    found->Window = window;
    return FALSE;
}

int Window(const std::wstring& prefix, bool raise) {
    TFound found{prefix};
    EnumWindows(LookAt, reinterpret_cast<LPARAM>(&found));
    if (!found.Window) return 1;
    if (raise) {
        SetWindowPos(found.Window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        SetForegroundWindow(found.Window);
    }
    RECT client{};
    GetClientRect(found.Window, &client);
    POINT origin{0, 0};
    ClientToScreen(found.Window, &origin);
    std::cout << origin.x << " " << origin.y << " " << client.right << " " << client.bottom << " "
              << (IsZoomed(found.Window) ? "maximized" : "normal") << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "protect" && argc == 2) return Protect(false);
    if (command == "protect" && argc == 3 && std::string(argv[2]) == "--base64")
        return Protect(true);
    // The link's name arrives in the ANSI code page; the wide command line has it whole.
    if (command == "shortcut" && argc == 3) {
        int n = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
        const std::string file = wide && n == 3 ? Utf8(wide[2]) : std::string(argv[2]);
        if (wide) LocalFree(wide);
        return Shortcut(file);
    }
    if ((command == "window" || command == "raise") && argc == 3) {
        int n = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
        const std::wstring prefix = wide && n == 3 ? std::wstring(wide[2]) : Wide(argv[2]);
        if (wide) LocalFree(wide);
        return Window(prefix, command == "raise");
    }
    std::cerr
        << "usage: windows_probe protect [--base64] | shortcut FILE | window|raise TITLE_PREFIX\n";
    return 2;
}
