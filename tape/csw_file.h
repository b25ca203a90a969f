// CswFile: reads CSW recordings (Compressed Square Wave), the pulse files archives keep of real
// cassettes: versions 1.x (plain run-length) and 2.x (run-length or Z-RLE, run-length deflated).
// The pulses stream from the file a buffer at a time; Z-RLE is inflated piece by piece, so the
// memory taken does not grow with the recording.
//
// Usage:
//   CswFile csw;
//   std::string error;
//   if (csw.open("game.csw", error)) { /* not a CSW file, or one that cannot be played: error */ }
//   uint32_t length;
//   while (csw.nextPulse(length)) { ... length samples at csw.header().rate ... }
//   if (!csw.damage().empty()) { /* the stream is damaged: the pulses end there */ }
//
// Layout (little-endian). Version 1: 0x19 rate (16 bits), 0x1B compression (1), 0x1C flags,
// 0x1D three reserved bytes, pulses from 0x20. Version 2: 0x19 rate (32 bits), 0x1D pulse count,
// 0x21 compression (1 run-length, 2 Z-RLE), 0x22 flags, 0x23 extension length, 0x24 encoder
// (16 bytes), 0x34 the extension, then the pulses. Both start with "Compressed Square Wave"
// and 0x1A. A pulse is a byte 1..255, or 0 and a 32-bit length. Flags bit 0 is the level of the
// first pulse (1 high); the other bits are accepted and kept.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace csw {

constexpr char kMagic[] = "Compressed Square Wave\x1a";
constexpr size_t kMagicBytes = 23;
constexpr uint8_t kRunLength = 1;
constexpr uint8_t kZrle = 2;

// True when the bytes start as a CSW file does (at least kMagicBytes of them).
bool hasMagic(const unsigned char* bytes, size_t size);
// True when the file at path starts as a CSW file does.
bool isCswFile(const char* path);
// Appends one pulse as RLE and Z-RLE data hold it: a byte for 1 to 255 samples, else a zero
// byte and the length as 32 bits.
void appendPulse(std::vector<unsigned char>& bytes, uint32_t length);
// The header of a CSW 2.0 file of Z-RLE pulses without an extension: header holds
// kVersion2HeaderBytes, the encoder's name at most 16 of them.
constexpr size_t kVersion2HeaderBytes = 0x34;
void fillVersion2Header(unsigned char* header, uint32_t rate, uint32_t pulses, bool firstHigh,
                        const std::string& encoder);
// Deflates pulse bytes into zip's Z-RLE stream, handing each piece made to put (true: it failed);
// with finish, ends the stream. The bytes are used up either way. True once put fails.
bool deflatePulses(z_stream& zip, std::vector<unsigned char>& bytes, bool finish,
                   const std::function<bool(const unsigned char*, size_t)>& put);

struct Header {
    uint8_t major = 0, minor = 0;
    uint32_t rate = 0;            // samples a second of the pulse lengths
    bool hasPulseCount = false;   // version 2 declares the number of pulses
    uint32_t pulseCount = 0;
    uint8_t compression = 0;      // kRunLength or kZrle
    uint8_t flags = 0;            // bit 0: the first pulse is high
    std::string encoder;          // the application that wrote the file, printable
    std::vector<uint8_t> extension;  // the header extension, as it is
    uint64_t dataOffset = 0;      // where the pulses start in the file

    bool firstHigh() const { return (flags & 1) != 0; }
};

}  // namespace csw

// CswWriter: writes pulses as a CSW 2.0 file (Z-RLE), deflated as they come; the pulse count
// and the first pulse's level go into the header when the file is finished.
//
// Usage:
//   CswWriter out;
//   if (out.open("side-a.csw", 44100, "cassabel")) { ... }
//   out.pulse(23); ...
//   if (out.finish(firstHigh)) { /* could not be written */ }
class CswWriter {
public:
    CswWriter() = default;
    ~CswWriter();
    CswWriter(const CswWriter&) = delete;
    CswWriter& operator=(const CswWriter&) = delete;

    bool open(const char* path, uint32_t rate, const std::string& encoder);  // true on failure
    void pulse(uint64_t length);  // in samples at the rate; longer than 32 bits: split in two
    bool finish(bool firstHigh);  // true on failure
    uint64_t pulses() const { return pulses_; }

private:
    bool deflateSome(bool end);

    std::FILE* file_ = nullptr;
    z_stream zip_{};
    bool zipOpen_ = false;
    bool failed_ = false;
    std::vector<unsigned char> pending_;
    uint64_t pulses_ = 0;
};

class CswFile {
public:
    CswFile() = default;
    ~CswFile();
    CswFile(const CswFile&) = delete;
    CswFile& operator=(const CswFile&) = delete;

    // Opens the file and reads its header. True on failure, with error saying why ("not a CSW
    // file (wrong header)", "sample rate 0", ...).
    bool open(const char* path, std::string& error);
    void close();
    // Back to the first pulse. True on failure (the file cannot be read again).
    bool rewind();
    bool isOpen() const { return file_ != nullptr; }

    const csw::Header& header() const { return header_; }
    // The next pulse's length in samples at the header's rate; false once there is none: the
    // end of the data, a long pulse cut by the end (cutPulse), or damage (damage()).
    bool nextPulse(uint32_t& length);
    uint64_t pulsesRead() const { return pulses_; }
    // Non-empty once the compressed stream turned out damaged: what zlib said, and where.
    const std::string& damage() const { return damage_; }
    // The file ended inside the 32-bit length of a long pulse.
    bool cutPulse() const { return cutPulse_; }
    // Bytes after the end of the compressed stream (not pulses; passed over).
    uint64_t strayBytes() const { return stray_; }

private:
    bool refill();          // more pulse bytes into data_; false at the end or on damage
    bool nextByte(uint8_t& byte);
    bool startData();

    std::FILE* file_ = nullptr;
    csw::Header header_;
    z_stream zip_{};
    bool zipOpen_ = false;
    bool zipEnded_ = false;
    std::vector<unsigned char> raw_;   // bytes read from the file
    std::vector<unsigned char> data_;  // pulse bytes
    size_t rawAt_ = 0, rawSize_ = 0;
    size_t dataAt_ = 0, dataSize_ = 0;
    uint64_t rawRead_ = 0;             // of the file, from the data offset
    uint64_t pulses_ = 0;
    uint64_t stray_ = 0;
    bool cutPulse_ = false;
    std::string damage_;
};
