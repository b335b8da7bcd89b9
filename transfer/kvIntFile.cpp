// The engine thread: its messages, the job slot, connections, time-outs and the end of a job.
#include "transfer/kvIntFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "packed/GZip.h"
#include "packed/Exception.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "transfer/kvIntFileNet.h"
#include "transfer/kvIntFileSession.h"
#include "transfer/kvIntFileTexts.h"

namespace zav {

std::atomic<TkvInternetFile*> InternetFile{nullptr};

namespace {

std::atomic<int> gLiveEngines{0};

const char kQ = '"';

}  // namespace

int TkvInternetFile::LiveEngines() { return gLiveEngines.load(); }

TkvInternetFile::TkvInternetFile(TTransferOwner* owner, std::string ftpPassword)
    : Owner(owner),
      Http(std::make_unique<THttpSession>(*this)),
      Ftp(std::make_unique<TFtpSession>(*this, std::move(ftpPassword))),
      Loop(std::make_unique<TEventLoop>()) {
    TickClock = [] { return platform::TickCount(); };
    ++gLiveEngines;
}

TkvInternetFile::~TkvInternetFile() {
    // The sockets and the timer belong to the loop: they go first.
    Loop->StopTimer();
    Ftp.reset();  // its data connection
    ControlSocket.reset();
    Loop.reset();
    --gLiveEngines;
}

// ---- owner's side ----

bool TkvInternetFile::QueueTransfer(const std::string& base, const std::string& name,
                                    std::unique_ptr<TStream>&& stream, bool packed,
                                    int64_t totalSize, int64_t startOffset) {
    if (!stream) return false;
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (PendingJob) return false;
    }
    std::unique_ptr<TkvFileInfo> job = BuildJob(base, name, HttpProxy, FtpProxy);
    if (!job) return false;
    return Enqueue(std::move(job), stream, std::string(), packed, totalSize, startOffset);
}

bool TkvInternetFile::Enqueue(std::unique_ptr<TkvFileInfo> job, std::unique_ptr<TStream>& stream,
                              std::string createFileName, bool packed, int64_t totalSize,
                              int64_t startOffset) {
    job->Length = totalSize - startOffset;
    job->Offset = startOffset;
    job->Packed = packed;
    job->StreamStart = stream ? stream->Position() : 0;
    job->QueuedLength = job->Length;
    job->QueuedOffset = job->Offset;
    job->CreateFileName = std::move(createFileName);
    if (packed) {
        job->OwnSink = std::make_unique<TMemoryStream>();
        job->Sink = job->OwnSink.get();
    } else {
        job->Sink = stream.get();
    }
    job->Stream = std::move(stream);
    bool start;
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (PendingJob) {
            stream = std::move(job->Stream);  // refused: the caller keeps its stream
            return false;
        }
        PendingJob = std::move(job);
        start = !Started;
        Started = true;
    }
    if (start) {
        std::thread([this] { Execute(); }).detach();
    } else {
        PostMessage(WM_START_NEXT, 1);
    }
    return true;
}

bool TkvInternetFile::QueueFileTransfer(const std::string& base, const std::string& name,
                                        const std::string& fileName, int64_t totalSize) {
    // Refusals are known before the file is touched, so that a refused call never empties a
    // partial file.
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (PendingJob) return false;
    }
    std::unique_ptr<TkvFileInfo> job = BuildJob(base, name, HttpProxy, FtpProxy);
    if (!job) return false;

    // Opening an existing file to resume it changes nothing in it.
    int64_t offset = 0;
    std::unique_ptr<TFileStream> file;
    if (totalSize > 0 && platform::IsExistingFile(fileName)) {
        try {
            file = std::make_unique<TFileStream>(fileName, TFileStream::Mode::OpenExisting);
            int64_t end = file->Size();
            file->Seek(end);
            offset = end;
        } catch (const Exception&) {
            file.reset();
            offset = 0;
        }
    }
    if (file && (offset >= totalSize || totalSize <= 8192)) {
        file.reset();
        if (offset == totalSize) {
            std::lock_guard<std::mutex> guard(Lock);
            if (Owner != nullptr) Owner->PostTransferDone(nullptr, static_cast<int>(TTransferStatus::Arrived));
            return true;
        }
        offset = 0;
    }
    // Fetched anew: the file is created (or cut) only once the server answers with the body.
    std::unique_ptr<TStream> stream = std::move(file);
    return Enqueue(std::move(job), stream, stream ? std::string() : fileName, false, totalSize, offset);
}

