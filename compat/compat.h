/* compat.h: threads, events, waits, clocks and host facts under desktop names.
 *
 * The network and publishing code is written against a handful of Windows-style
 * calls: handles, thread routines returning a 32-bit code, events, waits with
 * millisecond time-outs, a performance counter and a tick count. This module
 * provides exactly those calls on POSIX threads, mutexes, condition variables
 * and CLOCK_MONOTONIC, with the Windows types, results and constants.
 *
 * Results: BOOL is 32 bits, 1 for success and 0 for failure. A null HANDLE or
 * INVALID_HANDLE_VALUE means "no handle"; every call accepts them and fails.
 * Any thread may call anything here; the last-error value is per thread.
 */
#ifndef QV_COMPAT_COMPAT_H
#define QV_COMPAT_COMPAT_H

#include <stdint.h>

#include "compat/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef void *HANDLE;
typedef void *LPVOID;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID argument);

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE             4294967295u
#define WAIT_OBJECT_0        0u
#define WAIT_TIMEOUT         258u
#define WAIT_FAILED          4294967295u
#define STILL_ACTIVE         259u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ALREADY_EXISTS 183u

/* Kinds of handle record. The plug-in uses threads and events only; the other
 * kinds belong to the process, file and folder calls of the same layer. */
enum {
    QV_HANDLE_THREAD = 1,
    QV_HANDLE_EVENT = 2,
    QV_HANDLE_PROCESS = 3,
    QV_HANDLE_FILE = 4,
    QV_HANDLE_FIND = 5,
    QV_HANDLE_STD = 6
};

/* ---- Clocks: all three read CLOCK_MONOTONIC. ---------------------------- */

/* Stores the clock in nanoseconds. Always returns 1 (0 for a null pointer). */
QV_EXPORT BOOL QueryPerformanceCounter(uint64_t *count);
/* Stores 1000000000, the counter's counts per second. Always returns 1. */
QV_EXPORT BOOL QueryPerformanceFrequency(uint64_t *frequency);
/* The clock in whole milliseconds. */
QV_EXPORT uint64_t GetTickCount64(void);

/* ---- Threads ------------------------------------------------------------ */

/* Starts routine(argument) on a new thread at once. security and flags are
 * ignored. A stack size above 0 gives a stack of at least 65536 bytes; 0 the
 * system default. thread_id (may be null) receives the low 32 bits of the
 * handle. Returns the thread's handle, or null when no thread could be made.
 * Close the handle with CloseHandle: the thread keeps running, detached. */
QV_EXPORT HANDLE CreateThread(void *security, uint64_t stack_size, LPTHREAD_START_ROUTINE routine,
                              LPVOID argument, DWORD flags, DWORD *thread_id);
/* Stores the routine's result, or STILL_ACTIVE (259) while it runs.
 * Returns 0 when the handle is not a thread. */
QV_EXPORT BOOL GetExitCodeThread(HANDLE thread, DWORD *exit_code);

/* ---- Events ------------------------------------------------------------- */

/* A new event, signalled or not. A manual-reset event stays signalled after a
 * successful wait; an auto-reset event is consumed by the first waiter to wake.
 * security and name are ignored. Null when out of memory. */
QV_EXPORT HANDLE CreateEventA(void *security, BOOL manual_reset, BOOL initial_state,
                              const char *name);
/* Signals the event and wakes every waiter. 0 when the handle is not an event. */
QV_EXPORT BOOL SetEvent(HANDLE event);
/* Clears the event. 0 when the handle is not an event. */
QV_EXPORT BOOL ResetEvent(HANDLE event);

/* ---- Waiting and closing ------------------------------------------------ */

/* Waits until a thread has finished, an event is signalled or a child process
 * (compat/desktop/process.h) has ended, at most milliseconds (INFINITE: for ever, 0:
 * just test), measured on CLOCK_MONOTONIC: a step of the wall clock neither
 * ends a wait early nor stretches it. Returns WAIT_OBJECT_0, WAIT_TIMEOUT, or
 * WAIT_FAILED for no handle or a handle of another kind. */
QV_EXPORT DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
/* Releases a handle. A running thread is detached and runs on; a thread whose
 * routine has returned is joined first, so it has left this library's code when
 * the call returns. A thread's record is reclaimed once both the thread and the
 * handle are done with it. A child process runs on and is reaped in the
 * background when it ends; a file or pipe end closes its descriptor, a folder
 * search its listing; the standard streams stay (compat/desktop/files.h, process.h).
 * Returns 0 for no handle, else 1. */
QV_EXPORT BOOL CloseHandle(HANDLE handle);

/* ---- Host facts --------------------------------------------------------- */

/* The computer's user-visible name: PRETTY_HOSTNAME from /etc/machine-info,
 * else the host name, else "Linux". Written cut to *length - 1 bytes and
 * zero-terminated; *length becomes the number of bytes written before the
 * terminator. Returns 1 (0 when buffer or length is null or *length is 0). */
QV_EXPORT BOOL GetComputerNameA(char *buffer, DWORD *length);
/* Creates one directory with mode 0755 (no parents). Returns 1 on success; on
 * failure 0 with the last error set to ERROR_ALREADY_EXISTS (183) when the path
 * exists, else ERROR_FILE_NOT_FOUND (2). security is ignored. */
QV_EXPORT BOOL CreateDirectoryA(const char *path, void *security);

/* The calling thread's last error, initially 0, and its setter. */
QV_EXPORT DWORD GetLastError(void);
QV_EXPORT void SetLastError(DWORD code);

#ifdef __cplusplus
}
#endif

#endif
