// The readers take a path, so each fuzz input is written to a file of its own process first.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A temporary file that lives as long as the fuzzing process.
class FuzzInputFile {
public:
    explicit FuzzInputFile(const char* suffix) {
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/cassabel-fuzz-XXXXXX" + suffix;
        fd_ = mkstemps(path_.data(), int(std::char_traits<char>::length(suffix)));
        if (fd_ < 0) {
            std::perror("mkstemps");
            std::abort();
        }
    }
    ~FuzzInputFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    FuzzInputFile(const FuzzInputFile&) = delete;
    FuzzInputFile& operator=(const FuzzInputFile&) = delete;

    // Replaces the file's contents with the input; returns its path.
    const char* write(const uint8_t* data, size_t size) {
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != ssize_t(size)) {
            std::perror("writing the fuzz input");
            std::abort();
        }
        return path_.c_str();
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
    int fd_ = -1;
};

// A broken promise of the code under test: report it as a crash, with the reason.
#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)
