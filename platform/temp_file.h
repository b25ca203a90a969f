// Temporary files that nobody else sees: for the copies of tapes the player reads (standard
// input, zip members, the loading aids' rewritten tape).
//
// Usage:
//   platform::TemporaryFile copy;
//   if (copy.create()) fail(strerror(errno));
//   write(copy.path()); play(copy.path());   // gone once copy is closed or destroyed
#pragma once

#include <string>

namespace platform {

// A new empty file in the temporary folder, reached by path while it lives. On POSIX systems it
// has no name (O_TMPFILE, or a named file unlinked at once) and is reached as /proc/self/fd/N,
// so nothing is left behind however the run ends. On Windows it is a named file from
// GetTempFileName, deleted by close or the destructor once nothing has it open any more; only a
// process that is killed leaves it in the temporary folder.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() { close(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Makes the file (a file made before is closed first). True on failure, with errno set.
    bool create();
    const std::string& path() const { return path_; }
    // Gives the file back; path() is empty afterwards.
    void close();

private:
    int fd_ = -1;  // POSIX: the descriptor that keeps the file
    std::string path_;
};

#ifndef _WIN32
// A file made as TemporaryFile makes it, open for reading and writing; -1 on failure, with
// errno set. Reached by path as fdPath(fd) while it is open.
int makeHiddenFile();
std::string fdPath(int fd);  // "/proc/self/fd/N"
#endif

}  // namespace platform
