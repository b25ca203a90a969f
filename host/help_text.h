// Help text that fits 80 columns, for both programs (cassabel and cassabel-mktape): a CLI11
// formatter whose long lines are broken at spaces, each continuation under its description.
//
// Usage:
//   app.formatter(wrappingFormatter());
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

constexpr int kHelpColumns = 80;

// Wraps text at kHelpColumns, continuing each long line under its description column. A word
// longer than the line is left whole on a line of its own.
std::string wrapHelp(const std::string& text);

// CLI11's formatter with its help wrapped by wrapHelp.
std::shared_ptr<CLI::Formatter> wrappingFormatter();
