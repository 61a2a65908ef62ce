/* system.cpp: environment, start-up defaults, system time, once-only work and
 * memory and disk figures. */
#include "compat/desktop/system.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "compat/compat_internal.h"

// Gives desktop-style answers from POSIX sources: home and data folders from the environment or
// the password database, FILETIME values converted to and from Unix time across the 1601 epoch,
// environment reads and writes, once-only work on pthread_once, and memory and disk figures from
// /proc/meminfo and statvfs. kiln_compat_init fills the desktop's folder variables and puts the
// Homebrew and /usr/local folders in PATH. Records are written through compat_store_u32 and
// compat_store_u64 at byte offsets that the static asserts tie to the record layout, so a layout
// that drifts stops the build.
static_assert(sizeof(FILETIME) == 8 && alignof(FILETIME) == 4, "FILETIME is two 32-bit halves");
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8, "64-bit values");
static_assert(sizeof(INIT_ONCE) == sizeof(void *), "a once object is pointer-sized");
static_assert(sizeof(pthread_once_t) <= sizeof(INIT_ONCE), "the once-control fits the object");
// Only because a zeroed PTHREAD_ONCE_INIT holds can a zero-initialised INIT_ONCE be handed
// straight to pthread_once.
static_assert(PTHREAD_ONCE_INIT == 0, "a zeroed once object is a fresh once-control");

/* MEMORYSTATUSEX offsets; the record is written field by field at these. */
enum {
    MEM_OFF_LOAD = 4,
    MEM_OFF_TOTAL_PHYS = 8,
    MEM_OFF_AVAIL_PHYS = 16,
    MEM_OFF_TOTAL_PAGE = 24,
    MEM_OFF_AVAIL_PAGE = 32,
    MEM_OFF_TOTAL_VIRTUAL = 40,
    MEM_OFF_AVAIL_VIRTUAL = 48,
    MEM_SIZE = 64
};
static_assert(sizeof(MEMORYSTATUSEX) == MEM_SIZE, "MEMORYSTATUSEX is 64 bytes");
static_assert(offsetof(MEMORYSTATUSEX, dwMemoryLoad) == MEM_OFF_LOAD, "load at 4");
static_assert(offsetof(MEMORYSTATUSEX, ullTotalPhys) == MEM_OFF_TOTAL_PHYS, "total at 8");
static_assert(offsetof(MEMORYSTATUSEX, ullAvailPhys) == MEM_OFF_AVAIL_PHYS, "avail at 16");
static_assert(offsetof(MEMORYSTATUSEX, ullTotalPageFile) == MEM_OFF_TOTAL_PAGE, "page at 24");
static_assert(offsetof(MEMORYSTATUSEX, ullAvailPageFile) == MEM_OFF_AVAIL_PAGE, "page at 32");
static_assert(offsetof(MEMORYSTATUSEX, ullTotalVirtual) == MEM_OFF_TOTAL_VIRTUAL, "virt at 40");
static_assert(offsetof(MEMORYSTATUSEX, ullAvailVirtual) == MEM_OFF_AVAIL_VIRTUAL, "virt at 48");

/* ---- Shared folders and times ------------------------------------------- */

void compat_home_folder(char *out, size_t size) {
    // An empty HOME counts as unset; a set HOME wins over the password database.
    const char *home = getenv("HOME");
    if (home && home[0]) {
        snprintf(out, size, "%s", home);
        return;
    }
    struct passwd entry, *found = nullptr;
    char scratch[4096];
    // The entry must fit the 4096-byte scratch; if the lookup fails or gives no folder, the result
    // is "/".
    if (getpwuid_r(getuid(), &entry, scratch, sizeof scratch, &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0]) {
        snprintf(out, size, "%s", found->pw_dir);
        return;
    }
    snprintf(out, size, "/");
}

void compat_data_folder(char *out, size_t size) {
    const char *data = getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME is used; a relative one is ignored, as the XDG base-directory
    // rules require.
    if (data && data[0] == '/') {
        snprintf(out, size, "%s", data);
        return;
    }
    char home[1024];
    compat_home_folder(home, sizeof home);
    // A home of "/" becomes "" so the result is "/.local/share" rather than "//.local/share".
    snprintf(out, size, "%s/.local/share", strcmp(home, "/") == 0 ? "" : home);
}

