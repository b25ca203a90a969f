// Fuzzes UefFile with the input as a tape file: open, walk every chunk reading its payload in
// pieces, search, rewind, read whole payloads. A UEF-looking input is also gzip-compressed and
// walked again: the compressed copy must give the same chunks.
//
// Beyond what the sanitizers catch, it checks that a walk reaches the wrap within the number of
// chunk headers the file can hold, that no read hands out more than asked or more than the chunk
// declares, and that the wrap and searches land where they say.
#include <zlib.h>

#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "tape/uef_file.h"

namespace {

constexpr size_t kHeaderBytes = uef::kFileHeaderBytes;
constexpr size_t kChunkHeaderBytes = uef::kChunkHeaderBytes;
constexpr uint32_t kPayloadBytesKept = 1024;  // per chunk, for comparing the two copies
constexpr uint32_t kWholeReadLimit = 1 << 16;
constexpr uint8_t kUnread = 0xA5;

struct Chunk {
    uint16_t id;
    uint32_t length;
    std::vector<uint8_t> payload;  // the first bytes read, at most kPayloadBytesKept
    bool operator==(const Chunk& o) const { return id == o.id && length == o.length && payload == o.payload; }
};

struct Walk {
    std::vector<Chunk> chunks;
    bool failed = false;  // the stream could not go back to the first chunk
};

// Reads the current payload in pieces of varying size, up to kPayloadBytesKept bytes.
std::vector<uint8_t> readPayload(UefFile& file, size_t chunkIndex) {
    std::vector<uint8_t> payload;
    const uint32_t piece = 1 + uint32_t(chunkIndex % 61);
    uint8_t buffer[64 + 1];
    while (payload.size() < kPayloadBytesKept) {
        std::memset(buffer, kUnread, sizeof buffer);
        const uint32_t got = file.read(buffer, piece);
        FUZZ_CHECK(got <= piece);
        FUZZ_CHECK(buffer[piece] == kUnread);
        if (got == 0) break;
        payload.insert(payload.end(), buffer, buffer + got);
    }
    FUZZ_CHECK(payload.size() <= file.chunkLength());
    if (payload.size() == file.chunkLength()) FUZZ_CHECK(file.chunkExhausted());
    return payload;
}

// Every chunk from the first to the wrap. streamSize bounds the decompressed stream's size.
Walk walk(UefFile& file, size_t streamSize) {
    // Each chunk takes at least its header in the stream; anything more is a loop.
    const size_t mostChunks = streamSize / kChunkHeaderBytes + 1;
    Walk w;
    bool wrapped;
    do {
        FUZZ_CHECK(w.chunks.size() <= mostChunks);
        Chunk chunk{file.chunkId(), file.chunkLength(), readPayload(file, w.chunks.size())};
        w.chunks.push_back(chunk);
        w.failed = file.nextChunk();
        wrapped = file.hasWrapped();
        FUZZ_CHECK(!w.failed || wrapped);  // a failed step ends the tape
    } while (!wrapped);
    if (!w.failed) {
        FUZZ_CHECK(file.chunkId() == w.chunks.front().id);  // back on the first chunk
        FUZZ_CHECK(file.chunkLength() == w.chunks.front().length);
    }
    return w;
}

void searchAndRewind(UefFile& file, const Walk& w) {
    // A search looks through the whole file at least once: what the walk saw is found.
    const uint8_t lastFamily = uint8_t(w.chunks.back().id >> 8);
    const uint8_t families[] = {0x00, 0x01, lastFamily, 0x7F};
    for (uint8_t family : families) {
        const bool found = file.findChunkInFamily(family);
        if (found) FUZZ_CHECK(file.chunkId() >> 8 == family);
        if (w.failed) FUZZ_CHECK(!found);
        if (!w.failed && family == lastFamily) FUZZ_CHECK(found);
    }
    const uint16_t ids[] = {uef::kDataChunk, w.chunks.front().id, w.chunks.back().id, 0xFFFF};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        const bool found = file.findChunk(ids[i]);
        if (found) FUZZ_CHECK(file.chunkId() == ids[i]);
        if (!w.failed && (i == 1 || i == 2)) FUZZ_CHECK(found);
    }

    FUZZ_CHECK(!file.rewind());
    if (!w.failed) FUZZ_CHECK(file.chunkId() == w.chunks.front().id);
    for (size_t i = 0; i < w.chunks.size() && !file.hasWrapped(); ++i) {
        if (file.chunkLength() <= kWholeReadLimit) {
            std::vector<uint8_t> whole(file.chunkLength() + 1, kUnread);
            const uint32_t got = file.readRest(whole.data());
            FUZZ_CHECK(got <= file.chunkLength());
            FUZZ_CHECK(whole[file.chunkLength()] == kUnread);
            if (got == file.chunkLength()) FUZZ_CHECK(file.chunkExhausted());
        }
        file.nextChunk();
    }
}

// The input as the decompressed stream of a gzip file.
bool writeCompressed(const char* path, const uint8_t* data, size_t size) {
    gzFile out = gzopen(path, "wb1");
    if (out == nullptr) return false;
    const bool written = size == 0 || gzwrite(out, data, unsigned(size)) == int(size);
    return gzclose(out) == Z_OK && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzInputFile input(".uef");
    static FuzzInputFile compressed(".uef.gz");
    const char* path = input.write(data, size);

    UefFile file;
    const bool playable = !file.open(path, "r", uef::kPlayableMinor, uef::kPlayableMajor);
    if (file.open(path, "r", 255, 255)) {
        FUZZ_CHECK(!playable);
        FUZZ_CHECK(!file.isOpen());
        FUZZ_CHECK(file.nextChunk());
        return 0;
    }
    // zlib inflates no more than about 1032 bytes from one byte of deflate data.
    const bool plainInput = size >= kHeaderBytes && std::memcmp(data, uef::kMagic, uef::kMagicBytes) == 0;
    if (plainInput) FUZZ_CHECK(size >= kHeaderBytes + kChunkHeaderBytes);
    const size_t streamSize = plainInput ? size : size * 1100 + kHeaderBytes;
    const Walk plain = walk(file, streamSize);
    searchAndRewind(file, plain);
    file.close();
    FUZZ_CHECK(!file.isOpen());

    // zlib reads a plain file byte for byte; as a compressed copy it must read the same.
    if (plainInput && writeCompressed(compressed.path(), data, size)) {
        UefFile packed;
        FUZZ_CHECK(!packed.open(compressed.path(), "r", 255, 255));
        const Walk unpacked = walk(packed, size);
        FUZZ_CHECK(!unpacked.failed && !plain.failed);
        FUZZ_CHECK(unpacked.chunks == plain.chunks);
    }
    return 0;
}
