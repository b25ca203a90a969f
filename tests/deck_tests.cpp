// cassabel as a tape deck, end to end through the built binary and module: the catalogue of
// cassette files in `info`, starting part way into a tape, the live deck under a pseudo-terminal
// (played on the paced card, an ALSA plug-in that takes samples at a sound card's rate), and the
// loading aids. The sound is checked by independent measures: minimodem decodes it, and tone
// lengths are read off the waveform's zero crossings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/acorn_cassette.h"
#include "run_program.h"
#include "tape_builder.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kExamples = EXAMPLES_DIR;
constexpr double kRate = 44100.0;

json infoJson(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"info", "--json"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult run = cassabel(all);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    try {
        return json::parse(run.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "info --json is no JSON: " << e.what() << "\n" << run.out;
        return json::object();
    }
}

// --- Tapes of cassette files --------------------------------------------------------------

// Tone lengths: bit periods (1/1200 s) on a UEF 0.9 tape, cycles at 2400 Hz on a 0.10 one.
constexpr unsigned kLead = 1200, kBetween = 300, kTrail = 300, kGap = 600;

Bytes text(const std::string& s, bool terminated = true) {
    Bytes bytes(s.begin(), s.end());
    if (terminated) bytes.push_back(0);
    return bytes;
}

Bytes someBytes(size_t count, unsigned seed) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t((i * 131 + seed * 71 + 13) >> 1);
    return bytes;
}

struct FileOnTape {
    std::string name;
    size_t length;
    unsigned blocksWritten;   // fewer than the data needs: the file is cut short
    int badDataBlock = -1;    // this block's data CRC is wrong
    bool definedFormat = false;  // its blocks go in 0x0104 chunks (8N1)
};

// Writes a cassette file as the machine saves it: a lead tone, then each block behind a tone.
void addFile(TapeBuilder& tape, const FileOnTape& file) {
    const Bytes data = someBytes(file.length, unsigned(file.name[0]));
    const size_t blocks = (file.length + 255) / 256;
    for (size_t number = 0; number < std::min<size_t>(blocks, file.blocksWritten); ++number) {
        tape.carrier(number == 0 ? kLead : kBetween);
        const size_t length = std::min<size_t>(256, file.length - number * 256);
        std::vector<uint8_t> block = acorn::cassetteBlock(file.name, 0x1900, 0x8023, unsigned(number),
                                                          data.data() + number * 256, length, number + 1 == blocks);
        if (int(number) == file.badDataBlock) block[block.size() - 10] ^= 0x40;
        if (file.definedFormat) {
            block.insert(block.begin(), {8, 'N', 1});
            tape.chunk(0x0104, block);
        } else {
            tape.data(block);
        }
    }
    tape.carrier(kTrail);
}

// Four files and the metadata chunks, on a UEF 0.10 tape: ALPHA whole, BRAVO cut short after two
// of its three blocks, CHARLIE with a bad data CRC in block 01, DELTA in a 0x0104 block; a lone
// byte between ALPHA and BRAVO, as protected tapes have.
const FileOnTape kFiles[] = {
    {"ALPHA", 600, 3},
    {"BRAVO", 700, 2},
    {"CHARLIE", 300, 2, 1},
    {"DELTA", 100, 1, -1, true},
};

TapeBuilder catalogueTape() {
    TapeBuilder tape(10, 0);  // UEF 0.10, whose engine plays 0x0104 chunks
    tape.chunk(0x0000, text("cassabel tests"))
        .chunk(0x0009, text("Four files"))
        .chunk(0x0001, text("CHAIN\"\""))
        .chunk(0x0005, {0x02})
        .chunk(0x0130, {0x00, 0x02, 0x01})
        .chunk(0x0131, {0x81, 0x00, 'S', 'i', 'd', 'e', ' ', 'B', 0});
    addFile(tape, kFiles[0]);
    tape.chunk(0x0120, text("after ALPHA")).gap(kGap).carrier(kBetween).data({0xAA});
    for (size_t f = 1; f < std::size(kFiles); ++f) {
        tape.gap(kGap);
        addFile(tape, kFiles[f]);
    }
    return tape;
}

// --- The catalogue ------------------------------------------------------------------------

TEST(Catalogue, ListsTheDemoTapesFileAndMetadata) {
    const json info = infoJson({kExamples + "/demo.uef"});
    ASSERT_EQ(info["files"].size(), 1u);
    const json& file = info["files"][0];
    EXPECT_EQ(file["name"], "DEMO");
    EXPECT_EQ(file["load"], 0xFFFF0E00u);
    EXPECT_EQ(file["exec"], 0xFFFF8023u);
    EXPECT_EQ(file["blocks"], 1);
    EXPECT_EQ(file["length"], 175);  // the tokenised program
    EXPECT_EQ(file["crc_good"], true);
    EXPECT_EQ(file["complete"], true);
    EXPECT_EQ(file["start_sample"], 0);  // its lead tone is the tape's first sound
    // It plays to the end of its block: the lead tone and the data chunk.
    EXPECT_EQ(file["samples"], info["chunks"][1]["samples"].get<long>() + info["chunks"][2]["samples"].get<long>());
    ASSERT_EQ(info["metadata"].size(), 1u);
    EXPECT_EQ(info["metadata"][0]["text"], "cassabel-mktape");
    EXPECT_EQ(info["chunks"][2]["id_hex"], "0x0100");
    EXPECT_EQ(info["blocks"][0]["chunk_id_hex"], "0x0100");

    const RunResult table = cassabel({"info", kExamples + "/demo.uef"});
    ASSERT_EQ(table.exitCode, 0);
    EXPECT_NE(table.out.find("   1  DEMO        FFFF0E00 FFFF8023     175      1  good"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("0x0000  origin           cassabel-mktape"), std::string::npos) << table.out;
}

TEST(Catalogue, MatchesWhatWasWrittenInTableAndJson) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    catalogueTape().writeGzip(tape);
    const json info = infoJson({tape});

    struct Expected {
        const char* name;
        unsigned blocks;
        unsigned length;
        bool complete;
        std::vector<unsigned> badBlocks;
        unsigned chunkId;
    };
    const Expected expected[] = {
        {"ALPHA", 3, 600, true, {}, 0x0100},
        {"BRAVO", 2, 512, false, {}, 0x0100},
        {"CHARLIE", 2, 300, true, {1}, 0x0100},
        {"DELTA", 1, 100, true, {}, 0x0104},
    };
    ASSERT_EQ(info["files"].size(), std::size(expected)) << info["files"].dump(1);
    for (size_t f = 0; f < std::size(expected); ++f) {
        const Expected& e = expected[f];
        const json& file = info["files"][f];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(file["number"], f + 1);
        EXPECT_EQ(file["name"], e.name);
        EXPECT_EQ(file["load"], 0x1900);
        EXPECT_EQ(file["exec"], 0x8023);
        EXPECT_EQ(file["blocks"], e.blocks);
        EXPECT_EQ(file["length"], e.length);
        EXPECT_EQ(file["complete"], e.complete);
        EXPECT_EQ(file["crc_good"], e.badBlocks.empty());
        EXPECT_EQ(file["bad_blocks"].get<std::vector<unsigned>>(), e.badBlocks);
        // Each block's number, its file, where its lead tone starts: at the tone chunk right
        // before its data chunk, as the chunk table times them.
        unsigned number = 0;
        for (const json& block : info["blocks"]) {
            if (block["file"] != f + 1) continue;
            EXPECT_EQ(block["number"], number++);
            EXPECT_EQ(block["chunk_id"], e.chunkId);
            const json& tone = info["chunks"][block["chunk"].get<size_t>() - 1];
            EXPECT_EQ(tone["id_hex"], "0x0110");
            uint64_t toneStart = 0;
            for (size_t c = 0; c < tone["index"].get<size_t>(); ++c) toneStart += info["chunks"][c]["samples"].get<uint64_t>();
            EXPECT_EQ(block["lead_sample"], toneStart);
            if (number == 1) {
                EXPECT_EQ(file["start_sample"], toneStart);
            }
        }
        EXPECT_EQ(number, e.blocks);
    }
    EXPECT_EQ(info["files"][1]["incomplete"], "no last block");

    // The lone byte belongs to no file and is shown as such.
    std::vector<json> loose;
    for (const json& block : info["blocks"])
        if (block["file"].is_null()) loose.push_back(block);
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(loose[0]["cfs"], false);
    EXPECT_EQ(loose[0]["chunk_id_hex"], "0x0100");
    EXPECT_EQ(loose[0]["bytes"], 1);

    struct Meta {
        const char* idHex;
        const char* text;
    };
    const Meta metadata[] = {{"0x0000", "cassabel tests"}, {"0x0009", "Four files"},
                             {"0x0001", "CHAIN\"\""},      {"0x0005", "BBC Model B"},
                             {"0x0130", "2 tape(s) in the set, 1 channel(s), vocabulary 0"},
                             {"0x0131", "tape 1 side B, channel 0: Side B"},
                             {"0x0120", "after ALPHA"}};
    ASSERT_EQ(info["metadata"].size(), std::size(metadata));
    for (size_t m = 0; m < std::size(metadata); ++m) {
        EXPECT_EQ(info["metadata"][m]["id_hex"], metadata[m].idHex);
        EXPECT_EQ(info["metadata"][m]["text"], metadata[m].text);
    }

    // The table says the same.
    const RunResult table = cassabel({"info", tape});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    for (const char* line : {"   1  ALPHA       00001900 00008023     600      3  good",
                             "   2  BRAVO       00001900 00008023     512      2  good",
                             "   3  CHARLIE     00001900 00008023     300      2  bad ",
                             "CHARLIE: bad CRCs in block 01",
                             "   4  DELTA       00001900 00008023     100      1  good",
                             "BRAVO: incomplete, no last block", "data that belongs to no file:",
                             "1 byte, no cassette block", "0x0005  target machine   BBC Model B",
                             "0x0131  tape side        tape 1 side B, channel 0: Side B"})
        EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;

    // Where the catalogue says a file starts, the machine hears that file's first block.
    for (const char* file : {"ALPHA", "2", "charlie"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(cassabel({"play", tape, "--file", file, "-o", dir.file("from.wav")}).exitCode, 0);
        const std::string heard = decode(dir.file("from.wav"));
        const std::string name = file == std::string("2") ? "BRAVO" : file == std::string("charlie") ? "CHARLIE" : "ALPHA";
        EXPECT_EQ(heard.substr(0, name.size() + 2), "*" + name + std::string(1, '\0'));
    }
}

// Metadata texts hold whatever bytes a tape's maker put there. info shows them as UTF-8 (other
// bytes as Latin-1), its JSON always parses, and no control character reaches the terminal.
TEST(Catalogue, ShowsAnyBytesOfMetadataSafely) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"Latin-1 copyright sign", "\xA9 1984 Acornsoft", "\xC2\xA9 1984 Acornsoft"},
        {"UTF-8 kept", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"terminal escape", "\x1B[2J\x1B]0;x\x07title", " [2J ]0;x title"},
        {"C1 control sequence introducer", "a\x9B" "31mb", "a 31mb"},
        {"C1 control written as UTF-8", "a\xC2\x9B" "b", "a b"},
        {"cut-off and malformed sequences", "\xE2\x82 \xF8\x88\x80\x80 \xC0\xAF",
         "\xC3\xA2  \xC3\xB8    \xC3\x80\xC2\xAF"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tape = dir.file("meta.uef");
        TapeBuilder().chunk(0x0009, text(c.bytes)).carrier(kLead).data({1, 2, 3}).writePlain(tape);
        const json info = infoJson({tape});
        ASSERT_EQ(info["metadata"].size(), 1u);
        EXPECT_EQ(info["metadata"][0]["text"], c.shown);

        const RunResult table = cassabel({"info", tape});
        ASSERT_EQ(table.exitCode, 0) << table.err;
        EXPECT_NE(table.out.find("short title      " + c.shown), std::string::npos) << table.out;
        for (unsigned char byte : table.out) EXPECT_TRUE(byte >= 0x20 || byte == '\n') << int(byte);
        EXPECT_EQ(table.out.find("\xC2\x9B"), std::string::npos);
    }
}

// --- Starting part way ---------------------------------------------------------------------

