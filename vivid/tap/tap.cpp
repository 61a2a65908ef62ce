/* tap.cpp: tap files and the publisher. See tap.h and tap_internal.h; the
 * reading side is in tap_reader.cpp. */
#include "vivid/tap/tap.h"
#include "vivid/tap/tap_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "shared tap fields and samples are accessed in host order, which must be little-endian");
static_assert(sizeof(float) == 4, "tap samples are 32-bit floats");
static_assert(VIVID_TAP_OFF_SLOTS + VIVID_TAP_SLOT_COUNT * VIVID_TAP_SLOT_SIZE + 64 ==
                  VIVID_TAP_HEADER_SIZE,
              "listener slots and the trailing zeros end the 256-byte header");
static_assert(VIVID_TAP_OFF_HEARTBEAT + 4 == VIVID_TAP_OFF_CLAIM &&
                  VIVID_TAP_OFF_CLAIM + 8 == VIVID_TAP_OFF_SLOTS,
              "the claimed index fills the 8 bytes before the slots");
static_assert(VIVID_TAP_OFF_NAME + VIVID_TAP_NAME_SIZE == VIVID_TAP_OFF_WRITE_INDEX,
              "names are 32 bytes each");
static_assert(VIVID_TAP_OFF_WRITE_INDEX % 8 == 0 && VIVID_TAP_OFF_ENGINE_FRAME % 8 == 0 &&
                  VIVID_TAP_OFF_CLAIM % 8 == 0,
              "64-bit shared fields are naturally aligned");
static_assert(VIVID_TAP_DEFAULT_CAPACITY * 2 * 4 + VIVID_TAP_HEADER_SIZE == 524544,
              "a default stereo tap is 256 + 65536 x 2 x 4 bytes");

struct VividTap {
    uint8_t *map;      /* the whole mapped file (private memory while no file could be made) */
    float *samples;    /* the ring, VIVID_TAP_HEADER_SIZE bytes into map */
    size_t size;       /* bytes mapped */
    uint32_t mask;     /* capacity - 1 */
    uint32_t channels; /* 1 or 2 */
    char path[VIVID_TAP_PATH_SIZE];
    /* What this publisher published, kept apart from the world-writable
     * header, which is rewritten from it at every tick. */
    char app[VIVID_TAP_NAME_SIZE];  /* reduced application name */
    char name[VIVID_TAP_NAME_SIZE]; /* reduced tap name */
    uint32_t rate;                  /* whole Hz */
    uint64_t written;               /* frames ever written: the write index */
    uint64_t engine;                /* the engine frame that follows the last written frame */
    int fd;                         /* the file, open with its advisory lock held; -1 while none */
    bool noted;                     /* a note file was written beside the tap */
    int32_t guard;                  /* guard entry of map; -1 while map is private memory */
    uint64_t retry_at; /* monotonic ms of the next attempt to make a file; 0 while one is mapped */
    dev_t device;      /* identity of the file this handle created, so close never */
    ino_t inode;       /* deletes a newer tap that replaced it under the same path */
};

static const char kBadArguments[] = "A TAP NEEDS A NAME, 1 OR 2 CHANNELS AND A RATE";

/* ---- Byte-level access to the header -------------------------------------- */

static void put_u32(uint8_t *header, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) header[offset + i] = (uint8_t)(value >> (8 * i));
}

uint32_t vivid__tap_get_u32(const uint8_t *header, size_t offset) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) value |= (uint32_t)header[offset + i] << (8 * i);
    return value;
}

/* The shared fields, one accessor each, so every access names its ordering. */
static uint32_t *alive_field(uint8_t *h) { return vivid__tap_u32_field(h, VIVID_TAP_OFF_ALIVE); }
static uint64_t *write_index_field(uint8_t *h) {
    return vivid__tap_u64_field(h, VIVID_TAP_OFF_WRITE_INDEX);
}
static uint64_t *engine_frame_field(uint8_t *h) {
    return vivid__tap_u64_field(h, VIVID_TAP_OFF_ENGINE_FRAME);
}
static uint64_t *claim_field(uint8_t *h) { return vivid__tap_u64_field(h, VIVID_TAP_OFF_CLAIM); }
static uint32_t *peak_field(uint8_t *h) { return vivid__tap_u32_field(h, VIVID_TAP_OFF_PEAK); }
static uint32_t *heartbeat_field(uint8_t *h) {
    return vivid__tap_u32_field(h, VIVID_TAP_OFF_HEARTBEAT);
}

uint32_t vivid__tap_now(void) { return (uint32_t)time(nullptr); }

/* ---- Names, directory, paths ------------------------------------------- */

