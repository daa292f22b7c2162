// Shell folders and shell links (POSIX stand-ins: XDG folders, .desktop files).
#include "support_posix.h"

namespace win_utils {

// ---- folders ------------------------------------------------------------------------

namespace {

// The home folder without a trailing separator ("" for "/"), for appending "/..." to it.
std::string HomeWithoutSlash() {
    // A home of "/" becomes "", so that adding "/Desktop" gives "/Desktop" and not "//Desktop".
    std::string home = HomeFolder();
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home;
}

// The desktop entry of the user's folder list, read as xdg-user-dirs and the desktops read
// it: a line XDG_DESKTOP_DIR="$HOME/<path>" or XDG_DESKTOP_DIR="/<path>" (blanks around
// "=" allowed, backslash escapes as the shell has them, the last such line counts); any
// other value, a relative one above all, is ignored. "" when there is none.
std::string UserDirsDesktop() {
    std::string config = Env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is treated as if it were not set.
    if (config.empty() || config[0] != '/') config = HomeWithoutSlash() + "/.config";
    std::ifstream in(WithSlash(config) + "user-dirs.dirs", std::ios::binary);
    if (!in) return std::string();
    static const std::string key = "XDG_DESKTOP_DIR";
    std::string found;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto skipBlanks = [&line](std::size_t at) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            return at;
        };
        std::size_t at = skipBlanks(0);
        // A longer key that merely starts with this one passes here but fails at the check for "="
        // below.
        if (line.compare(at, key.size(), key) != 0) continue;  // also a comment line
        at = skipBlanks(at + key.size());
        if (at >= line.size() || line[at] != '=') continue;
        at = skipBlanks(at + 1);
        if (at >= line.size() || line[at] != '"') continue;
        ++at;
        // The last quote of the line closes the value, so escaped quotes inside it survive and
        // text after it is dropped. If the opening quote is the only one, close lies before at and
        // the line is skipped.
        const std::size_t close = line.rfind('"');
        if (close == std::string::npos || close < at) continue;
        std::string raw = line.substr(at, close - at);
        std::string path;
        if (raw.compare(0, 5, "$HOME") == 0 && (raw.size() == 5 || raw[5] == '/')) {
            path = HomeWithoutSlash();
            raw.erase(0, 5);
        } else if (raw.empty() || raw[0] != '/') {
            continue;
        }
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Drops the backslash and keeps the character after it. A backslash at the very end
            // has nothing to escape and is kept.
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            path += raw[i];
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // The path is empty when the value is a bare "$HOME" and the home is "/".
        found = path.empty() ? std::string("/") : path;
    }
    return found;
}

// The XDG desktop folder: $XDG_DESKTOP_DIR when it holds an absolute path, else the entry of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Desktop.
std::string DesktopFolder() {
    std::string desktop = Env("XDG_DESKTOP_DIR");
    // A relative value of the variable is passed over just like a missing one.
    if (desktop.empty() || desktop[0] != '/') desktop = UserDirsDesktop();
    if (desktop.empty()) desktop = HomeWithoutSlash() + "/Desktop";
    return WithSlash(desktop);
}

}  // namespace

std::string GetSpecialFolder(int csidl) {
    switch (csidl) {
        case CSIDL_DESKTOPDIRECTORY_ID:
            return DesktopFolder();
        case CSIDL_LOCAL_APPDATA_ID: {
            std::string data = Env("XDG_DATA_HOME");
            if (data.empty()) data = WithSlash(HomeFolder()) + ".local/share";
            return WithSlash(data);
        }
        default:
            // Other folder ids have no counterpart here and give "".
            return std::string();
    }
}

std::string GetDesktopFolder() {
    return GetSpecialFolder(CSIDL_DESKTOPDIRECTORY_ID);
}
std::string GetLocalAppDataFolder() {
    return GetSpecialFolder(CSIDL_LOCAL_APPDATA_ID);
}

std::string GetTempFolder() {
    std::string tmp = Env("TMPDIR");
    return WithSlash(tmp.empty() ? std::string("/tmp") : tmp);
}

char PathSeparator() {
    return '/';
}

std::string ExecutablePath() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        // readlink cuts a long path without an error and adds no terminator. A result that fills
        // the whole buffer may therefore be cut, and the loop tries again with twice the room.
        if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
        buf.resize(buf.size() * 2);
    }
}

// ---- shell links --------------------------------------------------------------------

namespace {
std::string DesktopQuote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // These four characters stay special inside a quoted Exec value: /opt/a$b is written as
        // "/opt/a\$b". ReadShortcut undoes this.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}
}  // namespace

std::string ShortcutExtension() {
    return ".desktop";
}

void CreateShortcut(const std::string& target, const std::string& linkFile,
                    const std::string& description, const std::string& arguments,
                    const std::string& workingFolder) {
    std::string name = BaseName(linkFile);
    const auto dot = name.rfind('.');
    // "Tool.desktop" gives the name "Tool" and "a.b.desktop" gives "a.b". A name whose only dot
    // comes first is kept whole.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    std::string text =
        "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + DesktopQuote(target);
    // The arguments go in as given, without quoting, and ReadShortcut hands back the rest of the
    // line in the same form.
    if (!arguments.empty()) text += " " + arguments;
    text += "\n";
    if (!workingFolder.empty()) text += "Path=" + workingFolder + "\n";
    if (!description.empty()) text += "Comment=" + description + "\n";
    text += "Terminal=false\n";
    // The old file is removed rather than overwritten because the mode given to open counts only
    // for a newly created file, and the launcher should get its execute bits.
    if (FileExists(linkFile) && unlink(linkFile.c_str()) != 0)
        throw SystemError("无法删除已有的快捷方式：" + linkFile, errno);
    const int fd = open(linkFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw SystemError("无法创建快捷方式：" + linkFile + "，" + ErrnoText(errno), errno);
    const ssize_t n = write(fd, text.data(), text.size());
    // Saved at once, since close may change errno.
    const int err = errno;
    close(fd);
    if (n != ssize_t(text.size())) throw SystemError("无法写入快捷方式：" + linkFile, err);
}

bool ReadShortcut(const std::string& linkFile, std::string& target, std::string& arguments) {
    std::vector<std::string> lines;
    if (!ReadLines(linkFile, lines)) return false;
    for (const auto& line : lines) {
        // The first Exec line of the file decides, whichever section it stands in. Without one the
        // result is false, with target and arguments left as they were.
        if (line.rfind("Exec=", 0) != 0) continue;
        const std::string exec = line.substr(5);
        target.clear();
        size_t i = 0;
        if (!exec.empty() && exec[0] == '"') {
            for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
                // Takes the character after a backslash as it is, so an escaped quote does not end
                // the target.
                if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
                target += exec[i];
            }
            // Steps over the closing quote. If that quote was missing, i now lies past the end,
            // which the size check below catches before substr could throw.
            ++i;
        } else {
            // An unquoted target ends at the first space, or at the end of the line.
            i = exec.find(' ');
            if (i == std::string::npos) i = exec.size();
            target = exec.substr(0, i);
        }
        // For "/opt/a b" -x with its quotes, the closing quote is at 9 and i is 10; the rest is
        // trimmed to "-x".
        arguments = i < exec.size() ? TrimBlanks(exec.substr(i)) : std::string();
        return true;
    }
    return false;
}
}  // namespace win_utils
