/* draw_gpu.cpp: the software GPU behind the renderer.
 *
 * Objects: devices, textures and frame records are reference counted through
 * std::shared_ptr; the pointer a client holds is the object itself, and the
 * client's own reference is the object's `client_ref`. The renderer keeps
 * strong references where the GPU would retain (the device, the open pass's
 * texture, sampled textures until the frame completes) and weak ones where it
 * must not keep a finished frame or drawable alive.
 *
 * Rasterisation follows the rules of a GPU: vertices go through the viewport
 * transform and snap to 1/256 pixel, a pixel is covered when its centre
 * (x + 0.5, y + 0.5) lies inside the triangle, with the top-left rule for
 * centres exactly on an edge, and colour and texture coordinates are
 * interpolated linearly across the triangle. Blending works on the 0..255
 * scale in single precision, one channel per SIMD lane:
 *     out = round_half_even(clamp(src * srcfactor * 255 + dst * dstfactor, 0, 255))
 * and every path (constant spans, rectangles, per-pixel shading) evaluates
 * exactly that expression, so shortcuts never change a pixel.
 */
#include "vivid/draw/draw_gpu.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* ---- Objects ------------------------------------------------------------ */

struct VividGpuDevice : std::enable_shared_from_this<VividGpuDevice> {
    std::shared_ptr<VividGpuDevice> client_ref; // the client's reference; client thread only
};

struct VividGpuTexture : std::enable_shared_from_this<VividGpuTexture> {
    std::shared_ptr<VividGpuTexture> client_ref; // the client's reference; client thread only
    int32_t w = 0, h = 0;
    uint32_t format = 0;
    std::unique_ptr<uint8_t[]> px; // w * h * 4 bytes; written by the drawing thread
};

struct VdBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t length = 0;
};

using BufferList = std::vector<std::shared_ptr<VdBuffer>>;
using TextureList = std::vector<std::shared_ptr<VividGpuTexture>>;

/* The free vertex buffers of one state, at most VD_POOL_MAX. */
struct VdPool {
    BufferList free_buffers; // guarded by g_vd_lock
};

/* What a frame hands back when it completes: its vertex buffers to the pool of
 * the state that drew it, and its hold on the textures it sampled. */
struct FrameReturn {
    std::shared_ptr<VdPool> pool;
    std::shared_ptr<BufferList> bufs;
    std::shared_ptr<TextureList> texs;
};

struct VividGpuFrame : std::enable_shared_from_this<VividGpuFrame> {
    std::shared_ptr<VividGpuFrame> client_ref; // the client's reference; client thread only
    // Written by commit/present/reuse (any thread), read by the drawing thread before opening a pass.
    std::atomic<uint32_t> status{VIVID_FRAME_NOT_ENQUEUED};
    std::mutex handlers_lock; // guards handlers and first_return
    // The return of the first state that starts drawing into the frame is kept
    // in place, so a reused record completes without allocating; any further
    // state on the same frame adds a handler.
    FrameReturn first_return;
    std::vector<std::function<void()>> handlers;
};

/* The one process-wide lock over every pool and every frame's buffer and
 * texture lists. Held only around list operations, never nested, nothing is
 * allocated for the GPU or freed under it. */
static std::mutex g_vd_lock;

/* ---- Pipelines ---------------------------------------------------------- */

enum Fragment { FRAG_SOLID, FRAG_TEX, FRAG_TEXL, FRAG_TILE };
enum Factor { F_ZERO, F_ONE, F_SRC_ALPHA, F_ONE_MINUS_SRC_ALPHA };

struct Pipeline {
    Fragment frag;
    Factor src_rgb, dst_rgb, src_a, dst_a;
};

static const Pipeline kPipelines[VD_PIPE_COUNT] = {
    {FRAG_SOLID, F_SRC_ALPHA, F_ONE_MINUS_SRC_ALPHA, F_ONE, F_ONE_MINUS_SRC_ALPHA},
    {FRAG_SOLID, F_SRC_ALPHA, F_ONE, F_ZERO, F_ONE},
    {FRAG_TEX, F_SRC_ALPHA, F_ONE_MINUS_SRC_ALPHA, F_ONE, F_ONE_MINUS_SRC_ALPHA},
    {FRAG_TEX, F_SRC_ALPHA, F_ONE, F_ZERO, F_ONE},
    {FRAG_TEX, F_ONE, F_ONE_MINUS_SRC_ALPHA, F_ONE, F_ONE_MINUS_SRC_ALPHA},
    {FRAG_TILE, F_ZERO, F_SRC_ALPHA, F_ZERO, F_SRC_ALPHA},
    {FRAG_TEXL, F_ONE, F_ONE_MINUS_SRC_ALPHA, F_ONE, F_ONE_MINUS_SRC_ALPHA},
};

/* ---- State -------------------------------------------------------------- */

struct VdState {
    std::shared_ptr<VividGpuDevice> device;
    const Pipeline *pipe[VD_PIPE_COUNT] = {};
    uint64_t tex_storage = 0; // shared: the software device has unified memory
    uint32_t pixel_format = 0;
    std::weak_ptr<VividGpuFrame> cmd;
    std::weak_ptr<VividGpuTexture> frame_tex;
    int32_t frame_w = 0, frame_h = 0;
    bool frame_clear = false;
    double frame_clear_color[4] = {0, 0, 0, 0};
    std::shared_ptr<VividGpuTexture> cur_tex;
    int32_t cur_w = 0, cur_h = 0;
    bool cur_is_frame = false;
    bool enc = false; // a render pass is open on cur_tex
    std::shared_ptr<VdPool> pool;
    std::shared_ptr<BufferList> frame_bufs;     // swapped and appended under g_vd_lock
    std::shared_ptr<TextureList> frame_texs;    // swapped and appended under g_vd_lock
    const VividGpuTexture *held_last = nullptr; // identity mark only
    std::shared_ptr<VdBuffer> vbuf;
    uint64_t voff = 0;
    VdDrawLog log = nullptr; // test hook, drawing thread only
    void *log_user = nullptr;
};

static void complete_frame(const std::shared_ptr<VdPool> &pool,
                           const std::shared_ptr<BufferList> &bufs,
                           const std::shared_ptr<TextureList> &texs);

