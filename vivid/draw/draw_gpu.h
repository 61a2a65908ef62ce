/* draw_gpu.h: the renderer's GPU seam (private to vivid/draw and its tests).
 *
 * The draw context reaches the GPU through six operations: creation, frame
 * start, opening a render pass, ending it, vertex space and encoding a draw.
 * Here they drive a software rasteriser: a pass is a colour attachment on a CPU
 * pixel buffer, a draw is rasterised when it is encoded, and a frame record
 * stands for the command buffer and drawable. Vertex buffers are pooled and a
 * buffer goes back to the pool only in the completion handler of the frame
 * that used it.
 *
 * Everything here runs on the drawing thread, except the completion handler,
 * which runs on whichever thread presents the frame; it and the vertex-space
 * path share the pool and the per-frame lists under one process-wide lock.
 */
#ifndef QV_VIVID_DRAW_GPU_H
#define QV_VIVID_DRAW_GPU_H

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
void vd_frame_size(const VdState *st, int32_t *w, int32_t *h);
bool vd_frame_clear_pending(const VdState *st);

/* Opens a pass on target (w x h pixels) or, when target is null, on the frame
 * texture (whose pending clear wins over the request). Ends the open pass
 * first. False when the frame is gone or committed or there is no texture. */
bool vd_open_encoder(VdState *st, VividGpuTexture *target, int32_t tw, int32_t th, bool clear,
                     const double rgba[4]);
bool vd_pass_open(const VdState *st);
void vd_pass_size(const VdState *st, int32_t *w, int32_t *h);
void vd_end_pass(VdState *st);

/* count bytes of vertex space in this frame's buffers, 256-byte aligned; null
 * when the frame has no buffer list or memory runs out. */
uint8_t *vd_vspace(VdState *st, uint64_t count, VdBuffer **buf, uint64_t *offset);
uint64_t vd_buffer_length(const VdBuffer *buf);

/* Encodes (and rasterises) count vertices from buf at offset as a triangle
 * list into the open pass. tex is the sampled texture of pipelines 2 to 6. */
void vd_encode(VdState *st, int pipe, VdScissor scissor, VdBuffer *buf, uint64_t offset,
               const float viewport[2], VividGpuTexture *tex, int32_t count);

/* Introspection for tests. */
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
