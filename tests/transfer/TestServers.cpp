/*
 * The scripted server accepts loopback connections on a background thread and gives each one a
 * worker thread that runs the script at the same index as the connection's arrival order;
 * connections beyond the scripts are closed at once. Workers record requests, client closes and
 * script completion in vectors guarded by one mutex, and readers wait on a condition variable that
 * each change signals. Nginx and FtpServer spawn real servers as child processes, poll until their
 * ports accept, and signal and reap them on destruction. The remaining helpers build test data and
 * collect the engine's completion messages.
 */
#include "tests/transfer/TestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawn so the child servers inherit the test's environment.
extern char** environ;

namespace zav::test {

// The constructor and destructor of CountedStream in the header move this counter.
std::atomic<int> CountedStream::live{0};

// Each factory fills only the field its kind reads: `bytes` for Send and PortData, `ms` for Pause.
Step Read() { return {Step::ReadRequest, {}, 0}; }
Step SendText(std::string bytes) { return {Step::Send, std::move(bytes), 0}; }
Step PauseMs(int ms) { return {Step::Pause, {}, ms}; }
Step CloseConn() { return {Step::Close, {}, 0}; }
Step AwaitClose() { return {Step::WaitForClose, {}, 0}; }
Step HoldOpen() { return {Step::Hold, {}, 0}; }
Step ReadCommand() { return {Step::ReadLine, {}, 0}; }
Step SendByPort(std::string bytes) { return {Step::PortData, std::move(bytes), 0}; }
Step ResetConn() { return {Step::Reset, {}, 0}; }

namespace {

// Port 0 lets the kernel choose a free port, which getsockname reads back; a failed bind or listen
// throws. The backlog of 16 holds connections that arrive before AcceptLoop takes them.
int ListenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Waits up to `ms` for `fd` to be readable; false on time-out.
bool WaitReadable(int fd, int ms) {
    // A hang-up also ends the poll, so the following recv returns 0 and callers see the close.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

// The port is free only when the socket closes; another process may take it before the caller
// binds it, and the Nginx constructor retries when its child exits.
int FreePort() {
    int port = 0;
    int fd = ListenOnLoopback(port);
    ::close(fd);
    return port;
}

ScriptedServer::ScriptedServer(std::vector<std::vector<Step>> scripts)
    : scripts_(std::move(scripts)) {
    // The socket listens before the accept thread starts, so a client may connect as soon as
    // Port() is known; the listen queue holds it.
    listenFd_ = ListenOnLoopback(port_);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Stop() {
    // The exchange makes Stop run once; the destructor calls it again after an explicit Stop.
    if (stopping_.exchange(true)) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    // The accept thread is joined before workers_ is walked, since only that thread appends to
    // workers_ and does so without the lock.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Shutting down each open connection ends the client's side; workers notice `stopping_`
        // within their 20 ms polls and leave their steps, Hold included.
        for (int fd : fds_)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
}

void ScriptedServer::AcceptLoop() {
    while (!stopping_) {
        // The 20 ms poll lets the loop see `stopping_` instead of blocking in accept.
        if (!WaitReadable(listenFd_, 20)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t index;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // All four vectors grow together under the lock, so an index below requests_.size() is
            // valid in each of them.
            index = requests_.size();
            requests_.emplace_back();
            closed_.push_back(false);
            done_.push_back(false);
            fds_.push_back(fd);
        }
        changed_.notify_all();
        workers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
}

void ScriptedServer::Serve(int fd, size_t index) {
    static const std::vector<Step> kNoScript = {CloseConn()};
    // A connection with no script of its own runs kNoScript and is closed at once.
    const std::vector<Step>& script = index < scripts_.size() ? scripts_[index] : kNoScript;
    // Bytes of a later request that came in the same read wait here, so the next read step finds
    // them without receiving again.
    std::string pending;  // bytes read beyond the last request
    bool open = true;
    auto markDone = [&] {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_[index] = true;
        }
        changed_.notify_all();
    };
    // Reads until `terminator` arrives (5 s at most) and records what came up to and including
    // it as one request; false when the client closed or stayed silent.
    auto readUntil = [&](const std::string& terminator) {
        // Example: pending holds "USER ftp\r\nPASS secret\r\n"; a ReadLine records "USER ftp\r\n"
        // and leaves "PASS secret\r\n". A close, a 5 s silence or Stop leaves `end` at npos and
        // returns false.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t end;
        while ((end = pending.find(terminator)) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline && !stopping_) {
            if (!WaitReadable(fd, 20)) continue;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
        }
        if (end == std::string::npos) return false;
        std::lock_guard<std::mutex> guard(lock_);
        requests_[index].push_back(pending.substr(0, end + terminator.size()));
        pending.erase(0, end + terminator.size());
        return true;
    };
    // A step that clears `open` ends the script, whether a failed read, a short send, Close, Reset
    // or WaitForClose; the steps after it never run.
    for (const Step& step : script) {
        if (!open || stopping_) break;
        switch (step.kind) {
            case Step::ReadRequest:
                open = readUntil("\r\n\r\n");
                break;
            case Step::ReadLine:
                open = readUntil("\r\n");
                break;
            case Step::PortData: {
                std::string last;
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    for (auto it = requests_[index].rbegin(); it != requests_[index].rend(); ++it)
                        if (it->rfind("PORT ", 0) == 0) {
                            last = *it;
                            break;
                        }
                }
                unsigned a, b, c, d, p1, p2;
                if (std::sscanf(last.c_str(), "PORT %u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &p1, &p2) != 6)
                    break;
                int data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
                addr.sin_port = htons(static_cast<uint16_t>(p1 * 256 + p2));
                if (::connect(data, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                    ::send(data, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
                ::close(data);
                break;
            }
            case Step::Send:
                // A partial send counts as a lost connection.
                if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(step.bytes.size()))
                    open = false;
                break;
            case Step::Pause: std::this_thread::sleep_for(std::chrono::milliseconds(step.ms)); break;
            // Only shutdown here: the descriptor is still closed at the end of Serve, under the
            // lock.
            case Step::Close:
                ::shutdown(fd, SHUT_RDWR);
                open = false;
                break;
            case Step::Reset: {
                // Linger on with a zero time makes the close abort the connection.
                linger hard{1, 0};  // a close with linger 0 sends RST
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    fds_[index] = -1;  // Stop() must not shut a number reused meanwhile
                    ::close(fd);
                }
                // With fd at -1 the closing block after the loop skips this connection.
                fd = -1;
                open = false;
                break;
            }
            // Bytes the client still sends are read and dropped; only recv returning 0 or less
            // sets `closed_`. After 5 s without a close the step ends without marking it.
            case Step::WaitForClose: {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (std::chrono::steady_clock::now() < deadline && !stopping_) {
                    if (!WaitReadable(fd, 20)) continue;
                    char buf[4096];
                    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
                        std::lock_guard<std::mutex> guard(lock_);
                        closed_[index] = true;
                        break;
                    }
                }
                open = false;
                break;
            }
            case Step::Hold:
                // Marking done before holding lets WaitScriptDone return while the connection
                // stays open; the loop ends only at Stop.
                markDone();
                while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                break;
        }
    }
    // Scripts without Hold, or cut short, are marked here; for a held script this repeats the
    // mark.
    markDone();
    // Let the client read everything before the close; then the connection ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (fd >= 0) {
        std::lock_guard<std::mutex> guard(lock_);
        // Clearing the entry under the lock keeps Stop from shutting a descriptor number that the
        // system hands out again.
        fds_[index] = -1;
        ::close(fd);
    }
}

std::vector<std::string> ScriptedServer::Requests(size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    // An index with no connection yet gives an empty list.
    return index < requests_.size() ? requests_[index] : std::vector<std::string>{};
}

size_t ScriptedServer::Connections() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.size();
}

bool ScriptedServer::ClientClosed(size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < closed_.size() && closed_[index];
}

bool ScriptedServer::WaitScriptDone(size_t index, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate checks the bound, since the connection may not have arrived when the wait
    // starts; AcceptLoop's notify wakes waiters, but `done_` is still false then.
    return changed_.wait_for(guard, limit, [&] { return index < done_.size() && done_[index]; });
}

// ---- nginx ----

Nginx::Nginx(const std::string& root) {
    std::filesystem::create_directories(dir_ + "/tmp");
    // Up to five attempts, each with two new ports, a new config and a new child; the loop ends
    // once pid_ is set.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = FreePort();
        port2_ = FreePort();
        std::ofstream conf(dir_ + "/nginx.conf");
        // With daemon and master_process off, the spawned process is nginx itself, so pid_ is the
        // process to signal and reap; every temp path lies under dir_.
        conf << "daemon off;\nmaster_process off;\npid " << dir_ << "/nginx.pid;\n"
             << "error_log " << dir_ << "/error.log warn;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  log_format conn '$connection \"$request\" \"$http_range\" $status';\n"
             << "  access_log " << dir_ << "/access.log conn;\n"
             << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
             << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
             << "  default_type application/octet-stream;\n"
             << "  sendfile on;\n  keepalive_timeout 60;\n"
             << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root << ";\n"
             << "    location /forbidden/ { return 403; }\n  }\n"
             << "  server {\n    listen 127.0.0.1:" << port2_ << ";\n    root " << root << ";\n  }\n"
             << "}\n";
        conf.close();
        std::string conffile = dir_ + "/nginx.conf";
        std::string errlog = dir_ + "/error.log";
        const char* argv[] = {"nginx", "-p", dir_.c_str(), "-c", conffile.c_str(), "-e",
                              errlog.c_str(), nullptr};
        pid_t pid;
        // posix_spawnp searches PATH; a spawn failure ends the constructor without further
        // attempts.
        if (::posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            error_ = "nginx cannot be started";
            return;
        }
        // Ready once both ports accept.
        bool ready = false;
        // 250 polls of 20 ms give each attempt about 5 s.
        for (int i = 0; i < 250 && !ready; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken, retry
            ready = true;
            for (int p : {port_, port2_}) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(static_cast<uint16_t>(p));
                if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ready = false;
                ::close(fd);
            }
            // pid_ is set only when both ports accept in the same poll.
            if (ready) pid_ = pid;
        }
        if (!ready) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            // error_ keeps the error log of the latest failed attempt.
            error_ = ReadFile(errlog);
        }
    }
}

