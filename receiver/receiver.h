/* receiver.h: the stream receiver, which finds stations, connects to the
 * chosen ones and mixes their audio into a host's output.
 *
 * One receiver object (QvRecv) keeps a fixed table of 12 sources, one per
 * station that was discovered or selected. Its own thread "scout" probes the
 * station ports of this computer (and, when asked, listed peers and tailnet
 * devices), keeps the network browse running, ages out sources nobody has
 * heard of and dials the selected ones. A "net" thread reads every open stream
 * connection into the sources' 65536-frame sample rings; it is shared: one
 * serves up to 16 receivers of the process (a host running many RX instances
 * has one per 16), starts with the first receiver and stops with the last.
 * Both sleep until they have work (data, a ping or a probe due, a source
 * selected or dropped); "net" asks for real-time scheduling where the system
 * allows it. The mixer, qvrecv_mix, runs on the caller's audio thread and
 * reads those rings without any lock.
 *
 * Who calls what:
 *   - the RX effect component: rx_open, qvrecv_want, qvrecv_list, qvrecv_mix
 *     and qvrecv_destroy;
 *   - host programs that embed the receiver (tools, tests): qvrecv_create,
 *     qvrecv_browse, qvrecv_set_peers, qvrecv_tailnet_count, qvrecv_set_tap,
 *     qvrecv_diagnose, and the calls above.
 *
 * Every call accepts a null receiver and then does nothing (results: null, 0
 * or -1 as stated). Calls other than qvrecv_mix may come from any one control
 * thread at a time (the component's main thread); qvrecv_mix and a tap
 * callback run on the audio thread only. Nothing here reports errors beyond
 * the results and the per-source state codes below.
 */
#ifndef QV_RECEIVER_RECEIVER_H
#define QV_RECEIVER_RECEIVER_H

#include <stdint.h>

#include "compat/export.h"

/* Number of sources a receiver keeps at most (and lists at most). */
#define QVRECV_MAX_SOURCES 12
/* First and last local port the plug-in's receiver probes on 127.0.0.1. */
#define QVRECV_FIRST_PORT 47480
#define QVRECV_LAST_PORT  47497
/* Longest block handed to a tap callback; longer blocks mix without the tap. */
#define QVRECV_TAP_MAX_FRAMES 8192

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QvRecv QvRecv;

/* Source state codes (QvRecvInfo.state). */
enum {
    QVRECV_KNOWN = 0,      /* known, not connected, not selected */
    QVRECV_CONNECTING = 1, /* connecting */
    QVRECV_LIVE = 2,       /* connected; the station has not reported its stream paused */
    QVRECV_PAUSED = 3,     /* connected; the station reported its stream paused */
    QVRECV_ENDED = 4,      /* the station said goodbye on the last connection */
    QVRECV_WAITING = 5,    /* no address yet, or the connection failed or dropped */
    QVRECV_DISPUTED = 6    /* connected and live, while another endpoint claims the same sid:
                              the one selected (or bringing audio) plays; nothing is
                              authenticated, so the other may be an impostor or a restart */
};

/* One receivable source, as qvrecv_list describes it. Texts are
 * zero-terminated and zero-padded. */
typedef struct QvRecvInfo {
    char sid[9];   /* station identifier: 8 lower-case hex digits; the key */
    char an[32];   /* station display name */
    char dev[64];  /* computer name of the station's machine */
    char kind[16]; /* station kind ("output" for BX) */
    int32_t local; /* 1 when found on this computer */
    int32_t want;  /* 1 while selected */
    int32_t state; /* source state code above */
    float peak;    /* mixer's decaying peak while connected, else 0 */
} QvRecvInfo;

/* Per-source tap of the mixer. Called on the audio thread once per playing
 * source and block, before the block is added to the outputs, with the
 * source's sid and its converted left and right samples (frames of them, at
 * host_rate). It must not block; whatever the buffers hold when it returns is
 * what gets mixed, so a tap may also alter them. */