/* ---- Public object interface ------------------------------------------- */

extern "C" {

QV_EXPORT VividGpuDevice *vivid_gpu_device_create(void) {
    std::shared_ptr<VividGpuDevice> dev(new (std::nothrow) VividGpuDevice);
    if (!dev) return nullptr;
    dev->client_ref = dev;
    return dev.get();
}

QV_EXPORT void vivid_gpu_device_release(VividGpuDevice *dev) {
    if (!dev) return;
    std::shared_ptr<VividGpuDevice> drop = std::move(dev->client_ref);
}

QV_EXPORT VividGpuTexture *vivid_gpu_texture_create(VividGpuDevice *dev, int32_t w, int32_t h,
                                                    uint32_t format) {
    if (!dev || w < 1 || h < 1 || w > 16384 || h > 16384) return nullptr;
    if (format != VIVID_PIXEL_BGRA8 && format != VIVID_PIXEL_RGBA8) return nullptr;
    std::shared_ptr<VividGpuTexture> tex(new (std::nothrow) VividGpuTexture);
    if (!tex) return nullptr;
    tex->px.reset(new (std::nothrow) uint8_t[(size_t)w * (size_t)h * 4]());
    if (!tex->px) return nullptr;
    tex->w = w;
    tex->h = h;
    tex->format = format;
    tex->client_ref = tex;
    return tex.get();
}

QV_EXPORT void vivid_gpu_texture_release(VividGpuTexture *tex) {
    if (!tex) return;
    std::shared_ptr<VividGpuTexture> drop = std::move(tex->client_ref);
}

QV_EXPORT int32_t vivid_gpu_texture_width(const VividGpuTexture *tex) { return tex ? tex->w : 0; }
QV_EXPORT int32_t vivid_gpu_texture_height(const VividGpuTexture *tex) { return tex ? tex->h : 0; }
QV_EXPORT uint32_t vivid_gpu_texture_format(const VividGpuTexture *tex) {
    return tex ? tex->format : 0;
}
QV_EXPORT const uint8_t *vivid_gpu_texture_bytes(const VividGpuTexture *tex) {
    return tex ? tex->px.get() : nullptr;
}
QV_EXPORT void vivid_gpu_texture_write(VividGpuTexture *tex, const uint8_t *bytes) {
    if (!tex || !bytes) return;
    memcpy(tex->px.get(), bytes, (size_t)tex->w * (size_t)tex->h * 4);
}

QV_EXPORT VividGpuFrame *vivid_gpu_frame_create(VividGpuDevice *dev) {
    if (!dev) return nullptr;
    std::shared_ptr<VividGpuFrame> frame(new (std::nothrow) VividGpuFrame);
    if (!frame) return nullptr;
    frame->client_ref = frame;
    return frame.get();
}

QV_EXPORT uint32_t vivid_gpu_frame_status(const VividGpuFrame *frame) {
    return frame ? frame->status.load(std::memory_order_acquire) : 0;
}

QV_EXPORT void vivid_gpu_frame_commit(VividGpuFrame *frame) {
    if (!frame) return;
    uint32_t expected = VIVID_FRAME_NOT_ENQUEUED;
    frame->status.compare_exchange_strong(expected, VIVID_FRAME_COMMITTED,
                                          std::memory_order_acq_rel, std::memory_order_acquire);
}

QV_EXPORT void vivid_gpu_frame_present(VividGpuFrame *frame) {
    if (!frame) return;
    vivid_gpu_frame_commit(frame);
    uint32_t expected = VIVID_FRAME_COMMITTED;
    if (!frame->status.compare_exchange_strong(
            expected, VIVID_FRAME_COMPLETED, std::memory_order_acq_rel, std::memory_order_acquire))
        return; // already presented
    FrameReturn first;
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> g(frame->handlers_lock);
        first = std::move(frame->first_return);
        run.swap(frame->handlers);
    }
    if (first.bufs) complete_frame(first.pool, first.bufs, first.texs);
    for (auto &fn : run) fn();
}

QV_EXPORT bool vivid_gpu_frame_reuse(VividGpuFrame *frame) {
    if (!frame) return false;
    uint32_t expected = VIVID_FRAME_COMPLETED;
    if (frame->status.compare_exchange_strong(expected, VIVID_FRAME_NOT_ENQUEUED,
                                              std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    return expected == VIVID_FRAME_NOT_ENQUEUED;
}

QV_EXPORT void vivid_gpu_frame_release(VividGpuFrame *frame) {
    if (!frame) return;
    std::shared_ptr<VividGpuFrame> drop = std::move(frame->client_ref);
}

} // extern "C"

/* ---- Creation and frames ------------------------------------------------ */

VdState *vd_create(VividGpuDevice *dev, uint32_t pixel_format) {
    if (!dev) return nullptr;
    if (pixel_format != VIVID_PIXEL_BGRA8 && pixel_format != VIVID_PIXEL_RGBA8) return nullptr;
    VdState *st = new (std::nothrow) VdState;
    if (!st) return nullptr;
    st->device = dev->shared_from_this();
    for (int i = 0; i < VD_PIPE_COUNT; i++) st->pipe[i] = &kPipelines[i];
    st->pixel_format = pixel_format;
    st->tex_storage = 0;
    st->pool = std::make_shared<VdPool>();
    return st;
}

void vd_destroy(VdState *st) {
    if (!st) return;
    vd_end_pass(st);
    std::shared_ptr<BufferList> bufs;
    std::shared_ptr<TextureList> texs;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        bufs.swap(st->frame_bufs);
        texs.swap(st->frame_texs);
    }
    delete st; // the lists die with their last completion handler
}

VividGpuDevice *vd_device(VdState *st) { return st ? st->device.get() : nullptr; }

static double clamp01d(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

/* A completed frame returns its buffers to the pool (up to VD_POOL_MAX) and
 * lets its sampled textures go; whatever is released happens outside the lock. */
static void complete_frame(const std::shared_ptr<VdPool> &pool,
                           const std::shared_ptr<BufferList> &bufs,
                           const std::shared_ptr<TextureList> &texs) {
    BufferList spill;
    TextureList done_texs;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        for (auto &b : *bufs) {
            if (pool->free_buffers.size() < VD_POOL_MAX)
                pool->free_buffers.push_back(std::move(b));
            else
                spill.push_back(std::move(b));
        }
        bufs->clear();
        done_texs.swap(*texs);
    }
}

