// Test fixtures: UEF tape images built byte by byte in the test, written plain or gzip-compressed
// into a temporary folder that is removed afterwards.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tape/uef_format.h"
#include "examples/uef010_chunks.h"

using Bytes = std::vector<uint8_t>;

inline Bytes le16(unsigned value) { return {uint8_t(value), uint8_t(value >> 8)}; }
inline Bytes le32(uint32_t value) { return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}; }
// An IEEE-754 single as a UEF file stores it, little-endian.
inline Bytes floatBytes(float value) { return uef010::floatField(value); }

class TapeBuilder {
public:
    explicit TapeBuilder(uint8_t minor = uef::kPlayableMinor, uint8_t major = uef::kPlayableMajor) {
        bytes_.assign(uef::kMagic, uef::kMagic + uef::kMagicBytes);
        bytes_.push_back(minor);
        bytes_.push_back(major);
    }

    // A chunk whose header declares declaredLength, followed by payload (which may be shorter
    // or longer than declared, to build damaged tapes).
    TapeBuilder& chunkDeclaring(uint16_t id, uint32_t declaredLength, const Bytes& payload) {
        append(le16(id));
        append({uint8_t(declaredLength), uint8_t(declaredLength >> 8), uint8_t(declaredLength >> 16),
                uint8_t(declaredLength >> 24)});
        append(payload);
        return *this;
    }
    TapeBuilder& chunk(uint16_t id, const Bytes& payload) { return chunkDeclaring(id, uint32_t(payload.size()), payload); }

    TapeBuilder& origin() { return chunk(uef::kOriginChunk, {'t', 'e', 's', 't', 0}); }
    TapeBuilder& data(const Bytes& bytes) { return chunk(uef::kDataChunk, bytes); }
    TapeBuilder& explicitBits(const Bytes& payload) { return chunk(uef::kExplicitBitsChunk, payload); }
    TapeBuilder& carrier(unsigned length) { return chunk(uef::kCarrierChunk, le16(length)); }
    TapeBuilder& marker(unsigned lead, unsigned tail) {
        Bytes payload = le16(lead);
        append(payload, le16(tail));
        return chunk(uef::kMarkerToneChunk, payload);
    }
    TapeBuilder& gap(unsigned length) { return chunk(uef::kGapChunk, le16(length)); }
    TapeBuilder& baseRate(unsigned rate) { return chunk(uef::kBaseRateChunk, le16(rate)); }
    TapeBuilder& raw(const Bytes& bytes) { return append(bytes); }

    // UEF 0.10 chunks (TapeBuilder(10)).
    TapeBuilder& origin(const std::string& text) {
        Bytes payload(text.size() + 1, 0);  // the text and its zero byte
        std::copy(text.begin(), text.end(), payload.begin());
        return chunk(0x0000, payload);
    }
    TapeBuilder& frequency(float f) { return chunk(0x0113, floatBytes(f)); }
    TapeBuilder& frequencyBits(uint32_t bits) { return chunk(0x0113, le32(bits)); }
    // 0x0104: data bits per packet, parity letter, stop bits (negative: an extra short wave)
    TapeBuilder& definedFormat(uint8_t bits, char parity, int8_t stops, const Bytes& packets) {
        return chunk(uef010::kDefinedFormat, uef010::definedFormat(bits, parity, stops, packets));
    }
    // 0x0114: n cycles, first and last ('P' or 'W'), the cycle bits most significant first (1 = a
    // cycle at 2f, 0 = a cycle at f)
    TapeBuilder& security(uint32_t cycles, char first, char last, const Bytes& bits) {
        return chunk(uef010::kSecurityCycles, uef010::securityCycles(cycles, first, last, bits));
    }
    TapeBuilder& phase(unsigned degrees) { return chunk(0x0115, le16(degrees)); }
    TapeBuilder& floatGap(float seconds) { return chunk(0x0116, floatBytes(seconds)); }
    TapeBuilder& floatGapBits(uint32_t bits) { return chunk(0x0116, le32(bits)); }
    TapeBuilder& encoding(unsigned baud) { return chunk(0x0117, le16(baud)); }

    const Bytes& bytes() const { return bytes_; }
    // The chunks alone, without the file header.
    Bytes chunkBytes() const { return Bytes(bytes_.begin() + uef::kFileHeaderBytes, bytes_.end()); }

    void writePlain(const std::string& path) const { writeFile(path, bytes_); }
    void writeGzip(const std::string& path) const { writeGzipFile(path, bytes_); }

    static void writeGzipFile(const std::string& path, const Bytes& bytes) {
        gzFile out = gzopen(path.c_str(), "wb9");
        if (out == nullptr || (!bytes.empty() && gzwrite(out, bytes.data(), unsigned(bytes.size())) != int(bytes.size())) ||
            gzclose(out) != Z_OK)
            throw std::runtime_error("cannot write " + path);
    }

    // A gzip file whose stream is before, then zeros zero bytes, then after: a stream that really
    // is gigabytes long (a chunk declaring that much and holding it), in a file of about a
    // thousandth of that.
    static void writeGzipFileWithZeros(const std::string& path, const Bytes& before, uint64_t zeros, const Bytes& after) {
        writeGzipFileRepeating(path, before, Bytes{0}, zeros, after);
    }

    // A gzip file whose stream is before, then unit times times over, then after. Written as
    // gzip members one after another, which zlib reads as one stream; the members of repeated
    // units are all alike, so one is compressed and written repeatedly.
    static void writeGzipFileRepeating(const std::string& path, const Bytes& before, const Bytes& unit, uint64_t times,
                                       const Bytes& after) {
        constexpr size_t kBytesPerMember = size_t(16) << 20;
        const uint64_t unitsPerMember = std::max<uint64_t>(1, kBytesPerMember / unit.size());
        auto units = [&](uint64_t count) {
            Bytes bytes(size_t(count) * unit.size());
            for (size_t at = 0; at < bytes.size(); at += unit.size()) std::memcpy(&bytes[at], unit.data(), unit.size());
            return bytes;
        };
        std::ofstream out(path, std::ios::binary);
        auto put = [&](const Bytes& member) { out.write(reinterpret_cast<const char*>(member.data()), std::streamsize(member.size())); };
        put(gzipMember(before));
        const Bytes fullMember = gzipMember(units(std::min(times, unitsPerMember)));
        for (; times >= unitsPerMember; times -= unitsPerMember) put(fullMember);
        if (times > 0) put(gzipMember(units(times)));
        put(gzipMember(after));
        if (!out) throw std::runtime_error("cannot write " + path);
    }

    // bytes as one gzip member.
    static Bytes gzipMember(const Bytes& bytes) {
        z_stream stream{};
        if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        Bytes member(deflateBound(&stream, uLong(bytes.size())));
        stream.next_in = const_cast<Bytef*>(bytes.data());
        stream.avail_in = uInt(bytes.size());
        stream.next_out = member.data();
        stream.avail_out = uInt(member.size());
        const int result = deflate(&stream, Z_FINISH);
        member.resize(stream.total_out);
        deflateEnd(&stream);
        if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
        return member;
    }

    static void writeFile(const std::string& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path);
    }

private:
    TapeBuilder& append(const Bytes& bytes) { return append(bytes_, bytes), *this; }
    static void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

    Bytes bytes_;
};

// A fresh folder for one test's files, under base; removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / "cassabel-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
