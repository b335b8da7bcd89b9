// POSIX backend of the run-time libraries: dlopen, dlsym and dlclose.

#include "platform/Library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace zav::platform {

DynamicLibrary::~DynamicLibrary() { Unload(); }

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        Unload();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

bool DynamicLibrary::Load(const std::string& name) {
    Unload();
    // dlopen(nullptr) would hand back the program itself; an empty name names no library.
    if (name.empty()) return false;
    // RTLD_NOW: a library with an unresolved symbol fails here, not later in the middle of a call.
    // RTLD_LOCAL: its symbols do not leak into other libraries loaded after it.
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ != nullptr;
}

void DynamicLibrary::Unload() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

std::string DatabaseEngineLibrary() {
    const char* name = std::getenv("ZAV_BDE_LIBRARY");
    if (name != nullptr && *name != '\0') return name;
    return "libidapi32.so";
}

}  // namespace zav::platform
