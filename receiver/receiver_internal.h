/* receiver_internal.h: the receiver's record and the calls its files share.
 *
 * receiver.cpp owns the object, the source table and the entry points;
 * scout.cpp the discovery thread; net.cpp dialling, the connect pass and the
 * net thread shared by the process's receivers; mix.cpp the mixer; browse.cpp the network browse. What
 * crosses the wire (framing, limits, the hello, the audio block and the
 * timeline rule) is the wire library's (stream/wire.h). Every function here
 * carries "qvrecv__": the module's secondary interface, shared between its
 * files and open to tests, fuzzers and benchmarks, never exported from the
 * bundle.
 */
#ifndef QV_RECEIVER_RECEIVER_INTERNAL_H
#define QV_RECEIVER_RECEIVER_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "compat/compat.h"
#include "receiver/receiver.h"
#include "stream/wire.h"

#define RECV_RESOLVES        24
#define RECV_PEERS           16
#define RECV_PEER_CHARS      96
#define RECV_TAILNET_HOSTS   16
#define RECV_TAILNET_CHARS   64
#define RECV_RX_BYTES        ((int)QVWIRE_LISTENER_MAX_L + 4) /* a longest message fills it */
#define RECV_RING_FRAMES     65536
#define RECV_RING_FLOATS     (2 * RECV_RING_FRAMES)
#define RECV_REDIAL_MS       2000
#define RECV_TARGET_FRAMES   2880 /* buffering the mixer keeps behind a block's need */
#define RECV_BROWSE_QUEUE    128  /* browse results waiting for a resolve context */
#define RECV_RESOLVE_MS      3000 /* a resolve (and its address lookup) that takes longer is dropped */
#define RECV_HEADER_MS       1500 /* a new connection must bring the station's header by then */
#define RECV_SILENCE_MS      4000 /* a live connection that brings no audio for this long is closed */
#define RECV_RIVAL_LOCAL_MS  6000  /* a rival endpoint on this computer counts this long */
#define RECV_RIVAL_REMOTE_MS 45000 /* a rival endpoint on the network counts this long */
#define RECV_VERIFY_MS       500   /* time allowed for the probes that check network reports */
#define RECV_PENDING         64    /* network reports waiting for a place in a full table */
#define RECV_CHECKS          32    /* addresses checked at once */

static_assert(RECV_RX_BYTES == 8192, "the receive buffer is 8 KiB");

/* Millisecond clock; tests replace GetTickCount64 with their own. */
typedef uint64_t (*RecvTickFn)(void *user);

/* The mixer's drift controller for one source (drift.cpp): mixer only. */
struct DriftLoop {
    double smooth[4];     /* the level error after each low-pass stage */
    double integral;      /* learned clock difference, as a relative rate */
    double correction;    /* the last relative ratio correction */
    double setPoint;      /* level the loop holds, found after priming */
    double settleSum;     /* level times seconds while finding it */
    double settleSeconds; /* seconds measured so far */
    double age;           /* seconds into the current measuring window */
    int32_t settled;      /* setPoint is found */
    int32_t measured;     /* measuring windows done: the loop closes after the last */
    double fitN, fitT, fitTT, fitY, fitTY; /* the window's sums for a line fit of the
                                              undisturbed level against seconds */
    double displaced; /* frames by which the corrections applied in this window moved the level */
    double tailN, tailY, tailT; /* the window's last moments: count, level and time sums */
    double wanted;              /* the correction the law asks for, which correction glides to */
    double glide[4];            /* the glide's low-pass stages */
};

/* The mixer's steady clock: a line through the times the host calls the
 * mixer, at the host's nominal pace, that follows the earliest calls. A host
 * can call late (the system woke its audio thread late, or it works in
 * bursts of several blocks) but its audio still plays at an even pace, so
 * the level is measured against the line, not against each call's own
 * time, and a call held up for milliseconds does not move it. Mixer only. */
struct CallLine {
    double nextNs;   /* the line's time for the next call; 0: not started */
    double rate;     /* the host rate it runs at */
    uint64_t lastNs; /* the last call's own time */
};

