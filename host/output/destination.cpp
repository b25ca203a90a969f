// Where an output's bytes go (see destination.h). Only a regular file, or nothing, is ever
// replaced, and only by a temporary file this process made beside it, once the play is
// complete. An unnamed temporary file leaves nothing behind when the run is killed, but in the
// moment it has a hidden name before it takes OUT's place; what a killed run leaves under such
// a name, the next run to OUT removes.
#include "host/output/destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/output/outputs.h"

namespace {

constexpr int kReaderWaitMs = 100;  // between tries to open a named pipe that has no reader yet
constexpr int kMaxLinks = 40;       // symbolic links followed before giving up, as the kernel does

// The folder part of path with its slash; empty when path has none.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The start of the names a temporary file beside path has (".NAME.part-") whenever it has one.
std::string hiddenPrefix(const std::string& path) { return "." + nameOf(path) + ".part-"; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files beside path that runs killed before they could clean up left
// behind (a complete file linked under its hidden name just before it would have taken path's
// place, or where the file system has no unnamed files, the file being written). Each run holds
// a lock on its temporary file for as long as the file can have such a name, and a lock dies
// with its process: a file of that name that nobody holds locked is a leftover. Only regular
// files of this user's, or of the owner of the file at path (whose owner a replacement takes),
// are touched.
void removeLeftovers(const std::string& path, const struct stat* existing) {
    const std::string folder = folderOf(path);
    const int folderFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return;
    const int listFd = fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* list = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (list == nullptr) {
        if (listFd >= 0) ::close(listFd);
        ::close(folderFd);
        return;
    }
    const std::string prefix = hiddenPrefix(path);
    while (const dirent* entry = readdir(list)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
        // Only a regular file is opened at all (opening a device can act on it).
        struct stat held {}, named {};
        if (fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
        const int fd = openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        const bool owned = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                           (held.st_uid == geteuid() || (existing != nullptr && held.st_uid == existing->st_uid));
        // Locked by nobody, and the name still the file's: no run can give that name to
        // another file now.
        if (owned && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named))
            unlinkat(folderFd, name.c_str(), 0);
        ::close(fd);
    }
    closedir(list);
    ::close(folderFd);
}

// What OUT turns out to be once its symbolic links are followed.
struct Found {
    enum Kind { Absent, Regular, Folder, Socket, Disk, Special, Descriptor, Failed } kind = Failed;
    std::string path;       // where the links lead
    struct stat info {};    // Regular, Special
    int descriptor = -1;    // Descriptor: one of this process's own
    int error = 0;          // Failed: the errno
};

// The number of this process's descriptor that path names through /proc (/dev/stdout,
// /dev/fd/3, /proc/self/fd/1); -1 when it names none. Those links lead to what the descriptor
// holds (a pipe has no path at all), so the descriptor itself is what gets written.
int ownDescriptor(const std::string& path) {
    const std::string name = nameOf(path);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
    const std::string folder = folderOf(path);
    if (folder.empty()) return -1;
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) return -1;
    const std::string resolved = real;
    std::free(real);
    const std::string process = "/proc/" + std::to_string(getpid());
    const bool own = resolved == process + "/fd" ||
                     (resolved.compare(0, process.size() + 6, process + "/task/") == 0 &&
                      resolved.size() > 3 && resolved.compare(resolved.size() - 3, 3, "/fd") == 0);
    return own ? std::atoi(name.c_str()) : -1;
}

// Follows path's symbolic links to what they finally name, which may not exist yet.
Found findDestination(std::string path) {
    Found found;
    for (int links = 0; links <= kMaxLinks; ++links) {
        found.path = path;
        found.descriptor = ownDescriptor(path);
        if (found.descriptor >= 0) {
            found.kind = Found::Descriptor;
            return found;
        }
        if (lstat(path.c_str(), &found.info) != 0) {
            found.error = errno;
            found.kind = errno == ENOENT ? Found::Absent : Found::Failed;
            return found;
        }
        const mode_t kind = found.info.st_mode & S_IFMT;
        if (kind == S_IFLNK) {
            std::vector<char> link(size_t(found.info.st_size > 0 ? found.info.st_size : PATH_MAX) + 1);
            const ssize_t n = readlink(path.c_str(), link.data(), link.size());
            if (n < 0 || size_t(n) >= link.size()) {
                found.error = n < 0 ? errno : ENAMETOOLONG;
                found.kind = Found::Failed;
                return found;
            }
            const std::string leadsTo(link.data(), size_t(n));
            path = leadsTo.front() == '/' ? leadsTo : folderOf(path) + leadsTo;
            continue;
        }
        found.kind = kind == S_IFREG    ? Found::Regular
                     : kind == S_IFDIR  ? Found::Folder
                     : kind == S_IFSOCK ? Found::Socket
                     : kind == S_IFBLK  ? Found::Disk
                                        : Found::Special;
        return found;
    }
    found.kind = Found::Failed;
    found.error = ELOOP;
    return found;
}

}  // namespace

