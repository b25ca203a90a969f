// CSW recordings through the built cassabel: played as tapes, described by info, and the round
// trip of a tape through its own CSW output; and capture: tapes played into sound, the sound
// degraded as a cassette line degrades it, and transcribed back into a UEF tape.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sndfile.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>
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
        // The files that capture finds in it.
        EXPECT_NE(info.out.find("   1  DEMO        FFFF0E00 FFFF8023     175      1  good"), std::string::npos) << info.out;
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
    // Into a folder, named as a tape is: rec.csw -> rec.wav.
    const RunResult batch = cassabel({"play", path, "-o", dir.file("out") + "/"});
    EXPECT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(readFile(dir.file("out/rec.wav")).size(), 44 + 2 * samples);

    const RunResult strict = cassabel({"play", "--strict", path, "-o", dir.file("out.wav")});
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_NE(strict.err.find("archive edition plays them"), std::string::npos) << strict.err;

    b[0x19] = b[0x1A] = b[0x1B] = b[0x1C] = 0;
    TapeBuilder::writeFile(path, b);
    const RunResult zero = cassabel({"play", path, "-o", dir.file("out.wav")});
    EXPECT_EQ(zero.exitCode, 1);
    EXPECT_NE(zero.err.find("sample rate 0"), std::string::npos) << zero.err;
}

// The chunks of a UEF file (plain or gzip-compressed): id and payload.
std::vector<std::pair<uint16_t, Bytes>> uefChunks(const std::string& path) {
    std::vector<std::pair<uint16_t, Bytes>> chunks;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) return chunks;
    Bytes all;
    uint8_t buffer[8192];
    for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) all.insert(all.end(), buffer, buffer + n);
    gzclose(file);
    for (size_t at = 12; at + 6 <= all.size();) {
        const uint16_t id = uint16_t(all[at] | all[at + 1] << 8);
        const uint32_t length = uint32_t(all[at + 2] | all[at + 3] << 8 | all[at + 4] << 16 | uint32_t(all[at + 5]) << 24);
        at += 6;
        if (at + length > all.size()) break;
        chunks.emplace_back(id, Bytes(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + length)));
        at += length;
    }
    return chunks;
}

// The data bytes a tape's data chunks frame, in order (0x0104: one byte per packet after its
// three format bytes).
Bytes dataBytes(const std::string& path) {
    Bytes bytes;
    for (const auto& [id, payload] : uefChunks(path)) {
        if (id == 0x0100) bytes.insert(bytes.end(), payload.begin(), payload.end());
        if (id == 0x0104 && payload.size() > 3) bytes.insert(bytes.end(), payload.begin() + 3, payload.end());
    }
    return bytes;
}

struct Sound {
    std::vector<float> samples;
    int rate = 44100;
};

Sound readSound(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path;
        return sound;
    }
    sound.rate = info.samplerate;
    sound.samples.resize(size_t(info.frames));
    sf_readf_float(file, sound.samples.data(), info.frames);
    sf_close(file);
    return sound;
}

void writeSound(const std::string& path, const Sound& sound, int format) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = 1;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(file, sound.samples.data(), sf_count_t(sound.samples.size()));
    sf_close(file);
}

// Noise in a band (one-pole high-pass at 200 Hz, low-pass at 4000 Hz) at snrDb below the signal.
void addNoise(Sound& sound, double snrDb, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> gauss(0, 1);
    std::vector<float> noise(sound.samples.size());
    const double hp = std::exp(-2 * M_PI * 200 / sound.rate), lp = std::exp(-2 * M_PI * 4000 / sound.rate);
    double lastIn = 0, high = 0, low = 0, noisePower = 0, signalPower = 0;
    for (size_t i = 0; i < noise.size(); ++i) {
        const double in = gauss(random);
        high = hp * (high + in - lastIn);
        lastIn = in;
        low = lp * low + (1 - lp) * high;
        noise[i] = float(low);
        noisePower += low * low;
        signalPower += double(sound.samples[i]) * sound.samples[i];
    }
    const double scale = std::sqrt(signalPower / noisePower / std::pow(10, snrDb / 10));
    for (size_t i = 0; i < noise.size(); ++i) sound.samples[i] += float(noise[i] * scale);
}

// Plays the sound at a speed that varies: 1 + depth * sin(2 pi rateHz t), by linear interpolation.
void addWow(Sound& sound, double depth, double rateHz) {
    std::vector<float> out;
    const double w = 2 * M_PI * rateHz;
    for (size_t i = 0;; ++i) {
        const double t = double(i) / sound.rate;
        const double p = (t + depth / w * (1 - std::cos(w * t))) * sound.rate;
        const size_t k = size_t(p);
        if (k + 1 >= sound.samples.size()) break;
        const double f = p - double(k);
        out.push_back(float(sound.samples[k] * (1 - f) + sound.samples[k + 1] * f));
    }
    sound.samples = out;
}

