// zavfetch: fetches one file over HTTP with the transfer engine, as the installer does.
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "packed/GzUtil.h"
#include "platform/Console.h"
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
    "  --size N         the file's size in bytes (0 = unknown, the default)\n"
    "  --packed         the body is a packed (gzip) stream: it is fetched into memory and\n"
    "                   unpacked; the unpacked bytes go to FILE, or to standard output\n"
    "  --proxy H:P      send the request to the HTTP proxy H on port P\n"
    "  --active         FTP: start with an active data connection (PORT) instead of PASV\n"
    "  --help           show this text\n"
    "\n"
    "FTP logs in as \"ftp\" with the password in the environment variable ZAV_FTP_PASSWORD,\n"
    "or the installer's default one; it is never shown.\n"
    "Every 500 ms the engine's activity and progress are shown on standard error.\n"
    "Exit status: 0 the file has arrived, 1 the server has no such file or refuses it,\n"
    "2 the transfer failed (the reason is printed).\n";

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

int UsageError(const std::string& text) {
    std::fprintf(stderr, "zavfetch: %s\n\n%s", text.c_str(), kUsage);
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
    if (url.find("://") == std::string::npos) return UsageError("not a URL: " + url);
    if (file.empty() && !packed) {
        std::string path = url.substr(0, url.find_first_of("?#"));
        file = zav::LastSegment(path);
        if (file.empty() || path.find('/', url.find("://") + 3) == std::string::npos)
            return UsageError("the URL names no file: give FILE");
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
            queued = engine->QueueFileTransfer("", url, file, size);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zavfetch: %s\n", error.what());
        engine->Shutdown();
        return 2;
    }
    if (!queued) {
        engine->Shutdown();
        std::fprintf(stderr, "zavfetch: cannot fetch %s (only http:// and ftp:// URLs)\n", url.c_str());
        return 2;
    }

    zav::platform::ProgressLine line;
    while (!owner.Wait(std::chrono::milliseconds(500))) {
        int32_t percent = 0;
        std::string text;
        engine->GetProgress(percent, text);
        std::string activity = engine->ActivityText();
        line.Show(text.empty() ? activity : activity + " - " + std::to_string(percent) + "% " + text);
    }
    line.End();
    const int status = owner.Status();
    const std::string errorText = engine->ErrorText();
    std::unique_ptr<zav::TStream> stream = owner.TakeStream();
    engine->Shutdown();
    zav::InternetFile = nullptr;

    if (status != zav::kTransferArrived) {
        std::fprintf(stderr, "zavfetch: %s\n", errorText.c_str());
        return status;
    }
    if (!stream && !packed) {
        std::fprintf(stderr, "%s is already complete\n", file.c_str());
        return 0;
    }
    if (packed) {
        const auto& bytes = static_cast<zav::TMemoryStream&>(*stream).Data();
        try {
            if (file.empty()) {
                if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
                    std::fflush(stdout) != 0)
                    throw zav::Exception("cannot write to standard output");
            } else {
                zav::TFileStream out(file, zav::TFileStream::Mode::Create);
                out.Write(bytes.data(), bytes.size());
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "zavfetch: %s\n", error.what());
            return 2;
        }
    }
    return 0;
}
