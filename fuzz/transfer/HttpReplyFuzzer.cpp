// libFuzzer target: the engine's handling of an HTTP reply. Each input is sent by a loopback
// server as the reply to a real job of a real engine, cut in two at a position the input chooses,
// and the connection is then closed. The engine must end the job exactly once, with a status of
// 0 to 2, whatever the bytes.
//
// Input: byte 0 = where to cut (as a share of the rest), byte 1 bit 0 = packed job,
// bits 1-2 = size given at queueing (0, 5, 4096 or 1 MiB); the rest is the reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/transfer/FuzzPeer.h"
#include "transfer/kvIntFile.h"

namespace {

int listenFd = -1;
int port = 0;
fuzzpeer::Owner* owner = nullptr;
zav::TkvInternetFile* engine = nullptr;

void SetUp() {
    listenFd = fuzzpeer::ListenOnLoopback(port);
    owner = new fuzzpeer::Owner();
    engine = new zav::TkvInternetFile(owner, "");
    // Time-outs of milliseconds: a reply that leaves the job waiting ends quickly.
    engine->TimeoutSecond = std::chrono::milliseconds(2);
    engine->MaxPackedLength = 1 << 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (engine == nullptr) SetUp();
    if (size < 2) return 0;
    static const int64_t kSizes[4] = {0, 5, 4096, 1 << 20};
    const bool packed = (data[1] & 1) != 0;
    const int64_t queuedSize = kSizes[(data[1] >> 1) & 3];
    const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t cut = reply.size() * data[0] / 255;

    const int before = owner->Count();
    std::unique_ptr<zav::TStream> stream = std::make_unique<zav::TMemoryStream>();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f.bin";
    if (!engine->QueueTransfer("", url, std::move(stream), packed, queuedSize, 0)) std::abort();

    // Serve every connection the job opens (a second try opens another) until the job ends.
    auto ended = [&] { return owner->Count() > before; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();  // the job never ended
        if (!fuzzpeer::Readable(listenFd, 1)) continue;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos && fuzzpeer::Readable(fd, 2000)) {
            char buf[1024];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        ::send(fd, reply.data(), cut, MSG_NOSIGNAL);
        ::send(fd, reply.data() + cut, reply.size() - cut, MSG_NOSIGNAL);
        ::close(fd);
    }
    // Exactly one WM_TRANSFER_DONE: give a stray second one a moment to show itself.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::unique_lock<std::mutex> guard(owner->lock);
    if (owner->count != before + 1 || owner->lastStatus < 0 || owner->lastStatus > 2) std::abort();
    return 0;
}
