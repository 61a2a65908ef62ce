/* engines.h: the contract between the effect component and its engines.
 *
 * The component drives the broadcast publisher (BX), the receiver (RX) and the
 * visual feed through the few operations declared here, so each side can be
 * built and tested on its own. The publisher and receiver modules implement
 * these declarations; the component only calls them.
 *
 * Every operation accepts a null handle and then does nothing (bx_status and
 * qvrecv_list return 0). Calls marked "audio thread" take no lock, make no
 * allocation and no system call.
 */
#ifndef QV_PLUGIN_ENGINES_H
#define QV_PLUGIN_ENGINES_H

#include <stdint.h>

#include "compat/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Publisher (BX) ----------------------------------------------------- */

typedef struct BxPublisher BxPublisher;

/* Publisher status codes, as bx_status returns them. */
enum {
    BX_STATUS_OFF = 0,          /* not broadcasting */
    BX_STATUS_STARTING = 1,     /* just switched on; outlets being started */
    BX_STATUS_ON_AIR = 2,       /* station runs and is advertised; tap published */
    BX_STATUS_PORT_BUSY = 3,    /* station failed to start; tap published */
    BX_STATUS_TAP_FAILED = 4,   /* station runs and is advertised; tap failed */
    BX_STATUS_UNADVERTISED = 5, /* station runs; advertisement not confirmed (yet) */
    BX_STATUS_NOTHING = 6       /* neither station nor tap runs */
};

/* Main thread, at activation: a publisher with its own thread; rate is fixed
 * for its life. Null when none could be made. */
QV_EXPORT BxPublisher *bx_open(double sample_rate);
/* Main thread: at most 31 bytes are stored; used the next time broadcasting
 * is switched on. */
QV_EXPORT void bx_set_name(BxPublisher *publisher, const char *name);
/* Main thread: the status code above; 0 for null. */
QV_EXPORT int32_t bx_status(BxPublisher *publisher);
/* Audio or main thread, never blocks: publishing follows the latest value. */
QV_EXPORT void bx_enable(BxPublisher *publisher, int on);
/* Audio thread: no locks, no allocation, no system calls. Copies the frames
 * while enabled (frames that do not fit are dropped). */
QV_EXPORT void bx_push(BxPublisher *publisher, const float *left, const float *right,
                       int32_t frames);
/* Main thread: returns after the thread has stopped and the station and tap
 * are shut down (about 2 s at most). */
QV_EXPORT void bx_close(BxPublisher *publisher);

/* ---- Receiver (RX) ------------------------------------------------------ */

typedef struct QvRecv QvRecv;

/* Source state codes (QvRecvInfo.state). */
enum {
    QVRECV_KNOWN = 0,      /* known, not connected, not selected */
    QVRECV_CONNECTING = 1, /* connecting */
    QVRECV_LIVE = 2,       /* connected; stream not reported paused */
    QVRECV_PAUSED = 3,     /* connected; station reported its stream paused */
    QVRECV_ENDED = 4,      /* the station said goodbye on the last connection */
    QVRECV_WAITING = 5     /* no address yet, or the connection failed or dropped */
};

/* One receivable source. Texts are zero-terminated and zero-padded. */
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

/* Main thread, at activation: discovery starts at once. Null when none. */
QV_EXPORT QvRecv *rx_open(void);
/* Main thread: want != 0 selects the source sid (an and dev, which may be null
 * or empty, describe it until it is discovered); want 0 releases it. A null or
 * empty sid does nothing. */
QV_EXPORT void qvrecv_want(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                           int want);
/* Main thread: the current sources in stable table order, at most capacity. */
QV_EXPORT int qvrecv_list(QvRecv *receiver, QvRecvInfo *out, int capacity);
/* Audio thread: no locks, no allocation, no system calls. Adds every selected,
 * connected source, converted to host_rate, into left and right. */
QV_EXPORT void qvrecv_mix(QvRecv *receiver, float *left, float *right, int32_t frames,
                          double host_rate);
/* Main thread: returns after the threads have stopped and connections closed.
 * Never called while qvrecv_mix runs on the same receiver. */
QV_EXPORT void qvrecv_destroy(QvRecv *receiver);

#ifdef __cplusplus
}
#endif

#endif
