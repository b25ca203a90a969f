// UEF container, as read from the decompressed stream (plain files are read alike: zlib's
// transparent mode passes them through byte for byte).
//
//   offset  size    meaning
//   0       10      magic "UEF File!" and a zero byte
//   10      1       minor version
//   11      1       major version
//   12      ...     chunks, back to back, to the end of the stream
//
// Chunk:
//   0       2       identifier, little-endian; the high byte is the chunk's family
//   2       4       payload length in bytes, little-endian
//   6       length  payload
#include "uef_file.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr z_off_t kFirstChunkOffset = uef::kFileHeaderBytes;

constexpr uint32_t littleEndian32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool writeAll(gzFile stream, const void* data, uint32_t length) {
    if (length == 0) return true;
    if (data == nullptr || length > uint32_t(INT_MAX)) return false;
    return gzwrite(stream, data, length) == int(length);
}

}  // namespace

UefFile::~UefFile() { close(); }

// Any open stream is closed first. Every failure leaves the object closed.
bool UefFile::open(const char* path, const char* mode, uint8_t minor, uint8_t major) {
    close();
    if (path == nullptr || mode == nullptr) return true;

    if (std::strcmp(mode, "r") == 0) {
        reading_ = true;
        stream_ = gzopen(path, "rb");
        if (stream_ == nullptr) return true;
        gzbuffer(stream_, UefFile::kReadBufferBytes);
        unsigned char header[uef::kFileHeaderBytes];
        if (gzread(stream_, header, sizeof header) != int(sizeof header) ||
            std::memcmp(header, uef::kMagic, uef::kMagicBytes) != 0) {
            close();
            return true;
        }
        const uint8_t fileMinor = header[uef::kMagicBytes];
        const uint8_t fileMajor = header[uef::kMagicBytes + 1];
        if (fileMajor > major || fileMinor > minor) {
            close();
            return true;
        }
        minorVersion_ = fileMinor;
        majorVersion_ = fileMajor;
        rewind();
        // A wrap at the very first step means there is no complete chunk to stand on.
        if (wrapped_) {
            close();
            return true;
        }
        return false;
    }

    if (std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wT") == 0) {
        reading_ = false;
        stream_ = gzopen(path, mode[1] == 'T' ? "wbT" : "wb9");
        if (stream_ == nullptr) return true;
        const unsigned char version[2] = {minor, major};
        if (!writeAll(stream_, uef::kMagic, uef::kMagicBytes) || !writeAll(stream_, version, sizeof version)) {
            close();
            return true;
        }
        return false;
    }
    return true;
}

void UefFile::close() {
    if (stream_ != nullptr) gzclose(stream_);
    stream_ = nullptr;
    remaining_ = 0;
    wrapped_ = false;
}

bool UefFile::finish() {
    const bool failed = stream_ == nullptr || gzclose(stream_) != Z_OK;
    stream_ = nullptr;
    close();
    return failed;
}

// Moves back to the first chunk. On a compressed stream this re-inflates from the start.
bool UefFile::rewind() {
    if (stream_ == nullptr || !reading_) return true;
    gzseek(stream_, kFirstChunkOffset, SEEK_SET);
    remaining_ = 0;
    step();
    return false;
}

// Reads the six header bytes; a byte past the end of the stream stores as 0xFF. "AtEnd" is a
// clean end of the chunk list, "CutShort" a header that the end of the stream cut off.
UefFile::HeaderRead UefFile::readChunkHeader() {
    unsigned char header[uef::kChunkHeaderBytes];
    int last = 0;
    int got = 0;
    for (unsigned char& byte : header) {
        last = gzgetc(stream_);
        byte = last < 0 ? 0xFF : (++got, uint8_t(last));
    }
    chunkId_ = uint16_t(header[0] | header[1] << 8);
    chunkLength_ = littleEndian32(header + 2);
    remaining_ = chunkLength_;
    if (last >= 0) return HeaderRead::Complete;
    return got == 0 ? HeaderRead::AtEnd : HeaderRead::CutShort;
}

// Skips what is left of the current payload. A plain file is read through as it is stored, so
// one seek moves there at once. A compressed one is inflated up to there, a slice at a time,
// looking at the stop flag before each slice: Stopped leaves remaining at what is still to skip.
// Failed when the skip cannot be made: the stream refused it, reached its end or broke inside
// it, or it reaches past any offset the stream can address.
UefFile::Skip UefFile::skipRestOfChunk() {
    if (remaining_ == 0) return Skip::Done;
    if (gzdirect(stream_)) {
        const z_off_t position = gztell(stream_);
        if (position < 0 || uint64_t(remaining_) > uint64_t(std::numeric_limits<z_off_t>::max() - position))
            return Skip::Failed;
        const bool skipped = gzseek(stream_, z_off_t(remaining_), SEEK_CUR) >= 0;
        remaining_ = 0;
        return skipped ? Skip::Done : Skip::Failed;
    }
    // gzseek only notes a request and inflates it all at the next read, so the skip is asked
    // for a slice at a time and each slice is made by reading its last byte. zlib then inflates
    // through its own small buffer, as for the byte reads of the headers: a damaged stream
    // fails at the same place whichever way it is passed over (inflating straight into a large
    // buffer can report the damage where small reads see only the stream's end).
    while (remaining_ > 0) {
        if (stopRequested()) return Skip::Stopped;
        const uint32_t slice = remaining_ < kSkipSliceBytes ? remaining_ : kSkipSliceBytes;
        // gzseek's result is not looked at: where z_off_t is 32 bits it is -1 past 2 GiB even
        // though the request was noted; a refused request leaves the stream in an error state,
        // in which gzgetc fails too.
        gzseek(stream_, z_off_t(slice - 1), SEEK_CUR);
        if (gzgetc(stream_) < 0) {
            remaining_ = 0;
            return Skip::Failed;
        }
        remaining_ -= slice;
    }
    return Skip::Done;
}

