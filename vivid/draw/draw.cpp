/* draw.cpp: the draw context, its frame lifecycle, the batch and the shapes.
 *
 * Shapes become triangles of a CPU-side batch (pixel positions and straight
 * colours, shared through an index list). A flush expands the indices into
 * plain GPU vertices in one process-wide expansion buffer and submits them as
 * one draw through draw_encode, which takes its scissor from the state in
 * force at submission. Textured draws (targets, images, the dither) go through
 * the same routine after flushing the batch.
 */
#include "vivid/draw/draw.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"

/* The expansion buffer every flush writes: one per process, drawing thread only. */
static VdVertex g_expand[DRAW_MAX_INDICES];

// Returns the process-wide expansion buffer. Anything a caller writes there is overwritten by the
// next batch flush, which fills it from index 0.
VdVertex *draw_scratch(void) { return g_expand; }

/* ---- Small helpers ------------------------------------------------------ */

int32_t draw_floor_i32(float v) {
    // NaN fails this comparison, so it lands here along with very negative values. Both ends are
    // pinned 128 inside the int32 range, so the cast below only ever sees values that fit.
    if (!(v > -2147483520.0f)) return INT32_MIN + 128;
    if (v >= 2147483520.0f) return INT32_MAX - 128;
    return (int32_t)floorf(v);
}

VdState *draw_backend(VividDraw *d) { return d ? d->backend : nullptr; }

/* The colour rule: alpha times scope alpha times coverage, NaN to 0, all clamped. */
static VividColor emit_color(const VividDraw *d, VividColor c, float coverage) {
    // Worked example: colour alpha 0.8, scope alpha 0.5 and coverage 0.25 give 0.1. A NaN in any
    // factor is caught on the next line.
    float a = c.a * d->state.alpha * coverage;
    // a != a holds only for NaN, so a NaN alpha becomes fully transparent rather than reaching the
    // clamp.
    if (a != a) a = 0;
    return VividColor{draw_clamp01(c.r), draw_clamp01(c.g), draw_clamp01(c.b), draw_clamp01(a)};
}

/* ---- Cull box ----------------------------------------------------------- */

static void area_size(const VividDraw *d, int32_t *w, int32_t *h) {
    // The innermost open target defines the area; with no target open, the frame's size does.
    if (d->target_depth > 0) {
        *w = d->targets[d->target_depth - 1].w;
        *h = d->targets[d->target_depth - 1].h;
    } else {
        *w = vd_frame(d->backend)->w;
        *h = vd_frame(d->backend)->h;
    }
}

void draw_refresh_cull(VividDraw *d) {
    int32_t w, h;
    area_size(d, &w, &h);
    // A zero or negative size sets has_area false, and draw_cull_pass then lets everything through
    // without counting.
    d->has_area = w > 0 && h > 0;
    float x0 = 0, y0 = 0, x1 = (float)w, y1 = (float)h;
    const VividDrawState &s = d->state;
    // The clip is kept in points, so it is converted with origin + value * scale and cut to the
    // area. Example: origin 10, scale 2, clip x 5 w 20 gives x0 = 20 and x1 = 50, capped at w.
    if (d->has_area && s.clip_on) {
        x0 = fmaxf(s.origin_x + s.clip.x * s.scale, 0);
        y0 = fmaxf(s.origin_y + s.clip.y * s.scale, 0);
        x1 = fminf(s.origin_x + (s.clip.x + s.clip.w) * s.scale, (float)w);
        y1 = fminf(s.origin_y + (s.clip.y + s.clip.h) * s.scale, (float)h);
    }
    // Widening by one pixel per side keeps primitives whose feather or rounding reaches just past
    // the edge.
    d->cull[0] = x0 - 1;
    d->cull[1] = y0 - 1;
    d->cull[2] = x1 + 1;
    d->cull[3] = y1 + 1;
}

bool draw_cull_pass(VividDraw *d, float px0, float py0, float px1, float py1) {
    if (!d->has_area) return true;
    // The comparisons are strict, so a box that only touches the widened box's edge counts as a
    // miss.
    if (d->cull[0] < px1 && px0 < d->cull[2] && d->cull[1] < py1 && py0 < d->cull[3]) return true;
    // The count is never reset; it wraps instead of overflowing after 2^31 misses.
    d->culled = (int32_t)((uint32_t)d->culled + 1u);
    return false;
}

/* ---- Submission --------------------------------------------------------- */