// Plays of tape with each case's options are refused with its message (exit 2), writing no out.
struct BadPlay {
    std::vector<std::string> args;
    const char* message;
};
void expectPlayRefused(const std::string& tape, const std::string& out, const std::vector<BadPlay>& cases) {
    for (const BadPlay& c : cases) {
        std::vector<std::string> args = {"play", tape, "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult run = cassabel(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_FALSE(std::ifstream(out).good());
    }
}

// Whatever the point, the samples are the tail of a full play from the catalogue's sample.
TEST(StartAnywhere, GivesTheTailOfAFullPlay) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    catalogueTape().writePlain(tape);
    const RunResult full = cassabel({"play", tape, "-o", "-"});
    ASSERT_EQ(full.exitCode, 0) << full.err;
    const json info = infoJson({tape});
    const json& alphaBlock1 = info["blocks"][1];
    ASSERT_EQ(alphaBlock1["name"], "ALPHA");
    const uint64_t inside = alphaBlock1["start_sample"].get<uint64_t>() + 5003;  // within its data
    char insideText[32];
    // A time within that sample (its middle): --start takes the sample a time falls in.
    std::snprintf(insideText, sizeof insideText, "%.7f", (double(inside) + 0.5) / kRate);

    struct Case {
        std::vector<std::string> args;
        uint64_t sample;
    };
    const Case cases[] = {
        {{"--start", "3"}, 3 * 44100},
        {{"--start", "0:04.5"}, uint64_t(4.5 * 44100)},
        {{"--start", "0:00:05"}, 5 * 44100},
        {{"--start", insideText}, inside},
        {{"--file", "BRAVO"}, info["files"][1]["start_sample"]},
        {{"--file", "3"}, info["files"][2]["start_sample"]},
        {{"--file", "ALPHA", "--block", "02"}, info["blocks"][2]["lead_sample"]},
        {{"--file", "alpha", "--block", "0"}, info["files"][0]["start_sample"]},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"play", tape, "-o", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult run = cassabel(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_LT(2 * c.sample, full.out.size());
        EXPECT_EQ(run.out.size(), full.out.size() - 2 * c.sample);
        EXPECT_TRUE(run.out == full.out.substr(2 * c.sample)) << "samples differ";
    }
    // With a loading aid the catalogue times the rewritten tape, chunk numbers staying the tape's.
    const RunResult stretched = cassabel({"play", tape, "-o", "-", "--carrier-stretch", "3"});
    const json aided = infoJson({tape, "--carrier-stretch", "3"});
    ASSERT_EQ(aided["blocks"].size(), info["blocks"].size());
    for (size_t b = 0; b < info["blocks"].size(); ++b) EXPECT_EQ(aided["blocks"][b]["chunk"], info["blocks"][b]["chunk"]);
    const uint64_t charlie = aided["files"][2]["start_sample"];
    EXPECT_GT(charlie, info["files"][2]["start_sample"].get<uint64_t>());
    const RunResult fromCharlie = cassabel({"play", tape, "-o", "-", "--carrier-stretch", "3", "--file", "CHARLIE"});
    ASSERT_EQ(fromCharlie.exitCode, 0) << fromCharlie.err;
    EXPECT_TRUE(fromCharlie.out == stretched.out.substr(2 * charlie));

    // A sound file from a point holds those samples too.
    ASSERT_EQ(cassabel({"play", tape, "--file", "CHARLIE", "-o", dir.file("charlie.raw"), "-v"}).exitCode, 0);
    EXPECT_TRUE(readFile(dir.file("charlie.raw")).size() > 0);

    const std::vector<BadPlay> bad = {
        {{"--start", "1:75"}, "is not a time"},
        {{"--start", "soon"}, "is not a time"},
        {{"--start", "59:00"}, "is past the end of the tape"},
        {{"--file", "ECHO"}, "no file ECHO on the tape (its files: ALPHA, BRAVO, CHARLIE, DELTA)"},
        {{"--file", "BRAVO", "--block", "2"}, "file BRAVO has no block 2"},
        {{"--block", "1"}, "--block goes with --file or --only"},
        {{"--file", "BRAVO", "--start", "3"}, "excludes"},
    };
    expectPlayRefused(tape, dir.file("bad.wav"), bad);
}

// --only plays one file alone: exactly the samples of a full play in the catalogue's range for
// it (from its first block's carrier tone to the end of its last block, what "plays" says),
// whether named or numbered, into a pipe or a sound file; -v says what was played.
TEST(StartAnywhere, OnlyPlaysTheCataloguesRangeOfAFile) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    catalogueTape().writeGzip(tape);
    const RunResult full = cassabel({"play", tape, "-o", "-"});
    ASSERT_EQ(full.exitCode, 0) << full.err;
    const json info = infoJson({tape});
    ASSERT_EQ(info["files"].size(), 4u);
    struct Case {
        std::vector<std::string> args;
        size_t file;
        uint64_t from;  // where the play starts, when not at the file's start
    };
    const Case cases[] = {
        {{"--only", "ALPHA"}, 0, 0},
        {{"--only", "bravo"}, 1, 0},
        {{"--only", "3"}, 2, 0},
        {{"--only", "DELTA"}, 3, 0},
        {{"--only", "CHARLIE", "--carrier-stretch", "1"}, 2, 0},
        // From a block of the file, or a time within it, to the file's end.
        {{"--only", "ALPHA", "--block", "01"}, 0, info["blocks"][1]["lead_sample"]},
        {{"--only", "BRAVO", "--start", "0:10.5"}, 1, uint64_t(10.5 * kRate)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
        const uint64_t fileStart = info["files"][c.file]["start_sample"];
        const uint64_t end = fileStart + info["files"][c.file]["samples"].get<uint64_t>();
        const uint64_t start = c.from == 0 ? fileStart : c.from;
        ASSERT_GT(end, start);
        ASSERT_LE(2 * end, full.out.size());
        std::vector<std::string> args = {"play", tape, "-o", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = cassabel(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out.size(), 2 * (end - start));
        EXPECT_TRUE(run.out == full.out.substr(2 * start, 2 * (end - start))) << "samples differ";
    }
    // Into a sound file, with -v.
    const uint64_t start = info["files"][1]["start_sample"], samples = info["files"][1]["samples"];
    const RunResult wav = cassabel({"play", tape, "--only", "BRAVO", "-o", dir.file("bravo.wav"), "-v"});
    ASSERT_EQ(wav.exitCode, 0) << wav.err;
    const std::string bytes = readFile(dir.file("bravo.wav"));
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_TRUE(bytes.substr(44) == full.out.substr(2 * start, 2 * samples)) << "the WAV file's samples differ";
    EXPECT_NE(wav.err.find(std::to_string(samples) + " samples at 44100 Hz, 16-bit mono, file BRAVO only ("),
              std::string::npos)
        << wav.err;

    const std::vector<BadPlay> bad = {
        {{"--only", "ECHO"}, "four.uef: no file ECHO on the tape (its files: ALPHA, BRAVO, CHARLIE, DELTA)"},
        {{"--only", "5"}, "no file 5 on the tape"},
        {{"--only", "BRAVO", "--file", "ALPHA"}, "excludes"},
        {{"--only", "BRAVO", "--start", "3"}, "--start 3 is not within file BRAVO, which plays from 0:0"},
        {{"--only", "BRAVO", "--block", "05"}, "file BRAVO has no block 05: its blocks are 00 to 01, numbered in hex"},
        {{"--only", "BRAVO", "--block", "01", "--start", "10"}, "excludes"},
    };
    expectPlayRefused(tape, dir.file("bad.wav"), bad);
}

// --- Live play under a pseudo-terminal ----------------------------------------------------

// A sound card for the play: the paced card (tests/paced_card.cpp), an ALSA plug-in that takes
// samples at a card's pace into a regular file and never makes a write wait. It is named in an
// .asoundrc in the test's folder, which becomes the home of the programs the test starts.
class PacedCard {
public:
    explicit PacedCard(const TempDir& dir) : path_(dir.file("card.raw")) {
        std::ofstream(dir.file(".asoundrc"))
            << "pcm_type.paced_card { lib \"" PACED_CARD_PATH "\" }\n"
            << "pcm.paced { @args [ FILE ] @args.FILE { type string } type paced_card file $FILE }\n";
        setenv("HOME", dir.file("").c_str(), 1);
    }
    std::string device() const { return "paced:'" + path_ + "'"; }
    // What the card has been given, every play one after another.
    uint64_t bytes() const {
        struct stat info {};
        return ::stat(path_.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
    }
    std::string stream() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

// cassabel play (or another command) on a pseudo-terminal of its own (standard input, output
// and error; standard input from the file input instead, when given), with what it draws
// collected; the terminal's settings can be read before and after.
class TerminalPlay {
public:
    TerminalPlay(const std::vector<std::string>& args, int columns, const std::string& input = "",
                 const std::string& command = "play") {
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = uint16_t(columns);
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty failed");
        tcgetattr(slave_, &before_);
        pid_ = fork();
        if (pid_ == 0) {
            const struct rlimit noCore {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);  // plays ended by a crash signal leave no core behind
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, 0), dup2(slave_, 1), dup2(slave_, 2);
            if (!input.empty()) dup2(::open(input.c_str(), O_RDONLY), 0);
            ::close(master_);
            std::vector<std::string> all = {kCassabel, command};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (const std::string& arg : all) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                pollfd ready{master_, POLLIN, 0};
                if (poll(&ready, 1, 50) < 0 || done_) break;
                if (ready.revents == 0) continue;
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard<std::mutex> guard(lock_);
                screen_.append(buffer, size_t(n));
            }
        });
    }
    ~TerminalPlay() {
        if (pid_ > 0 && exitCode_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        done_ = true;
        reader_.join();
        ::close(master_);
        ::close(slave_);
    }

    void signal(int number) { kill(pid_, number); }
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
    void resize(int columns) {
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = uint16_t(columns);
        ioctl(master_, TIOCSWINSZ, &size);
    }
    std::string screen() {
        std::lock_guard<std::mutex> guard(lock_);
        return screen_;
    }
    // The status line drawn last.
    std::string lastLine() {
        const std::string all = screen();
        const size_t end = all.rfind("\033[K");
        if (end == std::string::npos) return "";
        const size_t start = all.rfind('\r', end);
        return start == std::string::npos ? "" : all.substr(start + 1, end - start - 1);
    }
    // Waits up to limit for the last line to hold text.
    bool waitForLine(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (lastLine().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The exit code, once it has ended within limit; -1 otherwise.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(10ms);
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        std::this_thread::sleep_for(100ms);  // the last output on its way
        return exitCode_;
    }
    // The signal that ended the play (after wait), 0 when it exited.
    int endingSignal() const { return signal_; }
    bool settingsUnchanged() {
        struct termios after {};
        tcgetattr(slave_, &after);
        return after.c_iflag == before_.c_iflag && after.c_oflag == before_.c_oflag &&
               after.c_cflag == before_.c_cflag && after.c_lflag == before_.c_lflag &&
               std::memcmp(after.c_cc, before_.c_cc, sizeof after.c_cc) == 0;
    }
    bool echoes() {
        struct termios now {};
        tcgetattr(slave_, &now);
        return (now.c_lflag & ECHO) != 0;
    }

private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    int exitCode_ = -2;
    int signal_ = 0;
    struct termios before_ {};
    std::thread reader_;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::string screen_;
};

// Status lines drawn in text (between carriage returns, ended by erase-to-end-of-line).
std::vector<std::string> statusLines(const std::string& screen) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = screen.find("\033[K", at)) != std::string::npos; at = end + 3) {
        const size_t start = screen.rfind('\r', end);
        if (start != std::string::npos && start >= at) lines.push_back(screen.substr(start + 1, end - start - 1));
    }
    return lines;
}

// Bytes the sink takes over the next interval.
uint64_t growthOver(const PacedCard& sink, std::chrono::milliseconds interval) {
    const uint64_t before = sink.bytes();
    std::this_thread::sleep_for(interval);
    return sink.bytes() - before;
}

// Waits until the device has taken at least seconds more of sound; false on timeout.
bool waitForGrowth(const PacedCard& sink, double seconds, std::chrono::milliseconds timeout) {
    const uint64_t until = sink.bytes() + uint64_t(seconds * kRate) * 2;
    for (const auto end = std::chrono::steady_clock::now() + timeout; sink.bytes() < until;) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> terminalLines(const std::string& screen);

// The stop line of a live play, unfolded: what it says, and the command it gives on the line
// after it.
struct StopLine {
    std::string said, command;
};
StopLine stopLine(const std::string& screen) {
    const std::vector<std::string> lines = terminalLines(screen);
    StopLine stop;
    size_t command = 0;
    while (command < lines.size() && lines[command].rfind("  cassabel play ", 0) != 0) ++command;
    if (command == lines.size()) return stop;
    stop.command = lines[command].substr(2);
    // The message before it, folded into lines whose continuations are indented; the status
    // line drawn last shares its first line, which starts after the status line is erased.
    size_t first = command;
    while (first > 0 && lines[first - 1].rfind("  ", 0) == 0) --first;
    if (first == 0) return stop;
    --first;
    const size_t erased = lines[first].rfind("\033[K");
    stop.said = lines[first].substr(erased == std::string::npos ? 0 : erased + 3);
    for (size_t i = first + 1; i < command; ++i) stop.said += " " + lines[i].substr(2);
    return stop;
}

// The words a shell makes of a command line.
std::vector<std::string> shellWords(const std::string& command) {
    const RunResult run = runProgram({"/bin/sh", "-c", "cassabel() { for a; do printf '%s\\n' \"$a\"; done; }; " + command});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> words;
    std::istringstream lines(run.out);
    for (std::string word; std::getline(lines, word);) words.push_back(word);
    return words;
}

TEST(LiveDeck, DrawsPausesMovesAndQuitsOnATerminal) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    catalogueTape().writePlain(tape);
    const RunResult fullRun = cassabel({"play", tape, "-o", "-"});
    ASSERT_EQ(fullRun.exitCode, 0);
    const json info = infoJson({tape});
    PacedCard sink(dir);
    constexpr int kColumns = 70, kNarrow = 44;
    TerminalPlay play({tape, "--device", sink.device()}, kColumns);

    ASSERT_TRUE(play.waitForLine("ALPHA", 30s)) << play.screen();
    EXPECT_FALSE(play.echoes()) << "keys are echoed";

    play.type(" ");
    ASSERT_TRUE(play.waitForLine("paused", 30s)) << play.lastLine();
    const size_t pausedFrom = play.screen().size();
    EXPECT_EQ(growthOver(sink, 1000ms), 0u) << "the device is still fed while paused";
    // Nothing is heard while paused: the level meter is empty.
    for (const std::string& line : statusLines(play.screen().substr(pausedFrom))) {
        EXPECT_EQ(line.find('|'), std::string::npos) << line;
    }
    play.type(" ");
    // Two seconds more of the play from the start, checked below, before the first move.
    EXPECT_TRUE(waitForGrowth(sink, 2, 30s)) << "playing again";
    EXPECT_NE(play.lastLine().find("ALPHA"), std::string::npos) << play.lastLine();

    play.type("\033[C");  // right: the next file
    ASSERT_TRUE(play.waitForLine("BRAVO", 30s)) << play.lastLine();
    play.resize(kNarrow);
    std::this_thread::sleep_for(800ms);
    const size_t narrowFrom = play.screen().size();
    std::this_thread::sleep_for(800ms);
    play.type("\033[D");  // left: back to ALPHA
    EXPECT_TRUE(play.waitForLine("ALPHA", 30s)) << play.lastLine();
    play.type("\033[C");
    EXPECT_TRUE(play.waitForLine("BRAVO", 30s)) << play.lastLine();
    play.type("r");  // BRAVO again from its start
    // Long enough for the device to take what was queued before the key and over a second of
    // the new play (checked below), however busy the machine is.
    EXPECT_TRUE(waitForGrowth(sink, 2.5, 30s));
    EXPECT_NE(play.lastLine().find("BRAVO"), std::string::npos) << play.lastLine();
    play.type("q");
    EXPECT_EQ(play.wait(30s), 0);
    const std::string screen = play.screen();
    const StopLine stop = stopLine(screen);
    EXPECT_NE(stop.said.find("stopped at "), std::string::npos) << screen;
    EXPECT_NE(stop.said.find(", BRAVO block 00; to go on from the start of the block being played:"), std::string::npos)
        << screen;
    EXPECT_EQ(shellWords(stop.command), std::vector<std::string>({"play", tape, "--device", sink.device(), "--file", "BRAVO"}))
        << stop.command;
    EXPECT_TRUE(play.settingsUnchanged()) << "the terminal is not as it was";

    // Every line fits the width in force when it was drawn.
    size_t checked = 0;
    for (const std::string& line : statusLines(screen.substr(0, narrowFrom))) EXPECT_LT(line.size(), size_t(kColumns)) << line;
    for (const std::string& line : statusLines(screen.substr(narrowFrom))) {
        EXPECT_LT(line.size(), size_t(kNarrow)) << line;
        ++checked;
    }
    EXPECT_GT(checked, 0u);

    // The device got the tape from its start, then after each move the tape from the file's
    // start. The last move was r in BRAVO: the stream ends with the tape from BRAVO's start.
    const std::string stream = sink.stream();
    size_t common = 0;
    while (common < stream.size() && stream[common] == fullRun.out[common]) ++common;
    EXPECT_GT(common, 4 * 44100u) << "the play from the tape's start";
    const uint64_t bravo = info["files"][1]["start_sample"];
    const std::string fromBravo = fullRun.out.substr(2 * bravo);
    // The longest tail of the stream that a play from BRAVO's start begins with.
    size_t tail = std::min(stream.size(), fromBravo.size()) & ~size_t(1);
    while (tail > 0 && stream.compare(stream.size() - tail, tail, fromBravo, 0, tail) != 0) tail -= 2;
    const bool found = tail >= 44100;
    EXPECT_TRUE(found) << "the play from BRAVO's start differs from the full play's samples";
}

