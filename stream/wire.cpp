/* wire.cpp: encoding and reading of stream messages. See wire.h. */
#include "stream/wire.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// An audio message is its prefix followed by 4 bytes per frame, which is two channels of 16-bit
// samples.
static_assert(QVWIRE_AUDIO_BYTES == QVWIRE_AUDIO_PREFIX_BYTES + 4 * QVWIRE_BLOCK_FRAMES,
              "audio message size");
// A silent block carries no samples, so its message is only the 36-byte audio prefix.
static_assert(QVWIRE_SILENT_BYTES == 36, "silent audio message size");
static_assert(QVWIRE_PONG_BYTES == 32, "pong size");
static_assert(QVWIRE_BYE_BYTES == 8, "bye size");
// A header's total size is its length field plus 4, and qvwire_probe_reply accepts a length field
// of up to QVWIRE_STATION_MAX_L.
static_assert(QVWIRE_PROBE_REPLY_BYTES == QVWIRE_STATION_MAX_L + 4,
              "a probe's reply buffer holds the longest header");
// The prefix is 8 bytes; {"state":"live"} is 16 bytes and {"state":"paused"} is 18.
static_assert(QVWIRE_STATE_LIVE_BYTES == 8 + 16 && QVWIRE_STATE_PAUSED_BYTES == 8 + 18,
              "state sizes");

namespace {

// Offsets of the prefix every message starts with.
constexpr size_t kLengthAt = 0;
// The 4-byte length at offset 0 counts every byte after it: magic, version, type and body. A
// 12-byte body therefore has length 16 and total 20.
constexpr size_t kMagicAt = 4;
constexpr size_t kVersionAt = 6;
constexpr size_t kTypeAt = 7;
constexpr size_t kBodyAt = 8;

// Offsets inside an audio message.
constexpr size_t kCodecAt = 8;
constexpr size_t kChannelsAt = 9;
constexpr size_t kReservedAt = 10;
constexpr size_t kFlagsAt = 11;
// Sequence and frame count are big-endian u32; index and time are big-endian u64.
constexpr size_t kSequenceAt = 12;
constexpr size_t kFramesAt = 16;
constexpr size_t kIndexAt = 20;
constexpr size_t kTimeAt = 28;
constexpr size_t kSamplesAt = 36;
static_assert(kSamplesAt == QVWIRE_AUDIO_PREFIX_BYTES, "audio prefix");

// Offsets inside a pong.
constexpr size_t kPongValueAt = 8;
// The pong body echoes the ping's 8 bytes unchanged, then carries two big-endian u64 nanosecond
// values.
constexpr size_t kPongHandledAt = 16;
constexpr size_t kPongQueuedAt = 24;
static_assert(kPongQueuedAt + 8 == QVWIRE_PONG_BYTES, "pong layout");

// A sample at most 2^-16 in magnitude counts as silent. 32767 × 2^-16 ≈ 0.49998, which truncates
// to 0 in qvwire_sample_to_pcm16, so such a block would have encoded as zeros anyway.
constexpr float kSilence = 1.0f / 65536.0f; // 2^-16

const char kStateLive[] = "{\"state\":\"live\"}";
const char kStatePaused[] = "{\"state\":\"paused\"}";
// This mark is matched as raw bytes anywhere in a hello body; the JSON is not parsed.
const char kProbeMark[] = "\"probe\":true";

// Null text is treated as the empty string, so the formatting and cleaning calls never see null.
const char *text_or_empty(const char *text) { return text ? text : ""; }

// Finds needle (needle_length bytes) in haystack; null when absent.
const uint8_t *find_bytes(const uint8_t *haystack, size_t length, const char *needle,
                          size_t needle_length) {
    // An empty needle, or one longer than the haystack, is never found.
    if (needle_length == 0 || needle_length > length) return nullptr;
    // The first byte is compared before the memcmp so that most positions are rejected cheaply.
    for (size_t i = 0; i + needle_length <= length; ++i)
        if (haystack[i] == (uint8_t)needle[0] && memcmp(haystack + i, needle, needle_length) == 0)
            return haystack + i;
    return nullptr;
}

// Copies text cut to limit bytes (and to the room), cleaned for a JSON string.
void clean_into(char *out, size_t out_size, const char *text, size_t limit) {
    // room is the smaller of out_size and limit + 1, so at most limit bytes plus the terminator
    // are written. For dev, out_size 64 and limit 63 give room 64.
    size_t room = out_size < limit + 1 ? out_size : limit + 1;
    qvwire_clean_value(out, room, text);
}

// The header JSON; returns the length it needs (it may exceed the limit).
int format_header(char *json, const char *app, const char *an, const char *kind, const char *dev,
                  const char *sid, const char *tref, const QvWireHeader *h) {
    // snprintf cuts at 511 bytes but returns the full length the text needs, and that length is
    // what the caller tests against QVWIRE_HEADER_JSON_MAX.
    char text[512];
    int length =
        snprintf(text, sizeof text,
                 "{\"app\":\"%s\",\"an\":\"%s\",\"kind\":\"%s\",\"dev\":\"%s\",\"sid\":\"%s\","
                 "\"codec\":\"pcm16\",\"ch\":2,\"rate\":48000,\"frames\":%d,\"tref\":\"%s\","
                 "\"latNs\":%lld,\"idx\":%llu,\"os\":\"linux\"}",
                 app, an, kind, dev, sid, QVWIRE_BLOCK_FRAMES, tref, (long long)h->latNs,
                 (unsigned long long)h->idx);
    // json is written only when the text fits the limit and is never NUL-terminated. Otherwise it
    // is left untouched and the caller shortens dev and formats again.
    if (length >= 0 && length <= QVWIRE_HEADER_JSON_MAX) memcpy(json, text, (size_t)length);
    return length;
}

} // namespace

