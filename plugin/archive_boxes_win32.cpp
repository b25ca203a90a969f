// The boxes as Win32 dialogs built in code (no resource script): a template with no controls,
// whose controls are made when the dialog starts. Texts are UTF-8 and shown through the wide
// functions, so that every character of a tape's text shows as itself.
#include <windows.h>

#include <cstring>
#include <vector>

#include "plugin/archive_boxes.h"
#include "plugin/archive_settings.h"

namespace {

// Control ids of the two boxes. They must stay clear of IDOK (1) and IDCANCEL (2), which the
// dialog procedures also look for.
constexpr int kSummaryId = 101, kHeadingId = 102, kListId = 103, kHintId = 104;
constexpr int kParityId = 201, kCarrierMinId = 202, kStretchId = 203, kSquareId = 204;

// The first call, without a buffer, only measures; the second converts. The length is passed
// explicitly, so no closing zero is counted and the string has exactly the right size. Empty text
// is answered first, because the system function treats a length of zero as an error.
std::wstring widen(const std::string& text, UINT codePage = CP_UTF8) {
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), int(text.size()), &wide[0], length);
    return wide;
}

// The reverse of widen, with the same two calls. The last two arguments have to be null when the
// code page is UTF-8.
std::string narrow(const std::wstring& wide, UINT codePage = CP_UTF8) {
    if (wide.empty()) return std::string();
    const int length = WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::string text(size_t(length), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), int(wide.size()), &text[0], length, nullptr, nullptr);
    return text;
}

// Lines ended by "\n" as an edit control shows them.
std::wstring editLines(const std::string& text) {
    std::wstring lines;
    for (wchar_t c : widen(text)) {
        // A multi-line edit control breaks a line at "\r\n", so "a\nb" becomes "a\r\nb".
        if (c == L'\n') lines += L'\r';
        lines += c;
    }
    return lines;
}

// Never called: its address lies in this module, which is how thisModule finds the handle.
void inThisModule() {}

// The handle of the module that holds this code; a lookup without a name would give the host
// program's instead. The reference count is left alone, so there is nothing to free.
HINSTANCE thisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&inThisModule), &module);
    return module;
}

// Runs a modal dialog of the given size (dialog units) and caption with procedure, which gets
// data at WM_INITDIALOG; its result, or -1 when it cannot be shown.
INT_PTR runDialog(HWND parent, const std::wstring& caption, short width, short height, DLGPROC procedure,
                  void* data) {
    // DLGTEMPLATE (18 bytes), then the menu, the class and the caption as WORD strings.
    std::vector<WORD> memory(sizeof(DLGTEMPLATE) / 2 + 3 + caption.size() + 1, 0);
    // The item count stays zero, so no controls follow the caption, and without DS_SETFONT in the
    // style no font follows either.
    DLGTEMPLATE header = {};
    header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFOREGROUND;
    header.cx = width;
    header.cy = height;
    std::memcpy(memory.data(), &header, sizeof header);
    // The header's 18 bytes fill WORDs 0 to 8, so the menu is WORD 9, the class WORD 10 and the
    // caption starts at WORD 11. A caption of 10 characters then uses 22 WORDs with its closing
    // zero, of the 23 reserved.
    WORD* after = memory.data() + (sizeof header + 1) / 2;
    after[0] = 0;  // no menu
    after[1] = 0;  // the dialog class
    std::memcpy(after + 2, caption.c_str(), (caption.size() + 1) * sizeof(wchar_t));
    // The call runs its own message loop and returns only once the dialog has ended, so the
    // template and the caller's data can be local variables.
    return DialogBoxIndirectParamW(thisModule(), reinterpret_cast<LPCDLGTEMPLATEW>(memory.data()), parent, procedure,
                                   reinterpret_cast<LPARAM>(data));
}

