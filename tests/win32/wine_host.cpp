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
//   wine_host <module.dll> boxes <fixture folder> <scratch folder>
//     the archive edition's boxes, on a real display: the information box of a tape shows its
//     files with the times of the folder's catalogue.txt (what `cassabel info` gives), a
//     double-click on a file of the tape being played seeks there, Esc and the close button
//     close it; the configuration box writes the settings file beside a copy of the module, which
//     Init reads back, and the aids it gives play the command line's samples (boxes.uef.aided.raw);
//     a malformed settings file plays the tape as written
//   wine_host <module.dll> stuck <fixture folder>
//     a Write that does not return for longer than Stop waits: Stop ends the thread, releases
//     everything once it is gone, and leaves no handle or thread behind; the next play plays
//
// Exits 0 when every check passed. Unix paths (from the build) are taken as Wine's Z: drive.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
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
    if (archive)
        CHECK(std::memcmp(module.FileExtensions, "UEF\0UEF Tape Image (*.UEF)\0CSW\0CSW Recording (*.CSW)\0", 52) == 0);
    else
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


// --- The archive edition's boxes ----------------------------------------------------------

HWND topWindow = nullptr;  // the player's main window, on the display

bool createTopWindow() {
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "CassabelTestPlayerTop";
    if (RegisterClassA(&windowClass) == 0) return false;
    topWindow = CreateWindowExA(0, windowClass.lpszClassName, "Cassabel test player", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                10, 10, 300, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
    return topWindow != nullptr;
}

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return "";
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), &text[0], length, nullptr, nullptr);
    return text;
}

std::string windowText(HWND hwnd) {
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(size_t(length) + 1, L'\0');
    GetWindowTextW(hwnd, &text[0], length + 1);
    text.resize(size_t(length));
    return utf8(text);
}

// A box shown by a call on a thread of its own, as the player's thread shows it; the first
// thread finds its window, reads and works it, and pumps its own messages meanwhile.
struct BoxCall {
    std::function<int()> call;
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    HANDLE thread = nullptr;
    DWORD threadId = 0;
};

DWORD WINAPI boxThread(LPVOID data) {
    BoxCall& box = *static_cast<BoxCall*>(data);
    box.result = box.call();
    box.done = true;
    return 0;
}

void startBox(BoxCall& box) { box.thread = CreateThread(nullptr, 0, boxThread, &box, 0, &box.threadId); }

BOOL CALLBACK findDialogWindow(HWND hwnd, LPARAM out) {
    char name[16] = "";
    GetClassNameA(hwnd, name, sizeof name);
    if (std::strcmp(name, "#32770") != 0 || !IsWindowVisible(hwnd)) return TRUE;
    *reinterpret_cast<HWND*>(out) = hwnd;
    return FALSE;
}

HWND findDialog(BoxCall& box) {
    HWND found = nullptr;
    pumpUntil([&] {
        EnumThreadWindows(box.threadId, findDialogWindow, reinterpret_cast<LPARAM>(&found));
        return found != nullptr || box.done;
    });
    return found;
}

// The box has closed and its call returned 0.
void finishBox(BoxCall& box) {
    CHECK(pumpUntil([&] { return bool(box.done); }));
    if (box.done) {
        WaitForSingleObject(box.thread, kWaitMs);
        CloseHandle(box.thread);
        CHECK(box.result == 0);
    }
}

std::vector<std::string> listRows(HWND list) {
    std::vector<std::string> rows;
    const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        std::wstring row(size_t(SendMessageW(list, LB_GETTEXTLEN, WPARAM(i), 0)) + 1, L'\0');
        const LRESULT length = SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(&row[0]));
        row.resize(length > 0 ? size_t(length) : 0);
        rows.push_back(utf8(row));
    }
    return rows;
}

struct ExpectedFile {
    std::string name, start, plays;
    int startMs = 0;
};
struct BoxesCatalogue {
    std::string parity, carrierMin, stretch, wave;
    std::string total, aidedTotal;  // as the first line of info gives them, without and with the aids
    std::vector<ExpectedFile> files, aidedFiles;
    int aidedLengthMs = 0;
};

