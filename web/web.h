/* web.h: the pieces of the browser gateway (quaverly-web) that are plain
 * data handling, kept apart from its sockets so tests and fuzzers reach
 * them directly.
 *
 * A station that browsers listen to is heard over one stream connection.
 * Each audio block it sends is turned into a browser block (qvweb_encode_audio)
 * and pushed once into that station's ring (QvWebRing); every browser client
 * keeps only a cursor into the ring (QvWebCursor) and copies what it has not
 * sent yet into its own send buffer when its socket is ready
 * (qvweb_ring_take). A client that falls more than QVWEB_CLIENT_QUEUE blocks
 * behind skips ahead alone; the ring itself never waits for anyone, so the
 * station connection is never held up by a slow browser.
 *
 * A browser block is the station's own 16-bit samples behind a 16-byte
 * little-endian prefix (byte order chosen for the page's DataView):
 *   byte 0      1 (audio)
 *   byte 1      the station's flags (bit 0 discontinuity, bit 1 silent)
 *   bytes 2-3   frames n (1 to 4096)
 *   bytes 4-11  frame index of the block's first frame
 *   bytes 12-13 when the gateway read the block from the station: the wall
 *               clock (CLOCK_REALTIME) in units of 100 us, modulo 65536
 *               (it comes round every 6.5536 s)
 *   bytes 14-15 how long the block then waited in the gateway until the
 *               write of its message began, in units of 100 us
 *   then n stereo frames of little-endian int16, left first; none when silent.
 * Several blocks may follow one another in one WebSocket message.
 *
 * The two times tell, on a page that runs on the gateway's computer (or on
 * one whose clock agrees with it), which link held a block up when its audio
 * ran dry: the station or the gateway's reading of it, the gateway's queue,
 * or the way from the gateway's write to the page. They play no part in
 * playing.
 *
 * The rest: what a request path names (qvweb_route), the page's commands
 * (qvweb_parse_command) and the rate limit of the join and leave lines
 * (QvWebLines). Nothing here locks or keeps hidden state; one thread at a time
 * uses any one ring, cursor or line counter. Every call accepts null
 * pointers and then does nothing (results 0 or as stated).
 */
#ifndef QV_WEB_WEB_H
#define QV_WEB_WEB_H

#include <stddef.h>
#include <stdint.h>

#include "stream/wire.h"

#define QVWEB_BLOCK_PREFIX_BYTES 16
#define QVWEB_BLOCK_MAX_BYTES    (QVWEB_BLOCK_PREFIX_BYTES + 4 * QVWIRE_MAX_BLOCK_FRAMES)
#define QVWEB_RING_BLOCKS        64 /* blocks a station keeps for its clients */
#define QVWEB_CLIENT_QUEUE       25 /* blocks (250 ms) a client may fall behind */
#define QVWEB_SKIP_KEEP          3  /* blocks a client that skips ahead still gets */
#define QVWEB_LINES_PER_SECOND   20 /* join and leave lines written in one second */
#define QVWEB_COMMAND_MAX_BYTES  64 /* longest command a page sends */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Browser blocks ----------------------------------------------------- */

/* Writes the browser block of a parsed audio block (qvwire_parse_audio) into
 * out; needs QVWEB_BLOCK_PREFIX_BYTES + 4 * frames of room (the prefix alone
 * when the block is silent). Returns the bytes written, 0 when it does not fit
 * or the block has no frames or more than QVWIRE_MAX_BLOCK_FRAMES. */
size_t qvweb_encode_audio(const QvWireAudio *audio, uint8_t *out, size_t room);

/* Units of bytes 12-15: the wall clock (microseconds) as a read stamp. */
#define QVWEB_STAMP_US 100

/* Stamps the browser block at the front of block (size bytes) as read from
 * the station at wall_us (CLOCK_REALTIME in microseconds); its wait is 0. */
void qvweb_stamp_read(uint8_t *block, size_t size, uint64_t wall_us);

/* Before a message of whole browser blocks (size bytes) is written at
 * wall_us: sets each block's wait from its read stamp (a wait longer than
 * the stamp's 6.5 s cycle is told modulo it). Stops at anything that is not
 * a whole block. */
void qvweb_stamp_sent(uint8_t *bytes, size_t size, uint64_t wall_us);

/* The length of the browser block at the front of bytes (held of them), or 0
 * when fewer bytes are held or they do not start a browser block. */
