// A cassette's sound into a UEF tape image: the recording (any sound file libsndfile reads, or a
// CSW file's pulses) through the edge finder and the transcriber, written as a UEF 0.10 file
// through tape/, and the report of the cassette filing system blocks found in what was written,
// read by the deck's catalogue.
//
// Usage:
//   CaptureOptions options;
//   options.input = "side-a.wav";
//   options.output = "side-a.uef";
//   CaptureResult result;
//   if (!captureTape(options, result)) { /* result.error says why; nothing written */ }
//   else if (!result.allGood()) { /* some block's CRCs are bad */ }
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deck/catalogue.h"

// Sound from elsewhere than a file (a sound card): interleaved samples of channels() channels.
class SoundSource {
public:
    virtual ~SoundSource() = default;
    virtual double rate() const = 0;
    virtual int channels() const = 0;
    // Up to frames frames into samples; 0 once the sound has ended (or was ended).
    virtual long read(float* samples, long frames) = 0;
};

struct CaptureOptions {
    std::string input;      // a sound file, a CSW file, or - for standard input
    std::string output;     // the UEF file to write
    std::string pulses;     // also a CSW 2 file of the pulses heard (empty: none)
    std::string sourceName; // named in the origin chunk (default: the input's name)
    bool plain = false;     // write the UEF uncompressed
    int channel = -1;       // the channel to read, from 0; -1: the one that decodes best
    bool inPlace = false;   // write output itself as it goes (a temporary file), not a copy put in place
    SoundSource* source = nullptr;  // read this instead of input (which then only names it)
    // While raised, the capture gives up, writes nothing and fails with the error "given up".
    const std::atomic<int32_t>* stop = nullptr;
};

struct CapturedBlock {
    bool cfs = false;            // read as a cassette filing system block
    std::string name;
    unsigned number = 0;
    unsigned length = 0;
    bool headerCrcGood = false, dataCrcGood = false, cutShort = false;
    double time = 0;             // where it starts in the recording, seconds
    double confidence = 0;       // the share of its data run's bit cells that were clear
    bool good() const { return cfs && headerCrcGood && dataCrcGood && !cutShort; }
};

constexpr size_t kListedDoubts = 1000;

struct CaptureResult {
    std::string error;           // why nothing could be captured
    std::string source;          // the input as named in the report
    double seconds = 0;          // of the recording
    unsigned channel = 0;        // the channel read
    unsigned channels = 0;
    uint64_t frames = 0, badFrames = 0;  // data frames heard, and those whose stop bit was 0
    uint64_t chunks = 0;         // written
    std::vector<double> unframed;  // where frames that frame as nothing were heard (the first kListedDoubts)
    std::vector<CapturedBlock> blocks;
    std::vector<std::string> incompleteFiles;  // "NAME: why", for files whose blocks are not all there
    Catalogue catalogue;         // of the UEF file written
    bool allGood() const;        // blocks were found, every one's CRCs are good, every file whole
};

// A cassette block as the live line shows it, from the data run it was heard in.
struct LiveBlock {
    std::string name;  // as shown
    unsigned number = 0;
    bool headerCrcGood = false;
    bool dataCrcGood = false;  // false too when its data was not all in the run
    double time = 0;           // where its run starts in the recording, seconds
};

// Progress while capturing: the time read so far, the level (0 to 1), the frames heard and the
// cassette block headers found, the last of them in words ("DEMO block 00, header CRC good").
struct CaptureProgressFacts {
    double seconds = 0;
    double level = 0;
    uint64_t frames = 0, badFrames = 0;
    unsigned headers = 0, badBlocks = 0;
    std::string lastHeader;
    std::vector<LiveBlock> newBlocks;  // found since the last call (emptied after each)
};
using CaptureProgress = std::function<void(const CaptureProgressFacts&)>;

// False when the input cannot be read or the output cannot be written (result.error).
bool captureTape(const CaptureOptions& options, CaptureResult& result, const CaptureProgress& progress = {});

// The report: a line per block and a summary, for people; and as JSON.
std::string captureReportText(const CaptureResult& result);
std::string captureReportJson(const CaptureResult& result);
