// The file output: a sound file through libsndfile, in the format the file name's extension
// asks for. The audio goes to a temporary file beside the target, which is renamed over the
// target only when the whole tape was written; so a failed or interrupted run never leaves a
// cut-short file behind, and never replaces a file that was there.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/outputs.h"

namespace {

// Samples gathered before each libsndfile call: the plug-in hands over 288 at a time.
constexpr size_t kBufferSamples = 1 << 15;
constexpr int kAlwaysRoom = 1 << 24;  // a file has room: the decode thread never waits

std::string target;       // the file asked for
std::string temporary;    // where it is written until it is complete
int subtypeFormat = 0;    // major format with its sample encoding
SNDFILE* sound = nullptr;
AudioClock clock;
std::atomic<uint64_t> written{0};
std::vector<short> buffer;
std::string tagTitle, tagComment;  // for the formats that keep tags

std::string systemReason(int error) {
    switch (error) {
    case ENOENT: return "no such folder";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "the disk quota is used up";
    case EROFS: return "the file system is read-only";
    default: return std::strerror(error);
    }
}

// The libsndfile reason for a failed write, naming the system's error where there is one.
std::string soundReason(SNDFILE* file, int savedErrno) {
    if (savedErrno == ENOSPC || savedErrno == EFBIG || savedErrno == EDQUOT)
        return savedErrno == EFBIG ? "the file grew beyond the size allowed" : systemReason(savedErrno);
    return sf_strerror(file);
}

void flush() {
    if (buffer.empty() || sound == nullptr) return;
    if (!outputFailed()) {
        errno = 0;
        const sf_count_t done = sf_write_short(sound, buffer.data(), sf_count_t(buffer.size()));
        if (done != sf_count_t(buffer.size()))
            reportOutputFailure("cannot write " + target + ": " + soundReason(sound, errno));
    }
    buffer.clear();
}

int open(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    if (bits != 16) {
        reportOutputFailure("cannot write " + target + ": " + std::to_string(bits) + "-bit samples");
        return -1;
    }
    struct stat existing {};
    if (stat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        reportOutputFailure("cannot create " + target + ": it is a folder");
        return -1;
    }
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = folder + "." + name + ".part-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        reportOutputFailure("cannot create " + target + ": " + systemReason(errno));
        return -1;
    }
    temporary = pattern;
    // mkstemp makes the file private; the finished file gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = subtypeFormat;
    sound = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (sound == nullptr) {
        reportOutputFailure("cannot create " + target + ": " + sf_strerror(nullptr));
        ::close(fd);
        unlink(temporary.c_str());
        return -1;
    }
    // Tags go in before any audio; only FLAC and Ogg get them.
    const int major = subtypeFormat & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG) {
        if (!tagTitle.empty()) sf_set_string(sound, SF_STR_TITLE, tagTitle.c_str());
        if (!tagComment.empty()) sf_set_string(sound, SF_STR_COMMENT, tagComment.c_str());
    }
    buffer.reserve(kBufferSamples);
    buffer.clear();
    return 0;
}

int write(char* data, int bytes) {
    if (bytes <= 0 || sound == nullptr) return 0;
    const size_t samples = size_t(bytes) / sizeof(short);
    const short* in = reinterpret_cast<const short*>(data);
    if (buffer.size() + samples > kBufferSamples) flush();
    buffer.insert(buffer.end(), in, in + samples);
    written += uint64_t(bytes);
    return 0;
}

int isPlaying() {
    flush();  // delivered: everything written is with libsndfile
    return 0;
}

// Finishes the file and puts it in place, or removes it after a failure or an interrupt.
void close() {
    if (sound == nullptr) return;
    flush();
    errno = 0;
    const int closeError = sf_close(sound);
    sound = nullptr;
    if (closeError != 0) reportOutputFailure("cannot write " + target + ": " + sf_error_number(closeError));
    if (outputFailed() || outputAbandoned()) {
        unlink(temporary.c_str());
    } else if (rename(temporary.c_str(), target.c_str()) != 0) {
        reportOutputFailure("cannot put " + target + " in place: " + systemReason(errno));
        unlink(temporary.c_str());
    }
    temporary.clear();
}

int writtenTime() { return clock.ms(written); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel sound file output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    open, close, write,
    [] { return kAlwaysRoom; },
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
    info.samplerate = 44100;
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
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return withSubtype(SF_FORMAT_WAV);
    const std::string extension = lower(path.substr(dot + 1));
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

Out_Module* fileOutput(const std::string& path, int format) {
    target = path;
    subtypeFormat = format;
    return &record;
}

uint64_t fileOutputBytes() { return written; }

void setFileTags(const std::string& title, const std::string& comment) {
    tagTitle = title;
    tagComment = comment;
}
