// POSIX backend of the registry: one file per root in the registry export layout.

#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/Files.h"
#include "platform/Folders.h"

namespace zav::platform {

namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";
constexpr const char* kBom = "\xEF\xBB\xBF";
// The programs keep a handful of values; a file this large is not one of theirs.
constexpr size_t kMaxFileSize = 16u << 20;

const char* RootName(RegistryRoot root) {
    return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// ---- Names without case ----

// Upper-cases the letters of ASCII and of Latin-1 in UTF-8 text (U+00E0..U+00FE but U+00F7 become
// U+00C0..U+00DE, which in UTF-8 changes only the byte after 0xC3). 0xC3 is never a continuation
// byte, so the text is worked through byte by byte.
std::string Folded(const std::string& text) {
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (c == 0xC3 && i + 1 < out.size()) {
            auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0xA0 && next <= 0xBE && next != 0xB7) out[i + 1] = static_cast<char>(next - 0x20);
            ++i;
        }
    }
    return out;
}

bool SameName(const std::string& a, const std::string& b) { return a.size() == b.size() && Folded(a) == Folded(b); }

// ---- The file's layout ----

// One key line, or one value with all its continued lines.
struct Entry {
    enum class Kind { Key, Value };
    Kind kind = Kind::Key;
    size_t begin = 0, end = 0;  // its bytes in the file, line ends included
    // Key: whether the line names this file's root, and the path after the root.
    bool ownRoot = false;
    std::string path;
    // Value: the key line it belongs to, its name ("" for the default value), whether it was
    // written @, and its data when it is a string.
    size_t key = 0;
    std::string name;
    bool at = false;
    bool isString = false;
    std::string value;
};

struct RegistryText {
    std::string text;
    std::string eol = "\n";  // the line end of the header line, used for the lines a write adds
    std::vector<Entry> entries;
};

// A carriage return that ends no line (a lone CR at the end of the file, or one before CR LF) counts
// as a blank, so that appending a line end after it leaves a line that still parses.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Reads a quoted text at `i` ("..." with \\ and \" the only escapes) into `out`; `i` ends after
// the closing quote. False when the text is not closed or holds another escape.
bool ReadQuoted(const std::string& line, size_t& i, std::string& out) {
    if (i >= line.size() || line[i] != '"') return false;
    for (++i; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) return false;
            c = line[++i];
        }
        out += c;
    }
    return false;
}

// Whether typed data starts with a type tag as an export writes it: "dword:", "hex:", "hex(2):".
bool HasTypeTag(const std::string& data) {
    size_t i = 0;
    while (i < data.size() && std::isalpha(static_cast<unsigned char>(data[i]))) ++i;
    if (i == 0) return false;
    if (i < data.size() && data[i] == '(') {
        size_t digits = ++i;
        while (i < data.size() && std::isxdigit(static_cast<unsigned char>(data[i]))) ++i;
        if (i == digits || i >= data.size() || data[i] != ')') return false;
        ++i;
    }
    return i < data.size() && data[i] == ':';
}

std::string TrimmedRight(std::string text) {
    while (!text.empty() && IsBlank(text.back())) text.pop_back();
    return text;
}

// Strips trailing backslashes from a key path: "[HKEY_CURRENT_USER\SOFTWARE\]" is "SOFTWARE".
std::string WithoutTrailingBackslashes(std::string path) {
    while (!path.empty() && path.back() == '\\') path.pop_back();
    return path;
}

