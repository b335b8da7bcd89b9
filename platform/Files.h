#pragma once
// Files, memory mappings, folders, attributes and DOS times: the stand-ins for the Win32 file
// calls that the programs use. Every function reports failure through its result and never
// raises, so that each caller can pick its own message text.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace zav::platform {

// The separator of native paths that the programs form.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The operating system's handle of an open file: a file descriptor on POSIX, a HANDLE on
// Windows. Both backends use -1 for no handle (it is INVALID_HANDLE_VALUE on Windows).
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// True for the characters that end a folder part of a native path (Windows takes the slash,
// the backslash and the colon of a drive; the POSIX backend has only the slash).
bool IsPathDelimiter(char c);

// A name beside `path` for writing a file before it is renamed into place: the path with
// ".part-" and this process's id appended, so that two writers never share one.
std::string PartialNameBeside(const std::string& path);

// Makes a relative native path absolute against the current folder; an absolute path and an
// empty one come back unchanged.
std::string AbsolutePath(const std::string& path);

// An open file handle. Moves, never copies; closes on destruction.
class File {
public:
    File() = default;
    ~File() { Close(); }
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Creates `path` for reading and writing, replacing an existing file (CREATE_ALWAYS).
    // Fails for an existing file that is read-only or a folder. As root it follows no link at
    // `path` and accepts only a plain file with one name (errno EPERM otherwise), and a file made
    // in a folder of the user who raised the rights is given to that user.
    static std::optional<File> Create(const std::string& path);
    // Opens an existing file for reading and writing (OPEN_EXISTING); as root with the same
    // checks as Create.
    static std::optional<File> OpenExisting(const std::string& path);
    // Opens an existing file for reading only.
    static std::optional<File> OpenRead(const std::string& path);

    bool IsOpen() const { return handle_ != kNoHandle; }
    // Closes the handle; closing a closed file does nothing.
    void Close();

    // Writes up to `count` bytes at the file pointer; returns the number written, or nothing
    // on failure. A result below `count` is a short write.
    std::optional<size_t> Write(const void* data, size_t count);
    // Reads up to `count` bytes at the file pointer; returns the number read (0 at the end),
    // or nothing on failure.
    std::optional<size_t> Read(void* data, size_t count);
    // Moves the file pointer `offset` bytes from the end of the file (a negative offset moves
    // before the end). Fails, leaving the pointer, when the result would lie before byte 0.
    bool SeekFromEnd(int64_t offset);
    // Moves the file pointer to `position` bytes from the start.
    bool Seek(uint64_t position);
    // Cuts or extends the file to `size` bytes (SetEndOfFile); the file pointer stays.
    bool SetSize(uint64_t size);
    // Reads up to `count` bytes at `offset` without moving the file pointer.
    std::optional<size_t> ReadAt(uint64_t offset, void* data, size_t count);
    // The file's size in bytes, or nothing on failure.
    std::optional<uint64_t> Size() const;
    // Sets the last-write time and leaves the last-access time alone.
    bool SetLastWriteTime(std::time_t when);

private:
    explicit File(NativeHandle handle) : handle_(handle) {}
    NativeHandle handle_ = kNoHandle;
};

// A read-only view of a whole file. Opening goes through the four steps of the Win32 calls
// (open, size, mapping, view) so that a caller can tell which one failed.
class MappedFile {
public:
    enum class Step { None, Open, Size, Mapping, View };

    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps all of `path` read-only with reading shared. Returns Step::None on success, else
    // the step that failed. An empty file fails at Step::Mapping (there is nothing to map),
    // and so does a file of 4 GiB or more, whose size does not fit the 32-bit size.
    Step Open(const std::string& path);
    // Unmaps the view and closes the file; running it again does nothing.
    void Close();

    const uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }
    bool IsOpen() const { return data_ != nullptr; }

private:
    NativeHandle handle_ = kNoHandle;
#ifdef _WIN32
    NativeHandle mapping_ = kNoHandle;  // the file mapping object
#endif
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

// Creates one folder level; fails when it exists or its parent does not.
bool CreateDirectory(const std::string& path);
// True when `path` names an existing file that is not a folder (FindFirstFile's test).
bool IsExistingFile(const std::string& path);
// True when `path` names an existing folder.
bool IsExistingDirectory(const std::string& path);
// Deletes a file (not a folder).
bool DeleteFile(const std::string& path);
// Renames `from` to `to`, failing when `to` exists (MoveFile).
bool MoveFileNoReplace(const std::string& from, const std::string& to);
// Gives the file at `from` a second name `to`; fails when `to` exists. The file's contents
// are not touched.
bool LinkFile(const std::string& from, const std::string& to);
// Renames `from` to `to` in one step, replacing `to` if it exists: at no moment is `to`
// missing.
bool ReplaceFile(const std::string& from, const std::string& to);

// The Windows file attribute bits the programs use.
enum : uint8_t {
    kAttrReadOnly = 0x01,
    kAttrHidden = 0x02,
    kAttrSystem = 0x04,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
};

// Sets a file's attributes: read-only clears every write permission (and its absence gives
// the owner write permission back); hidden, system and archive are kept in an extended
// attribute where the file system allows it. Other bits are ignored.
bool SetFileAttributes(const std::string& path, uint8_t attributes);
// Reads the attributes back as SetFileAttributes keeps them, or nothing when the file does
// not exist.
std::optional<uint8_t> GetFileAttributes(const std::string& path);

// Converts an MS-DOS date and time word (local time) to a point in time, or nothing when
// the words are no valid date (DosDateTimeToFileTime followed by LocalFileTimeToFileTime).
std::optional<std::time_t> DosDateTimeToTime(uint16_t dosDate, uint16_t dosTime);
// Converts a point in time to MS-DOS date and time words in local time. Times before 1980
// give 1980-01-01 00:00:00 and times after 2107 give 2107-12-31 23:59:58; odd seconds round
// down.
void TimeToDosDateTime(std::time_t when, uint16_t& dosDate, uint16_t& dosTime);

// Gives `to` the access rights of `from` (on POSIX the permission bits, so that a rebuilt
// executable can run as the one it replaces).
bool CopyAccessRights(const std::string& from, const std::string& to);

// Lets a regular file be run where it may be read (on Windows any .exe runs; here the execute bits
// must be set). False when it is not a regular file or the bits cannot be set.
bool MakeExecutable(const std::string& path);

// The last-write time of a file, or nothing when it does not exist.
std::optional<std::time_t> LastWriteTime(const std::string& path);

// True when `a` and `b` name one existing folder, also when two different paths reach it (a
// link, a "..", or another letter case on a file system that ignores case).
bool IsSameFolder(const std::string& a, const std::string& b);

}  // namespace zav::platform
