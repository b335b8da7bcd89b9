#pragma once
// GzUtil: the CRC-32 of the gzip format (RFC 1952).

#include <cstddef>
#include <cstdint>
#include <string>

#include "packed/Exception.h"

namespace zav {

// One running CRC-32 register (reflected polynomial 0xEDB88320, starts at all ones, result
// complemented). Each checksum computation owns its register, so computations on different
// threads never disturb each other.
class Crc32 {
public:
    // Sets the register to all ones.
    void Reset() { reg_ = 0xFFFFFFFFu; }
    // Folds `length` bytes into the register and returns the CRC-32 of every byte fed since the
    // last reset. `length` 0 just returns that value (`data` may then be null).
    uint32_t Update(const void* data, size_t length);
    // The CRC-32 of every byte fed since the last reset.
    uint32_t Value() const { return ~reg_; }

private:
    uint32_t reg_ = 0xFFFFFFFFu;
};

// CRC-32 of one block of bytes.
uint32_t Crc32Of(const void* data, size_t length);

// The classic interface over one register per thread: with `data` null it resets the register
// and returns 0; otherwise it folds `length` bytes in and returns the CRC-32 of all bytes fed
// since the last reset (with `length` 0 it just returns that value).
uint32_t UpdateCrc32(const void* data, uint32_t length);

// The plain byte-table CRC-32 (the 256-entry table of RFC 1952, one byte per step). Kept as the
// reference that the fast path is tested and benchmarked against; not for production use.
uint32_t Crc32Bytewise(uint32_t crc, const void* data, size_t length);

}  // namespace zav
