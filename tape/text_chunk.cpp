/*
 * Copies byte by byte into a growing string; size bounds the loop, so input without a zero ends
 * too.
 */
#include "tape/text_chunk.h"

#include <cstdint>

std::string printableText(const char* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size && bytes[i] != '\0'; ++i) {
        const uint8_t c = uint8_t(bytes[i]);
        text += c == '\n' || c == '\r' ? ' ' : c < 0x20 || c >= 0x7F ? '?' : char(c);
    }
    return text;
}
