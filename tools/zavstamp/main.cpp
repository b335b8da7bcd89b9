// zavstamp: gives a Linux executable a version resource, so that tests and the demo can make
// products of a chosen version without any tool from outside the project.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Files.h"
#include "platform/VersionInfo.h"

namespace {

namespace platform = zav::platform;

const char kUsage[] =
    "Usage: zavstamp --file-version TEXT [options] IN [OUT]\n"
    "\n"
    "Writes a version resource (a VS_VERSIONINFO block) into the section .zav_version of the\n"
    "64-bit Linux executable IN, replacing one that is there, and writes the result to OUT\n"
    "(default: IN, replaced in one step). OUT gets IN's access rights; the program runs as before.\n"
    "\n"
    "  --file-version TEXT     the FileVersion string (required). Its first four numbers (runs of\n"
    "                          digits, e.g. in \"2.5.3.0\" or \"2,5,3,0\") are also the fixed file\n"
    "                          version when each is at most 65535; otherwise that is 0.0.0.0\n"
    "  --product-version TEXT  the ProductVersion string and fixed product version in the same\n"
    "                          way (default: the file version's)\n"
    "  --translation LANG,CP   a Translation pair, both in hexadecimal (default 0414,04E4);\n"
    "                          repeat for more pairs, in order\n"
    "  --no-translation        the block has no Translation\n"
    "  --table NAME            start another string table named NAME (e.g. 040904B0); the\n"
    "                          --string options that follow go into it\n"
    "  --string KEY=VALUE      a string of the current table (repeatable)\n"
    "  --omit KEY              leave FileVersion or ProductVersion out of the main table\n"
    "  --help                  show this text\n"
    "\n"
    "The main string table is named by the first Translation pair (041404E4 when there is none)\n"
    "and holds FileVersion, ProductVersion and the --string options given before any --table.\n"
    "It follows the tables of --table, unless one of them has its name (compared without case).\n"
    "Exit status: 0 stamped, 1 IN could not be read or stamped or OUT not written, 2 bad arguments.\n";

// Exit status 2 means a wrong command line; the one line goes to standard error with the pointer
// to --help.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "zavstamp: %s (try --help)\n", text.c_str());
    return 2;
}

// Exit status 1 is for an input that cannot be read or stamped, or an output not written; the
// command line was fine, so there is no --help hint.
int Failure(const std::string& text) {
    std::fprintf(stderr, "zavstamp: %s\n", text.c_str());
    return 1;
}

// Only ASCII letters fold, so other bytes, UTF-8 included, must match exactly. Table names and
// string keys are compared this way, so "fileversion" clashes with "FileVersion".
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The first four runs of digits of a version text, missing ones 0; all 0 when one exceeds 16 bits.
void FixedVersion(const std::string& text, uint16_t (&version)[4]) {
    uint32_t numbers[4] = {};
    int count = 0;
    bool inNumber = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (!inNumber && count == 4) break;
            if (!inNumber) ++count;
            inNumber = true;
            numbers[count - 1] = numbers[count - 1] * 10 + uint32_t(c - '0');
            if (numbers[count - 1] > 0xFFFF) {
                for (auto& v : version) v = 0;
                return;
            }
        } else {
            inNumber = false;
        }
    }
    for (int i = 0; i < 4; ++i) version[i] = static_cast<uint16_t>(numbers[i]);
}

// One to four hexadecimal digits, with or without "0x".
std::optional<uint16_t> ParseHex16(std::string text) {
    // The prefix goes only when something follows it, so "0x" alone stays and fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
    // At most four digits, so shifting never drops one: "04E4" gives 0x04E4, while "" and "12345"
    // are refused.
    if (text.empty() || text.size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = static_cast<uint16_t>(value << 4 | digit);
    }
    return value;
}

// A write may store fewer bytes than asked, hence the loop; a failed write or one that stores
// nothing ends it with false rather than spinning.
bool WriteAll(platform::File& file, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        auto n = file.Write(bytes.data() + done, bytes.size() - done);
        if (!n || *n == 0) return false;
        done += *n;
    }
    return true;
}

// Writes `bytes` to `path` through a file beside it that is renamed into place, so that `path`
// is never seen half written; the new file gets the access rights of `rightsFrom`.
bool WriteReplacing(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& rightsFrom) {
    const std::string partial = platform::PartialNameBeside(path);
    bool ok = false;
    {
        // The inner scope closes the new file before its rights are copied and it is renamed over
        // `path`.
        auto file = platform::File::Create(partial);
        ok = file && WriteAll(*file, bytes);
    }
    // Each step runs only when the one before succeeded; on any failure the partial file is
    // deleted so none stays behind.
    ok = ok && platform::CopyAccessRights(rightsFrom, partial) && platform::ReplaceFile(partial, path);
    if (!ok) platform::DeleteFile(partial);
    return ok;
}

}  // namespace