// place holds the edges in pixels of the dialog's client area. For a child window the menu
// argument carries the control's id. A control made this way does not take over the dialog's font,
// so it is sent one.
HWND makeControl(HWND dialog, const wchar_t* type, const std::wstring& text, DWORD style, int id, const RECT& place,
                 HFONT font, DWORD exStyle = 0) {
    HWND control = CreateWindowExW(exStyle, type, text.c_str(), WS_CHILD | WS_VISIBLE | style, place.left, place.top,
                                   place.right - place.left, place.bottom - place.top, dialog,
                                   reinterpret_cast<HMENU>(INT_PTR(id)), thisModule(), nullptr);
    if (control != nullptr) SendMessageW(control, WM_SETFONT, WPARAM(font), FALSE);
    return control;
}

// A stock object belongs to the system and needs no deleting.
HFONT guiFont() { return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// --- The information box --------------------------------------------------------------------

struct InfoBoxData {
    // Both references are to showInfoBox's arguments, which outlive the modal dialog.
    const InfoBoxContent& content;
    const std::function<void(int ms)>& seek;
};

// The dialog's size was given in dialog units but controls are placed in pixels, so everything is
// measured from the real client area. With a height of 500 the summary ends at 200, the heading
// takes 208 to 224, the list 224 to 460 and the button 468 to 492.
void layOutInfoBox(HWND dialog, const InfoBoxContent& content) {
    RECT client;
    GetClientRect(dialog, &client);
    const int w = client.right, h = client.bottom, margin = 8, button = 24, lineHeight = 16;
    // The columns are padded with spaces, so the heading and the list need a font of fixed width.
    const HFONT fixed = static_cast<HFONT>(GetStockObject(ANSI_FIXED_FONT));
    const int summaryBottom = h * 2 / 5;
    makeControl(dialog, L"EDIT", editLines(content.summary),
                WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, kSummaryId,
                {margin, margin, w - margin, summaryBottom}, guiFont());
    makeControl(dialog, L"STATIC", widen(content.heading), SS_LEFT | SS_NOPREFIX, kHeadingId,
                {margin + 3, summaryBottom + margin, w - margin, summaryBottom + margin + lineHeight}, fixed);
    const int listBottom = h - 2 * margin - button;
    // LBS_NOTIFY is what makes the list report double-clicks. The list must not sort (no
    // LBS_SORT): a row's index in it is used as the index into rowStartMs.
    HWND list = makeControl(dialog, L"LISTBOX", L"",
                            WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT,
                            kListId, {margin, summaryBottom + margin + lineHeight, w - margin, listBottom}, fixed);
    size_t longest = 0;
    for (const std::string& row : content.rows) {
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(row).c_str()));
        longest = row.size() > longest ? row.size() : longest;
    }
    // A list box does not work out its own scroll width. This counts 8 pixels a byte and 16 to
    // spare, so a row of 90 bytes gives 736; characters of several UTF-8 bytes only make it wider.
    SendMessageW(list, LB_SETHORIZONTALEXTENT, WPARAM(longest * 8 + 16), 0);
    if (content.seeks)
        makeControl(dialog, L"STATIC", L"Double-click a file to play the tape from its start.", SS_LEFT | SS_NOPREFIX,
                    kHintId, {margin, h - margin - button + 4, w - 2 * margin - 90, h - margin}, guiFont());
    makeControl(dialog, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK,
                {w - margin - 80, h - margin - button, w - margin, h - margin}, guiFont());
    SetFocus(list);
}

