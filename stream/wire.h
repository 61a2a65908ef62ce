/* wire.h: the messages that cross a stream connection, as pure functions.
 *
 * Every message is framed the same way in both directions: a big-endian
 * 32-bit length L of what follows, the magic bytes "QV", the version 1 and a
 * type byte, then L - 4 bytes of body. The station writes header, audio,
 * state, bye and pong messages and reads hello and ping; a listener writes
 * hello and ping and reads the rest. Both ends use the functions here, so the
 * byte layout lives in one place.
 *
 * Nothing here allocates, locks or keeps state: any thread may call any
 * function, including the station worker. Output buffers are the caller's;
 * each encoder says how much room it needs and returns the bytes written
 * (0 when a pointer is null or the room is too small). Values inserted into
 * JSON are cleaned on the way out (a double quote becomes an apostrophe, a
 * backslash a slash, any byte up to 0x20 a space), so every JSON body written
 * here parses; the readers interpret no escapes.
 *
 * The wire is a library of its own (qv_wire) that the station, the receiver
 * and the tools link; nothing here is exported from the plug-in bundle.
 */
#ifndef QV_STREAM_WIRE_H
#define QV_STREAM_WIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Framing ------------------------------------------------------------ */

enum {
    QVWIRE_HEADER = 1, /* station -> listener: header JSON */
    QVWIRE_AUDIO = 2,  /* station -> listener: one audio block */
    QVWIRE_STATE = 3,  /* station -> listener: {"state":"live"} or {"state":"paused"} */
    QVWIRE_BYE = 4,    /* station -> listener: no body */
    QVWIRE_HELLO = 16, /* listener -> station: hello JSON */
    QVWIRE_PING = 17,  /* listener -> station: 8 opaque bytes or more */
    QVWIRE_PONG = 18   /* station -> listener: the ping's 8 bytes and two station times */
};

#define QVWIRE_PREFIX_BYTES       8 /* length, magic, version, type */
#define QVWIRE_VERSION            1
#define QVWIRE_STATION_MAX_L      1020u /* longest message a station accepts */
#define QVWIRE_LISTENER_MAX_L     8188u /* longest message a listener accepts */
#define QVWIRE_BLOCK_FRAMES       480   /* frames in every audio block the station sends */
#define QVWIRE_RATE               48000 /* the stream's sample rate */
#define QVWIRE_AUDIO_PREFIX_BYTES 36    /* an audio message before its samples */
#define QVWIRE_AUDIO_BYTES        1956  /* an audio message with 480 frames */
#define QVWIRE_SILENT_BYTES       36    /* a silent audio message */
#define QVWIRE_HEADER_JSON_MAX    319   /* header JSON is formatted into at most this */
#define QVWIRE_HEADER_MAX_BYTES   (QVWIRE_HEADER_JSON_MAX + QVWIRE_PREFIX_BYTES)
#define QVWIRE_HELLO_JSON_MAX     255 /* hello JSON is formatted into a 256-byte buffer */
#define QVWIRE_HELLO_MAX_BYTES    (QVWIRE_HELLO_JSON_MAX + QVWIRE_PREFIX_BYTES)
#define QVWIRE_STATE_LIVE_BYTES   24
#define QVWIRE_STATE_PAUSED_BYTES 26
#define QVWIRE_BYE_BYTES          8
#define QVWIRE_PONG_BYTES         32
#define QVWIRE_MAX_BLOCK_FRAMES   4096  /* most frames a listener accepts in one block */
#define QVWIRE_GAP_LIMIT_FRAMES   24000 /* forward jumps this long or longer restart the timeline */
#define QVWIRE_PROBE_REPLY_BYTES  1024  /* a probe reads the header into this much room */
#define QVWIRE_LISTENER_APP       "kiln" /* the "app" value every listener sends */

/* Audio flags (byte 11 of an audio message). */
#define QVWIRE_FLAG_DISCONTINUITY 0x01
#define QVWIRE_FLAG_SILENT        0x02

/* What qvwire_frame found at the front of a byte buffer. */
typedef struct QvWireFrame {
    uint32_t length; /* L: bytes after the length field */
    uint32_t total;  /* L + 4: bytes of the whole message */
    uint8_t type;    /* byte 7 (0 when fewer than 8 bytes are held) */
    int well_formed; /* 1 when L >= 4, the magic is "QV" and the version is 1 */
} QvWireFrame;

enum {
    QVWIRE_NEED_MORE = 0, /* fewer than 4 bytes, or fewer than L + 4 */
    QVWIRE_COMPLETE = 1,  /* a whole message is held; frame describes it */
    QVWIRE_TOO_LONG = -1  /* L exceeds max_length: the reader ends the connection */
};

