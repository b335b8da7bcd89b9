#pragma once
// The layout of an update content, read and written side by side: the header, the delta's
// numbers and end command, and the file archive's folder lengths, 43-byte entries and end mark.
// The patch program's content decoder reads through it; the update file writer, the delta
// writer and the tests' content builders write through it, so each form and limit is stated
// once. A writer refuses a value that its field cannot carry (std::invalid_argument) and
// appends nothing then: a cut or masked value would make a content that decodes to something
// else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zav {

// Where the writers below append: a std::string or a std::vector<uint8_t>. It converts
// implicitly from either, so that a caller passes its buffer as it is.
class ByteSink {
public:
    ByteSink(std::string& out) : text_(&out) {}
    ByteSink(std::vector<uint8_t>& out) : bytes_(&out) {}

    // Appends `count` bytes.
    void Append(const uint8_t* data, size_t count);

private:
    std::string* text_ = nullptr;
    std::vector<uint8_t>* bytes_ = nullptr;
};

// The header at the very start of an update content.
struct TUpdateHeader {
    std::string productName;   // shown in the patch program's messages and title
    std::string fromVersion;   // empty: the update applies to any installed executable
    uint32_t fromChecksum = 0; // CRC-32 of the executable the update applies to
    std::string toVersion;
    uint32_t toChecksum = 0;   // CRC-32 of the executable the delta produces
};

// The longest text a header field carries (its count is one byte).
inline constexpr size_t kMaxHeaderText = 255;
// Header sizes: three counted texts and two checksums.
inline constexpr size_t kMinHeaderSize = 11;
inline constexpr size_t kMaxHeaderSize = 3 * (1 + kMaxHeaderText) + 8;

// Returns the length of the header that begins `data`, or 0 when `size` bytes are not yet
// enough to hold all of it.
size_t HeaderLength(const uint8_t* data, size_t size);
// Parses a complete header (`HeaderLength` bytes).
TUpdateHeader ParseHeader(const uint8_t* data);
// Appends the header's bytes. Throws std::invalid_argument when a text is longer than
// kMaxHeaderText bytes.
void AppendHeader(const TUpdateHeader& header, ByteSink out);

// ---- Delta numbers ----
//
// A command byte's top bits give its kind (0x: literal, 10: old-copy, 11: new-copy). The length
// sits in the command byte's low bits and 0 to 3 further bytes; a copy is followed by its position
// (old-copy) or distance (new-copy) in 1 to 4 bytes. The first byte of every number carries flag
// bits that say how many further bytes follow; those bytes hold the low part, least significant
// first. The delta ends with an old-copy of length 0 from position 0.

// Command kinds by the top bits of the command byte.
enum class CommandKind { Literal, OldCopy, NewCopy };

// Largest values the number forms carry.
inline constexpr uint32_t kMaxLiteralLength = 268'435'455;  // 0111 xxxx + 3 bytes
inline constexpr uint32_t kMaxCopyLength = 134'217'727;     // 1t11 1xxx + 3 bytes
inline constexpr uint32_t kMaxOperand = 536'870'911;        // 111x xxxx + 3 bytes

// The patch program carries a new-copy out in steps of this many bytes; each step reads only
// bytes that exist before it, so a copy needs distance >= kNewCopyStep or distance >= length.
inline constexpr uint32_t kNewCopyStep = 4096;

// True when the patch program can carry out a new-copy of `length` bytes from `distance` bytes
// back: every 4096-byte step must read bytes written before it.
constexpr bool NewCopyAllowed(uint64_t distance, uint64_t length) {
    return distance > 0 && distance <= kMaxOperand && (distance >= kNewCopyStep || distance >= length);
}

// Reading. The fields come from outside: every byte value is read as some form, and the caller
// checks what the values mean.

// The kind that a command byte announces.
CommandKind KindOf(uint8_t commandByte);
// Further length bytes (0 to 3) that follow a command byte.
int LengthExtraBytes(uint8_t commandByte);
// Further bytes (0 to 3) that follow the first byte of a position or distance.
int OperandExtraBytes(uint8_t firstByte);
// The length of a command (field of 1 + LengthExtraBytes bytes).
uint32_t LengthValue(const uint8_t* field);
// A position or distance (field of 1 + OperandExtraBytes bytes).
uint32_t OperandValue(const uint8_t* field);

// Writing. Every number is written in its shortest form; a value beyond its form's range is
// refused (std::invalid_argument) and nothing is appended.

