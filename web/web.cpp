/* web.cpp: browser blocks, the fan-out ring, routes, commands and the line
 * limit of the browser gateway. See web.h. */
#include "web/web.h"

#include <stdlib.h>
#include <string.h>

// Each block is kept in slot sequence % QVWEB_RING_BLOCKS, with head counting every block ever
// pushed, so block s stays readable until head reaches s + QVWEB_RING_BLOCKS and cursors can name
// blocks by sequence alone.
struct QvWebRing {
    uint64_t head; /* sequence number of the next block pushed */
    uint32_t sizes[QVWEB_RING_BLOCKS];
    uint8_t blocks[QVWEB_RING_BLOCKS][QVWEB_BLOCK_MAX_BYTES];
};

// These let a cursor held to a lag of at most QVWEB_CLIENT_QUEUE read only sequences that the ring
// still holds, never a slot already overwritten.
static_assert(QVWEB_CLIENT_QUEUE < QVWEB_RING_BLOCKS, "a client's queue lies inside the ring");
static_assert(QVWEB_SKIP_KEEP <= QVWEB_CLIENT_QUEUE, "skipping ahead shortens the queue");

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

// Little-endian; only the low 16 bits of value are kept.
void put_u16(uint8_t *out, uint32_t value) {
    out[0] = (uint8_t)value;
    out[1] = (uint8_t)(value >> 8);
}

void put_u64(uint8_t *out, uint64_t value) {
    for (int i = 0; i < 8; i++) out[i] = (uint8_t)(value >> (8 * i));
}

// Lowercase only: an uppercase session id is refused.
bool is_hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool same(const char *text, size_t length, const char *word) {
    return length == strlen(word) && memcmp(text, word, length) == 0;
}

} // namespace

// Writes nothing and returns 0 unless the whole block fits. After the 16-byte prefix come 4 bytes
// per frame, so 480 frames take 16 + 1920 bytes, or just 16 when silent.
size_t qvweb_encode_audio(const QvWireAudio *audio, uint8_t *out, size_t room) {
    if (!audio || !out || audio->frames < 1 || audio->frames > QVWIRE_MAX_BLOCK_FRAMES) return 0;
    // A block without samples is marked silent, so qvweb_block_size later expects no sample bytes
    // for it.
    bool silent = (audio->flags & QVWIRE_FLAG_SILENT) != 0 || !audio->pcm;
    size_t pcm_bytes = silent ? 0 : 4 * (size_t)audio->frames;
    size_t size = QVWEB_BLOCK_PREFIX_BYTES + pcm_bytes;
    if (room < size) return 0;
    out[0] = 1;
    out[1] =
        (uint8_t)((audio->flags & QVWIRE_FLAG_DISCONTINUITY) | (silent ? QVWIRE_FLAG_SILENT : 0));
    put_u16(out + 2, audio->frames);
    put_u64(out + 4, audio->index);
    memset(out + 12, 0, 4); // stamped by the gateway (qvweb_stamp_read)
    // The station's samples are little-endian int16 already: they go as they came.
    if (pcm_bytes) memcpy(out + QVWEB_BLOCK_PREFIX_BYTES, audio->pcm, pcm_bytes);
    return size;
}

// Returns 0 both for a malformed block and for one not yet wholly held, which is what ends the
// walk in qvweb_stamp_sent.
size_t qvweb_block_size(const uint8_t *bytes, size_t held) {
    if (!bytes || held < QVWEB_BLOCK_PREFIX_BYTES || bytes[0] != 1) return 0;
    uint32_t frames = (uint32_t)bytes[2] | ((uint32_t)bytes[3] << 8);
    if (frames < 1 || frames > QVWIRE_MAX_BLOCK_FRAMES) return 0;
    size_t size =
        QVWEB_BLOCK_PREFIX_BYTES + ((bytes[1] & QVWIRE_FLAG_SILENT) ? 0 : 4 * (size_t)frames);
    return size <= held ? size : 0;
}

void qvweb_stamp_read(uint8_t *block, size_t size, uint64_t wall_us) {
    if (!qvweb_block_size(block, size)) return;
    // The read stamp counts QVWEB_STAMP_US units modulo 65536, and the delay field is zeroed until
    // sending.
    put_u16(block + 12, (uint32_t)((wall_us / QVWEB_STAMP_US) & 0xffff));
    put_u16(block + 14, 0);
}

void qvweb_stamp_sent(uint8_t *bytes, size_t size, uint64_t wall_us) {
    uint32_t now = (uint32_t)((wall_us / QVWEB_STAMP_US) & 0xffff);
    size_t at = 0;
    // Walks back-to-back blocks and stops at the first that does not parse or is cut short.
    while (size_t block = qvweb_block_size(bytes ? bytes + at : nullptr, size - at)) {
        uint32_t read = (uint32_t)bytes[at + 12] | ((uint32_t)bytes[at + 13] << 8);
        // The delay wraps like the stamps: read 65530 and now 4 give (4 - 65530) & 0xffff = 10.
        put_u16(bytes + at + 14, (now - read) & 0xffff);
        at += block;
    }
}

QvWebRing *qvweb_ring_create(void) {
    QvWebRing *ring = (QvWebRing *)calloc(1, sizeof(QvWebRing));
    return ring;
}

void qvweb_ring_destroy(QvWebRing *ring) { free(ring); }

