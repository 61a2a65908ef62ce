/* files.cpp: files, attributes, times, moving, copying, listings and folders on
 * POSIX files. */
#include "compat/desktop/files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/compat_internal.h"

/* ---- Record layouts ----------------------------------------------------- */

/* Offsets of the file data shared by WIN32_FILE_ATTRIBUTE_DATA and the first
 * 36 bytes of WIN32_FIND_DATAA, and of the rest of the find data. Records are
 * written byte by byte at these offsets, little-endian. */
enum {
    DATA_OFF_ATTRIBUTES = 0,
    DATA_OFF_CREATION = 4,
    DATA_OFF_ACCESS = 12,
    DATA_OFF_WRITE = 20,
    DATA_OFF_SIZE_HIGH = 28,
    DATA_OFF_SIZE_LOW = 32,
    DATA_SIZE = 36,
    FIND_OFF_RESERVED0 = 36,
    FIND_OFF_RESERVED1 = 40,
    FIND_OFF_NAME = 44,
    FIND_NAME_SIZE = 1024,
    FIND_OFF_ALTERNATE = 1068,
    FIND_SIZE = 1084
};
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == DATA_SIZE, "36-byte attribute data");
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftCreationTime) == DATA_OFF_CREATION, "at 4");
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastAccessTime) == DATA_OFF_ACCESS, "at 12");
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastWriteTime) == DATA_OFF_WRITE, "at 20");
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeHigh) == DATA_OFF_SIZE_HIGH, "at 28");
static_assert(offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow) == DATA_OFF_SIZE_LOW, "at 32");
static_assert(sizeof(WIN32_FIND_DATAA) == FIND_SIZE, "1084-byte find data");
static_assert(offsetof(WIN32_FIND_DATAA, ftCreationTime) == DATA_OFF_CREATION, "at 4");
static_assert(offsetof(WIN32_FIND_DATAA, ftLastWriteTime) == DATA_OFF_WRITE, "at 20");
static_assert(offsetof(WIN32_FIND_DATAA, nFileSizeLow) == DATA_OFF_SIZE_LOW, "at 32");
static_assert(offsetof(WIN32_FIND_DATAA, dwReserved0) == FIND_OFF_RESERVED0, "at 36");
static_assert(offsetof(WIN32_FIND_DATAA, dwReserved1) == FIND_OFF_RESERVED1, "at 40");
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == FIND_OFF_NAME, "at 44");
static_assert(offsetof(WIN32_FIND_DATAA, cAlternateFileName) == FIND_OFF_ALTERNATE, "at 1068");

static uint64_t load_filetime(const FILETIME *time) {
    const unsigned char *at = reinterpret_cast<const unsigned char *>(time);
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) value = (value << 8) | at[i];
    return value;
}

/* ---- Examining files ---------------------------------------------------- */

/* What the calls read of a file: statx, with the birth time when the file
 * system keeps one. */
struct FileStatus {
    uint32_t mode;
    uint64_t size;
    uint64_t created, accessed, written; /* file times; created 0 when unknown */
};

static bool examine_at(int dirfd, const char *path, int flags, FileStatus *out) {
    struct statx info;
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &info) == 0) {
        out->mode = info.stx_mode;
        out->size = info.stx_size;
        out->created =
            (info.stx_mask & STATX_BTIME)
                ? compat_filetime_from_unix(info.stx_btime.tv_sec, info.stx_btime.tv_nsec)
                : 0;
        out->accessed = compat_filetime_from_unix(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
        out->written = compat_filetime_from_unix(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
        return true;
    }
    if (errno != ENOSYS) return false;
    struct stat plain; /* kernels without statx: no birth time */
    if (fstatat(dirfd, path, &plain, flags & AT_EMPTY_PATH) != 0) return false;
    out->mode = plain.st_mode;
    out->size = (uint64_t)plain.st_size;
    out->created = 0;
    out->accessed = compat_filetime_from_unix(plain.st_atim.tv_sec, plain.st_atim.tv_nsec);
    out->written = compat_filetime_from_unix(plain.st_mtim.tv_sec, plain.st_mtim.tv_nsec);
    return true;
}

static bool examine(const char *path, FileStatus *out) {
    return path && examine_at(AT_FDCWD, path, 0, out);
}

/* An open file is examined through its descriptor, so a rename or unlink
 * after opening does not matter; a folder opened as a file through its path. */
static bool examine_open(const HandleRecord *record, FileStatus *out) {
    if (record->fd >= 0) return examine_at(record->fd, "", AT_EMPTY_PATH, out);
    return record->path[0] && examine(record->path, out);
}

/* The last path component, ignoring closing slashes, starts with a dot. */
static bool hidden_name(const char *path) {
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/') end--;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') start--;
    return start < end && path[start] == '.';
}

