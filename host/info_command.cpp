#include "host/info_command.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "deck/text.h"
#include "signal/audio_format.h"

namespace {

constexpr unsigned kDefaultWidth = 80;
constexpr unsigned kFoldIndent = 4;  // a folded line's continuation starts this far in

// Columns a piece of UTF-8 text takes: one for each character (a byte that starts one).
size_t columns(const std::string& text, size_t from = 0, size_t to = std::string::npos) {
    size_t count = 0;
    for (size_t i = from; i < std::min(to, text.size()); ++i) count += (uint8_t(text[i]) & 0xC0) != 0x80;
    return count;
}

// The byte where the text after from has taken width columns (or its end).
size_t byteAtColumn(const std::string& text, size_t from, size_t width) {
    size_t count = 0;
    for (size_t i = from; i < text.size(); ++i) {
        if ((uint8_t(text[i]) & 0xC0) != 0x80 && count++ == width) return i;
    }
    return text.size();
}

// A stream whose lines reach out fitted into width columns: while cutting, a line is cut at
// the width (the rows of a table stay one row each); else it folds at spaces, its continuation
// indented. Writing to out fails the stream's write, so that out's error is the stream's.
class FittedLines {
public:
    FittedLines(std::FILE* out, unsigned width) : out_(out), width_(width) {
        cookie_io_functions_t functions{};
        functions.write = [](void* self, const char* data, size_t size) {
            return static_cast<FittedLines*>(self)->write(data, size);
        };
        stream_ = fopencookie(this, "w", functions);
    }
    FittedLines(const FittedLines&) = delete;
    FittedLines& operator=(const FittedLines&) = delete;
    ~FittedLines() {
        if (stream_ == nullptr) return;
        std::fclose(stream_);
        if (!line_.empty()) put(line_);
    }
    std::FILE* stream() { return stream_ != nullptr ? stream_ : out_; }
    void cutting(bool cut) {
        std::fflush(stream());
        cut_ = cut;
    }

private:
    ssize_t write(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != '\n') {
                line_ += data[i];
                continue;
            }
            put(line_);
            line_.clear();
            if (std::ferror(out_)) return -1;
        }
        return ssize_t(size);
    }
    void put(const std::string& line) {
        if (cut_ || width_ <= kFoldIndent * 2) {
            const size_t end = byteAtColumn(line, 0, width_);
            std::fprintf(out_, "%.*s\n", int(end), line.c_str());
            return;
        }
        size_t from = 0;
        bool first = true;
        for (;;) {
            const size_t room = width_ - (first ? 0 : kFoldIndent);
            const std::string indent(first ? 0 : kFoldIndent, ' ');
            if (columns(line, from) <= room) {
                std::fprintf(out_, "%s%s\n", indent.c_str(), line.c_str() + from);
                return;
            }
            const size_t limit = byteAtColumn(line, from, room);
            // At the last space that leaves text on this line, else where the room ends.
            size_t end = line.rfind(' ', limit);
            const size_t text = line.find_first_not_of(' ', from);
            if (end == std::string::npos || end <= text || end < from) end = limit;
            size_t shown = end;
            while (shown > from && line[shown - 1] == ' ') --shown;
            std::fprintf(out_, "%s%.*s\n", indent.c_str(), int(shown - from), line.c_str() + from);
            from = line.find_first_not_of(' ', end);
            if (from == std::string::npos) return;
            first = false;
        }
    }

    std::FILE* out_;
    unsigned width_;
    std::FILE* stream_ = nullptr;
    std::string line_;  // written, not yet ended
    bool cut_ = false;
};

