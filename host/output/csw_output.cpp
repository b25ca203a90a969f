// The CSW output: the samples as a CSW 2.0 file, the pulse format that emulators and tape tools
// read. A pulse is a run of samples on one side of zero; a sample of exactly 0 does not cross,
// so it lengthens the run it is in (silence continues the last half-wave). The pulses are
// deflated as they come; the file is written whole on Close, once the pulse count for the
// header is known, and only when the play is complete. Where the bytes go and when the file
// becomes OUT is the destination's to decide, as for the sound files: a temporary file put in
// place, or a device or named pipe written into as it is (which then gets the whole file at
// once, or nothing).
//
// CSW 2.0 layout (little-endian):
//   offset  size  meaning
//   0x00    22    "Compressed Square Wave"
//   0x16    1     0x1A
//   0x17    1     major version, 2
//   0x18    1     minor version, 0
//   0x19    4     sample rate
//   0x1D    4     total number of pulses
//   0x21    1     compression: 1 run-length, 2 Z-RLE (run-length, then zlib)
//   0x22    1     flags: bit 0 the level of the first pulse (1 high)
//   0x23    1     header extension length, 0 here
//   0x24    16    encoding application, zero-padded
//   0x34          pulses: a byte 1..255 for each, or 0 and a 32-bit length for longer ones
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/output/destination.h"
#include "host/output/outputs.h"
#include "tape/csw_file.h"

namespace {

constexpr size_t kPulseBufferBytes = 1 << 16;
constexpr int kAlwaysRoom = 1 << 24;  // a file has room: the decode thread never waits
constexpr uint64_t kLongestPulse = 0xFFFFFFFFu;

std::string target;
OutputDestination destination;  // where the file goes, and when it becomes OUT
AudioClock clock;
std::atomic<uint64_t> written{0};
bool opened = false;
int sampleRate = 0;
int level = 0;             // the side of the current pulse: 1 high, -1 low, 0 none seen yet
int firstLevel = 0;
uint64_t runLength = 0;    // samples in the current pulse so far
uint64_t pulses = 0;
std::vector<unsigned char> pulseBytes;  // encoded pulses not yet deflated
std::vector<unsigned char> packed;      // the deflated stream so far
z_stream zip{};

// Deflates the encoded pulses into packed; with finish, ends the stream.
void deflatePulses(bool finish) {
    csw::deflatePulses(zip, pulseBytes, finish, [](const unsigned char* bytes, size_t size) {
        packed.insert(packed.end(), bytes, bytes + size);
        return false;
    });
}

void endPulse() {
    if (runLength == 0) return;
    if (runLength > kLongestPulse || pulses == kLongestPulse) {
        reportOutputFailure("cannot write " + target + ": the signal is too long for a CSW file");
        runLength = 0;
        return;
    }
    csw::appendPulse(pulseBytes, uint32_t(runLength));
    ++pulses;
    runLength = 0;
    if (pulseBytes.size() >= kPulseBufferBytes) deflatePulses(false);
}

// Opens the destination (waiting for a named pipe's reader) and starts the pulse stream.
// -1, with the failure reported and nothing created, when either cannot be done.
int openOutput(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    if (opened) deflateEnd(&zip);
    opened = false;
    destination.discard();
    if (bits != 16 || channels != 1) {
        reportOutputFailure("cannot write " + target + ": a CSW file holds one channel of 16-bit samples");
        return -1;
    }
    if (!destination.open(target)) return -1;
    zip = z_stream{};
    if (deflateInit(&zip, Z_BEST_COMPRESSION) != Z_OK) {
        reportOutputFailure("cannot write " + target + ": zlib cannot start");
        destination.discard();
        return -1;
    }
    opened = true;
    sampleRate = rate;
    level = firstLevel = 0;
    runLength = pulses = 0;
    pulseBytes.clear();
    packed.clear();
    return 0;
}

int writeOutput(char* data, int bytes) {
    if (bytes <= 0 || !opened) return 0;
    const short* samples = reinterpret_cast<const short*>(data);
    const size_t count = size_t(bytes) / sizeof(short);
    for (size_t i = 0; i < count; ++i) {
        const int side = samples[i] > 0 ? 1 : samples[i] < 0 ? -1 : 0;
        if (side != 0 && side != level) {
            if (level == 0)
                firstLevel = side;  // the samples so far (zeros) belong to the first pulse
            else
                endPulse();
            level = side;
        }
        ++runLength;
    }
    written += uint64_t(bytes);
    return 0;
}

// Writes header and pulses to the destination; a failure is reported, unless the play was
// abandoned meanwhile.
void writeFile(const unsigned char* header, const std::vector<unsigned char>& data) {
    const auto put = [](const unsigned char* bytes, size_t size) {
        return writeDescriptor(destination.fd(), reinterpret_cast<const char*>(bytes), size, destination.isPipe());
    };
    int error = put(header, csw::kVersion2HeaderBytes);
    if (error == 0) error = put(data.data(), data.size());
    if (error == EPIPE)
        reportReaderGone();  // a pipe or FIFO whose reader stopped: quietly, as -o - ends
    else if (error != 0 && error != ECANCELED)
        reportOutputFailure("cannot write " + target + ": " + systemReason(error));
}

// Ends the pulse stream and, when the host said the play is complete, writes the file; the
// destination then puts it in place, or discards it when anything failed or was abandoned.
void closeOutput() {
    if (!opened) return;
    opened = false;
    const bool keep = outputCompleted() && !outputFailed() && !outputAbandoned();
    if (keep) {
        endPulse();
        deflatePulses(true);
    }
    deflateEnd(&zip);
    if (keep && !outputFailed()) {
        unsigned char header[csw::kVersion2HeaderBytes];
        csw::fillVersion2Header(header, uint32_t(sampleRate), uint32_t(pulses), firstLevel > 0, "cassabel");
        writeFile(header, packed);
    }
    destination.close();
    packed.clear();
    packed.shrink_to_fit();
}

int writtenTime() { return clock.ms(written); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel CSW output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    openOutput, closeOutput, writeOutput,
    [] { return kAlwaysRoom; },
    [] { return 0; },
    [](int) { return 0; }, [](int) {}, [](int) {}, [](int) {},
    writtenTime, writtenTime,
};

}  // namespace

Out_Module* cswOutput(const std::string& path) {
    target = path;
    return &record;
}

uint64_t cswOutputBytes() { return written; }
