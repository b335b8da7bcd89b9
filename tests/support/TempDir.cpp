/*
 * Creates a uniquely named folder under the system temp directory and removes it, with everything
 * in it, on destruction. On POSIX mkdtemp fills in the XXXXXX suffix; on Windows up to 100 random
 * names are tried. The destructor passes an error_code to each filesystem call instead of
 * reporting failures.
 */
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>

namespace zav::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
#ifdef _WIN32
    // No mkdtemp: random names until one is new (create_directory fails on an existing one).
    std::random_device seed;
    std::mt19937 rng(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / (prefix + "-" + std::to_string(rng() % 1000000000u));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot create a folder for " + prefix + " in " + fs::temp_directory_path().string());
#else
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder like " + pattern);
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Owner rights go onto the root before walking it, because a folder without read or execute
    // rights could not be listed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto& entry : fs::recursive_directory_iterator(path_, ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

}  // namespace zav::test
