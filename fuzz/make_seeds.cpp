// Writes the fuzzers' seed corpus: small tapes shaped like real ones (an origin chunk, carrier
// tones around data blocks that hold an Acorn cassette header, gaps), one of each chunk kind and
// version, and a few damaged ones, each plain and gzip-compressed.
//
//   make_seeds DIR
#include <cstdio>
#include <string>

#include "examples/acorn_cassette.h"
#include "tape_builder.h"

namespace {

// A cassette file block, with its header and CRCs, as a machine loading BASIC expects it.
Bytes acornBlock(const std::string& name, unsigned number, const Bytes& data, bool last) {
    // The name and the two addresses repeat in each block of a file; the number and the last flag
    // tell the blocks apart. saved_program passes number 0 with last false, then number 1 with
    // last true, while archive_hq has one block with last false, so its file never reaches a
    // closing block.
    return acorn::cassetteBlock(name, 0xFFFF0E00, 0xFFFF8023, number, data.data(), data.size(), last);
}

// Repeats a 23-byte text until size bytes are filled, cutting it wherever size falls: 64 gives two
// whole copies and 18 bytes of a third, 20 gives only the start of one. A size of 0 gives an empty
// block.
Bytes program(size_t size) {
    Bytes bytes;
    // The text holds zero bytes, so its length has to come from sizeof, less the terminator;
    // strlen would stop after the first byte.
    const char text[] = "\r\x00\x0a\x0b\xf1\"HELLO\"\r\x00\x14\x07\xe5\x8d\x54\x4a\x40\r\xff";
    while (bytes.size() < size) bytes.push_back(uint8_t(text[bytes.size() % (sizeof text - 1)]));
    return bytes;
}

// A CSW 2 recording of the given pulse bytes (run-length or Z-RLE), with an extension.
Bytes cswFile(uint32_t rate, uint8_t compression, uint8_t flags, const Bytes& pulseBytes, const std::string& extension) {
    Bytes b;
    const char magic[] = "Compressed Square Wave\x1a";
    // 23 is the 22 letters and spaces plus the 0x1A byte; the array's own terminator stays out of
    // the file.
    b.insert(b.end(), magic, magic + 23);
    b.insert(b.end(), {2, 1});
    for (const Bytes& field : {le32(rate), le32(uint32_t(pulseBytes.size()))}) b.insert(b.end(), field.begin(), field.end());
    // The extension's length has a single byte, so an extension must stay within 255 bytes.
    b.insert(b.end(), {compression, flags, uint8_t(extension.size())});
    // The field has a fixed width of 16 bytes: the array pads the 10 letters with six zeros.
    const char encoder[16] = "make_seeds";
    b.insert(b.end(), encoder, encoder + 16);
    // The fixed header takes 52 bytes, so the pulse data starts at 52 plus the extension's length:
    // 52 for recording_rle, 61 for recording_zrle.
    b.insert(b.end(), extension.begin(), extension.end());
    if (compression == 2) {
        // size goes into compress2 as the room available, zlib's worst case, and comes back as the
        // bytes really used; the resize below drops the unused tail, which would otherwise end up
        // in the file.
        uLongf size = compressBound(uLong(pulseBytes.size()));
        Bytes packed(size);
        compress2(packed.data(), &size, pulseBytes.data(), uLong(pulseBytes.size()), 9);
        packed.resize(size);
        b.insert(b.end(), packed.begin(), packed.end());
    } else {
        b.insert(b.end(), pulseBytes.begin(), pulseBytes.end());
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The name becomes the stem of the seed's file names, so two entries sharing one would
    // overwrite each other.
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
        {"cut_in_payload", TapeBuilder(9).origin().carrier(20).chunkDeclaring(uef::kDataChunk, 40, {0x2A, 'C', 'U', 'T'})},
        {"length_ffffffff", TapeBuilder(9).origin().carrier(5).chunkDeclaring(uef::kDataChunk, 0xFFFFFFFF, {0x41, 0x42})},
        {"cut_in_chunk_header", TapeBuilder(9).origin().carrier(5).raw({0x00, 0x01, 3})},
        // UEF 0.10
        {"archive_hq", TapeBuilder(10).origin("MakeUEF V1.9.").phase(0).frequency(1230.07f).security(1, 'P', 'P', {0x80})
                           .carrier(40).data(acornBlock("HQ", 0, program(30), false)).security(21, 'W', 'P', {1, 2, 4})
                           .encoding(300).data({0x2A}).encoding(1200).floatGap(0.01f)},
        {"archive_every_kind", TapeBuilder(10).origin("MakeUEF V2.4.").frequency(1100).definedFormat(8, 'E', 1, {1, 2})
                                   .definedFormat(7, 'O', -2, {3}).definedFormat(8, 'N', -1, {4}).explicitBits({11, 0xA5, 0x0F})
                                   .marker(5, 3).gap(7).phase(90).floatGap(0.002f).carrier(3).chunk(0x0101, {1})
                                   .chunk(0x0120, {'x', 0}).chunk(0x0130, {1, 2}).chunk(0x0131, {0})},
        {"archive_bad_values", TapeBuilder(11).origin().frequencyBits(0x7FC00000).floatGapBits(0xBF800000).encoding(1234)
                                   .phase(400).definedFormat(200, 'X', 1, {1}).security(0xFFFFFF, 'P', 'P', {0xFF})
                                   .chunk(0x0113, {0, 0}).carrier(2)},
    };
    for (const Seed& seed : seeds) {
        seed.tape.writePlain(dir + "/" + seed.name + ".uef");
        seed.tape.writeGzip(dir + "/" + seed.name + ".uef.gz");
    }
    // Recordings: a tone and a long pulse, plain and deflated, at rates that do and do not
    // divide 44100.
    Bytes pulses;
    // Runs of 20 pulses alternate between 9 and 18 samples, five runs of each. Two pulses make a
    // cycle, so at 44100 Hz the tones are 2450 Hz and 1225 Hz.
    for (int i = 0; i < 200; ++i) pulses.push_back(i % 40 < 20 ? 9 : 18);
    // A zero byte says that the pulse's length follows in four bytes, little-endian: here 0x2710,
    // or 10000 samples, about 0.23 s at 44100 Hz. Two 5-sample pulses follow, so the long one is
    // not the last.
    pulses.insert(pulses.end(), {0, 0x10, 0x27, 0, 0, 5, 5});
    TapeBuilder::writeFile(dir + "/recording_rle.csw", cswFile(44100, 1, 1, pulses, ""));
    // The pulse bytes match the plain recording's, but at 48000 Hz the same lengths play faster,
    // and bit 0 of the flags is clear, so the first pulse is low instead of high.
    TapeBuilder::writeFile(dir + "/recording_zrle.csw", cswFile(48000, 2, 4, pulses, "extension"));
    return 0;
}