/* Looks at the message that starts at bytes[0] with held bytes available.
 * Fills *frame (length and total as soon as 4 bytes are held) and returns one
 * of the three codes above. Null bytes or frame → QVWIRE_NEED_MORE. */
int qvwire_frame(const uint8_t *bytes, size_t held, uint32_t max_length, QvWireFrame *frame);

/* Writes the 8-byte prefix of a message with body_length body bytes. */
void qvwire_put_prefix(uint8_t *out, uint32_t body_length, uint8_t type);

/* Big-endian integer helpers shared by both ends. */
uint32_t qvwire_get_u32(const uint8_t *bytes);
uint64_t qvwire_get_u64(const uint8_t *bytes);
void qvwire_put_u32(uint8_t *out, uint32_t value);
void qvwire_put_u64(uint8_t *out, uint64_t value);

/* ---- Text values -------------------------------------------------------- */

/* The length of the longest prefix of the length bytes at text that does not
 * end inside a UTF-8 character: a cut there never leaves a broken one. */
size_t qvwire_whole_characters(const char *text, size_t length);

/* Copies text into out (room out_size, at least 1), cut to fit at a character
 * boundary, with a double quote turned into an apostrophe, a backslash into a
 * slash and every byte up to 0x20 into a space. Returns the bytes written
 * before the terminator. */
size_t qvwire_clean_value(char *out, size_t out_size, const char *text);

/* Reads the value of key from a JSON body of body_length bytes (no NUL needed):
 * the first occurrence of the key in double quotes, then spaces, tabs and
 * colons, then a double quote; the bytes up to the next double quote or the
 * end of the body, cut to out_size - 1, are the value. No escapes are
 * interpreted. A missing key or value gives "". Returns the value's length. */
size_t qvwire_json_value(const uint8_t *body, size_t body_length, const char *key, char *out,
                         size_t out_size);

/* ---- Station -> listener ------------------------------------------------ */

/* The station's description, as the header carries it. */
typedef struct QvWireHeader {
    const char *app;  /* application identifier (31 bytes used at most) */
    const char *an;   /* display name (31) */
    const char *kind; /* kind (15) */
    const char *dev;  /* computer name (63) */
    const char *sid;  /* 8 lower-case hexadecimal digits */
    const char *tref; /* time-reference label (3) */
    int64_t latNs;    /* latency setting, nanoseconds */
    uint64_t idx;     /* frame index of the last block produced or skipped */
} QvWireHeader;

/* Header message (type 1) into out; needs QVWIRE_HEADER_MAX_BYTES of room.
 * Null texts count as empty. Returns the message length. */
size_t qvwire_encode_header(uint8_t *out, size_t room, const QvWireHeader *header);

/* State message (type 3): 24 bytes when live is non-zero, else 26. */
size_t qvwire_encode_state(uint8_t *out, int live);

/* Bye message (type 4): 8 bytes. */
size_t qvwire_encode_bye(uint8_t *out);

/* Pong message (type 18): 32 bytes, echoing the ping's first 8 body bytes. */
size_t qvwire_encode_pong(uint8_t *out, const uint8_t ping_value[8], uint64_t handled_ns,
                          uint64_t queued_ns);

/* A float sample as the stream carries it: trunc(32767 * x) with x clamped to
 * -1..1. NaN becomes 0. */
int16_t qvwire_sample_to_pcm16(float sample);

/* 1 when every one of count floats has an absolute value of at most 2^-16. */
int qvwire_is_silent(const float *samples, size_t count);

/* The fixed fields of an audio block. */
typedef struct QvWireAudio {
    uint8_t flags;     /* QVWIRE_FLAG_* */
    uint8_t codec;     /* 1: signed 16-bit PCM */
    uint8_t channels;  /* 2 */
    uint32_t sequence; /* block number */
    uint32_t frames;   /* n */
    uint64_t index;    /* frame index of the block's first frame */
    uint64_t time_ns;  /* presentation time on the station clock */
    const uint8_t
        *pcm; /* parse only: n stereo frames of little-endian int16, or null when silent */
} QvWireAudio;

/* Audio message (type 2) of frames stereo frames (interleaved floats, left
 * first). The block is sent silent (36 bytes) when every sample is at most
 * 2^-16 in absolute value, and the silent flag is then added to flags; else
 * it is 36 + 4 * frames bytes. audio->pcm is ignored. Needs 36 + 4 * frames of
 * room. Returns the message length. */
