// The update file writer.

#include "update/UpdateWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "packed/GzUtil.h"
#include "platform/Files.h"

namespace dtz {

namespace fs = std::filesystem;

namespace {

// The patch program maps the installed executable with a 32-bit size.
constexpr uint64_t kMaxExecutable = 0xFFFFFFFF;

// Reads errno when called, so it has to be called straight after the failing call, before anything
// else can change errno.
std::string ErrnoText() { return std::strerror(errno); }

// Loads the whole executable into memory after three checks: it exists, it is a regular file, and
// its size fits the 32-bit limit. `what` ("old" or "new") only names the file in messages. For
// example, a file of 4294967296 bytes is refused before any allocation is made.
std::vector<uint8_t> ReadExecutable(const std::string& what, const std::string& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw UpdateError("cannot read the " + what + " executable " + path + ": no such file");
    if (!fs::is_regular_file(status)) throw UpdateError("the " + what + " executable " + path + " is not a regular file");
    uint64_t size = fs::file_size(path, ec);
    if (ec) throw UpdateError("cannot read the " + what + " executable " + path + ": " + ec.message());
    if (size > kMaxExecutable) {
        throw UpdateError("the " + what + " executable " + path + " has " + std::to_string(size) +
                          " bytes; the patch program takes at most 4294967295");
    }
    std::vector<uint8_t> data(size);
    std::ifstream in(path, std::ios::binary);
    // The size was taken before the read, so a file that shrank since then makes the read fail,
    // and that failure throws here.
    if (!in || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) {
        throw UpdateError("cannot read the " + what + " executable " + path);
    }
    return data;
}

// Called for the three header texts before anything is read from disk, so a text that is too long
// fails before the expensive steps begin.
void CheckCountedText(const char* what, const std::string& text) {
    if (text.size() > zav::kMaxHeaderText) {
        throw UpdateError(std::string("the ") + what + " is " + std::to_string(text.size()) +
                          " bytes long; the update header holds at most " + std::to_string(zav::kMaxHeaderText));
    }
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Walks one folder depth-first and appends its group before the groups of its subfolders. Entries
// are sorted by file name, so the archive order does not depend on the order the directory lists
// them in. `text` is the folder's path below the root, joined with backslashes and empty for the
// root. Any entry that breaks a rule throws, so no partial tree is returned.
void ScanFolder(const fs::path& dir, const std::string& text, std::vector<ArchiveFolder>& out, bool isRoot) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // increment(ec) ends the loop on an error instead of throwing, and that error is reported just
    // after the loop.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) throw UpdateError("cannot list the folder " + dir.string() + ": " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

    ArchiveFolder folder;
    folder.text = text;
    std::vector<fs::path> subfolders;
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        const std::string where = e.path().string();
        // symlink_status does not follow links, so a symbolic link is neither a folder nor a
        // regular file here and is rejected below. A failed status call is rejected the same way.
        auto status = e.symlink_status(ec);
        if (fs::is_directory(status)) {
            if (!zav::IsSafeEntryName(name)) throw UpdateError("the folder name " + Quoted(name) + " cannot be archived: " + where);
            subfolders.push_back(e.path());
            continue;
        }
        if (!fs::is_regular_file(status)) {
            throw UpdateError(where + " is neither a regular file nor a folder; the archive carries only those");
        }
        if (!zav::IsSafeEntryName(name)) {
            throw UpdateError("the file name " + Quoted(name) + " cannot be archived (a separator, colon or control character): " + where);
        }
        // Files in the "\bin" group that match the executable's names are refused, because the
        // delta alone produces the executable.
        if (NamesTheProductExecutable(text, name)) {
            throw UpdateError("the file " + Quoted(text + "\\" + name) +
                              " would take the place of the product's executable bin\\zav.exe, its new name or its "
                              "backup; the delta builds the executable: " + where);
        }
        if (name.size() > zav::kMaxEntryName) {
            throw UpdateError("the file name " + Quoted(name) + " is " + std::to_string(name.size()) +
                              " bytes long; the archive holds at most " + std::to_string(zav::kMaxEntryName) + ": " +
                              where);
        }
        uint64_t size = fs::file_size(e.path(), ec);
        if (ec) throw UpdateError("cannot read " + where + ": " + ec.message());
        if (size > zav::kMaxEntryData) {
            throw UpdateError(where + " has " + std::to_string(size) + " bytes; the archive holds at most " +
                              std::to_string(zav::kMaxEntryData) + " per file");
        }
        ArchiveFile file;
        file.path = where;
        file.entry.SetName(name);
        file.entry.size = static_cast<int32_t>(size);
        // Only four attribute bits are kept. A file whose attributes cannot be read is stored with
        // 0.
        file.entry.attributes = zav::platform::GetFileAttributes(where).value_or(0) &
                                (zav::platform::kAttrReadOnly | zav::platform::kAttrHidden |
                                 zav::platform::kAttrSystem | zav::platform::kAttrArchive);
        auto when = zav::platform::LastWriteTime(where);
        // A file whose write time cannot be read gets the date and time that 0 converts to.
        zav::platform::TimeToDosDateTime(when.value_or(0), file.entry.date, file.entry.time);
        folder.files.push_back(std::move(file));
    }
    // The install root exists already: its group is only needed for files. Every other
    // folder gets a group, so that empty folders are made too.
    if (!isRoot || !folder.files.empty()) out.push_back(std::move(folder));
    for (const auto& sub : subfolders) {
        // From the root, "" + "\\" + "bin" gives "\\bin", which is the exact folder text that
        // NamesTheProductExecutable compares against.
        std::string subText = text + "\\" + sub.filename().string();
        if (subText.size() > zav::kMaxFolderText) {
            throw UpdateError("the folder text " + Quoted(subText) + " is " + std::to_string(subText.size()) +
                              " bytes long; the archive holds at most " + std::to_string(zav::kMaxFolderText) + ": " +
                              sub.string());
        }
        ScanFolder(sub, subText, out, false);
    }
}

// Deflates into a stdio file as one gzip member.
class GzipWriter {
public:
    // Uses level 9 with memLevel 9. open_ is set only after deflateInit2 succeeds, so the
    // destructor frees the zlib state only when it exists.
    GzipWriter(FILE* file, const std::string& path) : file_(file), path_(path) {
        std::memset(&zs_, 0, sizeof zs_);
        // windowBits 15 + 16: zlib writes the gzip header and trailer itself.
        if (deflateInit2(&zs_, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw UpdateError("cannot start packing: out of memory");
        }
        open_ = true;
    }
    ~GzipWriter() {
        if (open_) deflateEnd(&zs_);
    }
    void Write(const void* data, size_t count) {
        // Counts the unpacked bytes handed in, including the layout pieces as well as the file
        // data.
        contentBytes_ += count;
        const auto* p = static_cast<const uint8_t*>(data);
        while (count > 0) {
            // zlib counts in 32 bits: feed at most 1 GiB at a time.
            size_t piece = std::min<size_t>(count, size_t(1) << 30);
            zs_.next_in = const_cast<Bytef*>(p);
            zs_.avail_in = static_cast<uInt>(piece);
            Pump(Z_NO_FLUSH);
            p += piece;
            count -= piece;
        }
    }
    // Has to be called once, after the last Write. Without it the stream has no final block and no
    // gzip trailer.
    void Finish() {
        zs_.next_in = nullptr;
        zs_.avail_in = 0;
        Pump(Z_FINISH);
    }
    uint64_t ContentBytes() const { return contentBytes_; }

private:
    // Runs deflate through a 64 KiB stack buffer and writes every chunk it produces to the file.
    void Pump(int flush) {
        uint8_t out[1 << 16];
        while (true) {
            zs_.next_out = out;
            zs_.avail_out = sizeof out;
            int rc = deflate(&zs_, flush);
            if (rc == Z_STREAM_ERROR) throw UpdateError("packing failed");
            size_t have = sizeof out - zs_.avail_out;
            if (have > 0 && std::fwrite(out, 1, have, file_) != have) {
                throw UpdateError("cannot write " + path_ + ": " + ErrnoText());
            }
            // Without finishing, the loop stops once all input is consumed and deflate left room
            // in the buffer, which means no output is pending. When finishing, it stops only at
            // Z_STREAM_END, which may take several full buffers.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) return;
        }
    }

    z_stream zs_;
    bool open_ = false;
    FILE* file_;
    std::string path_;
    uint64_t contentBytes_ = 0;
};

// The temporary output: removed on every way out unless it was renamed into place.
struct TempOutput {
    std::string path;
    FILE* file = nullptr;
    bool kept = false;
    ~TempOutput() {
        if (file != nullptr) std::fclose(file);
        if (!kept && !path.empty()) std::remove(path.c_str());
    }
};

// Copies exactly the size recorded during the scan, because the entry written just before already
// states that size. A file that changed length since the scan therefore throws instead of making
// the archive inconsistent. `done` and `total` run across all archived files, so progress covers
// the whole archive.
void CopyFileData(const ArchiveFile& f, GzipWriter& gz, uint64_t& done, uint64_t total, const UpdateProgress& progress) {
    std::ifstream in(f.path, std::ios::binary);
    if (!in) throw UpdateError("cannot read " + f.path);
    std::vector<char> buffer(1 << 16);
    uint64_t left = static_cast<uint64_t>(f.entry.size);
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        in.read(buffer.data(), static_cast<std::streamsize>(want));
        if (static_cast<size_t>(in.gcount()) != want) throw UpdateError(f.path + " became shorter while it was archived");
        gz.Write(buffer.data(), want);
        left -= want;
        done += want;
        if (progress) progress("archive", done, total);
    }
    // After exactly entry.size bytes, any further byte means the file grew.
    if (in.peek() != std::char_traits<char>::eof()) throw UpdateError(f.path + " grew while it was archived");
}

}  // namespace

