#pragma once
// Libraries loaded at run time (LoadLibrary, GetProcAddress, FreeLibrary).

#include <string>

namespace zav::platform {

// A loaded library; unloads on destruction. Moves, never copies.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Loads `name` (a path, or a bare name looked up the system's way), resolving all its symbols
    // at once; a library loaded before is unloaded first. False on failure, also for an empty name.
    bool Load(const std::string& name);
    // Unloads the library; unloading when none is loaded does nothing.
    void Unload();
    bool IsLoaded() const { return handle_ != nullptr; }
    // The address of the exported symbol `name`, or null (also when no library is loaded).
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

// The database engine's library: $ZAV_BDE_LIBRARY, default "libidapi32.so" ("IDAPI32.DLL" on
// Windows, found the system's way, the program's folder first).
std::string DatabaseEngineLibrary();

}  // namespace zav::platform