const VdPass *draw_open_pass(VividDraw *d, bool clear, const double rgba[4]) {
    // With no target open, the pass is requested with a null texture and a 0 x 0 size.
    VividGpuTexture *target = nullptr;
    int32_t tw = 0, th = 0;
    if (d->target_depth > 0) {
        const VividTargetEntry &top = d->targets[d->target_depth - 1];
        target = top.texture;
        tw = top.w;
        th = top.h;
    }
    const VdPass *pass = vd_open_pass(d->backend, target, tw, th, clear, rgba);
    // When fingerprinting is on, each successfully opened pass is also recorded; a failed open
    // records nothing.
    if (pass && d->fp_active) draw_fp_pass(d, pass);
    return pass;
}

/* The scissor of the state in force: the clip cut to the pass, or the whole
 * pass. False when it holds no pixel. */
static bool scissor_now(const VividDraw *d, int32_t pass_w, int32_t pass_h, VdScissor *out) {
    const VividDrawState &s = d->state;
    if (!s.clip_on) {
        *out = VdScissor{0, 0, pass_w, pass_h};
        // Without a clip, the scissor is the whole pass; a pass of zero size draws nothing.
        return pass_w > 0 && pass_h > 0;
    }
    // Clip edges are rounded to the nearest pixel, then cut to the pass. Example: origin 0, scale
    // 1.5, clip x 1 w 3 gives ex = floor(2.0) = 2 and qx = floor(6.5) = 6, so the scissor is 4
    // pixels wide.
    int32_t ex = draw_floor_i32(s.origin_x + s.clip.x * s.scale + 0.5f);
    int32_t ey = draw_floor_i32(s.origin_y + s.clip.y * s.scale + 0.5f);
    int32_t qx = draw_floor_i32(s.origin_x + (s.clip.x + s.clip.w) * s.scale + 0.5f);
    int32_t qy = draw_floor_i32(s.origin_y + (s.clip.y + s.clip.h) * s.scale + 0.5f);
    ex = ex > 0 ? ex : 0;
    ey = ey > 0 ? ey : 0;
    qx = qx < pass_w ? qx : pass_w;
    qy = qy < pass_h ? qy : pass_h;
    *out = VdScissor{ex, ey, qx - ex, qy - ey};
    // A clip outside the pass, or with a zero or negative extent, leaves ex >= qx and the draw is
    // dropped.
    return ex < qx && ey < qy;
}

void draw_encode(VividDraw *d, int pipe, const VdVertex *verts, int32_t count,
                 VividGpuTexture *tex) {
    // Zero or negative counts return before any pass is opened.
    if (count < 1) return;
    VdState *be = d->backend;
    static const double no_clear[4] = {0, 0, 0, 0};
    const VdPass *pass = vd_pass(be);
    // A missing pass is opened with clear false, so a draw never asks for a clear of its own.
    if (!pass) pass = draw_open_pass(d, false, no_clear);
    if (!pass) return;

    VdScissor sc;
    // The scissor comes from the clip in force now, not from when shapes were batched. That is why
    // every clip change flushes first.
    if (!scissor_now(d, pass->w, pass->h, &sc)) return;

    VdBuffer *buf = nullptr;
    uint64_t off = 0;
    // The vertices are copied into backend vertex space, located by buf and off. If no room is
    // given, the draw is dropped silently.
    uint8_t *dst = vd_vspace(be, (uint64_t)count * sizeof(VdVertex), &buf, &off);
    if (!dst) return;
    memcpy(dst, verts, (size_t)count * sizeof(VdVertex));
    const float viewport[2] = {(float)pass->w, (float)pass->h};
    // The fingerprint reads the copied vertices, the same bytes handed to vd_encode.
    if (d->fp_active) draw_fp_draw(d, pipe, count, sc, viewport, (const VdVertex *)dst, tex);
    vd_encode(be, pipe, sc, buf, off, viewport, tex, count);
}

void draw_flush(VividDraw *d) {
    // nverts is reset even when no indices are pending, so the two counts always return to zero
    // together.
    if (d->nidx == 0) {
        d->nverts = 0;
        return;
    }
    // Each index becomes its own vertex. Shared vertices are duplicated into a plain triangle list
    // of nidx vertices, and uv stays 0 for the untextured batch. The buffer holds DRAW_MAX_INDICES
    // entries, the same limit reserve enforces on nidx.
    for (int32_t i = 0; i < d->nidx; i++) {
        const VividBatchVertex &v = d->verts[d->idx[i]];
        VdVertex &g = g_expand[i];
        g.color[0] = v.r;
        g.color[1] = v.g;
        g.color[2] = v.b;
        g.color[3] = v.a;
        g.pos[0] = v.x;
        g.pos[1] = v.y;
        g.uv[0] = 0;
        g.uv[1] = 0;
    }
    // The pipe is the one recorded when the batch was filled (batch_pipe), not the current
    // additive flag.
    draw_encode(d, d->batch_pipe, g_expand, d->nidx, nullptr);
    // The counts reset even if draw_encode dropped the draw, so a failed submission discards the
    // batch rather than retrying it.
    d->nverts = 0;
    d->nidx = 0;
}