BoxesCatalogue readBoxesCatalogue(const std::string& folder) {
    BoxesCatalogue catalogue;
    std::ifstream in(folder + "\\catalogue.txt");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "aids") words >> catalogue.parity >> catalogue.carrierMin >> catalogue.stretch >> catalogue.wave;
        if (kind == "total") words >> catalogue.total;
        if (kind == "aided_total") words >> catalogue.aidedTotal;
        if (kind == "aided_length") words >> catalogue.aidedLengthMs;
        if (kind == "file" || kind == "aided_file") {
            ExpectedFile file;
            words >> file.name >> file.start >> file.plays >> file.startMs;
            (kind == "file" ? catalogue.files : catalogue.aidedFiles).push_back(file);
        }
    }
    return catalogue;
}

// Reads the information box: its summary holds the total time (total, the aided tape's with
// the aids) and the metadata, its list a row per file with info's name, start and playing time
// in that order. Returns the list.
HWND checkInfoBox(HWND dialog, const std::string& total, const std::vector<ExpectedFile>& files, bool playing) {
    CHECK(windowText(dialog) == "Cassabel: boxes.uef");
    const HWND summary = GetDlgItem(dialog, 101), heading = GetDlgItem(dialog, 102), list = GetDlgItem(dialog, 103);
    if (!CHECK(summary != nullptr && heading != nullptr && list != nullptr)) return nullptr;
    const std::string text = windowText(summary);
    CHECK(text.find("Cassabel v0.9 archive edition (UEF 0.10)\r\n") != std::string::npos);
    CHECK(text.find("version 0.10, gzip-compressed (archive edition, UEF 0.10 engine)\r\n") != std::string::npos);
    CHECK(text.find("total playing time " + total + " (") != std::string::npos);
    CHECK(text.find("short title: Caf\xC3\xA9  [31mred\r\n") != std::string::npos);
    CHECK(text.find("instructions: LLLL") != std::string::npos && text.find(std::string(400, 'L')) == std::string::npos);
    CHECK(windowText(heading).find("name") != std::string::npos);
    const std::vector<std::string> rows = listRows(list);
    std::printf("%s\n", text.c_str());
    for (const std::string& row : rows) std::printf("row: %s\n", row.c_str());
    if (!CHECK(rows.size() == files.size() && !files.empty())) return list;
    for (size_t i = 0; i < rows.size(); ++i) {
        const size_t name = rows[i].find(" " + files[i].name + " "), start = rows[i].find(" " + files[i].start + " "),
                     plays = rows[i].rfind(" " + files[i].plays);
        CHECK(name != std::string::npos && start != std::string::npos && plays != std::string::npos && name < start &&
              start < plays);
    }
    const HWND hint = GetDlgItem(dialog, 104);
    CHECK((hint != nullptr) == playing);
    return list;
}

void doubleClickRow(HWND list, int row) {
    SendMessageW(list, LB_SETCURSEL, WPARAM(row), 0);
    RECT place = {};
    SendMessageW(list, LB_GETITEMRECT, WPARAM(row), reinterpret_cast<LPARAM>(&place));
    const LPARAM at = MAKELPARAM((place.left + place.right) / 2, (place.top + place.bottom) / 2);
    PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(list, WM_LBUTTONUP, 0, at);
    PostMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, at);
    PostMessageW(list, WM_LBUTTONUP, 0, at);
}

