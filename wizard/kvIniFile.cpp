// The readers of the wizard's INI-style texts: the token scanner over the update list and the plan
// file, the field splitter, and the reader of one value of an INI file on disk.
#include "wizard/kvIniFile.h"

#include <cerrno>
#include <cstring>

#include "packed/Exception.h"
#include "platform/Files.h"

namespace zav {

namespace {

// Blank means the space and the tab, in both readers.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// True when `text` from `pos` on begins with `head`.
bool HasAt(const std::string& text, size_t pos, const std::string& head) {
    return text.size() - pos >= head.size() && text.compare(pos, head.size(), head) == 0;
}

// The whole content of `fileName`; an empty text when the name is empty or names no file. An
// existing file that cannot be read raises, so that a broken record is never taken for an
// empty one.
std::string ReadWholeFile(const std::string& fileName) {
    if (fileName.empty() || !platform::IsExistingFile(fileName)) return {};
    auto fail = [&fileName]() {
        throw Exception("Klarer ikke å lese filen \"" + fileName + "\" (" + std::strerror(errno) + ")");
    };
    auto file = platform::File::OpenRead(fileName);
    if (!file) fail();
    std::string content;
    char buffer[16384];
    for (;;) {
        auto n = file->Read(buffer, sizeof buffer);
        if (!n) fail();
        if (*n == 0) break;
        content.append(buffer, *n);
    }
    return content;
}

}  // namespace

TStringList SplitLines(const std::string& text) {
    TStringList lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        lines.emplace_back(text, start, i - start);
        // CR LF is one line end; a CR alone and a LF alone are one each.
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) lines.emplace_back(text, start, std::string::npos);
    return lines;
}

std::string ReadListValue(const TStringList& list, const std::string& section, const std::string& key,
                          int n, const std::string& defaultValue) {
    enum class Expect { Key, Equals, Value };
    bool inSection = false;
    for (const std::string& line : list) {
        Expect state = Expect::Key;
        size_t i = 0;
        while (i < line.size()) {
            const char c = line[i];
            if (IsBlank(c)) {
                ++i;
                continue;
            }
            if (c == '[') {
                // Only the first block of the section is read: any bracket after it (a section line
                // or a value that begins with one) ends the search.
                if (inSection) return defaultValue;
                if (HasAt(line, i + 1, section) && i + 1 + section.size() < line.size() &&
                    line[i + 1 + section.size()] == ']')
                    inSection = true;
                break;
            }
            if (!inSection) break;
            if (state == Expect::Key) {
                if (!HasAt(line, i, key)) break;
                i += key.size();
                state = Expect::Equals;
                continue;
            }
            if (state == Expect::Equals) {
                // Anything but the equals sign after the key means a longer key ("Oppdatering" for
                // "Oppdat") or no value line at all.
                if (c != '=') break;
                ++i;
                state = Expect::Value;
                continue;
            }
            // The first non-blank character of a value: an empty value never gets here, so it is
            // neither returned nor counted.
            if (n > 0) {
                --n;
                break;
            }
            return line.substr(i);
        }
    }
    return defaultValue;
}

void SplitFields(const std::string& text, char separator, TStringList& list) {
    if (text.empty()) return;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == separator && !quoted) {
            list.emplace_back(text, start, i - start);
            start = i + 1;
        }
    }
    list.emplace_back(text, start, std::string::npos);
}

TKvIniFile::TKvIniFile(std::string fileName) : FileName(std::move(fileName)) {}

int TKvIniFile::FindLine(const std::string& section, const std::string& key) {
    if (!Lines) Lines = std::make_unique<TStringList>(SplitLines(ReadWholeFile(FileName)));
    const std::string header = "[" + section + "]";
    const std::string prefix = key + "=";
    bool found = false;
    std::string copy;
    for (size_t index = 0; index < Lines->size(); ++index) {
        const std::string& line = (*Lines)[index];
        copy.clear();
        for (char c : line)
            if (!IsBlank(c)) copy += c;
        if (copy.empty()) continue;
        if (!found) {
            if (copy.starts_with(header)) found = true;
        } else if (copy[0] == '[') {
            return -1;
        } else if (copy.starts_with(prefix)) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

std::string TKvIniFile::ReadString(const std::string& section, const std::string& key,
                                   const std::string& defaultValue) {
    int index = FindLine(section, key);
    if (index < 0) return defaultValue;
    const std::string& line = (*Lines)[static_cast<size_t>(index)];
    // The line holds an equals sign: its blank-free copy began with the key and one.
    return line.substr(line.find('=') + 1);
}

}  // namespace zav
