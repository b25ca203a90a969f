// How cassabel-mktape lays out a cassette file on a UEF 0.10 tape, in the ways that tapes made
// from real cassettes do: blocks in a stated data format (0x0104), measured base frequencies
// before blocks (0x0113), stretches at 300 baud (0x0117), security cycles at the edges of tones
// (0x0114), a starting phase (0x0115) and gaps given in seconds (0x0116).
//
// Usage:
//   ArchiveLayout layout;
//   parseDataFormat("8E1", layout.format);  // layout.definedFormat = true
//   ArchiveTapeWriter writer(layout, [&](uint16_t id, const std::vector<uint8_t>& payload) { ... });
//   writer.begin();
//   for (unsigned copy = 0; copy < copies; ++copy) seconds += writer.writeCopy(copy, name, load, exec, data);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DataFormat {
    uint8_t bits = 8;     // data bits per packet, 1 to 8
    char parity = 'N';    // 'N', 'E' or 'O'
    int8_t stopBits = 1;  // 1 or 2; -1 or -2 add a short wave after them
};

// Reads "0.9", "0.10" or a higher "0.N" into minor. Empty on success, else what is wrong.
std::string parseUefVersion(const std::string& text, unsigned& minor);

// Reads a format such as "8N1", "8E1", "7O2" or "8N-1". Empty on success, else what is wrong.
std::string parseDataFormat(const std::string& text, DataFormat& format);

struct ArchiveLayout {
    std::vector<unsigned> bauds = {1200};  // 300 or 1200: each copy of the file in turn takes the next
    bool definedFormat = false;            // blocks as 0x0104 chunks in `format` (else 0x0100, 8N1)
    DataFormat format;
    std::vector<float> baseFrequencies;    // Hz, one before each block in turn; none: never written
    bool securityCycles = false;           // 0x0114 at the edges of every tone, a run before each file
    int phase = -1;                        // degrees, written at the start of the tape; -1: not written
    bool floatGaps = false;                // gaps between copies as 0x0116 seconds (else 0x0112)
    unsigned blockTone = 2400;             // cycles at 2f of the tone between two blocks of a file
};

using ChunkWriter = std::function<void(uint16_t id, const std::vector<uint8_t>& payload)>;

class ArchiveTapeWriter {
public:
    ArchiveTapeWriter(const ArchiveLayout& layout, ChunkWriter write) : layout_(layout), write_(std::move(write)) {}

    // The chunks that stand at the start of the tape, after its origin.
    void begin();
    // Writes one copy of a cassette file (a gap first, unless it is copy 0); returns the seconds
    // it plays, near enough to tell a tape's length.
    double writeCopy(unsigned copy, const std::string& name, uint32_t load, uint32_t exec,
                     const std::vector<uint8_t>& data);

private:
    enum class ToneKind { Lead, Between, Trail };  // a file's first tone, one between blocks, its last
    double writeTone(unsigned cycles, ToneKind kind);
    double writeBlock(const std::vector<uint8_t>& block);

    ArchiveLayout layout_;
    ChunkWriter write_;
    unsigned blocksWritten_ = 0;
    double frequency_ = 1200;  // the base frequency in force, Hz
    unsigned baud_ = 1200;     // the data encoding in force
};
