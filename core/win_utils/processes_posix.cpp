// Starting programs, watching them and reading their output (POSIX).
#include "support_posix.h"

#include <iterator>

namespace win_utils {

// ---- processes ----------------------------------------------------------------------

bool LaunchProcess(const std::string& exe, const std::vector<std::string>& args,
                   std::string& errorText) {
    // A program that ends within the 200 ms window counts as a failed start, even with exit code
    // 0. True means it was still running when the window closed, with errorText empty.
    errorText.clear();
    // The child sees its arguments as a Windows program would split the command line.
    std::vector<std::string> argv = SplitCommandLine(BuildCommandLine(exe, args));
    // argv[0] must exist before the next line writes to it. That write puts the exact path back,
    // so splitting the command line can only reshape the arguments and never the program that is
    // started.
    if (argv.empty()) argv.push_back(exe);
    argv[0] = exe;
    pid_t pid = 0;
    const int rc = Spawn(argv, pid, false, true, std::string(), -1, false, true);
    if (rc != 0) {
        errorText = "无法运行程序\"" + exe + "\"：" + ErrnoText(rc);
        return false;
    }
    // The child gets this long to fail early. The WNOHANG call after it returns 0 while the child
    // runs, and its pid once it has ended, which also reaps it.
    SleepMs(200);
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0) {
        // Still running: its end has to be collected later by a waitpid on another thread, as this
        // function returns now.
        ReapLater(pid);
        return true;
    }
    // Stays 0 when waitpid itself fails. A signal is reported as 128 plus its number, as shells
    // do, so SIGKILL (9) gives 137.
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
    // The child gets its own session, so signals from our terminal do not reach it, and its output
    // goes to /dev/null. An empty workingFolder leaves it in our current folder.
    const int rc = Spawn({exe}, pid, false, true, workingFolder, -1, true, true);
    if (rc != 0) throw SystemError("无法运行程序\"" + exe + "\"：" + ErrnoText(rc), rc);
    ReapLater(pid);
}

namespace {

// What a watch holds: the reaping thread stores the exit code and then marks the end, the
// watcher only reads them.
struct ProcessWatch {
    // Both values are shared with the background thread, which holds its own references. The watch
    // can therefore be deleted while that thread still waits.
    std::shared_ptr<std::atomic<bool>> Ended = std::make_shared<std::atomic<bool>>(false);
    // Holds 0 until a reaped child's code is stored. For a watch made by WatchProcessById it stays
    // 0, since only a parent can collect an exit code.
    std::shared_ptr<std::atomic<std::uint32_t>> ExitCode =
        std::make_shared<std::atomic<std::uint32_t>>(0);
};

// Takes over the reaping of pid: no other code may wait for this child, or its exit code would be
// lost to this watch. The result is a heap pointer as an integer, to be freed with
// ReleaseProcessWatch.
std::intptr_t WatchChild(pid_t pid) {
    auto* watch = new ProcessWatch;
    // The lambda copies the two shared pointers and not the watch pointer, because the caller may
    // release the watch before the child ends.
    std::thread([pid, ended = watch->Ended, exitCode = watch->ExitCode] {
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (done == pid) {
            if (WIFEXITED(status))
                exitCode->store(std::uint32_t(WEXITSTATUS(status)));
            else if (WIFSIGNALED(status))
                exitCode->store(std::uint32_t(128 + WTERMSIG(status)));
        }
        // Must come after the exit code is stored: WatchedExitCode reads the code as soon as it
        // sees this flag. It is set even when waitpid failed, so a watcher does not wait forever.
        ended->store(true);
    }).detach();
    return reinterpret_cast<std::intptr_t>(watch);
}

}  // namespace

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
    const int rc = Spawn(argv, pid, false, true, std::string(), -1, false, true);
    if (rc != 0) {
        errorText = "无法运行程序\"" + exe + "\"：" + ErrnoText(rc);
        // 0 stands for "no watch"; ProcessHasEnded answers false for it and ReleaseProcessWatch
        // accepts it.
        return 0;
    }
    // Unlike LaunchProcess there is no 200 ms check: an early end shows up through the watch, with
    // its exit code.
    return WatchChild(pid);
}

bool WatchedExitCode(std::intptr_t watch, std::uint32_t& code) {
    // While the process runs, or for a watch of 0, code is left untouched.
    if (!ProcessHasEnded(watch)) return false;
    code = reinterpret_cast<ProcessWatch*>(watch)->ExitCode->load();
    return true;
}

std::uint32_t CurrentProcessId() {
    return std::uint32_t(getpid());
}

std::intptr_t WatchProcessById(std::uint32_t pid) {
    // Signal 0 sends nothing and only asks whether the process can be signalled. Id 0 is refused
    // first, as kill would take it for our own process group.
    if (pid == 0 || pid_t(pid) == getpid() || kill(pid_t(pid), 0) != 0) return 0;
    // A process that started after this one carries a reused id (its start time, in clock
    // ticks since boot, is field 22 of /proc/<pid>/stat).
    const auto startTime = [](pid_t id) -> unsigned long long {
        std::ifstream in("/proc/" + std::to_string(id) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in field 2 stands in parentheses and may itself hold blanks or ")", so counting
        // starts after the last ")". Skipping ") " lands on field 3, hence i starts at 3.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i) {
            if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
        }
        return 0;
    };
    const unsigned long long theirs = startTime(pid_t(pid));
    const unsigned long long mine = startTime(getpid());
    // 0 means a start time could not be read, and then no watch is made. Equal times pass, as two
    // processes can start within one clock tick.
    if (theirs == 0 || mine == 0 || theirs > mine) return 0;
    auto* watch = new ProcessWatch;
    // No child: nothing to reap; the watcher looks every 50 ms.
    std::thread([pid, ended = watch->Ended] {
        while (kill(pid_t(pid), 0) == 0 || errno == EPERM)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended->store(true);
    }).detach();
    return reinterpret_cast<std::intptr_t>(watch);
}

bool ProcessHasEnded(std::intptr_t watch) {
    return watch && reinterpret_cast<ProcessWatch*>(watch)->Ended->load();
}

void ReleaseProcessWatch(std::intptr_t watch) {
    // The unique_ptr deletes the watch on return, and a watch of 0 is a null pointer, which it
    // ignores. The process itself runs on, and a child is still reaped by its thread.
    std::unique_ptr<ProcessWatch> owned(reinterpret_cast<ProcessWatch*>(watch));
}

bool RunHiddenCapture(const std::string& exe, const std::vector<std::string>& args,
                      std::string& output) {
    output.clear();
    int fds[2];
    // Close-on-exec keeps both ends out of programs started meanwhile. The child gets the write
    // end only as its descriptor 1, through the dup2 in Spawn.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    const int rc = Spawn(argv, pid, true, true, std::string(), fds[1]);
    // Our copy of the write end must go before reading starts, or read would never report the end
    // of the file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            output.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    // Reaped only after the output is drained: a child blocked on a full pipe would never end. The
    // exit code is dropped, so true means the program ran, not that it succeeded.
    WaitForExit(pid);
    return true;
}
}  // namespace win_utils
