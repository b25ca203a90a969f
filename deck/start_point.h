// Where a play starts: a time (--start), a file of the catalogue (--file) and a block of it
// (--block), turned into a sample of the tape.
//
// Usage:
//   uint64_t sample = 0;
//   if (!resolveStart({"1:30", "", ""}, catalogue, sample, error)) fail(error);
#pragma once

#include <cstdint>
#include <string>

// Parses --start's TIME: seconds ("75", "75.5"), m:ss or h:mm:ss (seconds may have a fraction).
// False when it is not a time.
bool parseStartTime(const std::string& text, uint64_t& sample);

struct Catalogue;

struct StartRequest {
    std::string time;  // --start: a time (see parseStartTime); empty for none
    std::string file;  // --file: a name or a catalogue number; empty for none
    std::string block;  // --block: a block number within the file, hex as the machine shows it
};

// The tape sample a play starts at for request. False, with error saying why, when the time,
// file or block is not on the tape, or the name is several files' (see matchFile).
bool resolveStart(const StartRequest& request, const Catalogue& catalogue, uint64_t& sample, std::string& error);

// What --only plays of the file named (or numbered) only: from the carrier tone before its first
// block (start) to the end of its last block (end), as the catalogue's "plays" column times it;
// from.block or from.time (a time within the file) moves the start. False, with error saying
// why, when there is no such file, or several of that name, or no such block or time in it.
bool resolveOnly(const std::string& only, const StartRequest& from, const Catalogue& catalogue, uint64_t& start,
                 uint64_t& end, std::string& error);

// How to go on with a play that stopped at sample: from the start of the block being played
// there (its carrier tone), or of the next one when it stopped between blocks; after the last
// block, from sample. As --file and --block when they lead there (by the file's name when it
// can be typed, else its number), else as a --start time that starts there or a little
// earlier but not in the block before; nothing when the play's own start is such a point. With
// only (the play's --only), the request holds no file: it goes with --only as it was given.
StartRequest resumeRequest(const Catalogue& catalogue, uint64_t sample, const std::string& only = "");
