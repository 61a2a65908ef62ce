/* stream.h: the stream station, the TCP server that serves one live stereo
 * 48000 Hz stream to up to eight listeners.
 *
 * The owner (the broadcast publisher's thread) embeds a QvStation by value and
 * drives it from one thread:
 *
 *     qvstream_default_sid_dir(dir, sizeof dir);    support directory
 *     qvstream_init(&st, app, an, kind, tref, port, dir);
 *     qvstream_start(&st);                          listening socket + worker
 *     qvstream_set_live(&st, false);
 *     qvstream_push_rate(&st, frames, n, rate);     repeatedly, up to 512 frames
 *     qvstream_destroy(&st);                        stop, free the buffers
 *
 * The station's worker thread accepts connections, answers hellos and pings,
 * cuts the station's ring into 480-frame audio blocks and sends them without
 * blocking. It sleeps until there is work: a whole block pushed while someone
 * listens (the push wakes it), a socket ready, a change of the live state
 * (qvstream_set_live wakes it) or its next deadline (a silent connection's
 * grace, the log's second). The owner's calls and the worker meet only
 * through the atomic fields of the record and that wake-up; no lock is taken
 * anywhere. The worker asks for real-time scheduling where the system allows.
 * (The broadcast publisher drives its station from its own thread instead,
 * with no worker thread: see stream_internal.h.) The station logs one line
 * per event to standard error, each beginning "qvstream: ", without ever
 * waiting for it: a line that standard error cannot take at once is dropped.
 * Lines about listeners coming and going are made by peers, so at most 20 of
 * them are written per second, then one line saying how many were left out;
 * start-up, failure and on-air lines always go out.
 *
 * Every function accepts a null station and then does nothing (returning -1
 * or 0 where it returns a value). The record is plain C++ data with atomics:
 * do not copy a station that has been initialised.
 */
#ifndef QV_STREAM_STREAM_H
#define QV_STREAM_STREAM_H

#include <stdint.h>

#include <atomic>

#include "compat/compat.h"
#include "compat/export.h"

#define QVSTREAM_MAX_LISTENERS     8
#define QVSTREAM_QUEUE_ENTRIES     50
#define QVSTREAM_QUEUE_ENTRY_BYTES 1956
#define QVSTREAM_INBOX_BYTES       1024
#define QVSTREAM_RING_FRAMES       96000
#define QVSTREAM_SCRATCH_FRAMES    8192
#define QVSTREAM_SID_DIR_BYTES     1024
#define QVSTREAM_STATION_PORTS     18 /* ports stations take on one computer */

/* One listener connection. Owned by the worker thread alone; the owner's
 * thread touches slots only in qvstream_init and qvstream_destroy. */
typedef struct QvListenerSlot {
    int32_t socket;                        /* the connection, -1 when free */
    bool inUse;                            /* the slot holds a connection */
    bool helloSeen;                        /* a hello has arrived */
    bool probe;                            /* the hello marked a probe */
    uint64_t connectedAt;                  /* station clock at accept */
    char an[32];                           /* listener's display name, upper-cased */
    char dev[32];                          /* listener's computer name */
    uint8_t *queue;                        /* 50 entries of 1956 bytes: whole outgoing messages */
    int32_t sizes[QVSTREAM_QUEUE_ENTRIES]; /* length of each queued message */
    int32_t head;                          /* index of the oldest queued message */
    int32_t count;                         /* queued messages, 0 to 50 */
    int32_t sent;                          /* bytes of the oldest message already sent */
    uint8_t inbox[QVSTREAM_INBOX_BYTES];   /* received bytes not yet parsed */
    int32_t inboxFill;                     /* bytes in inbox */
} QvListenerSlot;

/* A station identifier held for one live station of this computer (see
 * qvstream_claim_sid). fd is -1 when nothing is held. */
typedef struct QvSidClaim {
    int32_t fd;     /* the locked claim file, -1 when none */
    char sid[9];    /* the identifier claimed (or, unclaimed, to use) */
    char path[600]; /* the claim file */
} QvSidClaim;

