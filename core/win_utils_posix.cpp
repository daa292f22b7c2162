// POSIX/X11 stand-ins for the Windows calls of the platform seam.
#include "win_utils.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

// Carries out the platform seam's calls on POSIX systems with system calls, X11 and plain files.
// Process starts go through Spawn, which hands environ to the child; the child is then waited for
// in the call or reaped by a detached thread. The file functions report failure through errno,
// which FailWith restores after clean-up, so the reason has to be read before another call changes
// it. File replacement runs through a temporary file beside the target and a rename. Process
// watches and file locks live on after the call that made them, until the caller gives them back.
extern char** environ;

namespace win_utils {

namespace {

std::string WithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path += '/';
    return path;
}

// An unset variable and an empty one both give "", so the callers' defaults apply to both.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string HomeFolder() {
    std::string home = Env("HOME");
    return home.empty() ? std::string("/") : home;
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives "", which callers take as the current folder. A
// trailing slash is not skipped: "/a/b/" gives "/a/b".
std::string ParentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A started child that outlives the 200 ms check is reaped in the background so it never
// lingers as a zombie.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        int status;
        // A signal can interrupt the wait before the child has ended; giving up then would leave
        // the zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Uses the shell's convention: exit code 3 gives 3, and a child killed by signal 9 gives 128 + 9 =
// 137. -1 means the wait itself failed.
int WaitForExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged
// meanwhile. exec needs the null at the end.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Spawns argv[0] with argv; returns the errno of a failed start (0 on success).
int Spawn(std::vector<std::string> args, pid_t& pid, bool searchPath, bool quiet,
          const std::string& workingFolder = std::string(), int stdoutFd = -1,
          bool newSession = false, bool detachOutput = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals survive an exec. Clearing the mask and resetting the handlers
    // lets the child react to signals normally, whatever this process has set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (detachOutput) {
        // Like a Windows program started without pipes: the child does not share our output,
        // so it cannot die of a broken pipe once our own reader has gone.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (stdoutFd >= 0) {
        // File actions run in the order they were added, so this replaces a /dev/null opened on
        // descriptor 1 above. The copy lacks the close-on-exec flag and stays open in the program;
        // the original descriptor is closed.
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
        posix_spawn_file_actions_addclose(&actions, stdoutFd);
    }
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    auto argv = Argv(args);
    // Both calls return the error number directly instead of setting errno. With searchPath a bare
    // name is looked up in PATH; otherwise argv[0] is taken as a path.
    const int rc = searchPath ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                              : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

std::string HexCode(std::uint32_t code) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "错误代码[0x%8.8X]", code);
    return buf;
}

}  // namespace

// ---- folders ------------------------------------------------------------------------

namespace {

// The home folder without a trailing separator ("" for "/"), for appending "/..." to it.
std::string HomeWithoutSlash() {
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
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the default under the home
    // folder is used.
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
        // skipBlanks stops at the line's end at the latest, so compare gets a valid position even
        // on an empty line.
        if (line.compare(at, key.size(), key) != 0) continue;  // also a comment line
        at = skipBlanks(at + key.size());
        // This also turns away longer names that merely begin with the key, since their next
        // character is not "=".
        if (at >= line.size() || line[at] != '=') continue;
        at = skipBlanks(at + 1);
        if (at >= line.size() || line[at] != '"') continue;
        ++at;
        // The last quote on the line closes the value, so escaped quotes inside it are kept and
        // text after it is dropped. With just the opening quote, close lies before at and the line
        // is skipped.
        const std::size_t close = line.rfind('"');
        if (close == std::string::npos || close < at) continue;
        std::string raw = line.substr(at, close - at);
        std::string path;
        // $HOME must be the whole value or be followed by a slash. "$HOME/Desk" with the home
        // /home/u gives "/home/u" plus "/Desk", while "$HOMES/x" falls to the next branch and is
        // ignored as not absolute.
        if (raw.compare(0, 5, "$HOME") == 0 && (raw.size() == 5 || raw[5] == '/')) {
            path = HomeWithoutSlash();
            raw.erase(0, 5);
        } else if (raw.empty() || raw[0] != '/') {
            continue;
        }
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // A backslash is dropped and the character after it taken literally; a lone one at the
            // end stays.
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            path += raw[i];
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // The path is empty when the value is $HOME and the home folder is "/". Assigning without
        // leaving the loop lets a later line win.
        found = path.empty() ? std::string("/") : path;
    }
    return found;
}

// The XDG desktop folder: $XDG_DESKTOP_DIR when it holds an absolute path, else the entry of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else ~/Desktop.
std::string DesktopFolder() {
    std::string desktop = Env("XDG_DESKTOP_DIR");
    if (desktop.empty() || desktop[0] != '/') desktop = UserDirsDesktop();
    if (desktop.empty()) desktop = HomeWithoutSlash() + "/Desktop";
    return WithSlash(desktop);
}

}  // namespace

// The folders come back with a trailing slash, so callers can append a name directly. An unknown
// id gives "".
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
        // readlink neither adds a terminator nor reports a cut. A result that fills the buffer may
        // be incomplete, so the buffer is doubled and the link read again.
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
        buf.resize(buf.size() * 2);
    }
}

// ---- time ---------------------------------------------------------------------------