// Every arrow counts, as on a CD player: several presses in one read of the terminal, or in
// quick succession while the deck is still moving to the last one, each move a file on.
TEST(LiveDeck, EveryArrowPressedCountsHoweverFast) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    catalogueTape().writePlain(tape);
    PacedCard sink(dir);
    const std::string right = "\033[C", left = "\033[D";
    struct Step {
        const char* what;
        std::vector<std::string> writes;  // each in one write, 100 ms apart
        const char* lands;                // the file the deck is at afterwards
    };
    const Step steps[] = {
        {"three rights in one write", {right + right + right}, "DELTA"},
        {"two lefts in one write", {left + left}, "BRAVO"},
        {"right, space and right in one write", {right + " " + right}, "paused, DELTA"},
        {"space goes on", {" "}, "DELTA"},
        {"six lefts in one write stop at the first file", {left + left + left + left + left + left}, "ALPHA"},
        {"rights 100 ms apart", {right, right, right}, "DELTA"},
        {"lefts 100 ms apart", {left, left}, "BRAVO"},
    };
    TerminalPlay play({tape, "--device", sink.device()}, 100);
    ASSERT_TRUE(play.waitForLine("ALPHA", 30s)) << play.screen();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (size_t i = 0; i < step.writes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            play.type(step.writes[i]);
        }
        EXPECT_TRUE(play.waitForLine(std::string("  ") + step.lands + " block", 30s)) << play.lastLine();
        // Settled there: no move is still to come.
        std::this_thread::sleep_for(700ms);
        EXPECT_NE(play.lastLine().find(std::string("  ") + step.lands + " block"), std::string::npos) << play.lastLine();
    }
    // A move and q in one write: the play quits where it is, in BRAVO.
    play.type(right + "q");
    EXPECT_EQ(play.wait(30s), 0);
    EXPECT_NE(stopLine(play.screen()).said.find(", BRAVO block 0"), std::string::npos) << play.screen();
    EXPECT_TRUE(play.settingsUnchanged()) << "the terminal is not as it was";
}

// Where a live play stops, the stop line gives a command for a shell that goes on from the
// carrier tone of the block being played, with the options that were in force: pasted back (as
// a conversion here) it gives exactly a full play's samples from there.
TEST(LiveDeck, StopLineGivesTheCommandThatGoesOnFromTheBlock) {
    TempDir dir;
    const std::string tape = dir.file("it's a $tape.uef");
    catalogueTape().writePlain(tape);
    const std::vector<std::string> inForce = {"--gain=-6", "--wave", "square", "--carrier-min", "0.5"};
    std::vector<std::string> fullArgs = {"play", tape, "-o", "-"};
    fullArgs.insert(fullArgs.end(), inForce.begin(), inForce.end());
    const RunResult full = cassabel(fullArgs);
    ASSERT_EQ(full.exitCode, 0) << full.err;
    const json info = infoJson({tape, "--carrier-min", "0.5"});
    PacedCard sink(dir);
    struct Case {
        const char* what;
        std::vector<std::string> args;  // besides the options in force
        const char* file;               // the file the play is stopped in, in its block 01
    };
    const Case cases[] = {
        {"the whole tape", {}, "ALPHA"},
        {"one file alone", {"--only", "charlie"}, "CHARLIE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {tape, "--device", sink.device()};
        args.insert(args.end(), {"--carrier-min", "0.5", "--gain", "-6", "--wave", "square"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        constexpr int kColumns = 60;
        TerminalPlay play(args, kColumns);
        ASSERT_TRUE(play.waitForLine(std::string(c.file) + " block 01", 30s)) << play.screen();
        play.type("q");
        ASSERT_EQ(play.wait(30s), 0) << play.screen();
        const std::string screen = play.screen();
        const StopLine stop = stopLine(screen);
        // The message folds at spaces to the terminal's width; the command stays one line.
        const size_t message = screen.rfind("\033[K", screen.find("stopped at"));
        ASSERT_NE(message, std::string::npos);
        for (const std::string& line : terminalLines(screen.substr(message + 3))) {
            if (line.rfind("  cassabel play ", 0) == 0) continue;
            EXPECT_LE(line.size(), size_t(kColumns)) << line;
        }
        // The block it stopped in, as the stop line names it.
        const std::string named = std::string(", ") + c.file + " block 0";
        const size_t at = stop.said.find(named);
        ASSERT_NE(at, std::string::npos) << stop.said;
        const std::string block = stop.said.substr(at + named.size() - 1, 2);
        EXPECT_NE(stop.said.find("; to go on from the start of the block being played:"), std::string::npos) << stop.said;

        std::vector<std::string> expected = {"play", tape, "--device", sink.device()};
        expected.insert(expected.end(), inForce.begin(), inForce.end());
        if (c.args.empty())
            expected.insert(expected.end(), {"--file", c.file, "--block", block});
        else
            expected.insert(expected.end(), {"--only", "charlie", "--block", block});
        const std::vector<std::string> words = shellWords(stop.command);
        EXPECT_EQ(words, expected) << stop.command;
        ASSERT_GE(words.size(), 4u);

        // Pasted back, into a pipe instead of the card.
        std::vector<std::string> again = {words.begin(), words.end()};
        again.erase(again.begin() + 2, again.begin() + 4);  // --device NAME
        again.insert(again.end(), {"-o", "-"});
        const RunResult resumed = cassabel(again);
        ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
        uint64_t from = 0, to = full.out.size() / 2;
        for (const json& b : info["blocks"])
            if (b["cfs"] && b["name"] == c.file && b["number"] == std::stoi(block, nullptr, 16)) from = b["lead_sample"];
        for (const json& f : info["files"])
            if (f["name"] == c.file && !c.args.empty()) to = f["start_sample"].get<uint64_t>() + f["samples"].get<uint64_t>();
        ASSERT_GT(from, 0u);
        EXPECT_TRUE(resumed.out == full.out.substr(2 * from, 2 * (to - from))) << "other samples than the full play's";
    }
}

TEST(LiveDeck, QuietDrawsNothingAndLeavesTheTerminalAsItWas) {
    TempDir dir;
    TapeBuilder().origin().carrier(600).data({0x41, 0x42}).carrier(300).writePlain(dir.file("short.uef"));
    {
        TerminalPlay play({dir.file("short.uef"), "--device", "null", "-q"}, 80);
        EXPECT_EQ(play.wait(20s), 0);
        EXPECT_EQ(play.screen(), "");
        EXPECT_TRUE(play.settingsUnchanged());
    }
    TerminalPlay failing({dir.file("short.uef"), "--device", "no-such-device"}, 80);
    EXPECT_EQ(failing.wait(20s), 1);
    EXPECT_NE(failing.screen().find("no sound device 'no-such-device'"), std::string::npos) << failing.screen();
    EXPECT_EQ(failing.screen().find("stopped at"), std::string::npos) << failing.screen();
    EXPECT_TRUE(failing.settingsUnchanged());
}

// Messages fold at spaces to the terminal's width, their continuations indented; no word is
// cut.
TEST(LiveDeck, WarningsFoldAtSpacesToTheTerminal) {
    TempDir dir;
    const std::string tape = dir.file("a tape with a long name, for a long warning.uef");
    TapeBuilder().origin().carrier(600).data({0x41, 0x42}).carrier(300).raw({1, 2, 3}).writePlain(tape);
    constexpr int kColumns = 50;
    TerminalPlay play({tape, "--device", "null"}, kColumns);
    ASSERT_EQ(play.wait(20s), 0) << play.screen();
    const std::string screen = play.screen();
    const size_t from = screen.find("cassabel: warning: ");
    ASSERT_NE(from, std::string::npos) << screen;
    const std::vector<std::string> lines = terminalLines(screen.substr(from, screen.find('\n', screen.find("passed over")) - from));
    ASSERT_GT(lines.size(), 1u) << screen;
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), size_t(kColumns)) << lines[i];
        if (i > 0) {
            EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << "a continuation is indented: " << lines[i];
        }
        joined += (i == 0 ? "" : " ") + lines[i].substr(lines[i].find_first_not_of(' '));
    }
    EXPECT_EQ(joined, "cassabel: warning: " + tape + ": 3 stray bytes after the last chunk are not a chunk; they are passed over");
}

// With the tape on standard input (`play -`), the keys come from the controlling terminal.
TEST(LiveDeck, TakesKeysFromTheTerminalWhenStandardInputIsTheTape) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    catalogueTape().writeGzip(tape);
    PacedCard sink(dir);
    TerminalPlay play({"-", "--device", sink.device()}, 80, tape);
    ASSERT_TRUE(play.waitForLine("ALPHA", 30s)) << play.screen();
    EXPECT_FALSE(play.echoes()) << "keys are echoed";
    play.type("\033[C");
    ASSERT_TRUE(play.waitForLine("BRAVO", 30s)) << play.lastLine();
    play.type("q");
    EXPECT_EQ(play.wait(30s), 0);
    const StopLine stop = stopLine(play.screen());
    EXPECT_NE(stop.said.find(", BRAVO block 00; to go on from the start"), std::string::npos) << play.screen();
    EXPECT_EQ(shellWords(stop.command), std::vector<std::string>({"play", "-", "--device", sink.device(), "--file", "BRAVO"}))
        << stop.command;
    EXPECT_TRUE(play.settingsUnchanged()) << "the terminal is not as it was";
}

// q ends a live run of several tapes, not only the tape playing: exit 0, one stop line, which
// names that tape, no other tape played after it, and the tapes not played said. The status
// line names the tape of the run being played.
TEST(LiveDeck, QuitEndsARunOfSeveralTapes) {
    TempDir dir;
    for (const char* name : {"a.uef", "b.uef", "c.uef"}) catalogueTape().writePlain(dir.file(name));
    TapeBuilder shortTape;
    shortTape.origin();
    addFile(shortTape, {"ONE", 60, 1});
    shortTape.writePlain(dir.file("short.uef"));
    PacedCard sink(dir);
    struct Case {
        const char* what;
        std::vector<std::string> tapes;
        std::string stopped;  // the tape q is pressed in
        std::string shown;    // on the status line
        std::string said;     // after the stop line
    };
    const Case cases[] = {
        {"q in the first tape", {"a.uef", "b.uef", "c.uef"}, "a.uef", "a.uef 1/3",
         "cassabel: quit: 0 of 3 tapes played; not played: " + dir.file("b.uef") + ", " + dir.file("c.uef")},
        {"q in the second tape", {"short.uef", "b.uef", "c.uef"}, "b.uef", "b.uef 2/3",  // ALPHA is b's
         "cassabel: quit: 1 of 3 tapes played; not played: " + dir.file("c.uef")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (const std::string& tape : c.tapes) args.push_back(dir.file(tape));
        args.insert(args.end(), {"--device", sink.device()});
        TerminalPlay play(args, 80);
        ASSERT_TRUE(play.waitForLine("ALPHA", 30s)) << play.screen();
        EXPECT_NE(play.lastLine().find("  ALPHA block 00  " + c.shown + "  ["), std::string::npos) << play.lastLine();
        const std::string tape = c.stopped;
        play.type("q");
        EXPECT_EQ(play.wait(30s), 0) << play.screen();
        const std::string screen = play.screen();
        size_t stops = 0;
        for (size_t at = screen.find("stopped at"); at != std::string::npos; at = screen.find("stopped at", at + 1)) ++stops;
        EXPECT_EQ(stops, 1u) << screen;
        const StopLine stop = stopLine(screen);
        EXPECT_EQ(stop.said.rfind(dir.file(tape) + ": stopped at 0:", 0), 0u) << screen;
        // Folded at the terminal's width.
        std::string said;
        const std::vector<std::string> lines = terminalLines(screen.substr(screen.find("cassabel: quit")));
        for (const std::string& line : lines) said += (said.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
        EXPECT_EQ(said, c.said) << screen;
        for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_TRUE(play.settingsUnchanged());
    }
}

// --only live: the status line says so, right moves nowhere, and the device gets the file's
// range of a full play and then the play ends.
TEST(LiveDeck, OnlyPlaysOneFileAndSaysSo) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    catalogueTape().writePlain(tape);
    const RunResult fullRun = cassabel({"play", tape, "-o", "-"});
    ASSERT_EQ(fullRun.exitCode, 0);
    const json info = infoJson({tape});
    const uint64_t start = info["files"][2]["start_sample"], samples = info["files"][2]["samples"];
    PacedCard sink(dir);
    TerminalPlay play({tape, "--only", "CHARLIE", "--device", sink.device()}, 80);
    ASSERT_TRUE(play.waitForLine("only CHARLIE", 30s)) << play.screen();
    play.type("\033[C");  // no file after it to move to
    EXPECT_EQ(play.wait(30s), 0) << play.screen();
    EXPECT_EQ(play.screen().find("DELTA"), std::string::npos) << play.screen();
    const std::string stream = sink.stream();
    EXPECT_EQ(stream.size(), 2 * samples);
    EXPECT_TRUE(stream == fullRun.out.substr(2 * start, 2 * samples)) << "the device got other samples";
}

// Ctrl-C and SIGTERM: exit 128 + the signal, the stop line, the terminal restored.
TEST(LiveDeck, InterruptsSayWherePlaybackStopped) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const std::string tape = dir.file("four.uef");
        catalogueTape().writePlain(tape);
        PacedCard sink(dir);
        TerminalPlay play({tape, "--device", sink.device()}, 80);
        ASSERT_TRUE(play.waitForLine("ALPHA", 30s)) << play.screen();
        if (signal == SIGINT)
            play.type("\003");  // Ctrl-C as typed: the terminal sends the signal
        else
            play.signal(SIGTERM);
        EXPECT_EQ(play.wait(30s), 128 + signal);
        EXPECT_NE(play.screen().find("stopped at 0:0"), std::string::npos) << play.screen();
        EXPECT_TRUE(play.settingsUnchanged());
    }
}

