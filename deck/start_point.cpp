#include "deck/start_point.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "deck/catalogue.h"
#include "deck/text.h"
#include "signal/audio_format.h"

bool parseStartTime(const std::string& text, uint64_t& sample) {
    double parts[3] = {0, 0, 0};
    int count = 0;
    size_t at = 0;
    while (true) {
        const size_t colon = text.find(':', at);
        const std::string part = text.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (part.empty() || count == 3 || part.find_first_not_of("0123456789.") != std::string::npos) return false;
        char* end = nullptr;
        parts[count++] = std::strtod(part.c_str(), &end);
        if (end == nullptr || *end != '\0') return false;
        // Only the seconds may have a fraction; minutes and seconds after a colon stay below 60.
        if (colon != std::string::npos && part.find('.') != std::string::npos) return false;
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    for (int i = 1; i < count; ++i)
        if (parts[i] >= 60) return false;
    double seconds = 0;
    for (int i = 0; i < count; ++i) seconds = seconds * 60 + parts[i];
    if (!std::isfinite(seconds) || seconds > 1e7) return false;
    sample = uint64_t(std::llround(seconds * double(kSampleRate)));
    return true;
}

namespace {

constexpr size_t kNamesListed = 8;  // names a message lists of the tape's files

// "1, 5, 9 and 13", with the count of those not listed.
std::string numberList(const std::vector<unsigned>& numbers, uint64_t count) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const bool last = i + 1 == numbers.size() && count == numbers.size();
        text += (i == 0 ? "" : last ? " and " : ", ") + std::to_string(numbers[i]);
    }
    if (count > numbers.size()) text += " and " + std::to_string(count - numbers.size()) + " more";
    return text;
}

// The file wanted names or numbers, or false with error saying why there is not one: no such
// file (with the first few of the tape's files), or several of that name (with their numbers,
// by which one is picked). No message grows with the tape.
bool pickFile(const std::string& wanted, const Catalogue& catalogue, int& file, std::string& error) {
    const FileMatch match = matchFile(catalogue, wanted);
    file = match.file;
    if (match.count == 1) return true;
    if (match.count > 1) {
        error = std::to_string(match.count) + " files are named " + shownName(wanted) + " (numbers " +
                numberList(match.numbers, match.count) + "): give the number of the one you mean";
        return false;
    }
    const uint64_t total = catalogue.files.size() + catalogue.filesNotKept;
    const bool number = !wanted.empty() && wanted.size() <= 9 && wanted.find_first_not_of("0123456789") == std::string::npos;
    if (number && std::stoul(wanted) > catalogue.files.size() && std::stoul(wanted) <= total) {
        error = "file " + shownName(wanted) + " is past the first " + std::to_string(catalogue.files.size()) + " of the tape's " +
                std::to_string(total) + " files, which are all the catalogue keeps (--start TIME reaches any point)";
        return false;
    }
    std::string names;
    for (size_t f = 0; f < std::min(catalogue.files.size(), kNamesListed); ++f)
        names += (f == 0 ? "" : ", ") + shownName(catalogue.files[f].name);
    if (total > kNamesListed) names += " and " + std::to_string(total - kNamesListed) + " more";
    error = "no file " + shownName(wanted) + " on the tape (" +
            (names.empty() ? std::string("it holds no cassette files") : "its files: " + names) + ")";
    if (catalogue.filesNotKept > 0)
        error += "; the catalogue keeps the first " + std::to_string(catalogue.files.size()) + " files";
    return false;
}

}  // namespace

bool resolveOnly(const std::string& only, const Catalogue& catalogue, uint64_t& start, uint64_t& end,
                 std::string& error) {
    int file = -1;
    if (!pickFile(only, catalogue, file, error)) return false;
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
        if (sample >= catalogue.totalSamples) {
            error = "--start " + request.time + " is past the end of the tape (it plays " +
                    clockText(catalogue.totalSamples) + ")";
            return false;
        }
        return true;
    }
    if (request.file.empty()) return true;
    int file = -1;
    if (!pickFile(request.file, catalogue, file, error)) return false;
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
    const unsigned number = unsigned(std::stoul(digits, nullptr, 16));
    for (size_t b : found.blocks)
        if (catalogue.blocks[b].number == number) {
            sample = catalogue.blocks[b].leadSample;
            return true;
        }
    error = "file " + shownName(found.name) + " has no block " + request.block;
    return false;
}