std::string TkvInternetFile::ActivityText() const {
    std::lock_guard<std::mutex> guard(Lock);
    return ActivityText_;
}

std::string TkvInternetFile::ErrorText() const {
    std::lock_guard<std::mutex> guard(Lock);
    return ErrorText_;
}

void TkvInternetFile::GetProgress(int32_t& percent, std::string& text) {
    int64_t offset, received, length;
    std::string target;
    int32_t speed = -1, secondsLeft = -1;
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (!JobActive()) {
            percent = 0;
            text.clear();
            return;
        }
        offset = CurrentJob->Offset;
        received = Received;
        length = CurrentJob->Length;
        target = CurrentJob->Target;
        if (offset + received > 0) Samples.Sample(TickClock(), received, length, speed, secondsLeft);
    }
    ProgressText(offset, received, length, target, speed, secondsLeft, percent, text);
}

void TkvInternetFile::Shutdown() {
    bool started;
    {
        std::lock_guard<std::mutex> guard(Lock);
        Owner = nullptr;
        started = Started;
    }
    if (started) {
        PostMessage(WM_CLOSE, 0);
    } else {
        // No thread to free the engine: it is freed here.
        TkvInternetFile* self = this;
        InternetFile.compare_exchange_strong(self, nullptr);
        delete this;
    }
}

// ---- thread and messages ----

void TkvInternetFile::Execute() {
    PostMessage(WM_START_NEXT, 0);
    Loop->Run();
    TkvInternetFile* self = this;
    InternetFile.compare_exchange_strong(self, nullptr);
    delete this;
}

void TkvInternetFile::PostMessage(uint32_t message, uintptr_t wParam) {
    Loop->Post([this, message, wParam] { Dispatch(message, wParam); });
}

void TkvInternetFile::Dispatch(uint32_t message, uintptr_t wParam) {
    try {
        switch (message) {
            case WM_START_NEXT: StartNext(); break;
            case WM_CLOSE: OnClose(); break;
            case WM_TIMER: OnTimer(static_cast<uint32_t>(wParam)); break;
            case WM_QUIT:
                Terminated = true;
                Loop->Stop();
                break;
            default: break;
        }
    } catch (const std::exception& error) {
        Finish(TTransferStatus::Failed, error.what());
    }
}

void TkvInternetFile::SetActivity(const std::string& text) {
    std::lock_guard<std::mutex> guard(Lock);
    ActivityText_ = text;
}

void TkvInternetFile::StartNext() {
    TkvFileInfo* job;
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (RunningJob != nullptr || !PendingJob) return;
        RunningJob = PendingJob.get();
        job = RunningJob;
        ActivityText_ = intfile_text::kConnecting;
        Received = 0;
    }
    if (!LineBuffer) LineBuffer = std::make_unique<uint8_t[]>(kLineBufferSize);
    LineFill = 0;
    CompletionCount = 0;
    BodyBegun = false;
    FinalStatus = TTransferStatus::Arrived;
    FinalMessage.clear();
    CloseMessage = 0;
    Http->BeginTry();
    Ftp->BeginTry();

    if (!ControlSocket) {
        ControlSocket = std::make_unique<TmyClientWinSocket>(*Loop);
        ControlSocket->SetHandlers(
            [this](TmyClientWinSocket& socket, TSocketEvent event) {
                // An error raised while an event is handled ends the job with its text.
                try {
                    OnControlEvent(socket, event);
                } catch (const std::exception& error) {
                    Finish(TTransferStatus::Failed, error.what());
                }
            },
            [this](TmyClientWinSocket& socket, TErrorEvent kind, int& code) {
                try {
                    OnControlError(socket, kind, code);
                } catch (const std::exception& error) {
                    Finish(TTransferStatus::Failed, error.what());
                }
                code = 0;
            });
    }

    // Reuse: the connection is up and leads to the same host and port.
    if (ControlSocket->Connected() && CurrentJob && job->ConnectHost == CurrentJob->ConnectHost &&
        job->Port == CurrentJob->Port) {
        ResetSpeed();
        if (SessionOf(*job).ContinueOnConnection(*job)) {
            SetTimeout(10);
            Promote(true);
            return;
        }
    }

    if (CloseConnection(WM_START_NEXT)) {
        std::lock_guard<std::mutex> guard(Lock);
        RunningJob = nullptr;
        return;
    }
    Ftp->BeginConnection();
    Promote(false);

    const TkvProxy& proxy = job->Scheme == TScheme::Http ? HttpProxy : FtpProxy;
    std::string activity = intfile_text::kConnectingTo + std::string(SchemeText(job->Scheme)) + intfile_text::kServer +
                           kQ + job->Host + kQ;
    if (proxy.Active) activity += " (" + job->ConnectHost + ")";
    SetActivity(activity);
    SetTimeout(60);
    ResetSpeed();

    // A host of digits and dots only is a dotted address; anything else is a name to resolve.
    const std::string& host = job->ConnectHost;
    bool dotted = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
    ControlSocket->Open(dotted ? std::string() : host, dotted ? host : std::string(),
                        static_cast<uint16_t>(job->Port & 0xFFFF));
}

