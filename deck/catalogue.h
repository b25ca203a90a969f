// The cassette files on a tape, read from its data blocks the way an Acorn machine reads them
// (cassette filing system blocks: sync byte, name, addresses, block number, length, flags, header
// and data CRCs, see examples/acorn_cassette.h), with the time each file and block starts in the
// audio; and what the tape's metadata chunks say.
//
// Usage:
//   Catalogue catalogue = readCatalogue("game.uef", Edition::Archive);
//   for (const CatalogueFile& file : catalogue.files) ... file.name, file.startSample ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "deck/text.h"  // shownName, nameJson: how the names below are shown
#include "signal/tape_measure.h"

// What a whole tape plays, in samples, as the module that plays the tape counts them.
struct TapeTimes {
    uint64_t totalSamples = 0;   // what the whole tape plays
    bool paritySwapped = false;  // the engine plays 0x0104 blocks with E and O exchanged
    std::string parityReason;    // why it does, or does not ("MakeUEF V1.9 origin: ...")
};

// Measures the tape at path as the archive edition (archive) or the design's edition of the
// module plays it. True on failure (not a tape the edition can describe).
bool measureTimes(const std::string& path, bool archive, TapeTimes& times);

class UefFile;
// Runs the measuring pass over the tape at path and hands each chunk, in file order, to visit
// together with a reader standing on that chunk's payload (one that reads nothing when the
// file cannot reach it). Nothing is kept per chunk, and the chunks come without words (the
// reader reads what they say). True on failure, as measureTape.
using ChunkVisitor = std::function<void(const MeasuredChunk&, UefFile&)>;
bool walkTape(const std::string& path, Edition edition, TapeMeasure& measure, const ChunkVisitor& visit);

// What a catalogue keeps at most: far more than any real tape holds, so that a tape made to
// hold millions of blocks costs a bounded amount of memory; the rest is counted.
constexpr size_t kCatalogueBlocks = 1 << 16;
constexpr size_t kCatalogueFiles = 1 << 14;
constexpr size_t kCatalogueMetadata = 256;
constexpr uint32_t kLongestMetadata = 4096;  // bytes of a metadata chunk read for its text

struct CatalogueBlock {
    unsigned chunk = 0;          // index of the data chunk its first byte is in
    unsigned endChunk = 0;       // and its last byte
    uint16_t chunkId = 0;        // 0x0100 or 0x0104
    uint64_t leadSample = 0;     // where the carrier tone before it starts (its start for --block)
    uint64_t startSample = 0;    // where its first byte starts
    uint64_t endSample = 0;      // where its last byte ends
    bool cfs = false;            // read as a cassette filing system block
    std::string name;            // cfs: the file name
    uint32_t load = 0, exec = 0;  // cfs: load and execution addresses
    unsigned number = 0;         // cfs: block number
    unsigned length = 0;         // cfs: data bytes the header declares
    uint8_t flags = 0;           // cfs: bit 7 set on a file's last block
    bool headerCrcGood = false;  // cfs
    bool dataCrcGood = false;    // cfs: also false when the data is cut short
    bool cutShort = false;       // cfs: the tape holds fewer bytes than the block needs
    unsigned bytes = 0;          // bytes it occupies on the tape
    int file = -1;               // index into Catalogue::files; -1 when it belongs to no file
    bool good() const { return cfs && headerCrcGood && dataCrcGood && !cutShort; }
    bool last() const { return (flags & 0x80) != 0; }
};

struct CatalogueFile {
    unsigned number = 0;  // 1, 2, ... in tape order
    std::string name;
    uint32_t load = 0, exec = 0;
    uint64_t length = 0;          // data bytes of its blocks
    std::vector<size_t> blocks;   // indices into Catalogue::blocks, of the blocks kept
    unsigned blockCount = 0;      // its blocks, kept or not
    std::vector<unsigned> badBlocks;  // block numbers whose CRCs are wrong or that are cut short
    bool complete = false;        // from block 0 on, the last one flagged last
    bool numberingGaps = false;   // its block numbers skip some (a protected tape's loader's own)
    std::string incomplete;       // why not, in words
    uint64_t startSample = 0;     // the carrier tone before its first block
    uint64_t endSample = 0;       // the end of its last block
};

