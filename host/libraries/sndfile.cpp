// libsndfile's functions that the host calls, opened when one is first called (lazy_library.h):
// a conversion to WAV writes its files itself and never loads libsndfile and its codecs.
#include <sndfile.h>
#include <unistd.h>

#include "host/libraries/lazy_library.h"

namespace {
LazyLibrary sndfile(CASSABEL_SONAME_SNDFILE);
}  // namespace

extern "C" {

SNDFILE* sf_open_fd(int fd, int mode, SF_INFO* info, int closeDescriptor) {
    static const auto real = reinterpret_cast<decltype(&sf_open_fd)>(sndfile.symbol("sf_open_fd"));
    if (real != nullptr) return real(fd, mode, info, closeDescriptor);
    if (closeDescriptor) close(fd);  // as libsndfile does when it cannot open the file
    return nullptr;
}

sf_count_t sf_write_short(SNDFILE* file, const short* samples, sf_count_t count) {
    CASSABEL_FORWARD(sndfile, sf_write_short, 0, file, samples, count);
}

// Reading, for capture.
sf_count_t sf_readf_float(SNDFILE* file, float* frames, sf_count_t count) {
    CASSABEL_FORWARD(sndfile, sf_readf_float, 0, file, frames, count);
}

sf_count_t sf_seek(SNDFILE* file, sf_count_t frames, int whence) {
    CASSABEL_FORWARD(sndfile, sf_seek, -1, file, frames, whence);
}

int sf_close(SNDFILE* file) { CASSABEL_FORWARD(sndfile, sf_close, SF_ERR_SYSTEM, file); }

// Without the library, its errors are the loader's reason.
const char* sf_strerror(SNDFILE* file) { CASSABEL_FORWARD(sndfile, sf_strerror, sndfile.why(), file); }

const char* sf_error_number(int error) { CASSABEL_FORWARD(sndfile, sf_error_number, sndfile.why(), error); }

// Without the library no format is known: the counts stay as the caller set them.
int sf_command(SNDFILE* file, int command, void* data, int size) {
    CASSABEL_FORWARD(sndfile, sf_command, SF_ERR_SYSTEM, file, command, data, size);
}

int sf_format_check(const SF_INFO* info) { CASSABEL_FORWARD(sndfile, sf_format_check, 0, info); }

int sf_set_string(SNDFILE* file, int type, const char* text) {
    CASSABEL_FORWARD(sndfile, sf_set_string, SF_ERR_SYSTEM, file, type, text);
}

}  // extern "C"
