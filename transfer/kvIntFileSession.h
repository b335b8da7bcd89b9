#pragma once
// The protocol sessions of the engine (private to transfer/): what HTTP and FTP each keep about
// the connection and the job, behind one small interface. The engine (TkvInternetFile) keeps the
// thread, the job slot, the time-outs, the progress and the control connection, and hands each
// event of that connection to the session of the running job's protocol.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transfer/kvIntFile.h"
#include "transfer/kvIntFileNet.h"

namespace zav {

// What one protocol does on the engine's control connection. Every call runs on the engine's
// thread; a session raises nothing that the engine's handlers would not catch.
class TProtocolSession {
public:
    explicit TProtocolSession(TkvInternetFile& engine) : Engine(engine) {}
    virtual ~TProtocolSession() = default;
    TProtocolSession(const TProtocolSession&) = delete;
    TProtocolSession& operator=(const TProtocolSession&) = delete;

    // A try of a job begins, on a reused connection or a new one: the state of one try starts over.
    virtual void BeginTry() = 0;
    // `job` goes on the connection the last job left open to the same host and port. True when its
    // first command is on its way; false sends the job to a new connection.
    virtual bool ContinueOnConnection(TkvFileInfo& job) = 0;
    // The new connection is up and can be written to.
    virtual void OnWritable(TkvFileInfo& job) = 0;
    // The connection has bytes. True when the session has read them itself (a body on the
    // connection); false leaves them to the engine, which hands them over line by line.
    virtual bool OnReadable() = 0;
    // One line of the server's reply, without its CR LF; `rest` is what follows it in the read.
    // True stops the line loop: the rest has been taken as body, or the reply was given up.
    virtual bool OnLine(std::string_view line, const uint8_t* rest, size_t restCount) = 0;
    // After the last whole line of a read.
    virtual void AfterLines() = 0;
    // The server has closed the connection while the job runs: the bytes still held are taken.
    virtual void OnClosing() = 0;
    // The close has not ended the job otherwise: true when it ends (or leaves alone) the job by this
    // protocol's rule, false when the job was cut off.
    virtual bool EndsByClose() = 0;
    // Before the engine closes the connection: true when a farewell went out and the server's own
    // close is awaited (within 5 s).
    virtual bool SayGoodbye() = 0;

protected:
    TkvInternetFile& Engine;
};

// HTTP: one request per job, the reply's header lines, then the body on the same connection.
class THttpSession final : public TProtocolSession {
public:
    using TProtocolSession::TProtocolSession;

    void BeginTry() override;
    bool ContinueOnConnection(TkvFileInfo& job) override;
    void OnWritable(TkvFileInfo& job) override;
    bool OnReadable() override;
    bool OnLine(std::string_view line, const uint8_t* rest, size_t restCount) override;
    void AfterLines() override {}
    void OnClosing() override;
    bool EndsByClose() override;
    bool SayGoodbye() override { return false; }

private:
    // Sends the GET of `job` (through the proxy of its scheme when one is set).
    bool SendRequest(TkvFileInfo& job);
    // Reads what the connection holds into the body, and ends the job when it is whole.
    void ReadBody();

    bool InBody = false;           // the header has ended: the connection carries the body
    int32_t ReplyLines = 0;        // lines of this reply seen
    bool LengthAnnounced = false;  // the reply gave a Content-Length
};

// The FTP dialogue, from the greeting to idle:
//
//   Greeting -> User -> Password -> Type -> PassiveMode -> Rest -> Command -> Transfer -> Idle
//                                                 \-> PortMode -/
//
// PassiveMode falls back to PortMode when the 227 reply cannot be read or PASV is refused (502);
// Rest and, for DELE, everything before Command are skipped when not needed. A later job on the
// logged-in connection goes Idle -> (NOOP answered) -> Type -> ... -> Idle. Each reply line runs
// the reply step of the state it arrives in, then the send step of the state that is then current;
// a send step leaves at most one command, which is sent after the last line of the read. The
// state changes only in SetState.
enum class TFtpState : uint8_t {
    Greeting = 0,     // connected: waiting for the server's 220
    User = 1,         // USER sent: waiting for 230, 331, 332, 530 or 532
    Password = 2,     // PASS sent: waiting for 202 or 230
    Type = 3,         // TYPE A or I sent: waiting for 200 (more 230 lines are passed over)
    PassiveMode = 4,  // PASV sent: waiting for 227 with the data address
    PortMode = 5,     // listening; PORT sent: waiting for 200
    Rest = 6,         // REST sent (a resumed job): waiting for 350, or 502 to fetch it all
    Command = 7,      // the job's command sent: waiting for 125/150, 250 or 550
    Transfer = 8,     // the data flows: waiting for 225, 226 or 250 (426, 450, 451: cut off)
    Idle = 9,         // logged in, no command out: the next job's NOOP answer moves on to Type
};

// FTP: the log-in, a data connection per job (passive or active), the job's command and its end.
class TFtpSession final : public TProtocolSession {
public:
    TFtpSession(TkvInternetFile& engine, std::string password);
    // Closes the data connection without reporting anything.
    ~TFtpSession() override;

    // A new connection starts the dialogue from the greeting.
    void BeginConnection();
    // Closes a data connection that is up, without waiting for its end.
    void CloseData();
    // Drops the data connection.
    void DropData();

    void BeginTry() override;
    bool ContinueOnConnection(TkvFileInfo& job) override;
    void OnWritable(TkvFileInfo& job) override;
    bool OnReadable() override { return false; }
    bool OnLine(std::string_view line, const uint8_t* rest, size_t restCount) override;
    void AfterLines() override;
    void OnClosing() override {}
    bool EndsByClose() override;
    bool SayGoodbye() override;

private:
    // One line of a reply: a reply of several lines counts once, by its last line.
    void HandleReply(std::string_view line);
    void ReplyStep(uint16_t code, std::string_view line);
    void SendStep();
    // The one place where the dialogue's state changes; debug builds trace every change.
    void SetState(TFtpState state);
    void Fail(uint16_t code);
    void PrepareDataSocket();
    void OnDataEvent(TmyClientWinSocket& socket, TSocketEvent event);
    void OnDataError(TmyClientWinSocket& socket, TErrorEvent kind, int& code);
    void ReadData(TmyClientWinSocket& socket);
    void StartUpload();
    // The connection the data flows on: the accepted one in active mode, else the data socket.
    TmyClientWinSocket* DataConnection();

    std::unique_ptr<TmyClientWinSocket> DataSocket;
    intptr_t DataHandle = -1;  // the data connection of this job; a close of another is not its end
    std::string User = "ftp";
    std::string Password;
    TFtpState State = TFtpState::Greeting;
    // The state an Idle dialogue moves to on the next reply, if any.
    std::optional<TFtpState> NextState;
    std::string Command;        // the command the last reply line left to send
    int MultiLineCode = 0;      // inside a reply of several lines: its code; 0 otherwise
    int32_t UploadStarts = 0;   // of the 125/150 reply and the data connection's writable event
};

}  // namespace zav
