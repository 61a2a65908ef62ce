/* raster_internal.h: the rasteriser behind the renderer's GPU objects
 * (private to vivid/draw).
 *
 * The GPU objects (gpu_objects.cpp) own devices, textures, frames and the
 * state of passes and vertex buffers; when a draw is encoded they hand its
 * destination and vertices to the rasteriser (raster.cpp), which writes the
 * pixels. Both run on the drawing thread.
 */
#ifndef QV_VIVID_DRAW_RASTER_INTERNAL_H
#define QV_VIVID_DRAW_RASTER_INTERNAL_H

#include <stdint.h>

#include <memory>

#include "vivid/draw/draw_backend_internal.h"

struct VividGpuTexture : std::enable_shared_from_this<VividGpuTexture> {
    std::shared_ptr<VividGpuTexture> client_ref; // the client's reference; client thread only
    int32_t w = 0, h = 0;
    uint32_t format = 0;
    std::unique_ptr<uint8_t[]> px; // w * h * 4 bytes; written by the drawing thread
};

/* Where a draw lands: the pass texture, clipped to scissor and texture. */
struct VdDest {
    uint8_t *px;
    int32_t stride;         // bytes per row
    int32_t x0, y0, x1, y1; // writable pixels: [x0, x1) x [y0, y1)
    bool bgra;
};

/* Rasterises count vertices as a triangle list through pipeline pipe (one of
 * VD_PIPE_*) into dst, which must not be empty. viewport: what the vertex stage
 * divides positions by; win: the pass size the viewport transform maps onto;
 * tex: the sampled texture of pipelines 2 to 6. */
void vd_raster(const VdDest &dst, int pipe, const float viewport[2], const float win[2],
               const VividGpuTexture *tex, const VdVertex *verts, int32_t count);

/* Fills all of t with rgba (each clamped to 0..1) in t's byte order. */
void vd_raster_clear(VividGpuTexture *t, const double rgba[4]);

#endif
