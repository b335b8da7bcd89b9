// Resources linked into the program. A program that carries RCDATA 1 defines the two symbols
// (the wizard's build does it with an assembler file); in any other program they stay null.

#include "platform/Resources.h"

extern "C" {
extern const uint8_t zav_rcdata_1_start[] __attribute__((weak));
extern const uint8_t zav_rcdata_1_end[] __attribute__((weak));
}

namespace zav::platform {

std::optional<std::span<const uint8_t>> FindRcData(int id) {
    if (id != 1 || zav_rcdata_1_start == nullptr || zav_rcdata_1_end == nullptr) return std::nullopt;
    return std::span<const uint8_t>(zav_rcdata_1_start, static_cast<size_t>(zav_rcdata_1_end - zav_rcdata_1_start));
}

}  // namespace zav::platform