typedef void (*QvRecvTap)(void *user, const char *sid, float *left, float *right, int32_t frames,
                          double host_rate);

/* Control thread. A receiver for a host program: an and dev (null = "") name
 * this listener in every hello (cut to 31 and 63 bytes); reports carrying
 * sid (the host's own station, cut to 8; null or "" for none) are ignored;
 * own_port is skipped by the local probe, which covers first_port..last_port
 * on 127.0.0.1 (an empty range when first_port > last_port). Threads start
 * at once; discovery waits for qvrecv_browse or a selection. Null when memory
 * or a thread could not be had. Release with qvrecv_destroy, which in this
 * mode takes the receiver off its net thread, stops the scout (waiting up to
 * 3 s) but keeps the object's memory for the life of the process. */
QV_EXPORT QvRecv *qvrecv_create(const char *an, const char *dev, const char *sid, int32_t own_port,
                                int32_t first_port, int32_t last_port);

/* Control thread. A receiver in plug-in mode (no own station; shorter dial
 * time-outs); qvrecv_destroy waits for its scout and frees everything. */
QV_EXPORT QvRecv *qvrecv_create_plugin(const char *an, const char *dev, int32_t first_port,
                                       int32_t last_port);

/* Main thread, at activation: a plug-in mode receiver named "Quaverly RX"
 * after this computer, probing ports 47480 to 47497 of this computer and
 * browsing the network at once. Null when none could be made. */
QV_EXPORT QvRecv *rx_open(void);

/* Control thread. on != 0 switches discovery on (the local probe runs in the
 * scout's next cycle); 0 switches it off again (selected sources are still
 * looked for and dialled). */
QV_EXPORT void qvrecv_browse(QvRecv *receiver, int on);

/* Control thread. Replaces the list of extra hosts to probe: text holds up to
 * 16 names or addresses separated by spaces, commas or semicolons (runs longer
 * than 95 characters continue as the next entry); null clears the list.
 * tailnet != 0 also reads the devices of the tailnet from `tailscale status`
 * every 30 s and probes them. Both take effect in the scout's next cycle. */
QV_EXPORT void qvrecv_set_peers(QvRecv *receiver, const char *text, int tailnet);

/* Any thread. Usable tailnet peers at the last read of `tailscale status`;
 * -1 before the first read, when no device line was found, and for null. */
QV_EXPORT int32_t qvrecv_tailnet_count(QvRecv *receiver);

/* Control thread (never a tap callback). Installs (callback non-null) or
 * removes (null) the tap of the mixer; user is handed back to the callback,
 * always together with its own callback. Takes effect from the next
 * qvrecv_mix call; when it returns, a qvrecv_mix call still using the
 * previous tap has returned, so the previous user may be freed. */
QV_EXPORT void qvrecv_set_tap(QvRecv *receiver, QvRecvTap callback, void *user);

/* Control thread: want != 0 selects the source sid (an and dev, which may be
 * null or empty, describe it until it is discovered); want 0 releases it. A
 * null or empty sid does nothing. Several sources may be selected. */
QV_EXPORT void qvrecv_want(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                           int want);

/* Control thread: copies the current sources into out in a stable table
 * order, at most capacity of them; returns how many (0 for null). */
QV_EXPORT int qvrecv_list(QvRecv *receiver, QvRecvInfo *out, int capacity);

/* Control thread: where source sid is dialled, for programs that open a
 * stream connection of their own to a discovered station (the browser
 * gateway): its address (a numeric address or a host name, cut to
 * host_size) and port. Returns 1, or 0 when sid is not listed or has no
 * address yet (host then ""). */
QV_EXPORT int qvrecv_address(QvRecv *receiver, const char *sid, char *host, int host_size,
                             uint32_t *port);

/* How one source is faring, for tools that show why audio glitches: what the
 * mixer and the connection worker count and measure as they go. Levels are
 * in stream frames (48000 per second). Counters run from the moment the
 * source took its slot in the table. */
