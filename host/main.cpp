// cassabel: plays UEF tape images through the Cassabel plug-in, to sound files, to standard
// output or live on the sound card; and describes tapes.
//
// Exit codes: 0 done, 1 the tape could not be played or the output failed, 2 usage errors,
// 128 + the signal's number after an interrupt (130 for Ctrl-C). A reader of standard output
// that stops reading ends the play quietly, with 0.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "deck/tape_report.h"
#include "deck/text.h"
#include "host/batch.h"
#include "host/capture_command.h"
#include "host/filter/sample_filter.h"
#include "host/info_command.h"
#include "host/input/inputs.h"
#include "host/live/deck.h"
#include "host/live/deck_commands.h"
#include "host/output/destination.h"
#include "host/output/output_format.h"
#include "host/output/outputs.h"
#include "host/play/module_path.h"
#include "host/play/player.h"
#include "host/play/start_output.h"
#include "host/usage.h"
#include "signal/audio_format.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;


// A usage error of play: the message and where to read more. Returns the exit code.
int playUsage(const std::string& message) {
    fail(message + " (see cassabel play --help)");
    return kExitUsage;
}

// Examines the tape and says, naming it, why it cannot be played. False when it cannot.
// Nothing is said once interrupted.
bool checkTape(const TapeInput& tape, TapeReport& report, bool forPlay, bool strict, ParityRule parity) {
    report = examineTape(tape.path(), strict ? Edition::Design : Edition::Archive, parity, interruptFlag());
    if (interrupted()) return false;
    if (!report.failure.empty()) {
        fail(tape.displayName() + ": " + report.failure);
        return false;
    }
    if (forPlay && !report.refusal.empty()) {
        fail(tape.displayName() + ": " + report.refusal);
        return false;
    }
    return true;
}

struct PlayOptions {
    std::vector<std::string> tapes;
    std::string tape;  // the one this process plays
    std::string out;
    std::string device = "default";
    std::string plugin;
    bool verbose = false;
    std::string member;                // the member this process plays
    std::vector<std::string> members;  // --member, each time it is given
    std::string format;
    SampleFilter filter;
    bool noClobber = false;
    int jobs = 0;
    bool strict = false;  // the design's edition of the module, and its rules
    DeckOptions deck;  // start point, loading aids, quiet
    size_t runIndex = 0, runCount = 1;  // which tape of the run this process plays, of how many
};

