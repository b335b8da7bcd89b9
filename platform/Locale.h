#pragma once
// The user's decimal and thousands separators (the Windows locale's number settings). On this
// backend they come from the C library's locale; a program calls setlocale(LC_ALL, "") at its start
// to take the user's. Tests pin separators so that texts do not depend on the machine.

#include <clocale>
#include <mutex>
#include <optional>
#include <string>

namespace zav::platform {

struct NumberSeparators {
    std::string decimal = ".";   // between the whole number and its fraction
    std::string thousands;       // between groups of three digits; empty = no grouping
};

namespace detail {
inline std::mutex& SeparatorLock() {
    static std::mutex lock;
    return lock;
}
inline std::optional<NumberSeparators>& PinnedSeparators() {
    static std::optional<NumberSeparators> pinned;
    return pinned;
}
}  // namespace detail

// Makes UserNumberSeparators() answer `separators` from now on, whatever the locale (tests, and
// programs that want fixed output). PinNumberSeparators(std::nullopt) goes back to the locale.
inline void PinNumberSeparators(std::optional<NumberSeparators> separators) {
    std::lock_guard<std::mutex> guard(detail::SeparatorLock());
    detail::PinnedSeparators() = std::move(separators);
}

// The separators to format numbers for the user with: the pinned ones, else the current locale's
// (a locale without a decimal point gives ".").
inline NumberSeparators UserNumberSeparators() {
    {
        std::lock_guard<std::mutex> guard(detail::SeparatorLock());
        if (detail::PinnedSeparators()) return *detail::PinnedSeparators();
    }
    NumberSeparators result;
    // localeconv() is read once per call and copied at once: its buffer may be overwritten by a
    // later setlocale on another thread.
    const std::lconv* conv = std::localeconv();
    if (conv != nullptr) {
        if (conv->decimal_point != nullptr && conv->decimal_point[0] != '\0')
            result.decimal = conv->decimal_point;
        if (conv->thousands_sep != nullptr) result.thousands = conv->thousands_sep;
    }
    return result;
}

}  // namespace zav::platform