void vd_frame_start(VdState *st, VividGpuFrame *frame, VividGpuTexture *tex, int32_t width,
                    int32_t height, bool clear, const float rgba[4]) {
    if (!st) return;
    st->cmd = frame ? frame->weak_from_this() : std::weak_ptr<VividGpuFrame>();
    st->frame_tex = tex ? tex->weak_from_this() : std::weak_ptr<VividGpuTexture>();
    st->frame_w = width > 0 ? width : (tex && tex->w > 0 ? tex->w : 1);
    st->frame_h = height > 0 ? height : (tex && tex->h > 0 ? tex->h : 1);
    st->frame_clear = clear;
    for (int i = 0; i < 4; i++) st->frame_clear_color[i] = clamp01d(rgba[i]);
    st->vbuf.reset();
    st->voff = 0;

    std::shared_ptr<BufferList> old_bufs;
    std::shared_ptr<TextureList> old_texs;
    bool reusable = false;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        old_bufs.swap(st->frame_bufs);
        old_texs.swap(st->frame_texs);
        // Lists that no unfinished frame holds any more (their frame completed
        // and emptied them under this lock) serve again, so steady drawing
        // allocates nothing here.
        reusable = old_bufs && old_texs && old_bufs.use_count() == 1 && old_texs.use_count() == 1 &&
                   old_bufs->empty() && old_texs->empty();
    }
    st->held_last = nullptr;
    if (!frame) return;

    std::shared_ptr<BufferList> bufs;
    std::shared_ptr<TextureList> texs;
    if (reusable) {
        bufs = std::move(old_bufs);
        texs = std::move(old_texs);
    } else {
        bufs = std::make_shared<BufferList>();
        texs = std::make_shared<TextureList>();
        bufs->reserve(VD_POOL_MAX);
    }
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        st->frame_bufs = bufs;
        st->frame_texs = texs;
    }
    std::shared_ptr<VdPool> pool = st->pool;
    std::lock_guard<std::mutex> g(frame->handlers_lock);
    if (!frame->first_return.bufs) {
        frame->first_return = FrameReturn{std::move(pool), std::move(bufs), std::move(texs)};
        return;
    }
    frame->handlers.push_back([pool, bufs, texs]() { complete_frame(pool, bufs, texs); });
}

void vd_frame_size(const VdState *st, int32_t *w, int32_t *h) {
    *w = st ? st->frame_w : 0;
    *h = st ? st->frame_h : 0;
}

bool vd_frame_clear_pending(const VdState *st) { return st && st->frame_clear; }

/* ---- Rasteriser --------------------------------------------------------- */

namespace {

/* Where a draw lands: the pass texture, clipped to scissor and texture. */
struct Dest {
    uint8_t *px;
    int32_t stride;         // bytes per row
    int32_t x0, y0, x1, y1; // writable pixels: [x0, x1) x [y0, y1)
    bool bgra;
};

/* The blend factors of a pipeline as k0 + k1 * source alpha, per lane
 * (lanes 0..2 colour, lane 3 alpha). 1 - a is computed as 1 + (-1) * a, which
 * is exact, as are the other three forms. */
struct BlendCoef {
    float s0[4], s1[4], d0[4], d1[4];
};

static void factor_coef(Factor f, float *k0, float *k1) {
    switch (f) {
        case F_ZERO:
            *k0 = 0;
            *k1 = 0;
            break;
        case F_ONE:
            *k0 = 1;
            *k1 = 0;
            break;
        case F_SRC_ALPHA:
            *k0 = 0;
            *k1 = 1;
            break;
        case F_ONE_MINUS_SRC_ALPHA:
            *k0 = 1;
            *k1 = -1;
            break;
    }
}

static BlendCoef make_coef(const Pipeline &p) {
    BlendCoef c;
    for (int i = 0; i < 3; i++) {
        factor_coef(p.src_rgb, &c.s0[i], &c.s1[i]);
        factor_coef(p.dst_rgb, &c.d0[i], &c.d1[i]);
    }
    factor_coef(p.src_a, &c.s0[3], &c.s1[3]);
    factor_coef(p.dst_a, &c.d0[3], &c.d1[3]);
    return c;
}

/* A source colour reduced to the two terms of the blend: out = sv + dst * dv.
 * Lanes are in the destination's byte order. */
struct Blend {
    float sv[4];
    float dv[4];
};

static inline float clamp01f(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

/* s: fragment colour in destination byte order, alpha in lane 3. */
static inline Blend make_blend(const BlendCoef &c, const float s[4]) {
    Blend b;
    float a = s[3];
    for (int i = 0; i < 4; i++) {
        float sf = c.s0[i] + c.s1[i] * a;
        float df = c.d0[i] + c.d1[i] * a;
        b.sv[i] = (s[i] * sf) * 255.0f;
        b.dv[i] = df;
    }
    return b;
}

#if defined(__SSE2__)
static inline __m128 unpack_px(uint32_t p) {
    __m128i z = _mm_setzero_si128();
    __m128i v = _mm_cvtsi32_si128((int)p);
    v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, z), z);
    return _mm_cvtepi32_ps(v);
}

