/*
 * Builds the texts and row times that the information box shows for a tape. infoBoxContent
 * examines the tape as written and ends early, with a summary but no rows, when the tape fails, is
 * refused or has no times. Otherwise it settles on one source, the tape itself or the copy
 * rewritten by the loading aids, and takes both the total time and the catalogue from it, so that
 * the rows agree with what plays. InfoBox in edition_archive.cpp then sets seeks and hands the
 * content to the window.
 */
#include "plugin/archive_boxes.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "deck/aided_changes.h"
#include "deck/catalogue.h"
#include "deck/tape_report.h"
#include "deck/text.h"
#include "plugin/module_edition.h"
#include "plugin/module_record.h"
#include "signal/audio_format.h"

namespace {

// Multiplies before dividing, in 64 bits, to keep the milliseconds: at 44100 Hz sample 66150 gives
// 1500, where dividing first would give 1000.
int startMs(uint64_t sample) { return int(sample * 1000 / kSampleRate); }

// Formats into 512 bytes, so a longer text is cut to 511; the newline is added afterwards and
// survives the cut. Callers that need a bare row or heading take it off again with pop_back.
std::string line(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return std::string(text) + "\n";
}

// Lists the bad blocks in hexadecimal: blocks 3 and 18 give "bad: 03 12". The column is 12 wide,
// so from three bad blocks on (13 characters) the rest of the row moves right.
std::string crcText(const CatalogueFile& file) {
    if (file.badBlocks.empty()) return "good";
    std::string text = "bad:";
    char number[8];
    for (unsigned n : file.badBlocks) {
        std::snprintf(number, sizeof number, " %02X", n);
        text += number;
    }
    return cutText(text, 40);
}

}  // namespace