// Options are read first; the required ones are checked and defaults filled only after the loop,
// so options may come in any order. Then the block is built, IN is read and stamped, and the
// result is written.
int main(int argc, char** argv) {
    std::optional<std::string> fileVersion, productVersion;
    std::vector<platform::VersionTranslation> translations;
    bool noTranslation = false;
    std::vector<std::string> omitted;
    // The main table's strings, and the other tables in the order named.
    std::vector<std::pair<std::string, std::string>> mainStrings;
    std::vector<platform::VersionBlockSpec::Table> tables;
    std::string in, out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // value() moves i past the option's value, so that value is never taken as IN or OUT; it
        // gives nullptr when the option is last.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--file-version" || arg == "--product-version") {
            const char* text = value();
            if (text == nullptr) return UsageError(arg + " needs a version text");
            (arg == "--file-version" ? fileVersion : productVersion) = text;
        } else if (arg == "--translation") {
            const char* text = value();
            // A missing value becomes "", which then fails like a malformed one, so both get the
            // same message.
            const std::string pair = text != nullptr ? text : "";
            const size_t comma = pair.find(',');
            auto language = ParseHex16(pair.substr(0, comma));
            // Without a comma the whole text is the language and there is no code page, so "0414"
            // alone is refused.
            auto codePage = comma == std::string::npos ? std::nullopt : ParseHex16(pair.substr(comma + 1));
            if (!language || !codePage) return UsageError("--translation needs LANG,CP in hexadecimal, e.g. 0414,04E4");
            translations.push_back({*language, *codePage});
        } else if (arg == "--no-translation") {
            noTranslation = true;
        } else if (arg == "--table") {
            const char* name = value();
            // Names compare without case, so "040904b0" after "040904B0" is refused as given
            // twice.
            if (name == nullptr || *name == '\0') return UsageError("--table needs a name");
            for (const auto& t : tables) {
                if (SameTextIgnoringCase(t.name, name)) {
                    return UsageError(std::string("table ") + name + " given twice");
                }
            }
            tables.push_back({name, {}});
        } else if (arg == "--string") {
            const char* text = value();
            const std::string pair = text != nullptr ? text : "";
            const size_t equals = pair.find('=');
            if (equals == std::string::npos || equals == 0) return UsageError("--string needs KEY=VALUE");
            // A string goes to the table opened last: "--string A=1 --table T --string B=2" puts A
            // in the main table and B in T. Only the first '=' splits, so "K=a=b" gives the value
            // "a=b", and an empty value is allowed.
            auto& strings = tables.empty() ? mainStrings : tables.back().strings;
            strings.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        } else if (arg == "--omit") {
            const char* key = value();
            // Only these two exact names; a repeated --omit is stored again and changes nothing.
            if (key == nullptr || (std::string(key) != "FileVersion" && std::string(key) != "ProductVersion"))
                return UsageError("--omit needs FileVersion or ProductVersion");
            omitted.push_back(key);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (in.empty()) {
            in = arg;
        } else if (out.empty()) {
            out = arg;
        } else {
            return UsageError("too many arguments");
        }
    }
    if (!fileVersion) return UsageError("--file-version is required");
    if (in.empty()) return UsageError("no input file given");
    // Checked after the loop, so the order of the two options does not matter.
    if (noTranslation && !translations.empty()) {
        return UsageError("--no-translation and --translation exclude each other");
    }
    // Code page 1252 is 0x04E4, so this is the default pair 0414,04E4.
    if (!noTranslation && translations.empty()) translations.push_back({0x0414, 1252});
    // Both fixed versions then come from the same text.
    if (!productVersion) productVersion = fileVersion;

    platform::VersionBlockSpec spec;
    FixedVersion(*fileVersion, spec.fileVersion);
    FixedVersion(*productVersion, spec.productVersion);
    if (!noTranslation) spec.translations = translations;
    // With no Translation, the main table is still named from the default pair.
    const std::string mainName = platform::VersionTableName(noTranslation ? platform::VersionTranslation{0x0414, 1252}
                                                                          : translations.front());
    // The main table's own strings come first, then those of a --table that names it.
    std::vector<std::pair<std::string, std::string>> own;
    auto isOmitted = [&](const std::string& key) {
        for (const auto& o : omitted) {
            if (o == key) return true;
        }
        return false;
    };
    // The main table's order: FileVersion, ProductVersion, then the --string options given before
    // any --table, in order.
    if (!isOmitted("FileVersion")) own.emplace_back("FileVersion", *fileVersion);
    if (!isOmitted("ProductVersion")) own.emplace_back("ProductVersion", *productVersion);
    own.insert(own.end(), mainStrings.begin(), mainStrings.end());
    bool placed = false;
    for (auto& t : tables) {
        if (SameTextIgnoringCase(t.name, mainName)) {
            // The main strings go in front of that table's own ones, and the table keeps its place
            // among the others; names were refused as duplicates above, so at most one table
            // matches.
            t.strings.insert(t.strings.begin(), own.begin(), own.end());
            placed = true;
        }
    }
    // Otherwise the main table comes last, after every --table.
    if (!placed) tables.push_back({mainName, own});
    // Keys are checked after the merge and without case, so a --string FileVersion=... in the main
    // table clashes with the automatic one unless --omit FileVersion is given.
    for (const auto& t : tables) {
        for (size_t a = 0; a < t.strings.size(); ++a) {
            for (size_t b = a + 1; b < t.strings.size(); ++b) {
                if (SameTextIgnoringCase(t.strings[a].first, t.strings[b].first))
                    return UsageError(t.strings[a].first + " given twice in table " + t.name);
            }
        }
    }
    spec.tables = std::move(tables);
    auto block = platform::BuildVersionBlock(spec);
    // An empty result means the block is too big; that comes from the arguments, hence status 2.
    if (!block) return UsageError("the version resource would exceed 65535 bytes");

    platform::MappedFile input;
    // Any step other than None means IN could not be opened or mapped.
    if (input.Open(in) != platform::MappedFile::Step::None) return Failure("cannot read " + in);
    std::string why;
    auto stamped = platform::StampVersionSection(input.Data(), input.Size(), *block, &why);
    // The stamped bytes are a buffer of their own, so the mapping is closed before the write,
    // which may replace IN itself.
    input.Close();
    if (!stamped) return Failure(in + ": " + why);
    // Without OUT, IN is replaced by the rename; the access rights always come from IN.
    const std::string target = out.empty() ? in : out;
    if (!WriteReplacing(target, *stamped, in)) return Failure("cannot write " + target);
    return 0;
}
