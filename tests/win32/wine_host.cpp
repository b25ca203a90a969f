// A small Windows player for testing the built DLL: it loads the module as the player does
// (LoadLibraryA, GetProcAddress), gives it a real message-only main window and an output
// plug-in of its own, and checks what the module does.
//
//   wine_host <module.dll> samples <fixture folder>
//     plays every tape of the folder's manifest to its end, in order, and compares the samples
//     written with those the native build rendered (<tape>.raw)
//   wine_host <module.dll> lifecycle <fixture folder> <scratch folder>
//     failed plays, stopping midway, pause, timing, file information and the record (the
//     archive edition's description when the module is in_cassabel_archive.dll)
//   wine_host <module.dll> stress <fixture folder>
//     plays stopped at random moments, with an output that sometimes has no room: every Stop
//     returns, nothing is written after it, at most one end of stream per play, no handle or
//     thread left behind
//   wine_host <module.dll> seek <fixture folder>
//     the archive edition: plays each tape of the folder with an output paced as a sound card
//     plays (four times as fast), seeks forward, back and near the end, and compares the samples
//     after each Flush with those the native build rendered from that time; the lengths are
//     those of the folder's lengths.txt (what `cassabel info` gives)
//   wine_host <module.dll> stuck <fixture folder>
//     a Write that does not return for longer than Stop waits: Stop ends the thread, releases
//     everything once it is gone, and leaves no handle or thread behind; the next play plays
//
// Exits 0 when every check passed. Unix paths (from the build) are taken as Wine's Z: drive.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/plugin_records.h"
#include "signal/audio_format.h"

