#pragma once
// The new executable's output: appends through a write-behind buffer and reads back from the
// file's current end, with the results that the file calls would give (set the pointer D bytes
// before the end, read, set it to the end, write), so that a delta of a million small commands
// costs a few large writes instead of millions of system calls.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packed/GzUtil.h"
#include "patch/UpdateLayout.h"
#include "platform/Files.h"

namespace zav {

class TNewFileWriter {
public:
    // The steps in which a new-copy reads from the file's end (the patch program's buffer): the
    // update layout's new-copy step, which is why a shorter distance only works for short copies.
    static constexpr size_t kCopyStep = kNewCopyStep;

    explicit TNewFileWriter(size_t capacity = size_t(1) << 20) : capacity_(capacity) {}

    // Starts writing to `file`, which is empty; resets the size and the CRC-32.
    void Attach(platform::File* file);
    // Appends bytes. Returns false when a write to the file fails or falls short.
    bool Append(const uint8_t* data, size_t count);

    enum class CopyResult { Ok, ReadFailed, WriteFailed };
    // Appends `length` bytes read from `distance` bytes before the current end, in steps of at
    // most kCopyStep bytes. A step whose source does not exist wholly before it (the distance
    // reaches before byte 0, or is shorter than the step) fails as the read would.
    CopyResult CopyFromEnd(uint32_t distance, uint32_t length);
    // Writes what is buffered. Returns false when a write fails or falls short.
    bool Flush();

    uint64_t Size() const { return flushed_ + buffer_.size(); }
    // CRC-32 of every byte appended since Attach.
    uint32_t Checksum() const { return crc_.Value(); }

private:
    bool ReadBack(uint64_t offset, uint8_t* out, size_t count);

    size_t capacity_;
    platform::File* file_ = nullptr;
    std::vector<uint8_t> buffer_;  // appended, not yet written
    uint64_t flushed_ = 0;         // bytes already in the file
    Crc32 crc_;
};

}  // namespace zav
