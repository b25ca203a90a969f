// Finding the plug-in modules relative to the executable, so that the build tree, an installed
// prefix and a prefix moved elsewhere all work without configuration.
#include "host/play/module_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

// Tries folders derived from the running program's path; findModule lists each place it tries in
// searched, so that missingModuleMessage can tell the user where it looked.
std::string executableFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    const std::string exe(buffer, size_t(n));
    // The last slash is kept, so /opt/bin/cassabel gives /opt/bin/ and a file name can be appended
    // directly.
    return exe.substr(0, exe.find_last_of('/') + 1);
}

std::string findModule(const std::string& fileName, std::string& searched) {
    searched.clear();
    const std::string folder = executableFolder();
    if (folder.empty()) {
        searched = "nowhere: the executable's own path is unknown (/proc/self/exe)";
        return "";
    }
    // A module beside the program wins over an installed one: /opt/bin/ is tried before
    // /opt/bin/../lib/cassabel/.
    for (const std::string& place : {folder, folder + "../lib/cassabel/"}) {
        searched += (searched.empty() ? "" : ", ") + place;
        struct stat info {};
        const std::string candidate = place + fileName;
        // stat follows symbolic links, so a link to a regular file counts, while a folder of that
        // name is passed over.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return "";
}

std::string missingModuleMessage(const std::string& fileName, const std::string& searched) {
    return "cannot find the plug-in module " + fileName + " (looked in " + searched +
           "); install cassabel with `cmake --install BUILD --prefix PREFIX`, which puts it in "
           "PREFIX/lib/cassabel/, or name it with --plugin PATH";
}
