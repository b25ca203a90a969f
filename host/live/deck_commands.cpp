#include "host/live/deck_commands.h"

#include <map>

#include "deck/text.h"

void addAidOptions(CLI::App* command, LoadingAids& aids) {
    command->add_option("--carrier-stretch", aids.carrierStretch, "play every carrier tone K times as long (1 to 8)")
        ->check(CLI::Range(1, 8));
    command->add_option("--carrier-min", aids.carrierMin,
                        "make every carrier tone before a data block last at least SECONDS (e.g. 0.3)")
        ->check(CLI::Range(0.0, 60.0));
    command->add_option("--parity", aids.parity,
                        "parity of 0x0104 blocks: auto (the tape's origin decides), keep (as written), swap (E and O "
                        "exchanged)")
        ->transform(CLI::CheckedTransformer(std::map<std::string, ParityRule>{
            {"auto", ParityRule::Auto}, {"keep", ParityRule::Keep}, {"swap", ParityRule::Swap}}));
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
                 PreparedTape& prepared, std::string& error) {
    prepared.path = tape;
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
    prepared.catalogue = readCatalogue(tape, prepared.times);
    return true;
}

MorePrinter catalogueInfo(const PreparedTape& prepared, const LoadingAids& aids, bool json) {
    // The parity rule is the tape's own, as written; the aids decide what plays.
    const std::string parity = parityText(aids.parity, prepared.written);
    const std::string given = aids.summary();
    if (json)
        return [&prepared, parity, given](std::FILE* out) {
            printCatalogueJson(out, prepared.catalogue);
            std::fprintf(out, ",\n  \"parity_rule\": %s,\n  \"loading_aids\": %s,\n  \"aided_total_samples\": %llu",
                         jsonString(parity).c_str(), given.empty() ? "null" : jsonString(given).c_str(),
                         static_cast<unsigned long long>(prepared.times.totalSamples));
        };
    return [&prepared, parity, given, rule = aids.parity](std::FILE* out) {
        if (!given.empty())
            std::fprintf(out, "loading aids: %s (the tape then plays %s)\n", given.c_str(),
                         clockText(prepared.times.totalSamples).c_str());
        if (prepared.catalogue.hasDefinedFormat || rule != ParityRule::Auto)
            std::fprintf(out, "parity of 0x0104 blocks: %s\n", parity.c_str());
        printCatalogueTable(out, prepared.catalogue);
    };
}