size_t copiesInTemp() {
    char folder[MAX_PATH + 1];
    GetTempPathA(sizeof folder, folder);
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((std::string(folder) + "cbl*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    size_t count = 0;
    do ++count;
    while (FindNextFileA(search, &found));
    FindClose(search);
    return count;
}

// Plays the tape to its end; true when the samples are those of the file expected.
void playAndCompare(In_Module& module, const std::string& tape, const std::string& expectedPath, int lengthMs) {
    const std::vector<char> expected = readFile(expectedPath);
    resetOutput();
    endOfStreamMessages = 0;
    if (!CHECK(module.Play(tape.c_str()) == 0)) return;
    CHECK(module.GetLength() == lengthMs);
    CHECK(pumpUntil([] { return endOfStreamMessages > 0; }));
    module.Stop();
    dispatchWaiting();
    CHECK(!expected.empty() && written.size() == expected.size());
    CHECK(written == expected);
    std::printf("%s: %u samples, as %s\n", tape.c_str(), unsigned(written.size() / 2), expectedPath.c_str());
}

HMODULE loadedCopy = nullptr;

// A fresh copy of the module (its own file, so that its settings file is the test's), loaded
// and set up as the player sets it up, Init included.
In_Module* loadCopy(const std::string& dll) {
    if (loadedCopy != nullptr) FreeLibrary(loadedCopy);
    In_Module* module = loadModule(dll);
    loadedCopy = GetModuleHandleA(dll.c_str());
    if (module != nullptr) module->Init();
    return module;
}

void boxes(const std::string& moduleFile, const std::string& folder, const std::string& scratch) {
    if (!CHECK(createTopWindow())) return;
    CreateDirectoryA(scratch.c_str(), nullptr);
    const std::string dll = scratch + "\\in_cassabel_archive.dll", ini = scratch + "\\in_cassabel_archive.ini";
    DeleteFileA(ini.c_str());
    if (!CHECK(CopyFileA(moduleFile.c_str(), dll.c_str(), FALSE) != 0)) return;
    const BoxesCatalogue catalogue = readBoxesCatalogue(folder);
    CHECK(catalogue.files.size() == 2 && catalogue.aidedFiles.size() == 2 && catalogue.parity == "swap");
    const std::string tape = folder + "\\boxes.uef";
    In_Module* module = loadCopy(dll);
    if (!CHECK(module != nullptr)) return;

    // The box of a tape in the playlist, closed with Esc.
    {
        BoxCall box;
        box.call = [&] { return module->InfoBox(tape.c_str(), topWindow); };
        startBox(box);
        const HWND dialog = findDialog(box);
        if (CHECK(dialog != nullptr)) {
            const HWND list = checkInfoBox(dialog, catalogue.total, catalogue.files, false);
            PostMessageW(list != nullptr ? list : dialog, WM_KEYDOWN, VK_ESCAPE, 0);
            PostMessageW(list != nullptr ? list : dialog, WM_KEYUP, VK_ESCAPE, 0);
        }
        finishBox(box);
    }

    // The box of the tape being played: a double-click on PART2 seeks to its start; the close
    // button closes it.
    {
        resetOutput();
        endOfStreamMessages = 0;
        paced = true;
        CHECK(module->Play(tape.c_str()) == 0);
        CHECK(pumpUntil([] { return writes >= 5; }));
        BoxCall box;
        box.call = [&] { return module->InfoBox(tape.c_str(), topWindow); };
        startBox(box);
        const HWND dialog = findDialog(box);
        if (CHECK(dialog != nullptr)) {
            const HWND list = checkInfoBox(dialog, catalogue.total, catalogue.files, true);
            if (list != nullptr) doubleClickRow(list, 1);
            CHECK(pumpUntil([] { return flushCount >= 1 && writes >= writesAtFlush + 20; }));
            PostMessageW(dialog, WM_CLOSE, 0, 0);
        }
        finishBox(box);
        module->Stop();
        paced = false;
        const int t = catalogue.files.size() == 2 ? catalogue.files[1].startMs : 0;
        if (CHECK(flushes.size() == 1)) {
            CHECK(flushes[0].first == t);
            const std::vector<char> expected = readFile(tape + ".raw");
            const size_t at = size_t(uint64_t(t) * kSampleRate / 1000) * 2, from = flushes[0].second;
            const size_t compared = written.size() - from;
            CHECK(compared > 0 && at + compared <= expected.size() &&
                  std::memcmp(written.data() + from, expected.data() + at, compared) == 0);
            std::printf("double-click on PART2: seek to %d ms, %u samples compared\n", t, unsigned(compared / 2));
        }
    }

    // No settings file: the tape as written.
    playAndCompare(*module, tape, tape + ".raw", int(readFile(tape + ".raw").size() / 2 * 1000 / kSampleRate));

    // The configuration box: its values go into the settings file beside the module.
    {
        BoxCall box;
        box.call = [&] {
            module->Config(topWindow);
            return 0;
        };
        startBox(box);
        const HWND dialog = findDialog(box);
        if (CHECK(dialog != nullptr)) {
            CHECK(windowText(dialog) == "Cassabel: loading aids");
            CHECK(SendDlgItemMessageW(dialog, 201, CB_GETCURSEL, 0, 0) == 0);  // the defaults
            CHECK(SendDlgItemMessageW(dialog, 203, CB_GETCURSEL, 0, 0) == 0);
            CHECK(windowText(GetDlgItem(dialog, 202)) == "0");
            SendDlgItemMessageW(dialog, 201, CB_SETCURSEL, 2, 0);  // swap
            SetDlgItemTextA(dialog, 202, catalogue.carrierMin.c_str());
            SendDlgItemMessageW(dialog, 203, CB_SETCURSEL, WPARAM(std::atoi(catalogue.stretch.c_str()) - 1), 0);
            CHECK(SendDlgItemMessageW(dialog, 204, BM_GETCHECK, 0, 0) == BST_UNCHECKED);
            SendDlgItemMessageW(dialog, 204, BM_SETCHECK, catalogue.wave == "square" ? BST_CHECKED : BST_UNCHECKED, 0);
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDOK)));
        }
        finishBox(box);
        char value[64];
        GetPrivateProfileStringA("loading aids", "parity", "", value, sizeof value, ini.c_str());
        CHECK(std::string(value) == catalogue.parity);
        GetPrivateProfileStringA("loading aids", "carrier_min", "", value, sizeof value, ini.c_str());
        CHECK(std::string(value) == catalogue.carrierMin);
        GetPrivateProfileStringA("loading aids", "carrier_stretch", "", value, sizeof value, ini.c_str());
        CHECK(std::string(value) == catalogue.stretch);
        GetPrivateProfileStringA("loading aids", "wave", "", value, sizeof value, ini.c_str());
        CHECK(std::string(value) == catalogue.wave);
    }

    // Read back at Init by a freshly loaded module: the command line's samples for the same
    // options, from a copy that is gone once the play has stopped.
    module = loadCopy(dll);
    if (!CHECK(module != nullptr)) return;
    const size_t copiesBefore = copiesInTemp();
    playAndCompare(*module, tape, tape + ".aided.raw", catalogue.aidedLengthMs);
    CHECK(copiesInTemp() == copiesBefore);
    {
        // The box of the aided play shows the aided times.
        resetOutput();
        blockLimit = 3;
        CHECK(module->Play(tape.c_str()) == 0);
        BoxCall box;
        box.call = [&] { return module->InfoBox(tape.c_str(), topWindow); };
        startBox(box);
        const HWND dialog = findDialog(box);
        if (CHECK(dialog != nullptr)) {
            checkInfoBox(dialog, catalogue.aidedTotal, catalogue.aidedFiles, true);
            // One timeline: the aided total, and the aids' line says what they change.
            const std::string summary = windowText(GetDlgItem(dialog, 101));
            CHECK(summary.find("total playing time " + catalogue.aidedTotal + " (") != std::string::npos &&
                  summary.find(" with the loading aids\r\n") != std::string::npos);
            CHECK(summary.find("loading aids: carrier x2, carrier at least 0.5 s, parity E/O swapped; they change ") !=
                  std::string::npos);
            CHECK(summary.find("the tape then plays") == std::string::npos);
            PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), LPARAM(GetDlgItem(dialog, IDOK)));
        }
        finishBox(box);
        module->Stop();
    }

    // Malformed settings files: the tape as written.
    static const char kGarbage[] = "\x00\xff\xfe garbage \x01\x02\r\n[[[\n=\n";
    const std::string malformed[] = {
        std::string(kGarbage, sizeof kGarbage - 1),
        "[loading aids]\r\nparity=sideways\r\ncarrier_min=-3\r\ncarrier_stretch=12\r\n",
        "[loading aids]\r\ncarrier_min=1e400\r\ncarrier_stretch=\r\nwave=squarish\r\n",
    };
    const int plainMs = int(readFile(tape + ".raw").size() / 2 * 1000 / kSampleRate);
    for (const std::string& text : malformed) {
        std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
        module = loadCopy(dll);
        if (!CHECK(module != nullptr)) return;
        playAndCompare(*module, tape, tape + ".raw", plainMs);
    }
    DeleteFileA(ini.c_str());
    module = loadCopy(dll);
    if (CHECK(module != nullptr)) playAndCompare(*module, tape, tape + ".raw", plainMs);
    FreeLibrary(loadedCopy);
}

}  // namespace

int main(int argc, char** argv) {
    static_assert(sizeof(In_Module) == 152 && sizeof(Out_Module) == 80, "the player's layout");
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string mode = argc > 2 ? argv[2] : "";
    if (!(((mode == "samples" || mode == "stress" || mode == "stuck" || mode == "seek") && argc == 4) ||
          ((mode == "lifecycle" || mode == "boxes") && argc == 5))) {
        std::printf("usage: %s <module.dll> samples|stress|stuck|seek <fixtures> | lifecycle|boxes <fixtures> <scratch>\n",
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
    else if (mode == "boxes")
        boxes(windowsPath(argv[1]), windowsPath(argv[3]), windowsPath(argv[4]));
    else
        lifecycle(*module, std::strstr(argv[1], "in_cassabel_archive") != nullptr, windowsPath(argv[3]),
                  windowsPath(argv[4]));
    std::printf("%d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
