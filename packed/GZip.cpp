// GZip: the gzip header and trailer of the packed form (RFC 1952, as this reader takes it), and the
// two entry points: UnpackStream and the patch program's UnpackPatchStream, which are the same
// Unzip driver with different adapters and texts.

#include "packed/GZip.h"

#include "packed/detail/Unzip.h"

namespace zav {

namespace unzip {

namespace {
constexpr uint8_t kId1 = 0x1F;
constexpr uint8_t kId2 = 0x8B;
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kFlagName = 8;  // FNAME; the other flags are neither honoured nor refused
constexpr int kMagicPairs = 8;    // the magic is looked for at offsets 0, 2, ..., 14

uint32_t ReadLe32(Unzip& unzip) {
    uint32_t value = 0;
    for (int shift = 0; shift < 32; shift += 8) value |= static_cast<uint32_t>(unzip.NextByte()) << shift;
    return value;
}
}  // namespace

void ReadHeader(Unzip& unzip) {
    // Two bytes at a time, not a byte-by-byte search: the magic counts only at an even offset.
    for (int pair = 1;; ++pair) {
        const uint8_t first = unzip.NextByte();
        const uint8_t second = unzip.NextByte();
        if (first == kId1 && second == kId2) break;
        if (pair == kMagicPairs) unzip.Fail(unpack_text::kNotZavZip);
    }
    const uint8_t method = unzip.NextByte();
    const uint8_t flags = unzip.NextByte();
    for (int i = 0; i < 6; ++i) unzip.NextByte();  // MTIME, XFL, OS
    if (flags & kFlagName) {
        while (unzip.NextByte() != 0) {
        }
    }
    unzip.ResetCrc();
    // The method is tested only now, after the whole header has been read.
    if (method != kMethodDeflate) unzip.Fail(unpack_text::kBadMethod);
}

void ReadTrailer(Unzip& unzip) {
    const uint32_t crc = ReadLe32(unzip);
    const uint32_t size = ReadLe32(unzip);
    if (crc != unzip.Crc()) unzip.Fail(unpack_text::kCrcError);
    if (size != unzip.BytesOut()) unzip.Fail(unpack_text::kLengthError);
}

}  // namespace unzip

namespace {

// UnpackStream's callbacks, adapted to the driver's shape.
struct StreamCallbacks {
    const TUnpackReadProc& read;
    const TUnpackWriteProc& write;
};

uint32_t StreamRead(void* owner, uint8_t* buffer, uint32_t count) {
    int32_t actual = 0;
    static_cast<StreamCallbacks*>(owner)->read(buffer, static_cast<int32_t>(count), actual);
    // A negative count is taken as nothing read; more than asked for is refused by the driver.
    return actual < 0 ? 0u : static_cast<uint32_t>(actual);
}

uint32_t StreamWrite(void* owner, const uint8_t* buffer, uint32_t count) {
    int32_t actual = 0;
    static_cast<StreamCallbacks*>(owner)->write(buffer, static_cast<int32_t>(count), actual);
    // A negative actual can never equal the count: report it as a short write.
    return actual < 0 ? count + 1 : static_cast<uint32_t>(actual);
}

// The patch program's plain routines with 16-bit counts (reads ask for at most 8192 bytes,
// writes hand over at most 32768, so every count fits).
struct PatchCallbacks {
    TPatchReadProc read;
    TPatchWriteProc write;
};

uint32_t PatchRead(void* owner, uint8_t* buffer, uint32_t count) {
    uint16_t actual = 0;
    static_cast<PatchCallbacks*>(owner)->read(buffer, static_cast<uint16_t>(count), actual);
    return actual;
}

uint32_t PatchWrite(void* owner, const uint8_t* buffer, uint32_t count) {
    uint16_t actual = 0;
    static_cast<PatchCallbacks*>(owner)->write(buffer, static_cast<uint16_t>(count), actual);
    return actual;
}

}  // namespace

void UnpackStream(const TUnpackReadProc& read, const TUnpackWriteProc& write) {
    StreamCallbacks callbacks{read, write};
    const unzip::Config config{unpack_text::kEndOfInput, unpack_text::kUnableToWrite, nullptr};
    unzip::Unzip(unzip::Io{&callbacks, StreamRead, StreamWrite}, config).Run();
}

void UnpackPatchStream(TPatchReadProc read, TPatchWriteProc write, TPatchErrorProc error) {
    PatchCallbacks callbacks{read, write};
    const unzip::Config config{unpack_text::kPatchEndOfInput, unpack_text::kPatchUnableToWrite, error};
    unzip::Unzip(unzip::Io{&callbacks, PatchRead, PatchWrite}, config).Run();
}

}  // namespace zav
