// BBC BASIC II's tokeniser: turns the text of a program line (after its line number) into the
// bytes the interpreter keeps in memory, as the machine does when the line is typed in.
//
//   std::vector<uint8_t> text = basic::tokeniseLine(" PRINT \"HELLO\":GOTO 10");
//
// The rules, as the interpreter applies them from left to right:
// - Keywords are upper case. They are tried in the order of the table below; the first one
//   that matches is taken. A keyword cut short by a full stop is an abbreviation ("P." is
//   PRINT), again the first in the table that fits.
// - A "conditional" keyword followed by a name character (letter, digit, _ or `) is part of a
//   name and not tokenised: ENDIF and COUNTER are names. Other keywords are tokenised even
//   then: TOTAL% is TO followed by the name TAL%.
// - A word that does not start with a keyword is a name and kept whole, whatever it holds.
// - PTR, PAGE, TIME, LOMEM and HIMEM get a token 0x40 higher at the start of a statement,
//   where they are assigned to (PAGE=&1900), than inside one (PRINT PAGE).
// - After GOTO, GOSUB, RESTORE, TRACE, THEN, ELSE, AUTO, DELETE, LIST and RENUMBER, numbers
//   are line numbers, stored as the token 0x8D and three bytes, until anything other than a
//   space, a comma or another line number comes (ON X GOTO 10,20,30).
// - Text in quotes, the rest of the line after REM or DATA, the name after FN or PROC, the
//   digits after & and a star command (* at the start of a statement) are kept as typed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace basic {

// The flags of a keyword in the interpreter's table.
constexpr uint8_t kConditional = 0x01;     // not tokenised when a name character follows
constexpr uint8_t kMiddle = 0x02;          // what follows is inside a statement
constexpr uint8_t kStart = 0x04;           // what follows starts a statement
constexpr uint8_t kName = 0x08;            // the name that follows is kept as typed (FN, PROC)
constexpr uint8_t kLineNumbers = 0x10;     // numbers that follow are line numbers
constexpr uint8_t kRestLiteral = 0x20;     // the rest of the line is kept as typed (REM, DATA)
constexpr uint8_t kPseudoVariable = 0x40;  // 0x40 is added to the token at the start of a statement

constexpr uint8_t kLineNumberToken = 0x8D;
constexpr unsigned kHighestLineNumber = 32767;

struct Keyword {
    const char* text;
    uint8_t token;
    uint8_t flags;
};

