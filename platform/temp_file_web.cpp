// Temporary files for the engine compiled to WebAssembly: its file system lives in the page's
// memory, where nobody else sees a file anyway, and a descriptor cannot be opened again by
// path. So each file is named (in /tmp, under a number of its own) and removed by close.
#include "platform/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
unsigned made = 0;  // files made so far: the next one's number
}

bool TemporaryFile::create() {
    close();
    for (int tries = 0; tries < 100; ++tries) {
        const std::string path = "/tmp/cassabel-copy-" + std::to_string(++made);
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return true;
        }
        fd_ = fd;
        path_ = path;
        return false;
    }
    errno = EEXIST;
    return true;
}

void TemporaryFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace platform
