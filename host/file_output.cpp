// The file output: a sound file through libsndfile, in the format the file name's extension
// asks for. Where OUT is a file (or nothing yet) the audio goes to a temporary file beside it,
// unnamed where the file system allows, which takes OUT's place only once the host has said
// the play is complete; so a failed, interrupted or even killed run never leaves a cut-short
// file behind and never replaces the file that was there. Devices, named pipes and this
// process's own descriptors are written into as they are: nothing is created, renamed or
// removed there.
#include <fcntl.h>
#include <poll.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/outputs.h"

namespace {

// Samples gathered before each libsndfile call: the plug-in hands over 288 at a time.
constexpr size_t kBufferSamples = 1 << 15;
constexpr size_t kStreamBufferBytes = 1 << 16;
constexpr int kAlwaysRoom = 1 << 24;  // a file has room: the decode thread never waits
constexpr int kReaderWaitMs = 100;    // between tries to open a named pipe that has no reader yet
constexpr int kMaxLinks = 40;         // symbolic links followed before giving up, as the kernel does

// How the samples reach OUT.
enum class Mode {
    Closed,
    Replace,  // libsndfile into a temporary file, put in place at Close
    Direct,   // libsndfile into a device or descriptor as it is
    Stream,   // in order into a descriptor that cannot seek: a WAV header (or none), then the samples
};

std::string target;            // OUT as given, for messages
int soundFormat = 0;           // major format with its sample encoding
uint64_t expectedSamples = 0;  // what the tape plays, for a header written before the samples
Mode mode = Mode::Closed;
int fd = -1;                   // what is written
std::string destination;       // Replace: the file the links lead to, which the new one replaces
bool destinationExisted = false;
bool unnamed = false;          // Replace: the temporary file has no name (O_TMPFILE)
std::string temporary;         // Replace: its name, when it has one
bool isPipe = false;           // Stream: fd is a pipe or socket, waited for in slices
SNDFILE* sound = nullptr;
AudioClock clock;
std::atomic<uint64_t> written{0};
std::vector<short> buffer;     // samples for libsndfile
std::vector<char> bytes;       // Stream: little-endian bytes for the descriptor
std::string tagTitle, tagComment;  // for the formats that keep tags

std::string systemReason(int error) {
    switch (error) {
    case ENOENT: return "no such folder";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC: return "the disk is full";
    case EDQUOT: return "the disk quota is used up";
    case EROFS: return "the file system is read-only";
    case EFBIG: return "the file grew beyond the size allowed";
    case EPIPE: return "the program reading it stopped before the end";
    default: return std::strerror(error);
    }
}

// The libsndfile reason for a failed write, naming the system's error where there is one.
std::string soundReason(SNDFILE* file, int savedErrno) {
    if (savedErrno == ENOSPC || savedErrno == EFBIG || savedErrno == EDQUOT || savedErrno == EPIPE)
        return systemReason(savedErrno);
    return sf_strerror(file);
}

void failWith(const std::string& what, const std::string& reason) { reportOutputFailure(what + " " + target + ": " + reason); }

// The folder part of path with its slash; empty when path has none.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// What OUT turns out to be once its symbolic links are followed.
struct Destination {
    enum Kind { Absent, Regular, Folder, Socket, Disk, Special, Descriptor, Failed } kind = Failed;
    std::string path;       // where the links lead
    struct stat info {};    // Regular, Special
    int descriptor = -1;    // Descriptor: one of this process's own
    int error = 0;          // Failed: the errno
};

// The number of this process's descriptor that path names through /proc (/dev/stdout,
// /dev/fd/3, /proc/self/fd/1); -1 when it names none. Those links lead to what the descriptor
// holds (a pipe has no path at all), so the descriptor itself is what gets written.
int ownDescriptor(const std::string& path) {
    const std::string name = nameOf(path);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
    const std::string folder = folderOf(path);
    if (folder.empty()) return -1;
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) return -1;
    const std::string resolved = real;
    std::free(real);
    const std::string process = "/proc/" + std::to_string(getpid());
    const bool own = resolved == process + "/fd" ||
                     (resolved.compare(0, process.size() + 6, process + "/task/") == 0 &&
                      resolved.size() > 3 && resolved.compare(resolved.size() - 3, 3, "/fd") == 0);
    return own ? std::atoi(name.c_str()) : -1;
}

