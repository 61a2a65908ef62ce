/* draw.h: the immediate-mode 2D renderer.
 *
 * A client makes one VividDraw context per view. For every displayed frame it
 * hands the context a frame record (the command buffer and drawable of the
 * software GPU below) and the texture to draw into with vivid_draw_frame, opens
 * one or more scopes with vivid_draw_begin / vivid_draw_end, and issues shapes,
 * lines and pixel text inside them. Solid shapes are gathered into a batch that
 * reaches the GPU only when it must (full, blend change, clip change, scope
 * begin and end). The client then presents the frame; the library never
 * commits, presents or waits.
 *
 * Units: positions and sizes are points; a point (x, y) lands on pixel
 * (origin_x + x * scale, origin_y + y * scale) of the render area, y grows
 * downward. Colours are straight (not premultiplied) RGBA with channels 0..1.
 *
 * Threads: a context is used from one thread only, and because the contexts of
 * a process share one expansion buffer, all contexts are driven from the same
 * thread. The only other thread is whichever thread presents a frame: it runs
 * the frame's completion handlers, which return vertex buffers to the pool
 * under one process-wide lock.
 *
 * Every function accepts a null context and then does nothing or returns the
 * stated neutral value. Draws that cannot be made are dropped silently.
 *
 * One frame, in order: make a frame record (vivid_gpu_frame_create) and pick
 * the texture to show; vivid_draw_frame; one or more begin ... draw ... end
 * scopes; vivid_gpu_frame_present; read or show the texture; release the
 * frame record. A client that draws continuously may instead keep one record
 * and hand it back with vivid_gpu_frame_reuse before each frame: once the
 * renderer's pools are warm, such a frame allocates nothing.
 *
 * The GPU is a software rasteriser with its own small object model: a device,
 * textures (CPU pixel buffers in BGRA8 or RGBA8) and frame records. Those are
 * reference counted; each *_create hands the caller one reference and each
 * *_release gives it back. The renderer keeps its own references where it
 * needs them and holds a frame and its texture only weakly.
 */
#ifndef QV_VIVID_DRAW_H
#define QV_VIVID_DRAW_H

#include <stdbool.h>
#include <stdint.h>

#include "compat/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Value types ------------------------------------------------------- */

/* A rectangle in points: x, y is one corner, w, h the extent (may be negative). */
typedef struct VividRect {
    float x, y, w, h;
} VividRect;

/* A straight-alpha colour, channels 0..1 (values outside are clamped on use). */
typedef struct VividColor {
    float r, g, b, a;
} VividColor;

/* Pixel formats of textures and contexts. */
enum {
    VIVID_PIXEL_RGBA8 = 70, /* bytes red, green, blue, alpha */
    VIVID_PIXEL_BGRA8 = 80  /* bytes blue, green, red, alpha */
};

/* Frame record states (the command buffer's status). */
enum {
    VIVID_FRAME_NOT_ENQUEUED = 0, /* still takes render passes */
    VIVID_FRAME_COMMITTED = 2,    /* committed; no more passes open on it */
    VIVID_FRAME_COMPLETED = 4     /* presented; completion handlers have run */
};

/* ---- Software GPU objects ---------------------------------------------- */

typedef struct VividGpuDevice VividGpuDevice;
typedef struct VividGpuTexture VividGpuTexture;
typedef struct VividGpuFrame VividGpuFrame;

/* A new device, or null when memory runs out. Any thread. */
QV_EXPORT VividGpuDevice *vivid_gpu_device_create(void);
/* Gives back the caller's reference; contexts made on it keep their own. Null: nothing. */
QV_EXPORT void vivid_gpu_device_release(VividGpuDevice *dev);

/* A texture of w x h pixels (1..16384 each) in format 70 or 80, every byte 0.
 * Null for a null device, a bad size or format, or no memory. */
QV_EXPORT VividGpuTexture *vivid_gpu_texture_create(VividGpuDevice *dev, int32_t w, int32_t h,
                                                    uint32_t format);
/* Gives back the caller's reference; a frame still drawing into it keeps it alive. */
QV_EXPORT void vivid_gpu_texture_release(VividGpuTexture *tex);
/* Size and format; 0 for null. */
QV_EXPORT int32_t vivid_gpu_texture_width(const VividGpuTexture *tex);
QV_EXPORT int32_t vivid_gpu_texture_height(const VividGpuTexture *tex);
QV_EXPORT uint32_t vivid_gpu_texture_format(const VividGpuTexture *tex);
/* The pixel bytes, rows of width * 4 bytes from the top, in the texture's own
 * format. Valid while the caller holds its reference; null for null. */
