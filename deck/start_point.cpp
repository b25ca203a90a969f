/*
 * Turns the user's choice of time, file or block into positions counted in samples of the tape. A
 * time is parsed from its text alone and then checked against the catalogue's total, while files
 * and blocks are looked up in the catalogue, which already holds their sample positions. A time
 * takes precedence over a file, and a block is searched for only within the file found. Failures
 * return false with a message in error, except in the time parser, whose caller words it.
 */
#include "deck/start_point.h"

#include <cmath>
#include <cstdlib>

#include "deck/catalogue.h"
#include "deck/text.h"
#include "signal/audio_format.h"

// Leaves sample untouched unless the whole text is accepted.
bool parseStartTime(const std::string& text, uint64_t& sample) {
    double parts[3] = {0, 0, 0};
    int count = 0;
    size_t at = 0;
    while (true) {
        const size_t colon = text.find(':', at);
        const std::string part = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        // The count test stops a fourth part before it is stored past the array's end. The
        // character test keeps out signs, exponents and words such as "inf", which strtod would
        // accept.
        if (part.empty() || count == 3 || part.find_first_not_of("0123456789.") != std::string::npos) return false;
        char* end = nullptr;
        parts[count++] = std::strtod(part.c_str(), &end);
        // Catches what the character test lets through, such as "1.2.3", where strtod stops at the
        // second dot.
        if (end == nullptr || *end != '\0') return false;
        // Only the seconds may have a fraction; minutes and seconds after a colon stay below 60.
        if (colon != std::string::npos && part.find('.') != std::string::npos) return false;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    // Starts at 1 because the leading part has no such limit: "90" and "75:30" are both accepted.
    for (int i = 1; i < count; ++i)
        if (parts[i] >= 60) return false;
    double seconds = 0;
    // For "1:02:03.5" the sum goes 1, 62, 3723.5 seconds.
    for (int i = 0; i < count; ++i) seconds = seconds * 60 + parts[i];
    // The bound is tested before rounding, so that the product fits the integer.
    if (!std::isfinite(seconds) || seconds > 1e7) return false;
    sample = uint64_t(std::llround(seconds * double(kSampleRate)));
    return true;
}

namespace {

std::string noSuchFile(const std::string& wanted, const Catalogue& catalogue) {
    std::string names;
    for (const CatalogueFile& f : catalogue.files) names += (names.empty() ? "" : ", ") + shownName(f.name);
    return "no file " + wanted + " on the tape (" +
           (names.empty() ? std::string("it holds no cassette files") : "its files: " + names) + ")";
}

}  // namespace

bool resolveOnly(const std::string& only, const Catalogue& catalogue, uint64_t& start, uint64_t& end,
                 std::string& error) {
    const int file = findFile(catalogue, only);
    if (file < 0) {
        error = noSuchFile(only, catalogue);
        return false;
    }
    start = catalogue.files[size_t(file)].startSample;
    end = catalogue.files[size_t(file)].endSample;
    return true;
}

bool resolveStart(const StartRequest& request, const Catalogue& catalogue, uint64_t& sample, std::string& error) {
    sample = 0;
    if (!request.time.empty()) {
        if (!parseStartTime(request.time, sample)) {
            error = "--start " + request.time + " is not a time (give seconds, m:ss or h:mm:ss)";
            return false;
        }
        // A start equal to the total is refused too, as nothing would be left to play.
        if (sample >= catalogue.totalSamples) {
            error = "--start " + request.time + " is past the end of the tape (it plays " +
                    clockText(catalogue.totalSamples) + ")";
            return false;
        }
        return true;
    }
    if (request.file.empty()) return true;
    const int file = findFile(catalogue, request.file);
    if (file < 0) {
        error = noSuchFile(request.file, catalogue);
        return false;
    }
    const CatalogueFile& found = catalogue.files[size_t(file)];
    sample = found.startSample;
    if (request.block.empty()) return true;
    std::string digits = request.block;
    if (digits.rfind("&", 0) == 0) digits.erase(0, 1);
    else if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        error = "--block " + request.block + " is not a block number (hex, as the machine shows it: 0A)";
        return false;
    }
    // At most four hex digits remain here, so stoul cannot throw; "&0A" gives 10.
    const unsigned number = unsigned(std::stoul(digits, nullptr, 16));
    // If a number occurs twice in the file, the first match in the list's order is taken.
    for (size_t b : found.blocks)
        if (catalogue.blocks[b].number == number) {
            sample = catalogue.blocks[b].leadSample;
            return true;
        }
    error = "file " + shownName(found.name) + " has no block " + request.block;
    return false;
}
