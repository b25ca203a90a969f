// Tape inputs other than a plain file: standard input, pipes (as `<(...)` gives) and zip
// archives, each copied into an unlinked temporary file that the module reads through
// /proc/self/fd/N.
#include "host/input/inputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/temp_file.h"
#include "tape/uef_file.h"
#include "host/output/outputs.h"

namespace {

constexpr size_t kCopyBytes = 1 << 16;
constexpr int kStopLookMs = 100;  // a stream that sends nothing is waited for this long before stop is looked at
// The largest tape image copied: real tapes are a few MB; more is a stream that does not end
// (/dev/zero) or an archive made to fill the disk.
constexpr uint64_t kMostTapeBytes = uint64_t(256) << 20;

std::string tooLarge(const std::string& name) {
    return name + ": a tape image of more than 256 MiB is refused (real tapes are a few MB)";
}

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

std::string systemReason(int error) {
    switch (error) {
    case ENOSPC: return "the temporary folder is full";
    case EACCES:
    case EPERM: return "permission denied";
    default: return std::strerror(error);
    }
}

// Copies everything readable from source into a new hidden file. Returns its descriptor, or -1
// with error set (also when stop was raised: a stream that sends nothing is never waited for
// longer than a moment after that).
int copyStream(int source, const std::string& name, std::string& error, const std::atomic<int32_t>* stop) {
    const int fd = platform::makeHiddenFile();
    if (fd < 0) {
        error = "cannot make a temporary copy of " + name + ": " + systemReason(errno);
        return -1;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
    for (uint64_t copied = 0;; ) {
        // One byte past the limit is read, to tell a tape of exactly the limit from a longer one.
        const size_t want = size_t(std::min<uint64_t>(kCopyBytes, kMostTapeBytes + 1 - copied));
        if (stopRaised(stop)) {
            error = name + ": the copy was given up";
            ::close(fd);
            return -1;
        }
        pollfd readable{source, POLLIN, 0};
        const int ready = poll(&readable, 1, kStopLookMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;  // another error is the read's to report
        const ssize_t n = ::read(source, buffer.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = name + ": cannot be read: " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        copied += uint64_t(n);
        if (copied > kMostTapeBytes) {
            error = tooLarge(name);
            ::close(fd);
            return -1;
        }
        if (const int failure = writeDescriptor(fd, buffer.get(), size_t(n), false)) {
            error = "cannot make a temporary copy of " + name + ": " + systemReason(failure);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// The members of the archive that are files (not folders), in archive order.
std::vector<std::string> fileMembers(zip_t* archive) {
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (name != nullptr && !endsWith(name, "/")) names.push_back(name);
    }
    return names;
}

bool isTapeName(const std::string& name) {
    const std::string low = lower(name);
    return endsWith(low, ".uef") || endsWith(low, ".uef.gz") || endsWith(low, ".csw");
}

std::string listed(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list;
}

// What the archive holds, for messages: its tapes when it has any, else all its files.
std::string holdings(const std::vector<std::string>& names) {
    std::vector<std::string> tapes;
    for (const std::string& name : names)
        if (isTapeName(name)) tapes.push_back(name);
    return tapes.empty() ? "it holds: " + listed(names) : "its tapes: " + listed(tapes);
}

// The member wanted names: its whole path, else its name without folders, case as tapes' names
// ignore it (the exact spelling first). Empty with error set when none or several match.
std::string matchMember(const std::vector<std::string>& names, const std::string& wanted, const std::string& zipName,
                        std::string& error) {
    if (std::find(names.begin(), names.end(), wanted) != names.end()) return wanted;
    const std::string low = lower(wanted);
    for (const bool whole : {true, false}) {
        std::vector<std::string> matches;
        for (const std::string& name : names)
            if (lower(whole ? name : baseName(name)) == low) matches.push_back(name);
        if (matches.size() == 1) return matches.front();
        if (matches.size() > 1) {
            error = zipName + ": several members of the zip archive are named " + wanted + " (" + listed(matches) +
                    "); give --member the whole path of one";
            return "";
        }
    }
    error = zipName + ": the zip archive holds no member named " + wanted + " (" + holdings(names) + ")";
    return "";
}

// The member to play: the one named, else the only tape (.uef, .uef.gz, .csw) or the only file there
// is. Empty with error set when there is none or the choice is not clear.
std::string pickMember(const std::vector<std::string>& names, const std::string& wanted, const std::string& zipName,
                       std::string& error) {
    if (names.empty()) {
        error = zipName + ": the zip archive holds no files";
        return "";
    }
    if (!wanted.empty()) return matchMember(names, wanted, zipName, error);
    std::vector<std::string> tapes;
    for (const std::string& name : names)
        if (isTapeName(name)) tapes.push_back(name);
    if (tapes.size() == 1) return tapes.front();
    if (tapes.empty() && names.size() == 1) return names.front();
    error = zipName + ": the zip archive holds several " + (tapes.empty() ? "files" : "tapes") +
            "; pick one with --member NAME (" + holdings(names) + ")";
    return "";
}

// The zip archive at path, read only; null with error set (naming it zipName) when it cannot be
// opened.
ZipHandle openZip(const std::string& path, const std::string& zipName, std::string& error) {
    int code = 0;
    ZipHandle archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t why;
        zip_error_init_with_code(&why, code);
        error = zipName + ": a damaged zip archive (" + lower(zip_error_strerror(&why)) + ")";
        zip_error_fini(&why);
    }
    return archive;
}

int unpackMember(zip_t* archive, const std::string& zipName, const std::string& member, std::string& error,
                 const std::atomic<int32_t>* stop);

// Unpacks the chosen member of the zip at path into a hidden file; its descriptor, or -1 with
// error set.
int unpackZip(const std::string& path, const std::string& zipName, const std::string& wanted, std::string& member,
              std::string& error, const std::atomic<int32_t>* stop) {
    const ZipHandle archive = openZip(path, zipName, error);
    if (!archive) return -1;
    member = pickMember(fileMembers(archive.get()), wanted, zipName, error);
    if (member.empty()) return -1;
    return unpackMember(archive.get(), zipName, member, error, stop);
}

// Unpacks member of the archive into a hidden file; its descriptor, or -1 with error set (also
// when stop was raised).
int unpackMember(zip_t* archive, const std::string& zipName, const std::string& member, std::string& error,
                 const std::atomic<int32_t>* stop) {
    const std::string display = zipName + ":" + member;
    // The size the archive declares is refused before a byte is copied; the copy below stops
    // at the limit too, whatever the archive declares.
    zip_stat_t declared;
    zip_stat_init(&declared);
    if (zip_stat(archive, member.c_str(), 0, &declared) == 0 && (declared.valid & ZIP_STAT_SIZE) != 0 &&
        declared.size > kMostTapeBytes) {
        error = tooLarge(display);
        return -1;
    }
    zip_file_t* file = zip_fopen(archive, member.c_str(), 0);
    if (file == nullptr) {
        error = display + ": cannot be unpacked (" + lower(zip_strerror(archive)) + ")";
        return -1;
    }
    const int fd = platform::makeHiddenFile();
    if (fd < 0) {
        error = "cannot make a temporary copy of " + display + ": " + systemReason(errno);
        zip_fclose(file);
        return -1;
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBytes]);
    for (uint64_t copied = 0;;) {
        if (stopRaised(stop)) {
            error = display + ": the copy was given up";
            break;
        }
        const zip_uint64_t want = std::min<uint64_t>(kCopyBytes, kMostTapeBytes + 1 - copied);
        const zip_int64_t n = zip_fread(file, buffer.get(), want);
        if (n < 0) {
            error = display + ": the zip archive is damaged (" + lower(zip_file_strerror(file)) + ")";
            break;
        }
        if (n == 0) break;
        copied += uint64_t(n);
        if (copied > kMostTapeBytes) {
            error = tooLarge(display);
            break;
        }
        if (const int failure = writeDescriptor(fd, buffer.get(), size_t(n), false)) {
            error = "cannot make a temporary copy of " + display + ": " + systemReason(failure);
            break;
        }
    }
    zip_fclose(file);
    if (!error.empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool zipMembers(const std::string& path, const std::vector<std::string>& wanted, std::vector<std::string>& members,
                std::string& error) {
    members.clear();
    const ZipHandle archive = openZip(path, path, error);
    if (!archive) return false;
    const std::vector<std::string> names = fileMembers(archive.get());
    if (wanted.empty()) {
        for (const std::string& name : names)
            if (isTapeName(name)) members.push_back(name);
        return true;
    }
    for (const std::string& one : wanted) {
        const std::string match = matchMember(names, one, path, error);
        if (match.empty()) return false;
        if (std::find(members.begin(), members.end(), match) == members.end()) members.push_back(match);
    }
    return true;
}

TapeInput::~TapeInput() {
    if (fd_ >= 0) ::close(fd_);
}

bool looksLikeZip(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[4] = {};
    const bool read = ::read(fd, magic, sizeof magic) == ssize_t(sizeof magic);
    ::close(fd);
    // A local file header, or the end record of an empty archive.
    return read && magic[0] == 'P' && magic[1] == 'K' &&
           ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

std::string tapeStem(const std::string& path) {
    std::string name = baseName(path);
    for (const char* extension : {".gz", ".zip", ".uef", ".csw"}) {
        const std::string low = lower(name);
        if (endsWith(low, extension) && name.size() > std::strlen(extension))
            name.erase(name.size() - std::strlen(extension));
    }
    return name;
}

// Makes argument readable as a file: standard input and pipes are copied (given up on stop).
// False with error set.
bool openSource(const std::string& argument, TapeInput& tape, std::string& error, const std::atomic<int32_t>* stop) {
    error.clear();
    tape.path_ = argument;
    tape.display_ = argument;
    tape.stem_ = tapeStem(argument);
    if (argument == "-") {
        tape.display_ = "standard input";
        tape.stem_.clear();
        if (isatty(STDIN_FILENO)) {
            error = "standard input is a terminal: pipe a tape into cassabel, or name the tape file";
            return false;
        }
        tape.fd_ = copyStream(STDIN_FILENO, tape.display_, error, stop);
    } else {
        // Pipes and devices (`<(zcat tape.uef.gz)`) are read through once, like standard input;
        // everything else goes to the checks as it is, which name what is wrong with it.
        struct stat info {};
        if (stat(argument.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
            const int source = ::open(argument.c_str(), O_RDONLY | O_CLOEXEC);
            if (source < 0) {
                error = argument + ": cannot be read: " + std::strerror(errno);
                return false;
            }
            tape.fd_ = copyStream(source, argument, error, stop);
            ::close(source);
        }
    }
    if (!error.empty()) return false;
    if (tape.fd_ >= 0) tape.path_ = platform::fdPath(tape.fd_);
    return true;
}

void TapeInput::takeUnpacked(int fd, const std::string& zipName, const std::string& member) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = platform::fdPath(fd);
    display_ = zipName + ":" + member;
    stem_ = tapeStem(member);
}

bool openTapeInput(const std::string& argument, const std::string& member, TapeInput& tape, std::string& error,
                   const std::atomic<int32_t>* stop) {
    if (!openSource(argument, tape, error, stop)) return false;
    if (!looksLikeZip(tape.path_)) {
        if (!member.empty()) {
            error = tape.display_ + ": --member picks a tape in a zip archive, and this is no zip archive";
            return false;
        }
        return true;
    }
    std::string chosen;
    const int unpacked = unpackZip(tape.path_, tape.display_, member, chosen, error, stop);
    if (unpacked < 0) return false;
    tape.takeUnpacked(unpacked, tape.display_, chosen);
    return true;
}

bool eachTapeInput(const std::string& argument, const std::vector<std::string>& members, const TapeVisitor& each,
                   std::string& error, const std::atomic<int32_t>* stop) {
    TapeInput source;
    if (!openSource(argument, source, error, stop)) return false;
    if (!looksLikeZip(source.path())) {
        if (!members.empty()) {
            error = source.displayName() + ": --member picks a tape in a zip archive, and this is no zip archive";
            return false;
        }
        each(&source, "");
        return true;
    }
    const std::string zipName = source.displayName();
    const ZipHandle archive = openZip(source.path(), zipName, error);
    if (!archive) return false;
    const std::vector<std::string> names = fileMembers(archive.get());
    std::vector<std::string> chosen;
    if (!members.empty()) {
        for (const std::string& wanted : members) {
            const std::string match = matchMember(names, wanted, zipName, error);
            if (match.empty()) return false;
            if (std::find(chosen.begin(), chosen.end(), match) == chosen.end()) chosen.push_back(match);
        }
    } else {
        for (const std::string& name : names)
            if (isTapeName(name)) chosen.push_back(name);
        if (chosen.empty()) {
            // No member named as a tape: the only file there is, as a tape of another name.
            const std::string only = pickMember(names, "", zipName, error);
            if (only.empty()) return false;
            chosen.push_back(only);
        }
    }
    for (const std::string& member : chosen) {
        TapeInput tape;
        std::string failure;
        const int fd = unpackMember(archive.get(), zipName, member, failure, stop);
        if (fd >= 0) tape.takeUnpacked(fd, zipName, member);
        if (!each(fd >= 0 ? &tape : nullptr, failure)) break;
    }
    return true;
}
