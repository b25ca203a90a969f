// Writes the tapes the Windows build of the plug-in plays under Wine, and the samples this
// build renders for them, so that the two builds can be compared sample for sample.
//   write_plugin_fixtures <folder>
// The folder receives each tape, its samples as <tape>.raw (16-bit little-endian) and
// manifest.txt naming the tapes in playing order; its subfolder archive/ the same for the
// archive edition with lengths.txt (each tape's name and the length `cassabel info` gives it,
// in milliseconds), and archive/seek/ the same for the tapes the archive edition seeks in. The tapes are
// rendered one after another in one process, as one player plays them: the phase carries over
// from each tape to the next.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "deck/tape_report.h"
#include "plugin_tapes.h"
#include "signal/signal_state.h"
#include "signal/tape_signal.h"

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
                         writeLengths(folder / "archive" / "seek", seekTapes());
    return written ? 0 : 1;
}