void TkvInternetFile::Promote(bool mayRetry) {
    std::unique_ptr<TkvFileInfo> old;
    {
        std::lock_guard<std::mutex> guard(Lock);
        old = std::move(CurrentJob);
        CurrentJob = std::move(PendingJob);
        CurrentJob->MayRetry = mayRetry;
    }
    TkvFileInfo& job = *CurrentJob;
    // The connection now speaks the job's protocol: its events go to that session.
    Session = &SessionOf(job);
    // A second try writes from where the first one began, never behind the bytes it left (and
    // a packed job whose first body was released gets a new memory sink).
    if (job.Packed) {
        if (!job.OwnSink || job.OwnSink->Size() != 0) job.OwnSink = std::make_unique<TMemoryStream>();
        job.Sink = job.OwnSink.get();
    } else if (job.Protocol == TProtocol::Ftp && job.Verb == "STOR") {
        // An upload's stream is its source: it is read from where it stood, never cut.
        job.Sink = job.Stream.get();
        job.Stream->Seek(job.StreamStart);
    } else {
        // A stream that the first try wrote into is put back when this try's body begins.
        job.Sink = job.Stream.get();
    }
}

void TkvInternetFile::BeginBody() {
    if (BodyBegun || !JobActive()) return;
    BodyBegun = true;
    TkvFileInfo& job = *CurrentJob;
    // A packed body goes to memory first; an upload's stream is its source.
    if (job.Packed || (job.Protocol == TProtocol::Ftp && job.Verb == "STOR")) return;
    if (!job.Stream) {
        if (job.CreateFileName.empty()) return;
        auto file = std::make_unique<TFileStream>(job.CreateFileName, TFileStream::Mode::Create);
        std::lock_guard<std::mutex> guard(Lock);
        job.Stream = std::move(file);
        job.Sink = job.Stream.get();
        return;
    }
    RewindSink(job);
}

void TkvInternetFile::RewindSink(TkvFileInfo& job) {
    if (job.Sink == nullptr) return;
    if (job.Sink->Position() != job.StreamStart || job.Sink->Size() > job.StreamStart) {
        job.Sink->Seek(job.StreamStart);
        job.Sink->SetSize(job.StreamStart);
    }
}

void TkvInternetFile::RestartFromFileStart(TkvFileInfo& job) {
    const int64_t fileStart = std::max<int64_t>(0, job.StreamStart - job.Offset);
    {
        std::lock_guard<std::mutex> guard(Lock);
        job.Length += job.Offset;
        job.Offset = 0;
        // A second try of the job starts from the cut file too: it would otherwise pad the file
        // back to the old offset with zeros and resume behind them.
        job.QueuedLength += job.QueuedOffset;
        job.QueuedOffset = 0;
        if (!job.Packed) job.StreamStart = fileStart;
    }
    if (job.Packed) {
        if (job.OwnSink) job.OwnSink->SetSize(0);
    } else if (BodyBegun) {
        RewindSink(job);
    }
    // Otherwise the file is cut when the body begins: a reply that fails before it leaves the
    // part already held as it was.
}

