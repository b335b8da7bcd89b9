#pragma once
// The system's general error: an exception that carries one message text. The wizard, the
// packed stream reader and the tools raise it; the transfer engine turns it into a status.

#include <stdexcept>
#include <string>

namespace zav {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace zav
