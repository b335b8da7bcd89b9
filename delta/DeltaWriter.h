#pragma once
// The delta writer of update files: turns the encoder's choices into commands through the update
// layout's number forms (patch/UpdateLayout.h), splitting what one command cannot carry.

#include <cstdint>
#include <span>
#include <vector>

#include "delta/DeltaEncoder.h"

namespace dtz::delta {

// Writes a command stream. Long literals and copies are split into several commands, so callers
// may pass any length. Counts the bytes of each kind into the stats. A copy that the layout
// cannot carry is refused with std::invalid_argument.
class DeltaWriter {
public:
    explicit DeltaWriter(std::vector<uint8_t>& out, DeltaStats* stats = nullptr) : out_(out), stats_(stats) {}

    // Appends literal commands that carry `data`. Empty data writes nothing.
    void Literal(std::span<const uint8_t> data);
    // Appends old-copy commands for `length` bytes of the old file from `position`. The caller
    // guarantees position + length <= old size and position + length - 1 <= zav::kMaxOperand.
    void OldCopy(uint64_t position, uint64_t length);
    // Appends new-copy commands for `length` bytes from `distance` bytes back. The caller
    // guarantees zav::NewCopyAllowed(distance, length) and distance <= bytes produced so far.
    void NewCopy(uint64_t distance, uint64_t length);
    // Appends the end command (0x80 0x00).
    void End();

private:
    std::vector<uint8_t>& out_;
    DeltaStats* stats_;
};

}  // namespace dtz::delta
