#pragma once
// The wizard's rules for customer numbers, plan file names, checksums, numbers, dates and paths.

#include <cstdint>
#include <string>
#include <string_view>

namespace zav {

// Accepts a customer number (already trimmed and upper-cased) of at least 3 characters whose
// first two are capital letters A-Z and all others digits; `prefix` := its first two characters
// in lower case. Returns false and leaves `prefix` alone for any other text.
bool CustomerPrefix(const std::string& number, std::string& prefix);

// The four letters of a text: the CRC-32 with polynomial 0x04C11DB7, initial value 0, input bytes
// reflected, result not reflected and no final XOR; then T[r0 % 10], T[(r1 / 10) % 10],
// T[r2 % 10], T[(r3 / 10) % 10] over its bytes from the highest. `letters` is the table T of ten
// lower-case letters (the build setting ZAV_PLAN_LETTERS); a table of another length raises
// zav::Exception.
std::string PlanLetters(std::string_view text, std::string_view letters);

// PlanLetters of the number followed by PlanLetters of the number reversed: eight letters.
std::string PlanFileSuffix(std::string_view number, std::string_view letters);

// "$" followed by hexadecimal digits: value * 16 + digit, 32-bit, characters not checked. 0 for
// a text without the leading dollar sign.
uint32_t ParseHexChecksum(std::string_view text);

// Digits and points from the start; the first other character ends the number. Digits after the
// first point weigh 0.1, 0.01, ...; a second point is skipped.
double ParseDecimal(std::string_view text);

// 1 when date `a` is later than `b`, 0 when equal, -1 when earlier (ParseDateText values; an
// empty text is 0). Raises zav::Exception for a date or time that does not exist. A text whose
// third character is a digit is read year first, so a value with one leading blank (" 10.05.2010",
// as an INI line "Name = 10.05.2010" gives it) is the year 10, month 5, day 10.
int CompareDates(std::string_view a, std::string_view b);

// `first` + `second`, with `separator` between them unless `first` already ends with it (an empty
// `first` gives the separator and `second`).
std::string JoinPath(const std::string& first, const std::string& second, char separator);

// The extension of the last part of `path`: from its last point on (".exe"), or empty when the
// last part has none. Case is kept.
std::string FileExtension(const std::string& path);

// Parses a whole decimal number for a size field ("1024"): an optional '-' or '+', then only
// digits, within the 32-bit range; no blanks. Raises zav::Exception with the message
// "'<text>' is not a valid integer value" (the platform's conversion error) otherwise.
int32_t StrToInt(const std::string& text);

}  // namespace zav
