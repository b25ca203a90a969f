// Text for people and scripts, shared by everything that shows a tape: clock times, safe tape
// text, JSON strings, chunk ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// text as a JSON string, quotes included. Bytes that are not UTF-8 (a file name, say) are
// taken as Latin-1, so that the output is always valid JSON.
std::string jsonString(const std::string& text);

// Bytes from a tape as text to show: UTF-8 stays, any other byte is taken as Latin-1 (what
// Acorn machines print for the top half), and control characters become spaces, so that a
// tape can neither garble the output nor send a terminal control sequences.
std::string tapeText(const uint8_t* bytes, size_t size);

// Text safe to show (UTF-8, as tapeText gives) cut to at most most code points: a longer text
// ends in "..." within that count, cut between whole code points.
std::string cutText(const std::string& text, size_t most);

// The length of the UTF-8 sequence at s (at most left bytes, at least 1), with its code point; 0
// when the bytes there are no well-formed sequence (stray continuation, overlong, surrogate, too
// high).
size_t utf8Sequence(const unsigned char* s, size_t left, uint32_t& codePoint);

// Columns a piece of UTF-8 text (bytes from to to) takes: one for each character, a byte that
// starts one.
size_t textColumns(const std::string& text, size_t from = 0, size_t to = std::string::npos);

// A file name from a tape as every face shows it: a byte the machine would not print is '?'
// (so that a name can neither garble a line nor send a terminal control sequences); and as a
// JSON string that keeps every byte (those as \u escapes of the byte's value).
std::string shownName(const std::string& name);
std::string nameJson(const std::string& name);
// Whether a name is one a user could have typed: every byte one that shownName keeps.
bool typedName(const std::string& name);

// A tape position as m:ss with decimals digits of the second (0 to 3; m:ss.mmm by default), or
// h:mm:ss... from an hour on, rounded to the nearest.
std::string clockText(uint64_t samples, unsigned decimals = 3);
// The same for a point to start at, cut down instead of rounded: --start with this text starts
// at samples or before it, by less than one unit of the last digit.
std::string startText(uint64_t samples, unsigned decimals = 3);
// The playing time of a count of samples at the module's rate.
double seconds(uint64_t samples);
std::string hexId(uint16_t id);  // "0x0100"
