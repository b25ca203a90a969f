/*
 * Reads recordings stored as pulse lengths, either as plain run-length bytes or as the same bytes
 * deflated, and writes the deflated kind. When reading, open checks the header and startData sets
 * up the first pass; nextPulse then pulls bytes through nextByte, which calls refill when its
 * buffer is used up. When writing, open puts down a provisional header, pulse gathers encoded
 * bytes that go out in blocks through deflateSome, and finish ends the stream and patches the
 * header. Opening, rewinding and finishing return true on failure, whereas fetching a byte or
 * pulse returns true on success.
 */
#include "tape/csw_file.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kVersion1Header = 0x20;
constexpr size_t kBufferBytes = 1 << 16;

// Works from the highest byte down, so the first byte ends in the lowest bits: 44 AC gives 0xAC44,
// or 44100. More than 4 bytes would not fit the result.
uint32_t le(const unsigned char* at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

}  // namespace

bool csw::hasMagic(const unsigned char* bytes, size_t size) {
    // The size is tested first, so that a short file's missing bytes are not compared.
    return size >= kMagicBytes && std::memcmp(bytes, kMagic, kMagicBytes) == 0;
}

bool csw::isCswFile(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    unsigned char bytes[kMagicBytes];
    const size_t got = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    return hasMagic(bytes, got);
}

CswFile::~CswFile() { close(); }

// Can be called repeatedly: the cleared flag and pointer prevent a second release. The header
// fields stay until the next open.
void CswFile::close() {
    if (zipOpen_) inflateEnd(&zip_);
    zipOpen_ = false;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

bool CswFile::open(const char* path, std::string& error) {
    close();
    header_ = csw::Header();
    file_ = std::fopen(path, "rb");
    if (file_ == nullptr) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return true;
    }
    // Room for the longer version 2 header. A version 1 file may end sooner, so only 0x20 bytes
    // are demanded until the version is known.
    unsigned char bytes[csw::kVersion2HeaderBytes] = {};
    const size_t got = std::fread(bytes, 1, sizeof bytes, file_);
    // Returns true so that each check can pass it straight on as open's failure, with the file
    // already closed.
    const auto refuse = [this, &error](const std::string& why) {
        error = why;
        close();
        return true;
    };
    if (!csw::hasMagic(bytes, got) || got < kVersion1Header) return refuse("not a CSW file (wrong header)");
    csw::Header& h = header_;
    h.major = bytes[0x17];
    h.minor = bytes[0x18];
    const std::string version = "CSW version " + std::to_string(h.major) + "." + std::to_string(h.minor);
    if (h.major == 1) {
        h.rate = le(bytes + 0x19, 2);
        h.compression = bytes[0x1B];
        h.flags = bytes[0x1C];
        h.dataOffset = kVersion1Header;
        if (h.compression != csw::kRunLength)
            return refuse(version + " with compression " + std::to_string(h.compression) + " (version 1 has run-length only)");
    } else if (h.major == 2) {
        if (got < csw::kVersion2HeaderBytes) return refuse("not a CSW file (its header is cut short)");
        h.rate = le(bytes + 0x19, 4);
        h.hasPulseCount = true;
        h.pulseCount = le(bytes + 0x1D, 4);
        h.compression = bytes[0x21];
        h.flags = bytes[0x22];
        const size_t extension = bytes[0x23];
        // The name ends at a zero byte or after 16 characters, and bytes outside printable ASCII
        // become question marks.
        for (int i = 0; i < 16 && bytes[0x24 + i] != 0; ++i) {
            const unsigned char c = bytes[0x24 + i];
            h.encoder += c < 0x20 || c >= 0x7F ? '?' : char(c);
        }
        // The fixed header was read in full, so the file now stands at the extension; its one-byte
        // length allows at most 255 bytes.
        h.extension.resize(extension);
        if (extension > 0 && std::fread(h.extension.data(), 1, extension, file_) != extension)
            return refuse("the header extension is cut short by the end of the file");
        h.dataOffset = csw::kVersion2HeaderBytes + extension;
        if (h.compression != csw::kRunLength && h.compression != csw::kZrle)
            return refuse(version + " with compression " + std::to_string(h.compression) + ", which is not known");
    } else {
        return refuse(version + " is not supported (versions 1 and 2 are)");
    }
    if (h.rate == 0) return refuse("sample rate 0: its pulses have no length in time");
    raw_.resize(kBufferBytes);
    if (h.compression == csw::kZrle) data_.resize(kBufferBytes);
    if (startData()) return refuse(std::string("cannot be read: ") + std::strerror(errno));
    return false;
}

