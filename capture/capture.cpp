/*
 * Turns a recording, as sound or as the pulses of a CSW file, into a UEF tape and reports how each
 * cassette block came through. Both kinds of input become timed edges for one Transcriber, whose
 * chunks return through a callback that writes them to the output. When no channel is asked for, a
 * seekable multichannel file is first decoded whole to choose one, then rewound. Unless written in
 * place, the tape grows under a temporary name and is renamed at the end. Block results are read
 * back from that tape and matched by chunk number to the times noted during writing.
 */
#include "capture/capture.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "capture/edge_finder.h"
#include "capture/transcriber.h"
#include "deck/catalogue.h"
#include "deck/text.h"
#include "examples/acorn_cassette.h"
#include "tape/csw_file.h"
#include "tape/uef_file.h"
#include "tape/uef_format.h"

namespace {

// Frames per read, and so also the interval between looks at the stop flag and between progress
// calls for sound: 16384 frames are about 0.37 s at 44100 Hz.
constexpr size_t kBlockFrames = 1 << 14;

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Deleter that closes the sound file on each early return of captureTape. A null pointer never
// reaches it, so a capture from options.source closes nothing here.
struct SndCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

// How well a channel decodes: cassette blocks with a good header CRC and with a good data CRC,
// then frames that framed, then its energy; compared in that order.
struct ChannelScore {
    // The two counts are added before comparing: 5 headers and 3 data blocks tie with 4 and 4, and
    // framed then decides. A block without data adds to goodHeaders alone.
    unsigned goodHeaders = 0, goodData = 0;
    uint64_t framed = 0;
    double energy = 0;
    bool operator<(const ChannelScore& o) const {
        if (goodHeaders + goodData != o.goodHeaders + o.goodData) return goodHeaders + goodData < o.goodHeaders + o.goodData;
        if (framed != o.framed) return framed < o.framed;
        return energy < o.energy;
    }
};

// A cassette block's header framed at bytes[at] (the sync byte), and its CRCs checked.
struct BlockFrame {
    // name and data point into the run given to frameBlock, so a frame is of use only while those
    // bytes live.
    const uint8_t* name = nullptr;
    size_t nameEnd = 0;  // the name's length, before its zero byte
    unsigned number = 0;
    bool headerCrcGood = false;
    const uint8_t* data = nullptr;
    size_t length = 0;
    bool whole = false;        // the data and its CRC are all in the run
    bool dataCrcGood = false;  // whole, and the CRC matches (a block of no data: whole alone)
};

// False where bytes[at] starts no header: not a sync byte, no name end, or the run ends first.
bool frameBlock(const uint8_t* bytes, size_t size, size_t at, BlockFrame& frame) {
    if (bytes[at] != acorn::kSyncByte) return false;
    const uint8_t* b = bytes + at + 1;
    // Counts the bytes after the sync byte. The caller keeps at below size, so this cannot wrap
    // below zero.
    const size_t left = size - at - 1;
    size_t nameEnd = 0;
    while (nameEnd < 11 && nameEnd < left && b[nameEnd] != 0) ++nameEnd;
    // A name has at most 10 characters, and an empty one is accepted. After its zero byte come 19
    // bytes: 17 of fields and a 2-byte CRC. A 4-letter name therefore needs 4 + 1 + 19 = 24 bytes
    // after the sync byte. The frame is left untouched on false.
    if (nameEnd >= 11 || nameEnd + 1 + 19 > left) return false;
    const uint8_t* fields = b + nameEnd + 1;
    frame.name = b;
    frame.nameEnd = nameEnd;
    frame.number = unsigned(fields[8] | fields[9] << 8);
    // The CRC covers the name, its zero byte and the 17 field bytes, but not the sync byte. It is
    // stored high byte first, unlike the block number and length, which are low byte first.
    frame.headerCrcGood = unsigned(fields[17] << 8 | fields[18]) == acorn::crc16(b, nameEnd + 1 + 17);
    frame.length = size_t(fields[10] | fields[11] << 8);
    frame.data = fields + 19;
    // Data starting at offset 30 with length 256 needs a run of at least 30 + 256 + 2 = 288 bytes.
    // A block of length 0 has no data CRC, so no 2 is added.
    frame.whole = size_t(frame.data - bytes) + frame.length + (frame.length > 0 ? 2 : 0) <= size;
    // whole is tested first because the length comes from the tape: without that test a damaged
    // length would send the CRC reads past the end of the run.
    frame.dataCrcGood = frame.whole && (frame.length == 0 || unsigned(frame.data[frame.length] << 8 |
                                                                      frame.data[frame.length + 1]) ==
                                                                 acorn::crc16(frame.data, frame.length));
    return true;
}

// The cassette blocks in a data run's bytes: each one's header and data CRC checked.
void scoreBlocks(const uint8_t* bytes, size_t size, ChannelScore& score) {
    BlockFrame frame;
    for (size_t at = 0; at < size; ++at) {
        if (!frameBlock(bytes, size, at, frame) || !frame.headerCrcGood) continue;
        ++score.goodHeaders;
        if (frame.length > 0 && frame.dataCrcGood) ++score.goodData;
        // Goes on from the first data byte once the loop has added one. The data is scanned as
        // well, so a sync byte value inside it counts only if a header with a matching CRC
        // follows.
        at = size_t(frame.data - bytes) - 1;
    }
}

// The channel that decodes best (see ChannelScore): each decoded over the whole file in one
// pass, the file rewound after. Channel 0 when the file has one or cannot be rewound.
unsigned bestChannel(SNDFILE* file, const SF_INFO& info, const std::atomic<int32_t>* stop) {
    // Choosing takes a full pass before the real one, so input that cannot be rewound, such as a
    // pipe, gets channel 0 without a comparison.
    if (info.channels < 2 || !info.seekable) return 0;
    const size_t channels = size_t(info.channels);
    // Sized once, before the callbacks below are made: they keep a reference to scores and index
    // it by channel. Each channel also has its own finder and transcriber, since their state
    // carries over from one block to the next.
    std::vector<ChannelScore> scores(channels);
    std::vector<std::unique_ptr<Transcriber>> transcribers;
    std::vector<EdgeFinder> finders(channels, EdgeFinder(info.samplerate));
    for (size_t c = 0; c < channels; ++c)
        transcribers.push_back(std::make_unique<Transcriber>(
            [&scores, c](uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts&) {
                // 0x0104 payloads start with three bytes of format, 0x0100 payloads are data from
                // the first byte. For other chunks skip is the whole payload, so nothing is
                // scored.
                const size_t skip = id == 0x0104 ? 3 : id == 0x0100 ? 0 : payload.size();
                if (payload.size() > skip) scoreBlocks(payload.data() + skip, payload.size() - skip, scores[c]);
            }));
    std::vector<float> block(kBlockFrames * channels), mono(kBlockFrames);
    uint64_t frames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file, block.data(), kBlockFrames);
        // A raised stop ends the pass early and the ranking uses what was heard so far. The caller
        // looks at the same flag in its own loop and gives up there.
        if (got <= 0 || stopRaised(stop)) break;
        for (size_t c = 0; c < channels; ++c) {
            for (sf_count_t i = 0; i < got; ++i) {
                mono[size_t(i)] = block[size_t(i) * channels + c];
                scores[c].energy += double(mono[size_t(i)]) * mono[size_t(i)];
            }
            finders[c].push(mono.data(), size_t(got), [&](double time, bool) { transcribers[c]->edge(time); });
        }
        frames += uint64_t(got);
    }
    // The caller reads the same handle next and must start from the first frame.
    sf_seek(file, 0, SEEK_SET);
    unsigned best = 0;
    for (size_t c = 0; c < channels; ++c) {
        // The last run may still be pending, so finish comes before the scores are compared.
        transcribers[c]->finish(double(frames) / info.samplerate);
        scores[c].framed = transcribers[c]->frames() - transcribers[c]->badFrames();
        // Strictly less, so the lower channel wins a tie: two identical channels give channel 0.
        if (c > 0 && scores[best] < scores[c]) best = unsigned(c);
    }
    return best;
}

