/* compat_internal.h: what the files of the compat module share privately: the
 * handle record every handle points at, its allocation, the hooks through which
 * the waits and closes of compat.cpp reach child processes, the home and data
 * folders, file-time conversion, and the seams the tests and fuzzers use.
 * Not part of the bundle's interface.
 */
#ifndef QV_COMPAT_COMPAT_INTERNAL_H
#define QV_COMPAT_COMPAT_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "compat/compat.h"

/* Every handle points at one of these, whatever its kind. */
struct HandleRecord {
    int32_t kind;
    pthread_t thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID argument;
    DWORD exitCode; /* thread: written by the thread under lock; process: under lock */
    bool finished;  /* written by the thread under lock; read under lock */
    pthread_mutex_t lock;
    pthread_cond_t condition; /* broadcast whenever finished or signalled becomes true */
    bool signalled;           /* event state; changed under lock */
    bool manualReset;
    int32_t processId; /* child process */
    bool reaped;       /* child process: waited for; changed under lock */
    int32_t fd;        /* open file, pipe end or standard stream; -1 when none */
    void *directory;   /* folder search: the open DIR stream */
    char folder[1024]; /* folder search: the folder being listed */
    char pattern[256]; /* folder search: the name pattern */
    char path[1024];   /* open file: the path it was opened with */
    /* child process: how WaitForSingleObject and CloseHandle reach it, set by
     * the desktop calls that made it (compat/desktop/process.cpp) */
    DWORD (*processWait)(HandleRecord *record, DWORD milliseconds);
    void (*processClose)(HandleRecord *record);
    /* Thread records are shared by the thread and its handle; whoever lets go
     * last frees the record. Acquire/release so the freeing side sees every
     * write the other side made. */
    std::atomic<int32_t> owners;
};

/* A zero-filled record of the kind, descriptor -1; null when out of memory. */
HandleRecord *compat_record_new(int32_t kind);
/* Destroys the lock and condition and frees the record. */
void compat_record_free(HandleRecord *record);
/* The record behind a handle; null for null and INVALID_HANDLE_VALUE. */
HandleRecord *compat_record(HANDLE handle);
/* The record when it is of the kind, else null. */
HandleRecord *compat_record_kind(HANDLE handle, int32_t kind);

/* The descriptor behind an open-file, pipe-end or standard-stream handle; -1
 * for none or another kind. */
int compat_descriptor(HANDLE handle);

/* WaitForSingleObject on a child process (desktop/process.cpp). */
DWORD compat_process_wait(HandleRecord *record, DWORD milliseconds);
/* CloseHandle of a child process: an unreaped child is handed to the
 * background reaper, so it never lingers as a zombie (desktop/process.cpp). */
void compat_process_close(HandleRecord *record);

/* Process helpers shared by the process and shell calls (desktop/process.cpp). */
uint64_t compat_monotonic_ms(void);
void compat_sleep_ms(long milliseconds);
/* Hands a child that nobody will wait for to the background reaper. */
void compat_reap_in_background(pid_t pid);
/* A regular file this process may execute. */
bool compat_executable_file(const char *path);
/* path made absolute against the current folder. */
void compat_absolute_path(const char *path, char *out, size_t size);
/* posix_spawn (posix_spawnp with search_path) of path with argv and this
 * process's environment, no blocked or ignored signals, and no descriptor
 * above 2. std_fds: null to share this process's standard descriptors, else
 * three descriptors to give as 0, 1 and 2, -1 for /dev/null. directory, when
 * not null or empty, is the child's current folder. */
bool compat_spawn(pid_t *pid, const char *path, char *const argv[], const int *std_fds,
                  const char *directory, bool search_path);

/* The home folder: $HOME, else the password database, else "/". */
void compat_home_folder(char *out, size_t size);
/* Where applications keep their data: $XDG_DATA_HOME when it is an absolute
 * path, else the home folder followed by "/.local/share". */
void compat_data_folder(char *out, size_t size);

/* Little-endian stores into the desktop records, whose byte layouts are
 * fixed field by field (and some of whose 64-bit fields are not aligned). */
static inline void compat_store_u32(void *record, size_t offset, uint32_t value) {
    unsigned char *at = static_cast<unsigned char *>(record) + offset;
    for (int i = 0; i < 4; i++) at[i] = (unsigned char)(value >> (8 * i));
}

static inline void compat_store_u64(void *record, size_t offset, uint64_t value) {
    compat_store_u32(record, offset, (uint32_t)value);
    compat_store_u32(record, offset + 4, (uint32_t)(value >> 32));
}

/* FILETIME counts of 100 ns since 1601-01-01 and POSIX times. */
uint64_t compat_filetime_from_unix(int64_t seconds, int64_t nanoseconds);
struct timespec compat_unix_from_filetime(uint64_t filetime);

/* Text conversions for the wide-character calls: the whole of a terminated
 * wide string into UTF-8, or nothing. False when wide is null or the text
 * does not fit in size bytes with its terminator. */
bool compat_wide_to_utf8(const wchar_t *wide, char *out, size_t size);

/* ---- Seams for the tests and fuzzers ------------------------------------ */

extern "C" {

/* Splits a command line by the desktop's rules (desktop/process.cpp). Returns the
 * number of arguments and stores a malloc'd, null-terminated argument vector
 * in *argv (one block: free it with free()); 0 arguments store null. Returns
 * -1 when out of memory. */
int kiln__split_command_line(const char *text, char ***argv);

/* How the shell requests and message boxes run the desktop's programs (the
 * opener, the file manager's D-Bus call, the dialog programs; desktop/shell.cpp):
 * argv[0] found on PATH, run with the argument vector and no shell. Returns the program's
 * exit status; 128 + the signal when a signal ended it; -1 when it could not
 * be started; 0 when it is still running after timeout_ms (it was started and
 * carries on; it is reaped in the background). INFINITE waits for ever. */
typedef int (*KilnLauncher)(const char *const *argv, DWORD timeout_ms, void *context);
/* Replaces the launcher (tests record the argument vectors instead of opening
 * windows); null restores the real one. Not thread-safe: set it before use. */
void kiln__set_launcher(KilnLauncher launcher, void *context);
/* The real launcher. */
int kiln__launch(const char *const *argv, DWORD timeout_ms, void *context);

/* The real-time broker on the system bus (rtkit.cpp), for qvrt_request
 * (wake.cpp) when the process may not raise the calling thread's priority
 * itself: asks it to make the calling thread real-time at wanted or the
 * broker's highest priority, whichever is lower, and stores the priority got
 * in *granted. Returns 1 when granted, 0 otherwise, quietly (no bus, no
 * broker, refused); once the bus or the broker proved missing, later calls
 * return 0 at once. Not on a real-time thread: it talks to the bus. */
int qvrt__rtkit(int wanted, int *granted);
}

#endif
