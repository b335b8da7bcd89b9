// dtz make: builds an update file from the old and new executables and an optional tree of
// files to place under the install root.


#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "tools/dtz/Command.h"
#include "update/UpdateWriter.h"

namespace {

constexpr char kUsage[] =
    "--product NAME --from-version V --to-version V --old OLD --new NEW [--files DIR] -o OUT";
constexpr char kSummary[] = "build an update file (header, delta of OLD to NEW, archive of DIR) packed at level 9";

void PrintHelp() {
    std::printf(
        "usage: dtz make %s\n\n"
        "Builds the update file OUT that turns the installed executable OLD into NEW and places\n"
        "the tree DIR under the product's install root (DIR/bin/x.dll goes to <root>\\bin\\x.dll).\n\n"
        "  --product NAME       the product's name in the patch program's title and messages\n"
        "  --from-version V     the version the update applies to; an empty text (\"\") makes an\n"
        "                       update for any installed executable\n"
        "  --to-version V       the version the update produces\n"
        "  --old OLD            the installed executable\n"
        "  --new NEW            the new executable\n"
        "  --files DIR          optional: the files to archive (names of at most 29 bytes, folder\n"
        "                       texts of at most 132 bytes, files below 2 GiB). DIR/bin/zav.exe,\n"
        "                       zav_ny.exe and a backup name such as zav250.exe or zav_gml.exe\n"
        "                       are refused there: the patch program builds and swaps those\n"
        "  -o OUT               the update file; it appears only when complete\n\n"
        "A run that takes more than a few seconds shows its stage (indexing, matching, packing) and\n"
        "the bytes done on standard error; a summary goes to standard output.\n"
        "Exit code: 0 after success, 1 for a refused input or a failed write, 2 for a wrong\n"
        "command line.\n",
        kUsage);
}

// Progress on standard error for a run that takes a while. Nothing is shown during the first
// interval (a small update is done by then); after that a line every interval and at each change
// of stage, with the stage and the bytes done: "indexing" (reading the executables and building
// their indexes; the encoder reports nothing until it is done), "matching" (the new executable
// encoded so far) and "packing" (the delta, then the archive's file bytes). The interval is 2 s;
// DTZ_PROGRESS_MS sets it in milliseconds. On a terminal the line is redrawn in place. A thread
// of its own shows the ticks, so that the indexing, which has no callbacks, is reported too; a
// change of stage is shown by the writer's callback itself, so that no stage is missed.
class MakeProgress {
public:
    explicit MakeProgress(uint64_t inputBytes)
        : inputBytes_(inputBytes), interval_(Interval()), start_(std::chrono::steady_clock::now()) {
        thread_ = std::thread([this] { Run(); });
    }
    ~MakeProgress() { Close(); }
    MakeProgress(const MakeProgress&) = delete;
    MakeProgress& operator=(const MakeProgress&) = delete;

    // The writer's callback: `writerStage` "delta" (the encoder's done/total of the new
    // executable) or "archive" (file bytes packed so far).
    void Report(const char* writerStage, uint64_t done, uint64_t total) {
        std::lock_guard<std::mutex> guard(lock_);
        const Stage stage = std::strcmp(writerStage, "archive") == 0 ? Stage::PackingArchive
                            : done >= total                        ? Stage::PackingDelta
                                                                   : Stage::Matching;
        done_ = done;
        total_ = total;
        if (stage == stage_) return;
        stage_ = stage;
        if (shown_) Show();
    }
    // Stops the thread and ends a line drawn in place; running it again does nothing.
    void Close() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            ticked_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        line_.End();
    }

private:
    enum class Stage { Indexing, Matching, PackingDelta, PackingArchive };

    static std::chrono::milliseconds Interval() {
        const char* text = std::getenv("DTZ_PROGRESS_MS");
        long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
        return std::chrono::milliseconds(ms > 0 ? ms : 2000);
    }

    void Run() {
        std::unique_lock<std::mutex> guard(lock_);
        next_ = start_ + interval_;
        while (!stopping_) {
            if (ticked_.wait_until(guard, next_, [this] { return stopping_; })) break;
            if (std::chrono::steady_clock::now() >= next_) Show();
        }
    }