std::string systemReason(int error) {
    switch (error) {
    case ENOENT: return "no such folder";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "the disk quota is used up";
    case EROFS: return "the file system is read-only";
    case EFBIG: return "the file grew beyond the size allowed";
    case EPIPE: return "the program reading it stopped before the end";
    default: return std::strerror(error);
    }
}

bool fileIdentity(const std::string& path, FileIdentity& identity) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    identity = {info.st_dev, info.st_ino};
    return true;
}

void OutputDestination::fail(const std::string& what, const std::string& reason) const {
    reportOutputFailure(what + " " + target_ + ": " + reason);
}

bool OutputDestination::open(const std::string& out) {
    discard();
    target_ = out;
    const Found found = findDestination(out);
    destination_ = found.path;
    bool opened = false;
    switch (found.kind) {
    case Found::Failed: fail("cannot create", systemReason(found.error)); break;
    case Found::Folder: fail("cannot create", "it is a folder"); break;
    case Found::Socket: fail("cannot write", "it is a socket"); break;
    // Writing a file over a disk's blocks destroys what the disk holds.
    case Found::Disk: fail("cannot write", "it is a block device (a disk), not a file"); break;
    case Found::Absent:
    case Found::Regular:
        opened = openReplacement(found.info, found.kind == Found::Regular);
        break;
    case Found::Special: opened = openSpecial(found.info); break;
    case Found::Descriptor:
        fd_ = fcntl(found.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) fail("cannot write", systemReason(errno));
        opened = fd_ >= 0;
        break;
    }
    if (!opened) {
        discard();
        return false;
    }
    describe();
    return true;
}

// Whether fd is a pipe, and whether it can seek back (not when it appends).
void OutputDestination::describe() {
    struct stat info {};
    fstat(fd_, &info);
    pipe_ = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
    seekable_ = !pipe_ && lseek(fd_, 0, SEEK_CUR) >= 0 && (fcntl(fd_, F_GETFL) & O_APPEND) == 0;
}

// An unnamed file can be given a name by linking its /proc entry, which needs no privilege;
// without /proc only a process allowed to link by descriptor can.
int OutputDestination::linkDescriptor(const std::string& path) const {
    const std::string entry = "/proc/self/fd/" + std::to_string(fd_);
    if (linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
}

bool OutputDestination::canLinkDescriptor() const {
    return access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), F_OK) == 0 || geteuid() == 0;
}