namespace {

int failures = 0;

bool check(bool ok, const char* what, int line) {
    if (!ok) {
        ++failures;
        std::printf("line %d: check failed: %s\n", line, what);
    }
    return ok;
}
#define CHECK(condition) check((condition), #condition, __LINE__)

constexpr DWORD kWaitMs = 120000;  // generous: a slow machine must not fail a check

// --- The player's output plug-in ----------------------------------------------------------

// Written by the decode thread; read by the test once the thread has ended (after Stop).
std::vector<char> written;
std::vector<int> writeBytes;
std::vector<int> blockTimes;  // timeMs of each SAAddPCMData

std::atomic<int> writes{0};
std::atomic<int> blockLimit{-1};      // CanWrite answers 0 once this many blocks were written
std::atomic<int> canWriteCalls{0};
std::atomic<int> drainPolls{0};       // IsPlaying answers 1 this many more times, then 0
std::atomic<int> openCalls{0};
std::atomic<int> closeCalls{0};
std::atomic<int> deInitCalls{0};
std::atomic<int> pauseState{-1};
std::atomic<int> noRoomEvery{0};      // every this many CanWrite calls answer 0 (0: never)
std::atomic<bool> outputClosed{false};  // set once Stop has returned; the thread must be done
std::atomic<bool> holdWrites{false};    // Write does not return while set
std::atomic<bool> insideWrite{false};   // a Write is being held
std::atomic<DWORD> writerThread{0};     // the thread of the last Write
std::atomic<int> closedUnderWriter{0};  // Close calls made while that thread still existed
std::atomic<int> callsAfterClose{0};
int openResult = 40;

// The paced output: it plays what it was given at kPaceSpeed times real time, holding at most
// kPaceBufferBytes, and counts its time from the last Flush.
constexpr int kPaceSpeed = 4;
constexpr int64_t kPaceBufferBytes = kSampleRate * 2 / 2;  // half a second of audio
std::atomic<bool> paced{false};
std::atomic<DWORD> paceStartTick{0};
std::atomic<int64_t> paceBaseBytes{0};  // written.size() at the last Flush or Open
std::atomic<int> paceFlushMs{0};
std::atomic<int64_t> writtenBytes{0};
std::vector<std::pair<int, size_t>> flushes;  // each Flush's time, and written.size() then
std::vector<size_t> flushBlocks;             // blockTimes.size() at each Flush
std::atomic<int> flushCount{0};
std::atomic<int> writesAtFlush{0};

int64_t pacedPlayedBytes() {
    const int64_t since = writtenBytes - paceBaseBytes;
    const int64_t played = int64_t(GetTickCount() - paceStartTick) * kSampleRate * 2 * kPaceSpeed / 1000;
    return played < since ? played : since;
}
int bytesToMs(int64_t bytes) { return int(bytes / 2 * 1000 / kSampleRate); }

void resetOutput() {
    written.clear();
    writeBytes.clear();
    blockTimes.clear();
    writes = 0;
    blockLimit = -1;
    canWriteCalls = 0;
    drainPolls = 3;
    openCalls = closeCalls = deInitCalls = 0;
    openResult = 40;
    flushes.clear();
    flushBlocks.clear();
    flushCount = 0;
    writesAtFlush = 0;
    writtenBytes = 0;
    paceBaseBytes = 0;
    paceFlushMs = 0;
    paceStartTick = GetTickCount();
}

int outOpen(int rate, int channels, int bits, int, int) {
    ++openCalls;
    CHECK(rate == kSampleRate && channels == kChannels && bits == kBitsPerSample);
    paceBaseBytes = writtenBytes.load();
    paceStartTick = GetTickCount();
    return openResult;
}
// Close must come after the thread that wrote is gone.
void outClose() {
    ++closeCalls;
    if (const DWORD id = writerThread.exchange(0)) {
        if (const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id)) {
            if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) ++closedUnderWriter;
            CloseHandle(thread);
        }
    }
}
int outWrite(char* buffer, int bytes) {
    if (outputClosed) ++callsAfterClose;
    writerThread = GetCurrentThreadId();
    if (holdWrites) {
        insideWrite = true;
        while (holdWrites) Sleep(1);
        insideWrite = false;
    }
    written.insert(written.end(), buffer, buffer + bytes);
    writeBytes.push_back(bytes);
    writtenBytes += bytes;
    ++writes;
    return 0;
}
int outCanWrite() {
    if (outputClosed) ++callsAfterClose;
    const int calls = ++canWriteCalls;
    const int limit = blockLimit;
    const int every = noRoomEvery;
    if (every != 0 && calls % every == 0) return 0;
    if (paced) {
        const int64_t held = writtenBytes - paceBaseBytes - pacedPlayedBytes();
        return int(held < kPaceBufferBytes ? kPaceBufferBytes - held : 0);
    }
    return limit >= 0 && writes >= limit ? 0 : 1 << 20;
}
int outIsPlaying() {
    if (outputClosed) ++callsAfterClose;
    if (paced) return pacedPlayedBytes() < writtenBytes - paceBaseBytes ? 1 : 0;
    return drainPolls-- > 0 ? 1 : 0;
}
int outPause(int pause) {
    pauseState = pause;
    return 0;
}
void outSetVolume(int) {}
void outSetPan(int) {}
// Drops what the output holds; its time counts on from timeMs.
void outFlush(int timeMs) {
    flushes.emplace_back(timeMs, written.size());
    flushBlocks.push_back(blockTimes.size());
    paceBaseBytes = writtenBytes.load();
    paceFlushMs = timeMs;
    paceStartTick = GetTickCount();
    writesAtFlush = writes.load();
    ++flushCount;
}
int outGetOutputTime() { return paced ? paceFlushMs + bytesToMs(pacedPlayedBytes()) : 700; }
int outGetWrittenTime() { return paced ? paceFlushMs + bytesToMs(writtenBytes - paceBaseBytes) : 250; }

Out_Module output = {0x10,    nullptr,   0,           nullptr,      nullptr,      nullptr,        nullptr,
                     nullptr, nullptr,   outOpen,     outClose,     outWrite,     outCanWrite,    outIsPlaying,
                     outPause, outSetVolume, outSetPan, outFlush, outGetOutputTime, outGetWrittenTime};

void saVsaInit(int, int rate) { CHECK(rate == kSampleRate); }
void saVsaDeInit() { ++deInitCalls; }
void saAddPcmData(void*, int channels, int bits, int timeMs) {
    CHECK(channels == kChannels && bits == kBitsPerSample);
    blockTimes.push_back(timeMs);
}
void vsaAddPcmData(void*, int, int, int) {}
void vsaSetInfo(int, int) {}
int dspIsActive() { return 0; }
void setInfo(int, int, int, int) {}

// --- The main window ----------------------------------------------------------------------

HWND window = nullptr;
int endOfStreamMessages = 0;

LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kEndOfStreamMessage) {
        ++endOfStreamMessages;
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

bool createWindow() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "CassabelTestPlayer";
    if (RegisterClassA(&windowClass) == 0) return false;
    window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             windowClass.hInstance, nullptr);
    return window != nullptr;
}

