// libFuzzer target for the registry files: any bytes become the user's registry file, which is
// read through RegistryKey and then written. Beyond the sanitizers it checks what a write
// promises: a file that cannot be parsed stays byte for byte as it was; a file that can be parsed
// takes a new key and value that read back exactly, keeps the other key's value, and no temporary
// file is left beside it.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/Registry.h"

namespace {

using zav::platform::RegistryKey;
using zav::platform::RegistryRoot;

std::string folder;
std::string file;

constexpr const char* kKey = "\\SOFTWARE\\Tornivo\\Zav\\2.50";
constexpr const char* kFuzzKey = "SOFTWARE\\Fuzz";
const std::string kValue = "C:\\Zav \"2\" æøå";

void RemoveFolder() {
    if (folder.empty()) return;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
}

// Whether the folder holds anything but the file and its lock.
bool HasLeftovers() {
    bool found = false;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "user.reg" && name != "user.reg.lock") found = true;
        }
        ::closedir(dir);
    }
    return found;
}

bool WriteFile(const std::string& text) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && ok;
}

std::string ReadFile() {
    std::string text;
    if (FILE* in = std::fopen(file.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
        std::fclose(in);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A memory file system when there is one: every write syncs the file and its folder.
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/zav-fuzz-registry-XXXXXX"
                                                          : "/tmp/zav-fuzz-registry-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    file = folder + "/user.reg";
    ::setenv("ZAV_REGISTRY_USER", file.c_str(), 1);
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string original(reinterpret_cast<const char*>(data), size);
    if (!WriteFile(original)) std::abort();

    std::optional<std::string> katalog;
    auto key = RegistryKey::Open(RegistryRoot::CurrentUser, kKey, false);
    if (key) {
        katalog = key->ReadString("Katalog");
        (void)key->ReadString("");
        (void)key->ReadString("PlanKundenummer");
    }

    auto created = RegistryKey::Open(RegistryRoot::CurrentUser, kFuzzKey, true);
    if (!created) {
        if (key) std::abort();                  // it parsed for reading, so it must take a new key
        if (ReadFile() != original) std::abort();  // never destroy a file that cannot be parsed
        if (HasLeftovers()) std::abort();
        return 0;
    }
    if (!created->WriteString("Navn", kValue)) std::abort();
    auto again = RegistryKey::Open(RegistryRoot::CurrentUser, kFuzzKey, false);
    if (!again || again->ReadString("Navn") != kValue) std::abort();
    if (key) {
        auto other = RegistryKey::Open(RegistryRoot::CurrentUser, kKey, false);
        if (!other || other->ReadString("Katalog") != katalog) std::abort();
    }
    if (HasLeftovers()) std::abort();
    return 0;
}
