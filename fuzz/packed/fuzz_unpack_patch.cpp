// libFuzzer target: the patch program's UnpackPatchStream (16-bit plain callbacks, an error
// routine, its own two texts). A write callback that fails on a chosen call exercises
// "klarer ikke å skrive data".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "packed/GZip.h"
#include "packed/GzUtil.h"

namespace {

const uint8_t* g_data;
size_t g_size, g_pos, g_chunk;
int g_writes, g_failAt, g_errors;

void Read(uint8_t* buffer, uint16_t count, uint16_t& actual) {
    if (count < 1 || count > 8192) std::abort();
    size_t n = std::min({static_cast<size_t>(count), g_size - g_pos, g_chunk});
    if (n) std::memcpy(buffer, g_data + g_pos, n);
    g_pos += n;
    actual = static_cast<uint16_t>(n);
}

void Write(const uint8_t*, uint16_t count, uint16_t& actual) {
    if (count < 1 || count > 32768) std::abort();
    actual = g_writes++ == g_failAt ? static_cast<uint16_t>(count - 1) : count;
}

struct Halt {};

void Error(const std::string& text) {
    namespace T = zav::unpack_text;
    static const std::set<std::string> texts = {T::kPatchEndOfInput, T::kPatchUnableToWrite, T::kNotZavZip,
                                                T::kBadMethod,       T::kNoMemory,            T::kBadData,
                                                T::kCrcError,        T::kLengthError};
    if (texts.count(text) == 0 || ++g_errors != 1) std::abort();
    throw Halt{};  // as ShowErrorAndHalt, it does not come back
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    g_pos = 0;
    g_chunk = 1 + (size * 17) % 8192;
    g_writes = g_errors = 0;
    g_failAt = size % 5 == 0 ? static_cast<int>(size % 3) : -1;
    try {
        zav::UnpackPatchStream(Read, Write, Error);
    } catch (const Halt&) {
    }
    return 0;
}