// Parses the whole file; nothing when it is not in the export layout (see Registry.h). An empty
// file is a registry without keys.
std::optional<RegistryText> Parse(std::string text, RegistryRoot root) {
    RegistryText parsed;
    parsed.text = std::move(text);
    const std::string& s = parsed.text;
    if (s.empty()) return parsed;

    // The physical lines: [begin, contentEnd) without the line end, next = start of the next line.
    size_t pos = s.compare(0, 3, kBom) == 0 ? 3 : 0;
    auto lineAt = [&](size_t begin, size_t& contentEnd, size_t& next) {
        size_t nl = s.find('\n', begin);
        next = nl == std::string::npos ? s.size() : nl + 1;
        contentEnd = nl == std::string::npos ? s.size() : nl;
        if (contentEnd > begin && s[contentEnd - 1] == '\r') --contentEnd;
    };

    size_t contentEnd, next;
    lineAt(pos, contentEnd, next);
    if (TrimmedRight(s.substr(pos, contentEnd - pos)) != kHeader) return std::nullopt;
    if (contentEnd + 1 < next) parsed.eol = "\r\n";
    pos = next;

    std::optional<size_t> currentKey;
    while (pos < s.size()) {
        size_t begin = pos;
        lineAt(begin, contentEnd, next);
        std::string line = TrimmedRight(s.substr(begin, contentEnd - begin));
        size_t first = 0;
        while (first < line.size() && IsBlank(line[first])) ++first;
        line.erase(0, first);

        if (line.empty() || line[0] == ';') {
            pos = next;
            continue;
        }
        Entry entry;
        entry.begin = begin;
        if (line[0] == '[') {
            if (line.size() < 2 || line.back() != ']' || line[1] == '-') return std::nullopt;
            std::string inner = line.substr(1, line.size() - 2);
            size_t slash = inner.find('\\');
            std::string rootName = inner.substr(0, slash);
            entry.kind = Entry::Kind::Key;
            entry.ownRoot = SameName(rootName, RootName(root));
            entry.path = slash == std::string::npos ? "" : WithoutTrailingBackslashes(inner.substr(slash + 1));
            entry.end = next;
            currentKey = parsed.entries.size();
        } else if (line[0] == '"' || line[0] == '@') {
            if (!currentKey) return std::nullopt;
            entry.kind = Entry::Kind::Value;
            entry.key = *currentKey;
            size_t i = 0;
            if (line[0] == '@') {
                entry.at = true;
                i = 1;
            } else if (!ReadQuoted(line, i, entry.name)) {
                return std::nullopt;
            }
            while (i < line.size() && IsBlank(line[i])) ++i;
            if (i >= line.size() || line[i] != '=') return std::nullopt;
            ++i;
            while (i < line.size() && IsBlank(line[i])) ++i;
            if (i < line.size() && line[i] == '"') {
                entry.isString = true;
                if (!ReadQuoted(line, i, entry.value) || i != line.size()) return std::nullopt;
            } else {
                if (!HasTypeTag(line.substr(i))) return std::nullopt;
                // hex data runs on over the lines that the one before ends with a backslash.
                std::string tail = line;
                while (!tail.empty() && tail.back() == '\\') {
                    if (next >= s.size()) return std::nullopt;
                    size_t continued = next;
                    lineAt(continued, contentEnd, next);
                    tail = TrimmedRight(s.substr(continued, contentEnd - continued));
                }
            }
            entry.end = next;
        } else {
            return std::nullopt;
        }
        parsed.entries.push_back(std::move(entry));
        pos = next;
    }
    return parsed;
}

// The key lines of `path` under this file's root, in file order.
std::vector<size_t> Sections(const RegistryText& parsed, const std::string& path) {
    std::vector<size_t> found;
    for (size_t i = 0; i < parsed.entries.size(); ++i) {
        const Entry& e = parsed.entries[i];
        if (e.kind == Entry::Kind::Key && e.ownRoot && SameName(e.path, path)) found.push_back(i);
    }
    return found;
}

bool InSections(const std::vector<size_t>& sections, size_t key) {
    for (size_t s : sections)
        if (s == key) return true;
    return false;
}

