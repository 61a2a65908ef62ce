/* compat.cpp: desktop-named threads, events, waits, clocks and host facts on POSIX. */
#include "compat/compat.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "compat/compat_internal.h"

static thread_local DWORD t_err = 0;

// Returns a record with one owner, the handle. calloc zero-fills it, so every flag starts false
// and every pointer null; the descriptor must be set to -1 by hand because 0 is a valid
// descriptor.
HandleRecord *compat_record_new(int32_t kind) {
    HandleRecord *record = static_cast<HandleRecord *>(calloc(1, sizeof(HandleRecord)));
    if (!record) return nullptr;
    record->kind = kind;
    record->fd = -1;
    pthread_mutex_init(&record->lock, nullptr);
    /* Timed waits measure their deadline on the monotonic clock, so a step of
     * the wall clock (or a resume from suspend) neither ends a wait early nor
     * stretches it. */
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&record->condition, &attributes);
    pthread_condattr_destroy(&attributes);
    // calloc only supplies raw memory, so the atomic is constructed in place here and destroyed by
    // hand in compat_record_free.
    new (&record->owners) std::atomic<int32_t>(1);
    return record;
}

// Frees at once whatever the owner count. Thread records go through record_release instead; the
// other kinds are freed directly by CloseHandle.
void compat_record_free(HandleRecord *record) {
    pthread_mutex_destroy(&record->lock);
    pthread_cond_destroy(&record->condition);
    record->owners.~atomic<int32_t>();
    free(record);
}

static void record_release(HandleRecord *record) {
    // fetch_sub returns the count before the decrement, so only the side that sees 1 frees. A
    // thread record starts at 2: the first release leaves 1, and the second frees it.
    if (record->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) compat_record_free(record);
}

HandleRecord *compat_record(HANDLE handle) {
    // The kind is not checked here. Any other value is taken as a record pointer as it stands, so
    // callers that need a kind use compat_record_kind.
    if (!handle || handle == INVALID_HANDLE_VALUE) return nullptr;
    return static_cast<HandleRecord *>(handle);
}

HandleRecord *compat_record_kind(HANDLE handle, int32_t kind) {
    HandleRecord *record = compat_record(handle);
    return record && record->kind == kind ? record : nullptr;
}

int compat_descriptor(HANDLE handle) {
    HandleRecord *record = compat_record(handle);
    // Only file and standard-stream records carry a descriptor. Every other kind gives -1 even
    // though its fd field also holds -1.
    if (!record || (record->kind != QV_HANDLE_FILE && record->kind != QV_HANDLE_STD)) return -1;
    return record->fd;
}

/* ---- Clocks ------------------------------------------------------------- */

static uint64_t monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 5 ns give 2000000005, the unit that QueryPerformanceFrequency reports.
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

BOOL QueryPerformanceCounter(uint64_t *count) {
    if (!count) return 0;
    *count = monotonic_ns();
    return 1;
}

BOOL QueryPerformanceFrequency(uint64_t *frequency) {
    if (!frequency) return 0;
    *frequency = 1000000000ull;
    return 1;
}

// The division truncates: 1999999 ns reads as 1 ms.
uint64_t GetTickCount64(void) { return monotonic_ns() / 1000000ull; }

/* ---- Threads ------------------------------------------------------------ */

static void *thread_main(void *argument) {
    HandleRecord *record = static_cast<HandleRecord *>(argument);
    // The result is published and waiters are woken under the lock, so a waiter that has just
    // found finished false cannot miss the broadcast. After record_release the record may already
    // be freed, so nothing touches it afterwards.
    DWORD result = record->routine(record->argument);
    pthread_mutex_lock(&record->lock);
    record->exitCode = result;
    record->finished = true;
    pthread_cond_broadcast(&record->condition);
    pthread_mutex_unlock(&record->lock);
    record_release(record);
    return nullptr;
}

