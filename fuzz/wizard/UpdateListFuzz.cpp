// libFuzzer target for the update list and the plan file: any bytes, split into lines and read
// with the sections and keys the wizard reads, each value cut into fields and its numbers, checksum
// and date read as the wizard reads them. Aborts when a reader gives something the text cannot hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packed/Exception.h"
#include "wizard/hovedRules.h"
#include "wizard/kvIniFile.h"

namespace {

// No value of the texts holds this, so a result equal to it is the default.
const std::string kMissing = "\x01missing";

void Check(bool ok) {
    if (!ok) std::abort();
}

// The lines, joined with LF, give back the text with every line end made a LF and the last one
// dropped.
void CheckLines(const std::string& text, const zav::TStringList& lines) {
    std::string normal;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normal += text[i] == '\r' ? '\n' : text[i];
    }
    if (!normal.empty() && normal.back() == '\n') normal.pop_back();
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        Check(lines[i].find_first_of("\r\n") == std::string::npos);
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    Check(joined == normal);
}

// A value found is the rest of one of the lines from a character that is neither blank nor '['.
void CheckValue(const zav::TStringList& lines, const std::string& value) {
    if (value == kMissing) return;
    Check(!value.empty() && value[0] != ' ' && value[0] != '\t' && value[0] != '[');
    bool found = false;
    for (const std::string& line : lines)
        if (line.size() >= value.size() && line.compare(line.size() - value.size(), value.size(), value) == 0)
            found = true;
    Check(found);
}

// Reads one entry as the wizard does: fields at the semicolon, then version, checksum, size and
// date. Errors of the size and the date are the system's general error and nothing else.
void ReadEntry(const zav::TStringList& lines, const std::string& value) {
    CheckValue(lines, value);
    if (value == kMissing) return;
    zav::TStringList fields;
    zav::SplitFields(value, ';', fields);
    Check(!fields.empty());
    std::string joined = fields[0];
    for (size_t i = 1; i < fields.size(); ++i) joined += ";" + fields[i];
    Check(joined == value);
    if (fields.size() < 4) return;
    volatile double version = zav::ParseDecimal(fields[0]);
    volatile uint32_t crc = zav::ParseHexChecksum(fields[1]);
    (void)version;
    (void)crc;
    Check(!zav::JoinPath("http://www.tornivo.no/planer/ab", fields[2], '/').empty());
    try {
        zav::StrToInt(fields[3]);
    } catch (const zav::Exception&) {
    }
    try {
        zav::CompareDates(fields[1], "10.05.2010");
    } catch (const zav::Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const zav::TStringList lines = zav::SplitLines(text);
    CheckLines(text, lines);

    CheckValue(lines, zav::ReadListValue(lines, "Alle", "URLHttp", 0, kMissing));
    CheckValue(lines, zav::ReadListValue(lines, "Zav", "Planer.abHttp", 0, kMissing));
    CheckValue(lines, zav::ReadListValue(lines, "Zav", "PlanerHttp", 0, kMissing));
    CheckValue(lines, zav::ReadListValue(lines, "Zav", "Eier", 0, kMissing));
    for (const char* key : {"Siste", "Beta", "Full", "Kopi"})
        ReadEntry(lines, zav::ReadListValue(lines, "Zav", key, 0, kMissing));
    for (int n = 0; n < 100; ++n) {
        const std::string value = zav::ReadListValue(lines, "Zav", "Oppdat", n, kMissing);
        ReadEntry(lines, value);
        if (value == kMissing) break;
    }

    // The plan file's name from a customer number taken from the text.
    const std::string number = lines.empty() ? std::string() : lines[0];
    std::string prefix;
    if (zav::CustomerPrefix(number, prefix)) Check(prefix.size() == 2);
    const std::string suffix = zav::PlanFileSuffix(number, "abcdefghij");
    Check(suffix.size() == 8 && suffix.find_first_not_of("abcdefghij") == std::string::npos);
    return 0;
}
