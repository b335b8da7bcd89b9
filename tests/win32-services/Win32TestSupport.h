#pragma once
// Helpers for the Win32 backend's tests: a temporary folder and a scoped environment variable,
// both through the C runtime that the code under test reads.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zav::test {

// Whether the tests run under Wine (its ntdll exports wine_get_version).
bool UnderWine();

// The path of this test program.
std::string ThisProgram();

// A fresh folder below the system's temporary folder, removed with its contents at the end.
class Win32TempDir {
public:
    Win32TempDir() {
        static std::atomic<unsigned> counter{0};
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("zav-w32-" + std::to_string(::_getpid()) + "-" + std::to_string(counter++));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) {
                path_ = candidate.string();
                return;
            }
        }
        throw std::runtime_error("cannot create a temporary folder");
    }
    ~Win32TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Win32TempDir(const Win32TempDir&) = delete;
    Win32TempDir& operator=(const Win32TempDir&) = delete;

    // The folder with backslashes, as Windows gives paths.
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// One environment variable set (or with null removed) for a scope; the old value comes back.
class Win32ScopedEnv {
public:
    Win32ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(value);
    }
    ~Win32ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
    Win32ScopedEnv(const Win32ScopedEnv&) = delete;
    Win32ScopedEnv& operator=(const Win32ScopedEnv&) = delete;

private:
    // _putenv_s with an empty value removes the variable.
    void Set(const char* value) { ::_putenv_s(name_.c_str(), value != nullptr ? value : ""); }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace zav::test
