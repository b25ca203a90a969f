// Escape sequences of the keys: ESC [ (parameters and intermediates, 0x20-0x3F) then a final
// byte (0x40-0x7E); or ESC O then one byte. Of them only the left and right arrows mean
// anything here; the rest are passed over whole, so that none of their bytes is taken for a
// key.
#include "host/live/keys.h"

namespace {

constexpr char kEscape = 0x1B;
constexpr size_t kLongestSequence = 16;  // a longer one is no key, and is dropped

// How a sequence at the start of text ends: its length once complete, 0 while incomplete;
// the key it is, if any.
size_t sequenceLength(const std::string& text, bool& arrow, KeyDecoder::Key& key) {
    arrow = false;
    if (text.size() < 2) return 0;
    if (text[1] != '[' && text[1] != 'O') return 1;  // a lone ESC: dropped
    size_t at = 2;
    if (text[1] == '[')
        while (at < text.size() && text[at] >= 0x20 && text[at] <= 0x3F) ++at;
    if (at >= text.size()) return 0;
    const char final = text[at];
    if (final == 'C' || final == 'D') {
        arrow = true;
        key = final == 'C' ? KeyDecoder::Key::Next : KeyDecoder::Key::Previous;
    }
    return at + 1;
}

}  // namespace

void KeyDecoder::decode(const char* bytes, size_t size, std::vector<Key>& keys) {
    for (size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (!pending_.empty() || c == kEscape) {
            // A new ESC inside a sequence starts a sequence of its own.
            if (c == kEscape) pending_.clear();
            pending_ += c;
            bool arrow = false;
            Key key = Key::Space;
            const size_t length = sequenceLength(pending_, arrow, key);
            if (length == 0 && pending_.size() < kLongestSequence) continue;
            if (arrow) keys.push_back(key);
            // A lone ESC is dropped; the byte after it is a key of its own.
            const bool lone = length == 1;
            const char after = pending_.back();
            pending_.clear();
            if (lone) decode(&after, 1, keys);
            continue;
        }
        if (c == ' ') keys.push_back(Key::Space);
        if (c == 'q' || c == 'Q') keys.push_back(Key::Quit);
        if (c == 'r' || c == 'R') keys.push_back(Key::Restart);
    }
}
