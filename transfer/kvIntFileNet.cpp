// asio backend of the engine thread's loop, timer and client socket.
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include "transfer/kvIntFileNet.h"

#include <asio.hpp>
#include <cerrno>

#include "packed/Exception.h"
#include "transfer/Streams.h"
#include "transfer/kvIntFileTexts.h"

namespace zav {

int MapSocketError(const std::error_code& error) {
    if (!error) return 0;
#ifdef _WIN32
    // Winsock's own numbers: asio reports them as they are, those of name resolution included
    // (its netdb and addrinfo categories are the system's there).
    if (error == asio::error::eof) return kWsaEConnReset;
    return error.value();
#else
    // Name resolution has its own category; its failures are the WSAHOST_NOT_FOUND family.
    if (error.category() == asio::error::get_netdb_category()) {
        switch (error.value()) {
            case asio::error::host_not_found: return 11001;
            case asio::error::host_not_found_try_again: return 11002;
            case asio::error::no_recovery: return 11003;
            case asio::error::no_data: return 11004;
            default: return 11001;
        }
    }
    if (error.category() == asio::error::get_addrinfo_category()) return 11001;
    if (error == asio::error::eof) return kWsaEConnReset;
    if (error.category() != asio::error::get_system_category() &&
        error.category() != std::system_category() && error.category() != std::generic_category())
        return error.value();
    switch (error.value()) {
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: return 10024;
        case EWOULDBLOCK: return kWsaEWouldBlock;
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case EOPNOTSUPP: return 10045;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return kWsaEConnAborted;
        // A send on a connection that the peer has reset: Winsock reports the reset itself.
        case EPIPE: return kWsaEConnReset;
        case ECONNRESET: return kWsaEConnReset;
        case ENOBUFS: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETIMEDOUT: return kWsaETimedOut;
        case ECONNREFUSED: return kWsaEConnRefused;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        default: return error.value();
    }
#endif
}

// ---- loop ----

struct TEventLoop::Impl {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::steady_timer timer{io};
    uint64_t timerGeneration = 0;  // a wait that completes under an older generation is stale
    bool stopped = false;
};

TEventLoop::TEventLoop() : impl_(std::make_unique<Impl>()) {}
TEventLoop::~TEventLoop() = default;

void TEventLoop::Post(std::function<void()> message) { asio::post(impl_->io, std::move(message)); }

void TEventLoop::Run() {
    while (!impl_->stopped) {
        try {
            impl_->io.run();
            if (!impl_->stopped) impl_->io.restart();
        } catch (...) {
            // Dropped: the loop goes on with the next message.
        }
    }
}

void TEventLoop::Stop() {
    impl_->stopped = true;
    impl_->io.stop();
}

void TEventLoop::StartTimer(std::chrono::milliseconds delay, std::function<void()> onTimer) {
    Impl& d = *impl_;
    uint64_t generation = ++d.timerGeneration;
    d.timer.expires_after(delay);
    d.timer.async_wait([&d, generation, onTimer = std::move(onTimer)](const std::error_code& ec) {
        // A cancelled wait, or one that had already completed when the timer was set anew, is
        // not this timer's expiry.
        if (ec || generation != d.timerGeneration) return;
        onTimer();
    });
}

void TEventLoop::StopTimer() {
    ++impl_->timerGeneration;
    impl_->timer.cancel();
}

// ---- client socket ----

struct TmyClientWinSocket::Impl : std::enable_shared_from_this<TmyClientWinSocket::Impl> {
    Impl(TEventLoop& loop, asio::io_context& io) : loop(loop), socket(io) {}

    TEventLoop& loop;
    asio::ip::tcp::socket socket;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // listen mode
    std::unique_ptr<TmyClientWinSocket> accepted;       // the connection accepted last
    std::string expectedPeer;  // listen mode: the only address a connection is taken from
    intptr_t handle = -1;
    TmyClientWinSocket* owner = nullptr;
    EventProc onEvent;
    ErrorProc onError;
    uint64_t generation = 0;  // raised at every close: later completions of the old one are stale
    bool connected = false;
    bool ended = false;       // the peer closed the connection (seen by a receive)
    int failure = 0;          // a receive failed with this Winsock code

    // The handlers are copied before the call: a handler may free the socket it is called for.
    void Event(TSocketEvent event) {
        EventProc handler = onEvent;
        if (handler) handler(*owner, event);
    }
    void Error(TErrorEvent kind, int code) {
        ErrorProc handler = onError;
        if (handler) handler(*owner, kind, code);
    }

    // Shuts the OS socket, so that no further completion is for this connection.
    void Shut() {
        ++generation;
        connected = false;
        ended = false;
        failure = 0;
        std::error_code ignored;
        socket.close(ignored);
        if (acceptor) acceptor->close(ignored);
        acceptor.reset();
        accepted.reset();
    }