static inline __m128i quantise(__m128 r) {
    r = _mm_min_ps(_mm_max_ps(r, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    return _mm_cvtps_epi32(r); // round half to even (default rounding mode)
}

static inline uint32_t blend_one(uint32_t dst, const Blend &b) {
    __m128 r = _mm_add_ps(_mm_loadu_ps(b.sv), _mm_mul_ps(unpack_px(dst), _mm_loadu_ps(b.dv)));
    __m128i q = quantise(r);
    q = _mm_packs_epi32(q, q);
    q = _mm_packus_epi16(q, q);
    return (uint32_t)_mm_cvtsi128_si32(q);
}

/* One constant source over a run of pixels, four at a time. */
static void blend_span(uint32_t *p, int n, const Blend &b) {
    const __m128 sv = _mm_loadu_ps(b.sv), dv = _mm_loadu_ps(b.dv);
    const __m128i z = _mm_setzero_si128();
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        __m128i px = _mm_loadu_si128((const __m128i *)(p + i));
        __m128i lo = _mm_unpacklo_epi8(px, z), hi = _mm_unpackhi_epi8(px, z);
        __m128 f0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, z));
        __m128 f1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, z));
        __m128 f2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, z));
        __m128 f3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, z));
        __m128i q0 = quantise(_mm_add_ps(sv, _mm_mul_ps(f0, dv)));
        __m128i q1 = quantise(_mm_add_ps(sv, _mm_mul_ps(f1, dv)));
        __m128i q2 = quantise(_mm_add_ps(sv, _mm_mul_ps(f2, dv)));
        __m128i q3 = quantise(_mm_add_ps(sv, _mm_mul_ps(f3, dv)));
        __m128i w = _mm_packus_epi16(_mm_packs_epi32(q0, q1), _mm_packs_epi32(q2, q3));
        _mm_storeu_si128((__m128i *)(p + i), w);
    }
    for (; i < n; i++) p[i] = blend_one(p[i], b);
}
#else
static inline uint32_t blend_one(uint32_t dst, const Blend &b) {
    uint32_t out = 0;
    for (int i = 0; i < 4; i++) {
        float d = (float)((dst >> (8 * i)) & 255u);
        float r = b.sv[i] + d * b.dv[i];
        r = r > 0 ? (r < 255.0f ? r : 255.0f) : 0.0f;
        out |= (uint32_t)nearbyintf(r) << (8 * i);
    }
    return out;
}

static void blend_span(uint32_t *p, int n, const Blend &b) {
    for (int i = 0; i < n; i++) p[i] = blend_one(p[i], b);
}
#endif

/* The byte value of a 0..1 channel, rounded half to even like the blend. */
static inline uint32_t unorm8(double v) { return (uint32_t)nearbyint(clamp01d(v) * 255.0); }

/* How a constant source acts on the destination. */
enum SpanKind { SPAN_NOTHING, SPAN_STORE, SPAN_BLEND };

static SpanKind classify(const Blend &b, uint32_t *store) {
    bool dst_unused = b.dv[0] == 0 && b.dv[1] == 0 && b.dv[2] == 0 && b.dv[3] == 0;
    if (dst_unused) {
        *store = blend_one(0, b);
        return SPAN_STORE;
    }
    bool keeps_dst = b.sv[0] == 0 && b.sv[1] == 0 && b.sv[2] == 0 && b.sv[3] == 0 && b.dv[0] == 1 &&
                     b.dv[1] == 1 && b.dv[2] == 1 && b.dv[3] == 1;
    return keeps_dst ? SPAN_NOTHING : SPAN_BLEND;
}

static void fill_span(uint32_t *p, int n, SpanKind kind, uint32_t store, const Blend &b) {
    if (kind == SPAN_STORE)
        std::fill(p, p + n, store);
    else if (kind == SPAN_BLEND)
        blend_span(p, n, b);
}

/* Everything one draw shares across its triangles. */
struct DrawCtx {
    Dest dst;
    const Pipeline *pipe;
    BlendCoef coef;
    const VividGpuTexture *src; // sampled texture (pipelines 2..6), may be null
    float vp[2];                // viewport the shader divides by
    float win[2];               // viewport transform: pass size
};

/* A vertex after the viewport transform, snapped to 1/256 pixel. */
struct WinVertex {
    int32_t X, Y;  // fixed point, 8 fractional bits
    float attr[6]; // colour r, g, b, a, then u, v
};

/* Nearest integer, halves to even (the current rounding mode), for |v| < 2^31. */
static inline int32_t round_even_i32(double v) {
#if defined(__SSE2__)
    return _mm_cvtsd_si32(_mm_set_sd(v));
#else
    return (int32_t)nearbyint(v);
#endif
}

static const double kFixedLimit = 2097152.0 * 256.0; // 2^21 pixels either way

/* Vertex stage: p = pos / vp * 2 - 1 with y flipped, then the viewport maps
 * normalised coordinates back to pixels of the pass. False for a vertex that
 * is not a number or too far outside to rasterise. */
static bool to_window(const DrawCtx &dc, const VdVertex &v, WinVertex *out) {
    float nx = v.pos[0] / dc.vp[0] * 2.0f - 1.0f;
    float ny = -(v.pos[1] / dc.vp[1] * 2.0f - 1.0f);
    float wx = (nx + 1.0f) * 0.5f * dc.win[0];
    float wy = (1.0f - ny) * 0.5f * dc.win[1];
    double fx = (double)wx * 256.0, fy = (double)wy * 256.0;
    if (!(fabs(fx) < kFixedLimit) || !(fabs(fy) < kFixedLimit)) return false;
    out->X = round_even_i32(fx);
    out->Y = round_even_i32(fy);
    memcpy(out->attr, v.color, sizeof v.color);
    out->attr[4] = v.uv[0];
    out->attr[5] = v.uv[1];
    return true;
}

/* floor(a / b) for b > 0 and |a| < 2^62. A 64-bit integer division is slow
 * on many cores; the quotient of the doubles is within a step or two of the
 * exact one and the integer checks put it right. */
static inline int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = (int64_t)floor((double)a / (double)b);
    while (q * b > a) q--;
    while ((q + 1) * b <= a) q++;
    return q;
}
static inline int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

/* First pixel whose centre c satisfies c >= v (fixed point): ceil((v - 128) / 256). */
static inline int32_t first_centre_at_or_after(int64_t v) {
    return (int32_t) - ((128 - v) >> 8); // arithmetic shift: floor division by 256
}

/* Last pixel whose centre c satisfies c <= v: floor((v - 128) / 256). */
static inline int32_t last_centre_at_or_before(int64_t v) { return (int32_t)((v - 128) >> 8); }

/* ---- Texture sampling ---- */

static inline void texel(const VividGpuTexture *t, int x, int y, float out[4]) {
    const uint8_t *p = t->px.get() + ((size_t)y * (size_t)t->w + (size_t)x) * 4;
    bool bgra = t->format == VIVID_PIXEL_BGRA8;
    out[0] = (float)p[bgra ? 2 : 0] / 255.0f;
    out[1] = (float)p[1] / 255.0f;
    out[2] = (float)p[bgra ? 0 : 2] / 255.0f;
    out[3] = (float)p[3] / 255.0f;
}

static inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

static inline int nearest_index(float u, int size) {
    float f = floorf(u * (float)size);
    if (!(f >= 0)) return 0;
    if (f >= (float)size) return size - 1;
    return (int)f;
}

/* The texture's colour at (u, v), RGBA order, as the fragment function samples it. */
static void sample(const DrawCtx &dc, float u, float v, float out[4]) {
    const VividGpuTexture *t = dc.src;
    if (!t) { // nothing bound reads as transparent black
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    switch (dc.pipe->frag) {
        case FRAG_TILE:
            u -= floorf(u);
            v -= floorf(v);
            [[fallthrough]]; // nearest on the wrapped coordinates
        case FRAG_TEX:
            texel(t, nearest_index(u, t->w), nearest_index(v, t->h), out);
            return;
        case FRAG_TEXL: {
            float fx = u * (float)t->w - 0.5f, fy = v * (float)t->h - 0.5f;
            if (!(fx == fx)) fx = 0;
            if (!(fy == fy)) fy = 0;
            fx = std::min(std::max(fx, -1.0f), (float)t->w);
            fy = std::min(std::max(fy, -1.0f), (float)t->h);
            float x0f = floorf(fx), y0f = floorf(fy);
            float ax = fx - x0f, ay = fy - y0f;
            int x0 = clampi((int)x0f, 0, t->w - 1), x1 = clampi((int)x0f + 1, 0, t->w - 1);
            int y0 = clampi((int)y0f, 0, t->h - 1), y1 = clampi((int)y0f + 1, 0, t->h - 1);
            float a[4], b[4], c[4], d[4];
            texel(t, x0, y0, a);
            texel(t, x1, y0, b);
            texel(t, x0, y1, c);
            texel(t, x1, y1, d);
            for (int i = 0; i < 4; i++) {
                float top = a[i] + (b[i] - a[i]) * ax;
                float bottom = c[i] + (d[i] - c[i]) * ax;
                out[i] = top + (bottom - top) * ay;
            }
            return;
        }
        case FRAG_SOLID:
            break;
    }
    out[0] = out[1] = out[2] = out[3] = 0;
}

/* ---- Triangles ---- */

/* One edge as a bound on the covered columns of each row. With e the edge
 * function at a row's first pixel centre (bias applied) and sx its step per
 * pixel, a column c is covered when e + c * sx >= 0: c >= ceil(-e / sx) for
 * sx > 0, c <= floor(e / -sx) for sx < 0. The bound moves from row to row by
 * a fixed quotient and remainder, so no row needs a division. */
struct Edge {
    int side;       // +1: bounds the span's start, -1: its end, 0: vertical step only
    int64_t bound;  // this row's first (side +1) or last (side -1) covered column
    int64_t rem;    // remainder of the division, 0 <= rem < div
    int64_t div;    // |sx|
    int64_t q, r;   // per-row change of the numerator as q * div + r, 0 <= r < div
    int64_t e_row;  // side 0: the edge value on this row
    int64_t step_y; // side 0: its change per row
};

/* Plane of one attribute over the triangle: value at a pixel centre. */
struct Plane {
    double base, ddx, ddy; // value at (ox, oy) and its gradient
};

static void setup_edge(const WinVertex &a, const WinVertex &b, int32_t px0, int32_t py0, Edge *e) {
    int64_t dx = (int64_t)b.X - a.X, dy = (int64_t)b.Y - a.Y;
    // Centres exactly on a top or left edge belong to the triangle, others not.
    bool top_left = (dy == 0 && dx > 0) || dy < 0;
    int64_t ox = (int64_t)px0 * 256 + 128 - a.X, oy = (int64_t)py0 * 256 + 128 - a.Y;
    int64_t e0 = dx * oy - dy * ox - (top_left ? 0 : 1);
    int64_t sx = -dy * 256, sy = dx * 256;
    e->e_row = e0;
    e->step_y = sy;
    if (sx == 0) {
        e->side = 0;
        return;
    }
    if (sx > 0) { // numerator n = -e, bound = ceil(n / sx), n = bound * sx - rem
        e->side = 1;
        e->div = sx;
        e->bound = ceil_div(-e0, sx);
        e->rem = e->bound * sx + e0;
        e->q = floor_div(-sy, sx);
        e->r = -sy - e->q * sx;
    } else { // numerator m = e, bound = floor(m / d), m = bound * d + rem
        e->side = -1;
        e->div = -sx;
        e->bound = floor_div(e0, -sx);
        e->rem = e0 - e->bound * -sx;
        e->q = floor_div(sy, -sx);
        e->r = sy - e->q * -sx;
    }
}

/* Narrows [*lo, *hi] (columns from the row start) to where the edge covers. */
static inline void clip_span(const Edge &e, int64_t *lo, int64_t *hi) {
    if (e.side > 0)
        *lo = std::max(*lo, e.bound);
    else if (e.side < 0)
        *hi = std::min(*hi, e.bound);
    else if (e.e_row < 0)
        *hi = *lo - 1;
}

static inline void next_row(Edge &e) {
    if (e.side > 0) { // n grows by q * div + r: bound * div - rem + q * div + r
        e.bound += e.q;
        e.rem -= e.r;
        if (e.rem < 0) {
            e.rem += e.div;
            e.bound += 1;
        }
    } else if (e.side < 0) { // m grows by q * div + r
        e.bound += e.q;
        e.rem += e.r;
        if (e.rem >= e.div) {
            e.rem -= e.div;
            e.bound += 1;
        }
    } else {
        e.e_row += e.step_y;
    }
}

/* Writes one shaded pixel for the general path. */
static inline void shade_pixel(const DrawCtx &dc, uint32_t *p, const float col[4], float u,
                               float v) {
    float s[4] = {clamp01f(col[0]), clamp01f(col[1]), clamp01f(col[2]), clamp01f(col[3])};
    if (dc.pipe->frag != FRAG_SOLID) {
        float t[4];
        sample(dc, u, v, t);
        for (int i = 0; i < 4; i++) s[i] *= t[i];
    }
    if (dc.dst.bgra) std::swap(s[0], s[2]);
    *p = blend_one(*p, make_blend(dc.coef, s));
}

/* Puts a triangle in the winding the edge functions expect; false when it
 * has no area. */
static inline bool orient(WinVertex &v0, WinVertex &v1, WinVertex &v2) {
    int64_t area = ((int64_t)v1.X - v0.X) * ((int64_t)v2.Y - v0.Y) -
                   ((int64_t)v1.Y - v0.Y) * ((int64_t)v2.X - v0.X);
    if (area == 0) return false;
    if (area < 0) std::swap(v1, v2);
    return true;
}

/* The attribute planes of an oriented triangle, from the snapped positions,
 * relative to v0. */
struct Planes {
    double ox, oy;
    Plane pl[6];
    bool flat;         // every attribute equal at the three corners
    bool row_constant; // no attribute changes along a row
};

static void triangle_planes(const WinVertex &v0, const WinVertex &v1, const WinVertex &v2,
                            int nattr, Planes *p) {
    p->flat = true;
    for (int i = 0; i < nattr && p->flat; i++)
        p->flat = v0.attr[i] == v1.attr[i] && v0.attr[i] == v2.attr[i];
    p->ox = v0.X / 256.0;
    p->oy = v0.Y / 256.0;
    double x10 = v1.X / 256.0 - p->ox, y10 = v1.Y / 256.0 - p->oy;
    double x20 = v2.X / 256.0 - p->ox, y20 = v2.Y / 256.0 - p->oy;
    double det = x10 * y20 - x20 * y10;
    p->row_constant = true;
    for (int i = 0; i < nattr; i++) {
        double a10 = (double)v1.attr[i] - v0.attr[i], a20 = (double)v2.attr[i] - v0.attr[i];
        p->pl[i].base = v0.attr[i];
        p->pl[i].ddx = p->flat ? 0.0 : (a10 * y20 - a20 * y10) / det;
        p->pl[i].ddy = p->flat ? 0.0 : (a20 * x10 - a10 * x20) / det;
        if (p->pl[i].ddx != 0.0) p->row_constant = false;
    }
}

/* A run of row y whose solid colour does not change along the row. */
static void fill_row_constant(const DrawCtx &dc, const Planes &p, int32_t y, uint32_t *px, int n) {
    double cy = y + 0.5 - p.oy;
    float s[4];
    for (int i = 0; i < 4; i++) s[i] = clamp01f((float)(p.pl[i].base + p.pl[i].ddy * cy));
    if (dc.dst.bgra) std::swap(s[0], s[2]);
    Blend b = make_blend(dc.coef, s);
    uint32_t store = 0;
    SpanKind kind = classify(b, &store);
    fill_span(px, n, kind, store, b);
}

static void raster_triangle(const DrawCtx &dc, WinVertex v0, WinVertex v1, WinVertex v2) {
    if (!orient(v0, v1, v2)) return;

    int32_t min_x = std::min({v0.X, v1.X, v2.X}), max_x = std::max({v0.X, v1.X, v2.X});
    int32_t min_y = std::min({v0.Y, v1.Y, v2.Y}), max_y = std::max({v0.Y, v1.Y, v2.Y});
    int32_t px0 = std::max(first_centre_at_or_after(min_x), dc.dst.x0);
    int32_t px1 = std::min(last_centre_at_or_before(max_x) + 1, dc.dst.x1);
    int32_t py0 = std::max(first_centre_at_or_after(min_y), dc.dst.y0);
    int32_t py1 = std::min(last_centre_at_or_before(max_y) + 1, dc.dst.y1);
    if (px0 >= px1 || py0 >= py1) return;

    Edge e[3];
    setup_edge(v1, v2, px0, py0, &e[0]);
    setup_edge(v2, v0, px0, py0, &e[1]);
    setup_edge(v0, v1, px0, py0, &e[2]);

    const bool solid = dc.pipe->frag == FRAG_SOLID;
    const int nattr = solid ? 4 : 6;
    Planes planes;
    triangle_planes(v0, v1, v2, nattr, &planes);
    const bool flat = planes.flat, row_constant = planes.row_constant;
    const double ox = planes.ox, oy = planes.oy;
    const Plane *pl = planes.pl;

    Blend flat_blend{};
    uint32_t flat_store = 0;
    SpanKind flat_kind = SPAN_BLEND;
    if (solid && flat) {
        float s[4] = {clamp01f(v0.attr[0]), clamp01f(v0.attr[1]), clamp01f(v0.attr[2]),
                      clamp01f(v0.attr[3])};
        if (dc.dst.bgra) std::swap(s[0], s[2]);
        flat_blend = make_blend(dc.coef, s);
        flat_kind = classify(flat_blend, &flat_store);
        if (flat_kind == SPAN_NOTHING) return;
    }

    const int64_t width = px1 - px0;
    for (int32_t y = py0; y < py1; y++) {
        int64_t lo = 0, hi = width - 1;
        for (int i = 0; i < 3; i++) clip_span(e[i], &lo, &hi);
        for (int i = 0; i < 3; i++) next_row(e[i]);
        if (lo > hi) continue;
        uint32_t *row = (uint32_t *)(dc.dst.px + (size_t)y * (size_t)dc.dst.stride);
        int32_t xa = px0 + (int32_t)lo;
        int n = (int)(hi - lo + 1);
        if (solid && flat) {
            fill_span(row + xa, n, flat_kind, flat_store, flat_blend);
            continue;
        }
        double cy = y + 0.5 - oy;
        if (solid && row_constant) {
            fill_row_constant(dc, planes, y, row + xa, n);
            continue;
        }
        double rowv[6];
        for (int i = 0; i < nattr; i++) rowv[i] = pl[i].base + pl[i].ddy * cy;
        for (int x = xa; x < xa + n; x++) {
            double cx = x + 0.5 - ox;
            float col[4], uv[2] = {0, 0};
            for (int i = 0; i < 4; i++) col[i] = (float)(rowv[i] + pl[i].ddx * cx);
            if (!solid)
                for (int i = 0; i < 2; i++) uv[i] = (float)(rowv[4 + i] + pl[4 + i].ddx * cx);
            shade_pixel(dc, row + x, col, uv[0], uv[1]);
        }
    }
}

static std::atomic<bool> g_rect_shortcut{true}; // written by tests, read by the drawing thread

static inline bool same_vertex(const WinVertex &a, const WinVertex &b) {
    return a.X == b.X && a.Y == b.Y && memcmp(a.attr, b.attr, 4 * sizeof(float)) == 0;
}

static bool same_plane(const Planes &p, const Planes &q) {
    if (p.ox != q.ox || p.oy != q.oy) return false;
    for (int i = 0; i < 4; i++)
        if (p.pl[i].base != q.pl[i].base || p.pl[i].ddy != q.pl[i].ddy) return false;
    return true;
}

/* Two solid triangles (a, b, c) and (a, c, d) that make an axis-aligned
 * rectangle cover exactly the pixels whose centres lie in [left, right) x
 * [top, bottom): the top-left rule gives every centre on the shared diagonal
 * to one of them. When both give every pixel the same colour (one colour, or
 * the same colour planes constant along rows, as a vertical gradient has) the
 * pair is filled row by row directly, with the values the triangles would give. */
static bool try_rect(const DrawCtx &dc, const WinVertex *w) {
    const WinVertex &a = w[0], &b = w[1], &c = w[2], &d = w[5];
    if (!same_vertex(w[3], a) || !same_vertex(w[4], c)) return false;
    bool h_first = a.Y == b.Y && b.X == c.X && c.Y == d.Y && d.X == a.X;
    bool v_first = a.X == b.X && b.Y == c.Y && c.X == d.X && d.Y == a.Y;
    if (!h_first && !v_first) return false;
    int32_t l = std::min(a.X, c.X), r = std::max(a.X, c.X);
    int32_t t = std::min(a.Y, c.Y), btm = std::max(a.Y, c.Y);
    if (l == r || t == btm) return true; // degenerate: covers nothing

    bool one_colour =
        !memcmp(a.attr, b.attr, 16) && !memcmp(a.attr, c.attr, 16) && !memcmp(a.attr, d.attr, 16);
    Planes rows{};
    if (!one_colour) {
        WinVertex t0 = w[0], t1 = w[1], t2 = w[2], u0 = w[3], u1 = w[4], u2 = w[5];
        Planes p, q;
        if (!orient(t0, t1, t2) || !orient(u0, u1, u2)) return false;
        triangle_planes(t0, t1, t2, 4, &p);
        triangle_planes(u0, u1, u2, 4, &q);
        if (!p.row_constant || !q.row_constant || !same_plane(p, q)) return false;
        rows = p;
    }

    int32_t px0 = std::max(first_centre_at_or_after(l), dc.dst.x0);
    int32_t px1 = std::min(first_centre_at_or_after(r), dc.dst.x1);
    int32_t py0 = std::max(first_centre_at_or_after(t), dc.dst.y0);
    int32_t py1 = std::min(first_centre_at_or_after(btm), dc.dst.y1);
    if (px0 >= px1 || py0 >= py1) return true;
    if (!one_colour) {
        for (int32_t y = py0; y < py1; y++)
            fill_row_constant(dc, rows, y,
                              (uint32_t *)(dc.dst.px + (size_t)y * (size_t)dc.dst.stride) + px0,
                              px1 - px0);
        return true;
    }
    float s[4] = {clamp01f(a.attr[0]), clamp01f(a.attr[1]), clamp01f(a.attr[2]),
                  clamp01f(a.attr[3])};
    if (dc.dst.bgra) std::swap(s[0], s[2]);
    Blend bl = make_blend(dc.coef, s);
    uint32_t store = 0;
    SpanKind kind = classify(bl, &store);
    if (kind == SPAN_NOTHING) return true;
    for (int32_t y = py0; y < py1; y++) {
        uint32_t *row = (uint32_t *)(dc.dst.px + (size_t)y * (size_t)dc.dst.stride);
        fill_span(row + px0, px1 - px0, kind, store, bl);
    }
    return true;
}

static void raster_draw(const DrawCtx &dc, const VdVertex *v, int32_t count) {
    const bool shortcut =
        dc.pipe->frag == FRAG_SOLID && g_rect_shortcut.load(std::memory_order_relaxed);
    // w[0..have) are vertices i.. after the vertex stage, each transformed once.
    WinVertex w[6];
    bool ok[6];
    int have = 0;
    int32_t i = 0;
    while (i + 3 <= count) {
        int need = shortcut && i + 6 <= count ? 6 : 3;
        for (; have < need; have++) ok[have] = to_window(dc, v[i + have], &w[have]);
        if (need == 6 && ok[0] && ok[1] && ok[2] && ok[3] && ok[4] && ok[5] && try_rect(dc, w)) {
            i += 6;
            have = 0;
            continue;
        }
        if (ok[0] && ok[1] && ok[2]) raster_triangle(dc, w[0], w[1], w[2]);
        for (int k = 3; k < have; k++) {
            w[k - 3] = w[k];
            ok[k - 3] = ok[k];
        }
        have = have > 3 ? have - 3 : 0;
        i += 3;
    }
}

static void clear_texture(VividGpuTexture *t, const double rgba[4]) {
    uint32_t r = unorm8(rgba[0]), g = unorm8(rgba[1]), b = unorm8(rgba[2]), a = unorm8(rgba[3]);
    uint32_t word = t->format == VIVID_PIXEL_BGRA8 ? (b | g << 8 | r << 16 | a << 24)
                                                   : (r | g << 8 | b << 16 | a << 24);
    uint32_t *p = (uint32_t *)t->px.get();
    std::fill(p, p + (size_t)t->w * (size_t)t->h, word);
}

} // namespace

