// Fuzzes what `cassabel info` and the deck read from a tape, with the input as a tape file, in
// both editions: the report and its measuring pass, the catalogue of cassette files, the copy
// the loading aids write, start points, and both printed forms of info.
//
// Beyond what the sanitizers catch, it checks that info's JSON parses (whatever bytes the
// tape's texts hold), that the catalogue's files, blocks and places lie on the tape and point
// at what exists, that a start point is never past the end, and that the aided copy keeps the
// tape's chunk numbers.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "deck/start_point.h"
#include "deck/text.h"
#include "host/live/deck_commands.h"

namespace {

// Tapes that play longer are left out of the aided copies: a stretch of 8 writes them 8 times
// over, which costs time, not coverage.
constexpr uint64_t kLongestAided = 44100ull * 600;

void checkCatalogue(const Catalogue& catalogue) {
    for (const CatalogueBlock& block : catalogue.blocks) {
        FUZZ_CHECK(block.leadSample <= block.startSample && block.startSample <= block.endSample);
        FUZZ_CHECK(block.endSample <= catalogue.totalSamples);
        FUZZ_CHECK(block.file < int(catalogue.files.size()));
    }
    for (size_t i = 0; i < catalogue.files.size(); ++i) {
        const CatalogueFile& file = catalogue.files[i];
        FUZZ_CHECK(file.number == i + 1);
        FUZZ_CHECK(!file.blocks.empty());
        FUZZ_CHECK(file.startSample <= file.endSample && file.endSample <= catalogue.totalSamples);
        for (size_t b : file.blocks) {
            FUZZ_CHECK(b < catalogue.blocks.size());
            FUZZ_CHECK(catalogue.blocks[b].file == int(i));
        }
        // A name may be another file's number or several files' name, so only finding something
        // is certain; the one file is picked only when the name is not shared.
        FUZZ_CHECK(matchFile(catalogue, std::to_string(file.number)).count >= 1);
        const FileMatch byName = matchFile(catalogue, file.name);
        FUZZ_CHECK(byName.count >= 1 && (byName.count == 1) == (byName.file >= 0));
        FUZZ_CHECK(matchFile(catalogue, shownName(file.name)).count >= 1);
    }
    // No message grows with the tape.
    uint64_t start = 0, end = 0;
    std::string error;
    if (!resolveOnly("NO SUCH FILE", {}, catalogue, start, end, error)) FUZZ_CHECK(error.size() < 1000);
    for (uint64_t sample : {uint64_t(0), catalogue.totalSamples / 3, catalogue.totalSamples, UINT64_MAX}) {
        const CataloguePlace place = placeAt(catalogue, sample);
        FUZZ_CHECK(place.file < int(catalogue.files.size()));
        FUZZ_CHECK(place.block < int(catalogue.blocks.size()));
        placeText(catalogue, place);
    }
}

void checkStarts(const Catalogue& catalogue) {
    StartRequest requests[4];
    requests[0].time = "0:01";
    requests[1].file = "1";
    requests[2].file = "1";
    requests[2].block = "1";
    requests[3].file = catalogue.files.empty() ? "X" : catalogue.files.back().name;
    for (const StartRequest& request : requests) {
        uint64_t sample = 0;
        std::string error;
        if (resolveStart(request, catalogue, sample, error)) FUZZ_CHECK(sample <= catalogue.totalSamples);
        else FUZZ_CHECK(!error.empty());
    }
    // --only: a range within the tape, or a reason.
    for (const StartRequest& request : requests) {
        if (request.file.empty()) continue;
        uint64_t start = 0, end = 0;
        std::string error;
        if (resolveOnly(request.file, {"", "", request.block}, catalogue, start, end, error))
            FUZZ_CHECK(start <= end && end <= catalogue.totalSamples);
        else
            FUZZ_CHECK(!error.empty());
    }
    // Where a stopped play goes on: a start the tape has, never after the block being played.
    for (uint64_t stopped : {uint64_t(0), catalogue.totalSamples / 3, catalogue.totalSamples / 2}) {
        if (stopped >= catalogue.totalSamples) continue;
        const StartRequest resume = resumeRequest(catalogue, stopped);
        uint64_t sample = 0;
        std::string error;
        FUZZ_CHECK(resolveStart(resume, catalogue, sample, error));
        uint64_t latest = stopped;
        for (const CatalogueBlock& block : catalogue.blocks)
            if (block.endSample > stopped) {
                latest = std::max(stopped, block.leadSample);
                break;
            }
        FUZZ_CHECK(sample <= latest);
    }
}

// info's output for the tape, as `cassabel info` and `cassabel info --json` print it.
void printInfo(const std::string& path, const TapeReport& report, const PreparedTape& prepared,
               const LoadingAids& aids) {
    static std::FILE* nowhere = std::fopen("/dev/null", "w");
    InfoLayout whole, narrow;
    whole.chunks = true;
    narrow.width = 40;  // folded lines
    printTapeTable(nowhere, path, report, catalogueTable(prepared, aids), whole);
    printTapeTable(nowhere, path, report, catalogueTable(prepared, aids), narrow);

    char* text = nullptr;
    size_t size = 0;
    std::FILE* json = open_memstream(&text, &size);
    FUZZ_CHECK(json != nullptr);
    printTapeJson(json, path, report, catalogueJson(prepared, aids));
    std::fclose(json);
    const nlohmann::json parsed = nlohmann::json::parse(text, text + size, nullptr, false);
    std::free(text);
    FUZZ_CHECK(!parsed.is_discarded());
    FUZZ_CHECK(parsed.is_object());
}

void examine(const std::string& path, bool archive) {
    const TapeReport report = examineTape(path, archive ? Edition::Archive : Edition::Design);
    if (!report.failure.empty() || !report.refusal.empty()) return;

    LoadingAids none;
    PreparedTape prepared;
    std::string error;
    if (!prepareTape(path, report, none, archive, prepared, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(prepared.catalogue.totalSamples == prepared.times.totalSamples);
    checkCatalogue(prepared.catalogue);
    checkStarts(prepared.catalogue);
    printInfo(path, report, prepared, none);
    if (prepared.times.totalSamples > kLongestAided) return;

    LoadingAids aided;
    aided.carrierStretch = 3;
    aided.carrierMin = 0.3;
    aided.parity = ParityRule::Swap;
    PreparedTape copy;
    if (!prepareTape(path, report, aided, archive, copy, error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    // The aids change tones and parity letters only: the copy holds the same blocks, in the
    // tape's own chunks.
    FUZZ_CHECK(copy.catalogue.blocks.size() == prepared.catalogue.blocks.size());
    for (size_t i = 0; i < copy.catalogue.blocks.size() && i < prepared.catalogue.blocks.size(); ++i)
        FUZZ_CHECK(copy.catalogue.blocks[i].chunk == prepared.catalogue.blocks[i].chunk);
    FUZZ_CHECK(copy.times.totalSamples >= prepared.written.totalSamples);
    checkCatalogue(copy.catalogue);
    printInfo(path, report, copy, aided);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzInputFile input(".uef");
    const std::string path = input.write(data, size);
    examine(path, true);
    examine(path, false);
    return 0;
}
