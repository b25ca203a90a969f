// The file output: a sound file through libsndfile, in the format the file name's extension
// asks for. Where OUT is a file (or nothing yet) the audio goes to a temporary file beside it,
// unnamed where the file system allows, which takes OUT's place only once the host has said
// the play is complete; so a failed or interrupted run never leaves a cut-short file behind
// and never replaces the file that was there (a killed one leaves at most a hidden file, which
// the next run removes: destination.h). Devices, named pipes and this process's own
// descriptors are written into as they are: nothing is created, renamed or removed there.
//
// The samples are written on a thread of their own (BlockWriter), a large block at a time, while
// the module renders the next: into a file, and into a pipe written here, whose writes give up
// once the play is abandoned. A device, or a pipe libsndfile streams into, is written from the
// decode thread as the blocks fill, so that no write can be left waiting on it once the play
// has stopped; what libsndfile writes for a pipe goes through a relay (pipe_relay.h), which
// gives up a reader that stopped reading once the play is abandoned, so that neither a write
// nor the encoder's finish at Close waits for it. Write, CanWrite and IsPlaying are the decode
// thread's; Open and Close the host thread's, while no decode thread runs (Close ends the
// writer thread, and reports its failure).
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/output/block_writer.h"
#include "host/output/destination.h"
#include "host/output/outputs.h"
#include "host/output/pipe_relay.h"
#include "signal/audio_format.h"

