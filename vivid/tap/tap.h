/* tap.h: local audio taps, the publishing side.
 *
 * A tap is a memory-mapped file through which one process publishes a live
 * stream of 32-bit float audio to any number of reader processes on the same
 * computer, without sockets and without locks. The publisher copies frames
 * into a ring inside the file and then advances a write index; readers map the
 * same file, follow the index and announce themselves in one of 8 listener
 * slots so that the publisher can count them.
 *
 * All taps live in one shared tap directory ("QUAVERLY_TAP_DIR", else
 * "/tmp/quaverly-taps"), created world-writable with the sticky bit, as a file
 * named application.tap.tap. File layout (little-endian, 256-byte header, then
 * capacity x channels floats) is in tap_internal.h.
 *
 * Threads: one thread per tap calls publish, write, tick and close; write and
 * tick never block, never allocate and take no locks. Every call accepts a null
 * handle and then does nothing (results 0, 0.0f, "" or null).
 */
#ifndef QV_VIVID_TAP_TAP_H
#define QV_VIVID_TAP_TAP_H

#include <stdint.h>

#include "compat/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The publisher's handle. Owns the mapping and the file; freed by close. */
typedef struct VividTap VividTap;

/* Any thread: the tap directory, worked out once per process on first use
 * (at most 399 bytes). The string lives as long as the process. */
QV_EXPORT const char *vivid_tap_dir(void);

/* Publishes the tap app.name with 1 or 2 channels and a ring of capacity
 * frames (0 or less: 65536; at most 16777216; rounded up to a power of two,
 * at least 64) at rate Hz. Names are reduced to 31 bytes of [a-z0-9_-].
 * A tap of the same names left by this process or by a publisher that is gone
 * is replaced; a live tap of another process is not. Returns null on failure
 * with one of these texts in error (cut to error_size; error may be null):
 *   "A TAP NEEDS A NAME, 1 OR 2 CHANNELS AND A RATE"
 *   "<app>.<name> IS ALREADY PUBLISHED"
 *   "COULD NOT WRITE <tap directory>"  (also when the path is not a regular file) */
QV_EXPORT VividTap *vivid_tap_publish(const char *app, const char *name, uint32_t channels,
                                      int32_t capacity, char *error, int32_t error_size,
                                      double rate);

/* Publisher thread: stores frames of left (and right; null = left) at the
 * write index, sets the header's engine frame to engine_frame + frames, then
 * publishes the new write index. Returns the block's largest absolute sample
 * (NaN samples count as 0). Nothing happens for null left or frames < 1.
 * No locks, no allocation, no system calls. */
QV_EXPORT float vivid_tap_write(VividTap *tap, const float *left, const float *right,
                                int32_t frames, uint64_t engine_frame);

/* Publisher thread: refreshes the heartbeat; if peak is given, stores the
 * largest absolute sample written since the previous tick there and restarts
 * it from 0. Returns the number of live listeners. */
QV_EXPORT int32_t vivid_tap_tick(VividTap *tap, float *peak);

/* Publisher thread: marks the tap ended, unmaps it, deletes its file (unless
 * the path has since been taken by a newer tap) and frees the handle. */
QV_EXPORT void vivid_tap_close(VividTap *tap);

/* The reduced tap name; "" for null. Valid until close. */
QV_EXPORT const char *vivid_tap_name(VividTap *tap);

/* Writes {"app":..,"name":..,"rate":..,"channels":..,"path":..} into buffer,
 * cut to size. Returns the length the full text needs (as snprintf counts),
 * or 0 for a null handle or buffer or size below 2. */
QV_EXPORT int32_t vivid_tap_announce_json(VividTap *tap, char *buffer, int32_t size);

/* Number of live listener slots in a mapped tap header (at least 256 bytes):
 * a slot is live when its process exists and its heartbeat is at most 3 s
 * older than the clock. Shared with the reading side; not exported. */
int32_t count_listeners(const void *header);

#ifdef __cplusplus
}
#endif

#endif
