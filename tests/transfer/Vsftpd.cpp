/*
 * Runs a real vsftpd child process for tests. The constructor makes the served folder readable to
 * others, writes a standalone config into the temporary folder dir_, and spawns vsftpd in its own
 * process group. It then polls until the loopback port accepts, trying a fresh port up to five
 * times. pid_ above zero is the only sign of success. The destructor ends the whole group, and
 * Commands parses the protocol log that the config points into dir_.
 */
#include "tests/transfer/Vsftpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/transfer/TestServers.h"

// Passed to posix_spawnp so vsftpd runs with the test's environment, including the PATH used for
// the bare-name lookup.
extern char** environ;

namespace zav::test {

namespace {

bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Adds `bits` to the mode of `path`; never takes any away.
void AddMode(const std::string& path, mode_t bits) {
    struct stat info {};
    // A failed stat changes nothing, and chmod is skipped when every bit is already set; masking
    // with 07777 keeps the permission and special bits while dropping the file-type bits.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & bits) != bits)
        ::chmod(path.c_str(), (info.st_mode & 07777) | bits);
}

// The anonymous user reads the served folder: it passes every folder on the way (others may
// search them) and reads the folder and every file in it.
void MakeReadable(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path top = fs::absolute(root);
    // For a served /tmp/a/b this gives o+x to /tmp/a and /tmp; the filesystem root itself is left
    // alone.
    for (fs::path p = top.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        AddMode(p.string(), S_IXOTH);
    AddMode(top.string(), S_IROTH | S_IXOTH);
    for (const auto& entry : fs::recursive_directory_iterator(top))
        AddMode(entry.path().string(), entry.is_directory() ? (S_IROTH | S_IXOTH) : S_IROTH);
}

}  // namespace

Vsftpd::Vsftpd(const std::string& root) {
    std::filesystem::create_directories(dir_ + "/empty");
    ::chmod((dir_ + "/empty").c_str(), 0755);
    MakeReadable(root);
    const std::string conffile = dir_ + "/vsftpd.conf";
    // FreePort only reports a port that is free at that moment, so another process can take it
    // before vsftpd binds. vsftpd then exits, and the next attempt rewrites the config with a new
    // port.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = FreePort();
        std::ofstream conf(conffile);
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
             << "listen_port=" << port_ << "\n"
             << "background=NO\n"
             << "anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
             << "anon_root=" << std::filesystem::absolute(root).string() << "\n"
             << "secure_chroot_dir=" << dir_ << "/empty\n"
             << "pasv_enable=YES\npasv_address=127.0.0.1\nport_enable=YES\n"
             << "connect_from_port_20=NO\nseccomp_sandbox=NO\n"
             << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
             << "vsftpd_log_file=" << dir_ << "/vsftpd.log\n";
        if (::geteuid() != 0) conf << "run_as_launching_user=YES\n";
        conf.close();
        const char* argv[] = {"vsftpd", conffile.c_str(), nullptr};
        // Its own process group, so that the sessions it forks end with it.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's group id equal its pid, which is what kill(-pid) in the
        // cleanup and in the destructor relies on.
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid;
        const char* path = ::access("/usr/sbin/vsftpd", X_OK) == 0 ? "/usr/sbin/vsftpd" : "vsftpd";
        int rc = ::posix_spawnp(&pid, path, nullptr, &attr, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            error_ = "vsftpd cannot be started";
            return;
        }
        // 250 polls of 20 ms give vsftpd about five seconds to start listening.
        for (int i = 0; i < 250; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken, retry
            if (Accepts(port_)) {
                pid_ = pid;
                break;
            }
        }
        if (pid_ < 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            error_ = "vsftpd did not start";
        }
    }
}

// SIGTERM goes to the whole group so that forked sessions end too; only the leader is reaped.
Vsftpd::~Vsftpd() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> Vsftpd::Commands() const {
    // Lines such as: ... [pid 12] FTP command: Client "127.0.0.1", "NOOP"
    std::vector<std::string> commands;
    std::istringstream in(ReadFile(dir_ + "/vsftpd.log"));
    const std::string marker = "FTP command: Client \"";
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        size_t open = line.find(", \"", at + marker.size());
        if (open == std::string::npos || line.empty() || line.back() != '"') continue;
        commands.push_back(line.substr(open + 3, line.size() - open - 4));
    }
    return commands;
}

}  // namespace zav::test