std::string counted(uint64_t count, const char* what) {
    if (count == 0) return std::string("no ") + what + "s";
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

void printChunks(std::FILE* out, const TapeReport& report) {
    std::fprintf(out, "chunks:\n%5s %9s  %-6s  %-29s %9s %10s %10s  %-11s  %s\n", "chunk", "offset", "id", "kind",
                 "bytes", "start", "seconds", "verdict", "sound");
    forEachChunk(report, [out](const ChunkEntry& chunk) {
        char start[32] = "", time[24] = "";
        if (chunk.verdict == Verdict::Plays && chunk.samples > 0) {
            std::snprintf(start, sizeof start, "%s", clockText(chunk.startSample).c_str());
            std::snprintf(time, sizeof time, "%.3f", seconds(chunk.samples));
        }
        const std::string what = !chunk.sound.empty() ? chunk.sound : !chunk.text.empty() ? "\"" + chunk.text + "\"" : "";
        std::fprintf(out, "%5u %9" PRIu64 "  0x%04x  %-29s %9u %10s %10s  %-11s  %s\n", chunk.index, chunk.offset,
                     unsigned(chunk.id), chunk.kind.c_str(), unsigned(chunk.length), start, time,
                     verdictText(chunk.verdict), what.c_str());
    });
}

// A CSW recording's facts, as "CSW 2.1, Z-RLE, 44100 Hz, 12345 pulses".
std::string recordingSummary(const TapeReport& report) {
    const csw::Header& h = report.csw;
    return "CSW " + versionText(report.major, report.minor) + ", " +
           (h.compression == csw::kZrle ? "Z-RLE" : "run-length") + ", " + std::to_string(h.rate) + " Hz, " +
           counted(report.cswPulses, "pulse");
}

std::string extensionText(const TapeReport& report) {
    return tapeText(report.csw.extension.data(), report.csw.extension.size());
}

// The lines after the header line of a recording: encoder, flags, header extension, pulse time.
void printRecording(std::FILE* out, const TapeReport& report) {
    const csw::Header& h = report.csw;
    std::fprintf(out, "encoder: %s\n", h.encoder.empty() ? "(none named)" : h.encoder.c_str());
    std::fprintf(out, "flags: 0x%02x (first pulse %s)\n", unsigned(h.flags), h.firstHigh() ? "high" : "low");
    if (h.hasPulseCount) std::fprintf(out, "pulses declared: %u\n", unsigned(h.pulseCount));
    if (!h.extension.empty())
        std::fprintf(out, "header extension: %zu bytes \"%s\"\n", h.extension.size(), extensionText(report).c_str());
    std::fprintf(out, "recorded length: %.6f s (%" PRIu64 " samples at %u Hz)\n",
                 double(report.cswPulseSamples) / h.rate, report.cswPulseSamples, unsigned(h.rate));
}

}  // namespace

void printTapeTable(std::FILE* out, const std::string& path, const TapeReport& report, const TableParts& parts,
                    const InfoLayout& layout) {
    std::unique_ptr<FittedLines> fitted;
    if (layout.width > 0) {
        fitted.reset(new FittedLines(out, layout.width));
        out = fitted->stream();
    }
    const uint64_t warnings = report.warnings.size() + report.warningsNotKept;
    std::string plays = "refused";
    if (report.refusal.empty())
        plays = "plays " + clockText(report.totalSamples) + " (" + std::to_string(report.totalSamples) + " samples)";
    if (report.recording)
        std::fprintf(out, "%s: %s, %s edition, %s, %s\n", path.c_str(), recordingSummary(report).c_str(),
                     editionText(report.edition), plays.c_str(), counted(warnings, "warning").c_str());
    else
        std::fprintf(out, "%s: UEF %s, %s, %s edition%s, %s, %s\n", path.c_str(),
                     versionText(report.major, report.minor).c_str(),
                     report.compressed ? "gzip-compressed" : "not compressed", editionText(report.edition),
                     report.exactEngine ? " (UEF 0.10 engine)" : "", plays.c_str(), counted(warnings, "warning").c_str());
    if (!report.refusal.empty()) std::fprintf(out, "the player will not play it: %s\n", report.refusal.c_str());
    if (report.recording) printRecording(out, report);
    if (parts.metadata) {
        if (fitted) fitted->cutting(true);
        parts.metadata(out);
        if (fitted) fitted->cutting(false);
    }
    if (parts.files) parts.files(out);
    if (layout.chunks) {
        if (fitted) fitted->cutting(true);
        printChunks(out, report);
        if (fitted) fitted->cutting(false);
    }
    if (parts.aids) parts.aids(out);
    for (const std::string& warning : report.warnings) std::fprintf(out, "warning: %s\n", warning.c_str());
    if (report.warningsNotKept > 0)
        std::fprintf(out, "warning: and %" PRIu64 " more warnings\n", report.warningsNotKept);
}

unsigned terminalWidth(int fd) {
    if (!isatty(fd)) return 0;
    struct winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* given = std::getenv("COLUMNS");
    if (given != nullptr && *given != '\0' && std::strspn(given, "0123456789") == std::strlen(given) &&
        std::strlen(given) <= 4 && std::atoi(given) > 0)
        return unsigned(std::atoi(given));
    return kDefaultWidth;
}

