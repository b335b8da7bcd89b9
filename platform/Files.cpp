// POSIX backend of the file stand-ins.

#include "platform/Files.h"

#include "platform/Folders.h"
#include "platform/detail/DosTime.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace zav::platform {

namespace {

// Hidden, system and archive have no POSIX counterpart; they live in this extended attribute
// as one byte.
constexpr const char* kAttributeXattr = "user.zav.attributes";
constexpr uint8_t kXattrBits = kAttrHidden | kAttrSystem | kAttrArchive;

int RetryOpen(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Runs a read or write call until `count` bytes are done, the call returns 0, or it fails.
// Returns the bytes done, or nothing when the first call fails.
template <typename Call>
std::optional<size_t> Repeat(size_t count, Call call) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = call(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done == 0) return std::nullopt;
            break;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

bool IsDirectoryFd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool IsPathDelimiter(char c) { return c == kPathSeparator; }

std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == kPathSeparator) return path;
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return path;
        buffer.resize(buffer.size() * 2);
    }
    std::string cwd(buffer.data());
    if (!cwd.empty() && cwd.back() != kPathSeparator) cwd += kPathSeparator;
    return cwd + path;
}

std::string PartialNameBeside(const std::string& path) {
    return path + ".part-" + std::to_string(::getpid());
}

// ---- File ----

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = kNoHandle;
    }
    return *this;
}

// While root, a file is opened for writing without following a link at its name, and only a plain
// file with no second name is accepted: a user who can write the folder could have planted a
// link, a FIFO or a hard link there to make root write somewhere else. Sets errno and closes the
// file when it is refused.
bool AcceptForRootWrite(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        errno = EPERM;
        return false;
    }
    return true;
}

std::optional<File> File::Create(const std::string& path) {
    const bool root = ::geteuid() == 0;
    // As root the file is cut only once it has been checked.
    int fd = RetryOpen(path.c_str(), O_RDWR | O_CREAT | (root ? O_NOFOLLOW : O_TRUNC), 0666);
    if (fd < 0) return std::nullopt;
    if (root) {
        if (!AcceptForRootWrite(fd) || ::ftruncate(fd, 0) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return std::nullopt;
        }
        GiveNewFileToInvokingUser(fd, path);
    }
    return File(fd);
}

std::optional<File> File::OpenExisting(const std::string& path) {
    const bool root = ::geteuid() == 0;
    int fd = RetryOpen(path.c_str(), O_RDWR | (root ? O_NOFOLLOW : 0));
    if (fd < 0) return std::nullopt;
    if (root && !AcceptForRootWrite(fd)) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return std::nullopt;
    }
    return File(fd);
}

