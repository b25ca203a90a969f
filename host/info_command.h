// `cassabel info`: the tape's version, compression, chunk table and total playing time, as a
// table for people or as JSON for scripts.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "deck/tape_report.h"

// more prints what follows the chunk table (the table) or more fields of the tape's object
// (JSON, each starting with ",\n  ").
using MorePrinter = std::function<void(std::FILE*)>;
void printTapeTable(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more = {});
void printTapeJson(std::FILE* out, const std::string& path, const TapeReport& report, const MorePrinter& more = {});
