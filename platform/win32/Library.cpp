// Win32 backend of the run-time libraries: LoadLibraryA, GetProcAddress and FreeLibrary.

#include "platform/Library.h"

#include <windows.h>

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
    // LoadLibraryA("") fails anyway; an empty name names no library on any backend.
    if (name.empty()) return false;
    // Windows binds a library's imports when it loads it: one with a missing import fails here.
    handle_ = ::LoadLibraryA(name.c_str());
    return handle_ != nullptr;
}

void DynamicLibrary::Unload() {
    if (handle_ != nullptr) {
        ::FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = nullptr;
    }
}

void* DynamicLibrary::Symbol(const char* name) const {
    if (handle_ == nullptr || name == nullptr) return nullptr;
    // The caller casts the address back to the function type that it knows.
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string DatabaseEngineLibrary() {
    const char* name = std::getenv("ZAV_BDE_LIBRARY");
    if (name != nullptr && *name != '\0') return name;
    return "IDAPI32.DLL";
}

}  // namespace zav::platform
