// The FTP session: the dialogue on the control connection (its states and their diagram are in
// kvIntFileSession.h) and the data connection.
#include <algorithm>
#include <cstdio>

#include "transfer/kvIntFile.h"
#include "transfer/kvIntFileNet.h"
#include "transfer/kvIntFileSession.h"
#include "transfer/kvIntFileTexts.h"

namespace zav {

namespace {

const char kQ = '"';

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The address and port of a 227 reply, read from its 4th character on: the six numbers between
// "(" and ")". False when they are not all there or the port is 0.
bool ParsePassiveReply(std::string_view line, std::string& address, int32_t& port) {
    std::string_view text = line.substr(std::min<size_t>(3, line.size()));
    size_t cr = text.find('\r');
    if (cr != std::string_view::npos) text = text.substr(0, cr);
    size_t open = text.find('(');
    if (open == std::string_view::npos) return false;
    int separators = 0;
    size_t fourth = 0;
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] != ',' && text[i] != ')') continue;
        ++separators;
        if (separators == 4) {
            address = std::string(text.substr(open + 1, i - open - 1));
            std::replace(address.begin(), address.end(), ',', '.');
            fourth = i;
        } else if (separators == 5) {
            port = FirstNumber(text.substr(fourth + 1)) * 256 + FirstNumber(text.substr(i + 1));
            return port > 0 && port <= 65535;
        }
    }
    return false;
}

// The byte count of a 125 or 150 reply: the number after "(", or 0 (unknown) without one.
int64_t ByteCountOf(std::string_view line) {
    size_t cr = line.find('\r');
    if (cr != std::string_view::npos) line = line.substr(0, cr);
    size_t open = line.find('(');
    return open == std::string_view::npos ? 0 : FirstNumber(line.substr(open + 1));
}

}  // namespace

TFtpSession::TFtpSession(TkvInternetFile& engine, std::string password)
    : TProtocolSession(engine), Password(std::move(password)) {}

TFtpSession::~TFtpSession() = default;

void TFtpSession::SetState(TFtpState state) {
#ifndef NDEBUG
    std::fprintf(stderr, "ftp: state %d -> %d\n", static_cast<int>(State), static_cast<int>(state));
#endif
    State = state;
}

void TFtpSession::BeginConnection() {
    SetState(TFtpState::Greeting);
    NextState.reset();
    MultiLineCode = 0;
}

void TFtpSession::BeginTry() {
    Command.clear();
    UploadStarts = 0;
}

bool TFtpSession::ContinueOnConnection(TkvFileInfo&) {
    // The logged-in dialogue goes on with TYPE once the server has answered a NOOP.
    NextState = TFtpState::Type;
    return State != TFtpState::Idle || Engine.SendText("NOOP\r\n", 30);
}

void TFtpSession::OnWritable(TkvFileInfo&) {
    // An FTP server greets first; it gets the time of a command's answer to do so.
    if (Engine.JobActive()) Engine.SetTimeout(30);
}

bool TFtpSession::OnLine(std::string_view line, const uint8_t*, size_t) {
    HandleReply(line);
    return false;
}

void TFtpSession::AfterLines() {
    if (Command.empty()) return;
    // Only the command left by the last line of a read is sent.
    std::string command = std::move(Command);
    Command.clear();
    if (!Engine.SendText(command, 30)) {
        Engine.Finish(TTransferStatus::Failed, intfile_text::kFtpSendFailed);
        SetState(TFtpState::Idle);
        NextState = TFtpState::Idle;
    }
}

bool TFtpSession::EndsByClose() {
    // A download whose bytes have come ends by its data connection.
    const TkvFileInfo& job = *Engine.CurrentJob;
    return Engine.Received != 0 && (job.Length <= 0 || job.Length == Engine.Received);
}

bool TFtpSession::SayGoodbye() { return Engine.SendText("QUIT\r\n", 5); }

void TFtpSession::CloseData() {
    if (DataSocket && DataSocket->Connected()) DataSocket.reset();
}