void dispatchWaiting() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

// Pumps messages until done() holds; false when it did not within kWaitMs.
template <typename Done>
bool pumpUntil(Done done) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > kWaitMs) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        dispatchWaiting();
    }
    return true;
}

// --- Helpers ------------------------------------------------------------------------------

std::string windowsPath(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, '\0');
    return bool(out);
}

In_Module* loadModule(const std::string& path) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (!CHECK(library != nullptr)) return nullptr;
    auto getModule = reinterpret_cast<GetInModuleFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, kGetInModuleName)));
    if (!CHECK(getModule != nullptr)) return nullptr;
    In_Module* module = getModule();
    CHECK(module == getModule());
    if (!CHECK(module != nullptr && module->version == 0x100)) return nullptr;
    // What the player does after loading.
    module->hMainWindow = window;
    module->hDllInstance = library;
    module->outMod = &output;
    module->SAVSAInit = saVsaInit;
    module->SAVSADeInit = saVsaDeInit;
    module->SAAddPCMData = saAddPcmData;
    module->VSAAddPCMData = vsaAddPcmData;
    module->VSASetInfo = vsaSetInfo;
    module->dsp_isactive = dspIsActive;
    module->SetInfo = setInfo;
    return module;
}

// The tapes of the folder's manifest, in playing order.
std::vector<std::string> manifestTapes(const std::string& folder) {
    std::ifstream manifest(folder + "\\manifest.txt");
    std::vector<std::string> names;
    for (std::string name; std::getline(manifest, name);)
        if (!name.empty()) names.push_back(name);
    return names;
}

// --- Samples ------------------------------------------------------------------------------

void playToEndAndCompare(In_Module& module, const std::string& folder, const std::string& name) {
    std::printf("%s\n", name.c_str());
    const std::vector<char> expected = readFile(folder + "\\" + name + ".raw");
    resetOutput();
    endOfStreamMessages = 0;
    if (!CHECK(module.Play((folder + "\\" + name).c_str()) == 0)) return;
    CHECK(pumpUntil([] { return endOfStreamMessages > 0; }));
    module.Stop();
    dispatchWaiting();
    CHECK(endOfStreamMessages == 1);
    CHECK(closeCalls == 1 && deInitCalls == 1);
    CHECK(drainPolls < 0);  // the end of the stream waited for the output to play everything

    CHECK(!expected.empty());
    CHECK(written.size() == expected.size());
    const size_t common = written.size() < expected.size() ? written.size() : expected.size();
    for (size_t i = 0; i < common; ++i)
        if (written[i] != expected[i]) {
            std::printf("first difference at sample %u\n", unsigned(i / 2));
            CHECK(written[i] == expected[i]);
            break;
        }
    for (size_t i = 0; i + 1 < writeBytes.size(); ++i) CHECK(writeBytes[i] == kBlockBytes);
    for (size_t i = 0; i < blockTimes.size(); ++i)
        CHECK(blockTimes[i] == int(uint64_t(i) * kBlockSamples * 1000 / kSampleRate));
}

void samples(In_Module& module, const std::string& folder) {
    const std::vector<std::string> tapes = manifestTapes(folder);
    for (const std::string& name : tapes) playToEndAndCompare(module, folder, name);
    CHECK(!tapes.empty());
}

// --- Seeking ------------------------------------------------------------------------------

// name -> length in ms, from the folder's lengths.txt
std::vector<std::pair<std::string, int>> readLengths(const std::string& folder) {
    std::ifstream in(folder + "\\lengths.txt");
    std::vector<std::pair<std::string, int>> lengths;
    std::string name;
    int ms = 0;
    while (in >> name >> ms) lengths.emplace_back(name, ms);
    return lengths;
}

