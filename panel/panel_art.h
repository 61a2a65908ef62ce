/* panel_art.h: everything the editor paints with the renderer, and the
 * canvas frame it paints into.
 *
 * PanelArt::paint draws one frame of the panel's canvas: the title, BX's
 * broadcast button face with its caption, and the visualizer scene zoomed to
 * fill the area between the title and the controls. PanelLayout says where
 * each of these lies for a given view size, and where the editor's controls
 * lie over the canvas: the one source of the panel's geometry, for the
 * painted faces here and the toolkit's controls alike. PanelCanvas owns the renderer
 * context, the frame record and the pixel texture of one open editor and
 * paints a frame into it on request; the toolkit then shows the texture.
 *
 * No UI toolkit types: the VSTGUI panel, the tests and the benchmark all use
 * the same code. Main thread only (the renderer's rule).
 */
#ifndef QV_PANEL_PANEL_ART_H
#define QV_PANEL_PANEL_ART_H

#include <stdint.h>

#include "plugin/classes.h"
#include "visual/feed.h"
#include "visual/visualizer.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/gpu.h"

namespace Quaverly {

/* The default panel width in points (its height is the class's, classes.h),
 * the largest size, and the design size of the visualizer. */
enum { kPanelWidth = 364, kPanelMaxSize = 2048, kSceneWidth = 336, kSceneHeight = 118 };

/* Where the canvas's parts and the controls over it lie for a view of width x
 * height points. Extra height over the class's default grows the visualizer
 * and moves everything below it down. */
struct PanelLayout {
    bool drawable;        /* false: the view is too small; only the background shows */
    float titleX, titleY; /* centre of the title's top edge */
    VividRect face;       /* BX's button face, and its button */
    float captionX, captionY;
    VividRect visualizer; /* the scene's rectangle on screen, in points */
    float zoom;           /* scene units to points: the scene is drawn at scale zoom */
    VividRect status;     /* the status line */
    VividRect nameLabel;  /* BX: the name field's label */
    VividRect name;       /* BX: the station name field */
    VividRect menu;       /* RX: the source menu */
};

PanelLayout panelLayout(bool isBX, float width, float height);

/* Colours of the canvas (8-bit sRGB over 255). */
extern const VividColor kCanvasClear;
extern const VividColor kTitleColor;
extern const VividColor kFaceIdle, kFaceArmed;
extern const VividColor kCaptionIdle, kCaptionArmed;

struct PanelArt {
    /* Draws the canvas of a view of width x height points at pixelScale pixels
     * per point into the renderer's current frame: the title ("QUAVERLY BX"
     * or "QUAVERLY RX"); on BX the button face and its caption in the
     * colours for armed; then the visualizer, advanced to now (seconds).
     * Draws nothing when the layout is not drawable. */
    static void paint(VividDraw *draw, Visualizer &visualizer, const VisualFeed &feed, bool isBX,
                      bool armed, float width, float height, float pixelScale, double now,
                      bool reduceMotion);
};

/* One editor's canvas: the renderer context, a reused frame record and the
 * texture the frames land in (BGRA8, opaque). */
struct PanelCanvas;

/* A canvas on a new software device; null when memory runs out. */
PanelCanvas *panelCanvasCreate();
/* Frees the canvas and its texture. Null: nothing. */
void panelCanvasDestroy(PanelCanvas *canvas);

/* Paints one frame for a view of width x height points at pixelScale and
 * returns the texture holding it (valid until the next call or destroy), or
 * null when the bounds are zero or negative (the frame is skipped) or the
 * texture cannot be made. The texture is width x height x pixelScale pixels
 * (rounded); it is made again only when that size changes. */
const VividGpuTexture *panelCanvasPaint(PanelCanvas *canvas, Visualizer &visualizer,
                                        const VisualFeed &feed, bool isBX, bool armed, float width,
                                        float height, float pixelScale, double now,
                                        bool reduceMotion);

/* The canvas's renderer context (for tests); null for null. */
VividDraw *panelCanvasDraw(PanelCanvas *canvas);

} // namespace Quaverly

#endif
