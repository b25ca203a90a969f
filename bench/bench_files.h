// A folder for the benchmarks' tapes, in memory (/dev/shm) where the system has one, so that
// the figures measure the code and not the disk.
#pragma once

#include <filesystem>

#include "tests/tape_builder.h"

inline std::filesystem::path memoryFolder() {
    std::error_code error;
    return std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : std::filesystem::temp_directory_path();
}

class BenchDir : public TempDir {
public:
    BenchDir() : TempDir(memoryFolder()) {}
};