std::uint64_t TickCount64() {
    timespec ts{};
    // The monotonic clock does not jump when the wall clock is set, so differences can be used for
    // timeouts. 5 s and 250000000 ns give 5250.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
}

void SleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- processes ----------------------------------------------------------------------

bool LaunchProcess(const std::string& exe, const std::vector<std::string>& args,
                   std::string& errorText) {
    errorText.clear();
    // The child sees its arguments as a Windows program would split the command line.
    std::vector<std::string> argv = SplitCommandLine(BuildCommandLine(exe, args));
    if (argv.empty()) argv.push_back(exe);
    // The program to start is taken from argv[0], so the exact path goes back in, whatever the
    // trip through the command line made of it.
    argv[0] = exe;
    pid_t pid = 0;
    const int rc = Spawn(argv, pid, false, true, std::string(), -1, false, true);
    if (rc != 0) {
        errorText = "无法运行程序\"" + exe + "\"：" + ErrnoText(rc);
        return false;
    }
    // A child that ends within this time counts as a failed start, whatever its exit code: even
    // exit code 0 returns false, with 0x00000000 in the error text.
    SleepMs(200);
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // 0 means the child is still running. From here the background thread owns the wait, and
    // nobody else may wait for this pid.
    if (done == 0) {
        ReapLater(pid);
        return true;
    }
    std::uint32_t code = 0;
    if (done == pid) {
        if (WIFEXITED(status))
            code = std::uint32_t(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            code = std::uint32_t(128 + WTERMSIG(status));
    }
    errorText = HexCode(code);
    return false;
}

void StartDetached(const std::string& exe, const std::string& workingFolder) {
    pid_t pid = 0;
    // The child gets its own session, so signals from this process's terminal do not reach it, and
    // its output goes to /dev/null. Unlike LaunchProcess there is no early check: just a failed
    // start is reported, by exception.
    const int rc = Spawn({exe}, pid, false, true, workingFolder, -1, true, true);
    if (rc != 0) throw SystemError("无法运行程序\"" + exe + "\"：" + ErrnoText(rc), rc);
    ReapLater(pid);
}

namespace {

// What a watch holds: the reaping thread stores the exit code and then marks the end, the
// watcher only reads them.
struct ProcessWatch {
    // Shared with the reaping thread because either side may finish first: the watch can be
    // released while the child still runs, and the thread must still have somewhere to store.
    std::shared_ptr<std::atomic<bool>> Ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> ExitCode =
        std::make_shared<std::atomic<std::uint32_t>>(0);
};

std::intptr_t WatchChild(pid_t pid) {
    auto* watch = new ProcessWatch;
    // Captures copies of the shared pointers, not the watch, so that deleting the watch does not
    // pull them away from the thread.
    std::thread([pid, ended = watch->Ended, exitCode = watch->ExitCode] {
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // When the wait fails the code stays 0, yet the end is still marked below, so a watcher
        // does not wait for ever.
        if (done == pid) {
            if (WIFEXITED(status))
                exitCode->store(std::uint32_t(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                exitCode->store(std::uint32_t(128 + WTERMSIG(status)));
        }
        // Must come after the exit code is stored: a reader that sees Ended set may then rely on
        // ExitCode.
        ended->store(true);
    }).detach();
    return reinterpret_cast<std::intptr_t>(watch);
}

}  // namespace

// Like StartDetached, but the returned watch belongs to the caller, who gives it back with
// ReleaseProcessWatch. A failed start throws, so 0 is not returned.
std::intptr_t StartDetachedWatched(const std::string& exe, const std::string& workingFolder) {
    pid_t pid = 0;
    const int rc = Spawn({exe}, pid, false, true, workingFolder, -1, true, true);
    if (rc != 0) throw SystemError("无法运行程序\"" + exe + "\"：" + ErrnoText(rc), rc);
    return WatchChild(pid);
}

std::intptr_t LaunchProcessWatched(const std::string& exe, const std::vector<std::string>& args,
                                   std::string& errorText) {
    errorText.clear();
    // The same start as LaunchProcess: arguments as a Windows program would split them, no
    // output shared with the caller.
    std::vector<std::string> argv = SplitCommandLine(BuildCommandLine(exe, args));
    if (argv.empty()) argv.push_back(exe);
    argv[0] = exe;
    pid_t pid = 0;
    // Reports just whether the start worked; there is no 200 ms check. How the child ends is
    // learned through the returned watch, and 0 with errorText set means it did not start.
    const int rc = Spawn(argv, pid, false, true, std::string(), -1, false, true);
    if (rc != 0) {
        errorText = "无法运行程序\"" + exe + "\"：" + ErrnoText(rc);
        return 0;
    }
    return WatchChild(pid);
}

// While the process runs, code is left untouched and the result is false, as it is for a watch of
// 0.
bool WatchedExitCode(std::intptr_t watch, std::uint32_t& code) {
    if (!ProcessHasEnded(watch)) return false;
    code = reinterpret_cast<ProcessWatch*>(watch)->ExitCode->load();
    return true;
}

bool ProcessHasEnded(std::intptr_t watch) {
    return watch && reinterpret_cast<ProcessWatch*>(watch)->Ended->load();
}

// Frees the watch but does not touch the process; the thread goes on and still reaps it. The
// handle is invalid afterwards, and 0 is allowed.
void ReleaseProcessWatch(std::intptr_t watch) {
    std::unique_ptr<ProcessWatch> owned(reinterpret_cast<ProcessWatch*>(watch));
}

bool RunElevated(const std::string& file, const std::string& parameters) {
    std::vector<std::string> args = SplitCommandLine(parameters);
    std::vector<std::string> plain{file};
    plain.insert(plain.end(), args.begin(), args.end());
    pid_t pid = 0;
    // The program is first run with the present rights. If it cannot be started at all, the
    // elevated run is not tried.
    if (Spawn(plain, pid, false, true) != 0) return false;
    // Any exit code but 0 leads to a second run, so the program must bear being run twice. The
    // call blocks until the last run ends.
    if (WaitForExit(pid) == 0) return true;

    // The second run asks for administrator rights through the elevation command.
    std::string command = Env("KESTROVA_ELEVATE");
    if (command.empty()) command = "pkexec";
    // The command may bring its own arguments: "tool -n" becomes tool, -n, then the file and its
    // parameters.
    std::vector<std::string> elevated = SplitCommandLine(command);
    if (elevated.empty()) return false;
    elevated.insert(elevated.end(), plain.begin(), plain.end());
    // PATH is searched here, unlike in the first run, because the elevation command is usually a
    // bare name.
    if (Spawn(elevated, pid, true, true) != 0) return false;
    return WaitForExit(pid) == 0;
}

bool RunHiddenCapture(const std::string& exe, const std::vector<std::string>& args,
                      std::string& output) {
    output.clear();
    int fds[2];
    // Close-on-exec keeps the pipe out of children started by other threads, which could otherwise
    // hold the write end open. Spawn's copy onto descriptor 1 is not affected.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    const int rc = Spawn(argv, pid, true, true, std::string(), fds[1]);
    // This process must drop its write end before reading; otherwise the loop below would not see
    // the end of the output after the child has gone.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        // Reading goes on until every copy of the write end is closed. An interrupted read is
        // repeated; other errors end the loop and keep what was read so far.
        if (n > 0)
            output.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    // Collects the child but ignores its exit code: true means that the program was started, not
    // that it succeeded.
    WaitForExit(pid);
    return true;
}

namespace {

// One argument as the Windows C runtime splits it back (see SplitCommandLine): quoted, a
// quote escaped with a backslash, backslashes doubled before a quote and at the end.
std::string QuoteForSplit(const std::string& arg) {
    // Backslashes are counted first and written once the next character shows whether they need
    // doubling.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Doubled, plus one for the quote itself: a\"b has one backslash before the quote, so
            // three are written before it.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + '"';
}

}  // namespace

// Gives the command in two parts, as RunElevated takes them; the quoting keeps a path with blanks
// as one argument when the parameters are split again.
void BatchFileCommand(const std::string& batchFile, std::string& program, std::string& parameters) {
    program = "/bin/sh";
    parameters = QuoteForSplit(batchFile);
}

// Waits for the script and returns its exit code as WaitForExit gives it; -1 also stands for a
// shell that could not be started.
int RunBatchFile(const std::string& batchFile) {
    pid_t pid = 0;
    if (Spawn({"/bin/sh", batchFile}, pid, false, true) != 0) return -1;
    return WaitForExit(pid);
}

std::string AdapterReport() {
    std::string report;
    DIR* dir = opendir("/sys/class/net");
    if (!dir) return report;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir gives no particular order; sorting keeps the report the same from one call to the
    // next.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::ifstream in("/sys/class/net/" + name + "/address");
        std::string address;
        // Six pairs of digits and five colons make 17 characters; adapters with a longer, shorter
        // or missing address are left out. aa:bb:cc:00:11:22 is reported as AA-BB-CC-00-11-22.
        if (!std::getline(in, address) || address.size() != 17) continue;
        for (char& c : address)
            c = c == ':' ? '-' : char(std::toupper(static_cast<unsigned char>(c)));
        report += name + " MAC Address. . . . . . . : " + address + "\r\n";
    }
    return report;
}

// ---- windows (X11) --------------------------------------------------------------------

namespace {

// Stands in for Xlib's default handler, which would end the process over a window that closed
// during the search.
int IgnoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// One short-lived connection per call; X errors for windows that vanish meanwhile are ignored.
class XConnection {
public:
    XConnection() {
        display_ = XOpenDisplay(nullptr);
        // Installed for the whole process, not for this connection alone, hence the saved handler.
        // Without a display nothing is installed and nothing needs restoring.
        if (display_) previous_ = XSetErrorHandler(IgnoreXErrors);
    }
    ~XConnection() {
        if (display_) {
            // Waits until the server has answered everything, so that the last errors still meet
            // IgnoreXErrors and not the restored handler.
            XSync(display_, False);
            XSetErrorHandler(previous_);
            XCloseDisplay(display_);
        }
    }
    Display* get() const { return display_; }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

private:
    Display* display_ = nullptr;
    XErrorHandler previous_ = nullptr;
};

// Reads a window-typed property of the root. out is replaced on success and left alone on failure,
// which lets TopLevelWindows try one property after the other with the same vector.
bool ReadWindowList(Display* d, Window root, Atom property, std::vector<Window>& out) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, property, 0, 65536, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) != Success ||
        !data) {
        return false;
    }
    const bool ok = type == XA_WINDOW && format == 32;
    if (ok) {
        // Items of format 32 come as longs in client memory, whatever the size of long.
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        out.assign(ids, ids + count);
    }
    XFree(data);
    return ok;
}

