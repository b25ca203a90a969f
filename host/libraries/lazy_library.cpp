#include "host/libraries/lazy_library.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

void LazyLibrary::fail(const char* what, const char* reason) {
    const std::string text = std::string(what) + " " + soname_ + ": " + reason;
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    const char* none = nullptr;
    if (!why_.compare_exchange_strong(none, copy)) delete[] copy;  // the first reason stays
}

void* LazyLibrary::symbol(const char* name) {
    std::call_once(opened_, [this] {
        // Global, as if linked: a library it opens in turn finds the symbols it needs.
        handle_ = dlopen(soname_, RTLD_NOW | RTLD_GLOBAL);
        if (handle_ == nullptr) {
            const char* reason = dlerror();
            fail("cannot load", reason != nullptr ? reason : "unknown error");
        }
    });
    if (handle_ == nullptr) return nullptr;
    void* found = dlsym(handle_, name);
    if (found == nullptr) fail((std::string("no ") + name + " in").c_str(), "a version without it");
    return found;
}
