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
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "deck/text.h"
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

// False when the file cannot be opened, or the read was given up on stop.
bool readStream(const std::string& path, StreamScan& scan, unsigned bufferBytes, unsigned readBytes,
                const std::atomic<int32_t>* stop) {
    GzHandle file(gzopen(path.c_str(), "rb"));
    if (!file) return false;
    gzbuffer(file.get(), bufferBytes);
    static unsigned char buffer[1 << 16];
    for (unsigned reads = 0;; ++reads) {
        // A look at the flag every 64 KiB of the fast pass, as often in the careful one.
        if (reads % (65536 / readBytes) == 0 && stopRaised(stop)) return false;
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
bool scanStream(const std::string& path, StreamScan& scan, const std::atomic<int32_t>* stop) {
    if (!readStream(path, scan, 1 << 16, 1 << 16, stop)) return false;
    if (scan.damage.empty()) return true;
    StreamScan careful;
    if (!readStream(path, careful, UefFile::kReadBufferBytes, 1, stop)) return false;
    scan = careful;
    return true;
}

// The payload bytes of the chunk that a stream of size bytes holds.
uint32_t availableBytes(const MeasuredChunk& chunk, uint64_t size) {
    const uint64_t payloadStart = chunk.offset + kChunkHeaderBytes;
    const uint64_t held = size > payloadStart ? size - payloadStart : 0;
    return uint32_t(std::min<uint64_t>(chunk.length, held));
}

// The row of a chunk as the measuring pass found it, in a stream of size bytes.
ChunkEntry chunkEntry(const MeasuredChunk& chunk, uint64_t size, bool refused, bool exactEngine) {
    ChunkEntry entry;
    entry.index = chunk.index;
    entry.offset = chunk.offset;
    entry.id = chunk.id;
    entry.length = chunk.length;
    entry.available = availableBytes(chunk, size);
    entry.kind = kindName(chunk.id, exactEngine);
    entry.text = chunk.text;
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
    }
    return entry;
}

// Runs the measuring pass, with the words of texts, and hands on each chunk with the payload
// bytes that a stream of size bytes holds of it, up to the chunk inside which the file ends.
// True on failure, or on stop, as measureTape.
bool listChunks(const std::string& path, Edition edition, ParityRule parity, uint64_t size, const ChunkTexts& texts,
                TapeMeasure& measure, const std::function<void(const MeasuredChunk&, uint32_t)>& each,
                const std::atomic<int32_t>* stop) {
    bool cut = false;
    const ParityPlay played = parity == ParityRule::Keep   ? ParityPlay::AsWritten
                              : parity == ParityRule::Swap ? ParityPlay::Exchanged
                                                           : ParityPlay::Origin;
    return measureTape(
        path.c_str(), edition, measure,
        [&](const MeasuredChunk& chunk) {
            if (cut) return;
            const uint32_t available = availableBytes(chunk, size);
            cut = available < chunk.length;
            each(chunk, available);
        },
        played, texts, stop);
}

void addWarning(TapeReport& report, std::string warning) {
    if (report.warnings.size() < kReportWarnings) report.warnings.push_back(std::move(warning));
    else ++report.warningsNotKept;
}

// A CSW recording: the measuring pass reads its header and pulses.
void examineRecording(const std::string& path, Edition edition, TapeReport& report) {
    report.recording = true;
    report.edition = edition;
    TapeMeasure measure;
    if (measureTape(path.c_str(), edition, measure, [](const MeasuredChunk&) {}, ParityPlay::Origin, kNoTexts,
                    report.stop)) {
        report.failure = stopRaised(report.stop) ? kExaminationStopped : "cannot be read";
        return;
    }
    report.csw = measure.cswHeader;
    if (measure.cswHeader.rate == 0 || (measure.cswHeader.major != 1 && measure.cswHeader.major != 2)) {
        report.failure = measure.refusal;  // not a recording that can be read at all
        return;
    }
    report.refusal = measure.refusal;
    report.major = measure.cswHeader.major;
    report.minor = measure.cswHeader.minor;
    report.compressed = measure.cswHeader.compression == csw::kZrle;
    report.cswPulses = measure.cswPulses;
    report.cswPulseSamples = measure.cswPulseSamples;
    report.totalSamples = report.refusal.empty() ? measure.totalSamples : 0;
    for (std::string& warning : measure.warnings) addWarning(report, std::move(warning));
    report.times = TapeTimes{measure.totalSamples, false, ""};
}

}  // namespace

std::string recordingJson(const TapeReport& report) {
    const csw::Header& h = report.csw;
    char numbers[512];
    std::snprintf(numbers, sizeof numbers,
                  "{\"format\": \"CSW\", \"rate\": %u, \"compression\": \"%s\", \"flags\": %u, "
                  "\"first_pulse_high\": %s, \"pulses\": %" PRIu64 ", \"pulses_declared\": %s, "
                  "\"recorded_samples\": %" PRIu64 ", \"recorded_seconds\": %.6f, ",
                  unsigned(h.rate), h.compression == csw::kZrle ? "Z-RLE" : "RLE", unsigned(h.flags),
                  h.firstHigh() ? "true" : "false", report.cswPulses,
                  h.hasPulseCount ? std::to_string(h.pulseCount).c_str() : "null", report.cswPulseSamples,
                  double(report.cswPulseSamples) / h.rate);
    return numbers + ("\"encoder\": " + jsonString(h.encoder)) + ", \"extension_bytes\": " +
           std::to_string(h.extension.size()) +
           ", \"extension_text\": " + jsonString(tapeText(h.extension.data(), h.extension.size())) + "}";
}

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