/* One station. Embedded in its owner and reused: qvstream_init zeroes it. */
typedef struct QvStation {
    char app[32];  /* application identifier */
    char an[32];   /* display name */
    char kind[16]; /* kind of station */
    char tref[4];  /* time-reference label */
    char dev[64];  /* computer name of this machine */
    char sid[9];   /* 8 lower-case hexadecimal digits */
    uint16_t port; /* TCP port; 0 asks for any free port, stored here by qvstream_start */

    float *ring; /* 96000 stereo frames: pushing thread writes, worker reads */
    std::atomic<uint64_t>
        written; /* frames ever written: pushing thread stores (release), worker loads (acquire) */
    std::atomic<uint64_t>
        read; /* frames ever taken: worker stores (release), pushing thread loads (acquire) */
    std::atomic<uint64_t>
        lastPushNs; /* station clock at the end of the last push: pusher writes, worker reads (relaxed, ordered by written) */
    std::atomic<uint64_t> lastPushFrame; /* written when the last push began: as lastPushNs */
    uint64_t pushAgeNs;         /* pushing thread only: how long before the next push its audio was
                           handed over (qvstream_set_push_age); 0: at the push */
    uint64_t pushAtCounter;     /* pushing thread only: the counter when the next push's audio was
                           handed over (qvstream_set_push_time); 0: by pushAgeNs */
    std::atomic<bool> live;     /* stream is live: owner writes, worker reads */
    std::atomic<bool> overflow; /* a push was dropped: pusher sets, worker exchanges to false */
    std::atomic<uint8_t>
        wakeArmed; /* 1: the worker sleeps and wants waking once `written` reaches wakeAtFrame.
                      Worker exchanges in 1 (acq_rel); every push reads it with a changeless
                      read-modify-write (acq_rel), and the one that wakes it exchanges in 0.
                      It and wakeAtFrame sit in what was padding: the layout is unchanged. */
    std::atomic<uint32_t>
        wakeAtFrame; /* low 32 bits of the frame count that wakes the worker: worker writes
                        before arming, pusher reads after its push */
    std::atomic<int64_t> latNs; /* latency setting: owner writes, worker reads */

    float *scratch;        /* 8192 stereo frames of converter output; pushing thread only */
    void *converter;       /* band-limited converter to 48000 Hz, null until a push needs one;
                            pushing thread only (freed by qvstream_destroy) */
    double resampleRate;   /* input rate the converter is set up for */
    uint64_t windowStart;  /* start of the rate-measurement window (station clock) */
    uint64_t windowFrames; /* frames pushed since windowStart */
    double lastMeasured;   /* rate found by the previous measurement */
    int32_t measureCount;  /* consecutive valid measurements */
    float measuredRate;    /* measured input rate in use; 0 while none */

    uint32_t sequence;  /* worker only: number of the next audio block */
    uint64_t idx;       /* worker only: frame index of the last block produced or skipped */
    bool discontinuity; /* worker only: the next block carries the discontinuity flag */
    bool sentLive;      /* worker only: live state last announced */
    uint64_t pausedAt;  /* worker only: station clock when the stream last paused */

    int32_t listenSocket; /* listening socket, -1 when none */
    int32_t wake;         /* the worker sleeps on it beside its sockets (compat/wake.h); made by
                     qvstream_start on the owner's thread before the worker, closed by
                     qvstream_stop after it. Sits in what was padding. */
    QvListenerSlot slots[QVSTREAM_MAX_LISTENERS];
    HANDLE worker;             /* the worker thread; owner's thread only */
    std::atomic<bool> running; /* station started: owner writes, worker reads */
    uint64_t frequency;        /* performance-counter frequency */
    std::atomic<uint64_t>
        origin; /* counter value at station clock 0: owner writes at init/start, any thread reads */

    void *registration; /* the advertisement's service reference, null when none; owner's thread */
    std::atomic<bool>
        advertised; /* advertisement confirmed: the advertisement callback stores (release), owner loads (acquire) */
    std::atomic<bool>
        advertLost; /* the DNS-SD service was missing or went away: register again once it is back.
                       The callback and the owner store (release), the owner loads (acquire).
                       It sits in what was padding: the record's layout is unchanged. */
    std::atomic<int32_t> listeners; /* counted listeners: worker writes, anyone reads */
    char logName[64];               /* worker only: text of the last listener log line */
} QvStation;

