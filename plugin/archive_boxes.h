// The archive edition's boxes: the information box of a tape (what `cassabel info` shows first,
// and its catalogue of cassette files) and the configuration box of the loading aids. What they
// show is made here without the system's windows (infoBoxContent), so that it can be checked
// anywhere; the windows are the platform's (archive_boxes_win32.cpp; elsewhere there are none).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "deck/loading_aids.h"
#include "platform/platform.h"

constexpr size_t kMostTextPoints = 400;  // a metadata text or warning, in code points
constexpr size_t kMostPathPoints = 300;

struct InfoBoxContent {
    std::string caption;               // the window's title: "Cassabel: " and the file's name
    std::string summary;               // lines ended by "\n": the tape, its time, its metadata
    std::string heading;               // the list's column heading
    std::vector<std::string> rows;     // one per cassette file; a note when there is none
    std::vector<int> rowStartMs;       // each row's file start, in ms; -1 for a row with no file
    bool seeks = false;                // the tape is being played: a row's double-click seeks there
};

// The content of the box for the tape at path, as the archive edition plays it with aids. For
// the tape being played with aids, playedCopy is the play's own rewritten copy (null otherwise).
// Every text is UTF-8 that is safe to show (deck/text.h).
InfoBoxContent infoBoxContent(const std::string& path, const std::string& pathText, const LoadingAids& aids,
                              const AidedTape* playedCopy);

// The path as text to show: the system's code page on Windows, the bytes' UTF-8 or Latin-1
// elsewhere.
std::string pathText(const char* path);

// Shows the content in a box owned by parent until it is closed (Esc, Enter, OK or the window's
// close button); seek(ms) is called for a double-clicked row when content.seeks. Returns at once
// where the system has no windows.
void showInfoBox(const InfoBoxContent& content, HWND parent, const std::function<void(int ms)>& seek);
// Shows the loading aids and the wave's shape in a box owned by parent. True when it was closed
// with OK, with aids and square the values given; false (both untouched) when it was cancelled
// or cannot be shown.
bool showConfigBox(HWND parent, LoadingAids& aids, bool& square);