extern "C" {

// Reads four bytes as a big-endian unsigned integer.
uint32_t qvwire_get_u32(const uint8_t *b) {
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
}

uint64_t qvwire_get_u64(const uint8_t *b) {
    // The high half comes first, as qvwire_put_u64 writes it.
    return ((uint64_t)qvwire_get_u32(b) << 32) | qvwire_get_u32(b + 4);
}

void qvwire_put_u32(uint8_t *out, uint32_t value) {
    out[0] = (uint8_t)(value >> 24);
    out[1] = (uint8_t)(value >> 16);
    out[2] = (uint8_t)(value >> 8);
    out[3] = (uint8_t)value;
}

void qvwire_put_u64(uint8_t *out, uint64_t value) {
    qvwire_put_u32(out, (uint32_t)(value >> 32));
    qvwire_put_u32(out + 4, (uint32_t)value);
}

// frame is zeroed first, so a partial, too-long or short message leaves type 0 and well_formed 0.
// A null argument reads as "need more".
int qvwire_frame(const uint8_t *bytes, size_t held, uint32_t max_length, QvWireFrame *frame) {
    if (!bytes || !frame) return QVWIRE_NEED_MORE;
    memset(frame, 0, sizeof *frame);
    if (held < 4) return QVWIRE_NEED_MORE;
    frame->length = qvwire_get_u32(bytes + kLengthAt);
    frame->total = frame->length + 4; // cannot wrap: callers' limits are far below 2^32
    // A length over max_length is refused as soon as its 4 bytes arrive, before the rest of the
    // message is held.
    if (frame->length > max_length) return QVWIRE_TOO_LONG;
    if (held < (size_t)frame->length + 4) return QVWIRE_NEED_MORE;
    // A length below 4 completes the frame but leaves it not well formed, because there is no room
    // for magic, version and type.
    if (frame->length >= 4) {
        frame->type = bytes[kTypeAt];
        frame->well_formed = bytes[kMagicAt] == 'Q' && bytes[kMagicAt + 1] == 'V' &&
                             bytes[kVersionAt] == QVWIRE_VERSION;
    }
    return QVWIRE_COMPLETE;
}

void qvwire_put_prefix(uint8_t *out, uint32_t body_length, uint8_t type) {
    if (!out) return;
    // The 4 added to body_length covers magic, version and type, which the length field counts.
    qvwire_put_u32(out + kLengthAt, body_length + 4);
    out[kMagicAt] = 'Q';
    out[kMagicAt + 1] = 'V';
    out[kVersionAt] = QVWIRE_VERSION;
    out[kTypeAt] = type;
}

// Returns length when the last UTF-8 character is whole, else the offset of its lead byte. For
// "a\xC3" (length 2), the lead byte C3 needs 2 bytes but only 1 is present, so the result is 1.
// Text made only of continuation bytes gives 0.
size_t qvwire_whole_characters(const char *text, size_t length) {
    if (!text) return 0;
    size_t end = length;
    while (end > 0 && ((unsigned char)text[end - 1] & 0xC0) == 0x80)
        end--; // continuation bytes: find the lead byte
    if (end == 0) return 0;
    unsigned char lead = (unsigned char)text[end - 1];
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return length - (end - 1) >= need ? length : end - 1;
}

size_t qvwire_clean_value(char *out, size_t out_size, const char *text) {
    if (!out || out_size == 0) return 0;
    size_t n = 0;
    const char *p = text_or_empty(text);
    // Quotes become apostrophes and backslashes become slashes. Every byte up to 0x20, space
    // included, becomes a space. Bytes of 0x80 and above pass unchanged, so the output never needs
    // JSON escaping.
    for (; *p && n + 1 < out_size; ++p, ++n) {
        unsigned char c = (unsigned char)*p;
        if (c == '"')
            c = '\'';
        else if (c == '\\')
            c = '/';
        else if (c <= 0x20)
            c = ' ';
        out[n] = (char)c;
    }
    // Text remains only when the output ran out of room. The cut then moves back to a character
    // boundary before the terminator is placed.
    if (*p) n = qvwire_whole_characters(out, n); // cut: never inside a character
    out[n] = 0;
    return n;
}

// Finds the first occurrence of the quoted key anywhere in the body, even inside another value. It
// then skips spaces, tabs and colons and copies a string value up to the next quote, without
// unescaping. A value that is not a string, a missing key or null input all leave out empty and
// return 0.
size_t qvwire_json_value(const uint8_t *body, size_t body_length, const char *key, char *out,
                         size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = 0;
    if (!body || !key) return 0;
    char pattern[72];
    int pattern_length = snprintf(pattern, sizeof pattern, "\"%s\"", key);
    // The pattern buffer allows keys of up to 69 bytes, and the quoted key must be shorter than
    // the body.
    if (pattern_length <= 0 || (size_t)pattern_length >= sizeof pattern ||
        (size_t)pattern_length >= body_length)
        return 0;
    const uint8_t *at = find_bytes(body, body_length, pattern, (size_t)pattern_length);
    if (!at) return 0;
    const uint8_t *end = body + body_length;
    const uint8_t *p = at + pattern_length;
    while (p < end && (*p == ' ' || *p == '\t' || *p == ':')) ++p;
    if (p >= end || *p != '"') return 0;
    ++p;
    size_t n = 0;
    while (p < end && *p != '"' && n + 1 < out_size) out[n++] = (char)*p++;
    out[n] = 0;
    return n;
}

size_t qvwire_encode_header(uint8_t *out, size_t room, const QvWireHeader *h) {
    if (!out || !h || room < QVWIRE_HEADER_MAX_BYTES) return 0;
    // Each buffer is one byte over its field limit. sid is held to 8 bytes and tref to 3.
    char app[32], an[32], kind[16], dev[64], sid[9], tref[4];
    clean_into(app, sizeof app, h->app, 31);
    clean_into(an, sizeof an, h->an, 31);
    clean_into(kind, sizeof kind, h->kind, 15);
    clean_into(dev, sizeof dev, h->dev, 63);
    clean_into(sid, sizeof sid, h->sid, 8);
    clean_into(tref, sizeof tref, h->tref, 3);
    char *json = (char *)out + kBodyAt;
    int length = format_header(json, app, an, kind, dev, sid, tref, h);
    if (length > QVWIRE_HEADER_JSON_MAX) {
        // Only extreme latency and index values get here: the computer name gives
        // way so that the header stays whole JSON within its limit.
        size_t dev_length = strlen(dev);
        // excess is how far the JSON overshoots the limit, and dev loses that many bytes, backed
        // off to a whole character. At limit + 10 with a 40-byte dev, dev is cut to 30. A dev
        // shorter than the excess is emptied.
        size_t excess = (size_t)length - QVWIRE_HEADER_JSON_MAX;
        dev[qvwire_whole_characters(dev, dev_length > excess ? dev_length - excess : 0)] = 0;
        length = format_header(json, app, an, kind, dev, sid, tref, h);
    }
    // Returns 0, writing no prefix, when even an empty dev does not bring the header within the
    // limit.
    if (length < 0 || length > QVWIRE_HEADER_JSON_MAX) return 0;
    qvwire_put_prefix(out, (uint32_t)length, QVWIRE_HEADER);
    return kBodyAt + (size_t)length;
}

size_t qvwire_encode_state(uint8_t *out, int live) {
    if (!out) return 0;
    // Any nonzero live gives the live state. The result is 24 or 26 bytes.
    const char *json = live ? kStateLive : kStatePaused;
    size_t length = strlen(json);
    qvwire_put_prefix(out, (uint32_t)length, QVWIRE_STATE);
    memcpy(out + kBodyAt, json, length);
    return kBodyAt + length;
}

size_t qvwire_encode_bye(uint8_t *out) {
    if (!out) return 0;
    // A bye has an empty body: length field 4, total 8 bytes.
    qvwire_put_prefix(out, 0, QVWIRE_BYE);
    return QVWIRE_BYE_BYTES;
}

size_t qvwire_encode_pong(uint8_t *out, const uint8_t ping_value[8], uint64_t handled_ns,
                          uint64_t queued_ns) {
    if (!out || !ping_value) return 0;
    // The body is 24 bytes, so the length field is 28 and the total is 32.
    qvwire_put_prefix(out, QVWIRE_PONG_BYTES - kBodyAt, QVWIRE_PONG);
    memcpy(out + kPongValueAt, ping_value, 8);
    qvwire_put_u64(out + kPongHandledAt, handled_ns);
    qvwire_put_u64(out + kPongQueuedAt, queued_ns);
    return QVWIRE_PONG_BYTES;
}

int16_t qvwire_sample_to_pcm16(float x) {
    // NaN is the only value not equal to itself, and it becomes 0.
    if (!(x == x)) return 0;
    if (x > 1.0f)
        x = 1.0f;
    else if (x < -1.0f)
        x = -1.0f;
    // The clamp keeps the result within ±32767, so -32768 is never produced. For example, 0.5
    // gives 16383.5, which truncates to 16383.
    return (int16_t)(32767.0f * x); // conversion truncates toward zero
}

int qvwire_is_silent(const float *samples, size_t count) {
    // Null samples and a count of 0 both count as silent.
    if (!samples) return 1;
    for (size_t i = 0; i < count; ++i)
        if (fabsf(samples[i]) > kSilence) return 0;
    return 1;
}

size_t qvwire_encode_audio(uint8_t *out, size_t room, const QvWireAudio *audio,
                           const float *samples) {
    if (!out || !audio || !samples || room < kSamplesAt) return 0;
    // Samples are interleaved stereo, two per frame. For 240 frames, 480 samples give 36 + 960 =
    // 996 bytes.
    size_t count = (size_t)audio->frames * 2;
    int silent = qvwire_is_silent(samples, count);
    size_t total = silent ? kSamplesAt : kSamplesAt + count * 2;
    if (room < total) return 0;
    qvwire_put_prefix(out, (uint32_t)(total - kBodyAt), QVWIRE_AUDIO);
    out[kCodecAt] = 1;
    out[kChannelsAt] = 2;
    out[kReservedAt] = 0;
    // Only the discontinuity bit is taken from the caller's flags. The silent bit is always
    // decided here from the samples.
    out[kFlagsAt] =
        (uint8_t)((audio->flags & QVWIRE_FLAG_DISCONTINUITY) | (silent ? QVWIRE_FLAG_SILENT : 0));
    qvwire_put_u32(out + kSequenceAt, audio->sequence);
    qvwire_put_u32(out + kFramesAt, audio->frames);
    qvwire_put_u64(out + kIndexAt, audio->index);
    qvwire_put_u64(out + kTimeAt, audio->time_ns);
    // Samples go out little-endian, unlike the big-endian fields of the prefix.
    if (!silent) {
        uint8_t *pcm = out + kSamplesAt;
        for (size_t i = 0; i < count; ++i) {
            uint16_t v = (uint16_t)qvwire_sample_to_pcm16(samples[i]);
            pcm[2 * i] = (uint8_t)v;
            pcm[2 * i + 1] = (uint8_t)(v >> 8);
        }
    }
    return total;
}

size_t qvwire_encode_hello(uint8_t *out, size_t room, const char *app, const char *an,
                           const char *dev, int probe) {
    if (!out || room < QVWIRE_HELLO_MAX_BYTES) return 0;
    // Values are cut to what a station reads back (31 bytes each).
    char clean_app[32], clean_an[32], clean_dev[64];
    clean_into(clean_app, sizeof clean_app, app, 31);
    clean_into(clean_an, sizeof clean_an, an, 31);
    clean_into(clean_dev, sizeof clean_dev, dev, 63);
    char *json = (char *)out + kBodyAt;
    // The bound of QVWIRE_HELLO_JSON_MAX + 1 lets an over-long result show up as a returned length
    // above the limit, which is then refused.
    int length =
        snprintf(json, QVWIRE_HELLO_JSON_MAX + 1, "{\"app\":\"%s\",\"an\":\"%s\",\"dev\":\"%s\"%s}",
                 clean_app, clean_an, clean_dev, probe ? ",\"probe\":true" : "");
    if (length < 0 || length > QVWIRE_HELLO_JSON_MAX) return 0;
    qvwire_put_prefix(out, (uint32_t)length, QVWIRE_HELLO);
    return kBodyAt + (size_t)length;
}

size_t qvwire_encode_ping(uint8_t *out, const uint8_t value[8]) {
    if (!out || !value) return 0;
    // The ping value is 8 bytes passed through opaquely; the message is 16 bytes in all.
    qvwire_put_prefix(out, 8, QVWIRE_PING);
    memcpy(out + kBodyAt, value, 8);
    return kBodyAt + 8;
}

int qvwire_hello_is_probe(const uint8_t *body, size_t body_length) {
    // A body shorter than 12 bytes, the length of the probe mark, cannot contain it.
    if (!body || body_length < 12) return 0;
    return find_bytes(body, body_length, kProbeMark, sizeof kProbeMark - 1) != nullptr;
}

int qvwire_parse_ping(const uint8_t *body, size_t body_length, uint8_t value[8]) {
    // Only the first 8 bytes are taken; a longer body is still accepted.
    if (!body || !value || body_length < 8) return 0;
    memcpy(value, body, 8);
    return 1;
}

int qvwire_parse_pong(const uint8_t *body, size_t body_length, uint8_t value[8],
                      uint64_t *handled_ns, uint64_t *queued_ns) {
    // Offsets here are relative to the body, which starts after the 8-byte prefix.
    const size_t value_at = kPongValueAt - kBodyAt;
    const size_t handled_at = kPongHandledAt - kBodyAt;
    const size_t queued_at = kPongQueuedAt - kBodyAt;
    // Each output pointer is optional; a null one is skipped.
    if (!body || body_length < QVWIRE_PONG_BYTES - kBodyAt) return 0;
    if (value) memcpy(value, body + value_at, 8);
    if (handled_ns) *handled_ns = qvwire_get_u64(body + handled_at);
    if (queued_ns) *queued_ns = qvwire_get_u64(body + queued_at);
    return 1;
}

int qvwire_parse_state(const uint8_t *body, size_t body_length) {
    char value[16];
    qvwire_json_value(body, body_length, "state", value, sizeof value);
    // A missing key, "paused" or any other value reads as not live.
    return strcmp(value, "live") == 0;
}

int qvwire_parse_audio(const uint8_t *message, size_t total, QvWireAudio *audio) {
    if (!message || !audio || total < kSamplesAt) return 0;
    uint32_t length = qvwire_get_u32(message + kLengthAt);
    // A length of 32 is the 36-byte prefix less the length field itself, and the whole message
    // must lie within total.
    if (length < 32 || (size_t)length + 4 > total) return 0;
    memset(audio, 0, sizeof *audio);
    audio->codec = message[kCodecAt];
    audio->channels = message[kChannelsAt];
    audio->flags = message[kFlagsAt];
    audio->sequence = qvwire_get_u32(message + kSequenceAt);
    audio->frames = qvwire_get_u32(message + kFramesAt);
    audio->index = qvwire_get_u64(message + kIndexAt);
    audio->time_ns = qvwire_get_u64(message + kTimeAt);
    if (audio->codec != 1 || audio->channels != 2 || audio->frames < 1 ||
        audio->frames > QVWIRE_MAX_BLOCK_FRAMES)
        return 0;
    // A silent block returns with pcm still null from the memset and its sample bytes unchecked.
    if (audio->flags & QVWIRE_FLAG_SILENT) return 1;
    // The product is taken in 64 bits, and 4 bytes per frame must follow the prefix.
    if (length < 32 + 4 * (uint64_t)audio->frames) return 0;
    // pcm points into message, so message must outlive any later decoding of the samples.
    audio->pcm = message + kSamplesAt;
    return 1;
}

float qvwire_pcm16_sample(const uint8_t *pcm, size_t i) {
    if (!pcm) return 0.0f;
    // i is a sample index, 2 bytes per sample, little-endian. Scaling by 1/32768 maps -32768 to -1
    // and 32767 to about 0.99997.
    int16_t v = (int16_t)(uint16_t)(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    return (float)v * (1.0f / 32768.0f);
}

void qvwire_decode_pcm16(const uint8_t *pcm, size_t first, size_t count, float *out) {
    if (!pcm || !out) return;
    // first is a sample index, so decoding starts 2 × first bytes in.
    const uint8_t *p = pcm + 2 * first;
    for (size_t i = 0; i < count; ++i) {
        int16_t v = (int16_t)(uint16_t)(p[2 * i] | (p[2 * i + 1] << 8));
        out[i] = (float)v * (1.0f / 32768.0f);
    }
}

int qvwire_timeline(const QvWireAudio *audio, int have_index, uint64_t next_index,
                    uint64_t *gap_frames) {
    if (gap_frames) *gap_frames = 0;
    // A null block, a discontinuity flag, or no known index all force a restart.
    if (!audio || (audio->flags & QVWIRE_FLAG_DISCONTINUITY) || !have_index) return QVWIRE_RESTART;
    if (audio->index == next_index) return QVWIRE_IN_STEP;
    // Only a forward jump under QVWIRE_GAP_LIMIT_FRAMES is a gap. With next_index 1000 and index
    // 1480, the gap is 480 frames. An index that is behind, or too far ahead, restarts the
    // timeline.
    if (audio->index > next_index && audio->index - next_index < QVWIRE_GAP_LIMIT_FRAMES) {
        if (gap_frames) *gap_frames = audio->index - next_index;
        return QVWIRE_GAP;
    }
    return QVWIRE_RESTART;
}

void qvwire_read_header(const uint8_t *body, size_t body_length, QvWireStation *station) {
    if (!station) return;
    // Each field is cleared before it is searched, so a missing key leaves an empty string.
    qvwire_json_value(body, body_length, "sid", station->sid, sizeof station->sid);
    qvwire_json_value(body, body_length, "an", station->an, sizeof station->an);
    qvwire_json_value(body, body_length, "dev", station->dev, sizeof station->dev);
    qvwire_json_value(body, body_length, "kind", station->kind, sizeof station->kind);
}

int qvwire_probe_reply(const uint8_t *reply, size_t held, QvWireStation *station) {
    // Nothing is judged until the 8-byte prefix is held.
    if (!reply || !station || held < kBodyAt) return QVWIRE_PROBE_WAIT;
    uint32_t length = qvwire_get_u32(reply + kLengthAt);
    // A bad length or magic fails at once, before waiting for the rest of the reply.
    if (length < 4 || length > QVWIRE_STATION_MAX_L || reply[kMagicAt] != 'Q' ||
        reply[kMagicAt + 1] != 'V')
        return QVWIRE_PROBE_FAILED;
    if (held < (size_t)length + 4) return QVWIRE_PROBE_WAIT;
    // Version and type are checked only once the whole reply is held; anything but a header fails.
    if (reply[kVersionAt] != QVWIRE_VERSION || reply[kTypeAt] != QVWIRE_HEADER)
        return QVWIRE_PROBE_FAILED;
    qvwire_read_header(reply + kBodyAt, length - 4, station);
    return QVWIRE_PROBE_HEADER;
}

} // extern "C"