bool CswFile::startData() {
    // The header read can run past the start of the data: version 1 data begins at 0x20, inside
    // the bytes open took.
    if (std::fseek(file_, long(header_.dataOffset), SEEK_SET) != 0) return true;
    rawAt_ = rawSize_ = dataAt_ = dataSize_ = 0;
    rawRead_ = pulses_ = stray_ = 0;
    cutPulse_ = false;
    damage_.clear();
    zipEnded_ = false;
    if (header_.compression == csw::kZrle) {
        // On a rewind the previous pass's inflater is still open. It must be released before zip_
        // is cleared, or its memory would be lost.
        if (zipOpen_) inflateEnd(&zip_);
        zip_ = z_stream{};
        if (inflateInit(&zip_) != Z_OK) return true;
        zipOpen_ = true;
    }
    return false;
}

bool CswFile::rewind() {
    if (file_ == nullptr) return true;
    return startData();
}

// Run-length data is read as it is; Z-RLE is inflated a buffer at a time. After the end of the
// deflated stream, what is left of the file is counted as stray bytes.
bool CswFile::refill() {
    if (file_ == nullptr) return false;
    if (header_.compression == csw::kRunLength) {
        rawSize_ = std::fread(raw_.data(), 1, raw_.size(), file_);
        rawAt_ = 0;
        rawRead_ += rawSize_;
        return rawSize_ > 0;
    }
    // After the end or damage nothing more is inflated, so the stray count and the damage text
    // stay as first set.
    if (zipEnded_ || !damage_.empty()) return false;
    zip_.next_out = data_.data();
    zip_.avail_out = unsigned(data_.size());
    // Repeats only while no byte has come out: inflate can take input without giving output, and
    // an empty buffer would pass for the end of the data.
    while (zip_.avail_out == data_.size()) {
        if (rawAt_ == rawSize_) {
            rawSize_ = std::fread(raw_.data(), 1, raw_.size(), file_);
            rawAt_ = 0;
            rawRead_ += rawSize_;
            if (rawSize_ == 0) {
                damage_ = "the Z-RLE data ends after " + std::to_string(rawRead_) + " compressed bytes, before its stream does";
                break;
            }
        }
        zip_.next_in = raw_.data() + rawAt_;
        zip_.avail_in = unsigned(rawSize_ - rawAt_);
        const int status = inflate(&zip_, Z_NO_FLUSH);
        // Unused input stays in raw_ for the next call: with 65536 bytes read and 100 left over,
        // rawAt_ becomes 65436.
        rawAt_ = rawSize_ - zip_.avail_in;
        if (status == Z_STREAM_END) {
            zipEnded_ = true;
            // The rest of this buffer is counted before the reads below overwrite raw_.
            stray_ = rawSize_ - rawAt_;
            while (const size_t more = std::fread(raw_.data(), 1, raw_.size(), file_)) stray_ += more;
            break;
        }
        // Z_BUF_ERROR means only that no progress was possible yet, so it is not taken as damage.
        if (status != Z_OK && status != Z_BUF_ERROR) {
            const uint64_t at = rawRead_ - (rawSize_ - rawAt_);
            damage_ = "the Z-RLE data is damaged after " + std::to_string(at) + " compressed bytes (" +
                      (zip_.msg != nullptr ? zip_.msg : "inflate failed") + ")";
            break;
        }
    }
    dataAt_ = 0;
    dataSize_ = data_.size() - zip_.avail_out;
    // Bytes inflated before the end or the damage are still handed out; the next call then returns
    // false.
    return dataSize_ > 0;
}

inline bool CswFile::nextByte(uint8_t& byte) {
    if (header_.compression == csw::kRunLength) {
        if (rawAt_ == rawSize_ && !refill()) return false;
        byte = raw_[rawAt_++];
        return true;
    }
    if (dataAt_ == dataSize_ && !refill()) return false;
    byte = data_[dataAt_++];
    return true;
}

// A nonzero byte is the length itself; a zero announces four bytes, lowest first, so 00 2C 01 00
// 00 is 300. False at the first byte means that the data stopped between pulses.
bool CswFile::nextPulse(uint32_t& length) {
    uint8_t byte = 0;
    if (!nextByte(byte)) return false;
    if (byte != 0) {
        length = byte;
    } else {
        unsigned char bytes[4];
        for (int i = 0; i < 4; ++i) {
            if (!nextByte(byte)) {
                // The data stopped inside a long pulse. This is marked as a cut only if no damage
                // explains it.
                cutPulse_ = damage_.empty();
                return false;
            }
            bytes[i] = byte;
        }
        length = le(bytes, 4);
    }
    ++pulses_;
    return true;
}

// --- Writing -----------------------------------------------------------------------------------