/* One source. "locked": written only under QvRecv::lock. Atomics are read by
 * the mixer without the lock. */
struct SourceSlot {
    int32_t used;      /* locked: the slot holds a source */
    char sid[9];       /* locked: station identifier, the table's key */
    char an[32];       /* locked: display name */
    char dev[64];      /* locked: device name */
    char kind[16];     /* locked: kind text */
    char host[96];     /* locked: address to dial */
    uint32_t port;     /* locked: port to dial */
    int32_t local;     /* locked: host and port came from the local probe */
    int32_t want;      /* locked: selected */
    int32_t state;     /* locked: QVRECV_* state code */
    int32_t ended;     /* locked: the station said goodbye on the last connection */
    uint64_t lastSeen; /* locked: tick of the last report, selection change or close */
    uint64_t nextTry;  /* locked: earliest tick of the next dial */
    int32_t fd;        /* locked: stream socket, -1 when none */

    /* Trust in the address (locked). Anybody on the network can advertise any
     * sid at any address; an address counts once it answered: a probe of this
     * computer or a peer returned the sid's header, or a connection to it
     * brought audio. Network reports that have not answered yet are checked
     * by a probe of the scout, and give way to any other report while the
     * table is full; those that failed the check give way first. */
    int32_t answered;    /* locked: the address answered as this sid */
    int32_t unanswering; /* locked: the check of the address failed */
    uint64_t addrSeen;   /* locked: tick of the last report of the current address */
    int32_t addrFailed;  /* locked: the address failed a dial, or brought no header or audio */
    /* A second endpoint claiming the same sid (an impostor, or the station's
     * new address): kept aside, shown as a dispute while it is reported, and
     * tried only once the current address fails. */
    char rivalHost[96]; /* locked: "" when none */
    uint32_t rivalPort; /* locked */
    int32_t rivalLocal; /* locked */
    uint64_t rivalSeen; /* locked: tick of its last report */
    /* The no-audio watchdog: net thread only, reset by the connect pass. */
    uint64_t connectedAt; /* tick the connection was handed over */
    uint64_t audioAt;     /* tick of the last decodable audio block; 0: none yet */
    int32_t headerSeen;   /* the station's header arrived on this connection */

    /* Between connect and close these belong to the net thread alone; the
     * connect pass resets them under the lock before handing the socket over. */
    uint8_t *rxBuf;     /* 8192 bytes, allocated when the slot is first claimed */
    int32_t rxFill;     /* bytes held in rxBuf */
    uint64_t nextIndex; /* stream frame index expected next */
    int32_t haveIndex;  /* nextIndex is valid */

    /* 65536 stereo frames; frame k at floats 2k mod 131072 and the one after.
     * net writes frames at writePos onward, then publishes writePos (release);
     * the mixer reads only frames below writePos (acquire). */
    float *sampleRing;
    std::atomic<uint64_t> writePos; /* net writes (release), mixer reads (acquire) */
    std::atomic<uint64_t> resetPos; /* net writes before resync (release), mixer reads */
    std::atomic<int32_t> active;    /* connect pass / net / want / destroy write, mixer reads */
    std::atomic<int32_t> resync;    /* net sets (release), mixer exchanges with 0 (acq_rel) */