typedef struct QvRecvDiag {
    char sid[9];             /* station identifier */
    int32_t state;           /* source state code (QVRECV_*) */
    int32_t playing;         /* 1 while the mixer plays it; 0 while it buffers or is silent */
    double level;            /* frames between the newest frame and the mixer's read position,
                                as the mixer's last block found them */
    double levelLow;         /* lowest and highest level since the mixer last started */
    double levelHigh;        /*   playing the source (after priming, each re-centre) */
    double bandLow;          /* the drift controller's band for the last block: at bandLow it */
    double bandHigh;         /*   plays 0.3 % slow, at bandHigh 0.3 % fast, halfway at the rate */
    double stepRatio;        /* the last block's conversion step over the nominal one
                                (48000 / host rate): 0.997 to 1.003; 0 before any block */
    double delayMs;          /* from the station taking a frame in to the mixer reading it,
                                with the station's clock mapped by ping and pong; -1 while
                                unknown */
    uint64_t underruns;      /* blocks the mixer found too little audio for */
    uint64_t recentres;      /* times the mixer found too much and moved its read position */
    uint64_t resyncs;        /* times the timeline restarted: each new connection, the
                                station's discontinuity flag, an index jump */
    uint64_t connections;    /* connections made */
    uint64_t receivedFrames; /* frames of audio blocks written into the ring */
    uint64_t filledFrames;   /* frames of silence written for blocks that never came */
    uint64_t droppedFrames;  /* frames that never played: skipped by a re-centre, or buffered
                                when the timeline restarted */
} QvRecvDiag;

/* Control thread: fills out with the diagnostics of the current sources, in
 * the table order of qvrecv_list, at most capacity of them; returns how
 * many (0 for null). Takes the receiver's lock like qvrecv_list; the audio
 * thread's figures are read from atomics it publishes, so the mixer never
 * waits for this. Not part of what a plug-in needs: tools use it. */
QV_EXPORT int qvrecv_diagnose(QvRecv *receiver, QvRecvDiag *out, int capacity);

/* Control thread, while no qvrecv_mix runs (at activation): sets up the
 * band-limited converters from 48000 Hz to host_rate for every source slot
 * (this is where their filters are allocated). Returns 0, or -1 when
 * host_rate is not above 0 or memory ran out; 0 for null. */
QV_EXPORT int32_t qvrecv_prepare(QvRecv *receiver, double host_rate);

/* Audio thread only: no locks, no allocation, no system calls (it reads the
 * monotonic clock once, which the vDSO answers without entering the
 * kernel). Adds every selected, connected source, converted from 48000 Hz to
 * host_rate, into left and right (frames each) without clearing them. The
 * conversion is band-limited at the rate qvrecv_prepare set up, linear at any
 * other. Does nothing for frames < 1 or host_rate <= 0. */
QV_EXPORT void qvrecv_mix(QvRecv *receiver, float *left, float *right, int32_t frames,
                          double host_rate);

/* Audio thread only, as qvrecv_mix, for a caller that knows when the block
 * plays: block_ns is its first frame on the monotonic clock (ns), and no
 * clock is read. A host's steady block times keep the wake-up jitter of its
 * calls out of the drift controller; a caller that mixes one host block in
 * several calls gives each piece its own time (the block's plus the frames
 * before it), so the pieces read as the one steady block they are. 0: as
 * qvrecv_mix. */
QV_EXPORT void qvrecv_mix_at(QvRecv *receiver, float *left, float *right, int32_t frames,
                             double host_rate, uint64_t block_ns);

/* Control thread: takes the receiver off its net thread (which, serving no
 * receiver any more, is stopped and joined), stops the scout, closes the
 * connections and (plug-in mode) frees the receiver. Receivers may be made and
 * destroyed from several threads at once, each receiver by one of them. Never
 * called while qvrecv_mix runs on it. */
QV_EXPORT void qvrecv_destroy(QvRecv *receiver);

#ifdef __cplusplus
}
#endif

#endif
