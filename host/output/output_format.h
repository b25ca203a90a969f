// The format of a sound file output: named with --format, or told by the file name's
// extension; CSW or one of libsndfile's.
//
// Usage:
//   OutputFormat format;
//   if (!chooseFormat(formatName, "out.flac", 44100, format, error)) usage(error);
//   Out_Module* out = format.csw ? cswOutput(path) : fileOutput(path, format.sndfile);
#pragma once

#include <string>

struct OutputFormat {
    bool csw = false;
    int sndfile = 0;        // libsndfile's format with its sample encoding, unless csw
    std::string extension;  // for file names made from a tape's name: "wav", "csw", ...
    std::string lossy;      // the encoding's name when it loses detail ("Ogg Vorbis"), else empty
};

// The format --format names (empty: the one path's extension tells, WAV when it has none),
// for samples at rate. False with error set (a usage message) when none fits.
bool chooseFormat(const std::string& name, const std::string& path, int rate, OutputFormat& format, std::string& error);

// The warning for a file named for one format and written in another (--format flac -o x.wav);
// "" when they agree or the name says no format.
std::string formatMismatch(const std::string& name, const std::string& path);
