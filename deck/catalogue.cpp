// Reads the catalogue. Data chunks that follow each other with no tone or gap between them form
// one stream of bytes, as the machine hears them; in each stream the blocks are read from their
// sync bytes on. Bytes that are no such block (a protected loader's own format, a sync byte met
// by chance, a lone byte) are kept as blocks that belong to no file, and the table shows each
// stretch of them as one line; the lone byte an Acorn machine writes in a file's lead tone
// counts as part of that file's lead.
#include "deck/catalogue.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <functional>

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

// Reads the blocks of the streams of data bytes, a byte at a time, keeping only the block being
// read: its header bytes, and its data's CRC as the bytes go by.
class BlockReader {
public:

    // A stream starts: its first byte follows the carrier tone that starts at lead.
    void startStream(uint64_t lead) {
        inStream_ = true;
        streamLead_ = lead;
        atStreamStart_ = true;
    }
    bool inStream() const { return inStream_; }
    bool atStreamStart() const { return atStreamStart_; }  // no byte of the stream yet

    // The next byte of the stream, from chunk (its tape number) at sample.
    void byte(uint8_t b, unsigned chunk, uint16_t chunkId, uint64_t sample) {
        finishPending(sample);
        const uint64_t lead = atStreamStart_ ? streamLead_ : sample;
        atStreamStart_ = false;
        step(b, chunk, chunkId, sample, lead);
        lastChunk_ = chunk;
    }

    // The stream ends at sample: a block still being read is cut short there.
    void endStream(uint64_t sample) {
        if (!inStream_) return;
        inStream_ = false;
        switch (state_) {
        case State::Seeking:
            if (other_) {
                block_.endSample = sample;
                endBlock();
            }
            break;
        case State::Header:
            // No room for a header: a lone sync byte, or a block cut short in its header; data
            // of no block, as the bytes before it are.
            if (suspended_) {
                const unsigned bytes = block_.bytes;
                block_ = before_;
                block_.bytes += bytes;
                suspended_ = false;
            }
            block_.cfs = false;
            block_.name.clear();
            block_.endSample = sample;
            endBlock();
            break;
        case State::Data:
        case State::DataCrc:
            block_.cutShort = true;
            block_.dataCrcGood = false;
            block_.endSample = sample;
            endBlock();
            break;
        }
        finishPending(sample);
        state_ = State::Seeking;
    }

    std::function<void(const CatalogueBlock&)> onBlock;  // each block as it is read, in tape order

private:
    enum class State { Seeking, Header, Data, DataCrc };
    struct Place {  // where a byte of the header was read
        unsigned chunk;
        uint16_t chunkId;
        uint64_t sample;
    };

    // Reads b as the state of the block being read says; lead is where the byte's carrier tone
    // starts (itself but for a stream's first byte).
    void step(uint8_t b, unsigned chunk, uint16_t chunkId, uint64_t sample, uint64_t lead) {
        switch (state_) {
        case State::Seeking:
            if (b != acorn::kSyncByte) {
                if (!other_) startOther(chunk, chunkId, sample, lead);
                ++block_.bytes;
                return;
            }
            // Bytes that are no block end where a block's sync byte starts: they wait until its
            // header shows that it is one.
            suspended_ = other_;
            if (other_) {
                before_ = block_;
                before_.endSample = sample;
                before_.endChunk = lastChunk_;
                other_ = false;
            }
            block_ = CatalogueBlock();
            block_.cfs = true;
            block_.chunk = chunk;
            block_.chunkId = chunkId;
            block_.startSample = sample;
            block_.leadSample = lead;
            block_.bytes = 1;
            header_.clear();
            headerPlaces_.clear();
            nameEnd_ = 0;
            state_ = State::Header;
            return;
        case State::Header:
            ++block_.bytes;
            header_.push_back(b);
            headerPlaces_.push_back({chunk, chunkId, sample});
            if (nameEnd_ == 0) {
                if (b == 0) {
                    nameEnd_ = header_.size();
                } else if (header_.size() > acorn::kNameChars + 1) {
                    notABlock();  // no zero byte ends the name
                }
                return;
            }
            if (header_.size() == nameEnd_ + kFieldBytes) readHeader();
            return;
        case State::Data:
            ++block_.bytes;
            if (dataLeft_ > 0) {
                crc_ = crcStep(crc_, b);
                if (--dataLeft_ == 0) state_ = State::DataCrc;
                return;
            }
            return;
        case State::DataCrc:
            ++block_.bytes;
            storedCrc_ = uint16_t(storedCrc_ << 8 | b);
            if (++crcBytes_ == 2) {
                block_.dataCrcGood = storedCrc_ == crc_;
                completeBlock();
            }
            return;
        }
    }

