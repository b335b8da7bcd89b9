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

// The Winsock number of an OS socket error (see README: "OS error codes"); an OS error without a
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
    // Closes the connection (or the listening socket) without reporting anything.
    virtual ~TmyClientWinSocket();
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

    // ---- used by the FTP data connection ----

    // The OS handle of the connection or listening socket; -1 when there is none.
    intptr_t Handle() const;
    // The dotted local and remote IPv4 address of the connection; empty when there is none.
    std::string LocalAddress() const;
    std::string RemoteAddress() const;
    // Listens on the dotted local `address`, on any free port, with a queue of one, and returns
    // the port. Reports seListen. Each incoming connection is announced through Accept(). Raises
    // zav::Exception when the socket cannot listen.
    uint16_t Listen(const std::string& address);
    // Stops listening; a connection accepted before is not touched.
    void StopListening();
    // The remote address of the connection waiting to be taken in Accept(); empty when none.
    std::string WaitingPeerAddress() const;
    // Takes over `listener`'s waiting connection (inside its Accept()): this socket becomes that
    // connection, connected, with its reads and close reported through this socket's handlers.
    // Reports nothing itself. False when no connection was waiting.
    bool TakeConnection(TmyClientWinSocket& listener);
    // Sends the whole of `stream` from its position and then closes the connection, which reports
    // seDisconnect (or eeSend on a failure). False, with the stream left in place, when the
    // connection is not up.
    bool SendStreamThenDrop(std::unique_ptr<TStream>& stream);
    // Gives back the stream of SendStreamThenDrop (null when none); `whole` tells whether all of
    // it was sent.
    std::unique_ptr<TStream> TakeStream(bool& whole);

    struct Impl;

protected:
    // A connection waits on the listening socket: take it with TakeConnection, or leave it, and
    // it is closed. The default leaves it.
    virtual void Accept() {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace zav
