/* tap.h: local audio taps, publishing and reading.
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
 * Publishing: one thread per tap calls publish, write, tick and close; write
 * and tick never block, never allocate and take no locks.
 *
 * Reading: any program lists the live taps with vivid_tap_list, opens one by
 * its names with vivid_tap_open and polls vivid_tap_read, which starts at the
 * live edge, reports frames the publisher overwrote before they were read, and
 * says -1 once the tap has ended. One thread uses a reader at a time.
 *
 * Every call accepts a null handle and then does nothing (results 0, 0.0, ""
 * or null).
 */
#ifndef QV_VIVID_TAP_TAP_H
#define QV_VIVID_TAP_TAP_H

#include <stdint.h>

#include "compat/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Publishing --------------------------------------------------------- */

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
 *   "COULD NOT WRITE <tap directory>"  (also when the path is not a regular file)
 *   "TAP DIRECTORY <dir> IS A SYMBOLIC LINK; REMOVE IT OR SET QUAVERLY_TAP_DIR"
 *   "TAP DIRECTORY <dir> IS WRITABLE BY OTHER USERS BUT NOT STICKY"
 *   "TAP DIRECTORY <dir> BELONGS TO ANOTHER USER AND IS NOT STICKY"
 * The publisher keeps its file open with an advisory lock (flock) for as long
 * as it publishes: listings and other publishers never delete a locked file,
 * whatever its header says. */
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
 * it from 0. Returns the number of live listeners.
 * The file is anybody's to write: the tick also puts back every header field
 * that names the tap or places its frames, and when the file was cut short
 * (writes into it then land in private memory instead of ending the process
 * with SIGBUS) publishes a fresh file in its place; one that cannot be made
 * is tried again a second later. This makes a few system calls, never waits. */
QV_EXPORT int32_t vivid_tap_tick(VividTap *tap, float *peak);

/* Publisher thread: the readers that hold a listener slot and read within the
 * last few seconds, from the mapping alone: no system calls, so it may be
 * asked every block. Unlike the tick it does not look whether a reader's
 * process still exists, so a reader that ended without closing counts until
 * its heartbeat is old. */
QV_EXPORT int32_t vivid_tap_followed(VividTap *tap);

/* Publisher thread: marks the tap ended, unmaps it, deletes its file (unless
 * the path has since been taken by a newer tap) and frees the handle. */
QV_EXPORT void vivid_tap_close(VividTap *tap);

/* Publisher: writes a one-line note beside the tap (the file app.name.note
 * in the tap directory, holding this process's id and the text, at most
 * VIVID_TAP_NOTE_SIZE - 1 bytes of it), for instance which broadcast the tap
 * carries; close deletes it. Returns 1 when written, 0 otherwise (and for a
 * null tap or text). */
#define VIVID_TAP_NOTE_SIZE 160
QV_EXPORT int32_t vivid_tap_set_note(VividTap *tap, const char *text);

/* The reduced tap name; "" for null. Valid until close. */
QV_EXPORT const char *vivid_tap_name(VividTap *tap);

/* Writes {"app":..,"name":..,"rate":..,"channels":..,"path":..} into buffer,
 * cut to size. Returns the length the full text needs (as snprintf counts),
 * or 0 for a null handle or buffer or size below 2. */
QV_EXPORT int32_t vivid_tap_announce_json(VividTap *tap, char *buffer, int32_t size);

/* ---- Reading ------------------------------------------------------------ */

/* One live tap, as vivid_tap_list reports it. Names come from the tap's
 * header and are always NUL-terminated. */
typedef struct VividTapInfo {
    char app[32];      /* application name, reduced */
    char name[32];     /* tap name, reduced */
    uint32_t channels; /* 1 or 2 */
    double rate;       /* frames per second, as the publisher gave it (whole Hz) */
    uint32_t capacity; /* ring size in frames */
    int32_t listeners; /* readers counted right now */
    int32_t pid;       /* the publisher's process */
    char path[512];    /* the tap file */
} VividTapInfo;

/* The note of a listed tap's publisher (see vivid_tap_set_note), control
 * bytes shown as spaces, into text (cut to size). Returns its length, or 0
 * when the tap has no note, or the note is another process's. */
QV_EXPORT int32_t vivid_tap_note(const VividTapInfo *info, char *text, int32_t size);

/* A reader's handle: the mapping, its listener slot and its read position.
 * Made by vivid_tap_open, freed by vivid_tap_reader_close. */
typedef struct VividTapReader VividTapReader;

/* Any thread: fills up to capacity entries of infos with the live taps of the
 * tap directory, in directory order, and returns how many it wrote (0 for null
 * infos or capacity below 1). Tap files whose publisher is gone are deleted on
 * the way, only when no publisher holds the file's lock and the name still
 * names the file that was examined; files that are not taps, taps that ended but whose publisher still
 * runs, symbolic links and anything but a regular file are left alone. */
QV_EXPORT int32_t vivid_tap_list(VividTapInfo *infos, int32_t capacity);

/* Opens the live tap app.name (names reduced as vivid_tap_publish does) and
 * claims one of its 8 listener slots, taking over one whose reader is gone or
 * has not read for 4 s; when all are held the reader still reads, uncounted.
 * Reading starts at the live edge: no backlog. Null for a missing, invalid or
 * ended tap. The caller owns the reader and closes it. */
QV_EXPORT VividTapReader *vivid_tap_open(const char *app, const char *name);

/* Copies up to frames frames that arrived since the previous read into
 * destination (interleaved left, right with 2 channels; one float a frame with
 * 1), so destination holds frames x channels floats. Returns the frames
 * copied: 0 when nothing new arrived (or for null reader or destination or
 * frames < 1), -1 once the tap has ended: the publisher closed it, its process
 * is gone (noticed once its last frames are read, or within a second),
 * another publisher took the file over, or the file was cut short (which never
 * ends the process: see tap_internal.h; the publisher makes a new file, which
 * a new open finds). The reader must still be closed. When
 * the publisher has overwritten frames before they were read, they are
 * skipped, added to *lost (lost may be null), and the oldest frames still
 * intact are returned. No allocation, no lock; a system call only to see
 * whether the publisher's process still exists. */
QV_EXPORT int32_t vivid_tap_read(VividTapReader *reader, float *destination, int32_t frames,
                                 uint64_t *lost);

/* The tap's channels (1 or 2), fixed at open; 0 for null. */
QV_EXPORT uint32_t vivid_tap_reader_channels(VividTapReader *reader);

/* The tap's rate as the header states it now, in Hz; 0.0 for null. */
QV_EXPORT double vivid_tap_reader_rate(VividTapReader *reader);

/* The publisher's engine frame of the next frame to read, as of the last read
 * (or the open); 0 for null. */
QV_EXPORT uint64_t vivid_tap_reader_engine_frame(VividTapReader *reader);

/* Gives the listener slot back (when it still holds this process), unmaps the
 * tap and frees the reader. */
QV_EXPORT void vivid_tap_reader_close(VividTapReader *reader);

#ifdef __cplusplus
}
#endif

#endif
