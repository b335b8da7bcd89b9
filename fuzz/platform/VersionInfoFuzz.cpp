// libFuzzer target for the version resource parser: any bytes, parsed in a buffer of exactly
// their size so that AddressSanitizer sees any read past the block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> block(data, data + size);
    auto info = zav::platform::ParseVersionInfo(block.data(), block.size());
    if (info) {
        size_t total = 0;
        for (const auto& [key, value] : info->strings) total += key.size() + value.size();
        // Each character comes from at least one UTF-16 unit of the block (up to 3 UTF-8 bytes).
        if (total > 3 * size) std::abort();
    }
    return 0;
}
