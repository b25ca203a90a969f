// The host side of the plug-in record. The decode thread posts the end-of-stream message to
// the main window from its own thread; the host's window turns it into a byte on a pipe, which
// the waiting loop polls along with the interrupt signals (which write to the same pipe).
#include "host/play/player.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/output/outputs.h"

namespace {

constexpr char kEndOfStream = 'E';
constexpr char kInterrupt = 'I';
constexpr int kTickMs = 100;

int wakePipe[2] = {-1, -1};
// The signal that came (0: none yet); also the stop flag of the passes over the tape before a play.
std::atomic<int32_t> caughtSignal{0};
static_assert(std::atomic<int32_t>::is_always_lock_free, "set from a signal handler");

void onSignal(int signal) {
    caughtSignal.store(signal);
    abandonOutput();  // an output waiting in Open (for a pipe's reader) gives up
    const int saved = errno;
    const char byte = kInterrupt;
    if (wakePipe[1] >= 0) (void)!::write(wakePipe[1], &byte, 1);
    errno = saved;
}

bool makeWakePipe() {
    if (wakePipe[0] >= 0) return true;
    if (pipe(wakePipe) != 0) return false;
    for (int fd : wakePipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
}

// --- The main window the plug-in sees ---------------------------------------------------------

void postMessage(void*, unsigned message, uintptr_t, intptr_t) {
    if (message != kEndOfStreamMessage) return;
    const char byte = kEndOfStream;
    (void)!::write(wakePipe[1], &byte, 1);
}

void messageBox(void*, const char* text, const char* caption) {
    std::fprintf(stderr, "cassabel: %s: %s\n", caption != nullptr ? caption : "plug-in", text != nullptr ? text : "");
}

HostWindow mainWindow = {nullptr, postMessage, messageBox};

// --- Visualisation: the level of each block, by its time stamp --------------------------------

struct LevelMark {
    int timeMs;  // the module's stamp, which wraps after 24.8 days: compared by slotDifference
    float level;
    bool used;
};
std::atomic<bool> levelsKept{false};
std::mutex levelLock;
std::array<LevelMark, 1024> levels{};  // about 6 s of blocks, more than any output buffers
size_t nextLevel = 0;

void addPcm(void* pcm, int channels, int bits, int timeMs) {
    if (!levelsKept.load(std::memory_order_relaxed) || pcm == nullptr || bits != 16 || channels < 1) return;
    // The plug-in's blocks are 288 samples; the record gives no count, so that is what is read.
    const short* samples = static_cast<const short*>(pcm);
    int peak = 0;
    for (int i = 0; i < 288; ++i) peak = std::max(peak, std::abs(int(samples[i])));
    std::lock_guard<std::mutex> guard(levelLock);
    levels[nextLevel++ % levels.size()] = {timeMs, float(peak) / 32768.0f, true};
}

void resetLevels() {
    std::lock_guard<std::mutex> guard(levelLock);
    levels.fill({0, 0, false});
    nextLevel = 0;
}

void visualisationInit(int, int) { resetLevels(); }
void saAddPcm(void* pcm, int channels, int bits, int timeMs) { addPcm(pcm, channels, bits, timeMs); }
void vsaAddPcm(void*, int, int, int) {}  // the same blocks as above; one copy is enough

}  // namespace

void keepLevels(bool on) { levelsKept = on; }

double levelAt(int timeMs) {
    std::lock_guard<std::mutex> guard(levelLock);
    // The latest block stamped at or before timeMs.
    const LevelMark* best = nullptr;
    for (const LevelMark& mark : levels)
        if (mark.used && slotDifference(mark.timeMs, timeMs) <= 0 &&
            (best == nullptr || slotDifference(mark.timeMs, best->timeMs) > 0))
            best = &mark;
    return best != nullptr ? best->level : 0.0;
}

void catchInterrupts() {
    makeWakePipe();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int interruptSignal() { return caughtSignal.load(); }
bool interrupted() { return interruptSignal() != 0; }
int interruptedExit() { return 128 + interruptSignal(); }

const std::atomic<int32_t>* interruptFlag() { return &caughtSignal; }

Plugin::~Plugin() { unload(); }

void Plugin::unload() {
    if (record_ != nullptr && record_->Quit != nullptr) record_->Quit();
    if (handle_ != nullptr) dlclose(handle_);
    record_ = nullptr;
    handle_ = nullptr;
}

bool Plugin::reload() {
    unload();
    return load(path_);
}

bool Plugin::load(const std::string& path) {
    path_ = path;
    if (!makeWakePipe()) {
        error_ = "cannot make a pipe";
        return false;
    }
    // dlopen looks a bare name up in the library path; a name with a slash is taken as a path.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        error_ = "cannot load the plug-in " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    auto getModule = reinterpret_cast<GetInModuleFunction>(dlsym(handle_, kGetInModuleName));
    record_ = getModule != nullptr ? getModule() : nullptr;
    if (record_ == nullptr || record_->Play == nullptr || record_->Stop == nullptr) {
        error_ = path + " is not a Cassabel plug-in (no " + kGetInModuleName + " record)";
        record_ = nullptr;
        return false;
    }
    record_->hMainWindow = &mainWindow;
    record_->hDllInstance = static_cast<HINSTANCE>(handle_);
    record_->SAVSAInit = visualisationInit;
    record_->SAVSADeInit = [] {};
    record_->SAAddPCMData = saAddPcm;
    record_->SAGetMode = [] { return 0; };
    record_->SAAdd = [](void*, int, int) { return 0; };
    record_->VSAAddPCMData = vsaAddPcm;
    record_->VSAGetMode = [](int* spec, int* wave) { return *spec = 0, *wave = 0, 0; };
    record_->VSAAdd = [](void*, int) { return 0; };
    record_->VSASetInfo = [](int, int) {};
    record_->dsp_isactive = [] { return 0; };
    record_->dsp_dosamples = [](short*, int count, int, int, int) { return count; };
    record_->EQSet = [](int, char*, int) {};
    record_->SetInfo = [](int, int, int, int) {};
    if (record_->Init != nullptr) record_->Init();
    return true;
}

PlayResult Plugin::play(const std::string& tape, Out_Module* out, const std::function<bool()>& tick) {
    // Bytes left on the pipe by an earlier play mean nothing now.
    char drain[64];
    while (true) {
        pollfd ready{wakePipe[0], POLLIN, 0};
        if (poll(&ready, 1, 0) <= 0 || ::read(wakePipe[0], drain, sizeof drain) <= 0) break;
    }
    clearOutputFailure();
    // A signal before the flags were cleared has not abandoned this play: it is over already.
    if (caughtSignal != 0) return PlayResult::Interrupted;
    out->hMainWindow = &mainWindow;
    record_->outMod = out;
    if (record_->Play(tape.c_str()) != 0) {
        record_->Stop();
        return caughtSignal != 0 ? PlayResult::Interrupted : PlayResult::NotStarted;
    }
    PlayResult result = PlayResult::Finished;
    for (bool waiting = true; waiting;) {
        pollfd ready{wakePipe[0], POLLIN, 0};
        const int n = poll(&ready, 1, kTickMs);
        if (n > 0) {
            char byte = 0;
            if (::read(wakePipe[0], &byte, 1) == 1 && byte == kEndOfStream) waiting = false;
        }
        if (caughtSignal != 0) {
            result = PlayResult::Interrupted;
            waiting = false;
        } else if (outputFailed()) {
            result = PlayResult::OutputFailed;
            waiting = false;
        } else if (waiting && tick && !tick()) {
            result = PlayResult::Stopped;
            waiting = false;
        }
    }
    // The verdict goes to the output before Stop closes it: only a finished play is kept.
    if (result == PlayResult::Finished)
        completeOutput();
    else
        abandonOutput();
    record_->Stop();
    // A failure found while closing (the file could not be finished) still fails the play, and
    // a signal that came after the verdict made the output discard what it held, unless it came
    // once the output had committed the whole play (its file in place): then it is too late.
    if (result == PlayResult::Finished && outputFailed()) result = PlayResult::OutputFailed;
    if (result == PlayResult::Finished && caughtSignal != 0 && !outputCommitted()) result = PlayResult::Interrupted;
    return result;
}