// Prefers the UTF-8 title and falls back to WM_NAME, converted to UTF-8 from its own encoding. A
// window with neither gives "".
std::string WindowTitle(const XConnection& x, Window w) {
    Display* d = x.get();
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, x.atom("_NET_WM_NAME"), 0, 65536, False, x.atom("UTF8_STRING"),
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (type != None) return title;
    }
    XTextProperty prop{};
    std::string title;
    if (XGetWMName(d, w, &prop) && prop.value) {
        char** list = nullptr;
        int n = 0;
        if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= Success && list && n > 0)
            title = list[0];
        // The list and the property value are separate allocations of Xlib, each with its own
        // release call.
        if (list) XFreeStringList(list);
        XFree(prop.value);
    }
    return title;
}

bool IsShown(const XConnection& x, Window w) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x.get(), w, &attrs)) return false;
    if (attrs.map_state == IsViewable) return true;
    // A minimised (iconic) window still counts as visible, as on Windows.
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom wmState = x.atom("WM_STATE");
    bool iconic = false;
    // The first item of WM_STATE is the state, and a window manager sets the property. Without one
    // the property is usually missing, and an unmapped window counts as hidden.
    if (XGetWindowProperty(x.get(), w, wmState, 0, 2, False, wmState, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        iconic =
            count >= 1 && format == 32 && reinterpret_cast<unsigned long*>(data)[0] == IconicState;
        XFree(data);
    }
    return iconic;
}