size_t vivid__tap_reduce_name(const char *name, char out[VIVID_TAP_NAME_SIZE]) {
    memset(out, 0, VIVID_TAP_NAME_SIZE);
    size_t length = 0;
    for (; name && name[length] && length < VIVID_TAP_NAME_SIZE - 1; length++) {
        unsigned char c = (unsigned char)name[length];
        if (c >= 'A' && c <= 'Z')
            c = (unsigned char)(c - 'A' + 'a');
        else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            c = '-';
        out[length] = (char)c;
    }
    return length;
}

struct TapDir {
    char text[VIVID_TAP_DIR_SIZE];
};

static TapDir work_out_dir() {
    TapDir dir;
    const char *env = getenv("QUAVERLY_TAP_DIR");
    snprintf(dir.text, sizeof dir.text, "%s", env && env[0] ? env : "/tmp/quaverly-taps");
    return dir;
}

const char *vivid_tap_dir(void) {
    static const TapDir dir = work_out_dir(); /* thread-safe one-time initialisation */
    return dir.text;
}

const char *vivid__tap_ensure_dir(void) {
    const char *dir = vivid_tap_dir();
    /* Shared by every user: world-writable like /tmp, and sticky so nobody can
     * delete or rename another user's tap. Only a directory made here is changed. */
    if (mkdir(dir, 0777) == 0) chmod(dir, 01777);
    return dir;
}

int vivid__tap_dir_check(char *problem, size_t size) {
    const char *dir = vivid__tap_ensure_dir();
    struct stat info;
    const char *why = nullptr;
    if (lstat(dir, &info) != 0 || (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)))
        why = "COULD NOT WRITE %s";
    else if (S_ISLNK(info.st_mode))
        why = "TAP DIRECTORY %s IS A SYMBOLIC LINK; REMOVE IT OR SET QUAVERLY_TAP_DIR";
    else if (!(info.st_mode & S_ISVTX) && (info.st_mode & (S_IWGRP | S_IWOTH)))
        /* Anybody could replace or remove another user's taps in it. */
        why = "TAP DIRECTORY %s IS WRITABLE BY OTHER USERS BUT NOT STICKY";
    else if (!(info.st_mode & S_ISVTX) && info.st_uid != geteuid() && info.st_uid != 0)
        /* Its owner could replace or remove every tap in it. */
        why = "TAP DIRECTORY %s BELONGS TO ANOTHER USER AND IS NOT STICKY";
    if (why && problem && size > 0) snprintf(problem, size, why, dir);
    return why == nullptr;
}

int vivid__tap_path(const char *dir, const char *app, const char *name,
                    char out[VIVID_TAP_PATH_SIZE]) {
    int needed = snprintf(out, VIVID_TAP_PATH_SIZE, "%s/%s.%s.tap", dir, app, name);
    return needed >= 0 && needed < VIVID_TAP_PATH_SIZE;
}

/* ---- Validity and liveness -------------------------------------------- */

