// Jobs and URLs, the small text functions, and the progress texts of the engine.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "packed/Exception.h"
#include "platform/Locale.h"
#include "transfer/kvIntFile.h"
#include "transfer/kvIntFileTexts.h"

namespace zav {

const char* const kSchemeText[2] = {"http", "ftp"};
const int32_t kDefaultPort[2] = {80, 21};

namespace {

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits "host:port" into the host to connect to and the port. Leaves `connectHost` and `port`
// untouched when the text after the last ":" is not a port number (1 to 65535); an empty port
// after the ":" is the default port.
void SplitHostPort(const std::string& host, std::string& connectHost, int32_t& port) {
    size_t colon = host.rfind(':');
    if (colon == std::string::npos) return;
    std::string_view digits(host.data() + colon + 1, host.size() - colon - 1);
    if (digits.empty()) {
        connectHost = host.substr(0, colon);
        return;
    }
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), IsDigit)) return;
    int32_t value = FirstNumber(digits);
    if (value < 1 || value > 65535) return;
    connectHost = host.substr(0, colon);
    port = value;
}

}  // namespace

std::unique_ptr<TkvFileInfo> BuildJob(const std::string& base, const std::string& name,
                                      const TkvProxy& httpProxy, const TkvProxy& ftpProxy) {
    std::string url = name;
    if (url.find(':') == std::string::npos)
        url = (!base.empty() && base.back() == '/') ? base + name : base + "/" + name;
    // A CR or LF would end the request line early and let the name add headers of its own.
    if (HasControlCharacter(url)) return nullptr;

    size_t colon = url.find(':');
    if (colon == std::string::npos) return nullptr;
    std::string scheme = url.substr(0, colon);
    TScheme kind;
    if (scheme == "http") kind = TScheme::Http;
    else if (scheme == "ftp") kind = TScheme::Ftp;
    else return nullptr;

    auto job = std::make_unique<TkvFileInfo>();
    job->Scheme = kind;
    const TkvProxy& proxy = kind == TScheme::Http ? httpProxy : ftpProxy;
    if (proxy.Active) {
        // A proxy is spoken to in HTTP, whatever the URL's scheme.
        job->ConnectHost = proxy.Host;
        job->Port = proxy.Port;
        job->Protocol = TProtocol::Http;
        job->Target = url;
    }

    url.erase(0, std::min(url.size(), colon + 3));  // the scheme, ":" and "//"
    size_t slash = url.find('/');
    if (slash != std::string::npos) {
        job->Host = url.substr(0, slash);
        url.erase(0, slash);
    }

    job->Verb = "RETR";
    size_t semicolon = url.find(';');
    if (semicolon != std::string::npos && url.size() - semicolon - 1 == 4) {
        std::string verb = url.substr(semicolon + 1);
        std::transform(verb.begin(), verb.end(), verb.begin(),
                       [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
        job->Verb = verb;
        url.erase(semicolon);
        if (!url.empty() && url.back() == '/') url.pop_back();
    }
    job->Path = url;

    if (!proxy.Active) {
        job->ConnectHost = job->Host;
        job->Port = kDefaultPort[static_cast<uint8_t>(kind)];
        job->Protocol = kind == TScheme::Ftp ? TProtocol::Ftp : TProtocol::Http;
        job->Target = job->Path;
        SplitHostPort(job->Host, job->ConnectHost, job->Port);
    }
    return job;
}

std::string LastSegment(std::string_view text) {
    size_t slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

int32_t FirstNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] != '\r' && !IsDigit(text[i])) ++i;
    int64_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) return INT32_MAX;
        ++i;
    }
    return static_cast<int32_t>(value);
}