// Top-level windows, topmost first: the window manager's client list when one runs,
// otherwise the root's children.
std::vector<Window> TopLevelWindows(const XConnection& x, bool includeUnmanaged) {
    Display* d = x.get();
    const Window root = DefaultRootWindow(d);
    std::vector<Window> windows;
    std::vector<Window> stacked;
    // The stacking order is preferred; the plain client list, in mapping order, is used when a
    // manager does not offer it.
    if (ReadWindowList(d, root, x.atom("_NET_CLIENT_LIST_STACKING"), stacked) ||
        ReadWindowList(d, root, x.atom("_NET_CLIENT_LIST"), stacked)) {
        windows.assign(stacked.rbegin(), stacked.rend());
        // Stops at the managed windows. Otherwise the root's children are added behind them,
        // without duplicates.
        if (!includeUnmanaged) return windows;
    }
    Window rootReturn, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &rootReturn, &parent, &children, &n) && children) {
        for (unsigned int i = n; i-- > 0;) {
            if (std::find(windows.begin(), windows.end(), children[i]) == windows.end())
                windows.push_back(children[i]);
        }
        XFree(children);
    }
    return windows;
}

void SendWmMessage(const XConnection& x, Window w, const char* type, long a0, long a1, long a2) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = x.atom(type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = a0;
    ev.xclient.data.l[1] = a1;
    ev.xclient.data.l[2] = a2;
    // The event is queued at this point; it goes out with the flush or sync that follows in the
    // caller or the destructor.
    XSendEvent(x.get(), DefaultRootWindow(x.get()), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

}  // namespace

void FindWindowsByTitle(const std::string& title, ArrayOfHWND& result) {
    result.clear();
    XConnection x;
    if (!x.get()) return;
    for (Window w : TopLevelWindows(x, false)) {
        // Visibility is tested first, so titles are read just for windows that could count.
        if (IsShown(x, w) && WindowTitle(x, w) == title) result.push_back(WindowHandle(w));
    }
}

WindowHandle FindWindowByTitle(const std::string& title) {
    XConnection x;
    if (!x.get()) return 0;
    // Unmanaged windows are included and IsShown is not asked, so a window that has not been
    // mapped yet can be found as well.
    for (Window w : TopLevelWindows(x, true)) {
        if (WindowTitle(x, w) == title) return WindowHandle(w);
    }
    return 0;
}

void BringWindowToFront(WindowHandle handle) {
    XConnection x;
    if (!x.get() || !handle) return;
    Display* d = x.get();
    const Window w = Window(handle);
    const Window root = DefaultRootWindow(d);
    const Atom maxH = x.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    const Atom maxV = x.atom("_NET_WM_STATE_MAXIMIZED_VERT");
    std::vector<Window> wmCheck;
    const bool managed =
        ReadWindowList(d, root, x.atom("_NET_SUPPORTING_WM_CHECK"), wmCheck) && !wmCheck.empty();
    // Mapping comes first, since a hidden or minimised window has to be on screen before the
    // requests below make sense.
    XMapRaised(d, w);
    if (managed) {
        // The 1 says that the request comes from an application. The manager decides whether to
        // follow it, so success is not known here.
        SendWmMessage(x, w, "_NET_ACTIVE_WINDOW", 1, CurrentTime, 0);
        SendWmMessage(x, w, "_NET_WM_STATE", 1 /* add */, long(maxH), long(maxV));
        SendWmMessage(x, w, "_NET_WM_STATE", 1, long(x.atom("_NET_WM_STATE_DEMANDS_ATTENTION")), 0);
    } else {
        // Without a window manager nobody acts on those requests: maximise by hand.
        XMoveResizeWindow(d, w, 0, 0, unsigned(DisplayWidth(d, DefaultScreen(d))),
                          unsigned(DisplayHeight(d, DefaultScreen(d))));
        const unsigned long states[2] = {maxH, maxV};
        // Replaces the whole state list, so that the window and its toolkit see it as maximised
        // after the resize by hand.
        XChangeProperty(d, w, x.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states), 2);
    }
    XFlush(d);
}

