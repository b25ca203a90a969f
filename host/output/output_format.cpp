// Choosing the output format. CSW, Opus and MP3 are named here (libsndfile lists Opus under Ogg
// and MP3 as .m1a); every other name goes through the file output's table of libsndfile's
// formats.
#include "host/output/output_format.h"

#include <sndfile.h>

#include <cctype>

#include "host/output/outputs.h"

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string extensionOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return lower(path.substr(dot + 1));
}

const char* lossyName(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_VORBIS: return "Ogg Vorbis";
    case SF_FORMAT_OPUS: return "Opus";
    case SF_FORMAT_MPEG_LAYER_III: return "MP3";
    default: return "";
    }
}

// The format when libsndfile writes it for one channel at rate, else 0.
int checked(int format, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    return sf_format_check(&info) ? format : 0;
}

}  // namespace

bool chooseFormat(const std::string& name, const std::string& path, int rate, OutputFormat& format, std::string& error) {
    format = OutputFormat{};
    const std::string wanted = name.empty() ? extensionOf(path) : lower(name);
    format.extension = wanted.empty() ? "wav" : wanted;
    if (wanted == "csw") {
        format.csw = true;
        return true;
    }
    if (wanted == "opus") {
        // libsndfile takes only these rates for Opus, and says so only when the file is opened.
        if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000) {
            error = "Opus files take 8000, 12000, 16000, 24000 or 48000 samples per second: add --rate 48000";
            return false;
        }
        format.sndfile = checked(SF_FORMAT_OGG | SF_FORMAT_OPUS, rate);
    } else if (wanted == "mp3") {
        format.sndfile = checked(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, rate);
    } else {
        format.sndfile = formatForPath("sound." + format.extension);
    }
    if (format.sndfile == 0) {
        error = (name.empty() ? "cannot tell a sound file format from the name " + path
                              : "no sound file format called " + name) +
                " (known extensions: csw, " + knownExtensions() + ")";
        return false;
    }
    format.lossy = lossyName(format.sndfile);
    return true;
}
