/* broadcast.h: the broadcast publisher, BX's capture ring and publisher thread.
 *
 * While broadcasting is on, the effect component hands every audio block to
 * bx_push on the host's audio thread. The block is copied into an 8192-frame
 * lock-free ring and nothing else happens there: no lock, no allocation, no
 * system call, no waiting (frames that do not fit are dropped). The
 * publisher's own thread follows the host's blocks: it wakes just after the
 * next one is due (looking again a little later, then less and less often,
 * when none comes), takes what is waiting (at most the newest 4096 frames)
 * in chunks of up to 512 and gives it to two outlets: the
 * stream station on TCP port 47495 (converted to 48000 Hz, marked live while
 * audio flows and paused after more than 250 ms without audio) and the local
 * tap "quaverly-bx.master". The same thread is the station's worker: what
 * it hands the station is cut into stream blocks and sent to the listeners
 * in the same wake-up, and its sleep also ends when a listener connects,
 * says hello or pings, so one wake-up per host block carries the audio all
 * the way to the network. The same thread starts the outlets when
 * broadcasting is switched on, stops them when it is switched off, and sets
 * the status code below, which the editor turns into its status line.
 *
 * Several publishers, in one process or in many, broadcast side by side:
 * each station takes the first free port of QVSTREAM_STATION_PORTS
 * (47495, 47494 down to 47480, 47496, 47497), each has an identifier no
 * other live station holds (bx_set_identity, bx_identity), and each its
 * own tap: the first on air "quaverly-bx.master", any further one
 * "quaverly-bx.<its identifier>". When the DNS-SD service goes away the status falls back
 * to unadvertised, and the station is registered again (tried every second)
 * once the service is back. While broadcasting is off the thread looks at the
 * switch every 200 ms, or at once when the main thread calls bx_wake after
 * changing it. The thread asks for real-time scheduling where the system
 * allows it.
 *
 * The publishers of one process share that thread, up to 16 of them (the
 * next 16 get a second one, and so on): each keeps its own schedule, and
 * since one host hands all its instances their blocks at about the same
 * moment, one wake-up takes the audio of all of them to their outlets. The
 * thread starts with the first publisher and ends with the last.
 *
 * Who calls what:
 *   main thread   bx_open, bx_set_name, bx_status, bx_enable, bx_wake, bx_close
 *   audio thread  bx_enable, bx_push, bx_push_at
 *
 * Every operation accepts a null publisher and then does nothing (bx_status
 * returns 0). The publisher is owned by the component that opened it, from
 * bx_open to bx_close.
 */
#ifndef QV_BROADCAST_BROADCAST_H
#define QV_BROADCAST_BROADCAST_H

#include <stdint.h>

#include "compat/export.h"

#define BX_RING_FRAMES    8192 /* capture ring, stereo frames */
#define BX_BACKLOG_FRAMES 4096 /* older waiting audio is skipped */
#define BX_CHUNK_FRAMES   512  /* frames handed to the outlets at a time */
#define BX_OFF_SLEEP_MS   200  /* while off, the thread looks at the switch this often */
#define BX_PAUSE_AFTER_MS 250  /* stream marked paused after more than this without audio */
#define BX_TAP_TICK_MS    250  /* tap heartbeat period */
#define BX_READVERTISE_MS                                                                          \
    1000 /* while the DNS-SD service is missing, registration is retried this often */
#define BX_STATION_PORT 47495
#define BX_APP          "quaverly-bx" /* station application identifier and tap application */
#define BX_DEFAULT_NAME "Quaverly BX"
#define BX_TAP_NAME     "master"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BxPublisher BxPublisher;

/* Publisher status codes, as bx_status returns them. The component reports
 * BX_STATUS_NOTHING itself while broadcasting is on but it has no publisher. */
enum {
    BX_STATUS_OFF = 0,          /* not broadcasting: never switched on, or off again */
    BX_STATUS_STARTING = 1,     /* just switched on; station and tap being started */
    BX_STATUS_ON_AIR = 2,       /* station runs and is advertised; tap published */
    BX_STATUS_PORT_BUSY = 3,    /* station failed to start (port taken); tap published */
    BX_STATUS_TAP_FAILED = 4,   /* station runs and is advertised; tap failed */
    BX_STATUS_UNADVERTISED = 5, /* station runs; advertisement not confirmed (yet), or lost */
    BX_STATUS_NOTHING = 6       /* neither station nor tap runs */
};

/* Main thread, at activation: a publisher whose thread runs at once, with
 * broadcasting off (status 0); sample_rate (Hz) is fixed for its life. Null
 * when no memory or no thread could be had. */
QV_EXPORT BxPublisher *bx_open(double sample_rate);

/* Main thread: the station name for the next switch-on; at most 31 bytes are
 * kept, and an empty name means "Quaverly BX". Null name counts as empty. */
QV_EXPORT void bx_set_name(BxPublisher *publisher, const char *name);

/* Main thread: the station identifier to broadcast under from the next
 * switch-on (8 lower-case hex digits; empty: keep the one in use, or at the
 * first switch-on take the account's identifier). When a live station
 * already holds it, a fresh one is claimed instead, and bx_identity says
 * which. Null counts as empty. */
QV_EXPORT void bx_set_identity(BxPublisher *publisher, const char *sid);

/* Main thread: copies the identifier in use (held from the first switch-on
 * until bx_close, also while switched off) into sid; returns 1, or 0 with sid
 * empty before the first switch-on (and for null). */
QV_EXPORT int bx_identity(BxPublisher *publisher, char sid[9]);

/* Main thread: the status code above; 0 for null. */
QV_EXPORT int32_t bx_status(BxPublisher *publisher);

/* Audio or main thread, never blocks: whether broadcasting is wanted. The
 * publisher thread follows the latest value at its next pass: within a host
 * block or a few milliseconds while broadcasting to a listener or a tap
 * reader, within 20 ms while broadcasting to nobody, within BX_OFF_SLEEP_MS
 * while off; at once when bx_wake follows. */
QV_EXPORT void bx_enable(BxPublisher *publisher, int on);

/* Main thread, never the audio thread (it makes a system call): the
 * publisher thread makes its next pass now, so a switch just made with
 * bx_enable takes effect at once. */
QV_EXPORT void bx_wake(BxPublisher *publisher);

/* Audio thread only: no locks, no allocation, no system calls, wait-free.
 * While enabled, copies frames of left and right into the capture ring
 * (frames that do not fit are dropped; waiting audio is never overwritten);
 * otherwise does nothing. */
QV_EXPORT void bx_push(BxPublisher *publisher, const float *left, const float *right,
                       int32_t frames);

/* Audio thread only, as bx_push, for a host that says when its block plays:
 * block_ns is the block's first frame on the monotonic clock (ns). The
 * stream's presentation times then come from the host's own steady times
 * rather than from when this call happened to run, so the receivers' drift
 * controllers see no wake-up jitter from this end. 0: as bx_push. */
QV_EXPORT void bx_push_at(BxPublisher *publisher, const float *left, const float *right,
                          int32_t frames, uint64_t block_ns);

/* Main thread, at deactivation: waits until the thread has closed the tap
 * and the station (within a pass, as the thread never waits but for work),
 * stops the thread if this was its last publisher, and frees the
 * publisher. */
QV_EXPORT void bx_close(BxPublisher *publisher);

#ifdef __cplusplus
}
#endif

#endif
