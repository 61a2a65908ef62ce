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
    uint8_t *map;      /* the whole mapped file */
    float *samples;    /* the ring, VIVID_TAP_HEADER_SIZE bytes into map */
    size_t size;       /* bytes mapped */
    uint32_t mask;     /* capacity - 1 */
    uint32_t channels; /* 1 or 2 */
    char path[VIVID_TAP_PATH_SIZE];
    char
        name[VIVID_TAP_NAME_SIZE]; /* reduced tap name, kept apart from the world-writable header */
    dev_t device;                  /* identity of the file this handle created, so close never */
    ino_t inode;                   /* deletes a newer tap that replaced it under the same path */
    int fd;     /* the tap file, open and locked for the tap's life: a live publisher's mark */
    bool noted; /* a note file was written beside the tap */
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

uint64_t vivid__tap_get_u64(const uint8_t *header, size_t offset) {
    return (uint64_t)vivid__tap_get_u32(header, offset) |
           (uint64_t)vivid__tap_get_u32(header, offset + 4) << 32;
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

int32_t vivid__tap_count_listeners_at(const uint8_t *header, uint32_t now) {
    int32_t live = 0;
    for (int i = 0; i < VIVID_TAP_SLOT_COUNT; i++) {
        const uint8_t *slot = header + VIVID_TAP_OFF_SLOTS + i * VIVID_TAP_SLOT_SIZE;
        int32_t pid = __atomic_load_n((const int32_t *)slot, __ATOMIC_ACQUIRE);
        if (pid == 0) continue;
        uint32_t beat = __atomic_load_n((const uint32_t *)(slot + 4), __ATOMIC_RELAXED);
        if ((uint32_t)(now - beat) <= VIVID_TAP_LISTENER_TIMEOUT && vivid__tap_process_exists(pid))
            live++;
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

uint8_t *vivid__tap_map_entry(int dir_fd, const char *name, size_t map_limit, size_t *map_size,
                              size_t *file_size, uint64_t *device, uint64_t *inode) {
    int fd = openat(dir_fd, name, kSafeOpen);
    if (fd < 0) return nullptr;
    struct stat info;
    uint8_t *map = nullptr;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= VIVID_TAP_HEADER_SIZE) {
        size_t length = (size_t)info.st_size;
        if (map_limit > 0 && length > map_limit) length = map_limit;
        map = map_descriptor(fd, length);
        if (map) {
            *map_size = length;
            *file_size = (size_t)info.st_size;
            *device = (uint64_t)info.st_dev;
            *inode = (uint64_t)info.st_ino;
        }
    }
    close(fd);
    return map;
}

uint8_t *vivid__tap_map_existing(const char *path, size_t *size) {
    size_t file_size;
    uint64_t device, inode;
    return vivid__tap_map_entry(AT_FDCWD, path, 0, size, &file_size, &device, &inode);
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

/* True when fd's file is locked by a live publisher: every publisher holds an
 * exclusive advisory lock on its tap file from creation to close. The lock
 * belongs to the open file, so a second publisher in the same process is
 * kept out as one in another process is, and the kernel drops it when a
 * publisher dies. On false the caller holds the lock until it closes fd. */
static bool locked_by_publisher(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

/* Looks at what already sits at path. A live tap (its file locked, or, from
 * a publisher that takes no lock, marked alive by another running process)
 * is never touched. Any other regular file (a dead publisher's tap, one this
 * process left behind, any other file) is removed under its lock so that a
 * fresh file can be created in its place; readers that still map the old
 * file keep a consistent old copy instead of seeing it truncated under them.
 * Another user's file cannot be removed from the sticky directory; it is
 * reused in place instead. Anything but a regular file is refused. */
static Existing clear_path(const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0) return errno == ENOENT ? kPathFree : kPathRefused;
    if (!S_ISREG(info.st_mode)) return kPathRefused;
    int fd = open(path, kSafeOpen);
    if (fd >= 0 && locked_by_publisher(fd)) {
        close(fd);
        return kPathTakenByLiveTap;
    }
    size_t size = 0;
    uint8_t *old = vivid__tap_map_existing(path, &size);
    if (old) {
        bool taken = vivid__tap_valid(old, size) && vivid__tap_live(old) &&
                     (int32_t)vivid__tap_get_u32(old, VIVID_TAP_OFF_PID) != (int32_t)getpid();
        munmap(old, size);
        if (taken) {
            if (fd >= 0) close(fd);
            return kPathTakenByLiveTap;
        }
    }
    Existing result = kPathRefused;
    if (unlink(path) == 0 || errno == ENOENT)
        result = kPathFree;
    else if (errno == EPERM || errno == EACCES)
        result = kPathReuse;
    if (fd >= 0) close(fd);
    return result;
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

/* Takes the publisher's lock on a file this call just created. Another
 * publisher may hold it for a moment while it looks at the new file; once
 * the lock is ours the path must still name this file (else that publisher
 * removed it and the caller starts over). */
static bool lock_new_file(int fd, const char *path) {
    for (int attempt = 0; attempt < 200; attempt++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat held, named;
            return fstat(fd, &held) == 0 && lstat(path, &named) == 0 &&
                   held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        }
        if (errno != EWOULDBLOCK) return false;
        struct timespec pause = {0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    return false;
}

enum Created { kCreated, kCreateLost, kCreateFailed };

/* Creates the file anew (never through an existing name), or takes over the
 * regular file left at the path when reuse is set, locks and maps it. A
 * reused file is never shrunk and never passes through length 0, so that a
 * reader still mapping it cannot fault on a vanished page: it only grows
 * when the new ring needs more room, and its old header is cleared through
 * the mapping. kCreateLost: another publisher got the path first. */
static Created create_file(VividTap *tap, size_t size, bool reuse) {
    int fd =
        reuse ? open(tap->path, kSafeOpen) : open(tap->path, kSafeOpen | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return !reuse && errno == EEXIST ? kCreateLost : kCreateFailed;
    if (reuse ? locked_by_publisher(fd) : !lock_new_file(fd, tap->path)) {
        close(fd);
        return kCreateLost;
    }
    struct stat info;
    /* Only the owner can change the mode of a reused file; it is 0666 already
     * when another user's publisher made it. */
    bool ok = (fchmod(fd, 0666) == 0 || reuse) && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              ((uint64_t)info.st_size >= size || ftruncate(fd, (off_t)size) == 0);
    if (ok) {
        tap->map = map_descriptor(fd, size);
        tap->device = info.st_dev;
        tap->inode = info.st_ino;
        ok = tap->map != nullptr;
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

static void fill_header(VividTap *tap, const char *app, const char *name, uint32_t capacity,
                        double rate) {
    uint8_t *h = tap->map;
    /* The process id first: a listing that finds a valid header while it is
     * being filled must not take the tap for a dead publisher's and delete it. */
    put_u32(h, VIVID_TAP_OFF_PID, (uint32_t)getpid());
    __atomic_thread_fence(__ATOMIC_RELEASE);
    memcpy(h + VIVID_TAP_OFF_MAGIC, "VTAP", 4);
    put_u32(h, VIVID_TAP_OFF_VERSION, VIVID_TAP_VERSION);
    put_u32(h, VIVID_TAP_OFF_HEADER_SIZE, VIVID_TAP_HEADER_SIZE);
    put_u32(h, VIVID_TAP_OFF_CHANNELS, tap->channels);
    put_u32(h, VIVID_TAP_OFF_RATE, (uint32_t)(rate + 0.5));
    put_u32(h, VIVID_TAP_OFF_CAPACITY, capacity);
    memcpy(h + VIVID_TAP_OFF_APP, app, VIVID_TAP_NAME_SIZE);
    memcpy(h + VIVID_TAP_OFF_NAME, name, VIVID_TAP_NAME_SIZE);
    __atomic_store_n(heartbeat_field(h), vivid__tap_now(), __ATOMIC_RELAXED);
    /* Last: readers treat the tap as published from here on. */
    __atomic_store_n(alive_field(h), 1u, __ATOMIC_RELEASE);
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
    const char *dir = vivid__tap_ensure_dir();
    tap->channels = channels;
    tap->mask = frames - 1;
    tap->size = VIVID_TAP_HEADER_SIZE + (size_t)frames * channels * 4;
    memcpy(tap->name, tap_name, sizeof tap_name);

    tap->fd = -1;
    /* Two publishers of one name at the same moment: one creates the file,
     * the other then finds it locked. A few rounds settle any interleaving. */
    Created created = kCreateFailed;
    bool named = vivid__tap_path(dir, app_name, tap_name, tap->path);
    for (int round = 0; named && round < 4; round++) {
        Existing existing = clear_path(tap->path);
        if (existing == kPathTakenByLiveTap) {
            set_error(error, error_size, "%s.%s IS ALREADY PUBLISHED", app_name, tap_name);
            free(tap);
            return nullptr;
        }
        if (existing == kPathRefused) break;
        created = create_file(tap, tap->size, existing == kPathReuse);
        if (created != kCreateLost) break;
    }
    if (created != kCreated) {
        set_error(error, error_size, "COULD NOT WRITE %s", dir);
        free(tap);
        return nullptr;
    }
    tap->samples = (float *)(tap->map + VIVID_TAP_HEADER_SIZE);
    fill_header(tap, app_name, tap_name, frames, rate);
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
    if (!tap || !left || frames < 1) return 0.0f;
    if (!right) right = left;
    uint8_t *h = tap->map;
    /* Only this thread writes the index. */
    uint64_t w = __atomic_load_n(write_index_field(h), __ATOMIC_RELAXED);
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
    __atomic_store_n(engine_frame_field(h), engine_frame + (uint64_t)frames, __ATOMIC_RELAXED);
    /* Samples and engine frame become visible to readers with the index. */
    __atomic_store_n(write_index_field(h), w + (uint64_t)frames, __ATOMIC_RELEASE);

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
    uint32_t now = vivid__tap_now();
    __atomic_store_n(heartbeat_field(tap->map), now, __ATOMIC_RELAXED);
    if (peak) {
        uint32_t bits = __atomic_exchange_n(peak_field(tap->map), 0u, __ATOMIC_RELAXED);
        memcpy(peak, &bits, 4);
    }
    return vivid__tap_count_listeners_at(tap->map, now);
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
    __atomic_store_n(alive_field(tap->map), 0u, __ATOMIC_RELEASE);
    munmap(tap->map, tap->size);
    struct stat info;
    char note[VIVID_TAP_PATH_SIZE];
    if (tap->noted && note_path(tap->path, note)) unlink(note);
    /* Still under the lock, so no newer publisher can have made the file yet. */
    if (lstat(tap->path, &info) == 0 && info.st_dev == tap->device && info.st_ino == tap->inode)
        unlink(tap->path);
    if (tap->fd >= 0) close(tap->fd);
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
    close(tap->fd);
    tap->fd = -1;
}

const char *vivid_tap_name(VividTap *tap) { return tap ? tap->name : ""; }

int32_t vivid_tap_announce_json(VividTap *tap, char *buffer, int32_t size) {
    if (!tap || !buffer || size < 2) return 0;
    const uint8_t *h = tap->map;
    /* The header is writable by every reader: never let a name run past its field. */
    return snprintf(
        buffer, (size_t)size,
        "{\"app\":\"%.31s\",\"name\":\"%.31s\",\"rate\":%u,\"channels\":%u,\"path\":\"%s\"}",
        (const char *)(h + VIVID_TAP_OFF_APP), (const char *)(h + VIVID_TAP_OFF_NAME),
        vivid__tap_get_u32(h, VIVID_TAP_OFF_RATE), vivid__tap_get_u32(h, VIVID_TAP_OFF_CHANNELS),
        tap->path);
}
