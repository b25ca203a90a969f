/*
 * Sets up the capture subcommand and runs it: a recording from a file, standard input or an ALSA
 * device goes through captureTape and comes out as a UEF file, with a CSW file and a JSON report
 * on request. The command line fills an options structure first; runCapture then checks it, sorts
 * the outputs and hands captureTape either a path or a live source to pull samples from. The live
 * source also owns the terminal's key mode while it records, so it has to be closed before control
 * returns to the shell. A second entry runs the same transcription into a temporary file just for
 * its catalogue.
 */
#include "host/capture_command.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include <alsa/asoundlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "capture/capture.h"
#include "deck/text.h"
#include "host/play/player.h"
#include "platform/temp_file.h"

// The options are bound by reference and filled when app parses, so they must outlive the parse.
// Neither IN nor --device is marked as required, since either will do; runCapture refuses a
// command line with neither.
CLI::App* addCaptureCommand(CLI::App& app, CaptureCommandOptions& options) {
    CLI::App* command = app.add_subcommand(
        "capture", "Transcribe a cassette's recorded sound into a UEF tape image, every frame as it was heard");
    CLI::Option* in = command->add_option(
        "IN", options.input, "the recording: a sound file (WAV, FLAC, ... at any rate), a CSW file, or - for standard input");
    CLI::Option* device =
        command->add_option("--device", options.device, "record live from this ALSA capture device instead of IN")
            ->excludes(in);
    in->excludes(device);
    command->add_option("--seconds", options.seconds, "with --device: stop after this many seconds (default: q or Ctrl-C)")
        ->check(CLI::Range(0.1, 86400.0))
        ->needs(device);
    // Each -o takes exactly one value, so in "-o a.uef tape.wav" the second name is still read as
    // IN. TakeAll keeps the values of repeated -o options, which runCapture then sorts by their
    // endings.
    command
        ->add_option("-o,--output", options.outputs,
                     "the UEF file to write (gzip-compressed unless --plain); given again with a name ending in "
                     ".csw, also the pulses heard as a CSW file")
        ->required()
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_option("--report", options.report, "also write the report of the blocks found as JSON into this file");
    command->add_flag("--plain", options.plain, "write the UEF file uncompressed");
    command->add_option("--channel", options.channel, "the channel of a stereo recording to read, from 1 (default: the one whose blocks decode best)")
        ->check(CLI::Range(1, 64));
    command->add_flag("-q,--quiet", options.quiet, "print nothing but errors");
    return command;
}

