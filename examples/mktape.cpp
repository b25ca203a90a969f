// cassabel-mktape: writes a UEF tape holding Acorn cassette files, as the BBC Micro and the
// Electron save them, so that a real machine loads the tape when it is played.
//
//   cassabel-mktape --basic examples/demo.bas examples/demo.uef    (tokenised as BBC BASIC II does)
//   cassabel-mktape --binary game.bin --name GAME --load 1900 --exec 1900 game.uef
//   cassabel-mktape --binary data.bin --minutes 60 long.uef     (repeats the file to an hour)
//   cassabel-mktape --binary game.bin --format 8E1 --baud 300 --base-frequency 1230.07 hq.uef
//   cassabel-mktape --basic loader.bas --binary game.bin --name LOADER,GAME two.uef   (two files)
//
// The blocks' layout is in acorn_cassette.h; the UEF 0.10 tapes' layout in archive_layout.h.
#include <CLI/CLI.hpp>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "acorn_cassette.h"
#include "archive_layout.h"
#include "bbc_basic.h"
#include "host/help_text.h"
#include "tape_target.h"
#include "tape/uef_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

using acorn::kBlockBytes;
using acorn::kNameChars;

// Tone lengths in bit periods (the tape is written as version 0.9, where carrier and gap
// lengths count bit periods of 1/1200 s).
constexpr unsigned kLeadPeriods = 6000;    // about 5 s before a file's first block
constexpr unsigned kBlockPeriods = 1200;   // about 1 s between blocks
constexpr unsigned kTrailPeriods = 1200;   // after a file's last block
constexpr unsigned kGapPeriods = 2400;     // silence between two files
constexpr double kPeriodsPerSecond = 1200.0;

void put16(Bytes& out, unsigned value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// The machine's pound sign: what its keyboard's £ key types, and what its character set shows.
constexpr char kMachinePound = 0x60;

// The length of the UTF-8 sequence at text[at] and the character it encodes; 0 when the bytes
// there are no whole, shortest UTF-8 sequence of more than one byte.
size_t utf8Sequence(const std::string& text, size_t at, uint32_t& character) {
    const auto byte = [&](size_t i) { return uint8_t(text[i]); };
    const uint8_t lead = byte(at);
    const size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4                                  ? 4
                                                                                          : 0;
    if (length == 0 || at + length > text.size()) return 0;
    character = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        character = character << 6 | (byte(at + i) & 0x3F);
    }
    const uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (character < shortest || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) return 0;
    return length;
}

// A line of the source as the machine's bytes. Sources are UTF-8: a "£" is the machine's £,
// any other character beyond ASCII is refused (problem says which), since the machine has no
// way to type it. A byte that is no UTF-8 is kept as it is: a listing saved from the machine
// holds its own bytes (teletext codes in strings, say).
std::string machineText(const std::string& line, std::string& problem) {
    std::string bytes;
    for (size_t i = 0; i < line.size();) {
        uint32_t character = 0;
        const size_t length = uint8_t(line[i]) < 0x80 ? 0 : utf8Sequence(line, i, character);
        if (length == 0) {
            bytes += line[i++];
            continue;
        }
        if (character != 0xA3) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", unsigned(character));
            problem = "the character " + line.substr(i, length) + " (" + code +
                      ") is not one the machine can type; only £ is taken (as the machine's £, &60)";
            return "";
        }
        bytes += kMachinePound;
        i += length;
    }
    return bytes;
}

