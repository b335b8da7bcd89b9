// dtz info FILE: prints an update file's header and what its delta and archive hold, decoded
// with the patch program's own content decoder; nothing is written.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/dtz/Command.h"
#include "patch/ContentDecoder.h"
#include "packed/GZip.h"
#include "packed/GzUtil.h"

namespace {

// The usage text is shared by the help text, both usage errors in RunInfo and the command's
// registration below.
constexpr char kUsage[] = "[--list] FILE";
constexpr char kSummary[] = "show an update file's header and counts (literal, old-copy, new-copy bytes; folders, files)";

void PrintHelp() {
    std::printf(
        "usage: dtz info %s\n\n"
        "Unpacks the update file FILE and decodes its content as the patch program does, without\n"
        "writing anything. Prints the header (product, versions, CRC-32s), the delta's literal,\n"
        "old-copy and new-copy bytes and the new executable's size, and the archive's folders,\n"
        "files and bytes. --list also lists every folder and file.\n\n"
        "Exit code: 0 for a whole update, 1 for a broken one (the reason on standard error), 2 for\n"
        "a wrong command line.\n",
        kUsage);
}

// Maps the decoder's refusal to a message. RunInfo calls it only when a fault was recorded, so the
// empty text for None never becomes a failure.
const char* FaultText(zav::ContentFault fault) {
    switch (fault) {
        case zav::ContentFault::HeaderIncomplete: return "the content ends inside its header";
        case zav::ContentFault::DeltaIncomplete: return "the content ends before the delta's end command";
        case zav::ContentFault::ArchiveIncomplete: return "the content ends before the end-of-archive mark";
        case zav::ContentFault::FolderTextTooLong: return "a folder text is longer than 132 bytes";
        case zav::ContentFault::EntryCountsInvalid: return "an entry's name counts exceed their fields";
        case zav::ContentFault::None: break;
    }
    return "";
}

// Appends printf-formatted text to `out`.
void AppendF(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: once to measure, once to write in place. The second pass needs its own va_list
// copy because the first vsnprintf consumes `args`. A result of zero or a negative one (a
// formatting error) appends nothing.
void AppendF(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        const size_t at = out.size();
        // vsnprintf writes a terminating NUL, so one extra byte is made room for and then trimmed
        // by the resize below.
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// Counts what the content asks for. The listing is collected, not printed: nothing reaches
// standard output before the whole content has been read and checked.
class CountingSink : public zav::IContentSink {
public:
    explicit CountingSink(bool list) : list_(list) {}
    void HeaderRead(const zav::TUpdateHeader& h) override {
        header = h;
        headerRead = true;
    }
    void AppendLiteral(const uint8_t*, size_t n) override { literal += n; }
    // oldReach is the furthest end of any old-copy in the installed executable. It is summed in 64
    // bits so p + l cannot wrap; for example, p = 100 and l = 50 gives 150. Zero-length copies do
    // not move it.
    void CopyOld(uint32_t p, uint32_t l) override {
        oldCopy += l;
        if (l > 0 && uint64_t(p) + l > oldReach) oldReach = uint64_t(p) + l;
    }
    void CopyNew(uint32_t, uint32_t l) override {
        newCopy += l;
    }
    void DeltaFinished() override {}
    void BeginFolder(std::string_view text) override {
        ++folders;
        // An unsafe text is only recorded, and decoding goes on. RunInfo reports every recorded
        // problem afterwards and then exits with 1.
        if (!zav::IsSafeFolderText(text)) problems.push_back("folder text '" + std::string(text) + "' leaves the install root");
        if (list_) AppendF(listing, "folder  '%.*s'\n", static_cast<int>(text.size()), text.data());
    }
    void BeginEntry(const zav::TArchiveEntry& e, std::string_view name) override {
        ++files;
        if (!zav::IsSafeEntryName(name)) problems.push_back("file name '" + std::string(name) + "' is no plain name");
        if (list_) {
            // The date and time are unpacked in the FAT layout: the year is counted from 1980 in
            // bits 15–9, the month in bits 8–5 and the day in bits 4–0; the hours are in bits
            // 15–11, the minutes in bits 10–5 and the seconds in two-second units in bits 4–0. For
            // example, time 27594 prints as 13:30:20.
            AppendF(listing, "  %-29.*s %10d bytes  attr %02X  %04d-%02d-%02d %02d:%02d:%02d\n",
                    static_cast<int>(name.size()), name.data(), e.size, e.attributes, 1980 + (e.date >> 9),
                    (e.date >> 5) & 15, e.date & 31, e.time >> 11, (e.time >> 5) & 63, (e.time & 31) * 2);
        }
    }
    void EntryData(const uint8_t*, size_t n) override { fileBytes += n; }
    void EndEntry(const zav::TArchiveEntry&) override {}
    void ArchiveEnd() override {}
    // Only the last fault reported is kept.
    void ContentRefused(zav::ContentFault f) override { fault = f; }

    zav::TUpdateHeader header;
    bool headerRead = false;
    // literal + oldCopy + newCopy is printed as the new executable's size.
    uint64_t literal = 0, oldCopy = 0, newCopy = 0, oldReach = 0;
    uint64_t folders = 0, files = 0, fileBytes = 0;
    zav::ContentFault fault = zav::ContentFault::None;
    std::vector<std::string> problems;
    std::string listing;  // --list: the folders and files, printed once the content is whole

private:
    bool list_;
};

int RunInfo(const std::vector<std::string>& args) {
    // Help is given only when it is the sole argument; mixed with others, -h is a usage error.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        PrintHelp();
        return 0;
    }
    bool list = false;
    std::string path;
    for (const auto& a : args) {
        if (a == "--list" || a == "-l") {
            list = true;
        } else if (path.empty() && !a.empty() && a[0] != '-') {
            path = a;
        } else {
            std::fprintf(stderr, "usage: dtz info %s\n", kUsage);
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: dtz info %s\n", kUsage);
        return 2;
    }
    FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "dtz info: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    CountingSink sink(list);
    zav::TContentDecoder decoder(sink);
    // The decoder is reset before any content bytes reach it.
    decoder.ResetContentDecoder();
    uint64_t contentBytes = 0;
    bool bytesAfterEnd = false;
    std::string failure;
    try {
        zav::UnpackStream(
            [&](uint8_t* buffer, int32_t count, int32_t& actual) {
                actual = static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), in));
                if (actual == 0 && std::ferror(in)) throw zav::Exception("cannot read " + path + ": " + std::strerror(errno));
            },
            [&](const uint8_t* buffer, int32_t count, int32_t& actual) {
                // The decoder may take fewer bytes than offered. That short count is what makes
                // the unpacker stop with its write failure.
                actual = static_cast<int32_t>(decoder.Decode(buffer, static_cast<size_t>(count)));
                contentBytes += static_cast<uint64_t>(actual);
                // The decoder takes nothing after the end-of-archive mark: the unpacker then
                // stops with its write failure, whose text would not say why.
                if (actual < count && decoder.IsDone()) bytesAfterEnd = true;
            });
        // This is reached only when UnpackStream returned without throwing.
        decoder.Finish();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::fclose(in);
    // The order of these checks chooses the message. The decoder's own fault replaces the
    // unpacker's text, then bytes after the end mark do. Otherwise a cut stream is explained when
    // the content itself was complete.
    if (sink.fault != zav::ContentFault::None) {
        failure = FaultText(sink.fault);
    } else if (bytesAfterEnd) {
        failure = "the content goes on after its end-of-archive mark";
    } else if (failure == zav::unpack_text::kEndOfInput && decoder.IsDone()) {
        failure += " (the file is cut after the end-of-archive mark, before the packed stream's end)";
    }
    // Safety problems are printed even when a failure follows, so that every refusal is shown.
    for (const auto& p : sink.problems) std::fprintf(stderr, "dtz info: %s: the patch program refuses it\n", p.c_str());
    if (!failure.empty()) {
        std::fprintf(stderr, "dtz info: %s: %s\n", path.c_str(), failure.c_str());
        return 1;
    }
    // A whole but refused update still gives exit code 1, with its problems already on standard
    // error.
    if (!sink.problems.empty()) return 1;

    // The content has been read to its end and checked: only now is anything printed.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    const auto& h = sink.header;
    std::fputs(sink.listing.c_str(), stdout);
    std::printf("product       %s\n", h.productName.c_str());
    // An empty from-version is printed with a note, since it means an update for any installed
    // executable.
    std::printf("from-version  %s%s\n", h.fromVersion.c_str(), h.fromVersion.empty() ? "(empty: any installed executable)" : "");
    std::printf("from-CRC-32   %08X\n", h.fromChecksum);
    std::printf("to-version    %s\n", h.toVersion.c_str());
    std::printf("to-CRC-32     %08X\n", h.toChecksum);
    std::printf("content       %llu bytes unpacked\n", u(contentBytes));
    // The new executable's size is the sum of the three kinds of bytes the delta produces.
    std::printf("new exe       %llu bytes\n", u(sink.literal + sink.oldCopy + sink.newCopy));
    std::printf("literal       %llu bytes\n", u(sink.literal));
    std::printf("old-copy      %llu bytes (reaching to byte %llu of the installed executable)\n", u(sink.oldCopy),
                u(sink.oldReach));
    std::printf("new-copy      %llu bytes\n", u(sink.newCopy));
    std::printf("archive       %llu folders, %llu files, %llu bytes\n", u(sink.folders), u(sink.files),
                u(sink.fileBytes));
    // The flush makes a failed write to standard output, such as a full disk or a closed pipe,
    // show as exit code 1 rather than success.
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "dtz info: cannot write to standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

// The command is registered in the table during static initialisation, before main dispatches by
// name.
DTZ_COMMAND("info", kUsage, kSummary, RunInfo);
