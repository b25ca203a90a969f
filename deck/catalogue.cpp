// Reads the catalogue. Data chunks that follow each other with no tone or gap between them form
// one stream of bytes, as the machine hears them; in each stream the blocks are read from their
// sync bytes on. Bytes that are no such block (a protected loader's own format, a lone dummy
// byte) are listed as blocks that belong to no file.
#include "deck/catalogue.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "deck/text.h"
#include "examples/acorn_cassette.h"
#include "signal/tape_measure.h"
#include "tape/uef_file.h"

namespace {

constexpr size_t kFieldBytes = 19;  // after the name's zero byte: addresses to header CRC

uint32_t word32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }
unsigned word16(const uint8_t* b) { return unsigned(b[0]) | unsigned(b[1]) << 8; }
uint16_t crcAt(const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); }

bool isDataChunk(uint16_t id) { return id == 0x0100 || id == 0x0104; }
bool isTone(uint16_t id) { return id == 0x0110 || id == 0x0111 || id == 0x0114; }

// The data bytes a chunk's payload carries: 0x0100 as they are; 0x0104 after its three format
// bytes, each packet's data bits (fewer than 8 bits leave the high bits 0).
std::vector<uint8_t> dataBytes(uint16_t id, const std::vector<uint8_t>& payload) {
    if (id == 0x0100) return payload;
    if (payload.size() < 3) return {};
    const unsigned bits = payload[0];
    const uint8_t mask = bits >= 8 ? 0xFF : uint8_t((1u << bits) - 1);
    std::vector<uint8_t> bytes;
    bytes.reserve(payload.size() - 3);
    for (size_t i = 3; i < payload.size(); ++i) bytes.push_back(uint8_t(payload[i] & mask));
    return bytes;
}

// Text from a metadata payload: up to its zero byte, made safe to show (see tapeText).
std::string payloadText(const std::vector<uint8_t>& payload, size_t from = 0) {
    if (from >= payload.size()) return "";
    const uint8_t* start = payload.data() + from;
    const void* zero = std::memchr(start, 0, payload.size() - from);
    const size_t size = zero != nullptr ? size_t(static_cast<const uint8_t*>(zero) - start) : payload.size() - from;
    return tapeText(start, size);
}

std::string hexBytes(const std::vector<uint8_t>& payload) {
    std::string text;
    char hex[4];
    for (uint8_t b : payload) {
        std::snprintf(hex, sizeof hex, "%s%02x", text.empty() ? "" : " ", b);
        text += hex;
    }
    return text;
}

MetadataEntry metadataEntry(unsigned index, uint16_t id, const std::vector<uint8_t>& payload) {
    MetadataEntry entry;
    entry.chunk = index;
    entry.id = id;
    switch (id) {
    case 0x0000: entry.kind = "origin"; break;
    case 0x0001: entry.kind = "instructions"; break;
    case 0x0009: entry.kind = "short title"; break;
    case 0x0120: entry.kind = "position marker"; break;
    case 0x0005: {
        entry.kind = "target machine";
        static const char* const machines[] = {"BBC Model A", "Electron", "BBC Model B", "BBC Master", "Atom"};
        static const char* const keyboards[] = {"any keyboard", "the original keyboard layout", "a remapped keyboard"};
        if (payload.empty()) {
            entry.text = "(empty)";
            return entry;
        }
        const unsigned machine = payload[0] & 0x0F, keyboard = payload[0] >> 4;
        entry.text = machine < 5 ? machines[machine] : "unknown machine " + std::to_string(machine);
        if (keyboard > 0) entry.text += keyboard < 3 ? std::string(", ") + keyboards[keyboard] : ", keyboard " + std::to_string(keyboard);
        entry.fields = {{"machine", std::to_string(machine)}, {"keyboard", std::to_string(keyboard)}};
        return entry;
    }
    case 0x0130: {
        entry.kind = "tape set";
        if (payload.size() >= 3) {
            entry.text = std::to_string(payload[1]) + " tape(s) in the set, " + std::to_string(payload[2]) +
                         " channel(s), vocabulary " + std::to_string(payload[0]);
            entry.fields = {{"vocabulary", std::to_string(payload[0])},
                            {"tapes", std::to_string(payload[1])},
                            {"channels", std::to_string(payload[2])}};
        } else {
            entry.text = "bytes " + hexBytes(payload);
        }
        entry.fields.push_back({"bytes", jsonString(hexBytes(payload))});
        return entry;
    }
    case 0x0131: {
        entry.kind = "tape side";
        if (payload.size() >= 2) {
            const unsigned tape = payload[0] & 0x7F;
            const char side = (payload[0] & 0x80) != 0 ? 'B' : 'A';
            entry.text = "tape " + std::to_string(tape) + " side " + side + ", channel " + std::to_string(payload[1]);
            const std::string description = payloadText(payload, 2);
            if (!description.empty()) entry.text += ": " + description;
            entry.fields = {{"tape", std::to_string(tape)},
                            {"side", jsonString(std::string(1, side))},
                            {"channel", std::to_string(payload[1])},
                            {"description", jsonString(description)}};
        } else {
            entry.text = "bytes " + hexBytes(payload);
        }
        entry.fields.push_back({"bytes", jsonString(hexBytes(payload))});
        return entry;
    }
    default: entry.kind = "information"; break;
    }
    entry.text = payloadText(payload);
    return entry;
}

