#include "host/live/deck_commands.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "deck/text.h"
#include "host/usage.h"

void addAidOptions(CLI::App* command, LoadingAids& aids) {
    command->add_option("--carrier-stretch", aids.carrierStretch, "play every carrier tone K times as long (1 to 8)")
        ->check(numberIn("--carrier-stretch", "a whole number from 1 to 8", 1, 8, true));
    command->add_option("--carrier-min", aids.carrierMin,
                        "make every carrier tone before a data block last at least SECONDS (e.g. 0.3)")
        ->check(numberIn("--carrier-min", "a number of seconds from 0 to 60", 0, 60, false));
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
    play->add_option("--block", options.start.block, "start at block N of that file (hex, as the machine shows it)")
        ->needs(file);
    file->excludes(start);
    play->add_option("--only", options.only,
                     "play one file of the tape alone, by its NAME or its number in `cassabel info`: from its "
                     "first block's carrier tone to the end of its last block")
        ->excludes(start)
        ->excludes(file);
    addAidOptions(play, options.aids);
    play->add_flag("--pause-between-files", options.aids.pauseBetweenFiles,
                   "live: halt at the end of each file until space is pressed")
        ->excludes(out);
}

namespace {

// The tape as written, as the edition plays it. True on failure (it cannot be measured).
bool writtenTimes(const std::string& tape, const TapeReport& report, bool archive, TapeTimes& times) {
    const Edition edition = archive ? Edition::Archive : Edition::Design;
    // A report without failure ran the measuring pass; no times means the pass could not open it.
    if (report.path == tape && report.edition == edition && report.failure.empty()) {
        if (!report.times) return true;
        times = *report.times;
        return false;
    }
    return measureTimes(tape, archive, times);
}

}  // namespace

bool prepareTape(const std::string& tape, const TapeReport& report, const LoadingAids& aids, bool archive,
                 PreparedTape& prepared, std::string& error, bool withCatalogue) {
    prepared.tape = tape;
    prepared.path = tape;
    prepared.archive = archive;
    if (report.recording && aids.rewritesTape()) {
        error = tape + ": a CSW recording plays as it was recorded; the loading aids change UEF tapes only";
        return false;
    }
    if (writtenTimes(tape, report, archive, prepared.written)) {
        error = tape + (aids.rewritesTape() ? ": cannot be read for the loading aids" : ": cannot be measured");
        return false;
    }
    if (aids.rewritesTape()) {
        if (prepared.copy.make(tape, prepared.written, aids, archive, error)) return false;
        prepared.path = prepared.copy.path();
        prepared.times = prepared.copy.times();
    } else {
        prepared.times = prepared.written;
    }
    if (!withCatalogue) {
        prepared.catalogue.totalSamples = prepared.times.totalSamples;
        return true;
    }
    const Edition edition = archive ? Edition::Archive : Edition::Design;
    prepared.catalogue = readCatalogue(prepared.path, edition, aids.rewritesTape() ? prepared.copy.numbering() : ChunkNumbering());
    return true;
}

namespace {

// The chunks whose sound the aids change: index, samples as written and as aided.
struct AidedChunk {
    unsigned index;
    uint16_t id;
    uint64_t written, aided;
};

struct AidedChanges {
    std::vector<AidedChunk> listed;  // the first kListedAidedChunks of them
    uint64_t count = 0;              // all of them
};
constexpr size_t kListedAidedChunks = 200;

// The tape as written, measured on a thread of its own, chunk by chunk through a short queue:
// the copy is measured beside it and both are compared as they go, so that nothing is kept
// per chunk of the tape.
class WrittenChunks {
public:
    WrittenChunks(const std::string& tape, Edition edition)
        : thread_([this, tape, edition] {
              TapeMeasure measure;
              measureTape(tape.c_str(), edition, measure, [this](const MeasuredChunk& chunk) {
                  std::unique_lock<std::mutex> lock(mutex_);
                  room_.wait(lock, [this] { return queue_.size() < kQueued || abandoned_; });
                  if (!abandoned_) queue_.push_back({chunk.index, chunk.id, chunk.samples, 0});
                  ready_.notify_one();
              });
              std::lock_guard<std::mutex> lock(mutex_);
              done_ = true;
              ready_.notify_one();
          }) {}
    ~WrittenChunks() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
            room_.notify_one();
        }
        thread_.join();
    }
    // The next chunk of the tape as written; false after the last.
    bool next(AidedChunk& chunk) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || done_; });
        if (queue_.empty()) return false;
        chunk = queue_.front();
        queue_.pop_front();
        room_.notify_one();
        return true;
    }

