// The rewritten copy. Lengths of lengthened tones are found from the measuring pass, not from
// rules of our own: a tone's new length is scaled from what the original plays, the copy is
// measured, and any tone still short is lengthened a little more until it is long enough.
#include "deck/loading_aids.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "deck/hidden_file.h"
#include "signal/audio_format.h"
#include "tape/uef_file.h"

namespace {

constexpr unsigned kMaxTone = 0xFFFF;  // a 16-bit tone length
constexpr int kMaxRounds = 8;

struct Chunk {
    uint16_t id;
    std::vector<uint8_t> payload;  // what the file holds of it
    uint32_t length;               // what its header declares: more when the file ends inside it
};

bool readChunks(const std::string& path, std::vector<Chunk>& chunks, uint8_t& minor, uint8_t& major) {
    UefFile file;
    if (file.open(path.c_str(), "r", 255, 255)) return true;
    minor = uint8_t(file.formatVersion() & 0xFF);
    major = uint8_t(file.formatVersion() >> 8);
    do {
        chunks.push_back({file.chunkId(), readPayload(file), file.chunkLength()});
    } while (!file.nextChunk() && !file.hasWrapped());
    return false;
}

unsigned toneLength(const std::vector<uint8_t>& payload) {
    return payload.size() >= 2 ? unsigned(payload[0] | payload[1] << 8) : payload.size() == 1 ? payload[0] : 0;
}

std::vector<uint8_t> toneBytes(unsigned length) { return {uint8_t(length), uint8_t(length >> 8)}; }

bool isBitData(uint16_t id) { return id == 0x0100 || id == 0x0102 || id == 0x0104; }

// The carrier tone (0x0110) right before each data block: the last one before it with nothing
// between them that plays but security cycles. Indices into chunks.
std::vector<size_t> tonesBeforeData(const std::vector<Chunk>& chunks, const TapeTimes& times) {
    std::vector<size_t> tones;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (!isBitData(chunks[i].id)) continue;
        for (size_t j = i; j-- > 0;) {
            if (chunks[j].id == 0x0110) {
                if (tones.empty() || tones.back() != j) tones.push_back(j);
                break;
            }
            const bool plays = j < times.chunks.size() && times.chunks[j].samples > 0;
            if (plays && chunks[j].id != 0x0114) break;
        }
    }
    return tones;
}

// Writes the copy; mapping gets, for each chunk, the indices of the copy's chunks it became.
bool writeCopy(const std::string& path, const std::vector<Chunk>& chunks, uint8_t minor, uint8_t major,
               const LoadingAids& aids, bool swapLetters, const std::map<size_t, unsigned>& lengthened,
               std::vector<std::vector<size_t>>& mapping) {
    UefFile out;
    if (out.open(path.c_str(), "w", minor, major)) return true;
    mapping.assign(chunks.size(), {});
    size_t written = 0;
    // A chunk that the file's end cuts off (only the last can be) is copied cut off as well, so
    // that it plays as much as it does on the tape: its declared length can decide how its last
    // byte plays.
    const auto put = [&](size_t from, const Chunk& chunk) {
        mapping[from].push_back(written++);
        return out.writeCutChunk(chunk.id, std::max(chunk.length, uint32_t(chunk.payload.size())),
                                 chunk.payload.data(), uint32_t(chunk.payload.size()));
    };
    for (size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& chunk = chunks[i];
        const bool cut = chunk.payload.size() < chunk.length;
        bool failed = false;
        if (chunk.id == 0x0110 && !cut) {
            // A lengthened tone longer than 16 bits allow goes in several chunks.
            std::vector<unsigned> pieces;
            const auto it = lengthened.find(i);
            if (it == lengthened.end()) {
                pieces.push_back(toneLength(chunk.payload));
            } else {
                for (unsigned left = it->second; left > 0; left -= std::min(left, kMaxTone))
                    pieces.push_back(std::min(left, kMaxTone));
            }
            for (unsigned copy = 0; copy < aids.carrierStretch; ++copy)
                for (unsigned piece : pieces) failed |= put(i, {0x0110, toneBytes(piece), 2});
        } else if (chunk.id == 0x0111 && aids.carrierStretch > 1 && chunk.payload.size() >= 4) {
            Chunk stretched = chunk;
            std::vector<uint8_t>& payload = stretched.payload;
            for (size_t at : {size_t(0), size_t(2)}) {
                const unsigned length = std::min(kMaxTone, toneLength({payload[at], payload[at + 1]}) * aids.carrierStretch);
                payload[at] = uint8_t(length);
                payload[at + 1] = uint8_t(length >> 8);
            }
            failed = put(i, stretched);
        } else if (chunk.id == 0x0104 && swapLetters && chunk.payload.size() >= 2) {
            Chunk swapped = chunk;
            const uint8_t letter = swapped.payload[1];
            if (letter == 'E' || letter == 'e') swapped.payload[1] = uint8_t(letter + ('O' - 'E'));
            if (letter == 'O' || letter == 'o') swapped.payload[1] = uint8_t(letter - ('O' - 'E'));
            failed = put(i, swapped);
        } else {
            failed = put(i, chunk);
        }
        if (failed) return true;
    }
    return out.finish();
}

}  // namespace

