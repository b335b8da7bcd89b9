#pragma once
// The transfer engine: one HTTP (or FTP) transfer at a time on a worker thread with its own
// message loop, resumption of partial files, connection reuse, progress, speed and time texts.
//
// The owner talks to the engine through QueueTransfer, QueueFileTransfer, GetProgress,
// ActivityText, ErrorText and Shutdown, and receives one WM_TRANSFER_DONE per job through its
// TTransferOwner. The engine never raises to its owner: every failure ends the job with a status
// and a text in ErrorText.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "transfer/Streams.h"
#include "transfer/kvIntFileTexts.h"

namespace zav {

class TEventLoop;
class TmyClientWinSocket;
class TProtocolSession;
class THttpSession;
class TFtpSession;
enum TSocketEvent : int;
enum TErrorEvent : int;

// Window messages of the engine, numbered as the owner knows them.
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_TRANSFER_DONE = WM_USER + 1;  // to the owner: stream, status
constexpr uint32_t WM_START_NEXT = WM_USER + 2;     // to the engine: start the queued job

// How a job ended: the status of its WM_TRANSFER_DONE.
enum class TTransferStatus : int {
    Arrived = 0,  // the file has arrived (and was unpacked if packed)
    Missing = 1,  // the server has no such file or refuses it
    Failed = 2,   // the transfer failed; the text is in ErrorText
};

// The statuses as the owner receives them: WM_TRANSFER_DONE carries the number, as a message
// parameter does.
constexpr int kTransferArrived = static_cast<int>(TTransferStatus::Arrived);
constexpr int kTransferMissing = static_cast<int>(TTransferStatus::Missing);
constexpr int kTransferFailed = static_cast<int>(TTransferStatus::Failed);

// What the owner provides to receive WM_TRANSFER_DONE. PostTransferDone is called on the engine's
// thread (and on the owner's own thread by QueueFileTransfer for a file that is already complete);
// it must only queue the message for the owner's thread and return at once, without calling into
// the engine. `stream` is the job's destination stream, now the owner's; it is null for a file that
// was already complete at queueing (status 0), and for a download into a file that ended before the
// server answered with the body (status 1 or 2: the file was never created or cut). `status` is
// one of the statuses above.
class TTransferOwner {
public:
    virtual ~TTransferOwner() = default;
    virtual void PostTransferDone(std::unique_ptr<TStream> stream, int status) = 0;
};

// A proxy for one scheme. Inactive unless set.
struct TkvProxy {
    bool Active = false;
    std::string Host;
    int32_t Port = 0;
};

// The FTP log-in password used when the owner gives none of its own; it is sent to the server
// only, never shown or written anywhere.
constexpr const char* kDefaultFtpPassword = "qorlimex@";

// What is spoken on a job's connection: HTTP also for an ftp URL through a proxy.
enum class TProtocol : uint8_t {
    Http = 0,
    Ftp = 1,
};

// The scheme of a job's URL.
enum class TScheme : uint8_t {
    Http = 0,  // "http"
    Ftp = 1,   // "ftp"
};

// One transfer job.
struct TkvFileInfo {
    std::string ConnectHost;  // host the connection is opened to: the proxy's, or the server's
    std::string Target;       // request target: the whole URL through a proxy, else Path
    std::string Verb;         // FTP command of the job: "RETR" unless the URL names another
    std::string Host;         // the server's host as the URL writes it, with ":port" if any
    std::string Path;         // the rest of the URL after the host, with its leading "/"
    TProtocol Protocol = TProtocol::Http;  // spoken on the connection
    TScheme Scheme = TScheme::Http;        // of the URL
    int32_t Port = 0;         // port the connection is opened to
    int64_t Length = 0;       // bytes expected for this transfer; 0 or less = not known
    int64_t Offset = 0;       // byte position of the file that the transfer starts at
    std::unique_ptr<TStream> Stream;  // the owner's destination stream (handed back at the end)
    bool Packed = false;      // the body is a packed stream, unpacked into Stream at the end
    bool MayRetry = false;    // started on a reused connection: may be run once more on a new one
    TStream* Sink = nullptr;  // where received bytes go: OwnSink when Packed, else Stream
    std::unique_ptr<TMemoryStream> OwnSink;  // the packed body, owned by the job
    // Position of Stream when the job was queued and the length and offset queued: a second try
    // of the job writes from there again instead of behind the bytes of the failed try.
    int64_t StreamStart = 0;
    int64_t QueuedLength = 0;
    int64_t QueuedOffset = 0;
    // A download fetched anew into this file: Stream stays null until the server answers with
    // the body, and only then is the file created (or an existing one cut). Empty for other jobs.
    std::string CreateFileName;
};

// The start of ErrorText when the connection (to the server, or to the proxy when one is set)
// could not be made; the text goes on with the URL's scheme and host, the error number and a hint.
constexpr const char* kTextConnectFailed = intfile_text::kConnectFailed;

// The scheme texts and default ports, by Scheme.
extern const char* const kSchemeText[2];
extern const int32_t kDefaultPort[2];

// The text of `scheme` ("http" or "ftp").
inline const char* SchemeText(TScheme scheme) { return kSchemeText[static_cast<uint8_t>(scheme)]; }

// Makes the job for `name` relative to the base URL `base` (a name holding ":" is a whole URL).
// Null when the scheme is neither "http" nor "ftp" (case matters), or when the URL holds a
// control character (which could change the request). A port written after the host
// ("host:8080") is the port to connect to; Host keeps it for the Host header and the texts.
std::unique_ptr<TkvFileInfo> BuildJob(const std::string& base, const std::string& name,
                                      const TkvProxy& httpProxy, const TkvProxy& ftpProxy);

// What follows the last "/" in `text`, or the whole text when it holds none.
std::string LastSegment(std::string_view text);

// The first run of decimal digits in `text`, stopping at a CR or the end; 0 when there is none.
// A run too long for 32 bits gives INT32_MAX.
int32_t FirstNumber(std::string_view text);

// Reads "yyyy-mm-dd" or "dd.mm.yyyy", optionally followed by " hh:mm:ss", into the platform's
// date-time value: days since 1899-12-30, the time of day as the fraction. An empty text gives 0.
// Raises zav::Exception for an impossible date or time.
double ParseDateText(std::string_view text);

// A byte count for the user: the number with the user's separators, then a space and the unit
// ("", "K" or "M"); for instance "500 ", "10,0 K", "1 024 K" with a decimal comma.
std::string FormatSize(int64_t count);

// "mm:ss" below an hour, else "h:mm:ss".
std::string FormatTime(int32_t seconds);

// The speed window: up to 10 samples of (tick, bytes done).
class TSpeedSamples {
public:
    static constexpr int kWindow = 10;
    // Adds a sample taken at `tick` with `done` bytes of `total`; total 0 first empties the window.
    // speed: the mean rate of the intervals in the window, rounded, or -1 when total is 0, and 0
    // when it is 0.1 byte/s or less. secondsLeft: the time left at that speed, or -1 when there is
    // no speed, no total, or it comes to 12 hours or more.
    void Sample(uint32_t tick, int64_t done, int64_t total, int32_t& speed, int32_t& secondsLeft);
    int Count() const { return count_; }

private:
    uint32_t ticks_[kWindow] = {};
    int64_t bytes_[kWindow] = {};
    int count_ = 0;
};

// The progress of a job from its figures: the percent of the whole file and the line
// "name done / whole (speed) (time left)". `speed` and `secondsLeft` come from
// TSpeedSamples::Sample (-1 leaves the piece out). Text empty when nothing has been done yet.
void ProgressText(int64_t offset, int64_t received, int64_t length, std::string_view target,
                  int32_t speed, int32_t secondsLeft, int32_t& percent, std::string& text);

// The transfer engine. Create it with new; it frees itself after Shutdown().
class TkvInternetFile {
public:
    // The engine of `owner` (which may be null: the streams of ended jobs are then freed). The
    // thread starts with the first job. `ftpPassword` is the FTP log-in password.
    TkvInternetFile(TTransferOwner* owner, std::string ftpPassword = kDefaultFtpPassword);
    TkvInternetFile(const TkvInternetFile&) = delete;
    TkvInternetFile& operator=(const TkvInternetFile&) = delete;