/* ---- Passes ------------------------------------------------------------- */

bool vd_open_encoder(VdState *st, VividGpuTexture *target, int32_t tw, int32_t th, bool clear,
                     const double rgba[4]) {
    if (!st) return false;
    std::shared_ptr<VividGpuFrame> cmd = st->cmd.lock();
    vd_end_pass(st);
    if (!cmd || cmd->status.load(std::memory_order_acquire) != VIVID_FRAME_NOT_ENQUEUED)
        return false;
    std::shared_ptr<VividGpuTexture> tex;
    int32_t w, h;
    bool is_frame = target == nullptr;
    double color[4] = {rgba[0], rgba[1], rgba[2], rgba[3]};
    if (!is_frame) {
        tex = target->shared_from_this();
        w = tw;
        h = th;
    } else {
        tex = st->frame_tex.lock();
        w = st->frame_w;
        h = st->frame_h;
    }
    if (!tex) return false;
    if (is_frame) {
        clear = st->frame_clear;
        if (clear) memcpy(color, st->frame_clear_color, sizeof color);
        st->frame_clear = false;
    }
    if (clear) clear_texture(tex.get(), color);
    st->enc = true;
    st->cur_tex = std::move(tex);
    st->cur_w = w;
    st->cur_h = h;
    st->cur_is_frame = is_frame;
    return true;
}