// TRUE tells the system that a message was dealt with; FALSE leaves it to the default dialog
// handling.
INT_PTR CALLBACK infoBoxProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        // Only this message brings the data pointer, so it is kept in the window for the later
        // ones; until then the stored value is null.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        layOutInfoBox(dialog, reinterpret_cast<InfoBoxData*>(lParam)->content);
        return FALSE;  // the focus is on the list
    }
    case WM_COMMAND: {
        const auto* data = reinterpret_cast<InfoBoxData*>(GetWindowLongPtrW(dialog, DWLP_USER));
        const int id = LOWORD(wParam);
        // Esc sends IDCANCEL even though this box has no Cancel button.
        if (id == IDOK || id == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        if (id == kListId && HIWORD(wParam) == LBN_DBLCLK && data != nullptr && data->content.seeks) {
            const LRESULT row = SendMessageW(reinterpret_cast<HWND>(lParam), LB_GETCURSEL, 0, 0);
            // The row is -1 when nothing is selected, and a start is -1 for the note shown in
            // place of files. seek must be callable whenever seeks is set; the box stays open
            // after it.
            if (row >= 0 && size_t(row) < data->content.rowStartMs.size() && data->content.rowStartMs[size_t(row)] >= 0)
                data->seek(data->content.rowStartMs[size_t(row)]);
            return TRUE;
        }
        return FALSE;
    }
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

// --- The configuration box ------------------------------------------------------------------

const wchar_t* const kParityChoices[] = {L"auto (the tape's origin decides)", L"keep (as written)",
                                         L"swap (E and O exchanged)"};

// A working copy: the caller's values change only after OK.
struct ConfigBoxData {
    LoadingAids aids;
    bool square;
};

void layOutConfigBox(HWND dialog, const ConfigBoxData& data) {
    const LoadingAids& aids = data.aids;
    RECT client;
    GetClientRect(dialog, &client);
    const int w = client.right, h = client.bottom, margin = 10, row = 30, labelWidth = 280, button = 24;
    const HFONT font = guiFont();
    int y = margin;
    // y is captured by reference, so each label lands on the current row: 10, 40, 70 and so on.
    const auto label = [&](const wchar_t* text) {
        makeControl(dialog, L"STATIC", text, SS_LEFT | SS_NOPREFIX, -1, {margin, y + 3, margin + labelWidth, y + 20}, font);
    };
    label(L"Parity of 0x0104 blocks:");
    // A drop-down's height includes its opened list, hence 120 pixels in a row of 30.
    HWND parity = makeControl(dialog, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, kParityId,
                              {margin + labelWidth, y, w - margin, y + 120}, font);
    for (const wchar_t* choice : kParityChoices) SendMessageW(parity, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(choice));
    // The indices follow the order of kParityChoices, and readConfigBox maps them back; change all
    // three together.
    SendMessageW(parity, CB_SETCURSEL, WPARAM(aids.parity == ParityRule::Keep ? 1 : aids.parity == ParityRule::Swap ? 2 : 0), 0);
    y += row;
    label(L"Carrier tone before each block at least (seconds):");
    makeControl(dialog, L"EDIT", widen(carrierMinText(aids.carrierMin)), WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
                kCarrierMinId, {margin + labelWidth, y, margin + labelWidth + 80, y + 22}, font);
    y += row;
    label(L"Carrier tones played longer by (times):");
    HWND stretch = makeControl(dialog, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, kStretchId,
                               {margin + labelWidth, y, margin + labelWidth + 80, y + 200}, font);
    // The entry at index k - 1 stands for k times, so a stretch of 3 is index 2. A stretch outside
    // the list selects nothing, which readConfigBox reads as 1.
    for (unsigned k = 1; k <= kMostCarrierStretch; ++k)
        SendMessageW(stretch, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(k).c_str()));
    SendMessageW(stretch, CB_SETCURSEL, WPARAM(aids.carrierStretch - 1), 0);
    y += row;
    HWND square = makeControl(dialog, L"BUTTON", L"Square wave (steeper edges, for a machine fed through noise)",
                              WS_TABSTOP | BS_AUTOCHECKBOX, kSquareId, {margin, y, w - margin, y + 22}, font);
    SendMessageW(square, BM_SETCHECK, data.square ? BST_CHECKED : BST_UNCHECKED, 0);
    y += row;
    makeControl(dialog, L"STATIC",
                L"0 seconds and 1 time leave the tones as written. The aids apply from the next play.",
                SS_LEFT | SS_NOPREFIX, -1, {margin, y + 3, w - margin, y + 20}, font);
    makeControl(dialog, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK,
                {w - 2 * margin - 160, h - margin - button, w - 2 * margin - 80, h - margin}, font);
    makeControl(dialog, L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL,
                {w - margin - 80, h - margin - button, w - margin, h - margin}, font);
}