namespace {

// FirstNumber of the text from the 1-based `position` on; 0 beyond the end.
int32_t NumberAt(std::string_view text, size_t position) {
    return position <= text.size() ? FirstNumber(text.substr(position - 1)) : 0;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

double ParseDateText(std::string_view text) {
    if (text.empty()) return 0;
    int32_t year, month, day;
    if (text.size() >= 3 && IsDigit(text[2])) {
        year = NumberAt(text, 1);
        month = NumberAt(text, 6);
        day = NumberAt(text, 9);
    } else {
        day = NumberAt(text, 1);
        month = NumberAt(text, 4);
        year = NumberAt(text, 7);
    }
    int32_t hour = 0, minute = 0, second = 0;
    if (text.size() > 10) {
        hour = NumberAt(text, 12);
        minute = NumberAt(text, 15);
        second = NumberAt(text, 18);
    }
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool dateOk = year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
                  day <= kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    bool timeOk = hour < 24 && minute < 60 && second < 60;
    if (!dateOk || !timeOk)
        throw Exception(intfile_text::kInvalidDate + std::string(1, '"') + std::string(text) + "\"");
    // Day 0 of the platform's date-time value is 1899-12-30.
    double days = static_cast<double>(DaysFromCivil(year, month, day) - DaysFromCivil(1899, 12, 30));
    double fraction = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
    // Before day 0 the value is negative and its time of day still counts forward, so the
    // fraction is taken away from the negative day number.
    return days < 0 ? days - fraction : days + fraction;
}

std::string FormatSize(int64_t count) {
    const char* unit = "";
    int64_t divisor = 1;
    if (count > 1048576) {
        unit = "M";
        divisor = 1048576;
    } else if (count > 1024) {
        unit = "K";
        divisor = 1024;
    }
    const bool whole = divisor == 1 || count > 10 * divisor;
    const platform::NumberSeparators sep = platform::UserNumberSeparators();
    const double value = static_cast<double>(count) / static_cast<double>(divisor);
    // Rounded half away from zero, in tenths when one decimal is shown.
    int64_t scaled = std::llround(std::fabs(value) * (whole ? 1 : 10));
    int64_t integer = whole ? scaled : scaled / 10;
    std::string digits = std::to_string(integer);
    std::string result;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) result += sep.thousands;
        result += digits[i];
    }
    if (!whole) result += sep.decimal + std::to_string(scaled % 10);
    if (value < 0 && scaled != 0) result.insert(0, "-");
    return result + " " + unit;
}

std::string FormatTime(int32_t seconds) {
    char text[32];
    if (seconds < 3600)
        std::snprintf(text, sizeof text, "%.2d:%.2d", seconds / 60, seconds % 60);
    else
        std::snprintf(text, sizeof text, "%d:%.2d:%.2d", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    return text;
}

void TSpeedSamples::Sample(uint32_t tick, int64_t done, int64_t total, int32_t& speed,
                           int32_t& secondsLeft) {
    speed = -1;
    secondsLeft = -1;
    if (total == 0) {
        count_ = 0;
    } else if (count_ == kWindow) {
        std::move(ticks_ + 1, ticks_ + kWindow, ticks_);
        std::move(bytes_ + 1, bytes_ + kWindow, bytes_);
        --count_;
    }
    ticks_[count_] = tick;
    bytes_[count_] = done;
    ++count_;
    if (total == 0) return;

    double sum = 0;
    int intervals = 0;
    for (int i = 1; i < count_; ++i) {
        // Unsigned subtraction: the tick count wraps after about 49.7 days.
        uint32_t interval = ticks_[i] - ticks_[i - 1];
        if (interval == 0) continue;
        sum += static_cast<double>(bytes_[i] - bytes_[i - 1]) / (interval / 1000.0);
        ++intervals;
    }
    double mean = intervals > 0 ? sum / intervals : 0;
    if (mean <= 0.1) {
        speed = 0;
        return;
    }
    speed = static_cast<int32_t>(std::min(std::nearbyint(mean), double(INT32_MAX)));
    if (done > total) return;
    double t = static_cast<double>(total - done) / mean;
    if (t < 43200) secondsLeft = static_cast<int32_t>(std::nearbyint(t));
}

namespace {

// `name` cut to its first 12 characters and "..." when it is longer than 15 characters
// (characters, not bytes: a UTF-8 name is never cut inside a character).
std::string ShortName(const std::string& name) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < name.size(); ++i)
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= 15) return name;
    return name.substr(0, starts[12]) + "...";
}

}  // namespace

void ProgressText(int64_t offset, int64_t received, int64_t length, std::string_view target,
                  int32_t speed, int32_t secondsLeft, int32_t& percent, std::string& text) {
    percent = 0;
    text.clear();
    const int64_t done = offset + received;
    const int64_t whole = offset + length;
    if (whole > 0) {
        // Rounded to the nearest integer, a half to the even neighbour.
        percent = static_cast<int32_t>(std::nearbyint(static_cast<double>(done) / whole * 100));
    }
    if (done <= 0) return;
    std::string speedText = speed >= 0 ? " (" + FormatSize(speed) + "B/s)" : "";
    std::string timeText = secondsLeft >= 0 ? " (" + FormatTime(secondsLeft) + ")" : "";
    text = ShortName(LastSegment(target)) + " " + FormatSize(done) + "B / " + FormatSize(whole) +
           "B " + speedText + timeText;
}

}  // namespace zav