HANDLE CreateThread(void *security, uint64_t stack_size, LPTHREAD_START_ROUTINE routine,
                    LPVOID argument, DWORD flags, DWORD *thread_id) {
    (void)security;
    (void)flags;
    if (!routine) return nullptr;
    HandleRecord *record = compat_record_new(QV_HANDLE_THREAD);
    if (!record) return nullptr;
    record->routine = routine;
    record->argument = argument;
    record->exitCode = STILL_ACTIVE;
    // Two owners, because the handle and the running thread each release once: the thread in
    // thread_main, the handle in CloseHandle.
    record->owners.store(2, std::memory_order_relaxed); /* the handle and the thread */

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stack_size != 0) {
        /* Small requests get a floor: the network code's stack frames need it. */
        uint64_t size = stack_size < 65536 ? 65536 : stack_size;
        pthread_attr_setstacksize(&attributes, (size_t)size);
    }
    int failed = pthread_create(&record->thread, &attributes, thread_main, record);
    pthread_attr_destroy(&attributes);
    if (failed) {
        // No thread started, so no second release will come. The record is freed directly even
        // though its count says 2.
        compat_record_free(record);
        return nullptr;
    }
    if (thread_id) *thread_id = (DWORD)(uintptr_t)record;
    return record;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD *exit_code) {
    HandleRecord *record = compat_record_kind(thread, QV_HANDLE_THREAD);
    if (!record) return 0;
    pthread_mutex_lock(&record->lock);
    // The flag is read under the lock that thread_main writes under, so a finished code is never
    // paired with a stale flag.
    DWORD code = record->finished ? record->exitCode : STILL_ACTIVE;
    pthread_mutex_unlock(&record->lock);
    if (exit_code) *exit_code = code;
    return 1;
}

/* ---- Events ------------------------------------------------------------- */

HANDLE CreateEventA(void *security, BOOL manual_reset, BOOL initial_state, const char *name) {
    (void)security;
    (void)name;
    HandleRecord *record = compat_record_new(QV_HANDLE_EVENT);
    if (!record) return nullptr;
    // Any nonzero BOOL becomes true, so callers may pass any truth value.
    record->manualReset = manual_reset != 0;
    record->signalled = initial_state != 0;
    return record;
}

BOOL SetEvent(HANDLE event) {
    HandleRecord *record = compat_record_kind(event, QV_HANDLE_EVENT);
    if (!record) return 0;
    pthread_mutex_lock(&record->lock);
    record->signalled = true;
    pthread_cond_broadcast(&record->condition);
    pthread_mutex_unlock(&record->lock);
    return 1;
}

BOOL ResetEvent(HANDLE event) {
    HandleRecord *record = compat_record_kind(event, QV_HANDLE_EVENT);
    if (!record) return 0;
    pthread_mutex_lock(&record->lock);
    // No broadcast is needed here: waiters only wait for the event to become signalled.
    record->signalled = false;
    pthread_mutex_unlock(&record->lock);
    return 1;
}

/* ---- Waiting and closing ------------------------------------------------ */

/* The absolute deadline the condition variable's timed wait takes, on the
 * monotonic clock the condition was made with. */
static struct timespec deadline_after(DWORD milliseconds) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000;
    // The carry keeps tv_nsec below one second. For example, now = 5.9 s plus 250 ms gives
    // 1150000000 ns, which becomes 6 s and 150000000 ns.
    long nanoseconds = now.tv_nsec + (long)(milliseconds % 1000) * 1000000L;
    if (nanoseconds >= 1000000000L) {
        deadline.tv_sec += 1;
        nanoseconds -= 1000000000L;
    }
    deadline.tv_nsec = nanoseconds;
    return deadline;
}