// The values of the box, into data; false (with the focus on the value) when one is not a value.
bool readConfigBox(HWND dialog, ConfigBoxData& data) {
    // Starting from a copy keeps any aid that has no control here, and leaves data untouched if
    // the carrier text is refused.
    LoadingAids given = data.aids;
    const LRESULT parity = SendDlgItemMessageW(dialog, kParityId, CB_GETCURSEL, 0, 0);
    // No selection (-1) counts as Auto.
    given.parity = parity == 1 ? ParityRule::Keep : parity == 2 ? ParityRule::Swap : ParityRule::Auto;
    const LRESULT stretch = SendDlgItemMessageW(dialog, kStretchId, CB_GETCURSEL, 0, 0);
    given.carrierStretch = stretch >= 0 && stretch < LRESULT(kMostCarrierStretch) ? unsigned(stretch) + 1 : 1;
    // Holds 63 characters and the closing zero; longer text is cut before it is parsed.
    wchar_t text[64] = L"";
    GetDlgItemTextW(dialog, kCarrierMinId, text, 64);
    std::wstring wide = text;
    while (!wide.empty() && wide.back() == L' ') wide.pop_back();
    while (!wide.empty() && wide.front() == L' ') wide.erase(0, 1);
    // Unlike many functions in this program, parseCarrierMin gives true on success.
    if (!parseCarrierMin(narrow(wide), given.carrierMin)) {
        MessageBoxW(dialog, L"Give the carrier tone's least length in seconds, from 0 to 60 (for example 0.3).",
                    L"Configuration", MB_OK | MB_ICONWARNING);
        // The caller does not end the dialog on false, so the user can correct the value in place.
        SetFocus(GetDlgItem(dialog, kCarrierMinId));
        return false;
    }
    data.aids = given;
    data.square = SendDlgItemMessageW(dialog, kSquareId, BM_GETCHECK, 0, 0) == BST_CHECKED;
    return true;
}

INT_PTR CALLBACK configBoxProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        layOutConfigBox(dialog, *reinterpret_cast<ConfigBoxData*>(lParam));
        // TRUE lets the system choose the first focus, unlike in the information box.
        return TRUE;
    case WM_COMMAND: {
        auto* data = reinterpret_cast<ConfigBoxData*>(GetWindowLongPtrW(dialog, DWLP_USER));
        if (LOWORD(wParam) == IDOK && data != nullptr) {
            // The result 1 is what showConfigBox takes as OK; Cancel and the close button end with
            // 0.
            if (readConfigBox(dialog, *data)) EndDialog(dialog, 1);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, 0);
            return TRUE;
        }
        return FALSE;
    }
    case WM_CLOSE:
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// From the system's code page through UTF-16 to UTF-8. path must not be null; a failed conversion
// gives an empty text.
std::string pathText(const char* path) { return narrow(widen(path, CP_ACP)); }

void showInfoBox(const InfoBoxContent& content, HWND parent, const std::function<void(int ms)>& seek) {
    InfoBoxData data{content, seek};
    // The result is not looked at: a box that cannot be shown is simply skipped.
    runDialog(parent, widen(content.caption), 500, 300, infoBoxProcedure, &data);
}

bool showConfigBox(HWND parent, LoadingAids& aids, bool& square) {
    ConfigBoxData edited{aids, square};
    // Both 0 (cancelled) and -1 (could not be shown) leave the caller's values as they were.
    if (runDialog(parent, L"Cassabel: loading aids", 300, 140, configBoxProcedure, &edited) != 1) return false;
    aids = edited.aids;
    square = edited.square;
    return true;
}
