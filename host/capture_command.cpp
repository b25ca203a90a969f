#include "host/capture_command.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "capture/capture.h"
#include "platform/temp_file.h"

CLI::App* addCaptureCommand(CLI::App& app, CaptureCommandOptions& options) {
    CLI::App* command = app.add_subcommand(
        "capture", "Transcribe a cassette's recorded sound into a UEF tape image, every frame as it was heard");
    command
        ->add_option("IN", options.input,
                     "the recording: a sound file (WAV, FLAC, ... at any rate), a CSW file, or - for standard input")
        ->required();
    command
        ->add_option("-o,--output", options.outputs,
                     "the UEF file to write (gzip-compressed unless --plain); given again with a name ending in "
                     ".csw, also the pulses heard as a CSW file")
        ->required()
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command->add_option("--report", options.report, "also write the report of the blocks found as JSON into this file");
    command->add_flag("--plain", options.plain, "write the UEF file uncompressed");
    command->add_option("--channel", options.channel, "the channel of a stereo recording to read, from 1 (default: the louder)")
        ->check(CLI::Range(1, 64));
    command->add_flag("-q,--quiet", options.quiet, "print nothing but errors");
    return command;
}

namespace {

bool isCswName(const std::string& name) {
    if (name.size() < 4) return false;
    std::string end = name.substr(name.size() - 4);
    for (char& c : end) c = char(std::tolower(static_cast<unsigned char>(c)));
    return end == ".csw";
}

}  // namespace

int runCapture(const CaptureCommandOptions& options) {
    CaptureOptions capture;
    capture.input = options.input;
    for (const std::string& out : options.outputs) {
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
    capture.channel = options.channel - 1;
    CaptureResult result;
    if (!captureTape(capture, result)) {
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

Catalogue recordingCatalogue(const std::string& recording) {
    platform::TemporaryFile transcript;
    if (transcript.create()) return Catalogue();
    CaptureOptions options;
    options.input = recording;
    options.output = transcript.path();
    options.plain = true;
    options.inPlace = true;
    CaptureResult result;
    if (!captureTape(options, result)) return Catalogue();
    return readCatalogue(transcript.path(), Edition::Archive);
}
