// ALSA's functions that the host calls, opened when one is first called (lazy_library.h): only
// a play to a sound device loads ALSA. Without the library every call fails with ELIBACC, whose
// text is the loader's reason.
#include <alsa/asoundlib.h>

#include <cerrno>

#include "host/libraries/lazy_library.h"

namespace {
// Stands in for the ALSA functions under their own names, so callers compile and link against the
// usual header. Each body asks this one shared object for the real function, keeps the pointer in
// its own static and passes the arguments on. The first lookup opens the library for all of them.
// A failed lookup is kept as well, so that function goes on returning its failure value for the
// rest of the run.
LazyLibrary alsa(CASSABEL_SONAME_ALSA);
// Negative, as ALSA's own error codes are, so a caller's usual test for a result below zero
// catches it, also where a frame count is returned.
constexpr int kNoLibrary = -ELIBACC;
}  // namespace

extern "C" {

int snd_lib_error_set_handler(snd_lib_error_handler_t handler) {
    CASSABEL_FORWARD(alsa, snd_lib_error_set_handler, kNoLibrary, handler);
}

// The lookup runs before why() is read, so the reason is already set even if this is the first
// call. The error number is then ignored.
const char* snd_strerror(int error) { CASSABEL_FORWARD(alsa, snd_strerror, alsa.why(), error); }

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
    CASSABEL_FORWARD(alsa, snd_pcm_open, kNoLibrary, pcm, name, stream, mode);
}

int snd_pcm_close(snd_pcm_t* pcm) { CASSABEL_FORWARD(alsa, snd_pcm_close, kNoLibrary, pcm); }

// Recording, for capture.
snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t size) {
    CASSABEL_FORWARD(alsa, snd_pcm_readi, kNoLibrary, pcm, buffer, size);
}

int snd_pcm_prepare(snd_pcm_t* pcm) { CASSABEL_FORWARD(alsa, snd_pcm_prepare, kNoLibrary, pcm); }

int snd_pcm_set_params(snd_pcm_t* pcm, snd_pcm_format_t format, snd_pcm_access_t access, unsigned channels,
                       unsigned rate, int softResample, unsigned latency) {
    CASSABEL_FORWARD(alsa, snd_pcm_set_params, kNoLibrary, pcm, format, access, channels, rate, softResample, latency);
}

// On failure neither size is written, so check the result before using them.
int snd_pcm_get_params(snd_pcm_t* pcm, snd_pcm_uframes_t* bufferSize, snd_pcm_uframes_t* periodSize) {
    CASSABEL_FORWARD(alsa, snd_pcm_get_params, kNoLibrary, pcm, bufferSize, periodSize);
}

// An unsigned size cannot carry a negative code: -ELIBACC would turn into a huge allocation, so
// failure is 0 bytes.
size_t snd_pcm_sw_params_sizeof(void) { CASSABEL_FORWARD(alsa, snd_pcm_sw_params_sizeof, 0); }

int snd_pcm_sw_params_current(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
    CASSABEL_FORWARD(alsa, snd_pcm_sw_params_current, kNoLibrary, pcm, params);
}

int snd_pcm_sw_params_set_start_threshold(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t frames) {
    CASSABEL_FORWARD(alsa, snd_pcm_sw_params_set_start_threshold, kNoLibrary, pcm, params, frames);
}

int snd_pcm_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
    CASSABEL_FORWARD(alsa, snd_pcm_sw_params, kNoLibrary, pcm, params);
}

int snd_pcm_recover(snd_pcm_t* pcm, int error, int silent) {
    CASSABEL_FORWARD(alsa, snd_pcm_recover, kNoLibrary, pcm, error, silent);
}

snd_pcm_sframes_t snd_pcm_avail(snd_pcm_t* pcm) { CASSABEL_FORWARD(alsa, snd_pcm_avail, kNoLibrary, pcm); }

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames) {
    CASSABEL_FORWARD(alsa, snd_pcm_writei, kNoLibrary, pcm, buffer, frames);
}

int snd_pcm_delay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay) { CASSABEL_FORWARD(alsa, snd_pcm_delay, kNoLibrary, pcm, delay); }

// The result is a state, not an error code, so failure has to be one of the enum's values.
snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) { CASSABEL_FORWARD(alsa, snd_pcm_state, SND_PCM_STATE_DISCONNECTED, pcm); }

int snd_pcm_start(snd_pcm_t* pcm) { CASSABEL_FORWARD(alsa, snd_pcm_start, kNoLibrary, pcm); }

int snd_pcm_pause(snd_pcm_t* pcm, int enable) { CASSABEL_FORWARD(alsa, snd_pcm_pause, kNoLibrary, pcm, enable); }

int snd_pcm_drop(snd_pcm_t* pcm) { CASSABEL_FORWARD(alsa, snd_pcm_drop, kNoLibrary, pcm); }

int snd_pcm_drain(snd_pcm_t* pcm) { CASSABEL_FORWARD(alsa, snd_pcm_drain, kNoLibrary, pcm); }

}  // extern "C"
