/* stream_internal.h: what the station's own files share, and the seams its
 * tests and fuzzers use. Not part of the station's interface and not
 * exported from the bundle.
 *
 * identity.cpp owns qvstream_init, the identifier file and the station clock;
 * server.cpp the listening socket, the worker and start/stop; rate.cpp the
 * push of audio with its rate measurement and conversion; advertise.cpp the
 * DNS-SD registration. The byte layout of every message is the wire
 * library's (stream/wire.h).
 */
#ifndef QV_STREAM_STREAM_INTERNAL_H
#define QV_STREAM_STREAM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "stream/stream.h"

/* ---- Shared inside the module ------------------------------------------- */

/* Registers the station's network advertisement; called last by
 * qvstream_start on the owner's thread. Leaves `advertised` false until a
 * confirmation arrives; its failures are logged and change nothing else. */
void qvstream__advertise(QvStation *station);

/* Withdraws the advertisement, if one is registered, so that no callback for
 * it runs afterwards; clears `registration`, `advertised` and `advertLost`.
 * Called first by qvstream_stop on the owner's thread. */
void qvstream__withdraw(QvStation *station);

/* Owner's thread, as often as it likes (the publisher calls it on its passes
 * while the station is unadvertised): when the advertisement is missing
 * because the DNS-SD service was not there at the start or went away
 * later, registers it again, quietly. Returns 1 when that was tried and the
 * service is still missing (the owner tries again later), else 0: nothing
 * to do, or registered (confirmation follows as at the start). */
int qvstream__readvertise(QvStation *station);

/* Called by every push on the pushing thread once `written` holds the new
 * count: wakes the worker when it waits for that much audio. No lock, no
 * allocation; a system call only when it wakes the worker. */
void qvstream__pushed(QvStation *station, uint64_t written);

/* Writes one log line to standard error without waiting for it (a line the
 * reader cannot take at once is dropped): no allocation, no lock. The text is
 * cut to 511 bytes. Any thread. */
/* The push's converter (rate.cpp): qvstream__reset_converter clears its
 * history (a started station begins without the last run's audio);
 * qvstream__free_converter releases it. Owner's thread. */
void qvstream__reset_converter(QvStation *station);
void qvstream__free_converter(QvStation *station);

