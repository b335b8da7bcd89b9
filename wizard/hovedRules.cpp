// The wizard's rules for customer numbers, plan file names, checksums, numbers, dates and paths.
#include "wizard/hovedRules.h"

#include <array>
#include <climits>

#include "packed/Exception.h"
#include "transfer/kvIntFile.h"

namespace zav {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsCapital(char c) { return c >= 'A' && c <= 'Z'; }

// The byte with its bits in reverse order.
uint8_t Reflect8(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

// The most-significant-first table of the polynomial 0x04C11DB7: entry i is the register after
// eight shifts of i in its top byte.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The register of the plan name checksum over `text`. Shifting the message bits through a register
// that starts at 0, followed by 32 zero bits, is the same as the direct form that feeds each byte
// into the top of the register; the bits of each byte go in from the least significant, hence the
// reflected byte.
uint32_t PlanCrc(std::string_view text) {
    uint32_t r = 0;
    for (char c : text) r = (r << 8) ^ kCrcTable[((r >> 24) ^ Reflect8(static_cast<uint8_t>(c))) & 0xFFu];
    return r;
}

}  // namespace

bool CustomerPrefix(const std::string& number, std::string& prefix) {
    if (number.size() < 3 || !IsCapital(number[0]) || !IsCapital(number[1])) return false;
    for (size_t i = 2; i < number.size(); ++i)
        if (!IsDigit(number[i])) return false;
    prefix = {static_cast<char>(number[0] - 'A' + 'a'), static_cast<char>(number[1] - 'A' + 'a')};
    return true;
}

std::string PlanLetters(std::string_view text, std::string_view letters) {
    // The table is a build setting; a wrong one would index outside it.
    if (letters.size() != 10) throw Exception("Bokstavtabellen for plannavn må ha ti bokstaver");
    const uint32_t r = PlanCrc(text);
    const uint32_t r0 = (r >> 24) & 0xFFu, r1 = (r >> 16) & 0xFFu, r2 = (r >> 8) & 0xFFu, r3 = r & 0xFFu;
    return {letters[r0 % 10], letters[(r1 / 10) % 10], letters[r2 % 10], letters[(r3 / 10) % 10]};
}

std::string PlanFileSuffix(std::string_view number, std::string_view letters) {
    const std::string reversed(number.rbegin(), number.rend());
    return PlanLetters(number, letters) + PlanLetters(reversed, letters);
}

uint32_t ParseHexChecksum(std::string_view text) {
    if (text.empty() || text[0] != '$') return 0;
    uint32_t value = 0;
    // No character is checked: whatever stands there is weighed by its code, and the value wraps
    // at 32 bits, as the checksums on the server have always been read.
    for (char ch : text.substr(1)) {
        const uint32_t c = static_cast<unsigned char>(ch);
        const uint32_t d = c >= 97 ? c - 87 : c < 65 ? c - 48 : c - 55;
        value = value * 16u + d;
    }
    return value;
}

double ParseDecimal(std::string_view text) {
    double value = 0;
    double weight = 1;
    bool fraction = false;
    for (char c : text) {
        if (c == '.') {
            // A second point is skipped: "2.5.3" reads as 2.53.
            fraction = true;
        } else if (IsDigit(c)) {
            if (fraction) {
                weight /= 10;
                value += (c - '0') * weight;
            } else {
                value = value * 10 + (c - '0');
            }
        } else {
            break;
        }
    }
    return value;
}

int CompareDates(std::string_view a, std::string_view b) {
    const double da = ParseDateText(a);
    const double db = ParseDateText(b);
    return da > db ? 1 : da < db ? -1 : 0;
}

std::string JoinPath(const std::string& first, const std::string& second, char separator) {
    if (!first.empty() && first.back() == separator) return first + second;
    return first + separator + second;
}

int32_t StrToInt(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    const size_t firstDigit = i;
    // The magnitude, in 64 bits so that INT32_MIN fits; the loop stops once it is out of range.
    int64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > int64_t{INT32_MAX} + 1) break;
    }
    const bool fits = negative ? value <= int64_t{INT32_MAX} + 1 : value <= INT32_MAX;
    if (i == firstDigit || i != text.size() || !fits)
        throw Exception("'" + text + "' is not a valid integer value");
    return static_cast<int32_t>(negative ? -value : value);
}

std::string FileExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t separator = path.find_last_of("/\\");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return {};
    return path.substr(dot);
}

}  // namespace zav
