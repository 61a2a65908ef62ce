/* draw_backend_internal.h: the renderer's GPU seam (private to vivid/draw and its tests).
 *
 * The draw context reaches the GPU through six operations: creation, frame
 * start, opening a render pass, ending it, vertex space and encoding a draw.
 * Here they drive a software rasteriser: a pass is a colour attachment on a CPU
 * pixel buffer, a draw is rasterised when it is encoded, and a frame record
 * stands for the command buffer and drawable. Vertex buffers are pooled and a
 * buffer goes back to the pool only in the completion handler of the frame
 * that used it. Besides the six operations the state keeps what belongs to
 * GPU objects: the dither tiles and the texture lists of the frame
 * fingerprint, so that a held fingerprint keeps its textures alive.
 *
 * Everything here runs on the drawing thread, except the completion handler,
 * which runs on whichever thread presents the frame; it and the vertex-space
 * path share the pool and the per-frame lists under one process-wide lock.
 */
#ifndef QV_VIVID_DRAW_BACKEND_INTERNAL_H
#define QV_VIVID_DRAW_BACKEND_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vivid/draw/gpu.h"

/* One GPU vertex: colour at byte 0, position in pixels at 16, texture coordinates at 24. */
struct VdVertex {
    float color[4];
    float pos[2];
    float uv[2];
};
static_assert(sizeof(VdVertex) == 32, "GPU vertex is 32 bytes");
static_assert(offsetof(VdVertex, color) == 0, "colour at byte 0");
static_assert(offsetof(VdVertex, pos) == 16, "position at byte 16");
static_assert(offsetof(VdVertex, uv) == 24, "uv at byte 24");

struct VdScissor {
    int32_t x, y, w, h;
};

/* The seven pipelines, by index. */
enum {
    VD_PIPE_SOLID = 0,
    VD_PIPE_SOLID_ADD = 1,
    VD_PIPE_TEX = 2,
    VD_PIPE_TEX_ADD = 3,
    VD_PIPE_PREMUL = 4,
    VD_PIPE_DITHER = 5,
    VD_PIPE_PREMUL_LINEAR = 6,
    VD_PIPE_COUNT = 7
};

enum { VD_VERTEX_BUFFER_BYTES = 1048576, VD_POOL_MAX = 16, VD_VERTEX_ALIGN = 256 };

struct VdState;
struct VdBuffer;

/* The frame being drawn, as frame start left it. */
struct VdFrame {
    int32_t w, h;          // frame size in pixels
    bool clear;            // the frame texture still has to be cleared
    double clear_color[4]; // red, green, blue, alpha, each 0..1
};

/* An open render pass: where it draws and how it began. */
struct VdPass {
    VividGpuTexture *texture; // the pass keeps it alive while open
    int32_t w, h;             // pass size in pixels (the viewport of its draws)
    bool is_frame;            // the frame texture, not an offscreen target
    bool clear;               // the pass began by clearing to clear_color
    double clear_color[4];
};

/* Creation: null for a null device or a format other than 80 and 70. */
VdState *vd_create(VividGpuDevice *dev, uint32_t pixel_format);
/* Ends the open pass and releases the state; pending completion handlers keep
 * what they captured. Null: nothing. */
void vd_destroy(VdState *st);
VividGpuDevice *vd_device(VdState *st);

/* Frame start: frame and texture are held weakly; width or height not above 0
 * fall back to the texture's, else 1. The clear colour is clamped to 0..1. */
void vd_frame_start(VdState *st, VividGpuFrame *frame, VividGpuTexture *tex, int32_t width,
                    int32_t height, bool clear, const float rgba[4]);
/* The current frame (all zero before the first frame or for null). */
const VdFrame *vd_frame(const VdState *st);

/* Opens a pass on target (w x h pixels) or, when target is null, on the frame
 * texture, whose pending clear wins over the request and is used up. Ends the
 * open pass first. Null when the frame record is gone or no longer takes
 * passes, or there is no texture. The record lives until the pass ends. */
const VdPass *vd_open_pass(VdState *st, VividGpuTexture *target, int32_t w, int32_t h, bool clear,
                           const double rgba[4]);
/* The open pass, or null. */
const VdPass *vd_pass(const VdState *st);
void vd_end_pass(VdState *st);

/* count bytes of vertex space in this frame's buffers, 256-byte aligned; null
 * when the frame has no buffer list or memory runs out. */
uint8_t *vd_vspace(VdState *st, uint64_t count, VdBuffer **buf, uint64_t *offset);
uint64_t vd_buffer_length(const VdBuffer *buf);

/* Encodes (and rasterises) count vertices from buf at offset as a triangle
 * list into the open pass. tex is the sampled texture of pipelines 2 to 6;
 * the frame keeps it alive until its completion handler runs. */
void vd_encode(VdState *st, int pipe, VdScissor scissor, VdBuffer *buf, uint64_t offset,
               const float viewport[2], VividGpuTexture *tex, int32_t count);

/* The dither tile of a level (1..11): made on first use from 32 x 32 BGRA
 * pixels (rows of 128 bytes) and kept until the state is destroyed. The
 * first call for a level passes its pixels; later calls may pass null.
 * Null when the level is out of range or the tile cannot be made. */
VividGpuTexture *vd_tile(VdState *st, int level, const uint8_t *pixels);

/* Textures seen by the running fingerprint, kept alive by three lists: the
 * running one, the one finished last and the one a client holds. */
enum VdFpList { VD_FP_RUNNING, VD_FP_LAST, VD_FP_HELD };
/* Empties the running list. */
void vd_fp_reset(VdState *st);
/* Appends tex unless it is the texture appended last (null: nothing). */
void vd_fp_texture(VdState *st, VividGpuTexture *tex);
/* The last list becomes a copy of the running one. */
void vd_fp_finish(VdState *st);
/* The held list becomes the last one. */
void vd_fp_hold(VdState *st);

/* Introspection for tests. */
size_t vd_fp_texture_count(VdState *st, VdFpList which);
size_t vd_pool_count(VdState *st);
size_t vd_frame_buffer_count(VdState *st);
size_t vd_frame_texture_count(VdState *st);
/* Switches the axis-aligned rectangle shortcut of the rasteriser (on by
 * default); with it off every triangle takes the general edge-function path. */
void vd_set_rect_shortcut(bool on);
/* Calls fn for every draw that reaches the rasteriser (null: stop). */
typedef void (*VdDrawLog)(void *user, int pipe, int32_t count, VdScissor scissor,
                          const VdVertex *verts);
void vd_set_draw_log(VdState *st, VdDrawLog fn, void *user);

#endif
