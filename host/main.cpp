// cassabel: plays UEF tape images through the Cassabel plug-in, to sound files, to standard
// output or live on the sound card; and describes tapes.
//
// Exit codes: 0 done, 1 the tape could not be played or the output failed, 2 usage errors,
// 128 + the signal's number after an interrupt (130 for Ctrl-C).
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>

#include "host/deck.h"
#include "host/deck_commands.h"
#include "host/info_command.h"
#include "host/outputs.h"
#include "host/player.h"
#include "host/start_point.h"
#include "host/tape_report.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void fail(const std::string& message) { std::fprintf(stderr, "cassabel: %s\n", message.c_str()); }

// Examines the tape and says, naming it, why it cannot be played. False when it cannot.
bool checkTape(const std::string& path, TapeReport& report, bool forPlay, bool strict) {
    report = examineTape(path, strict ? Edition::Design : Edition::Archive);
    if (!report.failure.empty()) {
        fail(path + ": " + report.failure);
        return false;
    }
    if (forPlay && !report.refusal.empty()) {
        fail(path + ": " + report.refusal);
        return false;
    }
    return true;
}

struct PlayOptions {
    std::string tape;
    std::string out;
    std::string device = "default";
    std::string plugin;
    bool verbose = false;
    bool strict = false;  // the design's edition of the module, and its rules
    DeckOptions deck;  // start point, loading aids, quiet
};

int finishPlay(PlayResult result, const std::string& tape) {
    switch (result) {
    case PlayResult::Finished:
    case PlayResult::Stopped: return kExitDone;
    case PlayResult::Interrupted: return 128 + interruptSignal();
    case PlayResult::OutputFailed: fail(outputFailure()); return kExitFailed;
    case PlayResult::NotStarted:
        fail(outputFailed() ? outputFailure() : tape + ": the plug-in could not play it");
        return kExitFailed;
    }
    return kExitFailed;
}

int play(const PlayOptions& options) {
    TapeReport report;
    if (!checkTape(options.tape, report, true, options.strict)) return kExitFailed;

    Out_Module* out = nullptr;
    const bool live = options.out.empty();
    if (options.out == "-") {
        if (isatty(STDOUT_FILENO)) {
            fail("standard output is a terminal: pipe the raw samples into a program, or give -o FILE");
            return kExitUsage;
        }
        out = rawOutput(STDOUT_FILENO);
    } else if (!live) {
        const int format = formatForPath(options.out);
        if (format == 0) {
            fail("cannot tell a sound file format from the name " + options.out + " (known extensions: " +
                 knownExtensions() + ")");
            return kExitUsage;
        }
        out = fileOutput(options.out, format);
    } else {
        out = alsaOutput(options.device);
    }

    Plugin plugin;
    const char* module = options.strict ? kDesignModule : kArchiveModule;
    if (!plugin.load(options.plugin.empty() ? defaultPluginPath(module) : options.plugin)) {
        fail(plugin.error());
        return kExitFailed;
    }
    PreparedTape prepared;
    uint64_t startSample = 0;
    std::string error;
    if (!prepareTape(options.tape, options.deck.aids, !options.strict, prepared, error)) {
        fail(error);
        return kExitFailed;
    }
    if (!resolveStart(options.deck.start, prepared.catalogue, startSample, error)) {
        fail(options.tape + ": " + error);
        return kExitUsage;
    }
    out = startPointOutput(out);
    setStartPoint(startSample);
    if (!options.deck.quiet)
        for (const std::string& warning : report.warnings) fail("warning: " + options.tape + ": " + warning);

    // Broken pipes and files over the size limit come back as write errors, reported as such.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    catchInterrupts();

    PlayResult result;
    uint64_t samples = 0;
    if (live) {
        // The total for the display comes from the measuring pass, which counts the samples as
        // the signal makes them; rendering the tape beforehand would leave the signal's phase
        // where that render ended, and the sound would differ from a file of the same tape.
        DeckSetup setup;
        setup.tape = prepared.path;
        setup.catalogue = &prepared.catalogue;
        setup.totalSamples = prepared.times.totalSamples;
        setup.startSample = startSample;
        setup.aids = options.deck.aids;
        setup.quiet = options.deck.quiet;
        result = playDeck(plugin, out, setup);
        samples = tapeSamplesWritten() - std::min(tapeSamplesWritten(), startPoint());
        const int code = finishPlay(result, options.tape);
        if (code != kExitDone) return code;
    } else {
        result = plugin.play(prepared.path, out);
        const int code = finishPlay(result, options.tape);
        if (code != kExitDone) return code;
        samples = (options.out == "-" ? rawOutputBytes() : fileOutputBytes()) / 2;
    }
    if (options.verbose) {
        const std::string where = live ? "sound device " + options.device : options.out == "-" ? "standard output"
                                                                                               : options.out;
        std::fprintf(stderr, "%s: %s, %llu samples at 44100 Hz, 16-bit mono\n", where.c_str(),
                     clockText(samples).c_str(), static_cast<unsigned long long>(samples));
    }
    return kExitDone;
}

