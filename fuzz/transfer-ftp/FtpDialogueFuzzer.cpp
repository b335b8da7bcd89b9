// libFuzzer target: the engine's FTP dialogue (TFtpSession::HandleReply and all it drives). A
// loopback server plays the input as its side of the control connection: the input is split at
// each 0 byte into blocks; block 0 is the greeting and block i answers the client's i-th command.
// "%P" in a block becomes the address of the server's data port, where the server sends ten bytes
// and closes. Whatever the replies, the job must end exactly once, with a status of 0 to 2.
//
// Input: byte 0 bit 0 = active mode, bits 1-2 = the size given at queueing (0, 10, 5, 9000) and
// bit 3 = a resumed job at offset 5000 of 9000; the rest is the blocks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/transfer/FuzzPeer.h"
#include "transfer/kvIntFile.h"

namespace {

int controlFd = -1, dataFd = -1;
int controlPort = 0, dataPort = 0;
fuzzpeer::Owner* owner = nullptr;
zav::TkvInternetFile* engine = nullptr;

void SetUp() {
    controlFd = fuzzpeer::ListenOnLoopback(controlPort);
    dataFd = fuzzpeer::ListenOnLoopback(dataPort);
    owner = new fuzzpeer::Owner();
    engine = new zav::TkvInternetFile(owner, "fuzz");
    // Time-outs of milliseconds: a dialogue that stalls ends quickly.
    engine->TimeoutSecond = std::chrono::milliseconds(2);
}

void Send(int fd, std::string block) {
    const std::string address = "127,0,0,1," + std::to_string(dataPort / 256) + "," +
                                std::to_string(dataPort % 256);
    for (size_t at = block.find("%P"); at != std::string::npos; at = block.find("%P", at))
        block.replace(at, 2, address);
    ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
}

// A data connection waiting on the server's data port gets ten bytes and is closed.
void ServeData() {
    while (fuzzpeer::Readable(dataFd, 0)) {
        int fd = ::accept4(dataFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ::send(fd, "0123456789", 10, MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (engine == nullptr) SetUp();
    if (size < 1) return 0;
    static const int64_t kSizes[4] = {0, 10, 5, 9000};
    engine->Passive = (data[0] & 1) == 0;
    const bool resumed = (data[0] & 8) != 0;
    const int64_t queuedSize = resumed ? 9000 : kSizes[(data[0] >> 1) & 3];
    std::vector<std::string> blocks(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            blocks.emplace_back();
        } else {
            blocks.back().push_back(static_cast<char>(data[i]));
        }
    }

    const int before = owner->Count();
    auto stream = std::make_unique<zav::TMemoryStream>();
    if (resumed) stream->Write(std::string(5000, 'x').data(), 5000);
    std::unique_ptr<zav::TStream> destination = std::move(stream);
    const std::string url = "ftp://127.0.0.1:" + std::to_string(controlPort) + "/dir/f.bin";
    if (!engine->QueueTransfer("", url, std::move(destination), false, queuedSize,
                               resumed ? 5000 : 0))
        std::abort();

    auto ended = [&] { return owner->Count() > before; };
    // Serve every control connection the job opens (a second try opens another) until it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended()) {
        if (std::chrono::steady_clock::now() > deadline) std::abort();  // the job never ended
        ServeData();
        if (!fuzzpeer::Readable(controlFd, 1)) continue;
        int fd = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Send(fd, blocks[0]);
        std::string pending;
        for (size_t next = 1; !ended() && std::chrono::steady_clock::now() < deadline;) {
            ServeData();
            if (!fuzzpeer::Readable(fd, 1)) continue;
            char buf[1024];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
                pending.erase(0, eol + 2);
                if (next < blocks.size()) Send(fd, blocks[next++]);
            }
        }
        ::close(fd);
    }
    // Exactly one WM_TRANSFER_DONE: give a stray second one a moment to show itself.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> guard(owner->lock);
    if (owner->count != before + 1 || owner->lastStatus < 0 || owner->lastStatus > 2) std::abort();
    return 0;
}