static const int64_t kEpochDifference = 116444736000000000ll; /* 1601 to 1970 in 100 ns */

uint64_t compat_filetime_from_unix(int64_t seconds, int64_t nanoseconds) {
    // Counts 100 ns ticks and drops the nanoseconds below 100: seconds 0 and nanoseconds 150 give
    // 116444736000000001.
    return (uint64_t)(seconds * 10000000ll + nanoseconds / 100 + kEpochDifference);
}

struct timespec compat_unix_from_filetime(uint64_t filetime) {
    struct timespec out;
    // 11644473600 is the same epoch gap in seconds: filetime 116444736000000015 gives tv_sec 0 and
    // tv_nsec 1500.
    out.tv_sec = (time_t)((int64_t)(filetime / 10000000ull) - 11644473600ll);
    out.tv_nsec = (long)((filetime % 10000000ull) * 100ull);
    return out;
}

/* ---- Environment -------------------------------------------------------- */

DWORD GetEnvironmentVariableA(const char *name, char *buffer, DWORD size) {
    const char *value = name ? getenv(name) : nullptr;
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        if (buffer && size >= 1) buffer[0] = 0;
        return 0;
    }
    size_t length = strlen(value);
    // A length with no room for the terminator in a DWORD returns 0 without setting a last error.
    if (length >= 0xFFFFFFFFu) return 0;
    // Too small a buffer returns the size needed including the terminator, while a copy returns
    // the length without it: "abc" with size 3 returns 4 and leaves buffer alone; with size 4 it
    // copies and returns 3.
    if (!buffer || size < length + 1) return (DWORD)(length + 1);
    memcpy(buffer, value, length + 1);
    return (DWORD)length;
}

DWORD GetEnvironmentVariableW(const WCHAR *name, WCHAR *buffer, DWORD size) {
    char utf8_name[256];
    // A name that does not convert into 255 UTF-8 bytes is treated as not set.
    const char *value =
        compat_wide_to_utf8(name, utf8_name, sizeof utf8_name) ? getenv(utf8_name) : nullptr;
    // A value of 1024 bytes or more, or an empty one, also returns 0 with the buffer emptied, but
    // only a missing value sets ERROR_ENVVAR_NOT_FOUND.
    if (!value || strlen(value) >= 1024 || !value[0]) {
        if (!value) SetLastError(ERROR_ENVVAR_NOT_FOUND);
        if (buffer && size >= 1) buffer[0] = 0;
        return 0;
    }
    int needed = MultiByteToWideChar(CP_UTF8, 0, value, -1, nullptr, 0); /* with terminator */
    if (!buffer || size < (DWORD)needed) return (DWORD)needed;
    /* The value fits (it is under 1024 bytes), so a size past the largest int
     * is passed as exactly what it needs rather than turning negative. */
    MultiByteToWideChar(CP_UTF8, 0, value, -1, buffer, needed);
    // Same convention as the narrow call: the count of wide characters without the terminator.
    return (DWORD)(needed - 1);
}

