#pragma once
// The layout of an update content: header, delta numbers and the 43-byte archive entry.
// Shared by the content decoder of the patch program and by the update file writer.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zav {

// The header at the very start of an update content.
struct TUpdateHeader {
    std::string productName;   // shown in the patch program's messages and title
    std::string fromVersion;   // empty: the update applies to any installed executable
    uint32_t fromChecksum = 0; // CRC-32 of the executable the update applies to
    std::string toVersion;
    uint32_t toChecksum = 0;   // CRC-32 of the executable the delta produces
};

// Header sizes: three counted texts and two checksums.
inline constexpr size_t kMinHeaderSize = 11;
inline constexpr size_t kMaxHeaderSize = 3 * 256 + 8;

// Returns the length of the header that begins `data`, or 0 when `size` bytes are not yet
// enough to hold all of it.
size_t HeaderLength(const uint8_t* data, size_t size);
// Parses a complete header (`HeaderLength` bytes).
TUpdateHeader ParseHeader(const uint8_t* data);
// Appends the header's bytes. Texts longer than 255 bytes are the caller's fault and are cut.
void AppendHeader(const TUpdateHeader& header, std::string& out);

// ---- Delta numbers ----

// Command kinds by the top bits of the command byte.
enum class CommandKind { Literal, OldCopy, NewCopy };
CommandKind KindOf(uint8_t commandByte);
// Further length bytes (0 to 3) that follow a command byte.
int LengthExtraBytes(uint8_t commandByte);
// Further bytes (0 to 3) that follow the first byte of a position or distance.
int OperandExtraBytes(uint8_t firstByte);
// The length of a command (field of 1 + LengthExtraBytes bytes).
uint32_t LengthValue(const uint8_t* field);
// A position or distance (field of 1 + OperandExtraBytes bytes).
uint32_t OperandValue(const uint8_t* field);

// Largest values the number forms carry.
inline constexpr uint32_t kMaxLiteralLength = 268435455;
inline constexpr uint32_t kMaxCopyLength = 134217727;
inline constexpr uint32_t kMaxOperand = 536870911;

// Append the shortest form of each number.
void AppendLiteralCommand(uint32_t length, std::string& out);
void AppendCopyCommand(CommandKind kind, uint32_t length, uint32_t operand, std::string& out);
// The end command: an old-copy of length 0 from position 0 (0x80 0x00).
void AppendEndCommand(std::string& out);

// ---- Archive ----

inline constexpr size_t kEntrySize = 43;
inline constexpr size_t kMaxFolderText = 132;  // the layout's carry-over limit
inline constexpr size_t kMaxFileNameField = 12;
inline constexpr size_t kMaxContinuationArea = 20;  // "WPL" and up to 17 characters
inline constexpr size_t kMaxEntryName = kMaxFileNameField + kMaxContinuationArea - 3;
inline constexpr uint8_t kEndOfFolderAttributes = 0x40;
inline constexpr int16_t kEndOfArchive = -1;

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
    // Splits `name` (at most kMaxEntryName bytes) into the file name field and, for the part
    // beyond 12 characters, a "WPL" continuation.
    void SetName(std::string_view name);
    // The end-of-folder entry.
    static TArchiveEntry EndOfFolder();
};

// True when a folder text stays inside the install root: empty, or a backslash followed by
// folder names (no "." or "..", no drive colon, no control characters, no empty name except
// a trailing backslash); "/" counts as a separator too, since it is one on POSIX.
bool IsSafeFolderText(std::string_view text);
// True when an entry name is one plain file name: not empty, not "." or "..", no separator,
// colon or control character.
bool IsSafeEntryName(std::string_view name);

}  // namespace zav