// One stream of data bytes and, for each byte, the chunk and sample where it starts.
struct ByteStream {
    std::vector<uint8_t> bytes;
    std::vector<unsigned> chunk;
    std::vector<uint64_t> sample;
    uint64_t endSample = 0;
    uint64_t leadSample = 0;  // the tone before the stream's first byte
};

struct Reader {
    const TapeTimes& times;
    Catalogue& catalogue;

    ChunkTime timeOf(unsigned index) const { return index < times.chunks.size() ? times.chunks[index] : ChunkTime{}; }

    // Where the tone that leads up to data chunk index starts: the first of the tone chunks
    // (with silent chunks among them) right before it; the chunk's own start without one.
    uint64_t leadSample(const std::vector<uint16_t>& ids, unsigned index) const {
        uint64_t lead = timeOf(index).startSample;
        for (unsigned j = index; j-- > 0;) {
            const ChunkTime t = timeOf(j);
            if (isTone(ids[j])) {
                if (t.samples > 0) lead = t.startSample;
            } else if (t.samples > 0 || isDataChunk(ids[j]) || ids[j] == 0x0102) {
                break;
            }
        }
        return lead;
    }

    void addOther(const ByteStream& stream, const std::vector<uint16_t>& ids, size_t from, size_t to) {
        CatalogueBlock block;
        block.chunk = stream.chunk[from];
        block.chunkId = ids[block.chunk];
        block.startSample = stream.sample[from];
        block.leadSample = from == 0 ? stream.leadSample : block.startSample;
        block.endSample = to < stream.bytes.size() ? stream.sample[to] : stream.endSample;
        block.bytes = unsigned(to - from);
        catalogue.blocks.push_back(block);
    }

    // Reads the blocks of one stream.
    void readStream(const ByteStream& stream, const std::vector<uint16_t>& ids) {
        const std::vector<uint8_t>& b = stream.bytes;
        const size_t n = b.size();
        size_t at = 0;
        while (at < n) {
            size_t sync = at;
            while (sync < n && b[sync] != acorn::kSyncByte) ++sync;
            if (sync > at) addOther(stream, ids, at, sync);
            if (sync == n) return;
            // The name: up to 10 characters and a zero byte.
            const size_t name = sync + 1;
            size_t nameEnd = name;
            while (nameEnd < n && nameEnd - name <= acorn::kNameChars && b[nameEnd] != 0) ++nameEnd;
            if (nameEnd >= n || b[nameEnd] != 0 || nameEnd + 1 + kFieldBytes > n) {
                // No room for a header: a lone sync byte, or a block cut short in its header.
                addOther(stream, ids, sync, n);
                return;
            }
            CatalogueBlock block;
            block.cfs = true;
            block.chunk = stream.chunk[sync];
            block.chunkId = ids[block.chunk];
            block.startSample = stream.sample[sync];
            block.leadSample = sync == 0 ? stream.leadSample : block.startSample;
            for (size_t i = name; i < nameEnd; ++i) block.name += b[i] < 0x20 || b[i] >= 0x7F ? '?' : char(b[i]);
            const uint8_t* fields = &b[nameEnd + 1];
            block.load = word32(fields);
            block.exec = word32(fields + 4);
            block.number = word16(fields + 8);
            block.length = word16(fields + 10);
            block.flags = fields[12];
            block.headerCrcGood = crcAt(fields + 17) == acorn::crc16(&b[name], size_t(fields + 17 - &b[name]));
            size_t end = nameEnd + 1 + kFieldBytes;
            if (block.length == 0) {
                block.dataCrcGood = true;
            } else {
                const size_t dataEnd = end + block.length;
                if (dataEnd + 2 > n) {
                    block.cutShort = true;
                    end = n;
                } else {
                    block.dataCrcGood = crcAt(&b[dataEnd]) == acorn::crc16(&b[end], block.length);
                    end = dataEnd + 2;
                }
            }
            block.endSample = end < n ? stream.sample[end] : stream.endSample;
            block.bytes = unsigned(end - sync);
            catalogue.blocks.push_back(block);
            at = end;
        }
    }
};