// The cassette blocks in a data run's bytes, each with its header and data CRC checked.
void liveBlocks(const uint8_t* bytes, size_t size, double time, std::vector<LiveBlock>& found) {
    BlockFrame frame;
    for (size_t at = 0; at < size; ++at) {
        if (!frameBlock(bytes, size, at, frame)) continue;
        // Only a block whose header frames as one is taken; a bad header is shown when its
        // bytes look like one (a name of printable characters).
        const std::string name(reinterpret_cast<const char*>(frame.name), frame.nameEnd);
        if (!frame.headerCrcGood && (name.empty() || !typedName(name))) continue;
        LiveBlock block;
        block.name = shownName(name);
        block.number = frame.number;
        block.headerCrcGood = frame.headerCrcGood;
        block.dataCrcGood = frame.dataCrcGood;
        block.time = time;
        found.push_back(block);
        // After a good header the scan jumps over the data and its CRC, so bytes in the data are
        // not taken for headers. If the data is cut short it goes on at the first data byte. After
        // a bad header it moves on by one byte, as the length field may be wrong.
        if (frame.headerCrcGood)
            at = size_t(frame.data - bytes) + (frame.whole ? frame.length + (frame.length > 0 ? 2 : 0) : 0) - 1;
    }
}

}  // namespace

