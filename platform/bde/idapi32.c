/*
 * The database engine's stand-in (libidapi32.so; IDAPI32.DLL in the Windows build) with the three
 * calls the wizard makes, whose answers the environment sets. Each variable is read at the moment of
 * the call, so one process can try every combination:
 *
 *   ZAV_BDE_VERSION            the engine version DbiGetSysVersion reports (default 500)
 *   ZAV_BDE_INIT_RESULT        the result of DbiInitFn (default 0; 0x2A07 is "already initialised")
 *   ZAV_BDE_SYSVERSION_RESULT  the result of DbiGetSysVersion (default 0)
 *
 * Each is a number from 0 to 65535, decimal or hexadecimal with 0x; blanks around it are allowed.
 * A variable that is unset, empty or not such a number gives the default.
 *
 * For tests the stand-in also keeps a trace of the calls since ZavBdeResetTrace, readable through
 * ZavBdeTrace: one entry per call, each ending with ';':
 *   DbiInitFn(<version>,<language>,<zero|set>)  the language field of the environment record, and
 *                                               whether every other byte of the record was zero;
 *                                               DbiInitFn(<version>,null) when no record was given
 *   DbiExit()
 *   DbiGetSysVersion()
 */

#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* On 32-bit Windows the engine's calls use the Windows API's calling convention (__stdcall), and
 * the DLL exports them under their plain names (the build links it with --kill-at). */
#if defined(_WIN32)
#define ZAV_BDE_EXPORT __declspec(dllexport)
#define ZAV_DBIFN __stdcall
#else
#define ZAV_BDE_EXPORT
#define ZAV_DBIFN
#endif

/* The environment record that DbiInitFn takes, in the engine's published layout. Every field but
 * the language is left zero by the wizard, which means "the engine's defaults". */
typedef struct {
    char szWorkDir[261];     /* working folder */
    char szIniFile[261];     /* configuration file */
    uint16_t bForceLocalInit; /* initialise a local engine even when a shared one runs */
    char szLang[32];         /* language of the engine's messages, e.g. "0009" */
    char szClientName[32];   /* the client's name */
} ZavDbiEnv;

/* The system version record that DbiGetSysVersion fills. The caller's buffer must hold at least
 * 64 bytes (the size the engine reserves for the record); this stand-in writes the first 32. The
 * version comes first, as an unsigned 16-bit number. */
typedef struct {
    uint16_t iVersion;   /* engine version, e.g. 500 */
    uint16_t iIntfLevel; /* interface level */
    uint32_t dateVer;    /* build date as yyyymmdd */
    uint32_t timeVer;    /* build time in milliseconds after midnight */
    char szVersion[20];  /* the version as text, e.g. "5.00" */
} ZavSysVersion;

enum {
    kDefaultVersion = 500,
    kInterfaceLevel = 500,
    kBuildDate = 20240101,
    kInvalidParameter = 0x2202 /* no record given to DbiGetSysVersion */
};

static char trace[1024];

/* The value of variable `name` as described at the top, or `fallback`. */
static uint16_t Setting(const char* name, uint16_t fallback) {
    const char* text = getenv(name);
    unsigned long value = 0;
    int base = 10, digits = 0;
    if (text == NULL) return fallback;
    while (isspace((unsigned char)*text)) ++text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    for (; *text != '\0' && !isspace((unsigned char)*text); ++text, ++digits) {
        int c = (unsigned char)*text, digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return fallback;
        value = value * (unsigned long)base + (unsigned long)digit;
        if (value > 0xFFFFu) return fallback;
    }
    while (isspace((unsigned char)*text)) ++text;
    if (digits == 0 || *text != '\0') return fallback;
    return (uint16_t)value;
}

static void Trace(const char* entry) {
    size_t used = strlen(trace), length = strlen(entry);
    /* A full trace keeps its beginning: the tests look at a handful of calls. */
    if (used + length < sizeof trace) memcpy(trace + used, entry, length + 1);
}

ZAV_BDE_EXPORT uint16_t ZAV_DBIFN DbiInitFn(uint16_t version, void* env) {
    char entry[96];
    if (env == NULL) {
        snprintf(entry, sizeof entry, "DbiInitFn(%u,null);", (unsigned)version);
    } else {
        ZavDbiEnv record;
        const unsigned char* bytes = (const unsigned char*)&record;
        size_t i, start = offsetof(ZavDbiEnv, szLang), end = start + sizeof record.szLang;
        int zero = 1;
        memcpy(&record, env, sizeof record);
        for (i = 0; i < sizeof record; ++i) {
            if ((i < start || i >= end) && bytes[i] != 0) zero = 0;
        }
        snprintf(entry, sizeof entry, "DbiInitFn(%u,%.*s,%s);", (unsigned)version,
                 (int)strnlen(record.szLang, sizeof record.szLang), record.szLang, zero ? "zero" : "set");
    }
    Trace(entry);
    return Setting("ZAV_BDE_INIT_RESULT", 0);
}

ZAV_BDE_EXPORT uint16_t ZAV_DBIFN DbiExit(void) {
    Trace("DbiExit();");
    return 0;
}

ZAV_BDE_EXPORT uint16_t ZAV_DBIFN DbiGetSysVersion(void* sysVersion) {
    ZavSysVersion record;
    uint16_t result = Setting("ZAV_BDE_SYSVERSION_RESULT", 0);
    Trace("DbiGetSysVersion();");
    if (sysVersion == NULL) return kInvalidParameter;
    if (result != 0) return result; /* a failed call leaves the caller's record alone */
    memset(&record, 0, sizeof record);
    record.iVersion = Setting("ZAV_BDE_VERSION", kDefaultVersion);
    record.iIntfLevel = kInterfaceLevel;
    record.dateVer = kBuildDate;
    snprintf(record.szVersion, sizeof record.szVersion, "%u.%02u", record.iVersion / 100u, record.iVersion % 100u);
    memcpy(sysVersion, &record, sizeof record);
    return 0;
}

/* The calls since the last reset, as described at the top. */
ZAV_BDE_EXPORT const char* ZavBdeTrace(void) { return trace; }

/* Empties the trace. */
ZAV_BDE_EXPORT void ZavBdeResetTrace(void) { trace[0] = '\0'; }
