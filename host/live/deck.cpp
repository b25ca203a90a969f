// The deck. Everything here runs on the host's thread, in the player's tick (about every
// 100 ms); the keys are read without waiting, from a terminal put in non-canonical mode without
// echo (signals stay on, so Ctrl-C still interrupts and is handled as before). The terminal is
// standard input when that is one, else the controlling terminal (standard input may be the
// tape itself, `play -`); with neither, no keys are read.
#include "host/live/deck.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deck/start_point.h"
#include "deck/text.h"
#include "host/live/keys.h"
#include "host/output/outputs.h"
#include "host/play/start_output.h"
#include "host/usage.h"
#include "signal/audio_format.h"

namespace {

constexpr int kBarMost = 30, kBarLeast = 6, kMeter = 8;
constexpr int kDefaultWidth = 80;

// --- The terminal -------------------------------------------------------------------------

// Keys without echo, restored by the destructor and, should the program end another way
// (exit from an error path), by an atexit handler. Ctrl-Z hands the shell its terminal back as
// it was, and the keys are taken again when the play goes on.
struct termios savedTerminal, deckTerminal;
std::atomic<bool> terminalChanged{false};
int keyFd = -1;  // the terminal the keys come from, while the deck reads them

void restoreTerminal() {
    if (terminalChanged.exchange(false)) tcsetattr(keyFd, TCSADRAIN, &savedTerminal);
}

void onSuspend(int) {
    const int saved = errno;
    const bool changed = terminalChanged.exchange(false);
    if (changed) tcsetattr(keyFd, TCSADRAIN, &savedTerminal);
    // Stop as the shell expects: by SIGTSTP's own action, unblocked here inside its handler.
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);  // stopped here until SIGCONT
    sigprocmask(SIG_BLOCK, &tstp, nullptr);
    signal(SIGTSTP, onSuspend);
    if (changed && tcsetattr(keyFd, TCSADRAIN, &deckTerminal) == 0) terminalChanged = true;
    errno = saved;
}

// Signals whose action ends the program at once, with no handler of the player's: crashes,
// aborts, Ctrl-\ and the like. Each gives the terminal back as it was first, then takes the
// action it had before (the default one, or a checker's report) by being raised again.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
constexpr int kEndingSignals[] = {SIGQUIT, SIGTRAP, SIGSYS, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};
struct sigaction actionBefore[NSIG];
bool endingCaught[NSIG] = {};  // the deck's handler is in place for the signal

void onEndingSignal(int number) {
    if (terminalChanged.exchange(false)) tcsetattr(keyFd, TCSANOW, &savedTerminal);
    sigaction(number, &actionBefore[number], nullptr);
    raise(number);  // blocked until the handler returns, then taken by the action before
}

// Crash signals are always caught (a checker's handler is called afterwards); the others only
// while they would end the program by default, so that a handler or SIG_IGN of anyone else's
// stays in force.
void catchEndingSignal(int number, bool crash) {
    struct sigaction before {};
    if (sigaction(number, nullptr, &before) != 0) return;
    if (!crash && ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL)) return;
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    actionBefore[number] = before;
    endingCaught[number] = sigaction(number, &action, nullptr) == 0;
}

void catchEndingSignals() {
    for (int number : kCrashSignals) catchEndingSignal(number, true);
    for (int number : kEndingSignals) catchEndingSignal(number, false);
}

void releaseEndingSignals() {
    for (int number = 1; number < NSIG; ++number) {
        if (!endingCaught[number]) continue;
        sigaction(number, &actionBefore[number], nullptr);
        endingCaught[number] = false;
    }
}

// The terminal to read keys from: standard input when it is one; else the controlling terminal,
// opened here (owned is then set); -1 when there is none.
int openKeyTerminal(bool& owned) {
    owned = false;
    if (isatty(STDIN_FILENO)) return STDIN_FILENO;
    const int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;  // no controlling terminal (ENXIO), or not ours to read
    if (!isatty(fd)) {
        ::close(fd);
        return -1;
    }
    owned = true;
    return fd;
}

