#pragma once
// Text conversions of the Win32 backend. The sources keep their texts in UTF-8; the W calls take
// UTF-16. Bytes from outside (update lists, plan files, archive names) are in the ANSI code page
// and go to the A calls as they are, or through AnsiToWide where a W call shows them.

#include "platform/win32/Windows.h"

#include <string>

namespace zav::platform::win32 {

// `text` in code page `codePage` as UTF-16; bytes that are no valid sequence become U+FFFD.
inline std::wstring ToWide(const std::string& text, UINT codePage) {
    if (text.empty()) return std::wstring();
    const int size = static_cast<int>(text.size());
    const int units = ::MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(units), L'\0');
    ::MultiByteToWideChar(codePage, 0, text.data(), size, out.data(), units);
    return out;
}

// A UTF-8 text of the sources as UTF-16, for the W calls.
inline std::wstring Utf8ToWide(const std::string& text) { return ToWide(text, CP_UTF8); }

// Bytes in the ANSI code page (names and texts from outside) as UTF-16.
inline std::wstring AnsiToWide(const std::string& text) { return ToWide(text, CP_ACP); }

// UTF-16 from a W call as UTF-8.
inline std::string WideToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace zav::platform::win32
