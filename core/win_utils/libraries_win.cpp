// Shared libraries and the program's own resources (Win32).
#include "support_win.h"

namespace win_utils {

// ---- shared libraries -------------------------------------------------------------------

void* LoadSharedLibrary(const std::string& path, std::string& error) {
    error.clear();
    const HMODULE module = LoadLibraryW(ToWide(path).c_str());
    if (!module) error = DescribeError(GetLastError());
    // The caller owns this handle. Windows counts the loads of a module, so each successful load
    // needs its own FreeSharedLibrary.
    return reinterpret_cast<void*>(module);
}

void* SharedLibrarySymbol(void* library, const char* name) {
    if (!library || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeSharedLibrary(void* library) {
    if (library) FreeLibrary(static_cast<HMODULE>(library));
}

bool ProgramResource(const std::string& type, const std::string& name, const void*& data,
                     std::size_t& size) {
    data = nullptr;
    size = 0;
    const std::wstring wideType = ToWide(type);
    const std::wstring wideName = ToWide(name);
    // A null name gives the module of the running executable, so resources held in a DLL are not
    // found here.
    const HMODULE self = GetModuleHandleW(nullptr);
    const HRSRC info = FindResourceW(self, wideName.c_str(), wideType.c_str());
    if (!info) return false;
    const HGLOBAL loaded = LoadResource(self, info);
    if (!loaded) return false;
    // The pointer leads into the loaded module itself: it stays valid while the program runs, and
    // the caller must neither free it nor write to it.
    data = LockResource(loaded);
    size = static_cast<std::size_t>(SizeofResource(self, info));
    // An empty resource counts as not found, even if data has been set by then.
    return data != nullptr && size > 0;
}

std::string PlatformFolderName() {
    return "Win64";
}

std::string ClientLibraryFileName() {
    return "libmysql.dll";
}
}  // namespace win_utils