// In the interpreter's order, which decides abbreviations and puts ENDPROC before END, GET$
// before GET, INKEY$ before INKEY, ERROR before ERR and MODE before MOD.
constexpr Keyword kKeywords[] = {
    {"AND", 0x80, 0x00},     {"ABS", 0x94, 0x00},     {"ACS", 0x95, 0x00},      {"ADVAL", 0x96, 0x00},
    {"ASC", 0x97, 0x00},     {"ASN", 0x98, 0x00},     {"ATN", 0x99, 0x00},      {"AUTO", 0xC6, 0x10},
    {"BGET", 0x9A, 0x01},    {"BPUT", 0xD5, 0x03},    {"COLOUR", 0xFB, 0x02},   {"CALL", 0xD6, 0x02},
    {"CHAIN", 0xD7, 0x02},   {"CHR$", 0xBD, 0x00},    {"CLEAR", 0xD8, 0x01},    {"CLOSE", 0xD9, 0x03},
    {"CLG", 0xDA, 0x01},     {"CLS", 0xDB, 0x01},     {"COS", 0x9B, 0x00},      {"COUNT", 0x9C, 0x01},
    {"DATA", 0xDC, 0x20},    {"DEG", 0x9D, 0x00},     {"DEF", 0xDD, 0x00},      {"DELETE", 0xC7, 0x10},
    {"DIV", 0x81, 0x00},     {"DIM", 0xDE, 0x02},     {"DRAW", 0xDF, 0x02},     {"ENDPROC", 0xE1, 0x01},
    {"END", 0xE0, 0x01},     {"ENVELOPE", 0xE2, 0x02}, {"ELSE", 0x8B, 0x14},    {"EVAL", 0xA0, 0x00},
    {"ERL", 0x9E, 0x01},     {"ERROR", 0x85, 0x04},   {"EOF", 0xC5, 0x01},      {"EOR", 0x82, 0x00},
    {"ERR", 0x9F, 0x01},     {"EXP", 0xA1, 0x00},     {"EXT", 0xA2, 0x01},      {"FOR", 0xE3, 0x02},
    {"FALSE", 0xA3, 0x01},   {"FN", 0xA4, 0x08},      {"GOTO", 0xE5, 0x12},     {"GET$", 0xBE, 0x00},
    {"GET", 0xA5, 0x00},     {"GOSUB", 0xE4, 0x12},   {"GCOL", 0xE6, 0x02},     {"HIMEM", 0x93, 0x43},
    {"INPUT", 0xE8, 0x02},   {"IF", 0xE7, 0x02},      {"INKEY$", 0xBF, 0x00},   {"INKEY", 0xA6, 0x00},
    {"INT", 0xA8, 0x00},     {"INSTR(", 0xA7, 0x00},  {"LIST", 0xC9, 0x10},     {"LINE", 0x86, 0x00},
    {"LOAD", 0xC8, 0x02},    {"LOMEM", 0x92, 0x43},   {"LOCAL", 0xEA, 0x02},    {"LEFT$(", 0xC0, 0x00},
    {"LEN", 0xA9, 0x00},     {"LET", 0xE9, 0x04},     {"LOG", 0xAB, 0x00},      {"LN", 0xAA, 0x00},
    {"MID$(", 0xC1, 0x00},   {"MODE", 0xEB, 0x02},    {"MOD", 0x83, 0x00},      {"MOVE", 0xEC, 0x02},
    {"NEXT", 0xED, 0x02},    {"NEW", 0xCA, 0x01},     {"NOT", 0xAC, 0x00},      {"OLD", 0xCB, 0x01},
    {"ON", 0xEE, 0x02},      {"OFF", 0x87, 0x00},     {"OR", 0x84, 0x00},       {"OPENIN", 0x8E, 0x00},
    {"OPENOUT", 0xAE, 0x00}, {"OPENUP", 0xAD, 0x00},  {"OSCLI", 0xFF, 0x02},    {"PRINT", 0xF1, 0x02},
    {"PAGE", 0x90, 0x43},    {"PTR", 0x8F, 0x43},     {"PI", 0xAF, 0x01},       {"PLOT", 0xF0, 0x02},
    {"POINT(", 0xB0, 0x00},  {"PROC", 0xF2, 0x0A},    {"POS", 0xB1, 0x01},      {"RETURN", 0xF8, 0x01},
    {"REPEAT", 0xF5, 0x00},  {"REPORT", 0xF6, 0x01},  {"READ", 0xF3, 0x02},     {"REM", 0xF4, 0x20},
    {"RUN", 0xF9, 0x01},     {"RAD", 0xB2, 0x00},     {"RESTORE", 0xF7, 0x12},  {"RIGHT$(", 0xC2, 0x00},
    {"RND", 0xB3, 0x01},     {"RENUMBER", 0xCC, 0x10}, {"STEP", 0x88, 0x00},    {"SAVE", 0xCD, 0x02},
    {"SGN", 0xB4, 0x00},     {"SIN", 0xB5, 0x00},     {"SQR", 0xB6, 0x00},      {"SPC", 0x89, 0x00},
    {"STR$", 0xC3, 0x00},    {"STRING$(", 0xC4, 0x00}, {"SOUND", 0xD4, 0x02},   {"STOP", 0xFA, 0x01},
    {"TAN", 0xB7, 0x00},     {"THEN", 0x8C, 0x14},    {"TO", 0xB8, 0x00},       {"TAB(", 0x8A, 0x00},
    {"TRACE", 0xFC, 0x12},   {"TIME", 0x91, 0x43},    {"TRUE", 0xB9, 0x01},     {"UNTIL", 0xFD, 0x02},
    {"USR", 0xBA, 0x00},     {"VDU", 0xEF, 0x02},     {"VAL", 0xBB, 0x00},      {"VPOS", 0xBC, 0x01},
    {"WIDTH", 0xFE, 0x02},
};

namespace detail {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }
// Letters, digits, _ and ` make names ('_' to 'z' covers _, ` and the lower case letters).
inline bool isNameChar(char c) { return isDigit(c) || isUpper(c) || (c >= '_' && c <= 'z'); }