void seekInTape(In_Module& module, const std::string& folder, const std::string& name, int lengthMs,
                const std::string& other, int otherMs) {
    std::printf("%s: %d ms\n", name.c_str(), lengthMs);
    const std::string path = folder + "\\" + name;
    const std::vector<char> expected = readFile(path + ".raw");
    char title[400];
    int ms = 0;
    module.GetFileInfo(path.c_str(), title, &ms);
    CHECK(ms == lengthMs && std::strcmp(title, name.c_str()) == 0);
    CHECK(int(uint64_t(expected.size() / 2) * 1000 / kSampleRate) == lengthMs);

    resetOutput();
    endOfStreamMessages = 0;
    if (!CHECK(module.Play(path.c_str()) == 0)) return;
    CHECK(module.GetLength() == lengthMs);
    CHECK(pumpUntil([] { return writes >= 20; }));
    // Forward, back, and near the end, from where it plays out.
    const int times[] = {lengthMs * 2 / 5, lengthMs / 10, lengthMs - 300};
    int seeks = 0;
    for (int t : times) {
        module.SetOutputTime(t);
        const int heard = module.GetOutputTime();
        CHECK(heard >= t - 1 && heard <= t + 1000);
        ++seeks;
        CHECK(pumpUntil([&] { return flushCount == seeks && (writes >= writesAtFlush + 30 || endOfStreamMessages > 0); }));
        module.GetFileInfo(other.c_str(), nullptr, &ms);  // measured while the decode thread renders
        CHECK(ms == otherMs);
    }
    CHECK(pumpUntil([] { return endOfStreamMessages > 0; }));
    module.Stop();
    dispatchWaiting();
    CHECK(endOfStreamMessages == 1);
    if (!CHECK(flushes.size() == 3)) return;
    for (size_t k = 0; k < flushes.size(); ++k) {
        const int t = flushes[k].first;
        CHECK(t == times[k]);
        const size_t from = flushes[k].second;
        const size_t to = k + 1 < flushes.size() ? flushes[k + 1].second : written.size();
        const size_t at = size_t(uint64_t(t) * kSampleRate / 1000) * 2;
        std::printf("seek to %d ms: %u samples compared\n", t, unsigned((to - from) / 2));
        CHECK(to > from && at + (to - from) <= expected.size());
        if (at + (to - from) > expected.size()) continue;
        CHECK(std::memcmp(written.data() + from, expected.data() + at, to - from) == 0);
        if (k + 1 == flushes.size()) CHECK(at + (to - from) == expected.size());  // to the end
        // The first block after the seek is stamped with the time of its first sample.
        CHECK(flushBlocks[k] < blockTimes.size() && blockTimes[flushBlocks[k]] == int(uint64_t(at / 2) * 1000 / kSampleRate));
    }
}

void seek(In_Module& module, const std::string& folder) {
    const auto lengths = readLengths(folder);
    CHECK(lengths.size() == 2);
    CHECK(module.is_seekable == 1);
    paced = true;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const auto& other = lengths[(i + 1) % lengths.size()];
        seekInTape(module, folder, lengths[i].first, lengths[i].second, folder + "\\" + other.first, other.second);
    }
    paced = false;
}

// --- Lifecycle ----------------------------------------------------------------------------

