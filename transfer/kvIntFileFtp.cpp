// The FTP side of a job: the dialogue on the control connection (states 0 to 9), the data
// connection in passive or active mode, resume with REST, and the end of the job.
#include "transfer/kvIntFileFtp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "packed/GzUtil.h"
#include "transfer/kvIntFile.h"

namespace zav {

namespace {

const char kQ = '"';

// Exact texts of the FTP dialogue.
const char* const kTextAborted = "Overføringen ble avbrutt";
const char* const kTextSendFailed = "FTP feil ved sending av kommando";
const char* const kTextUploadFailed = "Feil under dataoverføring";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at the start of `text` as a number, or -1 when there is none or it is longer
// than `maxDigits`.
int64_t LeadingNumber(std::string_view text, size_t maxDigits) {
    size_t i = 0;
    int64_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        if (i == maxDigits) return -1;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    return i == 0 ? -1 : value;
}

bool IsListing(const std::string& verb) { return verb == "NLST" || verb == "LIST"; }

}  // namespace

const char* FtpStateName(uint8_t state) {
    static const char* const kNames[] = {"greeting", "user",    "password", "type",     "passive",
                                         "port",     "rest",    "command",  "transfer", "idle"};
    return state < std::size(kNames) ? kNames[state] : "?";
}

bool FtpLineActs(std::string_view line, int& openCode) {
    const bool coded = line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
    const int code = coded ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : -1;
    if (openCode != 0) {
        // Inside a reply only its own code followed by a blank (or nothing) ends it; other lines,
        // even ones that begin with digits, are its text.
        if (code == openCode && (line.size() == 3 || line[3] == ' ')) {
            openCode = 0;
            return true;
        }
        return false;
    }
    if (coded && line.size() > 3 && line[3] == '-') {
        openCode = code;
        return false;
    }
    return true;
}

bool ParsePasvReply(std::string_view line, std::string& address, uint16_t& port) {
    if (line.size() < 3) return false;
    std::string_view text = line.substr(3);
    text = text.substr(0, text.find('\r'));
    size_t open = text.find('(');
    if (open == std::string_view::npos) return false;
    // Six numbers of 0 to 255, separated by commas, closed by ")".
    int64_t numbers[6];
    size_t at = open + 1;
    for (int i = 0; i < 6; ++i) {
        while (at < text.size() && text[at] == ' ') ++at;
        int64_t value = LeadingNumber(text.substr(at), 3);
        if (value < 0 || value > 255) return false;
        numbers[i] = value;
        while (at < text.size() && IsDigit(text[at])) ++at;
        while (at < text.size() && text[at] == ' ') ++at;
        const char separator = i < 5 ? ',' : ')';
        if (at >= text.size() || text[at] != separator) return false;
        ++at;
    }
    const int64_t portValue = numbers[4] * 256 + numbers[5];
    if (portValue == 0) return false;
    address = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
              std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
    port = static_cast<uint16_t>(portValue);
    return true;
}

int64_t FtpByteCount(std::string_view line) {
    line = line.substr(0, line.find('\r'));
    size_t open = line.find('(');
    if (open == std::string_view::npos) return 0;
    size_t i = open + 1;
    while (i < line.size() && !IsDigit(line[i])) ++i;
    // Up to 18 digits: any real file size, never an overflow.
    int64_t value = LeadingNumber(line.substr(i), 18);
    return value < 0 ? 0 : value;
}

// ---- the data socket classes ----

TkvClientWinSocket::~TkvClientWinSocket() = default;

void TkvClientWinSocket::SetDataHandlers(EventProc onEvent, ErrorProc onError) {
    onEvent_ = onEvent;
    onError_ = onError;
    SetHandlers(std::move(onEvent), std::move(onError));
}

void TkvClientWinSocket::SetListenMode(bool listen) {
    listenMode_ = listen;
    if (!listen) accepted_.reset();
}

void TkvClientWinSocket::Accept() {
    if (!listenMode_) return;
    // The data connection must come from the server itself: a connection from anywhere else is
    // left, which closes it, and the socket keeps listening for the real one.
    if (ExpectedPeer.empty() || WaitingPeerAddress() != ExpectedPeer) return;
    auto connection = std::make_unique<TkvServerClientWinSocket>(loop_, *this);
    if (!connection->TakeConnection(*this)) return;
    accepted_ = std::move(connection);  // frees the connection accepted before
    StopListening();                    // one data connection per job
    TkvServerClientWinSocket* accepted = accepted_.get();
    accepted->SetHandlers(onEvent_, onError_);
    // The handlers are copied: a handler may replace this socket's.
    EventProc onEvent = onEvent_;
    if (!onEvent) return;
    onEvent(*accepted, seConnect);
    // Writable at once, as a connected socket is; an upload waits for this event.
    if (accepted_.get() == accepted && accepted->Connected()) onEvent(*accepted, seWrite);
    if (accepted_.get() == accepted) onEvent(*this, seAccept);
}

// ---- the dialogue ----

void TkvInternetFile::SetFtpState(uint8_t state, [[maybe_unused]] int code) {
#ifndef NDEBUG
    if (std::getenv("ZAV_FTP_TRACE") != nullptr)
        std::fprintf(stderr, "ftp: %s -> %s (reply %d)\n", FtpStateName(FtpState),
                     FtpStateName(state), code);
#endif
    FtpState = state;
}

void TkvInternetFile::HandleFtpReply(std::string_view line) {
    // Lines inside a multi-line reply carry text only.
    if (!FtpLineActs(line, FtpOpenReply)) return;
    // Only the command left by the last line of a read is sent.
    FtpCommand.clear();
    const int code = FirstNumber(line) & 0xFFFF;
    FtpReplyStep(code, line);
    FtpSendStep();
}

void TkvInternetFile::FtpReplyStep(int code, std::string_view line) {
    TkvFileInfo& job = *CurrentJob;
    switch (FtpState) {
        case fsGreeting:
            if (code == 220) return SetFtpState(fsUser, code);
            break;
        case fsUser:
            // The password goes out whatever the answer to the name, as long as it is a log-in
            // answer: a server that takes "ftp" without one answers PASS with 230 or 202.
            if (code == 230 || code == 331 || code == 332 || code == 530 || code == 532)
                return SetFtpState(fsPassword, code);
            break;
        case fsPassword:
            if (code == 202 || code == 230) return SetFtpState(fsType, code);
            break;
        case fsType:
            // Further 230 lines after the password leave the state; only the last TYPE is sent.
            if (code == 230) return;
            if (code == 200) return SetFtpState(Passive ? fsPassive : fsPort, code);
            break;
        case fsPassive:
            if (code == 227) {
                std::string announced;
                uint16_t port = 0;
                const std::string server = ControlSocket ? ControlSocket->RemoteAddress() : "";
                if (ParsePasvReply(line, announced, port) && !server.empty()) {
                    // The data connection goes to the control connection's own peer, whatever
                    // address the reply names: a reply naming another host would make this
                    // client connect wherever the server says (the FTP bounce), and a server
                    // behind NAT names an address that cannot be reached anyway.
                    PrepareDataSocket(false);
                    DataSocket->Open(std::string(), server, port);
                    return SetFtpState(fsRest, code);
                }
                return SetFtpState(fsPort, code);
            }
            if (code == 502) return SetFtpState(fsPort, code);
            break;
        case fsPort:
            if (code == 200) return SetFtpState(fsRest, code);
            break;
        case fsRest:
            if (code == 350) return SetFtpState(fsCommand, code);
            if (code == 502) {
                // The server cannot resume: the whole file comes and is written over the local
                // one from its first byte. The file is cut there at once, so that no bytes of the
                // old part can remain behind a shorter new end.
                const int64_t start =
                    job.Packed ? 0 : std::max<int64_t>(0, job.StreamStart - job.Offset);
                {
                    std::lock_guard<std::mutex> guard(Lock);
                    job.Length += job.Offset;
                    job.Offset = 0;
                    // A second try of this job starts from the same cut file.
                    job.QueuedLength += job.QueuedOffset;
                    job.QueuedOffset = 0;
                    if (!job.Packed) job.StreamStart = start;
                }
                if (job.Sink != nullptr) {
                    job.Sink->Seek(start);
                    job.Sink->SetSize(start);
                }
                return;  // the send step moves on to the command at offset 0
            }
            break;
        case fsCommand:
            if (code == 125 || code == 150) {
                if (job.Verb == "STOR") {
                    SetActivity("Lagrer fil " + LastSegment(job.Target));
                    SetFtpState(fsTransfer, code);
                    StartUpload();
                    return;
                }
                SetActivity("Henter fil " + LastSegment(job.Target));
                int64_t count = FtpByteCount(line);
                if (job.Offset > 0 && count > 0) {
                    // After REST some servers announce what is left, others the whole file's
                    // size. Only a count that fits one of them is taken; any other leaves the
                    // length unknown, and the job ends by the reply and the close.
                    if (job.Length > 0 && count == job.Length + job.Offset) {
                        count = job.Length;
                    } else if (job.Length <= 0 || count != job.Length) {
                        count = 0;
                    }
                }
                {
                    std::lock_guard<std::mutex> guard(Lock);
                    job.Length = count;
                }
                return SetFtpState(fsTransfer, code);
            }
            if (code == 250) {
                SetFtpState(fsIdle, code);
                Finish(kTransferArrived, std::string());  // the end of DELE
                return;
            }
            if (code == 550) {
                SetFtpState(fsIdle, code);
                std::string message;
                if (IsListing(job.Verb)) {
                    message = "Mappa finnes ikke eller er tom " + std::string(1, kQ) +
                              kSchemeText[job.Scheme] + "://" + job.Host + job.Path + kQ;
                } else if (job.Verb == "STOR") {
                    message = "Klarer ikke å lage filen " + std::string(1, kQ) + job.Path + kQ;
                } else {
                    message = "Finner ikke filen " + std::string(1, kQ) + job.Path + kQ;
                }
                // No data will come: the data connection (open, opening or listening) is
                // dropped without events, and the job ends now, with this reply's status.
                DropDataSocket();
                Complete(kTransferMissing, message, CompletionCount);
                return;
            }
            break;
        case fsTransfer:
            if (code == 225 || code == 226 || code == 250) {
                SetFtpState(fsIdle, code);
                Complete(kTransferArrived, std::string(), 1);
                return;
            }
            if (code == 426 || code == 450 || code == 451) {
                SetFtpState(fsIdle, code);
                Finish(kTransferFailed, kTextAborted);
                return;
            }
            break;
        case fsIdle:
        default:
            return;
    }
    FtpError(code);
}

void TkvInternetFile::FtpSendStep() {
    for (;;) {
        TkvFileInfo& job = *CurrentJob;
        switch (FtpState) {
            case fsGreeting:
            case fsTransfer:
                return;
            case fsUser:
                SetActivity("Logger inn på " + job.ConnectHost);
                FtpCommand = "USER " + FtpUser + "\r\n";
                return;
            case fsPassword:
                FtpCommand = "PASS " + FtpPassword + "\r\n";
                return;
            case fsType:
                if (job.Verb == "DELE") {
                    SetFtpState(fsCommand, 0);
                    continue;
                }
                FtpCommand = IsListing(job.Verb) ? "TYPE A\r\n" : "TYPE I\r\n";
                return;
            case fsPassive:
                SetActivity("Søker etter fil " + job.Target);
                FtpCommand = "PASV\r\n";
                return;
            case fsPort: {
                // Listen on the address the server reaches this client at, never on every
                // interface, and take only the server's own connection.
                PrepareDataSocket(true);
                const std::string local = ControlSocket ? ControlSocket->LocalAddress() : "";
                DataSocket->ExpectedPeer = ControlSocket ? ControlSocket->RemoteAddress() : "";
                const uint16_t port = DataSocket->Listen(local);
                std::string hostText = local;
                for (char& c : hostText)
                    if (c == '.') c = ',';
                FtpCommand = "PORT " + hostText + "," + std::to_string(port / 256) + "," +
                             std::to_string(port % 256) + "\r\n";
                return;
            }
            case fsRest:
                if (job.Offset == 0) {
                    SetFtpState(fsCommand, 0);
                    continue;
                }
                FtpCommand = "REST " + std::to_string(job.Offset) + "\r\n";
                return;
            case fsCommand:
                FtpCommand = job.Verb + " " + job.Target + "\r\n";
                return;
            case fsIdle:
            default:
                if (FtpNextState == 0) return;
                SetFtpState(std::exchange(FtpNextState, uint8_t{0}), 0);
                continue;
        }
    }
}

void TkvInternetFile::SendFtpCommand() {
    if (FtpCommand.empty()) return;
    const std::string command = std::exchange(FtpCommand, std::string());
    if (!SendText(command, 30)) {
        Finish(kTransferFailed, kTextSendFailed);
        FtpNextState = 0;
        SetFtpState(fsIdle, 0);
    }
}

void TkvInternetFile::FtpError(int code) {
    // The connection stays logged in and idle: the next job goes on from "NOOP".
    FtpNextState = 0;
    SetFtpState(fsIdle, code);
    Finish(kTransferFailed, "FTP feil " + std::to_string(code));
}

// ---- the data connection ----

void TkvInternetFile::PrepareDataSocket(bool listen) {
    // Each job gets a fresh data socket: whatever the one of the job before still reports can
    // never be taken for this job's end.
    DropDataSocket();
    DataSocket = std::make_unique<TkvClientWinSocket>(*Loop);
    DataSocket->SetDataHandlers(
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
    DataSocket->SetListenMode(listen);
}

void TkvInternetFile::DropDataSocket() {
    DataSocket.reset();
    DataConnection = nullptr;
    DataHandle = -1;
}

void TkvInternetFile::OnDataEvent(TmyClientWinSocket& socket, TSocketEvent event) {
    const bool inUse = &socket == DataConnection;
    switch (event) {
        case seConnect:
            DataConnection = &socket;
            DataHandle = socket.Handle();
            break;
        case seRead:
            if (inUse && JobActive()) SetTimeout(30);
            // Bytes of a connection not in use, or of an ended job, are taken and dropped, so
            // that the socket does not report them again and again.
            ReadData(socket, inUse && JobActive() && CurrentJob->Verb != "STOR");
            break;
        case seWrite:
            if (inUse && JobActive()) {
                SetTimeout(30);
                if (CurrentJob->Verb == "STOR") StartUpload();
            }
            break;
        case seDisconnect:
            if (!inUse) break;
            DataConnection = nullptr;
            DataHandle = -1;
            if (!JobActive()) break;
            if (CurrentJob->Verb == "STOR") {
                // An upload has succeeded when the whole stream went out (the server's reply
                // then confirms it); the stream goes back into the job for its owner.
                bool whole = false;
                std::unique_ptr<TStream> stream = socket.TakeStream(whole);
                if (stream) {
                    std::lock_guard<std::mutex> guard(Lock);
                    CurrentJob->Stream = std::move(stream);
                }
                if (whole) {
                    Complete(kTransferArrived, std::string(), 1);
                } else {
                    Complete(kTransferFailed, kTextAborted, 1);
                }
                break;
            }
            ReadData(socket, true);
            if (CurrentJob->Length > 0 && CurrentJob->Length != Received) {
                Complete(kTransferFailed, kTextAborted, 1);
            } else {
                Complete(kTransferArrived, std::string(), 1);
            }
            break;
        default:
            break;
    }
}

void TkvInternetFile::OnDataError(TmyClientWinSocket&, TErrorEvent kind, int& code) {
    const int reported = code;
    code = 0;
    if (!JobActive()) return;
    const TkvFileInfo& job = *CurrentJob;
    Finish(kTransferFailed, "Feil under dataoverføring fra " + SchemeHostText(job) + " (" +
                                std::to_string(static_cast<int>(kind)) + ", " +
                                std::to_string(reported) + ")");
}

void TkvInternetFile::ReadData(TmyClientWinSocket& socket, bool store) {
    if (!ReceiveBuffer) ReceiveBuffer = std::make_unique<uint8_t[]>(kReceiveBufferSize);
    int64_t n;
    // A read that fills the whole buffer is followed at once by another.
    do {
        n = socket.ReceiveBuf(ReceiveBuffer.get(), kReceiveBufferSize);
        if (n > 0 && store && JobActive()) {
            CurrentJob->Sink->Write(ReceiveBuffer.get(), static_cast<size_t>(n));
            AddReceived(n);
        }
    } while (n == static_cast<int64_t>(kReceiveBufferSize));
}

void TkvInternetFile::StartUpload() {
    // The upload starts when both the 125 or 150 reply and the writable data connection are
    // there, in either order: the second call starts it.
    if (++UploadStarts != 2 || !JobActive()) return;
    std::unique_ptr<TStream> stream;
    {
        std::lock_guard<std::mutex> guard(Lock);
        stream = std::move(CurrentJob->Stream);
        // The stream is on its way: the job cannot be tried a second time.
        CurrentJob->MayRetry = false;
    }
    if (DataConnection != nullptr && DataConnection->SendStreamThenDrop(stream)) return;
    {
        std::lock_guard<std::mutex> guard(Lock);
        CurrentJob->Stream = std::move(stream);
    }
    Finish(kTransferFailed, kTextUploadFailed);
}

}  // namespace zav