    std::atomic<float> peak; /* mixer writes (relaxed), qvrecv_list reads (relaxed) */
    double readPos;          /* mixer only: fractional position of the next output frame */
    void *converter;         /* mixer only once prepared: the band-limited converter
                                (qvrecv_prepare makes it, destroy frees it) */
    uint64_t feedPos;        /* mixer only: next ring frame the converter takes in */
    int32_t converted;       /* mixer only: the last block went through the converter */
    DriftLoop drift;         /* mixer only */
    /* The writer's smoothed timeline (net thread only) says at which local
     * time the writer passes which ring position, so the mixer can tell
     * where it is between blocks without the arrivals' bursts. It is a line
     * through the blocks' presentation times (when their audio entered the
     * station, on the station's clock) plus the delivery delay from there
     * to here, which changes only as slowly as the two clocks part. net
     * publishes (timelineAt, timelinePos, timelineNsPerFrame) as a sequence
     * lock: timelineSeq odd while it writes, even after (release); the mixer
     * reads it (acquire) and uses it only when the sequence held still. */
    double dllAtNs;       /* net only: predicted station time of dllPos */
    double dllNsPerFrame; /* net only: the writer's pace */
    double dllDelayNs;    /* net only: delay from the station clock to the local one, as used */
    double dllFloorNs;    /* net only: the least delay of late, which dllDelayNs follows slowly */
    double dllSinceNs;    /* net only: local time the line started */
    uint64_t dllPos;      /* net only */
    uint64_t dllLastNs;   /* net only: local time of the last arrival; 0: loop not started */
    int32_t dllOneClock;  /* net only: the station runs on this computer, on the same clock */
    std::atomic<uint32_t> timelineSeq;
    std::atomic<double> timelineAt;
    std::atomic<double> timelineNsPerFrame;
    std::atomic<uint64_t> timelinePos;
    int32_t primed;   /* mixer only: the source is playing */
    int32_t underrun; /* mixer only: playback stopped at readPos for want of audio */

    /* Diagnostics (qvrecv_diagnose). take() zeroes them when it claims a
     * slot, which no mixer or worker is using then. The mixer's figures:
     * mixer writes (relaxed), qvrecv_diagnose reads (relaxed). */
    std::atomic<int32_t> playing; /* primed, as last published */
    std::atomic<double> level;    /* writePos - readPos at the last block */
    std::atomic<double> levelLow; /* since the last priming or re-centre */
    std::atomic<double> levelHigh;
    std::atomic<double> need;        /* stream frames the last block needed */
    std::atomic<double> stepRatio;   /* last step / nominal ratio */
    std::atomic<double> mixPos;      /* readPos at the start of the last played block */
    std::atomic<uint64_t> underruns; /* playing blocks that found too little audio */
    std::atomic<uint64_t> recentres; /* overrun re-centres */
    std::atomic<uint64_t> dropped;   /* frames skipped by re-centres or abandoned by resyncs */
    /* The worker's figures: net (or the connect pass) writes (relaxed),
     * qvrecv_diagnose reads (relaxed); entryOrigin is stored before
     * entryKnown is set (release) and read after entryKnown (acquire). */
    std::atomic<uint64_t> resyncs;     /* timeline restarts */
    std::atomic<uint64_t> connections; /* connections handed to net */
    std::atomic<uint64_t> received;    /* frames of blocks written into the ring */
    std::atomic<uint64_t> filled;      /* frames of silence written for missing blocks */
    std::atomic<double> entryOrigin;   /* local monotonic ns at which ring position 0 would have
                                          entered the station, on this connection's timeline */
    std::atomic<int32_t> entryKnown;   /* entryOrigin holds a measurement */
    /* Clock mapping by ping and pong: net thread only, reset by the connect
     * pass before it hands the socket over. */
    uint64_t pingDueNs;   /* local monotonic ns of the next ping; 0: at once */
    double clockOffsetNs; /* station clock minus local monotonic clock */
    uint64_t bestRttNs;   /* round trip of the pong that gave clockOffsetNs */
    int32_t haveOffset;   /* clockOffsetNs is valid */
};

static_assert(std::atomic<double>::is_always_lock_free, "the mixer publishes doubles lock-free");

/* One resolve in flight of the network browse; used only on the browse queue. */
struct ResolveContext {
    QvRecv *receiver; /* the owning receiver */
    void *ref;        /* resolve or address query in flight; null when free */
    uint64_t
        startedAt; /* GetTickCount64 at the browse result: the resolve's time-out runs from here */
    char sid[9];
    char an[32];
    char dev[64];
    char kind[16];
    char host[96]; /* numeric IPv6 address kept while waiting for IPv4 */
    uint16_t port; /* host byte order */
};

