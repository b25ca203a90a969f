#include "host/info_command.h"

#include <cinttypes>

namespace {

constexpr double kSampleRate = 44100.0;

double seconds(uint64_t samples) { return double(samples) / kSampleRate; }

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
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
    std::fprintf(out, "%s: UEF tape image, version %s, %s\n", path.c_str(),
                 versionText(report.major, report.minor).c_str(),
                 report.compressed ? "gzip-compressed" : "not compressed");
    std::fprintf(out, "%5s %9s  %-6s  %-29s %9s %6s %10s  %s\n", "chunk", "offset", "id", "kind", "bytes", "rate",
                 "seconds", "verdict");
    for (const ChunkEntry& chunk : report.chunks) {
        char rate[16] = "", time[24] = "";
        if (chunk.verdict == Verdict::Plays) {
            std::snprintf(rate, sizeof rate, "%d", chunk.rate);
            std::snprintf(time, sizeof time, "%.3f", seconds(chunk.samples));
        }
        std::fprintf(out, "%5u %9" PRIu64 "  0x%04x  %-29s %9u %6s %10s  %s\n", chunk.index, chunk.offset,
                     unsigned(chunk.id), chunk.kind.c_str(), unsigned(chunk.length), rate, time,
                     verdictText(chunk.verdict));
    }
    if (!report.refusal.empty())
        std::fprintf(out, "the player will not play it: %s\n", report.refusal.c_str());
    else
        std::fprintf(out, "total playing time %s (%.3f s, %" PRIu64 " samples at 44100 Hz)\n",
                     clockText(report.totalSamples).c_str(), seconds(report.totalSamples), report.totalSamples);
    if (more) more(out);
    for (const std::string& warning : report.warnings) std::fprintf(out, "warning: %s\n", warning.c_str());
}

void printTapeJson(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more) {
    const bool playable = report.refusal.empty();
    std::fprintf(out, "{\n  \"file\": %s,\n  \"version\": \"%s\",\n  \"major\": %u,\n  \"minor\": %u,\n",
                 jsonString(path).c_str(), versionText(report.major, report.minor).c_str(), unsigned(report.major),
                 unsigned(report.minor));
    std::fprintf(out, "  \"compressed\": %s,\n  \"playable\": %s,\n  \"refusal\": %s,\n",
                 report.compressed ? "true" : "false", playable ? "true" : "false",
                 playable ? "null" : jsonString(report.refusal).c_str());
    std::fprintf(out, "  \"chunks\": [");
    for (size_t i = 0; i < report.chunks.size(); ++i) {
        const ChunkEntry& c = report.chunks[i];
        std::fprintf(out,
                     "%s\n    {\"index\": %u, \"offset\": %" PRIu64 ", \"id\": %u, \"id_hex\": \"0x%04x\", \"kind\": %s, \"length\": %u, "
                     "\"verdict\": %s, \"bits\": %" PRIu64 ", \"rate\": %d, \"samples\": %" PRIu64
                     ", \"seconds\": %.6f}",
                     i == 0 ? "" : ",", c.index, c.offset, unsigned(c.id), unsigned(c.id), jsonString(c.kind).c_str(),
                     unsigned(c.length), jsonString(verdictText(c.verdict)).c_str(), c.bits, c.rate, c.samples,
                     seconds(c.samples));
    }
    std::fprintf(out, "%s],\n", report.chunks.empty() ? "" : "\n  ");
    std::fprintf(out, "  \"total_samples\": %" PRIu64 ",\n  \"total_seconds\": %.6f,\n  \"warnings\": [",
                 playable ? report.totalSamples : 0, playable ? seconds(report.totalSamples) : 0.0);
    for (size_t i = 0; i < report.warnings.size(); ++i)
        std::fprintf(out, "%s%s", i == 0 ? "" : ", ", jsonString(report.warnings[i]).c_str());
    std::fprintf(out, "]");
    if (more) more(out);
    std::fprintf(out, "\n}\n");
}
