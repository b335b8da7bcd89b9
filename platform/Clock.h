#pragma once
// The system tick count: milliseconds since an arbitrary start, as a 32-bit unsigned value that
// wraps after about 49.7 days (the Windows GetTickCount contract).

#include <chrono>
#include <cstdint>

namespace zav::platform {

// Milliseconds of a monotonic clock, truncated to 32 bits. Never goes backwards except by the
// wrap at 2^32; callers take differences modulo 2^32.
inline uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace zav::platform