/* Room in the batch for one primitive; false when it can never fit. */
static bool reserve(VividDraw *d, int32_t nv, int32_t ni) {
    // A primitive larger than the whole batch is refused before anything is flushed.
    if (nv > DRAW_MAX_VERTS || ni > DRAW_MAX_INDICES) return false;
    uint8_t pipe = d->state.additive ? 1 : 0;
    // Pipe 1 is additive and 0 normal. A batch carries one pipe only, so switching flushes the
    // shapes gathered under the other.
    if (d->nidx > 0 && d->batch_pipe != pipe) draw_flush(d);
    // After a flush both counts are 0, and the first check guarantees the primitive then fits.
    if (d->nverts + nv > DRAW_MAX_VERTS || d->nidx + ni > DRAW_MAX_INDICES) draw_flush(d);
    d->batch_pipe = pipe;
    return true;
}

static inline void put_vertex(VividDraw *d, float x, float y, const VividColor &c) {
    // Nothing is bounds-checked here; reserve must have succeeded for this primitive first.
    d->verts[d->nverts++] = VividBatchVertex{x, y, c.r, c.g, c.b, c.a};
}

static inline void put_tri(VividDraw *d, int32_t base, int32_t a, int32_t b, int32_t c) {
    // Indices are absolute. base is the vertex count before the primitive's vertices were added.
    d->idx[d->nidx++] = base + a;
    d->idx[d->nidx++] = base + b;
    d->idx[d->nidx++] = base + c;
}

/* ---- Context and frames ------------------------------------------------- */