namespace {

// A live recording from an ALSA capture device, 16-bit at 44100 Hz (the device converts), ended
// by q on the terminal, Ctrl-C (or SIGTERM, SIGHUP) or after a number of seconds.
class LiveSource : public SoundSource {
public:
    ~LiveSource() override { close(); }
    // The terminal is changed only once the device is set up, so a failure here leaves it
    // untouched. A device that opened but refused the parameters stays in pcm_ until close() or
    // the destructor.
    bool open(const std::string& device, int channels, double seconds, std::string& error) {
        int status = snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
        if (status >= 0)
            status = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(channels),
                                        kRate, 1, 500000);
        if (status < 0) {
            error = snd_strerror(status);
            return false;
        }
        channels_ = channels;
        // The limit is counted in frames, and 0 means none: 0.1 seconds gives 4410 frames.
        limit_ = seconds > 0 ? uint64_t(std::llround(seconds * kRate)) : 0;
        catchInterrupts();
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            // Without ICANON a key arrives without Enter, and with VMIN and VTIME at 0 a read
            // returns at once when none waits, so that looking for q never holds up the recording.
            // ISIG is left alone, so Ctrl-C still raises its signal.
            termios raw = saved_;
            raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            terminal_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        return true;
    }
    // Can be called again without harm: runCapture calls it before printing the report, and the
    // destructor calls it once more.
    void close() {
        if (terminal_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        terminal_ = false;
        if (pcm_ != nullptr) snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
    double rate() const override { return kRate; }
    int channels() const override { return channels_; }
    // Returns the frames read, or 0 for the end of the recording, whether by q, a signal, the time
    // limit or a device error. The signal and the keys are looked at once per call, before waiting
    // for sound.
    long read(float* samples, long frames) override {
        if (pcm_ == nullptr || interrupted() || quitPressed()) return 0;
        if (limit_ > 0) {
            if (read_ >= limit_) return 0;
            // Shortens the last request to end exactly on the limit: with 4410 frames allowed and
            // 4096 read, only 314 are asked for.
            frames = long(std::min<uint64_t>(uint64_t(frames), limit_ - read_));
        }
        buffer_.resize(size_t(frames) * size_t(channels_));
        for (;;) {
            const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, buffer_.data(), snd_pcm_uframes_t(frames));
            if (got == -EPIPE || got == -ESTRPIPE) {  // an overrun: counted, and on
                ++overruns_;
                // ALSA refuses further reads after an overrun until the stream is prepared again.
                if (snd_pcm_prepare(pcm_) < 0) return 0;
                continue;
            }
            if (got == -EINTR) return 0;  // Ctrl-C
            if (got <= 0) return 0;
            // Scales to -1.0 up to just under 1.0: -32768 becomes -1.0 and 16384 becomes 0.5.
            for (size_t i = 0; i < size_t(got) * size_t(channels_); ++i) samples[i] = float(buffer_[i]) / 32768.0f;
            // Counts frames, not samples, and only those received: sound lost in an overrun does
            // not use up the time limit.
            read_ += uint64_t(got);
            return long(got);
        }
    }
    unsigned overruns() const { return overruns_; }

private:
    static constexpr unsigned kRate = 44100;
    // Takes up to 16 waiting keys and drops those that are not q. A failed read gives -1, which
    // skips the loop and counts as no key.
    bool quitPressed() {
        if (!terminal_) return false;
        char keys[16];
        const ssize_t got = ::read(STDIN_FILENO, keys, sizeof keys);
        for (ssize_t i = 0; i < got; ++i)
            if (keys[i] == 'q' || keys[i] == 'Q') return true;
        return false;
    }

    snd_pcm_t* pcm_ = nullptr;
    int channels_ = 1;
    uint64_t limit_ = 0, read_ = 0;
    unsigned overruns_ = 0;
    std::vector<int16_t> buffer_;
    termios saved_{};
    bool terminal_ = false;
};

// Looks at the last four characters in any case, so "SIDE1.CSW" counts. The cast matters because
// tolower is undefined for negative char values.
bool isCswName(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = char(std::tolower(static_cast<unsigned char>(c)));
    return end == ".csw";
}

}  // namespace

