/* fingerprint.cpp: a 64-bit hash of everything that determines a frame's pixels.
 *
 * While a fingerprint runs, the context folds in the frame header, every
 * render pass with its clear, every GPU draw (pipeline, count, scissor,
 * viewport, the vertex bytes and the sampled texture) and every dither. Two
 * frames with equal fingerprints issued the same GPU work on the same
 * textures, so a client can skip presenting a frame that did not change.
 *
 * The hash keeps four 64-bit lanes. Byte runs go through a streaming fold
 * that takes 32 bytes per step, one word per lane; headers and texture
 * identities go straight into the last lane. Textures enter by identity, and
 * the GPU state lists the textures a fingerprinted frame touched so a client
 * that holds on to such a frame can keep them alive.
 */
#include <string.h>

#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"

static const uint64_t kPrime = 0xC2B2AE3D27D4EB4FULL;  // the second 64-bit prime of xxHash64
static const uint64_t kGolden = 0x9E3779B97F4A7C15ULL; // 2^64 / golden ratio

/* The first 256 bits of the fractional part of pi. */
static const uint64_t kSeed[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL,
                                  0xA4093822299F31D0ULL, 0x082EFA98EC4E6C89ULL};

/* Upper halves of header words: the letters F R A M, P A S S and D I T H. */
static const uint64_t kFrameTag = 0x4652414DULL, kPassTag = 0x50415353ULL,
                      kDitherTag = 0x44495448ULL;

static inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

static inline uint64_t mix(uint64_t h, uint64_t v) { return rotl(h ^ (v * kPrime), 31) * kGolden; }

static inline uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

static inline void store_le64(uint8_t *p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, 8);
}

/* Two 32-bit values as the upper and lower half of one word. */
static inline uint64_t halves(uint32_t hi, uint32_t lo) { return (uint64_t)hi << 32 | lo; }

/* The streaming fold: the length into lane 0, 32-byte steps into all four
 * lanes, 8-byte words into lane 1 and a tail of 1 to 7 bytes, marked with its
 * length in the top byte, into lane 2. */
static void fold(VividDraw *d, const uint8_t *p, size_t n) {
    uint64_t *h = d->fp_lanes;
    h[0] = mix(h[0], (uint64_t)n);
    for (; n >= 32; p += 32, n -= 32) {
        h[0] = mix(h[0], load_le64(p));
        h[1] = mix(h[1], load_le64(p + 8));
        h[2] = mix(h[2], load_le64(p + 16));
        h[3] = mix(h[3], load_le64(p + 24));
    }
    for (; n >= 8; p += 8, n -= 8) h[1] = mix(h[1], load_le64(p));
    if (n > 0) {
        uint8_t tail[8] = {0};
        memcpy(tail, p, n);
        h[2] = mix(h[2], load_le64(tail) ^ ((uint64_t)n << 56));
    }
}

/* A colour of four doubles as 32 little-endian bytes. */
static void fold_color(VividDraw *d, const double rgba[4]) {
    uint8_t bytes[32];
    for (int i = 0; i < 4; i++) {
        uint64_t bits;
        memcpy(&bits, &rgba[i], 8);
        store_le64(bytes + 8 * i, bits);
    }
    fold(d, bytes, sizeof bytes);
}

/* A texture by identity; the GPU state lists it for the keep-alive. */
static void fold_texture(VividDraw *d, VividGpuTexture *tex) {
    d->fp_lanes[3] = mix(d->fp_lanes[3], (uint64_t)(uintptr_t)tex);
    vd_fp_texture(d->backend, tex);
}

void draw_fp_frame(VividDraw *d, const VdFrame *frame) {
    uint64_t *h = d->fp_lanes;
    h[3] = mix(h[3], halves((uint32_t)kFrameTag, frame->clear ? 1u : 0u));
    h[3] = mix(h[3], halves((uint32_t)frame->w, (uint32_t)frame->h));
    if (frame->clear) fold_color(d, frame->clear_color);
}

void draw_fp_pass(VividDraw *d, const VdPass *pass) {
    uint64_t *h = d->fp_lanes;
    uint32_t flags = (pass->is_frame ? 1u : 0u) | (pass->clear ? 2u : 0u);
    h[3] = mix(h[3], halves((uint32_t)kPassTag, flags));
    h[3] = mix(h[3], halves((uint32_t)pass->w, (uint32_t)pass->h));
    if (!pass->is_frame) fold_texture(d, pass->texture);
    if (pass->clear) fold_color(d, pass->clear_color);
}

void draw_fp_draw(VividDraw *d, int pipe, int32_t count, VdScissor sc, const float viewport[2],
                  const VdVertex *verts, VividGpuTexture *tex) {
    uint8_t record[24];
    store_le64(record, (uint64_t)(uint32_t)pipe | (uint64_t)(uint32_t)count << 8);
    store_le64(record + 8, halves((uint32_t)sc.x, (uint32_t)sc.y));
    store_le64(record + 16, halves((uint32_t)sc.w, (uint32_t)sc.h));
    fold(d, record, sizeof record);
    fold(d, (const uint8_t *)viewport, 2 * sizeof(float));
    fold(d, (const uint8_t *)verts, (size_t)count * sizeof(VdVertex));
    if (tex) fold_texture(d, tex);
}

void draw_fp_dither(VividDraw *d, int32_t level, int32_t w, int32_t h, float cell_size,
                    VividGpuTexture *target) {
    uint64_t *lanes = d->fp_lanes;
    lanes[3] = mix(lanes[3], halves((uint32_t)kDitherTag, (uint32_t)level));
    lanes[3] = mix(lanes[3], halves((uint32_t)w, (uint32_t)h));
    const float sizes[2] = {cell_size, d->state.scale};
    fold(d, (const uint8_t *)sizes, sizeof sizes);
    fold_texture(d, target);
}

extern "C" {

void vivid__draw_fp_begin(VividDraw *d) {
    if (!d) return;
    d->fp_active = true;
    memcpy(d->fp_lanes, kSeed, sizeof kSeed);
    vd_fp_reset(d->backend);
}

uint64_t vivid__draw_fp_end(VividDraw *d) {
    if (!d || !d->fp_active) return 0;
    const uint64_t *h = d->fp_lanes;
    uint64_t x = h[0] ^ rotl(h[1], 17);
    x = mix(x, h[2]);
    x = mix(x, h[3]);
    d->fp_active = false;
    d->fp_value = x <= 1 ? 1 : x; // 0 means "no fingerprint"
    vd_fp_finish(d->backend);
    return d->fp_value;
}

void vivid__draw_fp_hold(VividDraw *d) {
    if (d) vd_fp_hold(d->backend);
}

} // extern "C"
