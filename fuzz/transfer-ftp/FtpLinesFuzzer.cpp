// libFuzzer target: the readers of FTP reply lines. The input is a run of lines (split at LF, a
// CR before it kept); each goes through the multi-line reader, the 227 reader and the byte count.
// The readers must never overrun, and what the 227 reader finds must hold up: six numbers of 0 to
// 255 and a port other than 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/kvIntFileFtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int openCode = 0;
    while (!input.empty()) {
        const size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

        const int before = openCode;
        const bool acts = zav::FtpLineActs(line, openCode);
        // An acting line leaves no reply open; a line inside a reply never opens another.
        if (acts && openCode != 0) std::abort();
        if (before != 0 && !acts && openCode != before) std::abort();
        if (openCode < 0 || openCode > 999) std::abort();

        std::string address;
        uint16_t port = 0;
        if (zav::ParsePasvReply(line, address, port)) {
            if (port == 0) std::abort();
            unsigned parts[4];
            char tail;
            if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2],
                            &parts[3], &tail) != 4)
                std::abort();
            for (unsigned p : parts)
                if (p > 255) std::abort();
        }
        if (zav::FtpByteCount(line) < 0) std::abort();
    }
    return 0;
}