class KeyReader {
public:
    // Keys come from a terminal that the play has in the foreground only: a play started in the
    // background leaves the terminal alone (touching it would stop the play).
    KeyReader() {
        keyFd = openKeyTerminal(owned_);
        if (keyFd < 0 || tcgetpgrp(keyFd) != getpgrp() || tcgetattr(keyFd, &savedTerminal) != 0) {
            release();
            return;
        }
        static bool registered = false;
        if (!registered) std::atexit(restoreTerminal);
        registered = true;
        deckTerminal = savedTerminal;
        deckTerminal.c_lflag &= tcflag_t(~(ICANON | ECHO));
        deckTerminal.c_cc[VMIN] = 0;
        deckTerminal.c_cc[VTIME] = 0;
        struct sigaction action {};
        action.sa_handler = onSuspend;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTSTP, &action, nullptr);
        catchEndingSignals();
        if (tcsetattr(keyFd, TCSADRAIN, &deckTerminal) == 0) terminalChanged = true;
        active_ = true;
    }
    ~KeyReader() {
        if (active_) signal(SIGTSTP, SIG_DFL);
        restoreTerminal();
        releaseEndingSignals();
        release();
    }
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    using Key = KeyDecoder::Key;

    // The keys typed since the last call, oldest first; an escape sequence cut short by the
    // read is completed by the next one.
    std::vector<Key> read() {
        std::vector<Key> keys;
        if (!active_) return keys;
        char bytes[64];
        const ssize_t n = ::read(keyFd, bytes, sizeof bytes);
        if (n > 0) decoder_.decode(bytes, size_t(n), keys);
        return keys;
    }

private:
    void release() {
        if (owned_ && keyFd >= 0) ::close(keyFd);
        keyFd = -1;
        owned_ = false;
    }

    bool active_ = false;
    bool owned_ = false;  // keyFd was opened here (the controlling terminal)
    KeyDecoder decoder_;
};

// The terminal's width, asked again after each SIGWINCH.
volatile sig_atomic_t resized = 1;
void onResize(int) { resized = 1; }

int terminalWidth() {
    static int width = kDefaultWidth;
    if (resized) {
        resized = 0;
        struct winsize size {};
        width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : kDefaultWidth;
    }
    return width;
}

// --- The deck -----------------------------------------------------------------------------

class Deck {
public:
    Deck(Plugin& plugin, const DeckSetup& setup) : plugin_(plugin), setup_(setup), files_(setup.catalogue->files) {
        draws_ = !setup.quiet && isatty(STDERR_FILENO);
    }

    // Where the next play starts and where it halts.
    void startAt(uint64_t sample) {
        jumpTo_ = -1;
        movedTo_ = -1;
        halted_ = false;
        heard_ = sample;
        setStartPoint(sample);
        setEndPoint(setup_.endSample);
        gate_ = setup_.aids.pauseBetweenFiles && setup_.onlyFile < 0 ? fileEndAfter(sample) : kNoGate;
        setGate(gate_);
    }

    // One turn of the tick: keys, the halt at a file's end, the line. False to stop the play.
    // Every key of a read counts: moves add up from the file the last one went to, and a space
    // after a move pauses the play from there, as on a CD player.
    bool tick() {
        heard_ = std::max(tapePositionHeard(), startPoint());
        for (KeyReader::Key key : keys_.read()) {
            switch (key) {
            case KeyReader::Key::Space: togglePause(); break;
            case KeyReader::Key::Quit:
                quit_ = true;
                jumpTo_ = -1;  // q ends the play where it is, moves or not
                return false;
            case KeyReader::Key::Next: jump(currentFile() + 1); break;
            case KeyReader::Key::Previous: jump(std::max(0, currentFile() - 1)); break;
            case KeyReader::Key::Restart: jump(std::max(0, currentFile())); break;
            }
        }
        if (jumpTo_ >= 0) return false;
        if (gate_ != kNoGate && !halted_ && tapeSamplesWritten() >= gate_ && outputDrained()) {
            halted_ = true;
            heard_ = gate_;
        }
        // The module is held while paused or halted; a new play after a move takes the pause on.
        if (plugin_.paused() != (paused_ || halted_)) plugin_.pause(paused_ || halted_);
        draw();
        return true;
    }

