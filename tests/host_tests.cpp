// The command-line player end to end: the built cassabel (and the plug-in module beside it) run
// as a user runs them, on tapes built here. The sound is checked by independent measures:
// minimodem decodes it back to bytes, libsndfile reads the files back.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "examples/acorn_cassette.h"
#include "tape_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kCassabel = CASSABEL_PATH;
const std::string kMktape = MKTAPE_PATH;
const std::string kExamples = EXAMPLES_DIR;
constexpr auto kRunLimit = std::chrono::seconds(60);  // a run that takes longer has hung

struct RunOptions {
    uid_t user = 0;              // run as this user instead (0: as we are)
    rlim_t fileSizeLimit = 0;    // bytes a written file may grow to (0: no limit)
    std::string cwd;             // run in this folder
};

struct RunResult {
    int exitCode = -1;  // -1 when it did not exit by itself
    std::string out, err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits for the child to end; kills it and returns false if it has not within kRunLimit.
bool waitWithinLimit(pid_t pid, int& status) {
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

// Runs a program with standard input from /dev/null and its output caught in files; kills it
// (and fails) if it has not ended within kRunLimit.
RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options = {}) {
    TempDir capture;
    const std::string outPath = capture.file("out"), errPath = capture.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.fileSizeLimit > 0) {
            const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.user != 0 && (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0))
            _exit(126);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    RunResult run;
    int status = 0;
    if (!waitWithinLimit(pid, status)) ADD_FAILURE() << args[0] << " did not end within the time limit";
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

RunResult cassabel(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), kCassabel);
    return runProgram(args, options);
}

// What minimodem hears in a sound file: the bytes of the 8N1 frames at 1200 baud.
std::string decode(const std::string& soundFile) {
    const RunResult run = runProgram({"/usr/bin/minimodem", "--rx", "-q", "-f", soundFile, "-M", "2400", "-S", "1200", "1200"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

std::vector<short> readSamples(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "libsndfile cannot read " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<short> samples(size_t(info.frames * info.channels));
    EXPECT_EQ(sf_read_short(file, samples.data(), sf_count_t(samples.size())), sf_count_t(samples.size()));
    sf_close(file);
    return samples;
}

// A file's bytes through zlib: the decompressed content of a gzip file.
std::string inflated(const std::string& path) {
    std::string content;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return content;
    char buffer[4096];
    for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) content.append(buffer, size_t(n));
    gzclose(file);
    return content;
}

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A few hundred known bytes in several data chunks, with carrier tones between them.
struct MultiBlockTape {
    TapeBuilder tape;
    std::string payload;
};
MultiBlockTape multiBlockTape() {
    MultiBlockTape result;
    result.tape.origin().carrier(1500);
    for (int block = 0; block < 3; ++block) {
        Bytes data;
        for (int i = 0; i < 120; ++i) data.push_back(uint8_t(i * 29 + block * 101 + 7));
        result.tape.data(data).carrier(600);
        result.payload += asText(data);
    }
    return result;
}

// --- Values out of `info --json` -------------------------------------------------------------

long long jsonNumber(const std::string& json, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
    return std::stoll(match[1]);
}

std::string jsonWord(const std::string& json, const std::string& key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": (true|false|null|\"[^\"]*\")"))) return "";
    return match[1];
}

// The verdicts of the chunks in order, comma-separated.
std::string verdicts(const std::string& json) {
    std::string list;
    const std::regex verdict("\"verdict\": \"([a-z ]+)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), verdict); it != std::sregex_iterator(); ++it)
        list += (list.empty() ? "" : ",") + (*it)[1].str();
    return list;
}

// Files in a folder, by name.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// --- Playing to files ------------------------------------------------------------------------

// Every output format gives back the tape's bytes, plain or compressed tape alike, and the
// same samples.
TEST(PlayToFile, DecodesToThePayloadInEveryFormat) {
    TempDir dir;
    const MultiBlockTape fixture = multiBlockTape();
    fixture.tape.writePlain(dir.file("plain.uef"));
    fixture.tape.writeGzip(dir.file("packed.uef"));

    SF_INFO reference{};
    const RunResult wav = cassabel({"play", dir.file("plain.uef"), "-o", dir.file("plain.wav")});
    ASSERT_EQ(wav.exitCode, 0) << wav.err;
    EXPECT_EQ(wav.err, "");
    const std::vector<short> samples = readSamples(dir.file("plain.wav"), reference);
    EXPECT_EQ(reference.samplerate, 44100);
    EXPECT_EQ(reference.channels, 1);
    EXPECT_EQ(reference.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(decode(dir.file("plain.wav")), fixture.payload);

    struct Case {
        const char* tape;
        const char* out;
        int format;
    };
    const Case cases[] = {
        {"packed.uef", "packed.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"plain.uef", "tape.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"packed.uef", "tape.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"plain.uef", "no-extension", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tape) + " -> " + c.out);
        const RunResult run = cassabel({"play", "-o", dir.file(c.out), dir.file(c.tape)});  // options first this time
        ASSERT_EQ(run.exitCode, 0) << run.err;
        SF_INFO info{};
        EXPECT_EQ(readSamples(dir.file(c.out), info), samples);
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(decode(dir.file(c.out)), fixture.payload);
    }
    // Only the files asked for: no temporary files left beside them.
    EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"no-extension", "packed.uef", "packed.wav", "plain.uef",
                                                             "plain.wav", "tape.aiff", "tape.flac"}));
}

TEST(PlayToStandardOutput, GivesTheWavFilesSamplesRaw) {
    TempDir dir;
    const MultiBlockTape fixture = multiBlockTape();
    fixture.tape.writeGzip(dir.file("tape.uef"));
    ASSERT_EQ(cassabel({"play", dir.file("tape.uef"), "-o", dir.file("tape.wav")}).exitCode, 0);
    SF_INFO info{};
    const std::vector<short> samples = readSamples(dir.file("tape.wav"), info);

    const RunResult raw = cassabel({"play", dir.file("tape.uef"), "-o", "-"});
    ASSERT_EQ(raw.exitCode, 0) << raw.err;
    ASSERT_EQ(raw.out.size(), samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const short sample = short(uint8_t(raw.out[2 * i]) | uint8_t(raw.out[2 * i + 1]) << 8);
        if (sample != samples[i]) FAIL() << "sample " << i << " differs";
    }
}

