#pragma once
// A fresh temporary folder for one test, removed with everything in it by the destructor.

#include <string>

namespace zav::test {

class TempDir {
public:
    // Creates <temp>/<prefix>-XXXXXX; throws std::runtime_error when that fails.
    explicit TempDir(const std::string& prefix = "zav-test");
    // Gives every entry back its owner's rights first, so that read-only files and folders that
    // a test made go too.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace zav::test
