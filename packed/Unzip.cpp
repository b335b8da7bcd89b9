// Unzip: the unpacking context and its driver.

#include "packed/detail/Unzip.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace zav::unzip {

namespace {
thread_local long g_allocationBudget = -1;
}

void SetAllocationBudgetForTesting(long count) { g_allocationBudget = count; }

bool AllocationAllowed() {
    if (g_allocationBudget < 0) return true;
    if (g_allocationBudget == 0) return false;
    --g_allocationBudget;
    return true;
}

Unzip::Unzip(const Io& io, const Config& config) : io_(io), config_(config) {}

void Unzip::Run() {
    // A fresh context: the buffers belong to this call and go on every way out.
    if (AllocationAllowed()) memory_.reset(new (std::nothrow) uint8_t[kInputSize + kOutputSize]);
    if (!memory_) Fail(unpack_text::kNoMemory);
    in_ = memory_.get();
    window_ = in_ + kInputSize;
    fill_ = pos_ = head_ = tail_ = bytesOut_ = 0;

    ReadHeader(*this);   // the magic, the header fields and the optional name; resets the CRC
    InflateData(*this);  // the DEFLATE data; full windows are flushed as they fill
    FlushRest();         // what is left in the window
    ReadTrailer(*this);  // CRC-32 and length, compared with what was written
    memory_.reset();
}

void Unzip::Refill() {
    fill_ = 0;
    pos_ = 0;
    while (fill_ < kInputSize) {
        const uint32_t room = kInputSize - fill_;
        const uint32_t actual = io_.read(io_.owner, in_ + fill_, room);
        if (actual > room) {
            throw std::logic_error("UnpackStream: the read callback returned " + std::to_string(actual) +
                                   " bytes for a count of " + std::to_string(room));
        }
        if (actual == 0) break;
        fill_ += actual;
    }
    if (fill_ == 0) Fail(config_.endOfInputText);
}

uint8_t Unzip::RefillAndTake() {
    Refill();
    return in_[pos_++];
}

void Unzip::Write(uint32_t count) {
    const uint8_t* bytes = window_ + head_;
    crc_.Update(bytes, count);
    if (io_.write(io_.owner, bytes, count) != count) Fail(config_.unableToWriteText);
    bytesOut_ += count;
    head_ += count;
}

void Unzip::Produced(uint32_t count) {
    tail_ += count;
    while (tail_ - head_ >= kWindowSize) Write(kWindowSize);
    // Keep at least one window of room: move the unflushed rest (under 32768 bytes) to the front.
    if (head_ == tail_) {
        head_ = tail_ = 0;
    } else if (kOutputSize - tail_ < kWindowSize) {
        std::memmove(window_, window_ + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
    }
}

void Unzip::FlushRest() {
    if (tail_ != head_) Write(tail_ - head_);
}

void Unzip::Fail(const char* text) {
    if (config_.error != nullptr) config_.error(text);
    throw Exception(text);
}

}  // namespace zav::unzip
