// The measuring pass: lists the chunks of the file, then runs the engine that plays the tape
// over it, the design's (designStretch, the very code render draws by) or the exact one
// (nextPulse), skipping only the writing of samples. The design's bit periods inside a chunk
// are passed over many at once (skipDesignPeriods): their samples depend on the phase alone;
// so are the exact engine's bit chunks (passBitChunk): their length depends on the count of
// their packets alone.
#include "signal/tape_measure.h"

#include <climits>
#include <cstdio>
#include <memory>

#include "signal/csw_signal.h"
#include "signal/exact_engine.h"
#include "signal/exact_timing.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"
#include "tape/text_chunk.h"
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

// The chunk's text, safe to show (see printableText).
std::string chunkText(UefFile& file) {
    char bytes[kLongestText];
    return printableText(bytes, file.read(bytes, kLongestText));
}

// Walks the chunks of the file in step with an engine that plays it, giving each chunk's place,
// identifier, length and text; the engine's own reader is left alone.
class ChunkLister {
public:
    explicit ChunkLister(bool texts) : texts_(texts) {}
    bool open(const char* path, const std::atomic<int32_t>* stop) {
        if (file_.open(path, "r", 0xFF, 0xFF)) return true;
        file_.setStopFlag(stop);
        more_ = true;
        return false;
    }
    // The next chunk of the file, its times still unset; false past the last.
    bool next(MeasuredChunk& chunk) {
        if (!more_) return false;
        chunk = MeasuredChunk();
        chunk.index = index_++;
        chunk.offset = offset_;
        chunk.id = file_.chunkId();
        chunk.length = file_.chunkLength();
        if (texts_ && isTextChunk(chunk.id)) chunk.text = chunkText(file_);
        offset_ += uef::kChunkHeaderBytes + chunk.length;
        more_ = !file_.nextChunk() && !file_.hasWrapped();
        return true;
    }

private:
    UefFile file_;
    bool texts_ = false;  // text chunks' words are read
    bool more_ = false;
    unsigned index_ = 0;
    uint64_t offset_ = uef::kFileHeaderBytes;
};

// Hands chunks to the sink in file order and counts them.
struct Emitter {
    ChunkLister& lister;
    const ChunkSink& sink;
    TapeMeasure& measure;
    bool sounds = false;        // sounds are put into words
    uint64_t warningTexts = 0;  // warnings still to be put into words
    uint16_t soundsOf = 0;      // with sounds: only those of chunks of this id (0: every chunk)
    bool soundOf(uint16_t id) const { return sounds && (soundsOf == 0 || id == soundsOf); }
    void emit(const MeasuredChunk& chunk) {
        ++measure.chunkCount;
        sink(chunk);
    }
    // Emits the chunks before the next tape chunk (family 1) as reached at position, and gives
    // that tape chunk; false when no tape chunk is left.
    bool nextTapeChunk(uint64_t position, MeasuredChunk& chunk) {
        while (lister.next(chunk)) {
            chunk.startSample = position;
            if (chunk.id >> 8 == 1) return true;
            emit(chunk);
        }
        return false;
    }
    // Emits every chunk not yet emitted, as reached at position.
    void rest(uint64_t position) {
        MeasuredChunk chunk;
        while (lister.next(chunk)) {
            chunk.startSample = position;
            emit(chunk);
        }
    }
};

// --- The design's interpreter ----------------------------------------------------------------

// The tape chunk the interpreter plays now, counted until the next one is prepared.
struct DesignChunk {
    MeasuredChunk chunk;    // place and identifier; its times are filled in as it plays
    bool valid = false;     // the file has such a chunk
    int32_t value = 0;      // base-rate chunks: the rate read
    bool ignored = false;
    uint64_t bits = 0;
    int32_t rate = 0;       // rate in force while its bits play
};

struct DesignPass {
    TapeSignalState* state = nullptr;
    Emitter* emitter = nullptr;
    DesignChunk current;
    uint64_t position = 0;  // where the current chunk's sound starts
    bool started = false;   // a tape chunk has been prepared
};

