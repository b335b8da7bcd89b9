// zavfetch: fetches one file over HTTP or FTP with the transfer engine, as the installer does.
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "tools/zavfetch/ProgressPace.h"
#include "packed/Exception.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "transfer/kvIntFile.h"

namespace {

const char kUsage[] =
    "Usage: zavfetch [--size N] [--packed] [--proxy HOST:PORT] [--active] URL [FILE]\n"
    "\n"
    "Fetches URL (http://host[:port]/path or ftp://host[:port]/path) with the installer's\n"
    "transfer engine.\n"
    "\n"
    "  FILE             where the file goes; default: the last part of the URL's path.\n"
    "                   A partial FILE of more than 8192 bytes is resumed when --size is given.\n"
    "                   A file fetched anew is written as FILE.part and renamed to FILE once\n"
    "                   it is whole, so a failed fetch leaves an existing FILE as it was.\n"
    "  --size N         the file's size in bytes (0 = unknown, the default)\n"
    "  --packed         the body is a packed (gzip) stream: it is fetched into memory and\n"
    "                   unpacked; the unpacked bytes go to FILE, or to standard output\n"
    "  --proxy H:P      send the request to the HTTP proxy H on port P\n"
    "  --active         FTP: start with an active data connection (PORT) instead of PASV\n"
    "  --help           show this text\n"
    "\n"
    "FTP logs in as \"ftp\" with the password in the environment variable ZAV_FTP_PASSWORD,\n"
    "or the installer's default one; it is never shown.\n"
    "The engine's activity and progress are shown on standard error: redrawn in place every\n"
    "500 ms on a terminal, otherwise a line per 5 % of the file, per change of activity, or\n"
    "per 10 s.\n"
    "Exit status: 0 the file has arrived, 1 the server has no such file or refuses it,\n"
    "2 the transfer failed (the reason is printed) or the command line is wrong.\n";

// The owner's side of the engine: WM_TRANSFER_DONE lands here.
class Owner : public zav::TTransferOwner {
public:
    void PostTransferDone(std::unique_ptr<zav::TStream> stream, int status) override {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
        stream_ = std::move(stream);
        status_ = status;
        arrived_.notify_all();
    }
    // Waits up to `limit` for the job's end; true when it has ended.
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock_);
        return arrived_.wait_for(guard, limit, [this] { return done_; });
    }
    std::unique_ptr<zav::TStream> TakeStream() { return std::move(stream_); }
    int Status() const { return status_; }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    bool done_ = false;
    std::unique_ptr<zav::TStream> stream_;
    int status_ = zav::kTransferFailed;
};

// A wrong command line: one line that says what is wrong, and where to look.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "zavfetch: %s (try --help)\n", text.c_str());
    return 2;
}

bool ParseCount(const char* text, int64_t& value) {
    if (*text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0) return false;
    value = v;
    return true;
}

// What is wrong with `url` as the engine would take it, or "" when nothing is. The engine refuses
// a control character (it could add request lines) and a scheme other than "http" and "ftp", and
// would take a number after the host's ":" that is no port for part of the host name.
std::string UrlProblem(const std::string& url) {
    for (unsigned char c : url) {
        // The URL itself is not repeated: it could move the cursor or clear the screen.
        if (c < 0x20 || c == 0x7F) return "the URL holds a control character";
    }
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "not a URL: " + url;
    if (url.compare(0, scheme, "http") != 0 && url.compare(0, scheme, "ftp") != 0)
        return "cannot fetch " + url + ": only http:// and ftp:// URLs";
    const size_t hostStart = scheme + 3;
    const std::string host = url.substr(hostStart, url.find('/', hostStart) - hostStart);
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        const std::string port = host.substr(colon + 1);
        if (port.size() > 5 || std::stol(port) < 1 || std::stol(port) > 65535)
            return "bad URL " + url + ": the port " + port + " is not from 1 to 65535";
    }
    return std::string();
}

// The size of `path`, or -1 when it is not an existing file.
int64_t FileSize(const std::string& path) {
    if (!zav::platform::IsExistingFile(path)) return -1;
    auto file = zav::platform::File::OpenRead(path);
    if (!file) return -1;
    auto size = file->Size();
    return size ? static_cast<int64_t>(*size) : -1;
}

// The engine resumes a file of more than 8192 bytes that is shorter than the size given.
bool Resumable(int64_t held, int64_t size) { return size > 8192 && held > 0 && held < size; }

