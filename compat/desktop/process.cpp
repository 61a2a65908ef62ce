/* process.cpp: child processes on posix_spawn, their waits and background
 * reaping, pipes and the standard streams. */
#include "compat/desktop/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "compat/compat_internal.h"

extern char **environ;

/* The start-up record is read at the desktop's offsets. */
static_assert(sizeof(STARTUPINFOA) == 104, "STARTUPINFOA is 104 bytes");
static_assert(offsetof(STARTUPINFOA, dwFlags) == 60, "flags at 60");
static_assert(offsetof(STARTUPINFOA, hStdInput) == 80, "standard input at 80");
static_assert(offsetof(STARTUPINFOA, hStdOutput) == 88, "standard output at 88");
static_assert(offsetof(STARTUPINFOA, hStdError) == 96, "standard error at 96");
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW is 104 bytes");
static_assert(offsetof(STARTUPINFOW, dwFlags) == 60, "flags at 60");
static_assert(offsetof(STARTUPINFOW, hStdInput) == 80, "standard input at 80");
static_assert(offsetof(STARTUPINFOW, hStdError) == 96, "standard error at 96");
static_assert(sizeof(PROCESS_INFORMATION) == 24, "PROCESS_INFORMATION is 24 bytes");
static_assert(offsetof(PROCESS_INFORMATION, dwProcessId) == 16, "process id at 16");
static_assert(offsetof(PROCESS_INFORMATION, dwThreadId) == 20, "thread id at 20");
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "SECURITY_ATTRIBUTES is 24 bytes");

uint64_t compat_monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

void compat_sleep_ms(long milliseconds) {
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
}

/* ---- Background reaper -------------------------------------------------- */

/* Children whose handles were closed before they were waited for. One thread
 * for the process waits on their pidfds (or polls when the kernel has none)
 * and reaps each as it ends. The table is guarded by the lock; the thread is
 * woken through an eventfd when a child joins. */
struct Reaper {
    pthread_mutex_t lock;
    pid_t *pids;
    int *pidfds; /* -1 where no pidfd could be had */
    size_t count, capacity;
    int wake;
};
static Reaper g_reaper = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr, 0, 0, -1};
static pthread_once_t g_reaper_once = PTHREAD_ONCE_INIT;
static bool g_reaper_running = false; /* written once inside pthread_once */

static void reap_ended_locked(void) {
    size_t kept = 0;
    for (size_t i = 0; i < g_reaper.count; i++) {
        int status;
        pid_t result = waitpid(g_reaper.pids[i], &status, WNOHANG);
        bool gone = result == g_reaper.pids[i] || (result < 0 && errno == ECHILD);
        if (gone) {
            if (g_reaper.pidfds[i] >= 0) close(g_reaper.pidfds[i]);
            continue;
        }
        g_reaper.pids[kept] = g_reaper.pids[i];
        g_reaper.pidfds[kept] = g_reaper.pidfds[i];
        kept++;
    }
    g_reaper.count = kept;
}

static void *reaper_main(void *) {
    struct pollfd *fds = nullptr;
    size_t fds_capacity = 0;
    for (;;) {
        pthread_mutex_lock(&g_reaper.lock);
        size_t needed = g_reaper.count + 1;
        if (needed > fds_capacity) {
            struct pollfd *grown =
                static_cast<struct pollfd *>(realloc(fds, needed * sizeof(struct pollfd)));
            if (grown) {
                fds = grown;
                fds_capacity = needed;
            }
        }
        size_t watched = 0;
        bool polling = false; /* some child has no pidfd: look again soon */
        if (fds) {
            fds[watched++] = {g_reaper.wake, POLLIN, 0};
            for (size_t i = 0; i < g_reaper.count; i++) {
                if (g_reaper.pidfds[i] < 0 || watched >= fds_capacity)
                    polling = true;
                else
                    fds[watched++] = {g_reaper.pidfds[i], POLLIN, 0};
            }
        }
        pthread_mutex_unlock(&g_reaper.lock);

        if (fds)
            poll(fds, watched, polling ? 50 : -1);
        else
            compat_sleep_ms(50);
        uint64_t drained;
        while (read(g_reaper.wake, &drained, sizeof drained) > 0) {}
        pthread_mutex_lock(&g_reaper.lock);
        reap_ended_locked();
        pthread_mutex_unlock(&g_reaper.lock);
    }
    return nullptr;
}

