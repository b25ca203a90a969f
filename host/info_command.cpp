#include "host/info_command.h"

#include <cinttypes>

#include "signal/audio_format.h"

double seconds(uint64_t samples) { return double(samples) / kSampleRate; }

namespace {

// The length of the UTF-8 sequence at s (at most left bytes), with its code point; 0 when the
// bytes there are no well-formed sequence (stray continuation, overlong, surrogate, too high).
size_t utf8Sequence(const unsigned char* s, size_t left, uint32_t& codePoint) {
    const unsigned char lead = s[0];
    if (lead < 0x80) return codePoint = lead, 1;
    const size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || length > left) return 0;
    uint32_t point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        point = point << 6 | (s[i] & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    codePoint = point;
    return length;
}

void appendUtf8(std::string& out, uint32_t point) {
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | point >> 6);
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | point >> 12);
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | point >> 18);
        out += char(0x80 | (point >> 12 & 0x3F));
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

// Calls each(codePoint) for the text: UTF-8 sequences decoded, other bytes as Latin-1.
template <typename Each>
void forEachCodePoint(const unsigned char* s, size_t size, Each each) {
    for (size_t i = 0; i < size;) {
        uint32_t point = 0;
        size_t length = utf8Sequence(s + i, size - i, point);
        if (length == 0) point = s[i], length = 1;
        each(point);
        i += length;
    }
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    forEachCodePoint(reinterpret_cast<const unsigned char*>(text.data()), text.size(), [&out](uint32_t c) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        } else {
            appendUtf8(out, c);
        }
    });
    return out + "\"";
}

std::string tapeText(const uint8_t* bytes, size_t size) {
    std::string out;
    forEachCodePoint(bytes, size, [&out](uint32_t c) {
        const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
        appendUtf8(out, control ? ' ' : c);
    });
    return out;
}

std::string clockText(uint64_t samples) {
    const uint64_t ms = (samples * 1000 + uint64_t(kSampleRate) / 2) / uint64_t(kSampleRate);  // rounded
    char text[32];
    if (ms >= 3600000)
        std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u.%03u", ms / 3600000, unsigned(ms / 60000 % 60),
                      unsigned(ms / 1000 % 60), unsigned(ms % 1000));
    else
        std::snprintf(text, sizeof text, "%u:%02u.%03u", unsigned(ms / 60000), unsigned(ms / 1000 % 60),
                      unsigned(ms % 1000));
    return text;
}

void printTapeTable(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more) {
    std::fprintf(out, "%s: UEF tape image, version %s, %s (%s edition%s)\n", path.c_str(),
                 versionText(report.major, report.minor).c_str(),
                 report.compressed ? "gzip-compressed" : "not compressed", editionText(report.edition),
                 report.exactEngine ? ", UEF 0.10 engine" : "");
    std::fprintf(out, "%5s %9s  %-6s  %-29s %9s %10s %10s  %-11s  %s\n", "chunk", "offset", "id", "kind", "bytes",
                 "start", "seconds", "verdict", "sound");
    for (const ChunkEntry& chunk : report.chunks) {
        char start[32] = "", time[24] = "";
        if (chunk.verdict == Verdict::Plays && chunk.samples > 0) {
            std::snprintf(start, sizeof start, "%s", clockText(chunk.startSample).c_str());
            std::snprintf(time, sizeof time, "%.3f", seconds(chunk.samples));
        }
        const std::string what = !chunk.sound.empty() ? chunk.sound : !chunk.text.empty() ? "\"" + chunk.text + "\"" : "";
        std::fprintf(out, "%5u %9" PRIu64 "  0x%04x  %-29s %9u %10s %10s  %-11s  %s\n", chunk.index, chunk.offset,
                     unsigned(chunk.id), chunk.kind.c_str(), unsigned(chunk.length), start, time,
                     verdictText(chunk.verdict), what.c_str());
    }
    if (!report.refusal.empty())
        std::fprintf(out, "the player will not play it: %s\n", report.refusal.c_str());
    else
        std::fprintf(out, "total playing time %s (%.3f s, %" PRIu64 " samples at 44100 Hz)\n",
                     clockText(report.totalSamples).c_str(), seconds(report.totalSamples), report.totalSamples);
    if (more) more(out);
    for (const std::string& warning : report.warnings) std::fprintf(out, "warning: %s\n", warning.c_str());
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
    std::fprintf(out, "  \"chunks\": [");
    for (size_t i = 0; i < report.chunks.size(); ++i) {
        const ChunkEntry& c = report.chunks[i];
        // "bits" and "rate": bit periods and their rate where the design's interpreter plays the
        // chunk, null elsewhere (the exact engine plays cycles; its sound says what).
        const std::string bits = c.rate > 0 ? std::to_string(c.bits) : "null";
        const std::string rate = c.rate > 0 ? std::to_string(c.rate) : "null";
        std::fprintf(out,
                     "%s\n    {\"index\": %u, \"offset\": %" PRIu64 ", \"id\": %u, \"id_hex\": \"0x%04x\", \"kind\": %s, "
                     "\"length\": %u, \"verdict\": %s, \"bits\": %s, \"rate\": %s, \"start_sample\": %" PRIu64
                     ", \"samples\": %" PRIu64 ", \"seconds\": %.6f, \"sound\": %s, \"text\": %s, \"warnings\": %s}",
                     i == 0 ? "" : ",", c.index, c.offset, unsigned(c.id), unsigned(c.id), jsonString(c.kind).c_str(),
                     unsigned(c.length), jsonString(verdictText(c.verdict)).c_str(), bits.c_str(), rate.c_str(),
                     c.startSample, c.samples,
                     seconds(c.samples), jsonString(c.sound).c_str(), jsonString(c.text).c_str(),
                     jsonList(c.warnings).c_str());
    }
    std::fprintf(out, "%s],\n", report.chunks.empty() ? "" : "\n  ");
    std::fprintf(out, "  \"total_samples\": %" PRIu64 ",\n  \"total_seconds\": %.6f,\n  \"warnings\": %s",
                 playable ? report.totalSamples : 0, playable ? seconds(report.totalSamples) : 0.0,
                 jsonList(report.warnings).c_str());
    if (more) more(out);
    std::fprintf(out, "\n}\n");
}