// Follows path's symbolic links to what they finally name, which may not exist yet.
Destination findDestination(std::string path) {
    Destination found;
    for (int links = 0; links <= kMaxLinks; ++links) {
        found.path = path;
        found.descriptor = ownDescriptor(path);
        if (found.descriptor >= 0) {
            found.kind = Destination::Descriptor;
            return found;
        }
        if (lstat(path.c_str(), &found.info) != 0) {
            found.error = errno;
            found.kind = errno == ENOENT ? Destination::Absent : Destination::Failed;
            return found;
        }
        const mode_t kind = found.info.st_mode & S_IFMT;
        if (kind == S_IFLNK) {
            std::vector<char> link(size_t(found.info.st_size > 0 ? found.info.st_size : PATH_MAX) + 1);
            const ssize_t n = readlink(path.c_str(), link.data(), link.size());
            if (n < 0 || size_t(n) >= link.size()) {
                found.error = n < 0 ? errno : ENAMETOOLONG;
                found.kind = Destination::Failed;
                return found;
            }
            const std::string leadsTo(link.data(), size_t(n));
            path = leadsTo.front() == '/' ? leadsTo : folderOf(path) + leadsTo;
            continue;
        }
        found.kind = kind == S_IFREG   ? Destination::Regular
                     : kind == S_IFDIR ? Destination::Folder
                     : kind == S_IFSOCK ? Destination::Socket
                     : kind == S_IFBLK  ? Destination::Disk
                                        : Destination::Special;
        return found;
    }
    found.kind = Destination::Failed;
    found.error = ELOOP;
    return found;
}

// --- Writing -------------------------------------------------------------------------------

void putLe(std::vector<char>& out, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(char(value >> (8 * i)));
}

// The canonical 44-byte header of a 16-bit PCM WAV file holding samples frames; the sizes say
// "unknown" (all ones) where they would not fit.
void appendWavHeader(std::vector<char>& out, int rate, int channels, uint64_t samples) {
    const uint64_t dataBytes = samples * unsigned(channels) * 2;
    const bool fits = dataBytes + 36 <= UINT32_MAX;
    const auto text = [&](const char* four) { out.insert(out.end(), four, four + 4); };
    text("RIFF");
    putLe(out, fits ? uint32_t(dataBytes + 36) : UINT32_MAX, 4);
    text("WAVE");
    text("fmt ");
    putLe(out, 16, 4);
    putLe(out, 1, 2);  // PCM
    putLe(out, uint32_t(channels), 2);
    putLe(out, uint32_t(rate), 4);
    putLe(out, uint32_t(rate * channels * 2), 4);
    putLe(out, uint32_t(channels * 2), 2);
    putLe(out, 16, 2);
    text("data");
    putLe(out, fits ? uint32_t(dataBytes) : UINT32_MAX, 4);
}

void flush() {
    if (mode == Mode::Stream) {
        if (!bytes.empty() && !outputFailed()) {
            const int error = writeDescriptor(fd, bytes.data(), bytes.size(), isPipe);
            if (error != 0 && error != ECANCELED) failWith("cannot write", systemReason(error));
        }
        bytes.clear();
        return;
    }
    if (buffer.empty() || sound == nullptr) return;
    if (!outputFailed()) {
        errno = 0;
        const sf_count_t done = sf_write_short(sound, buffer.data(), sf_count_t(buffer.size()));
        if (done != sf_count_t(buffer.size())) failWith("cannot write", soundReason(sound, errno));
    }
    buffer.clear();
}

// --- Opening -------------------------------------------------------------------------------

// Hands a copy of fd to libsndfile, which closes the copy itself (also when it fails to
// open), so fd stays ours. False, with the failure reported, when it will not write there.
bool openSound(int rate, int channels, const char* what) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        failWith(what, systemReason(errno));
        return false;
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = soundFormat;
    errno = 0;
    sound = sf_open_fd(copy, SFM_WRITE, &info, SF_TRUE);
    if (sound == nullptr) failWith(what, soundReason(nullptr, errno));
    return sound != nullptr;
}

