/* draw.h: the immediate-mode 2D renderer.
 *
 * A client makes one VividDraw context per view. For every displayed frame it
 * hands the context a frame record and the texture to draw into (objects of
 * the software GPU, gpu.h) with vivid_draw_frame, opens one or more scopes
 * with vivid_draw_begin / vivid_draw_end, and issues shapes, lines and pixel
 * text inside them. Solid shapes are gathered into a batch that reaches the
 * GPU only when it must (full, blend change, clip change, scope begin and
 * end, target changes, before any textured draw). The client then presents
 * the frame; the library never commits, presents or waits.
 *
 * Besides shapes and text the library offers offscreen targets that a client
 * draws into and composites back (pixel for pixel, stretched or through a
 * textured mesh), images from raw pixels, an ordered dither that dissolves a
 * target in thirteen steps, and a frame fingerprint that tells a client when
 * a frame repeats the previous one's GPU work.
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
 * One frame, in order: make a frame record (vivid_gpu_frame_create, gpu.h) and
 * pick the texture to show; vivid_draw_frame; one or more begin ... draw ...
 * end scopes; vivid_gpu_frame_present; read or show the texture; release the
 * frame record. A client that draws continuously may instead keep one record
 * and hand it back with vivid_gpu_frame_reuse before each frame: once the
 * renderer's pools are warm, such a frame allocates nothing.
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

/* Objects of the software GPU (gpu.h), used here by pointer only. */
#ifndef QV_VIVID_GPU_OBJECTS
#define QV_VIVID_GPU_OBJECTS
typedef struct VividGpuDevice VividGpuDevice;
typedef struct VividGpuTexture VividGpuTexture;
typedef struct VividGpuFrame VividGpuFrame;
#endif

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
void vivid__draw_frame_size(VividDraw *d, int32_t *w, int32_t *h);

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
float vivid__draw_alpha_get(VividDraw *d);
/* Additive blending for the shapes that follow. */
QV_EXPORT void vivid_draw_additive(VividDraw *d, bool on);
/* Whether a point rectangle may touch the visible area (true while there is
 * no area); a miss counts as culled. False for null. */
bool vivid__draw_visible(VividDraw *d, float x, float y, float w, float h);
/* Primitives rejected as invisible since the context was made; 0 for null. */
int32_t vivid__draw_culled(VividDraw *d);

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

/* ---- Offscreen targets and image textures -------------------------------- */

/* An offscreen target: caller-owned storage, zeroed before first use. The
 * record owns its texture (in the context's pixel format), which holds
 * premultiplied colour. Keep the record unchanged while it is open. */
typedef struct VividTarget {
    VividGpuTexture *texture; /* null until vivid_target_ensure succeeds */
    int32_t w, h;             /* pixels */
} VividTarget;

/* An image made from straight-alpha BGRA pixels by vivid__tex_create_bgra. */
typedef struct VividTexture VividTexture;

/* Gives the target a texture of w x h pixels (sides below 1 count as 1),
 * keeping the one it has when the size matches. 0 on success; -1 for a null
 * argument, a side above 16384 (the target stays as it was) or no memory
 * (the target is left empty). */
QV_EXPORT int32_t vivid_target_ensure(VividDraw *d, VividTarget *target, int32_t w, int32_t h);
/* Releases the texture and zeroes the record; a frame that sampled it keeps
 * it until it completes. Null: nothing. No context needed. */
QV_EXPORT void vivid_target_free(VividTarget *target);
/* Draws into the target until vivid_target_end: the target is cleared to
 * (r, g, b, a) premultiplied, the origin is (0, 0) and there is no clip;
 * scale, alpha and additive stay. Up to four targets nest; a fifth begin is
 * ignored. Nothing for a target without a texture. */
QV_EXPORT void vivid_target_begin(VividDraw *d, VividTarget *target, float r, float g, float b,
                                  float a);
/* Returns to the enclosing target or the frame, with the origin and clip it
 * had. Nothing when no target is open. The outermost vivid_draw_end and
 * vivid_draw_frame close every open target. */
QV_EXPORT void vivid_target_end(VividDraw *d);
/* Draws the target pixel for pixel (whatever the scale) with its top-left
 * corner at the snapped point, as premultiplied colour, at the scope's alpha. */
