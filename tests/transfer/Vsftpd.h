#pragma once
// A real FTP server for the engine's tests: vsftpd in standalone mode on 127.0.0.1, anonymous
// read-only access to one folder, passive and active mode, and a log of every command it got.

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace zav::test {

class Vsftpd {
public:
    // Serves `root` (made readable for the server's anonymous user). Check Started().
    explicit Vsftpd(const std::string& root);
    ~Vsftpd();
    Vsftpd(const Vsftpd&) = delete;
    Vsftpd& operator=(const Vsftpd&) = delete;

    bool Started() const { return pid_ > 0; }
    int Port() const { return port_; }
    const std::string& Error() const { return error_; }
    // The commands the server received, in order, one per entry ("USER ftp", "NOOP", ...).
    std::vector<std::string> Commands() const;

private:
    TempDir tmp_{"zav-vsftpd"};
    const std::string dir_ = tmp_.Path();
    int pid_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace zav::test
