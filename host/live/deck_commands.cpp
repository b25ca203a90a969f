#include "host/live/deck_commands.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "deck/aided_changes.h"
#include "deck/text.h"
#include "host/usage.h"
#include "tape/uef_file.h"

// CLI11 keeps references to these fields and fills them while parsing, so aids must outlive the
// parse.
void addAidOptions(CLI::App* command, LoadingAids& aids) {
    command->add_option("--carrier-stretch", aids.carrierStretch, "play every carrier tone K times as long (1 to 8)")
        ->check(numberIn("--carrier-stretch", "a whole number from 1 to 8", 1, 8, true));
    command->add_option("--carrier-min", aids.carrierMin,
                        "make every carrier tone before a data block last at least SECONDS (e.g. 0.3)")
        ->check(numberIn("--carrier-min", "a number of seconds from 0 to 60", 0, 60, false));
    // CLI11 reads an enum as its underlying integer, so the word given is first turned into the
    // enumerator's number as text.
    command->add_option("--parity", aids.parity,
                        "parity of 0x0104 blocks: auto (the tape's origin decides), keep (as written), swap (E and O "
                        "exchanged)")
        ->transform(oneOf("--parity", {{"auto", std::to_string(int(ParityRule::Auto))},
                                       {"keep", std::to_string(int(ParityRule::Keep))},
                                       {"swap", std::to_string(int(ParityRule::Swap))}}))
        ->type_name("RULE");
}

void addDeckPlayOptions(CLI::App* play, CLI::Option* out, DeckOptions& options) {
    play->add_flag("-q,--quiet", options.quiet, "draw nothing; print only errors");
    CLI::Option* start =
        play->add_option("--start", options.start.time, "start at TIME into the tape (seconds, m:ss or h:mm:ss)");
    CLI::Option* file = play->add_option("--file", options.start.file,
                                         "start at a file of the tape: its NAME or its number in `cassabel info`");
    play->add_option("--block", options.start.block,
                     "with --file or --only: start at block N of that file (hex, as the machine shows it)")
        ->excludes(start);
    file->excludes(start);
    play->add_option("--only", options.only,
                     "play one file of the tape alone, by its NAME or its number in `cassabel info`: from its "
                     "first block's carrier tone (or --block, or a --start within it) to the end of its last block")
        ->excludes(file);
    addAidOptions(play, options.aids);
    play->add_flag("--pause-between-files", options.aids.pauseBetweenFiles,
                   "live: halt at the end of each file until space is pressed")
        ->excludes(out);
}

namespace {

// The tape as written, as the edition plays it. True on failure (it cannot be measured).
bool writtenTimes(const std::string& tape, const TapeReport& report, bool archive, TapeTimes& times,
                  const std::atomic<int32_t>* stop) {
    const Edition edition = archive ? Edition::Archive : Edition::Design;
    // A report without failure ran the measuring pass; no times means the pass could not open it.
    if (report.path == tape && report.edition == edition && report.failure.empty()) {
        if (!report.times) return true;
        times = *report.times;
        return false;
    }
    return measureTimes(tape, archive, times, stop);
}

}  // namespace

bool prepareTape(const std::string& tape, const TapeReport& report, const LoadingAids& aids, bool archive,
                 PreparedTape& prepared, std::string& error, bool withCatalogue, const std::atomic<int32_t>* stop) {
    prepared.tape = tape;
    prepared.path = tape;
    prepared.archive = archive;
    prepared.stop = stop;
    if (report.recording && aids.rewritesTape()) {
        error = tape + ": " + kAidsRefusedForRecordings;
        return false;
    }
    if (writtenTimes(tape, report, archive, prepared.written, stop)) {
        error = tape + (aids.rewritesTape() ? ": cannot be read for the loading aids" : ": cannot be measured");
        return false;
    }
    if (aids.rewritesTape()) {
        if (prepared.copy.make(tape, prepared.written, aids, archive, error, stop)) return false;
        prepared.path = prepared.copy.path();
        prepared.times = prepared.copy.times();
    } else {
        prepared.times = prepared.written;
    }
    // A recording holds no chunks to catalogue: only info transcribes it for its files.
    if (!withCatalogue || report.recording) {
        prepared.catalogue.totalSamples = prepared.times.totalSamples;
        return true;
    }
    const Edition edition = archive ? Edition::Archive : Edition::Design;
    prepared.catalogue =
        readCatalogue(prepared.path, edition, aids.rewritesTape() ? prepared.copy.numbering() : ChunkNumbering(), stop);
    if (stopRaised(stop)) {
        error = tape + ": the catalogue was given up";
        return false;
    }
    return true;
}