// ---- files --------------------------------------------------------------------------

namespace {

// A new empty file beside `target`, in the same folder so that a rename can replace the
// target with it. Hidden and named after the target, so a leftover is easy to place.
int CreateFileBeside(const std::string& target, std::string& tempPath) {
    const std::string parent = ParentFolder(target);
    const std::string prefix = parent.empty()  ? std::string()
                               : parent == "/" ? parent
                                               : parent + "/";
    // "/etc/x.ini" gives "/etc/.x.ini.XXXXXX". A root parent already ends in a slash, and a bare
    // name stays in the current folder.
    std::string pattern = prefix + "." + BaseName(target) + ".XXXXXX";
    // Fills in the X's within pattern itself and creates the file exclusively, so two writers
    // cannot get the same name. tempPath is set on success alone.
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) tempPath = pattern;
    return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may take less than asked, for example when the disk is nearly full; the loop goes
        // on with the rest until all is written or an error comes.
        const ssize_t w = write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        size -= size_t(w);
    }
    return true;
}

// False with errno set to `err`: the code of the call that failed, put back after the
// clean-up that followed it.
bool FailWith(int err) {
    errno = err;
    return false;
}

// Copies source into a new temporary file beside target, with the source's mode and times,
// and puts its data on disk. On failure nothing is left behind and errno is the reason.
bool CopyToFileBeside(const std::string& source, const std::string& target, std::string& tempPath) {
    struct stat src {};
    if (stat(source.c_str(), &src) != 0) return false;
    if (S_ISDIR(src.st_mode)) return FailWith(EISDIR);
    // Pipes and devices are refused, as reading them could block or have no end.
    if (!S_ISREG(src.st_mode)) return FailWith(EINVAL);
    struct stat dst {};
    // Copying a file onto itself is refused: nothing would be gained, and a copy that
    // failed half-way would have nothing to go back to.
    if (stat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino)
        return FailWith(EINVAL);
    const std::string parent = ParentFolder(target);
    if (!parent.empty() && !ForceDirectories(parent)) return false;
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = CreateFileBeside(target, tempPath);
    if (out < 0) {
        // close may change errno, so the reason is saved first.
        const int err = errno;
        close(in);
        return FailWith(err);
    }
    int err = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = read(in, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (!WriteAll(out, buf.data(), size_t(n))) {
            err = errno;  // the disk is full, or the file may grow no further
            break;
        }
    }
    if (err == 0) {
        const timespec times[2] = {src.st_atim, src.st_mtim};
        // The times are set after the last write, which would otherwise renew them. Mode bits
        // beyond 0777, such as set-user-id, are not copied. The fsync puts the data on disk before
        // the rename makes the file visible as the target.
        if (fchmod(out, src.st_mode & 0777) != 0 || futimens(out, times) != 0 || fsync(out) != 0)
            err = errno;
    }
    // Some file systems report a failed write no earlier than at close, so its result counts too.
    // An earlier error keeps precedence.
    if (close(out) != 0 && err == 0) err = errno;
    close(in);
    if (err == 0) return true;
    unlink(tempPath.c_str());
    return FailWith(err);
}

}  // namespace

bool ReplaceFileWithWait(const std::string& completedTemp, const std::string& target,
                         std::uint32_t limitMs) {
    // Bounds the whole wait, not a single try. rename swaps the file in atomically: others see the
    // old target or the new one, not a partial file.
    const std::uint64_t start = TickCount64();
    for (;;) {
        if (rename(completedTemp.c_str(), target.c_str()) == 0) return true;
        const int err = errno;
        // ENOENT can also mean that the target's folder is missing; the temporary file still
        // exists then and the wait goes on.
        if (err == ENOENT && !FileExists(completedTemp))
            return FailWith(err);  // nothing to put in place
        SleepMs(50);
        // Checked after a try and a pause, so a limit of 0 still gives one attempt. On giving up
        // the temporary file is deleted, and the caller cannot use it again.
        if (TickCount64() - start > limitMs) {
            unlink(completedTemp.c_str());
            return FailWith(err);
        }
    }
}

bool CopyFileWithWait(const std::string& source, const std::string& target, std::uint32_t limitMs) {
    const std::uint64_t start = TickCount64();
    for (;;) {
        std::string temp;
        if (CopyToFileBeside(source, target, temp)) {
            // The copy is whole; only the step into the target's place may still have to wait.
            const std::uint64_t elapsed = TickCount64() - start;
            // Copying and replacing share one limit: with 1000 ms allowed and 300 used, 700 are
            // left for the rename. At or past the limit it still gets one try.
            return ReplaceFileWithWait(temp, target,
                                       elapsed >= limitMs ? 0 : std::uint32_t(limitMs - elapsed));
        }
        // Kept because sleeping may change errno. Each round starts the copy afresh, and errors
        // that will not pass are repeated until the limit as well.
        const int err = errno;
        SleepMs(50);
        if (TickCount64() - start > limitMs) return FailWith(err);
    }
}