bool vd_pass_open(const VdState *st) { return st && st->enc; }

void vd_pass_size(const VdState *st, int32_t *w, int32_t *h) {
    *w = st ? st->cur_w : 0;
    *h = st ? st->cur_h : 0;
}

void vd_end_pass(VdState *st) {
    if (!st) return;
    st->enc = false;
    st->cur_tex.reset();
}

/* ---- Vertex space ------------------------------------------------------- */

static std::shared_ptr<VdBuffer> new_buffer(uint64_t length) {
    std::shared_ptr<VdBuffer> b(new (std::nothrow) VdBuffer);
    if (!b) return nullptr;
    b->bytes.reset(new (std::nothrow) uint8_t[length]);
    if (!b->bytes) return nullptr;
    b->length = length;
    return b;
}

uint8_t *vd_vspace(VdState *st, uint64_t count, VdBuffer **buf, uint64_t *offset) {
    if (!st || !st->frame_bufs) return nullptr;
    if (st->vbuf) {
        uint64_t off = (st->voff + (VD_VERTEX_ALIGN - 1)) & ~(uint64_t)(VD_VERTEX_ALIGN - 1);
        if (off + count <= st->vbuf->length) {
            st->voff = off + count;
            *buf = st->vbuf.get();
            *offset = off;
            return st->vbuf->bytes.get() + off;
        }
    }
    uint64_t want = std::max<uint64_t>(count, VD_VERTEX_BUFFER_BYTES);
    std::shared_ptr<VdBuffer> b;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        BufferList &pool = st->pool->free_buffers;
        for (size_t i = 0; i < pool.size(); i++) {
            if (pool[i]->length >= want) {
                b = std::move(pool[i]);
                pool.erase(pool.begin() + (ptrdiff_t)i);
                break;
            }
        }
    }
    if (!b) b = new_buffer(want);
    if (!b) return nullptr;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        st->frame_bufs->push_back(b);
    }
    st->vbuf = std::move(b);
    st->voff = count;
    *buf = st->vbuf.get();
    *offset = 0;
    return st->vbuf->bytes.get();
}