// Steps to the next chunk, wrapping to the first one (and raising the wrap flag) when the file
// has run out. Fails when nothing is open for reading, when the stream cannot be moved back
// to the first chunk (damaged compressed data), or when a stop has been requested, before the
// step or during the skip over the current chunk: then the wrap flag is set and nothing more is
// stepped over. Every reader's chunk loop passes here, so a tape of countless chunks that make
// no sound still ends at once on a stop request.
bool UefFile::nextChunk() {
    if (stream_ != nullptr && reading_ && stopRequested()) {
        wrapped_ = true;
        return true;
    }
    return step();
}

// nextChunk without the look at the stop flag before the step (rewind needs none: it skips
// nothing).
bool UefFile::step() {
    wrapped_ = false;
    if (stream_ == nullptr || !reading_) return true;
    const Skip skip = skipRestOfChunk();
    if (skip == Skip::Stopped) {
        wrapped_ = true;
        return true;
    }
    if (skip == Skip::Done && readChunkHeader() == HeaderRead::Complete) return false;

    wrapped_ = true;
    if (gzseek(stream_, kFirstChunkOffset, SEEK_SET) == kFirstChunkOffset &&
        readChunkHeader() == HeaderRead::Complete)
        return false;
    remaining_ = 0;
    return true;
}

// Moves off the current chunk, then steps until a chunk matches or the file has wrapped twice.
// The wrap flag tells afterwards whether any wrap happened on the way.
template <typename Match>
bool UefFile::findMatching(Match matches) {
    int wraps = 0;
    bool failed;
    do {
        failed = nextChunk();
        if (wrapped_) ++wraps;
    } while (!failed && wraps < 2 && !matches(chunkId_));
    wrapped_ = wraps != 0;
    return !failed && matches(chunkId_);
}

bool UefFile::findChunkInFamily(uint8_t high) {
    return findMatching([high](uint16_t id) { return id >> 8 == high; });
}

bool UefFile::findChunk(uint16_t id) {
    return findMatching([id](uint16_t current) { return current == id; });
}

// Reads up to count bytes of the current payload. A stream error gives up the rest of the
// chunk; what was read before it is kept. A compressed file is read a byte at a time, as the
// player reads: when inflating fails, zlib drops what it inflated in that call, so larger
// requests would lose bytes before the damage that the player hears, and what a damaged tape
// holds would depend on how it is read. A plain file is read in one request.
uint32_t UefFile::read(void* buffer, uint32_t count) {
    if (stream_ == nullptr || !reading_ || buffer == nullptr) return 0;
    uint32_t wanted = count < remaining_ ? count : remaining_;
    if (wanted == 0) return 0;
    if (gzdirect(stream_)) {
        if (wanted > uint32_t(INT_MAX)) wanted = uint32_t(INT_MAX);
        const int got = gzread(stream_, buffer, wanted);
        if (got < 0) {
            remaining_ = 0;
            return 0;
        }
        remaining_ -= uint32_t(got);
        return uint32_t(got);
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < wanted) {
        const int byte = gzgetc(stream_);
        if (byte < 0) {
            // The end of the stream, or (as gzread reports it) damage: then the chunk is given up.
            int error = Z_OK;
            gzerror(stream_, &error);
            if (error != Z_OK && error != Z_BUF_ERROR) remaining_ = 0;
            break;
        }
        bytes[done++] = uint8_t(byte);
        --remaining_;
    }
    return done;
}

uint32_t UefFile::readRest(void* buffer) { return read(buffer, remaining_); }

bool UefFile::writeChunk(uint16_t id, uint32_t length, const void* data) {
    return writeCutChunk(id, length, data, length);
}

bool UefFile::writeChunkHeader(uint16_t id, uint32_t length) { return writeCutChunk(id, length, nullptr, 0); }

bool UefFile::writePayload(const void* data, uint32_t count) {
    if (stream_ == nullptr || reading_) return true;
    return !writeAll(stream_, data, count);
}

bool UefFile::writeCutChunk(uint16_t id, uint32_t length, const void* data, uint32_t held) {
    if (stream_ == nullptr || reading_ || held > length) return true;
    chunkId_ = id;
    chunkLength_ = length;
    const unsigned char header[6] = {uint8_t(id), uint8_t(id >> 8), uint8_t(length), uint8_t(length >> 8),
                                     uint8_t(length >> 16), uint8_t(length >> 24)};
    return !writeAll(stream_, header, sizeof header) || !writeAll(stream_, data, held);
}