TapeReport examineTape(const std::string& path, Edition edition, ParityRule parity, const std::atomic<int32_t>* stop) {
    TapeReport report;
    report.path = path;
    report.parity = parity;
    report.stop = stop;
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
    if (!scanStream(path, scan, stop)) {
        report.failure =
            stopRaised(stop) ? std::string(kExaminationStopped) : std::string("cannot be read: ") + std::strerror(errno);
        return report;
    }
    report.compressed = scan.compressed;
    if (scan.headerBytes < kHeaderBytes && !scan.damage.empty()) {
        report.failure = "the compressed data is damaged (" + scan.damage + ")";
        return report;
    }
    if (!scan.compressed && scan.headerBytes >= kHeaderBytes && std::memcmp(scan.header, csw::kMagic, kHeaderBytes) == 0 &&
        csw::isCswFile(path.c_str())) {
        examineRecording(path, edition, report);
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
    report.edition = edition;
    report.streamBytes = scan.size;
    TapeMeasure measure;
    uint64_t end = kHeaderBytes;
    bool cut = false, anyTapeChunk = false;
    std::vector<std::string> chunkWarnings;  // put after the tape's own
    uint64_t chunkWarningsNotKept = 0;
    // Only the words kept are made: the texts, and the warnings up to the most a report keeps.
    const ChunkTexts texts{false, kReportWarnings, true};
    const bool failed = listChunks(path, edition, parity, scan.size, texts, measure, [&](const MeasuredChunk& chunk, uint32_t available) {
        ++report.chunkCount;
        anyTapeChunk |= chunk.id >> 8 == 1;
        if (chunk.id == uef::kOriginChunk && report.origin.empty()) report.origin = chunk.text;
        if (chunk.id == uef::kShortTitleChunk && report.title.empty()) report.title = chunk.text;
        if (measure.refusal.empty()) {  // a refused tape's chunks play nothing
            for (const std::string& warning : chunk.warnings) {
                if (chunkWarnings.size() < kReportWarnings) chunkWarnings.push_back("chunk " + std::to_string(chunk.index) + ": " + warning);
                else ++chunkWarningsNotKept;
            }
            chunkWarningsNotKept += chunk.warningCount - chunk.warnings.size();
        }
        end = chunk.offset + kChunkHeaderBytes + chunk.length;
        if (available < chunk.length) {
            chunkWarnings.push_back("the file ends inside chunk " + std::to_string(chunk.index) + " (it declares " +
                                    std::to_string(chunk.length) + " bytes and holds " +
                                    std::to_string(available) + "); the sound ends there");
            cut = true;
        }
    }, stop);
    if (stopRaised(stop)) {
        report.failure = kExaminationStopped;
        return report;
    }
    if (failed) {
        measure = TapeMeasure();
        report.chunkCount = 0;
        chunkWarnings.clear();
        chunkWarningsNotKept = 0;
        anyTapeChunk = false;
    } else {
        report.times = TapeTimes{measure.totalSamples, measure.parityswapped, measure.parityReason};
    }
    report.refusal = measure.refusal;
    // A version refusal in the words the player has always used, which scripts may look for.
    if (report.major > kHighestMajor || report.minor > highestMinor(edition))
        report.refusal = "UEF version " + versionText(report.major, report.minor) + " is not supported (" +
                         (edition == Edition::Design
                              ? "the highest the player accepts is " + versionText(kHighestMajor, highestMinor(edition))
                              : "the player reads major version " + std::to_string(kHighestMajor) + " only") +
                         ")";
    report.exactEngine = measure.exactEngine;
    switch (parity) {
    case ParityRule::Auto:
        report.paritySwapped = measure.parityswapped;
        report.parityReason = measure.parityReason;
        break;
    case ParityRule::Keep: break;
    case ParityRule::Swap:  // only the UEF 0.10 engine plays 0x0104 chunks
        report.paritySwapped = measure.exactEngine;
        if (measure.exactEngine) report.parityReason = "the parity rule swap: E and O exchanged";
        break;
    }
    report.totalSamples = report.refusal.empty() ? measure.totalSamples : 0;
    if (report.refusal.empty()) {
        for (std::string& warning : measure.warnings) addWarning(report, std::move(warning));
        for (std::string& warning : chunkWarnings) addWarning(report, std::move(warning));
        report.warningsNotKept += chunkWarningsNotKept;
    } else {
        // A refused tape plays nothing: only where the file ends inside a chunk is said.
        for (std::string& warning : chunkWarnings)
            if (warning.rfind("the file ends", 0) == 0) addWarning(report, std::move(warning));
    }
    if (scan.damage.empty() && !cut && end < scan.size)
        addWarning(report, std::to_string(scan.size - end) +
                               " stray bytes after the last chunk are not a chunk; they are passed over");
    if (!scan.damage.empty())
        addWarning(report, "the compressed data is damaged after byte " + std::to_string(scan.size) + " (" +
                               scan.damage + "); the sound ends there");

    if (report.refusal.empty() && !anyTapeChunk)
        report.refusal = report.chunkCount == 0 ? "holds no chunks at all" : "holds no tape chunks";
    return report;
}

bool forEachChunk(const TapeReport& report, const std::function<void(const ChunkEntry&)>& each) {
    if (!report.failure.empty() || report.chunkCount == 0) return false;
    TapeMeasure measure;
    return listChunks(report.path, report.edition, report.parity, report.streamBytes, kAllTexts, measure,
                      [&](const MeasuredChunk& chunk, uint32_t) {
                          each(chunkEntry(chunk, report.streamBytes, !measure.refusal.empty(), measure.exactEngine));
                      },
                      report.stop);
}
