// Help texts and usage errors.
#include "host/usage.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "deck/text.h"

namespace {

// The exit codes listed here are fixed by the functions below: showHelp and usageError return 2
// for a usage error, and finishStandardOutput turns a failed output into 1. Change the text and
// those return values together.
const char* const kProgramFooter = R"(Examples:
  cassabel play game.uef -o game.wav      write the tape's sound into a file
  cassabel play game.uef                  play it on the sound card
  cassabel info game.uef                  its files, how long it plays
  cassabel help play                      all the ways to play

Exit codes: 0 done, 1 a tape could not be played or an output failed, 2 usage
error, 128 + the signal's number after an interrupt (130 for Ctrl-C).)";

// In a raw string the first parenthesis directly followed by a double quote ends the text. That is
// why this one closes with two parentheses: the first belongs to the help, the second to the
// literal.
const char* const kPlayFooter = R"(Examples:
  cassabel play game.uef -o game.wav
  cassabel play game.uef --gain -6 --invert        live, quieter, other polarity
  cassabel play game.uef -o game.csw               pulses for emulators
  cassabel play *.uef -o wavs/ -j 4                one WAV per tape, 4 at a time
  cassabel play games.zip --member GAME.UEF -o game.flac
  cassabel play game.uef --only KINGDOM -o kingdom.wav   one file of the tape
  zcat game.uef.gz | cassabel play - -o game.wav
  cassabel play game.uef -o - | aplay -f S16_LE -r 44100 -c 1

Exit codes:
  0    every tape was played; also when the reader of -o - stopped reading
       (as `| head` does)
  1    a tape could not be played, or an output failed
  2    usage error
  130  interrupted by Ctrl-C (128 + the signal's number for other signals))";

const char* const kInfoFooter = R"(Examples:
  cassabel info game.uef                  its files, playing time, warnings
  cassabel info --chunks game.uef | less  every chunk too, rows whole
  cassabel info *.uef                     one section per tape
  cassabel info --json game.uef | jq .total_seconds
  cassabel info --json-lines *.uef > tapes.jsonl   one JSON object per line
  cassabel info games.zip                 every tape in the archive
  cassabel info games.zip --member GAME.UEF

Exit codes: 0 every tape described, 1 one was not a tape (or not readable; the
others are still described), 2 usage error.)";

// The innermost subcommand the command line reached, for the --help to point at.
const CLI::App* reached(const CLI::App& app) {
    // Without an argument, get_subcommands gives just the subcommands the parser actually entered,
    // so each round goes one level down and the walk ends at an app under which none was entered.
    // With no command given, that is the program itself.
    const CLI::App* at = &app;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App* sub : at->get_subcommands()) {
            at = sub;
            deeper = true;
            break;
        }
    }
    return at;
}

std::string commandPath(const CLI::App* app) {
    std::string path;
    // Walks from the innermost command up to the root and puts each parent's name in front, so
    // play under cassabel grows from "play" to "cassabel play".
    for (const CLI::App* at = app; at != nullptr; at = at->get_parent()) path = at->get_name() + (path.empty() ? "" : " ") + path;
    return path;
}

}  // namespace

// A subcommand copies its parent's formatter when it is created, so one added before this call
// would keep the parser's default layout.
void prepareUsage(CLI::App& app) {
    app.formatter(wrappingFormatter());
    app.footer(kProgramFooter);
}

// Call this after play and info have been added, since only subcommands that exist by now get
// their footer. The parser writes the word after help into topic while it parses, so the string
// must outlive the parse; it stays as it was when no word is given.
CLI::App* addHelpCommand(CLI::App& app, std::string& topic) {
    // The empty filter asks for every subcommand defined, whereas a call without arguments would
    // give only those parsed, of which there are none yet.
    for (CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == "play") sub->footer(kPlayFooter);
        if (sub->get_name() == "info") sub->footer(kInfoFooter);
    }
    CLI::App* help = app.add_subcommand("help", "Show the help of cassabel or of one of its commands");
    help->add_option("COMMAND", topic, "the command to explain");
    return help;
}

int showHelp(CLI::App& app, const std::string& topic) {
    if (topic.empty()) {
        // app.help() would give the help of the command chosen, which is help itself.
        std::fputs(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(),
                   standardOutput());
        return finishStandardOutput(0);
    }
    for (CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == topic && topic != "help") {
            // The program's name is passed in so that the usage line reads "cassabel play" rather
            // than just "play".
            std::fputs(sub->help(app.get_name()).c_str(), standardOutput());
            return finishStandardOutput(0);
        }
    }
    std::fprintf(stderr, "cassabel: no command called %s (see cassabel --help)\n", topic.c_str());
    return 2;
}