void TFtpSession::DropData() { DataSocket.reset(); }

void TFtpSession::HandleReply(std::string_view line) {
    Command.clear();
    // A reply of several lines ("NNN-" ... "NNN ") counts once, by its last line.
    if (MultiLineCode != 0) {
        if (line.size() >= 4 && FirstNumber(line.substr(0, 3)) == MultiLineCode &&
            std::all_of(line.begin(), line.begin() + 3, IsDigit) && line[3] == ' ')
            MultiLineCode = 0;
        else
            return;
    } else if (line.size() >= 4 && std::all_of(line.begin(), line.begin() + 3, IsDigit) && line[3] == '-') {
        MultiLineCode = FirstNumber(line.substr(0, 3));
        return;
    }
    const uint16_t code = static_cast<uint16_t>(FirstNumber(line) & 0xFFFF);
    if (!Engine.CurrentJob) return;
    ReplyStep(code, line);
    SendStep();
}

void TFtpSession::Fail(uint16_t code) {
    NextState.reset();
    SetState(TFtpState::Idle);
    Engine.Finish(TTransferStatus::Failed, intfile_text::kFtpError + std::to_string(code));
}

void TFtpSession::ReplyStep(uint16_t code, std::string_view line) {
    TkvFileInfo& job = *Engine.CurrentJob;
    switch (State) {
        case TFtpState::Greeting:
            if (code == 220) return SetState(TFtpState::User);
            break;
        case TFtpState::User:
            // The password is sent after every one of these answers.
            if (code == 230 || code == 331 || code == 332 || code == 530 || code == 532)
                return SetState(TFtpState::Password);
            break;
        case TFtpState::Password:
            if (code == 202 || code == 230) return SetState(TFtpState::Type);
            break;
        case TFtpState::Type:
            if (code == 230) return;  // more lines of the log-in's answer: TYPE goes again
            if (code == 200) return SetState(Engine.Passive ? TFtpState::PassiveMode : TFtpState::PortMode);
            break;
        case TFtpState::PassiveMode:
            if (code == 227) {
                std::string address;
                int32_t port = 0;
                if (ParsePassiveReply(line, address, port)) {
                    // The data connection goes to the server the control connection leads to,
                    // whatever address the reply names: a reply must not send the engine to
                    // another host.
                    std::string peer = Engine.ControlSocket ? Engine.ControlSocket->RemoteAddress() : address;
                    PrepareDataSocket();
                    DataSocket->Open(std::string(), peer.empty() ? address : peer, static_cast<uint16_t>(port));
                    SetState(TFtpState::Rest);
                } else {
                    SetState(TFtpState::PortMode);
                }
                return;
            }
            if (code == 502) return SetState(TFtpState::PortMode);
            break;
        case TFtpState::PortMode:
            if (code == 200) return SetState(TFtpState::Rest);
            break;
        case TFtpState::Rest:
            if (code == 350) return SetState(TFtpState::Command);
            if (code == 502) {
                // The server cannot resume: the whole file is fetched and written from its start.
                if (Engine.JobActive()) Engine.RestartFromFileStart(job);
                return;
            }
            break;
        case TFtpState::Command:
            if (code == 125 || code == 150) {
                if (job.Verb == "STOR") {
                    Engine.SetActivity(intfile_text::kStoring + LastSegment(job.Target));
                    SetState(TFtpState::Transfer);
                    StartUpload();
                    return;
                }
                Engine.SetActivity(intfile_text::kFetching + LastSegment(job.Target));
                int64_t count = ByteCountOf(line);
                // Some servers name the whole file's size after REST: the transfer is its rest.
                if (job.Offset > 0 && count == job.QueuedOffset + job.QueuedLength) count -= job.Offset;
                {
                    std::lock_guard<std::mutex> guard(Engine.Lock);
                    job.Length = count;
                }
                SetState(TFtpState::Transfer);
                try {
                    Engine.BeginBody();
                } catch (const std::exception& error) {
                    // No file for the data: the data connection is closed, and the server's
                    // answer to that brings the dialogue back to idle.
                    Engine.Finish(TTransferStatus::Failed, error.what());
                    TmyClientWinSocket* data = DataConnection();
                    if (data != nullptr && data->Connected()) data->Close();
                }
                return;
            }
            if (code == 250) {
                SetState(TFtpState::Idle);
                Engine.Finish(TTransferStatus::Arrived, std::string());
                return;
            }
            if (code == 550) {
                SetState(TFtpState::Idle);
                std::string message;
                if (job.Verb == "NLST" || job.Verb == "LIST")
                    message = intfile_text::kFolderMissing + std::string(1, kQ) + SchemeText(job.Scheme) + "://" +
                              job.Host + job.Path + kQ;
                else if (job.Verb == "STOR")
                    message = intfile_text::kCannotMakeFile + std::string(1, kQ) + job.Path + kQ;
                else
                    message = intfile_text::kFileNotFound + std::string(1, kQ) + job.Path + kQ;
                // Closing a connected data connection reports its end first. The reply is then
                // the last event of the job, whether the data connection had been opened to the
                // server, was listening, or had already closed.
                TmyClientWinSocket* data = DataConnection();
                if (data != nullptr && data->Connected()) data->Close();
                Engine.Complete(TTransferStatus::Missing, message, Engine.CompletionCount);
                return;
            }
            break;
        case TFtpState::Transfer:
            if (code == 225 || code == 226 || code == 250) {
                SetState(TFtpState::Idle);
                Engine.Complete(TTransferStatus::Arrived, std::string(), 1);
                return;
            }
            if (code == 426 || code == 450 || code == 451) {
                SetState(TFtpState::Idle);
                Engine.Finish(TTransferStatus::Failed, intfile_text::kAborted);
                return;
            }
            break;
        case TFtpState::Idle:
            return;  // the send step moves on when NextState is set
    }
    Fail(code);
}