// Returns 2 for a command line it refuses, 1 when recording, transcribing or writing the report
// fails or the result is not all good, the interrupt's code when a capture was given up, else 0.
int runCapture(const CaptureCommandOptions& options) {
    if (options.input.empty() && options.device.empty()) {
        std::fprintf(stderr, "cassabel: capture needs a recording IN or --device NAME (see cassabel capture --help)\n");
        return 2;
    }
    CaptureOptions capture;
    capture.input = options.device.empty() ? options.input : options.device;
    // Never over the recording itself: it may be the only copy of the cassette there is.
    struct stat input {};
    // Device and inode are compared rather than names, so another spelling of the path or a link
    // to the recording is caught too. An output that does not exist yet fails stat and passes.
    if (options.device.empty() && options.input != "-" && ::stat(options.input.c_str(), &input) == 0)
        for (const std::string& out : options.outputs) {
            struct stat existing {};
            if (::stat(out.c_str(), &existing) == 0 && existing.st_dev == input.st_dev && existing.st_ino == input.st_ino) {
                std::fprintf(stderr, "cassabel: %s is the recording being captured; it is left as it is\n", out.c_str());
                return 2;
            }
        }
    for (const std::string& out : options.outputs) {
        // One slot per kind: "a.uef" and "b.csw" fill one each, while a second name of the same
        // kind finds its slot taken and is refused.
        std::string& slot = isCswName(out) ? capture.pulses : capture.output;
        if (!slot.empty()) {
            std::fprintf(stderr, "cassabel: capture writes one UEF file and at most one CSW file (see cassabel capture --help)\n");
            return 2;
        }
        slot = out;
    }
    if (capture.output.empty()) {
        std::fprintf(stderr, "cassabel: capture needs a UEF file to write (-o OUT.uef) (see cassabel capture --help)\n");
        return 2;
    }
    capture.plain = options.plain;
    // The command line counts channels from 1, the capture from 0; an option value of 0 becomes
    // -1.
    capture.channel = options.channel - 1;
    std::unique_ptr<LiveSource> live;
    CaptureProgress progress;
    const bool drawn = !options.quiet && isatty(STDERR_FILENO);
    if (!options.device.empty()) {
        live.reset(new LiveSource);
        std::string error;
        // Opens just enough channels to include the one asked for: --channel 2 records two, no
        // choice records one.
        if (!live->open(options.device, options.channel > 0 ? options.channel : 1, options.seconds, error)) {
            std::fprintf(stderr, "cassabel: cannot record from %s: %s\n", options.device.c_str(), error.c_str());
            return 1;
        }
        // A borrowed pointer: live has to stay alive until captureTape returns.
        capture.source = live.get();
        capture.sourceName = "sound device " + options.device;
        if (drawn)
            progress = [](const CaptureProgressFacts& facts) {
                // Each block found gets a line of its own above the live line, which shows the
                // time, the level, the frames and the blocks so far and the last block.
                for (const LiveBlock& block : facts.newBlocks)
                    std::fprintf(stderr, "\r\033[K%s  %-10s block %02X  header CRC %s, data CRC %s\n",
                                 clockText(uint64_t(std::llround(block.time * 44100))).c_str(), block.name.c_str(),
                                 block.number, block.headerCrcGood ? "good" : "BAD", block.dataCrcGood ? "good" : "BAD");
                // Ends without a newline so that the next call can overwrite it; runCapture prints
                // the missing newline once the capture is over.
                std::fprintf(stderr, "\r\033[Krecording %s  level %3d%%  %llu frames (%llu unframed)  %u blocks (%u bad)%s%s",
                             clockText(uint64_t(facts.seconds * 44100)).c_str(), int(std::lround(facts.level * 100)),
                             static_cast<unsigned long long>(facts.frames), static_cast<unsigned long long>(facts.badFrames),
                             facts.headers, facts.badBlocks, facts.lastHeader.empty() ? "" : ", last: ",
                             facts.lastHeader.c_str());
            };
    }
    // A file is transcribed whole or not at all: Ctrl-C gives it up and leaves nothing. A sound
    // card's recording ends at Ctrl-C (its source reads no more), and what was heard is kept.
    // Standard input keeps the signals' default: a read that waits for more would not end.
    if (!live && capture.input != "-") {
        catchInterrupts();
        capture.stop = interruptFlag();
    }
    CaptureResult result;
    const bool captured = captureTape(capture, result, progress);
    if (live) {
        if (drawn) std::fputs("\n", stderr);
        // Restores the terminal before anything more is printed; the overrun count is still
        // readable afterwards.
        live->close();
        if (live->overruns() > 0 && !options.quiet)
            std::fprintf(stderr, "cassabel: warning: the sound card's buffer overran %u times: sound was lost there\n",
                         live->overruns());
    }
    if (!captured) {
        // Checked before the error text, so that a file given up by Ctrl-C ends with the
        // interrupt's exit code. A live recording ended by Ctrl-C that was captured passes by here
        // and gets its report.
        if (interrupted()) return interruptedExit();
        std::fprintf(stderr, "cassabel: %s\n", result.error.c_str());
        return 1;
    }
    if (!options.quiet) std::fputs(captureReportText(result).c_str(), stderr);
    if (!options.report.empty()) {
        std::ofstream report(options.report);
        report << captureReportJson(result);
        if (!report) {
            std::fprintf(stderr, "cassabel: cannot write %s\n", options.report.c_str());
            return 1;
        }
    }
    if (result.blocks.empty() && !options.quiet)
        std::fprintf(stderr, "cassabel: no cassette blocks found in %s; %s holds what was heard\n",
                     result.source.c_str(), capture.output.c_str());
    return result.allGood() ? 0 : 1;
}

// Transcribes the whole recording to obtain its catalogue, so it takes as long as a capture does;
// stop is handed on to captureTape. An empty catalogue comes back when the temporary file cannot
// be created or the capture fails.
Catalogue recordingCatalogue(const std::string& recording, const std::atomic<int32_t>* stop) {
    platform::TemporaryFile transcript;
    if (transcript.create()) return Catalogue();
    CaptureOptions options;
    options.input = recording;
    options.output = transcript.path();
    options.plain = true;
    options.inPlace = true;
    options.stop = stop;
    CaptureResult result;
    if (!captureTape(options, result)) return Catalogue();
    return std::move(result.catalogue);
}
