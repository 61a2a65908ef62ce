/* tap_reader.cpp: listing taps and reading them. See tap.h and tap_internal.h;
 * the publisher is in tap.cpp.
 *
 * Every tap file is writable by every user, so nothing read from a header is
 * trusted beyond the checks made at open: the reader keeps its own mask and
 * channel count, reads only inside the ring it mapped, and treats any index
 * that makes no sense as lost frames or as the end of the tap.
 */
#include "vivid/tap/tap.h"
#include "vivid/tap/tap_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(((VividTapInfo *)nullptr)->app) == VIVID_TAP_NAME_SIZE &&
                  sizeof(((VividTapInfo *)nullptr)->name) == VIVID_TAP_NAME_SIZE,
              "listing names are as large as the header's name fields");
static_assert(sizeof(((VividTapInfo *)nullptr)->path) == VIVID_TAP_PATH_SIZE,
              "listing paths are as large as the publisher's");

struct VividTapReader {
    uint8_t *map;          /* the mapped file */
    float *samples;        /* the ring, VIVID_TAP_HEADER_SIZE bytes into map */
    size_t size;           /* bytes mapped */
    uint32_t mask;         /* capacity - 1, from the header at open */
    uint32_t channels;     /* 1 or 2, from the header at open */
    int32_t slot;          /* claimed listener slot, -1 for none */
    uint64_t read_pos;     /* next frame to read, counted like the write index */
    uint64_t engine_frame; /* the publisher's engine frame at read_pos */
    int32_t publisher;     /* the publisher's process id at open */
    uint32_t probed;       /* wall-clock second of the last probe of the publisher */
    int32_t end;           /* VIVID_TAP_END_*: why the tap ended, once it has */
    int32_t guard;         /* guard entry of map */
};

/* ---- Shared fields ------------------------------------------------------- */

static uint64_t load_write_index(const uint8_t *h, int order) {
    return __atomic_load_n(vivid__tap_u64_field(h, VIVID_TAP_OFF_WRITE_INDEX), order);
}

static uint64_t load_claim(const uint8_t *h) {
    return __atomic_load_n(vivid__tap_u64_field(h, VIVID_TAP_OFF_CLAIM), __ATOMIC_RELAXED);
}

static int32_t load_pid(const uint8_t *h) {
    return (int32_t)__atomic_load_n(vivid__tap_u32_field(h, VIVID_TAP_OFF_PID), __ATOMIC_RELAXED);
}

static uint32_t *slot_pid_field(const uint8_t *h, int slot) {
    return vivid__tap_u32_field(h, VIVID_TAP_OFF_SLOTS + slot * VIVID_TAP_SLOT_SIZE);
}

static uint32_t *slot_heartbeat_field(const uint8_t *h, int slot) {
    return vivid__tap_u32_field(h, VIVID_TAP_OFF_SLOTS + slot * VIVID_TAP_SLOT_SIZE + 4);
}

/* The engine frame of a frame position, as a reader can learn it. The header's
 * engine frame belongs to the write index stored after it; a block written
 * between the two loads would pair them wrongly, which the claimed index
 * reveals, so the pair is taken again, a few times at most. A publisher
 * preempted (or dead) in the middle of a block leaves its claim standing, and
 * then the stored engine frame is either the last block's, paired with the
 * write index (as_written), or already the block in flight's, paired with the
 * claim (as_claimed). */
typedef struct EngineFrame {
    bool confirmed;      /* no block in flight: as_written is the answer */
    uint64_t as_written; /* the stored engine frame taken with the write index */
    uint64_t as_claimed; /* the same taken with the claimed index */
} EngineFrame;