std::optional<File> File::OpenRead(const std::string& path) {
    int fd = RetryOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    if (IsDirectoryFd(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    return File(fd);
}

void File::Close() {
    if (handle_ != kNoHandle) {
        ::close(handle_);
        handle_ = kNoHandle;
    }
}

std::optional<size_t> File::Write(const void* data, size_t count) {
    if (handle_ == kNoHandle) return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(data);
    return Repeat(count, [&](size_t done) { return ::write(handle_, p + done, count - done); });
}

std::optional<size_t> File::Read(void* data, size_t count) {
    if (handle_ == kNoHandle) return std::nullopt;
    auto* p = static_cast<uint8_t*>(data);
    return Repeat(count, [&](size_t done) { return ::read(handle_, p + done, count - done); });
}

std::optional<size_t> File::ReadAt(uint64_t offset, void* data, size_t count) {
    if (handle_ == kNoHandle) return std::nullopt;
    auto* p = static_cast<uint8_t*>(data);
    return Repeat(count, [&](size_t done) {
        return ::pread(handle_, p + done, count - done, static_cast<off_t>(offset + done));
    });
}

bool File::SeekFromEnd(int64_t offset) {
    if (handle_ == kNoHandle) return false;
    // lseek refuses a result before byte 0 with EINVAL and leaves the pointer, as Windows does.
    return ::lseek(handle_, static_cast<off_t>(offset), SEEK_END) >= 0;
}

bool File::Seek(uint64_t position) {
    return handle_ != kNoHandle && ::lseek(handle_, static_cast<off_t>(position), SEEK_SET) >= 0;
}

bool File::SetSize(uint64_t size) {
    return handle_ != kNoHandle && ::ftruncate(handle_, static_cast<off_t>(size)) == 0;
}

std::optional<uint64_t> File::Size() const {
    struct stat st {};
    if (handle_ == kNoHandle || ::fstat(handle_, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool File::SetLastWriteTime(std::time_t when) {
    if (handle_ == kNoHandle) return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = when;
    times[1].tv_nsec = 0;
    return ::futimens(handle_, times) == 0;
}

// ---- MappedFile ----

MappedFile::Step MappedFile::Open(const std::string& path) {
    Close();
    int fd = RetryOpen(path.c_str(), O_RDONLY);
    if (fd < 0) return Step::Open;
    if (IsDirectoryFd(fd)) {
        ::close(fd);
        return Step::Open;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        return Step::Size;
    }
    // Windows cannot map an empty file, and the programs keep sizes in 32 bits.
    if (st.st_size == 0 || static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
        ::close(fd);
        return Step::Mapping;
    }
    void* view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return Step::View;
    }
    handle_ = fd;
    data_ = static_cast<const uint8_t*>(view);
    size_ = static_cast<uint32_t>(st.st_size);
    return Step::None;
}

void MappedFile::Close() {
    if (data_ != nullptr) {
        ::munmap(const_cast<uint8_t*>(data_), size_);
        data_ = nullptr;
        size_ = 0;
    }
    if (handle_ != kNoHandle) {
        ::close(handle_);
        handle_ = kNoHandle;
    }
}

// ---- Folders and names ----

bool CreateDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool IsExistingFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsExistingDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool MoveFileNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The file system cannot rename without replacing: a second name, then the first removed.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

bool LinkFile(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()) == 0; }

bool ReplaceFile(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// ---- Attributes ----

bool SetFileAttributes(const std::string& path, uint8_t attributes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & kAttrReadOnly) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
    bool ok = ::chmod(path.c_str(), mode) == 0;
    uint8_t bits = attributes & kXattrBits;
    if (bits != 0) {
        // Not every file system keeps user attributes; read-only above still holds then.
        ::setxattr(path.c_str(), kAttributeXattr, &bits, 1, 0);
    } else {
        ::removexattr(path.c_str(), kAttributeXattr);
    }
    return ok;
}

std::optional<uint8_t> GetFileAttributes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    uint8_t attributes = 0;
    if ((st.st_mode & 0222) == 0) attributes |= kAttrReadOnly;
    if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
    uint8_t bits = 0;
    if (::getxattr(path.c_str(), kAttributeXattr, &bits, 1) == 1) attributes |= bits & kXattrBits;
    return attributes;
}

// ---- DOS date and time ----

std::optional<std::time_t> DosDateTimeToTime(uint16_t dosDate, uint16_t dosTime) {
    if (!detail::IsValidDosDateTime(dosDate, dosTime)) return std::nullopt;
    const int day = dosDate & 0x1F;
    const int month = (dosDate >> 5) & 0x0F;
    const int year = 1980 + (dosDate >> 9);
    const int seconds = (dosTime & 0x1F) * 2;
    const int minute = (dosTime >> 5) & 0x3F;
    const int hour = dosTime >> 11;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = seconds;
    tm.tm_isdst = -1;  // local time: let the zone rules decide on summer time
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

void TimeToDosDateTime(std::time_t when, uint16_t& dosDate, uint16_t& dosTime) {
    std::tm tm{};
    if (::localtime_r(&when, &tm) == nullptr || tm.tm_year < 80) {
        dosDate = (1 << 5) | 1;
        dosTime = 0;
        return;
    }
    if (tm.tm_year > 207) {
        dosDate = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        dosTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    dosDate = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second rounds into the same word
    dosTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (sec / 2));
}

bool CopyAccessRights(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return false;
    return ::chmod(to.c_str(), st.st_mode & 07777) == 0;
}

bool MakeExecutable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Execute wherever read is allowed: rw-r--r-- becomes rwxr-xr-x.
    const mode_t mode = st.st_mode & 07777;
    const mode_t exec = ((mode & S_IRUSR) ? S_IXUSR : 0) | ((mode & S_IRGRP) ? S_IXGRP : 0) | ((mode & S_IROTH) ? S_IXOTH : 0);
    return (mode & exec) == exec || ::chmod(path.c_str(), mode | exec) == 0;
}

std::optional<std::time_t> LastWriteTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtime;
}

bool IsSameFolder(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace zav::platform