/* A browse result waiting for a resolve context; used only on the browse queue. */
struct BrowseResult {
    char name[64]; /* instance name; "" when the entry is free */
    char domain[64];
    uint32_t interfaceIndex;
    uint64_t heardAt; /* GetTickCount64: older results go first among equals */
};

/* A network report that found the table full of sources not yet checked: it
 * waits here (locked) until the scout has checked its address, and takes a
 * place only once that answered. */
struct PendingReport {
    char sid[9]; /* "" when the entry is free */
    char an[32];
    char dev[64];
    char kind[16];
    char host[96];
    uint32_t port;
    uint64_t heardAt; /* receiver tick */
};

/* The mixer's tap and the user pointer handed back to it: one record, never
 * changed while published, so the mixer always sees a matching pair. */
struct RecvTapRecord {
    QvRecvTap callback;
    void *user;
};

struct QvRecv {
    pthread_mutex_t lock; /* recursive: slot table, peer list, locked slot fields */
    SourceSlot slots[QVRECV_MAX_SOURCES];
    char an[32];       /* own display name, sent in every hello */
    char dev[64];      /* own device name */
    char sid[9];       /* own station identifier; "" in plug-in mode */
    int32_t ownPort;   /* own station port; 0 in plug-in mode */
    int32_t firstPort; /* local probe range, inclusive */
    int32_t lastPort;
    uint8_t pluginMode;                /* made by qvrecv_create_plugin */
    std::atomic<int32_t> running;      /* 1 until destroy: destroy writes, workers read */
    std::atomic<int32_t> browseWanted; /* control thread writes, scout reads */
    std::atomic<int32_t> closing;      /* destroy writes, browse callbacks and seen read */
    HANDLE scoutThread;
    int netWake;            /* the receiver's own wake-up (compat/wake.h), in its hub's epoll set
                          beside its sockets: the connect pass and deselection signal it */
    int netPoll = -1;       /* the epoll set of the hub serving the receiver; -1 when none. Join and
                          leave write it under the hub's lock, the hub's thread reads it */
    int32_t netHub = -1;    /* the serving hub's index; -1 when none: join and leave write it
                               under the registry and hub locks */
    int32_t netMember = -1; /* the receiver's place among the hub's members: likewise */
    int netWatched[QVRECV_MAX_SOURCES]; /* under the hub's lock: socket of each slot in
                                           netPoll; -1 once close_socket has closed it */
    HANDLE scoutEvent;                  /* auto-reset: rouses scout */
    void *browseRef; /* running browse or null: scout (and destroy after the workers) */
    ResolveContext resolves[RECV_RESOLVES];  /* browse queue only */
    BrowseResult waiting[RECV_BROWSE_QUEUE]; /* browse queue only */
    std::atomic<int32_t> browseBusy; /* resolves in flight or results waiting: browse queue writes
                                        (relaxed), scout reads to wake for their time-outs */
    int32_t browseActive;            /* scout only */
    uint64_t browseStartedAt;        /* scout only */
    std::atomic<uint64_t> nextLocalProbe;    /* scout and qvrecv_browse write, scout reads */
    PendingReport pending[RECV_PENDING];     /* locked */
    char peers[RECV_PEERS][RECV_PEER_CHARS]; /* locked */
    int32_t peerCount;                       /* locked */
    char tailnetHosts[RECV_TAILNET_HOSTS][RECV_TAILNET_CHARS]; /* scout only */
    int32_t tailnetHostCount;                                  /* scout only */
    std::atomic<int32_t> tailnetEnabled;                       /* set_peers writes, scout reads */
    std::atomic<int32_t> tailnetStatus;                        /* scout writes, anyone reads */
    std::atomic<uint64_t> nextRemoteProbe;                     /* scout and set_peers write */
    std::atomic<uint64_t> nextTailnetRefresh;                  /* scout and set_peers write */
    RecvTapRecord taps[2]; /* set_tap fills the one not published, then publishes it */
    std::atomic<const RecvTapRecord *> tap; /* set_tap exchanges (seq_cst), mixer loads
                                               (seq_cst); null: no tap */
    std::atomic<uint64_t> mixCalls; /* mixer adds 1 on entry and on exit (seq_cst), so it is odd
                                       while a call runs; set_tap reads it (seq_cst) */
    float *tapLeft;                 /* 8192 floats: mixer's tap scratch */
    float *tapRight;

