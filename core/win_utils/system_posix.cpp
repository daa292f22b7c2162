// Time, the environment, the system's version and process termination (POSIX stand-ins).
#include "support_posix.h"

namespace win_utils {

// ---- time ---------------------------------------------------------------------------

std::uint64_t TickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
}

void SleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string EnvironmentVariable(const std::string& name) {
    std::string value = Env(name.c_str());
    // Windows always sets COMPUTERNAME; here it stands for the host name.
    if (value.empty() && name == "COMPUTERNAME") value = ComputerName();
    return value;
}

// ---- the system's version ----------------------------------------------------------

int OsMajorVersion() {
    // There is no Windows version here; the value can be set for tests of the font step.
    const std::string forced = Env("KESTROVA_OS_MAJOR");
    if (!forced.empty()) return std::atoi(forced.c_str());
    return 10;
}

// ---- process termination ------------------------------------------------------------

namespace {
int g_signalPipe[2] = {-1, -1};
void OnTerminationSignal(int) {
    const char c = 1;
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &c, 1);
    errno = saved;
}
}  // namespace

int TerminationSignalFd() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa {};
        sa.sa_handler = OnTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    });
    return g_signalPipe[0];
}

void DrainTerminationSignals() {
    char buf[16];
    while (g_signalPipe[0] >= 0 && read(g_signalPipe[0], buf, sizeof buf) > 0) {
    }
}
}  // namespace win_utils