static DWORD attributes_of(const char *path, uint32_t mode) {
    DWORD attributes = S_ISDIR(mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (hidden_name(path)) attributes |= FILE_ATTRIBUTE_HIDDEN;
    if (!(mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

/* The 36 bytes of file data at the start of both records. */
static void store_file_data(void *record, const char *name, const FileStatus &status) {
    compat_store_u32(record, DATA_OFF_ATTRIBUTES, attributes_of(name, status.mode));
    compat_store_u64(record, DATA_OFF_CREATION, status.created);
    compat_store_u64(record, DATA_OFF_ACCESS, status.accessed);
    compat_store_u64(record, DATA_OFF_WRITE, status.written);
    compat_store_u32(record, DATA_OFF_SIZE_HIGH, (uint32_t)(status.size >> 32));
    compat_store_u32(record, DATA_OFF_SIZE_LOW, (uint32_t)status.size);
}

/* ---- Open files --------------------------------------------------------- */

HANDLE CreateFileA(const char *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
    (void)share;
    (void)security;
    (void)flags;
    (void)template_file;
    if (!path || strlen(path) >= sizeof(HandleRecord::path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int fd = -1;
    struct stat info;
    if (!(stat(path, &info) == 0 && S_ISDIR(info.st_mode))) {
        int open_flags = access >= 0xC0000000u    ? O_RDWR
                         : access & GENERIC_WRITE ? O_WRONLY
                                                  : O_RDONLY;
        switch (disposition) {
            case CREATE_ALWAYS:
                open_flags |= O_CREAT | O_TRUNC;
                break;
            case OPEN_ALWAYS:
                open_flags |= O_CREAT;
                break;
            /* The desktop's meanings: only a new file, and only an existing
             * file, emptied. Opening an existing file as it is instead would
             * let a writer leave old bytes behind its own. */
            case CREATE_NEW:
                open_flags |= O_CREAT | O_EXCL;
                break;
            case TRUNCATE_EXISTING:
                open_flags |= O_TRUNC;
                break;
            default:
                break;
        }
        do fd = open(path, open_flags | O_CLOEXEC, 0644);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            SetLastError(disposition == CREATE_NEW && errno == EEXIST ? ERROR_FILE_EXISTS
                                                                      : ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    }
    HandleRecord *record = compat_record_new(QV_HANDLE_FILE);
    if (!record) {
        if (fd >= 0) close(fd);
        return INVALID_HANDLE_VALUE;
    }
    record->fd = fd;
    snprintf(record->path, sizeof record->path, "%s", path);
    return record;
}

HANDLE CreateFileW(const WCHAR *path, DWORD access, DWORD share, SECURITY_ATTRIBUTES *security,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
    char utf8[1024];
    if (!compat_wide_to_utf8(path, utf8, sizeof utf8)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(utf8, access, share, security, disposition, flags, template_file);
}

BOOL ReadFile(HANDLE handle, void *buffer, DWORD count, DWORD *count_read, void *overlapped) {
    (void)overlapped;
    if (count_read) *count_read = 0;
    int fd = compat_descriptor(handle);
    if (fd < 0 || (!buffer && count > 0)) return 0;
    if (count == 0) return 1;
    ssize_t n;
    do n = read(fd, buffer, count);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    if (count_read) *count_read = (DWORD)n;
    return 1;
}

BOOL WriteFile(HANDLE handle, const void *data, DWORD count, DWORD *count_written,
               void *overlapped) {
    (void)overlapped;
    if (count_written) *count_written = 0;
    int fd = compat_descriptor(handle);
    if (fd < 0 || (!data && count > 0)) return 0;
    /* A pipe without reader would raise SIGPIPE, and a write past the file
     * size limit SIGXFSZ; either ends a program that has not ignored it. Block
     * both for this thread while writing and take back the one a failed write
     * raised, so the call just fails. */
    sigset_t write_signals, old_mask, pending;
    sigemptyset(&write_signals);
    sigaddset(&write_signals, SIGPIPE);
    sigaddset(&write_signals, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &write_signals, &old_mask);
    sigpending(&pending);
    const bool pipe_pending = sigismember(&pending, SIGPIPE);
    const bool size_pending = sigismember(&pending, SIGXFSZ);

    const char *bytes = static_cast<const char *>(data);
    DWORD written = 0;
    int failure = 0;
    while (written < count) {
        ssize_t n = write(fd, bytes + written, count - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        written += (DWORD)n;
    }
    sigset_t raised;
    sigemptyset(&raised);
    if (failure == EPIPE && !pipe_pending) sigaddset(&raised, SIGPIPE);
    if (failure == EFBIG && !size_pending) sigaddset(&raised, SIGXFSZ);
    if (!sigisemptyset(&raised)) {
        struct timespec no_wait = {0, 0};
        sigtimedwait(&raised, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (count_written) *count_written = written;
    /* Part of the data written is a failure: the caller learns how much from
     * *count_written, as with a full disk or the file size limit. */
    return written == count;
}

BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *access, FILETIME *write) {
    HandleRecord *record = compat_record_kind(file, QV_HANDLE_FILE);
    FileStatus status;
    if (!record || !examine_open(record, &status)) return 0;
    if (creation) compat_store_u64(creation, 0, status.created);
    if (access) compat_store_u64(access, 0, status.accessed);
    if (write) compat_store_u64(write, 0, status.written);
    return 1;
}

BOOL SetFileTime(HANDLE file, const FILETIME *creation, const FILETIME *access,
                 const FILETIME *write) {
    (void)creation;
    HandleRecord *record = compat_record_kind(file, QV_HANDLE_FILE);
    if (!record) return 0;
    struct timespec times[2];
    times[0] = access ? compat_unix_from_filetime(load_filetime(access)) : timespec{0, UTIME_OMIT};
    times[1] = write ? compat_unix_from_filetime(load_filetime(write)) : timespec{0, UTIME_OMIT};
    if (record->fd >= 0) return futimens(record->fd, times) == 0;
    return record->path[0] && utimensat(AT_FDCWD, record->path, times, 0) == 0;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size) {
    HandleRecord *record = compat_record_kind(file, QV_HANDLE_FILE);
    FileStatus status;
    if (!record || !size || !examine_open(record, &status)) return 0;
    size->QuadPart = (int64_t)status.size;
    return 1;
}

BOOL FlushFileBuffers(HANDLE file) {
    HandleRecord *record = compat_record_kind(file, QV_HANDLE_FILE);
    if (!record || record->fd < 0) return 0;
    int result;
    do result = fsync(record->fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

/* ---- Attributes --------------------------------------------------------- */

DWORD GetFileAttributesA(const char *path) {
    FileStatus status;
    if (!examine(path, &status)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_of(path, status.mode);
}

DWORD GetFileAttributesW(const WCHAR *path) {
    char utf8[1024];
    if (!compat_wide_to_utf8(path, utf8, sizeof utf8)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesA(utf8);
}

BOOL GetFileAttributesExA(const char *path, int level, void *data) {
    (void)level;
    FileStatus status;
    if (!data || !examine(path, &status)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    memset(data, 0, DATA_SIZE);
    store_file_data(data, path, status);
    return 1;
}

BOOL GetFileAttributesExW(const WCHAR *path, int level, void *data) {
    char utf8[1024];
    if (!compat_wide_to_utf8(path, utf8, sizeof utf8)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return GetFileAttributesExA(utf8, level, data);
}

/* ---- Deleting ----------------------------------------------------------- */

BOOL DeleteFileA(const char *path) { return path && unlink(path) == 0; }

BOOL DeleteFileW(const WCHAR *path) {
    char utf8[1024];
    return compat_wide_to_utf8(path, utf8, sizeof utf8) && DeleteFileA(utf8);
}

BOOL RemoveDirectoryA(const char *path) {
    if (!path) return 0;
    char litter[1100];
    if (snprintf(litter, sizeof litter, "%s/.DS_Store", path) < (int)sizeof litter) unlink(litter);
    return rmdir(path) == 0;
}

/* ---- Copying ------------------------------------------------------------ */

static bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static bool write_all(int fd, const char *data, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= (size_t)n;
    }
    return true;
}

/* All of in's data into out, in kernel where the file systems allow. */
static bool copy_data(int in, int out) {
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
                return false;
            kernel_copy = false; /* nothing was copied by the failed call */
        }
        char chunk[65536];
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, chunk, (size_t)n)) return false;
    }
}

/* Copies a regular file with its permissions and times. On failure sets the
 * last error: 80 when the existing target stopped the copy, else 2. */
static bool copy_file(const char *from, const char *to, bool exclusive) {
    if (!from || !to) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    int in = open(from, O_RDONLY | O_CLOEXEC);
    struct stat source;
    if (in < 0 || fstat(in, &source) != 0 || !S_ISREG(source.st_mode)) {
        if (in >= 0) close(in);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    /* Set-id bits are not carried to a copy owned by whoever copies. */
    mode_t mode = source.st_mode & 0777;
    bool created = true;
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0 && errno == EEXIST && !exclusive) {
        created = false;
        out = open(to, O_WRONLY | O_CLOEXEC);
    }
    if (out < 0) {
        struct stat target;
        SetLastError(errno == EEXIST || lstat(to, &target) == 0 ? ERROR_FILE_EXISTS
                                                                : ERROR_FILE_NOT_FOUND);
        close(in);
        return false;
    }
    struct stat target;
    if (fstat(out, &target) != 0 || same_file(source, target)) {
        /* Copying a file onto itself would empty it before reading it. */
        SetLastError(ERROR_FILE_EXISTS);
        close(in);
        close(out);
        return false;
    }
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    bool copied = ftruncate(out, 0) == 0 && copy_data(in, out) && fchmod(out, mode) == 0 &&
                  futimens(out, times) == 0;
    close(in);
    if (close(out) != 0) copied = false;
    if (!copied) {
        if (created) unlink(to);
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return copied;
}

BOOL CopyFileA(const char *from, const char *to, BOOL fail_if_exists) {
    return copy_file(from, to, fail_if_exists != 0);
}

/* ---- Moving ------------------------------------------------------------- */

/* A rename that never replaces. Returns 1, or 0 with the last error set and
 * *cause the errno of the failed rename (EEXIST for a target in the way). */
static BOOL move_exclusive(const char *from, const char *to, int *cause) {
    *cause = 0;
    if (!from || !to) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
    int failure = errno;
    struct stat source, target;
    if (failure == EEXIST) {
        /* The target may be the source itself under another letter case on a
         * volume that ignores case: then a plain rename is the rename wanted. */
        if (strcmp(from, to) != 0 && lstat(from, &source) == 0 && lstat(to, &target) == 0 &&
            same_file(source, target))
            return rename(from, to) == 0;
        *cause = EEXIST;
        SetLastError(ERROR_ALREADY_EXISTS);
        return 0;
    }
    if (failure == EINVAL || failure == ENOTSUP || failure == EOPNOTSUPP || failure == ENOSYS) {
        /* A file system without exclusive renames: check, then rename. */
        if (lstat(to, &target) != 0) return rename(from, to) == 0;
        if (lstat(from, &source) == 0 && same_file(source, target)) return rename(from, to) == 0;
        *cause = EEXIST;
        SetLastError(ERROR_ALREADY_EXISTS);
        return 0;
    }
    *cause = failure;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

/* True when the folder holding path lets entries be removed: writable, on a
 * volume mounted for writing. */
static bool folder_allows_removal(const char *path) {
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s", path);
    char *slash = strrchr(folder, '/');
    if (!slash)
        snprintf(folder, sizeof folder, ".");
    else if (slash == folder)
        folder[1] = 0;
    else
        *slash = 0;
    return access(folder, W_OK) == 0;
}

/* A replacing move across volumes. The copy goes to a hidden file beside the
 * target and is renamed over it only once it is whole, so the old target
 * stays untouched until the new content is fully in place. A source whose
 * folder refuses removal is found before that and the move fails with the
 * target intact; a source that still cannot be deleted afterwards leaves the
 * new content in place and both files, and fails. No content is ever lost. */
static BOOL move_by_copy_over(const char *from, const char *to) {
    if (!folder_allows_removal(from)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    char staging[PATH_MAX];
    const char *slash = strrchr(to, '/');
    const int folder_length = slash ? (int)(slash - to + 1) : 0;
    if (snprintf(staging, sizeof staging, "%.*s.%s.moving-XXXXXX", folder_length, to,
                 slash ? slash + 1 : to) >= (int)sizeof staging) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    int reserved = mkstemp(staging);
    if (reserved < 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    close(reserved);
    if (!copy_file(from, staging, false)) {
        unlink(staging);
        return 0;
    }
    if (rename(staging, to) != 0) {
        unlink(staging);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (unlink(from) == 0) return 1;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

BOOL MoveFileA(const char *from, const char *to) {
    int cause;
    return move_exclusive(from, to, &cause);
}

BOOL MoveFileExA(const char *from, const char *to, DWORD flags) {
    if (!from || !to) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    int cause = 0;
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    if (replace) {
        if (rename(from, to) == 0) return 1;
        cause = errno;
    } else {
        if (move_exclusive(from, to, &cause)) return 1;
        if (cause == EEXIST) return 0;
    }
    if (!(flags & MOVEFILE_COPY_ALLOWED) || cause != EXDEV) return 0;
    if (replace) return move_by_copy_over(from, to);
    if (!copy_file(from, to, true)) return 0;
    if (unlink(from) == 0) return 1;
    /* The source stays: take the copy back rather than report a move that
     * left two files. The target did not exist, so nothing else is lost. */
    unlink(to);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

/* ---- Folder listings ---------------------------------------------------- */

/* Fills *data with the search's next match; false when the folder has none. */
static bool next_match(HandleRecord *record, WIN32_FIND_DATAA *data) {
    DIR *directory = static_cast<DIR *>(record->directory);
    const bool everything = strcmp(record->pattern, "*") == 0;
    while (struct dirent *entry = readdir(directory)) {
        const char *name = entry->d_name;
        if (fnmatch(record->pattern, name, FNM_CASEFOLD) != 0) continue;
        if (!everything && strncmp(name, "._", 2) == 0) continue;
        char full[2048];
        snprintf(full, sizeof full, "%s/%s", record->folder, name);
        FileStatus status;
        if (!examine(full, &status)) continue;
        if (data) {
            memset(data, 0, FIND_SIZE);
            store_file_data(data, name, status);
            char *field = reinterpret_cast<char *>(data) + FIND_OFF_NAME;
            snprintf(field, FIND_NAME_SIZE, "%s", name);
        }
        return true;
    }
    return false;
}

HANDLE FindFirstFileA(const char *pattern, WIN32_FIND_DATAA *data) {
    HandleRecord *record = pattern ? compat_record_new(QV_HANDLE_FIND) : nullptr;
    if (!record) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const char *slash = strrchr(pattern, '/');
    const char *name = slash ? slash + 1 : pattern;
    size_t folder_length = slash ? (size_t)(slash - pattern) : 1;
    bool fits = folder_length < sizeof record->folder && strlen(name) < sizeof record->pattern;
    if (fits) {
        if (!slash)
            snprintf(record->folder, sizeof record->folder, ".");
        else if (folder_length == 0)
            snprintf(record->folder, sizeof record->folder, "/");
        else
            snprintf(record->folder, sizeof record->folder, "%.*s", (int)folder_length, pattern);
        snprintf(record->pattern, sizeof record->pattern, "%s",
                 strcmp(name, "*.*") == 0 ? "*" : name);
        record->directory = opendir(record->folder);
    }
    if (!record->directory || !next_match(record, data)) {
        if (record->directory) closedir(static_cast<DIR *>(record->directory));
        compat_record_free(record);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return record;
}

BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA *data) {
    HandleRecord *record = compat_record_kind(search, QV_HANDLE_FIND);
    return record && record->directory && next_match(record, data);
}

BOOL FindClose(HANDLE search) { return CloseHandle(search); }

/* ---- Paths and folders -------------------------------------------------- */

/* Copies text cut to size - 1 bytes and terminated; returns the bytes written,
 * or the size needed with the terminator when there is no room at all. */
static DWORD copy_out(const char *text, char *buffer, DWORD size) {
    size_t length = strlen(text);
    if (!buffer || size == 0) return (DWORD)(length + 1);
    if (length > size - 1) length = size - 1;
    memcpy(buffer, text, length);
    buffer[length] = 0;
    return (DWORD)length;
}

static void temp_folder(char *out, size_t size) {
    const char *folder = getenv("TMPDIR");
    if (!folder || folder[0] != '/') folder = "/tmp";
    size_t length = strlen(folder);
    snprintf(out, size, "%s%s", folder, length && folder[length - 1] == '/' ? "" : "/");
}

DWORD GetTempPathA(DWORD size, char *buffer) {
    char folder[1024];
    temp_folder(folder, sizeof folder);
    return copy_out(folder, buffer, size);
}

DWORD GetTempPathW(DWORD size, WCHAR *buffer) {
    char folder[1024];
    temp_folder(folder, sizeof folder);
    WCHAR wide[1024];
    int count = MultiByteToWideChar(CP_UTF8, 0, folder, -1, wide, 1024); /* with terminator */
    if (count <= 0) return 0;
    if (!buffer || size == 0) return (DWORD)count;
    DWORD length = (DWORD)count - 1;
    if (length > size - 1) length = size - 1;
    memcpy(buffer, wide, length * sizeof(WCHAR));
    buffer[length] = 0;
    return length;
}

DWORD GetFullPathNameA(const char *name, DWORD size, char *buffer, char **file_part) {
    if (!name) return 0;
    char full[1024];
    if (name[0] == '/') {
        snprintf(full, sizeof full, "%s", name);
    } else {
        char folder[1024];
        if (!getcwd(folder, sizeof folder)) folder[0] = 0;
        snprintf(full, sizeof full, "%s/%s", folder, name);
    }
    DWORD written = copy_out(full, buffer, size);
    if (file_part && buffer && size > 0) {
        char *slash = strrchr(buffer, '/');
        *file_part = slash ? slash + 1 : buffer;
    }
    return written;
}

/* A folder named in the desktop's user-dirs.dirs (key XDG_DOCUMENTS_DIR and
 * the like), "$HOME/..." or absolute; else home + "/" + fallback. */
static void user_folder(const char *key, const char *fallback, char *out, size_t size) {
    char home[1024], config[1200];
    compat_home_folder(home, sizeof home);
    if (strcmp(home, "/") == 0) home[0] = 0;
    const char *config_home = getenv("XDG_CONFIG_HOME");
    if (config_home && config_home[0] == '/')
        snprintf(config, sizeof config, "%s/user-dirs.dirs", config_home);
    else
        snprintf(config, sizeof config, "%s/.config/user-dirs.dirs", home);
    snprintf(out, size, "%s/%s", home, fallback);

    FILE *file = fopen(config, "re");
    if (!file) return;
    char line[1200];
    const size_t key_length = strlen(key);
    while (fgets(line, sizeof line, file)) {
        if (strncmp(line, key, key_length) != 0 || strncmp(line + key_length, "=\"", 2) != 0)
            continue;
        char *value = line + key_length + 2;
        char *close_quote = strchr(value, '"');
        if (!close_quote) continue;
        *close_quote = 0;
        if (strncmp(value, "$HOME/", 6) == 0)
            snprintf(out, size, "%s/%s", home, value + 6);
        else if (value[0] == '/')
            snprintf(out, size, "%s", value);
    }
    fclose(file);
}

HRESULT SHGetFolderPathA(HWND window, int folder, HANDLE token, DWORD flags, char *path) {
    (void)window;
    (void)token;
    (void)flags;
    if (!path) return E_INVALIDARG;
    switch (folder & 0xFF) {
        case CSIDL_PERSONAL:
            user_folder("XDG_DOCUMENTS_DIR", "Documents", path, 1024);
            break;
        case CSIDL_MYMUSIC:
            user_folder("XDG_MUSIC_DIR", "Music", path, 1024);
            break;
        default:
            compat_data_folder(path, 1024);
            break;
    }
    return S_OK;
}

/* The Contents/Resources folder of the bundle whose Contents/<arch> folder
 * holds the file, or "." when it lies in no bundle. */
static void resource_folder(const char *file, char *out, size_t size) {
    snprintf(out, size, ".");
    char contents[PATH_MAX];
    snprintf(contents, sizeof contents, "%s", file);
    for (int up = 0; up < 2; up++) { /* drop the file name, then the <arch> folder */
        char *slash = strrchr(contents, '/');
        if (!slash) return;
        *slash = 0;
    }
    const char *last = strrchr(contents, '/');
    if (strcmp(last ? last + 1 : contents, "Contents") != 0) return;
    char resources[PATH_MAX];
    if (snprintf(resources, sizeof resources, "%s/Resources", contents) >= (int)sizeof resources)
        return;
    struct stat info;
    if (stat(resources, &info) == 0 && S_ISDIR(info.st_mode)) snprintf(out, size, "%s", resources);
}

__attribute__((noinline)) DWORD GetModuleFileNameA(HMODULE module, char *buffer, DWORD size) {
    (void)module;
    if (!buffer || size == 0) return 0;
    /* The caller's module: a shared library by its path; the main program by
     * the name it was started with, which may be relative, so by its file. */
    char file[PATH_MAX] = "";
    Dl_info info;
    if (dladdr(__builtin_return_address(0), &info) && info.dli_fname && info.dli_fname[0] == '/') {
        snprintf(file, sizeof file, "%s", info.dli_fname);
    } else {
        ssize_t n = readlink("/proc/self/exe", file, sizeof file - 1);
        file[n > 0 ? n : 0] = 0;
    }
    char resources[PATH_MAX], full[PATH_MAX + 8];
    resource_folder(file, resources, sizeof resources);
    snprintf(full, sizeof full, "%s/kiln", resources);
    return copy_out(full, buffer, size);
}

FILE *_wfopen(const WCHAR *path, const WCHAR *mode) {
    char utf8_path[1024], utf8_mode[16];
    if (!compat_wide_to_utf8(path, utf8_path, sizeof utf8_path) ||
        !compat_wide_to_utf8(mode, utf8_mode, sizeof utf8_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(utf8_path, utf8_mode);
}
