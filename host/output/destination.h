// Where the bytes of an output named by a path go, and when they become that path: the one
// place that decides it for every output that writes a file (sound files, CSW).
// - OUT's symbolic links are followed; what they lead to is the destination.
// - Nothing there, or a regular file: the bytes go to an unnamed (or, where the file system has
//   none, a hidden) temporary file beside it, which close() puts in place only when the host
//   said the play is complete (completeOutput) and nothing failed or was abandoned; the new
//   file takes over the old one's permissions. Otherwise it is discarded and the old file stays.
//   Putting it in place commits the play (commitOutput): an interrupt after that is too late.
//   A file that already exists is replaced by linking the unnamed file under a hidden name
//   (.NAME.part-*) and renaming that over it; a run killed in between leaves the hidden file,
//   and so does one killed while it writes a named temporary file. Every run holds a lock on
//   its temporary file, and open() removes such files beside the destination that nobody holds.
// - A character device, a named pipe, or a descriptor of this process (/dev/stdout): written
//   into directly; nothing is created, renamed or removed. A pipe with no reader yet is waited
//   for until one comes or the play is abandoned.
// - A folder, a socket or a block device: open() fails, naming why.
// Failures are reported with reportOutputFailure, worded "cannot ... OUT: reason".
//
// Usage:
//   OutputDestination destination;
//   if (!destination.open("tape.csw")) return -1;
//   writeDescriptor(destination.fd(), data, size, destination.isPipe());
//   destination.close();  // in place, or discarded, on the host's verdict
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

// The reason for a failed system call on an output, worded for a message.
std::string systemReason(int error);

// The file path names once its links are followed, as its device and inode: two paths with
// the same identity are one file. False when there is none.
using FileIdentity = std::pair<dev_t, ino_t>;
bool fileIdentity(const std::string& path, FileIdentity& identity);

class OutputDestination {
public:
    OutputDestination() = default;
    OutputDestination(const OutputDestination&) = delete;
    OutputDestination& operator=(const OutputDestination&) = delete;

    // Finds what out names and opens where its bytes go. False, with the failure reported and
    // nothing left open or created, when it cannot be written (or the play was abandoned while
    // a named pipe waited for its reader).
    bool open(const std::string& out);

    int fd() const { return fd_; }            // where the bytes go; -1 when not open
    bool replaces() const { return replaces_; }  // a temporary file that close() may put in place
    bool isPipe() const { return pipe_; }      // a pipe or socket: write with writeDescriptor's waits
    bool canSeek() const { return seekable_; }  // a header can be written again after the data

    // Puts the temporary file in place when the play is complete and nothing failed or was
    // abandoned (a failure to do so is reported); otherwise discards it. Then closes fd.
    void close();
    // Closes fd and removes the temporary file, if any, whatever the verdict.
    void discard();

private:
    bool openReplacement(const struct stat& existing, bool existed);
    bool openHiddenFile();
    bool openSpecial(const struct stat& existing);
    void describe();
    bool placeFile();
    int linkDescriptor(const std::string& path) const;
    bool canLinkDescriptor() const;
    void fail(const std::string& what, const std::string& reason) const;

    std::string target_;        // OUT as given, for messages
    std::string destination_;   // the file the links lead to, which a replacement replaces
    bool destinationExisted_ = false;
    int fd_ = -1;
    bool replaces_ = false;
    bool unnamed_ = false;      // the temporary file has no name (O_TMPFILE)
    std::string temporary_;     // its name, when it has one
    bool pipe_ = false;
    bool seekable_ = false;
};
