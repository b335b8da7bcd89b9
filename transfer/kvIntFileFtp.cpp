// The FTP side of a job: the dialogue on the control connection and the data connection.
//
// The dialogue (FtpState) moves only in SetFtpState. A new connection runs
//
//   0 greeting -> 1 USER -> 2 PASS -> 3 TYPE -> 4 PASV -> 6 REST -> 7 command -> 8 transfer -> 9 idle
//                                             \-> 5 PORT -/
//
// and a later job on the logged-in connection goes 9 -> (NOOP answered) -> 3 -> ... -> 9.
// Each reply line runs the reply step of the state it arrives in, then the send step of the
// state that is then current; a send step leaves at most one command (FtpCommand), which the
// control-line loop sends after the last line of the read.
#include <algorithm>
#include <cstdio>

#include "transfer/kvIntFile.h"
#include "transfer/kvIntFileNet.h"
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

void TkvInternetFile::SetFtpState(uint8_t state) {
#ifndef NDEBUG
    std::fprintf(stderr, "ftp: state %d -> %d\n", FtpState, state);
#endif
    FtpState = state;
}

void TkvInternetFile::HandleFtpReply(std::string_view line) {
    FtpCommand.clear();
    // A reply of several lines ("NNN-" ... "NNN ") counts once, by its last line.
    if (FtpMultiLineCode != 0) {
        if (line.size() >= 4 && FirstNumber(line.substr(0, 3)) == FtpMultiLineCode &&
            std::all_of(line.begin(), line.begin() + 3, IsDigit) && line[3] == ' ')
            FtpMultiLineCode = 0;
        else
            return;
    } else if (line.size() >= 4 && std::all_of(line.begin(), line.begin() + 3, IsDigit) &&
               line[3] == '-') {
        FtpMultiLineCode = FirstNumber(line.substr(0, 3));
        return;
    }
    const uint16_t code = static_cast<uint16_t>(FirstNumber(line) & 0xFFFF);
    if (!CurrentJob) return;
    FtpReplyStep(code, line);
    FtpSendStep();
}

void TkvInternetFile::FtpError(uint16_t code) {
    FtpNextState = 0;
    SetFtpState(9);
    Finish(kTransferFailed, intfile_text::kFtpError + std::to_string(code));
}