    // Queues a transfer of `name` relative to `base` into `stream` (moved from only when true is
    // returned). `packed`: the body is unpacked into the stream when it has arrived. `totalSize`:
    // the file's size, 0 = unknown. `startOffset`: the byte of the file to start at (the stream
    // stands where that byte goes). False when a job is already queued or the URL is not usable.
    bool QueueTransfer(const std::string& base, const std::string& name,
                       std::unique_ptr<TStream>&& stream, bool packed, int64_t totalSize,
                       int64_t startOffset);

    // Queues a download into the file `fileName`. A file already of `totalSize` bytes is not
    // fetched: WM_TRANSFER_DONE (no stream, status 0) is posted at once and true returned. A
    // shorter file is resumed at its end when `totalSize` is more than 8192 bytes; otherwise the
    // file is fetched anew. Nothing is written to the file until the server answers with the
    // body: only then is it created, or cut (a resumed file when the server sends the whole file
    // again), so a transfer that fails before that leaves the file as it was, or absent. A file
    // that cannot be created then ends the job with status 2 and the reason in ErrorText. False
    // when a job is already queued or the URL is not usable; the file is not touched then.
    bool QueueFileTransfer(const std::string& base, const std::string& name,
                           const std::string& fileName, int64_t totalSize);

    // The running job's percent and progress line (the owner asks every 500 ms); 0 and an
    // empty text when no job runs. Each call adds a speed sample.
    void GetProgress(int32_t& percent, std::string& text);

