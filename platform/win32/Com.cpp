// Win32 backend of the COM set-up: CoInitializeEx and CoInitializeSecurity.

#include "platform/Com.h"

#include <objbase.h>
#include <windows.h>

namespace zav::platform {

static_assert(sizeof(ComResult) == sizeof(HRESULT));
static_assert(kComChangedMode == static_cast<ComResult>(RPC_E_CHANGED_MODE));

ComResult CoInitializeEx(uint32_t flags) { return ::CoInitializeEx(nullptr, static_cast<DWORD>(flags)); }

ComResult CoInitializeSecurity(uint32_t authenticationLevel, uint32_t impersonationLevel, uint32_t capabilities) {
    const HRESULT result =
        ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, static_cast<DWORD>(authenticationLevel),
                               static_cast<DWORD>(impersonationLevel), nullptr, static_cast<DWORD>(capabilities),
                               nullptr);
    // The security of a process can be set once only. A second launch in the same process finds
    // it set by the first and would otherwise always fail; the first one's settings hold.
    return result == RPC_E_TOO_LATE ? kComOk : result;
}

}  // namespace zav::platform
