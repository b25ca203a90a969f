// `cassabel capture IN -o OUT.uef`: drives the capture library (capture/capture.h) from the
// command line: its options, a live recording from a sound card (--device, with a live line of
// the level and the block headers found, ended by q, Ctrl-C or --seconds), the report on
// standard error and in --report FILE as JSON, and
// the exit code (0 only when blocks were found, all their CRCs are good and no file lacks a
// block; 1 otherwise, with
// the UEF written all the same so that another recording can be tried and compared).
#pragma once

#include <CLI/CLI.hpp>

#include "deck/catalogue.h"
#include <string>
#include <vector>

struct CaptureCommandOptions {
    std::string input;
    std::vector<std::string> outputs;  // the UEF file, and a CSW file of the pulses (by extension)
    std::string report;  // JSON report file; empty: none
    bool plain = false;
    int channel = 0;     // from 1; 0: the one that decodes best
    std::string device;  // ALSA capture device: a live recording instead of IN
    double seconds = 0;  // a live recording ends after this long (0: by q or Ctrl-C)
    bool quiet = false;
};

CLI::App* addCaptureCommand(CLI::App& app, CaptureCommandOptions& options);

// The cassette files that capture finds in a CSW recording, for `info`: the recording
// transcribed into a temporary UEF file, and that file's catalogue (its times are the
// transcription's, within a tone's length of the recording's). Empty when nothing is found.
// Empty too, and soon, once stop is raised.
Catalogue recordingCatalogue(const std::string& recording, const std::atomic<int32_t>* stop);
int runCapture(const CaptureCommandOptions& options);