bool TkvInternetFile::Requeue() {
    if (!Started || !JobActive() || !CurrentJob->MayRetry) return false;
    {
        std::lock_guard<std::mutex> guard(Lock);
        // A job queued meanwhile keeps its slot; this one then ends with its failure.
        if (PendingJob) return false;
    }
    SetTimeout(0);
    {
        std::lock_guard<std::mutex> guard(Lock);
        RunningJob = nullptr;
        CurrentJob->MayRetry = false;
        CurrentJob->Length = CurrentJob->QueuedLength;
        CurrentJob->Offset = CurrentJob->QueuedOffset;
        PendingJob = std::move(CurrentJob);
    }
    PostMessage(WM_START_NEXT, 1);
    return true;
}

bool TkvInternetFile::CloseConnection(uint32_t message) {
    if (!ControlSocket || !ControlSocket->Connected()) return false;
    if (CurrentJob) {
        CloseMessage = message;
        if (Session->SayGoodbye()) return true;
        CloseMessage = 0;
    }
    Ftp->CloseData();
    ControlSocket->Close();
    return false;
}

void TkvInternetFile::DropConnections() {
    Ftp->DropData();
    ControlSocket.reset();
}

TProtocolSession& TkvInternetFile::SessionOf(const TkvFileInfo& job) {
    if (job.Protocol == TProtocol::Ftp) return *Ftp;
    return *Http;
}

void TkvInternetFile::OnClose() {
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (CurrentJob) CurrentJob->MayRetry = false;
    }
    if (!CloseConnection(WM_QUIT)) PostMessage(WM_QUIT, 0);
}

// ---- time-outs ----

void TkvInternetFile::SetTimeout(int32_t seconds) {
    if (seconds > 0) {
        if (TimerId == 0) {
            TimerId = ++TimerIdCounter;
            if (TimerId == 0) TimerId = ++TimerIdCounter;  // 0 means "no timer"
        }
        uint32_t id = TimerId;
        Loop->StartTimer(seconds * TimeoutSecond, [this, id] { Dispatch(WM_TIMER, id); });
    } else if (TimerId != 0) {
        Loop->StopTimer();
        TimerId = 0;
    }
}

void TkvInternetFile::OnTimer(uint32_t id) {
    if (id == 0 || id != TimerId) return;
    SetTimeout(0);
    if (Requeue()) return;
    DropConnections();
    // The step that waited for the server to close after "QUIT" still takes place.
    if (CloseMessage != 0) {
        PostMessage(CloseMessage, 0);
        CloseMessage = 0;
    }
    if (!CurrentJob) return;
    const TkvFileInfo& job = *CurrentJob;
    const TkvProxy& proxy = job.Scheme == TScheme::Http ? HttpProxy : FtpProxy;
    std::string where = proxy.Active
                            ? std::string(intfile_text::kProxyServer) + kQ + job.ConnectHost + kQ
                            : std::string(SchemeText(job.Scheme)) + intfile_text::kServer + kQ + job.Host + kQ;
    Finish(TTransferStatus::Failed, intfile_text::kNoAnswerFrom + where + intfile_text::kAreYouConnected);
}

// ---- the end of a job ----

void TkvInternetFile::Finish(TTransferStatus status, const std::string& message) {
    SetTimeout(0);
    if (!JobActive()) return;
    std::string text = message;
    if (status == TTransferStatus::Arrived && !BodyBegun) {
        // Arrived without a body (an FTP "250" to the transfer command): the file is made
        // empty, as the server says it is.
        try {
            BeginBody();
        } catch (const std::exception& error) {
            status = TTransferStatus::Failed;
            text = error.what();
        }
    }
    if (status == TTransferStatus::Failed && Requeue()) return;
    std::unique_ptr<TStream> stream;
    {
        std::lock_guard<std::mutex> guard(Lock);
        RunningJob = nullptr;
        if (!text.empty()) ActivityText_ = text;
        ErrorText_ = text;
        CurrentJob->Sink = nullptr;
        stream = std::move(CurrentJob->Stream);
        // Posted under the lock, so that no message reaches an owner after Shutdown returned.
        if (Owner != nullptr) Owner->PostTransferDone(std::move(stream), static_cast<int>(status));
    }
    CurrentJob->OwnSink.reset();
    // `stream` still set: there is no owner, and the stream is freed here.
    bool pending;
    {
        std::lock_guard<std::mutex> guard(Lock);
        pending = PendingJob != nullptr;
    }
    // A job queued while this one ran has had its start message already: it starts now.
    if (pending) PostMessage(WM_START_NEXT, 1);
}