uint64_t vd_buffer_length(const VdBuffer *buf) { return buf ? buf->length : 0; }

/* ---- Draws -------------------------------------------------------------- */

void vd_encode(VdState *st, int pipe, VdScissor sc, VdBuffer *buf, uint64_t offset,
               const float viewport[2], VividGpuTexture *tex, int32_t count) {
    if (!st || !st->enc || !buf || pipe < 0 || pipe >= VD_PIPE_COUNT || count < 1) return;
    if (offset + (uint64_t)count * sizeof(VdVertex) > buf->length) return;
    if (tex && tex != st->held_last) {
        std::shared_ptr<VividGpuTexture> keep = tex->shared_from_this();
        std::lock_guard<std::mutex> g(g_vd_lock);
        if (st->frame_texs) st->frame_texs->push_back(std::move(keep));
        st->held_last = tex;
    }
    VividGpuTexture *t = st->cur_tex.get();
    DrawCtx dc;
    dc.dst.px = t->px.get();
    dc.dst.stride = t->w * 4;
    dc.dst.bgra = t->format == VIVID_PIXEL_BGRA8;
    // The scissor may not reach past the pass, nor the pass past its texture.
    dc.dst.x0 = std::max(sc.x, 0);
    dc.dst.y0 = std::max(sc.y, 0);
    dc.dst.x1 = (int32_t)std::min<int64_t>({(int64_t)sc.x + sc.w, st->cur_w, t->w});
    dc.dst.y1 = (int32_t)std::min<int64_t>({(int64_t)sc.y + sc.h, st->cur_h, t->h});
    if (dc.dst.x0 >= dc.dst.x1 || dc.dst.y0 >= dc.dst.y1) return;
    dc.pipe = st->pipe[pipe];
    dc.coef = make_coef(*dc.pipe);
    dc.src = tex;
    dc.vp[0] = viewport[0];
    dc.vp[1] = viewport[1];
    dc.win[0] = (float)st->cur_w;
    dc.win[1] = (float)st->cur_h;
    VdVertex *verts = (VdVertex *)(buf->bytes.get() + offset);
    if (st->log) st->log(st->log_user, pipe, count, sc, verts);
    raster_draw(dc, verts, count);
}

/* ---- Introspection ------------------------------------------------------ */

size_t vd_pool_count(VdState *st) {
    if (!st) return 0;
    std::lock_guard<std::mutex> g(g_vd_lock);
    return st->pool->free_buffers.size();
}

size_t vd_frame_buffer_count(VdState *st) {
    if (!st) return 0;
    std::lock_guard<std::mutex> g(g_vd_lock);
    return st->frame_bufs ? st->frame_bufs->size() : 0;
}

size_t vd_frame_texture_count(VdState *st) {
    if (!st) return 0;
    std::lock_guard<std::mutex> g(g_vd_lock);
    return st->frame_texs ? st->frame_texs->size() : 0;
}

void vd_set_rect_shortcut(bool on) { g_rect_shortcut.store(on, std::memory_order_relaxed); }

void vd_set_draw_log(VdState *st, VdDrawLog fn, void *user) {
    if (!st) return;
    st->log = fn;
    st->log_user = user;
}
