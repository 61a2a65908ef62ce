/* tap_internal.h: the tap file layout and the helpers that the publishing and
 * the reading side of taps share. Not part of the bundle's interface; the
 * tests, the fuzzers and quaverly-tap use it.
 *
 * Layout of a tap file; every number little-endian:
 *
 *   offset size field
 *        0    4 magic "VTAP"
 *        4    4 version, uint32 = 1
 *        8    4 header size, uint32 = 256
 *       12    4 channels, uint32, 1 or 2
 *       16    4 sample rate in Hz, uint32
 *       20    4 capacity in frames, uint32, power of two >= 64
 *       24    4 publisher's process id, int32
 *       28    4 alive, uint32, bit 0 while published (release / acquire)
 *       32   32 application name, NUL-padded
 *       64   32 tap name, NUL-padded
 *       96    8 write index, uint64, frames ever written (release / acquire)
 *      104    8 engine frame following the last written frame, uint64
 *      112    4 peak since the last tick, float bit pattern (CAS / exchange)
 *      116    4 publisher's heartbeat, wall-clock seconds, uint32
 *      120    8 claimed index, uint64: the write index that the block being
 *               written will publish (stored before its samples); equal to
 *               the write index between blocks, zero from a publisher that
 *               does not announce its blocks
 *      128   64 8 listener slots: reader pid (int32, atomic, 0 = free),
 *               reader heartbeat (uint32 seconds)
 *      192   64 zero
 *      256  ... sample ring: capacity x channels floats, frame f at f & mask,
 *               interleaved left, right
 *
 * The shared fields are accessed with the compiler's __atomic builtins on the
 * mapped bytes: the memory is shared between processes, where no std::atomic
 * object can be constructed. They rely on the host's byte order being
 * little-endian, which tap.cpp asserts.
 *
 * Reading while the publisher wraps around: the publisher overwrites the
 * oldest frames of the ring before it publishes the new write index, so a
 * reader cannot tell from the index alone that the frames it copied are being
 * replaced. The claimed index tells it: the publisher stores it, then a
 * release fence, then the samples; a reader copies, then an acquire fence,
 * then loads the claimed index, and any frame older than claimed index minus
 * capacity may be torn and is dropped as lost.
 */
#ifndef QV_VIVID_TAP_TAP_INTERNAL_H
#define QV_VIVID_TAP_TAP_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "vivid/tap/tap.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VIVID_TAP_OFF_MAGIC = 0,
    VIVID_TAP_OFF_VERSION = 4,
    VIVID_TAP_OFF_HEADER_SIZE = 8,
    VIVID_TAP_OFF_CHANNELS = 12,
    VIVID_TAP_OFF_RATE = 16,
    VIVID_TAP_OFF_CAPACITY = 20,
    VIVID_TAP_OFF_PID = 24,
    VIVID_TAP_OFF_ALIVE = 28,
    VIVID_TAP_OFF_APP = 32,
    VIVID_TAP_OFF_NAME = 64,
    VIVID_TAP_OFF_WRITE_INDEX = 96,
    VIVID_TAP_OFF_ENGINE_FRAME = 104,
    VIVID_TAP_OFF_PEAK = 112,
    VIVID_TAP_OFF_HEARTBEAT = 116,
    VIVID_TAP_OFF_CLAIM = 120,
    VIVID_TAP_OFF_SLOTS = 128,
    VIVID_TAP_SLOT_SIZE = 8, /* pid at +0, heartbeat at +4 */
    VIVID_TAP_SLOT_COUNT = 8,
    VIVID_TAP_NAME_SIZE = 32, /* field size; a reduced name has at most 31 bytes */
    VIVID_TAP_HEADER_SIZE = 256,
    VIVID_TAP_VERSION = 1,
    VIVID_TAP_MIN_CAPACITY = 64,
    VIVID_TAP_DEFAULT_CAPACITY = 65536,
    VIVID_TAP_MAX_CAPACITY = 16777216,
    VIVID_TAP_PATH_SIZE = 512,
    VIVID_TAP_DIR_SIZE = 400,
    VIVID_TAP_LISTENER_TIMEOUT = 3, /* seconds a listener's heartbeat may lag to be counted */
    VIVID_TAP_SLOT_STALE = 4,       /* seconds after which a reader may take over a slot */
    VIVID_TAP_GUARD_ENTRIES = 256,  /* mappings one process can guard at once */
    VIVID_TAP_REPUBLISH_MS = 1000 /* a publisher that could not republish tries again after this */
};

/* ---- Guarded mappings (guard.cpp) ----------------------------------------
 * A tap file can be cut short by anybody while it is mapped; an access past
 * its new end raises SIGBUS. A registered mapping that faults is covered with
 * anonymous memory by a process-wide SIGBUS handler, the access carries on
 * there, and the entry is flagged for its owner, who then gives the file up.
 * Faults outside every registered mapping go to the handler installed before
 * (or end the process as they would have). The handler is installed on the
 * first registration. Register a mapping right after mapping it and remove
 * it before unmapping it. */

/* Registers [start, start + length); returns the entry or -1 when the table
 * is full (the caller must not use the mapping unguarded). */
int32_t vivid__tap_guard_add(void *start, size_t length);

/* 1 once the entry's mapping has faulted and been covered; 0 for -1. */
int vivid__tap_guard_faulted(int32_t entry);

/* Releases the entry; -1 does nothing. */
void vivid__tap_guard_remove(int32_t entry);

/* 1 when the handler is installed and still the process's SIGBUS handler. */
int vivid__tap_guard_installed(void);

