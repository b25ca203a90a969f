// Acorn cassette file blocks, as the BBC Micro and the Electron save them. A cassette file is a
// run of blocks of up to 256 bytes; each goes on a tape as one data chunk behind a carrier tone:
//
//   size   meaning
//   1      sync byte 0x2A
//   1-10   file name, then a zero byte
//   4      load address, little-endian
//   4      execution address, little-endian
//   2      block number, little-endian
//   2      data length of this block, little-endian
//   1      flags: bit 7 set on the last block
//   4      spare (zero)
//   2      CRC of the header from the name on, high byte first
//   n      data
//   2      CRC of the data, high byte first (only when there is data)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace acorn {

constexpr size_t kBlockBytes = 256;
constexpr size_t kNameChars = 10;
constexpr uint8_t kSyncByte = 0x2A;
constexpr uint8_t kLastBlockFlag = 0x80;

// CRC-16 with polynomial 0x1021, initial value 0, bytes fed most significant bit first.
inline uint16_t crc16(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

namespace detail {
// Writes at a cursor into a block sized beforehand.
inline uint8_t* put16(uint8_t* out, unsigned value) {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    return out + 2;
}
inline uint8_t* put32(uint8_t* out, uint32_t value) { return put16(put16(out, value & 0xFFFF), value >> 16); }
inline uint8_t* putCrc(uint8_t* out, const uint8_t* from) {
    const uint16_t crc = crc16(from, size_t(out - from));
    out[0] = uint8_t(crc >> 8);
    out[1] = uint8_t(crc);
    return out + 2;
}
}  // namespace detail

// One block as it goes into a data chunk: sync byte, header, header CRC, data, data CRC. The
// block is sized once and filled in place (growing it by pushes draws false -Warray-bounds and
// -Wfree-nonheap-object warnings from GCC 12 at -O3).
inline std::vector<uint8_t> cassetteBlock(const std::string& name, uint32_t load, uint32_t exec, unsigned number,
                                          const uint8_t* data, size_t length, bool last) {
    std::vector<uint8_t> block(1 + name.size() + 20 + length + (length > 0 ? 2 : 0));
    uint8_t* out = block.data();
    *out++ = kSyncByte;
    const uint8_t* header = out;
    out = std::copy(name.begin(), name.end(), out);
    *out++ = 0;
    out = detail::put32(out, load);
    out = detail::put32(out, exec);
    out = detail::put16(out, number);
    out = detail::put16(out, unsigned(length));
    *out++ = last ? kLastBlockFlag : 0;
    out = detail::put32(out, 0);
    out = detail::putCrc(out, header);
    if (length > 0) {
        const uint8_t* dataStart = out;
        out = std::copy(data, data + length, out);
        detail::putCrc(out, dataStart);
    }
    return block;
}

}  // namespace acorn
