#pragma once
// The server's side of the engine's fuzz targets: an owner that counts WM_TRANSFER_DONE, and a
// listening socket on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "transfer/kvIntFile.h"

namespace fuzzpeer {

// Counts the finished jobs and keeps the last status; frees each stream at once.
class Owner : public zav::TTransferOwner {
public:
    void PostTransferDone(std::unique_ptr<zav::TStream> stream, int status) override {
        std::lock_guard<std::mutex> guard(lock);
        ++count;
        lastStatus = status;
        stream.reset();
        changed.notify_all();
    }
    int Count() {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    int lastStatus = -1;
};

// A socket listening on 127.0.0.1 at a free port, which goes to `port`; aborts on failure.
inline int ListenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// True when `fd` has something to read within `ms` milliseconds.
inline bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace fuzzpeer
