// A list written once in order and read in order, of any length in a bounded memory: the first
// items are held in memory, the rest go to a temporary file (platform/temp_file.h). Each reader
// has its own place in the list (and its own handle on the file), so readers on several threads
// do not meet; a copy of a reader starts again from the front.
//
// Usage:
//   SpillList<Item> list;
//   for (...) failed |= list.push(item);
//   failed |= list.finish();
//   SpillList<Item>::Reader reader(list);
//   for (Item item; reader.next(item);) use(item);
#pragma once

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "platform/temp_file.h"

template <class T>
class SpillList {
    static_assert(std::is_trivially_copyable<T>::value, "items are written to the file as bytes");

public:
    static constexpr size_t kHeld = size_t(1) << 14;  // items held in memory
    static constexpr size_t kBlock = 1024;            // items a reader reads from the file at a time

    SpillList() = default;
    SpillList(const SpillList&) = delete;
    SpillList& operator=(const SpillList&) = delete;
    ~SpillList() { clear(); }

    void clear() {
        if (out_ != nullptr) std::fclose(out_);
        out_ = nullptr;
        held_.clear();
        held_.shrink_to_fit();
        spilled_ = 0;
        file_.close();
    }
    // True on failure (the file cannot be made or written).
    bool push(const T& item) {
        if (held_.size() < kHeld) {
            held_.push_back(item);
            return false;
        }
        if (out_ == nullptr) {
            if (file_.create()) return true;
            out_ = std::fopen(file_.path().c_str(), "wb");
            if (out_ == nullptr) return true;
        }
        ++spilled_;
        return std::fwrite(&item, sizeof item, 1, out_) != 1;
    }
    // Makes what was pushed readable; true on failure.
    bool finish() { return out_ != nullptr && std::fflush(out_) != 0; }
    size_t size() const { return held_.size() + spilled_; }

    class Reader {
    public:
        explicit Reader(const SpillList& list) : list_(&list) {}
        Reader(const Reader& other) : list_(other.list_) {}
        Reader& operator=(const Reader& other) {
            if (this != &other) {
                close();
                list_ = other.list_;
                at_ = 0;
            }
            return *this;
        }
        ~Reader() { close(); }

        // The next item; false after the last (or when the file cannot be read).
        bool next(T& item) {
            if (!peek(item)) return false;
            ++at_;
            return true;
        }
        // The next item, left to be read.
        bool peek(T& item) {
            const size_t held = list_->held_.size();
            if (at_ < held) {
                item = list_->held_[at_];
                return true;
            }
            const size_t spilled = at_ - held;
            if (spilled >= list_->spilled_) return false;
            if (spilled < from_ || spilled >= from_ + block_.size()) {
                if (in_ == nullptr) in_ = std::fopen(list_->file_.path().c_str(), "rb");
                if (in_ == nullptr) return false;
                if (spilled != from_ + block_.size() &&
                    std::fseek(in_, long(spilled * sizeof(T)), SEEK_SET) != 0)
                    return false;
                block_.resize(std::min(kBlock, list_->spilled_ - spilled));
                if (std::fread(block_.data(), sizeof(T), block_.size(), in_) != block_.size()) {
                    close();  // the file's place is unknown: a later read opens it again
                    return false;
                }
                from_ = spilled;
            }
            item = block_[spilled - from_];
            return true;
        }
        void rewind() { at_ = 0; }

    private:
        void close() {
            if (in_ != nullptr) std::fclose(in_);
            in_ = nullptr;
            block_.clear();
            from_ = 0;
        }

        const SpillList* list_;
        size_t at_ = 0;
        std::FILE* in_ = nullptr;
        std::vector<T> block_;
        size_t from_ = 0;  // the spilled item block_ starts at
    };

private:
    std::vector<T> held_;
    size_t spilled_ = 0;
    platform::TemporaryFile file_;
    std::FILE* out_ = nullptr;
};
