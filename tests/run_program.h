// Test helpers for running the built programs end to end: a program started with its output
// caught in files and a time limit, cassabel itself, and minimodem as the independent witness
// of the sound (decoded bytes, raw frame bits).
//
// Usage:
//   RunResult run = cassabel({"play", tape, "-o", "-"});
//   EXPECT_EQ(run.exitCode, 0) << run.err;
//   EXPECT_EQ(decode(soundFile), payload);
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tape_builder.h"

inline const std::string kCassabel = CASSABEL_PATH;
constexpr auto kRunLimit = std::chrono::seconds(60);  // a run that takes longer has hung

struct RunOptions {
    uid_t user = 0;              // run as this user instead (0: as we are)
    rlim_t fileSizeLimit = 0;    // bytes a written file may grow to (0: no limit)
    std::string cwd;             // run in this folder
    bool noThreads = false;      // no thread can be made: the default thread stack is too large to map
    const char* out = nullptr;   // standard output goes to this file instead of being caught
    rlim_t addressSpaceLimit = 0;  // bytes of memory it may map (0: no limit)
};

// Where a run's standard input comes from, and what it finds in its environment.
struct RunSetting {
    std::string input = "/dev/null";
    std::vector<std::string> environment;  // NAME=VALUE
};

struct RunResult {
    int exitCode = -1;  // -1 when it did not exit by itself
    std::string out, err;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for the child to end; kills it and returns false if it has not within kRunLimit.
inline bool waitWithinLimit(pid_t pid, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A program running in the background, with standard input from /dev/null (or setting.input)
// and its output caught in files. It runs in a session of its own, without a controlling
// terminal: a live play never reads keys from, or changes, the terminal the tests run in.
class Started {
public:
    Started(const std::vector<std::string>& args, const RunOptions& options, const RunSetting& setting = {})
        : name_(args[0]) {
        outPath_ = capture_.file("out");
        errPath_ = capture_.file("err");
        pid_ = fork();
        if (pid_ != 0) return;
        setsid();
        const int in = ::open(setting.input.c_str(), O_RDONLY);
        const int out = ::open(options.out == nullptr ? outPath_.c_str() : options.out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        for (const std::string& variable : setting.environment) putenv(const_cast<char*>(variable.c_str()));
        if (options.fileSizeLimit > 0) {
            const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.addressSpaceLimit > 0) {
            const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.noThreads) {
            // The C library takes the stack limit as the default stack size of new threads.
            const rlimit limit{rlim_t(1) << 62, rlim_t(1) << 62};
            setrlimit(RLIMIT_STACK, &limit);
        }
        if (options.user != 0 && (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0))
            _exit(126);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return pid_; }
    std::string err() const { return readFile(errPath_); }

    // Waits for the end (killing it after kRunLimit, which fails the test).
    RunResult finish() {
        RunResult run;
        int status = 0;
        if (!waitWithinLimit(pid_, status)) ADD_FAILURE() << name_ << " did not end within the time limit";
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        run.out = readFile(outPath_);
        run.err = readFile(errPath_);
        return run;
    }

private:
    std::string name_;
    TempDir capture_;
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
};

// Runs a program to its end (see Started).
inline RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options = {},
                            const RunSetting& setting = {}) {
    return Started(args, options, setting).finish();
}

inline RunResult cassabel(std::vector<std::string> args, const RunOptions& options = {},
                          const RunSetting& setting = {}) {
    args.insert(args.begin(), kCassabel);
    return runProgram(args, options, setting);
}

// What minimodem hears in a sound file: the bytes of the 8N1 frames at 1200 baud.
inline std::string decode(const std::string& soundFile) {
    const RunResult run = runProgram({"/usr/bin/minimodem", "--rx", "-q", "-f", soundFile, "-M", "2400", "-S", "1200", "1200"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// Frames of `frameBits` bits heard in minimodem's raw bit output: each starts at a 0 after idle
// 1s and is returned whole, start bit first.
inline std::vector<std::string> rawFrames(const std::string& raw, size_t frameBits) {
    std::string bits;
    for (char c : raw)
        if (c == '0' || c == '1') bits += c;
    std::vector<std::string> frames;
    for (size_t at = 0; at < bits.size();) {
        if (bits[at] == '1') {
            ++at;
            continue;
        }
        if (at + frameBits > bits.size()) break;
        frames.push_back(bits.substr(at, frameBits));
        at += frameBits;
    }
    return frames;
}

// Raw signed 16-bit little-endian samples, as `play -o -` writes them.
inline std::vector<short> rawSamples(const std::string& bytes) {
    std::vector<short> samples(bytes.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = short(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    return samples;
}