size_t qvwire_encode_audio(uint8_t *out, size_t room, const QvWireAudio *audio,
                           const float *samples);

/* ---- Listener -> station ------------------------------------------------ */

/* Hello message (type 16): {"app":..,"an":..,"dev":..} with ,"probe":true
 * before the closing brace when probe is non-zero. Needs
 * QVWIRE_HELLO_MAX_BYTES of room. Returns the message length. */
size_t qvwire_encode_hello(uint8_t *out, size_t room, const char *app, const char *an,
                           const char *dev, int probe);

/* Ping message (type 17): 16 bytes carrying value. */
size_t qvwire_encode_ping(uint8_t *out, const uint8_t value[8]);

/* ---- Readers ------------------------------------------------------------ */

/* The station's reading of a hello body: 1 when it marks a probe (at least 12
 * bytes holding the exact bytes "probe":true anywhere). */
int qvwire_hello_is_probe(const uint8_t *body, size_t body_length);

/* The station's reading of a ping body: 1 and the first 8 bytes in value when
 * the body has at least 8 bytes, else 0. */
int qvwire_parse_ping(const uint8_t *body, size_t body_length, uint8_t value[8]);

/* A listener's reading of a pong body: 1 with the ping's 8 bytes in value
 * and the station's two clock readings (when it handled the ping, and just
 * before it queued the pong) when the body has at least 24 bytes, else 0.
 * Null outputs are skipped. */
int qvwire_parse_pong(const uint8_t *body, size_t body_length, uint8_t value[8],
                      uint64_t *handled_ns, uint64_t *queued_ns);

/* A listener's reading of a state body: 1 when the value of "state" is
 * exactly "live", else 0 (paused). */
int qvwire_parse_state(const uint8_t *body, size_t body_length);

/* A listener's reading of a whole audio message (total bytes from its length
 * field on): 1 with *audio filled when the block is usable (L >= 32, codec 1,
 * channels 2, 1 <= n <= 4096, and L >= 32 + 4n unless silent), else 0. */
int qvwire_parse_audio(const uint8_t *message, size_t total, QvWireAudio *audio);

/* Sample i (0-based, interleaved) of a parsed block's pcm, as a float v * 2^-15. */
float qvwire_pcm16_sample(const uint8_t *pcm, size_t i);

/* Writes count interleaved samples of a parsed block's pcm, starting at sample
 * first, into out as floats v * 2^-15. No allocation, no lock: usable on a
 * connection worker. Does nothing for null pcm or out. */
void qvwire_decode_pcm16(const uint8_t *pcm, size_t first, size_t count, float *out);

/* Where a usable block lands on a listener's timeline. */
enum {
    QVWIRE_IN_STEP = 0, /* the block starts where the previous one ended */
    QVWIRE_GAP = 1,     /* blocks went missing: *gap_frames of silence fill the hole */
    QVWIRE_RESTART = 2  /* discontinuity flag, first block, an older index or a jump of
                           QVWIRE_GAP_LIMIT_FRAMES or more: the timeline restarts here */
};

/* The listener's rule for a block's first index, given whether an index is
 * expected (have_index) and which (next_index). *gap_frames (may be null) is
 * set to the missing frames for QVWIRE_GAP and to 0 otherwise. After the
 * block the listener expects audio->index + audio->frames. */
int qvwire_timeline(const QvWireAudio *audio, int have_index, uint64_t next_index,
                    uint64_t *gap_frames);

/* What a header says about its station, as listeners keep it: the values of
 * "sid", "an", "dev" and "kind", each cut to its field. */
typedef struct QvWireStation {
    char sid[9];
    char an[32];
    char dev[64];
    char kind[16];
} QvWireStation;

/* Reads a header body (body_length bytes, no NUL needed) into *station.
 * Missing keys give empty fields. Null station does nothing. */
void qvwire_read_header(const uint8_t *body, size_t body_length, QvWireStation *station);

/* What a probe's reply buffer holds so far. */
enum { QVWIRE_PROBE_FAILED = -1, QVWIRE_PROBE_WAIT = 0, QVWIRE_PROBE_HEADER = 1 };

/* A probe's reading of the held bytes of a station's reply: WAIT while fewer
 * than 8 bytes or less than the first whole message are held; FAILED when
 * the first message's L is below 4 or above QVWIRE_STATION_MAX_L, its magic
 * is not "QV", or, once complete, its version is not 1 or it is not a
 * header; HEADER with the station's description in *station otherwise. */
int qvwire_probe_reply(const uint8_t *reply, size_t held, QvWireStation *station);

#ifdef __cplusplus
}
#endif

#endif