// A tape of two files, each a lead tone, a block and a trailing tone, with a gap between them.
TapeBuilder twoFileTape() {
    TapeBuilder tape;
    tape.origin();
    addFile(tape, {"ONE", 60, 1});
    tape.gap(kGap);
    addFile(tape, {"TWO", 60, 1});
    return tape;
}

TEST(LiveDeck, PausesBetweenFilesUntilSpace) {
    TempDir dir;
    twoFileTape().writePlain(dir.file("two.uef"));
    const RunResult fullRun = cassabel({"play", dir.file("two.uef"), "-o", "-"});
    ASSERT_EQ(fullRun.exitCode, 0);
    const json info = infoJson({dir.file("two.uef")});
    const uint64_t oneEnds = info["files"][0]["start_sample"].get<uint64_t>() + info["files"][0]["samples"].get<uint64_t>();

    PacedCard sink(dir);
    TerminalPlay play({dir.file("two.uef"), "--device", sink.device(), "--pause-between-files"},
                      80);
    ASSERT_TRUE(play.waitForLine("next TWO", 30s)) << play.lastLine();
    EXPECT_NE(play.lastLine().find("pause between files"), std::string::npos) << "the aid in force is shown";
    EXPECT_EQ(growthOver(sink, 1000ms), 0u) << "the device is still fed at the file's end";
    // The device has the tape up to the file's end, not a sample past it.
    EXPECT_EQ(sink.bytes(), 2 * oneEnds) << "halted elsewhere than at the file's end";
    play.type(" ");
    EXPECT_TRUE(waitForGrowth(sink, 0.5, 30s)) << "going on after space";
    EXPECT_EQ(play.wait(30s), 0);
    // Nothing lost, nothing doubled: the device got the samples of a file.
    const std::string stream = sink.stream();
    EXPECT_EQ(stream.size(), fullRun.out.size());
    EXPECT_TRUE(stream == fullRun.out);
    EXPECT_TRUE(play.settingsUnchanged());
}

// Resampled and halted between files, on a device that takes everything at once: the deck asks
// the output at every tick whether it still plays, while the module writes the next file after
// the space. The play goes on to the end of the tape.
TEST(LiveDeck, ResampledPlayGoesOnAfterAHaltBetweenFiles) {
    TempDir dir;
    twoFileTape().writePlain(dir.file("two.uef"));
    TerminalPlay play({dir.file("two.uef"), "--device", "null", "--rate", "48000", "--pause-between-files"}, 80);
    ASSERT_TRUE(play.waitForLine("next TWO", 30s)) << play.lastLine();
    play.type(" ");
    EXPECT_EQ(play.wait(30s), 0) << "ended by signal " << play.endingSignal();
    EXPECT_TRUE(play.settingsUnchanged()) << "the terminal is not as it was";
}

// A live play ended by a signal it does not handle (a crash, an abort, Ctrl-\, a stray user
// signal) dies of that signal, and the terminal is as it was.
TEST(LiveDeck, SignalsThatEndThePlayLeaveTheTerminalAsItWas) {
    TempDir dir;
    twoFileTape().writePlain(dir.file("two.uef"));
    for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGQUIT, SIGUSR1}) {
        SCOPED_TRACE(strsignal(signal));
        // Halted at the end of the first file, the play waits for a key as long as it takes.
        TerminalPlay play({dir.file("two.uef"), "--device", "null", "--pause-between-files"}, 80);
        ASSERT_TRUE(play.waitForLine("next TWO", 30s)) << play.lastLine();
        ASSERT_FALSE(play.echoes());
        play.signal(signal);
        const int code = play.wait(30s);
        // Under a memory checker a crash signal ends the play with the checker's report and
        // its exit code instead.
        EXPECT_TRUE(play.endingSignal() == signal || (play.endingSignal() == 0 && code > 0))
            << "exit code " << code << ", signal " << play.endingSignal();
        EXPECT_TRUE(play.settingsUnchanged()) << "the terminal is not as it was";
    }
}

// --- Loading aids ---------------------------------------------------------------------------

// Each sound between silences, and the length of the tone that opens it: up to the first half
// cycle longer than a 2400 Hz one (a 0 bit's 1200 Hz), read off the zero crossings.
struct Sound {
    size_t start, length, tone;
};
std::vector<Sound> soundsOf(const std::vector<int16_t>& samples) {
    constexpr size_t kSilence = 40;       // samples of 0 that make a silence
    constexpr size_t kLongHalf = 14;      // a 2400 Hz half cycle is 9.2 samples, a 1200 Hz one 18.4
    std::vector<Sound> sounds;
    size_t i = 0;
    while (i < samples.size()) {
        while (i < samples.size() && samples[i] == 0) ++i;
        if (i == samples.size()) break;
        Sound sound{i, 0, 0};
        size_t zeros = 0, end = i, lastCrossing = i;
        bool toneDone = false, negative = samples[i] < 0;
        for (size_t j = i; j < samples.size() && zeros < kSilence; ++j) {
            zeros = samples[j] == 0 ? zeros + 1 : 0;
            if (samples[j] == 0) continue;
            end = j + 1;
            if ((samples[j] < 0) == negative) continue;
            negative = samples[j] < 0;  // a zero crossing (exact zeros between are passed over)
            if (!toneDone && j - lastCrossing > kLongHalf) {
                sound.tone = lastCrossing - i;
                toneDone = true;
            }
            lastCrossing = j;
        }
        sound.length = end - i;
        if (!toneDone) sound.tone = sound.length;
        sounds.push_back(sound);
        i = end;
    }
    return sounds;
}

// --- info for people -------------------------------------------------------------------------

// The lines of what a terminal received ("\r\n" line ends).
std::vector<std::string> terminalLines(const std::string& screen) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : screen) {
        if (c == '\r') continue;
        if (c != '\n') {
            line += c;
            continue;
        }
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// What a user asks first comes first: the files table within the first lines, on an
// 80-column terminal every line within 80 columns (long texts folded; the rows of metadata and
// chunks cut, one line each); through a pipe, the rows whole.
TEST(Info, ShowsTheFilesFirstAndFitsTheTerminal) {
    TempDir dir;
    const std::string tape = dir.file("four.uef");
    std::string instructions;
    for (int i = 0; i < 12; ++i) instructions += "Type CHAIN\"\" and press RETURN, then PLAY; ";
    TapeBuilder built = catalogueTape();
    built.chunk(0x0001, text(instructions)).raw({1, 2, 3});  // no chunk: a warning
    built.writeGzip(tape);
    const json info = infoJson({tape});
    ASSERT_GT(info["chunks"].size(), 20u);
    ASSERT_FALSE(info["warnings"].empty());

    constexpr size_t kColumns = 80;
    const auto onTerminal = [&](const std::vector<std::string>& args) {
        TerminalPlay run(args, int(kColumns), "", "info");
        EXPECT_EQ(run.wait(20s), 0) << run.screen();
        return terminalLines(run.screen());
    };
    const std::vector<std::string> lines = onTerminal({tape});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(tape + ": UEF 0.10, gzip-compressed, archive edition", 0), 0u) << lines[0];
    const auto files = std::find(lines.begin(), lines.end(), "files:");
    ASSERT_NE(files, lines.end());
    EXPECT_LT(files - lines.begin(), 15) << "the files table starts on line " << (files - lines.begin() + 1);
    std::string joined;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), kColumns) << line;
        joined += line.substr(line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' ')) + " ";
    }
    // Folded, nothing is lost: the header's end, the warning.
    std::string said = std::to_string(info["total_samples"].get<uint64_t>()) + " samples), 1 warning";
    EXPECT_NE(joined.find(said), std::string::npos) << joined;
    EXPECT_NE(joined.find("warning: 3 stray bytes after the last chunk are not a chunk; they are passed over"),
              std::string::npos)
        << joined;

    // --chunks: one line more for each chunk (and the table's two heading lines), cut, not folded.
    const std::vector<std::string> withChunks = onTerminal({tape, "--chunks"});
    for (const std::string& line : withChunks) EXPECT_LE(line.size(), kColumns) << line;
    EXPECT_EQ(withChunks.size(), lines.size() + info["chunks"].size() + 2);

    // Piped, every row is whole: the instructions' text, and each chunk's row holds what the
    // chunk plays.
    const RunResult piped = cassabel({"info", "--chunks", tape});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_NE(piped.out.find("instructions     " + instructions + "\n"), std::string::npos)
        << piped.out;
    std::vector<std::string> rows;
    for (size_t at = 0, end; at < piped.out.size(); at = end + 1) {
        end = piped.out.find('\n', at);
        rows.push_back(piped.out.substr(at, end - at));
    }
    size_t wide = 0;
    for (const json& chunk : info["chunks"]) {
        const std::string sound = chunk["sound"];
        if (sound.empty()) continue;
        char start[32];
        std::snprintf(start, sizeof start, "%5u ", chunk["index"].get<unsigned>());
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) {
            return r.rfind(start, 0) == 0 && r.find("  " + sound + "  ") != std::string::npos;
        });
        EXPECT_NE(row, rows.end()) << "no whole row for chunk " << chunk["index"] << ": " << sound;
        if (row != rows.end() && row->size() > kColumns) ++wide;
    }
    EXPECT_GT(wide, 0u) << "rows wider than a terminal are whole through a pipe";
}

// --chunks on an 80-column terminal: each row, cut at the edge, still shows where the chunk
// starts, what it plays (whole, with how long) or its verdict when it plays nothing, and its
// kind: UEF 0.10 chunks of the exact engine, UEF 0.9 chunks of the design's interpreter,
// chunks passed over; a tape of over ten minutes (a wider start column) too.
TEST(Info, ChunkRowsShowWhatMattersWithinEightyColumns) {
    TempDir dir;
    const Bytes packets = {0x2A, 'A', 0, 1, 2, 3, 4, 5, 6, 7};
    TapeBuilder exact(10);
    exact.origin("made here").frequency(1230.07f).security(1, 'P', 'P', {0}).carrier(3000)
        .definedFormat(8, 'E', 1, packets).gap(600).chunk(0x0120, text("side A")).encoding(300)
        .data({1, 2, 3}).carrier(1200).chunk(0x0200, {0});
    exact.writeGzip(dir.file("exact.uef"));
    TapeBuilder design;
    design.origin().carrier(6000).data(Bytes(202, 0x55)).gap(2400).carrier(1200).chunk(0x0120, text("end"));
    design.writePlain(dir.file("design.uef"));
    TapeBuilder longer;
    longer.origin().carrier(1200);
    for (int i = 0; i < 12; ++i) longer.gap(60000);  // 50 s of silence each
    longer.carrier(1200).data({1, 2, 3});
    longer.writePlain(dir.file("long.uef"));
    struct Case {
        const char* what;
        std::string tape;
    };
    const Case cases[] = {
        {"exact engine", dir.file("exact.uef")},
        {"design's interpreter", dir.file("design.uef")},
        {"over ten minutes", dir.file("long.uef")},
    };
    constexpr size_t kColumns = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json info = infoJson({c.tape});
        TerminalPlay run({c.tape, "--chunks"}, int(kColumns), "", "info");
        ASSERT_EQ(run.wait(20s), 0) << run.screen();
        const std::vector<std::string> lines = terminalLines(run.screen());
        const auto heading = std::find(lines.begin(), lines.end(), "chunks:");
        ASSERT_NE(heading, lines.end());
        ASSERT_GT(lines.end() - heading, 2);
        EXPECT_EQ(heading[1].rfind("chunk", 0) == std::string::npos, false) << heading[1];
        size_t row = size_t(heading - lines.begin()) + 2;
        for (const json& chunk : info["chunks"]) {
            ASSERT_LT(row, lines.size());
            const std::string& line = lines[row++];
            SCOPED_TRACE(line);
            EXPECT_LE(line.size(), kColumns);
            std::istringstream words(line);
            unsigned index = 0;
            words >> index;
            EXPECT_EQ(index, chunk["index"].get<unsigned>());
            const std::string sound = chunk["sound"], verdict = chunk["verdict"], said = chunk["text"];
            const uint64_t samples = chunk["samples"];
            const std::string what = verdict == "plays" && !sound.empty() ? sound : verdict;
            EXPECT_NE(line.find("  " + what), std::string::npos) << "what it plays, or its verdict";
            if (!said.empty()) {
                EXPECT_NE(line.find("\"" + said + "\""), std::string::npos) << "what it says";
            }
            if (verdict == "plays" && samples > 0) {
                // Its start, m:ss.mmm (or h:mm:ss.mmm), to the millisecond.
                std::string start;
                words >> start;
                std::smatch clock;
                ASSERT_TRUE(std::regex_match(start, clock, std::regex(R"((?:(\d+):)?(\d+):(\d\d\.\d\d\d))"))) << start;
                const double shown = (clock[1].matched ? std::stod(clock[1]) * 3600 : 0) + std::stod(clock[2]) * 60 +
                                     std::stod(clock[3]);
                EXPECT_NEAR(shown, chunk["start_sample"].get<double>() / 44100, 0.001) << start;
            }
            // The kind: a word after what it plays, before the identifier the whole row holds next.
            const size_t after = line.find(what) + what.size() + (said.empty() || what == sound ? 0 : said.size() + 4);
            std::istringstream rest(line.substr(std::min(after, line.size())));
            std::string kind;
            EXPECT_TRUE(rest >> kind && kind.find_first_not_of("abcdefghijklmnopqrstuvwxyzROMH+? ") == std::string::npos)
                << "its kind: " << kind;
        }
    }
}