    bool quit() const { return quit_; }
    int64_t jumpTarget() const { return jumpTo_; }
    uint64_t heard() const { return heard_; }
    bool draws() const { return draws_; }

    void clearLine() const {
        if (draws_) std::fprintf(stderr, "\r\033[K");
    }

private:
    CataloguePlace place() const { return placeAt(*setup_.catalogue, heard_); }

    // The end of the first file that ends after sample, unless it is the tape's last file.
    uint64_t fileEndAfter(uint64_t sample) const {
        for (size_t f = 0; f + 1 < files_.size(); ++f)
            if (files_[f].endSample > sample) return files_[f].endSample;
        return kNoGate;
    }

    // The file the keys move from: the one the last move went to, until the play from there
    // has begun; else the one being heard.
    int currentFile() const { return movedTo_ >= 0 ? movedTo_ : place().file; }

    void togglePause() {
        if (halted_) {
            halted_ = false;
            gate_ = fileEndAfter(gate_);
            setGate(gate_);
            return;
        }
        paused_ = !paused_;
    }

    void jump(int file) {
        // With one file alone, the keys move within it only: back to its start.
        if (setup_.onlyFile >= 0) {
            if (file > setup_.onlyFile) return;
            file = setup_.onlyFile;
        }
        if (file < 0 || size_t(file) >= files_.size()) return;
        jumpTo_ = int64_t(files_[size_t(file)].startSample);
        movedTo_ = file;
    }

    void draw() const {
        if (!draws_) return;
        const int width = terminalWidth() - 1;  // the last column would wrap on some terminals
        // One file alone: the clock runs to its end, and the bar spans it.
        const bool only = setup_.onlyFile >= 0;
        const uint64_t total = only ? setup_.endSample : setup_.totalSamples;
        const uint64_t from = only ? setup_.startSample : 0;
        const double done = total > from ? std::min(1.0, double(heard_ - std::min(heard_, from)) / double(total - from)) : 1.0;
        char head[64];
        std::snprintf(head, sizeof head, "%s / %s %3d%%", clockText(heard_, 0).c_str(), clockText(total, 0).c_str(), int(done * 100));
        std::string state;
        if (halted_) {
            const CataloguePlace next = placeAt(*setup_.catalogue, heard_ + 1);
            const int after = next.file + 1;
            state = "halted, next " + (size_t(after) < files_.size() ? shownName(files_[size_t(after)].name) : std::string("file")) +
                    ": space goes on";
        } else {
            state = placeText(*setup_.catalogue, place());
            if (only) state = "only " + (state.empty() ? shownName(files_[size_t(setup_.onlyFile)].name) : state);
            if (paused_) state = state.empty() ? "paused" : "paused, " + state;
        }
        // Nothing is heard while paused or halted, whatever the device still holds.
        const bool still = paused_ || halted_;
        const int level = still ? 0 : int(levelAt(recordMs(heard_ * 1000 / kSampleRate)) * kMeter + 0.5);
        const std::string meter = std::string(size_t(level), '|') + std::string(size_t(kMeter - level), ' ');
        const std::string aids = setup_.aids.summary();

        // In order of need: the time, the file or state, the tape of a run, the aids in force,
        // the bar and meter.
        std::string line = head;
        if (!state.empty()) line += "  " + state;
        if (!setup_.runTape.empty() && int(line.size() + 2 + setup_.runTape.size()) <= width)
            line += "  " + setup_.runTape;
        const std::string tail = aids.empty() ? "" : "  " + aids;
        const int room = width - int(line.size()) - int(tail.size()) - 5 - int(meter.size());  // "  [" bar "] " meter
        const int bar = std::min(kBarMost, room);
        if (bar >= kBarLeast) {
            const int filled = int(done * bar + 0.5);
            line += "  [" + std::string(size_t(filled), '#') + std::string(size_t(bar - filled), '.') + "] " + meter;
        }
        if (int(line.size() + tail.size()) <= width) line += tail;
        if (int(line.size()) > width) line.resize(size_t(std::max(0, width)));
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
    }