// The string values of `path`; a later line of a name replaces an earlier one of any type.
std::vector<std::pair<std::string, std::string>> StringValues(const RegistryText& parsed, const std::string& path) {
    std::vector<size_t> sections = Sections(parsed, path);
    std::vector<std::pair<std::string, std::string>> values;
    for (const Entry& e : parsed.entries) {
        if (e.kind != Entry::Kind::Value || !InSections(sections, e.key)) continue;
        for (size_t i = 0; i < values.size(); ++i) {
            if (SameName(values[i].first, e.name)) {
                values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (e.isString) values.emplace_back(e.name, e.value);
    }
    return values;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string ValueLine(const std::string& name, bool at, const std::string& value) {
    return (at || name.empty() ? std::string("@") : Quoted(name)) + "=" + Quoted(value);
}

bool EndsWithBlankLine(const std::string& text) {
    if (text.empty() || text.back() != '\n') return false;
    size_t end = text.size() - 1;
    if (end > 0 && text[end - 1] == '\r') --end;
    return end > 0 && text[end - 1] == '\n';
}

// The text with key lines for `path` and each of its missing parents appended, as RegCreateKey
// makes them. An empty file gets the header line first.
std::string WithKey(const RegistryText& parsed, RegistryRoot root, const std::string& path) {
    std::string out = parsed.text;
    if (out.empty()) out = std::string(kHeader) + parsed.eol;
    if (out.back() != '\n') out += parsed.eol;
    // Each part of the path in turn, "a", "a\b", ...; the root alone (which always exists) gets a
    // line only to hold a value.
    for (size_t end = 0; end != std::string::npos;) {
        end = path.empty() ? std::string::npos : path.find('\\', end + 1);
        std::string part = path.substr(0, end);
        if (!Sections(parsed, part).empty()) continue;
        // An export puts a blank line before each key.
        if (!EndsWithBlankLine(out)) out += parsed.eol;
        out += "[" + std::string(RootName(root)) + (part.empty() ? "" : "\\") + part + "]" + parsed.eol;
    }
    return out;
}

// The text with the string value `name` of `path` set to `value`.
std::string WithValue(const RegistryText& parsed, RegistryRoot root, const std::string& path, const std::string& name,
                      const std::string& value) {
    std::vector<size_t> sections = Sections(parsed, path);
    const std::string& s = parsed.text;
    if (sections.empty()) {
        return WithKey(parsed, root, path) + ValueLine(name, false, value) + parsed.eol;
    }
    // A value line of that name: the last one, which is the one that counts.
    const Entry* last = nullptr;
    for (const Entry& e : parsed.entries)
        if (e.kind == Entry::Kind::Value && InSections(sections, e.key) && SameName(e.name, name)) last = &e;
    if (last != nullptr) {
        std::string lineEnd;
        if (s[last->end - 1] == '\n') lineEnd = last->end >= 2 && s[last->end - 2] == '\r' ? "\r\n" : "\n";
        return s.substr(0, last->begin) + ValueLine(last->name, last->at, value) + lineEnd + s.substr(last->end);
    }
    // A new value goes after the last value of the key's last section.
    size_t after = parsed.entries[sections.back()].end;
    for (const Entry& e : parsed.entries)
        if (e.kind == Entry::Kind::Value && e.key == sections.back()) after = e.end;
    std::string line = ValueLine(name, false, value) + parsed.eol;
    if (after == s.size() && !s.empty() && s.back() != '\n') line = parsed.eol + line;
    return s.substr(0, after) + line + s.substr(after);
}

// ---- The file on disk ----

// Owns one descriptor and closes it on destruction.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // Closes the descriptor; false when close reports an error (for a written file: the data
    // may not have arrived).
    bool Close() {
        if (fd_ < 0) return true;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 || errno == EINTR;
    }

private:
    int fd_;
};

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to `count` bytes, going on after short reads; the bytes read, or -1 on failure.
ssize_t ReadFully(int fd, char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFully(int fd, const char* data, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome ReadWhole(const std::string& path, std::string& text) {
    text.clear();
    // O_NONBLOCK: a FIFO in the file's place must not hang the open; it is refused below.
    Descriptor file(OpenRetrying(path, O_RDONLY | O_NONBLOCK));
    if (file.Get() < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    struct stat st {};
    if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileSize)
        return ReadOutcome::Failed;
    // One byte more than the size: a file that grew since fstat is read to its end all the same.
    for (size_t want = static_cast<size_t>(st.st_size) + 1;; want = text.size() + 4096) {
        size_t have = text.size();
        text.resize(want);
        ssize_t n = ReadFully(file.Get(), text.data() + have, want - have);
        if (n < 0) return ReadOutcome::Failed;
        text.resize(have + static_cast<size_t>(n));
        if (text.size() < want) return ReadOutcome::Read;
        if (text.size() > kMaxFileSize) return ReadOutcome::Failed;
    }
}

// An exclusive advisory lock on "<file>.lock", held while it lives. flock locks belong to the open
// file, so two threads of one process exclude each other as two processes do.
class WriteLock {
public:
    explicit WriteLock(const std::string& file, RegistryRoot root) {
        std::string name = file + ".lock";
        int fd = OpenRetrying(name, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
        if (fd < 0) return;
        if (root == RegistryRoot::CurrentUser) GiveToInvokingUser(name);
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
    }
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& Path() const { return path_; }
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

std::string FolderOf(const std::string& file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// Writes `text` to `file` by writing a file beside it and renaming that over it. The new file
// keeps the old one's mode (and owner, when run as root); a new user file goes to the user who
// raised the rights. Called with the write lock held, which also makes the temporary name unique.
bool ReplaceFile(const std::string& file, const std::string& text, RegistryRoot root) {
    struct stat old {};
    bool existed = ::stat(file.c_str(), &old) == 0;
    if (existed && !S_ISREG(old.st_mode)) return false;

    TemporaryFile temp(PartialNameBeside(file));
    ::unlink(temp.Path().c_str());  // a leftover of a crashed writer with a reused process id
    Descriptor out(OpenRetrying(temp.Path(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
    if (out.Get() < 0) {
        temp.Keep();  // not ours: never remove what another created
        return false;
    }
    if (!WriteFully(out.Get(), text.data(), text.size())) return false;
    if (existed) {
        if (::fchmod(out.Get(), old.st_mode & 07777) != 0) return false;
        if (::geteuid() == 0 && ::fchown(out.Get(), old.st_uid, old.st_gid) != 0) return false;
    } else if (root == RegistryRoot::CurrentUser && !GiveToInvokingUser(temp.Path())) {
        return false;
    }
    // The rename makes the write atomic: a reader sees the old file or the new one, never a mix.
    // Like the Windows registry, which flushes on its own schedule (RegFlushKey is separate), the
    // write is not forced to the disk here: on a journalling file system that would wait for
    // every other file the program has written, such as a download of hundreds of megabytes.
    if (!out.Close()) return false;
    if (::rename(temp.Path().c_str(), file.c_str()) != 0) return false;
    temp.Keep();
    return true;
}

// The key path without its leading and trailing backslashes; nothing when a part is empty.
std::optional<std::string> NormalPath(const std::string& path) {
    size_t begin = 0, end = path.size();
    while (begin < end && path[begin] == '\\') ++begin;
    while (end > begin && path[end - 1] == '\\') --end;
    std::string inner = path.substr(begin, end - begin);
    if (inner.find("\\\\") != std::string::npos) return std::nullopt;
    return inner;
}

bool CarriesAsStringLine(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Under the lock: reads and parses the file, lets `change` form the new text (nothing: no write
// is needed), and writes it. The parsed text that is in the file afterwards goes to `result`.
template <typename Change>
bool ChangeFile(const std::string& file, RegistryRoot root, RegistryText& result, Change change) {
    std::string folder = FolderOf(file);
    if (!CreateDirectories(folder)) return false;
    WriteLock lock(file, root);
    if (!lock.Held()) return false;
    std::string text;
    ReadOutcome outcome = ReadWhole(file, text);
    if (outcome == ReadOutcome::Failed) return false;
    auto parsed = Parse(std::move(text), root);
    if (!parsed) return false;
    std::optional<std::string> updated = change(*parsed, outcome == ReadOutcome::Missing);
    if (!updated) {
        result = std::move(*parsed);
        return true;
    }
    // A change only adds or replaces whole lines that parse; the check makes sure that a file this
    // code could not read again is never written.
    auto reparsed = Parse(*updated, root);
    if (!reparsed || !ReplaceFile(file, *updated, root)) return false;
    result = std::move(*reparsed);
    return true;
}

}  // namespace

std::string RegistryFile(RegistryRoot root) {
    const char* name = std::getenv(root == RegistryRoot::LocalMachine ? "ZAV_REGISTRY_MACHINE" : "ZAV_REGISTRY_USER");
    if (name != nullptr && *name != '\0') return name;
    if (root == RegistryRoot::LocalMachine) return "/etc/zav/HKEY_LOCAL_MACHINE.reg";
    std::string config = ConfigFolder();
    if (config.empty()) return {};
    if (config.back() == '/') config.pop_back();
    return config + "/zav/HKEY_CURRENT_USER.reg";
}

std::optional<RegistryKey> RegistryKey::Open(RegistryRoot root, const std::string& path, bool create) {
    auto normal = NormalPath(path);
    std::string file = RegistryFile(root);
    if (!normal || file.empty()) return std::nullopt;

    RegistryText parsed;
    if (create) {
        auto addKey = [&](const RegistryText& current, bool missing) -> std::optional<std::string> {
            if (normal->empty()) {
                // The root always exists: only a missing file is made, with its header line.
                if (!missing) return std::nullopt;
                return std::string(kHeader) + current.eol;
            }
            if (!Sections(current, *normal).empty()) return std::nullopt;
            return WithKey(current, root, *normal);
        };
        bool done = ChangeFile(file, root, parsed, addKey);
        if (!done) return std::nullopt;
    } else {
        std::string text;
        if (ReadWhole(file, text) != ReadOutcome::Read) return std::nullopt;
        auto read = Parse(std::move(text), root);
        if (!read || (!normal->empty() && Sections(*read, *normal).empty())) return std::nullopt;
        parsed = std::move(*read);
    }

    RegistryKey key;
    key.root_ = root;
    key.path_ = *normal;
    key.file_ = file;
    key.values_ = StringValues(parsed, key.path_);
    return key;
}

std::optional<std::string> RegistryKey::ReadString(const std::string& name) const {
    for (const auto& [stored, value] : values_)
        if (SameName(stored, name)) return value;
    return std::nullopt;
}

bool RegistryKey::WriteString(const std::string& name, const std::string& value) {
    if (!CarriesAsStringLine(name) || !CarriesAsStringLine(value)) return false;
    RegistryText parsed;
    bool done = ChangeFile(file_, root_, parsed, [&](const RegistryText& current, bool) -> std::optional<std::string> {
        return WithValue(current, root_, path_, name, value);
    });
    if (!done) return false;
    values_ = StringValues(parsed, path_);
    return true;
}

}  // namespace zav::platform
