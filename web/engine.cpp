// The tape deck's engine for the web page: the tape, signal and deck layers as they are, reached
// from JavaScript through a few C functions. The page writes the tape into the module's file
// system (memory) and names it, so the engine reads it as it reads any file: plain or gzip,
// through zlib.
//
// Usage (from JavaScript, through the module's ccall/cwrap):
//   cb_load("/tape.uef", 1, 1, 0, 0)   -> JSON: the report, the times and the catalogue (a CSW
//                                        recording: its facts under "recording", no files)
//   cb_start(sample)                  -> 0: the play stands at that sample of the tape
//   cb_render(buffer, count)          -> samples written into buffer; fewer only at the end
//   cb_set_filter(gainDb, invert, square)
//   cb_stop()                         the play ends; the tape stays ready for the next cb_start
//
// One tape plays at a time (the signal state is the module's own, as in the plug-in).
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "deck/tape_report.h"
#include "deck/text.h"
#include "signal/audio_format.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"
#include "signal/wave_shape.h"

namespace {

// What the module plays of the tape loaded last: the tape itself, or its copy rewritten for the
// loading aids.
struct Loaded {
    std::string path;
    Edition edition = Edition::Archive;
    std::unique_ptr<AidedTape> copy;
    bool open = false;     // a play is open
    uint64_t position = 0;  // the tape sample render gives next
};
Loaded loaded;

// Gain, polarity and wave shape, sample by sample (signal/wave_shape.h), as the command-line
// player's --gain, --invert and --wave square change them.
struct Filter {
    double factor = 1.0;
    bool invert = false;
    bool square = false;
};
Filter filter;

int16_t filtered(int sample) { return shapedSample(sample, filter.square, filter.invert, filter.factor); }

std::string result;  // the last JSON handed out; valid until the next call

// Text written through a FILE (the deck's printers write to one), kept as a string.
class TextStream {
public:
    TextStream() : file_(open_memstream(&buffer_, &size_)) {}
    ~TextStream() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(buffer_);
    }
    std::FILE* file() { return file_; }
    std::string take() {
        std::fflush(file_);
        return std::string(buffer_ != nullptr ? buffer_ : "", size_);
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

void field(std::string& out, const char* name, const std::string& jsonValue) {
    out += out.size() > 1 ? ",\n  \"" : "\n  \"";
    out += name;
    out += "\": ";
    out += jsonValue;
}

std::string list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) out += (i > 0 ? ", " : "") + jsonString(texts[i]);
    return out + "]";
}

// The module's state as a freshly loaded module has it, so that every play gives the samples of
// `cassabel play`, which loads the module for each tape.
void freshSignal() {
    tapeSignal.phase = kBitPeriod;
    tapeSignal.waveTable = tapeSignal.tableOne;
}

void closePlay() {
    if (loaded.open) closeTape();
    loaded.open = false;
}

}  // namespace