    static uint16_t crcStep(uint16_t crc, uint8_t b) {
        crc ^= uint16_t(b << 8);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t(crc << 1 ^ 0x1021) : uint16_t(crc << 1);
        return crc;
    }

    void startOther(unsigned chunk, uint16_t chunkId, uint64_t sample, uint64_t lead) {
        block_ = CatalogueBlock();
        block_.chunk = chunk;
        block_.chunkId = chunkId;
        block_.startSample = sample;
        block_.leadSample = lead;
        other_ = true;
    }

    void readHeader() {
        const uint8_t* b = header_.data();
        for (size_t i = 0; i + 1 < nameEnd_; ++i) block_.name += char(b[i]);
        const uint8_t* fields = b + nameEnd_;
        block_.load = word32(fields);
        block_.exec = word32(fields + 4);
        block_.number = word16(fields + 8);
        block_.length = word16(fields + 10);
        block_.flags = fields[12];
        block_.headerCrcGood = crcAt(fields + 17) == acorn::crc16(b, nameEnd_ + 17);
        if (!block_.headerCrcGood && !plausible()) {
            notABlock();
            return;
        }
        if (suspended_) {
            suspended_ = false;
            if (onBlock) onBlock(before_);
        }
        if (block_.length == 0) {
            block_.dataCrcGood = true;
            completeBlock();
            return;
        }
        dataLeft_ = block_.length;
        crc_ = 0;
        storedCrc_ = 0;
        crcBytes_ = 0;
        state_ = State::Data;
    }

    // Fields a filing system could have written: a block's data is at most 256 bytes, and a
    // name that the machine saved was typed.
    bool plausible() const {
        return block_.length <= acorn::kBlockBytes && typedName(block_.name);
    }

    // A header whose name has no end, or whose CRC is bad and whose fields are implausible, is a
    // chance match of the sync byte in other data: the sync byte is data of no block, and the
    // bytes after it are read again from there, as the machine goes on looking for a block.
    void notABlock() {
        const std::vector<uint8_t> bytes = header_;
        const std::vector<Place> places = headerPlaces_;
        const CatalogueBlock sync = block_;
        if (suspended_) {
            block_ = before_;  // the data before it goes on
            other_ = true;
            suspended_ = false;
            ++block_.bytes;
        } else {
            startOther(sync.chunk, sync.chunkId, sync.startSample, sync.leadSample);
            block_.bytes = 1;
        }
        state_ = State::Seeking;
        lastChunk_ = sync.chunk;
        for (size_t i = 0; i < bytes.size(); ++i) byte(bytes[i], places[i].chunk, places[i].chunkId, places[i].sample);
    }

    // The block is read; it ends where the next byte starts, or where the stream ends.
    void completeBlock() {
        pending_ = true;
        state_ = State::Seeking;
    }

    void finishPending(uint64_t sample) {
        if (!pending_) return;
        pending_ = false;
        block_.endSample = sample;
        endBlock();
    }

    void endBlock() {
        other_ = false;
        pending_ = false;
        block_.endChunk = lastChunk_;
        if (onBlock) onBlock(block_);
    }