    // What the engine does now, or the last non-empty end message.
    std::string ActivityText() const;
    // The message of the last finished job; empty after a success.
    std::string ErrorText() const;

    // Ends the engine: no WM_TRANSFER_DONE is posted after this returns, the connection is closed
    // and the engine frees itself on its thread. The caller must not touch it afterwards.
    void Shutdown();

    // ---- settings: set before the first job ----

    // Proxies by scheme; inactive unless set.
    TkvProxy HttpProxy;
    TkvProxy FtpProxy;
    // Seconds allowed for the answer to an HTTP request.
    int32_t RequestTimeout = 30;
    // FTP asks for a passive data connection first (PASV); false starts with PORT.
    bool Passive = true;
    // Length of one second of the engine's time-outs; tests shorten it.
    std::chrono::milliseconds TimeoutSecond{1000};
    // The tick clock of the speed samples (milliseconds, 32-bit wrapping).
    std::function<uint32_t()> TickClock;
    // Largest packed body held in memory; a longer announced length fails the job.
    int64_t MaxPackedLength = int64_t{1} << 30;

    // Engines created and not yet freed (tests wait for their engines to end).
    static int LiveEngines();

private:
    ~TkvInternetFile();

    // thread and messages
    void Execute();
    void PostMessage(uint32_t message, uintptr_t wParam);
    void Dispatch(uint32_t message, uintptr_t wParam);
    void StartNext();
    void OnClose();
    void OnTimer(uint32_t id);
    bool CloseConnection(uint32_t message);
    void DropConnections();
    // Fills the job's queued fields and puts it in the slot; `stream` is moved from only when
    // true is returned (null with `createFileName` for a file made when the body begins).
    bool Enqueue(std::unique_ptr<TkvFileInfo> job, std::unique_ptr<TStream>& stream,
                 std::string createFileName, bool packed, int64_t totalSize, int64_t startOffset);
    void Promote(bool mayRetry);
    bool Requeue();
    // The session of `job`'s protocol.
    TProtocolSession& SessionOf(const TkvFileInfo& job);

