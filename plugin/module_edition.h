// What makes one edition of the module differ from the other, supplied at link time by exactly
// one of edition_design.cpp and edition_archive.cpp: the rules its tape signal plays by (and so
// the versions it opens) and the description the player shows.
#pragma once

#include "signal/tape_edition.h"

extern const Edition kModuleEdition;
extern char moduleDescription[];
