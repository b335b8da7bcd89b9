// libFuzzer target: UnpackStream on any input. The input is the whole packed stream; its size
// picks the read size, so cuts at buffer edges are explored as well. Checks the unpacker's
// contract on every run: reads ask for 1 to 8192 bytes, writes are whole 32768-byte windows
// except the last, and every failure is one of the unpacker's texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "packed/GZip.h"
#include "packed/GzUtil.h"

namespace {

const std::set<std::string>& Texts() {
    namespace T = zav::unpack_text;
    static const std::set<std::string> texts = {T::kEndOfInput, T::kUnableToWrite, T::kNotZavZip, T::kBadMethod,
                                                T::kNoMemory,   T::kBadData,       T::kCrcError,  T::kLengthError};
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t chunk = size % 7 == 0 ? 1 : 1 + (size * 131) % 8192;
    size_t pos = 0;
    bool lastWrite = false;
    uint64_t written = 0;
    try {
        zav::UnpackStream(
            [&](uint8_t* buffer, int32_t count, int32_t& actual) {
                if (count < 1 || count > 8192) std::abort();
                size_t n = std::min({static_cast<size_t>(count), size - pos, chunk});
                if (n) std::memcpy(buffer, data + pos, n);
                pos += n;
                actual = static_cast<int32_t>(n);
            },
            [&](const uint8_t* buffer, int32_t count, int32_t& actual) {
                // Only the last write may be shorter than a window.
                if (lastWrite || count < 1 || count > 32768) std::abort();
                lastWrite = count < 32768;
                volatile uint8_t touch = buffer[count - 1];  // the whole buffer is readable
                (void)touch;
                written += static_cast<uint64_t>(count);
                actual = count;
            });
    } catch (const zav::Exception& e) {
        if (Texts().count(e.what()) == 0) std::abort();
    }
    return 0;
}
