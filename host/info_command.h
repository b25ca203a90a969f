// `cassabel info`: the tape's version, compression, chunk table and total playing time, as a
// table for people or as JSON for scripts.
#pragma once

#include <cstdio>
#include <string>

#include "host/tape_report.h"

void printTapeTable(std::FILE* out, const std::string& path, const TapeReport& report);
void printTapeJson(std::FILE* out, const std::string& path, const TapeReport& report);

// m:ss.mmm, or h:mm:ss.mmm from an hour on.
std::string clockText(uint64_t samples);
