#include "deck/aided_changes.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <utility>

#include "deck/text.h"

namespace {

uint64_t difference(uint64_t a, uint64_t b) { return std::max(a, b) - std::min(a, b); }

// What a chunk plays in the engine's words, without the length they end with.
std::string withoutLength(const MeasuredChunk& chunk) {
    if (chunk.samples == 0) return chunk.sound;
    return chunk.sound.substr(0, chunk.sound.rfind(", "));
}

}  // namespace

AidedComparison::AidedComparison(WrittenChunks written) : written_(std::move(written)) {}

// A sample either way is the rounding of a chunk that moved, not a change; the same length
// played otherwise is a 0x0104 block's other parity (the copy's letters rewritten).
void AidedComparison::note() {
    AidedChunk chunk{current_.index, current_.id, current_.samples, aided_, false};
    if (difference(chunk.written, chunk.aided) <= 1) {
        chunk.parity = current_.id == 0x0104 && withoutLength(current_) != aidedSound_;
        if (!chunk.parity) return;
        ++changes_.parities;
    }
    if (changes_.listed.size() < kListedAidedChunks) changes_.listed.push_back(chunk);
    ++changes_.count;
}

// Steps the tape as written on to chunk index, noting every chunk passed.
void AidedComparison::reach(unsigned index) {
    while (!have_ || current_.index < index) {
        if (have_) note();
        have_ = written_(current_);
        aided_ = 0;
        pieceSeen_ = false;
        aidedSound_.clear();
        if (!have_) return;
    }
}

void AidedComparison::copied(unsigned index, const MeasuredChunk& chunk) {
    reach(index);
    if (!have_ || current_.index != index) return;
    if (!pieceSeen_) aidedSound_ = withoutLength(chunk);
    pieceSeen_ = true;
    aided_ += chunk.samples;
}

AidedChanges AidedComparison::finish() {
    reach(UINT_MAX);
    return std::move(changes_);
}

AidedChanges aidedChanges(const std::string& tape, const std::string& copyPath, const ChunkNumbering& number,
                          bool archive, size_t window) {
    const Edition edition = archive ? Edition::Archive : Edition::Design;
    window = std::max<size_t>(window, 1);
    // Of the window's chunks as written, what the comparison reads: their numbers, kinds and
    // lengths, the words only of 0x0104 blocks.
    std::vector<unsigned> indexes;
    std::vector<uint16_t> ids;
    std::vector<uint64_t> samples;
    std::vector<std::pair<unsigned, std::string>> sounds;
    AidedChanges all;
    for (uint64_t from = 0;; from += window) {
        indexes.clear();
        ids.clear();
        samples.clear();
        sounds.clear();
        // Each pass ends once it is past the window: a pass's own stop flag, raised by its sink.
        std::atomic<int32_t> pastWritten{0}, pastCopy{0};
        TapeMeasure measure;
        const bool failed = measureTape(
            tape.c_str(), edition, measure,
            [&](const MeasuredChunk& chunk) {
                if (chunk.index < from) return;
                if (chunk.index - from >= window) {
                    pastWritten = 1;
                    return;
                }
                indexes.push_back(chunk.index);
                ids.push_back(chunk.id);
                samples.push_back(chunk.samples);
                if (chunk.id == 0x0104) sounds.emplace_back(chunk.index, chunk.sound);
            },
            ParityPlay::Origin, kParitySounds, &pastWritten);
        if (failed && pastWritten == 0) return all;
        size_t next = 0, nextSound = 0;
        AidedComparison compare(
            [&](MeasuredChunk& chunk) {
                if (next == ids.size()) return false;
                chunk.index = indexes[next];
                chunk.id = ids[next];
                chunk.samples = samples[next];
                chunk.sound.clear();
                if (nextSound < sounds.size() && sounds[nextSound].first == chunk.index)
                    chunk.sound = std::move(sounds[nextSound++].second);
                ++next;
                return true;
            });
        TapeMeasure copy;
        const bool copyFailed = measureTape(
            copyPath.c_str(), edition, copy,
            [&](const MeasuredChunk& chunk) {
                if (pastCopy != 0) return;
                // The copy holds the tape's chunks in their order, each as one or more of its own.
                const unsigned index = number ? number(chunk.index) : chunk.index;
                if (index >= from + window) pastCopy = 1;
                else compare.copied(index, chunk);
            },
            ParityPlay::Origin, kParitySounds, &pastCopy);
        if (copyFailed && pastCopy == 0) return all;
        const AidedChanges part = compare.finish();
        for (const AidedChunk& chunk : part.listed)
            if (all.listed.size() < kListedAidedChunks) all.listed.push_back(chunk);
        all.count += part.count;
        all.parities += part.parities;
        if (pastWritten == 0) return all;  // the written tape ended inside this window
    }
}

std::string aidsLine(const std::string& given, const AidedChanges& changes, uint64_t writtenSamples,
                     uint64_t aidedSamples) {
    // The change in length, against the tape as written: the one time said of it.
    const double added = seconds(aidedSamples) - seconds(writtenSamples);
    std::string what = "they change nothing";
    if (changes.count > 0) {
        what = "they change " + std::to_string(changes.count) + (changes.count == 1 ? " chunk" : " chunks");
        if (changes.parities > 0)
            what += " (the parity of " + std::to_string(changes.parities) + (changes.parities == 1 ? " block)" : " blocks)");
    }
    char tail[40];
    std::snprintf(tail, sizeof tail, ", %+.3f s in all", added);
    return "loading aids: " + given + "; " + what + tail;
}

std::string aidedChunkLine(const AidedChunk& chunk, ParityRule rule) {
    char text[160];
    if (chunk.parity)
        std::snprintf(text, sizeof text, "chunk %5u  0x%04x  %s", chunk.index, unsigned(chunk.id),
                      rule == ParityRule::Keep ? "parity letter as written, not E and O swapped"
                                               : "parity letter E and O swapped, not as written");
    else
        std::snprintf(text, sizeof text, "chunk %5u  0x%04x  %.3f s -> %.3f s", chunk.index, unsigned(chunk.id),
                      seconds(chunk.written), seconds(chunk.aided));
    return text;
}