bool CaptureResult::allGood() const {
    // A capture in which no block was found does not count as good.
    if (blocks.empty() || !incompleteFiles.empty()) return false;
    for (const CapturedBlock& block : blocks)
        if (!block.good()) return false;
    return true;
}

// True means that the tape was written and read back, not that its blocks are good: for that see
// allGood. On false, result.error says why.
bool captureTape(const CaptureOptions& options, CaptureResult& result, const CaptureProgress& progress) {
    result = CaptureResult();
    result.source = options.input == "-" ? "standard input" : options.input;
    // An existing output keeps its old contents until the final rename. With inPlace the output
    // itself is written, and a capture that is stopped or fails later removes it.
    const std::string partial = options.inPlace ? options.output : options.output + ".part";
    UefFile out;
    bool writeFailed = false;
    // Counts each chunk written, the origin chunk being 0. The catalogue's chunk numbers are
    // looked up against it at the end, so all chunks must go through write or the times would land
    // on the wrong blocks.
    unsigned chunkIndex = 0;
    std::map<unsigned, ChunkFacts> dataChunks;  // by chunk index: where each data run was heard
    CaptureProgressFacts live;
    const auto write = [&](uint16_t id, const std::vector<uint8_t>& payload, const ChunkFacts& facts) {
        // A failed write is remembered and reported once the recording has been read, since this
        // callback returns nothing to the transcriber.
        if (out.writeChunk(id, uint32_t(payload.size()), payload.data())) writeFailed = true;
        if (progress && (id == 0x0100 || id == 0x0104)) {
            const size_t skip = id == 0x0104 ? 3 : 0;
            // newBlocks may still hold blocks that progress has not been given yet. Starting from
            // the old size keeps them from being counted twice.
            const size_t before = live.newBlocks.size();
            if (payload.size() > skip) liveBlocks(payload.data() + skip, payload.size() - skip, facts.start, live.newBlocks);
            for (size_t i = before; i < live.newBlocks.size(); ++i) {
                const LiveBlock& block = live.newBlocks[i];
                ++live.headers;
                live.badBlocks += !(block.headerCrcGood && block.dataCrcGood);
                char line[96];
                std::snprintf(line, sizeof line, " block %02X, header CRC %s, data CRC %s", block.number,
                              block.headerCrcGood ? "good" : "BAD", block.dataCrcGood ? "good" : "BAD");
                live.lastHeader = block.name + line;
            }
        }
        if (id == 0x0100 || id == 0x0102 || id == 0x0104) dataChunks[chunkIndex] = facts;
        // The list of times stops growing at kListedDoubts, while badFrames goes on counting.
        if (id == 0x0102 && result.unframed.size() < kListedDoubts) result.unframed.push_back(facts.start);
        ++chunkIndex;
    };
    // Both branches call this after the input has opened, so an unreadable recording leaves no
    // output behind. The version is passed minor first: 10, 0 is UEF 0.10.
    const auto openOutput = [&]() {
        if (out.open(partial.c_str(), options.plain ? "wT" : "w", 10, 0)) {
            result.error = "cannot write " + options.output;
            return false;
        }
        const std::string origin = "Cassabel " CASSABEL_CAPTURE_VERSION " capture of " +
                                   (options.sourceName.empty() ? baseName(result.source) : options.sourceName);
        write(uef::kOriginChunk, std::vector<uint8_t>(origin.begin(), origin.end() + 1), ChunkFacts());
        return true;
    };

    Transcriber transcriber(write);
    double end = 0;
    // The pulses heard, as a CSW file at the recording's rate: each edge rounded to a sample.
    CswWriter pulses;
    bool keepPulses = false, firstHigh = false, anyEdge = false;
    uint64_t lastEdgeSample = 0;
    double pulseRate = 0;
    const std::string pulsesPartial = options.pulses + ".part";
    // Does nothing and succeeds when no pulse file is asked for. The tape's temporary file is
    // already open by now, so a failure here removes that too.
    const auto startPulses = [&](double rate) {
        if (options.pulses.empty()) return true;
        pulseRate = rate;
        if (pulses.open(pulsesPartial.c_str(), uint32_t(std::lround(rate)), "cassabel")) {
            std::remove(pulsesPartial.c_str());
            std::remove(partial.c_str());
            result.error = "cannot write " + options.pulses;
            return false;
        }
        keepPulses = true;
        return true;
    };
    // The first pulse runs from time zero to the first edge, so its level is the opposite of where
    // that edge goes: a rising first edge means the sound began low.
    const auto pulseEdge = [&](double time, bool rising) {
        if (!keepPulses) return;
        if (!anyEdge) firstHigh = !rising;
        anyEdge = true;
        // Two edges that round to one sample make a pulse of none, so that the levels still take
        // turns as they were heard.
        const uint64_t sample = std::max<uint64_t>(lastEdgeSample, uint64_t(std::llround(time * pulseRate)));
        // Edges at sample positions 44.1 and 44.4 both round to 44, giving a pulse of 0. The max
        // above also keeps this subtraction from wrapping if an edge rounds to before the last
        // one.
        pulses.pulse(sample - lastEdgeSample);
        lastEdgeSample = sample;
    };
    // Standard input is not tested for CSW and goes to the sound reader.
    if (options.input != "-" && csw::isCswFile(options.input.c_str())) {
        CswFile csw;
        std::string error;
        if (csw.open(options.input.c_str(), error)) {
            result.error = options.input + ": " + error;
            return false;
        }
        if (!openOutput()) return false;
        result.channels = 1;
        const double rate = csw.header().rate;
        if (!startPulses(rate)) return false;
        uint64_t at = 0;
        uint32_t length = 0;
        bool high = csw.header().firstHigh();
        while (csw.nextPulse(length)) {
            if ((csw.pulsesRead() & 0xFFFF) == 0 && stopRaised(options.stop)) break;
            // Pulse lengths are summed as whole samples and divided afterwards, so rounding errors
            // do not build up over a long tape. At 44100 Hz, pulses of 18 and 18 give edges at
            // 18/44100 and 36/44100 s.
            at += length;
            // Each pulse ends in an edge to the other level: the end of a high pulse falls, the
            // end of a low one rises.
            pulseEdge(double(at) / rate, !high);
            transcriber.firstEdgeRising(!high);
            high = !high;
            transcriber.edge(double(at) / rate);
            // Reports once in 65536 pulses. A shorter file gets its blocks reported after the loop
            // instead. Pulses carry no loudness, so the level is given as 1.
            if (progress && (csw.pulsesRead() & 0xFFFF) == 0) {
                live.seconds = double(at) / rate;
                live.level = 1;
                live.frames = transcriber.frames();
                live.badFrames = transcriber.badFrames();
                progress(live);
                live.newBlocks.clear();
            }
        }
        end = double(at) / rate;
    } else {
        SF_INFO info{};
        std::unique_ptr<SNDFILE, SndCloser> file;
        if (options.source != nullptr) {
            info.samplerate = int(std::lround(options.source->rate()));
            info.channels = options.source->channels();
        } else {
            const int fd = options.input == "-" ? 0 : ::open(options.input.c_str(), O_RDONLY);
            if (fd < 0) {
                result.error = result.source + ": cannot be read: " + std::strerror(errno);
                return false;
            }
            // The last argument makes libsndfile close the descriptor with the file, except for
            // descriptor 0, so standard input stays open.
            file.reset(sf_open_fd(fd, SFM_READ, &info, fd != 0));
            if (!file) {
                result.error = result.source + ": not a sound file that can be read (" + sf_strerror(nullptr) + ")";
                return false;
            }
        }
        result.channels = unsigned(info.channels);
        // Channels count from 0 here and from 1 in messages and the JSON report. A negative
        // channel passes this test and asks for a choice below.
        if (options.channel >= info.channels) {
            result.error = result.source + " has " + std::to_string(info.channels) + " channels: there is no channel " +
                           std::to_string(options.channel + 1);
            return false;
        }
        // An options.source has no file to rewind, so without a named channel it uses channel 0.
        result.channel = options.channel >= 0 ? unsigned(options.channel) : file ? bestChannel(file.get(), info, options.stop) : 0;
        if (!openOutput() || !startPulses(info.samplerate)) return false;
        EdgeFinder finder(info.samplerate);
        std::vector<float> block(kBlockFrames * size_t(info.channels));
        std::vector<float> mono(kBlockFrames);
        uint64_t frames = 0;
        for (;;) {
            const sf_count_t got = file ? sf_readf_float(file.get(), block.data(), kBlockFrames)
                                        : sf_count_t(options.source->read(block.data(), long(kBlockFrames)));
            if (got <= 0 || stopRaised(options.stop)) break;
            // Samples are interleaved: with two channels, frame 3 of channel 1 is block[3 * 2 +
            // 1], which is block[7].
            for (sf_count_t i = 0; i < got; ++i) mono[size_t(i)] = block[size_t(i) * size_t(info.channels) + result.channel];
            finder.push(mono.data(), size_t(got), [&](double time, bool rising) {
                pulseEdge(time, rising);
                transcriber.firstEdgeRising(rising);
                transcriber.edge(time);
            });
            frames += uint64_t(got);
            if (progress) {
                live.seconds = double(frames) / info.samplerate;
                live.level = finder.level();
                live.frames = transcriber.frames();
                live.badFrames = transcriber.badFrames();
                progress(live);
                live.newBlocks.clear();
            }
        }
        end = double(frames) / info.samplerate;
    }
    // Looks at the flag itself rather than at how the loop ended, so a stop raised after the last
    // read also gives up.
    if (stopRaised(options.stop)) {
        if (keepPulses) {
            pulses.finish(firstHigh);
            std::remove(pulsesPartial.c_str());
        }
        out.finish();
        std::remove(partial.c_str());
        result.error = "given up";
        return false;
    }
    // Must come before out.finish and before the counts are read, because chunks completed here
    // still go through write.
    transcriber.finish(end);
    if (progress && !live.newBlocks.empty()) {
        live.frames = transcriber.frames();
        live.badFrames = transcriber.badFrames();
        progress(live);
    }
    result.seconds = end;
    result.frames = transcriber.frames();
    result.badFrames = transcriber.badFrames();
    result.chunks = chunkIndex;
    if (keepPulses) {
        // Adds the stretch after the last edge: an edge at sample 44000 in one second at 44100 Hz
        // leaves a pulse of 100. For CSW input the end is the last edge, so nothing is added.
        const uint64_t last = uint64_t(std::llround(end * pulseRate));
        if (last > lastEdgeSample) pulses.pulse(last - lastEdgeSample);
        if (pulses.finish(firstHigh) || std::rename(pulsesPartial.c_str(), options.pulses.c_str()) != 0) {
            std::remove(pulsesPartial.c_str());
            out.finish();
            std::remove(partial.c_str());
            result.error = "cannot write " + options.pulses;
            return false;
        }
    }
    // finish stands first so that it runs even after a failed write.
    if (out.finish() || writeFailed) {
        std::remove(partial.c_str());
        result.error = "cannot write " + options.output;
        return false;
    }
    if (!options.inPlace && std::rename(partial.c_str(), options.output.c_str()) != 0) {
        std::remove(partial.c_str());
        result.error = "cannot write " + options.output;
        return false;
    }

    // The blocks, as the deck's catalogue reads them from what was written.
    result.catalogue = readCatalogue(options.output, Edition::Archive, ChunkNumbering(), options.stop);
    const Catalogue& catalogue = result.catalogue;
    // A file that lacks blocks, or whose block numbers skip some (a block not heard), is a doubt.
    for (const CatalogueFile& file : catalogue.files) {
        // A file gets one line at most: missing blocks are reported ahead of gaps in the
        // numbering.
        if (!file.complete)
            result.incompleteFiles.push_back(shownName(file.name) + ": " + file.incomplete);
        else if (file.numberingGaps)
            result.incompleteFiles.push_back(shownName(file.name) + ": its block numbers skip some");
    }
    for (const CatalogueBlock& block : catalogue.blocks) {
        if (!block.cfs) continue;
        CapturedBlock captured;
        captured.cfs = true;
        captured.name = block.name;
        captured.number = block.number;
        captured.length = block.length;
        captured.headerCrcGood = block.headerCrcGood;
        captured.dataCrcGood = block.dataCrcGood;
        captured.cutShort = block.cutShort;
        // Blocks that share a chunk share its start time and confidence. If the chunk was not
        // noted, both keep their defaults.
        const auto facts = dataChunks.find(block.chunk);
        if (facts != dataChunks.end()) {
            captured.time = facts->second.start;
            captured.confidence = facts->second.confidence;
        }
        result.blocks.push_back(captured);
    }
    return true;
}