extern "C" {

QV_EXPORT VividDraw *vivid_draw_create(VividGpuDevice *dev, uint32_t pixel_format) {
    VdState *be = vd_create(dev, pixel_format);
    if (!be) return nullptr;
    // If this allocation fails, the backend made above is destroyed. calloc zeroes depth, counts,
    // target_depth, clip_on, additive and fp_active.
    VividDraw *d = (VividDraw *)calloc(1, sizeof(VividDraw));
    if (!d) {
        vd_destroy(be);
        return nullptr;
    }
    d->backend = be;
    d->pixel_format = pixel_format;
    // Scale and alpha need non-zero defaults until the first vivid_draw_begin sets them again.
    d->state.scale = 1.0f;
    d->state.alpha = 1.0f;
    return d;
}

QV_EXPORT void vivid_draw_destroy(VividDraw *d) {
    if (!d) return;
    // Any pending batch is discarded with the struct, never submitted.
    vd_end_pass(d->backend);
    vd_destroy(d->backend);
    free(d);
}

QV_EXPORT VividGpuDevice *vivid_draw_device(VividDraw *d) {
    return d ? vd_device(d->backend) : nullptr;
}

QV_EXPORT void vivid_draw_device_reset(VividDraw *d) { (void)d; }

QV_EXPORT uint32_t vivid_draw_pixel_format(VividDraw *d) { return d ? d->pixel_format : 0; }

QV_EXPORT void vivid_draw_frame(VividDraw *d, VividGpuFrame *frame, VividGpuTexture *tex,
                                int32_t width, int32_t height, bool clear, float r, float g,
                                float b, float a) {
    if (!d) return;
    // The pending batch is dropped without being drawn.
    d->nverts = 0;
    d->nidx = 0;
    vd_end_pass(d->backend);
    // The target stack is reset directly here, without calling vivid_target_end for each entry.
    d->target_depth = 0;
    const float rgba[4] = {r, g, b, a};
    vd_frame_start(d->backend, frame, tex, width, height, clear, rgba);
    if (d->fp_active) draw_fp_frame(d, vd_frame(d->backend));
}

QV_EXPORT void vivid_draw_begin(VividDraw *d, float origin_x, float origin_y, float scale) {
    if (!d) return;
    // The outermost begin starts on the frame and flushes nothing. A nested begin flushes what the
    // enclosing scope gathered, then saves that scope's state.
    if (d->depth == 0) {
        d->target_depth = 0;
    } else {
        draw_flush(d);
        // Slot depth - 1 is used: the depth-1 scope is saved in slot 0 when depth 2 opens. Deeper
        // scopes still count but save nothing.
        if (d->depth <= DRAW_SAVED_STATES) d->saved[d->depth - 1] = d->state;
    }
    d->depth++;
    d->state.origin_x = origin_x;
    d->state.origin_y = origin_y;
    // scale > 0 is false for NaN too, so NaN and non-positive scales become 1.
    d->state.scale = scale > 0 ? scale : 1.0f;
    // Every scope starts with full alpha, normal blending and no clip, whatever the enclosing
    // scope had.
    d->state.alpha = 1.0f;
    d->state.additive = false;
    d->state.clip_on = false;
    draw_refresh_cull(d);
}

QV_EXPORT void vivid_draw_end(VividDraw *d) {
    // An end without a matching begin is ignored.
    if (!d || d->depth < 1) return;
    draw_flush(d);
    // before is the depth of the scope being closed. The state it restores is the one saved when
    // it opened, in slot before - 2.
    int32_t before = d->depth;
    d->depth--;
    if (d->depth == 0) {
        while (d->target_depth > 0) vivid_target_end(d);
        // A frame that drew nothing is still cleared.
        if (vd_frame(d->backend)->clear && !vd_pass(d->backend)) {
            static const double no_clear[4] = {0, 0, 0, 0};
            // An empty pass is opened only so the frame's clear takes effect; it is ended just
            // below.
            draw_open_pass(d, false, no_clear);
        }
        vd_end_pass(d->backend);
        return;
    }
    // A scope that opened beyond the saved slots restores nothing on close, so its own state
    // carries on.
    if (before >= 2 && before <= DRAW_SAVED_STATES + 1) d->state = d->saved[before - 2];
    // The origin, scale or clip may have changed, so the cull box is recomputed.
    draw_refresh_cull(d);
}

QV_EXPORT void vivid_draw_flush(VividDraw *d) {
    if (d) draw_flush(d);
}

void vivid__draw_frame_size(VividDraw *d, int32_t *w, int32_t *h) {
    *w = d ? vd_frame(d->backend)->w : 0;
    *h = d ? vd_frame(d->backend)->h : 0;
}

/* ---- Drawing state ------------------------------------------------------ */

QV_EXPORT float vivid_draw_scale(VividDraw *d) { return d ? d->state.scale : 1.0f; }

QV_EXPORT void vivid_draw_origin(VividDraw *d, float x, float y) {
    if (!d) return;
    d->state.origin_x = x;
    d->state.origin_y = y;
    // No flush is needed, because pending shapes are already in pixels. The cull box moves because
    // the clip is converted through the origin.
    draw_refresh_cull(d);
}

QV_EXPORT void vivid_draw_origin_get(VividDraw *d, float *x, float *y) {
    if (x) *x = d ? d->state.origin_x : 0;
    if (y) *y = d ? d->state.origin_y : 0;
}

QV_EXPORT float vivid_draw_snap(VividDraw *d, float value) {
    if (!d) return floorf(value + 0.5f);
    const VividDrawState &s = d->state;
    // Example: origin 0.3, scale 2, value 1.2. 0.3 + 2.4 + 0.5 floors to 3, and (3 - 0.3) / 2 =
    // 1.35 lands exactly on pixel 3.
    return (floorf(s.origin_x + value * s.scale + 0.5f) - s.origin_x) / s.scale;
}

QV_EXPORT void vivid_draw_clip(VividDraw *d, const VividRect *clip) {
    if (!d) return;
    // The flush comes first because the scissor is read at submission. Without it, pending shapes
    // would take the new clip.
    draw_flush(d);
    if (clip) {
        d->state.clip_on = true;
        d->state.clip = *clip;
    } else {
        d->state.clip_on = false;
    }
    draw_refresh_cull(d);
}

QV_EXPORT bool vivid_draw_clip_get(VividDraw *d, VividRect *out) {
    if (!d || !d->state.clip_on) return false;
    if (out) *out = d->state.clip;
    return true;
}

QV_EXPORT void vivid_draw_alpha(VividDraw *d, float alpha) {
    if (!d) return;
    // NaN maps to 1 here, unlike emit_color, which maps it to 0. There is no flush, because alpha
    // is baked into each vertex colour as it is emitted.
    d->state.alpha = alpha != alpha ? 1.0f : draw_clamp01(alpha);
}

float vivid__draw_alpha_get(VividDraw *d) { return d ? d->state.alpha : 1.0f; }

QV_EXPORT void vivid_draw_additive(VividDraw *d, bool on) {
    // Nothing is flushed here; reserve reads the flag on the next primitive and flushes if the
    // pipe differs.
    if (d) d->state.additive = on;
}

bool vivid__draw_visible(VividDraw *d, float x, float y, float w, float h) {
    if (!d) return false;
    // With no area this returns true without counting. Otherwise the point rectangle is converted
    // to pixels, and a miss increments culled.
    if (!d->has_area) return true;
    return draw_cull_pass(d, draw_px_x(d, x), draw_px_y(d, y), draw_px_x(d, x + w),
                          draw_px_y(d, y + h));
}

int32_t vivid__draw_culled(VividDraw *d) { return d ? d->culled : 0; }

} // extern "C"

