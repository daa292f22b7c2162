// Fonts and the machine-wide registry (POSIX stand-ins).
#include "support_posix.h"

namespace win_utils {

// ---- fonts and the machine-wide registry --------------------------------------------

namespace {
std::string FontRegistryFile() {
    return GetLocalAppDataFolder() + "Brovantic/registry/HKLM-Fonts.ini";
}
}  // namespace

std::string SystemFontsFolder() {
    return GetLocalAppDataFolder() + "fonts/";
}

int AddSystemFont(const std::string& fontFile) {
    // Fonts in the user's font folder are picked up by fontconfig; nothing to broadcast.
    struct stat st {};
    return stat(fontFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
}

void BroadcastFontChange() {
    // fontconfig notices new files in the user's font folder by itself.
}

bool WriteFontRegistryValue(const std::string& name, const std::string& value) {
    const std::string file = FontRegistryFile();
    if (!ForceDirectories(ParentFolder(file))) return false;
    if (!WriteIniString(file, "Fonts", name, value))
        throw SystemError("写入注册表失败：" + name, errno);
    return true;
}

bool ReadFontRegistryValue(const std::string& name, std::string& value) {
    std::vector<std::string> lines;
    if (!ReadLines(FontRegistryFile(), lines)) return false;
    bool inFonts = false;
    for (const auto& line : lines) {
        std::string section;
        if (IsSection(line, &section)) {
            inFonts = Lower(section) == "fonts";
            continue;
        }
        std::string k, v;
        if (inFonts && KeyOf(line, k, v) && Lower(k) == Lower(name)) {
            value = v;
            return true;
        }
    }
    return false;
}
}  // namespace win_utils
