#pragma once
// The readers of the wizard's INI-style texts: the update list and the plan file (string lists in
// memory, read with ReadListValue) and "data001\Oppdatering.ini" (read with TKvIniFile).
// SplitFields cuts a value into fields. Texts are bytes; names compare with case.

#include <memory>
#include <string>
#include <vector>

namespace zav {

using TStringList = std::vector<std::string>;

// Splits `text` into lines ending at CR LF, CR or LF (a last line without an end counts; a text
// ending in a line end has no empty last line).
TStringList SplitLines(const std::string& text);

// The value of the `n`-th occurrence (from 0) of `key` in the first block of `section`, or
// `defaultValue`. Blanks and tabs may stand before the key, around the equals sign; the value is
// the rest of the line from its first non-blank character. Empty values are skipped and not
// counted. The key matches only when the equals sign follows it (after blanks), so "Oppdat" never
// matches a line of "Oppdatering". The section line is '[' + `section` + ']' after any blanks, and
// may carry more text; after it, the next line that begins with '[' ends the search, and so does a
// value that begins with '['. A negative `n` counts as 0.
std::string ReadListValue(const TStringList& list, const std::string& section, const std::string& key,
                          int n, const std::string& defaultValue);

// Appends the fields of `text` separated by `separator` to `list` (not emptied first). Quotes
// group: each double quote toggles the inside-quotes state, and a separator inside quotes does not
// split. The quotes stay in the field as they stand (the values the wizard reads carry none), so
// the fields joined with the separator give `text` back. An empty text adds nothing; k separators
// outside quotes give k + 1 fields, empty ones included.
void SplitFields(const std::string& text, char separator, TStringList& list);

// One value of an INI file, read on the first lookup. The file is never written.
// The file is read whole on the first FindLine or ReadString: an empty file name or a missing file
// gives no lines (every key its default); an existing file that cannot be read raises
// zav::Exception.
class TKvIniFile {
public:
    explicit TKvIniFile(std::string fileName);
    // The index of `key`'s line in `section` (lines compared with every blank removed), or -1.
    int FindLine(const std::string& section, const std::string& key);
    // What follows the first equals sign of the key's line, blanks included; or `defaultValue`.
    std::string ReadString(const std::string& section, const std::string& key, const std::string& defaultValue);

    const std::string FileName;

private:
    std::unique_ptr<TStringList> Lines;
};

}  // namespace zav