    CallLine callLine;   /* mixer only: the steady time of its calls */
    double preparedRate; /* host rate the slots' converters are set up for; 0: none.
                            qvrecv_prepare writes, the mixer reads (never both at once) */
    float *mixFrames;    /* interleaved converter output for the mixer: 2 x 8192 floats */

    int32_t workersStopped; /* destroy saw the scout end (host mode may give up waiting); the
                               net side always stops, as leaving the hub is synchronous */
    RecvTickFn tick; /* fixed at creation: the clock (GetTickCount64 unless a test injects one) */
    uint8_t clockInjected; /* fixed at creation: tick is a test's */
    void *tickUser;
};

/* ---- Shared inside the module ------------------------------------------- */

/* The receiver's clock in milliseconds. */
uint64_t qvrecv__now(QvRecv *receiver);

/* Records one discovery report (lock taken inside). Empty sid, the own sid,
 * a closing receiver or a full table: nothing. Also the tests' way to make a
 * source known. */
void qvrecv__seen(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                  const char *kind, const char *host, uint32_t port, int local);

/* A report from the network browse: recorded like qvrecv__seen, but the
 * address is not taken on trust; the scout checks it with a probe. */
void qvrecv__heard(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                   const char *kind, const char *host, uint32_t port);

/* Scout thread, every active cycle: probes the addresses of network reports
 * not checked yet, all at once, for at most RECV_VERIFY_MS. An address whose
 * station answers with the sid's header counts as answered; one that does
 * not is marked unanswering (or, a rival, forgotten). */
void qvrecv__verify_reports(QvRecv *receiver);

/* Connect pass and net thread, lock held: the slot's address failed (no
 * connection, no header, no audio). A rival endpoint, if one is known, takes
 * its place at once. */
void qvrecv__address_failed(QvRecv *receiver, SourceSlot *slot);

/* Scout thread, every active cycle: drops resolves that ran past their time
 * and starts waiting browse results in the contexts freed (on the browse
 * queue, synchronously). */
void qvrecv__browse_tick(QvRecv *receiver);

/* Non-blocking TCP connect to host:port with a time-out per address. Returns
 * a connected non-blocking socket or -1. Any thread, no lock held. */
int qvrecv__dial(const char *host, uint32_t port, int timeout_ms);

/* The hello this receiver sends (probe adds ,"probe":true), written by the
 * wire library with its names cleaned, into out (QVWIRE_HELLO_MAX_BYTES of
 * room). Returns its length. */
size_t qvrecv__hello(QvRecv *receiver, uint8_t *out, size_t room, int probe);

/* Receivers served by one net thread at most; the next ones get another
 * thread, up to RECV_NET_HUBS threads (receivers beyond those are refused). */
#define RECV_NET_MEMBERS 16
#define RECV_NET_HUBS    64

/* The process's net threads (net.cpp). qvrecv__net_join hands a receiver
 * whose netWake is open to a net thread with room, starting one if none has
 * any: 1 when it is served, 0 when no thread could be had. From then on the
 * thread reads its connections. qvrecv__net_leave takes it out again and
 * returns once the thread no longer touches it (its sockets are out of the
 * thread's epoll set, not closed); a thread left with no receiver is
 * stopped and joined. Any thread, no receiver lock held; a receiver not
 * served is accepted and nothing happens. */
int qvrecv__net_join(QvRecv *receiver);
void qvrecv__net_leave(QvRecv *receiver);

/* Thread routine of the scout. */
DWORD qvrecv__scout_thread(LPVOID receiver);
/* Runs on the scout thread at the end of every cycle: dials selected sources. */
void qvrecv__connect_pass(QvRecv *receiver);

