// UefFile: reads and writes UEF tape image files, plain or gzip-compressed, through zlib.
//
// Usage (reading):
//   UefFile file;
//   if (file.open("game.uef", "r", uef::kPlayableMinor, uef::kPlayableMajor)) {
//       /* not a UEF file, or a version above 0.9 */
//   }
//   do { ... file.chunkId(), file.read(buffer, n) ... } while (!file.nextChunk() && !file.hasWrapped());
//
// After open the object stands on the first chunk. Stepping past the last chunk wraps to the
// first one again and raises the wrap flag, which readers take as the end of the tape.
// Operations that can fail return a failure flag: true means failed.
//
// A reader that must be able to give up (the player's decode thread, asked to stop) hands the
// object a stop flag: once it is raised, chunk steps fail as at the end of the tape, and passing
// over a long chunk of a compressed file, done in slices, ends between two slices.
#pragma once

#include <atomic>
#include <cstdint>
#include <zlib.h>

#include "uef_format.h"

class UefFile {
public:
    // zlib's read buffer. When inflating fails (a bad CRC at the end of the stream, or corrupt
    // data) gzread drops what it inflated in that call, up to twice this size: a small buffer
    // keeps the loss in front of the damage small. Reads are a byte at a time anyway.
    static constexpr unsigned kReadBufferBytes = 64;
    // Bytes of a compressed payload passed over between two looks at the stop flag: a few
    // tens of microseconds of inflating.
    static constexpr unsigned kSkipSliceBytes = 16384;

    UefFile() = default;
    ~UefFile();
    UefFile(const UefFile&) = delete;
    UefFile& operator=(const UefFile&) = delete;

    // mode is "r", "w" or "wT" (written uncompressed), exactly. Reading: minor and major are the highest accepted version
    // numbers, tested separately. Writing: they are the version written.
    bool open(const char* path, const char* mode, uint8_t minor, uint8_t major);
    void close();
    // Closes like close(), and says whether that failed: for a file being written, the last
    // compressed data and the gzip trailer could not be written. True also when nothing is open.
    bool finish();
    bool rewind();
    bool nextChunk();
    bool findChunkInFamily(uint8_t high);  // true if found
    bool findChunk(uint16_t id);           // true if found
    uint32_t read(void* buffer, uint32_t count);
    uint32_t readRest(void* buffer);
    bool writeChunk(uint16_t id, uint32_t length, const void* data);
    // A chunk that the end of the file cuts off, as a damaged tape holds it: the header declares
    // length and only the first held bytes follow. For copying such a tape as it is; nothing may
    // be written after it.
    bool writeCutChunk(uint16_t id, uint32_t length, const void* data, uint32_t held);
    // A chunk written in pieces: its header, then its payload in any number of writes. The
    // caller writes as many bytes as the header declares (fewer only for a cut-off last chunk).
    bool writeChunkHeader(uint16_t id, uint32_t length);
    bool writePayload(const void* data, uint32_t count);

    // While *flag is non-zero, every chunk step fails with the wrap flag set, as on a damaged
    // stream; a skip over the rest of a chunk gives up between two slices, and the object stays
    // where the skip stopped (remaining counts what is left of that chunk). Null, the default,
    // never gives up. The flag must outlive its use here.
    void setStopFlag(const std::atomic<int32_t>* flag) { stopFlag_ = flag; }

    uint16_t chunkId() const { return chunkId_; }
    uint32_t chunkLength() const { return chunkLength_; }
    uint16_t formatVersion() const { return uint16_t(majorVersion_ * 256 + minorVersion_); }
    bool chunkExhausted() const { return remaining_ == 0; }
    bool hasWrapped() const { return wrapped_; }
    bool isOpen() const { return stream_ != nullptr; }

private:
    enum class HeaderRead { Complete, AtEnd, CutShort };
    enum class Skip { Done, Failed, Stopped };
    HeaderRead readChunkHeader();
    Skip skipRestOfChunk();
    bool step();
    bool stopRequested() const { return stopFlag_ != nullptr && stopFlag_->load(std::memory_order_relaxed) != 0; }
    template <typename Match> bool findMatching(Match matches);

    gzFile stream_ = nullptr;  // null while nothing is open
    uint32_t chunkLength_ = 0;  // payload length from the current chunk's header
    uint32_t remaining_ = 0;    // payload bytes of the current chunk not read yet
    uint16_t chunkId_ = 0;      // current chunk's identifier
    bool wrapped_ = false;      // the last chunk step ran past the end of the file
    bool reading_ = false;      // opened for reading (false: for writing)
    uint8_t minorVersion_ = 0;  // from the header of a file opened for reading
    uint8_t majorVersion_ = 0;
    const std::atomic<int32_t>* stopFlag_ = nullptr;  // gives up long skips while raised
};
