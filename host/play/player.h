// Loads the plug-in module and plays tapes through its record, as the player does: fills in
// the host fields (main window, output, visualisation, DSP and information callbacks), calls
// Init, then Play, waits for the end-of-stream message, Stop; Quit when unloaded.
//
// Usage:
//   Plugin plugin;
//   if (!plugin.load(path)) puts(plugin.error().c_str());
//   PlayResult result = plugin.play(tape, fileOutput(...), [] { ... every 100 ms ... });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/plugin_records.h"

enum class PlayResult {
    Finished,      // the end-of-stream message came
    NotStarted,    // Play returned 1
    OutputFailed,  // the output reported a failure; the play was stopped
    Interrupted,   // SIGINT, SIGTERM or SIGHUP; the play was stopped
    Stopped,       // the tick asked to stop; the play was stopped
};

class Plugin {
public:
    Plugin() = default;
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Loads the module at path and initialises it. False on failure, with error() saying why.
    bool load(const std::string& path);
    const std::string& error() const { return error_; }

    // Unloads the module and loads it again, so that the next play starts from the state of a
    // freshly loaded module (its signal state is static and carries over from play to play).
    // False on failure, as load.
    bool reload();

    // Plays tape to out until it ends, fails or is interrupted; tick runs about every 100 ms
    // while it plays and stops the play by returning false. The record's Stop has been called
    // when this returns.
    PlayResult play(const std::string& tape, Out_Module* out, const std::function<bool()>& tick = {});

    // The record's Pause and UnPause, and whether it says it is paused.
    void pause(bool on) { on ? record_->Pause() : record_->UnPause(); }
    bool paused() const { return record_->IsPaused() != 0; }

    // Milliseconds played of the current play, by the record's clock.
    int outputTime() const { return record_->GetOutputTime(); }

private:
    void unload();

    void* handle_ = nullptr;
    In_Module* record_ = nullptr;
    std::string path_;
    std::string error_;
};

// The plug-in modules cassabel looks for (findModule, module_path.h): the archive edition plays
// UEF 0.10 tapes too; the design's edition plays versions up to 0.9 only.
constexpr const char* kArchiveModule = "in_cassabel_archive.so";
constexpr const char* kDesignModule = "in_cassabel.so";

// Catches SIGINT, SIGTERM and SIGHUP for the rest of the run; interruptSignal() tells which came
// (0 for none). interruptFlag() is raised (non-zero) from then on: the stop flag for the passes
// over a tape that come before a play (tape/uef_file.h's stopRaised), so that they give up too.
void catchInterrupts();
int interruptSignal();
const std::atomic<int32_t>* interruptFlag();
// Whether SIGINT, SIGTERM or SIGHUP has come: every pass over a tape gives up on it, and the run
// then ends with interruptedExit(), 128 + the signal's number, saying nothing of what the pass
// left undone.
bool interrupted();
int interruptedExit();

// Whether the blocks handed to the visualisation are measured for levelAt: only while a level
// meter is shown (off at first), so that conversions do not pay for a peak per block.
void keepLevels(bool on);

// The loudness of the audio the plug-in handed to the visualisation at about timeMs (in the
// wrapping int milliseconds of the module's stamps, recordMs): 0 (silence) to 1 (full scale).
double levelAt(int timeMs);