/* Reduces name (null = "") to at most 31 bytes: A-Z become a-z, a-z 0-9 and
 * '_' stay, every other byte becomes '-'. out holds VIVID_TAP_NAME_SIZE bytes,
 * zero-padded. Returns the reduced length. */
size_t vivid__tap_reduce_name(const char *name, char out[VIVID_TAP_NAME_SIZE]);

/* The tap directory, created (mode 1777 when it is new) if it is missing. */
const char *vivid__tap_ensure_dir(void);

/* Creates the tap directory if it is missing and checks that taps may be kept
 * in it: a directory, not a symbolic link, and sticky whenever users other
 * than its owner can write to it or its owner is another user but root.
 * Returns 1 when it may be used; else 0 with the reason in problem (cut to
 * size; may be null), one of
 *   "COULD NOT WRITE <dir>"
 *   "TAP DIRECTORY <dir> IS A SYMBOLIC LINK; REMOVE IT OR SET QUAVERLY_TAP_DIR"
 *   "TAP DIRECTORY <dir> IS WRITABLE BY OTHER USERS BUT NOT STICKY"
 *   "TAP DIRECTORY <dir> BELONGS TO ANOTHER USER AND IS NOT STICKY" */
int vivid__tap_dir_check(char *problem, size_t size);

/* Writes "<dir>/<app>.<name>.tap" from already reduced names, cut to fit.
 * Returns 0 when the path did not fit (and must not be used). */
int vivid__tap_path(const char *dir, const char *app, const char *name,
                    char out[VIVID_TAP_PATH_SIZE]);

/* Maps the whole of an existing regular tap file (no links followed), for
 * tests that look at a file as a reader would. Null when it cannot. */
uint8_t *vivid__tap_map_existing(const char *path, size_t *size);

/* Opens the entry name of the directory open as dir_fd (AT_FDCWD: name is a
 * path) for reading and writing without following a symbolic link, without
 * blocking and without handing the descriptor to child processes, and takes
 * one copy of its header into header. Refuses anything but a regular file of
 * at least 256 bytes. Returns the descriptor (with the file's facts in *info)
 * or -1. Everything decided about the file is decided on that one copy. */
int vivid__tap_open_entry(int dir_fd, const char *name, uint8_t header[VIVID_TAP_HEADER_SIZE],
                          struct stat *info);

/* Publishers hold an exclusive advisory lock (flock) on their file while they
 * publish. Tries to take it on fd, attempts times 5 ms apart; 1 when held.
 * Only a file this process could lock has no publisher. */
int vivid__tap_lock(int fd, int attempts);

/* 1 when the entry name of dir_fd is still the file open as fd (same device
 * and inode), so that deleting the name deletes that file. */
int vivid__tap_still_at(int dir_fd, const char *name, int fd);

/* 1 when header (mapped, size bytes) is a valid tap: magic, version, header
 * size, 1 or 2 channels, power-of-two capacity >= 64, and the file holds the
 * whole ring. */
int vivid__tap_valid(const uint8_t *header, size_t size);

/* 1 when a valid header is live: alive bit set, pid > 0 and that process
 * exists. */
int vivid__tap_live(const uint8_t *header);

/* 1 when process pid exists (signal 0 succeeds or is refused with EPERM);
 * 0 for pid <= 0, which would otherwise address process groups. */
int vivid__tap_process_exists(int32_t pid);

/* Live listener slots of a mapped header at wall-clock second now. */
int32_t vivid__tap_count_listeners_at(const uint8_t *header, uint32_t now);

/* Number of live listener slots in a mapped tap header (at least 256 bytes)
 * at the current wall-clock second: a slot is live when its process exists
 * and its heartbeat is at most 3 s older than the clock. 0 for null. */
int32_t vivid__tap_count_listeners(const void *header);

/* Wall-clock seconds, low 32 bits: the clock of heartbeats. */
uint32_t vivid__tap_now(void);

/* The shared fields of a mapped header, for the __atomic builtins. */
static inline uint32_t *vivid__tap_u32_field(const uint8_t *header, size_t offset) {
    return (uint32_t *)(header + offset);
}
static inline uint64_t *vivid__tap_u64_field(const uint8_t *header, size_t offset) {
    return (uint64_t *)(header + offset);
}

/* Why a reader's tap ended, once vivid_tap_read has returned -1. */
enum {
    VIVID_TAP_END_NONE = 0,     /* still running */
    VIVID_TAP_END_CLOSED = 1,   /* the publisher closed the tap */
    VIVID_TAP_END_GONE = 2,     /* the publisher's process is gone without closing it */
    VIVID_TAP_END_REPLACED = 3, /* another publisher has taken the file over */
    VIVID_TAP_END_CUT = 4       /* the file was cut short under the reader */
};
int32_t vivid__tap_reader_end(const VividTapReader *reader);

/* The process id of the publisher the reader follows; 0 for null. */
int32_t vivid__tap_reader_publisher(const VividTapReader *reader);

/* The reader's listener slot, -1 for none. */
int32_t vivid__tap_reader_slot(const VividTapReader *reader);

/* Little-endian reads and writes at a byte offset of a mapped header. */
uint32_t vivid__tap_get_u32(const uint8_t *header, size_t offset);

/* Test seam: lets go of the publisher's lock on its tap file, as the
 * kernel does when a publisher dies, while the handle stays usable. */
struct VividTap;
void vivid__tap_drop_lock(struct VividTap *tap);

#ifdef __cplusplus
}
#endif

#endif
