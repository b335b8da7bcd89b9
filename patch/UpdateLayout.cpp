// The update content's field layout.

#include "UpdateLayout.h"

#include <algorithm>
#include <cstring>

namespace zav {

namespace {

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void AppendLe32(uint32_t v, std::string& out) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void AppendCounted(const std::string& text, std::string& out) {
    size_t n = std::min<size_t>(text.size(), 255);
    out += static_cast<char>(n);
    out.append(text, 0, n);
}

// value = (first AND mask) * 2^(8k) + b1 + b2 * 2^8 + b3 * 2^16
uint32_t Number(const uint8_t* field, int k, uint8_t mask) {
    uint32_t low = 0;
    for (int i = 0; i < k; ++i) low |= uint32_t(field[1 + i]) << (8 * i);
    return (uint32_t(field[0] & mask) << (8 * k)) | low;
}

void AppendNumber(uint8_t flags, uint32_t value, int k, std::string& out) {
    out += static_cast<char>(flags | (value >> (8 * k)));
    for (int i = 0; i < k; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

size_t HeaderLength(const uint8_t* data, size_t size) {
    size_t pos = 0;
    // name, from-version, 4, to-version, 4
    for (int field = 0; field < 5; ++field) {
        if (field == 2 || field == 4) {
            pos += 4;
        } else {
            if (pos >= size) return 0;
            pos += 1 + data[pos];
        }
    }
    return pos <= size ? pos : 0;
}

TUpdateHeader ParseHeader(const uint8_t* data) {
    TUpdateHeader h;
    size_t pos = 0;
    auto text = [&](std::string& out) {
        size_t n = data[pos++];
        out.assign(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    };
    text(h.productName);
    text(h.fromVersion);
    h.fromChecksum = ReadLe32(data + pos);
    pos += 4;
    text(h.toVersion);
    h.toChecksum = ReadLe32(data + pos);
    return h;
}

void AppendHeader(const TUpdateHeader& header, std::string& out) {
    AppendCounted(header.productName, out);
    AppendCounted(header.fromVersion, out);
    AppendLe32(header.fromChecksum, out);
    AppendCounted(header.toVersion, out);
    AppendLe32(header.toChecksum, out);
}

CommandKind KindOf(uint8_t b) {
    if (b < 0x80) return CommandKind::Literal;
    return b < 0xC0 ? CommandKind::OldCopy : CommandKind::NewCopy;
}

int LengthExtraBytes(uint8_t b) {
    if (KindOf(b) == CommandKind::Literal) {
        if ((b & 0x40) == 0) return 0;
        if ((b & 0x20) == 0) return 1;
        return (b & 0x10) == 0 ? 2 : 3;
    }
    if ((b & 0x20) == 0) return 0;
    if ((b & 0x10) == 0) return 1;
    return (b & 0x08) == 0 ? 2 : 3;
}

int OperandExtraBytes(uint8_t b) {
    if ((b & 0x80) == 0) return 0;
    if ((b & 0x40) == 0) return 1;
    return (b & 0x20) == 0 ? 2 : 3;
}

uint32_t LengthValue(const uint8_t* field) {
    static constexpr uint8_t kLiteralMask[4] = {0x3F, 0x1F, 0x0F, 0x0F};
    static constexpr uint8_t kCopyMask[4] = {0x1F, 0x0F, 0x07, 0x07};
    int k = LengthExtraBytes(field[0]);
    bool literal = KindOf(field[0]) == CommandKind::Literal;
    return Number(field, k, literal ? kLiteralMask[k] : kCopyMask[k]);
}

uint32_t OperandValue(const uint8_t* field) {
    static constexpr uint8_t kMask[4] = {0x7F, 0x3F, 0x1F, 0x1F};
    int k = OperandExtraBytes(field[0]);
    return Number(field, k, kMask[k]);
}

void AppendLiteralCommand(uint32_t length, std::string& out) {
    if (length <= 63) AppendNumber(0x00, length, 0, out);
    else if (length <= 8191) AppendNumber(0x40, length, 1, out);
    else if (length <= 1048575) AppendNumber(0x60, length, 2, out);
    else AppendNumber(0x70, length & kMaxLiteralLength, 3, out);
}

void AppendCopyCommand(CommandKind kind, uint32_t length, uint32_t operand, std::string& out) {
    uint8_t t = kind == CommandKind::NewCopy ? 0xC0 : 0x80;
    if (length <= 31) AppendNumber(t, length, 0, out);
    else if (length <= 4095) AppendNumber(t | 0x20, length, 1, out);
    else if (length <= 524287) AppendNumber(t | 0x30, length, 2, out);
    else AppendNumber(t | 0x38, length & kMaxCopyLength, 3, out);
    if (operand <= 127) AppendNumber(0x00, operand, 0, out);
    else if (operand <= 16383) AppendNumber(0x80, operand, 1, out);
    else if (operand <= 2097151) AppendNumber(0xC0, operand, 2, out);
    else AppendNumber(0xE0, operand & kMaxOperand, 3, out);
}

void AppendEndCommand(std::string& out) {
    out += static_cast<char>(0x80);
    out += static_cast<char>(0x00);
}

TArchiveEntry TArchiveEntry::Parse(const uint8_t* r) {
    TArchiveEntry e;
    std::memcpy(e.continuation.data(), r, 21);
    e.attributes = r[21];
    e.time = static_cast<uint16_t>(r[22] | r[23] << 8);
    e.date = static_cast<uint16_t>(r[24] | r[25] << 8);
    e.size = static_cast<int32_t>(ReadLe32(r + 26));
    std::memcpy(e.fileName.data(), r + 30, 13);
    return e;
}

void TArchiveEntry::Serialize(uint8_t* r) const {
    std::memcpy(r, continuation.data(), 21);
    r[21] = attributes;
    r[22] = static_cast<uint8_t>(time);
    r[23] = static_cast<uint8_t>(time >> 8);
    r[24] = static_cast<uint8_t>(date);
    r[25] = static_cast<uint8_t>(date >> 8);
    uint32_t s = static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i) r[26 + i] = static_cast<uint8_t>(s >> (8 * i));
    std::memcpy(r + 30, fileName.data(), 13);
}

std::string TArchiveEntry::FileName() const {
    size_t n = std::min<size_t>(fileName[0], 12);
    return std::string(reinterpret_cast<const char*>(fileName.data() + 1), n);
}

std::string TArchiveEntry::NameContinuation() const {
    size_t c = std::min<size_t>(continuation[0], 20);
    const char* p = reinterpret_cast<const char*>(continuation.data() + 1);
    // Upper case only, byte for byte: "wpl" carries nothing.
    if (c < 3 || std::memcmp(p, "WPL", 3) != 0) return {};
    return std::string(p + 3, c - 3);
}

void TArchiveEntry::SetName(std::string_view name) {
    fileName.fill(0);
    continuation.fill(0);
    size_t first = std::min(name.size(), kMaxFileNameField);
    fileName[0] = static_cast<uint8_t>(first);
    std::memcpy(fileName.data() + 1, name.data(), first);
    if (name.size() > first) {
        size_t rest = std::min(name.size() - first, kMaxContinuationArea - 3);
        continuation[0] = static_cast<uint8_t>(3 + rest);
        std::memcpy(continuation.data() + 1, "WPL", 3);
        std::memcpy(continuation.data() + 4, name.data() + first, rest);
    }
}

TArchiveEntry TArchiveEntry::EndOfFolder() {
    TArchiveEntry e;
    e.attributes = kEndOfFolderAttributes;
    return e;
}

namespace {

bool IsUnsafeChar(char c) {
    return static_cast<unsigned char>(c) < 32 || c == ':' || c == '\\' || c == '/' || c == '*' || c == '?' ||
           c == '"' || c == '<' || c == '>' || c == '|';
}

bool IsSafeSegment(std::string_view s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s) {
        if (IsUnsafeChar(c)) return false;
    }
    return true;
}

}  // namespace

bool IsSafeFolderText(std::string_view text) {
    if (text.empty()) return true;
    // The text is appended to the root as it is, so without a leading backslash it would name
    // a sibling of the root ("C:\ZAV" + "bin" is "C:\ZAVbin").
    if (text[0] != '\\') return false;
    size_t start = 1;
    while (start < text.size()) {
        size_t end = text.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = text.size();
        bool trailing = end == text.size() - 1 && text[end] == '\\';
        if (!IsSafeSegment(text.substr(start, end - start))) return false;
        if (trailing) break;
        start = end + 1;
        if (end < text.size() && start == text.size()) return false;  // a trailing '/'
    }
    return true;
}

bool IsSafeEntryName(std::string_view name) { return IsSafeSegment(name); }

}  // namespace zav