void TkvInternetFile::FtpReplyStep(uint16_t code, std::string_view line) {
    TkvFileInfo& job = *CurrentJob;
    auto next = [this] { SetFtpState(static_cast<uint8_t>(FtpState + 1)); };
    switch (FtpState) {
        case 0:
            if (code == 220) return next();
            break;
        case 1:
            // The password is sent after every one of these answers.
            if (code == 230 || code == 331 || code == 332 || code == 530 || code == 532) return next();
            break;
        case 2:
            if (code == 202 || code == 230) return next();
            break;
        case 3:
            if (code == 230) return;  // more lines of the log-in's answer: TYPE goes again
            if (code == 200) {
                next();
                if (!Passive) next();
                return;
            }
            break;
        case 4:
            if (code == 227) {
                std::string address;
                int32_t port = 0;
                if (ParsePassiveReply(line, address, port)) {
                    // The data connection goes to the server the control connection leads to,
                    // whatever address the reply names: a reply must not send the engine to
                    // another host.
                    std::string peer = ControlSocket ? ControlSocket->RemoteAddress() : address;
                    PrepareDataSocket(false);
                    DataToServer = true;
                    DataSocket->Open(std::string(), peer.empty() ? address : peer,
                                     static_cast<uint16_t>(port));
                    SetFtpState(6);
                } else {
                    SetFtpState(5);
                }
                return;
            }
            if (code == 502) return next();
            break;
        case 5:
            if (code == 200) return next();
            break;
        case 6:
            if (code == 350) return next();
            if (code == 502) {
                // The server cannot resume: the whole file is fetched and written from its start.
                if (JobActive()) RestartFromFileStart(job);
                return;
            }
            break;
        case 7:
            if (code == 125 || code == 150) {
                if (job.Verb == "STOR") {
                    SetActivity(intfile_text::kStoring + LastSegment(job.Target));
                    next();
                    StartUpload();
                    return;
                }
                SetActivity(intfile_text::kFetching + LastSegment(job.Target));
                int64_t count = ByteCountOf(line);
                // Some servers name the whole file's size after REST: the transfer is its rest.
                if (job.Offset > 0 && count == job.QueuedOffset + job.QueuedLength) count -= job.Offset;
                {
                    std::lock_guard<std::mutex> guard(Lock);
                    job.Length = count;
                }
                next();
                try {
                    BeginBody();
                } catch (const std::exception& error) {
                    // No file for the data: the data connection is closed, and the server's
                    // answer to that brings the dialogue back to idle.
                    Finish(kTransferFailed, error.what());
                    TmyClientWinSocket* data = DataConnection();
                    if (data != nullptr && data->Connected()) data->Close();
                }
                return;
            }
            if (code == 250) {
                SetFtpState(9);
                Finish(kTransferArrived, std::string());
                return;
            }
            if (code == 550) {
                SetFtpState(9);
                std::string message;
                if (job.Verb == "NLST" || job.Verb == "LIST")
                    message = intfile_text::kFolderMissing + std::string(1, kQ) +
                              kSchemeText[job.Scheme] + "://" + job.Host + job.Path + kQ;
                else if (job.Verb == "STOR")
                    message = intfile_text::kCannotMakeFile + std::string(1, kQ) + job.Path + kQ;
                else
                    message = intfile_text::kFileNotFound + std::string(1, kQ) + job.Path + kQ;
                // Closing a connected data connection reports its end first. The reply is then
                // the last event of the job, whether the data connection had been opened to the
                // server, was listening, or had already closed.
                TmyClientWinSocket* data = DataConnection();
                if (data != nullptr && data->Connected()) data->Close();
                Complete(kTransferMissing, message, CompletionCount);
                return;
            }
            break;
        case 8:
            if (code == 225 || code == 226 || code == 250) {
                next();
                Complete(kTransferArrived, std::string(), 1);
                return;
            }
            if (code == 426 || code == 450 || code == 451) {
                next();
                Finish(kTransferFailed, intfile_text::kAborted);
                return;
            }
            break;
        case 9:
            return;  // the send step moves on when FtpNextState is set
        default:
            break;
    }
    FtpError(code);
}

void TkvInternetFile::FtpSendStep() {
    TkvFileInfo& job = *CurrentJob;
    for (;;) {
        switch (FtpState) {
            case 1:
                SetActivity(intfile_text::kLoggingIn + job.ConnectHost);
                FtpCommand = "USER " + FtpUser + "\r\n";
                return;
            case 2:
                FtpCommand = "PASS " + FtpPassword + "\r\n";
                return;
            case 3:
                if (job.Verb == "DELE") {
                    SetFtpState(7);
                    continue;
                }
                FtpCommand = (job.Verb == "NLST" || job.Verb == "LIST") ? "TYPE A\r\n" : "TYPE I\r\n";
                return;
            case 4:
                SetActivity(intfile_text::kSearching + job.Target);
                FtpCommand = "PASV\r\n";
                return;
            case 5: {
                PrepareDataSocket(true);
                // Listen on the address the server reaches this client at, never on every
                // interface, and take only the server's own connection as the data connection.
                std::string address = ControlSocket->LocalAddress();
                DataSocket->Listen(address, ControlSocket->RemoteAddress());
                const uint16_t port = DataSocket->LocalPort();
                std::replace(address.begin(), address.end(), '.', ',');
                FtpCommand = "PORT " + address + "," + std::to_string(port / 256) + "," +
                             std::to_string(port % 256) + "\r\n";
                return;
            }
            case 6:
                if (job.Offset == 0) {
                    SetFtpState(7);
                    continue;
                }
                FtpCommand = "REST " + std::to_string(job.Offset) + "\r\n";
                return;
            case 7:
                FtpCommand = job.Verb + " " + job.Target + "\r\n";
                return;
            case 9:
                if (FtpNextState != 0) {
                    uint8_t state = FtpNextState;
                    FtpNextState = 0;
                    SetFtpState(state);
                    continue;
                }
                return;
            default:  // 0 and 8 send nothing
                return;
        }
    }
}