namespace {

// Letters to change, add, leave out or swap (with a neighbour) to turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i letters of a into the first j letters of b. Row 0
    // and column 0 stand for an empty prefix, which costs one edit per letter of the other side,
    // hence the extra row and column.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two neighbouring letters in swapped order count as one edit on top of the prefixes
            // before them. From "paly" to "play" the distance is therefore 1, where replacing both
            // letters would make it 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The names a command line may give at where: its options, long and short.
std::vector<std::string> optionNames(const CLI::App* where) {
    std::vector<std::string> names;
    // The parser stores names without their dashes; they are put back here so that a hint can be
    // typed as it is printed.
    for (const CLI::Option* option : where->get_options()) {
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

std::vector<std::string> commandNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

// Joins words for a sentence: one gives "a", two give "a or b", three give "a, b or c", and an
// empty list gives an empty string, which callers take as no hint.
std::string listed(const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return text;
}

std::string unknownOption(const std::string& arg, const CLI::App* where) {
    // Drops an attached value, so "--gian=-6" is looked up and reported as "--gian". Without an
    // equals sign find gives npos and the whole argument is kept.
    const std::string name = arg.substr(0, arg.find('='));
    const std::string near = nearestNames(name, optionNames(where));
    return "unknown option " + name + (near.empty() ? "" : "; did you mean " + near + "?");
}

// What a number option's text is, if it is one: the whole text read, finite.
bool readNumber(const std::string& text, double& value) {
    // strtod would skip leading white space, so it is refused here first.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // Everything up to the terminating zero must have been read, which refuses "6dB". The finite
    // check refuses "inf", "nan" and an overflow such as "1e999", which strtod turns into
    // infinity. value may have been written even when the result is false.
    return end != nullptr && *end == '\0' && std::isfinite(value);
}

}  // namespace

std::string nearestNames(const std::string& word, const std::vector<std::string>& candidates) {
    // The letters that tell names apart, without the dashes all options share.
    const auto core = [](const std::string& name) { return name.substr(std::min(name.find_first_not_of('-'), name.size())); };
    const std::string typed = core(word);
    if (typed.empty()) return "";
    const size_t allowed = typed.size() >= 5 ? 2 : typed.size() >= 3 ? 1 : 0;
    size_t best = allowed + 1;
    std::vector<std::string> nearest;
    for (const std::string& candidate : candidates) {
        if (core(candidate).size() < 2 && candidate != word) continue;  // short options are no hint
        const size_t distance = editDistance(typed, core(candidate));
        // A strictly nearer candidate throws out those collected so far; equally near ones are
        // kept together, and the search below stops a name from being listed twice.
        if (distance < best) best = distance, nearest.clear();
        if (distance == best && std::find(nearest.begin(), nearest.end(), candidate) == nearest.end())
            nearest.push_back(candidate);
    }
    // An abbreviation can be too many edits away to count as a misspelling: "chu" lacks three
    // letters of "chunks". The start of a name is accepted instead, but only when exactly one
    // candidate begins that way, as several would make the hint a guess.
    if (nearest.empty() && typed.size() >= 3) {
        for (const std::string& candidate : candidates)
            if (core(candidate).rfind(typed, 0) == 0) nearest.push_back(candidate);
        if (nearest.size() != 1) nearest.clear();
    }
    return listed(nearest);
}

// An empty result tells the parser that the value is accepted; any other text becomes the message
// of a ValidationError, which usageError then unwraps. The lambda copies its settings because the
// validator is used long after this call has returned.
CLI::Validator numberIn(const std::string& name, const std::string& what, double low, double high, bool whole) {
    return CLI::Validator(
        [=](std::string& text) {
            double value = 0;
            // A whole number is written in digits, as the parser reads it into an integer.
            const bool digits = text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos;
            const bool fits = readNumber(text, value) && value >= low && value <= high && (!whole || digits);
            return fits ? std::string() : name + " takes " + what + ", not " + (text.empty() ? "nothing" : text);
        },
        "");
}

CLI::Validator oneOf(const std::string& name, const std::vector<std::pair<std::string, std::string>>& words) {
    std::vector<std::string> names;
    for (const auto& word : words) names.push_back(word.first);
    const std::string choices = listed(names);
    return CLI::Validator(
        [=](std::string& text) {
            for (const auto& word : words)
                if (text == word.first) {
                    // The parser converts the option from this same string after the check, so it
                    // sees the replacement and not the word typed. Words match exactly, case
                    // included, and the first match wins.
                    text = word.second;
                    return std::string();
                }
            return name + " takes " + choices + ", not " + (text.empty() ? "nothing" : text);
        },
        "");
}

// Works in stages: successful exits are printed, then the parser's message is reworded by error
// class, and finally the arguments are scanned for faults that the parser words less helpfully.
// Later stages may replace both message and where, so their order decides which fault is named.
int usageError(CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
    if (error.get_exit_code() == 0) {  // --help, --version
        std::ostringstream text;
        // The parser's output is caught in a string so that it goes through standardOutput, and a
        // failed write is noticed like that of other help.
        app.exit(error, text);
        std::fputs(text.str().c_str(), standardOutput());
        return finishStandardOutput(0);
    }
    const CLI::App* where = reached(app);
    std::string message = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        // "The following argument(s) was/were not expected: A B": named by what they look like.
        const size_t colon = message.find(": ");
        std::istringstream extras(colon == std::string::npos ? "" : message.substr(colon + 2));
        std::string first;
        // Only the first leftover argument is reported, which keeps the message to one fault.
        if (extras >> first) message = first[0] == '-' ? unknownOption(first, where) : "unexpected argument " + first;
    } else if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
        // "--jobs: -j takes ...": the program's own message, after the name the parser puts first.
        const size_t colon = message.find(": ");
        // The prefix goes only when the rest starts with a dash, as messages from numberIn and
        // oneOf do when their name is an option. Other messages keep it, as it may be their only
        // mention of the option.
        if (colon != std::string::npos && message.compare(colon + 2, 1, "-") == 0) message.erase(0, colon + 2);
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        // "--gain: 1 required FLOAT missing"
        const size_t colon = message.find(": ");
        if (colon != std::string::npos && message.find("missing", colon) != std::string::npos)
            message = message.substr(0, colon) + " needs a value";
    }
    // An option before any command is the program's: named as unknown, rather than as a
    // missing command, with the program's --help.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-' || arg == "--") break;
        if (arg != "-h" && arg != "--help" && arg != "--version") {
            message = unknownOption(arg, &app);
            where = &app;
            break;
        }
    }
    // This relies on the parser's wording still being in message; if the scan above has found an
    // unknown option, that text is gone and the option is what gets reported.
    if (where == &app && message.find("subcommand is required") != std::string::npos) {
        message = "a command is required: play, info or help";
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // The first argument without a dash is taken as the attempted command, so "cassabel
            // paly game.uef" is answered with "unknown command paly; did you mean play?".
            if (arg.empty() || arg[0] == '-') continue;
            const std::string near = nearestNames(arg, commandNames(app));
            message = "unknown command " + arg + (near.empty() ? ": the commands are play, info and help"
                                                               : "; did you mean " + near + "?");
            break;
        }
    }
    std::fprintf(stderr, "cassabel: %s (see %s --help)\n", message.c_str(), commandPath(where).c_str());
    return 2;
}

