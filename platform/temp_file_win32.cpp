#include "platform/temp_file.h"

#include <windows.h>

#include <cerrno>

namespace platform {

bool TemporaryFile::create() {
    close();
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    // GetTempFileName makes the file, so that no other process can take the same name.
    if (length == 0 || length > MAX_PATH - 14 || GetTempFileNameA(folder, "cbl", 0, name) == 0) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
        return true;
    }
    path_ = name;
    return false;
}

void TemporaryFile::close() {
    if (!path_.empty()) DeleteFileA(path_.c_str());
    path_.clear();
}

}  // namespace platform