void lifecycle(In_Module& module, bool archive, const std::string& fixtures, const std::string& scratch) {
    CreateDirectoryA(scratch.c_str(), nullptr);
    const std::string shortTape = fixtures + "\\short.uef";
    const std::string longTape = fixtures + "\\long.uef";

    // The record
    CHECK(std::strcmp(module.description, archive ? "Cassabel v0.9 archive edition (UEF 0.10)"
                                                  : "Cassabel v0.9 (29/10/2006)") == 0);
    CHECK(std::memcmp(module.FileExtensions, "UEF\0UEF Tape Image (*.UEF)\0", 28) == 0);
    CHECK(module.is_seekable == (archive ? 1 : 0) && module.UsesOutputPlug == 1);
    CHECK(module.GetLength() == 0 && module.IsOurFile("x.uef") == 0);
    if (!archive) CHECK(module.InfoBox("x.uef", window) == 0);

    // Tapes that cannot be played leave the output untouched; Stop still closes it.
    const std::string tooLong = scratch + "\\" + std::string(260, 'x');
    for (const std::string& path : {scratch + "\\missing.uef", tooLong}) {
        resetOutput();
        CHECK(module.Play(path.c_str()) == 1);
        CHECK(openCalls == 0);
        module.Stop();
        CHECK(closeCalls == 1 && deInitCalls == 1);
    }

    // An output that cannot open: the tape is closed again and can be played next.
    resetOutput();
    openResult = -1;
    CHECK(module.Play(shortTape.c_str()) == 1);
    CHECK(openCalls == 1);
    openResult = 40;
    blockLimit = 0;
    CHECK(module.Play(shortTape.c_str()) == 0);
    CHECK(pumpUntil([] { return canWriteCalls >= 2; }));
    CHECK(module.GetOutputTime() == 700 - 250);  // before the first block
    module.Stop();

    // Stopping midway: no more writes, no end of stream.
    resetOutput();
    endOfStreamMessages = 0;
    blockLimit = 5;
    CHECK(module.Play(longTape.c_str()) == 0);
    CHECK(pumpUntil([] { return writes == 5 && canWriteCalls > 6; }));
    CHECK(module.GetOutputTime() == 5 * kBlockSamples * 1000 / kSampleRate + 700 - 250);
    module.Stop();
    dispatchWaiting();
    CHECK(writes == 5 && endOfStreamMessages == 0 && closeCalls == 1 && deInitCalls == 1);

    // Pause
    module.Pause();
    CHECK(module.IsPaused() == 1 && pauseState == 1);
    module.UnPause();
    CHECK(module.IsPaused() == 0 && pauseState == 0);

    // File information: the name part follows the last backslash. The design's edition reads a
    // file's size as samples; the archive edition measures tapes and refuses other files.
    const std::string sized = scratch + "\\Game.uef";
    CHECK(writeFile(sized, 17640));
    char title[400];
    int lengthMs = 0;
    module.GetFileInfo(sized.c_str(), title, &lengthMs);
    CHECK(std::strcmp(title, "Game.uef") == 0 && lengthMs == (archive ? -1000 : 200));
    module.GetFileInfo("C:\\tapes\\Missing.uef", title, &lengthMs);
    CHECK(std::strcmp(title, "Missing.uef") == 0 && lengthMs == -1000);
    module.GetFileInfo(nullptr, title, &lengthMs);
    int longMs = 0;
    if (archive)
        for (const auto& [name, ms] : readLengths(fixtures))
            if (name == "long.uef") longMs = ms;
    CHECK(!archive || longMs > 0);
    CHECK(std::strcmp(title, "long.uef") == 0 && lengthMs == (archive ? longMs : 0));  // the tape played last
}

// --- Start/stop stress --------------------------------------------------------------------

size_t threadCount() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    size_t count = 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

