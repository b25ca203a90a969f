// Which rules a module edition plays tapes by. The edition is fixed when the module is linked
// (plugin/edition_*.cpp); the tape signal and the measuring pass take it as a value.
#pragma once

#include <cstdint>

#include "tape/uef_format.h"

enum class Edition {
    Design,   // versions 0.0-0.9 only, the design's interpreter
    Archive,  // 0.0-0.9 as Design (same samples); 0.10 and higher minors with the exact engine
};

constexpr uint8_t kHighestDesignMinor = uef::kPlayableMinor;  // the design's interpreter plays 0.0 to 0.9
constexpr uint8_t kExactEngineMinor = 10;    // the exact engine plays 0.10 and, with a warning, above
constexpr uint8_t kHighestMajor = uef::kPlayableMajor;  // a major step needs another reader: refused

// Highest minor version the edition opens (major 0 only).
constexpr uint8_t highestMinor(Edition edition) { return edition == Edition::Design ? kHighestDesignMinor : 0xFF; }
