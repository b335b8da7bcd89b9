// The prefix-coded numbers of the delta commands and the command writer.

#include "delta/DeltaFormat.h"

#include <algorithm>
#include <cassert>
#include <stdexcept>

namespace dtz::delta {

namespace {

// Appends the k low bytes of `value`, least significant first.
void AppendLow(std::vector<uint8_t>& out, uint32_t value, int k) {
    // Example: value 0x1234 with k 1 appends only 0x34. Higher bytes go into the prefix byte the
    // callers build.
    for (int b = 0; b < k; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

}  // namespace

// The leading bits of the first byte give the header's size: 00 means 6 bits in one byte, 010
// means 13 bits, 0110 means 20 bits and 0111 means 28 bits. The high bits of the length fill the
// rest of that byte. Example: length 300 (0x12C) becomes 0x41 0x2C.
void AppendLiteralHeader(std::vector<uint8_t>& out, uint32_t length) {
    if (length <= 63) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 8'191) {
        out.push_back(static_cast<uint8_t>(0x40 | (length >> 8)));
        AppendLow(out, length, 1);
    } else if (length <= 1'048'575) {
        out.push_back(static_cast<uint8_t>(0x60 | (length >> 16)));
        AppendLow(out, length, 2);
    } else if (length <= kMaxLiteralLength) {
        out.push_back(static_cast<uint8_t>(0x70 | (length >> 24)));
        AppendLow(out, length, 3);
    } else {
        throw std::invalid_argument("literal length beyond the delta format");
    }
}

// Copies set the top bit, which literal headers never do. The next bit tells new-copy (1) from
// old-copy (0). Example: an old-copy of length 100 gives 0xA0 0x64.
void AppendCopyLength(std::vector<uint8_t>& out, bool isNew, uint32_t length) {
    const uint32_t kind = isNew ? 0xC0 : 0x80;
    if (length <= 31) {
        out.push_back(static_cast<uint8_t>(kind | length));
    } else if (length <= 4'095) {
        out.push_back(static_cast<uint8_t>(kind | 0x20 | (length >> 8)));
        AppendLow(out, length, 1);
    } else if (length <= 524'287) {
        out.push_back(static_cast<uint8_t>(kind | 0x30 | (length >> 16)));
        AppendLow(out, length, 2);
    } else if (length <= kMaxCopyLength) {
        out.push_back(static_cast<uint8_t>(kind | 0x38 | (length >> 24)));
        AppendLow(out, length, 3);
    } else {
        throw std::invalid_argument("copy length beyond the delta format");
    }
}

// Prefixes 0, 10, 110 and 1110 give 7, 14, 21 and 28 value bits. Example: 200 gives 0x80 0xC8.
void AppendOffset(std::vector<uint8_t>& out, uint32_t value) {
    if (value <= 127) {
        out.push_back(static_cast<uint8_t>(value));
    } else if (value <= 16'383) {
        out.push_back(static_cast<uint8_t>(0x80 | (value >> 8)));
        AppendLow(out, value, 1);
    } else if (value <= 2'097'151) {
        out.push_back(static_cast<uint8_t>(0xC0 | (value >> 16)));
        AppendLow(out, value, 2);
    } else if (value <= kMaxOffset) {
        out.push_back(static_cast<uint8_t>(0xE0 | (value >> 24)));
        AppendLow(out, value, 3);
    } else {
        throw std::invalid_argument("position or distance beyond the delta format");
    }
}

// These thresholds must stay the same as those in the Append functions above, or the encoder's
// cost estimates drift from the real sizes.
int LiteralHeaderSize(uint32_t length) {
    return length <= 63 ? 1 : length <= 8'191 ? 2 : length <= 1'048'575 ? 3 : 4;
}

int CopyLengthSize(uint32_t length) {
    return length <= 31 ? 1 : length <= 4'095 ? 2 : length <= 524'287 ? 3 : 4;
}

int OffsetSize(uint32_t value) {
    return value <= 127 ? 1 : value <= 16'383 ? 2 : value <= 2'097'151 ? 3 : 4;
}

// A run longer than the format allows is split into several literal commands. An empty span writes
// nothing.
void DeltaWriter::Literal(std::span<const uint8_t> data) {
    while (!data.empty()) {
        const size_t n = std::min<size_t>(data.size(), kMaxLiteralLength);
        AppendLiteralHeader(out_, static_cast<uint32_t>(n));
        out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        if (stats_) {
            stats_->literalBytes += n;
            ++stats_->commands;
        }
        data = data.subspan(n);
    }
}

void DeltaWriter::OldCopy(uint64_t position, uint64_t length) {
    while (length > 0) {
        const uint64_t n = std::min<uint64_t>(length, kMaxCopyLength);
        // The position moves on with each piece, so each piece checks it again.
        if (position > kMaxOffset) throw std::invalid_argument("old-copy position beyond the delta format");
        AppendCopyLength(out_, false, static_cast<uint32_t>(n));
        AppendOffset(out_, static_cast<uint32_t>(position));
        if (stats_) {
            stats_->oldCopyBytes += n;
            ++stats_->commands;
        }
        position += n;
        length -= n;
    }
}

void DeltaWriter::NewCopy(uint64_t distance, uint64_t length) {
    // The whole copy is checked once, before any bytes are appended, so a refused copy leaves the
    // output untouched.
    if (!NewCopyAllowed(distance, length)) throw std::invalid_argument("new-copy the patch program cannot carry out");
    while (length > 0) {
        // Pieces keep the distance; each piece is no longer than the whole, so the rule holds.
        const uint64_t n = std::min<uint64_t>(length, kMaxCopyLength);
        AppendCopyLength(out_, true, static_cast<uint32_t>(n));
        AppendOffset(out_, static_cast<uint32_t>(distance));
        if (stats_) {
            stats_->newCopyBytes += n;
            ++stats_->commands;
        }
        length -= n;
    }
}

void DeltaWriter::End() {
    // The end command is an old-copy of length 0 at offset 0. OldCopy never writes a zero length,
    // so this pair cannot be taken for a real copy.
    out_.push_back(0x80);
    out_.push_back(0x00);
    if (stats_) ++stats_->commands;
}

}  // namespace dtz::delta