struct Degradation {
    double snrDb = 0;        // 0: no noise
    double wow = 0;          // depth of the speed's variation at 0.5 Hz
    double speed = 1;        // the recording's rate relabelled: the tape played faster or slower
    double drift = 0;        // DC moving by this much at 0.3 Hz
    bool eightBit = false;
    double dropoutAt = -1;   // seconds: nothing from there, for dropoutSeconds
    double dropoutSeconds = 0.010;
    bool csw = false;        // the play written as a CSW file and captured from it, as it is
};

void degrade(Sound& sound, const Degradation& d, unsigned seed) {
    for (float& s : sound.samples) s *= 0.6f;  // headroom for noise and drift
    if (d.wow > 0) addWow(sound, d.wow, 0.5);
    if (d.snrDb > 0) addNoise(sound, d.snrDb, seed);
    if (d.drift > 0)
        for (size_t i = 0; i < sound.samples.size(); ++i)
            sound.samples[i] += float(d.drift * std::sin(2 * M_PI * 0.3 * double(i) / sound.rate));
    if (d.dropoutAt >= 0) {
        const size_t from = size_t(d.dropoutAt * sound.rate), to = from + size_t(d.dropoutSeconds * sound.rate);
        for (size_t i = from; i < to && i < sound.samples.size(); ++i) sound.samples[i] = 0;
    }
    sound.rate = int(std::lround(sound.rate * d.speed));
}

