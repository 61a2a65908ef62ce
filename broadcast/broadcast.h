/* broadcast.h: the broadcast publisher, BX's capture ring and publisher thread.
 *
 * While broadcasting is on, the effect component hands every audio block to
 * bx_push on the host's audio thread. The block is copied into an 8192-frame
 * lock-free ring and nothing else happens there: no lock, no allocation, no
 * system call, no waiting (frames that do not fit are dropped). The publisher's
 * own thread wakes every 2 ms, takes what is waiting (at most the newest 4096
 * frames) in chunks of up to 512 and gives it to two outlets: the stream
 * station on TCP port 47495 (converted to 48000 Hz, marked live while audio
 * flows and paused after more than 250 ms without audio) and the local tap
 * "quaverly-bx.master". The same thread starts the outlets when broadcasting
 * is switched on, stops them when it is switched off, and sets the status code
 * (BX_STATUS_* in plugin/engines.h) that the editor shows.
 *
 * Who calls what:
 *   main thread   bx_open, bx_set_name, bx_status, bx_enable, bx_close
 *   audio thread  bx_enable, bx_push
 *
 * The operations themselves are declared in plugin/engines.h, the contract
 * between the component and its engines; this header adds the publisher's
 * fixed values. Every operation accepts a null publisher and does nothing
 * (bx_status then returns 0).
 *
 *   bx_open(rate)            a publisher whose thread runs at once; broadcasting
 *                            starts off (status 0); null when none can be made
 *   bx_set_name(p, name)     station name for the next switch-on (31 bytes kept;
 *                            empty means "Quaverly BX")
 *   bx_enable(p, on)         wanted state; the thread follows within one pass
 *   bx_push(p, l, r, n)      audio thread; copies only while enabled
 *   bx_status(p)             BX_STATUS_OFF .. BX_STATUS_NOTHING
 *   bx_close(p)              stops the thread, which closes the tap and the
 *                            station first (about 2 s at most); frees p
 */
#ifndef QV_BROADCAST_BROADCAST_H
#define QV_BROADCAST_BROADCAST_H

#include "plugin/engines.h"

#define BX_RING_FRAMES    8192 /* capture ring, stereo frames */
#define BX_BACKLOG_FRAMES 4096 /* older waiting audio is skipped */
#define BX_CHUNK_FRAMES   512  /* frames handed to the outlets at a time */
#define BX_LOOP_MS        2    /* the thread sleeps this long after every pass */
#define BX_PAUSE_AFTER_MS 250  /* stream marked paused after more than this without audio */
#define BX_TAP_TICK_MS    250  /* tap heartbeat period */
#define BX_STATION_PORT   47495
#define BX_APP            "quaverly-bx" /* station application identifier and tap application */
#define BX_DEFAULT_NAME   "Quaverly BX"
#define BX_TAP_NAME       "master"

#endif
