// The start-point output. The module's decode thread calls Write and CanWrite; the host's
// thread sets the gate and asks for positions, so those are atomics. The held samples are
// handed on from the decode thread only (in CanWrite, which it asks on every turn), because the
// real outputs expect their writes from one thread. Only the decode thread changes the counts,
// so it adds to them with plain stores (release: the host thread reads them whole) rather than
// locked read-modify-writes, which would cost more than the rest of a block's way through here.
#include "host/play/start_output.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "host/output/outputs.h"
#include "signal/audio_format.h"

namespace {

constexpr uint64_t kBytesPerSample = 2;  // 16-bit mono
constexpr int kDroppingRoom = 1 << 20;   // room reported while every byte asked for is dropped

Out_Module* inner = nullptr;
std::atomic<uint64_t> startByte{0};
std::atomic<uint64_t> endByte{UINT64_MAX};
std::atomic<uint64_t> gateByte{UINT64_MAX};
std::atomic<uint64_t> writtenBytes{0};  // tape bytes the module has written since Open
std::atomic<uint64_t> passedBytes{0};   // of them, those handed on to the real output
std::atomic<bool> paused{false};
std::vector<char> held;  // decode thread only: bytes at and after the gate, in order

// Adds to a count only the decode thread changes.
void addTo(std::atomic<uint64_t>& count, uint64_t bytes) {
    count.store(count.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
}

// Hands on held bytes up to the gate, as far as the real output takes them.
void releaseHeld() {
    if (held.empty()) return;
    const uint64_t heldFrom = writtenBytes - held.size();
    const uint64_t gate = gateByte;
    if (heldFrom >= gate) return;
    size_t count = size_t(std::min<uint64_t>(held.size(), gate - heldFrom));
    count = std::min<size_t>(count, size_t(std::max(0, inner->CanWrite())));
    count -= count % kBytesPerSample;
    if (count == 0) return;
    inner->Write(held.data(), int(count));
    addTo(passedBytes, count);
    held.erase(held.begin(), held.begin() + std::ptrdiff_t(count));
}

int open(int rate, int channels, int bits, int bufferMs, int prebufferMs) {
    writtenBytes = 0;
    passedBytes = 0;
    held.clear();
    paused = false;
    return inner->Open(rate, channels, bits, bufferMs, prebufferMs);
}

void close() {
    held.clear();
    inner->Close();
}

// Splits each write into the part before the start point (dropped), the part before the gate
// (passed on) and the rest (held); the part from the end point on is dropped. The deck sets no
// gate past the end point, so that the held bytes always end where the module's writes do.
int write(char* data, int bytes) {
    if (bytes <= 0) return 0;
    const uint64_t from = writtenBytes.load(std::memory_order_relaxed);
    writtenBytes.store(from + uint64_t(bytes), std::memory_order_release);
    // What comes after the end point is dropped, as what comes before the start point is.
    const uint64_t to = std::max(from, std::min(from + uint64_t(bytes), endByte.load()));
    bytes = int(to - from);
    const uint64_t start = std::max(from, std::min(to, startByte.load()));
    const uint64_t gate = std::max(start, std::min(to, gateByte.load()));
    if (!held.empty()) {
        held.insert(held.end(), data + (start - from), data + bytes);
        return 0;
    }
    if (gate > start) {
        inner->Write(data + (start - from), int(gate - start));
        addTo(passedBytes, gate - start);
    }
    if (to > gate) held.insert(held.end(), data + (gate - from), data + bytes);
    return 0;
}

int canWrite() {
    releaseHeld();
    if (paused || !held.empty()) return 0;
    const uint64_t written = writtenBytes, start = startByte;
    if (written >= endByte) return kDroppingRoom;  // past the end point: all dropped
    if (written >= gateByte) return 0;
    if (written + 2 * uint64_t(kDroppingRoom) <= start) return kDroppingRoom;
    // Whatever is still to be dropped needs no room in the real output.
    const uint64_t toDrop = start > written ? start - written : 0;
    return int(std::min<uint64_t>(uint64_t(std::max(0, inner->CanWrite())) + toDrop, INT_MAX));
}

int isPlaying() { return !held.empty() || inner->IsPlaying() != 0; }

int pause(int on) {
    paused = on != 0;
    return inner->Pause(on);
}

int writtenTime() { return inner->GetWrittenTime(); }
int outputTime() { return inner->GetOutputTime(); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel start point"), 0, nullptr, nullptr,
    [](HWND parent) { inner->Config(parent); }, [](HWND parent) { inner->About(parent); },
    [] { inner->Init(); }, [] { inner->Quit(); },
    open, close, write, canWrite, isPlaying, pause,
    [](int volume) { inner->SetVolume(volume); }, [](int pan) { inner->SetPan(pan); },
    [](int timeMs) { inner->Flush(timeMs); },
    outputTime, writtenTime,
};

}  // namespace

Out_Module* startPointOutput(Out_Module* out) {
    inner = out;
    return &record;
}

void setStartPoint(uint64_t sample) {
    startByte = sample * kBytesPerSample;
    // A new play: until its Open, the counts of the play before must not pass for its own.
    writtenBytes = 0;
    passedBytes = 0;
}
void setEndPoint(uint64_t sample) { endByte = sample == kNoGate ? UINT64_MAX : sample * kBytesPerSample; }
uint64_t startPoint() { return startByte / kBytesPerSample; }
void setGate(uint64_t sample) { gateByte = sample == kNoGate ? UINT64_MAX : sample * kBytesPerSample; }
uint64_t tapeSamplesWritten() { return writtenBytes / kBytesPerSample; }

// The real output's slots say, in wrapping int milliseconds, what it was given and what it has
// played; their difference is what it still holds. The 64-bit count of what it was given is
// kept here, so positions stay right however long the play.
uint64_t tapePositionHeard() {
    const int64_t given = int64_t(passedBytes.load() * 1000 / (kBytesPerSample * kSampleRate));
    const int64_t queued = slotDifference(inner->GetWrittenTime(), inner->GetOutputTime());
    const int64_t ms = std::max<int64_t>(0, given - queued);
    return startPoint() + uint64_t(ms) * kSampleRate / 1000;
}

bool outputDrained() {
    return inner->IsPlaying() == 0 || slotDifference(inner->GetOutputTime(), inner->GetWrittenTime()) >= 0;
}