// A BBC BASIC program in memory form: per line 0x0D, line number high and low byte, line
// length (counting these four bytes), tokenised text; the program ends with 0x0D 0xFF. The
// lines are entered as if typed in: in line-number order, a line replacing an earlier one of
// the same number, a number alone deleting its line. Throws, naming the source file and its
// line, on a line BASIC would not take.
Bytes tokeniseProgram(std::istream& source, const std::string& sourcePath) {
    std::map<unsigned, Bytes> lines;  // by line number: the tokenised text
    std::string line;
    int lineNo = 0;
    const auto fail = [&](const std::string& problem) {
        throw std::runtime_error(sourcePath + ":" + std::to_string(lineNo) + ": " + problem);
    };
    while (std::getline(source, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string problem;
        line = machineText(line, problem);
        if (!problem.empty()) fail(problem);
        size_t i = line.find_first_not_of(' ');
        if (i == std::string::npos) continue;
        size_t digitsEnd = line.find_first_not_of("0123456789", i);
        if (digitsEnd == i) fail("the line does not start with a line number");
        const std::string digits = line.substr(i, digitsEnd - i);
        if (digits.size() > 5 || std::stoul(digits) > basic::kHighestLineNumber)
            fail("line number " + digits + " is above " + std::to_string(basic::kHighestLineNumber));
        const unsigned number = unsigned(std::stoul(digits));
        if (digitsEnd == std::string::npos) {
            lines.erase(number);
            continue;
        }
        // The text after the number is kept as typed, spaces included, as BASIC keeps it.
        Bytes text = basic::tokeniseLine(line.substr(digitsEnd));
        if (text.size() > 251)
            fail("line " + digits + " is too long: " + std::to_string(text.size()) +
                 " bytes once tokenised, where BASIC takes at most 251");
        lines[number] = std::move(text);
    }
    if (source.bad()) throw std::runtime_error(sourcePath + ": cannot read it");
    Bytes program;
    for (const auto& [number, text] : lines) {
        program.push_back(0x0D);
        program.push_back(uint8_t(number >> 8));
        program.push_back(uint8_t(number));
        program.push_back(uint8_t(text.size() + 4));
        program.insert(program.end(), text.begin(), text.end());
    }
    program.push_back(0x0D);
    program.push_back(0xFF);
    return program;
}

size_t chunksWritten = 0;

// Writes a chunk; throws when the file cannot take it.
void writeChunk(UefFile& tape, uint16_t id, const Bytes& payload) {
    if (tape.writeChunk(id, uint32_t(payload.size()), payload.data())) throw std::runtime_error("cannot write the tape");
    ++chunksWritten;
}

// The number of whole chunks the tape at path holds; 0 when it cannot be read as a tape.
size_t countChunks(const std::string& path) {
    UefFile tape;
    if (tape.open(path.c_str(), "r", 255, 255)) return 0;
    size_t chunks = 1;
    while (!tape.nextChunk() && !tape.hasWrapped()) ++chunks;
    return chunks;
}
void writeTone(UefFile& tape, uint16_t id, unsigned periods) {
    Bytes payload;
    put16(payload, periods);
    writeChunk(tape, id, payload);
}

// Writes one cassette file; returns its playing time in bit periods (near enough: bit periods
// are the same at every byte boundary).
double writeCassetteFile(UefFile& tape, const std::string& name, uint32_t load, uint32_t exec, const Bytes& data) {
    double periods = 0;
    const size_t blocks = data.empty() ? 1 : (data.size() + kBlockBytes - 1) / kBlockBytes;
    for (size_t number = 0; number < blocks; ++number) {
        const unsigned lead = number == 0 ? kLeadPeriods : kBlockPeriods;
        writeTone(tape, 0x0110, lead);
        const size_t offset = number * kBlockBytes;
        const size_t length = std::min(kBlockBytes, data.size() - offset);
        const Bytes block =
            acorn::cassetteBlock(name, load, exec, unsigned(number), data.data() + offset, length, number + 1 == blocks);
        writeChunk(tape, 0x0100, block);
        periods += lead + 1 + 10.0 * double(block.size());
    }
    writeTone(tape, 0x0110, kTrailPeriods);
    return periods + kTrailPeriods + 1;
}

Bytes readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot read it");
    Bytes bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    if (in.bad()) throw std::runtime_error(path + ": cannot read it");
    return bytes;
}

// The cassette file name from an input path: its base name without extension, up to 10 chars.
std::string nameFromPath(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name.substr(0, kNameChars);
}

// Whether a and b name the same file once their links are followed.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {}, second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// An address: a whole hexadecimal number of up to 32 bits, with or without BASIC's & before
// it. False when text is none.
bool parseAddress(const std::string& text, uint32_t& address) {
    const size_t first = text.rfind('&', 0) == 0 ? 1 : 0;
    if (first == text.size()) return false;
    uint64_t value = 0;
    for (size_t i = first; i < text.size(); ++i) {
        const char c = char(std::toupper(static_cast<unsigned char>(text[i])));
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return false;
        value = value * 16 + unsigned(digit);
        if (value > 0xFFFFFFFFu) return false;
    }
    address = uint32_t(value);
    return true;
}

