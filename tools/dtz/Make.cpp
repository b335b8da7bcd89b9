// dtz make: builds an update file from the old and new executables and an optional tree of
// files to place under the install root.


#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "Command.h"
#include "UpdateWriter.h"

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
        "                       texts of at most 132 bytes, files below 2 GiB)\n"
        "  -o OUT               the update file; it appears only when complete\n\n"
        "Progress goes to standard error on long inputs, a summary to standard output.\n"
        "Exit code: 0 after success, 1 for a refused input or a failed write, 2 for a wrong\n"
        "command line.\n",
        kUsage);
}

// Progress on standard error: one line redrawn in place on a terminal, a plain line per
// quarter otherwise. Only inputs large enough to take a while are reported.
class ProgressLine {
public:
    void Report(const char* stage, uint64_t done, uint64_t total) {
        constexpr uint64_t kWorthShowing = 8u << 20;
        if (total < kWorthShowing) return;
        int percent = static_cast<int>(done * 100 / total);
        int step = line_.OnTerminal() ? percent : percent / 25 * 25;
        if (stage == stage_ && step == last_) return;
        stage_ = stage;
        last_ = step;
        char text[128];
        if (line_.OnTerminal()) {
            std::snprintf(text, sizeof text, "%-8s %3d %% (%llu of %llu bytes)", stage, percent,
                          static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
        } else {
            std::snprintf(text, sizeof text, "%s: %d %%", stage, step);
        }
        line_.Show(text);
    }
    void Close() { line_.End(); }

private:
    zav::platform::ProgressLine line_;
    std::string stage_;
    int last_ = -1;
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
        ProgressLine progress;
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
