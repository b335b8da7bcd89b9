#pragma once
// The FTP side of the transfer engine: the states of the dialogue on the control connection, the
// data connection's two socket classes, and the pure readers of the server's reply lines.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "transfer/kvIntFileNet.h"

namespace zav {

// States of the FTP dialogue (`FtpState`), in the order a new connection runs through them:
//
//   Greeting -> User -> Password -> Type -> Passive -> Rest -> Command -> Transfer -> Idle
//                                             \-> Port -/
//   Idle --(FtpNextState = Type, "NOOP" answered)--> Type   (the next job on a logged-in line)
//
// Entering a state sends its command; the reply step of the state decides the next one.
enum TFtpState : uint8_t {
    fsGreeting = 0,  // waiting for the server's 220; nothing sent
    fsUser = 1,      // "USER ftp" sent; waiting for 230, 331, 332, 530 or 532
    fsPassword = 2,  // "PASS ..." sent; waiting for 202 or 230
    fsType = 3,      // "TYPE I" (or "TYPE A" for listings) sent; waiting for 200
    fsPassive = 4,   // "PASV" sent; waiting for 227, or 502 to fall back on PORT
    fsPort = 5,      // listening; "PORT h,h,h,h,p,p" sent; waiting for 200
    fsRest = 6,      // "REST offset" sent (skipped at offset 0); waiting for 350 or 502
    fsCommand = 7,   // the job's verb and path sent; waiting for 125, 150, 250 or 550
    fsTransfer = 8,  // the data flows; waiting for 225, 226, 250, or 426, 450, 451
    fsIdle = 9,      // logged in and idle; moves on to FtpNextState at the next reply
};

// The name of a state for the debug trace.
const char* FtpStateName(uint8_t state);

// Multi-line replies (RFC 959, 4.2): a line "ddd-" opens a reply that ends at the line starting
// with the same code and a blank (or the bare code). Only that final line acts on the dialogue.
// Any other line outside an open reply is a reply of its own.
//
// Returns true when `line` is a line that acts; `openCode` is the code of the reply left open
// (0 when none) and is updated.
bool FtpLineActs(std::string_view line, int& openCode);

// Reads the data address of a 227 reply ("227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)") from
// its fourth character on: the dotted address and the port. False when the parentheses or the six
// numbers are missing, a number is not 0 to 255, or the port is 0.
bool ParsePasvReply(std::string_view line, std::string& address, uint16_t& port);

// The byte count of a 125 or 150 reply: the first number after "(" ("(1234 bytes)"); 0 when
// there is none (the length is then unknown).
int64_t FtpByteCount(std::string_view line);

class TkvServerClientWinSocket;

// The data socket: connects to the server (passive mode) or listens for the server's connection
// (active mode). In listen mode it takes only a connection from `ExpectedPeer`, the server's own
// address: anyone else who reaches the port first is turned away, so that no stranger can feed
// bytes into the download. The accepted connection reports its events through this socket's
// handlers, so that the engine sees them as data events.
class TkvClientWinSocket : public TmyClientWinSocket {
public:
    explicit TkvClientWinSocket(TEventLoop& loop) : TmyClientWinSocket(loop), loop_(loop) {}
    ~TkvClientWinSocket() override;

    // Selects the mode; leaving listen mode frees the connection accepted before.
    void SetListenMode(bool listen);
    bool ListenMode() const { return listenMode_; }

    // The dotted address the accepted connection must come from.
    std::string ExpectedPeer;
    // The connection accepted in listen mode, or null.
    TkvServerClientWinSocket* Accepted() const { return accepted_.get(); }
    // Sets the event and error handlers of this socket and of every connection it accepts.
    void SetDataHandlers(EventProc onEvent, ErrorProc onError);

protected:
    void Accept() override;

private:
    TEventLoop& loop_;
    bool listenMode_ = false;
    std::unique_ptr<TkvServerClientWinSocket> accepted_;
    EventProc onEvent_;
    ErrorProc onError_;
};

// A connection accepted by a listening TkvClientWinSocket.
class TkvServerClientWinSocket : public TmyClientWinSocket {
public:
    TkvServerClientWinSocket(TEventLoop& loop, TkvClientWinSocket& listener)
        : TmyClientWinSocket(loop), Listener(listener) {}
    TkvClientWinSocket& Listener;
};

}  // namespace zav