static bool condition_holds(const HandleRecord *record) {
    // Threads and events share one condition variable. Only the flag that matters for the kind is
    // tested.
    return record->kind == QV_HANDLE_THREAD ? record->finished : record->signalled;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    HandleRecord *record = compat_record(handle);
    if (!record) return WAIT_FAILED;
    if (record->kind == QV_HANDLE_PROCESS)
        return record->processWait ? record->processWait(record, milliseconds) : WAIT_FAILED;
    if (record->kind != QV_HANDLE_THREAD && record->kind != QV_HANDLE_EVENT) return WAIT_FAILED;

    // The lock is held from the test to the wait, so a SetEvent between them cannot be lost. The
    // deadline is fixed once, so spurious wake-ups do not extend the wait.
    pthread_mutex_lock(&record->lock);
    struct timespec deadline = {0, 0};
    if (milliseconds != INFINITE) deadline = deadline_after(milliseconds);
    while (!condition_holds(record)) {
        // A time-out of 0 is a plain test and never waits.
        if (milliseconds == 0) {
            pthread_mutex_unlock(&record->lock);
            return WAIT_TIMEOUT;
        }
        if (milliseconds == INFINITE) {
            pthread_cond_wait(&record->condition, &record->lock);
        } else if (pthread_cond_timedwait(&record->condition, &record->lock, &deadline) ==
                       ETIMEDOUT &&
                   !condition_holds(record)) {
            // A time-out still succeeds if the condition became true at the deadline, which is why
            // it is checked again before giving up.
            pthread_mutex_unlock(&record->lock);
            return WAIT_TIMEOUT;
        }
    }
    /* An auto-reset event is consumed by the one waiter that gets through. */
    if (record->kind == QV_HANDLE_EVENT && !record->manualReset) record->signalled = false;
    pthread_mutex_unlock(&record->lock);
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) {
    HandleRecord *record = compat_record(handle);
    if (!record) return 0;
    switch (record->kind) {
        case QV_HANDLE_THREAD: {
            /* A thread whose routine has returned is joined, so that it has left
         * this library's code before the caller goes on (the plug-in bundle may
         * be unloaded right after a close). A running thread goes on detached.
         * Either way the record goes when both the thread and handle are done. */
            pthread_mutex_lock(&record->lock);
            bool finished = record->finished;
            pthread_mutex_unlock(&record->lock);
            if (finished) {
                // The thread has already stored its result, so all that is left is its release and
                // return, and the join is short.
                pthread_join(record->thread, nullptr);
            } else {
                pthread_detach(record->thread);
            }
            // This releases the handle's share. If the thread is still running, its own release in
            // thread_main frees the record later.
            record_release(record);
            return 1;
        }
        case QV_HANDLE_PROCESS:
            // Process records have a single owner, so the record is freed right after the hook.
            if (record->processClose) record->processClose(record);
            compat_record_free(record);
            return 1;
        case QV_HANDLE_FILE:
            if (record->fd >= 0) close(record->fd);
            compat_record_free(record);
            return 1;
        case QV_HANDLE_FIND:
            if (record->directory) closedir(static_cast<DIR *>(record->directory));
            compat_record_free(record);
            return 1;
        case QV_HANDLE_STD:
            // The record is not freed, so a standard-stream handle stays usable after being
            // closed.
            return 1; /* standard streams are never released */
        default:
            compat_record_free(record);
            return 1;
    }
}

/* ---- Host facts --------------------------------------------------------- */

/* PRETTY_HOSTNAME from /etc/machine-info, unquoted; empty when not set. */
static void pretty_hostname(char *out, size_t size) {
    out[0] = 0;
    // The "e" mode asks glibc for close-on-exec, so children started by this process do not
    // inherit the file.
    FILE *file = fopen("/etc/machine-info", "re");
    if (!file) return;
    char line[512];
    const char *key = "PRETTY_HOSTNAME=";
    // Every line is scanned, so if the key appears more than once, the last one wins.
    while (fgets(line, sizeof line, file)) {
        if (strncmp(line, key, strlen(key)) != 0) continue;
        char *value = line + strlen(key);
        value[strcspn(value, "\r\n")] = 0;
        size_t length = strlen(value);
        // Quotes are stripped only in matching pairs of at least two bytes: "Studio" in quotes
        // becomes Studio, while a single quote character is kept as it is.
        if (length >= 2 && (value[0] == '"' || value[0] == '\'') && value[length - 1] == value[0]) {
            value[length - 1] = 0;
            value++;
        }
        // The value is cut to size - 1 bytes so the terminator always fits.
        size_t copied = strlen(value) < size - 1 ? strlen(value) : size - 1;
        memcpy(out, value, copied);
        out[copied] = 0;
    }
    fclose(file);
}

BOOL GetComputerNameA(char *buffer, DWORD *length) {
    if (!buffer || !length || *length == 0) return 0;
    char name[256];
    pretty_hostname(name, sizeof name);
    if (!name[0] && gethostname(name, sizeof name) != 0) name[0] = 0;
    // gethostname need not terminate a name it truncated, so the last byte is forced to 0.
    name[sizeof name - 1] = 0;
    if (!name[0]) snprintf(name, sizeof name, "Linux");
    size_t written = strlen(name);
    // For example, *length 8 copies at most 7 bytes plus the terminator and sets *length to 7.
    if (written > *length - 1) written = *length - 1;
    memcpy(buffer, name, written);
    buffer[written] = 0;
    *length = (DWORD)written;
    return 1;
}

BOOL CreateDirectoryA(const char *path, void *security) {
    (void)security;
    // The mode is further reduced by the process umask. On success the last error is left
    // untouched.
    if (path && mkdir(path, 0755) == 0) return 1;
    // A null path, or any errno other than EEXIST, reports ERROR_FILE_NOT_FOUND, including a
    // missing parent or a denied permission.
    t_err = (path && errno == EEXIST) ? ERROR_ALREADY_EXISTS : ERROR_FILE_NOT_FOUND;
    return 0;
}

// The thread_local storage means each thread sees only the errors it set itself.
DWORD GetLastError(void) { return t_err; }

void SetLastError(DWORD code) { t_err = code; }
