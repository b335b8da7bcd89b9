#pragma once
// The engine thread's platform services: its message loop with posted messages and one timer (the
// hidden window, PostMessage and SetTimer), and the asynchronous client socket (the socket class
// whose events and errors the engine handles). This backend runs on standalone asio; a Win32
// backend replaces kvIntFileNet.cpp. Nothing of asio shows in this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace zav {

class TStream;

// Kinds of socket events, numbered as the engine's handlers know them.
enum TSocketEvent : int {
    seLookup = 0,
    seConnecting = 1,
    seConnect = 2,
    seDisconnect = 3,
    seListen = 4,
    seAccept = 5,
    seWrite = 6,
    seRead = 7,
};

// Kinds of socket errors, numbered as the error texts show them.
enum TErrorEvent : int {
    eeGeneral = 0,
    eeSend = 1,
    eeReceive = 2,
    eeConnect = 3,
    eeDisconnect = 4,
    eeAccept = 5,
    eeLookup = 6,
};

// Winsock error numbers that the engine's texts show. MapSocketError gives them for the OS codes.
enum : int {
    kWsaEWouldBlock = 10035,
    kWsaEConnAborted = 10053,
    kWsaEConnReset = 10054,
    kWsaEConnRefused = 10061,
    kWsaETimedOut = 10060,
    kWsaHostNotFound = 11001,
};

// The Winsock number of an OS socket error (table in docs/transfer.md); an OS error without a
// Winsock counterpart keeps its own number.
int MapSocketError(const std::error_code& error);

// The message loop of the engine thread. Everything posted to it, its timer and the events of the
// sockets made on it run on the thread that calls Run().
class TEventLoop {
public:
    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // Queues `message` to run on the loop's thread. Safe from any thread, also before Run().
    void Post(std::function<void()> message);
    // Runs posted messages, timer and socket events until Stop(). An exception that escapes a
    // handler is dropped and the loop goes on.
    void Run();
    // Makes Run() return once the handler running now has returned. Loop thread only.
    void Stop();
    // (Re)starts the one timer: `onTimer` runs once after `delay`, unless StopTimer() or another
    // StartTimer() comes first. Loop thread only.
    void StartTimer(std::chrono::milliseconds delay, std::function<void()> onTimer);
    // Stops the timer; its handler will not run. Loop thread only.
    void StopTimer();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// An asynchronous client connection. Every event and error is reported on the loop's thread
// through the handlers, never from inside a call made by the handlers' owner, except Close()
// (which reports seDisconnect before it returns) and SendBuf() (which reports eeSend).
class TmyClientWinSocket {
public:
    using EventProc = std::function<void(TmyClientWinSocket& socket, TSocketEvent event)>;
    // The handler may set `code` to 0; this backend raises nothing either way.
    using ErrorProc = std::function<void(TmyClientWinSocket& socket, TErrorEvent kind, int& code)>;

    explicit TmyClientWinSocket(TEventLoop& loop);
    // Closes the connection without reporting anything.
    ~TmyClientWinSocket();
    TmyClientWinSocket(const TmyClientWinSocket&) = delete;
    TmyClientWinSocket& operator=(const TmyClientWinSocket&) = delete;

    void SetHandlers(EventProc onEvent, ErrorProc onError);

    // Opens a connection to `port` of the host `name` (resolved here, blocking the thread) or of
    // the dotted `address` when `name` is empty. Reports seLookup, seConnecting, then later
    // seConnect and seWrite, or eeConnect with the code. Raises zav::Exception when the name
    // cannot be resolved.
    void Open(const std::string& name, const std::string& address, uint16_t port);
    // Closes the connection; when it was connected, reports seDisconnect before returning.
    void Close();
    // True from seConnect until the connection is closed or lost.
    bool Connected() const;
    // Sends up to `count` bytes without blocking; returns the count sent, or -1 (after reporting
    // eeSend for a real failure; the connection is then closed).
    int64_t SendBuf(const void* data, size_t count);
    // Receives up to `count` bytes without blocking; returns the count read, or 0 or -1 when
    // nothing was there. The end of the connection and a failure are reported after the current
    // event handler returns (seDisconnect; eeReceive first for a failure).
    int64_t ReceiveBuf(void* data, size_t count);

    // The OS handle of the connection; kept after it closes until the next Open or Listen, so
    // that a close can still be told apart by its handle. -1 before the first.
    intptr_t Handle() const;
    // The dotted addresses of the connection's local and remote ends ("" when not connected).
    std::string LocalAddress() const;
    std::string RemoteAddress() const;

    // Listens on the dotted `address` at a free port with a queue of one. An accepted connection
    // replaces (and frees) the one accepted before; it reports through this socket's handlers with
    // itself as the socket: seConnect and seWrite at once, later seRead and seDisconnect. Then
    // this socket reports seAccept. Raises zav::Exception when it cannot listen.
    // With an `expectedPeer` (dotted), only a connection from that address is taken, and the
    // socket stops listening once it has come; connections from elsewhere are closed at once.
    void Listen(const std::string& address, const std::string& expectedPeer = std::string());
    // The port this socket listens on; 0 when it does not listen.
    uint16_t LocalPort() const;
    // The connection accepted last while listening, or null.
    TmyClientWinSocket* Accepted() const;

    // Sends the whole stream from its position, then closes the connection (reporting
    // seDisconnect). False when the connection is not up; `stream` is then left with the caller.
    bool SendStream(std::unique_ptr<TStream>& stream);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zav
