// Examines a tape file the way the player will play it. The chunk walk goes through UefFile; the
// playing time of each chunk follows the tape signal's rules (which chunks have bits, how many,
// at which rate) and its phase accumulator, so that the sample counts equal what playing
// produces, to the sample.
#include "host/tape_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tape/uef_file.h"

namespace {

constexpr int kSampleRate = 44100;
constexpr int64_t kBitPeriod = 0x400000;  // one bit period in the renderer's 16.16 phase units
constexpr int64_t kPhaseStepPerRate = 95;  // phase step per sample is rate * 95
constexpr int32_t kDefaultRate = 1200;
constexpr int32_t kHighestRate = 44150;   // higher (and 0) rate changes are ignored
constexpr uint16_t kVersion09 = 9;         // from 0.9 on, tone lengths count bit periods
constexpr uint64_t kHeaderBytes = 12;
constexpr uint64_t kChunkHeaderBytes = 6;

struct GzCloser {
    void operator()(gzFile file) const { gzclose(file); }
};
using GzHandle = std::unique_ptr<gzFile_s, GzCloser>;

std::string kindName(uint16_t id) {
    switch (id) {
    case 0x0000: return "origin";
    case 0x0001: return "instructions";
    case 0x0003: return "inlay scan";
    case 0x0005: return "target machine";
    case 0x0008: return "ROM hint";
    case 0x0009: return "short title";
    case 0x0100: return "data block";
    case 0x0101: return "multiplexed data block";
    case 0x0102: return "explicit bit data";
    case 0x0104: return "defined-format data";
    case 0x0110: return "carrier tone";
    case 0x0111: return "carrier tone with marker bit";
    case 0x0112: return "gap";
    case 0x0113: return "change of base rate";
    case 0x0114: return "security cycles";
    case 0x0115: return "phase change";
    case 0x0116: return "floating-point gap";
    case 0x0120: return "position marker";
    case 0x0130: return "tape set information";
    case 0x0131: return "start of tape side";
    default: break;
    }
    switch (id >> 8) {
    case 0x00: return "information (unknown kind)";
    case 0x01: return "tape (unknown kind)";
    case 0x02: return "disc";
    case 0x03: return "ROM";
    case 0x04: return "machine state";
    case 0xFF: return "emulator-specific";
    default: return "unknown family";
    }
}

// Reads the whole decompressed stream once: the header bytes, how many bytes it holds before
// any damage, and what zlib said about the damage (empty when none).
struct StreamScan {
    unsigned char header[12] = {};
    uint64_t headerBytes = 0;
    uint64_t size = 0;
    bool compressed = false;
    std::string damage;
};

bool readStream(const std::string& path, StreamScan& scan, unsigned bufferBytes, unsigned readBytes) {
    GzHandle file(gzopen(path.c_str(), "rb"));
    if (!file) return false;
    gzbuffer(file.get(), bufferBytes);
    static unsigned char buffer[1 << 16];
    for (;;) {
        const int got = gzread(file.get(), buffer, readBytes);
        if (got <= 0) break;
        const uint64_t want = kHeaderBytes - scan.headerBytes;
        if (want > 0) {
            const uint64_t take = std::min<uint64_t>(want, uint64_t(got));
            std::memcpy(scan.header + scan.headerBytes, buffer, take);
            scan.headerBytes += take;
        }
        scan.size += uint64_t(got);
    }
    int error = Z_OK;
    const char* message = gzerror(file.get(), &error);
    if (error != Z_OK) {
        // zlib puts the path in front; the caller names the file itself.
        std::string text = message != nullptr && *message ? message : "damaged data";
        if (text.rfind(path + ": ", 0) == 0) text.erase(0, path.size() + 2);
        scan.damage = text;
    }
    scan.compressed = gzdirect(file.get()) == 0;
    return true;
}

// A gzread call that meets damage drops all it inflated in that call. After a fast pass finds
// damage, a second pass reads as the player's reader does (its small buffer, byte reads), so
// that the size before the damage is what the player will get.
bool scanStream(const std::string& path, StreamScan& scan) {
    if (!readStream(path, scan, 1 << 16, 1 << 16)) return false;
    if (scan.damage.empty()) return true;
    StreamScan careful;
    if (!readStream(path, careful, UefFile::kReadBufferBytes, 1)) return false;
    scan = careful;
    return true;
}

// Reads a little-endian 16-bit payload value; bytes the chunk does not hold count as 0.
int32_t payloadWord(UefFile& file) {
    uint8_t bytes[2] = {0, 0};
    file.read(bytes, 2);
    return bytes[0] | bytes[1] << 8;
}

int32_t msToPeriods(int32_t rate, int32_t ms) { return int32_t(int64_t(rate) * ms / 1000); }

// The text an information chunk holds, up to its first zero byte, with control characters
// dropped; at most kLongestText bytes of it.
std::string chunkText(UefFile& file, uint32_t available) {
    constexpr uint32_t kLongestText = 255;
    char bytes[kLongestText];
    const uint32_t got = file.read(bytes, std::min(available, kLongestText));
    std::string text;
    for (uint32_t i = 0; i < got && bytes[i] != '\0'; ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x20) text += bytes[i];
    return text;
}

// Bits the current chunk plays, by its kind; may change the rate (base-rate chunks).
// Returns false for chunks the player passes over.
bool tapeChunkBits(UefFile& file, const ChunkEntry& entry, int32_t& rate, uint64_t& bits) {
    const bool lengthsInMs = file.formatVersion() < kVersion09;
    bits = 0;
    switch (entry.id & 0xFF) {
    case 0x00:  // data bytes: a 10-bit frame for each byte the file holds
        bits = 10ull * entry.available;
        return true;
    case 0x02: {  // explicit bits, up to what the held bytes carry
        int64_t total = int64_t(entry.length) * 8;
        uint64_t dataBytes = entry.available;
        if (!lengthsInMs) {
            uint8_t spare = 0;
            file.read(&spare, 1);
            total -= spare + 8;
            dataBytes = dataBytes > 0 ? dataBytes - 1 : 0;
        }
        if (total > 0 && dataBytes > 0) bits = std::min<uint64_t>(uint64_t(total), 8 * dataBytes);
        return true;
    }
    case 0x10:    // carrier tone
    case 0x12: {  // gap: n + 1 periods, none for 0
        int32_t periods = payloadWord(file);
        if (lengthsInMs) periods = msToPeriods(rate, periods);
        bits = periods == 0 ? 0 : uint64_t(periods) + 1;
        return true;
    }
    case 0x11: {  // lead with 10 more periods and the marker bit, then the tail
        int32_t lead = payloadWord(file) + 1;
        int32_t tail = payloadWord(file);
        if (lengthsInMs) {
            lead = msToPeriods(rate, lead);
            tail = msToPeriods(rate, tail);
        }
        bits = uint64_t(lead + 10) + uint64_t(tail);
        return true;
    }
    case 0x13: {
        const int32_t newRate = payloadWord(file);
        if (newRate >= 1 && newRate <= kHighestRate) rate = newRate;
        return true;
    }
    default: return false;
    }
}

// Samples that n bit periods at rate take, given the phase at the first fetch (at least one bit
// period; the phase carries over from bit to bit and from chunk to chunk).
uint64_t samplesFor(uint64_t bits, int32_t rate, int64_t& phase) {
    if (bits == 0) return 0;
    const int64_t step = int64_t(rate) * kPhaseStepPerRate;
    const int64_t need = int64_t(bits + 1) * kBitPeriod - phase;
    const int64_t samples = (need + step - 1) / step;
    phase += samples * step - int64_t(bits) * kBitPeriod;
    return uint64_t(samples);
}

void walkChunks(const std::string& path, const StreamScan& scan, TapeReport& report) {
    UefFile file;
    // Opened with the highest limits so that a refused tape is listed too.
    if (file.open(path.c_str(), "r", 255, 255)) return;
    const bool refused = !report.refusal.empty();
    int32_t rate = kDefaultRate;
    int64_t phase = kBitPeriod;
    uint64_t offset = kHeaderBytes;
    for (unsigned index = 0;; ++index) {
        ChunkEntry entry;
        entry.index = index;
        entry.offset = offset;
        entry.id = file.chunkId();
        entry.length = file.chunkLength();
        const uint64_t payloadStart = offset + kChunkHeaderBytes;
        const uint64_t held = scan.size > payloadStart ? scan.size - payloadStart : 0;
        entry.available = uint32_t(std::min<uint64_t>(entry.length, held));
        entry.kind = kindName(entry.id);
        if (entry.id == 0x0000 && report.origin.empty()) report.origin = chunkText(file, entry.available);
        if (entry.id == 0x0009 && report.title.empty()) report.title = chunkText(file, entry.available);
        if (refused) {
            entry.verdict = Verdict::Refused;
        } else if (entry.id >> 8 == 1 && tapeChunkBits(file, entry, rate, entry.bits)) {
            entry.verdict = Verdict::Plays;
            entry.rate = rate;
            entry.samples = samplesFor(entry.bits, rate, phase);
            report.totalSamples += entry.samples;
        }
        report.chunks.push_back(entry);
        if (entry.available < entry.length) {
            report.warnings.push_back("the file ends inside chunk " + std::to_string(index) + " (it declares " +
                                      std::to_string(entry.length) + " bytes and holds " +
                                      std::to_string(entry.available) + "); the sound ends there");
            break;
        }
        offset = payloadStart + entry.length;
        if (file.nextChunk() || file.hasWrapped()) break;
    }
    if (scan.damage.empty() && offset < scan.size && report.warnings.empty())
        report.warnings.push_back(std::to_string(scan.size - offset) +
                                  " stray bytes after the last chunk are not a chunk; they are passed over");
}

}  // namespace