// A number as the shortest text that reads back as it.
std::string numberWord(double value) {
    char text[32];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// The options of a live play that a play going on from where it stopped needs too, as words of
// its command line: the tape, the start point and --only are the deck's to add.
std::vector<std::string> optionsInForce(const PlayOptions& options) {
    std::vector<std::string> words;
    const auto add = [&words](const std::string& name, const std::string& value) { addOptionWords(words, name, value); };
    if (!options.member.empty()) add("--member", options.member);
    if (options.device != "default") add("--device", options.device);
    if (!options.plugin.empty()) add("--plugin", options.plugin);
    if (options.strict) words.push_back("--strict");
    if (options.verbose) words.push_back("-v");
    if (options.filter.gainDb != 0) add("--gain", numberWord(options.filter.gainDb));
    if (options.filter.invert) words.push_back("--invert");
    if (options.filter.square) add("--wave", "square");
    if (options.filter.rate != 0) add("--rate", std::to_string(options.filter.rate));
    const LoadingAids& aids = options.deck.aids;
    if (aids.carrierStretch > 1) add("--carrier-stretch", std::to_string(aids.carrierStretch));
    if (aids.carrierMin > 0) add("--carrier-min", numberWord(aids.carrierMin));
    if (aids.parity != ParityRule::Auto) add("--parity", aids.parity == ParityRule::Keep ? "keep" : "swap");
    if (aids.pauseBetweenFiles) words.push_back("--pause-between-files");
    return words;
}

int finishPlay(PlayResult result, const std::string& tape) {
    switch (result) {
    case PlayResult::Finished:
    case PlayResult::Stopped: return kExitDone;
    case PlayResult::Interrupted: return interruptedExit();
    case PlayResult::OutputFailed:
        if (outputReaderGone()) return kExitDone;  // `| head` has what it wanted
        fail(outputFailure());
        return kExitFailed;
    case PlayResult::NotStarted:
        fail(outputFailed() ? outputFailure() : tape + ": the plug-in could not play it");
        return kExitFailed;
    }
    return kExitFailed;
}

int play(const PlayOptions& options) {
    TapeInput tape;
    std::string error;
    if (!openTapeInput(options.tape, options.member, tape, error, interruptFlag())) {
        if (interrupted()) return interruptedExit();
        fail(error);
        return kExitFailed;
    }
    TapeReport report;
    if (!checkTape(tape, report, true, options.strict, options.deck.aids.parity))
        return interrupted() ? interruptedExit() : kExitFailed;
    const int rate = options.filter.rate != 0 ? options.filter.rate : kSampleRate;
    PreparedTape prepared;
    uint64_t startSample = 0;
    // The files of the tape: for the live deck, --file and --only; a plain conversion goes without.
    const bool live = options.out.empty();
    const bool withCatalogue = live || !options.deck.start.file.empty() || !options.deck.only.empty();
    if (!prepareTape(tape.path(), report, options.deck.aids, !options.strict, prepared, error, withCatalogue,
                     interruptFlag())) {
        if (interrupted()) return interruptedExit();
        fail(error);
        return kExitFailed;
    }
    uint64_t endSample = kNoGate;  // --only: where the file ends
    const int onlyFile = options.deck.only.empty() ? -1 : findFile(prepared.catalogue, options.deck.only);
    if (options.deck.only.empty() ? !resolveStart(options.deck.start, prepared.catalogue, startSample, error)
                                  : !resolveOnly(options.deck.only, options.deck.start, prepared.catalogue, startSample,
                                                 endSample, error)) {
        fail(tape.displayName() + ": " + error);
        return kExitUsage;
    }

    Out_Module* out = nullptr;
    bool csw = false;
    if (options.out == "-") {
        if (isatty(STDOUT_FILENO))
            return playUsage("standard output is a terminal: pipe the raw samples into a program, or give -o FILE");
        out = rawOutput(STDOUT_FILENO);
    } else if (!live) {
        OutputFormat format;
        if (!chooseFormat(options.format, options.out, rate, format, error)) return playUsage(error);
        struct stat existing {};
        if (options.noClobber && lstat(options.out.c_str(), &existing) == 0) {
            if (!options.deck.quiet) fail(options.out + " exists and is left as it is (--no-clobber)");
            return kExitDone;
        }
        const std::string mismatch = formatMismatch(options.format, options.out);
        if (!mismatch.empty() && !options.deck.quiet) fail("warning: " + mismatch);
        if (!format.lossy.empty() && !options.deck.quiet)
            fail("warning: " + format.lossy + " is lossy: " + options.out +
                 " will not hold the signal exactly; .wav, .flac or .csw keep it");
        setFileTags(report.title.empty() ? tape.stem() : report.title, report.origin);
        csw = format.csw;
        // What the output receives: the tape as it plays (aids included) from the start point.
        // Resampled output has no length known beforehand, only one near enough (a second
        // over) to choose the file's container by.
        const uint64_t total = std::min(prepared.times.totalSamples, endSample);
        const uint64_t played = total - std::min(total, startSample);
        const bool exact = rate == kSampleRate;
        const uint64_t expected = exact ? played : played * uint64_t(rate) / kSampleRate + uint64_t(rate);
        out = csw ? cswOutput(options.out) : fileOutput(options.out, format.sndfile, expected, exact);
    } else {
        out = alsaOutput(options.device);
    }
    out = filteredOutput(out, options.filter);

    std::string modulePath = options.plugin;
    if (modulePath.empty()) {
        std::string searched;
        const char* module = options.strict ? kDesignModule : kArchiveModule;
        modulePath = findModule(module, searched);
        if (modulePath.empty()) {
            fail(missingModuleMessage(module, searched));
            return kExitFailed;
        }
    }
    Plugin plugin;
    if (!plugin.load(modulePath)) {
        fail(plugin.error());
        return kExitFailed;
    }
    out = startPointOutput(out);
    setStartPoint(startSample);
    setEndPoint(endSample);
    if (interrupted()) return interruptedExit();
    if (!options.deck.quiet)
        for (const std::string& warning : report.warnings) fail("warning: " + tape.displayName() + ": " + warning);

    // Broken pipes and files over the size limit come back as write errors, reported as such.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    PlayResult result;
    uint64_t samples = 0;
    bool quitRun = false;
    if (live) {
        // The total for the display comes from the measuring pass, which counts the samples as
        // the signal makes them; rendering the tape beforehand would leave the signal's phase
        // where that render ended, and the sound would differ from a file of the same tape.
        DeckSetup setup;
        setup.tape = prepared.path;
        setup.name = tape.displayName();
        setup.catalogue = &prepared.catalogue;
        setup.totalSamples = prepared.times.totalSamples;
        setup.startSample = startSample;
        setup.endSample = endSample;
        setup.onlyFile = onlyFile;
        setup.aids = options.deck.aids;
        setup.quiet = options.deck.quiet;
        if (options.runCount > 1) {
            const std::string& shown = tape.displayName();
            const std::string name = shown.substr(shown.find_last_of('/') + 1);
            setup.runTape = cutText(tapeText(reinterpret_cast<const uint8_t*>(name.data()), name.size()), 24) + " " +
                            std::to_string(options.runIndex + 1) + "/" + std::to_string(options.runCount);
        }
        setup.tapeArgument = options.tape;
        setup.options = optionsInForce(options);
        setup.only = options.deck.only;
        result = playDeck(plugin, out, setup);
        const uint64_t written = std::min(tapeSamplesWritten(), endSample);
        samples = written - std::min(written, startPoint());
        const int code = finishPlay(result, tape.displayName());
        if (code != kExitDone) return code;
        // q ends a run of several tapes, not only this one.
        if (result == PlayResult::Stopped && std::getenv(kBatchItemVariable) != nullptr) quitRun = true;
    } else {
        result = plugin.play(prepared.path, out);
        const int code = finishPlay(result, tape.displayName());
        if (code != kExitDone || outputReaderGone()) return code;
        samples = (options.out == "-" ? rawOutputBytes() : csw ? cswOutputBytes() : fileOutputBytes()) / 2;
    }
    if (options.verbose) {
        const std::string where = live ? "sound device " + options.device : options.out == "-" ? "standard output"
                                                                                               : options.out;
        std::string part;
        if (onlyFile >= 0)
            part = ", file " + shownName(prepared.catalogue.files[size_t(onlyFile)].name) + " only (" +
                   startText(startSample, 1) + " to " + clockText(endSample, 1) + " of the tape)";
        std::fprintf(stderr, "%s: %s, %llu samples at %d Hz, 16-bit mono%s\n", where.c_str(),
                     clockText(samples * kSampleRate / uint64_t(rate)).c_str(), static_cast<unsigned long long>(samples), rate,
                     part.c_str());
    }
    return quitRun ? kExitQuitRun : kExitDone;
}

struct InfoOptions {
    std::vector<std::string> tapes;
    std::vector<std::string> members;  // --member, each time it is given
    bool json = false;
    bool jsonLines = false;  // one JSON object per line
    bool strict = false;
    bool chunks = false;
    LoadingAids aids;
};

// Describes one tape on standard output, after a blank line when it follows another. False,
// said, when it cannot be described.
bool describeTape(const TapeInput& tape, const InfoOptions& options, unsigned width, bool follows) {
    std::string error;
    TapeReport report;
    if (!checkTape(tape, report, false, options.strict, options.aids.parity)) return false;
    PreparedTape prepared;
    if (!prepareTape(tape.path(), report, options.aids, !options.strict, prepared, error, true, interruptFlag())) {
        if (!interrupted()) fail(error);
        return false;
    }
    if (report.recording) {
        const uint64_t total = prepared.catalogue.totalSamples;
        prepared.catalogue = recordingCatalogue(tape.path(), interruptFlag());
        if (interrupted()) return false;
        prepared.catalogue.totalSamples = total;
        prepared.catalogue.metadata.clear();  // the transcript's own origin: not the recording's
    }
    // A play into a file: what the formats with 32-bit sizes cannot hold.
    const uint64_t wavBytes = wavFileBytes(prepared.times.totalSamples);
    if (wavBytes > kMostRiffBytes)
        report.warnings.push_back("its sound takes " + std::to_string(wavBytes) +
                                  " bytes as a WAV file, more than 4 GiB: a WAV of it is written as RF64, and formats "
                                  "that hold at most 4 GiB (AIFF, AU, ...) refuse it");
    if (follows && !options.json && !options.jsonLines) std::fputc('\n', standardOutput());
    if (options.json || options.jsonLines) {
        JsonLayout layout;
        layout.oneLine = options.jsonLines;
        printTapeJson(standardOutput(), tape.displayName(), report, catalogueJson(prepared, options.aids), layout);
    } else {
        InfoLayout layout;
        layout.chunks = options.chunks;
        layout.width = width;
        printTapeTable(standardOutput(), tape.displayName(), report, catalogueTable(prepared, options.aids), layout);
    }
    return true;
}

// Describes each tape in turn, each tape of a zip archive as one, a blank line between them
// (JSON: one object after the other; JSON Lines: one line each). 1 when any could not be
// described, after the others were; an interrupt ends the run there.
int info(const InfoOptions& options) {
    if (options.json && options.jsonLines) {
        fail("--json and --json-lines are two layouts of the same objects: give one (see cassabel info --help)");
        return kExitUsage;
    }
    if (options.tapes.size() > 1 && !options.members.empty()) {
        fail("--member picks the tapes of one zip archive, so it goes with one tape (see cassabel info --help)");
        return kExitUsage;
    }
    const unsigned width = terminalWidth(STDOUT_FILENO);
    bool failed = false, described = false;
    for (const std::string& argument : options.tapes) {
        if (std::ferror(standardOutput()) || interrupted()) break;  // nothing more reaches the reader
        std::fflush(standardOutput());  // before a message about this tape on standard error
        std::string error;
        const bool opened = eachTapeInput(argument, options.members, [&](const TapeInput* tape, const std::string& failure) {
            if (interrupted()) return false;
            if (tape == nullptr) {
                fail(failure);
                failed = true;
                return true;
            }
            const bool done = describeTape(*tape, options, width, described);
            failed |= !done;
            described |= done;
            std::fflush(standardOutput());
            return !std::ferror(standardOutput());
        }, error, interruptFlag());
        if (!opened && !interrupted()) {
            fail(error);
            failed = true;
        }
    }
    if (interrupted()) {
        std::fflush(standardOutput());
        return interruptedExit();
    }
    return finishStandardOutput(failed ? kExitFailed : kExitDone);
}

// The folder a run writes into: made when it is not there yet (the last part only, as mkdir -p
// makes it; a missing parent is an error). False, said, when it cannot be written into.
bool makeFolder(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat place {};
    if (stat(folder.c_str(), &place) == 0) {
        if (S_ISDIR(place.st_mode)) return true;
        fail("cannot write into " + path + ": it is not a folder");
        return false;
    }
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) return true;
    fail("cannot write into " + path + (errno == ENOENT ? ": no such folder to make it in" : ": " + std::string(std::strerror(errno))));
    return false;
}

