// CSW recordings through the built cassabel: played as tapes, described by info, and the round
// trip of a tape through its own CSW output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "tape_builder.h"

namespace {

const std::string kMktape = MKTAPE_PATH;
const std::string kExamples = EXAMPLES_DIR;

std::vector<short> playRaw(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"play"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", "-"});
    const RunResult run = cassabel(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return rawSamples(run.out);
}

// A tape played as a square wave into a CSW file plays from that file as the same samples:
// every sample but the silent ones, which the CSW cannot hold (a pulse runs on through them, at
// the level of the half-wave before; before the first half-wave, at the first one's).
TEST(CswRoundTrip, ASquareWavePlaysBackSampleForSample) {
    TempDir dir;
    struct Case {
        const char* what;
        std::vector<std::string> mktape;
        std::vector<std::string> play;
    } cases[] = {
        {"BASIC, UEF 0.9", {"--basic", kExamples + "/demo.bas"}, {}},
        {"300 baud, security cycles, UEF 0.10, inverted",
         {"--basic", kExamples + "/demo.bas", "--baud", "300", "--security-cycles", "--float-gaps", "--repeat", "2"},
         {"--invert"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tape = dir.file("tape.uef"), recording = dir.file("tape.csw");
        std::vector<std::string> make = {kMktape};
        make.insert(make.end(), c.mktape.begin(), c.mktape.end());
        make.push_back(tape);
        const RunResult made = runProgram(make);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        std::vector<std::string> square = {tape, "--wave", "square"};
        square.insert(square.end(), c.play.begin(), c.play.end());
        const std::vector<short> original = playRaw(square);
        std::vector<std::string> toCsw = {"play"};
        toCsw.insert(toCsw.end(), square.begin(), square.end());
        toCsw.insert(toCsw.end(), {"-o", recording});
        const RunResult written = cassabel(toCsw);
        ASSERT_EQ(written.exitCode, 0) << written.err;

        const std::vector<short> back = playRaw({recording});
        ASSERT_EQ(back.size(), original.size());
        short level = 0;
        for (short s : original)
            if (s != 0) {
                level = s;
                break;
            }
        size_t differing = 0, silent = 0;
        for (size_t i = 0; i < original.size(); ++i) {
            if (original[i] != 0) level = original[i];
            else ++silent;
            differing += back[i] != level;
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_GT(silent, 0u) << "the tape has silence for the rule above to be tested on";

        // info tells the samples that play makes.
        const RunResult info = cassabel({"info", recording});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find("CSW 2.0, Z-RLE, 44100 Hz"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("(" + std::to_string(original.size()) + " samples)"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("encoder: cassabel"), std::string::npos) << info.out;
    }
}

// A CSW 2.1 recording with a header extension, at a rate of its own: info gives its facts as
// text and JSON; the design's edition refuses it; a rate of 0 is no tape.
TEST(CswInfo, FactsOfTheRecordingAndItsRefusals) {
    TempDir dir;
    Bytes b(reinterpret_cast<const uint8_t*>("Compressed Square Wave\x1a"),
            reinterpret_cast<const uint8_t*>("Compressed Square Wave\x1a") + 23);
    b.insert(b.end(), {2, 1});
    for (const Bytes& field : {le32(22050), le32(5)}) b.insert(b.end(), field.begin(), field.end());
    b.insert(b.end(), {1, 5, 4});
    const std::string encoder = "Recorder 1.2";
    b.insert(b.end(), encoder.begin(), encoder.end());
    b.resize(b.size() + 16 - encoder.size(), 0);
    b.insert(b.end(), {'n', 'o', 't', 'e'});
    b.insert(b.end(), {10, 10, 0, 0x44, 0xAC, 0, 0, 10, 10});  // a pulse of 44100 samples among them
    const std::string path = dir.file("rec.csw");
    TapeBuilder::writeFile(path, b);

    const RunResult text = cassabel({"info", path});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    const uint64_t samples = (44100 + 40) * 2;  // 22050 Hz: each recorded sample twice
    for (const std::string& line : std::vector<std::string>{"CSW 2.1, run-length, 22050 Hz, 5 pulses, archive edition",
                                    "encoder: Recorder 1.2", "flags: 0x05 (first pulse high)", "pulses declared: 5",
                                    "header extension: 4 bytes \"note\"", "recorded length: 2.001814 s (44140 samples at 22050 Hz)"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    EXPECT_NE(text.out.find("(" + std::to_string(samples) + " samples)"), std::string::npos) << text.out;

    const RunResult json = cassabel({"info", "--json", path});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    for (const std::string& field : std::vector<std::string>{"\"rate\": 22050", "\"compression\": \"RLE\"", "\"flags\": 5", "\"pulses\": 5",
                                     "\"pulses_declared\": 5", "\"encoder\": \"Recorder 1.2\"", "\"extension_text\": \"note\"",
                                     "\"total_samples\": " + std::to_string(samples)})
        EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n" << json.out;
    EXPECT_EQ(playRaw({path}).size(), samples);

    const RunResult strict = cassabel({"play", "--strict", path, "-o", dir.file("out.wav")});
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_NE(strict.err.find("archive edition plays them"), std::string::npos) << strict.err;

    b[0x19] = b[0x1A] = b[0x1B] = b[0x1C] = 0;
    TapeBuilder::writeFile(path, b);
    const RunResult zero = cassabel({"play", path, "-o", dir.file("out.wav")});
    EXPECT_EQ(zero.exitCode, 1);
    EXPECT_NE(zero.err.find("sample rate 0"), std::string::npos) << zero.err;
}

}  // namespace