QV_EXPORT const uint8_t *vivid_gpu_texture_bytes(const VividGpuTexture *tex);
/* Copies width * height * 4 bytes (rows top down, no gaps) into the texture. */
QV_EXPORT void vivid_gpu_texture_write(VividGpuTexture *tex, const uint8_t *bytes);

/* A new frame record (command buffer and drawable) in state 0, or null. */
QV_EXPORT VividGpuFrame *vivid_gpu_frame_create(VividGpuDevice *dev);
/* The frame's state: one of VIVID_FRAME_*; 0 for null. */
QV_EXPORT uint32_t vivid_gpu_frame_status(const VividGpuFrame *frame);
/* Commits the frame: no render pass opens on it afterwards. Drawing thread. */
QV_EXPORT void vivid_gpu_frame_commit(VividGpuFrame *frame);
/* Presents the frame (committing it first if needed) and runs its completion
 * handlers once, on the calling thread; any thread after the drawing is done. */
QV_EXPORT void vivid_gpu_frame_present(VividGpuFrame *frame);
/* Gives back the caller's reference. A frame released unpresented never runs
 * its handlers; what they would have returned is freed instead. */
QV_EXPORT void vivid_gpu_frame_release(VividGpuFrame *frame);
/* Makes a presented frame record take render passes again (state 0) for the
 * next frame, after vivid_gpu_frame_present has returned. True when the
 * record is ready (also when it was still in state 0); false for null and for
 * a frame committed but not yet presented, which must be presented first.
 * Drawing thread. */
QV_EXPORT bool vivid_gpu_frame_reuse(VividGpuFrame *frame);

/* ---- Context and frames ------------------------------------------------- */

typedef struct VividDraw VividDraw;

/* A new context drawing with device dev into textures of the given pixel
 * format (80 or 70); null for a null device, another format or no memory. */
QV_EXPORT VividDraw *vivid_draw_create(VividGpuDevice *dev, uint32_t pixel_format);
/* Ends any open pass and frees the context; the pending batch is not drawn. */
QV_EXPORT void vivid_draw_destroy(VividDraw *d);
/* The device the context was made with (kept alive by the context); null for null. */
QV_EXPORT VividGpuDevice *vivid_draw_device(VividDraw *d);
/* Does nothing (kept for clients that reset after a device change). */
QV_EXPORT void vivid_draw_device_reset(VividDraw *d);
/* 80 or 70; 0 for a null context. */
QV_EXPORT uint32_t vivid_draw_pixel_format(VividDraw *d);

/* Starts a frame: drops the pending batch, ends the open pass, and makes
 * frame / tex (held weakly) the destination. width and height are pixels (0 or
 * less: the texture's own). With clear, the frame texture is cleared once to
 * (r, g, b, a), each clamped to 0..1, by the first pass or the outermost end.
 * Call outside every scope. */
QV_EXPORT void vivid_draw_frame(VividDraw *d, VividGpuFrame *frame, VividGpuTexture *tex,
                                int32_t width, int32_t height, bool clear, float r, float g,
                                float b, float a);
/* Opens a scope: origin in pixels, scale in pixels per point (not above 0 or
 * NaN: 1). Nested scopes save the enclosing state, up to five levels. */
QV_EXPORT void vivid_draw_begin(VividDraw *d, float origin_x, float origin_y, float scale);
/* Closes the innermost scope; the outermost end clears a frame that drew
 * nothing (when asked) and ends the render pass. No open scope: nothing. */
QV_EXPORT void vivid_draw_end(VividDraw *d);
/* Submits the pending batch now. */
QV_EXPORT void vivid_draw_flush(VividDraw *d);
/* Writes the frame size in pixels (0, 0 for a null context). Both pointers must be valid. */
QV_EXPORT void vivid__draw_frame_size(VividDraw *d, int32_t *w, int32_t *h);

/* ---- Drawing state ------------------------------------------------------ */

/* Pixels per point of the current scope; 1 for null. */
QV_EXPORT float vivid_draw_scale(VividDraw *d);
/* Moves the origin (pixels). Pending shapes keep their pixel positions. */
QV_EXPORT void vivid_draw_origin(VividDraw *d, float x, float y);
/* Writes the origin through each non-null pointer; 0, 0 for a null context. */
QV_EXPORT void vivid_draw_origin_get(VividDraw *d, float *x, float *y);
/* The point coordinate nearest value that lands on a whole pixel along x;
 * floor(value + 0.5) for a null context. */