namespace {

// A measuring pass over a tape on a thread of its own, handing the chunks on in batches through
// a short queue: a pass over another tape beside it compares with it as they go, so that nothing
// is kept per chunk of the tape. Batches, not single chunks, cross between the threads, so that
// a tape of millions of chunks does not cost a wake-up of each thread per chunk.
class MeasuredChunks {
public:
    MeasuredChunks(const std::string& tape, Edition edition, const ChunkTexts& texts, const std::atomic<int32_t>* stop)
        : thread_([this, tape, edition, texts, stop] {
              std::vector<MeasuredChunk> batch;
              TapeMeasure measure;
              measureTape(
                  tape.c_str(), edition, measure,
                  [this, &batch](const MeasuredChunk& chunk) {
                      batch.push_back(chunk);
                      if (batch.size() == kBatch) handOver(batch);
                  },
                  ParityPlay::Origin, texts, stop);
              handOver(batch);
              std::lock_guard<std::mutex> lock(mutex_);
              done_ = true;
              ready_.notify_one();
          }) {}
    ~MeasuredChunks() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
            room_.notify_one();
        }
        thread_.join();
    }
    // The next chunk; false after the last.
    bool next(MeasuredChunk& chunk) {
        if (taken_ == batch_.size()) {
            batch_.clear();
            taken_ = 0;
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !queue_.empty() || done_; });
            if (queue_.empty()) return false;
            batch_ = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
        }
        chunk = std::move(batch_[taken_++]);
        return true;
    }

private:
    static constexpr size_t kBatch = 256;   // chunks handed on at a time
    static constexpr size_t kBatches = 16;  // batches that may wait

    // The measuring thread: queues the batch once there is room, and starts a new one.
    void handOver(std::vector<MeasuredChunk>& batch) {
        if (batch.empty()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return queue_.size() < kBatches || abandoned_; });
        if (!abandoned_) queue_.push_back(std::move(batch));
        batch.clear();
        ready_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::vector<MeasuredChunk>> queue_;
    bool done_ = false, abandoned_ = false;
    std::vector<MeasuredChunk> batch_;  // the reader's: the batch being read, from taken_
    size_t taken_ = 0;
    // Declared last because members are built in order: the thread uses the mutex, the queue and
    // the flags as soon as it starts.
    std::thread thread_;
};

uint64_t difference(uint64_t a, uint64_t b) { return std::max(a, b) - std::min(a, b); }

// What the aids change, the tape as written measured beside the copy on a thread of its own so
// that nothing is kept per chunk.
AidedChanges aidedChanges(const PreparedTape& prepared) {
    if (prepared.path == prepared.tape) return AidedChanges();
    const Edition edition = prepared.archive ? Edition::Archive : Edition::Design;
    MeasuredChunks written(prepared.tape, edition, kParitySounds, prepared.stop);
    AidedComparison compare([&written](MeasuredChunk& chunk) { return written.next(chunk); });
    const ChunkNumbering number = prepared.copy.numbering();
    TapeMeasure copy;
    measureTape(
        prepared.path.c_str(), edition, copy,
        [&](const MeasuredChunk& chunk) { compare.copied(number(chunk.index), chunk); }, ParityPlay::Origin,
        kParitySounds, prepared.stop);
    return compare.finish();
}

