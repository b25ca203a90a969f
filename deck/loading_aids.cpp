// The rewritten copy. Lengths of lengthened tones are found from the measuring pass, not from
// rules of our own: a tone's new length is scaled from what the original plays, the copy is
// measured, and any tone still short is lengthened a little more until it is long enough.
#include "deck/loading_aids.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "signal/audio_format.h"
#include "tape/uef_file.h"

namespace {

constexpr unsigned kMaxTone = 0xFFFF;  // a 16-bit tone length
constexpr int kMaxRounds = 8;
constexpr uint32_t kPiece = 1u << 16;  // bytes of a payload copied at a time

unsigned word16(const uint8_t* b) { return unsigned(b[0] | b[1] << 8); }

// A tone length cut into pieces that a 16-bit length holds (a tone of no cycles stays one).
std::vector<unsigned> pieces(uint64_t length) {
    if (length == 0) return {0};
    std::vector<unsigned> out;
    for (uint64_t left = length; left > 0; left -= std::min<uint64_t>(left, kMaxTone))
        out.push_back(unsigned(std::min<uint64_t>(left, kMaxTone)));
    return out;
}

bool isBitData(uint16_t id) { return id == 0x0100 || id == 0x0102 || id == 0x0104; }

// The tone lengths a chunk holds when an aid may rewrite it: a 0x0110 tone of two bytes or
// more (one byte is ignored by the player, so it stays as it is), the two tones of a 0x0111 of
// four bytes or more. False for any other chunk.
// bytes gets what was read of them (got bytes, at most 4), also when they are not all there.
bool toneOf(uint16_t id, UefFile& file, unsigned& first, unsigned& second, uint8_t* bytes, uint32_t& got) {
    const uint32_t needed = id == 0x0110 ? 2 : id == 0x0111 ? 4 : 0;
    got = needed > 0 ? file.read(bytes, needed) : 0;
    if (needed == 0 || got < needed) return false;
    first = word16(bytes);
    second = id == 0x0111 ? word16(bytes + 2) : 0;
    return true;
}

bool toneOf(uint16_t id, UefFile& file, unsigned& first, unsigned& second) {
    uint8_t bytes[4];
    uint32_t got = 0;
    return toneOf(id, file, first, second, bytes, got);
}

// Finds the carrier tone (0x0110 or 0x0111) right before each data block: the last one before
// it with nothing between them that plays but security cycles; and scales each that plays less
// than needed samples to a length that should play enough. In tape order.
bool shortTones(const std::string& tape, Edition edition, uint64_t needed, SpillList<Lengthened>& tones,
                const std::atomic<int32_t>* stop) {
    bool full = false;  // the list cannot be written
    bool have = false;
    Lengthened candidate;
    uint64_t candidatePlays = 0;
    TapeMeasure measure;
    const bool failed = walkTape(tape, edition, measure, [&](const MeasuredChunk& chunk, UefFile& file) {
        if (chunk.id == 0x0110 || chunk.id == 0x0111) {
            // A tone that plays nothing (a 0x0110 of one byte, say) is left as it is.
            unsigned first = 0, second = 0;
            have = true;
            candidatePlays = toneOf(chunk.id, file, first, second) ? chunk.samples : 0;
            candidate = {chunk.index, first, second};
            return;
        }
        if (isBitData(chunk.id)) {
            if (have && candidatePlays > 0 && candidatePlays < needed) {
                const double scale = double(needed) / double(candidatePlays);
                candidate.first = uint64_t(std::ceil(double(candidate.first + 1) * scale));
                if (candidate.second > 0) candidate.second = uint64_t(std::ceil(double(candidate.second + 1) * scale));
                full |= tones.push(candidate);
            }
            have = false;
            return;
        }
        if (chunk.samples > 0 && chunk.id != 0x0114) have = false;
    }, stop);
    return failed || full || tones.finish();
}

// Writes the copy. mapping gets the chunks that became other than one chunk of the copy. True on
// failure, and when stop was raised (the copy is then cut short).
bool writeCopy(const std::string& tape, const std::string& path, const LoadingAids& aids, bool swapLetters,
               const SpillList<Lengthened>& lengthenedList, SpillList<ChunkSpan>& mapping,
               const std::atomic<int32_t>* stop) {
    UefFile in, out;
    if (in.open(tape.c_str(), "r", 255, 255)) return true;
    in.setStopFlag(stop);
    if (out.open(path.c_str(), "w", uint8_t(in.formatVersion() & 0xFF), uint8_t(in.formatVersion() >> 8))) return true;
    mapping.clear();
    SpillList<Lengthened>::Reader lengthened(lengthenedList);
    Lengthened next;  // the next lengthened tone
    bool more = lengthened.next(next);
    uint32_t written = 0;
    bool failed = false;
    const auto tone = [&](unsigned length) {
        const uint8_t bytes[2] = {uint8_t(length), uint8_t(length >> 8)};
        ++written;
        failed |= out.writeChunk(0x0110, 2, bytes);
    };
    std::vector<uint8_t> piece(kPiece);
    for (uint32_t index = 0; !failed; ++index) {
        const uint16_t id = in.chunkId();
        const uint32_t length = in.chunkLength();
        const uint32_t first = written;
        unsigned a = 0, b = 0;
        // Everything past a tone's lengths is left out: the engines read only those. A tone
        // whose lengths the file's end cuts short is copied as it is, the bytes read included.
        const bool whole = length >= (id == 0x0110 ? 2u : 4u);
        uint8_t head[4];
        uint32_t held = 0;
        if ((aids.carrierStretch > 1 || (more && next.index == index)) && whole && toneOf(id, in, a, b, head, held)) {
            uint64_t longA = a, longB = b;
            if (more && next.index == index) {
                longA = next.first;
                longB = next.second;
                more = lengthened.next(next);
            }
            if (id == 0x0110) {
                const std::vector<unsigned> parts = pieces(longA);
                for (unsigned copy = 0; copy < aids.carrierStretch; ++copy)
                    for (unsigned p : parts) tone(p);
            } else {
                longA *= aids.carrierStretch;
                longB *= aids.carrierStretch;
                // carrier, marker, carrier: whatever 16 bits do not hold is plain carrier before
                // and after it.
                const std::vector<unsigned> before = pieces(longA), after = pieces(longB);
                for (size_t i = 0; i + 1 < before.size(); ++i) tone(before[i]);
                const uint8_t bytes[4] = {uint8_t(before.back()), uint8_t(before.back() >> 8), uint8_t(after.front()),
                                          uint8_t(after.front() >> 8)};
                ++written;
                failed |= out.writeChunk(0x0111, 4, bytes);
                for (size_t i = 1; i < after.size(); ++i) tone(after[i]);
            }
        } else {
            // As it is, a piece at a time; a chunk that the file's end cuts off (only the last
            // can be) is copied cut off as well, so that it plays as much as it does on the tape.
            ++written;
            failed |= out.writeChunkHeader(id, length);
            if (held > 0) failed |= out.writePayload(head, held);
            for (uint32_t got = 0, at = held; !failed && !stopRaised(stop); at += got) {
                got = in.read(piece.data(), kPiece);
                if (got == 0) break;
                if (id == 0x0104 && swapLetters && at == 0 && got >= 2) {
                    const uint8_t letter = piece[1];
                    if (letter == 'E' || letter == 'e') piece[1] = uint8_t(letter + ('O' - 'E'));
                    if (letter == 'O' || letter == 'o') piece[1] = uint8_t(letter - ('O' - 'E'));
                }
                failed |= out.writePayload(piece.data(), got);
            }
        }
        if (written - first != 1) failed |= mapping.push({first, index, written - first});
        if (in.nextChunk() || in.hasWrapped()) break;
    }
    return out.finish() || failed || mapping.finish() || stopRaised(stop);
}

}  // namespace