    Plugin& plugin_;
    const DeckSetup& setup_;
    const std::vector<CatalogueFile>& files_;
    KeyReader keys_;
    bool draws_ = false;
    bool quit_ = false;
    bool halted_ = false;        // held at the end of a file until space is pressed
    bool paused_ = false;        // space pressed: held until it is pressed again
    int64_t jumpTo_ = -1;        // the tape sample to play from next; -1 for none
    int movedTo_ = -1;           // the file of jumpTo_
    uint64_t gate_ = kNoGate;
    uint64_t heard_ = 0;
};

// Where the play stopped, and on a line of its own the command that goes on from the start of
// the block being played there (the machine loads a block whole, from its carrier tone).
std::string stopLine(const DeckSetup& setup, uint64_t heard) {
    const Catalogue& catalogue = *setup.catalogue;
    const std::string where = placeText(catalogue, placeAt(catalogue, heard));
    // The block being played, or the next one: the first that ends after the point.
    size_t next = 0;
    while (next < catalogue.blocks.size() && catalogue.blocks[next].endSample <= heard) ++next;
    const char* from = next == catalogue.blocks.size()            ? "there"
                       : catalogue.blocks[next].leadSample <= heard ? "the start of the block being played"
                                                                    : "the next block";
    const std::string said = (setup.name.empty() ? "" : setup.name + ": ") + "stopped at " + clockText(heard, 1) +
                             (where.empty() ? "" : ", " + where) + "; to go on from " + from + ":";
    std::vector<std::string> words = {"cassabel", "play"};
    const std::string& tape = setup.tapeArgument;
    words.push_back(tape.size() > 1 && tape[0] == '-' ? "./" + tape : tape);
    words.insert(words.end(), setup.options.begin(), setup.options.end());
    if (!setup.only.empty()) addOptionWords(words, "--only", setup.only);
    const StartRequest resume = resumeRequest(catalogue, heard, setup.only);
    if (!resume.file.empty()) addOptionWords(words, "--file", resume.file);
    if (!resume.block.empty()) addOptionWords(words, "--block", resume.block);
    if (!resume.time.empty()) addOptionWords(words, "--start", resume.time);
    // The message folds to the terminal; the command stays one line, to be copied whole.
    return foldedForError(said) + "\n  " + commandLine(words) + "\n";
}

}  // namespace

PlayResult playDeck(Plugin& plugin, Out_Module* out, const DeckSetup& setup) {
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);

    Deck deck(plugin, setup);
    keepLevels(deck.draws());
    PlayResult result;
    uint64_t from = setup.startSample;
    for (;;) {
        deck.startAt(from);
        result = plugin.play(setup.tape, out, [&] { return deck.tick(); });
        if (result != PlayResult::Stopped || deck.jumpTarget() < 0) break;
        from = uint64_t(deck.jumpTarget());
        // The module keeps its signal's state from play to play: a fresh one plays the tape as
        // a full play does, so that the sound from the new point is exactly that of the tape.
        if (!plugin.reload()) {
            reportOutputFailure(plugin.error());
            result = PlayResult::OutputFailed;
            break;
        }
    }
    keepLevels(false);
    deck.clearLine();
    if (!setup.quiet && (result == PlayResult::Stopped || result == PlayResult::Interrupted))
        std::fputs(stopLine(setup, deck.heard()).c_str(), stderr);
    return result;
}