// Puts the whole `part` in place of `file`; false (with the reason printed) when it cannot.
bool MoveIntoPlace(const std::string& part, const std::string& file) {
    if (zav::platform::ReplaceFile(part, file)) return true;
    std::fprintf(stderr, "zavfetch: cannot rename %s to %s: %s\n", part.c_str(), file.c_str(),
                 std::strerror(errno));
    return false;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    int64_t size = 0;
    bool packed = false;
    bool active = false;
    std::optional<zav::TkvProxy> proxy;
    std::string url, file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--size") {
            if (++i >= argc || !ParseCount(argv[i], size)) return UsageError("--size needs a byte count");
        } else if (arg == "--packed") {
            packed = true;
        } else if (arg == "--active") {
            active = true;
        } else if (arg == "--proxy") {
            if (++i >= argc) return UsageError("--proxy needs HOST:PORT");
            std::string value = argv[i];
            size_t colon = value.rfind(':');
            int64_t port = 0;
            if (colon == std::string::npos || colon == 0 ||
                !ParseCount(value.c_str() + colon + 1, port) || port < 1 || port > 65535)
                return UsageError("--proxy needs HOST:PORT");
            proxy = zav::TkvProxy{true, value.substr(0, colon), static_cast<int32_t>(port)};
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else if (url.empty()) {
            url = arg;
        } else if (file.empty()) {
            file = arg;
        } else {
            return UsageError("too many arguments");
        }
    }
    if (url.empty()) return UsageError("no URL given");
    if (std::string problem = UrlProblem(url); !problem.empty()) return UsageError(problem);
    if (file.empty() && !packed) {
        std::string path = url.substr(0, url.find_first_of("?#"));
        file = zav::LastSegment(path);
        if (file.empty() || path.find('/', url.find("://") + 3) == std::string::npos)
            return UsageError("the URL names no file: give FILE");
    }

    // A whole FILE is reported at once and a partial one resumed in place, as the installer
    // does. Anything else is fetched into FILE.part (or a partial FILE.part resumed) and renamed
    // to FILE once whole, so that FILE is never emptied or left half-written by a failed fetch.
    const std::string partName = file + ".part";
    std::string target = file;
    if (!packed) {
        const int64_t held = FileSize(file);
        if (!(size > 0 && held == size) && !Resumable(held, size)) target = partName;
    }

    Owner owner;
    // The password comes from the environment, never from the command line, where every user of
    // the machine could read it.
    const char* password = std::getenv("ZAV_FTP_PASSWORD");
    auto* engine =
        new zav::TkvInternetFile(&owner, password != nullptr ? password : zav::kDefaultFtpPassword);
    engine->Passive = !active;
    zav::InternetFile = engine;
    if (proxy) {
        engine->HttpProxy = *proxy;
        engine->FtpProxy = *proxy;
    }

    bool queued = false;
    try {
        if (packed) {
            std::unique_ptr<zav::TStream> stream = std::make_unique<zav::TMemoryStream>();
            queued = engine->QueueTransfer("", url, std::move(stream), true, size, 0);
        } else {
            queued = engine->QueueFileTransfer("", url, target, size);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zavfetch: %s\n", error.what());
        engine->Shutdown();
        return 2;
    }
    if (!queued) {
        engine->Shutdown();
        std::fprintf(stderr, "zavfetch: cannot fetch %s\n", url.c_str());
        return 2;
    }

    zav::platform::ProgressLine line;
    zavfetch::TProgressPace pace(line.OnTerminal());
    while (!owner.Wait(std::chrono::milliseconds(500))) {
        int32_t percent = 0;
        std::string text;
        engine->GetProgress(percent, text);
        std::string activity = engine->ActivityText();
        if (!pace.Due(NowMs(), text.empty() ? -1 : percent, activity)) continue;
        line.Show(text.empty() ? activity : activity + " - " + std::to_string(percent) + "% " + text);
    }
    line.End();
    const int status = owner.Status();
    const std::string errorText = engine->ErrorText();
    std::unique_ptr<zav::TStream> stream = owner.TakeStream();
    engine->Shutdown();
    zav::InternetFile = nullptr;

    if (status != zav::kTransferArrived) {
        stream.reset();  // closes the file
        if (proxy && errorText.rfind(zav::kTextConnectFailed, 0) == 0) {
            // The engine's text names the server; the connection that failed was the proxy's.
            std::fprintf(stderr, "zavfetch: cannot connect to the proxy %s:%d: %s\n", proxy->Host.c_str(),
                         static_cast<int>(proxy->Port), errorText.c_str());
        } else {
            std::fprintf(stderr, "zavfetch: %s\n", errorText.c_str());
        }
        if (target == partName) {
            // A part that a later run can resume stays; anything else of it is of no use.
            const int64_t held = FileSize(partName);
            if (Resumable(held, size)) {
                std::fprintf(stderr, "zavfetch: the %lld bytes fetched are kept in %s; the same command resumes\n",
                             static_cast<long long>(held), partName.c_str());
            } else if (held >= 0) {
                zav::platform::DeleteFile(partName);
            }
        }
        return status;
    }
    if (packed) {
        const auto& bytes = static_cast<zav::TMemoryStream&>(*stream).Data();
        try {
            if (file.empty()) {
                zav::platform::UseBinaryMode(stdout);
                if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
                    std::fflush(stdout) != 0)
                    throw zav::Exception("cannot write to standard output");
                return 0;
            }
            zav::TFileStream out(partName, zav::TFileStream::Mode::Create);
            out.Write(bytes.data(), bytes.size());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "zavfetch: %s\n", error.what());
            zav::platform::DeleteFile(partName);
            return 2;
        }
        return MoveIntoPlace(partName, file) ? 0 : 2;
    }
    const bool fetched = stream != nullptr;
    stream.reset();  // closes the file
    if (target == partName) return MoveIntoPlace(partName, file) ? 0 : 2;
    if (!fetched) std::fprintf(stderr, "%s is already complete\n", file.c_str());
    return 0;
}