int vivid__tap_process_exists(int32_t pid) {
    if (pid <= 0) return 0;
    return kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

int vivid__tap_valid(const uint8_t *header, size_t size) {
    if (!header || size < VIVID_TAP_HEADER_SIZE) return 0;
    if (memcmp(header + VIVID_TAP_OFF_MAGIC, "VTAP", 4) != 0 ||
        vivid__tap_get_u32(header, VIVID_TAP_OFF_VERSION) != VIVID_TAP_VERSION ||
        vivid__tap_get_u32(header, VIVID_TAP_OFF_HEADER_SIZE) != VIVID_TAP_HEADER_SIZE)
        return 0;
    uint32_t channels = vivid__tap_get_u32(header, VIVID_TAP_OFF_CHANNELS);
    uint32_t capacity = vivid__tap_get_u32(header, VIVID_TAP_OFF_CAPACITY);
    if (channels != 1 && channels != 2) return 0;
    if (capacity < VIVID_TAP_MIN_CAPACITY || (capacity & (capacity - 1)) != 0) return 0;
    return size >= VIVID_TAP_HEADER_SIZE + (uint64_t)capacity * channels * 4;
}

int vivid__tap_live(const uint8_t *header) {
    uint32_t alive =
        __atomic_load_n((const uint32_t *)(header + VIVID_TAP_OFF_ALIVE), __ATOMIC_ACQUIRE);
    int32_t pid = (int32_t)vivid__tap_get_u32(header, VIVID_TAP_OFF_PID);
    return (alive & 1u) && vivid__tap_process_exists(pid);
}

/* The process holding listener slot i of a mapped header, when its
 * heartbeat is at most VIVID_TAP_LISTENER_TIMEOUT old at second now; 0 for
 * a free slot or a stale one. Reads the mapping alone. */
static int32_t beating_slot_pid(const uint8_t *header, int i, uint32_t now) {
    const uint8_t *slot = header + VIVID_TAP_OFF_SLOTS + i * VIVID_TAP_SLOT_SIZE;
    int32_t pid = __atomic_load_n((const int32_t *)slot, __ATOMIC_ACQUIRE);
    if (pid == 0) return 0;
    uint32_t beat = __atomic_load_n((const uint32_t *)(slot + 4), __ATOMIC_RELAXED);
    return (uint32_t)(now - beat) <= VIVID_TAP_LISTENER_TIMEOUT ? pid : 0;
}

int32_t vivid__tap_count_listeners_at(const uint8_t *header, uint32_t now) {
    int32_t live = 0;
    for (int i = 0; i < VIVID_TAP_SLOT_COUNT; i++) {
        int32_t pid = beating_slot_pid(header, i, now);
        if (pid != 0 && vivid__tap_process_exists(pid)) live++;
    }
    return live;
}

int32_t vivid__tap_count_listeners(const void *header) {
    if (!header) return 0;
    return vivid__tap_count_listeners_at((const uint8_t *)header, vivid__tap_now());
}

/* ---- Files ------------------------------------------------------------ */

/* Flags for every open of a path in the shared directory: never follow a
 * planted link, never leak the descriptor into a child, never block on a FIFO
 * or adopt a terminal. Anything that opens and is not a regular file is
 * refused afterwards. */
static const int kSafeOpen = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

static uint8_t *map_descriptor(int fd, size_t size) {
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : (uint8_t *)map;
}

int vivid__tap_open_entry(int dir_fd, const char *name, uint8_t header[VIVID_TAP_HEADER_SIZE],
                          struct stat *info) {
    int fd = openat(dir_fd, name, kSafeOpen);
    if (fd < 0) return -1;
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode) || info->st_size < VIVID_TAP_HEADER_SIZE ||
        pread(fd, header, VIVID_TAP_HEADER_SIZE, 0) != VIVID_TAP_HEADER_SIZE) {
        close(fd);
        return -1;
    }
    return fd;
}