// Opens the temporary file beside the destination, with the permissions the new file gets.
// False, with the failure reported, when the old file may not be written or the folder takes
// no new file.
bool OutputDestination::openReplacement(const struct stat& existing, bool existed) {
    destinationExisted_ = existed;
    if (existed && faccessat(AT_FDCWD, destination_.c_str(), W_OK, AT_EACCESS) != 0) {
        fail("cannot write", systemReason(errno));
        return false;
    }
    removeLeftovers(destination_, existed ? &existing : nullptr);
    const std::string folder = folderOf(destination_);
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0 && !canLinkDescriptor()) {
        ::close(fd_);
        fd_ = -1;
        errno = EOPNOTSUPP;
    }
    unnamed_ = fd_ >= 0;
    // Locked before it can have a name, for as long as it lives (see removeLeftovers).
    if (unnamed_) flock(fd_, LOCK_EX);
    if (fd_ < 0) {
        // File systems without unnamed files answer one of these.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            fail("cannot create", systemReason(errno));
            return false;
        }
        if (!openHiddenFile()) {
            fail("cannot create", systemReason(errno));
            return false;
        }
        // mkstemp makes the file private; a new file gets the usual permissions.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
    }
    if (existed) {
        if (existing.st_uid != geteuid() || existing.st_gid != getegid())
            (void)!fchown(fd_, existing.st_uid, existing.st_gid);  // where allowed: root's, or a group of ours
        fchmod(fd_, existing.st_mode & 07777);
    }
    replaces_ = true;
    return true;
}

// Makes the named temporary file, where the file system has no unnamed ones, and locks it. Another
// run that cleans up leftovers may find it before it is locked, and remove it: then it is made
// again. False, with errno, when it cannot be made.
bool OutputDestination::openHiddenFile() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string pattern = folderOf(destination_) + hiddenPrefix(destination_) + "XXXXXX";
        fd_ = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat held {}, named {};
        if (flock(fd_, LOCK_EX) == 0 && fstat(fd_, &held) == 0 && lstat(pattern.c_str(), &named) == 0 &&
            sameFile(held, named)) {
            temporary_ = pattern;
            return true;
        }
        ::close(fd_);
        fd_ = -1;
    }
    errno = EAGAIN;
    return false;
}

// Opens a device or named pipe as it is. A named pipe that nobody reads yet is waited for,
// until a reader comes or the play is abandoned.
bool OutputDestination::openSpecial(const struct stat& existing) {
    const bool fifo = S_ISFIFO(existing.st_mode);
    bool told = false;
    while (true) {
        fd_ = ::open(destination_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
        if (fd_ >= 0 || errno != ENXIO || !fifo) break;
        if (!told) std::fprintf(stderr, "cassabel: waiting for a program to read %s\n", target_.c_str());
        told = true;
        poll(nullptr, 0, kReaderWaitMs);
        if (outputAbandoned()) return false;
    }
    if (fd_ < 0) {
        fail("cannot write", systemReason(errno));
        return false;
    }
    if (fifo) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// Puts the finished temporary file at the destination. False, with errno, when it cannot.
bool OutputDestination::placeFile() {
    // Only a regular file, or nothing, is ever replaced.
    struct stat now {};
    if (lstat(destination_.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        errno = EEXIST;
        return false;
    }
    if (!unnamed_) return rename(temporary_.c_str(), destination_.c_str()) == 0;
    if (!destinationExisted_ && linkDescriptor(destination_) == 0) return true;
    if (!destinationExisted_ && errno != EEXIST) return false;
    // A file is there: the new one gets a hidden name beside it, then takes its place.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = folderOf(destination_) + hiddenPrefix(destination_) + std::to_string(getpid()) + "-" +
                                 std::to_string(attempt);
        if (linkDescriptor(name) == 0) {
            temporary_ = name;
            return rename(temporary_.c_str(), destination_.c_str()) == 0;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void OutputDestination::close() {
    if (fd_ < 0) return;
    // What goes into a pipe or device is all there by now; a file is committed as it is placed.
    if (commitOutput() && replaces_) {
        if (placeFile())
            temporary_.clear();
        else
            reportOutputFailure("cannot put " + target_ + " in place: " +
                                (errno == EEXIST ? std::string("it is no longer a file") : systemReason(errno)));
    }
    discard();
}

void OutputDestination::discard() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporary_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    destination_.clear();
    destinationExisted_ = replaces_ = unnamed_ = pipe_ = seekable_ = false;
}