// What is wrong with the words after the options, as a usage error: the tool expects the
// input as --basic FILE or --binary FILE and one operand, the tape to write. "" when they fit.
std::string operandProblem(bool noInput, const std::vector<std::string>& operands) {
    const std::string seeHelp = " (see --help)";
    if (operands.size() == 1) return noInput ? "expected the input as --basic FILE or --binary FILE" + seeHelp : "";
    if (operands.empty()) return "expected the tape to write (OUT) after the options" + seeHelp;
    std::string words;
    for (const std::string& operand : operands) words += (words.empty() ? "" : " ") + operand;
    std::string problem = "expected one tape to write (OUT), not " + std::to_string(operands.size()) + ": " + words;
    if (noInput && operands.size() == 2) {
        const std::string& input = operands[0];
        const bool program = input.size() > 4 && strcasecmp(input.c_str() + input.size() - 4, ".bas") == 0;
        problem += "; did you mean " + std::string(program ? "--basic " : "--binary ") + input + " " + operands[1] + "?";
    } else if (noInput) {
        problem += "; the input is given as --basic FILE or --binary FILE";
    }
    return problem + (noInput && operands.size() == 2 ? "" : seeHelp);
}

// One cassette file of the program the tape holds.
struct CassetteFile {
    std::string name;
    uint32_t load = 0xFFFF0E00u, exec = 0xFFFF8023u;
    Bytes data;
};