extern "C" {

/* Writes the support directory ($APPDATA/Quaverly when APPDATA is set and not
 * empty, else $XDG_DATA_HOME/Quaverly, else $HOME/.local/share/Quaverly) into
 * buffer (cut to size) and creates that one directory. Returns the result of
 * CreateDirectoryA: 0 also when it already existed. Any thread. */
QV_EXPORT BOOL qvstream_default_sid_dir(char *buffer, int32_t size);

/* Owner's thread. Zeroes the record, stores the identity (texts cut to 31, 31,
 * 15 and 3 bytes), reads or creates the identifier file in sid_dir (null or ""
 * for none) and allocates the ring, the send queues and the scratch buffer.
 * Returns 0, or -1 when memory ran out (call qvstream_destroy either way). */
QV_EXPORT int32_t qvstream_init(QvStation *station, const char *app, const char *an,
                                const char *kind, const char *tref, uint16_t port,
                                const char *sid_dir);

/* Any thread: the station clock, nanoseconds since init or the last start.
 * 0 for null. */
QV_EXPORT uint64_t qvstream_now_ns(QvStation *station);

/* Owner's thread. Binds the port (IPv6 dual-stack, else IPv4), starts the
 * worker and the advertisement. 0 when running (also when it already was),
 * -1 when it cannot; a port already taken logs the bind line. */
QV_EXPORT int32_t qvstream_start(QvStation *station);

/* Owner's thread. As qvstream_start, on the first of count ports that can be
 * had: a port held by anything, station or not, is skipped quietly (bind and
 * listen decide, so two stations starting at once never share one). When
 * none is free, logs one line saying so and returns -1. */
QV_EXPORT int32_t qvstream_start_first_free(QvStation *station, const uint16_t *ports,
                                            int32_t count);

/* The ports stations on one computer take, in order (index 0 to
 * QVSTREAM_STATION_PORTS - 1): 47495, then 47494 down to 47480, then 47496
 * and 47497, all within the range receivers probe. 0 outside that. */
QV_EXPORT uint16_t qvstream_station_port(int32_t index);

/* Any thread. Claims a station identifier that no other live station of
 * this account on this computer holds, for as long as the claim is held: an
 * advisory lock on sid_dir/live/SID.lock, which the kernel lets go of when
 * the process ends, so a crashed host's identifier is free again at once.
 * wanted (8 lower-case hex digits) is claimed when it is free; an empty or
 * malformed wanted means the account's identifier (the file qvstream_init
 * reads in sid_dir, made when missing). When that one is held by another
 * live station (a duplicated track carrying its state, say), a fresh
 * identifier is claimed instead.
 * Returns 0 with the identifier asked for, 1 with a fresh one, -1 when no
 * claim could be made (no sid_dir, a folder that cannot be written): claim
 * then holds the identifier to use, unclaimed. claim->sid is always set. */
QV_EXPORT int32_t qvstream_claim_sid(QvSidClaim *claim, const char *sid_dir, const char *app,
                                     const char *wanted);

/* Lets go of a claim (nothing happens for one that holds nothing). */
QV_EXPORT void qvstream_release_sid(QvSidClaim *claim);

/* Owner's thread. Withdraws the advertisement, sends bye to every connection,
 * waits for the worker to end (it never waits itself, so this takes a pass of
 * its loop) and closes the socket. Nothing happens when the station is not
 * running. */
QV_EXPORT void qvstream_stop(QvStation *station);

/* Owner's thread. qvstream_stop, then frees the buffers and nulls their
 * pointers. Safe on a station whose init failed part-way or never started. */
QV_EXPORT void qvstream_destroy(QvStation *station);

/* Any thread but the host's audio thread (a change wakes the worker: a
 * system call). Marks the stream live or paused; the worker announces a
 * change to every connection at once. */
QV_EXPORT void qvstream_set_live(QvStation *station, bool live);

/* Any thread. The latency reported in later headers and added to
 * presentation times. */
QV_EXPORT void qvstream_set_latency_ns(QvStation *station, int64_t nanoseconds);

/* Owner's thread, before the first push: sets up the converter from rate to
 * 48000 Hz (its filter tables are allocated here), so pushes at that rate
 * allocate nothing. Returns 0 (also for null, a rate of 0 or 48000, which
 * needs no converter) or -1 when memory ran out. */
QV_EXPORT int32_t qvstream_prepare_rate(QvStation *station, double rate);

/* Owner's thread (one pushing thread at a time): no lock, no allocation; no
 * system call besides the clock and, when the push completes a block someone
 * waits for (or fills half the ring), one write that wakes the worker, so
 * never the host's audio thread. Appends frames of interleaved stereo floats
 * at the given rate, converted to 48000 Hz by a band-limited (windowed-sinc)
 * filter that adds about 0.7 ms of delay; the rate actually delivered is
 * measured and replaces the given one once two measurements agree (the one
 * push that switches rates sets the converter up anew, which allocates).
 * Without qvstream_prepare_rate the first push sets it up. Does nothing for
 * null samples, frames < 1 or a station that is not running. */
QV_EXPORT void qvstream_push_rate(QvStation *station, const float *samples, int32_t frames,
                                  double rate);

/* Pushing thread: says that the audio of the next pushes was handed over
 * age_ns before they reach the station (a pusher that relays audio from
 * another thread), so that presentation times say when the audio was handed
 * over and not when it was relayed: a relay's own wake-ups then leave no
 * jitter in them. 0 (the default) stamps each push with its own time. */
QV_EXPORT void qvstream_set_push_age(QvStation *station, uint64_t age_ns);

/* Pushing thread: as qvstream_set_push_age, but says when the first frame of
 * the next push was handed over, for a pusher that knows it exactly (its
 * host stamped the block): handed_counter is a reading of the performance
 * counter (on Linux the monotonic clock, in ns). No clock is read at the
 * push, so nothing the pusher does before it shows in the presentation
 * times. 0 goes back to qvstream_set_push_age's age. */
QV_EXPORT void qvstream_set_push_time(QvStation *station, uint64_t handed_counter);

/* As qvstream_push_rate for audio already at 48000 Hz: appended unchanged. */
QV_EXPORT void qvstream_push(QvStation *station, const float *samples, int32_t frames);

} /* extern "C" */

#endif