namespace {

void putLe32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

// The deflater is released here even after finish, which closes only the file.
CswWriter::~CswWriter() {
    if (zipOpen_) deflateEnd(&zip_);
    if (file_ != nullptr) std::fclose(file_);
}

bool CswWriter::open(const char* path, uint32_t rate, const std::string& encoder) {
    file_ = std::fopen(path, "wb");
    if (file_ == nullptr) return true;
    unsigned char header[csw::kVersion2HeaderBytes];
    csw::fillVersion2Header(header, rate, 0, false, encoder);  // the count and level come at finish
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header) return true;
    zip_ = z_stream{};
    if (deflateInit(&zip_, Z_BEST_COMPRESSION) != Z_OK) return true;
    zipOpen_ = true;
    return false;
}

void csw::fillVersion2Header(unsigned char* header, uint32_t rate, uint32_t pulses, bool firstHigh,
                             const std::string& encoder) {
    std::memset(header, 0, kVersion2HeaderBytes);
    std::memcpy(header, kMagic, kMagicBytes);
    header[0x17] = 2;  // version 2.0
    putLe32(header + 0x19, rate);
    putLe32(header + 0x1D, pulses);
    header[0x21] = kZrle;
    header[0x22] = firstHigh ? 1 : 0;
    // A longer name is cut to 16 bytes; a shorter one is followed by the zeros already there.
    std::memcpy(header + 0x24, encoder.data(), encoder.size() < 16 ? encoder.size() : 16);
}

// Length 0 needs the long form too, because a single zero byte is its mark: it becomes five zero
// bytes.
void csw::appendPulse(std::vector<unsigned char>& bytes, uint32_t length) {
    if (length >= 1 && length <= 255) {
        bytes.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char pulse[5] = {0};
    putLe32(pulse + 1, length);
    bytes.insert(bytes.end(), pulse, pulse + 5);
}

void CswWriter::pulse(uint64_t length) {
    if (failed_) return;  // nothing more reaches a file that failed
    // Each round adds two pulses, so the levels of later ones are unchanged: 0x100000005 goes out
    // as 0xFFFFFFFF, 0 and 6.
    while (length > 0xFFFFFFFFu) {  // a level held longer than 32 bits count: two pulses with none between
        pulse(0xFFFFFFFFu);
        pulse(0);
        length -= 0xFFFFFFFFu;
    }
    csw::appendPulse(pending_, uint32_t(length));
    ++pulses_;
    if (pending_.size() >= (1 << 16)) failed_ |= deflateSome(false);
}

bool csw::deflatePulses(z_stream& zip, std::vector<unsigned char>& bytes, bool finish,
                        const std::function<bool(const unsigned char*, size_t)>& put) {
    zip.next_in = bytes.data();
    zip.avail_in = unsigned(bytes.size());
    unsigned char out[1 << 14];
    int status = Z_OK;
    bool failed = false;
    // A full output buffer may mean that more is waiting, so deflate is called again; once room is
    // left, the input has been taken in. When finishing, Z_OK means that the stream's end is still
    // to come.
    do {
        zip.next_out = out;
        zip.avail_out = sizeof out;
        status = deflate(&zip, finish ? Z_FINISH : Z_NO_FLUSH);
        const size_t made = sizeof out - zip.avail_out;
        failed = made > 0 && put(out, made);
    } while (!failed && (zip.avail_out == 0 || (finish && status == Z_OK)));
    bytes.clear();
    return failed;
}

bool CswWriter::deflateSome(bool end) {
    if (!zipOpen_) return true;
    return csw::deflatePulses(zip_, pending_, end, [this](const unsigned char* bytes, size_t size) {
        return std::fwrite(bytes, 1, size, file_) != size;
    });
}

bool CswWriter::finish(bool firstHigh) {
    if (file_ == nullptr) return true;
    bool failed = failed_ || deflateSome(true);
    unsigned char count[4];
    putLe32(count, uint32_t(pulses_));
    const unsigned char flags = firstHigh ? 1 : 0;
    // The header is patched after the last compressed block, since seeking moves the write
    // position. A count beyond 32 bits does not fit its field and fails.
    failed = failed || pulses_ > 0xFFFFFFFFu || std::fseek(file_, 0x1D, SEEK_SET) != 0 ||
             std::fwrite(count, 1, 4, file_) != 4 || std::fseek(file_, 0x22, SEEK_SET) != 0 ||
             std::fwrite(&flags, 1, 1, file_) != 1;
    // fclose comes first in the expression so that it runs even after a failure; its result
    // matters because buffered bytes may be written only then.
    failed = std::fclose(file_) != 0 || failed;
    file_ = nullptr;
    return failed;
}