bool FlushFileToDisk(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Meaningful directly after a failed call of this seam; other calls in between may overwrite
// errno.
long LastSystemErrorCode() {
    return errno;
}

std::string SystemErrorText(long code) {
    return ErrnoText(int(code));
}

namespace {

std::string Lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which bytes above 0x7F have
    // where char is signed.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string TrimBlanks(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The lines of a text file without their line ends. False with errno the reason when the
// file cannot be read; a folder in its place fails the same way instead of raising.
bool ReadLines(const std::string& file, std::vector<std::string>& lines) {
    lines.clear();
    // Opening a folder read-only succeeds; it is the first read that fails, with EISDIR, and the
    // loop passes that on.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    std::vector<char> buf(1 << 16);
    int err = 0;
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) {
            text.append(buf.data(), size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    close(fd);
    if (err != 0) return FailWith(err);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack a line end. A final line end adds no empty line: "a\r\nb\r\n"
        // gives a and b.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    return true;
}

// Blanks around the brackets and the name are ignored, as is anything after the "]": " [ Fonts ]
// x" gives "Fonts". name may be null when the answer alone matters.
bool IsSection(const std::string& line, std::string* name) {
    const std::string t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != '[') return false;
    const auto close = t.find(']');
    if (close == std::string::npos) return false;
    if (name) *name = TrimBlanks(t.substr(1, close - 1));
    return true;
}

bool KeyOf(const std::string& line, std::string& key, std::string& value) {
    // The first "=" separates, so the value may hold more of them: "a=b=c" gives the key a and the
    // value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = TrimBlanks(line.substr(0, eq));
    value = TrimBlanks(line.substr(eq + 1));
    return true;
}

}  // namespace

bool WriteIniString(const std::string& file, const std::string& section, const std::string& key,
                    const std::string& value) {
    std::vector<std::string> lines;
    if (!ReadLines(file, lines)) {
        const int err = errno;
        // A missing file is started anew. One that exists but cannot be read is an error; going on
        // would overwrite its contents with a single entry.
        if (FileExists(file)) return FailWith(err);
    }
    const std::string wantSection = Lower(section);
    const std::string wantKey = Lower(key);
    const std::string entry = key + "=" + value;
    // The section covers the lines after sectionStart up to, but without, sectionEnd: the next
    // header or the end of the file. The first section of that name is the one used.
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
        // Remembers the last line that is not blank, so a new entry lands before the blank lines
        // in front of the next section. With [A], x=1, a blank line and [B], lastEntry is 1 and
        // the entry goes to index 2.
        size_t lastEntry = sectionStart;
        for (size_t i = sectionStart + 1; i < sectionEnd; ++i) {
            std::string k, v;
            if (!TrimBlanks(lines[i]).empty()) lastEntry = i;
            if (KeyOf(lines[i], k, v) && Lower(k) == wantKey) {
                // The whole line is replaced, so the key takes on the caller's spelling although
                // it was matched without regard to case.
                lines[i] = entry;
                replaced = true;
                break;
            }
        }
        if (!replaced) lines.insert(lines.begin() + std::ptrdiff_t(lastEntry + 1), entry);
    }
    const std::string parent = ParentFolder(file);
    struct stat st {};
    // A missing folder is not created here; callers that need one use ForceDirectories first.
    if (!parent.empty() && stat(parent.c_str(), &st) != 0) return false;
    if (!parent.empty() && !S_ISDIR(st.st_mode)) return FailWith(ENOTDIR);
    std::string text;
    // All lines get Windows line ends, including those that had plain ones when read.
    for (const auto& l : lines) text += l + "\r\n";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const int err = WriteAll(fd, text.data(), text.size()) ? 0 : errno;
    if (close(fd) != 0 && err == 0) return false;
    return err == 0 || FailWith(err);
}

// ---- fonts and the machine-wide registry --------------------------------------------

namespace {
std::string FontRegistryFile() {
    return GetLocalAppDataFolder() + "Brovantic/registry/HKLM-Fonts.ini";
}
}  // namespace

std::string SystemFontsFolder() {
    return GetLocalAppDataFolder() + "fonts/";
}

// Answers like the Windows call with a count of fonts: 1 for a regular file that is not empty,
// otherwise 0.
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
    // The two failures differ: a folder that cannot be made gives false, an entry that cannot be
    // written throws.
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
            // Each header switches the search on or off, so entries of other sections with the
            // same key are passed over. value changes just when the entry is found.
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

// ---- network and identity -----------------------------------------------------------

bool DnsQueryA(const std::string& name, std::string& ip) {
    in_addr addr{};
    // A dotted IPv4 address is its own answer and needs no lookup.
    if (inet_pton(AF_INET, name.c_str(), &addr) == 1) {
        ip = name;
        return true;
    }
    addrinfo hints{};
    // Asks for IPv4 alone, which makes the cast to sockaddr_in below valid. The socket type avoids
    // one result per protocol for the same address.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr;
    freeaddrinfo(result);
    if (ok) ip = buf;
    return ok;
}

