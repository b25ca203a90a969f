/*
 * Turns tape bytes, sample counts and chunk ids into text. utf8Sequence is the one decoder:
 * forEachCodePoint adds the Latin-1 fallback for jsonString and tapeText, which differ only in
 * what they do with each code point, while cutText calls it directly to find where it may cut. The
 * file name functions work byte by byte instead and decode nothing. Both clock functions reduce
 * samples to whole units of the last digit shown, then leave the layout to timeText.
 */
#include "deck/text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "signal/audio_format.h"

double seconds(uint64_t samples) { return double(samples) / kSampleRate; }

// codePoint is written only on success, so a caller that gets 0 has to supply its own value and
// step.
size_t utf8Sequence(const unsigned char* s, size_t left, uint32_t& codePoint) {
    const unsigned char lead = s[0];
    if (lead < 0x80) return codePoint = lead, 1;
    const size_t length = lead >= 0xF8 ? 0 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || length > left) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
    // E2 82 AC, point goes 0x2, 0x82, 0x20AC.
    uint32_t point = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        point = point << 6 | (s[i] & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as overlong.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    codePoint = point;
    return length;
}

size_t textColumns(const std::string& text, size_t from, size_t to) {
    size_t count = 0;
    for (size_t i = from; i < std::min(to, text.size()); ++i) count += (uint8_t(text[i]) & 0xC0) != 0x80;
    return count;
}

namespace {

// Does not check its range: point must be at most 0x10FFFF, which utf8Sequence and the single-byte
// fallback both guarantee.
void appendUtf8(std::string& out, uint32_t point) {
    if (point < 0x80) {
        out += char(point);
    } else if (point < 0x800) {
        out += char(0xC0 | point >> 6);
        out += char(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += char(0xE0 | point >> 12);
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    } else {
        out += char(0xF0 | point >> 18);
        out += char(0x80 | (point >> 12 & 0x3F));
        out += char(0x80 | (point >> 6 & 0x3F));
        out += char(0x80 | (point & 0x3F));
    }
}

// Calls each(codePoint) for the text: UTF-8 sequences decoded, other bytes as Latin-1.
template <typename Each>
void forEachCodePoint(const unsigned char* s, size_t size, Each each) {
    for (size_t i = 0; i < size;) {
        uint32_t point = 0;
        size_t length = utf8Sequence(s + i, size - i, point);
        // Stepping by one byte keeps the loop moving and lets decoding resume at the next byte. A
        // lone E9 becomes U+00E9, which appendUtf8 writes as C3 A9.
        if (length == 0) point = s[i], length = 1;
        each(point);
        i += length;
    }
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    forEachCodePoint(reinterpret_cast<const unsigned char*>(text.data()), text.size(), [&out](uint32_t c) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
            out += escaped;
        } else {
            appendUtf8(out, c);
        }
    });
    return out + "\"";
}

std::string tapeText(const uint8_t* bytes, size_t size) {
    std::string out;
    forEachCodePoint(bytes, size, [&out](uint32_t c) {
        // The second range also catches stray bytes 0x80 to 0x9F, which the Latin-1 fallback turns
        // into control characters.
        const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
        appendUtf8(out, control ? ' ' : c);
    });
    return out;
}

std::string cutText(const std::string& text, size_t most) {
    const auto bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Where each code point starts; the text is whole when it has no more than most of them.
    size_t points = 0, keep = 0;
    for (size_t i = 0; i < text.size();) {
        // Holds once, at the point where the dots would begin. With most 5 and seven letters, keep
        // is 2 and the sixth letter triggers the return of two letters and "...". Below 3 keep
        // stays 0 and the dots themselves are shortened.
        if (points == (most >= 3 ? most - 3 : 0)) keep = i;
        uint32_t point = 0;
        const size_t length = utf8Sequence(bytes + i, text.size() - i, point);
        i += length == 0 ? 1 : length;
        if (++points > most) return text.substr(0, keep) + std::string("...").substr(0, most < 3 ? most : 3);
    }
    return text;
}

namespace {

bool typedByte(char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F; }

}  // namespace

std::string shownName(const std::string& name) {
    std::string shown = name;
    for (char& c : shown) c = typedByte(c) ? c : '?';
    return shown;
}

// An empty name counts as typed.
bool typedName(const std::string& name) { return std::all_of(name.begin(), name.end(), typedByte); }

std::string nameJson(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(b));
            out += escaped;
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
    }
    return out + "\"";
}

namespace {

uint64_t unitsPerSecond(unsigned decimals) {
    uint64_t scale = 1;
    for (unsigned i = 0; i < std::min(decimals, 3u); ++i) scale *= 10;
    return scale;
}

// units of 10^-decimals seconds (decimals at most 3) as m:ss.f or h:mm:ss.f.
std::string timeText(uint64_t units, unsigned decimals) {
    const uint64_t scale = unitsPerSecond(decimals);
    const uint64_t s = units / scale;
    char text[48];
    int at = s >= 3600 ? std::snprintf(text, sizeof text, "%" PRIu64 ":%02u:%02u", s / 3600, unsigned(s / 60 % 60),
                                       unsigned(s % 60))
                       : std::snprintf(text, sizeof text, "%u:%02u", unsigned(s / 60), unsigned(s % 60));
    // The zero padding keeps the fraction's place value: 65007 units at 3 decimals give 1:05.007.
    if (decimals > 0) std::snprintf(text + at, sizeof text - size_t(at), ".%0*" PRIu64, int(decimals), units % scale);
    return text;
}

}  // namespace

std::string clockText(uint64_t samples, unsigned decimals) {
    const uint64_t scale = unitsPerSecond(decimals);
    // Rounding comes before the split into minutes and seconds, so a carry reaches the minutes: at
    // 44100 Hz, 2645999 samples show as 1:00.000, not 0:60.000.
    return timeText((samples * scale + uint64_t(kSampleRate) / 2) / uint64_t(kSampleRate), std::min(decimals, 3u));
}

std::string startText(uint64_t samples, unsigned decimals) {
    return timeText(samples * unitsPerSecond(decimals) / uint64_t(kSampleRate), std::min(decimals, 3u));
}

std::string hexId(uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", unsigned(id));
    return text;
}