// The chunk table's rows, timed as the module plays the aided copy: each of the tape's own
// chunks, where it starts in the copy and what it plays there; a tone the copy holds in several
// chunks is one row, its pieces' words joined ("3 x ..." where they are alike).
bool aidedRows(const PreparedTape& prepared, const TapeReport& report, const std::function<void(const ChunkEntry&)>& each) {
    const Edition edition = prepared.archive ? Edition::Archive : Edition::Design;
    MeasuredChunks copy(prepared.path, edition, kSoundsOnly, prepared.stop);
    const ChunkNumbering number = prepared.copy.numbering();
    MeasuredChunk next;
    bool have = copy.next(next);
    constexpr size_t kNamedPieces = 3;
    return forEachChunk(report, [&](const ChunkEntry& row) {
        ChunkEntry entry = row;
        uint64_t samples = 0;
        size_t pieces = 0;
        std::string sound, first;
        bool alike = true;  // every piece plays the same
        for (; have && number(unsigned(next.index)) <= row.index; have = copy.next(next)) {
            if (number(unsigned(next.index)) != row.index) continue;
            if (pieces == 0) entry.startSample = next.startSample, first = next.sound;
            alike &= next.sound == first;
            samples += next.samples;
            if (pieces < kNamedPieces) sound += (pieces == 0 ? "" : " + ") + next.sound;
            ++pieces;
        }
        if (pieces > 1 && alike) sound = std::to_string(pieces) + " x " + first;
        else if (pieces > kNamedPieces) sound += " + " + std::to_string(pieces - kNamedPieces) + " more";
        // Where the aids leave the sound as it is, the row keeps its words (the parity in the
        // tape's own letters).
        if (pieces > 0 && difference(samples, row.samples) > 1 && row.verdict == Verdict::Plays) {
            entry.samples = samples;
            entry.sound = sound;
        }
        each(entry);
    });
}

}  // namespace

MorePrinter catalogueJson(const PreparedTape& prepared, const LoadingAids& aids) {
    // The parity rule is the tape's own, as written; the aids decide what plays.
    const std::string parity = parityText(aids.parity, prepared.written);
    const std::string given = aids.summary();
    return [&prepared, parity, given](std::FILE* out) {
        printCatalogueJson(out, prepared.catalogue);
        std::fprintf(out, ",\n  \"parity_rule\": %s,\n  \"loading_aids\": %s,\n  \"aided_total_samples\": %llu",
                     jsonString(parity).c_str(), given.empty() ? "null" : jsonString(given).c_str(),
                     static_cast<unsigned long long>(prepared.times.totalSamples));
        const AidedChanges changes = aidedChanges(prepared);
        std::fprintf(out, ",\n  \"aided_chunks\": [");
        for (size_t i = 0; i < changes.listed.size(); ++i)
            std::fprintf(out, "%s{\"index\": %u, \"samples\": %llu, \"aided_samples\": %llu, \"parity_changed\": %s}",
                         i == 0 ? "" : ", ", changes.listed[i].index,
                         static_cast<unsigned long long>(changes.listed[i].written),
                         static_cast<unsigned long long>(changes.listed[i].aided),
                         changes.listed[i].parity ? "true" : "false");
        std::fprintf(out, "],\n  \"aided_chunks_count\": %llu", static_cast<unsigned long long>(changes.count));
    };
}

TableParts catalogueTable(const PreparedTape& prepared, const LoadingAids& aids) {
    TableParts parts;
    parts.metadata = [&prepared](std::FILE* out) { printMetadataTable(out, prepared.catalogue); };
    parts.files = [&prepared](std::FILE* out) { printCatalogueTable(out, prepared.catalogue); };
    // With the aids, the whole text follows what the module plays: the copy.
    if (prepared.path != prepared.tape) {
        parts.aidedSamples = prepared.times.totalSamples;
        parts.chunks = [&prepared](const TapeReport& report, const std::function<void(const ChunkEntry&)>& each) {
            return aidedRows(prepared, report, each);
        };
    }
    const std::string parity = parityText(aids.parity, prepared.written);
    parts.aids = [&prepared, parity, given = aids.summary(), rule = aids.parity](std::FILE* out) {
        if (!given.empty()) {
            const AidedChanges changes = aidedChanges(prepared);
            std::fprintf(out, "%s%s\n",
                         aidsLine(given, changes, prepared.written.totalSamples, prepared.times.totalSamples).c_str(),
                         changes.count == 0 ? "" : ":");
            for (const AidedChunk& c : changes.listed) std::fprintf(out, "  %s\n", aidedChunkLine(c, rule).c_str());
            if (changes.count > changes.listed.size())
                std::fprintf(out, "  and %llu more chunks\n",
                             static_cast<unsigned long long>(changes.count - changes.listed.size()));
        }
        if (prepared.catalogue.hasDefinedFormat || rule != ParityRule::Auto)
            std::fprintf(out, "parity of 0x0104 blocks: %s\n", parity.c_str());
    };
    return parts;
}