namespace {

// Shared by writeStandardOutput, which sets it once, and finishStandardOutput, which reads it at
// the end. By then errno itself may have been overwritten by other calls.
int outputError = 0;  // the errno of the first failed write to standard output

ssize_t writeStandardOutput(void*, const char* data, size_t size) {
    if (outputError != 0) return -1;
    for (size_t done = 0; done < size;) {
        // write may take only part of the data, for instance 1000 of 4096 bytes into a pipe; the
        // loop then goes on with the remaining 3096. A call interrupted by a signal before writing
        // anything is simply repeated.
        const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in; a zero here would read as no
            // error at all.
            outputError = n < 0 ? errno : EIO;
            return -1;
        }
        done += size_t(n);
    }
    return ssize_t(size);
}

}  // namespace

std::FILE* standardOutput() {
    // Made on the first call and shared from then on, so all output goes through one buffer in
    // order. If the custom stream cannot be created, plain stdout takes its place, and
    // finishStandardOutput tells the two apart by comparing pointers.
    static std::FILE* const stream = [] {
        cookie_io_functions_t functions{};
        functions.write = writeStandardOutput;
        std::FILE* file = fopencookie(nullptr, "w", functions);
        return file != nullptr ? file : stdout;
    }();
    return stream;
}

int finishStandardOutput(int code) {
    std::FILE* out = standardOutput();
    // Cleared so that, with the plain stdout fallback, the value read below can come only from
    // this flush and not from some earlier, unrelated call.
    errno = 0;
    // The flush alone is not enough: a write that failed earlier may have left nothing to flush,
    // but the stream's error flag still shows it.
    const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
    const int error = out == stdout ? errno : outputError;
    if (flushed || error == EPIPE) return code;
    // With the fallback stream, the error flag can be set while errno is 0 because the failure
    // came before this call; EIO then gives strerror something to say.
    std::fprintf(stderr, "cassabel: cannot write to standard output: %s\n", std::strerror(error != 0 ? error : EIO));
    return 1;
}