    // time-outs
    void SetTimeout(int32_t seconds);

    // job end
    bool JobActive() const { return RunningJob != nullptr && RunningJob == CurrentJob.get(); }
    void Finish(TTransferStatus status, const std::string& message);
    void Complete(TTransferStatus status, const std::string& message, int expected);
    void UnpackBody(std::string& writeFailure);
    void SampleSpeed(int64_t done, int64_t total, int32_t& speed, int32_t& secondsLeft);
    void ResetSpeed();
    void SetActivity(const std::string& text);
    void AddReceived(int64_t count);
    std::string SchemeHostText(const TkvFileInfo& job) const;

    // control connection
    bool SendText(const std::string& text, int32_t seconds);
    void OnControlEvent(TmyClientWinSocket& socket, TSocketEvent event);
    void OnControlError(TmyClientWinSocket& socket, TErrorEvent kind, int& code);
    void OnControlRead();
    void OnControlDisconnect();
    void FailReply(const std::string& message);

    // the body, from the control connection (HTTP) or the data connection (FTP)
    // Writes received bytes to the job's destination; with `capAtLength`, bytes beyond the
    // announced length are dropped.
    void WriteBody(const uint8_t* data, size_t count, bool capAtLength);
    // The receive buffer, made on first use.
    uint8_t* ReceiveBufferData();
    // Writes the file anew from its first byte: the server sends the whole file although the
    // transfer was to start at Offset. The file itself is cut when the body begins.
    void RestartFromFileStart(TkvFileInfo& job);
    // The server has answered with the body (or the job ends with status 0 without one): the
    // destination file is created now, or the destination put back to where this try writes
    // from. Runs once per try; raises zav::Exception when the file cannot be created.
    void BeginBody();
    // Cuts the destination back to StreamStart when it holds bytes beyond it.
    void RewindSink(TkvFileInfo& job);

    mutable std::mutex Lock;  // guards the fields marked (L), held only while values are copied

    TTransferOwner* Owner;                    // (L)
    std::unique_ptr<TkvFileInfo> PendingJob;  // (L)
    std::unique_ptr<TkvFileInfo> CurrentJob;  // (L)
    TkvFileInfo* RunningJob = nullptr;        // (L)
    std::unique_ptr<TmyClientWinSocket> ControlSocket;
    // The protocol sessions, and the one of the connection's last job (null before the first).
    std::unique_ptr<THttpSession> Http;
    std::unique_ptr<TFtpSession> Ftp;
    TProtocolSession* Session = nullptr;
    TSpeedSamples Samples;                    // (L)
    std::string ErrorText_;                   // (L)
    std::string ActivityText_;                // (L)
    uint32_t CloseMessage = 0;  // 0, WM_START_NEXT or WM_QUIT: posted once the connection closed
    uint32_t TimerId = 0;       // the running time-out's id; 0 when none
    uint32_t TimerIdCounter = 0;
    bool BodyBegun = false;  // BeginBody has run for this try of the job
    TTransferStatus FinalStatus = TTransferStatus::Arrived;
    std::string FinalMessage;
    int32_t CompletionCount = 0;
    std::unique_ptr<uint8_t[]> LineBuffer;
    size_t LineFill = 0;
    std::unique_ptr<uint8_t[]> ReceiveBuffer;
    int64_t Received = 0;                     // (L)

    std::unique_ptr<TEventLoop> Loop;  // the hidden window and its message loop
    bool Started = false;              // (L) the thread runs: the window exists
    bool Terminated = false;

    friend class THttpSession;
    friend class TFtpSession;
    friend struct TkvInternetFileTestAccess;
};

// The one engine of the program, or null. The owner stores it; the engine's thread clears it
// with a compare-and-clear when it ends, leaving a newer engine in place.
extern std::atomic<TkvInternetFile*> InternetFile;

// Size of the line buffer and of the receive buffer.
constexpr size_t kLineBufferSize = 8192;
constexpr size_t kReceiveBufferSize = 131072;

}  // namespace zav