// The handles this process holds, from the system's handle list (Wine keeps no per-process
// handle count). The list's layout is the system's own.
struct SystemHandle {
    ULONG ownerProcess;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
};
struct SystemHandles {
    ULONG count;
    SystemHandle handles[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG infoClass, PVOID buffer, ULONG length, PULONG needed);

size_t handleCount() {
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    constexpr ULONG kSystemHandleInformation = 16;
    std::vector<char> buffer(1 << 16);
    LONG status;
    while ((status = query(kSystemHandleInformation, buffer.data(), ULONG(buffer.size()), nullptr)) ==
           LONG(0xC0000004))  // buffer too small
        buffer.resize(buffer.size() * 2);
    if (status != 0) return 0;
    const auto& list = *reinterpret_cast<const SystemHandles*>(buffer.data());
    size_t count = 0;
    for (ULONG i = 0; i < list.count; ++i) count += list.handles[i].ownerProcess == GetCurrentProcessId();
    return count;
}

void stress(In_Module& module, const std::string& fixtures) {
    std::vector<std::string> tapes = {fixtures + "\\missing.uef"};
    for (const std::string& name : manifestTapes(fixtures)) tapes.push_back(fixtures + "\\" + name);
    const uint32_t count = uint32_t(tapes.size());
    uint32_t seed = 12345;
    auto random = [&](uint32_t below) { return ((seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFFFF) % below; };
    auto oneCycle = [&] {
        resetOutput();
        outputClosed = false;
        endOfStreamMessages = 0;
        noRoomEvery = random(3) == 0 ? int(100 + random(300)) : 0;  // a few 20 ms waits per play
        drainPolls = int(random(4));
        const bool started = module.Play(tapes[random(count)].c_str()) == 0;
        switch (random(4)) {
        case 0: break;  // stop at once, maybe before the first block
        case 1: pumpUntil([&, until = GetTickCount() + random(30)] { return GetTickCount() >= until; }); break;
        case 2: pumpUntil([&, blocks = int(random(40))] { return !started || writes >= blocks || endOfStreamMessages > 0; }); break;
        case 3: pumpUntil([&] { return !started || endOfStreamMessages > 0; }); break;  // after the end
        }
        module.Stop();
        outputClosed = true;
        const DWORD settle = GetTickCount() + 20;
        pumpUntil([&] { return GetTickCount() >= settle; });  // a late message or write would show now
        CHECK(endOfStreamMessages <= 1);
        CHECK(closeCalls == 1 && deInitCalls == 1);
    };
    oneCycle();  // the first play makes what stays for the process's life (the thread pool, say)
    const size_t threadsBefore = threadCount();
    const size_t handlesBefore = handleCount();
    for (int cycle = 0; cycle < 100; ++cycle) oneCycle();
    CHECK(callsAfterClose == 0);
    std::printf("threads %u -> %u, handles %u -> %u\n", unsigned(threadsBefore), unsigned(threadCount()),
                unsigned(handlesBefore), unsigned(handleCount()));
    CHECK(threadCount() == threadsBefore);
    CHECK(handlesBefore > 0 && handleCount() == handlesBefore);
}

// --- A decode thread that will not stop -----------------------------------------------------

void stuck(In_Module& module, const std::string& fixtures) {
    const std::string shortTape = fixtures + "\\short.uef";
    auto playToEnd = [&] {
        resetOutput();
        endOfStreamMessages = 0;
        CHECK(module.Play(shortTape.c_str()) == 0);
        CHECK(pumpUntil([] { return endOfStreamMessages > 0; }));
        module.Stop();
        CHECK(writes > 0 && closeCalls == 1 && deInitCalls == 1);
    };
    playToEnd();  // the first play makes what stays for the process's life
    const size_t threadsBefore = threadCount();
    const size_t handlesBefore = handleCount();

    resetOutput();
    outputClosed = false;
    holdWrites = true;
    CHECK(module.Play((fixtures + "\\long.uef").c_str()) == 0);
    CHECK(pumpUntil([] { return bool(insideWrite); }));
    const DWORD start = GetTickCount();
    module.Stop();  // waits, reports (no box can show here), terminates, waits for the end
    const DWORD stopMs = GetTickCount() - start;
    outputClosed = true;
    std::printf("Stop took %u ms\n", unsigned(stopMs));
    CHECK(stopMs >= 3500);  // the thread did not stop by itself: Stop waited it out
    CHECK(closeCalls == 1 && deInitCalls == 1);
    CHECK(closedUnderWriter == 0);
    holdWrites = false;
    const DWORD settle = GetTickCount() + 50;
    pumpUntil([&] { return GetTickCount() >= settle; });
    CHECK(writes == 0);  // the held Write never finished: its thread is gone
    CHECK(callsAfterClose == 0);
    std::printf("threads %u -> %u, handles %u -> %u\n", unsigned(threadsBefore), unsigned(threadCount()),
                unsigned(handlesBefore), unsigned(handleCount()));
    CHECK(threadCount() == threadsBefore);
    CHECK(handlesBefore > 0 && handleCount() == handlesBefore);

    outputClosed = false;
    playToEnd();
    CHECK(endOfStreamMessages == 1);
}

}  // namespace

int main(int argc, char** argv) {
    static_assert(sizeof(In_Module) == 152 && sizeof(Out_Module) == 80, "the player's layout");
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argc > 2 ? argv[2] : "";
    if (!(((mode == "samples" || mode == "stress" || mode == "stuck" || mode == "seek") && argc == 4) ||
          (mode == "lifecycle" && argc == 5))) {
        std::printf("usage: %s <module.dll> samples|stress|stuck|seek <fixtures> | lifecycle <fixtures> <scratch>\n",
                    argv[0]);
        return 2;
    }
    if (!CHECK(createWindow())) return 1;
    In_Module* module = loadModule(windowsPath(argv[1]));
    if (module == nullptr) return 1;
    if (mode == "samples")
        samples(*module, windowsPath(argv[3]));
    else if (mode == "stress")
        stress(*module, windowsPath(argv[3]));
    else if (mode == "stuck")
        stuck(*module, windowsPath(argv[3]));
    else if (mode == "seek")
        seek(*module, windowsPath(argv[3]));
    else
        lifecycle(*module, std::strstr(argv[1], "in_cassabel_archive") != nullptr, windowsPath(argv[3]),
                  windowsPath(argv[4]));
    std::printf("%d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
