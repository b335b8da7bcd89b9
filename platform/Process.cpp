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
#include "platform/detail/CommandLine.h"

extern char** environ;

namespace zav::platform {

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<int> StartProcess(const std::string& commandLine) {
    std::vector<std::string> args;
    if (!commandLine.empty() && commandLine[0] != '"') {
        // An unquoted program name may hold blanks: try each prefix that ends before a blank.
        for (size_t pos = commandLine.find(' '); pos != std::string::npos; pos = commandLine.find(' ', pos + 1)) {
            std::string candidate = commandLine.substr(0, pos);
            if (IsRegularFile(candidate)) {
                args.push_back(candidate);
                detail::SplitCommandLineArguments(commandLine, pos, args);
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