// Refuses, in the option's name, what parseAddress cannot read.
const CLI::Validator kAddress(
    [](std::string& text) {
        uint32_t address = 0;
        return parseAddress(text, address) ? std::string() : "not a hexadecimal address of up to 32 bits: " + text;
    },
    "");

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a UEF tape holding Acorn cassette files: BBC BASIC programs or any bytes.",
                 "cassabel-mktape"};
    app.formatter(wrappingFormatter());
    // The type of each value as the help shows it: a word of our own, no validator's text.
    const auto plain = [](const CLI::Validator& check) { return check.description(""); };
    std::vector<std::string> basicPaths, binaryPaths, names, loadTexts, execTexts;
    std::string outPath;
    unsigned repeat = 1;
    double minutes = 0;
    auto* basic = app.add_option("--basic", basicPaths, "BBC BASIC program source (UTF-8; a \u00A3 is the machine's "
                                                        "pound sign) to tokenise and save; given again, the next "
                                                        "file on the tape")
                      ->check(plain(CLI::ExistingFile))
                      ->type_name("FILE")
                      ->allow_extra_args(false)  // one file each time, so that stray words are told apart
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* binary = app.add_option("--binary", binaryPaths, "file to save byte for byte; given again, the next file")
                       ->check(plain(CLI::ExistingFile))
                       ->type_name("FILE")
                       ->allow_extra_args(false)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--name", names, "cassette file name, up to 10 characters (default: from the input's name); a "
                                    "list names the files in turn")
        ->type_name("NAME")
        ->delimiter(',');
    app.add_option("--load", loadTexts, "load address in hex, & allowed before it (default FFFF0E00); a list "
                                        "gives the files theirs in turn")
        ->delimiter(',')
        ->check(kAddress)
        ->type_name("HEX");
    app.add_option("--exec", execTexts, "execution address in hex (default: FFFF8023, BASIC's entry, for a "
                                        "program; the load address for --binary); a list gives the files theirs "
                                        "in turn")
        ->delimiter(',')
        ->check(kAddress)
        ->type_name("HEX");
    app.add_option("--repeat", repeat, "save the files this many times, one after another")
        ->check(plain(CLI::PositiveNumber))
        ->type_name("N");
    app.add_option("--minutes", minutes, "repeat the files until the tape plays at least this long")
        ->check(plain(CLI::PositiveNumber))
        ->type_name("M");
    // Words left over after OUT are checked after parsing, so that the usage error can say what
    // the tool expected.
    auto* out = app.add_option("OUT", outPath, "the tape to write (gzip-compressed UEF)")->required()->type_name("");
    app.allow_extras();
    std::string versionText, formatText, originText = "cassabel-mktape";
    ArchiveLayout layout;
    app.add_option("--origin", originText, "the text of the tape's origin chunk (default cassabel-mktape)")
        ->type_name("TEXT");
    auto* version = app.add_option("--uef-version", versionText,
                                   "0.9 (the default) or 0.10; a higher 0.N is written with the 0.10 chunks")
                        ->type_name("VERSION");
    const std::vector<CLI::Option*> archiveOptions = {
        app.add_option("--baud", layout.bauds, "300 or 1200 (default); a list such as 1200,300 gives each copy of "
                                               "the file the next in turn (0.10)")
            ->delimiter(',')
            ->check(plain(CLI::IsMember({300u, 1200u})))
            ->type_name("BAUD"),
        app.add_option("--format", formatText, "blocks in this data format, as 0x0104 chunks: 8N1, 8E1, 8O1, 7E2, "
                                               "8N-1, ... (0.10)")
            ->type_name("FORMAT"),
        app.add_option("--base-frequency", layout.baseFrequencies,
                       "base frequency in Hz before each block; a list such as 1195,1230.07 gives each block the "
                       "next in turn (0.10)")
            ->delimiter(',')
            ->check(CLI::Validator(
                [](std::string& text) {
                    const float hz = std::strtof(text.c_str(), nullptr);  // NaN fails both tests
                    return hz >= 100 && hz <= 10000 ? "" : "a base frequency is 100 to 10000 Hz, not " + text;
                },
                ""))
            ->type_name("HZ"),
        app.add_flag("--security-cycles", layout.securityCycles, "a lone half cycle at each edge of every tone (0.10)"),
        app.add_option("--phase", layout.phase, "phase in degrees, 0 to 359, from the start of the tape (0.10)")
            ->check(plain(CLI::Range(0, 359)))
            ->type_name("DEGREES"),
        app.add_flag("--float-gaps", layout.floatGaps, "gaps between copies given in seconds (0.10)"),
        app.add_option("--block-tone", layout.blockTone, "cycles at twice the base frequency of the tone between "
                                                         "two blocks (default 2400, about 1 s; real tapes hold as "
                                                         "few as 150) (0.10)")
            ->check(plain(CLI::Range(1u, 65535u)))
            ->type_name("CYCLES"),
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        const bool noOut = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && out->count() == 0;
        if (!noOut) {  // a missing OUT is told with the other words below
            std::fprintf(stderr, "cassabel-mktape: %s (see --help)\n", e.what());
            return 2;
        }
    }
    unsigned minor = 9;
    if (!versionText.empty()) {
        const std::string problem = parseUefVersion(versionText, minor);
        if (!problem.empty()) {
            std::fprintf(stderr, "cassabel-mktape: --uef-version: %s\n", problem.c_str());
            return 2;
        }
    }
    for (CLI::Option* option : archiveOptions) {
        if (option->count() == 0) continue;
        if (version->count() > 0 && minor < 10) {
            std::fprintf(stderr, "cassabel-mktape: %s needs a 0.10 tape\n", option->get_name().c_str());
            return 2;
        }
        minor = std::max(minor, 10u);
    }
    if (!formatText.empty()) {
        const std::string problem = parseDataFormat(formatText, layout.format);
        if (!problem.empty()) {
            std::fprintf(stderr, "cassabel-mktape: --format: %s\n", problem.c_str());
            return 2;
        }
        layout.definedFormat = true;
    }
    // The inputs in the order given, --basic and --binary mixed.
    std::vector<std::pair<bool, std::string>> inputs;  // (BASIC source, path)
    {
        size_t nextBasic = 0, nextBinary = 0;
        for (CLI::Option* option : app.parse_order()) {
            if (option == basic && nextBasic < basicPaths.size()) inputs.emplace_back(true, basicPaths[nextBasic++]);
            if (option == binary && nextBinary < binaryPaths.size()) inputs.emplace_back(false, binaryPaths[nextBinary++]);
        }
    }
    std::vector<std::string> operands = app.remaining();
    for (const std::string& extra : operands) {
        if (extra.size() > 1 && extra[0] == '-') {
            std::fprintf(stderr, "cassabel-mktape: unknown option %s (see --help)\n", extra.c_str());
            return 2;
        }
    }
    if (out->count() > 0) operands.insert(operands.begin(), outPath);
    const std::string problem = operandProblem(inputs.empty(), operands);
    if (!problem.empty()) {
        std::fprintf(stderr, "cassabel-mktape: %s\n", problem.c_str());
        return 2;
    }
    for (const auto& [list, option] : {std::pair{&names, "--name"}, {&loadTexts, "--load"}, {&execTexts, "--exec"}}) {
        if (list->size() > inputs.size()) {
            std::fprintf(stderr, "cassabel-mktape: %s gives more values than there are files (%zu)\n", option,
                         inputs.size());
            return 2;
        }
    }

    // The tape would take the place of what it is made from.
    for (const auto& [isBasic, input] : inputs) {
        if (sameFile(outPath, input)) {
            std::fprintf(stderr, "cassabel-mktape: the output %s is the %s being saved: %s\n", outPath.c_str(),
                         isBasic ? "program" : "file", input.c_str());
            return 2;
        }
    }

    // The files, read before the tape is begun: their faults name the input, not OUT.
    std::vector<CassetteFile> files(inputs.size());
    try {
        for (size_t i = 0; i < inputs.size(); ++i) {
            const auto& [isBasic, path] = inputs[i];
            CassetteFile& file = files[i];
            if (isBasic) {
                std::ifstream source(path);
                if (!source) throw std::runtime_error(path + ": cannot read it");
                file.data = tokeniseProgram(source, path);
            } else {
                file.data = readWholeFile(path);
            }
            file.name = i < names.size() ? names[i] : nameFromPath(path);
            if (file.name.empty() || file.name.size() > kNameChars || file.name.find('\0') != std::string::npos) {
                std::fprintf(stderr, "cassabel-mktape: the cassette file name must have 1 to 10 characters\n");
                return 2;
            }
            if (i < loadTexts.size()) parseAddress(loadTexts[i], file.load);  // checked as the options were read
            // A file of bytes starts where it is loaded unless told otherwise; a program at BASIC's entry.
            if (i < execTexts.size()) parseAddress(execTexts[i], file.exec);
            else if (!isBasic) file.exec = file.load;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cassabel-mktape: %s\n", e.what());
        return 1;
    }

    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit shows as a failed write, reported below
    TapeTarget target;  // the tape is written beside OUT and takes its place only once read back whole
    try {
        const std::string refused = target.prepare(outPath);
        if (!refused.empty()) throw std::runtime_error(refused);
        UefFile tape;
        if (tape.open(target.temporary().c_str(), "w", uint8_t(minor), 0))
            throw std::runtime_error("cannot create the file");
        const Bytes origin = [&] {
            Bytes bytes(originText.begin(), originText.end());
            bytes.push_back(0);
            return bytes;
        }();
        writeChunk(tape, 0x0000, origin);
        double periods = 0;
        ArchiveTapeWriter archive(layout, [&](uint16_t id, const Bytes& payload) { writeChunk(tape, id, payload); });
        if (minor >= 10) archive.begin();
        unsigned written = 0;  // files on the tape so far
        for (unsigned copy = 0; copy < repeat || periods / kPeriodsPerSecond < minutes * 60; ++copy) {
            for (const CassetteFile& file : files) {
                if (minor >= 10) {
                    periods += kPeriodsPerSecond * archive.writeCopy(written++, file.name, file.load, file.exec, file.data);
                    continue;
                }
                if (written++ > 0) {
                    writeTone(tape, 0x0112, kGapPeriods);
                    periods += kGapPeriods + 1;
                }
                periods += writeCassetteFile(tape, file.name, file.load, file.exec, file.data);
            }
        }
        // Finishing writes the last compressed data and the gzip trailer (a full disk or a
        // size limit can stop either); reading the tape back then shows every chunk is there.
        if (tape.finish()) throw std::runtime_error("cannot write the end of the tape");
        if (countChunks(target.temporary()) != chunksWritten) throw std::runtime_error("cannot write the whole tape");
        const std::string placed = target.commit();
        if (!placed.empty()) throw std::runtime_error(placed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cassabel-mktape: %s: %s\n", outPath.c_str(), e.what());
        target.discard();
        return 1;
    }
    return 0;
}