void TkvInternetFile::Complete(TTransferStatus status, const std::string& message, int expected) {
    if (CompletionCount == 0 || status != TTransferStatus::Arrived) {
        FinalStatus = status;
        FinalMessage = message;
    }
    if (CompletionCount == expected) {
        std::string writeFailure;
        try {
            if (JobActive() && CurrentJob->Packed) {
                if (FinalStatus == TTransferStatus::Arrived) {
                    UnpackBody(writeFailure);
                } else {
                    CurrentJob->OwnSink.reset();
                    CurrentJob->Sink = nullptr;
                }
            }
            Finish(FinalStatus, FinalMessage);
        } catch (const std::exception&) {
            // A destination that cannot take the bytes is told by its own text; anything else
            // the unpacker raises means the packed data is broken.
            if (JobActive())
                Finish(TTransferStatus::Failed, writeFailure.empty() ? intfile_text::kBadFormat : writeFailure);
        }
    }
    ++CompletionCount;
}

void TkvInternetFile::UnpackBody(std::string& writeFailure) {
    TkvFileInfo& job = *CurrentJob;
    struct Release {
        TkvFileInfo& job;
        ~Release() {
            job.OwnSink.reset();
            job.Sink = nullptr;
        }
    } release{job};
    if (Received <= 0) return;
    TStream& sink = *job.Sink;
    TStream& destination = *job.Stream;
    sink.Seek(0);
    UnpackStream(
        [&sink](uint8_t* buffer, int32_t count, int32_t& actual) {
            actual = static_cast<int32_t>(sink.Read(buffer, static_cast<size_t>(count)));
        },
        [&destination, &writeFailure](const uint8_t* buffer, int32_t count, int32_t& actual) {
            try {
                destination.Write(buffer, static_cast<size_t>(count));
            } catch (const std::exception& error) {
                writeFailure = error.what();
                throw;
            }
            actual = count;
        });
}

void TkvInternetFile::ResetSpeed() {
    int32_t speed, secondsLeft;
    std::lock_guard<std::mutex> guard(Lock);
    Samples.Sample(TickClock(), 0, 0, speed, secondsLeft);
}

void TkvInternetFile::AddReceived(int64_t count) {
    std::lock_guard<std::mutex> guard(Lock);
    Received += count;
}

std::string TkvInternetFile::SchemeHostText(const TkvFileInfo& job) const {
    return std::string(1, kQ) + SchemeText(job.Scheme) + "://" + job.Host + kQ;
}

// ---- the control connection ----

bool TkvInternetFile::SendText(const std::string& text, int32_t seconds) {
    SetTimeout(seconds);
    if (!ControlSocket) return false;
    return ControlSocket->SendBuf(text.data(), text.size()) == static_cast<int64_t>(text.size());
}

void TkvInternetFile::OnControlEvent(TmyClientWinSocket&, TSocketEvent event) {
    switch (event) {
        case seWrite:
            SetTimeout(0);
            if (CurrentJob) Session->OnWritable(*CurrentJob);
            break;
        case seRead: OnControlRead(); break;
        case seDisconnect: OnControlDisconnect(); break;
        default: break;
    }
}

