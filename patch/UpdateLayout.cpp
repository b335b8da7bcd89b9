// The update content's field layout, read and written.

#include "patch/UpdateLayout.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zav {

namespace {

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void AppendLe32(uint32_t v, std::string& out) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void AppendCounted(const std::string& text, std::string& out) {
    if (text.size() > kMaxHeaderText) {
        throw std::invalid_argument("a header text longer than " + std::to_string(kMaxHeaderText) + " bytes");
    }
    out += static_cast<char>(text.size());
    out += text;
}

// One form of a number: the flag bits of its first byte and the mask of the value bits beside
// them. Form k has k further bytes. Reading and writing both go by these tables.
struct NumberForm {
    uint8_t flags;
    uint8_t mask;
};
using NumberForms = std::array<NumberForm, 4>;

// Literal length: 00xx xxxx, 010x xxxx +1, 0110 xxxx +2, 0111 xxxx +3.
constexpr NumberForms kLiteralForms{{{0x00, 0x3F}, {0x40, 0x1F}, {0x60, 0x0F}, {0x70, 0x0F}}};
// Copy length, below the two kind bits (10 old-copy, 11 new-copy): 1t0x xxxx, 1t10 xxxx +1,
// 1t11 0xxx +2, 1t11 1xxx +3.
constexpr NumberForms kCopyForms{{{0x00, 0x1F}, {0x20, 0x0F}, {0x30, 0x07}, {0x38, 0x07}}};
// Position or distance: 0xxx xxxx, 10xx xxxx +1, 110x xxxx +2, 111x xxxx +3.
constexpr NumberForms kOperandForms{{{0x00, 0x7F}, {0x80, 0x3F}, {0xC0, 0x1F}, {0xE0, 0x1F}}};

// The bits of a first byte that a form's flags and value share: a literal's top bit and a
// copy's two kind bits belong to neither.
constexpr uint8_t kLiteralBits = 0x7F;
constexpr uint8_t kCopyBits = 0x3F;
constexpr uint8_t kOperandBits = 0xFF;

// The largest value that form k carries.
constexpr uint32_t MaxOf(const NumberForms& forms, int k) {
    const auto form = forms[static_cast<size_t>(k)];
    return uint32_t{form.mask} << (8 * k) | ((uint32_t{1} << (8 * k)) - 1);
}
static_assert(MaxOf(kLiteralForms, 3) == kMaxLiteralLength);
static_assert(MaxOf(kCopyForms, 3) == kMaxCopyLength);
static_assert(MaxOf(kOperandForms, 3) == kMaxOperand);

// The form (the number of further bytes) that a first byte announces. Every byte announces
// exactly one: the flags of form k are the bits above its mask.
int FormOf(const NumberForms& forms, uint8_t bits, uint8_t first) {
    for (int k = 0; k < 3; ++k) {
        const auto form = forms[static_cast<size_t>(k)];
        if ((first & bits & ~form.mask) == form.flags) return k;
    }
    return 3;
}

// value = (first AND mask) * 2^(8k) + b1 + b2 * 2^8 + b3 * 2^16
uint32_t Number(const uint8_t* field, int k, uint8_t mask) {
    uint32_t low = 0;
    for (int i = 0; i < k; ++i) low |= uint32_t(field[1 + i]) << (8 * i);
    return (uint32_t(field[0] & mask) << (8 * k)) | low;
}

// The shortest form that carries `value`, or -1 when none does.
int ShortestForm(const NumberForms& forms, uint32_t value) {
    for (int k = 0; k < 4; ++k) {
        if (value <= MaxOf(forms, k)) return k;
    }
    return -1;
}

// A number field as written: 1 to 4 bytes.
struct Field {
    uint8_t bytes[4] = {};
    size_t size = 0;
};

// Writes `value` in its shortest form beside `kindBits`. Throws, with `refusal` as the text,
// when no form carries it.
Field Encode(const NumberForms& forms, uint8_t kindBits, uint32_t value, const char* refusal) {
    const int k = ShortestForm(forms, value);
    if (k < 0) throw std::invalid_argument(refusal);
    Field f;
    f.bytes[0] = static_cast<uint8_t>(kindBits | forms[static_cast<size_t>(k)].flags | (value >> (8 * k)));
    for (int i = 0; i < k; ++i) f.bytes[1 + i] = static_cast<uint8_t>(value >> (8 * i));
    f.size = static_cast<size_t>(1 + k);
    return f;
}

Field LiteralLengthField(uint32_t length) {
    return Encode(kLiteralForms, 0x00, length, "literal length beyond the delta format");
}

Field CopyLengthField(CommandKind kind, uint32_t length) {
    if (kind == CommandKind::Literal) throw std::invalid_argument("a copy command of the literal kind");
    const uint8_t kindBits = kind == CommandKind::NewCopy ? 0xC0 : 0x80;
    return Encode(kCopyForms, kindBits, length, "copy length beyond the delta format");
}

Field OperandField(uint32_t value) {
    return Encode(kOperandForms, 0x00, value, "position or distance beyond the delta format");
}

void AppendField(const Field& f, ByteSink& out) { out.Append(f.bytes, f.size); }

// 1 + the further bytes of the shortest form; beyond the range, the longest form.
int SizeOf(const NumberForms& forms, uint32_t value) {
    const int k = ShortestForm(forms, value);
    return k < 0 ? 4 : 1 + k;
}

}  // namespace