    bool inStream_ = false;
    bool atStreamStart_ = false;
    uint64_t streamLead_ = 0;
    State state_ = State::Seeking;
    CatalogueBlock block_;  // the block being read
    bool other_ = false;    // block_ gathers bytes that are no cassette block
    bool pending_ = false;  // block_ is read and waits for its end sample
    std::vector<uint8_t> header_;  // after the sync byte: name, zero, fields
    std::vector<Place> headerPlaces_;  // where each byte of header_ was read
    bool suspended_ = false;  // before_ holds the data of no block before the header being read
    CatalogueBlock before_;
    unsigned lastChunk_ = 0;  // the chunk of the byte read last
    size_t nameEnd_ = 0;    // bytes of header_ up to and with the name's zero byte; 0 before it
    unsigned dataLeft_ = 0;
    uint16_t crc_ = 0, storedCrc_ = 0;
    unsigned crcBytes_ = 0;
};

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Groups the cassette blocks into files as they are read: a file goes on while the blocks keep
// its name and their numbers go up, and ends at a block flagged last. Keeps the blocks and files
// up to the catalogue's limits and counts the rest.
class FileGrouper {
public:
    explicit FileGrouper(Catalogue& catalogue) : catalogue_(catalogue) {}

    void add(CatalogueBlock block) {
        // The filing system goes on reading a file while its blocks keep the name and count
        // forward; a protected tape may skip numbers, which the file notes.
        const bool continues = block.cfs && open_ && sameName(openName_, block.name) && block.number > lastNumber_;
        const bool startsFile = block.cfs && !continues && block.headerCrcGood;  // a damaged header starts none
        if (held_) {
            held_ = false;
            if (startsFile) block.leadSample = heldLead_.leadSample;
            else addLoose(heldLead_);
        }
        if (!continues && !startsFile) {
            addLoose(block);
            return;
        }
        if (startsFile) {
            closeFile("no last block");
            open_ = true;
            openName_ = block.name;
            kept_ = !full_ && catalogue_.files.size() < kCatalogueFiles;
            if (kept_) {
                catalogue_.files.emplace_back();
                CatalogueFile& file = openFile();
                file.number = unsigned(catalogue_.files.size());
                file.name = block.name;
                file.load = block.load;
                file.exec = block.exec;
                file.startSample = block.leadSample;
                if (block.number != 0) {
                    char text[48];
                    std::snprintf(text, sizeof text, "starts at block %02X", block.number);
                    file.incomplete = text;
                }
            } else {
                full_ = true;
                ++catalogue_.filesNotKept;
            }
        }
        const unsigned previous = lastNumber_;
        lastNumber_ = block.number;
        if (block.last()) open_ = false;
        if (!kept_) {
            notKept(block);
            return;
        }
        CatalogueFile& file = catalogue_.files.back();
        if (continues && block.number != previous + 1) file.numberingGaps = true;
        block.file = int(file.number - 1);
        file.length += block.cutShort ? 0 : block.length;
        file.endSample = block.endSample;
        ++file.blockCount;
        if (!block.good()) file.badBlocks.push_back(block.number);
        if (keep(block)) file.blocks.push_back(catalogue_.blocks.size() - 1);
        if (block.last()) file.complete = file.incomplete.empty();
    }

    // A lone byte in a stream of its own, with nothing but carrier tone after it: the byte an
    // Acorn machine writes in the lead tone before a file's first block. When a file's first
    // block comes next, it is part of that file's lead; otherwise it is data of no file.
    void addLeadByte(const CatalogueBlock& block) {
        if (held_) addLoose(heldLead_);
        heldLead_ = block;
        held_ = true;
    }
    // Something other than carrier tone followed the lone byte: it leads to no file.
    void endLead() {
        if (held_) addLoose(heldLead_);
        held_ = false;
    }

    void finish() {
        endLead();
        closeFile("no last block");
    }

private:
    CatalogueFile& openFile() { return catalogue_.files.back(); }