Nginx::~Nginx() {
    // The destructor body runs before members are destroyed, so nginx has ended before tmp_ goes.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> Nginx::AccessLog(size_t atLeast) const {
    // The whole file is read again every 5 ms; after 2 s the lines found so far are returned,
    // possibly fewer than `atLeast`. With `atLeast` at 0 the first read returns.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(dir_ + "/access.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        if (lines.size() >= atLeast || std::chrono::steady_clock::now() > deadline) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- FTP server ----

FtpServer::FtpServer(const std::string& root) {
    // The port is chosen before Python starts, and no other port is tried if it is taken.
    port_ = FreePort();
    const std::string script =
        "import sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "import logging\n"
        "logging.basicConfig(level=logging.ERROR)\n"
        "a = DummyAuthorizer()\n"
        "a.add_user('ftp', 'secret', sys.argv[1], perm='elradfmw')\n"
        "h = FTPHandler\n"
        "h.authorizer = a\n"
        "FTPServer(('127.0.0.1', int(sys.argv[2])), h).serve_forever()\n";
    const std::string portText = std::to_string(port_);
    // With -c, Python's sys.argv[1] is the root and sys.argv[2] the port, matching the script.
    const char* argv[] = {"/usr/bin/python3", "-c", script.c_str(), root.c_str(), portText.c_str(),
                          nullptr};
    pid_t pid;
    // A fixed interpreter path, with no PATH search; on failure pid_ stays -1 and Started() is
    // false.
    if (::posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0)
        return;
    // If the child exits first, the constructor returns with pid_ unset; after about 5 s without a
    // connection the child is killed and reaped.
    for (int i = 0; i < 250; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) {
            pid_ = pid;
            return;
        }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

FtpServer::~FtpServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// ---- files and bytes ----

void WriteFile(const std::string& path, const std::string& bytes) {
    // An existing file is cut to zero first, so the result holds only `bytes`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string Gzip(const std::string& bytes) {
    z_stream z{};
    // windowBits 31, that is 15 plus 16, makes zlib write a gzip header and trailer.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus a margin for the gzip header leaves room for the single Z_FINISH call; the
    // string is then cut to total_out.
    std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string PasvReply(int port) {
    // Port 50000 gives "195,80", since 50000 = 195 * 256 + 80.
    return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ").\r\n";
}

std::vector<Step> FtpLogin() {
    // The two ReadCommand steps record USER and PASS; callers append the steps for the commands
    // after log-in.
    return {SendText("220 Tornivo FTP\r\n"), ReadCommand(), SendText("331 Password please\r\n"),
            ReadCommand(), SendText("230 Logged in\r\n")};
}

// `a` is taken by value, so the caller's vector is left as it was.
std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Bytes(size_t count, uint32_t seed) {
    std::string out(count, '\0');
    // The same seed always gives the same bytes; the seed is spread by a multiply before the
    // linear congruential steps.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        // Only the top byte of each state is kept, since the low bits of such a generator repeat
        // with short periods.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// ---- owner ----

void QueueOwner::PostTransferDone(std::unique_ptr<TStream> stream, int status) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(Message{std::move(stream), status});
    }
    // The notify comes after the lock is released, so the woken waiter can take the lock at once.
    arrived_.notify_all();
}

std::optional<QueueOwner::Message> QueueOwner::Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate covers messages posted before the wait began and spurious wake-ups; messages
    // come out oldest first.
    if (!arrived_.wait_for(guard, limit, [&] { return !queue_.empty(); })) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
}

size_t QueueOwner::Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.size();
}

std::string Content(const TStream& stream) {
    const auto* memory = dynamic_cast<const TMemoryStream*>(&stream);
    // A stream other than a memory stream gives an empty string.
    if (memory == nullptr) return {};
    return std::string(memory->Data().begin(), memory->Data().end());
}

bool WaitEnginesGone(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The engine count is checked every 2 ms; false once `limit` has passed with an engine still
    // alive.
    while (TkvInternetFile::LiveEngines() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace zav::test
