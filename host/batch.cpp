// Running a batch of tapes: one child process per tape, each a cassabel with the same command
// line and the number of its tape in the environment. In parallel runs the children's standard
// error comes through pipes and is passed on line by line, so that their messages never break
// into each other or into the batch's progress line.
#include "host/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/input/inputs.h"
#include "host/play/player.h"
#include "host/usage.h"

namespace {

constexpr int kPollMs = 100;

bool endsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

bool isFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

struct Child {
    size_t item = 0;       // the number of its tape in the batch
    pid_t pid = -1;
    int errFd = -1;        // its standard error, in parallel runs
    std::string pending;   // a line of it not yet ended
};

// Starts argv as the child for item number index; its standard error into a pipe when
// captured. False when it cannot be started.
bool startChild(char** argv, size_t index, bool capture, Child& child) {
    int ends[2] = {-1, -1};
    if (capture && pipe2(ends, O_CLOEXEC) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        if (capture) ::close(ends[0]), ::close(ends[1]);
        return false;
    }
    if (pid == 0) {
        if (capture) dup2(ends[1], STDERR_FILENO);
        // The parent's handlers do not carry over exec; the interrupt comes as it would.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        setenv(kBatchItemVariable, std::to_string(index).c_str(), 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "cassabel: cannot run itself: %s\n", std::strerror(errno));
        _exit(1);
    }
    if (capture) {
        ::close(ends[1]);
        child.errFd = ends[0];
    }
    child.pid = pid;
    return true;
}

class BatchProgress {
public:
    BatchProgress(size_t total, bool shown) : total_(total), shown_(shown) {}
    void draw(size_t done, size_t running, size_t failed) const {
        if (!shown_) return;
        constexpr size_t kBar = 30;
        const size_t filled = total_ > 0 ? done * kBar / total_ : kBar;
        std::fprintf(stderr, "\r[%s%s] %zu/%zu tapes, %zu converting%s\033[K", std::string(filled, '#').c_str(),
                     std::string(kBar - filled, '.').c_str(), done, total_, running,
                     failed > 0 ? (", " + std::to_string(failed) + " failed").c_str() : "");
        std::fflush(stderr);
    }
    void clear() const {
        if (shown_) std::fprintf(stderr, "\r\033[K");
    }

private:
    size_t total_;
    bool shown_;
};

// Passes on the whole lines a child has written to its standard error; at its end, the rest.
void passOnLines(Child& child, const BatchProgress& progress, bool atEnd) {
    size_t newline;
    while ((newline = child.pending.find('\n')) != std::string::npos || (atEnd && !child.pending.empty())) {
        const size_t take = newline == std::string::npos ? child.pending.size() : newline + 1;
        progress.clear();
        // The child writes into a pipe, whole lines: they are folded here for the terminal.
        const std::string line = child.pending.substr(0, newline == std::string::npos ? take : newline);
        std::fprintf(stderr, "%s\n", foldedForError(line).c_str());
        child.pending.erase(0, take);
    }
}

// A tape of the batch as messages name it.
std::string itemName(const BatchItem& item) { return item.member.empty() ? item.tape : item.tape + ":" + item.member; }

// A few of the tapes named, and how many more there are: never an unbounded list.
std::string someTapes(const std::vector<BatchItem>& items, const std::vector<size_t>& which) {
    constexpr size_t kNamed = 5;
    std::string text;
    for (size_t i = 0; i < which.size() && i < kNamed; ++i) text += (i == 0 ? "" : ", ") + itemName(items[which[i]]);
    if (which.size() > kNamed) text += " and " + std::to_string(which.size() - kNamed) + " more";
    return text;
}

std::string tapesCounted(size_t count) { return std::to_string(count) + (count == 1 ? " tape" : " tapes"); }

// Whether standard output is a pipe whose reader has gone: the rest would be written for no one.
bool readerGone() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

}  // namespace

int processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? int(count) : 1;
}

bool intoFolder(const std::string& out) {
    if (out.empty() || out == "-") return false;
    return endsWithSlash(out) || isFolder(out);
}

bool planBatch(const std::vector<std::string>& tapes, const std::vector<std::string>& members, const std::string& out,
               const std::string& extension, std::vector<BatchItem>& items, std::string& error, bool& inputFault) {
    items.clear();
    inputFault = false;
    const bool folder = intoFolder(out);
    if (tapes.size() > 1) {
        if (std::count(tapes.begin(), tapes.end(), "-") > 0) {
            error = "standard input (-) can only be the one tape of a run";
            return false;
        }
        if (!out.empty() && out != "-" && !folder) {
            error = "several tapes go into a folder, one file each: -o FOLDER/ (or live, or -o - for all "
                    "their samples one after the other)";
            return false;
        }
    }
    if (!folder) {
        if (members.size() > 1) {
            error = "several members go into a folder, one file each: -o FOLDER/";
            return false;
        }
        for (const std::string& tape : tapes) items.push_back({tape, out, ""});
        return true;
    }
    const std::string prefix = endsWithSlash(out) ? out : out + "/";
    std::map<std::string, std::string> owners;
    const auto add = [&](const std::string& tape, const std::string& member, const std::string& name) {
        std::string stem = tapeStem(member.empty() ? tape : member);
        if (stem.empty() || tape == "-") stem = "standard-input";
        const std::string path = prefix + stem + "." + extension;
        const auto [it, added] = owners.emplace(path, name);
        if (!added) {
            error = it->second + " and " + name + " would both be written to " + path;
            return false;
        }
        items.push_back({tape, path, member});
        return true;
    };
    for (const std::string& tape : tapes) {
        // A zip archive of several tapes, or the members asked for, go in one file each.
        std::vector<std::string> inside;
        if (tape != "-" && looksLikeZip(tape) && !zipMembers(tape, members, inside, error)) {
            inputFault = true;
            return false;
        }
        if (inside.size() > 1 || !members.empty()) {
            for (const std::string& member : inside)
                if (!add(tape, member, tape + ":" + member)) return false;
            continue;
        }
        if (!add(tape, "", tape)) return false;
    }
    return true;
}