// Plays the tapes of the command line: this process plays one (the only one, or the one of a
// batch it was started for); several are handed to a batch of processes.
int playTapes(PlayOptions& options, char** argv) {
    const std::string filterError = checkSampleFilter(options.filter);
    if (!filterError.empty()) return playUsage(filterError);
    if (options.out == "-" && !options.format.empty()) return playUsage("-o - writes raw samples; --format is for files");
    if (!options.deck.start.block.empty() && options.deck.start.file.empty() && options.deck.only.empty())
        return playUsage("--block goes with --file or --only: the file whose block it is");
    // The format is checked before any tape is read (standard input can be read only once).
    std::string error;
    OutputFormat format;
    const bool folder = intoFolder(options.out);
    if (!options.out.empty() && options.out != "-" &&
        !chooseFormat(options.format, folder ? "" : options.out, options.filter.rate != 0 ? options.filter.rate : kSampleRate,
                      format, error))
        return playUsage(error);
    if (options.tapes.size() > 1 && !options.members.empty())
        return playUsage("--member picks the tape of one zip archive, so it goes with one tape");
    std::vector<BatchItem> items;
    bool inputFault = false;
    if (!planBatch(options.tapes, options.members, options.out, format.extension, items, error, inputFault)) {
        if (!inputFault) return playUsage(error);
        fail(error);
        return kExitFailed;
    }
    // Before any tape is read: an output that is one of the run's tapes would destroy it.
    std::map<FileIdentity, std::string> tapeFiles;
    FileIdentity identity;
    for (const std::string& tape : options.tapes)
        if (tape != "-" && fileIdentity(tape, identity)) tapeFiles.emplace(identity, tape);
    for (const BatchItem& item : items) {
        if (item.out.empty() || item.out == "-" || !fileIdentity(item.out, identity)) continue;
        const auto tape = tapeFiles.find(identity);
        if (tape == tapeFiles.end()) continue;
        fail("the output " + item.out + " is the tape being played: " + tape->second);
        return kExitUsage;
    }
    if (folder && !std::getenv(kBatchItemVariable) && !makeFolder(options.out)) return kExitFailed;
    size_t chosen = 0;
    if (const char* item = std::getenv(kBatchItemVariable)) {
        chosen = size_t(std::strtoul(item, nullptr, 10));
        if (chosen >= items.size()) return kExitUsage;
    } else if (items.size() > 1) {
        return runBatch(items, argv, options.jobs > 0 ? options.jobs : processorCount(), folder, options.deck.quiet);
    }
    options.runIndex = chosen;
    options.runCount = items.size();
    options.tape = items[chosen].tape;
    options.out = items[chosen].out;
    options.member = !items[chosen].member.empty() ? items[chosen].member
                     : options.members.empty()     ? ""
                                                   : options.members.front();
    return play(options);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays UEF cassette tape images of Acorn computers (BBC Micro, Electron) as sound.", "cassabel"};
    prepareUsage(app);
    app.set_version_flag("--version", "cassabel " CASSABEL_VERSION);
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe comes back as EPIPE, which ends quietly
    app.require_subcommand(1);

    PlayOptions playOptions;
    CLI::App* playCommand =
        app.add_subcommand("play", "Play a tape: into a sound file with -o, or live on the sound card");
    playCommand
        ->add_option("TAPE", playOptions.tapes,
                     "UEF tape images (plain or gzip-compressed), zip archives holding one, or - for standard "
                     "input; several play one after the other, or with -o FOLDER/ into one file each")
        ->required();
    CLI::Option* outOption = playCommand->add_option(
        "-o,--output", playOptions.out,
        "write a sound file instead of playing (format by extension: .wav, .flac, .aiff, ...), "
        "or into a device or named pipe; - writes raw signed 16-bit little-endian mono samples "
        "at 44100 Hz to standard output");
    playCommand->add_option("--device", playOptions.device, "ALSA device to play on")
        ->default_str("default")
        ->excludes(outOption);
    playCommand->add_option("--plugin", playOptions.plugin,
                            "the plug-in module (default: in_cassabel_archive.so, or in_cassabel.so with --strict, "
                            "beside cassabel or in ../lib/cassabel/)");
    playCommand->add_flag("--strict", playOptions.strict,
                          "play with the design's edition of the module: UEF versions up to 0.9 only");
    playCommand->add_flag("-v,--verbose", playOptions.verbose, "say what was written: duration and samples");
    addDeckPlayOptions(playCommand, outOption, playOptions.deck);
    playCommand->add_option("--member", playOptions.members,
                            "the tape to play from a zip archive that holds several; with -o FOLDER/, give it again "
                            "for each tape to convert (default: all of them)")
        ->allow_extra_args(false)  // one name each time it is given
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    playCommand->add_option("--format", playOptions.format,
                            "the output format, whatever the name's extension: wav (the default for -o FOLDER/), "
                            "flac, aiff, ogg, csw (pulses for emulators), ...");
    playCommand->add_option("--gain", playOptions.filter.gainDb, "lower the level by this many decibels (-6: half)")
        ->check(numberIn("--gain", "a number of decibels from -60 to 0 (such as -6)", kLowestGainDb, 0, false));
    playCommand->add_flag("--invert", playOptions.filter.invert, "turn the signal upside down (the other polarity)");
    playCommand
        ->add_option_function<std::string>(
            "--wave", [&](const std::string& shape) { playOptions.filter.square = shape == "square"; },
            "sine (the default) or square: the same signal as a square wave at the tones' peak, which a machine "
            "loads through more noise")
        ->transform(oneOf("--wave", {{"sine", "sine"}, {"square", "square"}}))
        ->type_name("SHAPE");
    playCommand->add_option("--rate", playOptions.filter.rate,
                            "resample to this many samples per second (such as 48000) for outputs that want it")
        ->check(numberIn("--rate",
                         "a whole number of samples per second from " + std::to_string(kLowestRate) + " to " +
                             std::to_string(kHighestRate),
                         kLowestRate, kHighestRate, true));
    playCommand->add_flag("-n,--no-clobber", playOptions.noClobber,
                          "leave an output that exists as it is (and say so) instead of replacing it");
    playCommand->add_option("-j,--jobs", playOptions.jobs, "with -o FOLDER/: convert this many tapes at once "
                                                           "(default: one per processor)")
        ->check(numberIn("-j", "a whole number of tapes to convert at once, 1 or more", 1, 1 << 20, true));

    InfoOptions infoOptions;
    CLI::App* infoCommand =
        app.add_subcommand("info", "Describe tapes: version, playing time, metadata, files, warnings");
    infoCommand
        ->add_option("TAPE", infoOptions.tapes,
                     "UEF tape images, zip archives of tapes, or - for standard input; several, and the tapes of a "
                     "zip, are described one after the other")
        ->required();
    infoCommand
        ->add_option("--member", infoOptions.members,
                     "describe only this tape of a zip archive; give it again for each tape wanted (default: all "
                     "of them)")
        ->type_name("NAME")
        ->allow_extra_args(false)  // one name each time it is given
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    infoCommand->add_flag("--chunks", infoOptions.chunks,
                          "list every chunk too: what it is, where it starts and what it plays (cut to the "
                          "terminal's width on a terminal)");
    infoCommand->add_flag("--json", infoOptions.json,
                          "print JSON for scripts: one object per tape, one after another (as jq reads them)");
    infoCommand->add_flag("--json-lines", infoOptions.jsonLines,
                          "print JSON Lines: each tape's object on one line of its own, so that each line is read "
                          "by one parse");
    infoCommand->add_flag("--strict", infoOptions.strict, "describe the tape as the design's edition of the module plays it");
    addAidOptions(infoCommand, infoOptions.aids);

    CaptureCommandOptions captureOptions;
    CLI::App* captureCommand = addCaptureCommand(app, captureOptions);

    std::string helpTopic;
    CLI::App* helpCommand = addHelpCommand(app, helpTopic);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return usageError(app, e, argc, argv);
    }
    if (helpCommand->parsed()) return showHelp(app, helpTopic);
    if (captureCommand->parsed()) return runCapture(captureOptions);  // it says when it catches interrupts
    // From here on, every stage of a play or a description gives up on an interrupt.
    catchInterrupts();
    if (playCommand->parsed()) return playTapes(playOptions, argv);
    return info(infoOptions);
}