static void reaper_start(void) {
    g_reaper.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_reaper.wake < 0) return;
    /* The thread takes no signals meant for the program's own threads. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 65536);
    pthread_t thread;
    g_reaper_running = pthread_create(&thread, &attributes, reaper_main, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

/* Hands a child that nobody will wait for to the reaper. */
void compat_reap_in_background(pid_t pid) {
    pthread_once(&g_reaper_once, reaper_start);
    if (!g_reaper_running) {
        int status; /* no reaper thread: the best left is to take it if it has ended */
        waitpid(pid, &status, WNOHANG);
        return;
    }
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    pthread_mutex_lock(&g_reaper.lock);
    if (g_reaper.count == g_reaper.capacity) {
        size_t capacity = g_reaper.capacity ? 2 * g_reaper.capacity : 16;
        pid_t *pids = static_cast<pid_t *>(realloc(g_reaper.pids, capacity * sizeof(pid_t)));
        if (pids) g_reaper.pids = pids;
        int *pidfds = static_cast<int *>(realloc(g_reaper.pidfds, capacity * sizeof(int)));
        if (pidfds) g_reaper.pidfds = pidfds;
        if (pids && pidfds) g_reaper.capacity = capacity;
    }
    if (g_reaper.count < g_reaper.capacity) {
        g_reaper.pids[g_reaper.count] = pid;
        g_reaper.pidfds[g_reaper.count] = pidfd;
        g_reaper.count++;
    } else if (pidfd >= 0) {
        close(pidfd);
    }
    pthread_mutex_unlock(&g_reaper.lock);
    uint64_t one = 1;
    ssize_t ignored = write(g_reaper.wake, &one, sizeof one);
    (void)ignored;
}

/* ---- Child process records ---------------------------------------------- */

static DWORD exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

/* Takes the child's exit status if it has ended. All reaping of a record
 * happens here, under its lock, so concurrent waiters agree on the code. */
static bool try_reap(HandleRecord *record) {
    pthread_mutex_lock(&record->lock);
    if (!record->reaped) {
        int status;
        pid_t result;
        do result = waitpid(record->processId, &status, WNOHANG);
        while (result < 0 && errno == EINTR);
        if (result == record->processId) {
            record->reaped = true;
            record->exitCode = exit_code_of(status);
        } else if (result < 0) {
            record->reaped = true; /* not our child any more: nothing to learn */
            record->exitCode = 1;
        }
    }
    bool reaped = record->reaped;
    pthread_mutex_unlock(&record->lock);
    return reaped;
}