struct MetadataEntry {
    unsigned chunk = 0;
    uint16_t id = 0;
    std::string kind;                                         // "origin", "short title", ...
    std::string text;                                         // what it says, in words
    std::vector<std::pair<std::string, std::string>> fields;  // decoded values, for JSON (name, JSON value)
};

struct Catalogue {
    std::vector<CatalogueFile> files;
    std::vector<CatalogueBlock> blocks;
    std::vector<MetadataEntry> metadata;
    uint64_t totalSamples = 0;
    uint64_t looseBlocks = 0;      // blocks that belong to no file, kept or not
    uint64_t blocksNotKept = 0;    // past kCatalogueBlocks
    uint64_t filesNotKept = 0;     // past kCatalogueFiles, or begun once the blocks were full
    uint64_t metadataNotKept = 0;  // past kCatalogueMetadata
    uint64_t notKeptFrom = 0;      // where the first block not kept starts its lead (when one is not)
    bool hasDefinedFormat = false;  // 0x0104 blocks play, for which the parity rule matters
};

// The tape's own number of a chunk of the tape that plays (the aided copy's chunks are numbered
// as the tape's chunks they came from).
using ChunkNumbering = std::function<unsigned(unsigned)>;

// Reads the catalogue of the tape at path, timed as edition plays it, in one measuring pass
// that keeps only the blocks and files (up to the limits above). number, when given, renumbers
// the chunks. A tape that cannot be read yields an empty catalogue.
Catalogue readCatalogue(const std::string& path, Edition edition, const ChunkNumbering& number = {});

// The catalogue's file at the tape position sample: the last file that starts at or before it
// (-1 before the first). The block is the file's last block that starts at or before it (-1 in
// the lead-in before its first block).
struct CataloguePlace {
    int file = -1;
    int block = -1;  // index into Catalogue::blocks
};
CataloguePlace placeAt(const Catalogue& catalogue, uint64_t sample);

// The files a name or number picks: by name, case ignored as the machine ignores it, whether
// given as the tape's bytes or as the name is shown (shownName: "?" for a name of one carriage
// return); else by its number in the catalogue. Several files may share a name.
constexpr size_t kMatchesListed = 8;  // numbers kept of the files that share a name
struct FileMatch {
    int file = -1;                  // index into Catalogue::files of the one file; -1 for none or several
    uint64_t count = 0;             // files picked
    std::vector<unsigned> numbers;  // the first kMatchesListed of their numbers
};
FileMatch matchFile(const Catalogue& catalogue, const std::string& nameOrNumber);
// The one file a name or number picks; -1 when none or several.
int findFile(const Catalogue& catalogue, const std::string& nameOrNumber);

// "KINGDOM block 02" for a place; "" before the first file.
std::string placeText(const Catalogue& catalogue, const CataloguePlace& place);

// The catalogue for `cassabel info`: the metadata, one row each; the files (rows within 80
// columns), what the limits left out, and the data of no file, a line for each stretch of it
// between files; and all of it, every block kept, as JSON fields (each line starting ",\n  ")
// to go inside the tape's object.
void printMetadataTable(std::FILE* out, const Catalogue& catalogue);
void printCatalogueTable(std::FILE* out, const Catalogue& catalogue);
void printCatalogueJson(std::FILE* out, const Catalogue& catalogue);

class UefFile;
// The current chunk's payload, as much of it as the file holds (read in pieces, so that a
// length the file does not hold costs no more memory than the bytes there are).
std::vector<uint8_t> readPayload(UefFile& file);
