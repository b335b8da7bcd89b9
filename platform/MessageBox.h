#pragma once
// Message boxes (the stand-in for MessageBoxA).

#include <string>

namespace zav::platform {

enum class MessageButtons { Ok, OkCancel, YesNo };
enum class MessageAnswer { Ok, Cancel, Yes, No };

// Shows a message box with `title` and `text` (a carriage return in `text` breaks the line)
// and waits for the answer. With a display, and ZAV_NO_GUI unset, it is a real dialog.
// Otherwise the box goes to standard error, the title on one line and then the text with each
// carriage return printed as a line break, and is answered with its default button, the first
// one (Ok or Yes).
MessageAnswer ShowMessageBox(const std::string& title, const std::string& text,
                             MessageButtons buttons = MessageButtons::Ok);

// The text as the box shows it: every carriage return (and CR LF) becomes one line break.
std::string MessageLines(const std::string& text);

// True when ShowMessageBox shows a real dialog; false when its boxes go to standard error (no
// display, or ZAV_NO_GUI set), where a program without a window may report its result as well.
bool MessageBoxesAreDialogs();

}  // namespace zav::platform