/* ---- Snapped rectangles ------------------------------------------------- */

/* A pixel box with one colour per corner (top-left, top-right, bottom-right,
 * bottom-left), colours final. */
static void quad_px(VividDraw *d, float x0, float y0, float x1, float y1, const VividColor *tl,
                    const VividColor *tr, const VividColor *br, const VividColor *bl) {
    // Empty, inverted or NaN boxes are dropped before culling, so they are not counted as culled.
    if (!(x1 > x0 && y1 > y0)) return;
    if (!draw_cull_pass(d, x0, y0, x1, y1)) return;
    if (!reserve(d, 4, 6)) return;
    // Corners run top-left, top-right, bottom-right, bottom-left. The two triangles share the
    // diagonal from top-left to bottom-right.
    int32_t base = d->nverts;
    put_vertex(d, x0, y0, *tl);
    put_vertex(d, x1, y0, *tr);
    put_vertex(d, x1, y1, *br);
    put_vertex(d, x0, y1, *bl);
    put_tri(d, base, 0, 1, 2);
    put_tri(d, base, 0, 2, 3);
}

void draw_box_px(VividDraw *d, float x0, float y0, float x1, float y1, const VividColor *c) {
    quad_px(d, x0, y0, x1, y1, c, c, c, c);
}

/* Snaps one axis of a rectangle to whole pixels. A span within one rounding
 * cell becomes the pixel holding its centre with coverage = its extent. False
 * when nothing is to be drawn. */
static bool snap_axis(float origin, float scale, float pos, float ext, float *lo_px, float *hi_px,
                      float *coverage) {
    float p0 = origin + pos * scale, p1 = origin + (pos + ext) * scale;
    // A negative extent swaps the edges; lo and hi are always in order.
    float lo = p0 < p1 ? p0 : p1, hi = p0 < p1 ? p1 : p0;
    // Example: p0 = 2.3 and p1 = 7.6 round to 2 and 8, giving full coverage over pixels 2 to 7.
    float a = floorf(lo + 0.5f), b = floorf(hi + 0.5f);
    if (b > a) {
        *lo_px = a;
        *hi_px = b;
        *coverage = 1.0f;
        return true;
    }
    // A zero or NaN extent draws nothing.
    if (!(hi - lo > 0)) return false;
    // Example: 3.6 to 4.4 both round to 4. The centre 4.0 gives pixel [4, 5) with coverage 0.8.
    a = floorf((p0 + p1) / 2);
    *lo_px = a;
    *hi_px = a + 1;
    *coverage = fminf(hi - lo, 1.0f);
    return true;
}

static void rect4(VividDraw *d, VividRect r, VividColor tl, VividColor tr, VividColor br,
                  VividColor bl) {
    // NaN sizes are dropped; positions are not checked here.
    if (r.w != r.w || r.h != r.h) return;
    const VividDrawState &s = d->state;
    float x0, x1, y0, y1, cx, cy;
    if (!snap_axis(s.origin_x, s.scale, r.x, r.w, &x0, &x1, &cx)) return;
    if (!snap_axis(s.origin_y, s.scale, r.y, r.h, &y0, &y1, &cy)) return;
    // Coverage multiplies across the axes: a 0.5 x 0.4 pixel rectangle gets 0.2.
    float cov = cx * cy;
    VividColor c0 = emit_color(d, tl, cov), c1 = emit_color(d, tr, cov);
    VividColor c2 = emit_color(d, br, cov), c3 = emit_color(d, bl, cov);
    quad_px(d, x0, y0, x1, y1, &c0, &c1, &c2, &c3);
}