void TFtpSession::SendStep() {
    TkvFileInfo& job = *Engine.CurrentJob;
    for (;;) {
        switch (State) {
            case TFtpState::User:
                Engine.SetActivity(intfile_text::kLoggingIn + job.ConnectHost);
                Command = "USER " + User + "\r\n";
                return;
            case TFtpState::Password:
                Command = "PASS " + Password + "\r\n";
                return;
            case TFtpState::Type:
                if (job.Verb == "DELE") {
                    SetState(TFtpState::Command);
                    continue;
                }
                Command = (job.Verb == "NLST" || job.Verb == "LIST") ? "TYPE A\r\n" : "TYPE I\r\n";
                return;
            case TFtpState::PassiveMode:
                Engine.SetActivity(intfile_text::kSearching + job.Target);
                Command = "PASV\r\n";
                return;
            case TFtpState::PortMode: {
                PrepareDataSocket();
                // Listen on the address the server reaches this client at, never on every
                // interface, and take only the server's own connection as the data connection.
                std::string address = Engine.ControlSocket->LocalAddress();
                DataSocket->Listen(address, Engine.ControlSocket->RemoteAddress());
                const uint16_t port = DataSocket->LocalPort();
                std::replace(address.begin(), address.end(), '.', ',');
                Command = "PORT " + address + "," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
                          "\r\n";
                return;
            }
            case TFtpState::Rest:
                if (job.Offset == 0) {
                    SetState(TFtpState::Command);
                    continue;
                }
                Command = "REST " + std::to_string(job.Offset) + "\r\n";
                return;
            case TFtpState::Command:
                Command = job.Verb + " " + job.Target + "\r\n";
                return;
            case TFtpState::Idle:
                if (NextState) {
                    TFtpState state = *NextState;
                    NextState.reset();
                    SetState(state);
                    continue;
                }
                return;
            case TFtpState::Greeting:
            case TFtpState::Transfer:
                return;  // nothing to send: the server speaks next
        }
        return;
    }
}