// An unnamed file can be given a name by linking its /proc entry, which needs no privilege;
// without /proc only a process allowed to link by descriptor can.
int linkDescriptor(const std::string& path) {
    const std::string entry = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, entry.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
}

bool canLinkDescriptor() {
    return access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) == 0 || geteuid() == 0;
}

// Opens the temporary file beside the destination, with the permissions the new file gets.
bool openReplacement(const Destination& found, int rate, int channels) {
    destination = found.path;
    destinationExisted = found.kind == Destination::Regular;
    if (destinationExisted && faccessat(AT_FDCWD, destination.c_str(), W_OK, AT_EACCESS) != 0) {
        failWith("cannot write", systemReason(errno));
        return false;
    }
    const std::string folder = folderOf(destination);
    fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0 && !canLinkDescriptor()) {
        ::close(fd);
        fd = -1;
        errno = EOPNOTSUPP;
    }
    unnamed = fd >= 0;
    if (fd < 0) {
        // File systems without unnamed files answer one of these.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            failWith("cannot create", systemReason(errno));
            return false;
        }
        std::string pattern = folder + "." + nameOf(destination) + ".part-XXXXXX";
        fd = mkstemp(pattern.data());
        if (fd < 0) {
            failWith("cannot create", systemReason(errno));
            return false;
        }
        temporary = pattern;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        // mkstemp makes the file private; a new file gets the usual permissions.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    if (destinationExisted) {
        if (found.info.st_uid != geteuid() || found.info.st_gid != getegid())
            (void)!fchown(fd, found.info.st_uid, found.info.st_gid);  // where allowed: root's, or a group of ours
        fchmod(fd, found.info.st_mode & 07777);
    }
    mode = Mode::Replace;
    return openSound(rate, channels, "cannot create");
}

