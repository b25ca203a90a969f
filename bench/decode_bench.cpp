// The decode thread's whole path, as the player drives it: the built module is loaded, its
// record filled in with a null output that always has room, and the long tape played from
// Play to the end-of-stream message. Reports blocks per second and how often the thread slept.
//
// The thread asks CanWrite once per turn of its loop, and a turn that neither writes a block
// nor finds the tape ended sleeps; draining turns ask CanWrite and then IsPlaying. So the
// sleeps are counted from the output's side, from the calls it receives, without touching the
// plug-in:
//   sleeps while playing = CanWrite calls up to the first IsPlaying - 1 (that draining turn's)
//                          - blocks written - 1 (the turn that finds the end)
//   sleeps while draining = IsPlaying calls - 1 (the null output has played everything at once)
// Both must be 0. cpu_ms is the process's CPU time per play. Where the system puts the new
// thread of each play shows in the figures; pinning the run to one core (taskset -c N) steadies
// them. The label also carries the CRC-32 of the samples written by the first play,
// which must equal the render benchmark's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "bench_files.h"
#include "platform/plugin_records.h"
#include "tests/long_tape.h"

#ifndef CASSABEL_MODULE_PATH
#error "CASSABEL_MODULE_PATH must name the built module"
#endif

namespace {

// What the null output and the window see of one play.
struct PlayCounts {
    int64_t canWriteCalls = 0;
    int64_t canWriteCallsAtEnd = -1;  // CanWrite calls when the first IsPlaying came
    int64_t blocks = 0;
    int64_t samples = 0;
    int64_t isPlayingCalls = 0;
    bool checksum = false;
    uint32_t crc = 0;
    int roomBytes = 1 << 20;
};

PlayCounts counts;
int dspActive = 0;
std::mutex endMutex;
std::condition_variable endSignal;
bool ended = false;

Out_Module nullOutput = [] {
    Out_Module out = {};
    out.description = const_cast<char*>("null output");
    out.Open = [](int, int, int, int, int) { return 0; };
    out.Close = [] {};
    out.Write = [](char* buffer, int bytes) {
        ++counts.blocks;
        counts.samples += bytes / 2;
        if (counts.checksum) counts.crc = samplesCrc(counts.crc, reinterpret_cast<const int16_t*>(buffer), bytes / 2);
        return 0;
    };
    out.CanWrite = [] {
        ++counts.canWriteCalls;
        return counts.roomBytes;
    };
    out.IsPlaying = [] {
        if (counts.isPlayingCalls++ == 0) counts.canWriteCallsAtEnd = counts.canWriteCalls;
        return 0;
    };
    out.Pause = [](int) { return 0; };
    out.SetVolume = [](int) {};
    out.SetPan = [](int) {};
    out.Flush = [](int) {};
    out.GetOutputTime = [] { return 0; };
    out.GetWrittenTime = [] { return 0; };
    return out;
}();

HostWindow window = {
    nullptr,
    [](void*, unsigned message, uintptr_t, intptr_t) {
        if (message != kEndOfStreamMessage) return;
        std::lock_guard<std::mutex> lock(endMutex);
        ended = true;
        endSignal.notify_all();
    },
    nullptr,
};

In_Module* loadModule() {
    static In_Module* module = [] () -> In_Module* {
        void* library = dlopen(CASSABEL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        auto get = reinterpret_cast<GetInModuleFunction>(dlsym(library, kGetInModuleName));
        if (get == nullptr) return nullptr;
        In_Module* m = get();
        m->hMainWindow = &window;
        m->outMod = &nullOutput;
        m->SAVSAInit = [](int, int) {};
        m->SAVSADeInit = [] {};
        m->SAAddPCMData = [](void*, int, int, int) {};
        m->VSAAddPCMData = [](void*, int, int, int) {};
        m->VSASetInfo = [](int, int) {};
        m->dsp_isactive = [] { return dspActive; };
        m->dsp_dosamples = [](short*, int count, int, int, int) { return count; };
        m->SetInfo = [](int, int, int, int) {};
        m->Init();
        return m;
    }();
    return module;
}

// User and system time of the whole process, both threads.
double processCpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Plays the tape to its end-of-stream message; false when Play refused it.
bool playToEnd(In_Module& module, const std::string& path, bool checksum) {
    counts = PlayCounts();
    counts.checksum = checksum;
    ended = false;
    if (module.Play(path.c_str()) != 0) return false;
    {
        std::unique_lock<std::mutex> lock(endMutex);
        endSignal.wait(lock, [] { return ended; });
    }
    module.Stop();
    return true;
}

void BM_DecodeThread(benchmark::State& state) {
    In_Module* module = loadModule();
    if (module == nullptr) {
        state.SkipWithError("cannot load the module");
        return;
    }
    dspActive = int(state.range(0));
    static BenchDir dir;
    static const std::string path = [] {
        const std::string p = dir.file("long.uef");
        longTape().writeGzip(p);
        return p;
    }();

    // The first play after loading starts at the phase render's benchmark starts at; later
    // plays go on from where the last one left the phase, as the player's plays do.
    static const int64_t firstCrc = playToEnd(*module, path, true) ? int64_t(counts.crc) : -1;
    if (firstCrc < 0) {
        state.SkipWithError("Play refused the bench tape");
        return;
    }
    int64_t blocks = 0, samples = 0, playingSleeps = 0, drainSleeps = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        const double cpuBefore = processCpuSeconds();
        playToEnd(*module, path, false);
        cpuSeconds += processCpuSeconds() - cpuBefore;
        blocks += counts.blocks;
        samples += counts.samples;
        playingSleeps += counts.canWriteCallsAtEnd - 1 - counts.blocks - 1;
        drainSleeps += counts.isPlayingCalls - 1;
    }
    state.counters["blocks_per_s"] = benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
    state.counters["samples_per_s"] = benchmark::Counter(double(samples), benchmark::Counter::kIsRate);
    state.counters["sleeps_playing"] = benchmark::Counter(double(playingSleeps), benchmark::Counter::kAvgIterations);
    state.counters["sleeps_draining"] = benchmark::Counter(double(drainSleeps), benchmark::Counter::kAvgIterations);
    // Close to the real time per play when the decode thread never waits.
    state.counters["cpu_ms"] = benchmark::Counter(cpuSeconds * 1000, benchmark::Counter::kAvgIterations);
    char label[64];
    std::snprintf(label, sizeof label, "first play crc32 %08x", unsigned(firstCrc));
    state.SetLabel(label);
}
BENCHMARK(BM_DecodeThread)->ArgName("dsp")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
