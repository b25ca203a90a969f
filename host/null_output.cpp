// The null output: takes every block at once and only counts it. Used to learn how long a tape
// plays before it is played live; the render runs as fast as the plug-in can go.
#include <atomic>
#include <climits>

#include "host/outputs.h"

namespace {

constexpr int kAlwaysRoom = 1 << 24;  // bytes: never less than a block, so the decode thread never sleeps

AudioClock clock;
std::atomic<uint64_t> written{0};

int open(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    return 0;
}
int write(char*, int bytes) {
    if (bytes > 0) written += uint64_t(bytes);
    return 0;
}
int writtenTime() { return clock.ms(written); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel null output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    open, [] {}, write,
    [] { return kAlwaysRoom; },
    [] { return 0; },  // nothing is ever waiting to be delivered
    [](int) { return 0; }, [](int) {}, [](int) {}, [](int) {},
    writtenTime, writtenTime,
};

}  // namespace

Out_Module* nullOutput() { return &record; }
uint64_t nullOutputBytes() { return written; }