    // Shows the line of the stage now; called with the lock held.
    void Show() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - start_).count();
        shown_ = true;
        next_ = now + interval_;
        auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        const int percent = total_ ? static_cast<int>(done_ * 100 / total_) : 0;
        char text[160];
        switch (stage_) {
            case Stage::Indexing:
                std::snprintf(text, sizeof text, "dtz make: indexing %llu bytes (%.0f s)", u(inputBytes_), seconds);
                break;
            case Stage::Matching:
                std::snprintf(text, sizeof text, "dtz make: matching %llu of %llu bytes, %d %% (%.0f s)", u(done_),
                              u(total_), percent, seconds);
                break;
            case Stage::PackingDelta:
                std::snprintf(text, sizeof text, "dtz make: packing the delta (%.0f s)", seconds);
                break;
            case Stage::PackingArchive:
                std::snprintf(text, sizeof text, "dtz make: packing %llu of %llu archive bytes, %d %% (%.0f s)",
                              u(done_), u(total_), percent, seconds);
                break;
        }
        line_.Show(text);
    }

    const uint64_t inputBytes_;
    const std::chrono::milliseconds interval_;
    const std::chrono::steady_clock::time_point start_;
    zav::platform::ProgressLine line_;
    std::mutex lock_;  // guards everything below, and the line
    std::condition_variable ticked_;
    std::chrono::steady_clock::time_point next_;
    Stage stage_ = Stage::Indexing;
    uint64_t done_ = 0, total_ = 0;
    bool shown_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

std::string Percent(uint64_t part, uint64_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

int RunMake(const std::vector<std::string>& args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        PrintHelp();
        return 0;
    }
    static const std::map<std::string, std::string> kOptions = {
        {"--product", "product"}, {"--from-version", "from"}, {"--to-version", "to"}, {"--old", "old"},
        {"--new", "new"},         {"--files", "files"},       {"-o", "out"},         {"--output", "out"}};
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < args.size(); ++i) {
        auto it = kOptions.find(args[i]);
        if (it == kOptions.end() || i + 1 >= args.size()) {
            std::fprintf(stderr, "dtz make: %s '%s'\nusage: dtz make %s\n",
                         it == kOptions.end() ? "unknown argument" : "missing value after", args[i].c_str(), kUsage);
            return 2;
        }
        if (values.count(it->second)) {
            std::fprintf(stderr, "dtz make: %s given twice\n", args[i].c_str());
            return 2;
        }
        values[it->second] = args[++i];
    }
    static const std::pair<const char*, const char*> kRequired[] = {
        {"product", "--product"}, {"from", "--from-version"}, {"to", "--to-version"},
        {"old", "--old"},         {"new", "--new"},           {"out", "-o OUT"}};
    for (const auto& [key, flag] : kRequired) {
        if (!values.count(key)) {
            std::fprintf(stderr, "dtz make: missing %s\nusage: dtz make %s\n", flag, kUsage);
            return 2;
        }
    }
    if (values["product"].empty() || values["to"].empty()) {
        std::fprintf(stderr, "dtz make: the product name and the to-version must not be empty\n");
        return 2;
    }

    dtz::UpdateSource source{values["product"], values["from"], values["to"], values["old"], values["new"],
                             values.count("files") ? values["files"] : std::string()};
    const auto start = std::chrono::steady_clock::now();
    dtz::UpdateSummary s;
    {
        // The bytes that are read and indexed before the encoder reports anything.
        uint64_t inputBytes = 0;
        for (const std::string* path : {&source.oldPath, &source.newPath}) {
            std::error_code error;
            const auto size = std::filesystem::file_size(*path, error);
            if (!error) inputBytes += size;
        }
        MakeProgress progress(inputBytes);
        try {
            s = dtz::WriteUpdateFile(source, values["out"], [&](const char* stage, uint64_t done, uint64_t total) {
                progress.Report(stage, done, total);
            });
        } catch (const std::exception& e) {
            progress.Close();
            std::fprintf(stderr, "dtz make: %s\n", e.what());
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("update      %s: %llu bytes packed, %llu bytes unpacked\n", values["out"].c_str(), u(s.packedBytes),
                u(s.contentBytes));
    std::printf("executable  %llu -> %llu bytes, CRC-32 %08X -> %08X\n", u(s.oldSize), u(s.newSize), s.fromChecksum,
                s.toChecksum);
    std::printf("delta       %llu bytes, %llu commands: literal %llu (%s), old-copy %llu (%s), new-copy %llu (%s)\n",
                u(s.deltaBytes), u(s.delta.commands), u(s.delta.literalBytes),
                Percent(s.delta.literalBytes, s.newSize).c_str(), u(s.delta.oldCopyBytes),
                Percent(s.delta.oldCopyBytes, s.newSize).c_str(), u(s.delta.newCopyBytes),
                Percent(s.delta.newCopyBytes, s.newSize).c_str());
    std::printf("archive     %u files in %u folders, %llu bytes\n", s.files, s.folders, u(s.fileBytes));
    std::printf("time        %.2f s\n", seconds);
    if (s.fromChecksum == s.toChecksum) {
        std::fprintf(stderr,
                     "dtz make: warning: the old and the new executable have the same CRC-32, so the patch program "
                     "will take this update as installed already\n");
    }
    return 0;
}

}  // namespace

DTZ_COMMAND("make", kUsage, kSummary, RunMake);
