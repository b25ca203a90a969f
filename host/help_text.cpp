// Help text broken into lines of 80 columns at most.
#include "host/help_text.h"

#include <sstream>

namespace {

constexpr size_t kNameColumn = 30;

// The column a help line's description starts at: after the name and the gap of two or more
// spaces that follows it; else the line's own indentation.
size_t descriptionColumn(const std::string& line) {
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) return 0;
    const size_t gap = line.find("  ", indent);
    if (gap != std::string::npos) {
        const size_t text = line.find_first_not_of(' ', gap);
        if (text != std::string::npos && text <= kNameColumn + 10) return text;
    }
    return indent;
}

// The line broken at spaces into lines of kHelpColumns at most, each continuation starting at
// the description column.
std::string wrapLine(const std::string& line) {
    if (line.size() <= size_t(kHelpColumns)) return line + "\n";
    const size_t column = descriptionColumn(line);
    std::string out, current = line.substr(0, column);
    bool empty = true;  // no word on the current line yet
    std::istringstream words(line.substr(column));
    for (std::string word; words >> word;) {
        if (!empty && current.size() + 1 + word.size() > size_t(kHelpColumns)) {
            out += current + "\n";
            current.assign(column, ' ');
            empty = true;
        }
        if (!empty) current += ' ';
        current += word;
        empty = false;
    }
    return out + current + "\n";
}

class WrappingFormatter : public CLI::Formatter {
public:
    WrappingFormatter() { column_width(kNameColumn); }
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        return wrapHelp(CLI::Formatter::make_help(app, name, mode));
    }
};

}  // namespace

std::string wrapHelp(const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out += wrapLine(line);
    return out;
}

std::shared_ptr<CLI::Formatter> wrappingFormatter() { return std::make_shared<WrappingFormatter>(); }
