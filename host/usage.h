// cassabel's manners on the command line: help that wraps at 80 columns and ends with examples
// and exit codes, `cassabel help [COMMAND]`, and usage errors that name the unknown option and
// point at the right --help.
//
// Usage:
//   CLI::App app{...};
//   prepareUsage(app);             // before the subcommands are added
//   ... add_subcommand ...
//   CLI::App* help = addHelpCommand(app, topic);
//   try { app.parse(argc, argv); } catch (const CLI::ParseError& e) { return usageError(app, e, argc, argv); }
//   if (help->parsed()) return showHelp(app, topic);
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/help_text.h"

// Sets the wrapping formatter and the footer of the program's own help.
void prepareUsage(CLI::App& app);

// Adds the help subcommand and the footers of the subcommands there are.
CLI::App* addHelpCommand(CLI::App& app, std::string& topic);

// Prints the help for topic (a subcommand's name; empty: the program's). Returns the exit code.
int showHelp(CLI::App& app, const std::string& topic);

// Reports a parse error: --help and --version print and return 0; everything else is one line
// on standard error in the program's words, naming the fault and the --help to read, returning
// 2. An unknown command or option gets the nearest ones there are as "did you mean" hints.
int usageError(CLI::App& app, const CLI::ParseError& error, int argc, char** argv);

// Checks of option values that refuse in the program's words, "NAME takes WHAT, not VALUE":
// a number from low to high (a whole number when whole), or one of the words, each turned
// into the value it stands for (such as the number of an enum).
CLI::Validator numberIn(const std::string& name, const std::string& what, double low, double high, bool whole);
CLI::Validator oneOf(const std::string& name, const std::vector<std::pair<std::string, std::string>>& words);

// The candidates nearest to word (a misspelling: a letter left out, added, changed or two
// swapped; or the start of one name only), as "a or b"; "" when none is near.
std::string nearestNames(const std::string& word, const std::vector<std::string>& candidates);

// Standard output for what the commands print: a stream that keeps the error of its first
// failed write, which later calls cannot change, and writes nothing more after it.
std::FILE* standardOutput();

// Flushes standardOutput(); a reader that stopped reading (EPIPE) is no failure. Returns code,
// or 1 when the output failed otherwise, after saying why.
int finishStandardOutput(int code);

// text folded at spaces into lines of at most width columns (a column per UTF-8 character),
// each continuation indented by indent spaces; a word longer than a line stays whole. width 0
// leaves the text as it is.
std::string foldText(const std::string& text, unsigned width, unsigned indent = 2);

// A message for standard error: folded to the terminal's width when standard error is one.
std::string foldedForError(const std::string& text);
// Says "cassabel: MESSAGE" on standard error, folded as foldedForError folds.
void fail(const std::string& message);

// Appends an option and its value to the words of a command line: "--gain=-6" for a value that
// starts with a dash (it would be taken for an option), else "--file" "ALPHA".
void addOptionWords(std::vector<std::string>& words, const std::string& name, const std::string& value);

// word as a shell reads it back: as it is when nothing in it is special, else in single quotes;
// with bytes a terminal could take for controls (C0, DEL, C1, bytes that are no UTF-8), in
// $'...' with those as \xHH escapes (bash, zsh and ksh read it), so that none reaches the
// terminal. A word that starts with a dash is still taken for an option: give a path as ./-NAME.
std::string shellWord(const std::string& word);
// The words of a command line, each as shellWord gives it, between spaces.
std::string commandLine(const std::vector<std::string>& words);