int vivid__tap_lock(int fd, int attempts) {
    for (int attempt = 0; attempt < attempts; attempt++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno != EWOULDBLOCK && errno != EINTR) return 0;
        if (attempt + 1 < attempts) {
            struct timespec pause = {0, 5 * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    return 0;
}

int vivid__tap_still_at(int dir_fd, const char *name, int fd) {
    struct stat held, named;
    return fstat(fd, &held) == 0 && fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

uint8_t *vivid__tap_map_existing(const char *path, size_t *size) {
    int fd = open(path, kSafeOpen);
    if (fd < 0) return nullptr;
    struct stat info;
    uint8_t *map = nullptr;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= VIVID_TAP_HEADER_SIZE) {
        map = map_descriptor(fd, (size_t)info.st_size);
        if (map) *size = (size_t)info.st_size;
    }
    close(fd);
    return map;
}

__attribute__((format(printf, 3, 4))) static void set_error(char *error, int32_t error_size,
                                                            const char *format, ...) {
    if (!error || error_size <= 0) return;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(error, (size_t)error_size, format, arguments);
    va_end(arguments);
}

static uint32_t round_capacity(int32_t requested) {
    uint32_t wanted = requested <= 0 ? (uint32_t)VIVID_TAP_DEFAULT_CAPACITY : (uint32_t)requested;
    if (wanted > VIVID_TAP_MAX_CAPACITY) wanted = VIVID_TAP_MAX_CAPACITY;
    uint32_t capacity = VIVID_TAP_MIN_CAPACITY;
    while (capacity < wanted) capacity <<= 1;
    return capacity;
}

enum Existing { kPathFree, kPathReuse, kPathTakenByLiveTap, kPathRefused };

/* Looks at what already sits at path. A regular file that no publisher holds
 * (a dead publisher's tap, any other file) is removed so that a fresh file
 * can be created in its place; readers that still map the old file keep a
 * consistent old copy instead of seeing it truncated under them. Publishers
 * hold an advisory lock on their file for as long as they publish, so a file
 * that cannot be locked belongs to a live publisher whatever its header says;
 * a listing holds the lock of a dead tap only for a moment, hence the few
 * attempts. The lock belongs to the open file, not the process, so a tap of
 * another publisher in this same process (a second instance of a plug-in) is
 * kept as one of another process is; what this process left behind without
 * its lock (a handle that is gone) is replaced. Another user's file cannot be removed from the sticky directory;
 * it is reused in place instead, and *reuse_fd keeps it open and locked.
 * Anything but a regular file is refused. */
static Existing clear_path(const char *path, int *reuse_fd) {
    *reuse_fd = -1;
    struct stat info;
    if (lstat(path, &info) != 0) return errno == ENOENT ? kPathFree : kPathRefused;
    if (!S_ISREG(info.st_mode)) return kPathRefused;
    uint8_t header[VIVID_TAP_HEADER_SIZE];
    int fd = vivid__tap_open_entry(AT_FDCWD, path, header, &info);
    if (fd < 0) {
        /* Too short to be a tap, or unreadable: only the owner can remove it. */
        int opened = open(path, kSafeOpen);
        if (opened < 0) return errno == ENOENT ? kPathFree : kPathRefused;
        if (fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(opened);
            return kPathRefused;
        }
        fd = opened;
        memset(header, 0, sizeof header);
    }
    const bool valid = vivid__tap_valid(header, (size_t)info.st_size);
    const bool mine =
        valid && (int32_t)vivid__tap_get_u32(header, VIVID_TAP_OFF_PID) == (int32_t)getpid();
    const bool locked = vivid__tap_lock(fd, 10);
    /* A live tap: held by its lock, or (from a publisher of another process
     * that takes no lock) by its header. */
    if (!locked || (!mine && valid && vivid__tap_live(header))) {
        close(fd);
        return kPathTakenByLiveTap;
    }
    if (!vivid__tap_still_at(AT_FDCWD, path, fd)) {
        close(fd);
        /* Gone meanwhile (a listing deleted a dead tap): the path is free;
         * anything else there is somebody else's new file. */
        return lstat(path, &info) != 0 && errno == ENOENT ? kPathFree : kPathRefused;
    }
    if (unlink(path) == 0 || errno == ENOENT) {
        close(fd);
        return kPathFree;
    }
    if ((errno == EPERM || errno == EACCES) && locked) {
        *reuse_fd = fd;
        return kPathReuse;
    }
    close(fd);
    return kPathRefused;
}

/* Empties the header of a reused file through the mapping. Readers that
 * still map the old tap see it end (alive clear, then no magic) instead of
 * meeting a file cut short under them. */
static void clear_header(uint8_t *h) {
    __atomic_store_n(alive_field(h), 0u, __ATOMIC_RELEASE);
    __atomic_store_n(vivid__tap_u32_field(h, VIVID_TAP_OFF_MAGIC), 0u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    memset(h + 4, 0, VIVID_TAP_HEADER_SIZE - 4);
}

/* Creates the file anew (never through an existing name), or takes over the
 * regular file open as reuse_fd, locks it, maps it and guards the mapping. A
 * reused file is never shrunk and never passes through length 0, so that a
 * reader still mapping it cannot fault on a vanished page: it only grows when
 * the new ring needs more room, and its old header is cleared through the
 * mapping. The descriptor stays open with the lock for the tap's life. */
enum Created { kCreated, kCreateLost, kCreateFailed };

static Created create_file(VividTap *tap, int reuse_fd) {
    const bool reuse = reuse_fd >= 0;
    int fd = reuse ? reuse_fd : open(tap->path, kSafeOpen | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return !reuse && errno == EEXIST ? kCreateLost : kCreateFailed;
    /* Another publisher of the same name may look at the new file before it is
     * locked here, find it empty and remove it: once locked, the path must
     * still name it, or that publisher got the name and this one starts over. */
    if (!reuse && (!vivid__tap_lock(fd, 10) || !vivid__tap_still_at(AT_FDCWD, tap->path, fd))) {
        close(fd);
        return kCreateLost;
    }
    struct stat info;
    /* Only the owner can change the mode of a reused file; it is 0666 already
     * when another user's publisher made it. */
    bool ok = (fchmod(fd, 0666) == 0 || reuse) && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              ((uint64_t)info.st_size >= tap->size || ftruncate(fd, (off_t)tap->size) == 0);
    if (ok) {
        tap->map = map_descriptor(fd, tap->size);
        tap->device = info.st_dev;
        tap->inode = info.st_ino;
        ok = tap->map != nullptr;
    }
    if (ok) {
        tap->guard = vivid__tap_guard_add(tap->map, tap->size);
        if (tap->guard < 0) {
            munmap(tap->map, tap->size);
            tap->map = nullptr;
            ok = false;
        }
    }
    if (!ok) {
        if (!reuse) unlink(tap->path);
        close(fd);
        return kCreateFailed;
    }
    tap->fd = fd;
    if (reuse) clear_header(tap->map);
    return kCreated;
}

/* Writes every field that names the tap and says where its frames are, where
 * it differs from what this publisher published: after a fresh file (all of
 * them) and at every tick, which undoes whatever another process wrote there.
 * The process id goes first and alive last: a listing that finds a valid
 * header being filled must not take it for a dead publisher's. */
static void write_identity(VividTap *tap) {
    uint8_t *h = tap->map;
    const uint32_t pid = (uint32_t)getpid();
    if (vivid__tap_get_u32(h, VIVID_TAP_OFF_PID) != pid) put_u32(h, VIVID_TAP_OFF_PID, pid);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (memcmp(h + VIVID_TAP_OFF_MAGIC, "VTAP", 4) != 0) memcpy(h + VIVID_TAP_OFF_MAGIC, "VTAP", 4);
    const struct {
        size_t offset;
        uint32_t value;
    } numbers[] = {{VIVID_TAP_OFF_VERSION, VIVID_TAP_VERSION},
                   {VIVID_TAP_OFF_HEADER_SIZE, VIVID_TAP_HEADER_SIZE},
                   {VIVID_TAP_OFF_CHANNELS, tap->channels},
                   {VIVID_TAP_OFF_RATE, tap->rate},
                   {VIVID_TAP_OFF_CAPACITY, tap->mask + 1}};
    for (const auto &number : numbers)
        if (vivid__tap_get_u32(h, number.offset) != number.value)
            put_u32(h, number.offset, number.value);
    if (memcmp(h + VIVID_TAP_OFF_APP, tap->app, VIVID_TAP_NAME_SIZE) != 0)
        memcpy(h + VIVID_TAP_OFF_APP, tap->app, VIVID_TAP_NAME_SIZE);
    if (memcmp(h + VIVID_TAP_OFF_NAME, tap->name, VIVID_TAP_NAME_SIZE) != 0)
        memcpy(h + VIVID_TAP_OFF_NAME, tap->name, VIVID_TAP_NAME_SIZE);
    if (__atomic_load_n(engine_frame_field(h), __ATOMIC_RELAXED) != tap->engine)
        __atomic_store_n(engine_frame_field(h), tap->engine, __ATOMIC_RELAXED);
    if (__atomic_load_n(claim_field(h), __ATOMIC_RELAXED) != tap->written)
        __atomic_store_n(claim_field(h), tap->written, __ATOMIC_RELAXED);
    if (__atomic_load_n(write_index_field(h), __ATOMIC_RELAXED) != tap->written)
        __atomic_store_n(write_index_field(h), tap->written, __ATOMIC_RELEASE);
    /* Last: readers treat the tap as published from here on. */
    if (__atomic_load_n(alive_field(h), __ATOMIC_RELAXED) != 1u)
        __atomic_store_n(alive_field(h), 1u, __ATOMIC_RELEASE);
}

/* Makes the tap's file at its path: checks the directory, clears the path and
 * creates (or reuses) the file, then fills the header. On failure the error
 * text (when a buffer is given) says why and the handle maps nothing. */
static bool make_file(VividTap *tap, char *error, int32_t error_size) {
    char problem[VIVID_TAP_DIR_SIZE + 96];
    if (!vivid__tap_dir_check(problem, sizeof problem)) {
        set_error(error, error_size, "%s", problem);
        return false;
    }
    const char *dir = vivid_tap_dir();
    const bool named = vivid__tap_path(dir, tap->app, tap->name, tap->path);
    /* Publishers of one name starting at the same moment: one makes the file,
     * the others then find it locked. A few rounds settle any interleaving. */
    Created created = kCreateFailed;
    for (int round = 0; named && round < 4; round++) {
        int reuse_fd = -1;
        Existing existing = clear_path(tap->path, &reuse_fd);
        if (existing == kPathTakenByLiveTap) {
            set_error(error, error_size, "%s.%s IS ALREADY PUBLISHED", tap->app, tap->name);
            return false;
        }
        if (existing != kPathFree && existing != kPathReuse) break;
        created = create_file(tap, reuse_fd);
        if (created != kCreated && reuse_fd >= 0 && tap->fd != reuse_fd) close(reuse_fd);
        if (created != kCreateLost) break;
    }
    if (created != kCreated) {
        set_error(error, error_size, "COULD NOT WRITE %s", dir);
        return false;
    }
    tap->samples = (float *)(tap->map + VIVID_TAP_HEADER_SIZE);
    __atomic_store_n(heartbeat_field(tap->map), vivid__tap_now(), __ATOMIC_RELAXED);
    write_identity(tap);
    return true;
}

static uint64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

/* Gives up the file the handle maps: readers of it see the tap end, and it is
 * deleted while it is still the file at the path (the lock keeps every other
 * publisher and listing from replacing it meanwhile). Leaves the handle with
 * no mapping. */
static void let_file_go(VividTap *tap) {
    if (!tap->map) return;
    /* Guarded still: the file may have been cut under this very store. */
    __atomic_store_n(alive_field(tap->map), 0u, __ATOMIC_RELEASE);
    vivid__tap_guard_remove(tap->guard);
    tap->guard = -1;
    munmap(tap->map, tap->size);
    tap->map = nullptr;
    tap->samples = nullptr;
    if (tap->fd >= 0) {
        struct stat named;
        if (lstat(tap->path, &named) == 0 && named.st_dev == tap->device &&
            named.st_ino == tap->inode)
            unlink(tap->path);
        close(tap->fd);
        tap->fd = -1;
    }
}

/* While no file can be made, the frames go to private memory of the same
 * size, so writing never needs to ask. */
static bool map_private(VividTap *tap) {
    void *map =
        mmap(nullptr, tap->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return false;
    tap->map = (uint8_t *)map;
    tap->samples = (float *)(tap->map + VIVID_TAP_HEADER_SIZE);
    return true;
}

/* True when the file under the mapping was cut short: the guard covered a
 * fault, or the file is shorter than the mapping now. */
static bool file_cut(VividTap *tap) {
    if (vivid__tap_guard_faulted(tap->guard)) return true;
    struct stat info;
    return fstat(tap->fd, &info) != 0 || (uint64_t)info.st_size < tap->size;
}

/* Publishes a fresh file in place of one that was cut short, or retries one
 * that could not be made before. Until a file is made again the frames go to
 * private memory, and a new attempt waits VIVID_TAP_REPUBLISH_MS. */
static void republish(VividTap *tap) {
    let_file_go(tap);
    if (make_file(tap, nullptr, 0)) {
        tap->retry_at = 0;
        return;
    }
    tap->retry_at = monotonic_ms() + VIVID_TAP_REPUBLISH_MS;
    if (!tap->map && !map_private(tap)) tap->retry_at = 0; /* tried again at the next tick */
}

VividTap *vivid_tap_publish(const char *app, const char *name, uint32_t channels, int32_t capacity,
                            char *error, int32_t error_size, double rate) {
    if (error && error_size > 0) error[0] = '\0';
    char app_name[VIVID_TAP_NAME_SIZE], tap_name[VIVID_TAP_NAME_SIZE];
    size_t app_length = vivid__tap_reduce_name(app, app_name);
    size_t tap_length = vivid__tap_reduce_name(name, tap_name);
    /* A rate beyond 32 bits cannot be stored in the header. */
    if (app_length == 0 || tap_length == 0 || (channels != 1 && channels != 2) || !(rate > 0.0) ||
        !(rate + 0.5 < 4294967296.0)) {
        set_error(error, error_size, "%s", kBadArguments);
        return nullptr;
    }
    uint32_t frames = round_capacity(capacity);

    VividTap *tap = (VividTap *)calloc(1, sizeof(VividTap));
    if (!tap) return nullptr;
    tap->fd = -1;
    tap->guard = -1;
    tap->channels = channels;
    tap->mask = frames - 1;
    tap->rate = (uint32_t)(rate + 0.5);
    tap->size = VIVID_TAP_HEADER_SIZE + (size_t)frames * channels * 4;
    memcpy(tap->app, app_name, sizeof app_name);
    memcpy(tap->name, tap_name, sizeof tap_name);
    if (!make_file(tap, error, error_size)) {
        free(tap);
        return nullptr;
    }
    return tap;
}

/* ---- Writing ---------------------------------------------------------- */

/* Copies one contiguous stretch into the ring (interleaved with 2 channels,
 * left only with 1) and returns the largest |x| among the left and right
 * samples; NaN counts as 0 so one bad sample cannot pin the meter. The tail
 * (and every sample on machines without the vector path below) goes through
 * this plain loop, which starts at frame `from`. */
static float store_plain(float *ring, const float *left, const float *right, uint32_t from,
                         uint32_t frames, uint32_t channels, float peak) {
    for (uint32_t i = from; i < frames; i++) {
        if (channels == 2) {
            ring[2 * i] = left[i];
            ring[2 * i + 1] = right[i];
        } else {
            ring[i] = left[i];
        }
        float l = fabsf(left[i]), r = fabsf(right[i]);
        peak = l > peak ? l : peak; /* false for NaN */
        peak = r > peak ? r : peak;
    }
    return peak;
}

#if defined(__x86_64__)
/* The vector path, chosen at run time on machines with AVX. Several running
 * maxima keep the maximum's latency off the critical path, and max(x, m)
 * yields m when x is NaN, which is how NaN is ignored. */
__attribute__((target("avx"))) static float
store_avx(float *ring, const float *left, const float *right, uint32_t frames, uint32_t channels) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 peak0 = _mm256_setzero_ps(), peak1 = peak0, peak2 = peak0, peak3 = peak0;
    uint32_t i = 0;
    for (; i + 16 <= frames; i += 16) {
        __m256 l0 = _mm256_loadu_ps(left + i), r0 = _mm256_loadu_ps(right + i);
        __m256 l1 = _mm256_loadu_ps(left + i + 8), r1 = _mm256_loadu_ps(right + i + 8);
        if (channels == 2) {
            /* unpack works within 128-bit lanes; the permutes put the halves in order */
            __m256 low0 = _mm256_unpacklo_ps(l0, r0), high0 = _mm256_unpackhi_ps(l0, r0);
            __m256 low1 = _mm256_unpacklo_ps(l1, r1), high1 = _mm256_unpackhi_ps(l1, r1);
            _mm256_storeu_ps(ring + 2 * i, _mm256_permute2f128_ps(low0, high0, 0x20));
            _mm256_storeu_ps(ring + 2 * i + 8, _mm256_permute2f128_ps(low0, high0, 0x31));
            _mm256_storeu_ps(ring + 2 * i + 16, _mm256_permute2f128_ps(low1, high1, 0x20));
            _mm256_storeu_ps(ring + 2 * i + 24, _mm256_permute2f128_ps(low1, high1, 0x31));
        } else {
            _mm256_storeu_ps(ring + i, l0);
            _mm256_storeu_ps(ring + i + 8, l1);
        }
        peak0 = _mm256_max_ps(_mm256_and_ps(l0, magnitude), peak0);
        peak1 = _mm256_max_ps(_mm256_and_ps(r0, magnitude), peak1);
        peak2 = _mm256_max_ps(_mm256_and_ps(l1, magnitude), peak2);
        peak3 = _mm256_max_ps(_mm256_and_ps(r1, magnitude), peak3);
    }
    float lanes[8], peak = 0.0f;
    _mm256_storeu_ps(lanes,
                     _mm256_max_ps(_mm256_max_ps(peak0, peak1), _mm256_max_ps(peak2, peak3)));
    for (float lane : lanes) peak = lane > peak ? lane : peak;
    return store_plain(ring, left, right, i, frames, channels, peak);
}

/* Decided once while the library loads, so the writing thread never waits on it. */
static bool detect_avx() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
static const bool kHaveAvx = detect_avx();

static float store_stretch(float *ring, const float *left, const float *right, uint32_t frames,
                           uint32_t channels) {
    return kHaveAvx ? store_avx(ring, left, right, frames, channels)
                    : store_plain(ring, left, right, 0, frames, channels, 0.0f);
}
#else
static float store_stretch(float *ring, const float *left, const float *right, uint32_t frames,
                           uint32_t channels) {
    return store_plain(ring, left, right, 0, frames, channels, 0.0f);
}
#endif

float vivid_tap_write(VividTap *tap, const float *left, const float *right, int32_t frames,
                      uint64_t engine_frame) {
    if (!tap || !tap->map || !left || frames < 1) return 0.0f;
    if (!right) right = left;
    uint8_t *h = tap->map;
    /* The index is this publisher's own count; the header's copy is anybody's. */
    uint64_t w = tap->written;
    uint32_t capacity = tap->mask + 1;
    /* Announce the block before overwriting the oldest frames with it, so a
     * reader copying those frames right now learns that they are going. */
    __atomic_store_n(claim_field(h), w + (uint64_t)frames, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    float peak = 0.0f;
    for (uint32_t done = 0; done < (uint32_t)frames;) {
        uint32_t position = (uint32_t)((w + done) & tap->mask);
        uint32_t stretch = capacity - position;
        if (stretch > (uint32_t)frames - done) stretch = (uint32_t)frames - done;
        float stretch_peak = store_stretch(tap->samples + (size_t)position * tap->channels,
                                           left + done, right + done, stretch, tap->channels);
        peak = stretch_peak > peak ? stretch_peak : peak;
        done += stretch;
    }
    tap->written = w + (uint64_t)frames;
    tap->engine = engine_frame + (uint64_t)frames;
    __atomic_store_n(engine_frame_field(h), tap->engine, __ATOMIC_RELAXED);
    /* Samples and engine frame become visible to readers with the index. */
    __atomic_store_n(write_index_field(h), tap->written, __ATOMIC_RELEASE);

    /* Non-negative floats order like their bit patterns. */
    uint32_t peak_bits;
    memcpy(&peak_bits, &peak, 4);
    uint32_t stored = __atomic_load_n(peak_field(h), __ATOMIC_RELAXED);
    while (stored < peak_bits &&
           !__atomic_compare_exchange_n(peak_field(h), &stored, peak_bits, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {}
    return peak;
}

int32_t vivid_tap_tick(VividTap *tap, float *peak) {
    if (!tap) {
        if (peak) *peak = 0.0f;
        return 0;
    }
    /* A file cut short is given up for a fresh one; a header somebody wrote
     * into is put right. */
    if (tap->fd >= 0 ? file_cut(tap) : monotonic_ms() >= tap->retry_at) republish(tap);
    if (tap->fd >= 0) write_identity(tap);
    if (!tap->map) {
        if (peak) *peak = 0.0f;
        return 0;
    }
    uint32_t now = vivid__tap_now();
    __atomic_store_n(heartbeat_field(tap->map), now, __ATOMIC_RELAXED);
    if (peak) {
        uint32_t bits = __atomic_exchange_n(peak_field(tap->map), 0u, __ATOMIC_RELAXED);
        memcpy(peak, &bits, 4);
    }
    return tap->fd >= 0 ? vivid__tap_count_listeners_at(tap->map, now) : 0;
}

int32_t vivid_tap_followed(VividTap *tap) {
    if (!tap || !tap->map || tap->fd < 0) return 0;
    uint32_t now = vivid__tap_now();
    int32_t live = 0;
    for (int i = 0; i < VIVID_TAP_SLOT_COUNT; i++)
        if (beating_slot_pid(tap->map, i, now) != 0) live++;
    return live;
}

/* The note's path: the tap's with ".note" in place of ".tap". */
static bool note_path(const char *tap_path, char out[VIVID_TAP_PATH_SIZE]) {
    size_t length = strnlen(tap_path, VIVID_TAP_PATH_SIZE);
    if (length < 4 || length >= VIVID_TAP_PATH_SIZE || strcmp(tap_path + length - 4, ".tap") != 0)
        return false;
    return snprintf(out, VIVID_TAP_PATH_SIZE, "%.*s.note", (int)(length - 4), tap_path) <
           VIVID_TAP_PATH_SIZE;
}

void vivid_tap_close(VividTap *tap) {
    if (!tap) return;
    char note[VIVID_TAP_PATH_SIZE];
    if (tap->noted && note_path(tap->path, note)) unlink(note);
    let_file_go(tap);
    free(tap);
}

int32_t vivid_tap_set_note(VividTap *tap, const char *text) {
    char path[VIVID_TAP_PATH_SIZE];
    if (!tap || !text || !note_path(tap->path, path)) return 0;
    /* The directory is shared: never through a planted link, and replaced
     * rather than written into when the name is held by some other file. */
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    char line[VIVID_TAP_NOTE_SIZE + 16];
    int length = snprintf(line, sizeof line, "%d\n%.*s\n", (int)getpid(),
                          (int)(VIVID_TAP_NOTE_SIZE - 1), text);
    bool written = length > 0 && write(fd, line, (size_t)length) == (ssize_t)length;
    close(fd);
    if (!written) unlink(path);
    tap->noted = written;
    return written ? 1 : 0;
}

int32_t vivid_tap_note(const VividTapInfo *info, char *text, int32_t size) {
    char path[VIVID_TAP_PATH_SIZE];
    if (text && size > 0) text[0] = 0;
    if (!info || !text || size < 2 || !note_path(info->path, path)) return 0;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return 0;
    struct stat file;
    char bytes[VIVID_TAP_NOTE_SIZE + 16] = "";
    ssize_t got = 0;
    if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) got = read(fd, bytes, sizeof bytes - 1);
    close(fd);
    if (got <= 0) return 0;
    bytes[got] = 0;
    /* Only the note of the publisher that holds the tap now counts. */
    char *end = nullptr;
    long pid = strtol(bytes, &end, 10);
    if (end == bytes || *end != '\n' || pid != info->pid) return 0;
    const char *note = end + 1;
    int32_t length = 0;
    for (; note[length] && note[length] != '\n' && length < size - 1; length++) {
        unsigned char c = (unsigned char)note[length];
        text[length] = c < 0x20 || c == 0x7f ? ' ' : (char)c; /* shown on a terminal */
    }
    text[length] = 0;
    return length;
}

void vivid__tap_drop_lock(VividTap *tap) {
    if (!tap || tap->fd < 0) return;
    flock(tap->fd, LOCK_UN); /* the mapping alone would keep holding it */
}

const char *vivid_tap_name(VividTap *tap) { return tap ? tap->name : ""; }

int32_t vivid_tap_announce_json(VividTap *tap, char *buffer, int32_t size) {
    if (!tap || !buffer || size < 2) return 0;
    /* From the handle: the header is writable by every reader. */
    return snprintf(buffer, (size_t)size,
                    "{\"app\":\"%s\",\"name\":\"%s\",\"rate\":%u,\"channels\":%u,\"path\":\"%s\"}",
                    tap->app, tap->name, tap->rate, tap->channels, tap->path);
}
