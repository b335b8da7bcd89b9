#pragma once
// Peers and helpers for the engine's tests: a scripted HTTP server that records what the client
// sent and answers exactly, a real nginx on loopback, and an owner that queues WM_TRANSFER_DONE.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "transfer/kvIntFile.h"

namespace zav::test {

// A step of the scripted server on one connection.
struct Step {
    enum Kind {
        ReadRequest,   // read up to and including the empty line; recorded
        Send,          // send `bytes`
        Pause,         // wait `ms` milliseconds
        Close,         // close the connection
        WaitForClose,  // read until the client closes (recorded as ClientClosed), at most 5 s
        Hold,          // keep the connection open and silent until the server stops
        ReadLine,      // read one line up to and including CR LF; recorded
        PortData,      // connect to the address of the last "PORT" line read, send `bytes`, close
        Reset,         // abort the connection (the client sees a reset)
    };
    Kind kind;
    std::string bytes;
    int ms = 0;
};

Step Read();
Step SendText(std::string bytes);
Step PauseMs(int ms);
Step CloseConn();
Step AwaitClose();
Step HoldOpen();
Step ReadCommand();
Step SendByPort(std::string bytes);
Step ResetConn();

// Accepts connections on 127.0.0.1 and runs one script per connection, in order of arrival.
class ScriptedServer {
public:
    explicit ScriptedServer(std::vector<std::vector<Step>> scripts);
    ~ScriptedServer();
    int Port() const { return port_; }
    // The requests read on connection `index` (each request whole, in order).
    std::vector<std::string> Requests(size_t index) const;
    size_t Connections() const;
    // Whether the client closed connection `index` (seen by a WaitForClose step).
    bool ClientClosed(size_t index) const;
    // Waits until connection `index` has run its script up to a Hold step (or its end).
    bool WaitScriptDone(size_t index, std::chrono::milliseconds limit) const;
    void Stop();

private:
    void AcceptLoop();
    void Serve(int fd, size_t index);
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<std::vector<Step>> scripts_;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::vector<std::thread> workers_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<std::string>> requests_;
    std::vector<bool> closed_;
    std::vector<bool> done_;
    std::vector<int> fds_;
};

// A real nginx serving `root` on two loopback ports; its access log records the connection serial
// number of each request. Skips nothing: a missing nginx fails the test set-up.
class Nginx {
public:
    explicit Nginx(const std::string& root);
    ~Nginx();
    bool Started() const { return pid_ > 0; }
    int Port() const { return port_; }
    int SecondPort() const { return port2_; }
    // Lines of the access log: connection number, "request line", "Range", status. nginx logs a
    // request after its reply has gone out, so this waits up to 2 s for `atLeast` lines.
    std::vector<std::string> AccessLog(size_t atLeast = 0) const;
    const std::string& Error() const { return error_; }

private:
    TempDir tmp_{"zav-nginx"};
    const std::string dir_ = tmp_.Path();
    int pid_ = -1;
    int port_ = 0;
    int port2_ = 0;
    std::string error_;
};

// pyftpdlib on 127.0.0.1 serving `root` to the user "ftp" with the password "secret".
class FtpServer {
public:
    explicit FtpServer(const std::string& root);
    ~FtpServer();
    bool Started() const { return pid_ > 0; }
    int Port() const { return port_; }

private:
    int pid_ = -1;
    int port_ = 0;
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// `bytes` in the packed form (a gzip member).
std::string Gzip(const std::string& bytes);
// Deterministic pseudo-random bytes.
std::string Bytes(size_t count, uint32_t seed = 1);

// The owner's side: WM_TRANSFER_DONE lands in a queue.
class QueueOwner : public TTransferOwner {
public:
    struct Message {
        std::unique_ptr<TStream> stream;
        int status;
    };
    void PostTransferDone(std::unique_ptr<TStream> stream, int status) override;
    // The next message, or none within `limit`.
    std::optional<Message> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    size_t Count() const;

private:
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Message> queue_;
};

// A memory stream that counts its living instances, to show that no stream leaks.
class CountedStream : public TMemoryStream {
public:
    CountedStream() { ++live; }
    ~CountedStream() override { --live; }
    static std::atomic<int> live;
};

// The bytes of a memory stream.
std::string Content(const TStream& stream);

// "227 Entering Passive Mode (127,0,0,1,p1,p2)." for a data server on `port`.
std::string PasvReply(int port);
// The log-in part of an FTP script: greeting, USER, PASS, each answered.
std::vector<Step> FtpLogin();
// The steps of `a` followed by those of `b`.
std::vector<Step> Join(std::vector<Step> a, const std::vector<Step>& b);

// Waits until every engine has freed itself.
bool WaitEnginesGone(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zav::test