// Groups the cassette blocks into files: a file goes on while the blocks keep its name and
// count up by one, and ends at a block flagged last.
void groupFiles(Catalogue& catalogue) {
    CatalogueFile* open = nullptr;
    unsigned lastNumber = 0;
    const auto sameName = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
               });
    };
    for (size_t i = 0; i < catalogue.blocks.size(); ++i) {
        CatalogueBlock& block = catalogue.blocks[i];
        if (!block.cfs) continue;
        const bool continues = open != nullptr && sameName(open->name, block.name) && block.number == lastNumber + 1;
        if (!continues) {
            if (!block.headerCrcGood) continue;  // a damaged header starts no file
            if (open != nullptr && open->incomplete.empty()) open->incomplete = "no last block";
            catalogue.files.emplace_back();
            open = &catalogue.files.back();
            open->number = unsigned(catalogue.files.size());
            open->name = block.name;
            open->load = block.load;
            open->exec = block.exec;
            open->startSample = block.leadSample;
            if (block.number != 0) {
                char text[48];
                std::snprintf(text, sizeof text, "starts at block %02X", block.number);
                open->incomplete = text;
            }
        }
        block.file = int(open->number - 1);
        open->blocks.push_back(i);
        open->length += block.cutShort ? 0 : block.length;
        open->endSample = block.endSample;
        if (!block.good()) open->badBlocks.push_back(block.number);
        lastNumber = block.number;
        if (block.last()) {
            open->complete = open->incomplete.empty();
            open = nullptr;
        }
    }
    if (open != nullptr && open->incomplete.empty()) open->incomplete = "no last block";
}

void printBlockJson(std::FILE* out, const CatalogueBlock& block, bool first) {
    std::fprintf(out,
                 "%s\n    {\"chunk\": %u, \"chunk_id\": %u, \"chunk_id_hex\": %s, \"cfs\": %s, \"file\": %s, "
                 "\"bytes\": %u, \"lead_sample\": %" PRIu64 ", \"start_sample\": %" PRIu64 ", \"end_sample\": %" PRIu64
                 ", \"start_seconds\": %.6f",
                 first ? "" : ",", block.chunk, unsigned(block.chunkId), jsonString(hexId(block.chunkId)).c_str(),
                 block.cfs ? "true" : "false", block.file < 0 ? "null" : std::to_string(block.file + 1).c_str(),
                 block.bytes, block.leadSample, block.startSample, block.endSample, seconds(block.startSample));
    if (block.cfs)
        std::fprintf(out,
                     ", \"name\": %s, \"number\": %u, \"load\": %u, \"exec\": %u, \"length\": %u, \"flags\": %u, "
                     "\"last\": %s, \"header_crc_good\": %s, \"data_crc_good\": %s, \"cut_short\": %s",
                     jsonString(block.name).c_str(), block.number, block.load, block.exec, block.length,
                     unsigned(block.flags), block.last() ? "true" : "false", block.headerCrcGood ? "true" : "false",
                     block.dataCrcGood ? "true" : "false", block.cutShort ? "true" : "false");
    std::fprintf(out, "}");
}

std::string blockList(const std::vector<unsigned>& numbers) {
    std::string text;
    char hex[8];
    for (unsigned n : numbers) {
        std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", n);
        text += hex;
    }
    return text;
}

}  // namespace

std::vector<uint8_t> readPayload(UefFile& file) {
    constexpr uint32_t kPiece = 1u << 20;
    std::vector<uint8_t> payload;
    for (uint32_t left = file.chunkLength(); left > 0;) {
        const size_t at = payload.size();
        const uint32_t want = std::min(left, kPiece);
        payload.resize(at + want);
        const uint32_t got = file.read(payload.data() + at, want);
        payload.resize(at + got);
        if (got < want) break;
        left -= got;
    }
    return payload;
}

