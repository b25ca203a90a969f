// The measuring pass: lists the chunks of the file, then runs the engine that plays the tape
// over it, the design's (designStretch, the very code render draws by) or the exact one
// (nextPulse), skipping only the writing of samples.
#include "signal/tape_measure.h"

#include <climits>
#include <cstdio>
#include <memory>

#include "signal/exact_engine.h"
#include "signal/exact_timing.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"
#include "tape/uef_file.h"
#include "tape/uef_format.h"

namespace {

constexpr uint32_t kLongestText = 256;

std::string versionText(unsigned major, unsigned minor) { return std::to_string(major) + "." + std::to_string(minor); }

// "0.874 s"; short sounds to two significant digits ("0.0002 s").
std::string secondsText(uint64_t samples) {
    const double seconds = double(samples) / kSampleRate;
    char text[32];
    std::snprintf(text, sizeof text, seconds < 0.01 ? "%.2g s" : "%.3f s", seconds);
    return text;
}

bool isTextChunk(uint16_t id) {
    return id == uef::kOriginChunk || id == 0x0001 || id == uef::kShortTitleChunk || id == 0x0120;
}

// The chunk's text up to its first zero byte, unprintable characters as '?'.
std::string chunkText(UefFile& file) {
    char bytes[kLongestText];
    const uint32_t got = file.read(bytes, kLongestText);
    std::string text;
    for (uint32_t i = 0; i < got && bytes[i] != '\0'; ++i) {
        const uint8_t c = uint8_t(bytes[i]);
        text += c == '\n' || c == '\r' ? ' ' : c < 0x20 || c >= 0x7F ? '?' : char(c);
    }
    return text;
}

// Every chunk of the file with its place, identifier, length and text.
void listChunks(UefFile& file, TapeMeasure& measure) {
    uint64_t offset = uef::kFileHeaderBytes;
    unsigned index = 0;
    do {
        MeasuredChunk chunk;
        chunk.index = index++;
        chunk.offset = offset;
        chunk.id = file.chunkId();
        chunk.length = file.chunkLength();
        if (isTextChunk(chunk.id)) chunk.text = chunkText(file);
        offset += uef::kChunkHeaderBytes + chunk.length;
        measure.chunks.push_back(chunk);
    } while (!file.nextChunk() && !file.hasWrapped());
}

// --- The design's interpreter ----------------------------------------------------------------

struct DesignChunk {
    unsigned chunk = 0;     // index into measure.chunks
    int32_t value = 0;      // base-rate chunks: the rate read
    bool ignored = false;
    bool prepared = false;
    uint64_t bits = 0;
    int32_t rate = 0;       // rate in force while its bits play
};

// What the observer notes of the chunks the interpreter prepares.
struct DesignNotes {
    TapeSignalState* state = nullptr;
    std::vector<DesignChunk>* chunks = nullptr;
    size_t prepared = 0;  // tape chunks the interpreter has prepared
};

void designChunkPrepared(void* context, uint16_t, int32_t value, bool ignored) {
    DesignNotes& notes = *static_cast<DesignNotes*>(context);
    // After the end of the tape the interpreter still looks at the chunk it wrapped to.
    if (notes.state->tapeFile->hasWrapped() || notes.prepared >= notes.chunks->size()) return;
    DesignChunk& chunk = (*notes.chunks)[notes.prepared++];
    chunk.prepared = true;
    chunk.value = value;
    chunk.ignored = ignored;
}

void measureDesign(TapeSignalState& s, TapeMeasure& measure) {
    std::vector<DesignChunk> chunks;
    for (const MeasuredChunk& chunk : measure.chunks)
        if (chunk.id >> 8 == 1) chunks.push_back({unsigned(&chunk - measure.chunks.data())});
    DesignNotes notes{&s, &chunks, 0};
    s.chunkPrepared = designChunkPrepared;
    s.chunkContext = &notes;
    startDesignTape(s);  // the state is fresh: the first sample fetches a bit, as on a fresh load

    std::vector<uint64_t> samples(chunks.size(), 0);
    uint64_t total = 0;
    for (;;) {
        const bool fetches = s.phase >= kBitPeriod;
        bool ended = false;
        const int run = designStretch(s, INT_MAX, ended);
        s.phase += run * (s.baseRate * kPhaseStepPerRate);
        if (ended) break;
        if (notes.prepared > 0) {
            const size_t current = notes.prepared - 1;
            if (fetches) {
                ++chunks[current].bits;
                chunks[current].rate = s.baseRate;
            }
            samples[current] += uint64_t(run);
        }
        total += uint64_t(run);
    }
    s.chunkPrepared = nullptr;
    s.chunkContext = nullptr;
    measure.totalSamples = total;

    // Chunks without sound start where the sound stood when they were reached.
    uint64_t position = 0;
    size_t next = 0;  // the next tape chunk
    for (MeasuredChunk& chunk : measure.chunks) {
        chunk.startSample = position;
        if (next == chunks.size() || chunks[next].chunk != chunk.index) continue;
        const size_t i = next++;
        const DesignChunk& design = chunks[i];
        chunk.samples = samples[i];
        position += samples[i];
        if (!design.prepared) continue;
        const std::string periods =
            std::to_string(design.bits) + " bit periods" + " at " + std::to_string(design.rate) + "/s";
        switch (chunk.id & 0xFF) {
        case 0x00:
            chunk.sound = std::to_string(design.bits / 10) + (design.bits == 10 ? " byte" : " bytes") + " 8N1, " + periods;
            break;
        case 0x02: chunk.sound = periods + " of explicit bits"; break;
        case 0x10: chunk.sound = periods + " of carrier"; break;
        case 0x11: chunk.sound = periods + ": carrier, marker bit, carrier"; break;
        case 0x12: chunk.sound = periods + " of silence"; break;
        case 0x13:
            if (design.ignored) {
                char id[8];
                std::snprintf(id, sizeof id, "0x%04X", chunk.id);
                chunk.warnings.push_back(std::string(id) + " value " + std::to_string(design.value) + " ignored");
            } else {
                chunk.plays = true;
                chunk.sound = "rate " + std::to_string(design.value) + "/s";
            }
            continue;
        default: continue;
        }
        if (design.bits == 0) {
            chunk.sound.clear();
            continue;
        }
        chunk.plays = true;
        chunk.sound += ", " + secondsText(chunk.samples);
        chunk.bits = design.bits;
        chunk.rate = design.rate;
    }
}

// --- The exact engine --------------------------------------------------------------------------

void measureExact(TapeSignalState& s, const char* path, TapeMeasure& measure) {
    measure.parityswapped = exact::parityIsSwapped(path, measure.parityReason);
    if (measure.parityswapped) measure.warnings.push_back(measure.parityReason + " in 0x0104 chunks");
    std::vector<exact::ChunkRecord> records;
    s.exact.records = &records;
    exact::startExactTape(s, path);
    while (exact::nextPulse(s)) {}
    s.exact.records = nullptr;
    const exact::ExactState& e = s.exact;
    measure.totalSamples = e.timeBase + exact::samplesBefore(e.time);

    for (size_t i = 0; i < records.size(); ++i) {
        const exact::ChunkRecord& record = records[i];
        if (record.index >= measure.chunks.size()) break;
        MeasuredChunk& chunk = measure.chunks[record.index];
        const uint64_t end = i + 1 < records.size() ? records[i + 1].startSample : measure.totalSamples;
        chunk.startSample = record.startSample;
        chunk.samples = end - record.startSample;
        chunk.plays = record.plays;
        chunk.sound = record.sound;
        chunk.warnings = record.warnings;
        if (chunk.samples > 0 && !chunk.sound.empty()) chunk.sound += ", " + secondsText(chunk.samples);
    }
}

}  // namespace