std::string ComputerName() {
    char buf[1025] = {};
    // One byte less than the buffer is offered, and the buffer starts zeroed, because a cut host
    // name may come without a terminator.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

std::string EnvironmentVariable(const std::string& name) {
    std::string value = Env(name.c_str());
    // Windows always sets COMPUTERNAME; here it stands for the host name.
    if (value.empty() && name == "COMPUTERNAME") value = ComputerName();
    return value;
}

// ---- text and system ----------------------------------------------------------------

void SecureRandomBytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // A large request may be answered in part, so the loop runs until the buffer is full.
        // Errors throw, and the caller does not go on with a half-filled buffer.
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError("getrandom failed: " + std::string(std::strerror(errno)), errno);
        }
        out += got;
        size -= std::size_t(got);
    }
}

std::string AnsiToUtf8(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // Without the converter the bytes are returned unchanged.
    if (cd == iconv_t(-1)) return bytes;
    std::string out;
    // Two GBK bytes commonly become three in UTF-8: 100 bytes reserve 158. This is a size hint,
    // and the string can grow beyond it.
    out.reserve(bytes.size() * 3 / 2 + 8);
    const char* in = bytes.data();
    size_t inLeft = bytes.size();
    char buf[1024];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        const size_t rc = iconv(cd, const_cast<char**>(&in), &inLeft, &o, &oLeft);
        // iconv may have converted a part before it stopped, so the output is taken over before
        // the error is looked at.
        out.append(buf, size_t(o - buf));
        if (rc == size_t(-1)) {
            // The small buffer was full. in and inLeft have moved on already, so the next round
            // continues where this one ended.
            if (errno == E2BIG) continue;
            // An invalid or cut sequence: one replacement character, then go on.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

int OsMajorVersion() {
    // There is no Windows version here; the value can be set for tests of the font step.
    const std::string forced = Env("KESTROVA_OS_MAJOR");
    if (!forced.empty()) return std::atoi(forced.c_str());
    return 10;
}

// ---- shell links --------------------------------------------------------------------

namespace {
std::string DesktopQuote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Inside the quotes of an Exec line these four characters need a backslash; a$b becomes
        // "a\$b". ReadShortcut undoes this.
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
    // Drops the extension, so "Tool.desktop" shows as "Tool"; a dot in first place is kept, or the
    // name would be empty.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    std::string text =
        "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + DesktopQuote(target);
    // The arguments are added as given, without quoting; the caller supplies them in the form the
    // Exec line needs.
    if (!arguments.empty()) text += " " + arguments;
    text += "\n";
    if (!workingFolder.empty()) text += "Path=" + workingFolder + "\n";
    if (!description.empty()) text += "Comment=" + description + "\n";
    text += "Terminal=false\n";
    // An existing file would keep its old mode when merely truncated; removing it lets open apply
    // the new one.
    if (FileExists(linkFile) && unlink(linkFile.c_str()) != 0)
        throw SystemError("无法删除已有的快捷方式：" + linkFile, errno);
    const int fd = open(linkFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) throw SystemError("无法创建快捷方式：" + linkFile + "，" + ErrnoText(errno), errno);
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = errno;
    close(fd);
    if (n != ssize_t(text.size())) throw SystemError("无法写入快捷方式：" + linkFile, err);
}

bool ReadShortcut(const std::string& linkFile, std::string& target, std::string& arguments) {
    std::vector<std::string> lines;
    if (!ReadLines(linkFile, lines)) return false;
    for (const auto& line : lines) {
        if (line.rfind("Exec=", 0) != 0) continue;
        const std::string exec = line.substr(5);
        target.clear();
        size_t i = 0;
        if (!exec.empty() && exec[0] == '"') {
            // Reverses DesktopQuote: "/opt/a b" -x gives the target /opt/a b and the arguments -x.
            // The loop ends at the first quote without a backslash.
            for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
                target += exec[i];
            }
            // Steps over the closing quote. If that is missing, i passes the end of the text,
            // which the test below catches.
            ++i;
        } else {
            i = exec.find(' ');
            if (i == std::string::npos) i = exec.size();
            target = exec.substr(0, i);
        }
        arguments = i < exec.size() ? TrimBlanks(exec.substr(i)) : std::string();
        return true;
    }
    return false;
}

// ---- secrets ------------------------------------------------------------------------

bool ProtectSecret(const std::string& secret, std::string& blob) {
    blob = secret;
    return true;
}

bool UnprotectSecret(const std::string& blob, std::string& secret) {
    secret = blob;
    return true;
}

bool SecretsAreEncrypted() {
    return false;
}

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
    // A file shorter than the header sets the stream's end and failure flags, and later reads
    // would fail without this.
    file.clear();
    if (got < 4 || std::memcmp(head,
                               "\x7F"
                               "ELF",
                               4) != 0)
        return true;
    // Set in advance, so that every false below carries the reason; it is cleared once all checks
    // have passed.
    error = "the file is cut short";
    const bool is64 = got > 4 && head[4] == 2;
    const bool little = got > 5 && head[5] == 1;
    // The full ELF header has 64 bytes in the 64-bit form and 52 in the 32-bit one; the fields
    // read below lie within it.
    if (got < (is64 ? 64u : 52u)) return false;
    const auto read = [little](const unsigned char* bytes, std::size_t offset, int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i) {
            // Puts the number together byte by byte in the file's order, so the host's byte order
            // and alignment do not matter. The bytes 34 12 read as little-endian give 0x1234.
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
        // Subtracts instead of adding, since offset + length could wrap around with damaged
        // values. With size 1000, offset 900 and length 200 exceed the 100 bytes left.
        return offset > size || length > size - offset;
    };
    if (beyond(phoff, phentsize * phnum)) return false;
    // An offset of 0 means that there is no section table. The table often stands at the file's
    // end, so a cut tends to show here.
    if (shoff != 0 && beyond(shoff, shentsize * shnum)) return false;
    // The smallest size of an entry; it keeps the field reads in the loop inside the table.
    if (phentsize < (is64 ? 56u : 32u)) return false;
    std::vector<unsigned char> table(std::size_t(phentsize * phnum));
    file.seekg(std::streamoff(phoff));
    file.read(reinterpret_cast<char*>(table.data()), std::streamsize(table.size()));
    if (!file || std::size_t(file.gcount()) != table.size()) return false;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::size_t at = std::size_t(i * phentsize);
        const std::uint64_t type = read(table.data(), at, 4);
        // The two forms order their fields differently: the offset is at 8 or 4, the length in the
        // file at 32 or 16.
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
    // Clears an older message, so that the one read below belongs to this dlopen.
    dlerror();
    // All symbols are resolved now, so a missing one fails here and not in the middle of a later
    // call. The library's names stay out of the search for others.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        error = e ? e : "dlopen failed";
    }
    return handle;
}