static EngineFrame engine_frame_at(const uint8_t *h, uint64_t position) {
    EngineFrame frame = {false, 0, 0};
    for (int attempt = 0; attempt < 4 && !frame.confirmed; attempt++) {
        uint64_t w = load_write_index(h, __ATOMIC_ACQUIRE);
        uint64_t stored =
            __atomic_load_n(vivid__tap_u64_field(h, VIVID_TAP_OFF_ENGINE_FRAME), __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        uint64_t claim = load_claim(h);
        frame.confirmed = claim <= w;
        frame.as_written = stored - (w - position);
        frame.as_claimed = frame.confirmed ? frame.as_written : stored - (claim - position);
    }
    return frame;
}

/* Opening does not wait for a block in flight, since a planted file can
 * hold a claim that never lands. The engine frame paired with the write index
 * is taken, which is right unless the publisher stopped in the short window
 * between storing the block's engine frame and its index; the first read
 * after the block lands confirms the pair again. */
static uint64_t engine_frame_at_open(const uint8_t *h, uint64_t position) {
    return engine_frame_at(h, position).as_written;
}

/* Reading never waits. With a block in flight, the reading paired with the
 * claim is taken only when it continues the engine frame of the frames before
 * (continued, as publishers usually count); otherwise the one paired with the
 * write index, which is right while the publisher is still copying samples. */
static uint64_t engine_frame_after_read(const uint8_t *h, uint64_t position, uint64_t continued) {
    EngineFrame frame = engine_frame_at(h, position);
    if (!frame.confirmed && frame.as_claimed == continued) return frame.as_claimed;
    return frame.as_written;
}

/* ---- Listing -------------------------------------------------------------- */

static bool has_tap_suffix(const char *name) {
    size_t length = strlen(name);
    return length >= 5 && strcmp(name + length - 4, ".tap") == 0;
}

/* Deletes the entry name of dir_fd, open as fd, a valid tap whose publisher
 * is gone: only when no publisher holds the file (every publisher keeps it
 * locked, whatever its header says) and, once this listing holds the lock
 * itself, the name is still that file. While the lock is held no publisher
 * can replace the file at the name, so the check stays true until the unlink. */
static void delete_dead_tap(int dir_fd, const char *name, int fd) {
    if (!vivid__tap_lock(fd, 1)) return;
    if (vivid__tap_still_at(dir_fd, name, fd)) unlinkat(dir_fd, name, 0);
}

static void copy_name(char out[VIVID_TAP_NAME_SIZE], const uint8_t *field) {
    memcpy(out, field, VIVID_TAP_NAME_SIZE);
    out[VIVID_TAP_NAME_SIZE - 1] = '\0';
}

/* Examines one directory entry: fills *info and returns 1 for a live tap;
 * deletes a dead publisher's tap; leaves everything else alone. Everything is
 * decided on one copy of the header, never on the file again. */
static int list_entry(int dir_fd, const char *dir, const char *name, VividTapInfo *info) {
    if (!has_tap_suffix(name)) return 0;
    char path[VIVID_TAP_PATH_SIZE];
    int needed = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (needed < 0 || needed >= (int)sizeof path) return 0;

    uint8_t h[VIVID_TAP_HEADER_SIZE];
    struct stat file;
    int fd = vivid__tap_open_entry(dir_fd, name, h, &file);
    if (fd < 0) return 0;
    int listed = 0;
    if (vivid__tap_valid(h, (size_t)file.st_size)) {
        int32_t pid = (int32_t)vivid__tap_get_u32(h, VIVID_TAP_OFF_PID);
        uint32_t alive = vivid__tap_get_u32(h, VIVID_TAP_OFF_ALIVE);
        if (!vivid__tap_process_exists(pid)) {
            delete_dead_tap(dir_fd, name, fd);
        } else if (alive & 1u) {
            memset(info, 0, sizeof *info);
            copy_name(info->app, h + VIVID_TAP_OFF_APP);
            copy_name(info->name, h + VIVID_TAP_OFF_NAME);
            info->channels = vivid__tap_get_u32(h, VIVID_TAP_OFF_CHANNELS);
            info->rate = (double)vivid__tap_get_u32(h, VIVID_TAP_OFF_RATE);
            info->capacity = vivid__tap_get_u32(h, VIVID_TAP_OFF_CAPACITY);
            info->listeners = vivid__tap_count_listeners(h);
            info->pid = pid;
            memcpy(info->path, path, sizeof path);
            listed = 1;
        }
    }
    close(fd); /* releases the lock a deletion took */
    return listed;
}

int32_t vivid_tap_list(VividTapInfo *infos, int32_t capacity) {
    if (!infos || capacity < 1) return 0;
    if (!vivid__tap_dir_check(nullptr, 0)) return 0;
    const char *dir = vivid_tap_dir();
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR *listing = fdopendir(dir_fd);
    if (!listing) {
        close(dir_fd);
        return 0;
    }
    int32_t count = 0;
    while (count < capacity) {
        const struct dirent *entry = readdir(listing);
        if (!entry) break;
        count += list_entry(dirfd(listing), dir, entry->d_name, &infos[count]);
    }
    closedir(listing);
    return count;
}

/* ---- Opening -------------------------------------------------------------- */

/* Takes the first free listener slot, or one whose reader is gone or has not
 * read for 4 s. The heartbeat goes in before the process id, so no other
 * reader takes the slot for a stale one between the two. Returns the slot or
 * -1 when all are held. */
static int32_t claim_slot(uint8_t *h, uint32_t now) {
    const uint32_t me = (uint32_t)getpid();
    for (int32_t slot = 0; slot < VIVID_TAP_SLOT_COUNT; slot++) {
        uint32_t holder = __atomic_load_n(slot_pid_field(h, slot), __ATOMIC_ACQUIRE);
        uint32_t beat = __atomic_load_n(slot_heartbeat_field(h, slot), __ATOMIC_RELAXED);
        if (holder != 0 && vivid__tap_process_exists((int32_t)holder) &&
            (uint32_t)(now - beat) < VIVID_TAP_SLOT_STALE)
            continue;
        __atomic_store_n(slot_heartbeat_field(h, slot), now, __ATOMIC_RELAXED);
        if (__atomic_compare_exchange_n(slot_pid_field(h, slot), &holder, me, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return slot;
    }
    return -1;
}

VividTapReader *vivid_tap_open(const char *app, const char *name) {
    char app_name[VIVID_TAP_NAME_SIZE], tap_name[VIVID_TAP_NAME_SIZE];
    char path[VIVID_TAP_PATH_SIZE];
    /* No publisher can make a tap with an empty name. */
    if (vivid__tap_reduce_name(app, app_name) == 0 || vivid__tap_reduce_name(name, tap_name) == 0)
        return nullptr;
    if (!vivid__tap_dir_check(nullptr, 0) ||
        !vivid__tap_path(vivid_tap_dir(), app_name, tap_name, path))
        return nullptr;

    /* One copy of the header decides, and only the copy is used: the shared
     * header can change between any two reads of it. */
    uint8_t copy[VIVID_TAP_HEADER_SIZE];
    struct stat file;
    int fd = vivid__tap_open_entry(AT_FDCWD, path, copy, &file);
    if (fd < 0) return nullptr;
    if (!vivid__tap_valid(copy, (size_t)file.st_size) || !vivid__tap_live(copy)) {
        close(fd);
        return nullptr;
    }
    const uint32_t capacity = vivid__tap_get_u32(copy, VIVID_TAP_OFF_CAPACITY);
    const uint32_t channels = vivid__tap_get_u32(copy, VIVID_TAP_OFF_CHANNELS);
    VividTapReader *reader = (VividTapReader *)calloc(1, sizeof(VividTapReader));
    if (!reader) {
        close(fd);
        return nullptr;
    }
    reader->size = VIVID_TAP_HEADER_SIZE + (size_t)capacity * channels * 4;
    void *map = mmap(nullptr, reader->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    reader->map = map == MAP_FAILED ? nullptr : (uint8_t *)map;
    reader->guard = reader->map ? vivid__tap_guard_add(reader->map, reader->size) : -1;
    if (reader->guard < 0) {
        if (reader->map) munmap(reader->map, reader->size);
        free(reader);
        return nullptr;
    }
    uint8_t *h = reader->map;
    reader->samples = (float *)(h + VIVID_TAP_HEADER_SIZE);
    reader->mask = capacity - 1;
    reader->channels = channels;
    reader->publisher = (int32_t)vivid__tap_get_u32(copy, VIVID_TAP_OFF_PID);
    reader->read_pos = load_write_index(h, __ATOMIC_ACQUIRE);
    reader->engine_frame = engine_frame_at_open(h, reader->read_pos);
    reader->probed = vivid__tap_now();
    reader->slot = claim_slot(h, reader->probed);
    if (vivid__tap_guard_faulted(reader->guard)) { /* cut short already */
        vivid_tap_reader_close(reader);
        return nullptr;
    }
    return reader;
}

/* ---- Reading -------------------------------------------------------------- */

/* Copies frames [from, from + count) of the ring, which holds them all. */
static void copy_out(const VividTapReader *reader, float *destination, uint64_t from,
                     uint32_t count) {
    const uint32_t capacity = reader->mask + 1;
    uint32_t position = (uint32_t)(from & reader->mask);
    uint32_t first = capacity - position < count ? capacity - position : count;
    size_t frame_bytes = (size_t)reader->channels * sizeof(float);
    memcpy(destination, reader->samples + (size_t)position * reader->channels, first * frame_bytes);
    if (first < count)
        memcpy(destination + (size_t)first * reader->channels, reader->samples,
               (count - first) * frame_bytes);
}

static int32_t end_with(VividTapReader *reader, int32_t why) {
    /* Whatever was read from a file cut short is zeros, not the tap's word. */
    reader->end = vivid__tap_guard_faulted(reader->guard) ? VIVID_TAP_END_CUT : why;
    return -1;
}

int32_t vivid_tap_read(VividTapReader *reader, float *destination, int32_t frames, uint64_t *lost) {
    if (!reader || !destination || frames < 1) return 0;
    if (reader->end) return -1;
    if (vivid__tap_guard_faulted(reader->guard)) return end_with(reader, VIVID_TAP_END_CUT);
    const uint8_t *h = reader->map;
    uint32_t alive =
        __atomic_load_n(vivid__tap_u32_field(h, VIVID_TAP_OFF_ALIVE), __ATOMIC_ACQUIRE);
    /* A new publisher that took the file over writes another stream. */
    if (load_pid(h) != reader->publisher) return end_with(reader, VIVID_TAP_END_REPLACED);
    if (!(alive & 1u)) return end_with(reader, VIVID_TAP_END_CLOSED);

    uint32_t now = vivid__tap_now();
    if (reader->slot >= 0)
        __atomic_store_n(slot_heartbeat_field(h, reader->slot), now, __ATOMIC_RELAXED);
    uint64_t w = load_write_index(h, __ATOMIC_ACQUIRE);
    /* A probe is a system call: make it when nothing new has come, and once a
     * second while frames flow. A dead publisher's last frames are still read. */
    if (w == reader->read_pos || now != reader->probed) {
        reader->probed = now;
        if (!vivid__tap_process_exists(reader->publisher))
            return end_with(reader, VIVID_TAP_END_GONE);
    }
    if (w < reader->read_pos) return end_with(reader, VIVID_TAP_END_REPLACED);

    const uint64_t capacity = (uint64_t)reader->mask + 1;
    const uint64_t read_from = reader->read_pos;
    uint64_t missed = 0;
    uint64_t waiting = w - reader->read_pos;
    if (waiting > capacity) { /* overtaken: the oldest frames are gone */
        missed = waiting - capacity;
        reader->read_pos = w - capacity;
        waiting = capacity;
    }
    uint32_t n = waiting < (uint64_t)frames ? (uint32_t)waiting : (uint32_t)frames;
    copy_out(reader, destination, reader->read_pos, n);

    /* Anything older than the newest claim minus the capacity may have been
     * overwritten while it was copied: drop it, keep the rest in order. */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint64_t edge = load_write_index(h, __ATOMIC_RELAXED);
    uint64_t claim = load_claim(h);
    if (claim > edge) edge = claim;
    if (edge > reader->read_pos && edge - reader->read_pos > capacity) {
        uint64_t over = edge - reader->read_pos - capacity;
        uint32_t k = over < n ? (uint32_t)over : n;
        memmove(destination, destination + (size_t)k * reader->channels,
                (size_t)(n - k) * reader->channels * sizeof(float));
        n -= k;
        missed += k;
        reader->read_pos += k;
    }
    reader->read_pos += n;
    reader->engine_frame = engine_frame_after_read(
        h, reader->read_pos, reader->engine_frame + (reader->read_pos - read_from));
    /* What was copied from a file cut short meanwhile is not the tap's. */
    if (vivid__tap_guard_faulted(reader->guard)) return end_with(reader, VIVID_TAP_END_CUT);
    if (lost) *lost += missed;
    return (int32_t)n;
}

uint32_t vivid_tap_reader_channels(VividTapReader *reader) { return reader ? reader->channels : 0; }

double vivid_tap_reader_rate(VividTapReader *reader) {
    return reader ? (double)vivid__tap_get_u32(reader->map, VIVID_TAP_OFF_RATE) : 0.0;
}

uint64_t vivid_tap_reader_engine_frame(VividTapReader *reader) {
    return reader ? reader->engine_frame : 0;
}

void vivid_tap_reader_close(VividTapReader *reader) {
    if (!reader) return;
    if (reader->slot >= 0) {
        /* Only a slot this process still holds: after 4 s without reading it
         * may have gone to another reader. */
        uint32_t me = (uint32_t)getpid();
        __atomic_compare_exchange_n(slot_pid_field(reader->map, reader->slot), &me, 0u, false,
                                    __ATOMIC_RELEASE, __ATOMIC_RELAXED);
    }
    vivid__tap_guard_remove(reader->guard);
    munmap(reader->map, reader->size);
    free(reader);
}

int32_t vivid__tap_reader_end(const VividTapReader *reader) {
    return reader ? reader->end : VIVID_TAP_END_NONE;
}

int32_t vivid__tap_reader_publisher(const VividTapReader *reader) {
    return reader ? reader->publisher : 0;
}

int32_t vivid__tap_reader_slot(const VividTapReader *reader) { return reader ? reader->slot : -1; }
