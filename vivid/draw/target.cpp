/* target.cpp: offscreen targets and image textures.
 *
 * A target is a texture the client draws into between vivid_target_begin and
 * vivid_target_end, then composites back: pixel for pixel (blit), stretched
 * (picture) or as textured triangles (mesh). Targets hold premultiplied
 * colour and are composited with the premultiplied pipelines; images made
 * from straight-alpha pixels are drawn tinted with pipelines 2 and 3.
 *
 * Every composite flushes the pending batch first (so shapes drawn before it
 * stay below it) and goes through draw_encode, which keeps the sampled
 * texture alive until the frame completes.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"
#include "vivid/draw/gpu.h"

// TARGET_MAX_SIDE caps each side of targets and images. MESH_CHUNK is how many mesh vertices go
// into one draw_encode call; it is a multiple of 3, so each chunk holds whole triangles (768 = 256
// triangles).
enum { TARGET_MAX_SIDE = 16384, MESH_CHUNK = 768 };

// The texture pointer must stay the first field, because record_texture reads it from the start of
// either record type; the static_assert below checks this.
struct VividTexture {
    VividGpuTexture *texture; // first, like VividTarget: vivid__draw_picture takes either
    int32_t w, h;
};

static_assert(offsetof(VividTexture, texture) == 0 && offsetof(VividTarget, texture) == 0,
              "a picture reads the texture of either record at the same place");

/* The texture of a VividTarget or VividTexture record. */
static VividGpuTexture *record_texture(const void *record) {
    VividGpuTexture *tex;
    // Copying the leading pointer bytes reads the texture without treating the record as either
    // struct type.
    memcpy(&tex, record, sizeof tex);
    return tex;
}

static inline VdVertex vertex(float x, float y, float u, float v, const float rgba[4]) {
    return VdVertex{{rgba[0], rgba[1], rgba[2], rgba[3]}, {x, y}, {u, v}};
}

/* Two triangles over the pixel box (x0, y0)-(x1, y1) with texture
 * coordinates (u0, v0)-(u1, v1), one colour. */
static void put_box(VdVertex *out, float x0, float y0, float x1, float y1, float u0, float v0,
                    float u1, float v1, const float rgba[4]) {
    out[0] = vertex(x0, y0, u0, v0, rgba);
    out[1] = vertex(x1, y0, u1, v0, rgba);
    out[2] = vertex(x1, y1, u1, v1, rgba);
    // The two triangles (x0,y0)-(x1,y0)-(x1,y1) and (x0,y0)-(x1,y1)-(x0,y1) share the diagonal
    // corners, so the box is covered with no gap.
    out[3] = out[0];
    out[4] = out[2];
    out[5] = vertex(x0, y1, u0, v1, rgba);
}

/* The snapped pixel of a point coordinate. */
static inline float snap_x(const VividDraw *d, float x) { return floorf(draw_px_x(d, x) + 0.5f); }
// Adding 0.5 and flooring rounds to the nearest pixel: 3.5 becomes 4 and 3.49 becomes 3.
static inline float snap_y(const VividDraw *d, float y) { return floorf(draw_px_y(d, y) + 0.5f); }

/* ---- Targets ------------------------------------------------------------ */