DWORD compat_process_wait(HandleRecord *record, DWORD milliseconds) {
    if (try_reap(record)) return WAIT_OBJECT_0;
    if (milliseconds == INFINITE) {
        /* Wait without reaping, so that every waiter wakes; then reap. */
        siginfo_t info;
        while (waitid(P_PID, (id_t)record->processId, &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {}
        try_reap(record);
        return WAIT_OBJECT_0;
    }
    const uint64_t start = compat_monotonic_ms();
    for (;;) {
        if (compat_monotonic_ms() - start >= milliseconds) return WAIT_TIMEOUT;
        compat_sleep_ms(2);
        if (try_reap(record)) return WAIT_OBJECT_0;
    }
}

void compat_process_close(HandleRecord *record) {
    pthread_mutex_lock(&record->lock);
    bool reaped = record->reaped;
    pthread_mutex_unlock(&record->lock);
    if (!reaped) compat_reap_in_background(record->processId);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD *code) {
    HandleRecord *record = compat_record_kind(process, QV_HANDLE_PROCESS);
    if (!record) return 0;
    bool reaped = try_reap(record);
    pthread_mutex_lock(&record->lock);
    DWORD value = reaped ? record->exitCode : STILL_ACTIVE;
    pthread_mutex_unlock(&record->lock);
    if (code) *code = value;
    return 1;
}

BOOL TerminateProcess(HANDLE process, UINT code) {
    (void)code;
    HandleRecord *record = compat_record_kind(process, QV_HANDLE_PROCESS);
    if (!record) return 0;
    /* Once waited for, the process id is free for the system to give to
     * another process: never signal it then. */
    pthread_mutex_lock(&record->lock);
    BOOL sent = !record->reaped && kill(record->processId, SIGTERM) == 0;
    pthread_mutex_unlock(&record->lock);
    return sent;
}

/* ---- Pipes and streams -------------------------------------------------- */

static HandleRecord *g_std[3];
static pthread_once_t g_std_once = PTHREAD_ONCE_INIT;

static void make_std_records(void) {
    for (int fd = 0; fd < 3; fd++) {
        g_std[fd] = compat_record_new(QV_HANDLE_STD);
        if (g_std[fd]) g_std[fd]->fd = fd;
    }
}

HANDLE GetStdHandle(DWORD which) {
    pthread_once(&g_std_once, make_std_records);
    int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : 2;
    return g_std[fd] ? static_cast<HANDLE>(g_std[fd]) : INVALID_HANDLE_VALUE;
}

BOOL CreatePipe(HANDLE *read_end, HANDLE *write_end, SECURITY_ATTRIBUTES *security, DWORD size) {
    (void)security;
    (void)size;
    if (!read_end || !write_end) return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    HandleRecord *reader = compat_record_new(QV_HANDLE_FILE);
    HandleRecord *writer = compat_record_new(QV_HANDLE_FILE);
    if (!reader || !writer) {
        if (reader) compat_record_free(reader);
        if (writer) compat_record_free(writer);
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    reader->fd = fds[0];
    writer->fd = fds[1];
    *read_end = reader;
    *write_end = writer;
    return 1;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
    (void)mask;
    (void)flags;
    return compat_record_kind(handle, QV_HANDLE_FILE) != nullptr;
}

BOOL PeekNamedPipe(HANDLE pipe, void *buffer, DWORD size, DWORD *bytes_read, DWORD *total_available,
                   DWORD *bytes_left) {
    (void)buffer;
    (void)size;
    int fd = compat_descriptor(pipe);
    int waiting = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0) return 0;
    if (bytes_read) *bytes_read = 0;
    if (bytes_left) *bytes_left = 0;
    if (total_available) *total_available = (DWORD)waiting;
    if (waiting > 0) return 1;
    /* Nothing waiting: open (1) or closed by every writer (0). */
    struct pollfd probe = {fd, POLLIN, 0};
    int ready = poll(&probe, 1, 0);
    return !(ready < 0 || (probe.revents & (POLLERR | POLLHUP | POLLNVAL)));
}

/* ---- Command lines ------------------------------------------------------ */

int kiln__split_command_line(const char *text, char ***argv) {
    *argv = nullptr;
    if (!text) text = "";
    const size_t length = strlen(text);
    /* Every argument takes at least one byte of the text, and no argument is
     * longer than the text: the vector and all strings fit in one block. */
    const size_t slots = length / 2 + 2;
    char **vector = static_cast<char **>(malloc(slots * sizeof(char *) + length + slots));
    if (!vector) return -1;
    char *out = reinterpret_cast<char *>(vector + slots);
    char *current = out;
    int count = 0;
    bool exists = false, quoted = false;
    size_t at = 0;
    while (at < length) {
        const char c = text[at];
        if (c == '\\') {
            size_t run = 0;
            while (at + run < length && text[at + run] == '\\') run++;
            if (at + run < length && text[at + run] == '"') {
                for (size_t i = 0; i < run / 2; i++) *out++ = '\\';
                at += run;
                if (run % 2) { /* an escaped, literal quote */
                    *out++ = '"';
                    at++;
                }
            } else {
                for (size_t i = 0; i < run; i++) *out++ = '\\';
                at += run;
            }
            exists = true;
        } else if (c == '"') {
            quoted = !quoted;
            exists = true;
            at++;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (exists) {
                *out++ = 0;
                vector[count++] = current;
                current = out;
                exists = false;
            }
            at++;
        } else {
            *out++ = c;
            exists = true;
            at++;
        }
    }
    if (exists) {
        *out++ = 0;
        vector[count++] = current;
    }
    if (count == 0) {
        free(vector);
        return 0;
    }
    vector[count] = nullptr;
    *argv = vector;
    return count;
}

/* ---- Starting programs -------------------------------------------------- */

static const char *const kProgramFolders[] = {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin",
                                              "/usr/bin", "/bin"};

/* The desktop's program names that have other names here. */
static const char *mapped_program(const char *program) {
    static const struct {
        const char *given, *started;
    } kMapping[] = {{"python.exe", "python3"}, {"python", "python3"},
                    {"py.exe", "python3"},     {"py", "python3"},
                    {"ffmpeg.exe", "ffmpeg"},  {"ffprobe.exe", "ffprobe"}};
    const char *slash = strrchr(program, '/');
    const char *name = slash ? slash + 1 : program;
    for (const auto &entry : kMapping)
        if (strcasecmp(name, entry.given) == 0) return entry.started;
    return program;
}

/* A regular file this process may execute (a folder of the same name is
 * passed over). */
bool compat_executable_file(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

/* An absolute path for a path, against the current folder. */
void compat_absolute_path(const char *path, char *out, size_t size) {
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder)) folder[0] = 0;
    snprintf(out, size, "%s/%s", folder, path);
}

/* The file to execute for a program text. */
static void program_path(const char *program, char *out, size_t size) {
    if (!strchr(program, '/')) {
        for (const char *folder : kProgramFolders) {
            snprintf(out, size, "%s/%s", folder, program);
            if (compat_executable_file(out)) return;
        }
    }
    /* A relative path is taken from this process's current folder, also when
     * the child starts in another. */
    compat_absolute_path(program, out, size);
}

/* Standard descriptors for a child: fds[i] >= 0 to give it, -1 for
 * /dev/null; null to share this process's. */
bool compat_spawn(pid_t *pid, const char *path, char *const argv[], const int *std_fds,
                  const char *directory, bool search_path) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    /* The child starts as a fresh program: no blocked or ignored signals
     * inherited (a parent that ignores SIGPIPE would otherwise pass that on). */
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    /* Copies above 2 first, so that giving one standard descriptor never
     * overwrites another that is still to be given. */
    int copies[3] = {-1, -1, -1};
    bool ready = true;
    if (std_fds) {
        for (int i = 0; i < 3 && ready; i++) {
            if (std_fds[i] >= 0) {
                copies[i] = fcntl(std_fds[i], F_DUPFD_CLOEXEC, 3);
                ready =
                    copies[i] >= 0 && posix_spawn_file_actions_adddup2(&actions, copies[i], i) == 0;
            } else {
                ready = posix_spawn_file_actions_addopen(&actions, i, "/dev/null",
                                                         i == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
            }
        }
    }
    if (ready && directory && directory[0])
        ready = posix_spawn_file_actions_addchdir_np(&actions, directory) == 0;
    /* The child gets its three standard descriptors and nothing else. */
    if (ready) ready = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;

    int failed = EINVAL;
    if (ready)
        failed = search_path ? posix_spawnp(pid, path, &actions, &attributes, argv, environ)
                             : posix_spawn(pid, path, &actions, &attributes, argv, environ);
    for (int copy : copies)
        if (copy >= 0) close(copy);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return ready && failed == 0;
}

BOOL CreateProcessA(const char *application, char *command_line,
                    SECURITY_ATTRIBUTES *process_security, SECURITY_ATTRIBUTES *thread_security,
                    BOOL inherit, DWORD creation_flags, void *environment, const char *directory,
                    STARTUPINFOA *startup, PROCESS_INFORMATION *info) {
    (void)process_security;
    (void)thread_security;
    (void)inherit;
    (void)creation_flags;
    (void)environment;
    const char *text = command_line ? command_line : application ? application : "";
    char **argv = nullptr;
    if (kiln__split_command_line(text, &argv) <= 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const char *program = mapped_program(application ? application : argv[0]);
    argv[0] = const_cast<char *>(program);
    char path[PATH_MAX];
    program_path(program, path, sizeof path);

    int std_fds[3];
    const bool redirect = startup && (startup->dwFlags & STARTF_USESTDHANDLES);
    if (redirect) {
        std_fds[0] = compat_descriptor(startup->hStdInput);
        std_fds[1] = compat_descriptor(startup->hStdOutput);
        std_fds[2] = compat_descriptor(startup->hStdError);
    }
    pid_t pid = 0;
    bool started = compat_spawn(&pid, path, argv, redirect ? std_fds : nullptr, directory, false);
    free(argv);
    if (!started) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    HandleRecord *record = compat_record_new(QV_HANDLE_PROCESS);
    if (!record) {
        compat_reap_in_background(pid); /* it runs on unwatched, but never as a zombie */
        return 0;
    }
    record->processId = pid;
    record->exitCode = STILL_ACTIVE;
    record->processWait = compat_process_wait;
    record->processClose = compat_process_close;
    if (info) {
        info->hProcess = record;
        info->hThread = nullptr;
        info->dwProcessId = (DWORD)pid;
        info->dwThreadId = 0;
    }
    return 1;
}

BOOL CreateProcessW(const WCHAR *application, WCHAR *command_line,
                    SECURITY_ATTRIBUTES *process_security, SECURITY_ATTRIBUTES *thread_security,
                    BOOL inherit, DWORD creation_flags, void *environment, const WCHAR *directory,
                    STARTUPINFOW *startup, PROCESS_INFORMATION *info) {
    char utf8_application[1024], utf8_directory[1024];
    char *utf8_command = static_cast<char *>(malloc(8192));
    bool converted = utf8_command &&
                     (!application || compat_wide_to_utf8(application, utf8_application, 1024)) &&
                     (!command_line || compat_wide_to_utf8(command_line, utf8_command, 8192)) &&
                     (!directory || compat_wide_to_utf8(directory, utf8_directory, 1024));
    BOOL started = 0;
    if (!converted) {
        /* A cut command line could start something else than asked. */
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
        started = CreateProcessA(
            application ? utf8_application : nullptr, command_line ? utf8_command : nullptr,
            process_security, thread_security, inherit, creation_flags, environment,
            directory ? utf8_directory : nullptr, reinterpret_cast<STARTUPINFOA *>(startup), info);
    }
    free(utf8_command);
    return started;
}
