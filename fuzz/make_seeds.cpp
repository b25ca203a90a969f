// Writes the fuzzers' seed corpus: small tapes shaped like real ones (an origin chunk, carrier
// tones around data blocks that hold an Acorn cassette header, gaps), one of each chunk kind and
// version, and a few damaged ones, each plain and gzip-compressed.
//
//   make_seeds DIR
#include <cstdio>
#include <string>

#include "tape_builder.h"

namespace {

// A cassette file block: sync byte, name, load and execution addresses, block number, length,
// flags, next address, header CRC, data, data CRC (CRC-16, polynomial 0x1021, high byte first).
Bytes acornBlock(const std::string& name, unsigned number, const Bytes& data, bool last) {
    auto crc16 = [](const Bytes& bytes, size_t from) {
        unsigned crc = 0;
        for (size_t i = from; i < bytes.size(); ++i) {
            crc ^= unsigned(bytes[i]) << 8;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1) & 0xFFFF;
        }
        return Bytes{uint8_t(crc >> 8), uint8_t(crc)};
    };
    Bytes block = {0x2A};
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(0);
    const size_t headerStart = 1;
    for (unsigned address : {0xFFFF0E00u, 0xFFFF8023u}) {
        for (int i = 0; i < 4; ++i) block.push_back(uint8_t(address >> (8 * i)));
    }
    for (uint8_t b : le16(number)) block.push_back(b);
    for (uint8_t b : le16(unsigned(data.size()))) block.push_back(b);
    block.push_back(last ? 0x80 : 0x00);
    for (int i = 0; i < 4; ++i) block.push_back(0);
    const Bytes headerCrc = crc16(block, headerStart);
    block.insert(block.end(), headerCrc.begin(), headerCrc.end());
    block.insert(block.end(), data.begin(), data.end());
    const Bytes dataCrc = crc16(data, 0);
    block.insert(block.end(), dataCrc.begin(), dataCrc.end());
    return block;
}

Bytes program(size_t size) {
    Bytes bytes;
    const char text[] = "\r\x00\x0a\x0b\xf1\"HELLO\"\r\x00\x14\x07\xe5\x8d\x54\x4a\x40\r\xff";
    while (bytes.size() < size) bytes.push_back(uint8_t(text[bytes.size() % (sizeof text - 1)]));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    struct Seed {
        const char* name;
        TapeBuilder tape;
    } seeds[] = {
        {"saved_program", TapeBuilder(9).origin().carrier(120).data(acornBlock("HELLO", 0, program(64), false))
                              .carrier(40).data(acornBlock("HELLO", 1, program(20), true)).carrier(60).gap(30)},
        {"old_version_ms", TapeBuilder(5).origin().carrier(200).data(acornBlock("OLD", 0, program(16), true))
                               .gap(100).carrier(50)},
        {"every_kind", TapeBuilder(9).origin().baseRate(600).carrier(10).explicitBits({3, 0xDE, 0xAD})
                           .marker(20, 5).baseRate(1200).data({0x55, 0xAA}).chunk(0x0114, {1, 2, 3})
                           .chunk(0x0200, {4}).gap(5).chunk(0x0116, {0, 0, 0x80, 0x3F})},
        {"explicit_bits_08", TapeBuilder(8).origin().explicitBits({0x04, 0xA0}).carrier(3)},
        {"marker_tail_zero", TapeBuilder(9).origin().marker(2, 0).data({0x41})},
        {"first_chunk_tape", TapeBuilder(9).carrier(3).data({0x41, 0x42})},
        {"other_families", TapeBuilder(9).origin().chunk(0x0001, {'h', 'i', 0}).chunk(0x0005, {0x01})
                               .chunk(0x0120, {0, 0}).chunk(0xFF00, {1, 2}).carrier(2)},
        {"cut_in_payload", TapeBuilder(9).origin().carrier(20).chunkDeclaring(0x0100, 40, {0x2A, 'C', 'U', 'T'})},
        {"length_ffffffff", TapeBuilder(9).origin().carrier(5).chunkDeclaring(0x0100, 0xFFFFFFFF, {0x41, 0x42})},
        {"cut_in_chunk_header", TapeBuilder(9).origin().carrier(5).raw({0x00, 0x01, 3})},
    };
    for (const Seed& seed : seeds) {
        seed.tape.writePlain(dir + "/" + seed.name + ".uef");
        seed.tape.writeGzip(dir + "/" + seed.name + ".uef.gz");
    }
    return 0;
}