// The demo tape is a real Acorn cassette file: every block decodes with valid CRCs, numbered
// from 0, the last one flagged, holding a BASIC program; and it is what the tool makes from the
// program's source today.
TEST(DemoTape, DecodesToAcornBlocksWithValidCrcs) {
    TempDir dir;
    const RunResult run = cassabel({"play", kExamples + "/demo.uef", "-o", dir.file("demo.wav")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string heard = decode(dir.file("demo.wav"));

    const auto crc = [](const std::string& bytes, size_t from, size_t to) {
        uint16_t value = 0;  // polynomial 0x1021, initial 0, most significant bit first
        for (size_t i = from; i < to; ++i) {
            value ^= uint16_t(uint8_t(bytes[i]) << 8);
            for (int bit = 0; bit < 8; ++bit) value = value & 0x8000 ? uint16_t(value << 1 ^ 0x1021) : uint16_t(value << 1);
        }
        return value;
    };
    const auto word = [&](size_t at) { return unsigned(uint8_t(heard[at])) | unsigned(uint8_t(heard[at + 1])) << 8; };
    const auto crcAt = [&](size_t at) { return uint16_t(uint8_t(heard[at]) << 8 | uint8_t(heard[at + 1])); };

    std::string program;
    size_t at = 0;
    unsigned expectedBlock = 0;
    bool last = false;
    while (!last) {
        SCOPED_TRACE("block " + std::to_string(expectedBlock));
        ASSERT_LT(at, heard.size());
        ASSERT_EQ(uint8_t(heard[at]), 0x2A) << "sync byte";
        const size_t header = at + 1;
        const size_t nameEnd = heard.find('\0', header);
        ASSERT_NE(nameEnd, std::string::npos);
        ASSERT_LE(nameEnd - header, 10u);
        EXPECT_EQ(heard.substr(header, nameEnd - header), "DEMO");
        const size_t fields = nameEnd + 1;
        ASSERT_LE(fields + 19, heard.size());
        EXPECT_EQ(word(fields) | word(fields + 2) << 16, 0xFFFF0E00u) << "load address";
        EXPECT_EQ(word(fields + 4) | word(fields + 6) << 16, 0xFFFF8023u) << "execution address";
        EXPECT_EQ(word(fields + 8), expectedBlock);
        const unsigned length = word(fields + 10);
        ASSERT_LE(length, 256u);
        last = (uint8_t(heard[fields + 12]) & 0x80) != 0;
        EXPECT_EQ(crcAt(fields + 17), crc(heard, header, fields + 17)) << "header CRC";
        const size_t data = fields + 19;
        ASSERT_LE(data + length + 2, heard.size());
        EXPECT_EQ(crcAt(data + length), crc(heard, data, data + length)) << "data CRC";
        if (!last) {
            EXPECT_EQ(length, 256u);
        }
        program += heard.substr(data, length);
        at = data + length + 2;
        ++expectedBlock;
    }
    EXPECT_EQ(at, heard.size()) << "nothing after the last block";
    // A tokenised BASIC program: line 10 first, PRINT's token inside, the end marker last.
    ASSERT_GE(program.size(), 6u);
    EXPECT_EQ(program.substr(0, 3), std::string("\x0D\x00\x0A", 3));
    EXPECT_NE(program.find('\xF1'), std::string::npos);
    EXPECT_EQ(program.substr(program.size() - 2), "\x0D\xFF");

    const RunResult rebuilt = runProgram({kMktape, "--basic", kExamples + "/demo.bas", "--name", "DEMO", dir.file("demo.uef")});
    ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
    EXPECT_EQ(inflated(dir.file("demo.uef")), inflated(kExamples + "/demo.uef")) << "examples/demo.uef is out of date";
}

// Long tapes for benchmarks: --minutes repeats the file until the tape plays that long.
TEST(TapeWriter, MakesTapesOfTheLengthAskedFor) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        long long longest;  // seconds: two minutes and at most about one more copy of the file
    };
    const Case cases[] = {
        {"0.9", {}, 135},
        {"0.10 at 1200 and 300 baud, at 1100 Hz", {"--baud", "1200,300", "--base-frequency", "1100", "--float-gaps"},
         140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {kMktape, "--basic", kExamples + "/demo.bas", "--minutes", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.file("long.uef"));
        ASSERT_EQ(runProgram(args).exitCode, 0);
        const RunResult info = cassabel({"info", "--json", dir.file("long.uef")});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        const long long samples = jsonNumber(info.out, "total_samples");
        EXPECT_GE(samples, 120 * 44100);
        EXPECT_LT(samples, c.longest * 44100);
    }
}

// A tape that cannot be written whole is an error and leaves no file, whether the writes fail
// on the way or only the last flush when the file is closed.
TEST(TapeWriter, FailsAndCleansUpWhenTheFileCannotBeWritten) {
    TempDir dir;
    Bytes noise(20000);
    uint32_t seed = 3;
    for (uint8_t& b : noise) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    TapeBuilder::writeFile(dir.file("noise.bin"), noise);
    struct Case {
        const char* what;
        std::vector<std::string> input;
        rlim_t limit;
    } cases[] = {
        {"writes fail", {"--binary", dir.file("noise.bin")}, 4000},
        {"only the closing flush fails", {"--basic", kExamples + "/demo.bas"}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {kMktape};
        args.insert(args.end(), c.input.begin(), c.input.end());
        args.push_back(dir.file("out.uef"));
        RunOptions options;
        options.fileSizeLimit = c.limit;
        const RunResult run = runProgram(args, options);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.uef")));
    }
}

// --- Live play ---------------------------------------------------------------------------------

TEST(PlayLive, PlaysToTheAlsaNullDeviceAndEnds) {
    TempDir dir;
    TapeBuilder().origin().carrier(600).data({0x41, 0x42}).carrier(300).writePlain(dir.file("short.uef"));
    const RunResult run = cassabel({"play", "--device", "null", dir.file("short.uef")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "") << "no progress line when standard error is no terminal";
}

// ALSA's file plug-in keeps what the device is given: exactly the samples a file gets, the
// last partial block included, for a tape shorter than the device's buffer and a longer one.
TEST(PlayLive, GivesTheDeviceExactlyTheSamplesOfAFile) {
    const MultiBlockTape fixture = multiBlockTape();
    struct Case {
        const char* name;
        TapeBuilder tape;
    };
    TapeBuilder archive(10);
    archive.origin()
        .frequency(1230.07f)
        .carrier(2149)
        .definedFormat(8, 'E', -1, Bytes(300, 0x5A))
        .floatGap(0.25f)
        .carrier(150);
    const Case cases[] = {{"shorter than the buffer", TapeBuilder().origin().carrier(3)},
                          {"several seconds", fixture.tape},
                          {"a 0.10 tape", archive}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.tape.writeGzip(dir.file("tape.uef"));
        const RunResult raw = cassabel({"play", dir.file("tape.uef"), "-o", "-"});
        ASSERT_EQ(raw.exitCode, 0) << raw.err;
        const RunResult live = cassabel({"play", dir.file("tape.uef"), "--device", "file:'" + dir.file("device.raw") + "',raw"});
        ASSERT_EQ(live.exitCode, 0) << live.err;
        const std::string heard = readFile(dir.file("device.raw"));
        EXPECT_EQ(heard.size(), raw.out.size());
        EXPECT_TRUE(heard == raw.out);
    }
}

// Ctrl-C while the decode thread is stuck on a pipe nobody reads: the play stops, exit 130.
TEST(PlayInterrupted, StopsCleanlyAndExits130) {
    TempDir dir;
    TapeBuilder().origin().carrier(60000).writePlain(dir.file("long.uef"));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        execl(kCassabel.c_str(), kCassabel.c_str(), "play", dir.file("long.uef").c_str(), "-o", "-", nullptr);
        _exit(127);
    }
    close(pipeEnds[1]);
    // Once samples arrive the player is playing (its interrupt handling is in place).
    pollfd ready{pipeEnds[0], POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 30000), 1);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_TRUE(waitWithinLimit(pid, status)) << "the player did not stop";
    close(pipeEnds[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
}

// --- info ------------------------------------------------------------------------------------

// Each tape's verdicts, and its total time in samples, which must be what play produces.
TEST(Info, VerdictsAndTotalsAgreeWithWhatPlayProduces) {
    struct Case {
        const char* name;
        TapeBuilder tape;
        bool gzip;
        const char* verdicts;
        bool playable;
        bool strict = false;  // the design's edition
    };
    Bytes data;
    for (int i = 0; i < 300; ++i) data.push_back(uint8_t(i));
    const Case cases[] = {
        {"plain 0.9", TapeBuilder().origin().carrier(1200).data(data).gap(300), false, "passes over,plays,plays,plays",
         true},
        {"gzip 0.9", TapeBuilder().origin().carrier(1200).data(data).gap(300), true, "passes over,plays,plays,plays",
         true},
        {"0.5: tone lengths in ms", TapeBuilder(5, 0).origin().carrier(1000).data({1, 2, 3}).gap(250).marker(100, 50),
         false, "passes over,plays,plays,plays,plays", true},
        {"0.5 at 600 bit periods", TapeBuilder(5, 0).origin().baseRate(600).carrier(1000).data({1, 2, 3}), false,
         "passes over,plays,plays,plays", true},
        // A base rate of 0 is ignored: passed over.
        {"every tape kind, rates", TapeBuilder().origin().carrier(100).explicitBits({4, 0xA0, 0x55}).marker(30, 20)
                                       .baseRate(2400).data({9, 8, 7}).baseRate(0).gap(77).baseRate(300).carrier(5),
         true, "passes over,plays,plays,plays,plays,plays,passes over,plays,plays,plays", true},
        {"unknown chunks", TapeBuilder().origin().chunk(0x0104, {1, 2, 3}).carrier(50).chunk(0x0200, {0}).data({5})
                               .chunk(0xFF00, {}),
         false, "passes over,passes over,plays,passes over,plays,passes over", true},
        {"first chunk a tape chunk", TapeBuilder().carrier(3), false, "plays", true},
        {"0.10 refused by --strict", TapeBuilder(10, 0).origin().carrier(100), false, "refused,refused", false, true},
        {"1.0 refused by --strict", TapeBuilder(0, 1).origin().carrier(100), true, "refused,refused", false, true},
        {"0.10 plays in the archive edition", TapeBuilder(10, 0).origin().carrier(100).data({1, 2}), false,
         "passes over,plays,plays", true},
        {"1.0 refused by the archive edition", TapeBuilder(0, 1).origin().carrier(100), true, "refused,refused", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tape = dir.file("tape.uef");
        c.gzip ? c.tape.writeGzip(tape) : c.tape.writePlain(tape);
        const std::vector<std::string> edition = c.strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{};
        std::vector<std::string> infoArgs = {"info", "--json", tape}, playArgs = {"play", tape, "-o", "-"};
        infoArgs.insert(infoArgs.end(), edition.begin(), edition.end());
        playArgs.insert(playArgs.end(), edition.begin(), edition.end());
        const RunResult info = cassabel(infoArgs);
        ASSERT_EQ(info.exitCode, 0) << info.err;
        EXPECT_EQ(verdicts(info.out), c.verdicts);
        EXPECT_EQ(jsonWord(info.out, "compressed"), c.gzip ? "true" : "false");
        EXPECT_EQ(jsonWord(info.out, "playable"), c.playable ? "true" : "false");
        const RunResult play = cassabel(playArgs);
        if (!c.playable) {
            EXPECT_EQ(play.exitCode, 1);
            EXPECT_NE(play.err.find(c.strict ? "not supported (the highest the player accepts is 0.9)"
                                             : "UEF version 1.0 is not supported"),
                      std::string::npos)
                << play.err;
            continue;
        }
        ASSERT_EQ(play.exitCode, 0) << play.err;
        EXPECT_GT(play.out.size(), 0u);
        EXPECT_EQ(jsonNumber(info.out, "total_samples"), (long long)(play.out.size() / 2));

        // The table for people says the same.
        infoArgs.erase(infoArgs.begin() + 1);  // without --json
        const RunResult table = cassabel(infoArgs);
        ASSERT_EQ(table.exitCode, 0);
        EXPECT_NE(table.out.find(c.gzip ? "gzip-compressed" : "not compressed"), std::string::npos) << table.out;
        EXPECT_NE(table.out.find(std::to_string(play.out.size() / 2) + " samples"), std::string::npos) << table.out;
    }
}

// --- UEF 0.10 tapes: the two editions, the tape tool's 0.10 tapes --------------------------------

// The data the tool saves in the 0.10 tests: a little over two blocks.
Bytes toolData() {
    Bytes data;
    for (int i = 0; i < 600; ++i) data.push_back(uint8_t(i * 53 + 11));
    return data;
}

// Makes a tape of toolData() with cassabel-mktape and the given options; empty on failure.
std::string makeTape(const TempDir& dir, const std::string& name, const std::vector<std::string>& options) {
    const std::string data = dir.file("data.bin"), tape = dir.file(name);
    if (!fs::exists(data)) TapeBuilder::writeFile(data, toolData());
    std::vector<std::string> args = {kMktape, "--binary", data, "--name", "DATA"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(tape);
    const RunResult run = runProgram(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.exitCode == 0 ? tape : "";
}

// The cassette blocks of toolData() as a machine reads them: what a decoder must hear.
std::vector<Bytes> toolBlocks() {
    const Bytes data = toolData();
    std::vector<Bytes> blocks;
    const size_t count = (data.size() + acorn::kBlockBytes - 1) / acorn::kBlockBytes;
    for (size_t number = 0; number < count; ++number) {
        const size_t offset = number * acorn::kBlockBytes, length = std::min(acorn::kBlockBytes, data.size() - offset);
        blocks.push_back(acorn::cassetteBlock("DATA", 0xFFFF0E00u, 0xFFFF8023u, unsigned(number), data.data() + offset,
                                              length, number + 1 == count));
    }
    return blocks;
}

// Each tape through both editions: info's total is the number of samples play writes, to the
// sample; the chunks' start samples follow one another; a tape up to 0.9 gives both editions
// the very same samples; a 0.10 tape is refused by --strict exactly as before and played by the
// archive edition.
TEST(Editions, InfoTotalsAreWhatPlayWritesForBoth) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string tape;
        bool exact;  // the archive edition plays it with the UEF 0.10 engine
    };
    const MultiBlockTape fixture = multiBlockTape();
    fixture.tape.writeGzip(dir.file("multi.uef"));
    TapeBuilder(10)
        .origin()
        .security(1, 'P', 'P', {0})
        .carrier(2149)
        .security(19, 'P', 'W', {0x35, 0xA0, 0x05})
        .frequency(1230.07f)
        .definedFormat(8, 'O', -1, {1, 2, 3, 0xFF})
        .chunk(0x0102, {3, 0x5A, 0xC3})
        .marker(33, 17)
        .gap(777)
        .floatGap(0.123f)
        .phase(90)
        .encoding(300)
        .data({0x55, 0xAA})
        .chunk(0x0101, {1, 2, 3})
        .carrier(1)
        .writeGzip(dir.file("mixed.uef"));
    const std::vector<Case> cases = {
        {"the demo tape, 0.9", kExamples + "/demo.uef", false},
        {"several blocks, 0.9", dir.file("multi.uef"), false},
        {"0.5, tone lengths in ms", [&] {
             TapeBuilder(5).origin().baseRate(600).carrier(1000).data({1, 2, 3}).gap(250).marker(100, 50)
                 .writePlain(dir.file("v05.uef"));
             return dir.file("v05.uef");
         }(), false},
        {"0.10 of every kind of chunk", dir.file("mixed.uef"), true},
        {"tool: 0.10", makeTape(dir, "plain010.uef", {"--uef-version", "0.10"}), true},
        {"tool: 300 baud", makeTape(dir, "baud300.uef", {"--baud", "300"}), true},
        {"tool: 8E1 blocks", makeTape(dir, "8e1.uef", {"--format", "8E1"}), true},
        {"tool: 7E2 and 8N-1 at 1200 and 300", makeTape(dir, "7e2.uef", {"--format", "7E2", "--baud", "1200,300",
                                                                        "--repeat", "2"}), true},
        {"tool: an archive's tape", makeTape(dir, "hq.uef", {"--base-frequency", "1230.07,1195.5", "--security-cycles",
                                                             "--phase", "0", "--float-gaps", "--format", "8N-1",
                                                             "--baud", "300,1200", "--repeat", "3"}), true},
        {"tool: MakeUEF 1.9 parity", makeTape(dir, "makeuef.uef", {"--origin", "MakeUEF V1.9.", "--format", "8O1"}),
         true},
        {"tool: 0.11", makeTape(dir, "v011.uef", {"--uef-version", "0.11"}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.tape.empty());
        std::string samplesOf[2];
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(strict ? "--strict" : "archive edition");
            std::vector<std::string> infoArgs = {"info", "--json", c.tape}, playArgs = {"play", c.tape, "-o", "-"};
            if (strict) infoArgs.push_back("--strict"), playArgs.push_back("--strict");
            const RunResult info = cassabel(infoArgs);
            ASSERT_EQ(info.exitCode, 0) << info.err;
            const RunResult play = cassabel(playArgs);
            EXPECT_EQ(jsonWord(info.out, "edition"), strict ? "\"design\"" : "\"archive\"");
            if (strict && c.exact) {
                const std::string version = c.tape.find("v011") != std::string::npos ? "0.11" : "0.10";
                EXPECT_EQ(play.exitCode, 1);
                EXPECT_EQ(play.err, "cassabel: " + c.tape + ": UEF version " + version +
                                        " is not supported (the highest the player accepts is 0.9)\n");
                EXPECT_EQ(play.out, "");
                EXPECT_EQ(jsonWord(info.out, "playable"), "false");
                continue;
            }
            ASSERT_EQ(play.exitCode, 0) << play.err;
            EXPECT_EQ(jsonWord(info.out, "exact_engine"), !strict && c.exact ? "true" : "false");
            const long long total = jsonNumber(info.out, "total_samples");
            EXPECT_EQ(total, (long long)(play.out.size() / 2)) << "info's total against play";
            // Each chunk starts where the one before it ends; the last ends with the tape.
            long long end = 0;
            const std::regex timing("\"start_sample\": ([0-9]+), \"samples\": ([0-9]+)");
            for (auto it = std::sregex_iterator(info.out.begin(), info.out.end(), timing); it != std::sregex_iterator();
                 ++it) {
                const long long start = std::stoll((*it)[1]), samples = std::stoll((*it)[2]);
                if (samples == 0) continue;
                EXPECT_EQ(start, end) << info.out;
                end = start + samples;
            }
            EXPECT_EQ(end, total);
            samplesOf[strict] = play.out;
        }
        if (!c.exact) {
            EXPECT_TRUE(samplesOf[0] == samplesOf[1]) << "both editions play a 0.9 tape alike";
        }
    }
}

// play loads the archive edition from beside itself, --strict the design's: a copy of cassabel
// with only one of them beside it plays with that one and names the one it misses.
TEST(Editions, EachPlaysWithItsOwnModule) {
    const fs::path built = fs::path(kCassabel).parent_path();
    const TapeBuilder tape = TapeBuilder().origin().carrier(100).data({1, 2, 3});
    struct Case {
        const char* module;  // the only module beside the copy
        const char* missing;
        bool strictPlays;
    };
    const Case cases[] = {{"in_cassabel.so", "in_cassabel_archive.so", true},
                          {"in_cassabel_archive.so", "in_cassabel.so", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        TempDir dir;
        fs::copy_file(kCassabel, dir.file("cassabel"));
        fs::permissions(dir.file("cassabel"), fs::perms::owner_all);
        fs::copy_file(built / c.module, dir.file(c.module));
        tape.writePlain(dir.file("tape.uef"));
        const RunResult strict =
            runProgram({dir.file("cassabel"), "play", "--strict", dir.file("tape.uef"), "-o", dir.file("a.wav")});
        const RunResult archive = runProgram({dir.file("cassabel"), "play", dir.file("tape.uef"), "-o", dir.file("b.wav")});
        const RunResult& fails = c.strictPlays ? archive : strict;
        EXPECT_EQ((c.strictPlays ? strict : archive).exitCode, 0);
        EXPECT_EQ(fails.exitCode, 1);
        EXPECT_NE(fails.err.find("cannot load the plug-in " + dir.file(c.missing)), std::string::npos) << fails.err;
    }
}

// What info says of a 0.10 tape, in the engine's terms, as a table and as JSON; and the warning
// that a tape of a later minor version plays by the 0.10 rules, before it plays.
TEST(Editions, InfoSaysWhatEachChunkPlays) {
    TempDir dir;
    const std::string hq = makeTape(dir, "hq.uef", {"--base-frequency", "1230.07", "--baud", "300", "--format", "8O1",
                                                    "--origin", "MakeUEF V1.9."});
    const std::string later = makeTape(dir, "later.uef", {"--uef-version", "0.12"});
    ASSERT_FALSE(hq.empty());
    ASSERT_FALSE(later.empty());
    const RunResult table = cassabel({"info", hq});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    for (const char* said : {"version 0.10", "archive edition", "f = 1230.07 Hz", "300 baud", "8O1", "8E1",
                             "MakeUEF V1.9.", "cycles at 2f"})
        EXPECT_NE(table.out.find(said), std::string::npos) << said << " in:\n" << table.out;
    const RunResult json = cassabel({"info", "--json", hq});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(jsonWord(json.out, "parity_swapped"), "true");
    EXPECT_NE(json.out.find("\"sound\": \"f = 1230.07 Hz\""), std::string::npos) << json.out;

    for (const std::vector<std::string>& run : {std::vector<std::string>{"info", later},
                                                std::vector<std::string>{"play", later, "-o", dir.file("later.wav")}}) {
        SCOPED_TRACE(run[0]);
        const RunResult said = cassabel(run);
        ASSERT_EQ(said.exitCode, 0) << said.err;
        EXPECT_NE((run[0] == "info" ? said.out : said.err).find("0.12"), std::string::npos) << said.out << said.err;
    }
}

// Frames of `frameBits` bits heard in minimodem's raw bit output: each starts at a 0 after idle
// 1s and is returned whole, start bit first.
std::vector<std::string> rawFrames(const std::string& raw, size_t frameBits) {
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

// 0.10 tapes from the tool through play and minimodem: 8N1 at 300 baud after a 0x0117 switch,
// at 1200 after a base frequency of 1230 Hz; and 0x0104 blocks whose every frame, parity bit
// and stop bits included, is checked in minimodem's raw bit output, also on a MakeUEF 1.9 tape
// whose parity letter plays swapped.
TEST(Editions, ArchiveTapesDecodeWithMinimodem) {
    TempDir dir;
    std::string heard8N1;
    for (const Bytes& block : toolBlocks()) heard8N1 += asText(block);
    struct Bytewise {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> modem;  // minimodem's rate options
    };
    const Bytewise bytewise[] = {
        {"8N1 at 300 baud", {"--baud", "300"}, {"-M", "2400", "-S", "1200", "300"}},
        {"8N1 at 1230.07 Hz", {"--base-frequency", "1230.07"}, {"-M", "2460.14", "-S", "1230.07", "1230.07"}},
    };
    for (const Bytewise& c : bytewise) {
        SCOPED_TRACE(c.name);
        const std::string tape = makeTape(dir, "tape.uef", c.options), sound = dir.file("tape.wav");
        ASSERT_EQ(cassabel({"play", tape, "-o", sound}).exitCode, 0);
        std::vector<std::string> args = {"/usr/bin/minimodem", "--rx", "-q", "-f", sound};
        args.insert(args.end(), c.modem.begin(), c.modem.end());
        const RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(run.out == heard8N1) << run.out.size() << " bytes heard of " << heard8N1.size();
    }

    struct Framed {
        const char* name;
        std::vector<std::string> options;
        unsigned dataBits, stopBits;
        bool odd;  // the parity heard
    };
    const Framed framed[] = {
        {"8E1", {"--format", "8E1"}, 8, 1, false},
        {"8O1", {"--format", "8O1"}, 8, 1, true},
        {"7E2", {"--format", "7E2"}, 7, 2, false},
        {"8O1 from MakeUEF 1.9 plays as 8E1", {"--format", "8O1", "--origin", "MakeUEF V1.9."}, 8, 1, false},
    };
    for (const Framed& c : framed) {
        SCOPED_TRACE(c.name);
        const std::string tape = makeTape(dir, "tape.uef", c.options), sound = dir.file("tape.wav");
        ASSERT_EQ(cassabel({"play", tape, "-o", sound}).exitCode, 0);
        const size_t frameBits = 1 + c.dataBits + 1 + c.stopBits;
        const RunResult run = runProgram({"/usr/bin/minimodem", "--rx", "-q", "--binary-raw", std::to_string(frameBits),
                                          "-f", sound, "-M", "2400", "-S", "1200", "1200"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> expected;
        for (const Bytes& block : toolBlocks())
            for (uint8_t byte : block) {
                std::string frame = "0";
                unsigned ones = 0;
                for (unsigned bit = 0; bit < c.dataBits; ++bit) {
                    const bool one = byte >> bit & 1;
                    frame += one ? '1' : '0';
                    ones += one;
                }
                frame += (ones % 2 == 1) != c.odd ? '1' : '0';
                frame += std::string(c.stopBits, '1');
                expected.push_back(frame);
            }
        const std::vector<std::string> frames = rawFrames(run.out, frameBits);
        ASSERT_EQ(frames.size(), expected.size()) << run.out;
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i] != expected[i]) FAIL() << "frame " << i << ": heard " << frames[i] << ", want " << expected[i];
    }
}

// The tool writes the 0.10 chunks asked for, byte for byte, and refuses what a 0.9 tape cannot
// hold or a 0.10 tape cannot say.
TEST(TapeWriter, WritesTheUef010ChunksAskedFor) {
    TempDir dir;
    const auto chunk = [](uint16_t id, const Bytes& payload) {
        return asText(TapeBuilder().chunk(id, payload).bytes()).substr(12);
    };
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string version;                // the header's minor, major
        std::vector<std::string> contains;  // chunks (or payloads) the tape holds
    };
    const std::string origin = asText({'c', 'a', 's', 's', 'a', 'b', 'e', 'l', '-', 'm', 'k', 't', 'a', 'p', 'e', 0});
    const Case cases[] = {
        {"0.10", {"--uef-version", "0.10"}, std::string("\x0A\x00", 2),
         {chunk(0x0000, Bytes(origin.begin(), origin.end())), chunk(0x0110, le16(12000)), chunk(0x0110, le16(2400))}},
        {"origin", {"--origin", "MakeUEF V1.9."}, std::string("\x09\x00", 2),
         {chunk(0x0000, {'M', 'a', 'k', 'e', 'U', 'E', 'F', ' ', 'V', '1', '.', '9', '.', 0})}},
        {"8E1", {"--format", "8E1"}, std::string("\x0A\x00", 2), {asText({8, 'E', 1, 0x2A, 'D', 'A', 'T', 'A', 0})}},
        {"8N-1", {"--format", "8N-1"}, std::string("\x0A\x00", 2), {asText({8, 'N', 0xFF, 0x2A, 'D', 'A', 'T', 'A', 0})}},
        {"300 baud", {"--baud", "300"}, std::string("\x0A\x00", 2), {chunk(0x0117, le16(300))}},
        {"base frequency", {"--base-frequency", "1230.07"}, std::string("\x0A\x00", 2),
         {chunk(0x0113, uef010::floatBits(0x4499C23D))}},
        {"security cycles", {"--security-cycles"}, std::string("\x0A\x00", 2),
         {chunk(0x0114, {1, 0, 0, 'P', 'P', 0}) + chunk(0x0110, le16(12000)) + chunk(0x0114, {1, 0, 0, 'W', 'P', 0})}},
        {"phase", {"--phase", "0"}, std::string("\x0A\x00", 2), {chunk(0x0115, le16(0))}},
        {"float gaps", {"--float-gaps", "--repeat", "2"}, std::string("\x0A\x00", 2),
         {chunk(0x0116, uef010::floatBits(0x40000000))}},
        {"0.13", {"--uef-version", "0.13"}, std::string("\x0D\x00", 2), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tape = makeTape(dir, "tape.uef", c.options);
        const std::string stream = inflated(tape);
        EXPECT_EQ(stream.substr(10, 2), c.version);
        for (const std::string& wanted : c.contains) EXPECT_NE(stream.find(wanted), std::string::npos);
    }

    struct Refused {
        const char* name;
        std::vector<std::string> options;
        std::string message;
    };
    const Refused refused[] = {
        {"300 baud on 0.9", {"--uef-version", "0.9", "--baud", "300"}, "--baud needs a 0.10 tape"},
        {"an unknown baud", {"--baud", "600"}, "--baud"},
        {"an unknown parity", {"--format", "8X1"}, "--format"},
        {"no stop bit", {"--format", "8N0"}, "--format"},
        {"nine data bits", {"--format", "9N1"}, "--format"},
        {"a frequency out of range", {"--base-frequency", "nan"}, "--base-frequency"},
        {"phase 360", {"--phase", "360"}, "--phase"},
        {"version 0.5", {"--uef-version", "0.5"}, "--uef-version"},
        {"version 1.0", {"--uef-version", "1.0"}, "--uef-version"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {kMktape, "--binary", dir.file("data.bin")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.file("refused.uef"));
        const RunResult run = runProgram(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("refused.uef")));
    }
}

// --- Damaged tapes: what comes before the damage, and a warning --------------------------------

TEST(DamagedTape, PlaysWhatComesBeforeTheDamageAndWarns) {
    TempDir dir;
    // Enough data chunks of hard-to-compress bytes that the compressed stream spans many
    // of zlib's buffers: what was inflated before the damage is then read.
    TapeBuilder whole;
    whole.origin();
    std::string payload;
    uint32_t seed = 12345;
    for (int chunk = 0; chunk < 60; ++chunk) {
        Bytes data;
        for (int i = 0; i < 250; ++i) data.push_back(uint8_t((seed = seed * 1103515245 + 12345) >> 16));
        whole.carrier(300).data(data);
        payload += asText(data);
    }
    whole.carrier(300);
    whole.writeGzip(dir.file("whole.uef"));

    // Plain, cut 100 bytes into the last data chunk: its bytes up to the cut still play.
    Bytes cut = whole.bytes();
    cut.resize(cut.size() - 8 - 150);
    TapeBuilder::writeFile(dir.file("cut.uef"), cut);
    // Compressed, with the last third of the stream overwritten.
    const std::string compressed = readFile(dir.file("whole.uef"));
    Bytes packed(compressed.begin(), compressed.end());
    for (size_t i = packed.size() * 2 / 3; i < packed.size(); ++i) packed[i] = uint8_t(i * 91);
    TapeBuilder::writeFile(dir.file("damaged.uef"), packed);

    struct Case {
        const char* tape;
        const char* warning;
        size_t intactBytes;  // payload bytes that must come through unharmed
    };
    const Case cases[] = {{"cut.uef", "the file ends inside chunk 120", payload.size() - 150},
                          {"damaged.uef", "the compressed data is damaged", payload.size() / 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tape);
        const RunResult run = cassabel({"play", dir.file(c.tape), "-o", dir.file("out.wav")});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        const std::string heard = decode(dir.file("out.wav"));
        EXPECT_GE(heard.size(), c.intactBytes);
        EXPECT_EQ(heard.substr(0, c.intactBytes), payload.substr(0, c.intactBytes));
        EXPECT_LT(heard.size(), payload.size());
        const RunResult info = cassabel({"info", dir.file(c.tape)});
        EXPECT_EQ(info.exitCode, 0);
        EXPECT_NE(info.out.find(c.warning), std::string::npos) << info.out;
    }
    EXPECT_EQ(decode(dir.file("out.wav")).size() > 0, true);
}

// --- Bad inputs, bad outputs, bad usage ----------------------------------------------------------

TEST(Errors, NameTheCauseAndLeaveNoOutputBehind) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // the unprivileged cases must reach the files
    const std::string good = dir.file("good.uef");
    TapeBuilder().origin().carrier(600).data({1, 2, 3}).carrier(600).writePlain(good);
    TapeBuilder(10, 0).origin().carrier(100).writePlain(dir.file("v010.uef"));
    TapeBuilder(9, 1).origin().carrier(100).writeGzip(dir.file("v109.uef"));
    TapeBuilder().origin().chunk(0x0200, {1, 2}).writePlain(dir.file("notape.uef"));
    TapeBuilder().writePlain(dir.file("headeronly.uef"));
    TapeBuilder::writeFile(dir.file("text.uef"), {'h', 'e', 'l', 'l', 'o', '\n'});
    TapeBuilder::writeFile(dir.file("empty.uef"), {});
    Bytes damagedHeader = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    TapeBuilder::writeFile(dir.file("badgzip.uef"), damagedHeader);
    TapeBuilder().origin().carrier(60000).writePlain(dir.file("long.uef"));
    TapeBuilder::writeFile(dir.file("secret.uef"), TapeBuilder().origin().carrier(10).bytes());
    chmod(dir.file("secret.uef").c_str(), 0);
    fs::create_directory(dir.file("folder.uef"));
    fs::create_directory(dir.file("folder.wav"));
    fs::create_directory(dir.file("locked"));
    chmod(dir.file("locked").c_str(), 0555);
    TapeBuilder().origin().carrier(10).writePlain(dir.file("-dash.uef"));
    const std::string existing = "an existing file that must stay as it is";
    const uid_t nobody = 65534;

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;  // in standard error
        RunOptions options;
    };
    const std::string out = dir.file("out.wav");
    const std::vector<Case> cases = {
        {"no such file", {"play", dir.file("missing.uef"), "-o", out}, 1, "missing.uef: no such file", {}},
        {"a folder", {"play", dir.file("folder.uef"), "-o", out}, 1, "folder.uef: is a folder", {}},
        {"not readable", {"play", dir.file("secret.uef"), "-o", out}, 1, "secret.uef: cannot be read: Permission denied",
         {nobody, 0, ""}},
        {"not a UEF tape", {"play", dir.file("text.uef"), "-o", out}, 1, "text.uef: not a UEF tape image (wrong header)", {}},
        {"an empty file", {"play", dir.file("empty.uef"), "-o", out}, 1, "empty.uef: is empty, not a UEF tape image", {}},
        {"version 0.10, --strict", {"play", "--strict", dir.file("v010.uef"), "-o", out}, 1,
         "v010.uef: UEF version 0.10 is not supported (the highest the player accepts is 0.9)", {}},
        {"version 1.9, --strict", {"play", "--strict", dir.file("v109.uef"), "-o", out}, 1,
         "UEF version 1.9 is not supported", {}},
        {"version 1.9", {"play", dir.file("v109.uef"), "-o", out}, 1, "UEF version 1.9 is not supported", {}},
        {"no tape chunks", {"play", dir.file("notape.uef"), "-o", out}, 1, "notape.uef: holds no tape chunks", {}},
        {"no chunks", {"play", dir.file("headeronly.uef"), "-o", out}, 1, "headeronly.uef: holds no chunks at all", {}},
        {"damaged compressed stream", {"play", dir.file("badgzip.uef"), "-o", out}, 1,
         "badgzip.uef: the compressed data is damaged", {}},
        {"info on a missing file", {"info", dir.file("missing.uef")}, 1, "missing.uef: no such file", {}},
        {"info on no UEF", {"info", "--json", dir.file("text.uef")}, 1, "not a UEF tape image", {}},
        {"no such output folder", {"play", good, "-o", dir.file("nowhere/out.wav")}, 1,
         "cannot create " + dir.file("nowhere/out.wav") + ": no such folder", {}},
        {"output folder not writable", {"play", good, "-o", dir.file("locked/out.wav")}, 1, "permission denied",
         {nobody, 0, ""}},
        {"output grows past the size allowed", {"play", dir.file("long.uef"), "-o", out}, 1,
         "cannot write " + out + ": the file grew beyond the size allowed", {0, 200000, ""}},
        {"output is a folder", {"play", good, "-o", dir.file("folder.wav")}, 1, "folder.wav: it is a folder", {}},
        {"unknown output format", {"play", good, "-o", dir.file("out.xyz")}, 2, "known extensions: ", {}},
        {"no sound device", {"play", good, "--device", "no-such-device"}, 1,
         "no sound device 'no-such-device'", {}},
        {"no plug-in", {"play", good, "-o", out, "--plugin", dir.file("none.so")}, 1, "cannot load the plug-in", {}},
        {"not a plug-in", {"play", good, "-o", out, "--plugin", "/lib/x86_64-linux-gnu/libz.so.1"}, 1,
         "is not a Cassabel plug-in", {}},
        {"no command", {}, 2, "", {}},
        {"unknown command", {"record", good}, 2, "", {}},
        {"no tape", {"play", "-o", out}, 2, "TAPE is required", {}},
        {"unknown option", {"play", good, "--speed", "2"}, 2, "--speed", {}},
        {"device and output together", {"play", good, "-o", out, "--device", "null"}, 2, "excludes", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(out) << existing;
        }
        chmod(out.c_str(), 0666);
        const std::vector<std::string> before = listing(dir.path());
        const RunResult run = cassabel(c.args, c.options);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_EQ(readFile(out), existing);
        EXPECT_EQ(listing(dir.path()), before) << "files left behind";
        EXPECT_TRUE(fs::is_empty(dir.file("locked")));
    }

    // Conventions: help and version, options anywhere, -- before a tape named like an option.
    const RunResult help = cassabel({"play", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--device"), std::string::npos);
    EXPECT_EQ(cassabel({"--version"}).exitCode, 0);
    const RunResult dashed = cassabel({"play", "-o", out, "--", "-dash.uef"}, {0, 0, dir.path().string()});
    EXPECT_EQ(dashed.exitCode, 0) << dashed.err;
    EXPECT_NE(readFile(out), existing) << "a successful play replaces the file";
}

}  // namespace

// --- Hostile tapes through the player ------------------------------------------------------

// Damaged, truncated and absurd tapes through play -o and info: each run ends within the time
// limit with the right exit code and, on failure, one clear line and no OUT; a tape damaged
// part way still yields everything before the damage, with a warning.
TEST(HostileTapes, PlayAndInfoEndWithAClearVerdict) {
    TempDir dir;
    chmod(dir.path().c_str(), 0755);  // the unprivileged case must reach the file
    const uid_t nobody = 65534;
    TapeBuilder start;
    start.origin().carrier(30).data({0x2A, 'G', 'O', 'O', 'D', 0}).carrier(10).data({1, 2, 3, 4, 5, 6, 7, 8});
    TapeBuilder noise;
    noise.origin();
    uint32_t seed = 7;
    for (int block = 0; block < 8; ++block) {
        Bytes data(256);
        for (uint8_t& b : data) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        noise.carrier(20).data(data);
    }
    auto gzipBytes = [&](const TapeBuilder& tape) {
        tape.writeGzip(dir.file("packed.tmp"));
        const std::string packed = readFile(dir.file("packed.tmp"));
        fs::remove(dir.file("packed.tmp"));
        return Bytes(packed.begin(), packed.end());
    };
    TapeBuilder::writeGzipFile(dir.file("packed.tmp"), Bytes(300, 'x'));
    const std::string notUefText = readFile(dir.file("packed.tmp"));
    const Bytes notUef(notUefText.begin(), notUefText.end());
    Bytes cutGzip = gzipBytes(noise);
    cutGzip.resize(cutGzip.size() / 2);
    Bytes badCrc = gzipBytes(noise);
    badCrc[badCrc.size() - 8] ^= 0x01;  // the gzip trailer: CRC-32, then the length
    TapeBuilder noiseButLast;
    noiseButLast.origin();
    seed = 7;
    for (int block = 0; block < 7; ++block) {
        Bytes data(256);
        for (uint8_t& b : data) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        noiseButLast.carrier(20).data(data);
    }
    Bytes trailingGarbage = gzipBytes(start);
    for (int i = 0; i < 100; ++i) trailingGarbage.push_back(uint8_t(i * 37));
    TapeBuilder tiny;
    tiny.origin();
    for (int i = 0; i < 20000; ++i) tiny.data({uint8_t(i)});
    TapeBuilder otherFamilies;
    otherFamilies.origin().chunk(0x0200, {1}).chunk(0xFF00, {2, 3});
    // A 0.10 tape's lead; the tape with one chunk between its lead and its data (the bytes), and
    // without it (the tape).
    const auto lead = [] { return TapeBuilder(10).origin().carrier(30); };
    const auto v010 = [&](uint16_t id, const Bytes& payload) {
        return lead().chunk(id, payload).carrier(20).data({0x41, 0x42}).carrier(5).bytes();
    };
    const auto without = [&] { return lead().carrier(20).data({0x41, 0x42}).carrier(5); };
    constexpr uint16_t kFrequency = uef010::kBaseFrequency, kFormat = uef010::kDefinedFormat,
                       kCycles = uef010::kSecurityCycles;
    TapeBuilder noise010(10);
    noise010.origin();
    seed = 7;
    for (int block = 0; block < 8; ++block) {
        Bytes data(256);
        for (uint8_t& b : data) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        noise010.carrier(20).definedFormat(8, 'O', 1, data);
    }
    Bytes cutGzip010 = gzipBytes(noise010);
    cutGzip010.resize(cutGzip010.size() / 2);

    struct Case {
        const char* what;
        Bytes file;            // the tape file's bytes (unused for a folder)
        int exitCode;          // of play -o
        std::string message;   // in standard error
        TapeBuilder intact;    // play: what must come through before the damage; no chunks: not checked
        bool folder = false;
        uid_t user = 0;
    };
    const std::vector<Case> cases = {
        {"header only", TapeBuilder().bytes(), 1, "hostile.uef: ", TapeBuilder()},
        {"zero-length file", {}, 1, "hostile.uef: ", TapeBuilder()},
        {"a folder", {}, 1, "hostile.uef: ", TapeBuilder(), true},
        {"a file that cannot be read", start.bytes(), 1, "hostile.uef: ", TapeBuilder(), false, nobody},
        {"gzip of a plain non-UEF file", notUef, 1, "hostile.uef: not a UEF tape image", TapeBuilder()},
        {"unknown families only", otherFamilies.bytes(), 1, "hostile.uef: holds no tape chunks", TapeBuilder()},
        {"truncated in a chunk header", TapeBuilder(start).raw({0x00, 0x01, 4, 0}).bytes(), 0, "warning", start},
        {"truncated inside a payload", TapeBuilder(start).chunkDeclaring(0x0100, 10, {0x41, 0x42, 0x43}).bytes(), 0,
         "warning", TapeBuilder(start).data({0x41, 0x42, 0x43})},
        {"declared length 0xFFFFFFFF", TapeBuilder(start).chunkDeclaring(0x0100, 0xFFFFFFFF, {0x41}).bytes(), 0,
         "warning", TapeBuilder(start).data({0x41})},
        {"gzip cut in the middle", cutGzip, 0, "warning", TapeBuilder().origin().carrier(20)},
        {"gzip with a bad CRC", badCrc, 0, "warning", noiseButLast},
        {"gzip with garbage after a valid member", trailingGarbage, 0, "", start},
        {"base rate 0", TapeBuilder().origin().baseRate(0).carrier(3).data({0x41}).bytes(), 0, "", TapeBuilder()},
        {"base rate 65535", TapeBuilder().origin().baseRate(65535).carrier(3).data({0x41}).bytes(), 0, "", TapeBuilder()},
        {"marker lead 0xFFFF, tail 0", TapeBuilder().origin().marker(0xFFFF, 0).data({0x41}).bytes(), 0, "", TapeBuilder()},
        {"tone 0xFFFF ms at 44150 in 0.5", TapeBuilder(5).origin().baseRate(44150).carrier(0xFFFF).bytes(), 0, "", TapeBuilder()},
        {"explicit bits, spare bits beyond the chunk", TapeBuilder().origin().explicitBits({0xFF, 0xAA}).data({1}).bytes(),
         0, "", TapeBuilder()},
        {"20000 tiny chunks", tiny.bytes(), 0, "", TapeBuilder()},
        // UEF 0.10 tapes: bad values are ignored with a warning, the rest plays as without them.
        {"0.10: base frequency NaN", v010(kFrequency, uef010::floatBits(0x7FC00000)), 0, "warning", without()},
        {"0.10: base frequency -1200", v010(kFrequency, uef010::floatField(-1200)), 0, "warning", without()},
        {"0.10: base frequency 0", v010(kFrequency, uef010::floatField(0)), 0, "warning", without()},
        {"0.10: base frequency 1e30", v010(kFrequency, uef010::floatField(1e30f)), 0, "warning", without()},
        {"0.10: base frequency infinite", v010(kFrequency, uef010::floatBits(0x7F800000)), 0, "warning", without()},
        {"0.10: gap NaN", v010(uef010::kFloatGap, uef010::floatBits(0xFFC00001)), 0, "warning", without()},
        {"0.10: gap -1 s", v010(uef010::kFloatGap, uef010::floatField(-1)), 0, "warning", without()},
        {"0.10: gap 1e9 s", v010(uef010::kFloatGap, uef010::floatField(1e9f)), 0, "warning", without()},
        {"0.10: data encoding 1234", v010(uef010::kDataEncoding, le16(1234)), 0, "warning", without()},
        {"0.10: phase 400", v010(uef010::kPhase, le16(400)), 0, "warning", without()},
        {"0.10: a float of 2 bytes", v010(kFrequency, {0x00, 0x00}), 0, "warning", without()},
        // Bad formats: what comes before them plays.
        {"0.10: unknown parity letter", v010(kFormat, uef010::definedFormat(8, 'X', 1, {1, 2})), 0, "warning", lead()},
        {"0.10: 0 data bits", v010(kFormat, uef010::definedFormat(0, 'N', 1, {1, 2})), 0, "warning", lead()},
        {"0.10: 200 data bits", v010(kFormat, uef010::definedFormat(200, 'E', 1, {1, 2})), 0, "warning", lead()},
        {"0.10: -128 stop bits", v010(kFormat, uef010::definedFormat(8, 'N', -128, {1, 2})), 0, "", lead()},
        {"0.10: security cycles beyond their bytes", v010(kCycles, uef010::securityCycles(1000, 'P', 'W', {0x55})), 0,
         "", lead()},
        {"0.10: 16777215 security cycles in 1 byte", v010(kCycles, uef010::securityCycles(0xFFFFFF, 'W', 'W', {0xF})),
         0, "", lead()},
        {"0.10: security cycles, unknown ends", v010(kCycles, uef010::securityCycles(8, 'X', 0, {0})), 0, "", lead()},
        {"minor 0x7F", TapeBuilder(0x7F).origin().carrier(30).data({0x41}).bytes(), 0, "warning", TapeBuilder()},
        {"major 1", TapeBuilder(10, 1).origin().carrier(30).data({0x41}).bytes(), 1,
         "hostile.uef: UEF version 1.10 is not supported", TapeBuilder()},
        {"0.10: cut inside a 0x0104 chunk", lead().chunkDeclaring(kFormat, 40, {8, 'E', 1, 0x41, 0x42}).bytes(), 0,
         "the file ends inside chunk 2", lead()},
        {"0.10: cut inside a float", lead().chunkDeclaring(uef010::kFloatGap, 4, {0x00, 0x00}).bytes(), 0,
         "the file ends inside chunk 2", lead()},
        {"0.10: gzip cut in the middle", cutGzip010, 0, "warning", TapeBuilder(10).origin().carrier(20)},
    };
    const std::string tape = dir.file("hostile.uef"), out = dir.file("out.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tape);
        if (c.folder) {
            fs::create_directory(tape);
        } else {
            TapeBuilder::writeFile(tape, c.file);
            chmod(tape.c_str(), c.user != 0 ? 0 : 0644);
        }
        const std::vector<std::string> before = listing(dir.path());
        const RunResult play = cassabel({"play", tape, "-o", out}, {c.user, 0, ""});
        ASSERT_NE(play.exitCode, -1) << "play did not end";
        EXPECT_EQ(play.exitCode, c.exitCode) << play.err;
        EXPECT_NE(play.err.find(c.message), std::string::npos) << play.err;
        const RunResult info = cassabel({"info", tape}, {c.user, 0, ""});
        ASSERT_NE(info.exitCode, -1) << "info did not end";
        if (c.exitCode != 0) {
            EXPECT_EQ(std::count(play.err.begin(), play.err.end(), '\n'), 1) << "one line: " << play.err;
            EXPECT_EQ(listing(dir.path()), before) << "files left behind";
            // info either refuses the file, saying why, or describes it with its verdict.
            if (info.exitCode == 0) {
                EXPECT_NE(info.out.find("will not play"), std::string::npos) << info.out;
            } else {
                EXPECT_EQ(info.exitCode, 1);
                EXPECT_NE(info.err.find("hostile.uef: "), std::string::npos) << info.err;
            }
            continue;
        }
        EXPECT_EQ(info.exitCode, 0) << info.err;
        SF_INFO format;
        const std::vector<short> samples = readSamples(out, format);
        EXPECT_FALSE(samples.empty());
        const RunResult json = cassabel({"info", "--json", tape});
        EXPECT_EQ(jsonNumber(json.out, "total_samples"), (long long)samples.size()) << "info's total against play";
        if (c.intact.bytes().size() > TapeBuilder().bytes().size()) {
            c.intact.writePlain(dir.file("intact.uef"));
            ASSERT_EQ(cassabel({"play", dir.file("intact.uef"), "-o", dir.file("intact.wav")}).exitCode, 0);
            const std::vector<short> intact = readSamples(dir.file("intact.wav"), format);
            ASSERT_GE(samples.size(), intact.size());
            EXPECT_TRUE(std::equal(intact.begin(), intact.end(), samples.begin())) << "samples before the damage";
            fs::remove(dir.file("intact.uef"));
            fs::remove(dir.file("intact.wav"));
        }
        fs::remove(out);
    }
}
