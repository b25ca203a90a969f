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
inline void put16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
inline void putCrc(std::vector<uint8_t>& out, size_t from) {
    const uint16_t crc = crc16(out.data() + from, out.size() - from);
    out.push_back(uint8_t(crc >> 8));
    out.push_back(uint8_t(crc));
}
}  // namespace detail

// One block as it goes into a data chunk: sync byte, header, header CRC, data, data CRC.
inline std::vector<uint8_t> cassetteBlock(const std::string& name, uint32_t load, uint32_t exec, unsigned number,
                                          const uint8_t* data, size_t length, bool last) {
    std::vector<uint8_t> block;
    block.reserve(1 + name.size() + 20 + length + 2);
    block.push_back(kSyncByte);
    const size_t headerStart = block.size();
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(0);
    detail::put32(block, load);
    detail::put32(block, exec);
    detail::put16(block, number);
    detail::put16(block, unsigned(length));
    block.push_back(last ? kLastBlockFlag : 0);
    detail::put32(block, 0);
    detail::putCrc(block, headerStart);
    if (length > 0) {
        const size_t dataStart = block.size();
        block.insert(block.end(), data, data + length);
        detail::putCrc(block, dataStart);
    }
    return block;
}

}  // namespace acorn
