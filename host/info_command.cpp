#include "host/info_command.h"

#include <cinttypes>

#include "deck/text.h"
#include "signal/audio_format.h"

void printTapeTable(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more) {
    std::fprintf(out, "%s: UEF tape image, version %s, %s (%s edition%s)\n", path.c_str(),
                 versionText(report.major, report.minor).c_str(),
                 report.compressed ? "gzip-compressed" : "not compressed", editionText(report.edition),
                 report.exactEngine ? ", UEF 0.10 engine" : "");
    std::fprintf(out, "%5s %9s  %-6s  %-29s %9s %10s %10s  %-11s  %s\n", "chunk", "offset", "id", "kind", "bytes",
                 "start", "seconds", "verdict", "sound");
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
    if (!report.refusal.empty())
        std::fprintf(out, "the player will not play it: %s\n", report.refusal.c_str());
    else
        std::fprintf(out, "total playing time %s (%.3f s, %" PRIu64 " samples at 44100 Hz)\n",
                     clockText(report.totalSamples).c_str(), seconds(report.totalSamples), report.totalSamples);
    if (more) more(out);
    for (const std::string& warning : report.warnings) std::fprintf(out, "warning: %s\n", warning.c_str());
    if (report.warningsNotKept > 0)
        std::fprintf(out, "warning: and %" PRIu64 " more warnings\n", report.warningsNotKept);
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
