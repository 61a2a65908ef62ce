/* draw_internal.h: the draw context as the renderer's own files see it.
 *
 * draw.cpp owns the context record, its frame lifecycle, the batch and the
 * one routine through which every draw reaches the GPU (draw_encode). The
 * other files of the renderer build on these: pixtext.cpp (pixel text),
 * target.cpp (offscreen targets and image textures), fingerprint.cpp (the
 * frame fingerprint) and dither.cpp (the ordered dither). Everything here
 * runs on the drawing thread.
 */
#ifndef QV_VIVID_DRAW_INTERNAL_H
#define QV_VIVID_DRAW_INTERNAL_H

#include "vivid/draw/draw.h"
#include "vivid/draw/draw_backend_internal.h"

enum {
    DRAW_MAX_VERTS = 8192,    /* pending batch vertices */
    DRAW_MAX_INDICES = 24576, /* pending batch indices; also the expansion buffer's size */
    DRAW_SAVED_STATES = 4,    /* states saved by nested begins */
    DRAW_MAX_TARGETS = 4      /* offscreen targets open at once */
};

/* The drawing state, copied as one unit by nested begin and end. */
struct VividDrawState {
    float origin_x, origin_y; // pixel position of point (0, 0)
    float scale;              // pixels per point, always > 0
    float alpha;              // 0..1
    bool additive;
    bool clip_on;
    VividRect clip; // points, relative to the origin
};

/* One open offscreen target and the enclosing scope's origin and clip. */
struct VividTargetEntry {
    VividGpuTexture *texture; // not owned: the caller keeps the target while it is open
    int32_t w, h;
    float saved_origin_x, saved_origin_y;
    bool saved_clip_on;
    VividRect saved_clip;
};

struct VividBatchVertex {
    float x, y;       // pixels
    float r, g, b, a; // straight colour, clamped
};

struct VividDraw {
    VdState *backend;
    uint32_t pixel_format;
    int32_t depth; // begin/end nesting; 0 outside every scope
    VividDrawState state;
    VividDrawState saved[DRAW_SAVED_STATES];
    VividTargetEntry targets[DRAW_MAX_TARGETS];
    int32_t target_depth;
    bool has_area;
    float cull[4]; // x0, y0, x1, y1 in pixels, one pixel of slack
    int32_t culled;
    bool fp_active;       // a fingerprint is running
    uint64_t fp_value;    // the last finished fingerprint
    uint64_t fp_lanes[4]; // the running fingerprint
    uint8_t batch_pipe;   // 0 normal, 1 additive
    int32_t nverts;
    int32_t nidx;
    VividBatchVertex verts[DRAW_MAX_VERTS];
    int32_t idx[DRAW_MAX_INDICES];
};

/* ---- Units and colours (draw.cpp) ---------------------------------------- */

/* Point to pixel: origin + point * scale of the current scope. */
inline float draw_px_x(const VividDraw *d, float x) {
    return d->state.origin_x + x * d->state.scale;
}
inline float draw_px_y(const VividDraw *d, float y) {
    return d->state.origin_y + y * d->state.scale;
}

inline float draw_clamp01(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; } // NaN -> 0

/* Floor to a 32-bit integer without overflow; NaN reads as a very small value. */
int32_t draw_floor_i32(float v);

/* ---- Render area and culling (draw.cpp) ---------------------------------- */

/* Recomputes the cull box from the render area (the top target or the frame),
 * the origin, the scale and the clip. */
void draw_refresh_cull(VividDraw *d);
/* The cull test on a pixel box; a miss adds one to the culled count. */
bool draw_cull_pass(VividDraw *d, float px0, float py0, float px1, float py1);

/* ---- The batch and submission (draw.cpp) --------------------------------- */

/* Submits the pending batch as one draw and empties it. */
void draw_flush(VividDraw *d);
/* A pixel box of one straight colour (already scaled by the scope alpha and
 * clamped) into the batch: culled on its own, then four vertices, two triangles. */
void draw_box_px(VividDraw *d, float x0, float y0, float x1, float y1, const VividColor *c);

/* Opens a render pass on the render area (the top target, else the frame)
 * and folds it into a running fingerprint. clear and rgba apply to a target;
 * the frame's own pending clear decides for the frame. Null when no pass can
 * be opened. */
const VdPass *draw_open_pass(VividDraw *d, bool clear, const double rgba[4]);
/* Submits count GPU vertices with a pipeline (and sampled texture) into the
 * open pass, opening one when needed, under the scissor of the state in force
 * now. Dropped silently when no pass, no scissor area or no vertex space. */
void draw_encode(VividDraw *d, int pipe, const VdVertex *verts, int32_t count,
                 VividGpuTexture *tex);
/* The process-wide scratch of DRAW_MAX_INDICES GPU vertices that the flush
 * expands into; a textured draw may fill it after flushing the batch. */
VdVertex *draw_scratch(void);

/* The context's GPU state (for the renderer's own tests). */
VdState *draw_backend(VividDraw *d);

/* ---- Frame fingerprint (fingerprint.cpp) --------------------------------- */

/* Each folds one event into the running fingerprint; call only while fp_active. */
void draw_fp_frame(VividDraw *d, const VdFrame *frame);
void draw_fp_pass(VividDraw *d, const VdPass *pass);
void draw_fp_draw(VividDraw *d, int pipe, int32_t count, VdScissor scissor, const float viewport[2],
                  const VdVertex *verts, VividGpuTexture *tex);
void draw_fp_dither(VividDraw *d, int32_t level, int32_t w, int32_t h, float cell_size,
                    VividGpuTexture *target);

#endif
