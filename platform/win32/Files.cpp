// Win32 backend of the file calls: CreateFile and its handle calls, file mappings, MoveFile and
// MoveFileEx, attributes, and DOS times through the file-time calls. Paths are ANSI code page
// bytes and go to the A calls as they are.

#include "platform/Files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/detail/DosTime.h"
#include "platform/win32/Windows.h"

namespace zav::platform {

namespace {

// 100-nanosecond steps from 1601-01-01 (FILETIME) to 1970-01-01 (time_t).
constexpr int64_t kFileTimeEpoch = 116444736000000000LL;
constexpr int64_t kFileTimeStepsPerSecond = 10000000LL;

HANDLE AsHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle FromHandle(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

FILETIME ToFileTime(std::time_t when) {
    const int64_t steps = static_cast<int64_t>(when) * kFileTimeStepsPerSecond + kFileTimeEpoch;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(steps);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(steps) >> 32);
    return ft;
}

std::time_t FromFileTime(const FILETIME& ft) {
    const int64_t steps = static_cast<int64_t>(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    // Rounds towards the past, as the POSIX backend's whole seconds do.
    int64_t since = steps - kFileTimeEpoch;
    int64_t seconds = since / kFileTimeStepsPerSecond;
    if (since % kFileTimeStepsPerSecond < 0) --seconds;
    return static_cast<std::time_t>(seconds);
}

// The share mode of every handle: other handles may read, write, rename and delete, as a POSIX
// descriptor allows.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::optional<NativeHandle> Open(const std::string& path, DWORD access, DWORD disposition) {
    HANDLE h = ::CreateFileA(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    return FromHandle(h);
}

// The file pointer, or nothing on failure.
std::optional<uint64_t> Pointer(HANDLE h) {
    LARGE_INTEGER zero{}, at{};
    if (!::SetFilePointerEx(h, zero, &at, FILE_CURRENT)) return std::nullopt;
    return static_cast<uint64_t>(at.QuadPart);
}

bool MovePointer(HANDLE h, int64_t distance, DWORD method) {
    LARGE_INTEGER d{};
    d.QuadPart = distance;
    return ::SetFilePointerEx(h, d, nullptr, method) != 0;
}

// The attribute bits that SetFileAttributes sets; the others (folder, ...) are the system's.
constexpr DWORD kSettableAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

}  // namespace

bool IsPathDelimiter(char c) { return c == '\\' || c == '/' || c == ':'; }

std::string AbsolutePath(const std::string& path) {
    // Absolute: "\\server\share...", "\folder" on the current drive, or "C:\...".
    if (path.empty() || path[0] == '\\' || path[0] == '/') return path;
    if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return path;
    std::vector<char> buffer(MAX_PATH);
    while (true) {
        DWORD n = ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0) return path;
        if (n < buffer.size()) return std::string(buffer.data(), n);
        buffer.resize(n + 1);
    }
}

std::string PartialNameBeside(const std::string& path) {
    return path + ".part-" + std::to_string(::GetCurrentProcessId());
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

std::optional<File> File::Create(const std::string& path) {
    // CREATE_ALWAYS fails with access denied on a read-only file and on a folder.
    auto h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    if (!h) return std::nullopt;
    return File(*h);
}

std::optional<File> File::OpenExisting(const std::string& path) {
    auto h = Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (!h) return std::nullopt;
    return File(*h);
}

std::optional<File> File::OpenRead(const std::string& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened, as the contract wants.
    auto h = Open(path, GENERIC_READ, OPEN_EXISTING);
    if (!h) return std::nullopt;
    return File(*h);
}

void File::Close() {
    if (handle_ != kNoHandle) {
        ::CloseHandle(AsHandle(handle_));
        handle_ = kNoHandle;
    }
}

std::optional<size_t> File::Write(const void* data, size_t count) {
    if (handle_ == kNoHandle) return std::nullopt;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(AsHandle(handle_), p + done, chunk, &written, nullptr)) {
            if (done == 0) return std::nullopt;
            break;
        }
        if (written == 0) break;
        done += written;
    }
    return done;
}