// Fills in what the interpreter made of a tape chunk, and emits it.
void finishDesignChunk(DesignPass& pass) {
    DesignChunk& design = pass.current;
    if (!design.valid) return;
    design.valid = false;
    MeasuredChunk& chunk = design.chunk;
    chunk.startSample = pass.position;
    pass.position += chunk.samples;
    Emitter& emitter = *pass.emitter;
    const bool words = emitter.soundOf(chunk.id);
    const std::string periods =
        words ? std::to_string(design.bits) + " bit periods" + " at " + std::to_string(design.rate) + "/s" : "";
    bool sounds = true;
    switch (chunk.id & 0xFF) {
    case 0x00:
        if (words) chunk.sound = std::to_string(design.bits / 10) + (design.bits == 10 ? " byte" : " bytes") + " 8N1, " + periods;
        break;
    case 0x02: if (words) chunk.sound = periods + " of explicit bits"; break;
    case 0x10: if (words) chunk.sound = periods + " of carrier"; break;
    case 0x11: if (words) chunk.sound = periods + ": carrier, marker bit, carrier"; break;
    case 0x12: if (words) chunk.sound = periods + " of silence"; break;
    case 0x13:
        sounds = false;
        if (design.ignored) {
            ++chunk.warningCount;
            if (emitter.warningTexts > 0) {
                --emitter.warningTexts;
                char id[8];
                std::snprintf(id, sizeof id, "0x%04X", chunk.id);
                chunk.warnings.push_back(std::string(id) + " value " + std::to_string(design.value) + " ignored");
            }
        } else {
            chunk.plays = true;
            if (words) chunk.sound = "rate " + std::to_string(design.value) + "/s";
        }
        break;
    default: sounds = false; break;
    }
    if (sounds && design.bits == 0) {
        chunk.sound.clear();
    } else if (sounds) {
        chunk.plays = true;
        if (words) chunk.sound += ", " + secondsText(chunk.samples);
        chunk.bits = design.bits;
        chunk.rate = design.rate;
    }
    emitter.emit(chunk);
}

// The interpreter has prepared its next tape chunk: the one before it is measured.
void designChunkPrepared(void* context, uint16_t, int32_t value, bool ignored) {
    DesignPass& pass = *static_cast<DesignPass*>(context);
    // After the end of the tape the interpreter still looks at the chunk it wrapped to.
    if (pass.state->tapeFile->hasWrapped()) return;
    finishDesignChunk(pass);
    pass.started = true;
    DesignChunk next;
    next.valid = pass.emitter->nextTapeChunk(pass.position, next.chunk);
    next.value = value;
    next.ignored = ignored;
    pass.current = std::move(next);
}

void measureDesign(TapeSignalState& s, Emitter& emitter) {
    DesignPass pass;
    pass.state = &s;
    pass.emitter = &emitter;
    s.chunkPrepared = designChunkPrepared;
    s.chunkContext = &pass;
    startDesignTape(s);  // the state is fresh: the first sample fetches a bit, as on a fresh load

    uint64_t total = 0;
    for (;;) {
        const bool fetches = s.phase >= kBitPeriod;
        bool ended = false;
        const int run = designStretch(s, INT_MAX, ended);
        s.phase += run * (s.baseRate * kPhaseStepPerRate);
        if (ended) break;
        if (pass.started && pass.current.valid) {
            if (fetches) {
                ++pass.current.bits;
                pass.current.rate = s.baseRate;
            }
            pass.current.chunk.samples += uint64_t(run);
        }
        total += uint64_t(run);
        // The rest of the chunk's periods, when nothing but the phase moves in them, at once.
        uint64_t samples = 0;
        const uint64_t periods = skipDesignPeriods(s, UINT64_MAX, samples);
        if (periods > 0 && pass.started && pass.current.valid) {
            pass.current.bits += periods;
            pass.current.chunk.samples += samples;
        }
        total += samples;
    }
    s.chunkPrepared = nullptr;
    s.chunkContext = nullptr;
    emitter.measure.totalSamples = total;
    finishDesignChunk(pass);
    // Tape chunks the interpreter never reached play nothing.
    emitter.rest(pass.position);
}