private:
    static constexpr size_t kQueued = 4096;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<AidedChunk> queue_;
    bool done_ = false, abandoned_ = false;
    std::thread thread_;
};

AidedChanges aidedChanges(const PreparedTape& prepared) {
    AidedChanges changes;
    if (prepared.path == prepared.tape) return changes;
    const Edition edition = prepared.archive ? Edition::Archive : Edition::Design;
    WrittenChunks written(prepared.tape, edition);
    const ChunkNumbering number = prepared.copy.numbering();
    // A sample either way is the rounding of a chunk that moved, not a change.
    auto note = [&changes](const AidedChunk& chunk) {
        if (std::max(chunk.written, chunk.aided) - std::min(chunk.written, chunk.aided) <= 1) return;
        if (changes.listed.size() < kListedAidedChunks) changes.listed.push_back(chunk);
        ++changes.count;
    };
    AidedChunk current{};
    bool have = false;  // current stands on a chunk of the tape as written
    // Steps the tape as written on to chunk index, noting every chunk passed (a chunk the copy
    // leaves out plays nothing there).
    auto reach = [&](unsigned index) {
        while (!have || current.index < index) {
            if (have) note(current);
            have = written.next(current);
            if (!have) return;
        }
    };
    TapeMeasure copy;
    measureTape(prepared.path.c_str(), edition, copy, [&](const MeasuredChunk& chunk) {
        reach(number(unsigned(chunk.index)));
        if (have && current.index == number(unsigned(chunk.index))) current.aided += chunk.samples;
    });
    reach(UINT_MAX);
    return changes;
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
            std::fprintf(out, "%s{\"index\": %u, \"samples\": %llu, \"aided_samples\": %llu}", i == 0 ? "" : ", ",
                         changes.listed[i].index, static_cast<unsigned long long>(changes.listed[i].written),
                         static_cast<unsigned long long>(changes.listed[i].aided));
        std::fprintf(out, "],\n  \"aided_chunks_count\": %llu", static_cast<unsigned long long>(changes.count));
    };
}

TableParts catalogueTable(const PreparedTape& prepared, const LoadingAids& aids) {
    TableParts parts;
    parts.metadata = [&prepared](std::FILE* out) { printMetadataTable(out, prepared.catalogue); };
    parts.files = [&prepared](std::FILE* out) { printCatalogueTable(out, prepared.catalogue); };
    const std::string parity = parityText(aids.parity, prepared.written);
    parts.aids = [&prepared, parity, given = aids.summary(), rule = aids.parity](std::FILE* out) {
        if (!given.empty()) {
            std::fprintf(out, "loading aids: %s (the tape then plays %s)\n", given.c_str(),
                         clockText(prepared.times.totalSamples).c_str());
            const AidedChanges changes = aidedChanges(prepared);
            const double added = seconds(prepared.times.totalSamples) - seconds(prepared.written.totalSamples);
            std::fprintf(out, "the aids change %llu chunk%s, %+.3f s in all%s\n",
                         static_cast<unsigned long long>(changes.count), changes.count == 1 ? "" : "s", added,
                         changes.count == 0 ? "" : ":");
            for (const AidedChunk& c : changes.listed)
                std::fprintf(out, "  chunk %5u  0x%04x  %.3f s -> %.3f s\n", c.index, unsigned(c.id), seconds(c.written),
                             seconds(c.aided));
            if (changes.count > changes.listed.size())
                std::fprintf(out, "  and %llu more chunks\n",
                             static_cast<unsigned long long>(changes.count - changes.listed.size()));
        }
        if (prepared.catalogue.hasDefinedFormat || rule != ParityRule::Auto)
            std::fprintf(out, "parity of 0x0104 blocks: %s\n", parity.c_str());
    };
    return parts;
}
