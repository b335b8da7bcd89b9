#pragma once
// Unzip: the unpacking context and driver, shared by UnpackStream and the patch
// program's UnpackPatchStream. Private to packed/ and its tests: callers include packed/GZip.h.
//
// One Unzip is one unpacking. Run() walks the steps of the packed form: find the magic and read the
// header (GZip), decode the DEFLATE data into the window (Inflate), flush, read and check the
// trailer (GZip). The two public variants differ only in the Config: their I/O adapters, the two
// texts that the patch program changes, and an error routine that sees each failure text first.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "packed/GZip.h"
#include "packed/GzUtil.h"

namespace zav::unzip {

// The caller's source and destination, with the variant's callback shape adapted away.
struct Io {
    void* owner;
    // Copies up to `count` bytes into `buffer`; returns how many (0: source exhausted). A result
    // above `count` is a broken callback and raises std::logic_error.
    uint32_t (*read)(void* owner, uint8_t* buffer, uint32_t count);
    // Stores `count` bytes; returns how many it stored. Anything but `count` is a write failure.
    uint32_t (*write)(void* owner, const uint8_t* buffer, uint32_t count);
};

// What distinguishes the variants apart from the callbacks' shape.
struct Config {
    const char* endOfInputText;     // the source ran out when a byte was needed
    const char* unableToWriteText;  // the write callback stored another count than handed
    TPatchErrorProc error;          // sees each failure text before it is raised; may be null
};

class Unzip {
public:
    static constexpr uint32_t kInputSize = 8192;    // input buffer
    static constexpr uint32_t kWindowSize = 32768;  // window, and the size of every full write
    static constexpr uint32_t kOutputSize = 8 * kWindowSize;  // room for the decoder's output

    Unzip(const Io& io, const Config& config);
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;

    // Unpacks the first member: returns when it is written and verified, raises otherwise.
    void Run();

    // ---- Input: the 8192-byte buffer, filled by the read callback. ----

    // The next input byte; refills the buffer when it is used up (fails at the end of input).
    uint8_t NextByte() { return pos_ < fill_ ? in_[pos_++] : RefillAndTake(); }
    // Refills the used-up buffer by the reader's rule: read into the free part again and again
    // until the buffer is full or a call returns 0. Fails with the end-of-input text if nothing
    // came. Call only when every buffered byte has been consumed.
    void Refill();
    const uint8_t* InputNext() const { return in_ + pos_; }
    uint32_t InputLeft() const { return fill_ - pos_; }
    // Marks `count` buffered bytes as consumed (count <= InputLeft()).
    void Consume(uint32_t count) { pos_ += count; }

    // ---- Output: the window, flushed to the write callback in 32768-byte writes. ----
    //
    // The window is a run of kOutputSize bytes in which the decoder places its output; every
    // 32768 bytes that accumulate are flushed at once, in order, as one write each, so the
    // calls that the write callback sees are exactly those of a 32768-byte window
    // (which is flushed the moment it is full). The room beyond one window lets zlib decode a
    // whole input buffer per call instead of stopping at each window's end: the history that
    // back-references need is kept by zlib itself.

    uint8_t* OutputNext() { return window_ + tail_; }
    uint32_t OutputRoom() const { return kOutputSize - tail_; }
    // Records `count` bytes placed at OutputNext(); flushes every full window.
    void Produced(uint32_t count);
    // Flushes what is left (fewer than 32768 bytes); no call when nothing is left.
    void FlushRest();

    // ---- Checksum and totals. ----

    void ResetCrc() { crc_.Reset(); }
    uint32_t Crc() const { return crc_.Value(); }
    uint32_t BytesOut() const { return bytesOut_; }

    // Ends the unpacking with `text`: the error routine (if any) sees it first; if that returns,
    // the text is raised as zav::Exception.
    [[noreturn]] void Fail(const char* text);
    const Config& config() const { return config_; }

private:
    uint8_t RefillAndTake();
    // Folds `count` bytes at window_ + head_ into the checksum and writes them.
    void Write(uint32_t count);

    Io io_;
    Config config_;
    std::unique_ptr<uint8_t[]> memory_;  // input buffer and window, owned by this unpacking
    uint8_t* in_ = nullptr;
    uint8_t* window_ = nullptr;
    uint32_t fill_ = 0;  // valid bytes in the input buffer
    uint32_t pos_ = 0;   // next input byte to consume
    uint32_t head_ = 0;  // first output byte not yet flushed
    uint32_t tail_ = 0;  // end of the output so far: tail_ - head_ is the window position
    uint32_t bytesOut_ = 0;
    Crc32 crc_;
};

// ---- Pieces of Run(), one per unit. ----

// GZip: finds the magic in the first eight byte pairs, reads CM, FLG, MTIME, XFL, OS and the
// optional name, resets the checksum and tests CM.
void ReadHeader(Unzip& unzip);
// GZip: reads CRC32 and ISIZE and compares them, CRC first.
void ReadTrailer(Unzip& unzip);
// Inflate: decodes the DEFLATE data from the input into the window until the final block is
// complete; leaves the input at the first byte after the compressed data.
void InflateData(Unzip& unzip);

// ---- Test hook. ----

// Lets the next `count` memory requests of unpackings on this thread succeed and fails the ones
// after (until reset with -1, the default), so that "pakk: Ikke mer minne" can be tested.
void SetAllocationBudgetForTesting(long count);
// Takes one request from the budget: false when it is used up.
bool AllocationAllowed();

}  // namespace zav::unzip