/* Browse control, implemented in browse.cpp and called on the scout thread
 * (and by destroy after the workers have stopped). qvrecv__browse_start
 * starts a browse and stores its reference in browseRef: 1 when it runs, 0
 * when it could not be started. qvrecv__browse_stop runs synchronously on the
 * browse queue: it ends the browse in browseRef (if any) and releases every
 * resolve. */
int qvrecv__browse_start(QvRecv *receiver);
void qvrecv__browse_stop(QvRecv *receiver);

/* ---- Secondary interface: tests, fuzzers, benchmarks --------------------- */

/* qvrecv_create / qvrecv_create_plugin with an injected clock (tick may be
 * null for GetTickCount64). */
QvRecv *qvrecv__create(const char *an, const char *dev, const char *sid, int32_t own_port,
                       int32_t first_port, int32_t last_port, int plugin_mode, RecvTickFn tick,
                       void *tick_user);

/* Local monotonic clock in nanoseconds: the clock pings carry and delays are
 * measured on. */
uint64_t qvrecv__monotonic_ns(void);

/* The drift controller (drift.cpp). qvrecv__drift_update takes the level
 * error in frames (newest frame's position now, less the read position, the
 * block's need and the target) and the block's length in seconds, and
 * returns the relative correction of the conversion ratio: positive reads
 * faster. qvrecv__drift_restart begins a new set point after a priming;
 * qvrecv__drift_forget also forgets the learned clock difference. */
double qvrecv__drift_update(DriftLoop *loop, double level, double seconds);
void qvrecv__drift_restart(DriftLoop *loop);
void qvrecv__drift_forget(DriftLoop *loop);

/* Mixer: the steady time of a call the host made at monotonic time now_ns
 * for frames at host_rate, on the line (which it then carries past those
 * frames). The line starts anew at a new rate, after a pause in the calls,
 * or when a call lies far off it. */
double qvrecv__steady_call_time(CallLine *line, uint64_t now_ns, int32_t frames, double host_rate);

/* Feeds the writer's timeline loop with a block that took writePos to
 * position, which the station says entered it at station_ns on its clock
 * (0: it does not say; the arrival time stands in), arriving at local
 * monotonic time now_ns, and publishes the smoothed timeline (net thread).
 * qvrecv__timeline_restart starts the loop anew (a new connection or a
 * restarted timeline). */
void qvrecv__note_arrival(SourceSlot *slot, uint64_t position, uint64_t station_ns,
                          uint64_t now_ns);
void qvrecv__timeline_restart(SourceSlot *slot);
/* Mixer: where the writer is at local time now_ns on the smoothed timeline.
 * Returns 0 (and leaves *position) while there is no timeline or it is
 * being written. */
int qvrecv__writer_now(SourceSlot *slot, uint64_t now_ns, double *position);

/* Frees what qvrecv_prepare made (destroy, or a failed prepare). */
void qvrecv__free_mix(QvRecv *receiver);

/* Zeroes a slot's diagnostics (take() does it for a newly claimed slot). */
void qvrecv__clear_diagnostics(SourceSlot *slot);

/* Parses the messages held in slot's rxBuf (rxFill bytes) as the net thread
 * does after each recv: handles every complete message, moves a partial one
 * to the front. Returns 0 to keep the connection, -1 when it must close.
 * The goodbye sets slot->ended and returns -1; a header with a sid other
 * than the slot's forgets the slot's address and returns -1. Caller holds no
 * lock. */
int qvrecv__net_consume(QvRecv *receiver, SourceSlot *slot);

/* The plug-in mode's address-lookup callback (browse queue), for tests that
 * hand a resolve context (its `ref` null) the answers of both address
 * families in either order. */
void qvrecv__address_answer(struct QvDnsRef *ref, uint32_t flags, uint32_t interface_index,
                            int32_t error, const char *host_name, const struct sockaddr *address,
                            uint32_t ttl, void *context);

/* Frees a host-mode receiver once qvrecv_destroy has returned and its threads
 * are known to have stopped (tests and tools that create many receivers). */
void qvrecv__release(QvRecv *receiver);

#endif
