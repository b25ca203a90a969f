// Test fixtures: UEF tape images built byte by byte in the test, written plain or gzip-compressed
// into a temporary folder that is removed afterwards.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes le16(unsigned value) { return {uint8_t(value), uint8_t(value >> 8)}; }

class TapeBuilder {
public:
    explicit TapeBuilder(uint8_t minor = 9, uint8_t major = 0) {
        const char magic[] = "UEF File!";
        bytes_.assign(magic, magic + sizeof magic);  // the terminator is the magic's zero byte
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

    TapeBuilder& origin() { return chunk(0x0000, {'t', 'e', 's', 't', 0}); }
    TapeBuilder& data(const Bytes& bytes) { return chunk(0x0100, bytes); }
    TapeBuilder& explicitBits(const Bytes& payload) { return chunk(0x0102, payload); }
    TapeBuilder& carrier(unsigned length) { return chunk(0x0110, le16(length)); }
    TapeBuilder& marker(unsigned lead, unsigned tail) {
        Bytes payload = le16(lead);
        append(payload, le16(tail));
        return chunk(0x0111, payload);
    }
    TapeBuilder& gap(unsigned length) { return chunk(0x0112, le16(length)); }
    TapeBuilder& baseRate(unsigned rate) { return chunk(0x0113, le16(rate)); }
    TapeBuilder& raw(const Bytes& bytes) { return append(bytes); }

    const Bytes& bytes() const { return bytes_; }

    void writePlain(const std::string& path) const { writeFile(path, bytes_); }
    void writeGzip(const std::string& path) const { writeGzipFile(path, bytes_); }

    static void writeGzipFile(const std::string& path, const Bytes& bytes) {
        gzFile out = gzopen(path.c_str(), "wb9");
        if (out == nullptr || (!bytes.empty() && gzwrite(out, bytes.data(), unsigned(bytes.size())) != int(bytes.size())) ||
            gzclose(out) != Z_OK)
            throw std::runtime_error("cannot write " + path);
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