void* SharedLibrarySymbol(void* library, const char* name) {
    // The test matters: on Linux a null handle makes dlsym search the whole program instead of
    // failing.
    return library ? dlsym(library, name) : nullptr;
}

void FreeSharedLibrary(void* library) {
    if (library) dlclose(library);
}

// There are no embedded resources on this side; callers get false with an empty result.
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

// ---- process termination ------------------------------------------------------------

namespace {
int g_signalPipe[2] = {-1, -1};
void OnTerminationSignal(int) {
    const char c = 1;
    // The handler can interrupt code that is about to read errno, so its value is put back after
    // the write.
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &c, 1);
    errno = saved;
}
}  // namespace

int TerminationSignalFd() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Without the pipe no handlers are installed and the signals keep their default effect;
        // the function then returns -1. Non-blocking mode keeps the handler from hanging on a full
        // pipe and lets the drain loop end.
        if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = OnTerminationSignal;
        sigemptyset(&sa.sa_mask);
        // Interrupted system calls are resumed where the system can do so, instead of failing with
        // EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    });
    return g_signalPipe[0];
}

void DrainTerminationSignals() {
    char buf[16];
    // Empties the pipe, or the descriptor would go on reporting itself readable. Several signals
    // are taken together; read fails once nothing is left.
    while (g_signalPipe[0] >= 0 && read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
}

// ---- file system helpers ------------------------------------------------------------

bool FileExists(const std::string& path) {
    struct stat st {};
    // Anything that is no folder counts, devices included. Links are followed, so one that leads
    // nowhere does not exist.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return FailWith(ENOENT);
    if (DirectoryExists(path)) return true;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::string parent = ParentFolder(p);
    // Creates the missing parents first, from the top down: for a/b/c, a comes first, then a/b.
    // The recursion ends at an existing folder, at an empty parent or at the root, which is its
    // own parent.
    if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
    if (mkdir(p.c_str(), 0777) == 0) return true;
    const int err = errno;
    if (err != EEXIST) return false;
    // Made meanwhile by someone else, or something that is no folder stands in the way.
    return DirectoryExists(p) || FailWith(ENOTDIR);
}

bool EnsureFolder(const std::string& path) {
    if (!ForceDirectories(path)) return false;
    // The rights of this process on the folder, a read-only file system and an immutable
    // folder included (as root, modes alone never stop a write).
    return access(path.c_str(), W_OK | X_OK) == 0;
}

bool DeleteFileUtf8(const std::string& path) {
    return !DirectoryExists(path) && unlink(path.c_str()) == 0;
}

std::intptr_t AcquireFileLock(const std::string& path, std::uint32_t timeoutMs) {
    // The lock file is created when missing and stays behind after the release; the lock is held
    // by the open descriptor, not by the file's existence.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::uint64_t start = TickCount64();
    // Tried without blocking, so that the time limit can be kept. Each call opens the file anew,
    // so a second request within the same process has to wait as well.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || TickCount64() - start >= timeoutMs) {
            close(fd);
            return 0;
        }
        SleepMs(1);
    }
    return std::intptr_t(fd) + 1;  // 0 stays "no lock"
}

void ReleaseFileLock(std::intptr_t lock) {
    if (lock <= 0) return;
    // Takes back the 1 added by AcquireFileLock: lock 8 is descriptor 7. Values of 0 or less hold
    // no lock and are ignored above.
    const int fd = int(lock - 1);
    flock(fd, LOCK_UN);
    close(fd);
}

}  // namespace win_utils