std::string versionText(uint8_t major, uint8_t minor) { return std::to_string(major) + "." + std::to_string(minor); }

const char* verdictText(Verdict verdict) {
    switch (verdict) {
    case Verdict::Plays: return "plays";
    case Verdict::PassesOver: return "passes over";
    case Verdict::Refused: return "refused";
    }
    return "";
}

TapeReport examineTape(const std::string& path) {
    TapeReport report;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        report.failure = errno == ENOENT ? "no such file" : std::string("cannot be read: ") + std::strerror(errno);
        return report;
    }
    if (S_ISDIR(info.st_mode)) {
        report.failure = "is a folder, not a tape image";
        return report;
    }
    if (!S_ISREG(info.st_mode)) {
        report.failure = "is not a regular file";
        return report;
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        report.failure = std::string("cannot be read: ") + std::strerror(errno);
        return report;
    }
    ::close(fd);

    StreamScan scan;
    if (!scanStream(path, scan)) {
        report.failure = std::string("cannot be read: ") + std::strerror(errno);
        return report;
    }
    report.compressed = scan.compressed;
    constexpr unsigned char kMagic[10] = {'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', 0};
    if (scan.headerBytes < kHeaderBytes && !scan.damage.empty()) {
        report.failure = "the compressed data is damaged (" + scan.damage + ")";
        return report;
    }
    // A zip archive (of tapes, as archives hand them out) is named as one.
    if (!scan.compressed && scan.headerBytes >= 4 && std::memcmp(scan.header, "PK\3\4", 4) == 0) {
        report.failure = "is a zip archive, not a UEF tape image";
        return report;
    }
    if (scan.headerBytes < kHeaderBytes || std::memcmp(scan.header, kMagic, sizeof kMagic) != 0) {
        report.failure = info.st_size == 0 ? "is empty, not a UEF tape image" : "not a UEF tape image (wrong header)";
        return report;
    }
    report.minor = scan.header[10];
    report.major = scan.header[11];
    if (report.major > kHighestMajor || report.minor > kHighestMinor)
        report.refusal = "UEF version " + versionText(report.major, report.minor) +
                         " is not supported (the highest the player accepts is " +
                         versionText(kHighestMajor, kHighestMinor) + ")";

    walkChunks(path, scan, report);
    if (!scan.damage.empty())
        report.warnings.push_back("the compressed data is damaged after byte " + std::to_string(scan.size) + " (" +
                                  scan.damage + "); the sound ends there");

    if (report.refusal.empty()) {
        bool anyTapeChunk = false;
        for (const ChunkEntry& chunk : report.chunks) anyTapeChunk |= chunk.id >> 8 == 1;
        if (!anyTapeChunk) report.refusal = report.chunks.empty() ? "holds no chunks at all" : "holds no tape chunks";
    }
    return report;
}
