// Writes the tapes the Windows build of the plug-in plays under Wine, and the samples this
// build renders for them, so that the two builds can be compared sample for sample.
//   write_plugin_fixtures <folder>
// The folder receives each tape, its samples as <tape>.raw (16-bit little-endian) and
// manifest.txt naming the tapes in playing order. The tapes are rendered one after another in
// one process, as one player plays them: the phase carries over from each tape to the next.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "plugin_tapes.h"
#include "signal/tape_signal.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    std::ofstream manifest(folder / "manifest.txt", std::ios::trunc);
    for (const PluginTape& tape : comparedTapes()) {
        const std::string path = (folder / tape.name).string();
        tape.gzip ? tape.tape.writeGzip(path) : tape.tape.writePlain(path);
        if (openTape(path.c_str())) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 1;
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
    return manifest.good() ? 0 : 1;
}