// Tapes made by cassabel-mktape, played by cassabel, degraded, captured: the captured tape's
// data bytes are the original's and every block's CRCs are good; with a dropout inside a block,
// that block is reported bad and the command says so by its exit code. Never is a block reported
// good with bytes other than the original's.
TEST(Capture, TapesComeBackThroughADegradedLine) {
    TempDir dir;
    const std::string basic = kExamples + "/demo.bas";
    TapeBuilder::writeFile(dir.file("code.bin"), [] {
        Bytes b;
        for (int i = 0; i < 700; ++i) b.push_back(uint8_t(i * 37 + (i >> 3)));
        return b;
    }());
    struct Case {
        const char* what;
        std::vector<std::string> mktape;
        std::vector<std::string> play;
        Degradation line;
        bool allGood;
    };
    const Degradation clean;
    const auto noise = [](double snr) { Degradation d; d.snrDb = snr; return d; };
    const auto wow = [] { Degradation d; d.wow = 0.005; return d; }();
    const auto speed = [](double s) { Degradation d; d.speed = s; return d; };
    const auto drift = [] { Degradation d; d.drift = 0.3; return d; }();
    const auto eight = [] { Degradation d; d.eightBit = true; return d; }();
    const auto dropout = [] { Degradation d; d.dropoutAt = 5.6; return d; }();
    const auto csw = [] { Degradation d; d.csw = true; return d; }();
    const auto lostBlock = [] {
        Degradation d;
        d.dropoutAt = 8.4;  // the second block of the binary, header and all
        d.dropoutSeconds = 2.2;
        return d;
    }();
    const auto everything = [] {
        Degradation d;
        d.snrDb = 20;
        d.wow = 0.005;
        d.speed = 1.03;
        d.drift = 0.2;
        return d;
    }();
    const std::string v10 = "--uef-version", ten = "0.10";
    const Case cases[] = {
        {"BASIC, clean", {"--basic", basic}, {}, clean, true},
        {"square wave", {"--basic", basic}, {"--wave", "square"}, clean, true},
        {"noise at 20 dB in 200-4000 Hz", {"--basic", basic}, {}, noise(20), true},
        {"wow 0.5 % at 0.5 Hz", {"--basic", basic}, {}, wow, true},
        {"3 % fast", {"--basic", basic}, {}, speed(1.03), true},
        {"3 % slow", {"--basic", basic}, {}, speed(0.97), true},
        {"DC drift", {"--basic", basic}, {}, drift, true},
        {"polarity inverted", {"--basic", basic}, {"--invert"}, clean, true},
        {"phase 70", {"--basic", basic, v10, ten, "--phase", "70"}, {}, clean, true},
        {"phase 90", {"--basic", basic, v10, ten, "--phase", "90"}, {}, clean, true},
        {"phase 180", {"--basic", basic, v10, ten, "--phase", "180"}, {}, clean, true},
        {"8-bit", {"--basic", basic}, {}, eight, true},
        {"22050 Hz", {"--basic", basic}, {"--rate", "22050"}, clean, true},
        {"48000 Hz", {"--basic", basic}, {"--rate", "48000"}, clean, true},
        {"96000 Hz", {"--basic", basic}, {"--rate", "96000"}, clean, true},
        {"300 baud", {"--basic", basic, v10, ten, "--baud", "300"}, {}, clean, true},
        {"1200 and 300 baud copies", {"--basic", basic, v10, ten, "--baud", "1200,300", "--repeat", "2"}, {}, noise(25), true},
        {"binary of several blocks, short tones", {"--binary", dir.file("code.bin"), v10, ten, "--block-tone", "150"}, {}, clean, true},
        {"two files", {"--basic", basic, "--binary", dir.file("code.bin")}, {}, noise(25), true},
        {"security cycles", {"--basic", basic, v10, ten, "--security-cycles"}, {}, clean, true},
        {"8N2 blocks", {"--basic", basic, v10, ten, "--format", "8N2"}, {}, clean, true},
        {"noise, wow, speed and drift together", {"--basic", basic}, {}, everything, true},
        {"a 10 ms dropout inside the block", {"--basic", basic}, {}, dropout, false},
        {"a block lost in a long dropout", {"--binary", dir.file("code.bin")}, {}, lostBlock, false},
        {"from a CSW file", {"--basic", basic, "--binary", dir.file("code.bin")}, {}, csw, true},
        {"from a CSW file at 48000 Hz, 300 baud", {"--basic", basic, v10, ten, "--baud", "300"}, {"--rate", "48000"}, csw, true},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tape = dir.file("tape.uef"), sound = dir.file("tape.wav"), line = dir.file("line.wav");
        const std::string captured = dir.file("captured.uef"), report = dir.file("report.json");
        std::vector<std::string> make = {kMktape};
        make.insert(make.end(), c.mktape.begin(), c.mktape.end());
        make.push_back(tape);
        const RunResult made = runProgram(make);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::string recording = c.line.csw ? dir.file("tape.csw") : sound;
        std::vector<std::string> play = {"play", tape, "-o", recording};
        play.insert(play.end(), c.play.begin(), c.play.end());
        const RunResult played = cassabel(play);
        ASSERT_EQ(played.exitCode, 0) << played.err;
        if (!c.line.csw) {
            Sound heard = readSound(sound);
            degrade(heard, c.line, seed++);
            writeSound(line, heard, SF_FORMAT_WAV | (c.line.eightBit ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_16));
        }

        // The pulses heard are kept as a CSW file too; captured again, they give the same bytes.
        const std::string pulses = dir.file("pulses.csw");
        const RunResult run =
            cassabel({"capture", c.line.csw ? recording : line, "-o", captured, "-o", pulses, "--report", report});
        EXPECT_EQ(run.exitCode, c.allGood ? 0 : 1) << run.err;
        const std::string json = readFile(report);
        const Bytes original = dataBytes(tape), back = dataBytes(captured);
        if (c.allGood) {
            EXPECT_TRUE(back == original) << back.size() << " bytes captured of " << original.size() << "\n" << run.err;
            EXPECT_NE(json.find("\"all_good\": true"), std::string::npos) << json;
            EXPECT_EQ(json.find("\"bad\""), std::string::npos) << json;
            const RunResult again = cassabel({"capture", pulses, "-o", dir.file("again.uef")});
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_TRUE(dataBytes(dir.file("again.uef")) == original);
        } else {
            EXPECT_NE(json.find("\"all_good\": false"), std::string::npos) << json;
            // A block with bad CRCs, or a file with a block missing.
            EXPECT_TRUE(json.find("\"bad\"") != std::string::npos ||
                        json.find("block numbers skip some") != std::string::npos ||
                        json.find("\"incomplete_files\": []") == std::string::npos)
                << json;
            EXPECT_TRUE(back != original);
        }
    }
}

