// Examines a tape file the way the player will play it. What each chunk plays, and for how many
// samples, is the signal layer's measuring pass for the edition that plays it, so that the counts
// equal what playing produces by construction; the checks of the file itself (it exists, is a
// regular file, its compressed data is whole, its header is UEF's, it does not end inside a chunk)
// are made here, from one read of the decompressed stream.
#include "deck/tape_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "signal/tape_measure.h"
#include "tape/uef_file.h"
#include "tape/uef_format.h"

namespace {

constexpr uint64_t kHeaderBytes = uef::kFileHeaderBytes;
constexpr uint64_t kChunkHeaderBytes = uef::kChunkHeaderBytes;

struct GzCloser {
    void operator()(gzFile file) const { gzclose(file); }
};
using GzHandle = std::unique_ptr<gzFile_s, GzCloser>;

std::string kindName(uint16_t id, bool exactEngine) {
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
    case 0x0113: return exactEngine ? "change of base frequency" : "change of base rate";
    case 0x0114: return "security cycles";
    case 0x0115: return "phase change";
    case 0x0116: return "floating-point gap";
    case 0x0117: return "data encoding";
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
    unsigned char header[uef::kFileHeaderBytes] = {};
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

// Lists the chunks as the measuring pass found them, with the payload bytes the file holds,
// and says where the file ends inside a chunk or holds bytes after the last one.
void addChunks(const TapeMeasure& measure, const StreamScan& scan, TapeReport& report) {
    const bool refused = !report.refusal.empty();
    uint64_t end = kHeaderBytes;
    bool cut = false;
    for (const MeasuredChunk& chunk : measure.chunks) {
        ChunkEntry entry;
        entry.index = chunk.index;
        entry.offset = chunk.offset;
        entry.id = chunk.id;
        entry.length = chunk.length;
        const uint64_t payloadStart = chunk.offset + kChunkHeaderBytes;
        const uint64_t held = scan.size > payloadStart ? scan.size - payloadStart : 0;
        entry.available = uint32_t(std::min<uint64_t>(chunk.length, held));
        entry.kind = kindName(chunk.id, measure.exactEngine);
        entry.text = chunk.text;
        if (chunk.id == uef::kOriginChunk && report.origin.empty()) report.origin = chunk.text;
        if (chunk.id == uef::kShortTitleChunk && report.title.empty()) report.title = chunk.text;
        if (refused) {
            entry.verdict = Verdict::Refused;
        } else {
            entry.verdict = chunk.plays ? Verdict::Plays : Verdict::PassesOver;
            entry.startSample = chunk.startSample;
            entry.samples = chunk.samples;
            entry.bits = chunk.bits;
            entry.rate = chunk.rate;
            entry.sound = chunk.sound;
            entry.warnings = chunk.warnings;
            for (const std::string& warning : chunk.warnings)
                report.warnings.push_back("chunk " + std::to_string(chunk.index) + ": " + warning);
        }
        report.chunks.push_back(entry);
        end = payloadStart + chunk.length;
        if (entry.available < entry.length) {
            report.warnings.push_back("the file ends inside chunk " + std::to_string(chunk.index) + " (it declares " +
                                      std::to_string(entry.length) + " bytes and holds " +
                                      std::to_string(entry.available) + "); the sound ends there");
            cut = true;
            break;
        }
    }
    if (scan.damage.empty() && !cut && end < scan.size)
        report.warnings.push_back(std::to_string(scan.size - end) +
                                  " stray bytes after the last chunk are not a chunk; they are passed over");
}

}  // namespace

std::string versionText(uint8_t major, uint8_t minor) { return std::to_string(major) + "." + std::to_string(minor); }

const char* editionText(Edition edition) { return edition == Edition::Design ? "design" : "archive"; }

const char* verdictText(Verdict verdict) {
    switch (verdict) {
    case Verdict::Plays: return "plays";
    case Verdict::PassesOver: return "passes over";
    case Verdict::Refused: return "refused";
    }
    return "";
}

TapeReport examineTape(const std::string& path, Edition edition) {
    TapeReport report;
    report.path = path;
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
    if (scan.headerBytes < kHeaderBytes && !scan.damage.empty()) {
        report.failure = "the compressed data is damaged (" + scan.damage + ")";
        return report;
    }
    // A zip archive (of tapes, as archives hand them out) is named as one.
    if (!scan.compressed && scan.headerBytes >= 4 && std::memcmp(scan.header, "PK\3\4", 4) == 0) {
        report.failure = "is a zip archive, not a UEF tape image";
        return report;
    }
    if (scan.headerBytes < kHeaderBytes || std::memcmp(scan.header, uef::kMagic, uef::kMagicBytes) != 0) {
        report.failure = info.st_size == 0 ? "is empty, not a UEF tape image" : "not a UEF tape image (wrong header)";
        return report;
    }
    report.minor = scan.header[10];
    report.major = scan.header[11];

    // The pass cannot open a file whose header no chunk follows: such a file holds no chunks.
    TapeMeasure measure;
    if (measureTape(path.c_str(), edition, measure)) measure = TapeMeasure();
    else report.times = tapeTimes(measure);
    report.edition = edition;
    report.refusal = measure.refusal;
    // A version refusal in the words the player has always used, which scripts may look for.
    if (report.major > kHighestMajor || report.minor > highestMinor(edition))
        report.refusal = "UEF version " + versionText(report.major, report.minor) + " is not supported (" +
                         (edition == Edition::Design
                              ? "the highest the player accepts is " + versionText(kHighestMajor, highestMinor(edition))
                              : "the player reads major version " + std::to_string(kHighestMajor) + " only") +
                         ")";
    report.exactEngine = measure.exactEngine;
    report.paritySwapped = measure.parityswapped;
    report.parityReason = measure.parityReason;
    report.totalSamples = report.refusal.empty() ? measure.totalSamples : 0;
    if (report.refusal.empty()) report.warnings = measure.warnings;
    addChunks(measure, scan, report);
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
