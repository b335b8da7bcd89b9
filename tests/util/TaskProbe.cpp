// A program for the launch tests: it reports who it runs as, where, with what, and whether it
// can get root back, into the file that ZAV_PROBE_OUT names (written whole, then renamed into
// place, so that a waiting test never reads half a report).

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "(unset)";
}

// The descriptors this program holds, without the one that lists them.
std::string OpenDescriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "(unknown)";
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("ZAV_PROBE_OUT");
    if (out == nullptr || *out == '\0') return 2;

    std::string report;
    auto line = [&report](const std::string& key, const std::string& value) { report += key + "=" + value + "\n"; };
    line("uid", std::to_string(::getuid()));
    line("euid", std::to_string(::geteuid()));
    line("gid", std::to_string(::getgid()));
    line("egid", std::to_string(::getegid()));
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    std::sort(groups.begin(), groups.end());
    std::string groupList;
    for (gid_t g : groups) groupList += (groupList.empty() ? "" : ",") + std::to_string(g);
    line("groups", groupList);
    line("fds", OpenDescriptors());
    line("pid", std::to_string(::getpid()));
    line("sid", std::to_string(::getsid(0)));
    char cwd[4096];
    line("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "(unknown)");
    for (const char* name : {"HOME", "USER", "LOGNAME", "DISPLAY", "XAUTHORITY", "SUDO_UID", "PKEXEC_UID"}) {
        line(name, Env(name));
    }
    for (int i = 1; i < argc; ++i) line("arg", argv[i]);
    // Last, because when it works the rest of the report would no longer tell the truth.
    line("setuid0", ::setuid(0) == 0 ? "allowed" : "refused");

    const std::string partial = std::string(out) + ".partial";
    FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) return 3;
    const bool written = std::fwrite(report.data(), 1, report.size(), file) == report.size();
    if (std::fclose(file) != 0 || !written) return 3;
    return std::rename(partial.c_str(), out) == 0 ? 0 : 3;
}
