// GzUtil: CRC-32 of the gzip format.
//
// The register is folded with libdeflate's libdeflate_crc32, which uses carry-less
// multiplication (PCLMULQDQ) where the CPU has it and slice-by-8 tables elsewhere. It measured
// well ahead of zlib's crc32 on this machine (bench/packed, docs/benchmarks.md). libdeflate's
// running value is the complemented register, so the conversion is one NOT each way. The Windows
// build has no libdeflate and uses zlib's crc32, which keeps the same running value.

#include "packed/GzUtil.h"

#ifdef ZAV_CRC32_ZLIB
#include <zlib.h>
#else
#include <libdeflate.h>
#endif

#include <array>

namespace zav {

namespace {

// The running CRC-32 value (the complemented register) after `length` more bytes.
uint32_t RunningCrc32(uint32_t crc, const void* data, size_t length) {
#ifdef ZAV_CRC32_ZLIB
    // zlib counts bytes in an unsigned int: longer inputs go in pieces.
    const auto* p = static_cast<const Bytef*>(data);
    while (length > 0) {
        const uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = static_cast<uint32_t>(::crc32(crc, p, piece));
        p += piece;
        length -= piece;
    }
    return crc;
#else
    return libdeflate_crc32(crc, data, length);
#endif
}

}  // namespace

uint32_t Crc32::Update(const void* data, size_t length) {
    if (length != 0) reg_ = ~RunningCrc32(~reg_, data, length);
    return ~reg_;
}

uint32_t Crc32Of(const void* data, size_t length) {
    return length == 0 ? 0u : RunningCrc32(0, data, length);
}

uint32_t UpdateCrc32(const void* data, uint32_t length) {
    // One register per thread: the classic single register, without the limit that its users
    // on different threads must never overlap (the classic single-register rule).
    thread_local Crc32 reg;
    if (data == nullptr) {
        reg.Reset();
        return 0;
    }
    return reg.Update(data, length);
}

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t Crc32Bytewise(uint32_t crc, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    for (size_t i = 0; i < length; ++i) c = kTable[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

}  // namespace zav
