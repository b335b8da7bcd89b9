// How a message box breaks its text into lines, shared by both backends.

#include "platform/MessageBox.h"

namespace zav::platform {

std::string MessageLines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace zav::platform
