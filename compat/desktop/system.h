/* system.h: environment, start-up defaults, system time, once-only work and
 * memory and disk figures under desktop names.
 *
 * Part of the desktop calls that programs written for the desktop's API use
 * through the bundle's exports; the plug-ins never call them. The records keep
 * the desktop's byte layouts (little-endian, packed as the desktop packs them).
 * Any thread may call anything here, but the environment calls act on the
 * process environment without a lock of their own: a program calls
 * kiln_compat_init once at start, before it starts threads, and changes the
 * environment only while no other thread reads it.
 */
#ifndef QV_COMPAT_DESKTOP_SYSTEM_H
#define QV_COMPAT_DESKTOP_SYSTEM_H

#include <stdint.h>

#include "compat/compat.h"
#include "compat/desktop/text.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t DWORDLONG;

/* A time as 100-nanosecond intervals since 1 January 1601, split in two
 * 32-bit halves (8 bytes, 4-byte aligned, low half first). A POSIX time of s
 * seconds and n nanoseconds is s * 10000000 + n / 100 + 116444736000000000. */
typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

/* A signed and an unsigned 64-bit value with their 32-bit halves. */
typedef union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
} LARGE_INTEGER;
typedef union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    uint64_t QuadPart;
} ULARGE_INTEGER;

#define ERROR_ENVVAR_NOT_FOUND 203u

/* ---- Environment -------------------------------------------------------- */

/* Copies the variable's value and terminator into buffer and returns the
 * value's length. When buffer is null or smaller than the value plus its
 * terminator, copies nothing and returns that required size. A missing
 * variable (or a null name) returns 0 with the last error
 * ERROR_ENVVAR_NOT_FOUND (203) and empties the buffer when size is at least 1. */
QV_EXPORT DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size);
/* The same for wide text: the name is converted to UTF-8 (at most 255 bytes).
 * A missing variable sets the last error 203 and returns 0; a value of 1024
 * bytes or more, or an empty value, returns 0. Otherwise the value as wide
 * characters with a terminator, returning their number without it; when buffer
 * is null or holds fewer than that plus 1, nothing is copied and the result is
 * that required size. The buffer is emptied whenever the result is 0. */
QV_EXPORT DWORD GetEnvironmentVariableW(const WCHAR *name, WCHAR *buffer, DWORD size);
/* Sets the variable, replacing its value, or removes it when value is null.
 * 0 for a null or empty name, a name with "=", or no memory. */
QV_EXPORT BOOL SetEnvironmentVariableA(const char *name, const char *value);

/* The layer's start-up defaults for a program: ignores SIGPIPE for the
 * process (writes to closed pipes fail instead of ending the program); sets
 * APPDATA and LOCALAPPDATA, when unset, to the data folder ($XDG_DATA_HOME or
 * ~/.local/share) and USERPROFILE to the home folder; and puts
 * /home/linuxbrew/.linuxbrew/bin and /usr/local/bin in front of PATH unless
 * PATH already has the former (an unset PATH starts as
 * /usr/bin:/bin:/usr/sbin:/sbin). Call once at start, before threads run. */
QV_EXPORT void kiln_compat_init(void);

/* ---- Time and once-only work -------------------------------------------- */

/* The wall-clock time as a file time. Nothing for a null pointer. */
QV_EXPORT void GetSystemTimeAsFileTime(FILETIME *time);

/* A once object: zero-initialise it (INIT_ONCE_STATIC_INIT); it serves as a
 * POSIX once-control. */
typedef union INIT_ONCE {
    void *Ptr;
} INIT_ONCE;
#define INIT_ONCE_STATIC_INIT                                                                      \
    { 0 }
typedef BOOL (*PINIT_ONCE_FN)(INIT_ONCE *once, void *parameter, void **context);

/* Runs function(once, parameter, null) exactly once per once object, however
 * many threads call at the same time; the others return after it has run.
 * context is not used. Returns 1 (0 for a null once object or function). */
QV_EXPORT BOOL InitOnceExecuteOnce(INIT_ONCE *once, PINIT_ONCE_FN function, void *parameter,
                                   void **context);

/* ---- Memory and disk ---------------------------------------------------- */

/* 64 bytes: length word at 0 (not touched), memory load in percent at 4,
 * then 8-byte figures: total physical at 8, available physical at 16, total
 * page file at 24, available page file at 32, total virtual at 40, available
 * virtual at 48, available extended virtual at 56 (not touched). */
typedef struct MEMORYSTATUSEX {
    DWORD dwLength;
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX;

/* Fills the record from /proc/meminfo: total and available physical memory
 * (MemTotal, MemAvailable), the load as 100 - available * 100 / total (0 when
 * the total is unknown), page file and virtual totals of twice the total and
 * availabilities of total + available. Returns 1 (0 for a null record). */
QV_EXPORT BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX *status);

/* The file system holding path: bytes available to the caller, all bytes and
 * free bytes, each into its pointer when not null. 0 when path is null or
 * cannot be examined. */
QV_EXPORT BOOL GetDiskFreeSpaceExA(const char *path, ULARGE_INTEGER *free_to_caller,
                                   ULARGE_INTEGER *total, ULARGE_INTEGER *total_free);

#ifdef __cplusplus
}
#endif

#endif