BOOL SetEnvironmentVariableA(const char *name, const char *value) {
    // Empty names and names holding '=' are refused before setenv; a null value removes the
    // variable.
    if (!name || !name[0] || strchr(name, '=')) return 0;
    return (value ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

static const char kBrewBin[] = "/home/linuxbrew/.linuxbrew/bin";

void kiln_compat_init(void) {
    // With SIGPIPE ignored, writing to a pipe whose reader has ended fails with EPIPE instead of
    // ending this process.
    signal(SIGPIPE, SIG_IGN);

    char data[1024], home[1024];
    compat_data_folder(data, sizeof data);
    compat_home_folder(home, sizeof home);
    // Values already set are kept; both application-data variables get the same data folder.
    if (!getenv("APPDATA")) setenv("APPDATA", data, 1);
    if (!getenv("LOCALAPPDATA")) setenv("LOCALAPPDATA", data, 1);
    if (!getenv("USERPROFILE")) setenv("USERPROFILE", home, 1);

    const char *path = getenv("PATH");
    if (!path) path = "/usr/bin:/bin:/usr/sbin:/sbin";
    // Any occurrence of the Homebrew folder in PATH leaves PATH untouched, so /usr/local/bin is
    // then not added either.
    if (strstr(path, kBrewBin)) return;
    char joined[4096];
    // Homebrew comes first, then /usr/local/bin, then the old PATH; the text is cut at 4095 bytes.
    snprintf(joined, sizeof joined, "%s:/usr/local/bin:%s", kBrewBin, path);
    setenv("PATH", joined, 1);
}

/* ---- Time and once-only work -------------------------------------------- */

void GetSystemTimeAsFileTime(FILETIME *time) {
    if (!time) return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t value = compat_filetime_from_unix(now.tv_sec, now.tv_nsec);
    // FILETIME is only 4-byte aligned, so the 64-bit value is stored through the helper rather
    // than by a direct write.
    compat_store_u64(time, 0, value);
}

/* The once routine takes no argument: what to run travels in the calling
 * thread's storage. pthread_once runs the routine on the thread that calls it,
 * and a routine that itself runs once-only work restores the outer values. */
struct OnceCall {
    INIT_ONCE *once;
    PINIT_ONCE_FN function;
    void *parameter;
};
static thread_local OnceCall t_once = {nullptr, nullptr, nullptr};

static void run_once(void) {
    OnceCall call = t_once;
    call.function(call.once, call.parameter, nullptr);
}

BOOL InitOnceExecuteOnce(INIT_ONCE *once, PINIT_ONCE_FN function, void *parameter, void **context) {
    (void)context;
    if (!once || !function) return 0;
    OnceCall outer = t_once;
    t_once = OnceCall{once, function, parameter};
    // When another thread has already run the routine, pthread_once returns without calling
    // run_once; either way the result is 1 and context is never written.
    pthread_once(reinterpret_cast<pthread_once_t *>(once), run_once);
    t_once = outer;
    return 1;
}

/* ---- Memory and disk ---------------------------------------------------- */

/* MemTotal and MemAvailable in bytes; 0 for what cannot be read. */
static void read_meminfo(uint64_t *total, uint64_t *available) {
    *total = 0;
    *available = 0;
    FILE *file = fopen("/proc/meminfo", "re");
    if (!file) return;
    char line[256];
    while (fgets(line, sizeof line, file)) {
        unsigned long long kib = 0;
        // The figures are in KiB; a line missing from the file leaves its value at 0.
        if (sscanf(line, "MemTotal: %llu kB", &kib) == 1) *total = kib * 1024ull;
        if (sscanf(line, "MemAvailable: %llu kB", &kib) == 1) *available = kib * 1024ull;
    }
    fclose(file);
    // Clamping keeps the load below from wrapping when MemAvailable exceeds MemTotal.
    if (*available > *total) *available = *total;
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX *status) {
    if (!status) return 0;
    uint64_t total, available;
    read_meminfo(&total, &available);
    // The integer division rounds the free share down, so the load rounds up: 8 GiB total with 2
    // GiB available gives 75, and a third available gives 67.
    uint32_t load = total ? (uint32_t)(100 - available * 100 / total) : 0;
    compat_store_u32(status, MEM_OFF_LOAD, load);
    compat_store_u64(status, MEM_OFF_TOTAL_PHYS, total);
    compat_store_u64(status, MEM_OFF_AVAIL_PHYS, available);
    // Swap is not read: the page-file and virtual figures are reported as twice the physical total
    // and as total plus available.
    compat_store_u64(status, MEM_OFF_TOTAL_PAGE, 2 * total);
    compat_store_u64(status, MEM_OFF_AVAIL_PAGE, total + available);
    compat_store_u64(status, MEM_OFF_TOTAL_VIRTUAL, 2 * total);
    compat_store_u64(status, MEM_OFF_AVAIL_VIRTUAL, total + available);
    return 1;
}

BOOL GetDiskFreeSpaceExA(const char *path, ULARGE_INTEGER *free_to_caller, ULARGE_INTEGER *total,
                         ULARGE_INTEGER *total_free) {
    struct statvfs info;
    if (!path || statvfs(path, &info) != 0) return 0;
    /* Block counts are in fragment-size units. */
    uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    if (free_to_caller) free_to_caller->QuadPart = (uint64_t)info.f_bavail * unit;
    if (total) total->QuadPart = (uint64_t)info.f_blocks * unit;
    // f_bfree also counts the blocks reserved for the superuser, so it can exceed f_bavail.
    if (total_free) total_free->QuadPart = (uint64_t)info.f_bfree * unit;
    return 1;
}