QV_EXPORT void vivid_target_blit(VividDraw *d, const VividTarget *target, float x, float y);
/* Draws a whole target or image (a VividTarget or VividTexture pointer)
 * stretched over the snapped rectangle, nearest or (smooth) linear, as
 * premultiplied colour. Nothing unless w and h are above 0. */
void vivid__draw_picture(VividDraw *d, const void *target_or_texture, bool smooth, float x, float y,
                         float w, float h);
/* Draws textured triangles from the target: positions (x, y pairs, points)
 * and texture coordinates (u, v pairs, 0..1), three vertices per triangle
 * (n is rounded down to a multiple of 3), linear sampling, opacity alpha
 * times the scope's. Nothing for n below 3 or a null array. */
QV_EXPORT void vivid_target_mesh(VividDraw *d, const VividTarget *target, const float *positions,
                                 const float *uvs, int32_t n, float alpha);

/* A new image of w x h pixels (1..16384 each) from bytes blue, green, red,
 * alpha (straight alpha), rows of w * 4 bytes from the top; null for a null
 * context or pixels, a bad size or no memory. Free it with vivid__tex_destroy. */
VividTexture *vivid__tex_create_bgra(VividDraw *d, int32_t w, int32_t h, const uint8_t *pixels);
/* Frees the image; a frame that sampled it keeps its pixels until it completes. */
void vivid__tex_destroy(VividTexture *tex);
/* The image's size in pixels; 0 for null. */
int32_t vivid__tex_width(const VividTexture *tex);
int32_t vivid__tex_height(const VividTexture *tex);
/* Draws the image's pixels (sx, sy, sw, sh) one texel per pixel with the
 * top-left corner at the snapped point moved dx pixels right, times the tint
 * (straight colour; additive while the scope is). A draw wholly outside the
 * visible area counts as culled and leaves the pending batch alone. */
void vivid__draw_texture_at(VividDraw *d, const VividTexture *tex, int32_t dx, int32_t sx,
                            int32_t sy, int32_t sw, int32_t sh, float x, float y, VividColor tint);
/* vivid__draw_texture_at with dx = 0. */
void vivid__draw_texture(VividDraw *d, const VividTexture *tex, int32_t sx, int32_t sy, int32_t sw,
                         int32_t sh, float x, float y, VividColor tint);

/* ---- Ordered dither ------------------------------------------------------ */

/* The dither level (0..12) for a progress value: one level per 0.03; 0 for
 * a negative value or NaN, at most 12. Any thread. */
QV_EXPORT int32_t vivid_dither_level(double progress);
/* The rank (0..1023) of a cell of the 32 x 32 tile (cell = row * 32 +
 * column); 1024 for a cell of 1024 or more. A cell is shown at a level when
 * its rank is below the level's shown count. Any thread. */
QV_EXPORT int32_t vivid_dither_rank(uint32_t cell);
/* Cells of the tile shown at a level: 0 below 1, 1024 from 12 up. Any thread. */
QV_EXPORT int32_t vivid_dither_shown(int32_t level);
/* Applies a level to the target's current content: the pixels of shown
 * cells keep their colour, the others become transparent. Cells are
 * cell_size points (at least one pixel) and the tile repeats every 32 cells
 * from the target's top-left corner. Level 0 clears the target; above 11,
 * or for a target without a texture, nothing happens (nothing is flushed). */
QV_EXPORT void vivid_target_dither(VividDraw *d, VividTarget *target, int32_t level,
                                   float cell_size);

/* ---- Frame fingerprint --------------------------------------------------- */

/* Starts a fingerprint: a 64-bit hash of everything that determines the
 * frame's pixels (the frame header, every pass and its clear, every GPU draw
 * with its vertices and sampled texture, every dither). Call it before
 * vivid_draw_frame; a second begin while one runs starts afresh. Two frames
 * with equal fingerprints issued the same GPU work on the same textures. */
void vivid__draw_fp_begin(VividDraw *d);
/* Finishes the fingerprint and returns it, never 0; 0 when none was running
 * or for a null context. Textures enter by identity. */
uint64_t vivid__draw_fp_end(VividDraw *d);
/* Keeps the textures the last finished fingerprint touched alive until the
 * next hold or the context's destruction, for a client that holds on to
 * that frame. */
void vivid__draw_fp_hold(VividDraw *d);

#ifdef __cplusplus
}
#endif

#endif