bool measureTape(const char* path, Edition edition, TapeMeasure& measure) {
    measure = TapeMeasure();
    measure.edition = edition;
    if (path == nullptr) return true;
    UefFile file;
    if (file.open(path, "r", 0xFF, 0xFF)) return true;
    measure.minor = uint8_t(file.formatVersion());
    measure.major = uint8_t(file.formatVersion() >> 8);
    listChunks(file, measure);
    file.close();

    const std::string version = "UEF version " + versionText(measure.major, measure.minor);
    if (measure.major > kHighestMajor) {
        measure.refusal = version + " needs a reader for another major version";
    } else if (measure.minor > highestMinor(edition)) {
        measure.refusal = version + " is not supported (the highest this edition plays is " +
                          versionText(kHighestMajor, highestMinor(edition)) + ")";
    }
    if (!measure.refusal.empty()) return false;
    measure.exactEngine = measure.minor >= kExactEngineMinor;
    if (measure.minor > kExactEngineMinor)
        measure.warnings.push_back(version + " is newer than 0.10: played by the 0.10 rules, unknown chunks passed over");

    // The engines run on a state of the pass's own, as a freshly loaded module's: a tape being
    // played meanwhile, on another thread too, is left alone.
    const std::unique_ptr<TapeSignalState> state(new TapeSignalState);
    TapeSignalState& s = *state;
    UefFile playing;
    s.tapeFile = &playing;
    if (!playing.open(path, "r", highestMinor(edition), kHighestMajor)) {
        s.exactEngine = measure.exactEngine;
        if (measure.exactEngine)
            measureExact(s, path, measure);
        else
            measureDesign(s, measure);
    }
    s.tapeFile = nullptr;
    return false;
}