// --- The exact engine --------------------------------------------------------------------------

// The exact engine's pass: it is told of each chunk the engine steps onto, and measures the
// chunk before it, which ends where that one starts; so nothing is kept but the chunk playing.
struct ExactPass {
    Emitter* emitter = nullptr;
    exact::ChunkNotes notes;  // what the engine says of the chunk playing
    bool stepped = false;     // the engine has stepped onto a chunk
    unsigned index = 0;       // that chunk
    uint64_t startSample = 0;
};

// Emits the chunk playing, which ends at end, with the listed chunks before it.
void emitPlaying(ExactPass& pass, uint64_t end) {
    Emitter& emitter = *pass.emitter;
    MeasuredChunk chunk;
    while (emitter.lister.next(chunk)) {
        if (chunk.index == pass.index) break;
        chunk.startSample = pass.startSample;
        emitter.emit(chunk);
    }
    if (chunk.index != pass.index) return;
    exact::ChunkNotes& notes = pass.notes;
    chunk.startSample = pass.startSample;
    chunk.samples = end - pass.startSample;
    chunk.plays = notes.plays;
    chunk.sound = std::move(notes.sound);
    chunk.warnings = std::move(notes.warnings);
    chunk.warningCount = notes.warningCount;
    if (chunk.samples > 0 && !chunk.sound.empty()) chunk.sound += ", " + secondsText(chunk.samples);
    emitter.emit(chunk);
}

void exactChunkStepped(void* context, unsigned index, uint16_t id, uint64_t startSample) {
    ExactPass& pass = *static_cast<ExactPass*>(context);
    if (pass.stepped) emitPlaying(pass, startSample);
    pass.stepped = true;
    pass.index = index;
    pass.startSample = startSample;
    pass.notes.clearChunk();
    pass.notes.sounds = pass.emitter->soundOf(id);
}

void measureExact(TapeSignalState& s, const char* path, Emitter& emitter, ParityPlay parity) {
    TapeMeasure& measure = emitter.measure;
    measure.parityswapped = exact::parityIsSwapped(path, measure.parityReason, s.stopFlag);
    ExactPass pass;
    pass.emitter = &emitter;
    pass.notes.warningTexts = emitter.warningTexts;
    exact::ExactState& e = s.exact;
    e.chunkStepped = exactChunkStepped;
    e.stepContext = &pass;
    e.notes = &pass.notes;
    exact::startExactTape(s, path);
    // The engine would read the file for its origin again at the first 0x0104 chunk.
    e.swapParity = parity == ParityPlay::Origin ? measure.parityswapped : parity == ParityPlay::Exchanged;
    e.parityKnown = true;
    e.parityChosen = parity != ParityPlay::Origin;
    // The rest of a bit chunk's pulses at once: only their lengths count here.
    while (exact::nextPulse(s)) exact::passBitChunk(s);
    e.chunkStepped = nullptr;
    e.stepContext = nullptr;
    e.notes = nullptr;
    measure.totalSamples = e.timeBase + exact::samplesBefore(e.time);
    if (pass.stepped) emitPlaying(pass, measure.totalSamples);
    emitter.rest(measure.totalSamples);
    // The origin's rule is worth a warning only where it changes what plays: a tape without a
    // 0x0104 chunk written E or O that plays sounds the same under it.
    if (measure.parityswapped && parity == ParityPlay::Origin && e.lettersExchanged)
        measure.warnings.push_back(measure.parityReason + " in 0x0104 chunks");
}

// --- CSW recordings ----------------------------------------------------------------------------

