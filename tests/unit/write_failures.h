// Real ways for a write to fail, for the cases that check that a failed write destroys
// nothing: a file size limit that stops writes part-way (as a full disk does), and a file or
// folder that cannot be changed. Each undoes itself at the end of its scope.
#pragma once

#include <QFile>
#include <QString>

#ifdef _WIN32
// Windows has neither a per-process file size limit nor these modes: the cases that need a
// failing write leave it out (active() is false) or are filtered out of the Windows run.
namespace write_failures {
class FileSizeLimit {
public:
    explicit FileSizeLimit(long long) {}
    bool active() const { return false; }
    void Release() {}
};
}  // namespace write_failures
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace write_failures {

// Writes beyond `bytes` fail with EFBIG, without the signal that would end the process.
// The hard limit is left alone, so the old soft limit can always be put back.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &savedAction_);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { Release(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return active_; }
    void Release() {
        if (released_) return;
        released_ = true;
        setrlimit(RLIMIT_FSIZE, &saved_);
        sigaction(SIGXFSZ, &savedAction_, nullptr);
    }

private:
    rlimit saved_{};
    struct sigaction savedAction_ {};
    bool active_ = false;
    bool released_ = false;
};

inline bool SetImmutable(const QString& path, bool on) {
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// A file or folder that nobody may change, rename, replace or (for a folder) add to: made
// read-only and, where the file system and the process's rights allow it, immutable (root
// is not stopped by modes). effective() tells whether the lock really holds here.
class Unchangeable {
public:
    explicit Unchangeable(const QString& path) : path_(path) {
        struct stat st {};
        const QByteArray name = QFile::encodeName(path);
        if (stat(name.constData(), &st) != 0) return;
        mode_ = st.st_mode & 07777;
        isFolder_ = S_ISDIR(st.st_mode);
        chmod(name.constData(), isFolder_ ? 0555 : 0444);
        immutable_ = SetImmutable(path, true);
        effective_ = immutable_ || (geteuid() != 0 && isFolder_);
    }
    ~Unchangeable() { Release(); }
    Unchangeable(const Unchangeable&) = delete;
    Unchangeable& operator=(const Unchangeable&) = delete;
    bool effective() const { return effective_; }
    void Release() {
        if (released_) return;
        released_ = true;
        if (immutable_) SetImmutable(path_, false);
        if (mode_) chmod(QFile::encodeName(path_).constData(), mode_);
    }

private:
    QString path_;
    mode_t mode_ = 0;
    bool isFolder_ = false;
    bool immutable_ = false;
    bool effective_ = false;
    bool released_ = false;
};

}  // namespace write_failures
#endif
