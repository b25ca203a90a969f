// The live deck's keys from the bytes a terminal sends: space, q, r, and the arrows' escape
// sequences (ESC [ C, ESC O C, with or without parameters). A sequence may arrive split across
// reads; its start is kept for the next call.
//
// Usage:
//   KeyDecoder decoder;
//   std::vector<KeyDecoder::Key> keys;
//   decoder.decode(bytes, n, keys);   // after each read
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class KeyDecoder {
public:
    enum class Key { Space, Quit, Restart, Next, Previous };

    // Appends the keys that bytes complete to keys, oldest first.
    void decode(const char* bytes, size_t size, std::vector<Key>& keys);

private:
    std::string pending_;  // the start of an escape sequence, not yet complete
};
