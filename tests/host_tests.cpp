// The command-line player end to end: the built cassabel (and the plug-in module beside it) run
// as a user runs them, on tapes built here. The sound is checked by independent measures:
// minimodem decodes it back to bytes, libsndfile reads the files back.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/acorn_cassette.h"
#include "run_program.h"
#include "tape_builder.h"

namespace fs = std::filesystem;

namespace {

const std::string kMktape = MKTAPE_PATH;
const std::string kExamples = EXAMPLES_DIR;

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

// The WAV files cassabel writes itself are byte for byte the files libsndfile writes for the
// same samples: with the length known before the first sample, and resampled, where it is
// known only at the end and the header is written again.
TEST(PlayToFile, WavFilesAreWhatLibsndfileWritesForTheirSamples) {
    TempDir dir;
    multiBlockTape().tape.writeGzip(dir.file("tape.uef"));
    struct Case {
        const char* what;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"as it plays", {}},
        {"resampled down", {"--rate", "22050"}},
        {"resampled up", {"--rate", "48000"}},
        {"from a start point", {"--start", "0:01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"play", dir.file("tape.uef"), "-o", dir.file("out.wav")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const RunResult run = cassabel(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        SF_INFO info{};
        const std::vector<short> samples = readSamples(dir.file("out.wav"), info);
        ASSERT_FALSE(samples.empty());

        SF_INFO like{};
        like.samplerate = info.samplerate;
        like.channels = 1;
        like.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* reference = sf_open(dir.file("reference.wav").c_str(), SFM_WRITE, &like);
        ASSERT_NE(reference, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(sf_write_short(reference, samples.data(), sf_count_t(samples.size())), sf_count_t(samples.size()));
        ASSERT_EQ(sf_close(reference), 0);
        const auto bytes = [](const std::string& path) {
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        EXPECT_TRUE(bytes(dir.file("out.wav")) == bytes(dir.file("reference.wav")));
    }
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
// on the way or only the last flush when the file is closed; a tape that was at OUT before
// stays byte for byte, and nothing is left beside it.
TEST(TapeWriter, FailsAndCleansUpWhenTheFileCannotBeWritten) {
    TempDir dir;
    Bytes noise(20000);
    uint32_t seed = 3;
    for (uint8_t& b : noise) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
    TapeBuilder::writeFile(dir.file("noise.bin"), noise);
    // The whole tape's size, to cut off parts of the gzip trailer (CRC-32, then the length).
    const RunResult whole = runProgram({kMktape, "--basic", kExamples + "/demo.bas", dir.file("whole.uef")});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    const rlim_t size = rlim_t(fs::file_size(dir.file("whole.uef")));
    fs::remove(dir.file("whole.uef"));
    // A tape of other content, to be found at OUT as it was.
    const RunResult old = runProgram({kMktape, "--binary", dir.file("noise.bin"), "--name", "OLD", dir.file("old.uef")});
    ASSERT_EQ(old.exitCode, 0) << old.err;
    const std::string previous = readFile(dir.file("old.uef"));
    fs::remove(dir.file("old.uef"));
    struct Case {
        const char* what;
        std::vector<std::string> input;
        rlim_t limit;
    } cases[] = {
        {"writes fail", {"--binary", dir.file("noise.bin")}, 4000},
        {"only the closing flush fails", {"--basic", kExamples + "/demo.bas"}, 100},
        {"the trailer's last byte is cut", {"--basic", kExamples + "/demo.bas"}, size - 1},
        {"the trailer's length is cut", {"--basic", kExamples + "/demo.bas"}, size - 4},
        {"the whole trailer is cut", {"--basic", kExamples + "/demo.bas"}, size - 8},
    };
    for (bool existing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", over an existing tape" : ""));
            if (existing) std::ofstream(dir.file("out.uef"), std::ios::binary) << previous;
            const std::vector<std::string> before = listing(dir.path());
            std::vector<std::string> args = {kMktape};
            args.insert(args.end(), c.input.begin(), c.input.end());
            args.push_back(dir.file("out.uef"));
            RunOptions options;
            options.fileSizeLimit = c.limit;
            const RunResult run = runProgram(args, options);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
            EXPECT_EQ(listing(dir.path()), before) << "nothing left beside OUT";
            if (existing) {
                EXPECT_TRUE(readFile(dir.file("out.uef")) == previous) << "the tape at OUT is as it was";
            } else {
                EXPECT_FALSE(std::filesystem::exists(dir.file("out.uef")));
            }
        }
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

// Where the design's interpreter plays a chunk, the JSON gives its bit periods and their rate
// (a tone of n plays n + 1, a base-rate chunk changes the rate of what follows); the exact
// engine plays cycles, so its chunks give null.
TEST(Info, BitPeriodsAndRatesOfEachChunk) {
    struct Case {
        const char* what;
        TapeBuilder tape;
        std::string expected;  // "bits/rate" per chunk
    } cases[] = {
        {"0.9", std::move(TapeBuilder().origin().carrier(3).baseRate(600).data({0x41}).gap(2)),
         "null/null,4/1200,null/null,10/600,3/600"},
        {"0.10", std::move(TapeBuilder(10).origin().carrier(3).data({0x41})), "null/null,null/null,null/null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.tape.writePlain(dir.file("tape.uef"));
        const RunResult info = cassabel({"info", "--json", dir.file("tape.uef")});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        std::string list;
        const std::regex field("\"bits\": ([0-9]+|null), \"rate\": ([0-9]+|null)");
        for (auto it = std::sregex_iterator(info.out.begin(), info.out.end(), field); it != std::sregex_iterator(); ++it)
            list += (list.empty() ? "" : ",") + (*it)[1].str() + "/" + (*it)[2].str();
        EXPECT_EQ(list, c.expected);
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
        blocks.push_back(acorn::cassetteBlock("DATA", 0xFFFF0E00u, 0xFFFF0E00u, unsigned(number), data.data() + offset,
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
        .security(1, 'P', 'P', {0x80})
        .carrier(2149)
        .security(19, 'P', 'W', {0x53, 0xFA, 0x5F})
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
        EXPECT_NE(fails.err.find(std::string("cannot find the plug-in module ") + c.missing + " (looked in " + dir.file("")),
                  std::string::npos)
            << fails.err;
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
    const RunResult table = cassabel({"info", "--chunks", hq});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    for (const char* said : {"UEF 0.10", "archive edition", "f = 1230.07 Hz", "300 baud", "8O1", "8E1",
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
        // A lone half only next to silence; 22 cycles at 2f (MSB first) between the lead tone and
        // the first block.
        {"security cycles", {"--security-cycles"}, std::string("\x0A\x00", 2),
         {chunk(0x0114, {1, 0, 0, 'P', 'P', 0x80}) + chunk(0x0110, le16(12000)) +
              chunk(0x0114, {22, 0, 0, 'W', 'W', 0xFF, 0xFF, 0xFC}) + chunk(0x0100, {}).substr(0, 2),
          chunk(0x0114, {1, 0, 0, 'W', 'W', 0x80}) + chunk(0x0110, le16(2400)) + chunk(0x0114, {1, 0, 0, 'W', 'P', 0x80})}},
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
        {"more names than files", {"--name", "ONE,TWO"}, "--name gives more values than there are files (1)"},
        {"more addresses than files", {"--load", "1900,2000"}, "--load gives more values than there are files (1)"},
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

// Several --basic and --binary inputs are the files of one program, in the order given, each with
// the next of the names and addresses listed (the rest from the input's name and the defaults).
TEST(TapeWriter, WritesTheFilesOfAProgramInTurn) {
    TempDir dir;
    TapeBuilder::writeFile(dir.file("code.bin"), {0xA9, 0x00, 0x60});
    std::ofstream(dir.file("loader.bas")) << "10 CHAIN \"\"\n";
    for (const char* version : {"0.9", "0.10"}) {
        SCOPED_TRACE(version);
        const RunResult run = runProgram({kMktape, "--basic", dir.file("loader.bas"), "--binary", dir.file("code.bin"),
                                          "--basic", dir.file("loader.bas"), "--name", "FIRST,SECOND", "--load",
                                          "FFFF0E00,1900", "--uef-version", version, dir.file("program.uef")});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string stream = inflated(dir.file("program.uef"));
        // Each file's first block: sync byte, name, its zero, load and exec addresses (low byte first);
        // the bytes run from where they load.
        const size_t first = stream.find(std::string("\x2A" "FIRST\0\x00\x0E\xFF\xFF\x23\x80\xFF\xFF", 14));
        const size_t second = stream.find(std::string("\x2A" "SECOND\0\x00\x19\x00\x00\x00\x19\x00\x00", 15));
        const size_t third = stream.find(std::string("\x2A" "LOADER\0\x00\x0E\xFF\xFF", 11));
        ASSERT_NE(first, std::string::npos);
        ASSERT_NE(second, std::string::npos);
        ASSERT_NE(third, std::string::npos);
        EXPECT_LT(first, second);
        EXPECT_LT(second, third);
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
    fs::create_directories(dir.file("folder.wav/good.wav"));
    fs::create_directories(dir.file("folder.wav/good.csw"));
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
        {"info to a full device", {"info", good}, 1,
         "cannot write to standard output: No space left on device", {0, 0, "", false, "/dev/full"}},
        {"info --json to a full device", {"info", "--json", good}, 1, "cannot write to standard output",
         {0, 0, "", false, "/dev/full"}},
        {"no such output folder", {"play", good, "-o", dir.file("nowhere/out.wav")}, 1,
         "cannot create " + dir.file("nowhere/out.wav") + ": no such folder", {}},
        {"output folder not writable", {"play", good, "-o", dir.file("locked/out.wav")}, 1, "permission denied",
         {nobody, 0, ""}},
        {"output grows past the size allowed", {"play", dir.file("long.uef"), "-o", out}, 1,
         "cannot write " + out + ": the file grew beyond the size allowed", {0, 200000, ""}},
        // -q: no warning that the name says .wav (it would not fit the size allowed either).
        {"CSW output grows past the size allowed", {"play", dir.file("long.uef"), "-o", out, "--format", "csw", "-q"}, 1,
         "cannot write " + out + ": the file grew beyond the size allowed", {0, 100, ""}},
        // A folder takes the tape's file (folder.wav/good.wav), which here is a folder too.
        {"output is a folder", {"play", good, "-o", dir.file("folder.wav")}, 1,
         "cannot create " + dir.file("folder.wav/good.wav") + ": it is a folder", {}},
        {"CSW output is a folder", {"play", good, "-o", dir.file("folder.wav"), "--format", "csw", "-q"}, 1,
         "folder.wav/good.csw: it is a folder", {}},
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

// --- Inputs, several tapes, output formats and sample changes, manners --------------------------

namespace {

struct ZipMember {
    std::string name;
    Bytes content;
};

// A zip archive of the members, stored (store) or deflated.
void writeZip(const std::string& path, const std::vector<ZipMember>& members, bool store = false) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << "libzip error " << error;
    for (const ZipMember& member : members) {
        zip_source_t* source = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
        const zip_int64_t index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_OVERWRITE);
        ASSERT_GE(index, 0) << zip_strerror(archive);
        if (store) zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

Bytes fileBytes(const std::string& path) {
    const std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

// A tape whose data differs by seed, so that each tape of a batch sounds different.
TapeBuilder seededTape(int seed) {
    TapeBuilder tape;
    tape.origin().carrier(200);
    Bytes data;
    for (int i = 0; i < 40 + seed * 7; ++i) data.push_back(uint8_t(i * 13 + seed * 31));
    tape.data(data).carrier(100);
    return tape;
}

}  // namespace

// Standard input, pipes and zip archives give the module the same tape as the plain file: the
// same samples, and info the same totals. Nothing is left in the temporary folder.
TEST(AnyInput, StandardInputAndZipGiveThePlainFilesSamples) {
    TempDir dir, tmp;
    const MultiBlockTape fixture = multiBlockTape();
    fixture.tape.writePlain(dir.file("tape.uef"));
    fixture.tape.writeGzip(dir.file("packed.uef"));
    const RunResult reference = cassabel({"play", dir.file("tape.uef"), "-o", "-"});
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    ASSERT_GT(reference.out.size(), 100000u);
    const Bytes readme = {'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'};
    writeZip(dir.file("one.zip"), {{"tape.uef", fixture.tape.bytes()}});
    writeZip(dir.file("with-readme.zip"), {{"README.txt", readme}, {"GAME.UEF", fixture.tape.bytes()}});
    writeZip(dir.file("packed.zip"), {{"game.uef.gz", fileBytes(dir.file("packed.uef"))}}, true);
    writeZip(dir.file("several.zip"),
             {{"side-a/first.uef", seededTape(1).bytes()}, {"side-b/second.uef", fixture.tape.bytes()}});
    writeZip(dir.file("unnamed.zip"), {{"tape", fixture.tape.bytes()}});

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {"plain tape on standard input", {"-"}, dir.file("tape.uef")},
        {"gzip tape on standard input", {"-"}, dir.file("packed.uef")},
        {"zip with one member", {dir.file("one.zip")}, "/dev/null"},
        {"zip with one tape and a text", {dir.file("with-readme.zip")}, "/dev/null"},
        {"zip of a gzip tape", {dir.file("packed.zip")}, "/dev/null"},
        {"zip with one file of another name", {dir.file("unnamed.zip")}, "/dev/null"},
        {"member by its full name", {dir.file("several.zip"), "--member", "side-b/second.uef"}, "/dev/null"},
        {"member before the tape", {"--member", "side-b/second.uef", dir.file("several.zip")}, "/dev/null"},
        {"member by its own name", {dir.file("several.zip"), "--member", "second.uef"}, "/dev/null"},
        {"member in another case", {dir.file("several.zip"), "--member", "Side-B/SECOND.UEF"}, "/dev/null"},
        {"member by its own name in another case", {dir.file("several.zip"), "--member", "Second.Uef"}, "/dev/null"},
        {"zip on standard input", {"-", "--member", "second.uef"}, dir.file("several.zip")},
    };
    RunSetting setting;
    setting.environment = {"TMPDIR=" + tmp.path().string()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setting.input = c.input;
        std::vector<std::string> play = {"play"};
        play.insert(play.end(), c.args.begin(), c.args.end());
        play.insert(play.end(), {"-o", "-"});
        const RunResult run = cassabel(play, {}, setting);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.out == reference.out) << run.out.size() << " bytes against " << reference.out.size();

        std::vector<std::string> info = {"info", "--json"};
        info.insert(info.end(), c.args.begin(), c.args.end());
        const RunResult described = cassabel(info, {}, setting);
        ASSERT_EQ(described.exitCode, 0) << described.err;
        EXPECT_EQ(jsonNumber(described.out, "total_samples"), (long long)(reference.out.size() / 2));
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary files left behind";
    }
    // A pipe named as the tape (as `<(...)` names one) is read like standard input.
    const RunResult piped = runProgram({"/bin/bash", "-c", kCassabel + " play <(cat " + dir.file("packed.uef") + ") -o -"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_TRUE(piped.out == reference.out);
    // The title of a file written from a zip member is the member's name.
    ASSERT_EQ(cassabel({"play", dir.file("with-readme.zip"), "-o", dir.file("game.flac")}).exitCode, 0);
    SF_INFO format{};
    SNDFILE* flac = sf_open(dir.file("game.flac").c_str(), SFM_READ, &format);
    ASSERT_NE(flac, nullptr);
    const char* title = sf_get_string(flac, SF_STR_TITLE);
    EXPECT_STREQ(title != nullptr ? title : "", "GAME");
    sf_close(flac);
}

// Zip archives that cannot give a tape: one line naming the archive (never "wrong header") and
// what to do, exit 1, no output file.
TEST(AnyInput, ZipArchivesThatGiveNoTapeAreNamed) {
    TempDir dir;
    const Bytes tape = seededTape(2).bytes();
    writeZip(dir.file("several.zip"), {{"a.uef", tape}, {"b/b.uef", tape}, {"notes.txt", {'x'}}});
    writeZip(dir.file("texts.zip"), {{"a.txt", {'a'}}, {"b.txt", {'b'}}});
    writeZip(dir.file("twice.zip"), {{"a/GAME.UEF", tape}, {"b/game.uef", tape}});
    // libzip writes no file for an archive without members: the end record alone is one.
    Bytes endRecord = {'P', 'K', 5, 6};
    endRecord.resize(22, 0);
    TapeBuilder::writeFile(dir.file("empty.zip"), endRecord);
    writeZip(dir.file("text.zip"), {{"notes.uef", {'h', 'e', 'l', 'l', 'o'}}});
    writeZip(dir.file("inner.zip"), {{"tape.uef", tape}});
    writeZip(dir.file("nested.zip"), {{"inner.zip", fileBytes(dir.file("inner.zip"))}}, true);
    // Cut short, and with a stored member's byte changed (its CRC no longer matches).
    const Bytes whole = fileBytes(dir.file("inner.zip"));
    TapeBuilder::writeFile(dir.file("cut.zip"), Bytes(whole.begin(), whole.begin() + long(whole.size() / 2)));
    writeZip(dir.file("stored.zip"), {{"tape.uef", tape}}, true);
    Bytes flipped = fileBytes(dir.file("stored.zip"));
    const auto at = std::search(flipped.begin(), flipped.end(), tape.begin() + 20, tape.begin() + 30);
    ASSERT_NE(at, flipped.end());
    *at ^= 0x40;
    TapeBuilder::writeFile(dir.file("badcrc.zip"), flipped);
    TapeBuilder().origin().carrier(10).writePlain(dir.file("plain.uef"));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
        bool playOnly = false;  // info describes each tape of it
    };
    const Case cases[] = {
        {"several tapes", {dir.file("several.zip")},
         "several.zip: the zip archive holds several tapes; pick one with --member NAME (its tapes: a.uef, b/b.uef)",
         true},
        {"several files, no tape", {dir.file("texts.zip")}, "texts.zip: the zip archive holds several files"},
        {"no such member", {dir.file("several.zip"), "--member", "c.uef"},
         "several.zip: the zip archive holds no member named c.uef (its tapes: a.uef, b/b.uef)"},
        {"a name two members have", {dir.file("twice.zip"), "--member", "Game.uef"},
         "twice.zip: several members of the zip archive are named Game.uef (a/GAME.UEF, b/game.uef); give --member "
         "the whole path of one"},
        {"empty", {dir.file("empty.zip")}, "empty.zip: the zip archive holds no files"},
        {"a member that is no tape", {dir.file("text.zip")}, "text.zip:notes.uef: not a UEF tape image (wrong header)"},
        {"a zip in the zip", {dir.file("nested.zip")}, "nested.zip:inner.zip: is a zip archive, not a UEF tape image"},
        {"cut short", {dir.file("cut.zip")}, "cut.zip: a damaged zip archive"},
        {"a member with a bad CRC", {dir.file("badcrc.zip")}, "badcrc.zip:tape.uef: the zip archive is damaged"},
        {"--member on a plain tape", {dir.file("plain.uef"), "--member", "x"}, "this is no zip archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* command : {"play", "info"}) {
            if (c.playOnly && std::string(command) == "info") continue;
            std::vector<std::string> args = {command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (std::string(command) == "play") args.insert(args.end(), {"-o", dir.file("out.wav")});
            const RunResult run = cassabel(args);
            EXPECT_EQ(run.exitCode, 1) << command << ": " << run.err;
            EXPECT_NE(run.err.find(c.message), std::string::npos) << command << ": " << run.err;
            if (c.message.find("wrong header") == std::string::npos) {
                EXPECT_EQ(run.err.find("wrong header"), std::string::npos) << run.err;
            }
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
            EXPECT_FALSE(fs::exists(dir.file("out.wav")));
        }
    }
}

// info describes each tape of a zip archive as it describes several files: all its tapes in
// archive order, or those --member names in the order given, each named ARCHIVE:MEMBER and timed
// as that tape alone; from a file or from standard input; JSON Lines and text alike.
TEST(AnyInput, InfoDescribesEachTapeOfAZip) {
    TempDir dir;
    TempDir packer;
    seededTape(5).writeGzip(packer.file("five.uef.gz"));
    writeZip(dir.file("games.zip"), {{"side-a/FOUR.UEF", seededTape(4).bytes()},
                                     {"readme.txt", {'h', 'i'}},
                                     {"Five.uef.gz", fileBytes(packer.file("five.uef.gz"))},
                                     {"six.uef", seededTape(6).bytes()}});
    writeZip(dir.file("unnamed.zip"), {{"tape", seededTape(7).bytes()}});
    seededTape(1).writePlain(dir.file("one.uef"));
    // What each tape plays, from a file of its own.
    std::map<int, long long> totals;
    for (const int seed : {1, 4, 5, 6, 7}) {
        seededTape(seed).writePlain(dir.file("alone.uef"));
        const RunResult alone = cassabel({"info", "--json", dir.file("alone.uef")});
        ASSERT_EQ(alone.exitCode, 0) << alone.err;
        totals[seed] = jsonNumber(alone.out, "total_samples");
    }
    const std::string games = dir.file("games.zip");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;  // standard input
        std::vector<std::pair<std::string, int>> tapes;  // the names described, in order, and their seeds
    };
    const Case cases[] = {
        {"every tape", {games}, "/dev/null",
         {{games + ":side-a/FOUR.UEF", 4}, {games + ":Five.uef.gz", 5}, {games + ":six.uef", 6}}},
        {"members named", {games, "--member", "six.uef", "--member", "four.uef"}, "/dev/null",
         {{games + ":six.uef", 6}, {games + ":side-a/FOUR.UEF", 4}}},
        {"a member named twice", {"--member", "six.uef", games, "--member", "SIX.UEF"}, "/dev/null",
         {{games + ":six.uef", 6}}},
        {"from standard input", {"-"}, games,
         {{"standard input:side-a/FOUR.UEF", 4}, {"standard input:Five.uef.gz", 5}, {"standard input:six.uef", 6}}},
        {"a zip and a tape", {games, dir.file("one.uef")}, "/dev/null",
         {{games + ":side-a/FOUR.UEF", 4}, {games + ":Five.uef.gz", 5}, {games + ":six.uef", 6}, {dir.file("one.uef"), 1}}},
        {"the only file, of another name", {dir.file("unnamed.zip")}, "/dev/null", {{dir.file("unnamed.zip") + ":tape", 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunSetting setting;
        setting.input = c.input;
        std::vector<std::string> args = {"info", "--json-lines"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult lines = cassabel(args, {}, setting);
        ASSERT_EQ(lines.exitCode, 0) << lines.err;
        EXPECT_EQ(lines.err, "");
        std::istringstream objects(lines.out);
        std::string line;
        for (const auto& [name, seed] : c.tapes) {
            ASSERT_TRUE(std::getline(objects, line)) << "no line for " << name;
            EXPECT_EQ(jsonWord(line, "file"), "\"" + name + "\"");
            EXPECT_EQ(jsonNumber(line, "total_samples"), totals.at(seed)) << name;
        }
        EXPECT_FALSE(std::getline(objects, line)) << "more than asked for: " << line;

        // The text: a section for each, each opened by a line that names it.
        args.erase(args.begin() + 1);
        const RunResult text = cassabel(args, {}, setting);
        ASSERT_EQ(text.exitCode, 0) << text.err;
        size_t at = 0;
        for (const auto& tape : c.tapes) {
            const size_t header = text.out.find((at == 0 ? "" : "\n\n") + tape.first + ": UEF 0.", at);
            ASSERT_NE(header, std::string::npos) << tape.first << " after byte " << at << " of\n" << text.out;
            at = header + 1;
        }
    }
    // A member that is not there names the archive's tapes; --member goes with one archive.
    const RunResult missing = cassabel({"info", games, "--member", "six.uef", "--member", "seven.uef"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "cassabel: " + games + ": the zip archive holds no member named seven.uef (its tapes: "
                                                   "side-a/FOUR.UEF, Five.uef.gz, six.uef)\n");
    const RunResult two = cassabel({"info", games, dir.file("one.uef"), "--member", "six.uef"});
    EXPECT_EQ(two.exitCode, 2);
    EXPECT_EQ(two.out, "");
}

// --json-lines prints, for each tape, the very object --json prints for it alone, on one line:
// every line one parse, in the order of the tapes, whatever their names and texts hold.
TEST(Info, JsonLinesAreEachTapesObjectOnALine) {
    TempDir dir;
    seededTape(1).writePlain(dir.file("two  spaces, \"quoted\".uef"));
    TapeBuilder texts;
    texts.origin("made  with\ttabs\nand  lines").carrier(100).data({1, 2, 3}).carrier(50);
    texts.writeGzip(dir.file("texts.uef"));
    const std::vector<std::string> tapes = {dir.file("two  spaces, \"quoted\".uef"), dir.file("texts.uef"),
                                            kExamples + "/demo.uef"};
    const std::vector<std::vector<std::string>> layouts = {{}, {"--chunks"}, {"--carrier-min", "2"}, {"--strict"}};
    for (const std::vector<std::string>& layout : layouts) {
        SCOPED_TRACE(layout.empty() ? "plain" : layout[0]);
        std::vector<std::string> args = {"info", "--json-lines"};
        args.insert(args.end(), layout.begin(), layout.end());
        args.insert(args.end(), tapes.begin(), tapes.end());
        const RunResult all = cassabel(args);
        ASSERT_EQ(all.exitCode, 0) << all.err;
        ASSERT_FALSE(all.out.empty());
        EXPECT_EQ(all.out.back(), '\n');
        std::istringstream lines(all.out);
        std::string line;
        for (const std::string& tape : tapes) {
            SCOPED_TRACE(tape);
            ASSERT_TRUE(std::getline(lines, line));
            std::vector<std::string> alone = {"info", "--json"};
            alone.insert(alone.end(), layout.begin(), layout.end());
            alone.push_back(tape);
            const RunResult one = cassabel(alone);
            ASSERT_EQ(one.exitCode, 0) << one.err;
            EXPECT_EQ(nlohmann::json::parse(line), nlohmann::json::parse(one.out));
        }
        EXPECT_FALSE(std::getline(lines, line)) << line;
    }
}

// Several tapes into a folder: one file each, named after the tape, the same bytes as a run of
// its own; a bad tape is reported and the others are still written; -j 4 writes what -j 1 does.
TEST(SeveralTapes, OneFileEachAndABadTapeDoesNotStopTheOthers) {
    TempDir dir;
    std::vector<std::string> tapes;
    for (int i = 0; i < 6; ++i) {
        const std::string tape = dir.file("tape" + std::to_string(i) + (i % 2 ? ".uef.gz" : ".uef"));
        i % 2 ? seededTape(i).writeGzip(tape) : seededTape(i).writePlain(tape);
        tapes.push_back(tape);
    }
    writeZip(dir.file("zipped.zip"), {{"INSIDE.UEF", seededTape(9).bytes()}});
    tapes.push_back(dir.file("zipped.zip"));
    TapeBuilder::writeFile(dir.file("bad.uef"), {'n', 'o', 't', ' ', 'a', ' ', 't', 'a', 'p', 'e'});
    std::vector<std::string> withBad = tapes;
    withBad.insert(withBad.begin() + 3, dir.file("bad.uef"));

    struct Case {
        const char* folder;
        const char* jobs;
        const char* format;
        const char* extension;
        std::vector<std::string> options;
    };
    const Case cases[] = {{"one", "1", "wav", "wav", {}},
                          {"four", "4", "wav", "wav", {}},
                          {"csw1", "1", "csw", "csw", {}},
                          {"csw4", "4", "csw", "csw", {}},
                          {"flac", "3", "flac", "flac", {}},
                          {"resampled1", "1", "wav", "wav", {"--rate", "48000", "--gain", "-2"}},
                          {"resampled4", "4", "wav", "wav", {"--rate", "48000", "--gain", "-2"}}};
    std::map<std::string, std::string> firstOfFormat;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        fs::create_directory(dir.file(c.folder));
        std::vector<std::string> args = {"play"};
        args.insert(args.end(), withBad.begin(), withBad.end());
        args.insert(args.end(), {"-o", dir.file(c.folder) + "/", "-j", c.jobs, "--format", c.format});
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = cassabel(args);
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_NE(run.err.find("bad.uef: not a UEF tape image"), std::string::npos) << run.err;
        // The summary: what was written where, and what failed.
        EXPECT_NE(run.err.find("cassabel: 7 of 8 tapes written into " + dir.file(c.folder) + "/, 1 failed: " +
                               dir.file("bad.uef") + "\n"),
                  std::string::npos)
            << run.err;
        std::vector<std::string> expected;
        for (int i = 0; i < 6; ++i) expected.push_back("tape" + std::to_string(i) + "." + c.extension);
        expected.push_back(std::string("zipped.") + c.extension);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(dir.file(c.folder)), expected);
        // Each file is what a run of its own makes; with the same format, whatever -j is.
        for (const std::string& name : expected) {
            const std::string made = readFile(dir.file(c.folder) + "/" + name);
            const std::string tape = name.rfind("zipped", 0) == 0 ? dir.file("zipped.zip")
                                     : name.substr(0, 5) == "tape1" || name.substr(0, 5) == "tape3" || name.substr(0, 5) == "tape5"
                                         ? dir.file(name.substr(0, 5) + ".uef.gz")
                                         : dir.file(name.substr(0, 5) + ".uef");
            const std::string alone = dir.file(std::string("alone.") + c.extension);
            std::vector<std::string> single = {"play", tape, "-o", alone};
            single.insert(single.end(), c.options.begin(), c.options.end());
            ASSERT_EQ(cassabel(single).exitCode, 0);
            EXPECT_TRUE(readFile(alone) == made) << name << " differs from a run of its own";
            std::string key = std::string(c.extension) + "/" + name;
            for (const std::string& option : c.options) key += " " + option;
            const auto [first, added] = firstOfFormat.emplace(key, made);
            if (!added) {
                EXPECT_TRUE(first->second == made) << name << " differs between -j values";
            }
        }
    }

    // All good: exit 0, the summary alone; -o - gets the tapes' samples one after the other.
    fs::create_directory(dir.file("good"));
    std::vector<std::string> args = {"play"};
    args.insert(args.end(), tapes.begin(), tapes.end());
    args.insert(args.end(), {"-o", dir.file("good")});
    const RunResult good = cassabel(args);
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.err, "cassabel: 7 tapes written into " + dir.file("good") + "/\n");
    EXPECT_EQ(listing(dir.file("good")).size(), tapes.size());
    const RunResult both = cassabel({"play", tapes[0], tapes[1], "-o", "-"});
    ASSERT_EQ(both.exitCode, 0) << both.err;
    EXPECT_TRUE(both.out == cassabel({"play", tapes[0], "-o", "-"}).out + cassabel({"play", tapes[1], "-o", "-"}).out);

    // What a batch cannot do is a usage error, said before anything is played.
    struct Refusal {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    fs::create_directory(dir.file("other"));
    seededTape(1).writePlain(dir.file("other/tape0.uef"));
    const Refusal refusals[] = {
        {"several tapes into one file", {"play", tapes[0], tapes[1], "-o", dir.file("one.wav")}, 2,
         "several tapes go into a folder"},
        {"two tapes of one name", {"play", tapes[0], dir.file("other/tape0.uef"), "-o", dir.file("good/")}, 2,
         "would both be written to"},
        {"standard input among several", {"play", tapes[0], "-", "-o", dir.file("good/")}, 2, "standard input (-)"},
        {"no folder to make the folder in", {"play", tapes[0], tapes[1], "-o", dir.file("none/deeper/")}, 1,
         "no such folder"},
        {"--member with several tapes", {"play", tapes[0], tapes[1], "--member", "x", "-o", dir.file("good/")}, 2,
         "--member"},
        {"-j 0", {"play", tapes[0], tapes[1], "-j", "0", "-o", dir.file("good/")}, 2, "-j"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const std::vector<std::string> before = listing(dir.file("good"));
        const RunResult run = cassabel(r.args);
        EXPECT_EQ(run.exitCode, r.exitCode) << run.err;
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_EQ(listing(dir.file("good")), before);
    }
}

// A run into a folder makes the folder (its last part, as mkdir -p would; a missing parent is
// an error); a zip archive of several tapes converts into it one file per tape, named after the
// member, the very file a run of its own writes, -j as for files; --member picks some of them.
TEST(SeveralTapes, IntoANewFolderAndFromAZipOfSeveral) {
    TempDir dir;
    seededTape(1).writePlain(dir.file("one.uef"));
    seededTape(2).writeGzip(dir.file("two.uef.gz"));
    TempDir packer;
    seededTape(5).writeGzip(packer.file("five.uef.gz"));
    writeZip(dir.file("games.zip"), {{"side-a/FOUR.UEF", seededTape(4).bytes()},
                                     {"readme.txt", {'h', 'i'}},
                                     {"Five.uef.gz", fileBytes(packer.file("five.uef.gz"))},
                                     {"six.uef", seededTape(6).bytes()}});
    std::ofstream(dir.file("plain-file")) << "not a folder";
    // What a run of its own writes for each tape.
    const auto alone = [&](const std::vector<std::string>& input) {
        std::vector<std::string> args = {"play"};
        args.insert(args.end(), input.begin(), input.end());
        args.insert(args.end(), {"-o", dir.file("alone.wav")});
        EXPECT_EQ(cassabel(args).exitCode, 0);
        return readFile(dir.file("alone.wav"));
    };
    const std::map<std::string, std::string> expected = {
        {"one.wav", alone({dir.file("one.uef")})},
        {"two.wav", alone({dir.file("two.uef.gz")})},
        {"FOUR.wav", alone({dir.file("games.zip"), "--member", "side-a/FOUR.UEF"})},
        {"Five.wav", alone({dir.file("games.zip"), "--member", "Five.uef.gz"})},
        {"six.wav", alone({dir.file("games.zip"), "--member", "six.uef"})},
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;  // OUT stands for the new folder
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"two tapes", {dir.file("one.uef"), dir.file("two.uef.gz"), "-o", "OUT/"}, {"one.wav", "two.wav"}},
        {"one tape", {dir.file("one.uef"), "-o", "OUT/"}, {"one.wav"}},
        {"a zip of three tapes", {dir.file("games.zip"), "-o", "OUT/", "-j", "1"}, {"FOUR.wav", "Five.wav", "six.wav"}},
        {"a zip of three tapes, three at once", {dir.file("games.zip"), "-o", "OUT/", "-j", "3"},
         {"FOUR.wav", "Five.wav", "six.wav"}},
        {"a zip and a tape", {dir.file("games.zip"), dir.file("one.uef"), "-o", "OUT/"},
         {"FOUR.wav", "Five.wav", "one.wav", "six.wav"}},
        {"members picked", {dir.file("games.zip"), "--member", "six.uef", "--member", "four.uef", "-o", "OUT/"},
         {"FOUR.wav", "six.wav"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file(std::string("out-") + std::to_string(&c - cases));
        std::vector<std::string> args = {"play"};
        for (const std::string& arg : c.args) args.push_back(arg == "OUT/" ? folder + "/" : arg);
        const RunResult run = cassabel(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // One tape is a play of its own; a batch ends with what it wrote where.
        EXPECT_EQ(run.err, c.files.size() == 1 ? std::string()
                                                : "cassabel: " + std::to_string(c.files.size()) +
                                                      " tapes written into " + folder + "/\n");
        std::vector<std::string> files = c.files;
        std::sort(files.begin(), files.end());
        ASSERT_EQ(listing(folder), files);
        for (const std::string& file : files) EXPECT_TRUE(readFile(folder + "/" + file) == expected.at(file)) << file;
    }

    // A folder that exists takes the file of one tape as it would take a batch's, slash or not.
    fs::create_directory(dir.file("existing"));
    for (const std::string& out : {dir.file("existing"), dir.file("existing/")}) {
        SCOPED_TRACE(out);
        fs::remove_all(dir.file("existing/one.wav"));
        const RunResult run = cassabel({"play", dir.file("one.uef"), "-o", out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(listing(dir.file("existing")), std::vector<std::string>{"one.wav"});
        EXPECT_TRUE(readFile(dir.file("existing/one.wav")) == expected.at("one.wav"));
    }

    struct Refusal {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Refusal refusals[] = {
        {"a missing parent", {dir.file("one.uef"), dir.file("two.uef.gz"), "-o", dir.file("none/new/")}, 1,
         "cassabel: cannot write into " + dir.file("none/new/") + ": no such folder to make it in\n"},
        {"a file in the way", {dir.file("one.uef"), "-o", dir.file("plain-file/")}, 1,
         "cassabel: cannot write into " + dir.file("plain-file/") + ": it is not a folder\n"},
        {"a member that is not there", {dir.file("games.zip"), "--member", "seven.uef", "-o", dir.file("new/")}, 1,
         "cassabel: " + dir.file("games.zip") +
             ": the zip archive holds no member named seven.uef (its tapes: side-a/FOUR.UEF, Five.uef.gz, six.uef)\n"},
        {"several members into one file", {dir.file("games.zip"), "--member", "six.uef", "--member", "Five.uef.gz",
                                           "-o", dir.file("new.wav")}, 2,
         "cassabel: several members go into a folder, one file each: -o FOLDER/ (see cassabel play --help)\n"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const std::vector<std::string> before = listing(dir.path());
        std::vector<std::string> args = {"play"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const RunResult run = cassabel(args);
        EXPECT_EQ(run.exitCode, r.exitCode);
        EXPECT_EQ(run.err, r.message);
        EXPECT_EQ(listing(dir.path()), before);
    }
}

namespace {

struct CswFile {
    std::string signature;
    int major = 0, minor = 0, compression = 0, flags = 0, extension = -1;
    uint32_t rate = 0, pulseCount = 0;
    std::string application;
    std::vector<uint32_t> pulses;
};

uint32_t le32(const std::string& bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 | uint32_t(uint8_t(bytes[at + 2])) << 16 |
           uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// Reads a CSW 2.0 file: its header fields, and the pulses of its inflated data.
CswFile readCsw(const std::string& path) {
    CswFile csw;
    const std::string bytes = readFile(path);
    if (bytes.size() < 0x34) {
        ADD_FAILURE() << path << " is too short for a CSW header";
        return csw;
    }
    csw.signature = bytes.substr(0, 23);
    csw.major = uint8_t(bytes[0x17]);
    csw.minor = uint8_t(bytes[0x18]);
    csw.rate = le32(bytes, 0x19);
    csw.pulseCount = le32(bytes, 0x1D);
    csw.compression = uint8_t(bytes[0x21]);
    csw.flags = uint8_t(bytes[0x22]);
    csw.extension = uint8_t(bytes[0x23]);
    csw.application = bytes.substr(0x24, 16).c_str();
    const size_t dataStart = 0x34 + size_t(csw.extension);
    std::string data;
    z_stream stream{};
    inflateInit(&stream);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + dataStart));
    stream.avail_in = uInt(bytes.size() - dataStart);
    int status = Z_OK;
    while (status == Z_OK) {
        char out[1 << 14];
        stream.next_out = reinterpret_cast<Bytef*>(out);
        stream.avail_out = sizeof out;
        status = inflate(&stream, Z_NO_FLUSH);
        data.append(out, sizeof out - stream.avail_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << "the pulse data is a whole zlib stream";
    EXPECT_EQ(stream.avail_in, 0u) << "nothing after the zlib stream";
    inflateEnd(&stream);
    for (size_t i = 0; i < data.size();) {
        if (data[i] != 0) {
            csw.pulses.push_back(uint8_t(data[i++]));
        } else {
            EXPECT_LE(i + 5, data.size()) << "a long pulse cut short";
            if (i + 5 > data.size()) break;
            csw.pulses.push_back(le32(data, i + 1));
            i += 5;
        }
    }
    return csw;
}

// The runs of samples between zero crossings: a run ends where the sign turns; a sample of 0
// has no sign and stays with the run it is in. first is the side of the first run (1 high).
std::vector<uint32_t> crossingRuns(const std::vector<short>& samples, int& first) {
    std::vector<uint32_t> runs;
    int side = 0;
    uint32_t length = 0;
    first = 0;
    for (short sample : samples) {
        const int sign = (sample > 0) - (sample < 0);
        if (sign != 0 && side == 0) first = side = sign;
        if (sign != 0 && sign != side) {
            runs.push_back(length);
            length = 0;
            side = sign;
        }
        ++length;
    }
    if (length > 0) runs.push_back(length);
    return runs;
}

}  // namespace

// The CSW file parses as CSW 2.0 and its pulses are the zero-crossing runs of the very samples
// the raw output gets, with the filters applied (rate, polarity) as for any output.
TEST(CswOutput, PulsesAreTheZeroCrossingRunsOfTheSamples) {
    TempDir dir;
    const MultiBlockTape fixture = multiBlockTape();
    TapeBuilder tape = fixture.tape;
    tape.gap(500).data({0x55, 0xAA}).carrier(40);  // silence inside: a long pulse
    tape.writeGzip(dir.file("tape.uef"));
    struct Case {
        const char* what;
        std::vector<std::string> options;
        uint32_t rate;
    };
    const Case cases[] = {
        {"as rendered", {}, 44100}, {"inverted", {"--invert"}, 44100}, {"at 48000 Hz, quieter", {"--rate", "48000", "--gain", "-3"}, 48000}};
    std::vector<uint32_t> plainRuns;
    int plainFirst = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> play = {"play", dir.file("tape.uef"), "-o", dir.file("tape.csw")};
        play.insert(play.end(), c.options.begin(), c.options.end());
        const RunResult run = cassabel(play);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> raw = {"play", dir.file("tape.uef"), "-o", "-"};
        raw.insert(raw.end(), c.options.begin(), c.options.end());
        const RunResult samples = cassabel(raw);
        ASSERT_EQ(samples.exitCode, 0) << samples.err;

        const CswFile csw = readCsw(dir.file("tape.csw"));
        EXPECT_EQ(csw.signature, std::string("Compressed Square Wave\x1a"));
        EXPECT_EQ(csw.major, 2);
        EXPECT_EQ(csw.minor, 0);
        EXPECT_EQ(csw.rate, c.rate);
        EXPECT_EQ(csw.compression, 2) << "Z-RLE";
        EXPECT_EQ(csw.extension, 0);
        EXPECT_EQ(csw.application, "cassabel");
        EXPECT_EQ(csw.pulseCount, csw.pulses.size());
        int first = 0;
        const std::vector<uint32_t> runs = crossingRuns(rawSamples(samples.out), first);
        EXPECT_EQ(csw.flags & 1, first > 0 ? 1 : 0) << "initial polarity";
        EXPECT_TRUE(csw.pulses == runs) << csw.pulses.size() << " pulses against " << runs.size() << " runs";
        EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](uint32_t run) { return run > 255; }))
            << "the gap makes a pulse longer than a byte holds";
        uint64_t total = 0;
        for (uint32_t pulse : csw.pulses) total += pulse;
        EXPECT_EQ(total, samples.out.size() / 2) << "the pulses add up to the samples";
        if (c.options.empty()) {
            plainRuns = runs;
            plainFirst = first;
        } else if (c.options.front() == "--invert") {
            // The same crossings, the other way up.
            EXPECT_TRUE(runs == plainRuns);
            EXPECT_EQ(first, -plainFirst);
        }
    }
}

// --invert negates every sample and --gain -6 halves them (within rounding), for files and for
// live play alike; --rate resamples into a file that still decodes; values out of range are
// usage errors.
TEST(SampleChanges, InvertNegatesGainHalvesRateResamples) {
    TempDir dir;
    const MultiBlockTape fixture = multiBlockTape();
    fixture.tape.writePlain(dir.file("tape.uef"));
    const RunResult plain = cassabel({"play", dir.file("tape.uef"), "-o", "-"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const std::vector<short> reference = rawSamples(plain.out);
    const double half = std::pow(10.0, -6.0 / 20.0);

    struct Case {
        const char* what;
        std::vector<std::string> options;
        double factor;
    };
    const Case cases[] = {{"--invert", {"--invert"}, -1.0},
                          {"--gain -6", {"--gain", "-6"}, half},
                          {"--gain=-6 --invert", {"--gain=-6", "--invert"}, -half},
                          {"--gain 0", {"--gain", "0"}, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> raw = {"play", dir.file("tape.uef"), "-o", "-"};
        raw.insert(raw.end(), c.options.begin(), c.options.end());
        const RunResult run = cassabel(raw);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<short> changed = rawSamples(run.out);
        ASSERT_EQ(changed.size(), reference.size());
        int worst = 0;
        for (size_t i = 0; i < changed.size(); ++i)
            worst = std::max(worst, int(std::abs(changed[i] - std::lround(reference[i] * c.factor))));
        EXPECT_LE(worst, c.factor == -1.0 || c.factor == 1.0 ? 0 : 1) << "furthest from the factor";
        if (c.factor == half) {
            EXPECT_NEAR(*std::max_element(changed.begin(), changed.end()),
                        *std::max_element(reference.begin(), reference.end()) / 2.0, 200.0);
        }
        // Live play gets the same changed samples (through ALSA's file device) as a WAV file.
        std::vector<std::string> live = {"play", dir.file("tape.uef"), "--device", "file:'" + dir.file("device.raw") + "',raw"};
        live.insert(live.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(cassabel(live).exitCode, 0);
        EXPECT_TRUE(readFile(dir.file("device.raw")) == run.out) << "live play";
        std::vector<std::string> file = {"play", dir.file("tape.uef"), "-o", dir.file("changed.wav")};
        file.insert(file.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(cassabel(file).exitCode, 0);
        SF_INFO info{};
        EXPECT_EQ(readSamples(dir.file("changed.wav"), info), changed) << "WAV file";
    }

    // 48000 Hz: the file says so, holds the tape's time in samples at that rate and decodes.
    const RunResult resampled = cassabel({"play", dir.file("tape.uef"), "--rate", "48000", "-o", dir.file("48k.wav")});
    ASSERT_EQ(resampled.exitCode, 0) << resampled.err;
    SF_INFO info{};
    const std::vector<short> at48k = readSamples(dir.file("48k.wav"), info);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_NEAR(double(at48k.size()), reference.size() * 48000.0 / 44100.0, 2.0);
    EXPECT_EQ(decode(dir.file("48k.wav")), fixture.payload);

    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--gain", "3"}, {"--gain", "nan"}, {"--rate", "100"}, {"--rate", "1000000"}}) {
        SCOPED_TRACE(wrong[0] + " " + wrong[1]);
        std::vector<std::string> args = {"play", dir.file("tape.uef"), "-o", dir.file("wrong.wav")};
        args.insert(args.end(), wrong.begin(), wrong.end());
        const RunResult run = cassabel(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(wrong[0]), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("wrong.wav")));
    }
}

// --wave square: every sample is the tones' peak with the sign of the sine's sample (silence stays
// 0), before --invert and --gain; any other shape is a usage error.
TEST(SampleChanges, SquareWaveIsThePeakWithTheSinesSign) {
    TempDir dir;
    TapeBuilder tape = multiBlockTape().tape;
    tape.gap(300).carrier(20);
    tape.writePlain(dir.file("tape.uef"));
    const RunResult plain = cassabel({"play", dir.file("tape.uef"), "-o", "-"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const std::vector<short> sine = rawSamples(plain.out);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int peak;  // what a positive sine sample becomes
    };
    const Case cases[] = {{"square", {"--wave", "square"}, 30960},
                          {"square, inverted", {"--wave=square", "--invert"}, -30960},
                          {"square, 6 dB lower", {"--wave", "square", "--gain", "-6"}, 15517},
                          {"sine", {"--wave", "sine"}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"play", dir.file("tape.uef"), "-o", "-"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = cassabel(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<short> shaped = rawSamples(run.out);
        ASSERT_EQ(shaped.size(), sine.size());
        size_t wrong = 0, zeros = 0;
        for (size_t i = 0; i < sine.size(); ++i) {
            const int expected = c.peak == 0 ? sine[i] : sine[i] > 0 ? c.peak : sine[i] < 0 ? -c.peak : 0;
            wrong += shaped[i] != expected;
            zeros += sine[i] == 0;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GT(zeros, 300u) << "the gap's silence is in the fixture";
    }
    const RunResult refused = cassabel({"play", dir.file("tape.uef"), "--wave", "triangle", "-o", dir.file("x.wav")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("--wave"), std::string::npos) << refused.err;
}

// Tags in FLAC and Ogg files: the short title chunk, else the tape's name; the origin chunk as
// the comment. WAV files carry none. A lossy format is written with a warning.
TEST(FileTags, TitleAndOriginInFlacAndOgg) {
    TempDir dir;
    const Bytes title = {'C', 'h', 'u', 'c', 'k', 'i', 'e', ' ', 'E', 'g', 'g', 0};
    TapeBuilder().chunk(0x0000, {'M', 'a', 'd', 'e', ' ', 'b', 'y', ' ', 'h', 'a', 'n', 'd', 0})
        .chunk(0x0009, title).carrier(300).data({1, 2, 3}).writePlain(dir.file("titled.uef"));
    TapeBuilder().carrier(300).data({1, 2, 3}).writeGzip(dir.file("Plain Name.uef.gz"));
    struct Case {
        const char* tape;
        const char* out;
        const char* title;
        const char* comment;
        const char* lossy;  // the warning's name of the encoding, or empty
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"titled.uef", "a.flac", "Chuckie Egg", "Made by hand", "", {}},
        {"titled.uef", "a.ogg", "Chuckie Egg", "Made by hand", "Ogg Vorbis", {}},
        {"titled.uef", "a.opus", "Chuckie Egg", "Made by hand", "Opus", {"--rate", "48000"}},
        {"Plain Name.uef.gz", "b.flac", "Plain Name", "", "", {}},
        {"titled.uef", "a.wav", "", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> args = {"play", dir.file(c.tape), "-o", dir.file(c.out)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = cassabel(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("lossy") != std::string::npos, *c.lossy != '\0') << run.err;
        if (*c.lossy != '\0') {
            EXPECT_NE(run.err.find(std::string("warning: ") + c.lossy + " is lossy"), std::string::npos) << run.err;
        }
        SF_INFO info{};
        SNDFILE* file = sf_open(dir.file(c.out).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        const char* title = sf_get_string(file, SF_STR_TITLE);
        const char* comment = sf_get_string(file, SF_STR_COMMENT);
        EXPECT_STREQ(title != nullptr ? title : "", c.title);
        EXPECT_STREQ(comment != nullptr ? comment : "", c.comment);
        sf_close(file);
    }
    // MP3 is lossy too; Opus at the plug-in's rate is refused before anything is written.
    const RunResult mp3 = cassabel({"play", dir.file("titled.uef"), "-o", dir.file("a.mp3")});
    EXPECT_EQ(mp3.exitCode, 0) << mp3.err;
    EXPECT_NE(mp3.err.find("warning: MP3 is lossy"), std::string::npos) << mp3.err;
    const RunResult opus = cassabel({"play", dir.file("titled.uef"), "-o", dir.file("b.opus")});
    EXPECT_EQ(opus.exitCode, 2) << opus.err;
    EXPECT_NE(opus.err.find("add --rate 48000"), std::string::npos) << opus.err;
    EXPECT_FALSE(fs::exists(dir.file("b.opus")));
}

// -n leaves an output that exists as it is, says so, and counts as done; an absent one is
// written.
TEST(NoClobber, LeavesAnExistingOutputAlone) {
    TempDir dir;
    seededTape(1).writePlain(dir.file("a.uef"));
    seededTape(2).writePlain(dir.file("b.uef"));
    fs::create_directory(dir.file("out"));
    { std::ofstream(dir.file("out/a.wav")) << "keep me"; }
    const RunResult single = cassabel({"play", dir.file("a.uef"), "-n", "-o", dir.file("out/a.wav")});
    EXPECT_EQ(single.exitCode, 0) << single.err;
    EXPECT_NE(single.err.find("out/a.wav exists and is left as it is (--no-clobber)"), std::string::npos) << single.err;
    EXPECT_EQ(readFile(dir.file("out/a.wav")), "keep me");
    const RunResult quiet = cassabel({"play", dir.file("a.uef"), "-n", "-q", "-o", dir.file("out/a.wav")});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "") << "-q says nothing but errors";
    EXPECT_EQ(readFile(dir.file("out/a.wav")), "keep me");
    const RunResult batch = cassabel({"play", dir.file("a.uef"), dir.file("b.uef"), "--no-clobber", "-o", dir.file("out/")});
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(readFile(dir.file("out/a.wav")), "keep me");
    SF_INFO info{};
    EXPECT_FALSE(readSamples(dir.file("out/b.wav"), info).empty());
}

// A reader that stops reading (`| head -c 100`) ends the play (one tape or several) and a long
// info quietly with 0, long before the end.
TEST(ClosedPipe, EndsQuietlyWithZero) {
    TempDir dir;
    TapeBuilder().origin().carrier(60000).writePlain(dir.file("long.uef"));
    TapeBuilder many;
    many.origin();
    for (int i = 0; i < 20000; ++i) many.data({uint8_t(i)});
    many.writePlain(dir.file("many.uef"));
    const std::string longTape = dir.file("long.uef");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    const std::string fifo = dir.file("fifo");
    for (const std::string& command :
         {"play " + longTape + " -o -", "play " + longTape + " " + longTape + " -o -", "info " + dir.file("many.uef"),
          "play " + longTape + " -o /dev/stdout", "play " + longTape + " -o /dev/stdout --format flac"}) {
        SCOPED_TRACE(command);
        const std::string line =
            kCassabel + " " + command + " 2>" + dir.file("err") + " | head -c 100 >/dev/null; exit ${PIPESTATUS[0]}";
        const RunResult run = runProgram({"/bin/bash", "-c", line});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(readFile(dir.file("err")), "");
    }
    // A named pipe whose reader stops, in each kind of output.
    for (const char* format : {"wav", "au", "csw"}) {
        SCOPED_TRACE(std::string("a named pipe, ") + format);
        const std::string line = kCassabel + " play " + longTape + " -o " + fifo + " --format " + format + " -q 2>" +
                                 dir.file("err") + " & head -c 100 " + fifo + " >/dev/null; wait $!";
        const RunResult run = runProgram({"/bin/bash", "-c", line});
        EXPECT_EQ(run.exitCode, 0);
        // Only the notice of waiting for the reader, when cassabel came first.
        const std::string err = std::regex_replace(readFile(dir.file("err")),
                                                   std::regex("cassabel: waiting for a program to read [^\n]*\n"), "");
        EXPECT_EQ(err, "");
    }
}

// Help as Unix tools give it: `help [COMMAND]` is --help; lines fit 80 columns; examples and
// exit codes at the end. Usage errors name the unknown option and the --help to read.
TEST(Usage, HelpAndErrorsFollowConventions) {
    struct HelpCase {
        std::vector<std::string> help, same;
    };
    const HelpCase helps[] = {{{"help"}, {"--help"}}, {{"help", "play"}, {"play", "--help"}}, {{"help", "info"}, {"info", "-h"}}};
    for (const HelpCase& h : helps) {
        SCOPED_TRACE(h.help.size() > 1 ? h.help[1] : "cassabel");
        const RunResult help = cassabel(h.help), same = cassabel(h.same);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(same.exitCode, 0);
        EXPECT_EQ(help.out, same.out);
        EXPECT_NE(help.out.find("Examples:"), std::string::npos);
        EXPECT_NE(help.out.find("Exit codes"), std::string::npos);
        EXPECT_GT(help.out.find("Exit codes"), help.out.find("Options:"));
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
    EXPECT_NE(cassabel({"help", "play"}).out.find("Usage: cassabel play"), std::string::npos);
    EXPECT_NE(cassabel({"play", "--help"}).out.find("reader of -o - stopped reading"), std::string::npos);

    struct ErrorCase {
        std::vector<std::string> args;
        const char* message;
    };
    const ErrorCase errors[] = {
        {{"--speed"}, "cassabel: unknown option --speed (see cassabel --help)"},
        {{"--speed", "play", "x.uef"}, "cassabel: unknown option --speed (see cassabel --help)"},
        {{}, "cassabel: a command is required: play, info or help (see cassabel --help)"},
        {{"record"}, "(see cassabel --help)"},
        {{"play", "x.uef", "--speed", "2"}, "cassabel: unknown option --speed (see cassabel play --help)"},
        {{"play"}, "TAPE is required (see cassabel play --help)"},
        {{"info"}, "TAPE is required (see cassabel info --help)"},
        {{"info", "x.uef", "y.uef", "--member", "X.UEF"},
         "cassabel: --member picks the tapes of one zip archive, so it goes with one tape (see cassabel info --help)"},
        {{"info", "x.uef", "--json", "--json-lines"}, "cassabel: --json and --json-lines are two layouts of the same"},
        {{"info", "--color", "x.uef"}, "cassabel: unknown option --color (see cassabel info --help)"},
        {{"help", "record"}, "cassabel: no command called record (see cassabel --help)"},
        {{"play", "x.uef", "-o", "-", "--format", "csw"}, "--format is for files (see cassabel play --help)"},
    };
    for (const ErrorCase& e : errors) {
        SCOPED_TRACE(e.message);
        const RunResult run = cassabel(e.args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(e.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("subcommand"), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// Every line of both programs' help fits 80 columns (a character of UTF-8 takes one).
TEST(Usage, EveryHelpLineFitsEightyColumns) {
    const std::vector<std::vector<std::string>> helps = {
        {kCassabel, "--help"}, {kCassabel, "play", "--help"}, {kCassabel, "info", "--help"}, {kMktape, "--help"},
    };
    for (const std::vector<std::string>& args : helps) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult help = runProgram(args);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_GT(help.out.size(), 500u);
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t columns = size_t(std::count_if(line.begin(), line.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
            EXPECT_LE(columns, 80u) << line;
        }
    }
}

// Bad values and unknown words get one line in the program's words: the option, the value and
// what is allowed; a misspelt option or command gets the nearest as a hint. Nothing is played.
TEST(Usage, BadValuesAndUnknownWordsAreToldInTheProgramsWords) {
    TempDir dir;
    const std::string tape = dir.file("t.uef");
    TapeBuilder().origin().carrier(100).data({1, 2, 3}).writePlain(tape);
    const std::string formats = "wav, flac, aiff, ogg, opus, mp3, csw, ";  // the list goes on with libsndfile's
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole of standard error; a trailing * stands for the rest of the line
    };
    const Case cases[] = {
        {{"play", tape, "-j", "0", "-o", "d/"},
         "cassabel: -j takes a whole number of tapes to convert at once, 1 or more, not 0 (see cassabel play --help)"},
        {{"play", tape, "--jobs", "1e1", "-o", "d/"},
         "cassabel: -j takes a whole number of tapes to convert at once, 1 or more, not 1e1 (see cassabel play --help)"},
        {{"play", tape, "--jobs", "two", "-o", "d/"},
         "cassabel: -j takes a whole number of tapes to convert at once, 1 or more, not two (see cassabel play --help)"},
        {{"play", tape, "--carrier-stretch", "1.5"},
         "cassabel: --carrier-stretch takes a whole number from 1 to 8, not 1.5 (see cassabel play --help)"},
        {{"info", tape, "--carrier-stretch", "9"},
         "cassabel: --carrier-stretch takes a whole number from 1 to 8, not 9 (see cassabel info --help)"},
        {{"play", tape, "--carrier-min", "-1"},
         "cassabel: --carrier-min takes a number of seconds from 0 to 60, not -1 (see cassabel play --help)"},
        {{"play", tape, "--parity", "odd"}, "cassabel: --parity takes auto, keep or swap, not odd (see cassabel play --help)"},
        {{"play", tape, "--wave", "triangle"}, "cassabel: --wave takes sine or square, not triangle (see cassabel play --help)"},
        {{"info", tape, "--parity", "Keep"},
         "cassabel: --parity takes auto, keep or swap, not Keep (see cassabel info --help)"},
        {{"play", tape, "--gain", "abc"},
         "cassabel: --gain takes a number of decibels from -60 to 0 (such as -6), not abc (see cassabel play --help)"},
        {{"play", tape, "--gain", "-200", "-o", "x.wav"},
         "cassabel: --gain takes a number of decibels from -60 to 0 (such as -6), not -200 (see cassabel play --help)"},
        {{"play", tape, "--gain", "3"},
         "cassabel: --gain takes a number of decibels from -60 to 0 (such as -6), not 3 (see cassabel play --help)"},
        {{"play", tape, "--gain", "nan"},
         "cassabel: --gain takes a number of decibels from -60 to 0 (such as -6), not nan (see cassabel play --help)"},
        {{"play", tape, "--rate", "0", "-o", "x.wav"},
         "cassabel: --rate takes a whole number of samples per second from 8000 to 192000, not 0 (see cassabel play "
         "--help)"},
        {{"play", tape, "--rate", "44100.5", "-o", "x.wav"},
         "cassabel: --rate takes a whole number of samples per second from 8000 to 192000, not 44100.5 (see cassabel "
         "play --help)"},
        {{"play", tape, "--gain"}, "cassabel: --gain needs a value (see cassabel play --help)"},
        {{"plya", tape}, "cassabel: unknown command plya; did you mean play? (see cassabel --help)"},
        {{"ifno"}, "cassabel: unknown command ifno; did you mean info? (see cassabel --help)"},
        {{"record", tape}, "cassabel: unknown command record: the commands are play, info and help (see cassabel --help)"},
        {{"play", tape, "--ouput", "x.wav"}, "cassabel: unknown option --ouput; did you mean --output? (see cassabel play --help)"},
        {{"play", tape, "--ouptut=x.wav"}, "cassabel: unknown option --ouptut; did you mean --output? (see cassabel play --help)"},
        {{"play", tape, "--verb"}, "cassabel: unknown option --verb; did you mean --verbose? (see cassabel play --help)"},
        {{"info", tape, "--jsn"}, "cassabel: unknown option --jsn; did you mean --json? (see cassabel info --help)"},
        {{"--verison"}, "cassabel: unknown option --verison; did you mean --version? (see cassabel --help)"},
        {{"play", tape, "--speed", "2"}, "cassabel: unknown option --speed (see cassabel play --help)"},
        {{"play", tape, "--format", "flca", "-o", "x.wav"},
         "cassabel: --format takes " + formats + "*not flca; did you mean flac? (see cassabel play --help)"},
        {{"play", tape, "-o", "x.xyz"},
         "cassabel: cannot tell a sound file format from the name x.xyz (known extensions: " + formats + "*"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        RunOptions options;
        options.cwd = dir.path().string();
        const RunResult run = cassabel(c.args, options);
        EXPECT_EQ(run.exitCode, 2);
        const size_t star = c.message.find('*');
        if (star == std::string::npos) {
            EXPECT_EQ(run.err, c.message + "\n");
        } else {
            EXPECT_EQ(run.err.substr(0, star), c.message.substr(0, star));
            const std::string tail = c.message.substr(star + 1);
            EXPECT_NE(run.err.find(tail), std::string::npos) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"t.uef"});
    }
}

// Ctrl-C (or a signal to cassabel alone) while a tape from standard input plays, or in the
// middle of a batch: exit 130, the batch plays no further tape, the temporary copy is gone.
TEST(Interrupts, EndTheBatchAndLeaveNoTemporaryFiles) {
    TempDir dir, tmp;
    TapeBuilder().origin().carrier(60000).writePlain(dir.file("long.uef"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;
        std::string said;  // on standard error: the tapes left unplayed
    };
    const std::string tape = dir.file("long.uef");
    const Case cases[] = {
        {"standard input", {"play", "-", "-o", "-"}, tape, ""},
        {"a batch to standard output", {"play", tape, tape, "-o", "-"}, "/dev/null",
         "cassabel: interrupted: 0 of 2 tapes written to standard output; not written: " + tape + ", " + tape + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int pipeEnds[2];
        ASSERT_EQ(pipe(pipeEnds), 0);
        const std::string tmpdir = "TMPDIR=" + tmp.path().string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = ::open(c.input.c_str(), O_RDONLY);
            dup2(in, 0);
            dup2(pipeEnds[1], 1);
            dup2(::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            close(pipeEnds[0]);
            putenv(const_cast<char*>(tmpdir.c_str()));
            std::vector<char*> argv = {const_cast<char*>(kCassabel.c_str())};
            for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(pipeEnds[1]);
        pollfd ready{pipeEnds[0], POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1);  // playing
        kill(pid, SIGINT);
        int status = 0;
        ASSERT_TRUE(waitWithinLimit(pid, status)) << "cassabel did not stop";
        // What came before the interrupt, and nothing of a second tape after it.
        size_t received = 0;
        fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
        char buffer[65536];
        for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) received += size_t(n);
        close(pipeEnds[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 130);
        EXPECT_LT(received, 1u << 20) << "the play went on after the interrupt";
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary files left behind";
        const std::string err = readFile(dir.file("err"));
        if (!c.said.empty()) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
    }
}

// On a terminal a batch draws one progress line for all its tapes, and clears it at the end;
// the children, whose standard error is no terminal, draw none of their own. With -q nothing
// is drawn, and the children, which get the same command line, print no warnings either (the
// first tape, of version 0.11, has one).
TEST(SeveralTapes, OneProgressLineForTheBatchOnATerminal) {
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "-q" : "");
        TempDir dir;
        std::vector<std::string> args = {kCassabel, "play"};
        for (int i = 0; i < 4; ++i) {
            const std::string tape = dir.file("t" + std::to_string(i) + ".uef");
            if (quiet && i == 0)
                TapeBuilder(11).origin().carrier(200).data({0x41, 0x42}).carrier(100).writePlain(tape);
            else
                seededTape(i).writePlain(tape);
            args.push_back(tape);
        }
        args.insert(args.end(), {"-o", dir.path().string() + "/", "-j", "2"});
        if (quiet) args.push_back("-q");
        int terminal = -1;
        const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        std::string shown;
        char buffer[4096];
        for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, size_t(n));
        close(terminal);
        int status = 0;
        ASSERT_TRUE(waitWithinLimit(pid, status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << shown;
        EXPECT_EQ(listing(dir.path()).size(), 8u);
        if (quiet) {
            EXPECT_EQ(shown, "") << "nothing drawn, no warnings";
            continue;
        }
        EXPECT_NE(shown.find("/4 tapes"), std::string::npos) << shown;
        // Cleared at the end, and the summary said in its place.
        const std::string summary = "\r\033[Kcassabel: 4 tapes written into " + dir.path().string() + "/\r\n";
        ASSERT_GT(shown.size(), summary.size()) << shown;
        EXPECT_EQ(shown.substr(shown.size() - summary.size()), summary) << shown;
        EXPECT_EQ(shown.find("\n"), shown.size() - 1) << "one line, redrawn: " << shown;
    }
}

// --- Outputs that are not plain files ----------------------------------------------------------

namespace {

const uid_t kNobody = 65534;

// What a path is, without following a link: its kind with a device's numbers or a link's
// target, or "absent".
std::string pathKind(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return "absent";
    switch (info.st_mode & S_IFMT) {
    case S_IFLNK: return "link to " + fs::read_symlink(path).string();
    case S_IFCHR: return "character device " + std::to_string(major(info.st_rdev)) + "," + std::to_string(minor(info.st_rdev));
    case S_IFBLK: return "block device " + std::to_string(major(info.st_rdev)) + "," + std::to_string(minor(info.st_rdev));
    case S_IFIFO: return "fifo";
    case S_IFSOCK: return "socket";
    case S_IFDIR: return "folder";
    case S_IFREG: return "file";
    default: return "other";
    }
}

// Every path under a folder, with its kind.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.push_back(entry.path().lexically_relative(folder).string() + ": " + pathKind(entry.path().string()));
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Reads a named pipe to its end in the background. The pipe is opened for reading before the
// constructor returns, so a writer started afterwards always finds a reader there (it never has
// to wait for one, whichever thread runs first); stop() ends a reader that no writer ever came
// to. A reader that stalls after stallAfter bytes holds the pipe without reading any more.
class PipeReader {
public:
    explicit PipeReader(std::string path, size_t stallAfter = SIZE_MAX) : path_(std::move(path)) {
        // Without waiting for a writer. Until one has come and gone, poll sees no end of the pipe.
        fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path_;
        thread_ = std::thread([this, stallAfter] {
            char chunk[65536];
            while (received_.size() < stallAfter) {
                pollfd ready{fd_, POLLIN, 0};
                if (poll(&ready, 1, -1) < 0 && errno != EINTR) break;
                const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, stallAfter - received_.size()));
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) break;  // every writer has gone
                received_.append(chunk, size_t(n)), bytes_ = received_.size();
            }
            while (stallAfter != SIZE_MAX && !release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    ~PipeReader() { stop(); }
    size_t bytes() const { return bytes_; }
    // Ends the reader (a stalled one stops holding the pipe) and returns what it read.
    std::string stop() {
        if (thread_.joinable()) {
            release_ = true;
            // A writer that comes and goes at once ends the reader's wait: its poll then finds the
            // end of the pipe; one held open would keep that wait going.
            const int unblock = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
            thread_.join();
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return received_;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::string received_;
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// A unix socket bound at path; the path stays after the descriptor is closed.
void bindSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// A character device that discards what it is given, made in folder where this user may
// make devices (/dev/null's numbers); /dev/null itself elsewhere.
std::string nullDevice(const TempDir& folder) {
    const std::string node = folder.file("null");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        chmod(node.c_str(), 0666);
        const int fd = ::open(node.c_str(), O_WRONLY);  // a file system mounted nodev refuses it
        if (fd >= 0) return ::close(fd), node;
        ::unlink(node.c_str());
    }
    return "/dev/null";
}

std::string userName(uid_t user) { return user == 0 ? "root" : "nobody"; }

}  // namespace

// Each kind of path given to -o, as root and as an unprivileged user, for sound files and CSW
// files alike: devices, named pipes and sockets are never replaced, links are written through
// and stay as they were, regular files are replaced whole with their permissions, and nothing
// else appears in the folder. A FIFO's reader and a device get the very bytes of the file.
TEST(OutputPaths, NeverDestroyWhatOutNames) {
    TempDir source;
    chmod(source.path().c_str(), 0755);
    multiBlockTape().tape.writeGzip(source.file("tape.uef"));
    chmod(source.file("tape.uef").c_str(), 0644);
    ASSERT_EQ(cassabel({"play", source.file("tape.uef"), "-o", source.file("reference.wav")}).exitCode, 0);
    ASSERT_EQ(cassabel({"play", source.file("tape.uef"), "-o", source.file("reference.csw")}).exitCode, 0);
    const CswFile csw = readCsw(source.file("reference.csw"));
    ASSERT_GT(csw.pulseCount, 1000u);
    ASSERT_EQ(csw.pulseCount, csw.pulses.size());
    struct Format {
        const char* name;
        std::vector<std::string> options;  // the names below end in .wav: --format says what is written
        std::string reference;
    };
    const Format formats[] = {{"WAV", {}, readFile(source.file("reference.wav"))},
                              {"CSW", {"--format", "csw"}, readFile(source.file("reference.csw"))}};
    ASSERT_GT(formats[0].reference.size(), 44u);

    struct Case {
        const char* what;
        std::string out;                   // -o, in the test folder
        int rootExit, userExit;
        std::string message;               // in standard error when it fails
        std::string written;               // the file that must hold the WAV afterwards ("": none)
        std::vector<std::string> created;  // paths new in the folder afterwards, with their kinds
        bool reader = false;               // a program reads the FIFO: it gets the file
    };
    const std::vector<Case> cases = {
        {"a device", "DEVICE", 0, 0, "", "", {}},
        {"a FIFO with a reader", "fifo", 0, 0, "", "", {}, true},
        {"a socket", "socket", 1, 1, "cannot write DIR/socket: it is a socket", "", {}},
        {"a block device", "disk", 1, 1, "cannot write DIR/disk: it is a block device", "", {}},
        {"a link to a block device", "to-disk", 1, 1, "cannot write DIR/to-disk: it is a block device", "", {}},
        {"a link to a file", "to-file", 0, 0, "", "old.wav", {}},
        {"a dangling link", "to-nothing", 0, 0, "", "new.wav", {"new.wav: file"}},
        {"a link to a device", "to-device", 0, 0, "", "", {}},
        {"a link to a link to a file", "to-link", 0, 0, "", "old.wav", {}},
        {"a file the user may not write", "locked.wav", 0, 1, "cannot write DIR/locked.wav: permission denied",
         "locked.wav", {}},
        {"a new file in a read-only folder", "read-only/out.wav", 0, 1,
         "cannot create DIR/read-only/out.wav: permission denied", "read-only/out.wav", {"read-only/out.wav: file"}},
        {"a file in a read-only folder", "read-only/old.wav", 0, 1,
         "cannot create DIR/read-only/old.wav: permission denied", "read-only/old.wav", {}},
        {"/dev/stdout, a file here", "/dev/stdout", 0, 0, "", "", {}},
        {"/dev/null itself", "/dev/null", 0, 0, "", "", {}},
    };
    for (const Format& format : formats) {
        const std::string& reference = format.reference;
        for (uid_t user : {uid_t(0), kNobody}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(format.name) + " to " + c.what + " as " + userName(user));
                TempDir dir;
                chmod(dir.path().c_str(), 0777);
                const std::string device = nullDevice(dir);
                std::ofstream(dir.file("old.wav")) << "old";
                chmod(dir.file("old.wav").c_str(), 0640);
                std::ofstream(dir.file("locked.wav")) << "locked";
                chmod(dir.file("locked.wav").c_str(), 0444);
                ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
                bindSocket(dir.file("socket"));
                // Numbers from the range kept for local use: no driver answers them, so even a
                // write that got through would reach no disk.
                ASSERT_EQ(mknod(dir.file("disk").c_str(), S_IFBLK | 0666, makedev(240, 250)), 0);
                fs::create_symlink("disk", dir.file("to-disk"));
                fs::create_symlink("old.wav", dir.file("to-file"));
                fs::create_symlink("new.wav", dir.file("to-nothing"));
                fs::create_symlink(device, dir.file("to-device"));
                fs::create_symlink("to-file", dir.file("to-link"));
                fs::create_directory(dir.file("read-only"));
                std::ofstream(dir.file("read-only/old.wav")) << "old";
                chmod(dir.file("read-only/old.wav").c_str(), 0640);
                for (const char* owned : {"old.wav", "read-only/old.wav", "fifo", "socket"})
                    ASSERT_EQ(lchown(dir.file(owned).c_str(), user, user), 0);
                chmod(dir.file("read-only").c_str(), 0555);

                const std::string out = c.out == "DEVICE" ? device : c.out.front() == '/' ? c.out : dir.file(c.out);
                const std::vector<std::string> before = tree(dir.path());
                struct stat writtenBefore {};
                const bool existed = !c.written.empty() && stat(dir.file(c.written).c_str(), &writtenBefore) == 0;
                std::unique_ptr<PipeReader> reader(c.reader ? new PipeReader(out) : nullptr);
                std::vector<std::string> args = {"play", source.file("tape.uef"), "-o", out};
                args.insert(args.end(), format.options.begin(), format.options.end());
                const RunResult run = cassabel(args, {user, 0, ""});
                const int expected = user == 0 ? c.rootExit : c.userExit;
                EXPECT_EQ(run.exitCode, expected) << run.err;
                if (expected != 0) {
                    std::string message = c.message;
                    message.replace(message.find("DIR"), 3, dir.path().string());
                    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
                } else {
                    // A name that says .wav for a CSW file is written, with a warning.
                    const bool named = !format.options.empty() && out.size() > 4 && out.substr(out.size() - 4) == ".wav";
                    EXPECT_EQ(run.err, named ? "cassabel: warning: " + out + " is written as csw (--format), though "
                                                                              "its name says wav\n"
                                             : "");
                }
                if (reader) {
                    EXPECT_TRUE(reader->stop() == reference) << "the reader gets the whole file";
                }
                if (c.out == "/dev/stdout") {
                    EXPECT_TRUE(run.out == reference) << "standard output gets the whole file";
                }

                // Every path there before is the same kind (links lead where they led); only the
                // file asked for is new or has new content.
                std::vector<std::string> after = before;
                if (expected == 0) after.insert(after.end(), c.created.begin(), c.created.end());
                std::sort(after.begin(), after.end());
                EXPECT_EQ(tree(dir.path()), after);
                EXPECT_EQ(pathKind("/dev/null"), "character device 1,3");
                if (!c.written.empty()) {
                    const std::string file = dir.file(c.written);
                    if (expected == 0) {
                        EXPECT_TRUE(readFile(file) == reference) << file << " holds the new file";
                        struct stat now {};
                        ASSERT_EQ(stat(file.c_str(), &now), 0);
                        if (existed) {
                            EXPECT_EQ(now.st_mode & 07777, writtenBefore.st_mode & 07777) << "permissions kept";
                            EXPECT_EQ(now.st_uid, writtenBefore.st_uid) << "owner kept";
                        } else {
                            EXPECT_EQ(now.st_uid, user);
                        }
                    } else if (existed) {
                        EXPECT_NE(readFile(file), reference) << "left as it was";
                        EXPECT_LE(readFile(file).size(), 6u) << "left as it was";
                    }
                }
                chmod(dir.file("read-only").c_str(), 0755);  // so that the folder can be removed
            }
        }
    }
}

namespace {

// Whether the process has a descriptor open on a path that begins with prefix, once it runs its
// own program: a child not yet past exec holds what it inherited from the test.
bool holdsOpen(pid_t pid, const std::string& prefix) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code unnamed, error;
    if (fs::read_symlink(proc + "/exe", unnamed) == fs::read_symlink("/proc/self/exe", unnamed)) return false;
    for (const auto& entry : fs::directory_iterator(proc + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry.path(), unreadable).string();
        if (!unreadable && target.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

// The threads the process runs.
size_t threadCount(pid_t pid) {
    std::error_code error;
    size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Fills a named pipe that a reader holds open until it takes no more bytes.
void fillPipe(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const std::string page(4096, 'x');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    while (::write(fd, page.data(), 1) > 0) {
    }
    ::close(fd);
}

// Waits until ready() holds or the process has ended; false in the latter case.
template <typename Ready>
bool waitUntil(pid_t pid, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (!ready()) {
        siginfo_t ended{};
        if (waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0 ||
            std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

// /dev/stdout and its other names, on a pipe: the reader gets the WAV file, for every user.
TEST(OutputPaths, StandardOutputAsAPipeUnderEveryName) {
    TempDir source;
    chmod(source.path().c_str(), 0755);
    multiBlockTape().tape.writePlain(source.file("tape.uef"));
    chmod(source.file("tape.uef").c_str(), 0644);
    ASSERT_EQ(cassabel({"play", source.file("tape.uef"), "-o", source.file("reference.wav")}).exitCode, 0);
    const std::string reference = readFile(source.file("reference.wav"));
    for (uid_t user : {uid_t(0), kNobody}) {
        for (const char* name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
            SCOPED_TRACE(std::string(name) + " as " + userName(user));
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(ends[1], 1);
                close(ends[0]);
                if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(126);
                execl(kCassabel.c_str(), kCassabel.c_str(), "play", source.file("tape.uef").c_str(), "-o", name, nullptr);
                _exit(127);
            }
            close(ends[1]);
            std::string received;
            char chunk[65536];
            for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) received.append(chunk, size_t(n));
            close(ends[0]);
            int status = 0;
            ASSERT_TRUE(waitWithinLimit(pid, status));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_TRUE(received == reference) << received.size() << " bytes received";
        }
    }
}

// Interrupted runs, as root and as an unprivileged user, for sound files and CSW files: SIGINT,
// SIGTERM or SIGHUP while the samples are written (or while a FIFO waits for its reader) ends
// the run with 128 + the signal's number, leaves an existing file as it was and creates
// nothing; a FIFO and a device stay what they were. A FIFO's reader has had the sound file up
// to then, and nothing of a CSW file, which is written whole at the end or not at all. Even
// SIGKILL leaves nothing behind.
TEST(OutputPaths, InterruptedRunsLeaveEverythingAsItWas) {
    TempDir source;
    chmod(source.path().c_str(), 0755);
    TapeBuilder longTape;
    longTape.origin();
    for (int i = 0; i < 40; ++i) longTape.carrier(60000);  // 33 minutes: far longer than any wait here
    longTape.writePlain(source.file("long.uef"));
    chmod(source.file("long.uef").c_str(), 0644);

    enum class Moment { WritingFile, WritingDevice, ReaderStalled, ReaderWaiting, WaitingForReader };
    struct Case {
        const char* what;
        std::string out;
        Moment moment;
    };
    struct Format {
        const char* name;
        std::vector<std::string> options;
        std::vector<Case> cases;
        std::string received;  // what a FIFO's reader has had when it was interrupted, from the start
    };
    const std::vector<Case> common = {
        {"an existing file", "old.wav", Moment::WritingFile},
        {"a dangling link", "to-nothing", Moment::WritingFile},
        {"a device", "DEVICE", Moment::WritingDevice},
        {"a FIFO nobody reads", "fifo", Moment::WaitingForReader},
    };
    std::vector<Format> formats = {{"WAV", {}, common, "RIFF"}, {"CSW", {"--format", "csw"}, common, ""}};
    formats[0].cases.push_back({"a FIFO whose reader stops reading", "fifo", Moment::ReaderStalled});
    formats[1].cases.push_back({"a FIFO with a reader", "fifo", Moment::ReaderWaiting});
    for (const Format& format : formats) {
        for (uid_t user : {uid_t(0), kNobody}) {
            for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
                for (const Case& c : format.cases) {
                    SCOPED_TRACE(std::string(format.name) + " to " + c.what + " as " + userName(user) + ", signal " +
                                 std::to_string(signal));
                    TempDir dir;
                    chmod(dir.path().c_str(), 0777);
                    const std::string device = nullDevice(dir);
                    std::ofstream(dir.file("old.wav")) << "old";
                    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
                    fs::create_symlink("new.wav", dir.file("to-nothing"));
                    for (const char* owned : {"old.wav", "fifo"})
                        ASSERT_EQ(lchown(dir.file(owned).c_str(), user, user), 0);
                    const std::string out = c.out == "DEVICE" ? device : dir.file(c.out);
                    const std::vector<std::string> before = tree(dir.path());

                    std::unique_ptr<PipeReader> reader;
                    if (c.moment == Moment::ReaderStalled) reader.reset(new PipeReader(out, 1 << 16));
                    if (c.moment == Moment::ReaderWaiting) reader.reset(new PipeReader(out));
                    std::vector<std::string> args = {kCassabel, "play", source.file("long.uef"), "-o", out};
                    args.insert(args.end(), format.options.begin(), format.options.end());
                    Started run(args, {user, 0, ""});
                    bool ready = false;
                    switch (c.moment) {
                    case Moment::WritingFile:
                        ready = waitUntil(run.pid(), [&] { return holdsOpen(run.pid(), dir.file("")); });
                        break;
                    case Moment::WritingDevice:
                        ready = waitUntil(run.pid(), [&] { return holdsOpen(run.pid(), device); });
                        break;
                    case Moment::ReaderStalled:
                        ready = waitUntil(run.pid(), [&] { return reader->bytes() >= 1 << 16; });
                        break;
                    case Moment::ReaderWaiting:
                        ready = waitUntil(run.pid(), [&] { return holdsOpen(run.pid(), out); });
                        break;
                    case Moment::WaitingForReader:
                        ready = waitUntil(run.pid(), [&] {
                            return run.err().find("waiting for a program to read") != std::string::npos;
                        });
                        break;
                    }
                    EXPECT_TRUE(ready) << "the run ended before the moment came: " << run.err();
                    kill(run.pid(), signal);
                    const RunResult result = run.finish();
                    if (reader) {
                        EXPECT_EQ(reader->stop().substr(0, 4), format.received);
                    }
                    if (signal == SIGKILL) {
                        // Nothing can be cleaned up after SIGKILL: only an unnamed temporary file
                        // leaves nothing, where the file system has them.
                        EXPECT_EQ(result.exitCode, -1);
                        const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
                        if (probe < 0) continue;
                        ::close(probe);
                    } else {
                        EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
                    }
                    EXPECT_EQ(tree(dir.path()), before);
                    EXPECT_EQ(readFile(dir.file("old.wav")), "old");
                }
            }
        }
    }
}

// Every stage before the first sample gives up on SIGINT, SIGTERM and SIGHUP as the render loop
// does: the passes over a tape of many chunks that play nothing (the measuring pass with its
// parity scan, the catalogue, the copy for the loading aids and the measuring of it), and the
// copy of a standard input that never ends. The run ends with 128 + the signal, says nothing, and
// leaves everything as it was: the old file, its folder, the temporary folder.
TEST(Interrupts, EveryStageBeforeTheFirstSampleGivesUp) {
    TempDir source;
    const std::string tape = source.file("many.uef");
    // Between two tones, changes of the base frequency: each pass over them takes a while, and
    // none plays a sample.
    TapeBuilder::writeGzipFileRepeating(tape, TapeBuilder(10).carrier(2000).bytes(),
                                        TapeBuilder(10).frequency(1200).chunkBytes(), 300000,
                                        TapeBuilder(10).carrier(2000).chunkBytes());
    enum class Moment { TapeRead, CopyMade };  // the run holds the tape open; a temporary copy
    struct Case {
        const char* stage;
        std::vector<std::string> args;  // OUT: the old file
        Moment moment;
        bool standardInput = false;  // from a pipe that stays open and sends nothing
    };
    const Case cases[] = {
        {"play: the measuring pass", {"play", tape, "-o", "OUT"}, Moment::TapeRead},
        {"play --only: the measuring pass, the catalogue", {"play", tape, "-o", "OUT", "--only", "1"}, Moment::TapeRead},
        {"play with an aid: its copy, the copy's measuring", {"play", tape, "-o", "OUT", "--carrier-stretch", "2"},
         Moment::CopyMade},
        {"play with aids and --only: the copy, its catalogue",
         {"play", tape, "-o", "OUT", "--carrier-min", "1", "--only", "1"}, Moment::CopyMade},
        {"play -: the copy of standard input", {"play", "-", "-o", "OUT"}, Moment::CopyMade, true},
        {"info", {"info", tape}, Moment::TapeRead},
        {"info --json", {"info", tape, "--json"}, Moment::TapeRead},
        {"info --chunks", {"info", tape, "--chunks"}, Moment::TapeRead},
        {"info with an aid: its copy", {"info", tape, "--parity", "swap"}, Moment::CopyMade},
    };
    for (const Case& c : cases) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.stage) + ", signal " + std::to_string(signal));
            TempDir dir, tmp;
            std::ofstream(dir.file("old.wav")) << "old";
            std::vector<std::string> args = {kCassabel};
            for (const std::string& arg : c.args) args.push_back(arg == "OUT" ? dir.file("old.wav") : arg);
            RunSetting setting;
            setting.environment = {"TMPDIR=" + tmp.path().string()};
            int writer = -1;
            if (c.standardInput) {
                ASSERT_EQ(mkfifo(dir.file("in").c_str(), 0600), 0);
                writer = ::open(dir.file("in").c_str(), O_RDWR | O_CLOEXEC);  // a writer that neither writes nor goes
                setting.input = dir.file("in");
            }
            const std::vector<std::string> before = tree(dir.path());
            Started run(args, {}, setting);
            const std::string held = c.moment == Moment::TapeRead ? tape : tmp.path().string();
            EXPECT_TRUE(waitUntil(run.pid(), [&] { return holdsOpen(run.pid(), held); })) << run.err();
            kill(run.pid(), signal);
            const RunResult result = run.finish();
            if (writer >= 0) ::close(writer);
            EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(tree(dir.path()), before);
            EXPECT_EQ(readFile(dir.file("old.wav")), "old");
            EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary files left behind";
        }
    }
}

// Writes a CSW 2.0 file of Z-RLE pulses at 44100 Hz, first low: pulseBytes (as the format holds
// them) times times over.
void writeCsw(const std::string& path, const std::vector<unsigned char>& pulseBytes, int times) {
    unsigned char header[0x34] = {};
    std::memcpy(header, "Compressed Square Wave\x1a", 23);
    header[0x17] = 2;
    header[0x19] = 0x44, header[0x1A] = 0xAC;  // 44100 Hz
    header[0x21] = 2;                          // Z-RLE
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(header, 1, sizeof header, out);
    z_stream zip{};
    ASSERT_EQ(deflateInit(&zip, Z_BEST_SPEED), Z_OK);
    std::vector<unsigned char> packed(1 << 16);
    for (int round = 0; round <= times; ++round) {
        zip.next_in = const_cast<unsigned char*>(pulseBytes.data());
        zip.avail_in = round < times ? unsigned(pulseBytes.size()) : 0;
        int status = Z_OK;
        do {
            zip.next_out = packed.data();
            zip.avail_out = unsigned(packed.size());
            status = deflate(&zip, round < times ? Z_NO_FLUSH : Z_FINISH);
            std::fwrite(packed.data(), 1, packed.size() - zip.avail_out, out);
        } while (zip.avail_out == 0 || (round == times && status == Z_OK));
    }
    deflateEnd(&zip);
    ASSERT_EQ(std::fclose(out), 0);
}

// The pulse bytes of a CSW 2.0 file that writeCsw's header starts (no extension), inflated.
std::vector<unsigned char> cswPulseBytes(const std::string& path) {
    const std::string file = readFile(path);
    if (file.size() < 0x34) return {};
    std::vector<unsigned char> bytes(64 << 20);
    uLongf size = uLongf(bytes.size());
    if (uncompress(bytes.data(), &size, reinterpret_cast<const Bytef*>(file.data()) + 0x34, uLong(file.size() - 0x34)) != Z_OK)
        return {};
    bytes.resize(size);
    return bytes;
}

// A capture of a recording, and info of one (which transcribes it), give up on SIGINT, SIGTERM
// and SIGHUP as every pass does, and leave nothing: no UEF, no CSW of the pulses, no part of
// either. A capture from standard input that waits for more ends at the signal.
TEST(Interrupts, TranscribingARecordingGivesUp) {
    TempDir source;
    const std::string recording = source.file("long.csw");
    // Some 10 hours of a 2450 Hz tone: 190 million pulses of 9 samples, a few hundred KB.
    writeCsw(recording, std::vector<unsigned char>(1 << 20, 9), 180);
    struct Case {
        const char* what;
        std::vector<std::string> args;  // OUT: a file in the folder
    };
    const Case cases[] = {
        {"capture", {"capture", recording, "-o", "OUT.uef"}},
        {"capture with the pulses", {"capture", recording, "-o", "OUT.uef", "-o", "OUT.csw"}},
        {"info of a recording", {"info", recording}},
    };
    for (const Case& c : cases) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(signal));
            TempDir dir, tmp;
            std::vector<std::string> args = {kCassabel};
            for (const std::string& arg : c.args) args.push_back(arg.rfind("OUT", 0) == 0 ? dir.file(arg) : arg);
            RunSetting setting;
            setting.environment = {"TMPDIR=" + tmp.path().string()};
            Started run(args, {}, setting);
            EXPECT_TRUE(waitUntil(run.pid(), [&] { return holdsOpen(run.pid(), recording); })) << run.err();
            kill(run.pid(), signal);
            const RunResult result = run.finish();
            EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(fs::is_empty(dir.path())) << "something was left behind";
            EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary files left behind";
        }
    }
    // From standard input, a pipe whose writer sends nothing.
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("in").c_str(), 0600), 0);
    const int writer = ::open(dir.file("in").c_str(), O_RDWR | O_CLOEXEC);
    RunSetting setting;
    setting.input = dir.file("in");
    Started run({kCassabel, "capture", "-", "-o", dir.file("out.uef")}, {}, setting);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(run.pid(), SIGINT);
    const RunResult result = run.finish();
    ::close(writer);
    EXPECT_NE(result.exitCode, 0) << "the capture ended at the signal, not as if done";
}

// The pulses a capture keeps of a CSW recording are the recording's own, a pulse of no length
// among them too (two edges in one sample): the levels take turns as they did.
TEST(Capture, PulsesKeptOfARecordingAreItsOwn) {
    TempDir dir;
    std::vector<unsigned char> pulses;
    for (int i = 0; i < 20000; ++i) pulses.push_back(i % 2000 < 1000 ? 9 : 18);  // tones of 2f and f
    const unsigned char none[] = {0, 0, 0, 0, 0};
    pulses.insert(pulses.begin() + 10001, none, none + sizeof none);
    writeCsw(dir.file("in.csw"), pulses, 1);
    const RunResult run = cassabel({"capture", dir.file("in.csw"), "-o", dir.file("out.uef"), "-o", dir.file("out.csw")});
    ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.err;  // no blocks in a plain tone
    EXPECT_TRUE(cswPulseBytes(dir.file("out.csw")) == pulses);
}

// A named pipe (or standard output) whose reader has stopped reading, in every output format: the
// pipe is full, every write waits for the reader, and SIGINT, SIGTERM or SIGHUP still end the run
// with 128 + the signal, without a word, the encoder's last words at Close included.
TEST(Interrupts, EndAPlayIntoAPipeWhoseReaderStoppedInEveryFormat) {
    TempDir source;
    // Five minutes of varied data: more than a pipe holds in every format.
    TapeBuilder tape;
    tape.origin().carrier(3000);
    uint32_t seed = 7;
    for (int i = 0; i < 150; ++i) {
        Bytes block(256);
        for (uint8_t& byte : block) byte = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        tape.data(block).carrier(100);
    }
    tape.writePlain(source.file("data.uef"));
    struct Case {
        const char* format;
        std::vector<std::string> options;
        bool standardOutput = false;  // -o - with standard output on the pipe
    };
    const Case cases[] = {
        {"wav", {}},
        {"flac", {"--format", "flac"}},
        {"ogg", {"--format", "ogg"}},
        {"au", {"--format", "au"}},
        {"raw", {"--format", "raw"}},
        {"csw", {"--format", "csw"}},
        {"raw samples, -o -", {}, true},
    };
    for (const Case& c : cases) {
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.format) + ", signal " + std::to_string(signal));
            TempDir dir;
            const std::string fifo = dir.file("fifo");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            PipeReader reader(fifo, 0);  // holds the pipe, reads nothing
            fillPipe(fifo);               // full before the play writes a byte
            std::vector<std::string> args = {kCassabel, "play", source.file("data.uef"), "-o", c.standardOutput ? "-" : fifo,
                                             "-q"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            RunOptions options;
            if (c.standardOutput) options.out = fifo.c_str();
            Started run(args, options);
            // Once the play has opened its output (its first threads run): every write waits.
            EXPECT_TRUE(waitUntil(run.pid(), [&] { return threadCount(run.pid()) > 1; })) << run.err();
            kill(run.pid(), signal);
            const RunResult result = run.finish();
            EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
            EXPECT_EQ(result.err, "");
        }
    }
}

// A run killed just as its new file takes OUT's place leaves that file whole under a hidden name
// beside OUT, and one killed where the file system has no unnamed files leaves the file it was
// writing. The next run to OUT removes such files, for sound files and CSW files alike, and
// nothing else: not a live run's (which it holds locked), nor folders, links, named pipes,
// another user's files, or files of other names.
TEST(OutputPaths, ARunRemovesWhatKilledRunsLeftBesideOut) {
    TempDir source;
    multiBlockTape().tape.writePlain(source.file("tape.uef"));
    enum class Kind { File, Held, Folder, Link, Fifo, TheirFile };
    struct Leftover {
        const char* name;
        Kind kind;
        const char* removedBy;  // the run to this OUT removes it; nullptr: none does
    };
    const Leftover leftovers[] = {
        {".old.wav.part-4242-0", Kind::File, "old.wav"},  // linked, not yet renamed over old.wav
        {".old.wav.part-Xy12Ab", Kind::File, "old.wav"},  // being written, without unnamed files
        {".new.wav.part-17-1", Kind::File, "new.wav"},    // for an OUT that did not exist
        {".old.wav.part-77-0", Kind::Held, nullptr},      // a live run's
        {".old.wav.part-folder", Kind::Folder, nullptr},
        {".old.wav.part-link", Kind::Link, nullptr},
        {".old.wav.part-fifo", Kind::Fifo, nullptr},
        {".old.wav.part-theirs", Kind::TheirFile, nullptr},
        {".old.wav.partial", Kind::File, nullptr},
        {".other.wav.part-5-0", Kind::File, nullptr},
    };
    for (const char* format : {"wav", "csw"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        std::ofstream(dir.file("old.wav")) << "old";
        std::ofstream(dir.file("target")) << "a file a link leads to";
        std::vector<int> locks;
        for (const Leftover& leftover : leftovers) {
            const std::string path = dir.file(leftover.name);
            switch (leftover.kind) {
            case Kind::File:
            case Kind::Held:
            case Kind::TheirFile: std::ofstream(path) << "left"; break;
            case Kind::Folder: fs::create_directory(path); break;
            case Kind::Link: fs::create_symlink("target", path); break;
            case Kind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
            }
            if (leftover.kind == Kind::TheirFile) {
                ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
            }
            if (leftover.kind == Kind::Held) {
                locks.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
            }
        }
        for (const char* out : {"old.wav", "new.wav"}) {
            SCOPED_TRACE(out);
            std::vector<std::string> expected;
            for (const std::string& entry : tree(dir.path())) {
                bool removed = false;
                for (const Leftover& leftover : leftovers)
                    removed |= leftover.removedBy != nullptr && std::string(leftover.removedBy) == out &&
                               entry.rfind(std::string(leftover.name) + ":", 0) == 0;
                if (!removed) expected.push_back(entry);
            }
            if (std::string(out) == "new.wav") expected.push_back("new.wav: file");
            std::sort(expected.begin(), expected.end());
            const RunResult run = cassabel({"play", source.file("tape.uef"), "-o", dir.file(out), "--format", format});
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(tree(dir.path()), expected);
            EXPECT_GT(readFile(dir.file(out)).size(), 100u) << "the new file is in place";
        }
        for (int fd : locks) ::close(fd);
    }
}

// An interrupt that comes once the new file has taken OUT's place is too late to undo the play:
// the run ends with 0, the new file whole at OUT. One that comes before leaves the old file and
// ends with 128 + the signal. Never the new file with an exit that says it was interrupted.
TEST(OutputPaths, AnInterruptOnceTheFileIsInPlaceIsTooLate) {
    TempDir source;
    multiBlockTape().tape.writePlain(source.file("tape.uef"));
    for (const char* format : {"wav", "csw"}) {
        ASSERT_EQ(cassabel({"play", source.file("tape.uef"), "-o", source.file(format), "--format", format}).exitCode, 0);
        const std::string reference = readFile(source.file(format));
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            for (int attempt = 0; attempt < 4; ++attempt) {
                SCOPED_TRACE(std::string(format) + ", signal " + std::to_string(signal) + ", attempt " +
                             std::to_string(attempt));
                TempDir dir;
                const std::string out = dir.file("old.wav");
                std::ofstream(out) << "old";
                struct stat old {};
                ASSERT_EQ(stat(out.c_str(), &old), 0);
                Started run({kCassabel, "play", source.file("tape.uef"), "-o", out, "--format", format}, {});
                // The moment OUT names another file (the run may have ended by then).
                waitUntil(run.pid(), [&] {
                    struct stat now {};
                    return stat(out.c_str(), &now) == 0 && now.st_ino != old.st_ino;
                });
                kill(run.pid(), signal);
                const RunResult result = run.finish();
                if (result.exitCode == 0) {
                    EXPECT_TRUE(readFile(out) == reference) << "the new file is whole";
                } else {
                    EXPECT_EQ(result.exitCode, 128 + signal) << result.err;
                    EXPECT_EQ(readFile(out), "old") << "interrupted, yet OUT was replaced";
                }
            }
        }
    }
}

// A play that fails after the output was opened (here: no decode thread can be made) leaves
// an existing OUT as it was, and nothing beside it, for a sound file and a CSW file alike.
TEST(PlayToFile, APlayThatFailsAfterOpeningLeavesOutAsItWas) {
    TempDir dir;
    multiBlockTape().tape.writePlain(dir.file("tape.uef"));
    std::ofstream(dir.file("old.wav")) << "old";
    std::ofstream(dir.file("old.csw")) << "old";
    for (const char* out : {"old.wav", "new.wav", "old.csw", "new.csw"}) {
        SCOPED_TRACE(out);
        const std::vector<std::string> before = tree(dir.path());
        RunOptions options;
        options.noThreads = true;
        const RunResult run = cassabel({"play", dir.file("tape.uef"), "-o", dir.file(out)}, options);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find("tape.uef: the plug-in could not play it"), std::string::npos) << run.err;
        EXPECT_EQ(tree(dir.path()), before);
        EXPECT_EQ(readFile(dir.file("old.wav")), "old");
        EXPECT_EQ(readFile(dir.file("old.csw")), "old");
    }
}

// The tape tool under each kind of OUT: a file is replaced whole with its permissions, a link
// is written through and stays, a dangling link makes the file it names; a named pipe, a
// device, a socket or a folder is refused and stays what it was, with nothing created. An
// interrupted run leaves the tape at OUT byte for byte and nothing beside it.
TEST(TapeWriter, ReplacesOnlyAFileAndOnlyWithAWholeTape) {
    TempDir source;
    const std::string program = kExamples + "/demo.bas";
    ASSERT_EQ(runProgram({kMktape, "--basic", program, source.file("reference.uef")}).exitCode, 0);
    const std::string reference = inflated(source.file("reference.uef"));
    const std::string previous = "a tape that must stay as it is";
    struct Case {
        const char* what;
        std::string out;
        int exitCode;
        std::string message;               // in standard error when it fails
        std::string written;               // the file that holds the new tape afterwards ("": none)
        std::vector<std::string> created;  // paths new in the folder afterwards, with their kinds
    };
    const Case cases[] = {
        {"an existing tape", "old.uef", 0, "", "old.uef", {}},
        {"a link to a tape", "to-old", 0, "", "old.uef", {}},
        {"a dangling link", "to-nothing", 0, "", "new.uef", {"new.uef: file"}},
        {"a named pipe", "fifo", 1, "fifo: it is a named pipe, not a file", "", {}},
        {"a device", "DEVICE", 1, ": it is a device, not a file", "", {}},
        {"a link to a device", "to-device", 1, "to-device: it is a device, not a file", "", {}},
        {"a socket", "socket", 1, "socket: it is a socket, not a file", "", {}},
        {"a folder", "folder", 1, "folder: it is a folder, not a file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string device = nullDevice(dir);
        std::ofstream(dir.file("old.uef")) << previous;
        chmod(dir.file("old.uef").c_str(), 0640);
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
        bindSocket(dir.file("socket"));
        fs::create_directory(dir.file("folder"));
        fs::create_symlink("old.uef", dir.file("to-old"));
        fs::create_symlink("new.uef", dir.file("to-nothing"));
        fs::create_symlink(device, dir.file("to-device"));
        const std::vector<std::string> before = tree(dir.path());
        const std::string out = c.out == "DEVICE" ? device : dir.file(c.out);
        const RunResult run = runProgram({kMktape, "--basic", program, out});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        std::vector<std::string> after = before;
        after.insert(after.end(), c.created.begin(), c.created.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(tree(dir.path()), after);
        EXPECT_EQ(pathKind("/dev/null"), "character device 1,3");
        if (!c.written.empty()) {
            EXPECT_TRUE(inflated(dir.file(c.written)) == reference) << "the new tape is in place";
        }
        if (c.written != "old.uef") {
            EXPECT_EQ(readFile(dir.file("old.uef")), previous);
        }
        EXPECT_EQ(fs::status(dir.file("old.uef")).permissions(), fs::perms(0640)) << "permissions kept";
    }

    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        TempDir dir;
        std::ofstream(dir.file("old.uef")) << previous;
        const std::vector<std::string> before = tree(dir.path());
        // Long enough a tape that it is still being written when the signal comes.
        Started run({kMktape, "--basic", program, "--minutes", "100000000", dir.file("old.uef")}, {});
        EXPECT_TRUE(waitUntil(run.pid(), [&] { return holdsOpen(run.pid(), dir.file(".old.uef.part-")); }))
            << "the tape was not being written: " << run.err();
        kill(run.pid(), signal);
        const RunResult result = run.finish();
        EXPECT_EQ(result.exitCode, -1) << "ended by the signal: " << result.err;
        EXPECT_EQ(tree(dir.path()), before);
        EXPECT_EQ(readFile(dir.file("old.uef")), previous);
    }
}

// --- The tape tool's BASIC ---------------------------------------------------------------------

namespace {

// The program on a tape the tool wrote: the data of its cassette blocks, in order.
std::string savedProgram(const std::string& tapePath) {
    const std::string uef = inflated(tapePath);
    const auto byte = [&](size_t at) { return size_t(uint8_t(uef[at])); };
    std::string program;
    for (size_t at = 12; at + 6 <= uef.size();) {
        const size_t id = byte(at) | byte(at + 1) << 8;
        const size_t length = byte(at + 2) | byte(at + 3) << 8 | byte(at + 4) << 16 | byte(at + 5) << 24;
        const std::string block = uef.substr(at + 6, length);
        at += 6 + length;
        if (id != 0x0100) continue;
        const size_t fields = block.find('\0', 1) + 1;  // after the sync byte and the name
        const size_t dataLength = size_t(uint8_t(block[fields + 10])) | size_t(uint8_t(block[fields + 11])) << 8;
        program += block.substr(fields + 19, dataLength);
    }
    return program;
}

// Text with bytes in brackets: "[F1] \"HI\"" is PRINT's token, a space and "HI" in quotes.
std::string withBytes(const std::string& notation) {
    std::string out;
    for (size_t i = 0; i < notation.size(); ++i) {
        if (notation[i] != '[') {
            out += notation[i];
            continue;
        }
        const size_t close = notation.find(']', i);
        std::istringstream hex(notation.substr(i + 1, close - i - 1));
        for (unsigned value; hex >> std::hex >> value;) out += char(value);
        i = close;
    }
    return out;
}

}  // namespace

// Every BBC BASIC II keyword, alone at the start of a statement and inside one, and the rules
// around them (names that begin with a keyword, pseudo-variables, line numbers, the text kept
// as typed), saved by the tool and compared byte for byte with what the machine stores.
TEST(TapeWriter, TokenisesBbcBasicAsTheMachineDoes) {
    struct Keyword {
        const char* text;
        unsigned token;
    };
    const Keyword keywords[] = {
        {"ABS", 0x94},     {"ACS", 0x95},    {"ADVAL", 0x96},    {"AND", 0x80},     {"ASC", 0x97},
        {"ASN", 0x98},     {"ATN", 0x99},    {"AUTO", 0xC6},     {"BGET", 0x9A},    {"BPUT", 0xD5},
        {"CALL", 0xD6},    {"CHAIN", 0xD7},  {"CHR$", 0xBD},     {"CLEAR", 0xD8},   {"CLG", 0xDA},
        {"CLOSE", 0xD9},   {"CLS", 0xDB},    {"COLOUR", 0xFB},   {"COS", 0x9B},     {"COUNT", 0x9C},
        {"DATA", 0xDC},    {"DEF", 0xDD},    {"DEG", 0x9D},      {"DELETE", 0xC7},  {"DIM", 0xDE},
        {"DIV", 0x81},     {"DRAW", 0xDF},   {"ELSE", 0x8B},     {"END", 0xE0},     {"ENDPROC", 0xE1},
        {"ENVELOPE", 0xE2}, {"EOF", 0xC5},   {"EOR", 0x82},      {"ERL", 0x9E},     {"ERR", 0x9F},
        {"ERROR", 0x85},   {"EVAL", 0xA0},   {"EXP", 0xA1},      {"EXT", 0xA2},     {"FALSE", 0xA3},
        {"FN", 0xA4},      {"FOR", 0xE3},    {"GCOL", 0xE6},     {"GET", 0xA5},     {"GET$", 0xBE},
        {"GOSUB", 0xE4},   {"GOTO", 0xE5},   {"HIMEM", 0x93},    {"IF", 0xE7},      {"INKEY", 0xA6},
        {"INKEY$", 0xBF},  {"INPUT", 0xE8},  {"INSTR(", 0xA7},   {"INT", 0xA8},     {"LEFT$(", 0xC0},
        {"LEN", 0xA9},     {"LET", 0xE9},    {"LINE", 0x86},     {"LIST", 0xC9},    {"LN", 0xAA},
        {"LOAD", 0xC8},    {"LOCAL", 0xEA},  {"LOG", 0xAB},      {"LOMEM", 0x92},   {"MID$(", 0xC1},
        {"MOD", 0x83},     {"MODE", 0xEB},   {"MOVE", 0xEC},     {"NEW", 0xCA},     {"NEXT", 0xED},
        {"NOT", 0xAC},     {"OFF", 0x87},    {"OLD", 0xCB},      {"ON", 0xEE},      {"OPENIN", 0x8E},
        {"OPENOUT", 0xAE}, {"OPENUP", 0xAD}, {"OR", 0x84},       {"OSCLI", 0xFF},   {"PAGE", 0x90},
        {"PI", 0xAF},      {"PLOT", 0xF0},   {"POINT(", 0xB0},   {"POS", 0xB1},     {"PRINT", 0xF1},
        {"PROC", 0xF2},    {"PTR", 0x8F},    {"RAD", 0xB2},      {"READ", 0xF3},    {"REM", 0xF4},
        {"RENUMBER", 0xCC}, {"REPEAT", 0xF5}, {"REPORT", 0xF6},  {"RESTORE", 0xF7}, {"RETURN", 0xF8},
        {"RIGHT$(", 0xC2}, {"RND", 0xB3},    {"RUN", 0xF9},      {"SAVE", 0xCD},    {"SGN", 0xB4},
        {"SIN", 0xB5},     {"SOUND", 0xD4},  {"SPC", 0x89},      {"SQR", 0xB6},     {"STEP", 0x88},
        {"STOP", 0xFA},    {"STR$", 0xC3},   {"STRING$(", 0xC4}, {"TAB(", 0x8A},    {"TAN", 0xB7},
        {"THEN", 0x8C},    {"TIME", 0x91},   {"TO", 0xB8},       {"TRACE", 0xFC},   {"TRUE", 0xB9},
        {"UNTIL", 0xFD},   {"USR", 0xBA},    {"VAL", 0xBB},      {"VDU", 0xEF},     {"VPOS", 0xBC},
        {"WIDTH", 0xFE},
    };
    // Assigned to at the start of a statement, these five have a token 0x40 higher.
    const std::vector<std::string> pseudoVariables = {"HIMEM", "LOMEM", "PAGE", "PTR", "TIME"};
    struct Line {
        std::string text;
        std::string bytes;  // in withBytes' notation
    };
    std::vector<Line> lines;
    for (const Keyword& k : keywords) {
        const bool pseudo = std::count(pseudoVariables.begin(), pseudoVariables.end(), k.text) != 0;
        char token[8], start[8];
        std::snprintf(token, sizeof token, "[%02X]", k.token);
        std::snprintf(start, sizeof start, "[%02X]", k.token + (pseudo ? 0x40 : 0));
        lines.push_back({k.text, start});
        lines.push_back({std::string("PRINT ") + k.text, std::string("[F1] ") + token});
    }
    const std::vector<Line> rules = {
        // Names that begin with a keyword: kept whole after a conditional keyword only.
        {"TOTAL%=1", "[B8]TAL%=1"},
        {"ORDER=1", "[84]DER=1"},
        {"ENDIF=1:COUNTER=COUNT", "ENDIF=1:COUNTER=[9C]"},
        {"PIE=PI:TIMER=TIME", "PIE=[AF]:TIMER=[91]"},
        {"printTO=1:X=1E5", "printTO=1:X=1E5"},
        {"FOR I=1TO10STEP2", "[E3] I=1[B8]10[88]2"},
        // Pseudo-variables: assigned to at a statement's start, read inside one.
        {"TIME=0:PAGE=&1900", "[D1]=0:[D0]=&1900"},
        {"PRINT TIME,PAGE,PTR#F,LOMEM,HIMEM", "[F1] [91],[90],[8F]#F,[92],[93]"},
        {"IF X THEN HIMEM=&3000 ELSE LOMEM=&2000", "[E7] X [8C] [D3]=&3000 [8B] [D2]=&2000"},
        {"ON ERROR PTR#F=0", "[EE] [85] [CF]#F=0"},
        // Line numbers.
        {"GOTO 100", "[E5] [8D 44 64 40]"},
        {"ON X GOTO 10,20,30", "[EE] X [E5] [8D 54 4A 40],[8D 54 54 40],[8D 54 5E 40]"},
        {"IF A THEN 200 ELSE 300", "[E7] A [8C] [8D 64 48 40] [8B] [8D 54 6C 41]"},
        {"GOSUB 1000:RESTORE 500:TRACE 0", "[E4] [8D 64 68 43]:[F7] [8D 64 74 41]:[FC] [8D 54 40 40]"},
        {"LIST 10,32767", "[C9] [8D 54 4A 40],[8D 60 7F 7F]"},
        {"GOTO X+10:GOTO 40000:PRINT 10", "[E5] X+10:[E5] 40000:[F1] 10"},
        // Text kept as typed.
        {"REM PRINT GOTO 10:PRINT", "[F4] PRINT GOTO 10:PRINT"},
        {"DATA PRINT,10:GOTO 10", "[DC] PRINT,10:GOTO 10"},
        {"PRINT \"GOTO 10\";TAB(3)", "[F1] \"GOTO 10\";[8A]3)"},
        {"*FX 200", "*FX 200"},
        {"CLS:*CAT", "[DB]:*CAT"},
        {"PRINT 2*PI", "[F1] 2*[AF]"},
        {"PROCPRINT:DEF FNTO(X)=X", "[F2]PRINT:[DD] [A4]TO(X)=X"},
        {"A=&DEF+DEG", "A=&DEF+[9D]"},
        // Abbreviations and keywords that begin with another.
        {"P.\"HI\":E.", "[F1]\"HI\":[E1]"},
        {"A$=INKEY$(0)+GET$:B=INKEY(0)+GET", "A$=[BF](0)+[BE]:B=[A6](0)+[A5]"},
        {"ENDPROC:END", "[E1]:[E0]"},
        {"MODE 7:A=B MOD 3", "[EB] 7:A=B [83] 3"},
    };
    lines.insert(lines.end(), rules.begin(), rules.end());

    TempDir dir;
    std::ofstream source(dir.file("all.bas"));
    std::string expected;
    for (size_t i = 0; i < lines.size(); ++i) {
        const unsigned number = unsigned(i + 1) * 10;
        source << number << ' ' << lines[i].text << '\n';
        const std::string text = " " + withBytes(lines[i].bytes);
        expected += {'\x0D', char(number >> 8), char(number & 0xFF), char(text.size() + 4)};
        expected += text;
    }
    expected += "\x0D\xFF";
    source.close();
    const RunResult run = runProgram({kMktape, "--basic", dir.file("all.bas"), dir.file("all.uef")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string program = savedProgram(dir.file("all.uef"));
    // Line by line, for a readable report.
    for (size_t at = 0, line = 0; at < expected.size() && line < lines.size(); ++line) {
        const size_t length = uint8_t(expected[at + 3]);
        SCOPED_TRACE(lines[line].text);
        EXPECT_EQ(program.substr(at, length), expected.substr(at, length));
        at += length;
    }
    EXPECT_TRUE(program == expected);
}

// A program is entered as if typed in: lines kept in line-number order, a later line replacing
// one of the same number, a number alone deleting its line. A line BASIC would not take is an
// error that names the program's file and its line, and no tape is written.
TEST(TapeWriter, EntersTheProgramAsBasicDoesAndNamesItsFaults) {
    const std::string tooLong = "10 REM " + std::string(249, 'x');  // a space, REM, a space, 249 x: 252 bytes
    struct Case {
        const char* what;
        std::string source;
        std::string saved;  // the program on the tape, in withBytes' notation; "" when refused
        std::string error;  // standard error when refused
    };
    const Case cases[] = {
        {"lines in order", "10 P.\n20 END\n", "[0D 00 0A 06] [F1][0D 00 14 06] [E0][0D FF]", ""},
        {"out of order", "30 END\n10 P.\n20 CLS\n", "[0D 00 0A 06] [F1][0D 00 14 06] [DB][0D 00 1E 06] [E0][0D FF]", ""},
        {"a line replaced", "20 CLS\n10 P.\n20 END\n", "[0D 00 0A 06] [F1][0D 00 14 06] [E0][0D FF]", ""},
        {"a line deleted", "10 P.\n20 CLS\n20\n30 END\n", "[0D 00 0A 06] [F1][0D 00 1E 06] [E0][0D FF]", ""},
        {"blank lines and CR LF", "\r\n10 P.\r\n  \n", "[0D 00 0A 06] [F1][0D FF]", ""},
        {"no line number", "10 P.\n\nPRINT \"HI\"\n", "",
         "cassabel-mktape: prog.bas:3: the line does not start with a line number\n"},
        {"a line number too high", "10 P.\n32768 END\n", "",
         "cassabel-mktape: prog.bas:2: line number 32768 is above 32767\n"},
        {"a line number far too high", "99999999999999999999 END\n", "",
         "cassabel-mktape: prog.bas:1: line number 99999999999999999999 is above 32767\n"},
        {"the longest line", tooLong.substr(0, tooLong.size() - 1) + "\n", "LONG", ""},
        {"a line too long", "5 END\n" + tooLong + "\n", "",
         "cassabel-mktape: prog.bas:2: line 10 is too long: 252 bytes once tokenised, where BASIC takes at most 251\n"},
        // Sources are UTF-8: a pound sign is the machine's (its £ key types 0x60, a name character
        // too); other characters it cannot type are refused; a byte that is no UTF-8 is kept.
        {"a pound sign", "10 PRINT \"\xC2\xA3" "5\":A\xC2\xA3=1\n", "[0D 00 0A 10] [F1] \"`5\":A`=1[0D FF]", ""},
        {"a byte of the machine's own", "10 PRINT \"\x81RED\"\n", "[0D 00 0A 0D] [F1] \"[81]RED\"[0D FF]", ""},
        {"an accent", "10 P.\n20 PRINT \"caf\xC3\xA9\"\n", "",
         "cassabel-mktape: prog.bas:2: the character \xC3\xA9 (U+00E9) is not one the machine can type; only \xC2\xA3 is "
         "taken (as the machine's \xC2\xA3, &60)\n"},
        {"a euro sign", "10 REM \xE2\x82\xAC\n", "",
         "cassabel-mktape: prog.bas:1: the character \xE2\x82\xAC (U+20AC) is not one the machine can type; only \xC2\xA3 "
         "is taken (as the machine's \xC2\xA3, &60)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::ofstream(dir.file("prog.bas"), std::ios::binary) << c.source;
        RunOptions options;
        options.cwd = dir.path().string();
        const RunResult run = runProgram({kMktape, "--basic", "prog.bas", "prog.uef"}, options);
        if (!c.error.empty()) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, c.error);
            EXPECT_FALSE(fs::exists(dir.file("prog.uef")));
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string program = savedProgram(dir.file("prog.uef"));
        if (c.saved == "LONG") {
            EXPECT_EQ(program.substr(0, 4), std::string("\x0D\x00\x0A\xFF", 4));
            continue;
        }
        EXPECT_EQ(program, withBytes(c.saved));
    }
}

// The words after the options: the input comes with --basic or --binary and one tape to write
// follows; a usage error says what the tool expected, and what was probably meant.
TEST(TapeWriter, UsageErrorsSayWhatWasExpected) {
    TempDir dir;
    std::ofstream(dir.file("prog.bas")) << "10 P.\n";
    std::ofstream(dir.file("game.bin")) << "bytes";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"prog.bas", "out.uef"},
         "cassabel-mktape: expected one tape to write (OUT), not 2: prog.bas out.uef; did you mean --basic prog.bas "
         "out.uef?\n"},
        {{"game.bin", "out.uef"},
         "cassabel-mktape: expected one tape to write (OUT), not 2: game.bin out.uef; did you mean --binary game.bin "
         "out.uef?\n"},
        {{"--basic", "prog.bas", "a.uef", "b.uef"},
         "cassabel-mktape: expected one tape to write (OUT), not 2: a.uef b.uef (see --help)\n"},
        {{"a.uef", "b.uef", "c.uef"},
         "cassabel-mktape: expected one tape to write (OUT), not 3: a.uef b.uef c.uef; the input is given as --basic "
         "FILE or --binary FILE (see --help)\n"},
        {{"out.uef"}, "cassabel-mktape: expected the input as --basic FILE or --binary FILE (see --help)\n"},
        {{"--basic", "prog.bas"}, "cassabel-mktape: expected the tape to write (OUT) after the options (see --help)\n"},
        {{}, "cassabel-mktape: expected the tape to write (OUT) after the options (see --help)\n"},
        {{"--basic", "prog.bas", "--nmae", "X", "out.uef"}, "cassabel-mktape: unknown option --nmae (see --help)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {kMktape};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const std::string& arg : c.args) line += " " + arg;
        SCOPED_TRACE(line);
        RunOptions options;
        options.cwd = dir.path().string();
        const RunResult run = runProgram(args, options);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"game.bin", "prog.bas"}));
    }
}

// Addresses are whole hexadecimal numbers of up to 32 bits; anything else is a usage error
// that names the option.
TEST(TapeWriter, ReadsAddressesWholeOrRefusesThem) {
    TempDir dir;
    struct Case {
        const char* option;
        const char* value;
        int exitCode;
        uint32_t address;  // where it is accepted
    };
    const Case cases[] = {
        {"--load", "1900", 0, 0x1900},          {"--load", "&1900", 0, 0x1900},
        {"--exec", "ffff8023", 0, 0xFFFF8023},  {"--exec", "&FFFFFFFF", 0, 0xFFFFFFFF},
        {"--load", "1900zz", 2, 0},             {"--load", "xyz", 2, 0},
        {"--exec", "100000000", 2, 0},          {"--exec", "&", 2, 0},
        {"--load", "", 2, 0},                   {"--load", "-1", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        fs::remove(dir.file("out.uef"));
        const RunResult run = runProgram({kMktape, "--basic", kExamples + "/demo.bas", c.option, c.value, dir.file("out.uef")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (c.exitCode != 0) {
            EXPECT_NE(run.err.find(std::string(c.option) + ": not a hexadecimal address of up to 32 bits"),
                      std::string::npos)
                << run.err;
            EXPECT_FALSE(fs::exists(dir.file("out.uef")));
            continue;
        }
        // The first block's header: sync byte, name, load address, execution address.
        const std::string uef = inflated(dir.file("out.uef"));
        const size_t block = uef.find(std::string("\x2A" "DEMO\0", 6));
        ASSERT_NE(block, std::string::npos);
        const size_t field = block + 6 + (std::string(c.option) == "--load" ? 0 : 4);
        uint32_t address = 0;
        for (int i = 3; i >= 0; --i) address = address << 8 | uint8_t(uef[field + size_t(i)]);
        EXPECT_EQ(address, c.address);
    }
}

// Without --exec, a program runs from BASIC's entry and a file of bytes from where it loads;
// --exec, for each file in turn, overrides either.
TEST(TapeWriter, ExecutionAddressesDefaultToWhereTheFileRuns) {
    TempDir dir;
    std::ofstream(dir.file("prog.bas")) << "10 P.\n";
    std::ofstream(dir.file("code.bin")) << "bytes";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> files;  // name: load, exec
    };
    const Case cases[] = {
        {"a program", {"--basic", "prog.bas"}, {{"PROG", {0xFFFF0E00, 0xFFFF8023}}}},
        {"a program loaded elsewhere", {"--basic", "prog.bas", "--load", "1900"}, {{"PROG", {0x1900, 0xFFFF8023}}}},
        {"bytes", {"--binary", "code.bin"}, {{"CODE", {0xFFFF0E00, 0xFFFF0E00}}}},
        {"bytes loaded elsewhere", {"--binary", "code.bin", "--load", "3000"}, {{"CODE", {0x3000, 0x3000}}}},
        {"bytes with their entry", {"--binary", "code.bin", "--load", "3000", "--exec", "3100"}, {{"CODE", {0x3000, 0x3100}}}},
        {"a loader and bytes", {"--basic", "prog.bas", "--binary", "code.bin", "--load", "E00,5800"},
         {{"PROG", {0xE00, 0xFFFF8023}}, {"CODE", {0x5800, 0x5800}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {kMktape};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("out.uef");
        RunOptions options;
        options.cwd = dir.path().string();
        fs::remove(dir.file("out.uef"));
        const RunResult run = runProgram(args, options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string uef = inflated(dir.file("out.uef"));
        for (const auto& [name, addresses] : c.files) {
            // The first block's header: sync byte, name, load address, execution address.
            const size_t block = uef.find("\x2A" + name + std::string(1, '\0'));
            ASSERT_NE(block, std::string::npos) << name;
            const auto word = [&](size_t at) {
                uint32_t value = 0;
                for (int i = 3; i >= 0; --i) value = value << 8 | uint8_t(uef[at + size_t(i)]);
                return value;
            };
            const size_t fields = block + 2 + name.size();
            EXPECT_EQ(word(fields), addresses.first) << name;
            EXPECT_EQ(word(fields + 4), addresses.second) << name;
        }
    }
}

// --- Nothing the user owns is lost ------------------------------------------------------------

namespace {

// Runs args with standard output a pipe; reads the first `want` bytes it writes (fewer if it
// ends first), closes the pipe, and returns them with the exit status.
struct PipeRun {
    std::string head;
    int exitCode = -1;
    std::string err;
};
PipeRun runIntoPipe(const std::vector<std::string>& args, size_t want, const TempDir& dir) {
    PipeRun result;
    int ends[2];
    if (pipe(ends) != 0) return result;
    const std::string errPath = dir.file("pipe-run.err");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], 1);
        close(ends[0]);
        close(ends[1]);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ends[1]);
    char chunk[4096];
    while (result.head.size() < want) {
        const ssize_t n = read(ends[0], chunk, std::min(sizeof chunk, want - result.head.size()));
        if (n <= 0) break;
        result.head.append(chunk, size_t(n));
    }
    close(ends[0]);
    int status = 0;
    if (!waitWithinLimit(pid, status)) ADD_FAILURE() << args[0] << " did not end within the time limit";
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.err = readFile(errPath);
    return result;
}

// Runs args with standard output a pipe whose reader has already gone.
RunResult runIntoClosedPipe(const std::vector<std::string>& args, const TempDir& dir) {
    RunResult result;
    int ends[2];
    if (pipe(ends) != 0) return result;
    close(ends[0]);
    const std::string errPath = dir.file("closed-pipe.err");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], 1);
        close(ends[1]);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        signal(SIGPIPE, SIG_IGN);  // the write fails with EPIPE, as for a reader that stopped
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ends[1]);
    int status = 0;
    if (!waitWithinLimit(pid, status)) ADD_FAILURE() << args[0] << " did not end within the time limit";
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.err = readFile(errPath);
    return result;
}

uint64_t le64At(const std::string& bytes, size_t at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

// Fourteen one-hour gaps: 2,222,640,000 samples, 4,445,280,000 bytes of 16-bit sound, more
// than a 32-bit size can say.
constexpr uint64_t kFourteenHours = 14ull * 3600 * 44100;
TapeBuilder fourteenHours() {
    TapeBuilder tape(10);
    tape.origin("t");
    for (int i = 0; i < 14; ++i) tape.floatGap(3600.0f);
    return tape;
}

}  // namespace

// OUT that is, after its links, the very file being read is refused before anything is
// written, by both programs: a tape of the run (with or without an extension, through a link,
// in a batch) or the tool's program file.
TEST(OutputIsAnInput, IsRefusedAndTheInputStaysAsItWas) {
    TempDir dir;
    seededTape(1).writePlain(dir.file("frak.uef"));
    seededTape(2).writePlain(dir.file("frak2"));
    seededTape(3).writePlain(dir.file("other.uef"));
    fs::create_symlink("frak.uef", dir.file("link.wav"));
    fs::create_directory(dir.file("wavs"));
    fs::create_symlink("../other.uef", dir.file("wavs/frak.wav"));
    writeZip(dir.file("games.zip"), {{"GAME.UEF", seededTape(4).bytes()}});
    fs::copy_file(kExamples + "/demo.bas", dir.file("h2.bas"));
    fs::create_symlink("h2.bas", dir.file("h2-link.uef"));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;  // in standard error
        std::vector<std::string> kept;  // files that must stay byte for byte
    };
    const std::string tool = "the output ";
    const Case cases[] = {
        {"OUT is the tape", {kCassabel, "play", dir.file("frak.uef"), "--format", "wav", "-o", dir.file("frak.uef")},
         "cassabel: the output " + dir.file("frak.uef") + " is the tape being played: " + dir.file("frak.uef"),
         {"frak.uef"}},
        {"a tape without extension", {kCassabel, "play", dir.file("frak2"), "-o", dir.file("frak2")},
         "is the tape being played: " + dir.file("frak2"), {"frak2"}},
        {"a link to the tape", {kCassabel, "play", dir.file("frak.uef"), "-o", dir.file("link.wav")},
         "cassabel: the output " + dir.file("link.wav") + " is the tape being played: " + dir.file("frak.uef"),
         {"frak.uef"}},
        {"a CSW file over the tape", {kCassabel, "play", dir.file("frak.uef"), "--format", "csw", "-o", dir.file("link.wav")},
         "is the tape being played: " + dir.file("frak.uef"), {"frak.uef"}},
        {"a zip archive", {kCassabel, "play", dir.file("games.zip"), "--format", "wav", "-o", dir.file("games.zip")},
         "is the tape being played: " + dir.file("games.zip"), {"games.zip"}},
        {"another tape of a batch", {kCassabel, "play", dir.file("frak.uef"), dir.file("other.uef"), "-o", dir.file("wavs/")},
         "is the tape being played: " + dir.file("other.uef"), {"frak.uef", "other.uef"}},
        {"the tool's BASIC program", {kMktape, "--basic", dir.file("h2.bas"), dir.file("h2.bas")},
         "cassabel-mktape: the output " + dir.file("h2.bas") + " is the program being saved: " + dir.file("h2.bas"),
         {"h2.bas"}},
        {"the tool's file through a link", {kMktape, "--binary", dir.file("h2.bas"), dir.file("h2-link.uef")},
         "is the file being saved: " + dir.file("h2.bas"), {"h2.bas"}},
    };
    std::map<std::string, std::string> before;
    for (const char* name : {"frak.uef", "frak2", "other.uef", "games.zip", "h2.bas"}) before[name] = readFile(dir.file(name));
    const std::vector<std::string> listed = tree(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult run = runProgram(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        for (const std::string& name : c.kept) EXPECT_TRUE(readFile(dir.file(name)) == before[name]) << name << " changed";
        EXPECT_EQ(tree(dir.path()), listed) << "nothing made or removed";
    }
    // A different file is written as ever.
    EXPECT_EQ(cassabel({"play", dir.file("frak.uef"), "-o", dir.file("frak.wav")}).exitCode, 0);
    EXPECT_EQ(runProgram({kMktape, "--basic", dir.file("h2.bas"), dir.file("h2.uef")}).exitCode, 0);
}

// Sound beyond what a 32-bit size can say: a WAV file becomes RF64 (through libsndfile, or
// with a header of our own through a pipe) with the true sizes in its ds64 chunk; a format that
// cannot hold it is refused before anything is written; info warns. A small WAV stays the
// plain one, byte for byte.
TEST(LargeOutputs, Rf64OrARefusalAndNeverWrappedSizes) {
    TempDir dir;
    fourteenHours().writePlain(dir.file("hours.uef"));
    seededTape(1).writePlain(dir.file("small.uef"));

    // Through a pipe, the header is written before the samples: RF64 with the sizes known.
    const PipeRun piped = runIntoPipe({kCassabel, "play", dir.file("hours.uef"), "-o", "/dev/stdout", "--format", "wav"}, 80, dir);
    ASSERT_EQ(piped.head.size(), 80u) << piped.err;
    EXPECT_EQ(piped.head.substr(0, 4), "RF64");
    EXPECT_EQ(le32(piped.head, 4), 0xFFFFFFFFu);
    EXPECT_EQ(piped.head.substr(8, 8), "WAVEds64");
    EXPECT_EQ(le32(piped.head, 16), 28u);
    EXPECT_EQ(le64At(piped.head, 20), 2 * kFourteenHours + 72) << "RIFF size";
    EXPECT_EQ(le64At(piped.head, 28), 2 * kFourteenHours) << "data size";
    EXPECT_EQ(le64At(piped.head, 36), kFourteenHours) << "sample frames";
    EXPECT_EQ(piped.head.substr(48, 4), "fmt ");
    EXPECT_EQ(piped.head.substr(72, 4), "data");
    EXPECT_EQ(le32(piped.head, 76), 0xFFFFFFFFu);

    // Into a file that seeks, through libsndfile: its header says RF64 from the first bytes.
    // Standard output is the file, cut short by a size limit, so the test writes little.
    RunOptions limited;
    limited.fileSizeLimit = 1 << 20;
    const std::string seekable = dir.file("seekable.wav");
    limited.out = seekable.c_str();
    const RunResult direct = cassabel({"play", dir.file("hours.uef"), "-o", "/dev/stdout", "--format", "wav"}, limited);
    EXPECT_EQ(direct.exitCode, 1) << direct.err;
    EXPECT_EQ(readFile(seekable).substr(0, 4), "RF64");

    // Formats with 32-bit sizes: refused, naming why, before a byte is written (the size limit
    // would show a write).
    for (const char* name : {"hours.aiff", "hours.au"}) {
        SCOPED_TRACE(name);
        RunOptions small;
        small.fileSizeLimit = 1 << 20;
        const RunResult refused = cassabel({"play", dir.file("hours.uef"), "-o", dir.file(name)}, small);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("holds at most 4 GiB"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(dir.file(name)));
    }
    // Resampled through a pipe, the length is not known before the samples: refused.
    const PipeRun resampled =
        runIntoPipe({kCassabel, "play", dir.file("hours.uef"), "--rate", "48000", "-o", "/dev/stdout", "--format", "wav"}, 80, dir);
    EXPECT_EQ(resampled.head, "");
    EXPECT_EQ(resampled.exitCode, 1);
    EXPECT_NE(resampled.err.find("4 GiB"), std::string::npos) << resampled.err;

    // info says so, in the table and in JSON; not for a small tape.
    const RunResult table = cassabel({"info", dir.file("hours.uef")});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("warning: its sound takes 4445280044 bytes as a WAV file"), std::string::npos) << table.out;
    const RunResult json = cassabel({"info", "--json", dir.file("hours.uef")});
    EXPECT_NE(json.out.find("its sound takes 4445280044 bytes as a WAV file"), std::string::npos) << json.out;
    EXPECT_EQ(cassabel({"info", dir.file("small.uef")}).out.find("4 GiB"), std::string::npos);

    // A small WAV: the plain 44-byte header, through a pipe and into a file alike.
    ASSERT_EQ(cassabel({"play", dir.file("small.uef"), "-o", dir.file("small.wav")}).exitCode, 0);
    const std::string small = readFile(dir.file("small.wav"));
    ASSERT_GT(small.size(), 44u);
    EXPECT_EQ(small.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(small, 4), small.size() - 8);
    EXPECT_EQ(small.substr(36, 4), "data");
    EXPECT_EQ(le32(small, 40), small.size() - 44);
    const PipeRun smallPiped = runIntoPipe({kCassabel, "play", dir.file("small.uef"), "-o", "/dev/stdout"}, small.size() + 1, dir);
    EXPECT_EQ(smallPiped.exitCode, 0) << smallPiped.err;
    EXPECT_TRUE(smallPiped.head == small);
}

// Copies of tapes that are not plain files have a limit: a stream is stopped there, and a zip
// member that declares more is refused before a byte is copied.
TEST(AnyInput, CopiesStopAtTheLimitOfATapeImage) {
    TempDir dir, tmp;
    writeZip(dir.file("huge.zip"), {{"HUGE.UEF", Bytes(size_t(257) << 20, 0)}});
    const std::string message = "a tape image of more than 256 MiB";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string input;  // standard input
        rlim_t fileSizeLimit;
    };
    const Case cases[] = {
        {"/dev/zero as the tape", {"play", "/dev/zero", "-o", dir.file("zero.wav")}, "/dev/null", 0},
        {"info of /dev/zero", {"info", "/dev/zero"}, "/dev/null", 0},
        {"play - from /dev/zero", {"play", "-", "-o", dir.file("zero.wav")}, "/dev/zero", 0},
        {"info - from /dev/zero", {"info", "-"}, "/dev/zero", 0},
        {"a zip member of 257 MiB", {"play", dir.file("huge.zip"), "-o", dir.file("zero.wav")}, "/dev/null", 1 << 20},
        {"info of the zip", {"info", dir.file("huge.zip")}, "/dev/null", 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        RunSetting setting;
        setting.input = c.input;
        setting.environment = {"TMPDIR=" + tmp.path().string()};
        const RunResult run = cassabel(c.args, options, setting);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.file("zero.wav")));
        EXPECT_TRUE(listing(tmp.path()).empty());
    }
}

// Standard output that fails: a reader that has gone is quiet with 0, whatever was printed
// before it went (a long catalogue with loading aids, in a table or JSON); a full device names
// its own error.
TEST(ClosedPipe, InfoIsQuietAndAFullDeviceNamesItsError) {
    TempDir dir;
    TapeBuilder many;
    many.origin();
    for (int i = 0; i < 3000; ++i) many.data({uint8_t(i)});
    many.writePlain(dir.file("many.uef"));
    TempDir files;
    const std::string demo = kExamples + "/demo.uef";
    const std::vector<std::vector<std::string>> commands = {
        {"info", dir.file("many.uef")},
        {"info", "--json", dir.file("many.uef")},
        {"info", "--carrier-stretch", "2", dir.file("many.uef")},
        {"info", "--carrier-min", "0.3", "--json", dir.file("many.uef")},
        {"info", "--carrier-stretch", "2", demo},
        {"help", "play"},
    };
    for (const std::vector<std::string>& command : commands) {
        std::string line;
        for (const std::string& word : command) line += word + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> args = command;
        args.insert(args.begin(), kCassabel);
        const RunResult closed = runIntoClosedPipe(args, dir);
        EXPECT_EQ(closed.exitCode, 0);
        EXPECT_EQ(closed.err, "");
        RunOptions full;
        full.out = "/dev/full";
        const RunResult failed = cassabel(command, full);
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_EQ(failed.err, "cassabel: cannot write to standard output: No space left on device\n");
    }
}

// The bytes every output path writes for one tape, pinned by their CRC-32 and length: a
// change to how the outputs gather and write their blocks must not change a byte. The tape
// plays for over a minute, so its sound spans many of the outputs' blocks and ends part way
// into one.
TEST(OutputBytes, EveryPathWritesThePinnedBytes) {
    TempDir dir;
    TapeBuilder tape;
    tape.origin().carrier(3000);
    for (int block = 0; block < 24; ++block) {
        Bytes data;
        for (int i = 0; i < 256; ++i) data.push_back(uint8_t(i * 37 + block * 11 + (i >> 3)));
        tape.data(data).carrier(block % 3 == 0 ? 1200 : 300);
    }
    tape.writePlain(dir.file("tape.uef"));

    struct Case {
        const char* what;
        std::vector<std::string> options;  // after the tape
        const char* out;                   // a file in dir; nullptr: standard output, a pipe
        uint64_t bytes;
        uint32_t crc;
    };
    const Case cases[] = {
        {"WAV file", {}, "tape.wav", 5803270, 0xc9a5c1ba},
        {"WAV through a pipe", {"-o", "/dev/stdout", "--format", "wav"}, nullptr, 5803270, 0xc9a5c1ba},
        {"raw samples through a pipe", {"-o", "-"}, nullptr, 5803226, 0x1ae0052a},
        {"AIFF file", {}, "tape.aiff", 5803280, 0x3ce359bc},
        {"WAV file from a start point", {"--start", "0:17"}, "start.wav", 4303870, 0xef198864},
        {"WAV file, gain and polarity", {"--gain", "-6", "--invert"}, "changed.wav", 5803270, 0x963b7ce1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {kCassabel, "play", dir.file("tape.uef")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string bytes;
        if (c.out != nullptr) {
            args.insert(args.end(), {"-o", dir.file(c.out)});
            const RunResult run = cassabel(std::vector<std::string>(args.begin() + 1, args.end()));
            ASSERT_EQ(run.exitCode, 0) << run.err;
            bytes = readFile(dir.file(c.out));
        } else {
            const PipeRun run = runIntoPipe(args, size_t(64) << 20, dir);
            ASSERT_EQ(run.exitCode, 0) << run.err;
            bytes = run.head;
        }
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
        EXPECT_EQ(bytes.size(), c.bytes);
        EXPECT_EQ(crc, c.crc) << std::hex << crc;
    }
}
