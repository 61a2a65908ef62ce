/* process.h: child processes, pipes and the standard streams under desktop
 * names.
 *
 * Part of the desktop calls that programs written for the desktop's API use
 * through the bundle's exports; the plug-ins never call them. Children are
 * started with posix_spawn and an argument vector, never through a shell, so
 * no text in a command line can start another command.
 *
 * Handles are the records of compat.h: a child process (wait for it with
 * WaitForSingleObject; CloseHandle lets it run on and reaps it in the
 * background when it ends, so it never lingers as a zombie), an open file for
 * each pipe end, and the three standard streams, which are never released.
 * Any thread may call anything here; a handle belongs to one caller at a time,
 * though several threads may wait for one child.
 */
#ifndef QV_COMPAT_DESKTOP_PROCESS_H
#define QV_COMPAT_DESKTOP_PROCESS_H

#include <stdint.h>

#include "compat/compat.h"
#include "compat/desktop/files.h"
#include "compat/desktop/text.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t WORD;

#define STARTF_USESTDHANDLES 0x100u
#define STD_INPUT_HANDLE     ((DWORD)-10)
#define STD_OUTPUT_HANDLE    ((DWORD)-11)
#define STD_ERROR_HANDLE     ((DWORD)-12)
#define HANDLE_FLAG_INHERIT  1u

/* The desktop's start-up record (104 bytes). Only dwFlags (at 60) and, with
 * STARTF_USESTDHANDLES, hStdInput, hStdOutput and hStdError (at 80, 88, 96)
 * are read. */
typedef struct STARTUPINFOA {
    DWORD cb;
    char *lpReserved;
    char *lpDesktop;
    char *lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    unsigned char *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA;
/* The same record with wide texts (none of which is read). */
typedef struct STARTUPINFOW {
    DWORD cb;
    WCHAR *lpReserved;
    WCHAR *lpDesktop;
    WCHAR *lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    unsigned char *lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW;

/* Filled by CreateProcessA (24 bytes): the process handle, no thread handle,
 * the process id and a thread id of 0. */
typedef struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION;

/* ---- Pipes and streams -------------------------------------------------- */

/* One pipe: *read_end and *write_end receive open-file handles whose
 * descriptors are close-on-exec (a child gets a pipe end only as one of its
 * standard handles). security and size are not used. 0, with nothing left
 * open, when the pipe or a record cannot be made. */
QV_EXPORT BOOL CreatePipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *security,
                          DWORD size);
/* 1 for an open file or pipe end, 0 for anything else; no other effect. */
QV_EXPORT BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);
/* STD_INPUT_HANDLE (-10) gives the record for descriptor 0, STD_OUTPUT_HANDLE
 * (-11) for 1, any other value for 2. Never null; never released. */
QV_EXPORT HANDLE GetStdHandle(DWORD which);
/* Copies no data: *bytes_read and *bytes_left (when not null) become 0 and
 * *total_available the bytes waiting in the pipe. Returns 1 when bytes wait
 * or the pipe is open and empty; 0 for an empty pipe whose writers are all
 * closed, a handle without descriptor or a failed request. */
QV_EXPORT BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD size, DWORD *bytes_read,
                             DWORD *total_available, DWORD *bytes_left);

/* ---- Child processes ---------------------------------------------------- */

/* Starts a program. The command line (else the application name, else "") is
 * split into arguments by the desktop's rules: spaces and tabs outside double
 * quotes separate; each double quote toggles quoting and makes an argument
 * even if empty; n backslashes before a quote give n / 2 backslashes and, for
 * odd n, a literal quote; other backslashes stay. No argument: last error
 * ERROR_FILE_NOT_FOUND (2), 0.
 * The program is the application name, else the first argument; it also
 * becomes the first argument. Named python.exe, python, py.exe or py (any
 * letter case, in any folder) it is python3; ffmpeg.exe and ffprobe.exe are
 * ffmpeg and ffprobe. A name without slash is looked for in
 * /home/linuxbrew/.linuxbrew/bin, /usr/local/bin, /usr/bin and /bin, else
 * taken as it is (relative to the current folder).
 * With STARTF_USESTDHANDLES in startup's flags the child's descriptors 0, 1
 * and 2 are the descriptors of hStdInput, hStdOutput and hStdError, "/dev/null"
 * for a null handle or one without descriptor; otherwise it shares this
 * process's. The child gets no other descriptor of this process, this
 * process's environment, default signal handling, and directory as its
 * current folder when that is given and not empty.
 * The two security records, inherit, creation_flags and environment are not
 * used. On success fills *info (when not null) and returns 1; a process
 * handle that cannot be allocated returns 0 with the child running on
 * unwatched. A program that cannot be started: last error 2, 0. */
QV_EXPORT BOOL CreateProcessA(const char *application, char *command_line,
                              SECURITY_ATTRIBUTES *process_security,
                              SECURITY_ATTRIBUTES *thread_security, BOOL inherit,
                              DWORD creation_flags, void *environment, const char *directory,
                              STARTUPINFOA *startup, PROCESS_INFORMATION *info);
/* The same with wide texts: the application name and directory convert to at
 * most 1023 UTF-8 bytes, the command line to at most 8191; a null one stays
 * null. A text that does not fit fails with last error 2. */
QV_EXPORT BOOL CreateProcessW(const WCHAR *application, WCHAR *command_line,
                              SECURITY_ATTRIBUTES *process_security,
                              SECURITY_ATTRIBUTES *thread_security, BOOL inherit,
                              DWORD creation_flags, void *environment, const WCHAR *directory,
                              STARTUPINFOW *startup, PROCESS_INFORMATION *info);
/* *code becomes the child's exit status once it has ended (1 when a signal
 * ended it), else STILL_ACTIVE (259). 0 for a handle that is not a process. */
QV_EXPORT BOOL GetExitCodeProcess(HANDLE process, DWORD *code);
/* Asks a running child to end (SIGTERM). code is not used. 1 when the signal
 * was sent; 0 for a handle that is not a process or a child already waited
 * for (whose process id may belong to another process by now). */
QV_EXPORT BOOL TerminateProcess(HANDLE process, UINT code);

#ifdef __cplusplus
}
#endif

#endif