extern "C" {

QV_EXPORT int32_t vivid_target_ensure(VividDraw *d, VividTarget *target, int32_t w, int32_t h) {
    // Sizes over the cap fail. Sizes below 1 are raised to 1, so 0x200 gives a 1x200 texture.
    if (!d || !target) return -1;
    if (w > TARGET_MAX_SIDE || h > TARGET_MAX_SIDE) return -1;
    const int32_t tw = w > 1 ? w : 1, th = h > 1 ? h : 1;
    // An existing texture of the same size is kept as it is. A size change frees the old texture
    // first, so its pixels are lost, and a failed create leaves the target zeroed.
    if (target->texture && target->w == tw && target->h == th) return 0;
    vivid_target_free(target);
    VividGpuTexture *tex = vivid_gpu_texture_create(vd_device(d->backend), tw, th, d->pixel_format);
    if (!tex) return -1;
    target->texture = tex;
    target->w = tw;
    target->h = th;
    return 0;
}

QV_EXPORT void vivid_target_free(VividTarget *target) {
    if (!target) return;
    vivid_gpu_texture_release(target->texture);
    memset(target, 0, sizeof *target);
}

QV_EXPORT void vivid_target_begin(VividDraw *d, VividTarget *target, float r, float g, float b,
                                  float a) {
    // Nesting deeper than DRAW_MAX_TARGETS is ignored silently, and so is a target with no
    // texture.
    if (!d || !target || !target->texture || d->target_depth >= DRAW_MAX_TARGETS) return;
    // The pending shapes are flushed and the pass ended before switching, so they land in the
    // previous destination and not in the target.
    draw_flush(d);
    vd_end_pass(d->backend);
    VividDrawState &s = d->state;
    // The caller's origin and clip are saved so that vivid_target_end can restore them. Inside the
    // target, drawing starts from origin 0 with no clip.
    d->targets[d->target_depth++] = VividTargetEntry{
        target->texture, target->w, target->h, s.origin_x, s.origin_y, s.clip_on, s.clip};
    s.origin_x = 0;
    s.origin_y = 0;
    s.clip_on = false;
    draw_refresh_cull(d);
    // The target is always cleared when it begins, to premultiplied colour.
    const double alpha = draw_clamp01(a);
    // Each channel is multiplied by alpha: r=1, g=0.5, b=0, a=0.5 clears to {0.5, 0.25, 0, 0.5}.
    const double clear[4] = {draw_clamp01(r) * alpha, draw_clamp01(g) * alpha,
                             draw_clamp01(b) * alpha, alpha};
    draw_open_pass(d, true, clear);
}

QV_EXPORT void vivid_target_end(VividDraw *d) {
    // An end with no matching begin does nothing.
    if (!d || d->target_depth < 1) return;
    draw_flush(d);
    vd_end_pass(d->backend);
    const VividTargetEntry &e = d->targets[--d->target_depth];
    d->state.origin_x = e.saved_origin_x;
    d->state.origin_y = e.saved_origin_y;
    d->state.clip_on = e.saved_clip_on;
    d->state.clip = e.saved_clip;
    draw_refresh_cull(d);
}

QV_EXPORT void vivid_target_blit(VividDraw *d, const VividTarget *target, float x, float y) {
    if (!d || !target || !target->texture) return;
    draw_flush(d);
    const float x0 = snap_x(d, x), y0 = snap_y(d, y);
    const float a = d->state.alpha;
    // All four channels carry alpha because the target is premultiplied, so scaling the whole
    // colour fades it evenly.
    const float rgba[4] = {a, a, a, a};
    VdVertex v[6];
    // The box is the target's own pixel size at the snapped position, with UVs covering the whole
    // texture.
    put_box(v, x0, y0, x0 + (float)target->w, y0 + (float)target->h, 0, 0, 1, 1, rgba);
    draw_encode(d, VD_PIPE_PREMUL, v, 6, target->texture);
}

void vivid__draw_picture(VividDraw *d, const void *target_or_texture, bool smooth, float x, float y,
                         float w, float h) {
    // The negated comparisons also reject NaN sizes.
    if (!d || !target_or_texture || !(w > 0) || !(h > 0)) return;
    VividGpuTexture *tex = record_texture(target_or_texture);
    if (!tex) return;
    draw_flush(d);
    const float a = draw_clamp01(d->state.alpha);
    const float rgba[4] = {a, a, a, a};
    VdVertex v[6];
    // Each corner is snapped on its own, so the drawn size may differ by a pixel from w and h.
    put_box(v, snap_x(d, x), snap_y(d, y), snap_x(d, x + w), snap_y(d, y + h), 0, 0, 1, 1, rgba);
    draw_encode(d, smooth ? VD_PIPE_PREMUL_LINEAR : VD_PIPE_PREMUL, v, 6, tex);
}

QV_EXPORT void vivid_target_mesh(VividDraw *d, const VividTarget *target, const float *positions,
                                 const float *uvs, int32_t n, float alpha) {
    if (!d || !target || n < 3 || !positions || !uvs || !target->texture) return;
    draw_flush(d);
    // The state alpha and the mesh alpha are multiplied and then clamped.
    const float a = draw_clamp01(d->state.alpha * alpha);
    const float rgba[4] = {a, a, a, a};
    // Trailing vertices that do not complete a triangle are dropped: n=7 becomes 6.
    n -= n % 3;
    VdVertex *v = draw_scratch();
    // With n=1800 the chunks are 768, 768 and 264, each a whole number of triangles.
    for (int32_t start = 0; start < n; start += MESH_CHUNK) {
        const int32_t count = n - start < MESH_CHUNK ? n - start : MESH_CHUNK;
        for (int32_t i = 0; i < count; i++) {
            const int32_t k = start + i;
            // Positions are mapped to pixels but not snapped; the UVs are passed through
            // unchanged.
            v[i] = vertex(draw_px_x(d, positions[2 * k]), draw_px_y(d, positions[2 * k + 1]),
                          uvs[2 * k], uvs[2 * k + 1], rgba);
        }
        draw_encode(d, VD_PIPE_PREMUL_LINEAR, v, count, target->texture);
    }
}

/* ---- Images ------------------------------------------------------------- */

VividTexture *vivid__tex_create_bgra(VividDraw *d, int32_t w, int32_t h, const uint8_t *pixels) {
    // Out-of-range sizes are rejected here, not clamped as in vivid_target_ensure.
    if (!d || !pixels || w < 1 || h < 1 || w > TARGET_MAX_SIDE || h > TARGET_MAX_SIDE)
        return nullptr;
    VividGpuTexture *tex = vivid_gpu_texture_create(vd_device(d->backend), w, h, VIVID_PIXEL_BGRA8);
    if (!tex) return nullptr;
    VividTexture *record = (VividTexture *)calloc(1, sizeof(VividTexture));
    if (!record) {
        // If the record cannot be allocated, the new texture is released so that nothing is left
        // behind.
        vivid_gpu_texture_release(tex);
        return nullptr;
    }
    // The pixels are uploaded only after both allocations have succeeded.
    vivid_gpu_texture_write(tex, pixels);
    record->texture = tex;
    record->w = w;
    record->h = h;
    return record;
}

void vivid__tex_destroy(VividTexture *tex) {
    if (!tex) return;
    vivid_gpu_texture_release(tex->texture);
    free(tex);
}

// A null record reports a size of 0.
int32_t vivid__tex_width(const VividTexture *tex) { return tex ? tex->w : 0; }
int32_t vivid__tex_height(const VividTexture *tex) { return tex ? tex->h : 0; }

void vivid__draw_texture_at(VividDraw *d, const VividTexture *tex, int32_t dx, int32_t sx,
                            int32_t sy, int32_t sw, int32_t sh, float x, float y, VividColor tint) {
    if (!d || !tex || sw < 1 || sh < 1 || !tex->texture) return;
    // dx is added after snapping, so it counts in whole pixels.
    const float x0 = snap_x(d, x) + (float)dx, y0 = snap_y(d, y);
    const float x1 = x0 + (float)sw, y1 = y0 + (float)sh;
    // A draw outside the pass returns before flushing, so the batched shapes stay pending and can
    // keep batching.
    if (!draw_cull_pass(d, x0, y0, x1, y1)) return; // the batch stays pending
    draw_flush(d);
    const float rgba[4] = {draw_clamp01(tint.r), draw_clamp01(tint.g), draw_clamp01(tint.b),
                           draw_clamp01(tint.a * d->state.alpha)};
    const float w = (float)tex->w, h = (float)tex->h;
    VdVertex v[6];
    // The UVs are the source rectangle divided by the texture size. In a texture 64 wide, sx=16
    // and sw=16 give u from 0.25 to 0.5.
    put_box(v, x0, y0, x1, y1, (float)sx / w, (float)sy / h, (float)(sx + sw) / w,
            (float)(sy + sh) / h, rgba);
    // The additive state chooses the additive texture pipeline.
    draw_encode(d, d->state.additive ? VD_PIPE_TEX_ADD : VD_PIPE_TEX, v, 6, tex->texture);
}

void vivid__draw_texture(VividDraw *d, const VividTexture *tex, int32_t sx, int32_t sy, int32_t sw,
                         int32_t sh, float x, float y, VividColor tint) {
    vivid__draw_texture_at(d, tex, 0, sx, sy, sw, sh, x, y, tint);
}

} // extern "C"