namespace {

std::string jsonList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (size_t i = 0; i < items.size(); ++i) list += (i == 0 ? "" : ", ") + jsonString(items[i]);
    return list + "]";
}

}  // namespace

void printTapeJson(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more) {
    const bool playable = report.refusal.empty();
    std::fprintf(out, "{\n  \"file\": %s,\n  \"version\": \"%s\",\n  \"major\": %u,\n  \"minor\": %u,\n",
                 jsonString(path).c_str(), versionText(report.major, report.minor).c_str(), unsigned(report.major),
                 unsigned(report.minor));
    std::fprintf(out, "  \"compressed\": %s,\n  \"edition\": \"%s\",\n  \"exact_engine\": %s,\n",
                 report.compressed ? "true" : "false", editionText(report.edition),
                 report.exactEngine ? "true" : "false");
    std::fprintf(out, "  \"parity_swapped\": %s,\n  \"parity_reason\": %s,\n", report.paritySwapped ? "true" : "false",
                 report.paritySwapped ? jsonString(report.parityReason).c_str() : "null");
    std::fprintf(out, "  \"playable\": %s,\n  \"refusal\": %s,\n", playable ? "true" : "false",
                 playable ? "null" : jsonString(report.refusal).c_str());
    if (report.recording) {
        const csw::Header& h = report.csw;
        std::fprintf(out,
                     "  \"recording\": {\"format\": \"CSW\", \"rate\": %u, \"compression\": \"%s\", \"flags\": %u, "
                     "\"first_pulse_high\": %s, \"pulses\": %" PRIu64 ", \"pulses_declared\": %s, \"recorded_samples\": %" PRIu64
                     ", \"recorded_seconds\": %.6f, \"encoder\": %s, \"extension_bytes\": %zu, \"extension_text\": %s},\n",
                     unsigned(h.rate), h.compression == csw::kZrle ? "Z-RLE" : "RLE", unsigned(h.flags),
                     h.firstHigh() ? "true" : "false", report.cswPulses,
                     h.hasPulseCount ? std::to_string(h.pulseCount).c_str() : "null", report.cswPulseSamples,
                     double(report.cswPulseSamples) / h.rate, jsonString(h.encoder).c_str(), h.extension.size(),
                     jsonString(extensionText(report)).c_str());
    }
    std::fprintf(out, "  \"chunks\": [");
    bool first = true;
    forEachChunk(report, [out, &first](const ChunkEntry& c) {
        const bool i = !first;
        first = false;
        // "bits" and "rate": bit periods and their rate where the design's interpreter plays the
        // chunk, null elsewhere (the exact engine plays cycles; its sound says what).
        const std::string bits = c.rate > 0 ? std::to_string(c.bits) : "null";
        const std::string rate = c.rate > 0 ? std::to_string(c.rate) : "null";
        std::fprintf(out,
                     "%s\n    {\"index\": %u, \"offset\": %" PRIu64 ", \"id\": %u, \"id_hex\": \"0x%04x\", \"kind\": %s, "
                     "\"length\": %u, \"verdict\": %s, \"bits\": %s, \"rate\": %s, \"start_sample\": %" PRIu64
                     ", \"samples\": %" PRIu64 ", \"seconds\": %.6f, \"sound\": %s, \"text\": %s, \"warnings\": %s}",
                     i ? "," : "", c.index, c.offset, unsigned(c.id), unsigned(c.id), jsonString(c.kind).c_str(),
                     unsigned(c.length), jsonString(verdictText(c.verdict)).c_str(), bits.c_str(), rate.c_str(),
                     c.startSample, c.samples,
                     seconds(c.samples), jsonString(c.sound).c_str(), jsonString(c.text).c_str(),
                     jsonList(c.warnings).c_str());
    });
    std::fprintf(out, "%s],\n", first ? "" : "\n  ");
    std::fprintf(out, "  \"total_samples\": %" PRIu64 ",\n  \"total_seconds\": %.6f,\n  \"warnings\": %s",
                 playable ? report.totalSamples : 0, playable ? seconds(report.totalSamples) : 0.0,
                 jsonList(report.warnings).c_str());
    std::fprintf(out, ",\n  \"warnings_not_listed\": %" PRIu64, report.warningsNotKept);
    if (more) more(out);
    std::fprintf(out, "\n}\n");
}