void TFtpSession::PrepareDataSocket() {
    // The connection of a job before is no longer the one in use: its close is not this job's.
    DataHandle = -1;
    if (!DataSocket) {
        DataSocket = std::make_unique<TmyClientWinSocket>(*Engine.Loop);
        DataSocket->SetHandlers(
            [this](TmyClientWinSocket& socket, TSocketEvent event) {
                try {
                    OnDataEvent(socket, event);
                } catch (const std::exception& error) {
                    Engine.Finish(TTransferStatus::Failed, error.what());
                }
            },
            [this](TmyClientWinSocket& socket, TErrorEvent kind, int& code) {
                try {
                    OnDataError(socket, kind, code);
                } catch (const std::exception& error) {
                    Engine.Finish(TTransferStatus::Failed, error.what());
                }
                code = 0;
            });
    } else if (DataSocket->Connected() || DataSocket->Accepted() != nullptr) {
        DataSocket->Close();
    }
    // The mode is chosen by Open (connect) or Listen (listen) right after.
}

TmyClientWinSocket* TFtpSession::DataConnection() {
    if (!DataSocket) return nullptr;
    if (DataSocket->Accepted() != nullptr) return DataSocket->Accepted();
    return DataSocket.get();
}

void TFtpSession::OnDataEvent(TmyClientWinSocket& socket, TSocketEvent event) {
    switch (event) {
        case seConnect: DataHandle = socket.Handle(); break;
        case seRead:
            if (socket.Handle() != DataHandle) break;
            Engine.SetTimeout(30);
            if (Engine.JobActive() && Engine.CurrentJob->Verb != "STOR") ReadData(socket);
            break;
        case seWrite:
            if (socket.Handle() != DataHandle) break;
            Engine.SetTimeout(30);
            if (Engine.JobActive() && Engine.CurrentJob->Verb == "STOR") StartUpload();
            break;
        case seDisconnect:
            if (socket.Handle() != DataHandle) break;
            if (Engine.JobActive()) {
                const TkvFileInfo& job = *Engine.CurrentJob;
                if (job.Verb != "STOR") ReadData(socket);
                // An upload is judged by the server's reply alone: Received counts downloads.
                if (job.Verb != "STOR" && job.Length > 0 && job.Length != Engine.Received)
                    Engine.Complete(TTransferStatus::Failed, intfile_text::kAborted, 1);
                else
                    Engine.Complete(TTransferStatus::Arrived, std::string(), 1);
            }
            DataHandle = -1;
            break;
        default: break;
    }
}

void TFtpSession::OnDataError(TmyClientWinSocket&, TErrorEvent kind, int& code) {
    const int reported = code;
    code = 0;
    if (!Engine.CurrentJob) return;
    Engine.Finish(TTransferStatus::Failed, std::string(intfile_text::kErrorDuringData) + intfile_text::kFrom +
                                               Engine.SchemeHostText(*Engine.CurrentJob) + " (" +
                                               std::to_string(static_cast<int>(kind)) + ", " +
                                               std::to_string(reported) + ")");
}

void TFtpSession::ReadData(TmyClientWinSocket& socket) {
    uint8_t* buffer = Engine.ReceiveBufferData();
    int64_t n;
    do {
        n = socket.ReceiveBuf(buffer, kReceiveBufferSize);
        if (n > 0) Engine.WriteBody(buffer, static_cast<size_t>(n), false);
    } while (n == static_cast<int64_t>(kReceiveBufferSize));
}

void TFtpSession::StartUpload() {
    // The upload starts when both the 125/150 reply and the data connection's writable event
    // have come.
    if (++UploadStarts != 2 || !Engine.JobActive()) return;
    TkvFileInfo& job = *Engine.CurrentJob;
    TmyClientWinSocket* data = DataConnection();
    std::unique_ptr<TStream> stream = std::move(job.Stream);
    job.Sink = nullptr;
    // The stream is on its way: the job cannot be tried a second time.
    job.MayRetry = false;
    if (data == nullptr || !data->SendStream(stream)) {
        job.Stream = std::move(stream);
        Engine.Finish(TTransferStatus::Failed, intfile_text::kErrorDuringData);
    }
}

}  // namespace zav
