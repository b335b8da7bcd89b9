// The database engine probe of the installed product: is an engine of version 500 or later there?

#include <cstdint>
#include <cstring>

#include "platform/Library.h"
#include "wizard/hovedProbe.h"

// The engine's calls use the Windows API's calling convention on 32-bit Windows.
#if defined(_WIN32) && !defined(_WIN64)
#define ZAV_DBIFN __stdcall
#else
#define ZAV_DBIFN
#endif

namespace zav {

namespace {

// The interface version the wizard asks for, and the lowest engine version it accepts.
constexpr uint16_t kEngineVersion = 500;
// DbiInitFn's answer when the engine was already initialised in this process: as good as 0.
constexpr uint16_t kAlreadyInitialised = 0x2A07;

// The environment record of DbiInitFn, in the engine's published layout. All zero means the
// engine's defaults; only the language is set.
struct DbiEnv {
    char szWorkDir[261];
    char szIniFile[261];
    uint16_t bForceLocalInit;
    char szLang[32];
    char szClientName[32];
};

// The system version record of DbiGetSysVersion. The version comes first as an unsigned 16-bit
// number; the engine may fill up to 64 bytes, so the record reserves that much.
struct SysVersion {
    uint16_t iVersion;
    uint16_t iIntfLevel;
    uint32_t dateVer;
    uint32_t timeVer;
    char szVersion[20];
    unsigned char reserved[32];
};
static_assert(sizeof(SysVersion) >= 64, "the engine may write 64 bytes of system version");

using DbiInitFnProc = uint16_t(ZAV_DBIFN*)(uint16_t version, void* env);
using DbiExitProc = uint16_t(ZAV_DBIFN*)();
using DbiGetSysVersionProc = uint16_t(ZAV_DBIFN*)(void* sysVersion);

template <typename Proc>
Proc Resolve(const platform::DynamicLibrary& library, const char* name) {
    return reinterpret_cast<Proc>(library.Symbol(name));
}

}  // namespace

bool DatabaseEngineReady() {
    // The library is unloaded when `engine` goes, on every way out.
    platform::DynamicLibrary engine;
    if (!engine.Load(platform::DatabaseEngineLibrary())) return false;
    auto init = Resolve<DbiInitFnProc>(engine, "DbiInitFn");
    auto exit = Resolve<DbiExitProc>(engine, "DbiExit");
    auto sysVersion = Resolve<DbiGetSysVersionProc>(engine, "DbiGetSysVersion");
    if (init == nullptr || exit == nullptr || sysVersion == nullptr) return false;

    DbiEnv env{};
    std::memcpy(env.szLang, "0009", 4);
    uint16_t result = init(kEngineVersion, &env);
    if (result != 0 && result != kAlreadyInitialised) return false;
    exit();

    SysVersion record{};
    if (sysVersion(&record) != 0) return false;
    return record.iVersion >= kEngineVersion;
}

}  // namespace zav
