#pragma once
// The delta encoder of update files: commands that rebuild a new executable from the installed
// one (old-copy), from the bytes of the new one already produced (new-copy) and literal bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace dtz {

struct DeltaStats {
    uint64_t literalBytes = 0;  // bytes carried as literal data
    uint64_t oldCopyBytes = 0;  // bytes copied from the installed executable
    uint64_t newCopyBytes = 0;  // bytes copied from the new executable itself
    uint64_t commands = 0;      // commands written, the end command included
};

// Reports work done so far: `done` of `total` bytes of the new file encoded.
using DeltaProgress = std::function<void(uint64_t done, uint64_t total)>;

// Appends to `out` the delta commands that rebuild `newer` from `older`, ending with the end
// command. Every new-copy satisfies the patch program's rule (distance >= 4096 or distance >=
// length). Throws std::invalid_argument when an input exceeds the format's limits.
void EncodeDelta(std::span<const uint8_t> older, std::span<const uint8_t> newer,
                 std::vector<uint8_t>& out, DeltaStats* stats = nullptr,
                 const DeltaProgress& progress = {});

}  // namespace dtz
