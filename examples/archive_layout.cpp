#include "archive_layout.h"

#include <algorithm>
#include <cstdio>

#include "acorn_cassette.h"
#include "uef010_chunks.h"

namespace {

// Tone lengths in cycles at twice the base frequency, as long as the 0.9 tapes' tones.
constexpr unsigned kLeadCycles = 12000;  // about 5 s before a file's first block
constexpr unsigned kTrailCycles = 2400;  // after a file's last block
constexpr double kGapSeconds = 2.0;      // silence between two files
constexpr uint16_t kDataBlock = 0x0100;
constexpr uint16_t kCarrierTone = 0x0110;
constexpr uint16_t kGap = 0x0112;

// The security cycles between a file's lead tone and its first block, as tapes made from real
// cassettes hold them: a run of whole cycles at 2f; the bits past the count are padding.
constexpr unsigned kFileStartCycles = 22;
const std::vector<uint8_t> kFileStartBits = {0xFF, 0xFF, 0xFC};

}  // namespace

std::string parseUefVersion(const std::string& text, unsigned& minor) {
    unsigned value = 0;
    if (std::sscanf(text.c_str(), "0.%u", &value) != 1 || text != "0." + std::to_string(value) || value > 255 ||
        (value != 9 && value < 10))
        return "0.9, 0.10 or a higher 0.N (up to 0.255), not '" + text + "'";
    minor = value;
    return "";
}

std::string parseDataFormat(const std::string& text, DataFormat& format) {
    const std::string wanted = "a format such as 8N1, 8E1, 7O2 or 8N-1 (data bits 1-8, parity N/E/O, stop bits 1, 2, "
                               "-1 or -2), not '" + text + "'";
    if (text.size() < 3 || text[0] < '1' || text[0] > '8') return wanted;
    const char parity = text[1];
    if (parity != 'N' && parity != 'E' && parity != 'O') return wanted;
    const std::string stop = text.substr(2);
    if (stop != "1" && stop != "2" && stop != "-1" && stop != "-2") return wanted;
    format.bits = uint8_t(text[0] - '0');
    format.parity = parity;
    format.stopBits = int8_t(std::stoi(stop));
    return "";
}

void ArchiveTapeWriter::begin() {
    if (layout_.phase >= 0) write_(uef010::kPhase, uef010::phase(unsigned(layout_.phase)));
}

// The tone with its security cycles, when asked for. A lone half cycle stands only next to
// silence, so that the halves keep taking turns high and low: a file's lead tone (after a gap or
// the start of the tape) starts with a lone high half and ends with the run of cycles that comes
// before a file's first block; a trailing tone (before a gap or the end) ends with a lone low
// half; elsewhere a tone has a whole cycle at each edge.
double ArchiveTapeWriter::writeTone(unsigned cycles, ToneKind kind) {
    if (!layout_.securityCycles) {
        write_(kCarrierTone, uef010::word(cycles));
        return cycles / (2 * frequency_);
    }
    const bool lead = kind == ToneKind::Lead, trailing = kind == ToneKind::Trail;
    write_(uef010::kSecurityCycles, uef010::securityCycles(1, lead ? 'P' : 'W', lead ? 'P' : 'W', {0x80}));
    write_(kCarrierTone, uef010::word(cycles));
    if (lead)
        write_(uef010::kSecurityCycles, uef010::securityCycles(kFileStartCycles, 'W', 'W', kFileStartBits));
    else
        write_(uef010::kSecurityCycles, uef010::securityCycles(1, 'W', trailing ? 'P' : 'W', {0x80}));
    const double extra = lead ? 0.5 + kFileStartCycles : trailing ? 1.5 : 2;  // cycles at 2f they add
    return (cycles + extra) / (2 * frequency_);
}

double ArchiveTapeWriter::writeBlock(const std::vector<uint8_t>& block) {
    double bits = 0;
    if (layout_.definedFormat) {
        const DataFormat& format = layout_.format;
        write_(uef010::kDefinedFormat, uef010::definedFormat(format.bits, format.parity, format.stopBits, block));
        const int stop = format.stopBits < 0 ? -format.stopBits : format.stopBits;
        bits = double(block.size()) * (1 + format.bits + (format.parity != 'N') + stop);
        if (format.stopBits < 0) return bits * (1200.0 / baud_) / frequency_ + double(block.size()) / (2 * frequency_);
    } else {
        write_(kDataBlock, block);
        bits = 10.0 * double(block.size());
    }
    return bits * (1200.0 / baud_) / frequency_;
}

double ArchiveTapeWriter::writeCopy(unsigned copy, const std::string& name, uint32_t load, uint32_t exec,
                                    const std::vector<uint8_t>& data) {
    double seconds = 0;
    if (copy > 0) {
        if (layout_.floatGaps) {
            write_(uef010::kFloatGap, uef010::floatGap(float(kGapSeconds)));
            seconds += kGapSeconds;
        } else {
            const unsigned halfCycles = unsigned(kGapSeconds * 2 * frequency_ + 0.5);
            write_(kGap, uef010::word(halfCycles));
            seconds += halfCycles / (2 * frequency_);
        }
    }
    const unsigned baud = layout_.bauds[copy % layout_.bauds.size()];
    if (baud != baud_) {
        write_(uef010::kDataEncoding, uef010::dataEncoding(baud));
        baud_ = baud;
    }
    const size_t blocks = data.empty() ? 1 : (data.size() + acorn::kBlockBytes - 1) / acorn::kBlockBytes;
    for (size_t number = 0; number < blocks; ++number) {
        if (!layout_.baseFrequencies.empty()) {
            frequency_ = layout_.baseFrequencies[blocksWritten_ % layout_.baseFrequencies.size()];
            write_(uef010::kBaseFrequency, uef010::baseFrequency(float(frequency_)));
        }
        ++blocksWritten_;
        seconds += number == 0 ? writeTone(kLeadCycles, ToneKind::Lead) : writeTone(layout_.blockTone, ToneKind::Between);
        const size_t offset = number * acorn::kBlockBytes;
        const size_t length = std::min(acorn::kBlockBytes, data.size() - offset);
        seconds += writeBlock(acorn::cassetteBlock(name, load, exec, unsigned(number), data.data() + offset, length,
                                                   number + 1 == blocks));
    }
    return seconds + writeTone(kTrailCycles, ToneKind::Trail);
}
