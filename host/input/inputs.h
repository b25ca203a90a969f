// Tapes from wherever the user has them: a file, standard input ("-") or a .zip archive that
// holds the tape. The module only ever sees a file: standard input and zip members are copied
// into a temporary file that is unlinked at once, and reached as /proc/self/fd/N while it is
// open, so nothing is left behind however the run ends (Ctrl-C, a kill, a crash).
//
// Usage:
//   TapeInput tape;
//   std::string error;
//   if (!openTapeInput("games.zip", member, tape, error)) fail(error);
//   plugin.play(tape.path(), ...);   // messages name tape.displayName()
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TapeInput {
public:
    TapeInput() = default;
    ~TapeInput();
    TapeInput(const TapeInput&) = delete;
    TapeInput& operator=(const TapeInput&) = delete;

    const std::string& path() const { return path_; }          // for the module and the checks
    const std::string& displayName() const { return display_; }  // for messages: "a.zip:GAME.UEF"
    const std::string& stem() const { return stem_; }            // a name for outputs and titles

private:
    friend bool openTapeInput(const std::string&, const std::string&, TapeInput&, std::string&,
                              const std::atomic<int32_t>*);
    friend bool openSource(const std::string&, TapeInput&, std::string&, const std::atomic<int32_t>*);
    // Becomes the member unpacked into fd of the zip archive named zipName.
    void takeUnpacked(int fd, const std::string& zipName, const std::string& member);
    friend bool eachTapeInput(const std::string&, const std::vector<std::string>&,
                              const std::function<bool(const TapeInput*, const std::string&)>&, std::string&,
                              const std::atomic<int32_t>*);
    std::string path_, display_, stem_;
    int fd_ = -1;  // the temporary copy, when there is one
};

// Makes argument ("-", a tape file or a zip archive) ready to play; member picks the tape in a
// zip that holds several. False with error set (a whole message, naming the input) when the
// input cannot be read, the zip is damaged, or it holds no tape or several and no member is
// named. The copy of a stream or a zip member gives up once stop (when given) is raised: false,
// and what error says is then of no interest.
bool openTapeInput(const std::string& argument, const std::string& member, TapeInput& tape, std::string& error,
                   const std::atomic<int32_t>* stop = nullptr);

// Hands each tape that argument ("-", a tape file or a zip archive) holds to each, in turn and
// ready to read: the tape itself, or the tapes of a zip archive (the members named, matched as
// --member matches them; with none named every tape, .uef, .uef.gz or .csw, in archive order, else
// its only file). A member that cannot be unpacked comes as null with its error; each returns
// false to stop. False with error set when argument cannot be read, is a damaged zip archive,
// holds no tape to choose, or a named member is not there (nothing handed over then). stop, as
// for openTapeInput, gives up the copies (a member's comes as null).
using TapeVisitor = std::function<bool(const TapeInput* tape, const std::string& error)>;
bool eachTapeInput(const std::string& argument, const std::vector<std::string>& members, const TapeVisitor& each,
                   std::string& error, const std::atomic<int32_t>* stop = nullptr);

// The members of the zip archive at path that a run into a folder converts: those wanted names
// (matched as --member matches them), or with none wanted every tape (.uef, .uef.gz, .csw) it holds,
// in archive order. False with error set when the archive cannot be read or a wanted name
// matches no member, or several.
bool zipMembers(const std::string& path, const std::vector<std::string>& wanted, std::vector<std::string>& members,
                std::string& error);

// Whether the file starts like a zip archive.
bool looksLikeZip(const std::string& path);

// The name of a tape without its folder and its extensions (.uef, .gz, .zip, ...): "A" for
// "tapes/A.uef.gz".
std::string tapeStem(const std::string& path);