// Reads every pulse once. True when the file is no CSW recording that can be played, or stop
// was raised; a refusal is no failure (measure.refusal says why).
bool measureRecording(const char* path, Edition edition, TapeMeasure& measure, const std::atomic<int32_t>* stop) {
    measure.recording = true;
    CswFile file;
    std::string error;
    if (file.open(path, error)) {
        measure.refusal = error;
        return false;
    }
    measure.cswHeader = file.header();
    if (edition != Edition::Archive) {
        measure.refusal = "a CSW recording: the archive edition plays them, this one plays UEF tapes only";
        return false;
    }
    uint32_t length = 0;
    uint64_t total = 0;
    while (file.nextPulse(length)) {
        total += length;
        if (file.pulsesRead() % 65536 == 0 && stopRaised(stop)) return true;
    }
    measure.cswPulses = file.pulsesRead();
    measure.cswPulseSamples = total;
    measure.totalSamples = cswOutputSamples(total, file.header().rate);
    const csw::Header& h = file.header();
    if (h.hasPulseCount && h.pulseCount != file.pulsesRead() && file.damage().empty() && !file.cutPulse())
        measure.warnings.push_back("the header declares " + std::to_string(h.pulseCount) + " pulses and the file holds " +
                                   std::to_string(file.pulsesRead()));
    if (file.cutPulse())
        measure.warnings.push_back("the file ends inside the length of a long pulse after pulse " +
                                   std::to_string(file.pulsesRead()) + "; the sound ends there");
    if (!file.damage().empty())
        measure.warnings.push_back(file.damage() + " after pulse " + std::to_string(file.pulsesRead()) +
                                   "; the sound ends there");
    if (file.strayBytes() > 0)
        measure.warnings.push_back(std::to_string(file.strayBytes()) +
                                   " stray bytes after the end of the Z-RLE data are passed over");
    return false;
}

}  // namespace

bool measureTape(const char* path, Edition edition, TapeMeasure& measure) {
    std::vector<MeasuredChunk> chunks;
    const bool failed =
        measureTape(path, edition, measure, [&chunks](const MeasuredChunk& chunk) { chunks.push_back(chunk); },
                    ParityPlay::Origin, kAllTexts);
    measure.chunks = std::move(chunks);
    return failed;
}

bool measureTape(const char* path, Edition edition, TapeMeasure& measure, const ChunkSink& sink, ParityPlay parity,
                 const ChunkTexts& texts, const std::atomic<int32_t>* stop) {
    measure = TapeMeasure();
    measure.edition = edition;
    if (path == nullptr) return true;
    if (csw::isCswFile(path)) return measureRecording(path, edition, measure, stop);
    ChunkLister lister(texts.textChunks);
    UefFile file;
    if (file.open(path, "r", 0xFF, 0xFF) || lister.open(path, stop)) return true;
    measure.minor = uint8_t(file.formatVersion());
    measure.major = uint8_t(file.formatVersion() >> 8);
    file.close();
    Emitter emitter{lister, sink, measure, texts.sounds, texts.warnings, texts.soundsOf};

    const std::string version = "UEF version " + versionText(measure.major, measure.minor);
    if (measure.major > kHighestMajor) {
        measure.refusal = version + " needs a reader for another major version";
    } else if (measure.minor > highestMinor(edition)) {
        measure.refusal = version + " is not supported (the highest this edition plays is " +
                          versionText(kHighestMajor, highestMinor(edition)) + ")";
    }
    if (!measure.refusal.empty()) {
        emitter.rest(0);
        return stopRaised(stop);
    }
    measure.exactEngine = measure.minor >= kExactEngineMinor;
    if (measure.minor > kExactEngineMinor)
        measure.warnings.push_back(version + " is newer than 0.10: played by the 0.10 rules, unknown chunks passed over");

    // The engines run on a state of the pass's own, as a freshly loaded module's: a tape being
    // played meanwhile, on another thread too, is left alone.
    const std::unique_ptr<TapeSignalState> state(new TapeSignalState);
    TapeSignalState& s = *state;
    UefFile playing;
    s.tapeFile = &playing;
    s.stopFlag = stop;
    if (!playing.open(path, "r", highestMinor(edition), kHighestMajor)) {
        playing.setStopFlag(stop);
        s.exactEngine = measure.exactEngine;
        if (measure.exactEngine)
            measureExact(s, path, emitter, parity);
        else
            measureDesign(s, emitter);
    }
    s.tapeFile = nullptr;
    emitter.rest(measure.totalSamples);
    return stopRaised(stop);
}