void TkvInternetFile::PrepareDataSocket(bool listen) {
    // The connection of a job before is no longer the one in use: its close is not this job's.
    DataHandle = -1;
    if (!DataSocket) {
        DataSocket = std::make_unique<TmyClientWinSocket>(*Loop);
        DataSocket->SetHandlers(
            [this](TmyClientWinSocket& socket, TSocketEvent event) {
                try {
                    OnDataEvent(socket, event);
                } catch (const std::exception& error) {
                    Finish(kTransferFailed, error.what());
                }
            },
            [this](TmyClientWinSocket& socket, TErrorEvent kind, int& code) {
                try {
                    OnDataError(socket, kind, code);
                } catch (const std::exception& error) {
                    Finish(kTransferFailed, error.what());
                }
                code = 0;
            });
    } else if (DataSocket->Connected() || DataSocket->Accepted() != nullptr) {
        DataSocket->Close();
    }
    (void)listen;  // the mode is chosen by Open (connect) or Listen (listen) right after
}

TmyClientWinSocket* TkvInternetFile::DataConnection() {
    if (!DataSocket) return nullptr;
    if (DataSocket->Accepted() != nullptr) return DataSocket->Accepted();
    return DataSocket.get();
}

void TkvInternetFile::OnDataEvent(TmyClientWinSocket& socket, TSocketEvent event) {
    switch (event) {
        case seConnect: DataHandle = socket.Handle(); break;
        case seRead:
            if (socket.Handle() != DataHandle) break;
            SetTimeout(30);
            if (JobActive() && CurrentJob->Verb != "STOR") ReadData(socket);
            break;
        case seWrite:
            if (socket.Handle() != DataHandle) break;
            SetTimeout(30);
            if (JobActive() && CurrentJob->Verb == "STOR") StartUpload();
            break;
        case seDisconnect:
            if (socket.Handle() != DataHandle) break;
            if (JobActive()) {
                const TkvFileInfo& job = *CurrentJob;
                if (job.Verb != "STOR") ReadData(socket);
                // An upload is judged by the server's reply alone: Received counts downloads.
                if (job.Verb != "STOR" && job.Length > 0 && job.Length != Received)
                    Complete(kTransferFailed, intfile_text::kAborted, 1);
                else
                    Complete(kTransferArrived, std::string(), 1);
            }
            DataHandle = -1;
            break;
        default: break;
    }
}

void TkvInternetFile::OnDataError(TmyClientWinSocket&, TErrorEvent kind, int& code) {
    const int reported = code;
    code = 0;
    if (!CurrentJob) return;
    Finish(kTransferFailed, std::string(intfile_text::kErrorDuringData) + intfile_text::kFrom + SchemeHostText(*CurrentJob) + " (" +
                                std::to_string(static_cast<int>(kind)) + ", " +
                                std::to_string(reported) + ")");
}

void TkvInternetFile::ReadData(TmyClientWinSocket& socket) {
    if (!ReceiveBuffer) ReceiveBuffer = std::make_unique<uint8_t[]>(kReceiveBufferSize);
    int64_t n;
    do {
        n = socket.ReceiveBuf(ReceiveBuffer.get(), kReceiveBufferSize);
        if (n > 0) WriteBody(ReceiveBuffer.get(), static_cast<size_t>(n));
    } while (n == static_cast<int64_t>(kReceiveBufferSize));
}

void TkvInternetFile::StartUpload() {
    // The upload starts when both the 125/150 reply and the data connection's writable event
    // have come.
    if (++UploadStarts != 2 || !JobActive()) return;
    TkvFileInfo& job = *CurrentJob;
    TmyClientWinSocket* data = DataConnection();
    std::unique_ptr<TStream> stream = std::move(job.Stream);
    job.Sink = nullptr;
    // The stream is on its way: the job cannot be tried a second time.
    job.MayRetry = false;
    if (data == nullptr || !data->SendStream(stream)) {
        job.Stream = std::move(stream);
        Finish(kTransferFailed, intfile_text::kErrorDuringData);
    }
}

}  // namespace zav