std::string captureReportText(const CaptureResult& result) {
    std::string text;
    char line[256];
    for (const CapturedBlock& block : result.blocks) {
        // Times are held in seconds and turned into samples at 44100 Hz for clockText, whatever
        // the recording's rate: 2.5 s becomes 110250.
        std::snprintf(line, sizeof line, "%s  %-10s block %02X  header CRC %s, data CRC %s%s  confidence %.3f\n",
                      clockText(uint64_t(std::llround(block.time * 44100))).c_str(), shownName(block.name).c_str(),
                      block.number, block.headerCrcGood ? "good" : "BAD", block.dataCrcGood ? "good" : "BAD",
                      block.cutShort ? ", cut short" : "", block.confidence);
        text += line;
    }
    if (!result.unframed.empty()) {
        text += "frames that frame as nothing (kept as bits) at:";
        for (size_t i = 0; i < result.unframed.size() && i < 20; ++i)
            text += " " + clockText(uint64_t(std::llround(result.unframed[i] * 44100)));
        text += result.badFrames > 20 ? " ...\n" : "\n";
    }
    for (const std::string& file : result.incompleteFiles) text += "incomplete file " + file + "\n";
    unsigned bad = 0;
    for (const CapturedBlock& block : result.blocks) bad += !block.good();
    std::snprintf(line, sizeof line, "%s: %s of sound, %zu blocks, %u with bad CRCs, %llu frames heard, %llu that frame as nothing\n",
                  result.source.c_str(), clockText(uint64_t(std::llround(result.seconds * 44100))).c_str(),
                  result.blocks.size(), bad, static_cast<unsigned long long>(result.frames),
                  static_cast<unsigned long long>(result.badFrames));
    text += line;
    return text;
}

std::string captureReportJson(const CaptureResult& result) {
    nlohmann::json report;
    report["source"] = result.source;
    report["seconds"] = result.seconds;
    report["channel"] = result.channel + 1;
    report["channels"] = result.channels;
    report["frames"] = result.frames;
    report["bad_frames"] = result.badFrames;
    report["all_good"] = result.allGood();
    nlohmann::json blocks = nlohmann::json::array();
    for (const CapturedBlock& block : result.blocks) {
        // Names go through shownName as in the text report. dump throws on strings that are not
        // valid UTF-8, so raw bytes from a tape must not be put in directly.
        blocks.push_back({{"name", shownName(block.name)},
                          {"number", block.number},
                          {"length", block.length},
                          {"header_crc", block.headerCrcGood ? "good" : "bad"},
                          {"data_crc", block.dataCrcGood ? "good" : "bad"},
                          {"cut_short", block.cutShort},
                          {"time", block.time},
                          {"confidence", block.confidence}});
    }
    report["blocks"] = blocks;
    report["unframed_times"] = result.unframed;
    report["incomplete_files"] = result.incompleteFiles;
    return report.dump(2) + "\n";
}
