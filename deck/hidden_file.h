// Temporary files that nobody else sees: for the copies of tapes the player reads (standard
// input, zip members, the loading aids' rewritten tape). Nothing is left behind however the run
// ends.
#pragma once

#include <string>

// A new file in the temporary folder that has no name (O_TMPFILE, or a named file unlinked at
// once), open for reading and writing; -1 on failure, with errno set. Reached by path as
// fdPath(fd) while it is open.
int makeHiddenFile();
std::string fdPath(int fd);  // "/proc/self/fd/N"
