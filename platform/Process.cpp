// POSIX backend of the process stand-ins.

#include "platform/Process.h"

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/Files.h"

extern char** environ;

namespace zav::platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Splits the arguments after the program name (the CRT's rules, not those of argv[0]).
void SplitArguments(const std::string& line, size_t i, std::vector<std::string>& out) {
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

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> out;
    std::string name;
    size_t i = SplitProgramName(commandLine, name);
    if (commandLine.empty()) return out;
    out.push_back(name);
    SplitArguments(commandLine, i, out);
    return out;
}

std::optional<int> StartProcess(const std::string& commandLine) {
    std::vector<std::string> args;
    if (!commandLine.empty() && commandLine[0] != '"') {
        // An unquoted program name may hold blanks: try each prefix that ends before a blank.
        for (size_t pos = commandLine.find(' '); pos != std::string::npos; pos = commandLine.find(' ', pos + 1)) {
            std::string candidate = commandLine.substr(0, pos);
            if (IsRegularFile(candidate)) {
                args.push_back(candidate);
                SplitArguments(commandLine, pos, args);
                break;
            }
        }
    }
    if (args.empty()) args = SplitCommandLine(commandLine);
    if (args.empty() || args[0].empty()) return std::nullopt;

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    bool searchPath = args[0].find(kPathSeparator) == std::string::npos;
    // glibc's posix_spawn reports a failed exec through its result, so a missing or
    // non-executable program is a failure here and not a child that dies at once.
    int rc = searchPath ? ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                        : ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::nullopt;
    return static_cast<int>(pid);
}

WaitResult WaitForProcess(uint32_t pid, int timeoutMs) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return WaitResult::NotFound;
    // A pidfd works for any process, not only children, and becomes readable when it ends.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return WaitResult::NotFound;
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    WaitResult result = WaitResult::TimedOut;
    while (true) {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        long left = timeoutMs - elapsed;
        if (left < 0) left = 0;
        struct pollfd p {fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc > 0) {
            result = WaitResult::Ended;
            break;
        }
        if (rc == 0) break;
        if (errno != EINTR) {
            result = WaitResult::NotFound;
            break;
        }
    }
    ::close(fd);
    return result;
}

}  // namespace zav::platform