// Several tapes: a section each, a blank line between them, each named by its header line; a
// tape that cannot be described is said on standard error, the others are still described,
// and the exit status is 1. JSON: one object per tape, one after the other.
TEST(Info, DescribesSeveralTapesAndFailsForTheBadOne) {
    TempDir dir;
    catalogueTape().writeGzip(dir.file("four.uef"));
    TapeBuilder().carrier(kLead).data({1, 2, 3}).writePlain(dir.file("short.uef"));
    TapeBuilder::writeFile(dir.file("bad.uef"), text("not a tape at all", false));
    struct Case {
        std::vector<std::string> tapes;
        int exitCode;
        std::vector<std::string> described;
        std::string said;  // on standard error
    } cases[] = {
        {{"four.uef", "short.uef"}, 0, {"four.uef", "short.uef"}, ""},
        {{"four.uef", "bad.uef", "short.uef"}, 1, {"four.uef", "short.uef"}, "bad.uef: not a UEF tape image"},
        {{"bad.uef", "four.uef"}, 1, {"four.uef"}, "bad.uef: not a UEF tape image"},
        {{"short.uef", "missing.uef"}, 1, {"short.uef"}, "missing.uef: no such file"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& tape : c.tapes) trace += tape + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = {"info"};
        for (const std::string& tape : c.tapes) args.push_back(dir.file(tape));
        const RunResult table = cassabel(args);
        EXPECT_EQ(table.exitCode, c.exitCode) << table.err;
        if (!c.said.empty()) EXPECT_NE(table.err.find("cassabel: " + dir.file(c.said)), std::string::npos) << table.err;
        else EXPECT_EQ(table.err, "");
        // The sections: split at blank lines, each starts with its tape's header line.
        std::vector<std::string> sections;
        for (size_t at = 0, end; at < table.out.size(); at = end + 2) {
            end = table.out.find("\n\n", at);
            if (end == std::string::npos) end = table.out.size();
            sections.push_back(table.out.substr(at, end - at));
        }
        ASSERT_EQ(sections.size(), c.described.size()) << table.out;
        for (size_t i = 0; i < sections.size(); ++i) {
            EXPECT_EQ(sections[i].rfind(dir.file(c.described[i]) + ": UEF ", 0), 0u) << sections[i];
            EXPECT_NE(sections[i].find("files:"), std::string::npos) << sections[i];
        }

        args.insert(args.begin() + 1, "--json");
        const RunResult objects = cassabel(args);
        EXPECT_EQ(objects.exitCode, c.exitCode);
        std::vector<std::string> files;
        std::istringstream stream(objects.out);
        try {
            for (json object; (stream >> std::ws).peek() != EOF;) {
                stream >> object;
                files.push_back(object["file"]);
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << objects.out;
        }
        ASSERT_EQ(files.size(), c.described.size()) << objects.out;
        for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i], dir.file(c.described[i]));
    }
}


