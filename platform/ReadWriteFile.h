#pragma once
// A file opened for reading and writing at a movable position (the Windows CreateFile/ReadFile/
// WriteFile/SetFilePointer/SetEndOfFile family). POSIX backend; header only.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zav::platform {

class ReadWriteFile {
public:
    ReadWriteFile() = default;
    ReadWriteFile(const ReadWriteFile&) = delete;
    ReadWriteFile& operator=(const ReadWriteFile&) = delete;
    ReadWriteFile(ReadWriteFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ReadWriteFile& operator=(ReadWriteFile&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~ReadWriteFile() { Close(); }

    // True when `path` names an existing regular file.
    static bool Exists(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    // Opens an existing file for reading and writing, positioned at 0. False (and the file stays
    // closed) when it does not exist or cannot be opened; LastErrorText() tells why.
    bool OpenExisting(const std::string& path) {
        Close();
        fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) SaveError();
        return fd_ >= 0;
    }

    // Creates the file, or empties an existing one, and opens it for reading and writing at 0.
    bool Create(const std::string& path) {
        Close();
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) SaveError();
        return fd_ >= 0;
    }

    bool IsOpen() const { return fd_ >= 0; }

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Writes all `count` bytes at the position and moves it past them. False on any failure
    // (disk full, I/O error); part of the bytes may then have been written.
    bool Write(const void* data, size_t count) {
        const char* p = static_cast<const char*>(data);
        while (count > 0) {
            ssize_t n = ::write(fd_, p, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                SaveError();
                return false;
            }
            p += n;
            count -= static_cast<size_t>(n);
        }
        return true;
    }

    // Reads up to `count` bytes at the position; returns the count read (0 at the end), or -1 on
    // failure.
    int64_t Read(void* data, size_t count) {
        for (;;) {
            ssize_t n = ::read(fd_, data, count);
            if (n >= 0) return n;
            if (errno != EINTR) {
                SaveError();
                return -1;
            }
        }
    }

    // Moves the position to `offset` from the start; returns the new position, or -1.
    int64_t Seek(int64_t offset) { return Checked(::lseek(fd_, offset, SEEK_SET)); }
    // Moves the position to the end; returns it (the file's size), or -1.
    int64_t SeekEnd() { return Checked(::lseek(fd_, 0, SEEK_END)); }
    // The position, or -1.
    int64_t Position() const { return ::lseek(fd_, 0, SEEK_CUR); }
    // The file's size, or -1.
    int64_t Size() const {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    }
    // Cuts or extends the file to `size` bytes; the position does not move.
    bool Truncate(int64_t size) {
        if (::ftruncate(fd_, size) == 0) return true;
        SaveError();
        return false;
    }

    // The OS's text for the last failure of this object.
    const std::string& LastErrorText() const { return error_; }

private:
    int64_t Checked(off_t result) {
        if (result < 0) SaveError();
        return result;
    }
    void SaveError() { error_ = std::strerror(errno); }

    int fd_ = -1;
    std::string error_;
};

}  // namespace zav::platform