unsigned CopyNumbering::operator()(unsigned copy) {
    if (have_ && copy < last_.copy) {
        spans_.rewind();
        have_ = false;
    }
    // On to the last span that starts at or before copy.
    for (ChunkSpan span; spans_.peek(span) && span.copy <= copy; spans_.next(span)) {
        last_ = span;
        have_ = true;
    }
    if (!have_) return copy;
    if (copy < last_.copy + last_.count) return last_.tape;
    return last_.tape + 1 + (copy - (last_.copy + last_.count));
}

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

bool AidedTape::make(const std::string& tape, const TapeTimes& written, const LoadingAids& aids, bool archive,
                     std::string& error, const std::atomic<int32_t>* stop) {
    const Edition edition = archive ? Edition::Archive : Edition::Design;
    if (file_.create()) {
        error = std::string("cannot make a temporary copy of the tape: ") + std::strerror(errno);
        return true;
    }
    path_ = file_.path();

    const bool swapLetters = (aids.parity == ParityRule::Keep && written.paritySwapped) ||
                             (aids.parity == ParityRule::Swap && !written.paritySwapped);
    const uint64_t needed = uint64_t(std::ceil(aids.carrierMin * kSampleRate));
    // The tones to lengthen, and the same with the lengths of the round being measured.
    SpillList<Lengthened> lists[2];
    SpillList<Lengthened>* lengthened = &lists[0];
    SpillList<Lengthened>* longer = &lists[1];
    if (aids.carrierMin > 0 && shortTones(tape, edition, needed, *lengthened, stop)) {
        error = tape + (stopRaised(stop) ? ": the copy for the loading aids was given up"
                                         : ": cannot be read for the loading aids");
        return true;
    }
    for (int round = 0;; ++round) {
        TapeMeasure copied;
        bool allLongEnough = true;
        bool full = false;  // the longer lengths cannot be written
        longer->clear();
        SpillList<Lengthened>::Reader tones(*lengthened);
        Lengthened tone;                  // the lengthened tone being summed
        bool more = tones.next(tone);
        uint64_t plays = 0;               // what it plays in the copy so far
        const auto check = [&] {
            if (plays / aids.carrierStretch < needed) {
                allLongEnough = false;
                tone.first += std::max<uint64_t>(1, tone.first / 64);
                if (tone.second > 0) tone.second += std::max<uint64_t>(1, tone.second / 64);
            }
            full |= longer->push(tone);
            plays = 0;
            more = tones.next(tone);
        };
        bool failed = writeCopy(tape, path_, aids, swapLetters, *lengthened, mapping_, stop);
        CopyNumbering number(mapping_);
        if (!failed)
            failed = measureTape(
                path_.c_str(), edition, copied,
                [&](const MeasuredChunk& chunk) {
                    const unsigned index = number(chunk.index);
                    while (more && tone.index < index) check();
                    if (more && tone.index == index) plays += chunk.samples;
                },
                ParityPlay::Origin, kNoTexts, stop);
        if (!failed && aids.carrierMin > 0) {
            while (more) check();
            failed = full || longer->finish();
        }
        if (failed) {
            error = stopRaised(stop) ? tape + ": the copy for the loading aids was given up"
                                     : "cannot write the temporary copy of the tape " + path_;
            return true;
        }
        std::swap(lengthened, longer);
        if (allLongEnough || round == kMaxRounds) {
            times_.totalSamples = copied.totalSamples;
            times_.paritySwapped = copied.parityswapped;
            times_.parityReason = copied.parityReason;
            return false;
        }
    }
}

ChunkNumbering AidedTape::numbering() const {
    return CopyNumbering(mapping_);
}
