// Shared libraries and the program's own resources (POSIX).
#include "support_posix.h"

namespace win_utils {

// ---- shared libraries ---------------------------------------------------------------

namespace {

// The system loader maps a library's segments straight from the file; on ELF systems a
// page past the end of a cut-short file kills the process when it is touched. A file whose
// headers point beyond its end is therefore refused before it is loaded. Other formats are
// left to the system's loader, which refuses damaged files by itself. False with the
// reason when the file is damaged.
bool ElfFileIsWhole(const std::string& path, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return true;  // the loader reports what it cannot open
    file.seekg(0, std::ios::end);
    const std::uint64_t size = std::uint64_t(std::streamoff(file.tellg()));
    file.seekg(0);
    unsigned char head[64] = {};
    file.read(reinterpret_cast<char*>(head), sizeof head);
    const std::size_t got = std::size_t(file.gcount());
    file.clear();
    if (got < 4 || std::memcmp(head,
                               "\x7F"
                               "ELF",
                               4) != 0)
        return true;
    error = "the file is cut short";
    const bool is64 = got > 4 && head[4] == 2;
    const bool little = got > 5 && head[5] == 1;
    if (got < (is64 ? 64u : 52u)) return false;
    const auto read = [little](const unsigned char* bytes, std::size_t offset, int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            const std::uint64_t byte = bytes[offset + std::size_t(little ? i : width - 1 - i)];
            value |= byte << (8 * i);
        }
        return value;
    };
    const std::uint64_t phoff = read(head, is64 ? 32 : 28, is64 ? 8 : 4);
    const std::uint64_t shoff = read(head, is64 ? 40 : 32, is64 ? 8 : 4);
    const std::uint64_t phentsize = read(head, is64 ? 54 : 42, 2);
    const std::uint64_t phnum = read(head, is64 ? 56 : 44, 2);
    const std::uint64_t shentsize = read(head, is64 ? 58 : 46, 2);
    const std::uint64_t shnum = read(head, is64 ? 60 : 48, 2);
    const auto beyond = [size](std::uint64_t offset, std::uint64_t length) {
        return offset > size || length > size - offset;
    };
    if (beyond(phoff, phentsize * phnum)) return false;
    if (shoff != 0 && beyond(shoff, shentsize * shnum)) return false;
    if (phentsize < (is64 ? 56u : 32u)) return false;
    std::vector<unsigned char> table(std::size_t(phentsize * phnum));
    file.seekg(std::streamoff(phoff));
    file.read(reinterpret_cast<char*>(table.data()), std::streamsize(table.size()));
    if (!file || std::size_t(file.gcount()) != table.size()) return false;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::size_t at = std::size_t(i * phentsize);
        const std::uint64_t type = read(table.data(), at, 4);
        const std::uint64_t offset = read(table.data(), at + (is64 ? 8 : 4), is64 ? 8 : 4);
        const std::uint64_t length = read(table.data(), at + (is64 ? 32 : 16), is64 ? 8 : 4);
        if ((type == 1 || type == 2) && beyond(offset, length))
            return false;  // PT_LOAD, PT_DYNAMIC
    }
    error.clear();
    return true;
}

}  // namespace

void* LoadSharedLibrary(const std::string& path, std::string& error) {
    error.clear();
    if (!ElfFileIsWhole(path, error)) return nullptr;
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        error = e ? e : "dlopen failed";
    }
    return handle;
}

void* SharedLibrarySymbol(void* library, const char* name) {
    return library ? dlsym(library, name) : nullptr;
}

void FreeSharedLibrary(void* library) {
    if (library) dlclose(library);
}

bool ProgramResource(const std::string&, const std::string&, const void*& data, std::size_t& size) {
    data = nullptr;
    size = 0;
    return false;
}

std::string PlatformFolderName() {
    utsname u{};
    if (uname(&u) != 0) return "linux";
    return std::string("linux-") + u.machine;
}

std::string ClientLibraryFileName() {
    return "libmariadb.so.3";
}
}  // namespace win_utils