int runBatch(const std::vector<BatchItem>& items, char** argv, int jobs, bool parallel, bool quiet) {
    if (!parallel) jobs = 1;
    jobs = std::max(1, std::min<int>(jobs, int(items.size())));
    const BatchProgress progress(items.size(), parallel && !quiet && isatty(STDERR_FILENO));
    catchInterrupts();

    std::vector<Child> running;
    size_t next = 0, done = 0, failed = 0;
    bool stopped = false, forwarded = false, quit = false;
    std::vector<bool> finished(items.size(), false);  // played or written whole
    std::vector<bool> failedItem(items.size(), false);
    auto finish = [&](Child& child, int status) {
        if (child.errFd >= 0) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(child.errFd, buffer, sizeof buffer)) > 0;) child.pending.append(buffer, size_t(n));
            passOnLines(child, progress, true);
            ::close(child.errFd);
        }
        ++done;
        if (WIFEXITED(status) && WEXITSTATUS(status) == kExitQuitRun) {
            stopped = quit = true;  // q: no further tape
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            // An interrupted play is missing, not failed.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) > 128) && !WIFSIGNALED(status)) failedItem[child.item] = true;
        } else {
            finished[child.item] = true;
        }
    };

    while (true) {
        if (interrupted()) stopped = true;
        if (!parallel && next > 0 && readerGone()) stopped = true;
        while (!stopped && next < items.size() && running.size() < size_t(jobs)) {
            Child child;
            if (!startChild(argv, next, parallel, child)) {
                progress.clear();
                fail(items[next].tape + ": cannot start a process for it: " + std::strerror(errno));
                ++done, ++failed;
                failedItem[next] = true;
            } else {
                child.item = next;
                running.push_back(child);
            }
            ++next;
        }
        if (running.empty()) break;
        progress.draw(done, running.size(), failed);

        std::vector<pollfd> watched;
        for (const Child& child : running)
            if (child.errFd >= 0) watched.push_back({child.errFd, POLLIN, 0});
        if (watched.empty())
            poll(nullptr, 0, kPollMs);
        else
            poll(watched.data(), watched.size(), kPollMs);
        for (Child& child : running) {
            if (child.errFd < 0) continue;
            pollfd ready{child.errFd, POLLIN, 0};
            if (poll(&ready, 1, 0) != 1) continue;
            char buffer[4096];
            const ssize_t n = ::read(child.errFd, buffer, sizeof buffer);
            if (n > 0) child.pending.append(buffer, size_t(n));
            passOnLines(child, progress, false);
        }
        if (interrupted() && !forwarded) {
            // Ctrl-C reaches the children from the terminal too; a signal sent to this process
            // alone is passed on, so that each child cleans up after itself.
            stopped = forwarded = true;
            for (const Child& child : running) kill(child.pid, interruptSignal());
        }
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (waitpid(it->pid, &status, WNOHANG) == it->pid) {
                finish(*it, status);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    progress.clear();
    // What the run did, and where: the tapes written or played, those that failed, and those
    // left undone by an interrupt or q.
    const std::string out = items.empty() ? "" : items.front().out;
    const std::string where = parallel   ? " into " + out.substr(0, out.find_last_of('/') + 1)
                              : out == "-" ? " to standard output"
                                           : "";
    const char* made = out.empty() ? "played" : "written";
    std::vector<size_t> missing, failures;
    for (size_t i = 0; i < items.size(); ++i) {
        if (failedItem[i]) failures.push_back(i);
        else if (!finished[i]) missing.push_back(i);
    }
    const size_t whole = size_t(std::count(finished.begin(), finished.end(), true));
    std::string summary = (whole == items.size() ? tapesCounted(whole)
                                                 : std::to_string(whole) + " of " + tapesCounted(items.size())) +
                          " " + made + where;
    if (!failures.empty()) summary += ", " + std::to_string(failures.size()) + " failed: " + someTapes(items, failures);
    if (interrupted()) {
        if (!missing.empty())
            fail("interrupted: " + summary + "; not " + made + ": " + someTapes(items, missing));
        return interruptedExit();
    }
    if (quit) {
        // The tape q was pressed in said where it stopped; the others were not played at all.
        missing.erase(std::remove_if(missing.begin(), missing.end(), [&](size_t i) { return i < next; }), missing.end());
        if (!missing.empty() && !quiet)
            fail("quit: " + summary + "; not played: " + someTapes(items, missing));
        return 0;
    }
    if (stopped) return 0;  // the reader of standard output stopped reading
    if (!missing.empty()) summary += "; not " + std::string(made) + ": " + someTapes(items, missing);  // ended by a signal
    if (!quiet || failed > 0) fail(summary);
    return failed > 0 ? 1 : 0;
}