std::string LoadingAids::summary() const {
    std::string text;
    const auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
    if (carrierStretch > 1) add("carrier x" + std::to_string(carrierStretch));
    if (carrierMin > 0) {
        char part[48];
        std::snprintf(part, sizeof part, "carrier at least %g s", carrierMin);
        add(part);
    }
    if (parity == ParityRule::Keep) add("parity as written");
    if (parity == ParityRule::Swap) add("parity E/O swapped");
    if (pauseBetweenFiles) add("pause between files");
    return text;
}

std::string parityText(ParityRule rule, const TapeTimes& times) {
    const std::string why = times.parityReason.empty() ? std::string(times.paritySwapped ? "E and O swapped" : "no MakeUEF origin before V2.4")
                                                       : times.parityReason;
    switch (rule) {
    case ParityRule::Auto:
        return std::string("auto: ") + (times.paritySwapped ? "" : "letters as written; ") + why;
    case ParityRule::Keep:
        return std::string("keep: letters as written") +
               (times.paritySwapped ? " (the tape's own rule, " + why + ", is undone)" : "");
    case ParityRule::Swap:
        return std::string("swap: E and O exchanged") + (times.paritySwapped ? " (as the tape's own rule: " + why + ")" : "");
    }
    return "";
}

AidedTape::~AidedTape() {
    if (fd_ >= 0) ::close(fd_);
}

bool AidedTape::make(const std::string& tape, const TapeTimes& written, const LoadingAids& aids, bool archive,
                     std::string& error) {
    std::vector<Chunk> chunks;
    uint8_t minor = 0, major = 0;
    if (readChunks(tape, chunks, minor, major)) {
        error = tape + ": cannot be read for the loading aids";
        return true;
    }
    fd_ = makeHiddenFile();
    if (fd_ < 0) {
        error = std::string("cannot make a temporary copy of the tape: ") + std::strerror(errno);
        return true;
    }
    path_ = fdPath(fd_);

    const bool swapLetters = (aids.parity == ParityRule::Keep && written.paritySwapped) ||
                             (aids.parity == ParityRule::Swap && !written.paritySwapped);
    std::map<size_t, unsigned> lengthened;
    const uint64_t needed = uint64_t(std::ceil(aids.carrierMin * kSampleRate));
    if (aids.carrierMin > 0) {
        for (size_t j : tonesBeforeData(chunks, written)) {
            const uint64_t plays = j < written.chunks.size() ? written.chunks[j].samples : 0;
            const unsigned length = toneLength(chunks[j].payload);
            if (plays >= needed || plays == 0) continue;  // long enough, or no tone to scale
            lengthened[j] = unsigned(std::ceil(double(length + 1) * double(needed) / double(plays)));
        }
    }
    for (int round = 0;; ++round) {
        std::vector<std::vector<size_t>> mapping;
        TapeTimes copied;
        if (writeCopy(path_, chunks, minor, major, aids, swapLetters, lengthened, mapping) ||
            measureTimes(path_, archive, copied)) {
            error = "cannot write the temporary copy of the tape " + path_;
            return true;
        }
        bool allLongEnough = true;
        for (auto& [index, length] : lengthened) {
            uint64_t plays = 0;
            for (size_t c : mapping[index]) plays += c < copied.chunks.size() ? copied.chunks[c].samples : 0;
            if (plays / aids.carrierStretch >= needed) continue;
            allLongEnough = false;
            length += std::max(1u, length / 64);
        }
        if (allLongEnough || round == kMaxRounds) {
            times_ = copied;
            times_.chunks.assign(chunks.size(), ChunkTime{});
            for (size_t i = 0; i < chunks.size(); ++i) {
                times_.chunks[i].id = chunks[i].id;
                for (size_t c : mapping[i]) {
                    if (c >= copied.chunks.size()) continue;
                    ChunkTime& time = times_.chunks[i];
                    if (c == mapping[i].front()) time.startSample = copied.chunks[c].startSample;
                    time.plays |= copied.chunks[c].plays;
                    time.samples += copied.chunks[c].samples;
                }
            }
            return false;
        }
    }
}
