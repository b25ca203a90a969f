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

// The byte where the text after from has taken width columns (or its end).
size_t byteAtColumn(const std::string& text, size_t from, size_t width) {
    size_t count = 0;
    for (size_t i = from; i < text.size(); ++i) {
        // Stops at the first byte of the character that no longer fits, so a cut never splits a
        // character. With "naïve" and a width of 3, ï takes bytes 2 and 3 and the result is 4, the
        // byte of v.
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
        // The lambda captures nothing, so it converts to the plain function pointer the C library
        // wants; the object itself arrives as the cookie.
        functions.write = [](void* self, const char* data, size_t size) {
            return static_cast<FittedLines*>(self)->write(data, size);
        };
        stream_ = fopencookie(this, "w", functions);
    }
    // The stream holds this object's address as its cookie, so a copy would share a stream that
    // still writes into the first object.
    FittedLines(const FittedLines&) = delete;
    FittedLines& operator=(const FittedLines&) = delete;
    ~FittedLines() {
        if (stream_ == nullptr) return;
        // Closing sends what the stream still buffers through write(), so only after it does line_
        // hold the whole unended rest. That rest is then printed with a newline added. out_ stays
        // open for the caller.
        std::fclose(stream_);
        if (!line_.empty()) put(line_);
    }
    // If the stream could not be made, callers print straight to out_, with lines left as they
    // are.
    std::FILE* stream() { return stream_ != nullptr ? stream_ : out_; }
    void cutting(bool cut) {
        // Text still in the stream's buffer has to pass through write() under the old mode;
        // without the flush, earlier lines would be cut or folded by the new one.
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
            if (textColumns(line, from) <= room) {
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

// A stream that puts what is written into one line on out: every newline is left out with the
// indentation after it (JSON text holds newlines only between its values, never inside a
// string), and the line ends when the stream is closed.
class OneLine {
public:
    explicit OneLine(std::FILE* out) : out_(out) {
        cookie_io_functions_t functions{};
        functions.write = [](void* self, const char* data, size_t size) {
            return static_cast<OneLine*>(self)->write(data, size);
        };
        stream_ = fopencookie(this, "w", functions);
    }
    OneLine(const OneLine&) = delete;
    OneLine& operator=(const OneLine&) = delete;
    ~OneLine() {
        if (stream_ == nullptr) return;
        std::fclose(stream_);
        std::fputc('\n', out_);
    }
    std::FILE* stream() { return stream_ != nullptr ? stream_ : out_; }

private:
    ssize_t write(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                indent_ = true;
            } else if (!(indent_ && data[i] == ' ')) {
                indent_ = false;
                std::fputc(data[i], out_);
            }
        }
        return std::ferror(out_) ? -1 : ssize_t(size);
    }

    std::FILE* out_;
    std::FILE* stream_ = nullptr;
    bool indent_ = false;  // after a newline: spaces are its indentation
};

// Gives "no warnings", "1 warning" or "2 warnings"; what must be a noun whose plural just adds an
// s.
std::string counted(uint64_t count, const char* what) {
    if (count == 0) return std::string("no ") + what + "s";
    return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// The kind of a chunk in a word or two, for the table's narrow column (the JSON holds the
// kind in full).
const char* shortKind(uint16_t id, bool exactEngine) {
    switch (id) {
    case 0x0000: return "origin";
    case 0x0001: return "manual";
    case 0x0003: return "inlay";
    case 0x0005: return "machine";
    case 0x0008: return "ROM hint";
    case 0x0009: return "title";
    case 0x0100: return "data";
    case 0x0101: return "mux data";
    case 0x0102: return "bits";
    case 0x0104: return "defined";
    case 0x0110: return "carrier";
    case 0x0111: return "carrier+";
    case 0x0112: return "gap";
    case 0x0113: return exactEngine ? "frequency" : "rate";
    case 0x0114: return "security";
    case 0x0115: return "phase";
    case 0x0116: return "float gap";
    case 0x0117: return "encoding";
    case 0x0120: return "marker";
    case 0x0130: return "tape set";
    case 0x0131: return "side";
    default: break;
    }
    switch (id >> 8) {
    case 0x00: return "info?";
    case 0x01: return "tape?";
    case 0x02: return "disc";
    case 0x03: return "ROM";
    case 0x04: return "state";
    case 0xFF: return "emulator";
    default: return "unknown";
    }
}

// The chunk table. The columns a reader looks for come first, so that they fit the width (80
// columns when it is not known): where the chunk starts, what it plays (the engine's words,
// ending with how long) or else its verdict (passed over, refused), and its kind; then, for the
// whole row a pipe gets, its identifier, offset in the decompressed stream and length. What it
// plays takes the room the others leave; a longer text pushes the rest of its row on.
void printChunks(std::FILE* out, const TapeReport& report, const TableParts& parts, unsigned width) {
    constexpr int kKind = 9, kGaps = 6, kLeastSound = 24;
    const int index = std::max<int>(5, int(std::to_string(report.chunkCount > 0 ? report.chunkCount - 1 : 0).size()));
    const int start = std::max<int>(5, int(clockText(parts.aidedSamples.value_or(report.totalSamples)).size()));
    const int room = int(width > 0 ? width : kDefaultWidth);
    const int sound = std::max(kLeastSound, room - index - start - kKind - kGaps);
    std::fprintf(out, "chunks:\n%*s  %*s  %-*s  %-*s  %-6s  %9s  %9s\n", index, "chunk", start, "start", sound,
                 "plays", kKind, "kind", "id", "offset", "bytes");
    const auto row = [&](const ChunkEntry& chunk) {
        const bool plays = chunk.verdict == Verdict::Plays;
        const std::string at = plays && chunk.samples > 0 ? startText(chunk.startSample) : "";
        std::string what = plays && !chunk.sound.empty() ? chunk.sound : verdictText(chunk.verdict);
        if (!chunk.text.empty()) what += (plays && !chunk.sound.empty() ? ", \"" : ": \"") + chunk.text + "\"";
        // Padded by columns, not bytes: a text may hold characters of several bytes.
        const std::string padding(size_t(std::max<int>(0, sound - int(textColumns(what)))), ' ');
        std::fprintf(out, "%*u  %*s  %s%s  %-*s  0x%04x  %9" PRIu64 "  %9u\n", index, chunk.index, start, at.c_str(),
                     what.c_str(), padding.c_str(), kKind, shortKind(chunk.id, report.exactEngine), unsigned(chunk.id),
                     chunk.offset, unsigned(chunk.length));
    };
    if (parts.chunks)
        parts.chunks(report, row);
    else
        forEachChunk(report, row);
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
    const uint64_t total = parts.aidedSamples.value_or(report.totalSamples);
    if (report.refusal.empty())
        plays = "plays " + clockText(total) + " (" + std::to_string(total) + " samples)" +
                (parts.aidedSamples ? " with the loading aids" : "");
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
        printChunks(out, report, parts, layout.width);
        if (fitted) fitted->cutting(false);
    }
    if (parts.aids) parts.aids(out);
    for (const std::string& warning : report.warnings) std::fprintf(out, "warning: %s\n", warning.c_str());
    if (report.warningsNotKept > 0)
        std::fprintf(out, "warning: and %" PRIu64 " more warnings\n", report.warningsNotKept);
}

// Returns 0 when fd is no terminal, which printTapeTable takes as leaving lines unfitted.
// Otherwise it tries the terminal's own size, then COLUMNS, then the default.
unsigned terminalWidth(int fd) {
    if (!isatty(fd)) return 0;
    struct winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* given = std::getenv("COLUMNS");
    // Accepts digits only, at most four, so atoi cannot overflow; "0" or "80x" falls through to
    // the default.
    if (given != nullptr && *given != '\0' && std::strspn(given, "0123456789") == std::strlen(given) &&
        std::strlen(given) <= 4 && std::atoi(given) > 0)
        return unsigned(std::atoi(given));
    return kDefaultWidth;
}

namespace {

// An empty list gives "[]"; jsonString supplies the quotes around each item.
std::string jsonList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (size_t i = 0; i < items.size(); ++i) list += (i == 0 ? "" : ", ") + jsonString(items[i]);
    return list + "]";
}

}  // namespace

void printTapeJson(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more,
                   const JsonLayout& layout) {
    std::unique_ptr<OneLine> line;
    if (layout.oneLine) {
        line.reset(new OneLine(out));
        out = line->stream();
    }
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
        std::fprintf(out, "  \"recording\": %s,\n", recordingJson(report).c_str());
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
