// Choosing the output format. CSW, Opus and MP3 are named here (libsndfile lists Opus under Ogg
// and MP3 as .m1a); every other name goes through the file output's table of libsndfile's
// formats.
#include "host/output/output_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "host/output/outputs.h"
#include "host/usage.h"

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

// Every name chooseFormat takes: the common ones first, then the rest of libsndfile's.
std::vector<std::string> formatNames() {
    std::vector<std::string> names = {"wav", "flac", "aiff", "ogg"};
    if (checked(SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000) != 0) names.push_back("opus");
    if (checked(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100) != 0) names.push_back("mp3");
    names.push_back("csw");
    std::istringstream more(knownExtensions());  // "aiff, au, ..."
    for (std::string name; std::getline(more >> std::ws, name, ',');)
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

std::string formatMismatch(const std::string& name, const std::string& path) {
    OutputFormat chosen, named;
    std::string ignored;
    if (name.empty() || extensionOf(path).empty() || !chooseFormat(name, "", 48000, chosen, ignored) ||
        !chooseFormat("", path, 48000, named, ignored))
        return "";
    if (chosen.csw == named.csw && chosen.sndfile == named.sndfile) return "";
    return path + " is written as " + lower(name) + " (--format), though its name says " + extensionOf(path);
}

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
        const std::vector<std::string> names = formatNames();
        if (name.empty()) {
            error = "cannot tell a sound file format from the name " + path + " (known extensions: " + joined(names) +
                    "; or give --format)";
        } else {
            const std::string near = nearestNames(lower(name), names);
            error = "--format takes " + joined(names) + ", not " + name + (near.empty() ? "" : "; did you mean " + near + "?");
        }
        return false;
    }
    format.lossy = lossyName(format.sndfile);
    return true;
}