/* ---- Feathered polygons ------------------------------------------------- */

enum { MAX_POLY = 32 };

/* Outward unit normals and the per-corner offsets that push both adjacent
 * edges out by one pixel (length capped at 4). False for a degenerate polygon. */
static bool corner_offsets(const float *x, const float *y, int32_t n, float *mx, float *my) {
    // This shoelace sum is twice the signed area. Its sign gives the winding, so the normals below
    // point outward for either order.
    float area = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t j = (i + 1) % n;
        area += x[i] * y[j] - x[j] * y[i];
    }
    // The negated comparison also rejects a NaN area.
    if (!(fabsf(area) >= 1e-6f)) return false;
    float nx[MAX_POLY], ny[MAX_POLY];
    for (int32_t i = 0; i < n; i++) {
        int32_t j = (i + 1) % n;
        float dx = x[j] - x[i], dy = y[j] - y[i];
        float len = sqrtf(dx * dx + dy * dy);
        // Repeated points give a zero-length edge, which gets a zero normal.
        if (len < 1e-6f) {
            nx[i] = ny[i] = 0;
        } else if (area > 0) {
            nx[i] = dy / len;
            ny[i] = -dx / len;
        } else {
            nx[i] = -dy / len;
            ny[i] = dx / len;
        }
    }
    for (int32_t k = 0; k < n; k++) {
        int32_t j = (k + n - 1) % n;
        // s is 1 plus the cosine between the adjacent normals. (nj + nk) / s has a dot product of
        // exactly 1 with each normal, pushing both edges out one pixel. Example: a square corner
        // with normals (1,0) and (0,1) gives s = 1 and offset (1,1).
        float s = 1 + nx[j] * nx[k] + ny[j] * ny[k];
        // For a near-reversal, s approaches 0; the corner falls back to its own edge normal.
        if (s < 0.001f) {
            mx[k] = nx[k];
            my[k] = ny[k];
            continue;
        }
        mx[k] = (nx[j] + nx[k]) / s;
        my[k] = (ny[j] + ny[k]) / s;
        float len2 = mx[k] * mx[k] + my[k] * my[k];
        // Sharp corners would give long spikes. An offset longer than 4 is scaled back to length
        // 4.
        if (len2 > 16) {
            float f = 4 / sqrtf(len2);
            mx[k] *= f;
            my[k] *= f;
        }
    }
    return true;
}

/* Inner (opaque) and outer (transparent) vertex of every corner. */
static void put_feather_vertices(VividDraw *d, const float *x, const float *y, int32_t n,
                                 const float *mx, const float *my, VividColor c) {
    VividColor outer = c;
    outer.a = 0;
    for (int32_t k = 0; k < n; k++) {
        // Vertex 2k sits half an offset inside the corner at colour c, and vertex 2k+1 half an
        // offset outside at alpha 0. Together they form a one-pixel ramp straddling the true edge.
        put_vertex(d, x[k] - mx[k] / 2, y[k] - my[k] / 2, c);
        put_vertex(d, x[k] + mx[k] / 2, y[k] + my[k] / 2, outer);
    }
}

static void put_fringe(VividDraw *d, int32_t base, int32_t n) {
    for (int32_t k = 0; k < n; k++) {
        int32_t k1 = (k + 1) % n;
        // Each edge gets two triangles spanning inner k, outer k, outer k1 and inner k1, so the
        // fringe uses 6n indices.
        put_tri(d, base, 2 * k, 2 * k + 1, 2 * k1 + 1);
        put_tri(d, base, 2 * k, 2 * k1 + 1, 2 * k1);
    }
}

static void convex_px(VividDraw *d, const float *x, const float *y, int32_t n, VividColor c) {
    if (n < 1 || n > MAX_POLY) return;
    float mx[MAX_POLY], my[MAX_POLY];
    if (!corner_offsets(x, y, n, mx, my)) return;
    // The fan needs n - 2 triangles (3n - 6 indices) and the fringe 6n, totalling 9n - 6; a
    // triangle needs 21.
    if (!reserve(d, 2 * n, 9 * n - 6)) return;
    VividColor col = emit_color(d, c, 1.0f);
    int32_t base = d->nverts;
    put_feather_vertices(d, x, y, n, mx, my, col);
    // The interior is a fan from inner vertex 0 over the inner vertices, which assumes a convex
    // outline.
    for (int32_t k = 1; k + 1 < n; k++) put_tri(d, base, 0, 2 * k, 2 * (k + 1));
    put_fringe(d, base, n);
}

