// soxr's functions that the host calls, opened when one is first called (lazy_library.h): only
// a play that resamples loads soxr (and the OpenMP run-time it needs).
#include <soxr.h>

#include "host/libraries/lazy_library.h"

namespace {
LazyLibrary library(CASSABEL_SONAME_SOXR);
}  // namespace

extern "C" {

// Without the library the io, quality and run-time settings come back zeroed: soxr_create, which
// reads them, fails first and says why.
soxr_io_spec_t soxr_io_spec(soxr_datatype_t in, soxr_datatype_t out) {
    CASSABEL_FORWARD(library, soxr_io_spec, soxr_io_spec_t{}, in, out);
}

soxr_quality_spec_t soxr_quality_spec(unsigned long recipe, unsigned long flags) {
    CASSABEL_FORWARD(library, soxr_quality_spec, soxr_quality_spec_t{}, recipe, flags);
}

soxr_runtime_spec_t soxr_runtime_spec(unsigned threads) {
    CASSABEL_FORWARD(library, soxr_runtime_spec, soxr_runtime_spec_t{}, threads);
}

soxr_t soxr_create(double inputRate, double outputRate, unsigned channels, soxr_error_t* error,
                   const soxr_io_spec_t* io, const soxr_quality_spec_t* quality, const soxr_runtime_spec_t* runtime) {
    static const auto real = reinterpret_cast<decltype(&soxr_create)>(library.symbol("soxr_create"));
    if (real != nullptr) return real(inputRate, outputRate, channels, error, io, quality, runtime);
    if (error != nullptr) *error = library.why();
    return nullptr;
}

soxr_error_t soxr_process(soxr_t resampler, soxr_in_t in, size_t inLength, size_t* inDone, soxr_out_t out,
                          size_t outLength, size_t* outDone) {
    CASSABEL_FORWARD(library, soxr_process, library.why(), resampler, in, inLength, inDone, out, outLength, outDone);
}

soxr_error_t soxr_clear(soxr_t resampler) { CASSABEL_FORWARD(library, soxr_clear, library.why(), resampler); }

void soxr_delete(soxr_t resampler) { CASSABEL_FORWARD_VOID(library, soxr_delete, resampler); }

}  // extern "C"