extern "C" {

// Examines the tape at path, makes its aided copy when the aids rewrite it, and reads its
// catalogue; the play that follows (cb_start) plays what this prepared. parity: 0 auto, 1 keep,
// 2 swap. The JSON always has "ok"; when false, "message" says why in words.
EMSCRIPTEN_KEEPALIVE const char* cb_load(const char* path, int archive, int carrierStretch, double carrierMin,
                                         int parity) {
    closePlay();
    loaded.copy.reset();
    loaded.path.clear();
    loaded.edition = archive != 0 ? Edition::Archive : Edition::Design;
    LoadingAids aids;
    aids.carrierStretch = unsigned(std::clamp(carrierStretch, 1, 8));
    aids.carrierMin = std::clamp(carrierMin, 0.0, 10.0);
    aids.parity = parity == 1 ? ParityRule::Keep : parity == 2 ? ParityRule::Swap : ParityRule::Auto;

    const TapeReport report = examineTape(path, loaded.edition, aids.parity);
    result = "{";
    auto fail = [](const std::string& message) {
        field(result, "ok", "false");
        field(result, "message", jsonString(message));
        result += "\n}";
        return result.c_str();
    };
    if (!report.failure.empty()) return fail(report.failure);
    if (!report.refusal.empty()) return fail(report.refusal);
    // As the command line refuses them: a recording is played as it was recorded.
    if (report.recording && aids.rewritesTape())
        return fail(kAidsRefusedForRecordings);

    TapeTimes written;
    if (report.times) {
        written = *report.times;
    } else if (measureTimes(path, archive != 0, written)) {
        return fail("the tape cannot be measured");
    }
    TapeTimes times = written;
    ChunkNumbering numbering;
    std::string playPath = path;
    if (aids.rewritesTape()) {
        auto copy = std::make_unique<AidedTape>();
        std::string error;
        if (copy->make(path, written, aids, archive != 0, error)) return fail(error);
        playPath = copy->path();
        times = copy->times();
        numbering = copy->numbering();
        loaded.copy = std::move(copy);
    }
    loaded.path = playPath;
    // A recording's cassette files are found only by capture, which the page does not hold.
    const Catalogue catalogue = report.recording ? Catalogue() : readCatalogue(playPath, loaded.edition, numbering);

    field(result, "ok", "true");
    field(result, "version", jsonString(versionText(report.major, report.minor)));
    field(result, "edition", jsonString(editionText(report.edition)));
    field(result, "exactEngine", report.exactEngine ? "true" : "false");
    field(result, "compressed", report.compressed ? "true" : "false");
    field(result, "chunks", std::to_string(report.chunkCount));
    field(result, "title", jsonString(report.title));
    field(result, "origin", jsonString(report.origin));
    field(result, "warnings", list(report.warnings));
    field(result, "parity", jsonString(parityText(aids.parity, written)));
    field(result, "aids", jsonString(aids.summary()));
    field(result, "totalSamples", std::to_string(times.totalSamples));
    if (report.recording) field(result, "recording", recordingJson(report));
    TextStream catalogueJson;
    printCatalogueJson(catalogueJson.file(), catalogue);
    result += catalogueJson.take();
    result += "\n}";
    return result.c_str();
}

// Opens the prepared tape for a play from the tape's sample start (the samples before it are
// passed over, so the sound from there on is exactly that of a whole play). 0 on success.
EMSCRIPTEN_KEEPALIVE int cb_start(double start) {
    closePlay();
    if (loaded.path.empty()) return 1;
    freshSignal();
    if (openTape(loaded.path.c_str(), loaded.edition)) return 1;
    loaded.open = true;
    const uint64_t target = start > 0 ? uint64_t(start) : 0;
    loaded.position = skipSamples(target);
    return 0;
}

// Renders up to count samples of the open play into out, with the filter applied; fewer only
// where the tape ends (0 once it has ended, or with no play open).
EMSCRIPTEN_KEEPALIVE int cb_render(int16_t* out, int count) {
    if (!loaded.open || count <= 0) return 0;
    int made = 0;
    while (made < count) {
        const int n = render(out + made, count - made);
        if (n <= 0) break;
        made += n;
    }
    for (int i = 0; i < made; ++i) out[i] = filtered(out[i]);
    loaded.position += uint64_t(made);
    return made;
}

// The tape sample the next render starts with.
EMSCRIPTEN_KEEPALIVE double cb_position() { return double(loaded.position); }

// gainDb at or below 0 (down to -60), the other polarity, a square wave in place of the sine.
EMSCRIPTEN_KEEPALIVE void cb_set_filter(double gainDb, int invert, int square) {
    filter.factor = gainFactor(std::clamp(gainDb, -60.0, 0.0));
    filter.invert = invert != 0;
    filter.square = square != 0;
}

// Ends the play; the tape stays prepared for the next cb_start.
EMSCRIPTEN_KEEPALIVE void cb_stop() { closePlay(); }

// Ends the play and gives up the prepared tape (and its aided copy).
EMSCRIPTEN_KEEPALIVE void cb_close() {
    closePlay();
    loaded.copy.reset();
    loaded.path.clear();
}

EMSCRIPTEN_KEEPALIVE int cb_sample_rate() { return kSampleRate; }

}  // extern "C"