InfoBoxContent infoBoxContent(const std::string& path, const std::string& shownPath, const LoadingAids& aids,
                              const AidedTape* playedCopy) {
    InfoBoxContent content;
    const std::string shown = cutText(shownPath, kMostPathPoints);
    content.caption = cutText(std::string("Cassabel: ") + namePart(shownPath.c_str()), 120);
    content.summary = std::string(moduleDescription) + "\n";
    content.heading = line("%4s  %-10s  %-8s  %-8s  %7s  %6s  %-12s  %11s  %10s", "file", "name", "load", "exec",
                           "length", "blocks", "CRCs", "starts at", "plays");
    // The widths above must match those of the row format below, or the columns no longer line up.
    content.heading.pop_back();
    const TapeReport report = examineTape(path, kModuleEdition, aids.parity);
    if (!report.failure.empty()) {
        content.summary += shown + ": " + report.failure + "\n";
        return content;
    }
    if (report.recording)
        content.summary += shown + line(": CSW recording, version %s, %s, %u Hz, %llu pulses (%s edition)",
                                        versionText(report.major, report.minor).c_str(),
                                        report.compressed ? "Z-RLE" : "run-length", unsigned(report.csw.rate),
                                        static_cast<unsigned long long>(report.cswPulses), editionText(report.edition));
    else
        content.summary += shown + line(": UEF tape image, version %s, %s (%s edition%s)",
                                        versionText(report.major, report.minor).c_str(),
                                        report.compressed ? "gzip-compressed" : "not compressed",
                                        editionText(report.edition), report.exactEngine ? ", UEF 0.10 engine" : "");
    if (!report.refusal.empty()) {
        content.summary += "the player will not play it: " + report.refusal + "\n";
        return content;
    }
    // The steps below dereference report.times, so a tape without them gets its total only.
    if (!report.times) {
        content.summary += line("total playing time %s (%.3f s)", clockText(report.totalSamples).c_str(),
                                seconds(report.totalSamples));
        return content;
    }

    // One timeline, as info tells it with the same options: with the aids, everything is the
    // tape as it then plays (the play's own copy, or one made here), and one line says what the
    // aids change against the tape as written. The catalogue keeps the tape's own chunk numbers.
    AidedTape copy;
    // Null means the tape as written. When it points to copy, copy must outlive the last use of
    // aided, because the changes and the catalogue are read from its file.
    const AidedTape* aided = playedCopy;
    std::string error;
    // A recording plays as it was recorded: the aids rewrite UEF chunks.
    if (aided == nullptr && aids.rewritesTape() && !report.recording) {
        // make returns true on failure: aided then stays null, the box describes the tape as
        // written, and the error follows the total.
        if (copy.make(path, *report.times, aids, true, error)) error = cutText(error, kMostTextPoints) + "\n";
        else aided = &copy;
    }
    const uint64_t total = aided != nullptr ? aided->times().totalSamples : report.totalSamples;
    content.summary += line("total playing time %s (%.3f s)%s", clockText(total).c_str(), seconds(total),
                            aided != nullptr ? " with the loading aids" : "");
    content.summary += error;
    const std::string given = aids.summary();
    // Left out when the aids should rewrite the tape but there is no copy, as for a recording.
    // Aids that rewrite nothing are still named, with no changes.
    if (!given.empty() && (aided != nullptr || !aids.rewritesTape())) {
        const AidedChanges changes = aided != nullptr
                                         ? aidedChanges(path, aided->path(), aided->numbering(), true)
                                         : AidedChanges();
        content.summary += aidsLine(given, changes, report.times->totalSamples, total) + (changes.count == 0 ? "\n" : ":\n");
        for (const AidedChunk& chunk : changes.listed) content.summary += "  " + aidedChunkLine(chunk, aids.parity) + "\n";
        // count may exceed the chunks listed: 25 changes with 20 listed end in "and 5 more
        // chunks".
        if (changes.count > changes.listed.size())
            content.summary += "  and " + std::to_string(changes.count - changes.listed.size()) + " more chunks\n";
    }
    const Catalogue catalogue = aided != nullptr ? readCatalogue(aided->path(), kModuleEdition, aided->numbering())
                                                 : readCatalogue(path, kModuleEdition);
    if (catalogue.hasDefinedFormat || aids.parity != ParityRule::Auto)
        content.summary += "parity of 0x0104 blocks: " + parityText(aids.parity, *report.times) + "\n";
    for (const MetadataEntry& entry : catalogue.metadata)
        content.summary += entry.kind + ": " + cutText(entry.text, kMostTextPoints) + "\n";
    for (const std::string& warning : report.warnings)
        content.summary += "warning: " + cutText(warning, kMostTextPoints) + "\n";

    for (const CatalogueFile& file : catalogue.files) {
        std::string row = line("%4u  %-10s  %08X  %08X  %7" PRIu64 "  %6u  %-12s  %11s  %10.3f", file.number,
                               shownName(file.name).c_str(), file.load, file.exec, file.length, unsigned(file.blocks.size()),
                               crcText(file).c_str(), startText(file.startSample).c_str(),
                               seconds(file.endSample - file.startSample));
        // The newline goes first, so that the note on an incomplete file stays on the same row.
        row.pop_back();
        if (!file.complete) row += "  incomplete: " + file.incomplete;
        content.rows.push_back(row);
        // Each push to rows is paired with one here, since a row finds its time by index.
        content.rowStartMs.push_back(startMs(file.startSample));
    }
    if (catalogue.filesNotKept > 0) {
        content.rows.push_back(line("(and %" PRIu64 " more files from %s on, not listed)", catalogue.filesNotKept,
                                    startText(catalogue.notKeptFrom).c_str()));
        content.rows.back().pop_back();
        // Must not reach seek: SetOutputTime turns a negative time into 0, the tape's start.
        content.rowStartMs.push_back(-1);
    }
    if (catalogue.files.empty()) {
        content.rows.push_back("(no cassette files)");
        content.rowStartMs.push_back(-1);
    }
    return content;
}
