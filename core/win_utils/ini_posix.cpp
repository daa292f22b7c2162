// INI files (POSIX stand-in of the Windows profile calls).
#include "support_posix.h"

#include <algorithm>

namespace win_utils {

// ---- INI files ----------------------------------------------------------------------

bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) {
        // The code is saved at once because FileExists may change errno. A missing file counts as
        // empty and is created further down; one that exists but could not be read must stop here,
        // or the truncating open would replace its contents with this one entry.
        const int err = errno;
        if (FileExists(file)) return FailWith(err);
    }
    const std::string wantSection = Lower(section);
    const std::string wantKey = Lower(key);
    const std::string entry = key + "=" + value;
    // The section runs from its header to the next header or the end of the file. If a section
    // name occurs twice, just the first is searched and changed.
    size_t sectionStart = std::string::npos, sectionEnd = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (!IsSection(lines[i], &name)) continue;
        if (sectionStart != std::string::npos) {
            sectionEnd = i;
            break;
        }
        if (Lower(name) == wantSection) sectionStart = i;
    }
    if (sectionStart == std::string::npos) {
        if (!lines.empty() && !TrimBlanks(lines.back()).empty()) lines.emplace_back();
        lines.push_back("[" + section + "]");
        lines.push_back(entry);
    } else {
        bool replaced = false;
        // Tracks the last non-blank line, so a new key lands before the blank lines that separate
        // sections. With "[A]", "x=1", "", "[B]" and a new key for A, lastEntry is 1 and the entry
        // goes in at index 2.
        size_t lastEntry = sectionStart;
        for (size_t i = sectionStart + 1; i < sectionEnd; ++i) {
            std::string k, v;
            if (!TrimBlanks(lines[i]).empty()) lastEntry = i;
            if (KeyOf(lines[i], k, v) && Lower(k) == wantKey) {
                lines[i] = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) lines.insert(lines.begin() + std::ptrdiff_t(lastEntry + 1), entry);
    }
    const std::string parent = ParentFolder(file);
    struct stat st {};
    if (!parent.empty() && stat(parent.c_str(), &st) != 0) return false;
    if (!parent.empty() && !S_ISDIR(st.st_mode)) return FailWith(ENOTDIR);
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The write's errno is kept before close can overwrite it; a close failure is reported only if
    // the write succeeded.
    const int err = WriteAll(fd, text.data(), text.size()) ? 0 : errno;
    if (close(fd) != 0 && err == 0) return false;
    return err == 0 || FailWith(err);
}
}  // namespace win_utils
