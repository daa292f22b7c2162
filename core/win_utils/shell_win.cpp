// Shell folders and shell links (Win32).
#include "support_win.h"

#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace win_utils {

// ---- folders ----------------------------------------------------------------------------

std::string GetSpecialFolder(int csidl) {
    // The shell's item of the folder, then its path at any length: SHGetFolderPathW writes
    // into a buffer of MAX_PATH characters, and a folder moved elsewhere may be longer.
    PIDLIST_ABSOLUTE item = nullptr;
    // Anything but S_OK with an item gives "".
    if (SHGetFolderLocation(nullptr, csidl, nullptr, 0, &item) != S_OK || !item)
        return std::string();
    std::wstring folder;
    // Tries 512, 2048, 8192 and 32768 characters and stops at the first size that yields a path.
    for (DWORD size = 512; size <= 32768 && folder.empty(); size *= 4) {
        std::wstring buffer(size, L'\0');
        if (SHGetPathFromIDListEx(item, buffer.data(), size, GPFIDL_DEFAULT))
            folder = buffer.c_str();
    }
    // The item list belongs to the caller and is freed on both outcomes, before the empty check.
    CoTaskMemFree(item);
    if (folder.empty()) return std::string();
    return ToUtf8(WithTrailingBackslash(folder));
}

std::string GetDesktopFolder() {
    return GetSpecialFolder(CSIDL_DESKTOPDIRECTORY_ID);
}

std::string GetLocalAppDataFolder() {
    return GetSpecialFolder(CSIDL_LOCAL_APPDATA_ID);
}

std::string GetTempFolder() {
    // Called without a buffer, it returns the size including the terminator; the second call
    // returns the length without it. "C:\Temp\" gives 9 and then 8.
    const DWORD size = GetTempPathW(0, nullptr);
    if (size == 0) return std::string();
    std::wstring path(size, L'\0');
    const DWORD length = GetTempPathW(size, path.data());
    // A length that does not fit means the folder changed to a longer one between the two calls.
    if (length == 0 || length >= size) return std::string();
    path.resize(length);
    return ToUtf8(WithTrailingBackslash(path));
}

char PathSeparator() {
    return '\\';
}

std::string ExecutablePath() {
    std::wstring buffer(512, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        // A path that was cut short returns the full buffer size, so only a smaller length is
        // known to be complete.
        if (length < buffer.size()) return ToUtf8(buffer.data(), length);
        buffer.resize(buffer.size() * 2);  // cut short: try with more room
    }
}

// ---- shell links ------------------------------------------------------------------------

std::string ShortcutExtension() {
    return ".lnk";
}

namespace {

void CheckHresult(HRESULT hr, const std::string& operation) {
    if (FAILED(hr)) ThrowHresult(operation, hr);
}

}  // namespace

void CreateShortcut(const std::string& target, const std::string& linkFile,
                    const std::string& description, const std::string& arguments,
                    const std::string& workingFolder) {
    // Declared before the COM pointers so that it is destroyed after them: interfaces must be
    // released while COM is still up on this thread.
    ComScope com;
    ComPtr<IShellLinkW> link;
    CheckHresult(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  link.out()),
                 "CoCreateInstance(ShellLink)");
    // A second interface of the same object: what is set through link is what file saves.
    ComPtr<IPersistFile> file;
    CheckHresult(link->QueryInterface(IID_IPersistFile, file.out()),
                 "IShellLinkW::QueryInterface(IPersistFile)");

    CheckHresult(link->SetPath(ToWide(target).c_str()), "IShellLinkW::SetPath");
    // Empty values are not set, so the new link keeps its defaults for them.
    if (!arguments.empty())
        CheckHresult(link->SetArguments(ToWide(arguments).c_str()), "IShellLinkW::SetArguments");
    if (!workingFolder.empty())
        CheckHresult(link->SetWorkingDirectory(ToWide(workingFolder).c_str()),
                     "IShellLinkW::SetWorkingDirectory");
    if (!description.empty())
        CheckHresult(link->SetDescription(ToWide(description).c_str()),
                     "IShellLinkW::SetDescription");

    // An old file goes first; should it stay (read-only, in use), Save reports why.
    const std::wstring path = ToWide(linkFile);
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) DeleteFileW(path.c_str());
    // FALSE: the object need not take this path as its current file, as it is dropped right after.
    CheckHresult(file->Save(path.c_str(), FALSE), "IPersistFile::Save(" + linkFile + ")");
}

bool ReadShortcut(const std::string& linkFile, std::string& target, std::string& arguments) {
    // Cleared first, so the early failures return empty strings. If only reading the arguments
    // fails, the result is false although target is already filled.
    target.clear();
    arguments.clear();
    ComScope com;
    ComPtr<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.out())))
        return false;
    ComPtr<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.out()))) return false;
    if (FAILED(file->Load(ToWide(linkFile).c_str(), STGM_READ))) return false;
    std::vector<wchar_t> buffer(32768, L'\0');
    // SLGP_RAWPATH gives the path as stored, so environment variables such as %windir% are not
    // expanded. A link without a file path succeeds with an empty target.
    if (FAILED(
            link->GetPath(buffer.data(), static_cast<int>(buffer.size()), nullptr, SLGP_RAWPATH)))
        return false;
    target = ToUtf8(buffer.data());
    // Zeroed again so that nothing of the path can be taken for arguments.
    buffer.assign(buffer.size(), L'\0');
    if (FAILED(link->GetArguments(buffer.data(), static_cast<int>(buffer.size())))) return false;
    arguments = ToUtf8(buffer.data());
    return true;
}
}  // namespace win_utils