std::string foldText(const std::string& text, unsigned width, unsigned indent) {
    // Widths up to twice the indent are not folded either, as continuations would have little
    // room: with an indent of 2, a width of 4 leaves the text alone and 5 folds it.
    if (width == 0 || width <= indent * 2) return text;
    std::string out;
    std::istringstream lines(text);
    bool firstLine = true;
    for (std::string given; std::getline(lines, given);) {
        if (!firstLine) out += '\n';
        firstLine = false;
        // A line that fits is copied untouched, inner spacing included. Only longer lines are
        // split into words, which drops their leading spaces and turns each run of spaces into
        // one.
        if (textColumns(given) <= width) {
            out += given;
            continue;
        }
        std::string line;
        size_t used = 0;     // columns of line
        bool fresh = true;   // no word on line yet
        std::istringstream words(given);
        for (std::string word; words >> word;) {
            const size_t length = textColumns(word);
            // The 1 is the space before the word. With width 10 and indent 2, "abcd efgh ijkl"
            // fills 9 columns with two words; the third would need 14, so it moves to a new line
            // as "  ijkl". The test of fresh lets an overlong word stand on its own line without
            // an empty one before it.
            if (!fresh && used + 1 + length > width) {
                out += line + '\n';
                line.assign(indent, ' ');
                used = indent;
                fresh = true;
            }
            if (!fresh) line += ' ', ++used;
            line += word;
            used += length;
            fresh = false;
        }
        out += line;
    }
    // getline swallows a final newline without reporting another line, so it is put back here.
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

std::string foldedForError(const std::string& text) {
    // Stays 0 when standard error is a file or a pipe, which makes foldText leave each message
    // unfolded there.
    unsigned width = 0;
    if (isatty(STDERR_FILENO)) {
        struct winsize size {};
        // Some terminals report no size or zero columns; the help's own width is used for them.
        width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : kHelpColumns;
    }
    return foldText(text, width);
}

void fail(const std::string& message) { std::fprintf(stderr, "%s\n", foldedForError("cassabel: " + message).c_str()); }

void addOptionWords(std::vector<std::string>& words, const std::string& name, const std::string& value) {
    if (!value.empty() && value[0] == '-') {
        words.push_back(name + "=" + value);
        return;
    }
    words.push_back(name);
    words.push_back(value);
}

namespace {

// The length of the well-formed UTF-8 character at text[at] that is no control character
// (C0, DEL, C1); 0 for anything else, which a terminal could take for a control.
size_t printableCharacter(const std::string& text, size_t at) {
    uint32_t point = 0;
    const size_t length =
        utf8Sequence(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, point);
    // The C1 range needs its own test because such characters can be well-formed UTF-8: U+0085 is
    // the two bytes C2 85.
    return length == 0 || point < 0x20 || (point >= 0x7F && point < 0xA0) ? 0 : length;
}

}  // namespace

std::string shellWord(const std::string& word) {
    if (word.empty()) return "''";
    // (A leading = is zsh's command expansion.)
    if (word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:=@%+,-") ==
            std::string::npos &&
        word[0] != '=')
        return word;
    bool control = false;
    for (size_t at = 0, length; at < word.size() && !control; at += length) {
        // A length of 0 leaves at where it is, but it also sets control, which ends the loop.
        length = printableCharacter(word, at);
        control = length == 0;
    }
    if (!control) {
        std::string quoted = "'";
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    }
    std::string quoted = "$'";
    for (size_t at = 0; at < word.size();) {
        const size_t length = printableCharacter(word, at);
        if (length == 0) {
            char escaped[8];
            // The cast to uint8_t comes first because char may be signed: byte FF would otherwise
            // widen to ffffffff and no longer fit the two digits. One byte is escaped at a time,
            // so a tab between a and b gives $'a\x09b'.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", unsigned(uint8_t(word[at])));
            quoted += escaped;
            ++at;
            continue;
        }
        // Within $'...' a backslash starts an escape and a quote ends the string, so both need a
        // backslash of their own. Other printable characters are copied whole, with all their
        // bytes.
        if (word[at] == '\'' || word[at] == '\\') quoted += '\\';
        quoted.append(word, at, length);
        at += length;
    }
    return quoted + "'";
}

std::string commandLine(const std::vector<std::string>& words) {
    std::string line;
    // An empty line means that no word has been added yet. This holds for empty words too, since
    // shellWord gives '' for them and never an empty string.
    for (const std::string& word : words) line += (line.empty() ? "" : " ") + shellWord(word);
    return line;
}