    void closeFile(const char* why) {
        if (open_ && kept_ && openFile().incomplete.empty()) openFile().incomplete = why;
        open_ = false;
    }

    void addLoose(const CatalogueBlock& block) {
        ++catalogue_.looseBlocks;
        keep(block);
    }

    void notKept(const CatalogueBlock& block) {
        if (catalogue_.blocksNotKept++ == 0) catalogue_.notKeptFrom = block.leadSample;
    }

    // Keeps the block while there is room; true when kept.
    bool keep(const CatalogueBlock& block) {
        if (full_ || catalogue_.blocks.size() >= kCatalogueBlocks) {
            full_ = true;
            notKept(block);
            return false;
        }
        catalogue_.blocks.push_back(block);
        return true;
    }

    Catalogue& catalogue_;
    bool open_ = false;       // a file takes more blocks: the one named openName_
    bool kept_ = false;       // that file is the last of catalogue_.files (not one past the limits)
    std::string openName_;
    unsigned lastNumber_ = 0;  // of its last block
    bool full_ = false;       // the limits are reached: nothing more is kept
    bool held_ = false;       // heldLead_ waits for the block after it
    CatalogueBlock heldLead_;
};

void printBlockJson(std::FILE* out, const CatalogueBlock& block, bool first) {
    std::fprintf(out,
                 "%s\n    {\"chunk\": %u, \"chunk_id\": %u, \"chunk_id_hex\": %s, \"cfs\": %s, \"file\": %s, "
                 "\"end_chunk\": %u, \"bytes\": %u, \"lead_sample\": %" PRIu64 ", \"start_sample\": %" PRIu64 ", \"end_sample\": %" PRIu64
                 ", \"start_seconds\": %.6f",
                 first ? "" : ",", block.chunk, unsigned(block.chunkId), jsonString(hexId(block.chunkId)).c_str(),
                 block.cfs ? "true" : "false", block.file < 0 ? "null" : std::to_string(block.file + 1).c_str(),
                 block.endChunk, block.bytes, block.leadSample, block.startSample, block.endSample, seconds(block.startSample));
    if (block.cfs)
        std::fprintf(out,
                     ", \"name\": %s, \"number\": %u, \"load\": %u, \"exec\": %u, \"length\": %u, \"flags\": %u, "
                     "\"last\": %s, \"header_crc_good\": %s, \"data_crc_good\": %s, \"cut_short\": %s",
                     nameJson(block.name).c_str(), block.number, block.load, block.exec, block.length,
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

bool measureTimes(const std::string& path, bool archive, TapeTimes& times, const std::atomic<int32_t>* stop) {
    TapeMeasure measure;
    if (measureTape(path.c_str(), archive ? Edition::Archive : Edition::Design, measure, [](const MeasuredChunk&) {},
                    ParityPlay::Origin, kNoTexts, stop))
        return true;
    times = TapeTimes();
    times.totalSamples = measure.totalSamples;
    times.paritySwapped = measure.parityswapped;
    times.parityReason = measure.parityReason;
    return false;
}

bool walkTape(const std::string& path, Edition edition, TapeMeasure& measure, const ChunkVisitor& visit,
              const std::atomic<int32_t>* stop) {
    UefFile file;
    if (file.open(path.c_str(), "r", 255, 255)) return true;
    file.setStopFlag(stop);
    bool onChunk = true;  // file stands on the chunk the pass hands on next
    unsigned at = 0;      // its index
    UefFile none;  // for a chunk the file does not reach: reads nothing
    return measureTape(
        path.c_str(), edition, measure,
        [&](const MeasuredChunk& chunk) {
            while (onChunk && at < chunk.index) {
                onChunk = !file.nextChunk() && !file.hasWrapped();
                ++at;
            }
            visit(chunk, onChunk && at == chunk.index ? file : none);
        },
        ParityPlay::Origin, kNoTexts, stop);
}

Catalogue readCatalogue(const std::string& path, Edition edition, const ChunkNumbering& number,
                        const std::atomic<int32_t>* stop) {
    Catalogue catalogue;
    FileGrouper grouper(catalogue);
    BlockReader reader;
    unsigned streamBlocks = 0;  // blocks read of the stream being read
    bool ending = false;        // the stream ends: a block handed on now is its last
    reader.onBlock = [&](const CatalogueBlock& block) {
        const bool alone = ending && streamBlocks == 0;
        ++streamBlocks;
        if (alone && !block.cfs && block.bytes == 1) grouper.addLeadByte(block);
        else grouper.add(block);
    };
    const auto endStream = [&](uint64_t sample) {
        ending = true;
        reader.endStream(sample);
        ending = false;
    };
    const auto tapeNumber = [&number](unsigned index) { return number ? number(index) : index; };
    // The tone that leads up to the next data chunk: the first of the tone chunks (with silent
    // chunks among them) right before it.
    bool haveLead = false;
    uint64_t lead = 0;
    uint64_t streamEnd = 0;
    constexpr uint32_t kPiece = 1u << 16;
    std::vector<uint8_t> piece;
    TapeMeasure measure;
    const bool failed = walkTape(path, edition, measure, [&](const MeasuredChunk& time, UefFile& file) {
        const uint16_t id = time.id;
        const unsigned index = tapeNumber(time.index);
        // Only the bytes the engine plays reach the machine: a data chunk the edition passes over
        // (0x0104 before UEF 0.10, a format it cannot play) is heard as nothing at all.
        if (isDataChunk(id) && time.plays && time.samples > 0) {
            catalogue.hasDefinedFormat |= id == 0x0104;
            if (!reader.inStream() || reader.atStreamStart()) {
                reader.startStream(haveLead ? lead : time.startSample);
                streamBlocks = 0;
            }
            // The data bytes: 0x0100's payload; 0x0104's after its three format bytes, each
            // packet's data bits (fewer than 8 leave the high bits 0).
            uint32_t skip = 0;
            uint8_t mask = 0xFF;
            if (id == 0x0104) {
                uint8_t format[3];
                if (file.read(format, 3) < 3) skip = UINT32_MAX;
                else mask = format[0] >= 8 ? 0xFF : uint8_t((1u << format[0]) - 1);
            }
            const uint64_t declared = id == 0x0104 ? (time.length >= 3 ? time.length - 3 : 0) : time.length;
            piece.resize(size_t(std::min<uint64_t>(declared, kPiece)));
            // How the bytes are timed: spread evenly over the chunk's samples. A chunk that the
            // end of the file cuts off is timed over the bytes it holds when they fit in one
            // piece.
            uint64_t count = declared, i = 0;
            bool first = true;
            while (skip == 0 && !stopRaised(stop)) {
                const uint32_t got = piece.empty() ? 0 : file.read(piece.data(), uint32_t(piece.size()));
                if (got == 0) break;
                if (first && got < piece.size()) count = got;
                first = false;
                for (uint32_t k = 0; k < got; ++k, ++i)
                    reader.byte(uint8_t(piece[k] & mask), index, id, time.startSample + time.samples * i / count);
                if (got < piece.size()) break;
            }
            streamEnd = time.startSample + time.samples;
            haveLead = false;
        } else if (time.samples > 0 || id == 0x0102) {
            endStream(streamEnd);  // a tone, a gap or other bits: the machine looks for a new block
            if (isTone(id)) {
                if (!haveLead) lead = time.startSample;
                haveLead = true;
            } else {
                grouper.endLead();
                haveLead = false;
            }
        }
        if (id >> 8 == 0x00 || id == 0x0120 || id == 0x0130 || id == 0x0131) {
            if (catalogue.metadata.size() < kCatalogueMetadata) {
                std::vector<uint8_t> payload(std::min<uint32_t>(time.length, kLongestMetadata));
                payload.resize(payload.empty() ? 0 : file.read(payload.data(), uint32_t(payload.size())));
                catalogue.metadata.push_back(metadataEntry(index, id, payload));
            } else {
                ++catalogue.metadataNotKept;
            }
        }
    }, stop);
    endStream(streamEnd);
    grouper.finish();
    if (failed) return Catalogue();
    catalogue.totalSamples = measure.totalSamples;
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

FileMatch matchFile(const Catalogue& catalogue, const std::string& wanted) {
    FileMatch match;
    for (const CatalogueFile& file : catalogue.files) {
        if (!sameName(file.name, wanted) && !sameName(shownName(file.name), wanted)) continue;
        if (match.count++ == 0) match.file = int(file.number - 1);
        if (match.numbers.size() < kMatchesListed) match.numbers.push_back(file.number);
    }
    if (match.count > 1) match.file = -1;
    if (match.count > 0 || wanted.empty() || wanted.size() > 9 || wanted.find_first_not_of("0123456789") != std::string::npos)
        return match;
    const unsigned long number = std::stoul(wanted);
    if (number >= 1 && number <= catalogue.files.size()) {
        match.file = int(number - 1);
        match.count = 1;
        match.numbers.push_back(unsigned(number));
    }
    return match;
}

int findFile(const Catalogue& catalogue, const std::string& wanted) { return matchFile(catalogue, wanted).file; }

std::string placeText(const Catalogue& catalogue, const CataloguePlace& place) {
    if (place.file < 0) return "";
    std::string text = shownName(catalogue.files[size_t(place.file)].name);
    if (place.block >= 0) {
        char number[24];
        std::snprintf(number, sizeof number, " block %02X", catalogue.blocks[size_t(place.block)].number);
        text += number;
    }
    return text;
}

void printMetadataTable(std::FILE* out, const Catalogue& catalogue) {
    if (catalogue.metadata.empty()) return;
    std::fprintf(out, "metadata:\n");
    for (const MetadataEntry& entry : catalogue.metadata)
        std::fprintf(out, "%5u  %s  %-16s %s\n", entry.chunk, hexId(entry.id).c_str(), entry.kind.c_str(),
                     entry.text.c_str());
}

void printCatalogueTable(std::FILE* out, const Catalogue& catalogue) {
    // Within 80 columns: a file's faults are noted on lines of their own below it.
    std::fprintf(out, "files:\n");
    if (catalogue.files.empty()) std::fprintf(out, "  (no cassette files)\n");
    else
        std::fprintf(out, "%4s  %-10s  %-8s %-8s %7s %6s  %-4s %11s %8s\n", "file", "name", "load", "exec", "length",
                     "blocks", "CRCs", "starts at", "plays");
    for (const CatalogueFile& file : catalogue.files) {
        const std::string name = shownName(file.name);
        std::fprintf(out, "%4u  %-10s  %08X %08X %7" PRIu64 " %6u  %-4s %11s %8.3f\n", file.number, name.c_str(),
                     file.load, file.exec, file.length, file.blockCount, file.badBlocks.empty() ? "good" : "bad",
                     startText(file.startSample).c_str(), seconds(file.endSample - file.startSample));
        if (!file.badBlocks.empty())
            std::fprintf(out, "      %s: bad CRCs in block%s %s\n", name.c_str(), file.badBlocks.size() == 1 ? "" : "s",
                         blockList(file.badBlocks).c_str());
        if (!file.complete) std::fprintf(out, "      %s: incomplete, %s\n", name.c_str(), file.incomplete.c_str());
        if (file.numberingGaps) std::fprintf(out, "      %s: block numbers skip some (as protected tapes do)\n", name.c_str());
    }
    // What the limits left out, counted (a tape made of millions of blocks ends here).
    if (catalogue.blocksNotKept > 0)
        std::fprintf(out, "  not listed: %" PRIu64 " more block%s (%" PRIu64 " file%s) from %s on; the catalogue keeps %zu files, %zu blocks\n",
                     catalogue.blocksNotKept, catalogue.blocksNotKept == 1 ? "" : "s", catalogue.filesNotKept,
                     catalogue.filesNotKept == 1 ? "" : "s", startText(catalogue.notKeptFrom).c_str(), kCatalogueFiles,
                     kCatalogueBlocks);
    // The data of no file, a line for each stretch of it between files: a protected loader's
    // own blocks, lone bytes, damaged blocks.
    constexpr size_t kStretchesShown = 20;  // the rest are counted; the JSON lists every block
    size_t stretches = 0;
    for (size_t b = 0; b < catalogue.blocks.size();) {
        if (catalogue.blocks[b].file >= 0) {
            ++b;
            continue;
        }
        const CatalogueBlock& first = catalogue.blocks[b];
        uint64_t bytes = 0, damaged = 0;
        size_t end = b;
        for (; end < catalogue.blocks.size() && catalogue.blocks[end].file < 0; ++end) {
            bytes += catalogue.blocks[end].bytes;
            damaged += catalogue.blocks[end].cfs;
        }
        const CatalogueBlock& last = catalogue.blocks[end - 1];
        const size_t count = end - b;
        b = end;
        if (stretches++ == 0) std::fprintf(out, "data that belongs to no file:\n");
        if (stretches > kStretchesShown) continue;
        const std::string chunks = first.chunk == last.endChunk ? "chunk " + std::to_string(first.chunk)
                                                                : "chunks " + std::to_string(first.chunk) + " to " +
                                                                      std::to_string(last.endChunk);
        std::string what = "no cassette block";
        char block[64];
        if (damaged == 1 && count == 1) {
            std::snprintf(block, sizeof block, "cassette block \"%s\" %02X with a bad header CRC",
                          shownName(first.name).c_str(), first.number);
            what = block;
        } else if (damaged > 0) {
            what += " but for " + std::to_string(damaged) + " cassette header" + (damaged == 1 ? "" : "s") + " with bad CRCs";
        }
        std::fprintf(out, "  %s to %s, %s: %" PRIu64 " byte%s, %s\n", startText(first.startSample).c_str(),
                     clockText(last.endSample).c_str(), chunks.c_str(), bytes, bytes == 1 ? "" : "s", what.c_str());
    }
    if (stretches > kStretchesShown)
        std::fprintf(out, "  and %zu more stretches (info --json lists every block)\n", stretches - kStretchesShown);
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
                     ", \"blocks\": %u, \"numbering_gaps\": %s, \"crc_good\": %s, \"bad_blocks\": [%s], \"complete\": %s, \"incomplete\": %s, "
                     "\"start_sample\": %" PRIu64 ", \"start_seconds\": %.6f, \"samples\": %" PRIu64
                     ", \"seconds\": %.6f}",
                     i == 0 ? "" : ",", file.number, nameJson(file.name).c_str(), file.load, file.exec, file.length,
                     file.blockCount, file.numberingGaps ? "true" : "false", file.badBlocks.empty() ? "true" : "false", bad.c_str(),
                     file.complete ? "true" : "false", file.complete ? "null" : jsonString(file.incomplete).c_str(),
                     file.startSample, seconds(file.startSample), file.endSample - file.startSample,
                     seconds(file.endSample - file.startSample));
    }
    std::fprintf(out, "%s],\n  \"blocks\": [", catalogue.files.empty() ? "" : "\n  ");
    for (size_t i = 0; i < catalogue.blocks.size(); ++i) printBlockJson(out, catalogue.blocks[i], i == 0);
    std::fprintf(out, "%s]", catalogue.blocks.empty() ? "" : "\n  ");
    // What the limits left out: counted, and where it starts.
    std::fprintf(out, ",\n  \"files_not_listed\": %" PRIu64 ",\n  \"blocks_not_listed\": %" PRIu64
                      ",\n  \"not_listed_from_sample\": %s",
                 catalogue.filesNotKept, catalogue.blocksNotKept,
                 catalogue.blocksNotKept > 0 ? std::to_string(catalogue.notKeptFrom).c_str() : "null");
}