/* ---- Shapes ------------------------------------------------------------- */

extern "C" {

QV_EXPORT void vivid_fill_rect(VividDraw *d, VividRect r, VividColor c) {
    if (d) rect4(d, r, c, c, c, c);
}

QV_EXPORT void vivid_fill_rect_vgrad(VividDraw *d, VividRect r, VividColor top, VividColor bottom) {
    if (d) rect4(d, r, top, top, bottom, bottom);
}

QV_EXPORT void vivid_fill_rect_hgrad(VividDraw *d, VividRect r, VividColor left, VividColor right) {
    if (d) rect4(d, r, left, right, right, left);
}

QV_EXPORT void vivid_frame_rect(VividDraw *d, VividRect r, float width, VividColor c) {
    if (!d || !(width > 0)) return;
    if (r.w != r.w || r.h != r.h) return;
    const VividDrawState &s = d->state;
    float x0, x1, y0, y1, unused;
    if (!snap_axis(s.origin_x, s.scale, r.x, r.w, &x0, &x1, &unused)) return;
    if (!snap_axis(s.origin_y, s.scale, r.y, r.h, &y0, &y1, &unused)) return;
    // Thickness is rounded to whole pixels: width 1.5 at scale 2 gives 3. Width 0.3 at scale 1
    // rounds to 0 and becomes 1 pixel at coverage 0.3.
    float t = floorf(width * s.scale + 0.5f), cov = 1.0f;
    if (t < 1) {
        t = 1;
        cov = width * s.scale;
    }
    VividColor col = emit_color(d, c, cov);
    // When opposite bands would meet or overlap, the whole box is filled once instead, so no pixel
    // is blended twice.
    if (2 * t >= x1 - x0 || 2 * t >= y1 - y0) {
        draw_box_px(d, x0, y0, x1, y1, &col);
        return;
    }
    // The top and bottom bands span the full width, and the side bars fill only between them, so
    // corners are drawn once.
    draw_box_px(d, x0, y0, x1, y0 + t, &col);
    draw_box_px(d, x0, y1 - t, x1, y1, &col);
    draw_box_px(d, x0, y0 + t, x0 + t, y1 - t, &col);
    draw_box_px(d, x1 - t, y0 + t, x1, y1 - t, &col);
}

QV_EXPORT void vivid_fill_tri(VividDraw *d, float x0, float y0, float x1, float y1, float x2,
                              float y2, VividColor c) {
    if (!d) return;
    float x[3] = {draw_px_x(d, x0), draw_px_x(d, x1), draw_px_x(d, x2)};
    float y[3] = {draw_px_y(d, y0), draw_px_y(d, y1), draw_px_y(d, y2)};
    convex_px(d, x, y, 3, c);
}

QV_EXPORT void vivid_fill_diamond(VividDraw *d, float cx, float cy, float rx, float ry,
                                  VividColor c) {
    // The negated comparisons also reject NaN radii.
    if (!d || !(rx > 0) || !(ry > 0)) return;
    float px = draw_px_x(d, cx), py = draw_px_y(d, cy);
    float RX = rx * d->state.scale, RY = ry * d->state.scale;
    // The corners run top, right, bottom, left.
    float x[4] = {px, px + RX, px, px - RX};
    float y[4] = {py - RY, py, py + RY, py};
    convex_px(d, x, y, 4, c);
}

QV_EXPORT void vivid_fill_convex(VividDraw *d, const float *xs, const float *ys, int32_t n,
                                 VividColor c) {
    // The limit of 8 keeps the copies within the local arrays and MAX_POLY.
    if (!d || !xs || !ys || n < 3 || n > 8) return;
    float x[8], y[8];
    for (int32_t i = 0; i < n; i++) {
        x[i] = draw_px_x(d, xs[i]);
        y[i] = draw_px_y(d, ys[i]);
    }
    convex_px(d, x, y, n, c);
}

QV_EXPORT void vivid_fill_quad(VividDraw *d, const float *xs, const float *ys,
                               const VividColor *colors) {
    if (!d || !xs || !ys || !colors) return;
    // This shape is not culled, snapped or checked for degeneracy; it reaches the batch whenever
    // it fits.
    if (!reserve(d, 4, 6)) return;
    int32_t base = d->nverts;
    for (int i = 0; i < 4; i++)
        put_vertex(d, draw_px_x(d, xs[i]), draw_px_y(d, ys[i]), emit_color(d, colors[i], 1.0f));
    put_tri(d, base, 0, 1, 2);
    put_tri(d, base, 0, 2, 3);
}

QV_EXPORT void vivid_fill_strip(VividDraw *d, const float *ux, const float *uy, const float *lx,
                                const float *ly, int32_t n, VividColor c) {
    if (!d || !ux || !uy || !lx || !ly || n < 2 || n > 16) return;
    const float s = d->state.scale;
    bool merged =
        fabsf(ux[n - 1] - lx[n - 1]) * s < 0.01f && fabsf(uy[n - 1] - ly[n - 1]) * s < 0.01f;
    float x[MAX_POLY], y[MAX_POLY];
    int32_t m = 0;
    // The outline runs along the upper points forward, then back along the lower points, closing
    // the polygon.
    for (int32_t i = 0; i < n; i++, m++) {
        x[m] = draw_px_x(d, ux[i]);
        y[m] = draw_px_y(d, uy[i]);
    }
    for (int32_t i = merged ? n - 2 : n - 1; i >= 0; i--, m++) {
        x[m] = draw_px_x(d, lx[i]);
        y[m] = draw_px_y(d, ly[i]);
    }
    for (int32_t i = 0; i < m; i++)
        if (x[i] != x[i] || y[i] != y[i]) return;
    float mx[MAX_POLY], my[MAX_POLY];
    if (!corner_offsets(x, y, m, mx, my)) return;
    // There are at most two interior triangles per segment, 6(n - 1) indices, plus the 6m fringe.
    if (!reserve(d, 2 * m, 6 * (m + n - 1))) return;
    VividColor col = emit_color(d, c, 1.0f);
    if (col.a < 0.0019607844f) return; // below half an 8-bit step: invisible
    int32_t base = d->nverts;
    put_feather_vertices(d, x, y, m, mx, my, col);
    // Polygon index of lower point j (upper point j is j itself).
    auto lower = [&](int32_t j) {
        // Example with n = 3 unmerged: m = 6, lower(0) = 5 and lower(2) = 3. Merged: lower(2) = 2,
        // the shared point, and lower(0) = 4.
        return merged ? (j == n - 1 ? n - 1 : 2 * n - 2 - j) : 2 * n - 1 - j;
    };
    for (int32_t j = 0; j + 1 < n; j++) {
        int32_t u0 = 2 * j, u1 = 2 * (j + 1), l1 = 2 * lower(j + 1), l0 = 2 * lower(j);
        // At a merged end the lower point equals u1, so that triangle would be degenerate and is
        // skipped.
        if (u1 != l1) put_tri(d, base, u0, u1, l1);
        put_tri(d, base, u0, l1, l0);
    }
    put_fringe(d, base, m);
}

QV_EXPORT void vivid_line(VividDraw *d, float x0, float y0, float x1, float y1, float width,
                          VividColor c) {
    if (!d || !(width > 0)) return;
    // Only exact equality counts. Such lines become snapped rectangles centred on the line, so
    // they stay crisp.
    if (x0 == x1) {
        rect4(d, VividRect{x0 - width / 2, fminf(y0, y1), width, fabsf(y1 - y0)}, c, c, c, c);
        return;
    }
    if (y0 == y1) {
        rect4(d, VividRect{fminf(x0, x1), y0 - width / 2, fabsf(x1 - x0), width}, c, c, c, c);
        return;
    }
    float p0x = draw_px_x(d, x0), p0y = draw_px_y(d, y0);
    float p1x = draw_px_x(d, x1), p1y = draw_px_y(d, y1);
    float dx = p1x - p0x, dy = p1y - p0y;
    float len = sqrtf(dx * dx + dy * dy);
    // This also rejects NaN lengths.
    if (!(len >= 1e-4f)) return;
    float w = width * d->state.scale;
    // A line thinner than a pixel is drawn one pixel wide with alpha scaled by its width. Example:
    // width 0.5 at scale 1 gives a 1-pixel band at half alpha.
    float t = w >= 1 ? w : 1;
    // (ux, uy) is half the thickness along the perpendicular, giving the four corners of the band.
    float ux = -dy / len * t / 2, uy = dx / len * t / 2;
    float x[4] = {p0x + ux, p1x + ux, p1x - ux, p0x - ux};
    float y[4] = {p0y + uy, p1y + uy, p1y - uy, p0y - uy};
    VividColor col = c;
    col.a = c.a * fminf(w, 1.0f);
    convex_px(d, x, y, 4, col);
}

} // extern "C"