void TkvInternetFile::OnControlError(TmyClientWinSocket&, TErrorEvent kind, int& code) {
    const int reported = code;
    code = 0;
    if (!CurrentJob) return;
    const TkvFileInfo& job = *CurrentJob;
    if (kind == eeConnect) {
        Finish(TTransferStatus::Failed, kTextConnectFailed + SchemeHostText(job) + " (" +
                                    std::to_string(reported) + ")" + intfile_text::kAreYouConnected);
    } else if (kind == eeDisconnect && reported == kWsaEConnAborted) {
        Requeue();
    } else if (kind == eeDisconnect) {
        Finish(TTransferStatus::Failed, intfile_text::kConnectionTo + SchemeHostText(job) + intfile_text::kWasBroken +
                                    std::to_string(reported) + ")");
    } else {
        Finish(TTransferStatus::Failed, intfile_text::kErrorDuringTransfer + SchemeHostText(job) + " (" +
                                    std::to_string(static_cast<int>(kind)) + ", " +
                                    std::to_string(reported) + ")");
    }
}

void TkvInternetFile::OnControlRead() {
    SetTimeout(30);
    // A body on the connection is the session's to read.
    if (Session != nullptr && Session->OnReadable()) return;
    int64_t n = ControlSocket->ReceiveBuf(LineBuffer.get() + LineFill, kLineBufferSize - LineFill);
    if (n > 0) LineFill += static_cast<size_t>(n);

    const uint8_t* buffer = LineBuffer.get();
    size_t consumed = 0;
    bool stopped = false;
    for (size_t i = 0; i + 1 < LineFill; ++i) {
        if (buffer[i] != '\r' || buffer[i + 1] != '\n') continue;
        std::string_view line(reinterpret_cast<const char*>(buffer + consumed), i - consumed);
        consumed = i + 2;
        if (CurrentJob && Session->OnLine(line, buffer + consumed, LineFill - consumed)) {
            stopped = true;
            break;
        }
        i = consumed - 1;
    }
    if (stopped) {
        LineFill = 0;  // the rest was taken as body, or the reply was given up
        return;
    }
    if (Session != nullptr) Session->AfterLines();
    if (consumed == 0 && LineFill == kLineBufferSize) {
        // No line of a real reply comes near the buffer's size: the connection is not speaking
        // this protocol, and what follows cannot be read either.
        LineFill = 0;
        if (CurrentJob)
            FailReply(intfile_text::kInvalidReplyFrom + SchemeHostText(*CurrentJob) + intfile_text::kLineTooLong);
        return;
    }
    std::memmove(LineBuffer.get(), buffer + consumed, LineFill - consumed);
    LineFill -= consumed;
}

void TkvInternetFile::WriteBody(const uint8_t* data, size_t count, bool capAtLength) {
    if (!JobActive()) return;  // the job has ended: its remaining bytes are dropped
    BeginBody();  // FTP data may come before the reply that announces it
    TkvFileInfo& job = *CurrentJob;
    if (capAtLength) {
        // Bytes beyond the announced length belong to no file.
        const int64_t missing = std::max<int64_t>(0, job.Length - Received);
        count = static_cast<size_t>(std::min<int64_t>(missing, static_cast<int64_t>(count)));
    }
    if (count == 0 || job.Sink == nullptr) return;
    job.Sink->Write(data, count);
    AddReceived(static_cast<int64_t>(count));
}

uint8_t* TkvInternetFile::ReceiveBufferData() {
    if (!ReceiveBuffer) ReceiveBuffer = std::make_unique<uint8_t[]>(kReceiveBufferSize);
    return ReceiveBuffer.get();
}

void TkvInternetFile::FailReply(const std::string& message) {
    Finish(TTransferStatus::Failed, message);
    if (ControlSocket) ControlSocket->Close();
}

void TkvInternetFile::OnControlDisconnect() {
    if (JobActive()) Session->OnClosing();
    if (CloseMessage == 0) {
        bool pending;
        {
            std::lock_guard<std::mutex> guard(Lock);
            pending = PendingJob != nullptr;
        }
        if (!JobActive() || Requeue() || pending) return;
        // The protocol's own end by a close (an FTP download ends by its data connection; an
        // HTTP body of unknown length by this close).
        if (Session->EndsByClose()) return;
    }
    if (JobActive()) Finish(TTransferStatus::Failed, intfile_text::kAborted);
    if (CloseMessage != 0) {
        PostMessage(CloseMessage, 0);
        CloseMessage = 0;
    }
}

}  // namespace zav
