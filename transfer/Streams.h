#pragma once
// Byte streams that the transfer engine writes into and hands back to its owner: one in memory and
// one on a file. Failures raise zav::Exception with the system's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Files.h"

namespace zav {

// A stream of bytes with a position.
class TStream {
public:
    virtual ~TStream() = default;
    // Writes all `count` bytes at the position (growing the stream) and moves the position past
    // them. Raises zav::Exception when they cannot all be stored.
    virtual void Write(const void* data, size_t count) = 0;
    // Reads up to `count` bytes from the position; returns the count read, 0 at the end.
    virtual size_t Read(void* data, size_t count) = 0;
    // The position, from the start.
    virtual int64_t Position() const = 0;
    // Moves the position to `position` (0 to Size()).
    virtual void Seek(int64_t position) = 0;
    // The count of bytes held.
    virtual int64_t Size() const = 0;
    // Cuts or extends the stream to `size` bytes; a position past the new end moves to it.
    virtual void SetSize(int64_t size) = 0;
};

// Bytes held in memory.
class TMemoryStream : public TStream {
public:
    void Write(const void* data, size_t count) override;
    size_t Read(void* data, size_t count) override;
    int64_t Position() const override { return static_cast<int64_t>(pos_); }
    void Seek(int64_t position) override;
    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    void SetSize(int64_t size) override;
    // Makes room for `capacity` bytes in one step, so that writes up to it never reallocate.
    // Raises std::bad_alloc (or std::length_error) when the memory cannot be had.
    void Reserve(size_t capacity) { data_.reserve(capacity); }
    // The bytes held.
    const std::vector<uint8_t>& Data() const { return data_; }
    // Frees the memory; the stream is empty afterwards.
    void Clear();

private:
    std::vector<uint8_t> data_;
    size_t pos_ = 0;
};

// Bytes in a file, opened for reading and writing.
class TFileStream : public TStream {
public:
    enum class Mode { Create, OpenExisting };
    // Creates (or empties) the file, or opens an existing one at position 0. Raises zav::Exception
    // when that fails.
    TFileStream(const std::string& fileName, Mode mode);
    void Write(const void* data, size_t count) override;
    size_t Read(void* data, size_t count) override;
    int64_t Position() const override { return pos_; }
    void Seek(int64_t position) override;
    int64_t Size() const override;
    void SetSize(int64_t size) override;
    const std::string& FileName() const { return name_; }

private:
    [[noreturn]] void Fail(const char* what) const;
    std::string name_;
    platform::File file_;
    int64_t pos_ = 0;  // kept here, so that Position() needs no system call
};

}  // namespace zav
