// Where cassabel-mktape writes its tape: a hidden temporary file beside OUT (beside the file
// OUT's symbolic links lead to), put in OUT's place only once the tape has been written and
// read back whole. So a failed or interrupted run leaves an existing tape as it was, and only
// a regular file is ever replaced: a named pipe, a device, a socket or a folder at OUT is
// refused, since a tape written there could not be read back nor taken back.
//
// Usage:
//   TapeTarget target;
//   std::string error = target.prepare("game.uef");  // empty when it can be written
//   ... write and read back target.temporary() ...
//   error = target.commit();                          // or target.discard() on failure
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

class TapeTarget {
public:
    TapeTarget() = default;
    TapeTarget(const TapeTarget&) = delete;
    TapeTarget& operator=(const TapeTarget&) = delete;
    ~TapeTarget() { discard(); }

    // Follows out's links and makes the temporary file beside what they lead to, with the
    // permissions (and, where allowed, the owner) the tape will have. Returns the reason when
    // out cannot be written, with nothing created.
    std::string prepare(const std::string& out) {
        struct stat info {};
        bool existed = false;
        destination_ = out;
        for (int links = 0;; ++links) {
            if (lstat(destination_.c_str(), &info) != 0) {
                if (errno != ENOENT) return "cannot create the file: " + reason(errno);
                break;
            }
            if (!S_ISLNK(info.st_mode)) {
                existed = true;
                break;
            }
            std::vector<char> link(PATH_MAX + 1);
            const ssize_t n = readlink(destination_.c_str(), link.data(), link.size());
            if (n <= 0 || size_t(n) >= link.size() || links == kMaxLinks)
                return "cannot create the file: " + reason(n < 0 ? errno : ELOOP);
            const std::string leadsTo(link.data(), size_t(n));
            destination_ = leadsTo.front() == '/' ? leadsTo : folderOf(destination_) + leadsTo;
        }
        if (existed && !S_ISREG(info.st_mode))
            return "it is " + kindOf(info.st_mode) + ", not a file (a tape is read back before it is put in place)";
        if (existed && faccessat(AT_FDCWD, destination_.c_str(), W_OK, AT_EACCESS) != 0)
            return "cannot write the file: " + reason(errno);
        std::string pattern = folderOf(destination_) + "." + destination_.substr(destination_.find_last_of('/') + 1) +
                              ".part-XXXXXX";
        // The interrupts are held off until the handlers know the file's name.
        sigset_t interrupts, before;
        sigemptyset(&interrupts);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&interrupts, signal);
            if (std::signal(signal, removeAndDie) == SIG_IGN) std::signal(signal, SIG_IGN);  // left ignored, as it was
        }
        sigprocmask(SIG_BLOCK, &interrupts, &before);
        const int fd = mkostemp(pattern.data(), O_CLOEXEC);
        const int error = errno;
        if (fd >= 0) std::snprintf(pending(), kPendingBytes, "%s", pattern.c_str());
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (fd < 0) return "cannot create the file: " + reason(error);
        temporary_ = pattern;
        if (existed) {
            if (info.st_uid != geteuid() || info.st_gid != getegid()) (void)!fchown(fd, info.st_uid, info.st_gid);
            fchmod(fd, info.st_mode & 07777);
        } else {
            const mode_t mask = umask(0);  // mkstemp makes the file private; a new tape gets the usual permissions
            umask(mask);
            fchmod(fd, 0666 & ~mask);
        }
        ::close(fd);
        return "";
    }

    const std::string& temporary() const { return temporary_; }

    // Puts the finished tape in OUT's place. Returns the reason when it cannot (the temporary
    // file is then discarded).
    std::string commit() {
        struct stat now {};
        const bool changed = lstat(destination_.c_str(), &now) == 0 && !S_ISREG(now.st_mode);
        if (changed || rename(temporary_.c_str(), destination_.c_str()) != 0) {
            const std::string why = changed ? "it is no longer a file" : reason(errno);
            discard();
            return "cannot put the tape in place: " + why;
        }
        temporary_.clear();
        pending()[0] = '\0';
        return "";
    }

    // Removes the temporary file, if any.
    void discard() {
        if (temporary_.empty()) return;
        pending()[0] = '\0';
        unlink(temporary_.c_str());
        temporary_.clear();
    }

private:
    static constexpr int kMaxLinks = 40;  // symbolic links followed before giving up, as the kernel does

    // The temporary file an interrupt removes, in memory a signal handler may read.
    static constexpr size_t kPendingBytes = PATH_MAX + 32;
    static char* pending() {
        static char path[kPendingBytes];
        return path;
    }
    static void removeAndDie(int signal) {
        if (pending()[0] != '\0') unlink(pending());
        std::signal(signal, SIG_DFL);
        raise(signal);
    }

    static std::string folderOf(const std::string& path) {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? "" : path.substr(0, slash + 1);
    }
    static std::string kindOf(mode_t mode) {
        return S_ISDIR(mode) ? "a folder" : S_ISFIFO(mode) ? "a named pipe" : S_ISSOCK(mode) ? "a socket" : "a device";
    }
    static std::string reason(int error) {
        if (error == ENOENT) return "no such folder";
        return error == EACCES || error == EPERM ? "permission denied" : std::strerror(error);
    }

    std::string destination_;  // the file the links lead to
    std::string temporary_;    // the tape being written, beside it
};