TapeTimes tapeTimes(const TapeMeasure& measure) {
    TapeTimes times;
    times.chunks.reserve(measure.chunks.size());
    for (const MeasuredChunk& chunk : measure.chunks)
        times.chunks.push_back({chunk.id, chunk.plays, chunk.startSample, chunk.samples});
    times.totalSamples = measure.totalSamples;
    times.paritySwapped = measure.parityswapped;
    times.parityReason = measure.parityReason;
    return times;
}

bool measureTimes(const std::string& path, bool archive, TapeTimes& times) {
    TapeMeasure measure;
    if (measureTape(path.c_str(), archive ? Edition::Archive : Edition::Design, measure)) return true;
    times = tapeTimes(measure);
    return false;
}

Catalogue readCatalogue(const std::string& path, const TapeTimes& times) {
    Catalogue catalogue;
    catalogue.totalSamples = times.totalSamples;
    UefFile file;
    if (file.open(path.c_str(), "r", 255, 255)) return catalogue;
    Reader reader{times, catalogue};
    std::vector<uint16_t> ids;
    ByteStream stream;
    const auto endStream = [&] {
        if (!stream.bytes.empty()) reader.readStream(stream, ids);
        stream = ByteStream{};
    };
    std::vector<uint8_t> payload;
    for (unsigned index = 0;; ++index) {
        const uint16_t id = file.chunkId();
        ids.push_back(id);
        payload = readPayload(file);
        const ChunkTime time = reader.timeOf(index);
        if (isDataChunk(id)) {
            catalogue.hasDefinedFormat |= id == 0x0104;
            const std::vector<uint8_t> bytes = dataBytes(id, payload);
            if (stream.bytes.empty()) stream.leadSample = reader.leadSample(ids, index);
            for (size_t i = 0; i < bytes.size(); ++i) {
                stream.bytes.push_back(bytes[i]);
                stream.chunk.push_back(index);
                stream.sample.push_back(time.startSample + time.samples * i / bytes.size());
            }
            stream.endSample = time.startSample + time.samples;
        } else if (time.samples > 0 || id == 0x0102) {
            endStream();  // a tone, a gap or other bits: the machine looks for a new block
        }
        if (id >> 8 == 0x00 || id == 0x0120 || id == 0x0130 || id == 0x0131)
            catalogue.metadata.push_back(metadataEntry(index, id, payload));
        if (file.nextChunk() || file.hasWrapped()) break;
    }
    endStream();
    groupFiles(catalogue);
    return catalogue;
}

CataloguePlace placeAt(const Catalogue& catalogue, uint64_t sample) {
    CataloguePlace place;
    for (size_t f = 0; f < catalogue.files.size(); ++f)
        if (catalogue.files[f].startSample <= sample) place.file = int(f);
    if (place.file < 0) return place;
    for (size_t b : catalogue.files[size_t(place.file)].blocks)
        if (catalogue.blocks[b].leadSample <= sample) place.block = int(b);
    return place;
}

