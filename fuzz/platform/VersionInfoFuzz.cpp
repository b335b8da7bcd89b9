// libFuzzer target for the version resource readers: any bytes, read as a VS_VERSIONINFO block,
// as a PE file and as an ELF file, each from a buffer of exactly their size so that
// AddressSanitizer sees any read past the end. The ELF writer runs on them too: whatever it
// accepts must give back exactly the block it wrote.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/VersionInfo.h"

namespace {

void CheckBlock(const std::vector<uint8_t>& block) {
    auto info = zav::platform::ParseVersionInfo(block.data(), block.size());
    if (!info) return;
    size_t total = 0;
    for (const auto& table : info->tables) {
        total += table.name.size();
        for (const auto& [key, value] : table.strings) total += key.size() + value.size();
    }
    // Each character comes from at least one UTF-16 unit of the block (up to 3 UTF-8 bytes, or
    // 4 from a pair of units), and each Translation pair from 4 bytes.
    if (total > 3 * block.size() || 4 * info->translations.size() > block.size()) std::abort();
    if (!info->tables.empty() && info->strings != info->tables.front().strings) std::abort();
    for (const auto& pair : info->translations) info->Query(zav::platform::VersionTableName(pair), "FileVersion");
}

const std::vector<uint8_t>& SampleBlock() {
    static const std::vector<uint8_t> block = [] {
        zav::platform::VersionBlockSpec spec;
        spec.tables = {{"041404E4", {{"FileVersion", "2.5.3.0"}}}};
        spec.translations = {{0x0414, 1252}};
        return zav::platform::BuildVersionBlock(spec).value();
    }();
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    CheckBlock(bytes);
    if (auto block = zav::platform::FindPeVersionResource(bytes.data(), bytes.size())) {
        if (block->size() > size) std::abort();
        CheckBlock(*block);
    }
    if (auto block = zav::platform::FindElfVersionSection(bytes.data(), bytes.size())) {
        if (block->size() > size) std::abort();
        CheckBlock(*block);
    }
    if (auto stamped = zav::platform::StampVersionSection(bytes.data(), bytes.size(), SampleBlock())) {
        auto back = zav::platform::FindElfVersionSection(stamped->data(), stamped->size());
        if (!back || *back != SampleBlock()) std::abort();
    }
    return 0;
}