// Compares in ASCII without case and only in the folder "\\bin". The name has to be "zav" + suffix
// + ".exe". For example, "ZAV.EXE" gives the empty suffix, which has no character outside the set,
// so the result is true. "zav_ny.exe" and "zav1.2,3.exe" are true, "zavx.exe" is false, and
// "zav.exe" inside "\\lib" is false.
bool NamesTheProductExecutable(const std::string& folderText, const std::string& name) {
    auto lower = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    };
    if (lower(folderText) != "\\bin") return false;
    const std::string n = lower(name);
    if (n.size() < 7 || n.compare(0, 3, "zav") != 0 || n.compare(n.size() - 4, 4, ".exe") != 0) return false;
    const std::string suffix = n.substr(3, n.size() - 7);
    if (suffix == "_ny" || suffix == "_gml") return true;
    // zav.exe itself, or a backup named by a version: digits, points and commas.
    return suffix.find_first_not_of("0123456789.,") == std::string::npos;
}

// The root group has the empty text and is left out when it holds no files.
std::vector<ArchiveFolder> ScanArchiveTree(const std::string& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw UpdateError("the folder to archive " + dir + " does not exist");
    std::vector<ArchiveFolder> out;
    ScanFolder(dir, "", out, true);
    return out;
}

// Every check runs before the output is created: the header texts, both executables and the file
// tree. The executable checksums and the delta follow. The single gzip stream then holds the
// header, the delta, and for each folder a start, an entry plus data for each file, and an end. An
// end-of-archive marker closes the stream, and only after that is the finished file renamed into
// place.
UpdateSummary WriteUpdateFile(const UpdateSource& source, const std::string& outPath, const UpdateProgress& progress) {
    CheckCountedText("product name", source.product);
    CheckCountedText("from-version", source.fromVersion);
    CheckCountedText("to-version", source.toVersion);

    UpdateSummary summary;
    std::vector<uint8_t> older = ReadExecutable("old", source.oldPath);
    std::vector<uint8_t> newer = ReadExecutable("new", source.newPath);
    std::vector<ArchiveFolder> folders;
    if (!source.filesDir.empty()) folders = ScanArchiveTree(source.filesDir);

    summary.oldSize = older.size();
    summary.newSize = newer.size();
    summary.fromChecksum = zav::Crc32Of(older.data(), older.size());
    summary.toChecksum = zav::Crc32Of(newer.data(), newer.size());

    std::vector<uint8_t> delta;
    try {
        EncodeDelta(older, newer, delta, &summary.delta,
                    [&](uint64_t done, uint64_t total) {
                        if (progress) progress("delta", done, total);
                    });
    } catch (const std::invalid_argument& e) {
        throw UpdateError(std::string("the executables exceed the delta format: ") + e.what());
    }
    summary.deltaBytes = delta.size();
    // The old executable is no longer needed, so its memory is released before the packing pass.
    older.clear();
    older.shrink_to_fit();

    TempOutput temp;
    temp.path = zav::platform::PartialNameBeside(outPath);
    temp.file = std::fopen(temp.path.c_str(), "wb");
    if (temp.file == nullptr) throw UpdateError("cannot create " + temp.path + ": " + ErrnoText());

    // Declared after `temp`, so it is destroyed first, and deflateEnd runs before TempOutput
    // closes and removes the file.
    GzipWriter gz(temp.file, outPath);
    // The layout's fields are formed in `piece` by the update layout and packed one by one.
    std::string piece;
    auto pack = [&] {
        gz.Write(piece.data(), piece.size());
        piece.clear();
    };
    zav::AppendHeader(zav::TUpdateHeader{source.product, source.fromVersion, summary.fromChecksum, source.toVersion,
                                         summary.toChecksum},
                      piece);
    pack();
    // The delta bytes follow the header directly, inside the same gzip stream.
    gz.Write(delta.data(), delta.size());

    // The total is summed before any data is copied, so every progress call reports against a
    // fixed total.
    uint64_t archiveTotal = 0, archiveDone = 0;
    for (const auto& folder : folders) {
        for (const auto& f : folder.files) archiveTotal += static_cast<uint64_t>(f.entry.size);
    }
    for (const auto& folder : folders) {
        zav::AppendFolderStart(folder.text, piece);
        pack();
        for (const auto& f : folder.files) {
            zav::AppendEntry(f.entry, piece);
            pack();
            CopyFileData(f, gz, archiveDone, archiveTotal, progress);
            ++summary.files;
        }
        zav::AppendEndOfFolder(piece);
        pack();
        ++summary.folders;
    }
    zav::AppendEndOfArchive(piece);
    pack();
    gz.Finish();
    summary.fileBytes = archiveTotal;
    summary.contentBytes = gz.ContentBytes();

    if (std::fflush(temp.file) != 0) throw UpdateError("cannot write " + outPath + ": " + ErrnoText());
    // Taken after the flush, this is the packed file size. A failing ftell returns -1, which is
    // stored as 0 below.
    long packed = std::ftell(temp.file);
    int rc = std::fclose(temp.file);
    temp.file = nullptr;
    if (rc != 0) throw UpdateError("cannot write " + outPath + ": " + ErrnoText());
    // Renamed only after a successful close. kept is set only after the rename, so any earlier
    // throw leaves TempOutput to delete the partial file.
    if (std::rename(temp.path.c_str(), outPath.c_str()) != 0) {
        throw UpdateError("cannot rename " + temp.path + " to " + outPath + ": " + ErrnoText());
    }
    temp.kept = true;
    summary.packedBytes = packed > 0 ? static_cast<uint64_t>(packed) : 0;
    return summary;
}

// Packs a string as one gzip member in a single deflate call. The buffer is sized from
// deflateBound plus 64 bytes, so Z_FINISH can complete in one pass. If it does not, the call
// throws.
std::string PackContent(const std::string& content) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw UpdateError("out of memory");
    std::string out(deflateBound(&zs, content.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    // Resized to the produced length before deflateEnd, while zs is still valid.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw UpdateError("packing failed");
    return out;
}

}  // namespace dtz
