// The Windows command-line rules, shared by both backends: the POSIX backend splits a command line
// into its argument vector with them, and the programs split the lines they are given.

#include "platform/Process.h"
#include "platform/detail/CommandLine.h"

namespace zav::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program name: up to the closing quote, or up to the first blank. Returns the index
// after it.
size_t SplitProgramName(const std::string& line, std::string& name) {
    size_t i = 0;
    const size_t n = line.size();
    if (n > 0 && line[0] == '"') {
        size_t close = line.find('"', 1);
        if (close == std::string::npos) {
            name = line.substr(1);
            return n;
        }
        name = line.substr(1, close - 1);
        return close + 1;
    }
    while (i < n && !IsBlank(line[i])) ++i;
    name = line.substr(0, i);
    return i;
}

}  // namespace

void detail::SplitCommandLineArguments(const std::string& line, size_t i, std::vector<std::string>& out) {
    const size_t n = line.size();
    while (true) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) return;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(line[i]))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                    // An even count leaves the quote for the next round, where it groups.
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += line[i++];
        }
        out.push_back(std::move(arg));
    }
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> out;
    std::string name;
    size_t i = SplitProgramName(commandLine, name);
    if (commandLine.empty()) return out;
    out.push_back(name);
    detail::SplitCommandLineArguments(commandLine, i, out);
    return out;
}

}  // namespace zav::platform
