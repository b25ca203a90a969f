// Where cassabel finds its plug-in modules: beside the executable (a build tree), then in
// ../lib/cassabel/ relative to it (an installed prefix, wherever it was moved to).
//
// Usage:
//   std::string searched;
//   const std::string path = findModule("in_cassabel.so", searched);
//   if (path.empty()) fail("no in_cassabel.so (looked in " + searched + ")");
#pragma once

#include <string>

// The first existing file named fileName in those places; empty when there is none. searched
// lists the places looked in, comma-separated, for the message.
std::string findModule(const std::string& fileName, std::string& searched);

// The folder the running executable lies in, with a trailing slash ("" when unknown).
std::string executableFolder();

// The message for a module that is nowhere to be found: the places searched, and the fixes.
std::string missingModuleMessage(const std::string& fileName, const std::string& searched);
