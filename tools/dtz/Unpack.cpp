// dtz unpack IN OUT: unpacks any packed stream (a gzip member) through UnpackStream.
//
// OUT is written under a temporary name beside it and renamed into place only when the member
// has been unpacked and verified, so a failure never leaves a half-written OUT (and an existing
// OUT stays as it was). "-" reads standard input or writes standard output. An OUT that exists
// and is not a regular file (a device such as /dev/null, a pipe) is written directly.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/dtz/Command.h"
#include "packed/GZip.h"
#include "packed/GzUtil.h"
#include "platform/Console.h"
#include "platform/Files.h"

namespace {

constexpr char kUsage[] = "IN OUT";
// The unpacker reads 8192 bytes and writes 32768 bytes at a time; stdio buffers of a few of
// those turn them into fewer system calls, which cost more than the copies (measured with
// bench/packed/run.sh: unbuffered and 1 MiB buffers were both slower than these).
constexpr size_t kInBuffer = 64 << 10;
constexpr size_t kOutBuffer = 256 << 10;
constexpr char kSummary[] =
    "unpack the packed stream IN (gzip with DEFLATE) into OUT; '-' is standard input/output";

void PrintHelp() {
    std::printf(
        "usage: dtz unpack %s\n\n"
        "Unpacks the first member of the packed stream IN into OUT with the installer's own reader\n"
        "(reads of up to 8192 bytes, writes of 32768 bytes, CRC-32 and length checked).\n"
        "OUT appears only when the whole member has been unpacked and verified. '-' for IN reads\n"
        "standard input, '-' for OUT writes standard output.\n\n"
        "On failure the reader's exact text is printed on standard error, for example\n"
        "  pakk: Unexpected end of input\n"
        "and the exit code is 1 (2 for a wrong command line).\n",
        kUsage);
}

// Closes a stdio stream unless it is one of the standard ones.
struct FileCloser {
    FILE* file = nullptr;
    bool owned = false;
    ~FileCloser() {
        if (file != nullptr && owned) std::fclose(file);
    }
};

bool IsSpecialFile(const std::string& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

int RunUnpack(const std::vector<std::string>& args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        PrintHelp();
        return 0;
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: dtz unpack %s\n", kUsage);
        return 2;
    }
    const std::string& inPath = args[0];
    const std::string& outPath = args[1];

    FileCloser in;
    if (inPath == "-") {
        in.file = stdin;
        zav::platform::UseBinaryMode(stdin);
    } else {
        in.file = std::fopen(inPath.c_str(), "rb");
        in.owned = true;
        if (in.file == nullptr) {
            std::fprintf(stderr, "dtz unpack: cannot open %s: %s\n", inPath.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // Static: the standard streams keep using their buffers until the process ends.
    static char inBuffer[kInBuffer];
    std::setvbuf(in.file, inBuffer, _IOFBF, sizeof inBuffer);

    const bool direct = outPath == "-" || IsSpecialFile(outPath);
    const std::string tempPath = direct ? std::string() : zav::platform::PartialNameBeside(outPath);
    FileCloser out;
    if (outPath == "-") {
        out.file = stdout;
        zav::platform::UseBinaryMode(stdout);
    } else {
        out.file = std::fopen(direct ? outPath.c_str() : tempPath.c_str(), "wb");
        out.owned = true;
        if (out.file == nullptr) {
            std::fprintf(stderr, "dtz unpack: cannot create %s: %s\n", direct ? outPath.c_str() : tempPath.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    static char outBuffer[kOutBuffer];
    std::setvbuf(out.file, outBuffer, _IOFBF, sizeof outBuffer);

    std::string failure;
    try {
        zav::UnpackStream(
            [&](uint8_t* buffer, int32_t count, int32_t& actual) {
                actual = static_cast<int32_t>(std::fread(buffer, 1, static_cast<size_t>(count), in.file));
                if (actual == 0 && std::ferror(in.file)) {
                    throw zav::Exception("dtz unpack: cannot read " + inPath + ": " + std::strerror(errno));
                }
            },
            [&](const uint8_t* buffer, int32_t count, int32_t& actual) {
                actual = static_cast<int32_t>(std::fwrite(buffer, 1, static_cast<size_t>(count), out.file));
            });
        if (std::fflush(out.file) != 0) failure = std::string("dtz unpack: cannot write: ") + std::strerror(errno);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (out.owned) {
        const int rc = std::fclose(out.file);
        out.file = nullptr;
        if (rc != 0 && failure.empty()) failure = std::string("dtz unpack: cannot write: ") + std::strerror(errno);
    }
    if (!failure.empty()) {
        if (!tempPath.empty()) std::remove(tempPath.c_str());
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    if (!tempPath.empty() && std::rename(tempPath.c_str(), outPath.c_str()) != 0) {
        std::fprintf(stderr, "dtz unpack: cannot rename %s to %s: %s\n", tempPath.c_str(), outPath.c_str(),
                     std::strerror(errno));
        std::remove(tempPath.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

DTZ_COMMAND("unpack", kUsage, kSummary, RunUnpack);