// Opens a device or named pipe as it is. A named pipe that nobody reads yet is waited for,
// until a reader comes or the play is abandoned.
bool openSpecial(const Destination& found) {
    const bool fifo = S_ISFIFO(found.info.st_mode);
    bool told = false;
    while (true) {
        fd = open(found.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
        if (fd >= 0 || errno != ENXIO || !fifo) break;
        if (!told) std::fprintf(stderr, "cassabel: waiting for a program to read %s\n", target.c_str());
        told = true;
        poll(nullptr, 0, kReaderWaitMs);
        if (outputAbandoned()) return false;
    }
    if (fd < 0) {
        failWith("cannot write", systemReason(errno));
        return false;
    }
    if (fifo) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// Writes into fd as it is: through libsndfile where it can seek (to finish the header), else
// in order. libsndfile streams some formats itself; WAV and raw are streamed here.
bool openInPlace(int rate, int channels) {
    struct stat info {};
    fstat(fd, &info);
    isPipe = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
    const bool seekable = !isPipe && lseek(fd, 0, SEEK_CUR) >= 0 && (fcntl(fd, F_GETFL) & O_APPEND) == 0;
    const int major = soundFormat & SF_FORMAT_TYPEMASK;
    if (seekable || (major != SF_FORMAT_WAV && major != SF_FORMAT_RAW)) {
        mode = Mode::Direct;
        return openSound(rate, channels, "cannot write");
    }
    mode = Mode::Stream;
    bytes.reserve(kStreamBufferBytes);
    bytes.clear();
    if (major == SF_FORMAT_WAV) appendWavHeader(bytes, rate, channels, expectedSamples);
    return true;
}

// Gives up what Open acquired, removing a temporary file that has a name.
void release() {
    if (sound != nullptr) sf_close(sound);
    sound = nullptr;
    if (mode == Mode::Replace && !temporary.empty()) unlink(temporary.c_str());
    if (fd >= 0) ::close(fd);
    fd = -1;
    mode = Mode::Closed;
    temporary.clear();
    buffer.clear();
    bytes.clear();
}

int openOutput(int rate, int channels, int bits, int, int) {
    clock.open(rate, channels, bits);
    written = 0;
    release();
    if (bits != 16) {
        failWith("cannot write", std::to_string(bits) + "-bit samples");
        return -1;
    }
    const Destination found = findDestination(target);
    bool opened = false;
    switch (found.kind) {
    case Destination::Failed: failWith("cannot create", systemReason(found.error)); break;
    case Destination::Folder: failWith("cannot create", "it is a folder"); break;
    case Destination::Socket: failWith("cannot write", "it is a socket"); break;
    // Writing a sound file over a disk's blocks destroys what the disk holds.
    case Destination::Disk: failWith("cannot write", "it is a block device (a disk), not a sound file"); break;
    case Destination::Absent:
    case Destination::Regular: opened = openReplacement(found, rate, channels); break;
    case Destination::Special: opened = openSpecial(found) && openInPlace(rate, channels); break;
    case Destination::Descriptor:
        fd = fcntl(found.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) failWith("cannot write", systemReason(errno));
        opened = fd >= 0 && openInPlace(rate, channels);
        break;
    }
    if (!opened) {
        release();
        return -1;
    }
    // Tags go in before any audio; only FLAC and Ogg get them.
    const int major = soundFormat & SF_FORMAT_TYPEMASK;
    if (sound != nullptr && (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG)) {
        if (!tagTitle.empty()) sf_set_string(sound, SF_STR_TITLE, tagTitle.c_str());
        if (!tagComment.empty()) sf_set_string(sound, SF_STR_COMMENT, tagComment.c_str());
    }
    buffer.reserve(kBufferSamples);
    buffer.clear();
    return 0;
}

int writeOutput(char* data, int count) {
    if (count <= 0 || mode == Mode::Closed) return 0;
    if (mode == Mode::Stream) {
        appendLittleEndian(bytes, data, size_t(count));
        if (bytes.size() >= kStreamBufferBytes) flush();
    } else {
        const size_t samples = size_t(count) / sizeof(short);
        const short* in = reinterpret_cast<const short*>(data);
        if (buffer.size() + samples > kBufferSamples) flush();
        buffer.insert(buffer.end(), in, in + samples);
    }
    written += uint64_t(count);
    return 0;
}

int isPlaying() {
    flush();  // delivered: everything written is with libsndfile or the descriptor
    return 0;
}

// Puts the finished temporary file at the destination. False, with errno, when it cannot.
bool placeFile() {
    // Only a regular file, or nothing, is ever replaced.
    struct stat now {};
    if (lstat(destination.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        errno = EEXIST;
        return false;
    }
    if (!unnamed) return rename(temporary.c_str(), destination.c_str()) == 0;
    if (!destinationExisted && linkDescriptor(destination) == 0) return true;
    if (!destinationExisted && errno != EEXIST) return false;
    // A file is there: the new one gets a hidden name beside it, then takes its place.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = folderOf(destination) + "." + nameOf(destination) + ".part-" +
                                 std::to_string(getpid()) + "-" + std::to_string(attempt);
        if (linkDescriptor(name) == 0) {
            temporary = name;
            return rename(temporary.c_str(), destination.c_str()) == 0;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Finishes what was written. A temporary file takes the destination's place when the host
// said the play is complete and nothing failed; otherwise it is discarded.
void closeOutput() {
    if (mode == Mode::Closed) return;
    flush();
    if (sound != nullptr) {
        errno = 0;
        const int closeError = sf_close(sound);
        sound = nullptr;
        if (closeError != 0) failWith("cannot write", sf_error_number(closeError));
    }
    if (mode == Mode::Replace && outputCompleted() && !outputFailed() && !outputAbandoned()) {
        if (placeFile())
            temporary.clear();
        else
            reportOutputFailure("cannot put " + target + " in place: " +
                                (errno == EEXIST ? std::string("it is no longer a file") : systemReason(errno)));
    }
    release();
}

int writtenTime() { return clock.ms(written); }

Out_Module record = {
    0x10, const_cast<char*>("Cassabel sound file output"), 0, nullptr, nullptr,
    [](HWND) {}, [](HWND) {}, [] {}, [] {},
    openOutput, closeOutput, writeOutput,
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

Out_Module* fileOutput(const std::string& path, int format, uint64_t samples) {
    target = path;
    soundFormat = format;
    expectedSamples = samples;
    return &record;
}

uint64_t fileOutputBytes() { return written; }

void setFileTags(const std::string& title, const std::string& comment) {
    tagTitle = title;
    tagComment = comment;
}
