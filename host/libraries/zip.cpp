// libzip's functions that the host calls, opened when one is first called (lazy_library.h): only
// a tape in a zip archive loads libzip (and the libraries it needs). Without the library no
// archive opens, and its error text is the loader's reason.
#include <zip.h>

#include "host/libraries/lazy_library.h"

namespace {
LazyLibrary library(CASSABEL_SONAME_ZIP);
}  // namespace

extern "C" {

zip_t* zip_open(const char* path, int flags, int* error) {
    static const auto real = reinterpret_cast<decltype(&zip_open)>(library.symbol("zip_open"));
    if (real != nullptr) return real(path, flags, error);
    if (error != nullptr) *error = ZIP_ER_OPEN;
    return nullptr;
}

void zip_discard(zip_t* archive) { CASSABEL_FORWARD_VOID(library, zip_discard, archive); }

void zip_error_init_with_code(zip_error_t* error, int code) { CASSABEL_FORWARD_VOID(library, zip_error_init_with_code, error, code); }

const char* zip_error_strerror(zip_error_t* error) { CASSABEL_FORWARD(library, zip_error_strerror, library.why(), error); }

void zip_error_fini(zip_error_t* error) { CASSABEL_FORWARD_VOID(library, zip_error_fini, error); }

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
    CASSABEL_FORWARD(library, zip_get_num_entries, -1, archive, flags);
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
    CASSABEL_FORWARD(library, zip_get_name, nullptr, archive, index, flags);
}

void zip_stat_init(zip_stat_t* stat) { CASSABEL_FORWARD_VOID(library, zip_stat_init, stat); }

int zip_stat(zip_t* archive, const char* name, zip_flags_t flags, zip_stat_t* stat) {
    CASSABEL_FORWARD(library, zip_stat, -1, archive, name, flags, stat);
}

zip_file_t* zip_fopen(zip_t* archive, const char* name, zip_flags_t flags) {
    CASSABEL_FORWARD(library, zip_fopen, nullptr, archive, name, flags);
}

zip_int64_t zip_fread(zip_file_t* file, void* data, zip_uint64_t size) { CASSABEL_FORWARD(library, zip_fread, -1, file, data, size); }

int zip_fclose(zip_file_t* file) { CASSABEL_FORWARD(library, zip_fclose, ZIP_ER_INTERNAL, file); }

const char* zip_strerror(zip_t* archive) { CASSABEL_FORWARD(library, zip_strerror, library.why(), archive); }

const char* zip_file_strerror(zip_file_t* file) { CASSABEL_FORWARD(library, zip_file_strerror, library.why(), file); }

}  // extern "C"