namespace {

// Bytes gathered before each write: the plug-in hands over 576 at a time. A file takes blocks
// of 256 KiB, eight of which may wait: a write of one costs little more per byte than one of
// 1 MiB, the writer has its next block sooner at the start of a play, and the blocks in flight
// hold 2.5 MiB rather than 6. A device or pipe gets smaller ones, so that its reader has the
// sound sooner.
constexpr size_t kFileBlockBytes = 1 << 18;
constexpr size_t kStreamBlockBytes = 1 << 16;
// How long the decode thread waits for the writer thread in CanWrite and IsPlaying before it
// goes round its loop again (where it sees a stop request).
constexpr int kWriterWaitMs = 20;

// How the samples reach the destination.
enum class Mode {
    Closed,
    Sound,   // through libsndfile: a temporary file, or a device or descriptor that seeks
    Stream,  // in order into a descriptor that cannot seek: a WAV header (or none), then the samples
};

std::string target;            // OUT as given, for messages
int soundFormat = 0;           // major format with its sample encoding
uint64_t expectedSamples = 0;  // what the tape plays, for a header written before the samples
bool exactLength = false;      // expectedSamples is the count written, not an estimate
uint64_t mostBytes = UINT64_MAX;  // the sample bytes the file's sizes can say
Mode mode = Mode::Closed;
bool patchHeader = false;      // a WAV header written here, whose sizes close() writes again
int headerRate = 0, headerChannels = 0;
OutputDestination destination; // where the bytes go, and when they become OUT
SNDFILE* sound = nullptr;
AudioClock clock;
std::atomic<uint64_t> written{0};
BlockWriter writer;            // gathers the samples and writes them
PipeRelay relay;               // between libsndfile and a pipe
std::string tagTitle, tagComment;  // for the formats that keep tags

// The libsndfile reason for a failed write, naming the system's error where there is one.
std::string soundReason(SNDFILE* file, int savedErrno) {
    if (savedErrno == ENOSPC || savedErrno == EFBIG || savedErrno == EDQUOT || savedErrno == EPIPE)
        return systemReason(savedErrno);
    return sf_strerror(file);
}

void failWith(const std::string& what, const std::string& reason) { reportOutputFailure(what + " " + target + ": " + reason); }

// --- Writing -------------------------------------------------------------------------------

void putLe(std::vector<char>& out, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(char(value >> (8 * i)));
}

// The "fmt " chunk of 16-bit PCM.
void appendFormatChunk(std::vector<char>& out, int rate, int channels) {
    out.insert(out.end(), {'f', 'm', 't', ' '});
    putLe(out, 16, 4);
    putLe(out, 1, 2);  // PCM
    putLe(out, uint32_t(channels), 2);
    putLe(out, uint32_t(rate), 4);
    putLe(out, uint32_t(rate * channels * 2), 4);
    putLe(out, uint32_t(channels * 2), 2);
    putLe(out, 16, 2);
}

// The canonical 44-byte header of a 16-bit PCM WAV file holding samples frames; with the
// length not known, the sizes say "unknown" (all ones).
void appendWavHeader(std::vector<char>& out, int rate, int channels, uint64_t samples, bool known) {
    const uint64_t dataBytes = samples * unsigned(channels) * 2;
    const auto text = [&](const char* four) { out.insert(out.end(), four, four + 4); };
    text("RIFF");
    putLe(out, known ? uint32_t(dataBytes + 36) : UINT32_MAX, 4);
    text("WAVE");
    appendFormatChunk(out, rate, channels);
    text("data");
    putLe(out, known ? uint32_t(dataBytes) : UINT32_MAX, 4);
}

// The 80-byte header of an RF64 file (a WAV file with 64-bit sizes) holding samples frames:
// the 32-bit sizes say "see ds64" (all ones), and the ds64 chunk gives them whole.
void appendRf64Header(std::vector<char>& out, int rate, int channels, uint64_t samples) {
    const uint64_t dataBytes = samples * unsigned(channels) * 2;
    const auto text = [&](const char* four) { out.insert(out.end(), four, four + 4); };
    const auto put64 = [&](uint64_t value) {
        putLe(out, uint32_t(value), 4);
        putLe(out, uint32_t(value >> 32), 4);
    };
    text("RF64");
    putLe(out, UINT32_MAX, 4);
    text("WAVE");
    text("ds64");
    putLe(out, 28, 4);
    put64(dataBytes + 72);  // the RIFF size: the file but its first 8 bytes
    put64(dataBytes);
    put64(samples);
    putLe(out, 0, 4);  // no table of other chunks' sizes
    appendFormatChunk(out, rate, channels);
    text("data");
    putLe(out, UINT32_MAX, 4);
}

// Formats whose sizes are 64-bit, or that keep none: every other one says its sizes in 32
// bits, and holds at most about 4 GiB.
bool hasLargeSizes(int major) {
    switch (major) {
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_CAF:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
    case SF_FORMAT_MPEG:
    case SF_FORMAT_RAW: return true;
    default: return false;
    }
}

// "a .aiff file holds at most 4 GiB of sound", for the major format.
std::string sizeLimitText(int major) {
    SF_FORMAT_INFO info{};
    info.format = major;
    const bool named = sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.extension != nullptr;
    return std::string(named ? "a ." + std::string(info.extension) + " file" : "this format") +
           " holds at most 4 GiB of sound";
}

// The writer's sinks: a block of bytes to the descriptor (Stream), or of samples in this
// machine's order to libsndfile (Sound). Nothing more is written once the output has failed or
// the play was abandoned. A pipe or FIFO whose reader stopped (`| head`) ends the play quietly,
// as -o - does.
void writeBytes(const char* data, size_t size) {
    if (outputFailed() || outputAbandoned()) return;
    const int error = writeDescriptor(destination.fd(), data, size, destination.isPipe());
    if (error == EPIPE)
        reportReaderGone();
    else if (error != 0 && error != ECANCELED)
        failWith("cannot write", systemReason(error));
}

void writeSamples(const char* data, size_t size) {
    if (outputFailed() || outputAbandoned() || sound == nullptr) return;
    const sf_count_t count = sf_count_t(size / sizeof(short));
    errno = 0;
    if (sf_write_short(sound, reinterpret_cast<const short*>(data), count) == count) return;
    if (errno == EPIPE)
        reportReaderGone();
    else
        failWith("cannot write", soundReason(sound, errno));
}

// --- Opening -------------------------------------------------------------------------------

// Hands libsndfile a copy of the destination's descriptor, or for a pipe the relay's, which it
// closes itself (also when it fails to open), so the destination keeps its own. False, with the
// failure reported, when it will not write there.
bool openSound(int rate, int channels, int format, const char* what) {
    const auto failed = [](int error) {
        if (error == EPIPE)
            reportReaderGone();
        else
            failWith("cannot write", systemReason(error));
    };
    // Without a relay to be had, libsndfile writes the pipe itself.
    const int copy = destination.isPipe() && relay.start(destination.fd(), failed)
                         ? relay.takeInput()
                         : fcntl(destination.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        failWith(what, systemReason(errno));
        return false;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    errno = 0;
    sound = sf_open_fd(copy, SFM_WRITE, &info, SF_TRUE);
    if (sound == nullptr) failWith(what, soundReason(nullptr, errno));
    return sound != nullptr;
}

// Chooses how the samples reach the destination: through libsndfile where it can seek (to
// finish the header) or where libsndfile streams the format itself, else in order here (WAV
// and raw). Sound that a plain WAV file's 32-bit sizes cannot say is written as RF64; a format
// whose sizes are 32-bit is refused for it, and so is such a WAV through a pipe when its
// length is not known before the samples. header: the bytes that go before the samples, where
// they are written here. False, with the failure reported, when it will not write there.
bool openWriter(int rate, int channels, std::vector<char>& header) {
    const int major = soundFormat & SF_FORMAT_TYPEMASK;
    const bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
    const uint64_t sampleBytes = expectedSamples * unsigned(channels) * 2;
    const bool large = sampleBytes + 44 > kMostRiffBytes;
    const char* what = destination.replaces() ? "cannot create" : "cannot write";
    if (large && !wav && !hasLargeSizes(major)) {
        failWith(what, sizeLimitText(major) + ", and this play makes " + std::to_string(sampleBytes) +
                           " bytes of it; .wav (written as RF64), .w64, .caf and .flac hold more");
        return false;
    }
    mostBytes = large || hasLargeSizes(major) ? UINT64_MAX : kMostRiffBytes - (wav ? 44 : 4096);
    // A plain WAV file of 16-bit samples that this play creates is written here, header and
    // samples in order, as libsndfile writes it (its sizes put right at the close where the
    // count was not known): a conversion to WAV then needs none of libsndfile's libraries.
    if (major == SF_FORMAT_WAV && !large && destination.replaces() && destination.canSeek() &&
        (soundFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        mode = Mode::Stream;
        patchHeader = true;
        appendWavHeader(header, rate, channels, expectedSamples, true);
        return true;
    }
    if (destination.canSeek() || (major != SF_FORMAT_WAV && major != SF_FORMAT_RAW)) {
        mode = Mode::Sound;
        const int format = wav && large ? SF_FORMAT_RF64 | (soundFormat & SF_FORMAT_SUBMASK) : soundFormat;
        return openSound(rate, channels, format, what);
    }
    mode = Mode::Stream;
    if (major != SF_FORMAT_WAV) return true;
    if (!large) {
        appendWavHeader(header, rate, channels, expectedSamples, exactLength);
    } else if (exactLength) {
        appendRf64Header(header, rate, channels, expectedSamples);
    } else {
        failWith(what, "a WAV of more than 4 GiB written in order needs its length before the samples, and resampled "
                       "sound has none; write it into a file");
        return false;
    }
    return true;
}

// Starts the writer for the mode chosen: on a thread of its own where every write ends by
// itself (a file) or gives up once the play is abandoned (a pipe written here), else in place.
void startWriter() {
    const bool file = destination.replaces();
    const size_t block = file ? kFileBlockBytes : kStreamBlockBytes;
    if (mode == Mode::Stream)
        writer.start(block, true, file || destination.isPipe(), writeBytes);
    else
        writer.start(block, false, file, writeSamples);
}

// Gives up what Open acquired; the destination discards a temporary file.
void release() {
    writer.finish(false);
    if (sound != nullptr) sf_close(sound);
    sound = nullptr;
    relay.finish();
    destination.discard();
    mode = Mode::Closed;
    patchHeader = false;
}

// The WAV header written before the samples, again with the sizes of what was written.
void rewriteWavHeader() {
    std::vector<char> header;
    appendWavHeader(header, headerRate, headerChannels, written / (unsigned(headerChannels) * 2), true);
    size_t done = 0;
    while (done < header.size()) {
        const ssize_t n = pwrite(destination.fd(), header.data() + done, header.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failWith("cannot write", systemReason(n < 0 ? errno : EIO));
            return;
        }
        done += size_t(n);
    }
}

int openOutput(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    release();
    if (bits != 16) {
        failWith("cannot write", std::to_string(bits) + "-bit samples");
        return -1;
    }
    std::vector<char> header;
    headerRate = rate;
    headerChannels = channels;
    if (!destination.open(target) || !openWriter(rate, channels, header)) {
        release();
        return -1;
    }
    // Tags go in before any audio; only FLAC and Ogg get them.
    const int major = soundFormat & SF_FORMAT_TYPEMASK;
    if (sound != nullptr && (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG)) {
        if (!tagTitle.empty()) sf_set_string(sound, SF_STR_TITLE, tagTitle.c_str());
        if (!tagComment.empty()) sf_set_string(sound, SF_STR_COMMENT, tagComment.c_str());
    }
    startWriter();
    writer.appendBytes(header.data(), header.size());
    return 0;
}

int writeOutput(char* data, int count) {
    if (count <= 0 || mode == Mode::Closed) return 0;
    if (written + uint64_t(count) > mostBytes) {
        if (!outputFailed()) failWith("cannot write", sizeLimitText(soundFormat & SF_FORMAT_TYPEMASK));
        return 0;
    }
    writer.append(data, size_t(count));
    // Only the decode thread adds to it: a plain store, not a locked add, on every block.
    written.store(written.load(std::memory_order_relaxed) + uint64_t(count), std::memory_order_release);
    return 0;
}

int canWrite() { return int(std::min<size_t>(writer.room(kWriterWaitMs), INT_MAX)); }

// Delivered: everything written is with libsndfile or the descriptor.
int isPlaying() { return writer.drained(kWriterWaitMs) ? 0 : 1; }

// Finishes what was written. The destination puts a temporary file in place when the host
// said the play is complete and nothing failed; otherwise it is discarded.
void closeOutput() {
    if (mode == Mode::Closed) return;
    writer.finish(!outputFailed() && !outputAbandoned());
    if (patchHeader && !outputFailed() && !outputAbandoned() && written != expectedSamples * unsigned(headerChannels) * 2)
        rewriteWavHeader();
    if (sound != nullptr) {
        errno = 0;
        const int closeError = sf_close(sound);
        sound = nullptr;
        if (closeError != 0) failWith("cannot write", sf_error_number(closeError));
    }
    relay.finish();  // what libsndfile wrote last is with the pipe (or dropped)
    destination.close();
    release();
}

int writtenTime() { return clock.ms(written); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel sound file output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    openOutput, closeOutput, writeOutput,
    canWrite,
    isPlaying,
    [](int) { return 0; }, [](int) {}, [](int) {}, [](int) {},
    writtenTime, writtenTime,
};

// Extensions that libsndfile does not list under these names.
struct Alias {
    const char* extension;
    int format;
};
constexpr Alias kAliases[] = {{"aif", SF_FORMAT_AIFF}, {"ogg", SF_FORMAT_OGG}, {"snd", SF_FORMAT_AU}};

// The major format with the first sample encoding that takes mono 16-bit audio at 44100 Hz.
int withSubtype(int major) {
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 1;
    for (int subtype : {SF_FORMAT_PCM_16, SF_FORMAT_VORBIS, SF_FORMAT_OPUS, SF_FORMAT_MPEG_LAYER_III}) {
        info.format = major | subtype;
        if (sf_format_check(&info)) return info.format;
    }
    return 0;
}

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

int formatForPath(const std::string& path) {
    // WAV takes 16-bit PCM, the first encoding withSubtype tries: known without asking libsndfile.
    constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return kWav;
    const std::string extension = lower(path.substr(dot + 1));
    if (extension == "wav") return kWav;
    for (const Alias& alias : kAliases)
        if (extension == alias.extension) return withSubtype(alias.format);
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension != nullptr &&
            extension == info.extension)
            return withSubtype(info.format & SF_FORMAT_TYPEMASK);
    }
    return 0;
}

std::string knownExtensions() {
    std::string list;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr) continue;
        if (withSubtype(info.format & SF_FORMAT_TYPEMASK) == 0) continue;
        if (list.find(std::string(info.extension) + ",") != std::string::npos) continue;
        list += std::string(info.extension) + ", ";
    }
    return list.empty() ? list : list.substr(0, list.size() - 2);
}

Out_Module* fileOutput(const std::string& path, int format, uint64_t samples, bool exact) {
    target = path;
    soundFormat = format;
    expectedSamples = samples;
    exactLength = exact;
    return &record;
}

uint64_t fileOutputBytes() { return written; }

void setFileTags(const std::string& title, const std::string& comment) {
    tagTitle = title;
    tagComment = comment;
}
