#pragma once
// The program's own resources (FindResource and LoadResource of RT_RCDATA). On the POSIX backend the
// build links the resource's bytes into the program (see EmbedRcData in the wizard's build); on
// Windows they are the .exe's own resources, compiled from an .rc file by windres.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zav::platform {

// The bytes of the running program's RCDATA resource `id`, or nothing when it has none.
std::optional<std::span<const uint8_t>> FindRcData(int id);

}  // namespace zav::platform
