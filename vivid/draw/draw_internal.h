/* draw_internal.h: what draw.cpp shares with the pixel text in pixtext.cpp. */
#ifndef QV_VIVID_DRAW_INTERNAL_H
#define QV_VIVID_DRAW_INTERNAL_H

#include "vivid/draw/draw.h"

/* Point to pixel: origin + point * scale of the current scope. */
float draw_px_x(const VividDraw *d, float x);
float draw_px_y(const VividDraw *d, float y);
float draw_scale_of(const VividDraw *d);
float draw_alpha_of(const VividDraw *d);

/* The cull test on a pixel box; a miss adds one to the culled count. */
bool draw_cull_pass(VividDraw *d, float px0, float py0, float px1, float py1);

/* A pixel box of one straight colour (already scaled by the scope alpha and
 * clamped) into the batch: culled on its own, then four vertices, two triangles. */
void draw_box_px(VividDraw *d, float x0, float y0, float x1, float y1, const VividColor *c);

/* The context's GPU state (for the renderer's own tests). */
struct VdState *draw_backend(VividDraw *d);

#endif
