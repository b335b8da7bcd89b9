#pragma once
// Unzip: the unpacking context and driver of Part 3.1, shared by UnpackStream and the patch
// program's UnpackPatchStream. Internal to packed/ (and its tests); callers use GZip.h.
//
// One Unzip is one unpacking. Run() walks the steps of Part 3.1: find the magic and read the
// header (GZip), decode the DEFLATE data into the window (Inflate), flush, read and check the
// trailer (GZip). The two public variants differ only in the Config: their I/O adapters, the two
// texts that Part 5.1 changes, and an error routine that sees each failure text first.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "GZip.h"
#include "GzUtil.h"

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
    static constexpr uint32_t kInputSize = 8192;    // input buffer (Part 3.1)
    static constexpr uint32_t kWindowSize = 32768;  // window, and the size of every full write

    Unzip(const Io& io, const Config& config);
    Unzip(const Unzip&) = delete;
    Unzip& operator=(const Unzip&) = delete;

    // Unpacks the first member: returns when it is written and verified, raises otherwise.
    void Run();

    // ---- Input: the 8192-byte buffer, filled by the read callback. ----

    // The next input byte; refills the buffer when it is used up (fails at the end of input).
    uint8_t NextByte() { return pos_ < fill_ ? in_[pos_++] : RefillAndTake(); }
    // Refills the used-up buffer by Part 3.1's rule: read into the free part again and again
    // until the buffer is full or a call returns 0. Fails with the end-of-input text if nothing
    // came. Call only when every buffered byte has been consumed.
    void Refill();
    const uint8_t* InputNext() const { return in_ + pos_; }
    uint32_t InputLeft() const { return fill_ - pos_; }
    // Marks `count` buffered bytes as consumed (count <= InputLeft()).
    void Consume(uint32_t count) { pos_ += count; }

    // ---- Output: the window, flushed to the write callback in 32768-byte writes. ----

    uint8_t* WindowNext() { return window_ + winPos_; }
    uint32_t WindowRoom() const { return kWindowSize - winPos_; }
    // Records `count` bytes placed at WindowNext(); flushes when the window becomes full.
    void Produced(uint32_t count) {
        winPos_ += count;
        if (winPos_ == kWindowSize) Flush();
    }
    // Folds the window's bytes into the checksum, hands them to the write callback, fails if it
    // stores another count. No call when the window is empty.
    void Flush();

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

    Io io_;
    Config config_;
    std::unique_ptr<uint8_t[]> memory_;  // input buffer and window, owned by this unpacking
    uint8_t* in_ = nullptr;
    uint8_t* window_ = nullptr;
    uint32_t fill_ = 0;    // valid bytes in the input buffer
    uint32_t pos_ = 0;     // next input byte to consume
    uint32_t winPos_ = 0;  // bytes in the window since the last flush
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
