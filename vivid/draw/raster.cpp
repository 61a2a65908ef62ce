/* raster.cpp: the software rasteriser behind the renderer's GPU objects.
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
#include "vivid/draw/raster_internal.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/* ---- Rasteriser --------------------------------------------------------- */

namespace {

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
static double clamp01d(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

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
    VdDest dst;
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
 * normalised coordinates back to pixels of the pass. */
static inline void window_pos(const DrawCtx &dc, const VdVertex &v, double *x, double *y) {
    float nx = v.pos[0] / dc.vp[0] * 2.0f - 1.0f;
    float ny = -(v.pos[1] / dc.vp[1] * 2.0f - 1.0f);
    *x = (double)((nx + 1.0f) * 0.5f * dc.win[0]);
    *y = (double)((1.0f - ny) * 0.5f * dc.win[1]);
}

/* A window position in fixed point with its attributes. False for a vertex
 * that is not a number or too far outside for fixed point; such triangles
 * take the guard-band path instead. */
static bool fixed_vertex(double x, double y, const float attr[6], WinVertex *out) {
    double fx = x * 256.0, fy = y * 256.0;
    if (!(fabs(fx) < kFixedLimit) || !(fabs(fy) < kFixedLimit)) return false;
    out->X = round_even_i32(fx);
    out->Y = round_even_i32(fy);
    memcpy(out->attr, attr, sizeof out->attr);
    return true;
}

static inline void vertex_attr(const VdVertex &v, float attr[6]) {
    memcpy(attr, v.color, sizeof v.color);
    attr[4] = v.uv[0];
    attr[5] = v.uv[1];
}

static bool to_window(const DrawCtx &dc, const VdVertex &v, WinVertex *out) {
    double x, y;
    window_pos(dc, v, &x, &y);
    float attr[6];
    vertex_attr(v, attr);
    return fixed_vertex(x, y, attr, out);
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

/* True when the quad a, b, c, d (in drawing order) is an axis-aligned
 * rectangle, whichever side it starts along; then its bounds in fixed-point
 * window units. */
static bool quad_bounds(const WinVertex &a, const WinVertex &b, const WinVertex &c,
                        const WinVertex &d, int32_t *l, int32_t *t, int32_t *r, int32_t *btm) {
    bool h_first = a.Y == b.Y && b.X == c.X && c.Y == d.Y && d.X == a.X;
    bool v_first = a.X == b.X && b.Y == c.Y && c.X == d.X && d.Y == a.Y;
    if (!h_first && !v_first) return false;
    *l = std::min(a.X, c.X);
    *r = std::max(a.X, c.X);
    *t = std::min(a.Y, c.Y);
    *btm = std::max(a.Y, c.Y);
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
    int32_t l, t, r, btm;
    if (!quad_bounds(a, b, c, d, &l, &t, &r, &btm)) return false;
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

/* ---- Textured rectangles ---- */

/* Texture coordinates of a textured pixel: per column (u) or per row (v),
 * reduced to texel indices (and weights, for the linear filter) exactly as
 * sample() reduces them. */
struct TexAxis {
    int i0, i1; // nearest: i0; linear: the two texels
    float w;    // linear: weight of i1
};

static TexAxis tex_axis(Fragment frag, float u, int size) {
    TexAxis a = {0, 0, 0};
    if (frag == FRAG_TEXL) {
        float f = u * (float)size - 0.5f;
        if (!(f == f)) f = 0;
        f = std::min(std::max(f, -1.0f), (float)size);
        const float f0 = floorf(f);
        a.w = f - f0;
        a.i0 = clampi((int)f0, 0, size - 1);
        a.i1 = clampi((int)f0 + 1, 0, size - 1);
        return a;
    }
    if (frag == FRAG_TILE) u -= floorf(u);
    a.i0 = a.i1 = nearest_index(u, size);
    return a;
}

/* The fragment colour of a textured pixel in the destination's byte order:
 * the clamped vertex colour times the sampled texel, as shade_pixel forms it. */
static inline void tex_fragment(const DrawCtx &dc, const float col[4], const float t[4],
                                float s[4]) {
    for (int i = 0; i < 4; i++) s[i] = col[i] * t[i];
    if (dc.dst.bgra) std::swap(s[0], s[2]);
}

enum { TEX_RECT_CHUNK = 256 }; // columns whose coordinates are reduced at once

/* A texel's effect on the destination: keep or store (dst & keep | store,
 * no arithmetic) or blend. */
struct TexelBlend {
    uint32_t word; // the texel's bytes
    bool blend;
    uint32_t keep, store;
    Blend b;
};

static void texel_blend(const DrawCtx &dc, const uint8_t *p, const float col[4], TexelBlend *out) {
    const bool bgra = dc.src->format == VIVID_PIXEL_BGRA8;
    const float tx[4] = {(float)p[bgra ? 2 : 0] / 255.0f, (float)p[1] / 255.0f,
                         (float)p[bgra ? 0 : 2] / 255.0f, (float)p[3] / 255.0f};
    float s[4];
    tex_fragment(dc, col, tx, s);
    memcpy(&out->word, p, 4);
    out->b = make_blend(dc.coef, s);
    uint32_t store = 0;
    SpanKind kind = classify(out->b, &store);
    out->blend = kind == SPAN_BLEND;
    out->keep = kind == SPAN_NOTHING ? 0xFFFFFFFFu : 0u;
    out->store = kind == SPAN_STORE ? store : 0u;
}

static inline void apply_texel(uint32_t *dst, const TexelBlend &e) {
    *dst = e.blend ? blend_one(*dst, e.b) : (*dst & e.keep) | e.store;
}

/* One row segment of a textured rectangle with the nearest filter: the last
 * two distinct texels keep their blends, so runs of repeated texels cost no
 * blend set-up per pixel. */
static void tex_row_nearest(const DrawCtx &dc, uint32_t *dst, int n, const uint8_t *trow,
                            const TexAxis *cols, const float col[4]) {
    TexelBlend cache[2];
    int filled = 0;
    for (int x = 0; x < n; x++) {
        const uint8_t *p = trow + (size_t)cols[x].i0 * 4;
        uint32_t word;
        memcpy(&word, p, 4);
        if (filled == 0 || cache[0].word != word) {
            if (filled == 2 && cache[1].word == word) {
                std::swap(cache[0], cache[1]);
            } else {
                cache[1] = cache[0];
                filled = std::min(filled + 1, 2);
                texel_blend(dc, p, col, &cache[0]);
            }
        }
        apply_texel(dst + x, cache[0]);
    }
}

enum { MASK_TEXELS = 1024 }; // textures this small may become keep-or-store masks

/* A small texture none of whose texels needs arithmetic (the dither tiles:
 * each texel keeps the pixel or stores a constant): per texel, the mask of
 * what it keeps and the value it stores. False when some texel blends. */
struct TexelMasks {
    uint32_t keep[MASK_TEXELS], store[MASK_TEXELS];
};

static bool texel_masks(const DrawCtx &dc, const float col[4], TexelMasks *m) {
    const VividGpuTexture *t = dc.src;
    const size_t n = (size_t)t->w * (size_t)t->h;
    if (n > MASK_TEXELS) return false;
    for (size_t i = 0; i < n; i++) {
        TexelBlend e;
        texel_blend(dc, t->px.get() + i * 4, col, &e);
        if (e.blend) return false;
        m->keep[i] = e.keep;
        m->store[i] = e.store;
    }
    return true;
}

/* One row segment of a textured rectangle with the linear filter. */
static void tex_row_linear(const DrawCtx &dc, uint32_t *dst, int n, const TexAxis &row,
                           const TexAxis *cols, const float col[4]) {
    const VividGpuTexture *t = dc.src;
    for (int x = 0; x < n; x++) {
        float a[4], b[4], c[4], d[4], out[4], s[4];
        texel(t, cols[x].i0, row.i0, a);
        texel(t, cols[x].i1, row.i0, b);
        texel(t, cols[x].i0, row.i1, c);
        texel(t, cols[x].i1, row.i1, d);
        for (int i = 0; i < 4; i++) {
            float top = a[i] + (b[i] - a[i]) * cols[x].w;
            float bottom = c[i] + (d[i] - c[i]) * cols[x].w;
            out[i] = top + (bottom - top) * row.w;
        }
        tex_fragment(dc, col, out, s);
        dst[x] = blend_one(dst[x], make_blend(dc.coef, s));
    }
}

static bool same_planes6(const Planes &p, const Planes &q) {
    if (p.ox != q.ox || p.oy != q.oy) return false;
    for (int i = 0; i < 6; i++)
        if (p.pl[i].base != q.pl[i].base || p.pl[i].ddx != q.pl[i].ddx ||
            p.pl[i].ddy != q.pl[i].ddy)
            return false;
    return true;
}

/* Two textured triangles (a, b, c) and (a, c, d) making an axis-aligned
 * rectangle of one colour, whose u changes only along rows and v only down
 * columns (blits, pictures, images, the dither): the texture coordinates are
 * reduced once per column and once per row instead of once per pixel. Both
 * triangles must have the very same attribute planes, so every pixel gets the
 * values the triangles would give it. */
static bool try_tex_rect(const DrawCtx &dc, const WinVertex *w) {
    const WinVertex &a = w[0], &b = w[1], &c = w[2], &d = w[5];
    if (!dc.src || memcmp(&w[3], &a, sizeof a) != 0 || memcmp(&w[4], &c, sizeof c) != 0)
        return false;
    int32_t l, t, r, btm;
    if (!quad_bounds(a, b, c, d, &l, &t, &r, &btm)) return false;
    if (l == r || t == btm) return true; // degenerate: covers nothing
    if (memcmp(a.attr, b.attr, 16) || memcmp(a.attr, c.attr, 16) || memcmp(a.attr, d.attr, 16))
        return false;
    WinVertex t0 = w[0], t1 = w[1], t2 = w[2], u0 = w[3], u1 = w[4], u2 = w[5];
    Planes p, q;
    if (!orient(t0, t1, t2) || !orient(u0, u1, u2)) return false;
    triangle_planes(t0, t1, t2, 6, &p);
    triangle_planes(u0, u1, u2, 6, &q);
    if (!same_planes6(p, q) || p.pl[4].ddy != 0 || p.pl[5].ddx != 0) return false;

    const int32_t px0 = std::max(first_centre_at_or_after(l), dc.dst.x0);
    const int32_t px1 = std::min(first_centre_at_or_after(r), dc.dst.x1);
    const int32_t py0 = std::max(first_centre_at_or_after(t), dc.dst.y0);
    const int32_t py1 = std::min(first_centre_at_or_after(btm), dc.dst.y1);
    if (px0 >= px1 || py0 >= py1) return true;

    const VividGpuTexture *tex = dc.src;
    const Fragment frag = dc.pipe->frag;
    const float col[4] = {clamp01f(a.attr[0]), clamp01f(a.attr[1]), clamp01f(a.attr[2]),
                          clamp01f(a.attr[3])};
    const Plane &pu = p.pl[4], &pv = p.pl[5];
    // u at a column and v at a row, as raster_triangle evaluates them (the
    // zero gradient terms change nothing but the sign of a zero).
    const double u_row = pu.base + pu.ddy * (py0 + 0.5 - p.oy);
    TexelMasks masks;
    const bool masked = frag != FRAG_TEXL && texel_masks(dc, col, &masks);
    TexAxis cols[TEX_RECT_CHUNK];
    for (int32_t x0 = px0; x0 < px1; x0 += TEX_RECT_CHUNK) {
        const int n = (int)std::min<int32_t>(TEX_RECT_CHUNK, px1 - x0);
        for (int k = 0; k < n; k++) {
            const float u = (float)(u_row + pu.ddx * (x0 + k + 0.5 - p.ox));
            cols[k] = tex_axis(frag, u, tex->w);
        }
        for (int32_t y = py0; y < py1; y++) {
            const double v_row = pv.base + pv.ddy * (y + 0.5 - p.oy);
            const TexAxis row = tex_axis(frag, (float)(v_row + pv.ddx * (x0 + 0.5 - p.ox)), tex->h);
            uint32_t *dst = (uint32_t *)(dc.dst.px + (size_t)y * (size_t)dc.dst.stride) + x0;
            if (masked) {
                const uint32_t *keep = masks.keep + (size_t)row.i0 * (size_t)tex->w;
                const uint32_t *store = masks.store + (size_t)row.i0 * (size_t)tex->w;
                for (int k = 0; k < n; k++)
                    dst[k] = (dst[k] & keep[cols[k].i0]) | store[cols[k].i0];
            } else if (frag == FRAG_TEXL) {
                tex_row_linear(dc, dst, n, row, cols, col);
            } else {
                tex_row_nearest(dc, dst, n, tex->px.get() + (size_t)row.i0 * (size_t)tex->w * 4,
                                cols, col);
            }
        }
    }
    return true;
}

/* ---- Geometry beyond fixed point ---- */

/* Far geometry (a vertex beyond 2^21 pixels, or infinite) is brought within
 * reach before rasterisation instead of being dropped: an axis-aligned quad
 * whose attributes lie on one plane is clamped to the destination, any other
 * triangle is clipped to a guard band around it. Both edges of the reach lie
 * outside the destination, so no pixel centre inside it changes sides. */

enum { GUARD_BAND = 64 }; // pixels of slack around the destination

/* A vertex in window pixels with its attributes, in double precision. */
struct FarVertex {
    double x, y;
    double attr[6];
};

static FarVertex far_vertex(const DrawCtx &dc, const VdVertex &v) {
    FarVertex f;
    window_pos(dc, v, &f.x, &f.y);
    float attr[6];
    vertex_attr(v, attr);
    for (int i = 0; i < 6; i++) f.attr[i] = attr[i];
    return f;
}

static bool to_fixed(const FarVertex &f, WinVertex *out) {
    float attr[6];
    for (int i = 0; i < 6; i++) attr[i] = (float)f.attr[i];
    return fixed_vertex(f.x, f.y, attr, out);
}

static void raster_quad(const DrawCtx &dc, WinVertex *w, bool shortcut) {
    if (shortcut && try_rect(dc, w)) return;
    if (dc.pipe->frag != FRAG_SOLID && g_rect_shortcut.load(std::memory_order_relaxed) &&
        try_tex_rect(dc, w))
        return;
    raster_triangle(dc, w[0], w[1], w[2]);
    raster_triangle(dc, w[3], w[4], w[5]);
}

/* One attribute of an axis-aligned quad at (x, y): the value at corner a plus
 * its change along each axis. A zero change adds nothing even across an
 * infinite extent; false when a change spans a span that is not finite. */
static bool quad_attr(const FarVertex &a, const FarVertex &ax, const FarVertex &ay, int i, double x,
                      double y, double *out) {
    double v = a.attr[i];
    double dx = ax.attr[i] - a.attr[i], dy = ay.attr[i] - a.attr[i];
    if (dx != 0) {
        double t = (x - a.x) / (ax.x - a.x);
        if (!std::isfinite(t)) return false;
        v += t * dx;
    }
    if (dy != 0) {
        double t = (y - a.y) / (ay.y - a.y);
        if (!std::isfinite(t)) return false;
        v += t * dy;
    }
    *out = v;
    return true;
}

/* The pair (a, b, c), (a, c, d) as an axis-aligned quad with planar
 * attributes, clamped to the destination plus one pixel and rasterised.
 * False when the six vertices are no such quad. */
static bool far_quad(const DrawCtx &dc, const VdVertex *v, bool shortcut) {
    if (memcmp(&v[3], &v[0], sizeof *v) != 0 || memcmp(&v[4], &v[2], sizeof *v) != 0) return false;
    const FarVertex a = far_vertex(dc, v[0]), b = far_vertex(dc, v[1]), c = far_vertex(dc, v[2]),
                    d = far_vertex(dc, v[5]);
    bool h_first = a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x;
    bool v_first = a.x == b.x && b.y == c.y && c.x == d.x && d.y == a.y;
    if (!h_first && !v_first) return false;                // NaN fails both
    const int nattr = dc.pipe->frag == FRAG_SOLID ? 4 : 6; // solid draws ignore uv
    for (int i = 0; i < nattr; i++)
        if (a.attr[i] + c.attr[i] != b.attr[i] + d.attr[i]) return false; // not one plane
    const FarVertex &ax = h_first ? b : d, &ay = h_first ? d : b;

    const double lo_x = dc.dst.x0 - 1.0, hi_x = dc.dst.x1 + 1.0;
    const double lo_y = dc.dst.y0 - 1.0, hi_y = dc.dst.y1 + 1.0;
    const FarVertex *corner[4] = {&a, &b, &c, &d};
    FarVertex q[4];
    for (int k = 0; k < 4; k++) {
        q[k].x = std::min(std::max(corner[k]->x, lo_x), hi_x);
        q[k].y = std::min(std::max(corner[k]->y, lo_y), hi_y);
        for (int i = 0; i < 6; i++) q[k].attr[i] = a.attr[i];
        for (int i = 0; i < nattr; i++)
            if (!quad_attr(a, ax, ay, i, q[k].x, q[k].y, &q[k].attr[i])) return false;
    }
    WinVertex w[6];
    const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int k = 0; k < 6; k++)
        if (!to_fixed(q[order[k]], &w[k])) return true; // cannot happen once clamped
    raster_quad(dc, w, shortcut);
    return true;
}

/* The point where edge p-q crosses coordinate `bound` of axis (0: x, 1: y).
 * The edge is taken in one fixed direction, so two triangles that share it
 * get the same point and their pixels still meet without gap or overlap. */
static FarVertex cross(const FarVertex &p, const FarVertex &q, int axis, double bound) {
    bool swap = q.x < p.x || (q.x == p.x && q.y < p.y);
    const FarVertex &s = swap ? q : p, &e = swap ? p : q;
    double ps = axis ? s.y : s.x, pe = axis ? e.y : e.x;
    double t = (bound - ps) / (pe - ps);
    FarVertex r;
    r.x = axis ? s.x + t * (e.x - s.x) : bound;
    r.y = axis ? bound : s.y + t * (e.y - s.y);
    for (int i = 0; i < 6; i++) r.attr[i] = s.attr[i] + t * (e.attr[i] - s.attr[i]);
    return r;
}

/* Keeps the part of polygon in[0..n) on the inner side of one band edge. */
static int clip_polygon(const FarVertex *in, int n, int axis, double bound, bool keep_above,
                        FarVertex *out) {
    int m = 0;
    for (int k = 0; k < n; k++) {
        const FarVertex &p = in[k], &q = in[(k + 1) % n];
        double pc = axis ? p.y : p.x, qc = axis ? q.y : q.x;
        bool p_in = keep_above ? pc >= bound : pc <= bound;
        bool q_in = keep_above ? qc >= bound : qc <= bound;
        if (p_in) out[m++] = p;
        if (p_in != q_in) out[m++] = cross(p, q, axis, bound);
    }
    return m;
}

/* A triangle with a vertex beyond fixed point: clipped to the guard band,
 * then drawn as a fan. Vertices that are not finite drop the triangle. */
static void far_triangle(const DrawCtx &dc, const VdVertex *v) {
    enum { MAX_CLIPPED = 8 }; // a triangle cut by four edges has at most seven corners
    FarVertex poly[MAX_CLIPPED], next[MAX_CLIPPED];
    for (int k = 0; k < 3; k++) {
        poly[k] = far_vertex(dc, v[k]);
        if (!std::isfinite(poly[k].x) || !std::isfinite(poly[k].y)) return;
    }
    int n = 3;
    const double band[4] = {dc.dst.x0 - (double)GUARD_BAND, dc.dst.x1 + (double)GUARD_BAND,
                            dc.dst.y0 - (double)GUARD_BAND, dc.dst.y1 + (double)GUARD_BAND};
    for (int e = 0; e < 4 && n > 0; e++) {
        n = clip_polygon(poly, n, e / 2, band[e], e % 2 == 0, next);
        memcpy(poly, next, sizeof(FarVertex) * (size_t)n);
    }
    if (n < 3) return;
    WinVertex w[MAX_CLIPPED];
    for (int k = 0; k < n; k++)
        if (!to_fixed(poly[k], &w[k])) return;
    for (int k = 1; k + 1 < n; k++) raster_triangle(dc, w[0], w[k], w[k + 1]);
}

static void raster_draw(const DrawCtx &dc, const VdVertex *v, int32_t count) {
    const bool rects = g_rect_shortcut.load(std::memory_order_relaxed);
    const bool shortcut = dc.pipe->frag == FRAG_SOLID && rects;
    const bool tex_rect = dc.pipe->frag != FRAG_SOLID && rects;
    // w[0..have) are vertices i.. after the vertex stage, each transformed once.
    WinVertex w[6];
    bool ok[6];
    int have = 0;
    int32_t i = 0;
    while (i + 3 <= count) {
        int need = i + 6 <= count ? 6 : 3;
        for (; have < need; have++) ok[have] = to_window(dc, v[i + have], &w[have]);
        bool near = ok[0] && ok[1] && ok[2];
        if (need == 6) {
            bool all = near && ok[3] && ok[4] && ok[5];
            if ((all && shortcut && try_rect(dc, w)) || (all && tex_rect && try_tex_rect(dc, w)) ||
                (!all && far_quad(dc, v + i, shortcut))) {
                i += 6;
                have = 0;
                continue;
            }
        }
        if (near)
            raster_triangle(dc, w[0], w[1], w[2]);
        else
            far_triangle(dc, v + i);
        for (int k = 3; k < have; k++) {
            w[k - 3] = w[k];
            ok[k - 3] = ok[k];
        }
        have = have > 3 ? have - 3 : 0;
        i += 3;
    }
}

} // namespace

/* ---- Entry points ------------------------------------------------------- */

void vd_raster_clear(VividGpuTexture *t, const double rgba[4]) {
    uint32_t r = unorm8(rgba[0]), g = unorm8(rgba[1]), b = unorm8(rgba[2]), a = unorm8(rgba[3]);
    uint32_t word = t->format == VIVID_PIXEL_BGRA8 ? (b | g << 8 | r << 16 | a << 24)
                                                   : (r | g << 8 | b << 16 | a << 24);
    uint32_t *p = (uint32_t *)t->px.get();
    std::fill(p, p + (size_t)t->w * (size_t)t->h, word);
}

void vd_raster(const VdDest &dst, int pipe, const float viewport[2], const float win[2],
               const VividGpuTexture *tex, const VdVertex *verts, int32_t count) {
    DrawCtx dc;
    dc.dst = dst;
    dc.pipe = &kPipelines[pipe];
    dc.coef = make_coef(*dc.pipe);
    dc.src = tex;
    dc.vp[0] = viewport[0];
    dc.vp[1] = viewport[1];
    dc.win[0] = win[0];
    dc.win[1] = win[1];
    raster_draw(dc, verts, count);
}

void vd_set_rect_shortcut(bool on) { g_rect_shortcut.store(on, std::memory_order_relaxed); }