// A stereo recording whose louder channel is the noisy one: the channel read is the one whose
// blocks decode, unless --channel names the other.
TEST(Capture, StereoReadsTheChannelThatDecodes) {
    TempDir dir;
    const std::string tape = dir.file("tape.uef"), sound = dir.file("tape.wav"), stereo = dir.file("stereo.wav");
    ASSERT_EQ(runProgram({kMktape, "--basic", kExamples + "/demo.bas", "--binary", kExamples + "/demo.bas", tape}).exitCode, 0);
    ASSERT_EQ(cassabel({"play", tape, "-o", sound}).exitCode, 0);
    const Sound clean = readSound(sound);
    Sound noisy = clean;
    addNoise(noisy, 1, 5);
    std::vector<float> both(2 * clean.samples.size());
    for (size_t i = 0; i < clean.samples.size(); ++i) {
        both[2 * i] = 0.9f * noisy.samples[i];
        both[2 * i + 1] = 0.15f * clean.samples[i];
    }
    SF_INFO info{};
    info.samplerate = clean.rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(stereo.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_writef_float(file, both.data(), sf_count_t(clean.samples.size()));
    sf_close(file);

    struct Case {
        const char* what;
        std::vector<std::string> options;
        int exitCode;
        const char* channel;  // in the JSON report
    } cases[] = {
        {"the channel chosen", {}, 0, "\"channel\": 2"},
        {"the noisy channel asked for", {"--channel", "1"}, 1, "\"channel\": 1"},
        {"the clean channel asked for", {"--channel", "2"}, 0, "\"channel\": 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string captured = dir.file("captured.uef"), report = dir.file("report.json");
        std::vector<std::string> args = {"capture", stereo, "-o", captured, "--report", report};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = cassabel(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(readFile(report).find(c.channel), std::string::npos) << readFile(report);
        if (c.exitCode == 0) {
            EXPECT_TRUE(dataBytes(captured) == dataBytes(tape));
        }
    }
}

// A live recording from a sound card of the test's own: ALSA's file plug-in hands the samples of
// a play to whoever records from it (as fast as they are read, then silence). Ended after a
// number of seconds, and by Ctrl-C; either way the UEF of what was heard is written.
TEST(Capture, RecordsLiveFromASoundCard) {
    TempDir dir;
    const std::string tape = dir.file("tape.uef"), raw = dir.file("card.raw");
    const RunResult made = runProgram({kMktape, "--basic", kExamples + "/demo.bas", tape});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const RunResult played = cassabel({"play", tape, "-o", "-"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    TapeBuilder::writeFile(raw, Bytes(played.out.begin(), played.out.end()));
    std::ofstream(dir.file(".asoundrc")) << "pcm.tapein { type file slave.pcm null file \"/dev/null\" infile \"" << raw
                                         << "\" format raw }\n";
    RunSetting setting;
    setting.environment = {"HOME=" + dir.file("")};

    const std::string timed = dir.file("timed.uef");
    const RunResult run = cassabel({"capture", "--device", "tapein", "--seconds", "9", "-o", timed, "-q"}, {}, setting);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(dataBytes(timed) == dataBytes(tape));

    const std::string interrupted = dir.file("interrupted.uef");
    Started started({kCassabel, "capture", "--device", "tapein", "-o", interrupted, "-q"}, {}, setting);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(started.pid(), SIGINT);
    const RunResult ended = started.finish();
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_TRUE(dataBytes(interrupted) == dataBytes(tape));

    // The recording is never written over, by either output.
    const std::string recording = dir.file("recording.wav");
    ASSERT_EQ(cassabel({"play", tape, "-o", recording}).exitCode, 0);
    const std::string before = readFile(recording);
    for (const std::vector<std::string>& outputs :
         {std::vector<std::string>{"-o", recording}, std::vector<std::string>{"-o", timed, "-o", recording}}) {
        std::vector<std::string> args = {"capture", recording};
        args.insert(args.end(), outputs.begin(), outputs.end());
        const RunResult refused = cassabel(args);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_NE(refused.err.find("is the recording being captured"), std::string::npos) << refused.err;
        EXPECT_TRUE(readFile(recording) == before);
    }

    // On a terminal, the live line: each block found on a line of its own with its time, name,
    // number and CRCs; the line itself with the time, the level and the blocks so far.
    {
        const std::string shown = dir.file("shown.uef");
        int terminal = -1;
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("HOME", dir.file("").c_str(), 1);
            execl(kCassabel.c_str(), kCassabel.c_str(), "capture", "--device", "tapein", "--seconds", "9", "-o",
                  shown.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string screen;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready = {terminal, POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0) continue;
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got <= 0) break;  // the program has ended: the terminal's other side is closed
            screen.append(buffer, size_t(got));
        }
        close(terminal);
        int status = 0;
        if (std::chrono::steady_clock::now() >= deadline) kill(child, SIGKILL);
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
        EXPECT_NE(screen.find("0:05.00"), std::string::npos) << screen;  // the block's time
        EXPECT_NE(screen.find("DEMO       block 00  header CRC good, data CRC good\r\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("1 blocks (0 bad), last: DEMO block 00, header CRC good, data CRC good"), std::string::npos)
            << screen;
        EXPECT_NE(screen.find("recording 0:0"), std::string::npos) << screen;
        EXPECT_TRUE(dataBytes(shown) == dataBytes(tape));
    }

    const RunResult missing = cassabel({"capture", "--device", "nosuch", "-o", dir.file("none.uef")}, {}, setting);
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot record from nosuch"), std::string::npos) << missing.err;
}

}  // namespace