// A push never waits for readers: it overwrites the oldest slot, and bound cursors skip past it.
int qvweb_ring_push(QvWebRing *ring, const uint8_t *block, size_t size) {
    if (!ring || !block || size == 0 || size > QVWEB_BLOCK_MAX_BYTES) return 0;
    size_t slot = (size_t)(ring->head % QVWEB_RING_BLOCKS);
    memcpy(ring->blocks[slot], block, size);
    ring->sizes[slot] = (uint32_t)size;
    ring->head++;
    return 1;
}

uint64_t qvweb_ring_head(const QvWebRing *ring) { return ring ? ring->head : 0; }

// A new cursor sees only blocks pushed after it joins.
void qvweb_cursor_join(const QvWebRing *ring, QvWebCursor *cursor) {
    if (!ring || !cursor) return;
    memset(cursor, 0, sizeof *cursor);
    cursor->next = ring->head;
}

uint64_t qvweb_cursor_lag(const QvWebRing *ring, const QvWebCursor *cursor) {
    if (!ring || !cursor || cursor->next >= ring->head) return 0;
    return ring->head - cursor->next;
}

// If the queue were 64 and the keep 16, a lag of 100 would drop 84 blocks and leave next at head -
// 16; a lag of 64 or less drops nothing.
uint64_t qvweb_cursor_bound(const QvWebRing *ring, QvWebCursor *cursor) {
    if (!ring || !cursor) return 0;
    // A cursor ahead of the ring (a ring that was replaced) starts again at its edge.
    if (cursor->next > ring->head) cursor->next = ring->head;
    uint64_t lag = ring->head - cursor->next;
    if (lag <= QVWEB_CLIENT_QUEUE) return 0;
    uint64_t dropped = lag - QVWEB_SKIP_KEEP;
    cursor->dropped += dropped;
    cursor->skips++;
    cursor->next = ring->head - QVWEB_SKIP_KEEP;
    return dropped;
}

// Bounding first means every slot copied still holds the cursor's sequence. Only whole blocks are
// copied; the first that does not fit in room stops the copy and stays next.
size_t qvweb_ring_take(const QvWebRing *ring, QvWebCursor *cursor, uint8_t *out, size_t room,
                       int max_blocks, int *blocks) {
    if (blocks) *blocks = 0;
    if (!ring || !cursor || !out) return 0;
    qvweb_cursor_bound(ring, cursor);
    size_t used = 0;
    int taken = 0;
    while (cursor->next < ring->head && taken < max_blocks) {
        size_t slot = (size_t)(cursor->next % QVWEB_RING_BLOCKS);
        size_t size = ring->sizes[slot];
        if (used + size > room) break;
        memcpy(out + used, ring->blocks[slot], size);
        used += size;
        taken++;
        cursor->next++;
        cursor->sent++;
    }
    if (blocks) *blocks = taken;
    return used;
}

// Anything from '?' on is ignored; matches are exact, so "/status/" is not found.
int qvweb_route(const char *target, size_t length) {
    if (!target) return QVWEB_NOT_FOUND;
    const char *query = (const char *)memchr(target, '?', length);
    if (query) length = (size_t)(query - target);
    if (same(target, length, "/") || same(target, length, "/index.html")) return QVWEB_PAGE;
    if (same(target, length, "/status")) return QVWEB_STATUS;
    if (same(target, length, "/ws")) return QVWEB_SOCKET;
    return QVWEB_NOT_FOUND;
}

// Accepts "stop", or "play " followed by exactly eight lowercase hex digits; sid is written only
// for play.
int qvweb_parse_command(const uint8_t *text, size_t length, char sid[9]) {
    if (!text || length > QVWEB_COMMAND_MAX_BYTES) return QVWEB_COMMAND_BAD;
    if (same((const char *)text, length, "stop")) return QVWEB_COMMAND_STOP;
    if (length != 13 || memcmp(text, "play ", 5) != 0 || !sid) return QVWEB_COMMAND_BAD;
    for (size_t i = 5; i < 13; i++)
        if (!is_hex_digit(text[i])) return QVWEB_COMMAND_BAD;
    memcpy(sid, text + 5, 8);
    sid[8] = 0;
    return QVWEB_COMMAND_PLAY;
}

// Once a second has passed since the window opened, reports how many lines were refused in it and
// opens a fresh window.
uint64_t qvweb_lines_tend(QvWebLines *lines, uint64_t now_ns) {
    if (!lines || now_ns - lines->windowStartNs < kNsPerSecond) return 0;
    uint64_t left_out = lines->leftOut;
    lines->windowStartNs = now_ns;
    lines->inWindow = 0;
    lines->leftOut = 0;
    return left_out;
}

// leftOut grows only when inWindow is at the limit, so while refusals remain unreported the window
// stays full and every line is refused until tend reports and resets it.
int qvweb_lines_admit(QvWebLines *lines, uint64_t now_ns) {
    if (!lines) return 0;
    if (now_ns - lines->windowStartNs >= kNsPerSecond) {
        // A second that ended unreported is reported by the caller's next tend.
        if (lines->leftOut == 0) {
            lines->windowStartNs = now_ns;
            lines->inWindow = 0;
        }
    }
    if (lines->inWindow >= QVWEB_LINES_PER_SECOND) {
        lines->leftOut++;
        return 0;
    }
    lines->inWindow++;
    return 1;
}