TEST(LoadingAids, CarrierStretchAndMinimumLengthenTheTonesAndKeepTheData) {
    TempDir dir;
    const Bytes a = someBytes(30, 1), b = someBytes(20, 2), c = someBytes(25, 3);
    // Tones of 1 s, 0.1 s and 0.2 s before data, and a lone 0.1 s tone, apart by silences.
    TapeBuilder().origin().carrier(1199).data(a).gap(600).carrier(119).data(b).gap(600).carrier(119).gap(600)
        .carrier(239).data(c).gap(600).writePlain(dir.file("tones.uef"));
    const std::string tape = dir.file("tones.uef");

    const auto play = [&](const std::vector<std::string>& aids, const std::string& out) {
        std::vector<std::string> args = {"play", tape, "-o", dir.file(out)};
        args.insert(args.end(), aids.begin(), aids.end());
        const RunResult run = cassabel(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const RunResult raw = cassabel([&] { args[3] = "-"; return args; }());
        return soundsOf(rawSamples(raw.out));
    };
    const std::vector<Sound> plain = play({}, "plain.wav");
    ASSERT_EQ(plain.size(), 4u);
    const double toneSeconds[] = {1.0, 0.1, 0.1, 0.2};
    for (size_t s = 0; s < 4; ++s) EXPECT_NEAR(plain[s].tone / kRate, toneSeconds[s], 0.002) << s;
    const std::string heard = decode(dir.file("plain.wav"));
    ASSERT_EQ(heard, std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()) + std::string(c.begin(), c.end()));

    const std::vector<Sound> stretched = play({"--carrier-stretch", "2"}, "stretched.wav");
    ASSERT_EQ(stretched.size(), 4u);
    for (size_t s = 0; s < 4; ++s) {
        SCOPED_TRACE(s);
        EXPECT_NEAR(double(stretched[s].tone), 2.0 * double(plain[s].tone), 20.0);  // within a cycle
        EXPECT_NEAR(double(stretched[s].length - stretched[s].tone), double(plain[s].length - plain[s].tone), 20.0);
    }
    EXPECT_NEAR(double(stretched[2].length), 2.0 * double(plain[2].length), 2.0) << "a lone tone, twice as long";
    EXPECT_EQ(decode(dir.file("stretched.wav")), heard);

    const std::vector<Sound> lengthened = play({"--carrier-min", "0.3"}, "lengthened.wav");
    ASSERT_EQ(lengthened.size(), 4u);
    EXPECT_NEAR(double(lengthened[0].tone), double(plain[0].tone), 20.0) << "long enough already";
    for (size_t s : {size_t(1), size_t(3)}) {
        SCOPED_TRACE(s);
        EXPECT_GE(lengthened[s].tone / kRate, 0.3 - 0.001);
        EXPECT_LT(lengthened[s].tone / kRate, 0.32);
    }
    EXPECT_NEAR(double(lengthened[2].length), double(plain[2].length), 2.0) << "a tone before no data stays";
    EXPECT_EQ(decode(dir.file("lengthened.wav")), heard);

    // info reports the aids and the times they give.
    const json info = infoJson({tape, "--carrier-stretch", "2", "--carrier-min", "0.3"});
    EXPECT_EQ(info["loading_aids"], "carrier x2, carrier at least 0.3 s");
    EXPECT_GT(info["aided_total_samples"].get<uint64_t>(), info["total_samples"].get<uint64_t>());
    const RunResult table = cassabel({"info", tape, "--carrier-stretch", "2"});
    EXPECT_NE(table.out.find("loading aids: carrier x2; they change "), std::string::npos) << table.out;
    // Per chunk: each lengthened tone, and nothing else, with its seconds as written and aided.
    uint64_t added = 0;
    size_t tones = 0;
    for (const auto& chunk : info["aided_chunks"]) {
        const json& written = info["chunks"][chunk["index"].get<size_t>()];
        EXPECT_EQ(written["kind"], "carrier tone") << chunk;
        EXPECT_EQ(written["samples"], chunk["samples"]);
        EXPECT_GT(chunk["aided_samples"].get<uint64_t>(), chunk["samples"].get<uint64_t>());
        added += chunk["aided_samples"].get<uint64_t>() - chunk["samples"].get<uint64_t>();
        ++tones;
    }
    EXPECT_GT(tones, 0u);
    EXPECT_NEAR(double(added), double(info["aided_total_samples"].get<uint64_t>() - info["total_samples"].get<uint64_t>()),
                double(tones));
    EXPECT_NE(table.out.find("they change " + std::to_string(tones) + " chunk"), std::string::npos) << table.out;
    EXPECT_EQ(cassabel({"play", tape, "-o", dir.file("x.wav"), "--carrier-stretch", "9"}).exitCode, 2);
    // No temporary copy is left behind.
    const std::string folder = dir.file("tmp");
    std::filesystem::create_directory(folder);
    const RunResult aided = runProgram({"/usr/bin/env", "TMPDIR=" + folder, kCassabel, "play", tape, "-o", dir.file("y.wav"),
                                        "--carrier-stretch", "3"});
    EXPECT_EQ(aided.exitCode, 0) << aided.err;
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// The parity bits heard in each frame of a sound file of 8-bit, one-stop-bit frames, and
// whether each frame's parity is odd.
std::vector<bool> oddParities(const std::string& sound) {
    const RunResult run =
        runProgram({"/usr/bin/minimodem", "--rx", "-q", "--binary-raw", "11", "-f", sound, "-M", "2400", "-S", "1200", "1200"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<bool> odd;
    for (const std::string& frame : rawFrames(run.out, 11)) {
        const size_t ones = size_t(std::count(frame.begin() + 1, frame.begin() + 10, '1'));
        odd.push_back(ones % 2 == 1);
    }
    return odd;
}

// A 0.10 tape of two cassette files in 0x0104 blocks, EVEN written 8E1 and ODD written 8O1, with
// the origin given; --parity auto follows the origin's rule, keep plays the letters as written,
// swap exchanges them, whichever rule the module applies.
// The rewritten copy of the tape has no name in the temporary folder: a run interrupted at any
// moment, while the copy is made, measured or played, leaves nothing there.
TEST(LoadingAids, InterruptedRunsLeaveNoCopyBehind) {
    TempDir dir;
    TapeBuilder tape;
    tape.origin();
    for (int i = 0; i < 20000; ++i) tape.carrier(2).data({uint8_t(i)});
    tape.writePlain(dir.file("many.uef"));
    const std::string tmp = dir.file("tmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    RunSetting setting;
    setting.environment = {"TMPDIR=" + tmp};
    const std::vector<std::vector<std::string>> commands = {
        {kCassabel, "info", dir.file("many.uef"), "--carrier-stretch", "2"},
        {kCassabel, "play", dir.file("many.uef"), "--carrier-min", "0.1", "-o", dir.file("out.wav")},
    };
    for (const std::vector<std::string>& command : commands) {
        // Interrupted at tenths of the time a whole run takes.
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(runProgram(command, {}, setting).exitCode, 0);
        const auto whole = std::chrono::steady_clock::now() - begun;
        for (int tenth = 0; tenth < 10; ++tenth) {
            SCOPED_TRACE(command[1] + " interrupted after " + std::to_string(tenth) + "/10 of a run");
            Started run(command, {}, setting);
            std::this_thread::sleep_for(whole * tenth / 10);
            kill(run.pid(), SIGTERM);
            const RunResult done = run.finish();
            // Finished, stopped by its handler, or (info has none) ended by the signal itself.
            EXPECT_TRUE(done.exitCode == 0 || done.exitCode == 128 + SIGTERM || done.exitCode == -1) << done.err;
            EXPECT_TRUE(std::filesystem::is_empty(tmp)) << std::filesystem::directory_iterator(tmp)->path();
        }
    }
}

TEST(LoadingAids, ParityRulesPlayTheLettersAskedFor) {
    TempDir dir;
    const Bytes even = someBytes(40, 5), odd = someBytes(30, 6);
    const auto block = [](const std::string& name, const Bytes& data) {
        return acorn::cassetteBlock(name, 0x1900, 0x8023, 0, data.data(), data.size(), true);
    };
    const std::vector<uint8_t> evenBlock = block("EVEN", even), oddBlock = block("ODD", odd);
    const auto tapeWith = [&](const std::string& origin) {
        TapeBuilder tape(10, 0);
        tape.chunk(0x0000, text(origin)).carrier(2400);
        Bytes payload = {8, 'E', 1};
        payload.insert(payload.end(), evenBlock.begin(), evenBlock.end());
        tape.chunk(0x0104, payload).carrier(1200);
        payload = {8, 'O', 1};
        payload.insert(payload.end(), oddBlock.begin(), oddBlock.end());
        tape.chunk(0x0104, payload).carrier(1200);
        return tape;
    };
    tapeWith("MakeUEF V1.9.").writeGzip(dir.file("makeuef19.uef"));
    tapeWith("cassabel tests").writeGzip(dir.file("plain.uef"));

    struct Case {
        const char* tape;
        const char* rule;
        bool swapped;        // the parity heard is the other letter's
        const char* because;  // in info's parity line
    };
    const Case cases[] = {
        {"makeuef19.uef", "auto", true, "auto: MakeUEF V1.9. origin: E and O swapped"},
        {"makeuef19.uef", "swap", true, "swap: E and O exchanged"},
        {"makeuef19.uef", "keep", false, "keep: letters as written (the tape's own rule, MakeUEF V1.9. origin"},
        {"plain.uef", "auto", false, "auto: letters as written"},
        {"plain.uef", "swap", true, "swap: E and O exchanged"},
        {"plain.uef", "keep", false, "keep: letters as written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tape) + " --parity " + c.rule);
        const std::string tape = dir.file(c.tape), sound = dir.file("parity.wav");
        const RunResult run = cassabel({"play", tape, "--parity", c.rule, "-o", sound});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<bool> parities = oddParities(sound);
        ASSERT_EQ(parities.size(), evenBlock.size() + oddBlock.size());
        for (size_t i = 0; i < parities.size(); ++i) {
            const bool writtenOdd = i >= evenBlock.size();
            if (parities[i] != (writtenOdd != c.swapped)) FAIL() << "frame " << i << " has the wrong parity";
        }
        const RunResult table = cassabel({"info", tape, "--parity", c.rule, "--chunks"});
        EXPECT_NE(table.out.find(std::string("parity of 0x0104 blocks: ") + c.because), std::string::npos) << table.out;

        // Every other text follows the rule too: the chunk rows, the warnings, the JSON, play's
        // warnings. The origin's swap is a warning only where it is what plays.
        const bool originSwaps = c.tape == std::string("makeuef19.uef") && c.rule == std::string("auto");
        const char* const rows[] = {c.swapped ? "8E1 -> 8O1 (" : "8E1, ", c.swapped ? "8O1 -> 8E1 (" : "8O1, "};
        for (const char* row : rows) EXPECT_NE(table.out.find(row), std::string::npos) << row << "\n" << table.out;
        EXPECT_EQ(table.out.find("(MakeUEF parity)") != std::string::npos, originSwaps) << table.out;
        EXPECT_EQ(table.out.find("(E and O exchanged)") != std::string::npos, c.swapped && !originSwaps) << table.out;
        EXPECT_EQ(table.out.find("warning: MakeUEF V1.9. origin: E and O swapped") != std::string::npos, originSwaps)
            << table.out;
        EXPECT_EQ(run.err.find("E and O swapped") != std::string::npos, originSwaps) << run.err;
        const json described = infoJson({tape, "--parity", c.rule});
        EXPECT_EQ(described["parity_swapped"], c.swapped);
        EXPECT_EQ(described["parity_reason"].is_null(), !c.swapped);
        EXPECT_EQ(described["warnings"].dump().find("E and O swapped") != std::string::npos, originSwaps);
        for (const json& chunk : described["chunks"]) {
            if (chunk["id"] != 0x0104) continue;
            EXPECT_EQ(chunk["sound"].get<std::string>().find(" -> ") != std::string::npos, c.swapped) << chunk;
        }
    }

    // The catalogue reads the 0x0104 blocks, times them, and a play from the second file starts
    // at its block.
    const json info = infoJson({dir.file("makeuef19.uef")});
    ASSERT_EQ(info["files"].size(), 2u);
    EXPECT_EQ(info["files"][1]["name"], "ODD");
    EXPECT_EQ(info["blocks"][1]["chunk_id_hex"], "0x0104");
    EXPECT_EQ(info["files"][1]["start_sample"], info["chunks"][3]["start_sample"]);
    EXPECT_EQ(info["parity_rule"], "auto: MakeUEF V1.9. origin: E and O swapped");
    const RunResult full = cassabel({"play", dir.file("makeuef19.uef"), "-o", "-"});
    const RunResult fromOdd = cassabel({"play", dir.file("makeuef19.uef"), "--file", "ODD", "-o", "-"});
    ASSERT_EQ(fromOdd.exitCode, 0) << fromOdd.err;
    EXPECT_TRUE(fromOdd.out == full.out.substr(2 * info["files"][1]["start_sample"].get<size_t>()));
    // The design's edition does not play the tape at all, and says so.
    EXPECT_EQ(cassabel({"play", dir.file("makeuef19.uef"), "--strict", "--file", "ODD", "-o", "-"}).exitCode, 1);
}

// The copy changes only what the aids name. A tape whose file ends inside its last chunk plays
// that chunk as far as it goes; the copy must not make it whole (a whole 0x0102 chunk, for one,
// drops the unused bits its first byte counts from its last byte).
TEST(LoadingAids, ACopyOfATapeCutShortPlaysAsTheTapeDoes) {
    TempDir dir;
    struct Case {
        const char* what;
        uint16_t id;
        Bytes held;
    } cases[] = {
        {"explicit bits, 2 unused", 0x0102, {2, 0x55, 0xAA, 0x0F, 0xF0, 0x33}},
        {"data block", 0x0100, someBytes(20, 7)},
        {"defined format", 0x0104, {8, 'E', 1, 0x12, 0x34, 0x56}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool definedFormat = c.id == 0x0104;  // a UEF 0.10 chunk, for the archive edition only
        const std::string tape = dir.file("cut.uef");
        TapeBuilder(definedFormat ? 10 : 9, 0).origin().carrier(600)
            .chunkDeclaring(c.id, uint32_t(c.held.size() + 100), c.held).writePlain(tape);
        for (bool strict : {false, true}) {
            if (strict && definedFormat) continue;
            std::vector<std::string> args = {"play", tape, "-o", "-"};
            if (strict) args.push_back("--strict");
            const RunResult plain = cassabel(args);
            ASSERT_EQ(plain.exitCode, 0) << plain.err;
            args.insert(args.end(), {"--parity", "swap"});
            const RunResult copied = cassabel(args);
            ASSERT_EQ(copied.exitCode, 0) << copied.err;
            // Swapped parity letters change the sound of a 0x0104 block, not its length.
            EXPECT_EQ(copied.out.size(), plain.out.size());
            if (!definedFormat) {
                EXPECT_TRUE(copied.out == plain.out);
            }
        }
    }
}

}  // namespace

// --- Memory bounded by the machine, not by what a tape declares --------------------------------

// A sanitizer's shadow memory takes terabytes of address space, and its slower runs of these
// tapes would pass the hang guard: the limit is tested in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr rlim_t kProgramMemory = rlim_t(64) << 20;

// Runs info, a play and info --json (every chunk listed as it is measured) of tape with extra
// arguments, each within kProgramMemory: info finds the file END after the tape's many chunks,
// and the play yields every sample info counts.
void expectBoundedRuns(const TempDir& dir, const std::string& tape, const std::vector<std::string>& extra) {
    const auto run = [&](std::vector<std::string> args, const std::string& out) {
        args.insert(args.begin() + 1, tape);
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions options;
        options.addressSpaceLimit = kProgramMemory;
        if (!out.empty()) options.out = out.c_str();
        return cassabel(args, options);
    };
    const RunResult info = run({"info"}, "");
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("END"), std::string::npos) << "the file after the chunks is found\n" << info.out.substr(0, 2000);
    const std::string sound = dir.file("sound.raw");
    const RunResult play = run({"play", "-o", "-"}, sound);
    ASSERT_EQ(play.exitCode, 0) << play.err;
    struct stat written {};
    ASSERT_EQ(stat(sound.c_str(), &written), 0);
    EXPECT_NE(info.out.find("(" + std::to_string(written.st_size / 2) + " samples)"), std::string::npos)
        << info.out.substr(0, 400);
    const RunResult json = run({"info", "--json"}, "/dev/null");
    EXPECT_EQ(json.exitCode, 0) << json.err;
}

// Tapes small on disk that declare a great deal: each made the programs keep something per
// chunk or per byte, gigabytes in all.
TEST(BoundedMemory, InfoAndPlayStayWithinALimitOnHostileTapes) {
    if (kSanitized) GTEST_SKIP() << "a memory limit cannot hold a sanitizer's shadow memory";
    TempDir dir;
    {
        // 300,000 one-byte data chunks after one tone.
        TapeBuilder many;
        many.carrier(1000);
        const Bytes one = TapeBuilder().data({0x00}).chunkBytes();
        Bytes bytes = many.bytes();
        bytes.reserve(bytes.size() + one.size() * 300000);
        for (int i = 0; i < 300000; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
        TapeBuilder::writeGzipFile(dir.file("many.uef"), bytes);
    }
    // One defined-format chunk of 16 MiB of zero bytes.
    constexpr uint32_t kBig = 16u << 20;
    Bytes before = TapeBuilder(10, 0).carrier(1000).bytes();
    const Bytes header = {0x04, 0x01, uint8_t(kBig), uint8_t(kBig >> 8), uint8_t(kBig >> 16), uint8_t(kBig >> 24), 8, 'N', 1};
    before.insert(before.end(), header.begin(), header.end());
    TapeBuilder::writeGzipFileWithZeros(dir.file("big.uef"), before, kBig - 3, {});
    // An origin chunk of 128 MiB, then a tone and a block.
    constexpr uint32_t kOrigin = 128u << 20;
    Bytes origin = TapeBuilder(10, 0).bytes();
    const Bytes originHeader = {0x00, 0x00, uint8_t(kOrigin), uint8_t(kOrigin >> 8), uint8_t(kOrigin >> 16),
                                uint8_t(kOrigin >> 24), 'M', 'a', 'k', 'e'};
    origin.insert(origin.end(), originHeader.begin(), originHeader.end());
    TapeBuilder::writeGzipFileWithZeros(dir.file("origin.uef"), origin, kOrigin - 4,
                                        TapeBuilder().carrier(600).data({0x2A}).chunkBytes());

    struct Case {
        const char* tape;
        std::vector<std::string> args;
        const char* says;  // in the output
        int exitCode = 0;
    } cases[] = {
        {"many.uef", {"info"}, "300000 bytes, no cassette block"},
        {"many.uef", {"info", "--json"}, "\"total_samples\""},
        {"many.uef", {"info", "--carrier-stretch", "3", "--carrier-min", "0.5"}, "300000 bytes, no cassette block"},
        {"many.uef", {"play", "-o", "-"}, ""},
        {"big.uef", {"info"}, "16777213 bytes, no cassette block"},
        {"big.uef", {"info", "--json"}, "\"total_samples\""},
        // Days of sound: the play is prepared (report, catalogue) and refused for the file asked.
        {"big.uef", {"play", "--file", "NOPE", "-o", "x.wav"}, "", 2},
        {"origin.uef", {"info"}, "Make"},
        {"origin.uef", {"info", "--json"}, "Make"},
        {"origin.uef", {"play", "-o", "-"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, dir.file(c.tape));
        SCOPED_TRACE(std::string(c.tape) + " " + c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunOptions options;
        options.addressSpaceLimit = kProgramMemory;
        const std::string sink = dir.file("out");
        if (c.args[0] == std::string("play")) options.out = sink.c_str();
        const RunResult run = cassabel(args, options);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out.substr(0, 2000);
        if (c.exitCode == 2) {
            EXPECT_NE(run.err.find("no file NOPE"), std::string::npos) << run.err;
        }
        if (c.args[0] == std::string("play") && c.exitCode == 0) {
            struct stat written {};
            EXPECT_EQ(stat(sink.c_str(), &written), 0);
            EXPECT_GT(written.st_size, 10000) << "the sound is written";
        }
    }
}

// Some 600,000 chunks that play no sound of their own, between two tones, of every kind an engine
// steps over on its way to the next sound: the programs keep nothing per chunk (a few bytes each
// would pass the limit) and still measure the tape to the end, where a file follows.
TEST(BoundedMemory, MillionsOfChunksThatPlayNothingTakeNothingEach) {
    if (kSanitized) GTEST_SKIP() << "a memory limit cannot hold a sanitizer's shadow memory";
    constexpr uint64_t kChunks = 600000;
    TempDir dir;
    const Bytes block = acorn::cassetteBlock("END", 0x1900, 0x1900, 0, nullptr, 0, true);
    const auto write = [&](const char* name, uint8_t minor, const Bytes& unit, uint64_t units) {
        const Bytes before = TapeBuilder(minor).carrier(2000).bytes();
        TapeBuilder::writeGzipFileRepeating(dir.file(name), before, unit, units, TapeBuilder().carrier(2000).data(block).chunkBytes());
    };
    // The base frequency set again and again, as the exact engine meets it.
    write("frequencies.uef", 10, TapeBuilder().frequency(1200.0f).chunkBytes(), kChunks);
    // The exact engine's other chunks that play nothing: a bad frequency (a warning each), a phase,
    // an encoding, a tone of no cycles, a copy for emulators, a position marker (a text), an unknown
    // tape chunk (a warning), a gap too short for a sample of its own.
    const Bytes mixed = TapeBuilder()
                            .frequencyBits(0xFFFFFFFF)
                            .phase(90)
                            .encoding(1200)
                            .carrier(0)
                            .chunk(0x0101, {0x55})
                            .chunk(0x0120, {'m', 0})
                            .chunk(0x01FF, {})
                            .floatGap(1e-6f)
                            .chunkBytes();
    write("mixed.uef", 10, mixed, kChunks / 8);
    // The design's interpreter: the base rate set again and again, tones of no cycles, markers.
    const Bytes design = TapeBuilder().baseRate(1200).carrier(0).chunk(0x0120, {'m', 0}).chunkBytes();
    write("rates.uef", 9, design, kChunks / 3);

    for (const char* tape : {"frequencies.uef", "mixed.uef", "rates.uef"}) {
        for (const bool strict : {false, true}) {
            if (strict && tape != std::string("rates.uef")) continue;  // the design's edition refuses 0.10
            SCOPED_TRACE(std::string(tape) + (strict ? " --strict" : ""));
            expectBoundedRuns(dir, dir.file(tape), strict ? std::vector<std::string>{"--strict"} : std::vector<std::string>{});
        }
    }
}

// The loading aids keep no more than a few thousand chunks in memory: every tone rewritten (stretched, and
// lengthened before its block) is listed past what is held, and the copy still numbers its
// chunks as the tape's and plays every sample the measuring pass counts.
TEST(BoundedMemory, ToneListsOfTheAidsGoPastWhatIsHeldInMemory) {
    if (kSanitized) GTEST_SKIP() << "a memory limit cannot hold a sanitizer's shadow memory";
    constexpr uint64_t kPairs = 30000;
    TempDir dir;
    const Bytes block = acorn::cassetteBlock("END", 0x1900, 0x1900, 0, nullptr, 0, true);
    const Bytes before = TapeBuilder(10).carrier(2000).bytes();
    TapeBuilder::writeGzipFileRepeating(dir.file("pairs.uef"), before, TapeBuilder().carrier(1).data({0x41}).chunkBytes(),
                                        kPairs, TapeBuilder().carrier(2000).data(block).chunkBytes());
    struct Case {
        std::vector<std::string> aids;
    } cases[] = {
        {{"--carrier-stretch", "2"}},
        {{"--carrier-min", "0.01"}},
        {{"--carrier-stretch", "3", "--carrier-min", "0.01", "--parity", "swap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aids[0] + " " + c.aids[1] + (c.aids.size() > 2 ? " ..." : ""));
        // The last file keeps its own chunk number: the tape's, not the copy's.
        expectBoundedRuns(dir, dir.file("pairs.uef"), c.aids);
    }
}

// Long lists are cut with a count: a tape that warns of every one of a hundred thousand chunks.
TEST(BoundedMemory, LongListsOfWarningsAreCutWithACount) {
    TempDir dir;
    TapeBuilder tape(10, 0);
    tape.carrier(600).data({0x41});
    for (int i = 0; i < 100000; ++i) tape.chunk(0x0113, {1});  // too short to be a frequency
    tape.writeGzip(dir.file("warns.uef"));
    const RunResult table = cassabel({"info", dir.file("warns.uef")});
    EXPECT_EQ(table.exitCode, 0) << table.err;
    size_t warnings = 0;
    for (size_t at = table.out.find("warning: "); at != std::string::npos; at = table.out.find("warning: ", at + 1)) ++warnings;
    EXPECT_LT(warnings, 1000u) << "the warnings are cut";
    EXPECT_NE(table.out.find("more warnings"), std::string::npos) << table.out.substr(table.out.size() - 2000);
    const json info = infoJson({dir.file("warns.uef")});
    EXPECT_GT(info.value("warnings_not_listed", 0), 90000);
}

// The aids' rules for the tones they meet: a 0x0111 tone is stretched in full, split where 16
// bits do not hold it; a 0x0110 of one byte, which the player ignores, stays ignored, and one
// cut short by the end of the file plays as on the tape; the carrier minimum lengthens a tone
// led by 0x0111 as it does one of 0x0110.
TEST(LoadingAids, EveryCarrierToneIsStretchedAndLengthenedAndIgnoredOnesStayIgnored) {
    TempDir dir;
    const Bytes block = acorn::cassetteBlock("MARK", 0x1900, 0x1900, 0, nullptr, 0, true);
    TapeBuilder(10, 0).origin().marker(30000, 30000).data(block).gap(600).writePlain(dir.file("long.uef"));
    TapeBuilder(10, 0).origin().marker(120, 120).data(block).gap(600).writePlain(dir.file("short.uef"));
    TapeBuilder(10, 0).origin().chunk(0x0110, {0x50}).data(block).gap(600).writePlain(dir.file("ignored.uef"));
    // A 0.9 tone that the file's end cuts short after one byte: played, as its one byte says.
    TapeBuilder(9).origin().data(block).chunkDeclaring(0x0110, 1000, {0x50}).writePlain(dir.file("cut.uef"));
    struct Case {
        const char* tape;
        std::vector<std::string> aids;
        double leadSeconds;  // at least, from the tone's start to the block's first byte, aided
        bool sameTotal;      // the aided tape plays exactly as long as the tape
    } cases[] = {
        {"long.uef", {"--carrier-stretch", "3"}, 75.0, false},
        {"short.uef", {"--carrier-min", "1"}, 1.0, false},
        {"ignored.uef", {"--carrier-stretch", "2"}, 0.0, true},
        {"ignored.uef", {"--parity", "keep"}, 0.0, true},
        {"ignored.uef", {"--carrier-min", "0.5"}, 0.0, true},
        {"cut.uef", {"--carrier-stretch", "2"}, 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tape) + " " + c.aids[0]);
        std::vector<std::string> args = {dir.file(c.tape)};
        args.insert(args.end(), c.aids.begin(), c.aids.end());
        const json info = infoJson(args);
        ASSERT_FALSE(info["blocks"].empty()) << info.dump();
        const json& first = info["blocks"][0];
        const double lead = (double(first["start_sample"]) - double(first["lead_sample"])) / 44100;
        EXPECT_GE(lead, c.leadSeconds);
        EXPECT_LT(lead, c.leadSeconds + 0.2);
        if (c.sameTotal) {
            EXPECT_EQ(info["aided_total_samples"], info["total_samples"]);
        }
    }
}

// With loading aids info tells one timeline, the tape's as the module plays it rewritten: the
// header's total (said once), the files, and the chunk rows, whose starts are where the play
// reaches each block. What the aids change is said, and said to be nothing exactly where the
// samples are the same as without them: a parity rule that rewrites a 0x0104 block's letter
// changes it though its length stays.
TEST(LoadingAids, InfoTellsOneTimelineAndWhatTheAidsChange) {
    TempDir dir;
    const Bytes data = someBytes(300, 7);
    const auto tapeWith = [&](const std::string& origin, char parity) {
        TapeBuilder tape(10, 0);
        tape.chunk(0x0000, text(origin)).carrier(2400);
        for (unsigned number = 0; number < 2; ++number) {
            const size_t at = number * 256, length = std::min<size_t>(256, data.size() - at);
            const std::vector<uint8_t> block =
                acorn::cassetteBlock("GAME", 0x1900, 0x1900, number, data.data() + at, length, number == 1);
            Bytes payload = {8, uint8_t(parity), 1};
            payload.insert(payload.end(), block.begin(), block.end());
            tape.chunk(0x0104, payload).carrier(300);
        }
        return tape;
    };
    tapeWith("MakeUEF V1.9.", 'O').writeGzip(dir.file("swapped.uef"));
    tapeWith("cassabel tests", 'E').writeGzip(dir.file("plain.uef"));
    TapeBuilder(9).origin().carrier(600).data(acorn::cassetteBlock("OLD", 0xE00, 0x8023, 0, data.data(), 100, true))
        .carrier(300).writePlain(dir.file("old.uef"));
    struct Case {
        const char* tape;
        std::vector<std::string> aids;
        bool changes;  // the samples differ from the play without aids
    };
    const Case cases[] = {
        {"plain.uef", {"--carrier-min", "2"}, true},
        {"plain.uef", {"--carrier-stretch", "3"}, true},
        {"old.uef", {"--carrier-stretch", "2"}, true},
        {"swapped.uef", {"--parity", "keep"}, true},
        {"plain.uef", {"--parity", "swap"}, true},
        {"plain.uef", {"--parity", "keep"}, false},
        {"swapped.uef", {"--parity", "swap"}, false},
        {"plain.uef", {"--carrier-min", "0.1"}, false},
    };
    for (const Case& c : cases) {
        std::string trace = c.tape;
        for (const std::string& word : c.aids) trace += " " + word;
        SCOPED_TRACE(trace);
        const std::string tape = dir.file(c.tape);
        std::vector<std::string> args = {tape};
        args.insert(args.end(), c.aids.begin(), c.aids.end());
        const json info = infoJson(args);
        std::vector<std::string> text = {"info", "--chunks"};
        text.insert(text.end(), args.begin(), args.end());
        const RunResult table = cassabel(text);
        ASSERT_EQ(table.exitCode, 0) << table.err;

        // What the play gives, with and without the aids.
        std::vector<std::string> play = {"play", "-o", "-"};
        play.insert(play.end(), args.begin(), args.end());
        const RunResult aided = cassabel(play), plain = cassabel({"play", "-o", "-", tape});
        ASSERT_EQ(aided.exitCode, 0) << aided.err;
        EXPECT_EQ(aided.out != plain.out, c.changes);
        const uint64_t total = info["aided_total_samples"];
        EXPECT_EQ(aided.out.size(), 2 * total);

        // The header: the play's total, said once; the tape as written's only where it is the same.
        const std::string header = table.out.substr(0, table.out.find('\n'));
        EXPECT_NE(header.find(" (" + std::to_string(total) + " samples) with the loading aids"), std::string::npos) << header;
        const uint64_t written = info["total_samples"];
        if (written != total) {
            EXPECT_EQ(table.out.find(std::to_string(written) + " samples"), std::string::npos) << table.out;
        }
        EXPECT_EQ(table.out.find("then plays"), std::string::npos) << table.out;
        // What the aids change, and that they change something exactly where the samples differ.
        EXPECT_EQ(table.out.find("; they change nothing, +0.000 s in all\n") == std::string::npos, c.changes) << table.out;
        const bool parity = c.aids[0] == "--parity" && c.changes;
        EXPECT_EQ(table.out.find("(the parity of 2 blocks)") != std::string::npos, parity) << table.out;
        size_t changed = 0;
        for (const json& chunk : info["aided_chunks"]) {
            EXPECT_EQ(chunk["parity_changed"], parity) << chunk;
            ++changed;
        }
        EXPECT_EQ(changed > 0, c.changes);

        // The chunk rows are timed as the play: each block's row starts where the catalogue
        // (timed as the play) puts the block's first byte.
        std::map<unsigned, double> starts;  // chunk: the start its row shows, in seconds
        std::istringstream rows(table.out.substr(table.out.find("\nchunks:\n") + 1));
        std::string row;
        std::getline(rows, row), std::getline(rows, row);  // "chunks:" and the heading
        while (std::getline(rows, row) && std::isdigit(uint8_t(row[row.find_first_not_of(' ')]))) {
            std::istringstream words(row);
            unsigned index = 0;
            std::string start;
            words >> index >> start;
            const size_t colon = start.find(':');
            if (colon == std::string::npos) continue;  // plays nothing: no start shown
            starts[index] = std::stod(start.substr(0, colon)) * 60 + std::stod(start.substr(colon + 1));
        }
        ASSERT_EQ(info["blocks"].size(), c.tape == std::string("old.uef") ? 1u : 2u);
        for (const json& block : info["blocks"]) {
            const unsigned chunk = block["chunk"];
            ASSERT_EQ(starts.count(chunk), 1u) << "no start for chunk " << chunk << "\n" << table.out;
            EXPECT_NEAR(starts[chunk], block["start_sample"].get<double>() / 44100, 0.001) << table.out;
        }
    }
}

// Files as the machine's filing system reads them: blocks of one name whose numbers skip (as a
// protected tape numbers them 00, 02, 04) are one file, noted, and --block takes the number the
// machine prints. A name the machine would not print shows '?' in the table and keeps its bytes
// in JSON.
TEST(Catalogue, BlocksWhoseNumbersSkipAreOneFileAndNamesKeepTheirBytes) {
    TempDir dir;
    const uint8_t data[] = {1, 2, 3, 4};
    TapeBuilder tape(10, 0);
    tape.origin();
    for (unsigned number : {0u, 2u, 4u})
        tape.carrier(1200).data(acorn::cassetteBlock("Who1", 0x1900, 0x1900, number, data, sizeof data, number == 4));
    tape.carrier(1200).data(acorn::cassetteBlock(std::string("A\x01" "B\x90", 4), 0, 0, 0, data, sizeof data, true));
    tape.carrier(600).writePlain(dir.file("gaps.uef"));

    const json info = infoJson({dir.file("gaps.uef")});
    ASSERT_EQ(info["files"].size(), 2u) << info["files"].dump();
    EXPECT_EQ(info["files"][0]["name"], "Who1");
    EXPECT_EQ(info["files"][0]["blocks"], 3);
    EXPECT_EQ(info["files"][0]["numbering_gaps"], true);
    EXPECT_EQ(info["files"][1]["name"], std::string("A\x01" "B\xC2\x90", 5)) << "each byte a \\u escape of its value";
    const RunResult raw = cassabel({"info", "--json", dir.file("gaps.uef")});
    EXPECT_NE(raw.out.find("\"A\\u0001B\\u0090\""), std::string::npos);

    const RunResult table = cassabel({"info", dir.file("gaps.uef")});
    EXPECT_NE(table.out.find("  A?B?  "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("incomplete"), std::string::npos) << table.out;

    const uint64_t second = info["blocks"][1]["lead_sample"];
    const RunResult whole = cassabel({"play", dir.file("gaps.uef"), "-o", "-"});
    const RunResult fromBlock = cassabel({"play", dir.file("gaps.uef"), "--file", "who1", "--block", "02", "-o", "-"});
    EXPECT_EQ(fromBlock.exitCode, 0) << fromBlock.err;
    EXPECT_EQ(fromBlock.out, whole.out.substr(size_t(second) * 2));
}

// Bytes that are no block, then a block: the first ends where the second's sync byte starts.
TEST(Catalogue, BytesBeforeABlockEndWhereItStarts) {
    TempDir dir;
    const uint8_t data[] = {7};
    Bytes bytes = {0x9C, 0x9C, 0x9C};
    const Bytes block = acorn::cassetteBlock("B", 0, 0, 0, data, 1, true);
    bytes.insert(bytes.end(), block.begin(), block.end());
    TapeBuilder().carrier(600).data(bytes).carrier(600).writePlain(dir.file("t.uef"));
    const json info = infoJson({dir.file("t.uef")});
    ASSERT_EQ(info["blocks"].size(), 2u) << info.dump();
    EXPECT_EQ(info["blocks"][0]["end_sample"], info["blocks"][1]["start_sample"]);
    EXPECT_LT(info["blocks"][0]["start_sample"], info["blocks"][0]["end_sample"]);
}

// File names hold whatever bytes a tape's maker put there: a carriage return alone, a terminal
// escape, a byte of the top half. Every face shows one safe form of them ('?' for each byte the
// machine would not print): info's table, -v's line after a play of one file, and the live
// deck's status line, whether playing one file or halted before the next.
TEST(Catalogue, NamesWithControlBytesAreShownSafelyEverywhere) {
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    } const cases[] = {
        {"a carriage return alone", "\r", "?"},
        {"a terminal escape and a bell", "\x1B[2J\x1B]0;X\x07", "?[2J?]0;X?"},
        {"a byte of the top half", "Mus\xCDic", "Mus?ic"},
    };
    const uint8_t data[] = {1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string tape = dir.file("names.uef");
        TapeBuilder builder;
        builder.origin();
        for (const std::string& name : {std::string("FIRST"), c.name, std::string("LAST")})
            builder.carrier(kLead).data(acorn::cassetteBlock(name, 0x1900, 0x8023, 0, data, sizeof data, true)).carrier(kTrail);
        builder.writePlain(tape);
        const auto safe = [](const std::string& text) {
            return std::all_of(text.begin(), text.end(), [](char b) { return (uint8_t(b) >= 0x20 && uint8_t(b) < 0x7F) || b == '\n'; });
        };

        const RunResult table = cassabel({"info", tape});
        ASSERT_EQ(table.exitCode, 0) << table.err;
        EXPECT_TRUE(safe(table.out)) << table.out;
        EXPECT_NE(table.out.find("   2  " + c.shown + " "), std::string::npos) << table.out;

        const RunResult verbose = cassabel({"play", tape, "--only", "2", "-o", dir.file("two.wav"), "-v"});
        ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
        EXPECT_TRUE(safe(verbose.err)) << verbose.err;
        EXPECT_NE(verbose.err.find(", file " + c.shown + " only ("), std::string::npos) << verbose.err;

        // The deck draws its own \r and erase-to-end sequences; the name brings none.
        PacedCard sink(dir);
        TerminalPlay only({tape, "--only", "2", "--device", sink.device()}, 120);
        EXPECT_TRUE(only.waitForLine("only " + c.shown, 30s)) << only.screen();
        EXPECT_EQ(only.wait(30s), 0);
        TerminalPlay halted({tape, "--device", sink.device(), "--pause-between-files"}, 120);
        ASSERT_TRUE(halted.waitForLine("next " + c.shown, 30s)) << halted.screen();
        halted.type("q");
        EXPECT_EQ(halted.wait(30s), 0);
        for (const std::string& line : statusLines(only.screen() + halted.screen())) EXPECT_TRUE(safe(line)) << line;
    }
}

// A MakeUEF before 2.4 wrote E for odd parity and O for even; the engine undoes that in the
// 0x0104 chunks it plays. Only where that changes what plays is there a warning (in info's first
// line and list, and before a play); the parity line names the origin in its safe form.
TEST(Info, ParityWarnsOnlyWhereTheOriginsSwapChangesWhatPlays) {
    const uint8_t data[] = {1, 2, 3};
    const std::vector<uint8_t> block = acorn::cassetteBlock("P", 0x1900, 0x8023, 0, data, sizeof data, true);
    struct Case {
        const char* what;
        std::string origin;
        char letter;  // of its 0x0104 block; 0: the block is a 0x0100 one
        bool warns;
        const char* parityLine;  // in info; "" for none
    } const cases[] = {
        {"no 0x0104 block", "MakeUEF V1.9", 0, false, ""},
        {"0x0104 without parity", "MakeUEF V1.9", 'N', false, "parity of 0x0104 blocks: auto: MakeUEF V1.9 origin"},
        {"0x0104 with even parity", "MakeUEF V1.9", 'E', true, "parity of 0x0104 blocks: auto: MakeUEF V1.9 origin"},
        {"a MakeUEF that wrote the letters right", "MakeUEF V2.4", 'O', false, "auto: letters as written"},
        {"escapes before the name", "\x1B[2J\x1B]0;X\x07MakeUEF V1.9", 'O', true,
         "parity of 0x0104 blocks: auto: ?[2J?]0;X?MakeUEF V1.9 origin: E and O swapped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string tape = dir.file("parity.uef");
        TapeBuilder builder(10, 0);
        builder.origin(c.origin).carrier(2400);
        if (c.letter == 0) {
            builder.data(block);
        } else {
            Bytes payload = {8, uint8_t(c.letter), 1};
            payload.insert(payload.end(), block.begin(), block.end());
            builder.chunk(0x0104, payload);
        }
        builder.carrier(1200).writePlain(tape);

        const RunResult info = cassabel({"info", tape});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        const std::string first = info.out.substr(0, info.out.find('\n'));
        EXPECT_NE(first.find(c.warns ? "1 warning" : "no warnings"), std::string::npos) << first;
        EXPECT_EQ(info.out.find("warning: MakeUEF") != std::string::npos || info.out.find("warning: ?[2J") != std::string::npos,
                  c.warns)
            << info.out;
        if (*c.parityLine == '\0') EXPECT_EQ(info.out.find("parity of"), std::string::npos) << info.out;
        else EXPECT_NE(info.out.find(c.parityLine), std::string::npos) << info.out;

        const RunResult play = cassabel({"play", tape, "-o", dir.file("out.wav")});
        ASSERT_EQ(play.exitCode, 0) << play.err;
        EXPECT_EQ(play.err.find("E and O swapped") != std::string::npos, c.warns) << play.err;
        for (const std::string& text : {info.out, play.err})
            for (unsigned char byte : text) EXPECT_TRUE(byte >= 0x20 || byte == '\n') << int(byte);
    }
}

// The catalogue lists what plays: a data chunk the engine passes over holds no file the machine
// could load, and --only cannot pick it.
TEST(Catalogue, ListsOnlyTheDataChunksThatPlay) {
    const uint8_t data[] = {1, 2, 3};
    const std::vector<uint8_t> hidden = acorn::cassetteBlock("HIDDEN", 0x1900, 0x8023, 0, data, sizeof data, true);
    const auto definedFormat = [&](uint8_t bits, char letter) {
        Bytes payload = {bits, uint8_t(letter), 1};
        payload.insert(payload.end(), hidden.begin(), hidden.end());
        return payload;
    };
    struct Case {
        const char* what;
        uint8_t minor;
        Bytes payload;  // of the 0x0104 chunk
        bool plays;
    } const cases[] = {
        {"UEF 0.9 passes over 0x0104", 9, definedFormat(8, 'N'), false},
        {"an unknown parity letter", 10, definedFormat(8, 'x'), false},
        {"nine data bits", 10, definedFormat(9, 'N'), false},
        {"a 0x0104 chunk that plays", 10, definedFormat(8, 'N'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string tape = dir.file("hidden.uef");
        TapeBuilder builder(c.minor, 0);
        builder.origin();
        builder.carrier(1200).data(acorn::cassetteBlock("SHOWN", 0x1900, 0x8023, 0, data, sizeof data, true));
        builder.carrier(1200).chunk(0x0104, c.payload).carrier(1200).writePlain(tape);

        const json info = infoJson({tape});
        ASSERT_EQ(info["files"].size(), c.plays ? 2u : 1u) << info["files"].dump();
        EXPECT_EQ(info["files"][0]["name"], "SHOWN");
        EXPECT_EQ(info["blocks"].size(), c.plays ? 2u : 1u) << info["blocks"].dump();
        const RunResult only = cassabel({"play", tape, "--only", "HIDDEN", "-o", "-"});
        EXPECT_EQ(only.exitCode, c.plays ? 0 : 2) << only.err;
        if (!c.plays) {
            EXPECT_NE(only.err.find("no file HIDDEN on the tape (its files: SHOWN)"), std::string::npos) << only.err;
        }
        const RunResult table = cassabel({"info", tape});
        EXPECT_EQ(table.out.find("parity of 0x0104") != std::string::npos, c.plays) << table.out;
    }
}

// A name is typed as the table shows it ('?' for a byte the machine would not print) or as the
// tape holds it, case ignored; a name several files share picks none of them: the message says
// how many, their numbers, and that the number picks one.
TEST(Catalogue, NamesPickFilesAsShownAndSharedNamesAreSaid) {
    TempDir dir;
    const std::string tape = dir.file("names.uef");
    const uint8_t data[] = {1, 2, 3};
    TapeBuilder builder(10, 0);
    builder.origin();
    const std::string names[] = {"\r", "JANET", "JANET", "Janet", "Mus\xCDic", "OTHER"};
    for (const std::string& name : names)
        builder.carrier(1200).data(acorn::cassetteBlock(name, 0x1900, 0x8023, 0, data, sizeof data, true)).carrier(600);
    builder.writePlain(tape);
    const RunResult full = cassabel({"play", tape, "-o", "-"});
    ASSERT_EQ(full.exitCode, 0) << full.err;
    const json info = infoJson({tape});
    ASSERT_EQ(info["files"].size(), std::size(names));

    struct Case {
        std::vector<std::string> args;
        int file;             // index of the file played; -1: refused
        const char* message;  // when refused
    } const cases[] = {
        {{"--only", "?"}, 0, ""},
        {{"--only", "\r"}, 0, ""},
        {{"--file", "mus?IC"}, 4, ""},
        {{"--only", "3"}, 2, ""},
        {{"--only", "other"}, 5, ""},
        {{"--only", "JANET"}, -1, "3 files are named JANET (numbers 2, 3 and 4): give the number of the one you mean"},
        {{"--file", "janet"}, -1, "3 files are named janet (numbers 2, 3 and 4)"},
        {{"--only", "??"}, -1, "no file ?? on the tape (its files: ?, JANET, JANET, Janet, Mus?ic, OTHER)"},
        {{"--only", "\x1B[2J"}, -1, "no file ?[2J on the tape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"play", tape, "-o", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult run = cassabel(args);
        if (c.file < 0) {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_TRUE(run.out.empty());
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const uint64_t start = info["files"][c.file]["start_sample"];
        const uint64_t samples = c.args[0] == "--only" ? info["files"][c.file]["samples"].get<uint64_t>()
                                                       : full.out.size() / 2 - start;
        EXPECT_EQ(run.out.size(), 2 * samples);
        EXPECT_TRUE(run.out == full.out.substr(2 * start, 2 * samples)) << "samples differ";
    }
}

// A tape of more files than the catalogue keeps: what is left out is said, in the table and
// the JSON; a file past the limit is said to be so, and no message lists every name.
TEST(Catalogue, SaysWhatItsLimitsLeaveOut) {
    constexpr size_t kCatalogueFilesKept = 16384;  // the catalogue's own limit
    constexpr size_t kMore = 6;
    constexpr size_t kFiles = kCatalogueFilesKept + kMore;
    TempDir dir;
    const std::string tape = dir.file("many.uef");
    const uint8_t data[] = {1};
    TapeBuilder builder(10, 0);
    builder.origin();
    for (size_t f = 0; f < kFiles; ++f)
        builder.carrier(20).data(acorn::cassetteBlock("F" + std::to_string(f + 1), 0, 0, 0, data, sizeof data, true));
    builder.carrier(20).writeGzip(tape);

    const json info = infoJson({tape});
    EXPECT_EQ(info["files"].size(), kCatalogueFilesKept);
    EXPECT_EQ(info["files_not_listed"], kMore);
    EXPECT_EQ(info["blocks_not_listed"], kMore);
    const RunResult table = cassabel({"info", tape});
    ASSERT_EQ(table.exitCode, 0) << table.err;
    EXPECT_NE(table.out.find("not listed: 6 more blocks (6 files) from "), std::string::npos);

    struct Case {
        std::string file;
        const char* message;
    } const cases[] = {
        {std::to_string(kFiles - 1), "is past the first 16384 of the tape's 16390 files"},
        {"NOPE", "no file NOPE on the tape (its files: F1, F2, F3, F4, F5, F6, F7, F8 and 16382 more); the catalogue keeps"},
        {"F16390", "no file F16390 on the tape"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult run = cassabel({"play", tape, "--file", c.file, "-o", dir.file("x.wav")});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err.substr(0, 1000);
        EXPECT_LT(run.err.size(), 400u);
    }
    const RunResult last = cassabel({"play", tape, "--file", std::to_string(kCatalogueFilesKept), "-o", dir.file("x.wav")});
    EXPECT_EQ(last.exitCode, 0) << last.err;
}

// The files a machine sees, in a few lines: the byte the machine writes in a file's lead tone is
// part of that file's lead; data of no file is one line for each stretch of it, whatever the
// number of its chunks; a sync byte that other data holds by chance, followed by a header whose
// CRC is bad and whose fields no filing system writes, is no block, and the search for blocks
// goes on right after it; a damaged header of a real block is shown as one.
TEST(Catalogue, ListsTheFilesAMachineSeesInAFewLines) {
    const uint8_t data[] = {1, 2, 3};
    const auto block = [&](const std::string& name) { return acorn::cassetteBlock(name, 0x1900, 0x8023, 0, data, sizeof data, true); };
    Bytes chance = {0x2A, 0x01, 0x02, 'K', 0x03, 0};  // a sync byte, an unprintable "name"
    const Bytes fields = {0x90, 0x5E, 0, 0, 0x90, 0x5E, 0, 0, 0, 0, 0x00, 0x3F, 0, 0, 0, 0, 0, 0x12, 0x34};
    chance.insert(chance.end(), fields.begin(), fields.end());
    Bytes chanceThenBlock = chance;
    const Bytes real = block("REAL");
    chanceThenBlock.insert(chanceThenBlock.end(), real.begin(), real.end());
    Bytes damaged = block("DAMAGED");
    damaged[damaged.size() - 6] ^= 0x01;  // the header CRC's low byte (3 data bytes and their CRC after it)

    struct Case {
        const char* what;
        std::function<void(TapeBuilder&)> build;
        std::vector<std::string> files;
        size_t looseBlocks;       // in the JSON
        const char* line;         // in the table's data of no file; "" when there is none
    };
    const Case cases[] = {
        {"the machine's byte before each file",
         [&](TapeBuilder& t) {
             for (const char* name : {"ONE", "TWO"}) t.carrier(1200).data({0xAA}).carrier(600).data(block(name)).carrier(600).gap(600);
         },
         {"ONE", "TWO"}, 0, ""},
        {"a lone byte that a gap follows",
         [&](TapeBuilder& t) { t.carrier(1200).data({0xAA}).gap(600).carrier(600).data(block("ONE")).carrier(600); },
         {"ONE"}, 1, ": 1 byte, no cassette block"},
        {"a byte after a block, in its chunk, before the next file",
         [&](TapeBuilder& t) {
             Bytes bytes = block("ONE");
             bytes.push_back(0x55);
             t.carrier(1200).data(bytes).carrier(600).data(block("TWO")).carrier(600);
         },
         {"ONE", "TWO"}, 1, ": 1 byte, no cassette block"},
        {"protected data in many chunks",
         [&](TapeBuilder& t) {
             t.carrier(1200).data(block("LOADER")).carrier(600);
             for (int i = 0; i < 40; ++i) t.carrier(30).data(Bytes(25, uint8_t(0x40 + i)));
             t.carrier(600).data(block("AFTER")).carrier(600);
         },
         {"LOADER", "AFTER"}, 40, ", chunks 5 to 83: 1000 bytes, no cassette block\n"},
        {"a chance match", [&](TapeBuilder& t) { t.carrier(1200).data(chance).carrier(600); }, {}, 1,
         ": 25 bytes, no cassette block\n"},
        {"a chance match, then a block in the same chunk", [&](TapeBuilder& t) { t.carrier(1200).data(chanceThenBlock).carrier(600); },
         {"REAL"}, 1, ", chunk 2: 25 bytes, no cassette block\n"},
        {"a sync byte whose name has no end, then a block in the same chunk",
         [&](TapeBuilder& t) {
             Bytes bytes = {0x2A, 'N', 'O', ' ', 'E', 'N', 'D', ' ', 'T', 'O', ' ', 'I', 'T'};
             bytes.insert(bytes.end(), real.begin(), real.end());
             t.carrier(1200).data(bytes).carrier(600);
         },
         {"REAL"}, 1, ", chunk 2: 13 bytes, no cassette block\n"},
        {"a run of sync bytes", [&](TapeBuilder& t) { t.carrier(1200).data(Bytes(40, 0x2A)).carrier(600); }, {}, 1,
         ", chunk 2: 40 bytes, no cassette block\n"},
        {"data, a chance match and more data", [&](TapeBuilder& t) {
             Bytes bytes(30 + chance.size() + 30, 0x55);
             std::copy(chance.begin(), chance.end(), bytes.begin() + 30);
             t.carrier(1200).data(bytes).carrier(600);
         },
         {}, 1, ", chunk 2: 85 bytes, no cassette block\n"},
        {"a damaged header", [&](TapeBuilder& t) { t.carrier(1200).data(damaged).carrier(600); }, {}, 1,
         ": 33 bytes, cassette block \"DAMAGED\" 00 with a bad header CRC\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string tape = dir.file("shapes.uef");
        TapeBuilder builder(10, 0);
        builder.origin();
        c.build(builder);
        builder.writePlain(tape);

        const json info = infoJson({tape});
        std::vector<std::string> names;
        for (const json& file : info["files"]) names.push_back(file["name"]);
        EXPECT_EQ(names, c.files);
        size_t loose = 0;
        for (const json& b : info["blocks"]) loose += b["file"].is_null();
        EXPECT_EQ(loose, c.looseBlocks) << info["blocks"].dump();
        // A file starts where the tone before its lead byte starts (the first file: the tape's
        // start); so does its block 00.
        if (!c.files.empty() && c.looseBlocks == 0) {
            EXPECT_EQ(info["files"][0]["start_sample"], 0);
        }
        for (const json& b : info["blocks"]) {
            if (!b["file"].is_null() && b["number"] == 0) {
                EXPECT_EQ(b["lead_sample"], info["files"][b["file"].get<size_t>() - 1]["start_sample"]);
            }
        }

        const RunResult table = cassabel({"info", tape});
        ASSERT_EQ(table.exitCode, 0) << table.err;
        const size_t heading = table.out.find("data that belongs to no file:\n");
        EXPECT_EQ(heading == std::string::npos, *c.line == '\0') << table.out;
        if (*c.line != '\0') {
            EXPECT_NE(table.out.find(c.line, heading), std::string::npos) << table.out;
            // One line for the stretch.
            const size_t end = table.out.find("\n", table.out.find("\n", heading) + 1);
            EXPECT_TRUE(end == std::string::npos || table.out.compare(end + 1, 2, "  ") != 0) << table.out;
        }
    }
}
