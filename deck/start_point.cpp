#include "deck/start_point.h"

#include <cstdlib>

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
    const unsigned number = unsigned(std::stoul(digits, nullptr, 16));
    for (size_t b : found.blocks)
        if (catalogue.blocks[b].number == number) {
            sample = catalogue.blocks[b].leadSample;
            return true;
        }
    error = "file " + shownName(found.name) + " has no block " + request.block;
    return false;
}
