#pragma once
// GZip: the streaming unpacker of the packed form, a gzip member (RFC 1952) with DEFLATE data
// and the patch program's configured variant of it.

#include <cstdint>
#include <functional>
#include <string>

namespace zav {

// The exact failure texts of the unpacker (and the patch program's two), in one place so
// that callers and tests can name them. Texts are stored as UTF-8.
namespace unpack_text {
inline constexpr char kEndOfInput[] = "pakk: Unexpected end of input";
inline constexpr char kUnableToWrite[] = "pakk: unable to write";
inline constexpr char kNotZavZip[] = "Input data er ikke i ZAV zip format";
inline constexpr char kBadMethod[] = "pakk: intern feil, ugyldig metode";
inline constexpr char kNoMemory[] = "pakk: Ikke mer minne";
inline constexpr char kBadData[] = "pakk: ugyldig komprimerte data--format ikke fulgt";
inline constexpr char kCrcError[] = "pakk: ugyldig komprimerte data--crc feil";
inline constexpr char kLengthError[] = "pakk: ugyldig komprimerte data--lengde feil";
// The patch program's variant: these two replace kEndOfInput and kUnableToWrite.
inline constexpr char kPatchEndOfInput[] = "Uventet slutt på ZIP input";
inline constexpr char kPatchUnableToWrite[] = "klarer ikke å skrive data";
}  // namespace unpack_text

// Copies up to `count` bytes (1 to 8192) of the source into `buffer` and sets `actual` to the
// number copied; 0 means the source is exhausted (and stays exhausted on further calls).
using TUnpackReadProc = std::function<void(uint8_t* buffer, int32_t count, int32_t& actual)>;
// Stores all `count` bytes (1 to 32768) and sets `actual` to the number stored; any other
// number is a write failure.
using TUnpackWriteProc = std::function<void(const uint8_t* buffer, int32_t count, int32_t& actual)>;

// Unpacks the first member of a packed stream from `read` to `write`: reads of up to 8192 bytes,
// writes of exactly 32768 bytes except the last. Returns when the member has been written in full
// and its CRC-32 and length verified; raises zav::Exception with the exact text otherwise. Errors
// raised inside a callback pass through unchanged. Each call has its own context, so unpackings
// on different threads may run at the same time.
void UnpackStream(const TUnpackReadProc& read, const TUnpackWriteProc& write);

// ---- The patch program's variant: the same unpacker, configured. ----

// Plain routines with 16-bit counts, as the patch program uses them.
using TPatchReadProc = void (*)(uint8_t* buffer, uint16_t count, uint16_t& actual);
using TPatchWriteProc = void (*)(const uint8_t* buffer, uint16_t count, uint16_t& actual);
// Receives the failure text where UnpackStream would raise; it must not return normally
// (the patch program's ShowErrorAndHalt ends the process). If it does return, the unpacker
// raises zav::Exception with the text so that no caller continues on broken data.
using TPatchErrorProc = void (*)(const std::string& text);

// Unpacks like UnpackStream, with the patch program's two texts ("Uventet slutt på ZIP input"
// and "klarer ikke å skrive data") in place of the general ones, and every failure handed to
// `error`.
void UnpackPatchStream(TPatchReadProc read, TPatchWriteProc write, TPatchErrorProc error);

}  // namespace zav
