// What makes one edition of the module differ from the other, supplied at link time by exactly
// one of edition_design.cpp and edition_archive.cpp (with the archive edition's files): the
// rules its tape signal plays by (and so the versions it opens), the description the player
// shows, and its answers to the player's questions about files, lengths and seeking, its
// configuration and information boxes (module_record.h, playback.h).
#pragma once

#include "signal/tape_edition.h"

extern const Edition kModuleEdition;
extern char moduleDescription[];
// Extension and file-type text pairs, each ended by a zero byte; the list by one more.
extern char fileExtensions[];
extern const int kSeekable;  // the record's is_seekable

// Called by Play on the player's thread before the tape is opened: the file to open for path
// (path itself, or a copy the edition made of it). Null when the tape cannot be played.
const char* preparePlay(const char* path);
// Called once a play has released its tape: gives back what preparePlay made for it.
void endPlay();
