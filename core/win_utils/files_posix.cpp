// Files: copies and replacements, folders, reasons of failures, locks (POSIX).
#include "support_posix.h"

namespace win_utils {

// ---- files --------------------------------------------------------------------------

namespace {

// A new empty file beside `target`, in the same folder so that a rename can replace the
// target with it. Hidden and named after the target, so a leftover is easy to place.
int CreateFileBeside(const std::string& target, std::string& tempPath) {
    const std::string parent = ParentFolder(target);
    const std::string prefix = parent.empty()  ? std::string()
                               : parent == "/" ? parent
                                               : parent + "/";
    std::string pattern = prefix + "." + BaseName(target) + ".XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) tempPath = pattern;
    return fd;
}

// Copies source into a new temporary file beside target, with the source's mode and times,
// and puts its data on disk. On failure nothing is left behind and errno is the reason.
bool CopyToFileBeside(const std::string& source, const std::string& target, std::string& tempPath) {
    struct stat src {};
    if (stat(source.c_str(), &src) != 0) return false;
    if (S_ISDIR(src.st_mode)) return FailWith(EISDIR);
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
        if (fchmod(out, src.st_mode & 0777) != 0 || futimens(out, times) != 0 || fsync(out) != 0)
            err = errno;
    }
    if (close(out) != 0 && err == 0) err = errno;
    close(in);
    if (err == 0) return true;
    unlink(tempPath.c_str());
    return FailWith(err);
}

}  // namespace

// Failures that no wait mends (a folder in the file's place, a name too long, a read-only
// disk, another volume): told at once. The rest is waited out, a path that another program
// is still making included.
static bool Lasting(int err) {
    switch (err) {
        case EISDIR:
        case ENAMETOOLONG:
        case EROFS:
        case EXDEV:
        case EINVAL:
            return true;
        default:
            return false;
    }
}

bool ReplaceFileWithWait(const std::string& completedTemp, const std::string& target,
                         std::uint32_t limitMs) {
    const std::uint64_t start = TickCount64();
    for (;;) {
        if (rename(completedTemp.c_str(), target.c_str()) == 0) return true;
        const int err = errno;
        if (err == ENOENT && !FileExists(completedTemp))
            return FailWith(err);  // nothing to put in place
        if (!Lasting(err)) SleepMs(50);
        if (Lasting(err) || TickCount64() - start > limitMs) {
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
            return ReplaceFileWithWait(temp, target,
                                       elapsed >= limitMs ? 0 : std::uint32_t(limitMs - elapsed));
        }
        const int err = errno;
        if (Lasting(err)) return FailWith(err);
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

long LastSystemErrorCode() {
    return errno;
}

std::string SystemErrorText(long code) {
    return ErrnoText(int(code));
}

// ---- file system helpers ------------------------------------------------------------

bool FileExists(const std::string& path) {
    struct stat st {};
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
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    const std::uint64_t start = TickCount64();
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
    const int fd = int(lock - 1);
    flock(fd, LOCK_UN);
    close(fd);
}
}  // namespace win_utils