    // The connection is up: it is reported and read.
    void Up() {
        connected = true;
        handle = static_cast<intptr_t>(socket.native_handle());
        uint64_t gen = generation;
        Event(seConnect);
        if (gen != generation) return;
        Event(seWrite);
        if (gen != generation) return;
        ArmRead();
    }

    void ArmAccept() {
        auto self = shared_from_this();
        uint64_t gen = generation;
        acceptor->async_accept([self, gen](const std::error_code& ec, asio::ip::tcp::socket peer) {
            if (gen != self->generation) return;
            if (!ec && !self->expectedPeer.empty()) {
                // Only the expected peer's connection is taken: anyone else who reaches the port
                // first is closed, and the socket keeps listening for the real one.
                std::error_code peerError;
                auto remote = peer.remote_endpoint(peerError);
                if (peerError || remote.address().to_string() != self->expectedPeer) {
                    peer.close(peerError);
                    self->ArmAccept();
                    return;
                }
            }
            if (!ec) {
                // The previous accepted connection goes; the new one reports through our handlers.
                self->accepted.reset();
                auto child = std::make_unique<TmyClientWinSocket>(self->loop);
                std::error_code ignored;
                peer.non_blocking(true, ignored);
                child->impl_->socket = std::move(peer);
                child->impl_->onEvent = self->onEvent;
                child->impl_->onError = self->onError;
                TmyClientWinSocket* view = child.get();
                self->accepted = std::move(child);
                auto childImpl = view->impl_;
                childImpl->Up();
                if (gen != self->generation) return;
                self->Event(seAccept);
                if (gen != self->generation) return;
                if (!self->expectedPeer.empty()) {
                    // The expected connection has come: nobody else gets in after it.
                    std::error_code ignored2;
                    if (self->acceptor) self->acceptor->close(ignored2);
                    return;
                }
            }
            // A failed accept is dropped; the socket goes on listening.
            self->ArmAccept();
        });
    }

    // Writes the rest of `stream` in chunks, then closes the connection.
    struct Upload {
        std::unique_ptr<TStream> stream;
        std::vector<uint8_t> chunk = std::vector<uint8_t>(65536);
    };
    void SendNext(std::shared_ptr<Upload> upload) {
        uint64_t gen = generation;
        size_t n;
        try {
            n = upload->stream->Read(upload->chunk.data(), upload->chunk.size());
        } catch (const std::exception&) {
            Shut();
            Error(eeSend, 0);
            return;
        }
        if (n == 0) {
            bool wasConnected = connected;
            Shut();
            if (wasConnected) Event(seDisconnect);
            return;
        }
        auto self = shared_from_this();
        asio::async_write(socket, asio::buffer(upload->chunk.data(), n),
                          [self, upload, gen](const std::error_code& ec, size_t) {
                              if (gen != self->generation) return;
                              if (ec) {
                                  self->Lost(MapSocketError(ec));
                                  return;
                              }
                              self->SendNext(upload);
                          });
    }

    void ArmRead() {
        auto self = shared_from_this();
        uint64_t gen = generation;
        socket.async_wait(asio::socket_base::wait_read, [self, gen](const std::error_code& ec) {
            if (gen != self->generation) return;
            if (ec) {
                self->Lost(MapSocketError(ec));
                return;
            }
            self->Readable();
        });
    }

    void Readable() {
        uint64_t gen = generation;
        // Peek one byte, to tell data from the end of the connection without taking anything.
        uint8_t probe = 0;
        std::error_code ec;
        size_t n = socket.receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ArmRead();
            return;
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            Ended();
            return;
        }
        if (ec) {
            Lost(MapSocketError(ec));
            return;
        }
        Event(seRead);
        if (gen != generation) return;  // the handler closed the connection
        AfterHandler();
    }

    // What a receive inside the handler found is reported once the handler has returned.
    void AfterHandler() {
        if (failure != 0) {
            int code = failure;
            failure = 0;
            Error(eeReceive, code);
            Ended();
        } else if (ended) {
            Ended();
        } else {
            ArmRead();
        }
    }

    // The peer closed the connection: the socket is shut and seDisconnect reported.
    void Ended() {
        if (!connected) return;
        Shut();
        Event(seDisconnect);
    }

    // The connection broke with `code`: eeDisconnect is reported and the socket shut without a
    // seDisconnect, as a Winsock close notification with an error code behaves.
    void Lost(int code) {
        if (!connected) return;
        Shut();
        Error(eeDisconnect, code);
    }
};

TmyClientWinSocket::TmyClientWinSocket(TEventLoop& loop)
    : impl_(std::make_shared<Impl>(loop, loop.impl().io)) {
    impl_->owner = this;
}

TmyClientWinSocket::~TmyClientWinSocket() {
    impl_->onEvent = nullptr;
    impl_->onError = nullptr;
    impl_->Shut();
}