std::optional<size_t> File::Read(void* data, size_t count) {
    if (handle_ == kNoHandle) return std::nullopt;
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(AsHandle(handle_), p + done, chunk, &got, nullptr)) {
            if (done == 0) return std::nullopt;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::optional<size_t> File::ReadAt(uint64_t offset, void* data, size_t count) {
    if (handle_ == kNoHandle) return std::nullopt;
    // On a handle opened for synchronous use, ReadFile with an offset moves the file pointer, so it
    // is put back afterwards. Two threads must therefore not share one File (nor do the programs).
    HANDLE h = AsHandle(handle_);
    auto saved = Pointer(h);
    if (!saved) return std::nullopt;
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    bool failed = false;
    while (done < count) {
        const uint64_t at = offset + done;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(h, p + done, chunk, &got, &where)) {
            // Reading at or past the end is the end, not a failure.
            failed = ::GetLastError() != ERROR_HANDLE_EOF && done == 0;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    MovePointer(h, static_cast<int64_t>(*saved), FILE_BEGIN);
    if (failed) return std::nullopt;
    return done;
}

bool File::SeekFromEnd(int64_t offset) {
    // A result before byte 0 fails with ERROR_NEGATIVE_SEEK and leaves the pointer.
    return handle_ != kNoHandle && MovePointer(AsHandle(handle_), offset, FILE_END);
}

bool File::Seek(uint64_t position) {
    return handle_ != kNoHandle && MovePointer(AsHandle(handle_), static_cast<int64_t>(position), FILE_BEGIN);
}

bool File::SetSize(uint64_t size) {
    if (handle_ == kNoHandle) return false;
    HANDLE h = AsHandle(handle_);
    auto saved = Pointer(h);
    if (!saved) return false;
    const bool ok = MovePointer(h, static_cast<int64_t>(size), FILE_BEGIN) && ::SetEndOfFile(h);
    MovePointer(h, static_cast<int64_t>(*saved), FILE_BEGIN);
    return ok;
}

std::optional<uint64_t> File::Size() const {
    LARGE_INTEGER size{};
    if (handle_ == kNoHandle || !::GetFileSizeEx(AsHandle(handle_), &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
}

bool File::SetLastWriteTime(std::time_t when) {
    if (handle_ == kNoHandle) return false;
    const FILETIME ft = ToFileTime(when);
    // Null times stay as they are.
    return ::SetFileTime(AsHandle(handle_), nullptr, nullptr, &ft) != 0;
}

// ---- MappedFile ----

MappedFile::Step MappedFile::Open(const std::string& path) {
    Close();
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Step::Open;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size) || size.QuadPart < 0) {
        ::CloseHandle(file);
        return Step::Size;
    }
    // CreateFileMapping refuses an empty file; the programs keep sizes in 32 bits.
    if (size.QuadPart == 0 || static_cast<uint64_t>(size.QuadPart) > 0xFFFFFFFFull) {
        ::CloseHandle(file);
        return Step::Mapping;
    }
    HANDLE mapping = ::CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        ::CloseHandle(file);
        return Step::Mapping;
    }
    void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        ::CloseHandle(mapping);
        ::CloseHandle(file);
        return Step::View;
    }
    handle_ = FromHandle(file);
    mapping_ = FromHandle(mapping);
    data_ = static_cast<const uint8_t*>(view);
    size_ = static_cast<uint32_t>(size.QuadPart);
    return Step::None;
}

void MappedFile::Close() {
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
        data_ = nullptr;
        size_ = 0;
    }
    if (mapping_ != kNoHandle) {
        ::CloseHandle(AsHandle(mapping_));
        mapping_ = kNoHandle;
    }
    if (handle_ != kNoHandle) {
        ::CloseHandle(AsHandle(handle_));
        handle_ = kNoHandle;
    }
}

// ---- Folders and names ----

bool CreateDirectory(const std::string& path) { return ::CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool IsExistingFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsExistingDirectory(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DeleteFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

bool MoveFileNoReplace(const std::string& from, const std::string& to) {
    // MoveFileA fails with ERROR_ALREADY_EXISTS when `to` exists.
    return ::MoveFileA(from.c_str(), to.c_str()) != 0;
}

bool LinkFile(const std::string& from, const std::string& to) {
    return ::CreateHardLinkA(to.c_str(), from.c_str(), nullptr) != 0;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
    // ReplaceFileA needs an existing target; MoveFileEx replaces one in a single step and also
    // takes a missing one. Write-through: the rename is on disk when the call returns.
    return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// ---- Attributes ----

bool SetFileAttributes(const std::string& path, uint8_t attributes) {
    const DWORD old = ::GetFileAttributesA(path.c_str());
    if (old == INVALID_FILE_ATTRIBUTES) return false;
    DWORD wanted = (old & ~kSettableAttributes) | (attributes & kSettableAttributes);
    // FILE_ATTRIBUTE_NORMAL is the value for "none of them" and must stand alone.
    wanted &= ~DWORD(FILE_ATTRIBUTE_NORMAL);
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileAttributesA(path.c_str(), wanted) != 0;
}

std::optional<uint8_t> GetFileAttributes(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return static_cast<uint8_t>(attributes & (kSettableAttributes | FILE_ATTRIBUTE_DIRECTORY));
}

// ---- DOS date and time ----

std::optional<std::time_t> DosDateTimeToTime(uint16_t dosDate, uint16_t dosTime) {
    // The rules are checked first: DosDateTimeToFileTime takes some words that name no moment.
    if (!detail::IsValidDosDateTime(dosDate, dosTime)) return std::nullopt;
    FILETIME local{}, utc{};
    if (!::DosDateTimeToFileTime(dosDate, dosTime, &local) || !::LocalFileTimeToFileTime(&local, &utc)) {
        return std::nullopt;
    }
    return FromFileTime(utc);
}

void TimeToDosDateTime(std::time_t when, uint16_t& dosDate, uint16_t& dosTime) {
    FILETIME utc = ToFileTime(when), local{};
    SYSTEMTIME st{};
    const bool ok = when >= 0 && ::FileTimeToLocalFileTime(&utc, &local) && ::FileTimeToSystemTime(&local, &st);
    if (!ok || st.wYear < 1980) {
        dosDate = (1 << 5) | 1;
        dosTime = 0;
        return;
    }
    if (st.wYear > 2107) {
        dosDate = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
        dosTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    WORD date = 0, time = 0;
    if (!::FileTimeToDosDateTime(&local, &date, &time)) {
        dosDate = (1 << 5) | 1;
        dosTime = 0;
        return;
    }
    dosDate = date;
    dosTime = time;
}

bool CopyAccessRights(const std::string& from, const std::string& to) {
    // A new file takes the rights of its folder, and any file may run: there is nothing to copy,
    // only both files must exist.
    return IsExistingFile(from) && IsExistingFile(to);
}

bool MakeExecutable(const std::string& path) { return IsExistingFile(path); }

std::optional<std::time_t> LastWriteTime(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return FromFileTime(data.ftLastWriteTime);
}

bool IsSameFolder(const std::string& a, const std::string& b) {
    // A folder is opened with backup semantics; its volume and file index identify it whatever
    // path reached it.
    auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE h = ::CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
        ::CloseHandle(h);
        return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    };
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!identify(a, ia) || !identify(b, ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace zav::platform
