// A shared library opened the first time one of its functions is called, so that a run that
// needs none of its functions never loads it, nor the libraries it needs in turn: a conversion
// to WAV starts without libsndfile's codecs, ALSA, soxr or libzip.
//
// Each library's functions that the host calls are defined in this folder under their own
// names, from the library's own header, each forwarding to the library's function of that name
// (CASSABEL_FORWARD), or, where the library cannot be opened, failing as the library itself
// fails, with the loader's reason as its error text. Their callers stay as they were.
//
// Usage (in a file of forwarding functions):
//   LazyLibrary sndfile(CASSABEL_SONAME_SNDFILE);
//   extern "C" int sf_close(SNDFILE* file) { CASSABEL_FORWARD(sndfile, sf_close, SF_ERR_SYSTEM, file); }
#pragma once

#include <atomic>
#include <mutex>

class LazyLibrary {
public:
    explicit LazyLibrary(const char* soname) : soname_(soname) {}
    // The library itself stays open: functions taken from it may still be called.
    ~LazyLibrary() { delete[] why_.load(); }
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // The library's function of that name, the library opened first if it is not yet; null
    // when it cannot be opened or has no such function. Safe from any thread.
    void* symbol(const char* name);
    // Why the library cannot be opened (or lacks a function), "" while nothing failed.
    const char* why() const {
        const char* text = why_.load();
        return text != nullptr ? text : "";
    }

private:
    void fail(const char* what, const char* reason);

    const char* soname_;
    std::once_flag opened_;
    void* handle_ = nullptr;
    std::atomic<const char*> why_{nullptr};  // set once; the text lives as long as the object
};

// The body of a forwarding function: the library's function of the same name, looked up once,
// called with the arguments; failure is returned where there is none.
#define CASSABEL_FORWARD(library, function, failure, ...)                                          \
    static const auto real = reinterpret_cast<decltype(&function)>((library).symbol(#function)); \
    if (real == nullptr) return failure;                                                           \
    return real(__VA_ARGS__)

// The same for a function that returns nothing: without the library it does nothing.
#define CASSABEL_FORWARD_VOID(library, function, ...)                                              \
    static const auto real = reinterpret_cast<decltype(&function)>((library).symbol(#function)); \
    if (real != nullptr) real(__VA_ARGS__)
