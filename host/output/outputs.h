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

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/plugin_records.h"

// The first failure of the output in use, worded to follow "cassabel: ": empty when none.
// Set from the decode thread (writes) or the host's thread (open, close).
void reportOutputFailure(const std::string& message);
bool outputFailed();
std::string outputFailure();
void clearOutputFailure();  // also clears the abandon, complete and commit flags below

// The reader of a pipe went away (EPIPE): a failure of the output, which the caller may treat
// as the reader's wish to stop, as `| head` means.
void reportReaderGone();
bool outputReaderGone();

// The play was interrupted: the output gives up at once what it has not delivered (the file
// output keeps no file, the sound card drops what is queued, a stalled pipe is given up).
// Safe to call from a signal handler.
void abandonOutput();
bool outputAbandoned();

// The host's verdict that the play is complete: the end-of-stream message came, so every
// sample is with the output. Only then does the file output put its file in place; a Close
// without it (a play that failed after Open, say) discards the file.
void completeOutput();
bool outputCompleted();

// The output has the whole of a complete play where it goes (its file put in place, a stream
// written to its end): an interrupt that comes after this no longer undoes the play, which counts
// as finished. Called by the output at its close, just before it puts the file in place; false,
// and nothing committed, when the play is not complete or failed or was abandoned first.
bool commitOutput();
bool outputCommitted();

// Writes size bytes to fd whole. A pipe or socket is waited for in short slices and given up
// once the play is abandoned, so that an interrupt never hangs on a reader that went away.
// Returns 0, or the errno of the failed write (ECANCELED when abandoned).
int writeDescriptor(int fd, const char* data, size_t size, bool pipe);

// Blocks on the calling thread the signals the host waits for on its own thread (the interrupts,
// SIGWINCH, SIGCHLD, ...), old getting the mask before: a thread an output starts then never
// takes them, so that they never cut one of its writes short. Set it back once the thread runs.
void blockHostSignals(sigset_t& old);

// Appends 16-bit samples as little-endian bytes, whatever this machine's byte order.
void appendLittleEndian(std::vector<char>& out, const char* samples, size_t bytes);

// Milliseconds in one of the record's int slots: the 64-bit count modulo 2^32, as the
// module's own time stamps wrap after 24.8 days, so that the difference of two slots stays
// right (slotDifference). The host's own arithmetic keeps 64-bit counts.
constexpr int recordMs(uint64_t ms) { return int(int32_t(uint32_t(ms))); }
constexpr int64_t slotDifference(int later, int earlier) { return int32_t(uint32_t(later) - uint32_t(earlier)); }

// Counts the audio an output has taken and turns it into milliseconds.
struct AudioClock {
    int bytesPerSecond = 0;
    uint64_t bytesWritten = 0;
    void open(int rate, int channels, int bits) { bytesPerSecond = rate * channels * (bits / 8), bytesWritten = 0; }
    uint64_t elapsedMs(uint64_t bytes) const { return bytesPerSecond > 0 ? bytes * 1000 / uint64_t(bytesPerSecond) : 0; }
    int ms(uint64_t bytes) const { return recordMs(elapsedMs(bytes)); }  // for a record's slot
};

// The most bytes a RIFF file's 32-bit size says (the size counts all but its first 8 bytes);
// the bytes of a plain WAV file of samples mono 16-bit samples, its 44-byte header included.
constexpr uint64_t kMostRiffBytes = UINT32_MAX + uint64_t(8);
constexpr uint64_t wavFileBytes(uint64_t samples) { return 44 + 2 * samples; }

// Raw samples (signed 16-bit little-endian) to a file descriptor: standard output for `-o -`.
Out_Module* rawOutput(int fd);
uint64_t rawOutputBytes();  // bytes written since the last Open

// A sound file in the given libsndfile format (SF_FORMAT_WAV | SF_FORMAT_PCM_16, ...), at path
// or, when path is a symbolic link, at the file the links lead to.
// - Nothing there, or a regular file: written to an unnamed (or, where the file system has
//   none, a hidden) temporary file beside it, which Close puts in place only after
//   completeOutput, taking over the old file's permissions; otherwise it is discarded and the
//   old file stays as it was.
// - A character device, a named pipe, or a descriptor of this process (/dev/stdout): written into
//   directly; nothing is created, renamed or removed. A pipe with no reader yet is waited for
//   until one comes or the play is abandoned. Where the output cannot seek, a WAV header
//   carries the length before the samples: exact says samples is the count the play writes;
//   otherwise (resampled sound) it is an estimate, and the header says "unknown".
// - Sound beyond what 32-bit sizes say (more than kMostRiffBytes): a WAV file is written as
//   RF64, which carries 64-bit sizes; formats with 32-bit sizes (AIFF, AU, ...) are refused
//   at Open, before anything is written, as is a WAV through a pipe whose length is not known.
//   A play that passes the limit of the file it writes fails, never wrapping a size.
// - A folder, a socket or a block device: Open fails, naming why.
Out_Module* fileOutput(const std::string& path, int format, uint64_t samples, bool exact);
uint64_t fileOutputBytes();  // bytes written since the last Open

// Title and comment for the tags of the next file output; written where the format keeps them
// (FLAC and Ogg). Empty strings write no tag.
void setFileTags(const std::string& title, const std::string& comment);

// A CSW 2.0 file (pulses, Z-RLE compressed) of the samples, written whole at Close once the
// play is complete, to where fileOutput would write (host/output/destination.h): nothing at path
// changes unless the whole tape was written; a device or named pipe gets the whole file at once.
Out_Module* cswOutput(const std::string& path);
uint64_t cswOutputBytes();  // bytes of samples taken since the last Open

// The sound card, through ALSA, in real time.
Out_Module* alsaOutput(const std::string& device);

// The libsndfile major format for a file name's extension (WAV when it has none); 0 when no
// format fits. knownExtensions lists the ones that do, for messages.
int formatForPath(const std::string& path);
std::string knownExtensions();
