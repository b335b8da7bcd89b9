// Win32 backend of the message boxes: MessageBoxW with the UTF-8 texts converted, or standard
// error when ZAV_NO_GUI is set (as on Linux, for tests and runs without a desktop).

#include "platform/MessageBox.h"

#include <cstdio>
#include <cstdlib>

#include "platform/win32/Text.h"
#include "platform/win32/Windows.h"

namespace zav::platform {

namespace {

bool NoGui() { return std::getenv("ZAV_NO_GUI") != nullptr; }

// The box's lines with the CR LF that the edit of a message box breaks at.
std::wstring BoxText(const std::string& text) {
    std::string lines = MessageLines(text);
    std::string crlf;
    crlf.reserve(lines.size() + 16);
    for (char c : lines) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return win32::Utf8ToWide(crlf);
}

}  // namespace

MessageAnswer ShowMessageBox(const std::string& title, const std::string& text, MessageButtons buttons) {
    if (!NoGui()) {
        const UINT type = buttons == MessageButtons::Ok         ? MB_OK
                          : buttons == MessageButtons::OkCancel ? MB_OKCANCEL
                                                                : MB_YESNO;
        // The box belongs to the active window of this thread, as MessageBoxA with hWnd 0 does
        // from the programs; MB_SETFOREGROUND so that it is not hidden behind another program.
        const int answer = ::MessageBoxW(nullptr, BoxText(text).c_str(), win32::Utf8ToWide(title).c_str(),
                                         type | MB_SETFOREGROUND);
        switch (answer) {
            case IDOK: return MessageAnswer::Ok;
            case IDCANCEL: return MessageAnswer::Cancel;
            case IDYES: return MessageAnswer::Yes;
            case IDNO: return MessageAnswer::No;
            default: break;  // the box could not be shown: answered below as without a desktop
        }
    }
    std::fprintf(stderr, "%s\n%s\n", title.c_str(), MessageLines(text).c_str());
    std::fflush(stderr);
    return buttons == MessageButtons::YesNo ? MessageAnswer::Yes : MessageAnswer::Ok;
}

bool MessageBoxesAreDialogs() { return !NoGui(); }

}  // namespace zav::platform