QV_EXPORT float vivid_draw_snap(VividDraw *d, float value);
/* Sets the clip rectangle (points, relative to the origin), or clears it with
 * null. Replaces the old clip (no intersection); flushes the batch first. */
QV_EXPORT void vivid_draw_clip(VividDraw *d, const VividRect *clip);
/* True and the clip through out (if not null) while a clip is set; else false. */
QV_EXPORT bool vivid_draw_clip_get(VividDraw *d, VividRect *out);
/* Scope opacity, clamped to 0..1 (NaN: 1), multiplied into every emitted alpha. */
QV_EXPORT void vivid_draw_alpha(VividDraw *d, float alpha);
/* The scope opacity; 1 for null. */
QV_EXPORT float vivid__draw_alpha_get(VividDraw *d);
/* Additive blending for the shapes that follow. */
QV_EXPORT void vivid_draw_additive(VividDraw *d, bool on);
/* Whether a point rectangle may touch the visible area (true while there is
 * no area); a miss counts as culled. False for null. */
QV_EXPORT bool vivid__draw_visible(VividDraw *d, float x, float y, float w, float h);
/* Primitives rejected as invisible since the context was made; 0 for null. */
QV_EXPORT int32_t vivid__draw_culled(VividDraw *d);

/* ---- Shapes and lines (points; straight colours) ------------------------ */

/* Pixel-snapped rectangle; thinner than a pixel: a one-pixel band at reduced opacity. */
QV_EXPORT void vivid_fill_rect(VividDraw *d, VividRect r, VividColor c);
/* Vertical gradient, top colour to bottom colour. */
QV_EXPORT void vivid_fill_rect_vgrad(VividDraw *d, VividRect r, VividColor top, VividColor bottom);
/* Horizontal gradient, left colour to right colour. */
QV_EXPORT void vivid_fill_rect_hgrad(VividDraw *d, VividRect r, VividColor left, VividColor right);
/* The rectangle's outline of the given width (points), drawn inward. */
QV_EXPORT void vivid_frame_rect(VividDraw *d, VividRect r, float width, VividColor c);
/* Anti-aliased triangle, either winding. */
QV_EXPORT void vivid_fill_tri(VividDraw *d, float x0, float y0, float x1, float y1, float x2,
                              float y2, VividColor c);
/* Anti-aliased diamond with centre (cx, cy) and half-sizes rx, ry (both above 0). */
QV_EXPORT void vivid_fill_diamond(VividDraw *d, float cx, float cy, float rx, float ry,
                                  VividColor c);
/* A raw quad, one colour per corner, neither snapped nor feathered. Null pointers: nothing. */
QV_EXPORT void vivid_fill_quad(VividDraw *d, const float *xs, const float *ys,
                               const VividColor *colors);
/* Anti-aliased convex polygon of 3 to 8 points, either winding. */
QV_EXPORT void vivid_fill_convex(VividDraw *d, const float *xs, const float *ys, int32_t n,
                                 VividColor c);
/* Anti-aliased band between an upper and a lower polyline of 2 to 16 points each. */
QV_EXPORT void vivid_fill_strip(VividDraw *d, const float *ux, const float *uy, const float *lx,
                                const float *ly, int32_t n, VividColor c);
/* A line of the given width (points): crisp when horizontal or vertical,
 * anti-aliased otherwise, with flat ends. */
QV_EXPORT void vivid_line(VividDraw *d, float x0, float y0, float x1, float y1, float width,
                          VividColor c);

/* ---- Pixel text (built-in 5 x 7 font) ---------------------------------- */

/* The font: 95 glyphs for codes 0x20..0x7E, 5 column bytes each, bit r = row r. */
QV_EXPORT extern const uint8_t vivid_font5x7[95][5];

/* Width in points that vivid_pixtext takes for str at size (points per font
 * pixel). d may be null (scale 1). Null or empty string: 0. */
QV_EXPORT float vivid_pixtext_width(VividDraw *d, const char *str, float size);
/* Draws str with its top edge at y; align 1 centres on x, 2 right-aligns, any
 * other value left-aligns. Returns the width in points; 0 and nothing drawn
 * for a null string, an empty string or a size not above 0. */
QV_EXPORT float vivid_pixtext(VividDraw *d, const char *str, int32_t align, float x, float y,
                              float size, VividColor c);

/* ---- Pictures for people ------------------------------------------------ */

/* Writes the texture as an 8-bit RGBA PNG file. 0 on success, -1 on failure
 * (null texture or path, file not writable). */
QV_EXPORT int32_t vivid__draw_save_png(const VividGpuTexture *tex, const char *path);

#ifdef __cplusplus
}
#endif

#endif