void qvstream__log(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* The counter behind every station clock (in counts of
 * QueryPerformanceFrequency): QueryPerformanceCounter unless a test replaced
 * it. Any thread. */
uint64_t qvstream__counter(void);

/* The station clock at a reading of that counter. */
uint64_t qvstream__clock_at(QvStation *station, uint64_t counter);

/* ---- A station driven by its owner's thread ------------------------------
 * The publisher's thread can do the worker's work itself, so that audio costs
 * one wake-up per block instead of two (the publisher's, then the worker's):
 * it pushes, then cuts and sends in the same pass, and sleeps on the
 * station's sockets beside its own wake-up. Such a station has no worker
 * thread and no wake-up of its own: pushes and live changes signal nobody,
 * and the owner's next qvstream__drive_pass announces and sends what they
 * brought. The owner keeps the worker's values (QvStationWork, its contents
 * the station's) and calls, all on its one thread:
 *
 *     qvstream__start_driven(&st, ports, count, loud, &work);
 *     loop: pushes and live changes, then qvstream__drive_pass(&work);
 *           qvstream__drive_wait(&work, own_wake, deadline);
 *     qvstream__stop_driven(&st, &work);   (or qvstream_stop / qvstream_destroy)
 *
 * What a listener sees is the same as from a station with a worker. */
typedef struct QvStationWork {
    QvStation *st;
    uint64_t pauseOffset; /* frames of pause added to ring positions to form indexes */
    /* Listener lines ("is listening", "left") are made by peers, so any machine
     * on the network could flood standard error with them: at most 20 are
     * written per second of station clock, and how many were left out follows
     * in one line once that second is over. */
    uint64_t lineWindowStart; /* station clock at the start of the current second */
    int32_t linesInWindow;    /* listener lines written in it */
    uint64_t linesLeftOut;    /* listener lines left out since the last summary */
    /* The worker sleeps in an epoll set that keeps its sockets between sleeps:
     * the listening socket, each connection (as its slot's index) and the
     * wake-up it was last given; -1 when it could not be made (the worker
     * then looks at every socket every few milliseconds). */
    int poll;
    int pollWake;         /* the wake-up in the set, -1 none */
    uint32_t pollForRoom; /* bit i: slot i's connection is watched for room to send too */
    int pollShared;       /* 1: poll is the owner's set, shared with others (never closed here) */
    uint32_t pollTag;     /* in a shared set: the high 32 bits of this station's events' data */
} QvStationWork;

/* As qvstream_start (loud: a failed bind is logged) or
 * qvstream_start_first_free (quiet: only "no free port" is), without a
 * worker thread: the caller's thread drives the station through work. */
int32_t qvstream__start_driven(QvStation *station, const uint16_t *ports, int32_t count, int loud,
                               QvStationWork *work);

/* The worker's pass of a driven station: announces a live change, cuts the
 * ring into blocks and sends every connection what it can take at once. */
void qvstream__drive_pass(QvStationWork *work);

/* Sleeps until wake (the owner's wake-up, compat/wake.h; -1 for none) is
 * signalled, a socket of the station is ready, the station's own next
 * deadline, or the monotonic clock reaches deadline_ns (UINT64_MAX: none);
 * then accepts and reads what came (hellos, pings: a pong is queued, sent by
 * the next drive pass). Returns 1 when wake was signalled (and clears it). */
int qvstream__drive_wait(QvStationWork *work, int wake, uint64_t deadline_ns);

/* An owner that drives several stations from one thread sleeps once for
 * all of them, in one epoll set of its own making:
 *
 *     qvstream__start_driven_shared(&st, ports, count, loud, &work, poll, tag);
 *     loop: pushes and live changes, then qvstream__drive_pass(&work);
 *           qvstream__drive_before_sleep(&work) for every station;
 *           sleep in poll until the earliest qvstream__drive_deadline;
 *           each event whose data.u64 >> 32 is tag: qvstream__drive_event;
 *     qvstream__stop_driven(&st, &work);
 *
 * The station's sockets join poll with tag in the high 32 bits of their
 * events' data (the owner keeps its own events apart by their tags) and leave
 * it as they close; poll stays the owner's. The station is not advertised
 * yet: the owner calls qvstream__advertise when it may wait on the DNS-SD
 * daemon (one that stops answering can hold a call up for the bus's
 * time-out, which the stations sharing the thread must not feel). -1 when
 * poll is -1 or as qvstream__start_driven. */
int32_t qvstream__start_driven_shared(QvStation *station, const uint16_t *ports, int32_t count,
                                      int loud, QvStationWork *work, int poll, uint32_t tag);

/* The monotonic time of the station's own next deadline (a hello's grace
 * running out, the listener lines' summary), UINT64_MAX when none. */
uint64_t qvstream__drive_deadline(QvStationWork *work);

/* Before the owner sleeps: a connection whose queue met a full socket is
 * watched for room too, and only then. */
void qvstream__drive_before_sleep(QvStationWork *work);

/* One ready event of the station from the shared set: accepts and reads what
 * came, as qvstream__drive_wait does. Events of another tag are ignored. */
void qvstream__drive_event(QvStationWork *work, uint64_t data, uint32_t events);

/* Stops a driven station as qvstream_stop does, its bye and log lines under
 * work's limits. Nothing happens when it is not running. */
void qvstream__stop_driven(QvStation *station, QvStationWork *work);

/* ---- Secondary interface: tests, fuzzers, benchmarks --------------------- */

/* Replaces the counter behind every station clock; null restores
 * QueryPerformanceCounter. Tests set it before qvstream_init and restore it
 * after qvstream_destroy; the pointer itself is atomic. */
typedef uint64_t (*QvStreamCounter)(void);
void qvstream__set_counter(QvStreamCounter counter);

/* Send-queue rules of one listener slot (worker thread). qvstream__enqueue
 * appends a whole message; when 50 are queued the oldest message that has not
 * started to go out is dropped. qvstream__enqueue_front puts a message first,
 * or second when the oldest is partly sent; a full queue loses its newest. */
void qvstream__enqueue(QvListenerSlot *slot, const uint8_t *message, size_t size);
void qvstream__enqueue_front(QvListenerSlot *slot, const uint8_t *message, size_t size);

/* Handles every whole message in slot->inbox (hellos and pings; only the
 * connection's first hello counts) and keeps the unfinished rest; false when
 * the peer sent a message the station refuses (the worker then ends the
 * connection). Worker thread. */
bool qvstream__parse_inbox(QvStation *station, QvListenerSlot *slot);

#endif
