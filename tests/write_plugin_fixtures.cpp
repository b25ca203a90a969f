// Writes the tapes the Windows build of the plug-in plays under Wine, and the samples this
// build renders for them, so that the two builds can be compared sample for sample.
//   write_plugin_fixtures <folder>
// The folder receives each tape, its samples as <tape>.raw (16-bit little-endian) and
// manifest.txt naming the tapes in playing order; its subfolder archive/ the same for the
// archive edition with lengths.txt (each tape's name and the length `cassabel info` gives it,
// in milliseconds), archive/seek/ the same for the tapes the archive edition seeks in, and
// archive/boxes/ a tape of cassette files for its boxes (writeBoxesFixtures). The tapes are
// rendered one after another in one process, as one player plays them: the phase carries over
// from each tape to the next.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "deck/catalogue.h"
#include "deck/loading_aids.h"
#include "deck/tape_report.h"
#include "deck/text.h"
#include "plugin_tapes.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"
#include "signal/wave_shape.h"

namespace {

// Writes the tapes into folder and renders them in order as the edition plays them, from the
// state of a freshly loaded module.
bool writeFixtures(const std::filesystem::path& folder, const std::vector<PluginTape>& tapes, Edition edition) {
    tapeSignal.phase = kBitPeriod;
    tapeSignal.waveTable = tapeSignal.tableOne;
    std::filesystem::create_directories(folder);
    std::ofstream manifest(folder / "manifest.txt", std::ios::trunc);
    for (const PluginTape& tape : tapes) {
        const std::string path = (folder / tape.name).string();
        tape.gzip ? tape.tape.writeGzip(path) : tape.tape.writePlain(path);
        if (openTape(path.c_str(), edition)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return false;
        }
        std::vector<uint8_t> bytes;
        int16_t block[kBlockSamples];
        while (int n = render(block, kBlockSamples))
            for (int i = 0; i < n; ++i) {
                bytes.push_back(uint8_t(block[i]));
                bytes.push_back(uint8_t(uint16_t(block[i]) >> 8));
            }
        closeTape();
        TapeBuilder::writeFile(path + ".raw", bytes);
        manifest << tape.name << '\n';
    }
    return manifest.good();
}

// The length info gives each tape of the folder: floor(samples * 1000 / 44100).
bool writeLengths(const std::filesystem::path& folder, const std::vector<PluginTape>& tapes) {
    std::ofstream lengths(folder / "lengths.txt", std::ios::trunc);
    for (const PluginTape& tape : tapes) {
        const TapeReport report = examineTape((folder / tape.name).string(), Edition::Archive);
        if (!report.failure.empty() || !report.refusal.empty()) return false;
        lengths << tape.name << ' ' << report.totalSamples * 1000 / kSampleRate << '\n';
    }
    return lengths.good();
}

// Samples of the tape at path as the archive edition plays it from a freshly loaded module.
std::vector<uint8_t> renderFresh(const std::string& path) {
    tapeSignal.phase = kBitPeriod;
    tapeSignal.waveTable = tapeSignal.tableOne;
    std::vector<uint8_t> bytes;
    if (openTape(path.c_str(), Edition::Archive)) return bytes;
    int16_t block[kBlockSamples];
    while (int n = render(block, kBlockSamples))
        for (int i = 0; i < n; ++i) {
            bytes.push_back(uint8_t(block[i]));
            bytes.push_back(uint8_t(uint16_t(block[i]) >> 8));
        }
    closeTape();
    return bytes;
}

void writeFiles(std::ofstream& out, const char* kind, const Catalogue& catalogue) {
    char plays[32];
    for (const CatalogueFile& file : catalogue.files) {
        std::snprintf(plays, sizeof plays, "%.3f", seconds(file.endSample - file.startSample));
        out << kind << ' ' << file.name << ' ' << startText(file.startSample) << ' ' << plays << ' '
            << file.startSample * 1000 / kSampleRate << '\n';
    }
}

// The archive edition's boxes: the tape, its samples as written (boxes.uef.raw) and with the
// loading aids and square wave of catalogue.txt's first line (boxes.uef.aided.raw, the command
// line's copy played, drawn square as --wave square draws it), and
// catalogue.txt: the total time and each file's name, start, playing time and start in ms, as
// info gives them, without and with the aids.
bool writeBoxesFixtures(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "boxes.uef").string();
    boxesTape().writeGzip(path);
    const TapeReport report = examineTape(path, Edition::Archive);
    if (!report.failure.empty() || !report.refusal.empty() || !report.times) return false;
    LoadingAids aids;
    aids.parity = ParityRule::Swap;
    aids.carrierMin = 0.5;
    aids.carrierStretch = 2;
    AidedTape copy;
    std::string error;
    if (copy.make(path, *report.times, aids, true, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const std::vector<uint8_t> plain = renderFresh(path);
    std::vector<uint8_t> aided = renderFresh(copy.path());
    for (size_t i = 0; i + 1 < aided.size(); i += 2) {  // --wave square
        const int16_t sample = squareWave(int16_t(uint16_t(aided[i] | aided[i + 1] << 8)));
        aided[i] = uint8_t(sample);
        aided[i + 1] = uint8_t(uint16_t(sample) >> 8);
    }
    if (plain.empty() || aided.empty()) return false;
    TapeBuilder::writeFile(path + ".raw", plain);
    TapeBuilder::writeFile(path + ".aided.raw", aided);
    std::ofstream out(folder / "catalogue.txt", std::ios::trunc);
    out << "aids swap 0.5 2 square\n";
    out << "total " << clockText(report.totalSamples) << '\n';
    writeFiles(out, "file", readCatalogue(path, Edition::Archive));
    out << "aided_total " << clockText(copy.times().totalSamples) << '\n';
    out << "aided_length " << copy.times().totalSamples * 1000 / kSampleRate << '\n';
    writeFiles(out, "aided_file", readCatalogue(copy.path(), Edition::Archive, copy.numbering()));
    return out.good();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const bool written = writeFixtures(folder, comparedTapes(), Edition::Design) &&
                         writeFixtures(folder / "archive", comparedArchiveTapes(), Edition::Archive) &&
                         writeLengths(folder / "archive", comparedArchiveTapes()) &&
                         writeFixtures(folder / "archive" / "seek", seekTapes(), Edition::Archive) &&
                         writeLengths(folder / "archive" / "seek", seekTapes()) &&
                         writeBoxesFixtures(folder / "archive" / "boxes");
    return written ? 0 : 1;
}