int findFile(const Catalogue& catalogue, const std::string& wanted) {
    const auto upper = [](std::string text) {
        for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    for (const CatalogueFile& file : catalogue.files)
        if (upper(file.name) == upper(wanted)) return int(file.number - 1);
    if (!wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos && wanted.size() < 9) {
        const unsigned long number = std::stoul(wanted);
        if (number >= 1 && number <= catalogue.files.size()) return int(number - 1);
    }
    return -1;
}

std::string placeText(const Catalogue& catalogue, const CataloguePlace& place) {
    if (place.file < 0) return "";
    std::string text = catalogue.files[size_t(place.file)].name;
    if (place.block >= 0) {
        char number[24];
        std::snprintf(number, sizeof number, " block %02X", catalogue.blocks[size_t(place.block)].number);
        text += number;
    }
    return text;
}

void printCatalogueTable(std::FILE* out, const Catalogue& catalogue) {
    if (!catalogue.metadata.empty()) {
        std::fprintf(out, "metadata:\n");
        for (const MetadataEntry& entry : catalogue.metadata)
            std::fprintf(out, "%5u  %s  %-16s %s\n", entry.chunk, hexId(entry.id).c_str(), entry.kind.c_str(),
                         entry.text.c_str());
    }
    std::fprintf(out, "files:\n");
    if (catalogue.files.empty()) std::fprintf(out, "  (no cassette files)\n");
    else
        std::fprintf(out, "%4s  %-10s  %-8s  %-8s  %7s  %6s  %-12s  %11s  %10s\n", "file", "name", "load", "exec",
                     "length", "blocks", "CRCs", "starts at", "plays");
    for (const CatalogueFile& file : catalogue.files) {
        std::string crcs = file.badBlocks.empty() ? "good" : "bad: " + blockList(file.badBlocks);
        std::fprintf(out, "%4u  %-10s  %08X  %08X  %7" PRIu64 "  %6zu  %-12s  %11s  %10.3f\n", file.number,
                     file.name.c_str(), file.load, file.exec, file.length, file.blocks.size(), crcs.c_str(),
                     clockText(file.startSample).c_str(), seconds(file.endSample - file.startSample));
        if (!file.complete) std::fprintf(out, "      %s: incomplete, %s\n", file.name.c_str(), file.incomplete.c_str());
    }
    constexpr size_t kLooseShown = 20;  // the rest are in the JSON
    size_t loose = 0;
    for (const CatalogueBlock& block : catalogue.blocks) {
        if (block.file >= 0) continue;
        if (loose++ == 0) std::fprintf(out, "blocks that belong to no file:\n");
        if (loose > kLooseShown) continue;
        if (block.cfs)
            std::fprintf(out, "  chunk %u at %s: cassette block \"%s\" %02X, %u byte%s, header CRC %s\n", block.chunk,
                         clockText(block.startSample).c_str(), block.name.c_str(), block.number, block.bytes,
                         block.bytes == 1 ? "" : "s", block.headerCrcGood ? "good" : "bad");
        else
            std::fprintf(out, "  chunk %u at %s: %u byte%s, no cassette block\n", block.chunk,
                         clockText(block.startSample).c_str(), block.bytes, block.bytes == 1 ? "" : "s");
    }
    if (loose > kLooseShown)
        std::fprintf(out, "  and %zu more (info --json lists every block)\n", loose - kLooseShown);
}

void printCatalogueJson(std::FILE* out, const Catalogue& catalogue) {
    std::fprintf(out, ",\n  \"metadata\": [");
    for (size_t i = 0; i < catalogue.metadata.size(); ++i) {
        const MetadataEntry& entry = catalogue.metadata[i];
        std::fprintf(out, "%s\n    {\"chunk\": %u, \"id\": %u, \"id_hex\": %s, \"kind\": %s, \"text\": %s",
                     i == 0 ? "" : ",", entry.chunk, unsigned(entry.id), jsonString(hexId(entry.id)).c_str(),
                     jsonString(entry.kind).c_str(), jsonString(entry.text).c_str());
        for (const auto& field : entry.fields) std::fprintf(out, ", \"%s\": %s", field.first.c_str(), field.second.c_str());
        std::fprintf(out, "}");
    }
    std::fprintf(out, "%s],\n  \"files\": [", catalogue.metadata.empty() ? "" : "\n  ");
    for (size_t i = 0; i < catalogue.files.size(); ++i) {
        const CatalogueFile& file = catalogue.files[i];
        std::string bad;
        for (unsigned n : file.badBlocks) bad += (bad.empty() ? "" : ", ") + std::to_string(n);
        std::fprintf(out,
                     "%s\n    {\"number\": %u, \"name\": %s, \"load\": %u, \"exec\": %u, \"length\": %" PRIu64
                     ", \"blocks\": %zu, \"crc_good\": %s, \"bad_blocks\": [%s], \"complete\": %s, \"incomplete\": %s, "
                     "\"start_sample\": %" PRIu64 ", \"start_seconds\": %.6f, \"samples\": %" PRIu64
                     ", \"seconds\": %.6f}",
                     i == 0 ? "" : ",", file.number, jsonString(file.name).c_str(), file.load, file.exec, file.length,
                     file.blocks.size(), file.badBlocks.empty() ? "true" : "false", bad.c_str(),
                     file.complete ? "true" : "false", file.complete ? "null" : jsonString(file.incomplete).c_str(),
                     file.startSample, seconds(file.startSample), file.endSample - file.startSample,
                     seconds(file.endSample - file.startSample));
    }
    std::fprintf(out, "%s],\n  \"blocks\": [", catalogue.files.empty() ? "" : "\n  ");
    for (size_t i = 0; i < catalogue.blocks.size(); ++i) printBlockJson(out, catalogue.blocks[i], i == 0);
    std::fprintf(out, "%s]", catalogue.blocks.empty() ? "" : "\n  ");
}
