// Message boxes: an FLTK dialog when there is a display, standard error otherwise.

#include "platform/MessageBox.h"

#include <cstdio>
#include <cstdlib>

#ifdef ZAV_HAVE_FLTK
#include <FL/Fl.H>
#include <FL/fl_ask.H>
#include <FL/x.H>
#endif

namespace zav::platform {

#ifdef ZAV_HAVE_FLTK
namespace {

bool UseDialog() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0' || std::getenv("ZAV_NO_GUI") != nullptr) return false;
    // FLTK ends the program when it cannot open the display, so the display is opened here
    // first and a failure falls back to standard error.
    static int opened = -1;
    // A program that has its own window has opened the display already: the box must use that
    // connection, or the window stops getting its events after the first box.
    if (opened < 0 && fl_display != nullptr) opened = 1;
    if (opened < 0) {
        Display* d = XOpenDisplay(nullptr);
        if (d != nullptr) fl_open_display(d);
        opened = d != nullptr ? 1 : 0;
    }
    return opened == 1;
}

}  // namespace
#endif

MessageAnswer ShowMessageBox(const std::string& title, const std::string& text, MessageButtons buttons) {
    const std::string lines = MessageLines(text);
#ifdef ZAV_HAVE_FLTK
    if (UseDialog()) {
        fl_message_title(title.c_str());
        // A plain OK box has no icon (MessageBoxA type 0); the questions keep FLTK's "?".
        if (buttons == MessageButtons::Ok) {
            fl_message_icon()->hide();
        } else {
            fl_message_icon()->show();
        }
        switch (buttons) {
            case MessageButtons::Ok:
                // FLTK's second place is the default button, the one Enter presses.
                fl_choice("%s", nullptr, "OK", nullptr, lines.c_str());
                return MessageAnswer::Ok;
            case MessageButtons::OkCancel:
                return fl_choice("%s", "Avbryt", "OK", nullptr, lines.c_str()) == 1 ? MessageAnswer::Ok
                                                                                   : MessageAnswer::Cancel;
            case MessageButtons::YesNo:
                return fl_choice("%s", "Nei", "Ja", nullptr, lines.c_str()) == 1 ? MessageAnswer::Yes
                                                                               : MessageAnswer::No;
        }
    }
#endif
    std::fprintf(stderr, "%s\n%s\n", title.c_str(), lines.c_str());
    std::fflush(stderr);
    return buttons == MessageButtons::YesNo ? MessageAnswer::Yes : MessageAnswer::Ok;
}

bool MessageBoxesAreDialogs() {
#ifdef ZAV_HAVE_FLTK
    return UseDialog();
#else
    return false;
#endif
}

}  // namespace zav::platform