// A line number after the token 0x8D: the top two bits of each byte gathered in the first
// byte, the low six bits in the other two, all kept clear of the control characters.
inline void putLineNumber(std::vector<uint8_t>& out, unsigned number) {
    const unsigned low = number & 0xFF, high = number >> 8;
    out.push_back(kLineNumberToken);
    out.push_back(uint8_t((((low & 0xC0) >> 2) | ((high & 0xC0) >> 4)) ^ 0x54));
    out.push_back(uint8_t((low & 0x3F) | 0x40));
    out.push_back(uint8_t((high & 0x3F) | 0x40));
}

// The keyword at text[at], and how many characters it takes (an abbreviation takes its full
// stop too); null when none matches.
inline const Keyword* matchKeyword(const std::string& text, size_t at, size_t& length) {
    for (const Keyword& keyword : kKeywords) {
        const size_t size = std::strlen(keyword.text);
        size_t same = 0;
        while (same < size && at + same < text.size() && text[at + same] == keyword.text[same]) ++same;
        if (same == size) {
            length = size;
            return &keyword;
        }
        if (same > 0 && at + same < text.size() && text[at + same] == '.') {
            length = same + 1;
            return &keyword;
        }
    }
    return nullptr;
}

}  // namespace detail

inline std::vector<uint8_t> tokeniseLine(const std::string& text) {
    using namespace detail;
    std::vector<uint8_t> out;
    bool statementStart = true;  // where a pseudo-variable is assigned to and a star command begins
    bool lineNumbers = false;    // numbers are line numbers
    const auto copy = [&](size_t from, size_t to) { out.insert(out.end(), text.begin() + from, text.begin() + to); };
    const auto nameEnd = [&](size_t from) {
        while (from < text.size() && isNameChar(text[from])) ++from;
        return from;
    };
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == ',') {  // neither ends a list of line numbers
            out.push_back(uint8_t(c));
            ++i;
            continue;
        }
        if (c == ':') {
            out.push_back(uint8_t(c));
            ++i;
            statementStart = true;
            lineNumbers = false;
            continue;
        }
        if (c == '*' && statementStart) {
            copy(i, text.size());
            break;
        }
        if (isDigit(c) && lineNumbers) {
            size_t end = i;
            unsigned number = 0;
            while (end < text.size() && isDigit(text[end]) && number <= kHighestLineNumber)
                number = number * 10 + unsigned(text[end++] - '0');
            if (number <= kHighestLineNumber && (end == text.size() || !isDigit(text[end]))) {
                putLineNumber(out, number);
                i = end;
                statementStart = false;
                continue;
            }
        }
        if (isUpper(c)) {
            size_t length = 0;
            const Keyword* keyword = matchKeyword(text, i, length);
            const bool asName = keyword == nullptr || ((keyword->flags & kConditional) != 0 &&
                                                       i + length < text.size() && isNameChar(text[i + length]));
            if (!asName) {
                const bool pseudo = (keyword->flags & kPseudoVariable) != 0 && statementStart;
                out.push_back(uint8_t(keyword->token + (pseudo ? 0x40 : 0)));
                i += length;
                if ((keyword->flags & kRestLiteral) != 0) {
                    copy(i, text.size());
                    break;
                }
                if ((keyword->flags & kName) != 0) {
                    const size_t end = nameEnd(i);
                    copy(i, end);
                    i = end;
                }
                if ((keyword->flags & kStart) != 0) statementStart = true;
                if ((keyword->flags & kMiddle) != 0) statementStart = false;
                lineNumbers = (keyword->flags & kLineNumbers) != 0;
                continue;
            }
        }
        // Anything else is kept as typed and puts the line inside a statement: a name whole,
        // a number with its digits and points, the digits after &, a string to its closing quote.
        size_t end = i + 1;
        if (isNameChar(c) && !isDigit(c)) {
            end = nameEnd(i);
        } else if (isDigit(c) || c == '.') {
            while (end < text.size() && (isDigit(text[end]) || text[end] == '.')) ++end;
        } else if (c == '&') {
            while (end < text.size() && isHexDigit(text[end])) ++end;
        } else if (c == '"') {
            const size_t close = text.find('"', end);
            end = close == std::string::npos ? text.size() : close + 1;
        }
        copy(i, end);
        i = end;
        statementStart = false;
        lineNumbers = false;
    }
    return out;
}

}  // namespace basic
