#pragma once
// One environment variable set (or with null unset) for a test's scope; the old state comes back
// when it goes.

#include <cstdlib>
#include <optional>
#include <string>

namespace zav::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        Set(name, value);
    }
    ~ScopedEnv() { Set(name_.c_str(), old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void Set(const char* name, const char* value) {
#ifdef _WIN32
        // An empty value removes the variable from the C runtime's environment.
        ::_putenv_s(name, value ? value : "");
#else
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace zav::test
