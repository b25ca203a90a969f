// UefFile: header checks, chunk navigation with wrap-around, payload reads, writing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "tape/uef_file.h"
#include "tape_builder.h"

namespace {

struct ChunkSeen {
    uint16_t id;
    uint32_t length;
    Bytes payload;
    bool operator==(const ChunkSeen& o) const { return id == o.id && length == o.length && payload == o.payload; }
};

// Every chunk from the first up to the wrap, with its payload.
std::vector<ChunkSeen> walk(UefFile& file) {
    std::vector<ChunkSeen> seen;
    do {
        Bytes payload(file.chunkLength() < 4096 ? file.chunkLength() : 4096);
        payload.resize(file.read(payload.data(), uint32_t(payload.size())));
        seen.push_back({file.chunkId(), file.chunkLength(), payload});
    } while (!file.nextChunk() && !file.hasWrapped() && seen.size() < 100000);
    return seen;
}

TapeBuilder sampleTape() {
    return std::move(TapeBuilder().origin().carrier(1200).data({1, 2, 3, 4, 5}).chunk(0x0200, {9, 9}).gap(50));
}

TEST(UefFileOpen, AcceptsOnlyUefFilesWithinTheVersionLimits) {
    const Bytes chunk = {0x10, 0x01, 2, 0, 0, 0, 3, 0};  // one carrier chunk
    auto withHeader = [&](Bytes header) {
        header.insert(header.end(), chunk.begin(), chunk.end());
        return header;
    };
    const Bytes magic(uef::kMagic, uef::kMagic + uef::kMagicBytes);
    auto version = [&](uint8_t minor, uint8_t major) {
        Bytes b = magic;
        b.push_back(minor);
        b.push_back(major);
        return withHeader(b);
    };
    struct Case {
        const char* what;
        Bytes bytes;
        const char* mode;
        bool opens;
    } cases[] = {
        {"version 0.0", version(0, 0), "r", true},
        {"version 0.9", version(9, 0), "r", true},
        {"version 0.10", version(10, 0), "r", false},
        {"version 1.0", version(0, 1), "r", false},
        {"magic without its zero byte", withHeader({'U', 'E', 'F', ' ', 'F', 'i', 'l', 'e', '!', 'x', 9, 0}), "r", false},
        {"other magic", withHeader({'U', 'E', 'F', ' ', 'f', 'i', 'l', 'e', '!', 0, 9, 0}), "r", false},
        {"mode rb", version(9, 0), "rb", false},
        {"mode r+", version(9, 0), "r+", false},
        {"empty file", {}, "r", false},
        {"header cut short", Bytes(magic.begin(), magic.begin() + 6), "r", false},
        {"header without version bytes", magic, "r", false},
        {"header and no chunk", TapeBuilder().bytes(), "r", false},
        {"header and a cut chunk header", TapeBuilder().raw({0x10, 0x01, 2}).bytes(), "r", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool gzip : {false, true}) {
            const std::string path = dir.file(gzip ? "t.uef.gz" : "t.uef");
            gzip ? TapeBuilder::writeGzipFile(path, c.bytes) : TapeBuilder::writeFile(path, c.bytes);
            UefFile file;
            EXPECT_EQ(!file.open(path.c_str(), c.mode, 9, 0), c.opens) << (gzip ? "gzip" : "plain");
            EXPECT_EQ(file.isOpen(), c.opens);
        }
    }
}

TEST(UefFileOpen, FailsOnMissingFileAndFolder) {
    TempDir dir;
    UefFile file;
    EXPECT_TRUE(file.open(dir.file("missing.uef").c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    EXPECT_TRUE(file.open(dir.path().c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    EXPECT_FALSE(file.isOpen());
}

TEST(UefFileNavigation, WalksChunksAndWrapsToTheFirst) {
    TempDir dir;
    const std::string path = dir.file("t.uef");
    sampleTape().writePlain(path);
    UefFile file;
    ASSERT_FALSE(file.open(path.c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    EXPECT_EQ(file.formatVersion(), 9);
    EXPECT_EQ(file.chunkId(), uef::kOriginChunk);
    EXPECT_FALSE(file.hasWrapped());

    // The search moves off the current chunk first: the first tape chunk after the origin.
    EXPECT_TRUE(file.findChunkInFamily(1));
    EXPECT_EQ(file.chunkId(), uef::kCarrierChunk);
    EXPECT_FALSE(file.hasWrapped());
    EXPECT_TRUE(file.findChunk(0x0200));
    EXPECT_FALSE(file.nextChunk());
    EXPECT_EQ(file.chunkId(), uef::kGapChunk);

    // Past the last chunk: back on the first, with the wrap flag raised for that step only.
    EXPECT_FALSE(file.nextChunk());
    EXPECT_TRUE(file.hasWrapped());
    EXPECT_EQ(file.chunkId(), uef::kOriginChunk);
    EXPECT_FALSE(file.nextChunk());
    EXPECT_FALSE(file.hasWrapped());
    EXPECT_EQ(file.chunkId(), uef::kCarrierChunk);

    // A search that passes the end reports the wrap; one for a missing family gives up.
    EXPECT_TRUE(file.findChunk(uef::kCarrierChunk));
    EXPECT_TRUE(file.hasWrapped());
    EXPECT_FALSE(file.findChunkInFamily(7));
    EXPECT_TRUE(file.hasWrapped());
}

TEST(UefFileNavigation, PlainAndGzipReadAlike) {
    TempDir dir;
    const TapeBuilder tape = sampleTape();
    tape.writePlain(dir.file("plain.uef"));
    tape.writeGzip(dir.file("packed.uef"));
    UefFile plain, packed;
    ASSERT_FALSE(plain.open(dir.file("plain.uef").c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    ASSERT_FALSE(packed.open(dir.file("packed.uef").c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    const auto chunks = walk(plain);
    EXPECT_EQ(chunks.size(), 5u);
    EXPECT_EQ(walk(packed), chunks);
}

// While the stop flag is raised every chunk step fails with the wrap flag set, as at the end of
// a damaged stream, and stays on the chunk, whether a payload is left to skip (a compressed one
// a slice at a time, a plain one by one seek) or not; with the flag lowered the step goes on
// from there and lands on the next chunk.
TEST(UefFileNavigation, StopFlagEndsEveryChunkStep) {
    constexpr uint32_t kLength = 1 << 20;
    const TapeBuilder head = std::move(TapeBuilder().origin().chunkDeclaring(0x0200, kLength, {}));
    const Bytes tail = TapeBuilder().carrier(3).chunkBytes();
    TempDir dir;
    TapeBuilder::writeGzipFileWithZeros(dir.file("packed.uef"), head.bytes(), kLength, tail);
    Bytes plain = head.bytes();
    plain.resize(plain.size() + kLength, 0);
    plain.insert(plain.end(), tail.begin(), tail.end());
    TapeBuilder::writeFile(dir.file("plain.uef"), plain);

    for (bool gzip : {true, false}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        UefFile file;
        ASSERT_FALSE(file.open(dir.file(gzip ? "packed.uef" : "plain.uef").c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
        ASSERT_TRUE(file.findChunk(0x0200));
        std::atomic<int32_t> stop{1};
        file.setStopFlag(&stop);
        // Off a chunk with its payload still to skip.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_TRUE(file.nextChunk());
            EXPECT_TRUE(file.hasWrapped());
            EXPECT_EQ(file.chunkId(), 0x0200);
            EXPECT_FALSE(file.chunkExhausted());
        }
        EXPECT_FALSE(file.findChunkInFamily(1));
        EXPECT_EQ(file.chunkId(), 0x0200);
        stop = 0;
        EXPECT_FALSE(file.nextChunk());
        EXPECT_FALSE(file.hasWrapped());
        EXPECT_EQ(file.chunkId(), uef::kCarrierChunk);
        uint8_t length[2] = {};
        EXPECT_EQ(file.readRest(length), 2u);
        EXPECT_EQ(Bytes(length, length + 2), le16(3));

        // Off a chunk read to its end, where there is nothing to skip.
        stop = 1;
        EXPECT_TRUE(file.nextChunk());
        EXPECT_TRUE(file.hasWrapped());
        EXPECT_EQ(file.chunkId(), uef::kCarrierChunk);
        // Moving back to the first chunk skips nothing and is not a step.
        EXPECT_FALSE(file.rewind());
        EXPECT_FALSE(file.hasWrapped());
        EXPECT_EQ(file.chunkId(), uef::kOriginChunk);
        file.setStopFlag(nullptr);
    }
}

TEST(UefFileRead, StopsAtTheEndOfTheChunk) {
    TempDir dir;
    const std::string path = dir.file("t.uef");
    sampleTape().writePlain(path);
    UefFile file;
    ASSERT_FALSE(file.open(path.c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    ASSERT_TRUE(file.findChunk(uef::kDataChunk));

    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_EQ(file.read(buffer, 2), 2u);
    EXPECT_FALSE(file.chunkExhausted());
    EXPECT_EQ(file.read(buffer + 2, 10), 3u);
    EXPECT_TRUE(file.chunkExhausted());
    EXPECT_EQ(file.read(buffer + 5, 10), 0u);
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{1, 2, 3, 4, 5, 0xEE}));
    EXPECT_EQ(file.chunkLength(), 5u);  // not reduced by reads

    // What is left unread is skipped by the next step.
    ASSERT_TRUE(file.findChunk(uef::kDataChunk));
    EXPECT_EQ(file.read(buffer, 1), 1u);
    EXPECT_FALSE(file.nextChunk());
    EXPECT_EQ(file.chunkId(), 0x0200);
    EXPECT_EQ(file.readRest(buffer), 2u);
}

// Damaged files end the walk; nothing loops for ever and no read returns more than is there.
TEST(UefFileDamage, EveryWalkEnds) {
    const Bytes firstPayload = {7, 7, 7};
    struct Case {
        const char* what;
        TapeBuilder tape;
        size_t chunks;
    } cases[] = {
        {"declared length past the end", TapeBuilder().chunk(uef::kDataChunk, firstPayload).chunkDeclaring(uef::kDataChunk, 1000, {1, 2}), 2},
        {"declared length 0xFFFFFFFF", TapeBuilder().chunk(uef::kDataChunk, firstPayload).chunkDeclaring(uef::kDataChunk, 0xFFFFFFFF, {1}), 2},
        {"cut inside a chunk header", TapeBuilder().chunk(uef::kDataChunk, firstPayload).raw({0x10, 0x01, 5, 0}), 1},
    };
    TempDir dir;
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool gzip : {false, true}) {
            const std::string path = dir.file("t.uef");
            gzip ? c.tape.writeGzip(path) : c.tape.writePlain(path);
            UefFile file;
            ASSERT_FALSE(file.open(path.c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
            const auto chunks = walk(file);
            EXPECT_EQ(chunks.size(), c.chunks);
            EXPECT_EQ(chunks.front().payload, firstPayload);
            if (chunks.size() > 1) {
                EXPECT_LE(chunks.back().payload.size(), 2u);
            }
            EXPECT_TRUE(file.hasWrapped());
            EXPECT_EQ(file.chunkId(), uef::kDataChunk);
        }
    }
}

TEST(UefFileDamage, CorruptCompressedStreamEndsTheTape) {
    TempDir dir;
    // Incompressible blocks, so that the damage lies well beyond what the first reads inflate.
    TapeBuilder tape;
    uint32_t seed = 1;
    for (int i = 0; i < 256; ++i) {
        Bytes block(256);
        for (uint8_t& b : block) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
        tape.data(block);
    }
    const std::string path = dir.file("t.uef");
    tape.writeGzip(path);
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, size / 2, SEEK_SET);
    const char garbage[64] = {'\x5a', '\x7f', '\x13'};
    std::fwrite(garbage, 1, sizeof garbage, f);
    std::fclose(f);

    UefFile file;
    ASSERT_FALSE(file.open(path.c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    const auto chunks = walk(file);
    EXPECT_GT(chunks.size(), 1u);
    EXPECT_LT(chunks.size(), 256u);
    EXPECT_TRUE(file.hasWrapped());
    EXPECT_FALSE(file.findChunkInFamily(1));  // the stream cannot go back: it stays ended
}

// zlib can report damage differently depending on how much it is asked to inflate at once.
// Passing over a chunk must meet the damage where reading it does, so a search still finds
// what a walk saw. This stream (found by fuzzing) holds an origin chunk and a cut-off chunk
// 0x6161 whose deflate data turns bad: read in small pieces it just ends.
TEST(UefFileDamage, PassingOverAChunkEndsWhereReadingItDoes) {
    const Bytes damaged = {
        0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x0b, 0x75, 0x75, 0x53, 0x70, 0xcb,
        0xcc, 0x49, 0x55, 0x64, 0xe0, 0x62, 0x60, 0x60, 0xe0, 0x03, 0x62, 0xdf, 0xc4, 0xec, 0xd4, 0x70,
        0xa0, 0x68, 0x98, 0xff, 0xff, 0xff, 0xff, 0x83, 0x13, 0x07, 0x08, 0x08, 0x30, 0xb2, 0x00, 0x49,
        0xdb, 0x43, 0x34, 0x06, 0x01, 0xb0, 0xac, 0x75};
    TempDir dir;
    const std::string path = dir.file("t.uef.gz");
    TapeBuilder::writeFile(path, damaged);
    UefFile file;
    ASSERT_FALSE(file.open(path.c_str(), "r", 10, 0));
    const auto chunks = walk(file);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].id, 0x6161);
    ASSERT_TRUE(file.hasWrapped());
    EXPECT_EQ(file.chunkId(), uef::kOriginChunk);

    // Over the origin to 0x6161 unread, then past it and round to the origin again.
    EXPECT_TRUE(file.findChunk(0x6161));
    EXPECT_TRUE(file.findChunkInFamily(0x00));
    EXPECT_EQ(file.chunkId(), uef::kOriginChunk);
    EXPECT_TRUE(file.hasWrapped());
}

TEST(UefFileWrite, WritesAFileThatReadsBack) {
    TempDir dir;
    const std::string path = dir.file("w.uef");
    const uint8_t data[] = {0x34, 0x12};
    {
        UefFile file;
        EXPECT_TRUE(file.open(path.c_str(), "wb", 5, 0));
        ASSERT_FALSE(file.open(path.c_str(), "w", 5, 0));
        EXPECT_TRUE(file.nextChunk());  // stepping is for reading only
        EXPECT_EQ(file.read(nullptr, 1), 0u);
        ASSERT_FALSE(file.writeChunk(uef::kCarrierChunk, 2, data));
        ASSERT_FALSE(file.writeChunk(uef::kDataChunk, 0, nullptr));
        file.close();
    }
    UefFile file;
    EXPECT_TRUE(file.open(path.c_str(), "r", 4, 0));  // written as 0.5
    ASSERT_FALSE(file.open(path.c_str(), "r", uef::kPlayableMinor, uef::kPlayableMajor));
    EXPECT_EQ(file.formatVersion(), 5);
    EXPECT_EQ(file.chunkId(), uef::kCarrierChunk);
    EXPECT_EQ(file.chunkLength(), 2u);
    uint8_t back[2] = {};
    EXPECT_EQ(file.readRest(back), 2u);
    EXPECT_EQ(Bytes(back, back + 2), Bytes(data, data + 2));
    EXPECT_TRUE(file.writeChunk(uef::kDataChunk, 2, data));  // open for reading

    std::FILE* raw = std::fopen(path.c_str(), "rb");  // written gzip-compressed
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::fgetc(raw), 0x1f);
    EXPECT_EQ(std::fgetc(raw), 0x8b);
    std::fclose(raw);
}

}  // namespace
