#pragma once
// COM set-up: the stand-ins for CoInitializeEx and CoInitializeSecurity, and the 32-bit result
// codes (HRESULT) that the COM calls and the task service answer with.
//
// The POSIX backend keeps one apartment per thread, as COM does: the first initialisation of a
// thread answers S_OK, a later one of the same kind S_FALSE, one of the other kind
// RPC_E_CHANGED_MODE. There is nothing else to set up, so both calls succeed unless a test makes
// them fail through ZAV_TASK_FAIL (see platform/TaskService.h).
//
// The Win32 backend makes the COM calls themselves (ZAV_TASK_FAIL is not read there). A process
// sets its COM security once: CoInitializeSecurity's RPC_E_TOO_LATE, the answer to every later
// call, counts as S_OK, so that a second launch in the same process does not fail.

#include <cstdint>

namespace zav::platform {

// An HRESULT: below zero is a failure, zero or above a success.
using ComResult = int32_t;

// A Win32 error code as a result (HRESULT_FROM_WIN32).
constexpr ComResult ComResultFromWin32(uint32_t code) { return static_cast<ComResult>(0x80070000u | (code & 0xFFFFu)); }

inline constexpr ComResult kComOk = 0;                                               // S_OK
inline constexpr ComResult kComFalse = 1;                                            // S_FALSE
inline constexpr ComResult kComNotImplemented = static_cast<ComResult>(0x80004001u);  // E_NOTIMPL
inline constexpr ComResult kComNoInterface = static_cast<ComResult>(0x80004002u);     // E_NOINTERFACE
inline constexpr ComResult kComPointer = static_cast<ComResult>(0x80004003u);         // E_POINTER
inline constexpr ComResult kComFail = static_cast<ComResult>(0x80004005u);            // E_FAIL
inline constexpr ComResult kComUnexpected = static_cast<ComResult>(0x8000FFFFu);      // E_UNEXPECTED
inline constexpr ComResult kComChangedMode = static_cast<ComResult>(0x80010106u);     // RPC_E_CHANGED_MODE
inline constexpr ComResult kComFileNotFound = ComResultFromWin32(2);                  // ERROR_FILE_NOT_FOUND
inline constexpr ComResult kComPathNotFound = ComResultFromWin32(3);                  // ERROR_PATH_NOT_FOUND
inline constexpr ComResult kComAccessDenied = ComResultFromWin32(5);                  // E_ACCESSDENIED
inline constexpr ComResult kComInvalidArg = ComResultFromWin32(87);                   // E_INVALIDARG
inline constexpr ComResult kComAlreadyExists = ComResultFromWin32(183);               // ERROR_ALREADY_EXISTS
inline constexpr ComResult kComDirectory = ComResultFromWin32(267);                   // ERROR_DIRECTORY
inline constexpr ComResult kComNotConnected = ComResultFromWin32(2250);               // ERROR_NOT_CONNECTED

// SUCCEEDED and FAILED.
constexpr bool ComSucceeded(ComResult result) { return result >= 0; }
constexpr bool ComFailed(ComResult result) { return result < 0; }

// The apartment kinds of CoInitializeEx.
inline constexpr uint32_t kCoInitMultithreaded = 0x0;        // COINIT_MULTITHREADED
inline constexpr uint32_t kCoInitApartmentThreaded = 0x2;    // COINIT_APARTMENTTHREADED
inline constexpr uint32_t kCoInitDisableOle1Dde = 0x4;       // COINIT_DISABLE_OLE1DDE

// Initialises COM on the calling thread (CoInitializeEx(nullptr, flags)): S_OK the first time,
// S_FALSE when the thread already has an apartment of the same kind, RPC_E_CHANGED_MODE when it
// has one of the other kind. ZAV_TASK_FAIL "CoInitializeEx" makes it answer E_FAIL; "ChangedMode"
// makes a thread without an apartment count as one that already has a single-threaded one.
ComResult CoInitializeEx(uint32_t flags);

// The process's COM security (CoInitializeSecurity with no security descriptor, every
// authentication service, and the given authentication level, impersonation level and
// capabilities): S_OK, or E_FAIL under ZAV_TASK_FAIL "CoInitializeSecurity".
ComResult CoInitializeSecurity(uint32_t authenticationLevel, uint32_t impersonationLevel, uint32_t capabilities);

inline constexpr uint32_t kRpcAuthnLevelPktPrivacy = 6;  // RPC_C_AUTHN_LEVEL_PKT_PRIVACY
inline constexpr uint32_t kRpcImpLevelImpersonate = 3;   // RPC_C_IMP_LEVEL_IMPERSONATE
inline constexpr uint32_t kEoacNone = 0;                 // EOAC_NONE

}  // namespace zav::platform
