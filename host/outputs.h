// The host's output modules: the records it hands the plug-in as outMod. Each one honours the
// record's contract: CanWrite reports the room there really is, IsPlaying turns 0 only once
// everything written has been delivered, GetOutputTime/GetWrittenTime count milliseconds.
// Output records have no context argument, so each output keeps its state in its own file;
// one output is in use at a time.
//
// Usage:
//   Out_Module* out = fileOutput("tape.flac", format);   // or rawOutput(), alsaOutput()
//   record->outMod = out; ... play ...
//   if (outputFailed()) puts(outputFailure().c_str());
#pragma once

#include <cstdint>
#include <string>

#include "platform/plugin_records.h"

// The first failure of the output in use, worded to follow "cassabel: ": empty when none.
// Set from the decode thread (writes) or the host's thread (open, close).
void reportOutputFailure(const std::string& message);
bool outputFailed();
std::string outputFailure();
void clearOutputFailure();  // also clears the abandon flag below

// The reader of a pipe went away (EPIPE): a failure of the output, which the caller may treat
// as the reader's wish to stop, as `| head` means.
void reportReaderGone();
bool outputReaderGone();

// The play was interrupted: the output gives up at once what it has not delivered (the file
// output keeps no file, the sound card drops what is queued, a stalled pipe is given up).
void abandonOutput();
bool outputAbandoned();

// Counts the audio an output has taken and turns it into milliseconds.
struct AudioClock {
    int bytesPerSecond = 0;
    uint64_t bytesWritten = 0;
    void open(int rate, int channels, int bits) { bytesPerSecond = rate * channels * (bits / 8), bytesWritten = 0; }
    int ms(uint64_t bytes) const { return bytesPerSecond > 0 ? int(bytes * 1000 / uint64_t(bytesPerSecond)) : 0; }
};

// Raw samples to a file descriptor (standard output for `-o -`), as they come.
Out_Module* rawOutput(int fd);
uint64_t rawOutputBytes();  // bytes written since the last Open

// A sound file written through libsndfile in the given major format (SF_FORMAT_WAV, ...).
// Written to a temporary file beside path and renamed to path by Close when everything went
// well; on any failure, or after abandonOutput, the temporary file is removed instead and an
// existing file at path is left as it was.
Out_Module* fileOutput(const std::string& path, int majorFormat);
uint64_t fileOutputBytes();  // bytes written since the last Open

// Title and comment for the tags of the next file output; written where the format keeps them
// (FLAC and Ogg). Empty strings write no tag.
void setFileTags(const std::string& title, const std::string& comment);

// A CSW 2.0 file (pulses, Z-RLE compressed) of the samples, written whole when the play ends,
// under the same rules as fileOutput: nothing at path changes unless the whole tape was written.
Out_Module* cswOutput(const std::string& path);
uint64_t cswOutputBytes();  // bytes of samples taken since the last Open

// The sound card, through ALSA, in real time.
Out_Module* alsaOutput(const std::string& device);

// The libsndfile major format for a file name's extension (WAV when it has none); 0 when no
// format fits. knownExtensions lists the ones that do, for messages.
int formatForPath(const std::string& path);
std::string knownExtensions();