size_t qvweb_block_size(const uint8_t *bytes, size_t held);

/* ---- The fan-out ring ---------------------------------------------------- */

typedef struct QvWebRing QvWebRing;

/* Where one client is in a ring. */
typedef struct QvWebCursor {
    uint64_t next;    /* sequence number of the next block to send */
    uint64_t sent;    /* blocks handed out by qvweb_ring_take */
    uint64_t dropped; /* blocks skipped because the client fell behind */
    uint64_t skips;   /* times it skipped ahead */
} QvWebCursor;

/* A ring of QVWEB_RING_BLOCKS browser blocks; null when memory is short.
 * Release with qvweb_ring_destroy. */
QvWebRing *qvweb_ring_create(void);
void qvweb_ring_destroy(QvWebRing *ring);

/* Copies one browser block (at most QVWEB_BLOCK_MAX_BYTES) into the ring,
 * overwriting the oldest. Returns 1, or 0 when size is 0 or too large. */
int qvweb_ring_push(QvWebRing *ring, const uint8_t *block, size_t size);

/* Sequence number the next pushed block will get (the first is 0). */
uint64_t qvweb_ring_head(const QvWebRing *ring);

/* Places a new client at the live edge: its first block is the next pushed. */
void qvweb_cursor_join(const QvWebRing *ring, QvWebCursor *cursor);

/* Blocks the client has not been handed yet (what its queue holds). */
uint64_t qvweb_cursor_lag(const QvWebRing *ring, const QvWebCursor *cursor);

/* Applies the queue bound at once: a client more than QVWEB_CLIENT_QUEUE
 * blocks behind (its write stalled) skips to the newest QVWEB_SKIP_KEEP
 * blocks, counting the rest as dropped. Returns the blocks dropped now. */
uint64_t qvweb_cursor_bound(const QvWebRing *ring, QvWebCursor *cursor);

/* Copies the client's next blocks, oldest first, into out: as many whole
 * blocks as fit in room, at most max_blocks, after qvweb_cursor_bound.
 * Returns the bytes copied (0 when it
 * is up to date or the next block does not fit); *blocks (may be null) gets
 * how many blocks they hold. */
size_t qvweb_ring_take(const QvWebRing *ring, QvWebCursor *cursor, uint8_t *out, size_t room,
                       int max_blocks, int *blocks);

/* ---- Requests and commands ------------------------------------------------ */

enum {
    QVWEB_NOT_FOUND = 0, /* anything else: 404 */
    QVWEB_PAGE = 1,      /* "/" or "/index.html": the page */
    QVWEB_STATUS = 2,    /* "/status": the gateway's figures as JSON */
    QVWEB_SOCKET = 3     /* "/ws": the page's WebSocket */
};

/* What a request target (length bytes, no NUL needed) names. A query after
 * "?" is ignored; nothing else is decoded, so no path reaches a file. */
int qvweb_route(const char *target, size_t length);

enum {
    QVWEB_COMMAND_BAD = 0,  /* not a command */
    QVWEB_COMMAND_PLAY = 1, /* "play SID": hear that station (sid in *sid) */
    QVWEB_COMMAND_STOP = 2  /* "stop": hear nothing */
};

/* Reads one text message of the page (length bytes). For a play command sid
 * (9 bytes of room) receives the 8 lower-case hex digits. */
int qvweb_parse_command(const uint8_t *text, size_t length, char sid[9]);

/* ---- Join and leave lines ------------------------------------------------ */

/* Lines made by peers can be many: at most QVWEB_LINES_PER_SECOND are
 * written in a second, and how many were left out is told once that second
 * is over, as the station does for its listeners. Zero-initialise. */
typedef struct QvWebLines {
    uint64_t windowStartNs; /* start of the current second */
    int32_t inWindow;       /* lines written in it */
    uint64_t leftOut;       /* lines left out since the last report */
} QvWebLines;

/* Before a line at now_ns: returns how many lines were left out in a second
 * that is now over (to be reported first, then forgotten), else 0. */
uint64_t qvweb_lines_tend(QvWebLines *lines, uint64_t now_ns);

/* 1 when a line at now_ns may be written, 0 when it is counted instead. */
int qvweb_lines_admit(QvWebLines *lines, uint64_t now_ns);

#ifdef __cplusplus
}
#endif

#endif