void TmyClientWinSocket::SetHandlers(EventProc onEvent, ErrorProc onError) {
    impl_->onEvent = std::move(onEvent);
    impl_->onError = std::move(onError);
}

void TmyClientWinSocket::Open(const std::string& name, const std::string& address, uint16_t port) {
    auto d = impl_;
    d->Shut();
    asio::ip::tcp::endpoint endpoint;
    std::error_code ec;
    if (!name.empty()) {
        d->Event(seLookup);
        asio::ip::tcp::resolver resolver(d->socket.get_executor());
        // Resolved on this thread, as the engine expects; IPv4 as Winsock 1.1 knows it.
        auto results = resolver.resolve(asio::ip::tcp::v4(), name, std::to_string(port), ec);
        if (ec || results.empty())
            throw Exception(intfile_text::kAddressNotFound + std::string(1, '"') + name + "\" (" +
                            std::to_string(ec ? MapSocketError(ec) : kWsaHostNotFound) + ")");
        endpoint = *results.begin();
    } else {
        auto ip = asio::ip::make_address_v4(address, ec);
        if (ec) throw Exception(intfile_text::kInvalidAddress + std::string(1, '"') + address + "\"");
        endpoint = asio::ip::tcp::endpoint(ip, port);
    }
    d->socket.open(asio::ip::tcp::v4(), ec);
    if (ec) throw Exception(intfile_text::kCannotMakeConnection +
                            std::to_string(MapSocketError(ec)) + ")");
    d->socket.non_blocking(true, ec);
    d->socket.set_option(asio::ip::tcp::no_delay(true), ec);
    d->Event(seConnecting);
    uint64_t gen = d->generation;
    d->socket.async_connect(endpoint, [d, gen](const std::error_code& error) {
        if (gen != d->generation) return;
        if (error) {
            d->Shut();
            d->Error(eeConnect, MapSocketError(error));
            return;
        }
        d->Up();
    });
}

intptr_t TmyClientWinSocket::Handle() const { return impl_->handle; }

std::string TmyClientWinSocket::LocalAddress() const {
    std::error_code ec;
    auto endpoint = impl_->socket.local_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

std::string TmyClientWinSocket::RemoteAddress() const {
    std::error_code ec;
    auto endpoint = impl_->socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

void TmyClientWinSocket::Listen(const std::string& address, const std::string& expectedPeer) {
    auto d = impl_;
    d->Shut();
    d->expectedPeer = expectedPeer;
    std::error_code ec;
    auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) throw Exception(intfile_text::kInvalidAddress + std::string(1, '"') + address + "\"");
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(d->socket.get_executor());
    acceptor->open(asio::ip::tcp::v4(), ec);
    if (!ec) acceptor->bind(asio::ip::tcp::endpoint(ip, 0), ec);
    if (!ec) acceptor->listen(1, ec);
    if (ec)
        throw Exception(intfile_text::kCannotListen +
                        std::to_string(MapSocketError(ec)) + ")");
    d->acceptor = std::move(acceptor);
    d->handle = static_cast<intptr_t>(d->acceptor->native_handle());
    d->Event(seListen);
    d->ArmAccept();
}

uint16_t TmyClientWinSocket::LocalPort() const {
    if (!impl_->acceptor) return 0;
    std::error_code ec;
    auto endpoint = impl_->acceptor->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

TmyClientWinSocket* TmyClientWinSocket::Accepted() const { return impl_->accepted.get(); }

bool TmyClientWinSocket::SendStream(std::unique_ptr<TStream>& stream) {
    if (!impl_->connected || !stream) return false;
    auto upload = std::make_shared<Impl::Upload>();
    upload->stream = std::move(stream);
    impl_->SendNext(upload);
    return true;
}

void TmyClientWinSocket::Close() {
    bool wasConnected = impl_->connected;
    impl_->Shut();
    if (wasConnected) impl_->Event(seDisconnect);
}

bool TmyClientWinSocket::Connected() const { return impl_->connected; }

int64_t TmyClientWinSocket::SendBuf(const void* data, size_t count) {
    auto d = impl_;
    if (!d->connected) return -1;
    std::error_code ec;
    size_t sent = d->socket.send(asio::buffer(data, count), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return -1;
    if (ec) {
        int code = MapSocketError(ec);
        d->Shut();
        d->Error(eeSend, code);
        return -1;
    }
    return static_cast<int64_t>(sent);
}

int64_t TmyClientWinSocket::ReceiveBuf(void* data, size_t count) {
    Impl& d = *impl_;
    if (!d.connected || d.ended || d.failure != 0) return -1;
    std::error_code ec;
    size_t n = d.socket.receive(asio::buffer(data, count), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return -1;
    if (ec == asio::error::eof) {
        d.ended = true;
        return 0;
    }
    if (ec) {
        d.failure = MapSocketError(ec);
        return -1;
    }
    if (n == 0 && count > 0) d.ended = true;
    return static_cast<int64_t>(n);
}

}  // namespace zav
