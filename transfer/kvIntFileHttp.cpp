// The HTTP session: the request, the reply header and the body on the same connection.
#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

#include "transfer/kvIntFile.h"
#include "transfer/kvIntFileNet.h"
#include "transfer/kvIntFileSession.h"
#include "transfer/kvIntFileTexts.h"

namespace zav {

namespace {

const char kQ = '"';

bool StartsWith(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

bool StartsWithNoCase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = line[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of a Content-Length field: decimal digits only, below 2^62. -1 for anything else
// (a sign, letters, a number too large to be a real length).
int64_t ParseLength(std::string_view text) {
    text = Trim(text);
    if (text.empty() || text.size() > 18) return -1;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

void THttpSession::BeginTry() {
    InBody = false;
    ReplyLines = 0;
    LengthAnnounced = false;
}

bool THttpSession::ContinueOnConnection(TkvFileInfo& job) { return SendRequest(job); }

void THttpSession::OnWritable(TkvFileInfo& job) { SendRequest(job); }

bool THttpSession::OnReadable() {
    if (!InBody) return false;
    ReadBody();
    return true;
}

void THttpSession::OnClosing() {
    if (InBody) ReadBody();
}

bool THttpSession::EndsByClose() {
    // A body of unknown length ends when the server closes the connection.
    if (!InBody || Engine.CurrentJob->Length > 0) return false;
    Engine.Complete(TTransferStatus::Arrived, std::string(), 0);
    return true;
}

bool THttpSession::SendRequest(TkvFileInfo& job) {
    Engine.SetActivity(intfile_text::kFetching + LastSegment(job.Target));
    const TkvProxy& proxy = job.Scheme == TScheme::Http ? Engine.HttpProxy : Engine.FtpProxy;
    const std::string range =
        job.Offset > 0 ? "Range: bytes=" + std::to_string(job.Offset) + "-\r\n" : std::string();
    std::string request;
    if (!proxy.Active) {
        request = "GET " + job.Target + " HTTP/1.1\r\n"
                  "User-Agent: Tornivo/1.0 (Windows)\r\n"
                  "Host: " + job.Host + "\r\n"
                  "Accept-Encoding: identity, *;q=0\r\n"
                  "Connection: Keep-Alive\r\n" +
                  range + "\r\n";
    } else {
        request = "GET " + job.Target + " HTTP/1.0\r\n"
                  "Accept: */*\r\n"
                  "Proxy-Connection: Keep-Alive\r\n" +
                  std::string(job.Length == 0 ? "Pragma: No-Cache\r\n" : "") + range +
                  "User-Agent: Mozilla/4.0 (Windows)\r\n"
                  "Host: " + job.Host + "\r\n"
                  "\r\n";
    }
    return Engine.SendText(request, Engine.RequestTimeout);
}

bool THttpSession::OnLine(std::string_view line, const uint8_t* rest, size_t restCount) {
    TkvFileInfo& job = *Engine.CurrentJob;
    const bool active = Engine.JobActive();
    ++ReplyLines;

    if (StartsWith(line, "HTTP/1.")) {
        int32_t code = FirstNumber(line.substr(std::min<size_t>(8, line.size())));
        if (code == 200 || code == 206) {
            // The whole file although a range was asked for: it is written anew from its first
            // byte, never appended behind the bytes already held.
            if (code == 200 && job.Offset > 0 && active) Engine.RestartFromFileStart(job);
        } else if (code == 403) {
            Engine.Finish(TTransferStatus::Missing, intfile_text::kHttp403);
        } else if (code == 404) {
            Engine.Finish(TTransferStatus::Missing, intfile_text::kFileNotFound + std::string(1, kQ) + job.Path + kQ);
        } else {
            Engine.Finish(TTransferStatus::Failed, intfile_text::kHttpError + std::to_string(code) +
                                                       intfile_text::kDuringTransferFrom + kQ + job.Host + kQ);
        }
        return false;
    }
    if (ReplyLines == 1) {
        // The first line of every HTTP reply is its status line.
        if (!active) return false;
        Engine.FailReply(intfile_text::kInvalidReplyFrom + Engine.SchemeHostText(job) + intfile_text::kNotHttp);
        return true;
    }

    // Header field names have no case (RFC 9110, 5.1): "content-length:" is the same field.
    if (StartsWithNoCase(line, "Content-Length:")) {
        const int64_t length = ParseLength(line.substr(15));
        if (!active) return false;
        if (length < 0) {
            Engine.FailReply(intfile_text::kInvalidLengthFrom + Engine.SchemeHostText(job));
            return true;
        }
        {
            std::lock_guard<std::mutex> guard(Engine.Lock);
            job.Length = length;
        }
        LengthAnnounced = true;
        if (job.Packed && length > 0) {
            // The packed body is held in memory: its buffer is sized once, or the job fails
            // here rather than when the memory runs out halfway.
            bool fits = length <= Engine.MaxPackedLength;
            if (fits) {
                try {
                    job.OwnSink->Reserve(static_cast<size_t>(length));
                } catch (const std::bad_alloc&) {
                    fits = false;
                } catch (const std::length_error&) {
                    fits = false;
                }
            }
            if (!fits) {
                Engine.FailReply(intfile_text::kNoMemoryForFile + std::string(1, kQ) + job.Path + kQ + " (" +
                                 std::to_string(length) + intfile_text::kByteEnd);
                return true;
            }
        }
        return false;
    }

    if (StartsWithNoCase(line, "Transfer-Encoding:")) {
        // Only identity is asked for; chunk framing stored as file bytes would corrupt the file.
        std::string_view coding = Trim(line.substr(18));
        if (active && !StartsWithNoCase(coding, "identity")) {
            Engine.FailReply(intfile_text::kUnknownCodingFrom + Engine.SchemeHostText(job));
            return true;
        }
        return false;
    }

    if (line.empty()) {
        Engine.ResetSpeed();
        InBody = true;
        if (active) {
            // The body begins: only now is the destination file created or cut. When that
            // fails, the body that follows belongs to no file and the connection is given up.
            try {
                Engine.BeginBody();
            } catch (const std::exception& error) {
                Engine.FailReply(error.what());
                return true;
            }
        }
        if (restCount > 0) Engine.WriteBody(rest, restCount, LengthAnnounced);
        if (Engine.JobActive() && Engine.Received == job.Length && (job.Length > 0 || LengthAnnounced))
            Engine.Complete(TTransferStatus::Arrived, std::string(), 0);
        return true;
    }
    return false;
}

void THttpSession::ReadBody() {
    TmyClientWinSocket* socket = Engine.ControlSocket.get();
    if (socket == nullptr) return;
    uint8_t* buffer = Engine.ReceiveBufferData();
    int64_t n;
    // A read that fills the whole buffer is followed at once by another.
    do {
        n = socket->ReceiveBuf(buffer, kReceiveBufferSize);
        if (n > 0) Engine.WriteBody(buffer, static_cast<size_t>(n), LengthAnnounced);
    } while (n == static_cast<int64_t>(kReceiveBufferSize));
    const TkvFileInfo* job = Engine.CurrentJob.get();
    if (Engine.JobActive() && Engine.Received == job->Length && (job->Length > 0 || LengthAnnounced))
        Engine.Complete(TTransferStatus::Arrived, std::string(), 0);
}

}  // namespace zav