// Bytes (1 to 4) that the shortest form of each number takes, for an encoder's cost model. A
// value beyond the form's range counts as the longest form.
int LiteralLengthSize(uint32_t length);
int CopyLengthSize(uint32_t length);
int OperandSize(uint32_t value);

// Appends a literal command: the command byte and length (at most kMaxLiteralLength). The data
// bytes are the caller's to append.
void AppendLiteralCommand(uint32_t length, ByteSink out);
// Appends the command byte and length (at most kMaxCopyLength) of an old-copy or new-copy.
void AppendCopyLength(CommandKind kind, uint32_t length, ByteSink out);
// Appends a position or distance field (at most kMaxOperand).
void AppendOperand(uint32_t value, ByteSink out);
// Appends a whole copy command: its length, then its position or distance. Both are checked
// before either is appended.
void AppendCopyCommand(CommandKind kind, uint32_t length, uint32_t operand, ByteSink out);
// Appends the end command: an old-copy of length 0 from position 0 (0x80 0x00).
void AppendEndCommand(ByteSink out);

// ---- Archive ----

// A folder group: a 2-byte folder text length (signed, little-endian), the folder text, its
// entries, and an end-of-folder entry. A length of kEndOfArchive ends the archive instead.
inline constexpr size_t kFolderLengthSize = 2;
inline constexpr size_t kEntrySize = 43;
inline constexpr size_t kMaxFolderText = 132;  // the layout's carry-over limit
inline constexpr size_t kMaxFileNameField = 12;
inline constexpr size_t kMaxContinuationArea = 20;  // "WPL" and up to 17 characters
inline constexpr size_t kMaxEntryName = kMaxFileNameField + kMaxContinuationArea - 3;
inline constexpr uint8_t kEndOfFolderAttributes = 0x40;
inline constexpr int16_t kEndOfArchive = -1;
// Sizes in an entry are signed 32-bit: the largest file the archive carries.
inline constexpr uint64_t kMaxEntryData = 0x7FFF'FFFF;

// One archive entry record (the MS-DOS find-file record's layout).
struct TArchiveEntry {
    std::array<uint8_t, 21> continuation{};  // count byte, then up to 20 characters
    uint8_t attributes = 0;
    uint16_t time = 0;  // MS-DOS time word, local time
    uint16_t date = 0;  // MS-DOS date word
    int32_t size = 0;   // data bytes that follow; 0 or less means none
    std::array<uint8_t, 13> fileName{};  // count byte, then up to 12 characters

    static TArchiveEntry Parse(const uint8_t* record);
    void Serialize(uint8_t* record) const;

    // The counts lie within their fields.
    bool CountsValid() const { return continuation[0] <= 20 && fileName[0] <= 12; }
    bool IsEndOfFolder() const { return fileName[0] == 0 && attributes == kEndOfFolderAttributes; }
    // The file name field's text.
    std::string FileName() const;
    // The name continuation: the area's characters after "WPL" when it holds at least three
    // characters that begin with exactly "WPL"; otherwise empty.
    std::string NameContinuation() const;
    // File name followed by the name continuation.
    std::string FullName() const { return FileName() + NameContinuation(); }
    // Splits `name` into the file name field and, for the characters beyond the 12th, a "WPL"
    // continuation. Throws std::invalid_argument when it is longer than kMaxEntryName bytes.
    void SetName(std::string_view name);
    // The end-of-folder entry.
    static TArchiveEntry EndOfFolder();
};

// Reads a folder length field (kFolderLengthSize bytes): the folder text's length, or
// kEndOfArchive.
int16_t FolderLengthValue(const uint8_t* field);
// Appends the folder length and the folder text that begin a folder group ("" for the install
// root). Throws std::invalid_argument when the text is longer than kMaxFolderText bytes.
void AppendFolderStart(std::string_view text, ByteSink out);
// Appends one entry record (kEntrySize bytes). The entry's data bytes are the caller's to append.
void AppendEntry(const TArchiveEntry& entry, ByteSink out);
// Appends the end-of-folder entry that closes a folder group.
void AppendEndOfFolder(ByteSink out);
// Appends the end-of-archive mark: the last bytes of a content.
void AppendEndOfArchive(ByteSink out);

// True when a folder text stays inside the install root: empty, or a backslash followed by
// folder names (no "." or "..", no drive colon, no control characters, no empty name except
// a trailing backslash); "/" counts as a separator too, since it is one on POSIX.
bool IsSafeFolderText(std::string_view text);
// True when an entry name is one plain file name: not empty, not "." or "..", no separator,
// colon or control character.
bool IsSafeEntryName(std::string_view name);

}  // namespace zav
