#include "deck/hidden_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

int makeHiddenFile() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without O_TMPFILE: a named file, unlinked at once. The interrupts are held
    // off in between (no handler is in place yet), so that none leaves the file behind.
    std::string pattern = folder + "/cassabel-XXXXXX";
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, signal);
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) unlink(pattern.c_str());
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return fd;
}

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