void ByteSink::Append(const uint8_t* data, size_t count) {
    if (count == 0) return;
    if (text_ != nullptr) {
        text_->append(reinterpret_cast<const char*>(data), count);
    } else {
        bytes_->insert(bytes_->end(), data, data + count);
    }
}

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

void AppendHeader(const TUpdateHeader& header, ByteSink out) {
    // Built whole first, so that a refused text appends nothing.
    std::string bytes;
    AppendCounted(header.productName, bytes);
    AppendCounted(header.fromVersion, bytes);
    AppendLe32(header.fromChecksum, bytes);
    AppendCounted(header.toVersion, bytes);
    AppendLe32(header.toChecksum, bytes);
    out.Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

CommandKind KindOf(uint8_t b) {
    if (b < 0x80) return CommandKind::Literal;
    return b < 0xC0 ? CommandKind::OldCopy : CommandKind::NewCopy;
}

int LengthExtraBytes(uint8_t b) {
    if (KindOf(b) == CommandKind::Literal) return FormOf(kLiteralForms, kLiteralBits, b);
    return FormOf(kCopyForms, kCopyBits, b);
}

int OperandExtraBytes(uint8_t b) { return FormOf(kOperandForms, kOperandBits, b); }

uint32_t LengthValue(const uint8_t* field) {
    const int k = LengthExtraBytes(field[0]);
    const auto& forms = KindOf(field[0]) == CommandKind::Literal ? kLiteralForms : kCopyForms;
    return Number(field, k, forms[static_cast<size_t>(k)].mask);
}

uint32_t OperandValue(const uint8_t* field) {
    const int k = OperandExtraBytes(field[0]);
    return Number(field, k, kOperandForms[static_cast<size_t>(k)].mask);
}

int LiteralLengthSize(uint32_t length) { return SizeOf(kLiteralForms, length); }

int CopyLengthSize(uint32_t length) { return SizeOf(kCopyForms, length); }

int OperandSize(uint32_t value) { return SizeOf(kOperandForms, value); }

void AppendLiteralCommand(uint32_t length, ByteSink out) { AppendField(LiteralLengthField(length), out); }

void AppendCopyLength(CommandKind kind, uint32_t length, ByteSink out) {
    AppendField(CopyLengthField(kind, length), out);
}

void AppendOperand(uint32_t value, ByteSink out) { AppendField(OperandField(value), out); }

void AppendCopyCommand(CommandKind kind, uint32_t length, uint32_t operand, ByteSink out) {
    // Both fields are formed before either is appended: a refused operand leaves no command
    // byte behind.
    const Field lengthField = CopyLengthField(kind, length);
    const Field operandField = OperandField(operand);
    AppendField(lengthField, out);
    AppendField(operandField, out);
}

void AppendEndCommand(ByteSink out) { AppendCopyCommand(CommandKind::OldCopy, 0, 0, out); }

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
    if (name.size() > kMaxEntryName) {
        throw std::invalid_argument("an entry name longer than " + std::to_string(kMaxEntryName) + " bytes");
    }
    fileName.fill(0);
    continuation.fill(0);
    size_t first = std::min(name.size(), kMaxFileNameField);
    fileName[0] = static_cast<uint8_t>(first);
    std::memcpy(fileName.data() + 1, name.data(), first);
    if (name.size() > first) {
        size_t rest = name.size() - first;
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

int16_t FolderLengthValue(const uint8_t* field) { return static_cast<int16_t>(field[0] | field[1] << 8); }

namespace {

void AppendFolderLength(int16_t length, ByteSink& out) {
    const auto bits = static_cast<uint16_t>(length);
    const uint8_t field[kFolderLengthSize] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
    out.Append(field, sizeof field);
}

}  // namespace

void AppendFolderStart(std::string_view text, ByteSink out) {
    if (text.size() > kMaxFolderText) {
        throw std::invalid_argument("a folder text longer than " + std::to_string(kMaxFolderText) + " bytes");
    }
    AppendFolderLength(static_cast<int16_t>(text.size()), out);
    out.Append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void AppendEntry(const TArchiveEntry& entry, ByteSink out) {
    uint8_t record[kEntrySize];
    entry.Serialize(record);
    out.Append(record, sizeof record);
}

void AppendEndOfFolder(ByteSink out) { AppendEntry(TArchiveEntry::EndOfFolder(), out); }

void AppendEndOfArchive(ByteSink out) { AppendFolderLength(kEndOfArchive, out); }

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
