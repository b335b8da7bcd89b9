// The new executable's buffered output.

#include "patch/NewFileWriter.h"

#include <algorithm>
#include <cstring>

namespace zav {

// Reserving capacity_ up front lets appends fill the buffer without reallocating. flushed_ starts
// at 0 because the file is empty.
void TNewFileWriter::Attach(platform::File* file) {
    file_ = file;
    buffer_.clear();
    buffer_.reserve(capacity_);
    flushed_ = 0;
    crc_.Reset();
}

// On a failed or short write, the buffer and flushed_ stay as they were.
bool TNewFileWriter::Flush() {
    if (buffer_.empty()) return true;
    if (file_ == nullptr) return false;
    auto wrote = file_->Write(buffer_.data(), buffer_.size());
    if (!wrote || *wrote != buffer_.size()) return false;
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
}

bool TNewFileWriter::Append(const uint8_t* data, size_t count) {
    if (count == 0) return true;
    crc_.Update(data, count);
    if (buffer_.size() + count <= capacity_) {
        buffer_.insert(buffer_.end(), data, data + count);
        return true;
    }
    // Flushing first keeps the file's bytes in order. Example with the default 1 MiB capacity:
    // with 1,000,000 bytes buffered and 100,000 more appended, the buffer is written first and the
    // 100,000 start a new buffer.
    if (!Flush()) return false;
    if (count >= capacity_) {
        // A long run (an old-copy straight from the mapped view) goes out in one write.
        if (file_ == nullptr) return false;
        auto wrote = file_->Write(data, count);
        if (!wrote || *wrote != count) return false;
        flushed_ += count;
        return true;
    }
    buffer_.insert(buffer_.end(), data, data + count);
    return true;
}

bool TNewFileWriter::ReadBack(uint64_t offset, uint8_t* out, size_t count) {
    // The read is split between the file and the buffer. Example: flushed_ 100, offset 90 and
    // count 20 take bytes 90 to 99 from the file, then the first 10 bytes of the buffer.
    if (offset < flushed_) {
        size_t fromFile = static_cast<size_t>(std::min<uint64_t>(count, flushed_ - offset));
        if (file_ == nullptr) return false;
        auto got = file_->ReadAt(offset, out, fromFile);
        if (!got || *got != fromFile) return false;
        out += fromFile;
        offset += fromFile;
        count -= fromFile;
    }
    if (count > 0) std::memcpy(out, buffer_.data() + (offset - flushed_), count);
    return true;
}

TNewFileWriter::CopyResult TNewFileWriter::CopyFromEnd(uint32_t distance, uint32_t length) {
    uint8_t step[kCopyStep];
    while (length > 0) {
        size_t s = std::min<size_t>(length, kCopyStep);
        // The pointer cannot go before byte 0, and a read from D bytes before the end finds
        // only D bytes.
        if (distance > Size() || distance < s) return CopyResult::ReadFailed;
        // Size() grows by s after each step, so each step's source stays distance bytes before the
        // current end.
        if (!ReadBack(Size() - distance, step, s)) return CopyResult::ReadFailed;
        if (!Append(step, s)) return CopyResult::WriteFailed;
        length -= static_cast<uint32_t>(s);
    }
    return CopyResult::Ok;
}

}  // namespace zav
