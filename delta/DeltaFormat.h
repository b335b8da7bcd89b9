#pragma once
// The delta command layout of update files: prefix-coded numbers and the command writer.
//
// A command byte's top bits give its kind (0x: literal, 10: old-copy, 11: new-copy). The length
// sits in the command byte's low bits and 0 to 3 further bytes; a copy is followed by its position
// or distance in 1 to 4 bytes. The first byte of every number carries flag bits that say how many
// further bytes follow; those bytes hold the low part, least significant first.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "delta/DeltaEncoder.h"

namespace dtz::delta {

// Largest values that the number forms can carry.
inline constexpr uint32_t kMaxLiteralLength = 268'435'455;  // 0111 xxxx + 3 bytes
inline constexpr uint32_t kMaxCopyLength = 134'217'727;     // 1t11 1xxx + 3 bytes
inline constexpr uint32_t kMaxOffset = 536'870'911;         // 111x xxxx + 3 bytes
// The patch program carries a new-copy out in steps of this many bytes; each step reads only
// bytes that exist before it, so a copy needs distance >= kNewCopyStep or distance >= length.
inline constexpr uint32_t kNewCopyStep = 4096;

// Appends a literal command byte with length `length` (at most kMaxLiteralLength) in its
// shortest form. The data bytes are not written.
void AppendLiteralHeader(std::vector<uint8_t>& out, uint32_t length);
// Appends the command byte and length of an old-copy (`isNew` false) or new-copy (`isNew` true)
// of `length` bytes (at most kMaxCopyLength) in the shortest form.
void AppendCopyLength(std::vector<uint8_t>& out, bool isNew, uint32_t length);
// Appends a position or distance field (at most kMaxOffset) in the shortest form.
void AppendOffset(std::vector<uint8_t>& out, uint32_t value);

// Bytes that the shortest forms take; used by the encoder's cost model.
int LiteralHeaderSize(uint32_t length);
int CopyLengthSize(uint32_t length);
int OffsetSize(uint32_t value);

// True when the patch program can carry out a new-copy of `length` bytes from `distance` bytes
// back: every 4096-byte step must read bytes written before it.
constexpr bool NewCopyAllowed(uint64_t distance, uint64_t length) {
    return distance > 0 && distance <= kMaxOffset && (distance >= kNewCopyStep || distance >= length);
}

// Writes a command stream. Long literals and copies are split into several commands, so callers
// may pass any length. Counts the bytes of each kind into the stats.
class DeltaWriter {
public:
    explicit DeltaWriter(std::vector<uint8_t>& out, DeltaStats* stats = nullptr) : out_(out), stats_(stats) {}

    // Appends literal commands that carry `data`. Empty data writes nothing.
    void Literal(std::span<const uint8_t> data);
    // Appends old-copy commands for `length` bytes of the old file from `position`. The caller
    // guarantees position + length <= old size and position + length - 1 <= kMaxOffset.
    void OldCopy(uint64_t position, uint64_t length);
    // Appends new-copy commands for `length` bytes from `distance` bytes back. The caller
    // guarantees NewCopyAllowed(distance, length) and distance <= bytes produced so far.
    void NewCopy(uint64_t distance, uint64_t length);
    // Appends the end command (0x80 0x00).
    void End();

private:
    std::vector<uint8_t>& out_;
    DeltaStats* stats_;
};

}  // namespace dtz::delta
