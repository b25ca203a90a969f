#include "deck/start_point.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "deck/catalogue.h"
#include "deck/text.h"
#include "signal/audio_format.h"

namespace {

constexpr uint64_t kLongestStart = 10000000;  // seconds: far past any tape

// floor(0.fraction * kSampleRate) for a string of decimal digits, exactly: the digits times the
// rate, by hand, then as many digits cut off the end as the fraction had.
uint64_t fractionSamples(const std::string& fraction) {
    std::string product(fraction.size() + 6, '0');  // the rate has 5 digits
    unsigned carry = 0;
    size_t at = product.size();
    for (size_t i = fraction.size(); i-- > 0;) {
        carry += unsigned(fraction[i] - '0') * unsigned(kSampleRate);
        product[--at] = char('0' + carry % 10);
        carry /= 10;
    }
    while (carry > 0) {
        product[--at] = char('0' + carry % 10);
        carry /= 10;
    }
    return std::stoull(product.substr(0, product.size() - fraction.size()));
}

}  // namespace

bool parseStartTime(const std::string& text, uint64_t& sample) {
    // Whole numbers before the colons (below 60 after the first), then the seconds, which alone
    // may have a fraction. The time is turned into the sample it falls in (the floor), exactly,
    // as the module's seek does.
    uint64_t seconds = 0;
    size_t at = 0;
    for (int part = 0;; ++part) {
        const size_t colon = text.find(':', at);
        const bool last = colon == std::string::npos;
        const std::string piece = text.substr(at, last ? std::string::npos : colon - at);
        const size_t point = last ? piece.find('.') : std::string::npos;
        const std::string whole = piece.substr(0, point);
        const std::string fraction = point == std::string::npos ? "" : piece.substr(point + 1);
        if (part == 3 || whole.size() > 8 || whole.find_first_not_of("0123456789") != std::string::npos ||
            fraction.find_first_not_of("0123456789") != std::string::npos || (whole.empty() && fraction.empty()))
            return false;
        const uint64_t value = whole.empty() ? 0 : std::stoull(whole);
        if (part > 0 && value >= 60) return false;
        seconds = seconds * 60 + value;
        if (seconds > kLongestStart) return false;
        if (last) {
            sample = seconds * uint64_t(kSampleRate) + fractionSamples(fraction);
            return true;
        }
        at = colon + 1;
    }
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

namespace {

std::string blockNumberText(unsigned number) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X", number);
    return text;
}

// Where block text of file starts (its carrier tone). False, with error saying why, when the
// file has no such block; the error names the numbers it has, which are hex.
bool blockStart(const Catalogue& catalogue, const CatalogueFile& file, const std::string& text, uint64_t& sample,
                std::string& error) {
    std::string digits = text;
    const bool prefixed = digits.rfind("&", 0) == 0 || digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0;
    if (digits.rfind("&", 0) == 0) digits.erase(0, 1);
    else if (prefixed) digits.erase(0, 2);
    if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        error = "--block " + text + " is not a block number (hex, as the machine shows it: 0A)";
        return false;
    }
    const unsigned number = unsigned(std::stoul(digits, nullptr, 16));
    unsigned lowest = UINT_MAX, highest = 0;
    for (size_t b : file.blocks) {
        if (catalogue.blocks[b].number == number) {
            sample = catalogue.blocks[b].leadSample;
            return true;
        }
        lowest = std::min(lowest, catalogue.blocks[b].number);
        highest = std::max(highest, catalogue.blocks[b].number);
    }
    error = "file " + shownName(file.name) + " has no block " + text;
    if (file.blocks.empty()) return false;
    error += ": its blocks are " + blockNumberText(lowest) + " to " + blockNumberText(highest) +
             ", numbered in hex as the machine shows them";
    // A number meant in decimal: say which block that is.
    if (!prefixed && digits.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned decimal = unsigned(std::stoul(digits));
        if (decimal >= lowest && decimal <= highest) error += " (" + digits + " in decimal is block " + blockNumberText(decimal) + ")";
    }
    return false;
}

}  // namespace

bool resolveOnly(const std::string& only, const StartRequest& from, const Catalogue& catalogue, uint64_t& start,
                 uint64_t& end, std::string& error) {
    int file = -1;
    if (!pickFile(only, catalogue, file, error)) return false;
    const CatalogueFile& found = catalogue.files[size_t(file)];
    start = found.startSample;
    end = found.endSample;
    if (!from.block.empty()) return blockStart(catalogue, found, from.block, start, error);
    if (from.time.empty()) return true;
    uint64_t sample = 0;
    if (!parseStartTime(from.time, sample)) {
        error = "--start " + from.time + " is not a time (give seconds, m:ss or h:mm:ss)";
        return false;
    }
    if (sample < found.startSample || sample >= found.endSample) {
        error = "--start " + from.time + " is not within file " + shownName(found.name) + ", which plays from " +
                startText(found.startSample) + " to " + clockText(found.endSample);
        return false;
    }
    start = sample;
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
    return blockStart(catalogue, found, request.block, sample, error);
}

StartRequest resumeRequest(const Catalogue& catalogue, uint64_t sample, const std::string& only) {
    // The block being played at sample, or the next one: the first that ends after it. The
    // resumed play starts at its carrier tone, and not in the block before it.
    const std::vector<CatalogueBlock>& blocks = catalogue.blocks;
    size_t next = 0;
    while (next < blocks.size() && blocks[next].endSample <= sample) ++next;
    const uint64_t target = next < blocks.size() ? blocks[next].leadSample : sample;
    const uint64_t notBefore = next > 0 ? std::min(target, blocks[next - 1].endSample) : 0;

    std::vector<StartRequest> candidates = {{}};  // from the start (of the tape, or of the file alone)
    if (next < blocks.size() && blocks[next].cfs && blocks[next].file >= 0) {
        const CatalogueFile& file = catalogue.files[size_t(blocks[next].file)];
        const std::string block = blockNumberText(blocks[next].number);
        if (!only.empty()) {
            candidates.push_back({"", "", block});
        } else {
            // By the name as the tape has it when it can be typed, else by the number.
            for (const std::string& name : {typedName(file.name) ? file.name : "", std::to_string(file.number)}) {
                if (name.empty()) continue;
                candidates.push_back({"", name, ""});
                candidates.push_back({"", name, block});
            }
        }
    }
    for (unsigned decimals : {1u, 3u}) candidates.push_back({startText(target, decimals), "", ""});
    for (const StartRequest& candidate : candidates) {
        uint64_t start = 0, end = 0;
        std::string error;
        const bool resolved = only.empty() ? resolveStart(candidate, catalogue, start, error)
                                           : resolveOnly(only, candidate, catalogue, start, end, error);
        if (resolved && start >= notBefore && start <= target) return candidate;
    }
    // Within a millisecond of the block before: the time cut to the millisecond, at worst in the
    // last of that block's sound, never after the point; else the play's own start.
    StartRequest time{startText(target, 3), "", ""};
    uint64_t start = 0, end = 0;
    std::string error;
    const bool resolved = only.empty() ? resolveStart(time, catalogue, start, error)
                                       : resolveOnly(only, time, catalogue, start, end, error);
    return resolved ? time : StartRequest{};
}