int info(const std::string& tape, bool json, bool strict, const LoadingAids& aids) {
    TapeReport report;
    if (!checkTape(tape, report, false, strict)) return kExitFailed;
    PreparedTape prepared;
    std::string error;
    if (!prepareTape(tape, aids, !strict, prepared, error)) {
        fail(error);
        return kExitFailed;
    }
    if (json)
        printTapeJson(stdout, tape, report, catalogueInfo(tape, prepared, aids, !strict, true));
    else
        printTapeTable(stdout, tape, report, catalogueInfo(tape, prepared, aids, !strict, false));
    return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Plays UEF cassette tape images of Acorn computers (BBC Micro, Electron) as sound.", "cassabel"};
    app.set_version_flag("--version", "cassabel " CASSABEL_VERSION);
    app.require_subcommand(1);

    PlayOptions playOptions;
    CLI::App* playCommand =
        app.add_subcommand("play", "Play a tape: into a sound file with -o, or live on the sound card");
    playCommand->add_option("TAPE", playOptions.tape, "the UEF tape image (plain or gzip-compressed)")->required();
    CLI::Option* outOption = playCommand->add_option(
        "-o,--output", playOptions.out,
        "write a sound file instead of playing (format by extension: .wav, .flac, .aiff, ...); "
        "- writes raw 16-bit little-endian mono samples at 44100 Hz to standard output");
    playCommand->add_option("--device", playOptions.device, "ALSA device to play on")
        ->default_str("default")
        ->excludes(outOption);
    playCommand->add_option("--plugin", playOptions.plugin,
                            "the plug-in module (default: in_cassabel_archive.so beside cassabel, in_cassabel.so "
                            "with --strict)");
    playCommand->add_flag("--strict", playOptions.strict,
                          "play with the design's edition of the module: UEF versions up to 0.9 only");
    playCommand->add_flag("-v,--verbose", playOptions.verbose, "say what was written: duration and samples");
    addDeckPlayOptions(playCommand, outOption, playOptions.deck);

    std::string infoTape;
    bool json = false, infoStrict = false;
    CLI::App* infoCommand = app.add_subcommand("info", "Describe a tape: version, chunks, playing time");
    infoCommand->add_option("TAPE", infoTape, "the UEF tape image")->required();
    infoCommand->add_flag("--json", json, "print JSON for scripts");
    infoCommand->add_flag("--strict", infoStrict, "describe the tape as the design's edition of the module plays it");
    LoadingAids infoAids;
    addAidOptions(infoCommand, infoAids);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        fail(std::string(e.what()) + " (see cassabel --help)");
        return kExitUsage;
    }
    if (playCommand->parsed()) return play(playOptions);
    return info(infoTape, json, infoStrict, infoAids);
}
