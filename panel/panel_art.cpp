/* panel_art.cpp: the canvas's title, button face and visualizer, and the
 * frame they are painted into. */
#include "panel/panel_art.h"

#include <math.h>

#include <new>

namespace Quaverly {

static constexpr VividColor rgb(int r, int g, int b) {
    return VividColor{r / 255.0f, g / 255.0f, b / 255.0f, 1.0f};
}

const VividColor kCanvasClear = rgb(13, 16, 21);
const VividColor kTitleColor = rgb(233, 238, 245);
const VividColor kFaceIdle = rgb(33, 38, 47);
const VividColor kFaceArmed = rgb(240, 204, 112);
const VividColor kCaptionIdle = rgb(233, 238, 245);
const VividColor kCaptionArmed = rgb(13, 16, 21);

// Fixed points of the layout (points from the top-left corner): the title,
// the margin, the visualizer's top, BX's button and caption, and the
// controls, at the panel's default height; extra height pushes everything
// below the visualizer down.
static const float kMargin = 14;
static const float kTitleTop = 15;
static const float kSceneTop = 36;
static const float kFaceTop = 240;
static const float kFaceHeight = 33;
static const float kCaptionTop = 252;
static const float kStatusTop = 165, kLineHeight = 19;
static const float kNameLabelTop = 184;
static const float kNameTop = 201, kNameHeight = 24;
static const float kMenuTop = 190, kMenuHeight = 28;

PanelLayout panelLayout(bool isBX, float width, float height) {
    PanelLayout l{};
    const float base = static_cast<float>(classRecord(isBX).panelHeight);
    const float cw = width - 2 * kMargin;
    const float extra = height - base;
    const float vh = extra + kSceneHeight;
    l.drawable = cw > 0 && vh > 0; // also false for NaN sizes
    l.titleX = width / 2;
    l.titleY = kTitleTop;
    l.face = VividRect{kMargin, kFaceTop + extra, cw, kFaceHeight};
    l.captionX = width / 2;
    l.captionY = kCaptionTop + extra;
    l.visualizer = VividRect{kMargin, kSceneTop, cw, vh};
    // The scene's 336 x 118 design fits one dimension and overfills the other.
    l.zoom = fminf(vh / kSceneHeight, cw / kSceneWidth);
    l.status = VividRect{kMargin, kStatusTop + extra, cw, kLineHeight};
    l.nameLabel = VividRect{kMargin, kNameLabelTop + extra, cw, kLineHeight};
    l.name = VividRect{kMargin, kNameTop + extra, cw, kNameHeight};
    l.menu = VividRect{kMargin, kMenuTop + extra, cw, kMenuHeight};
    return l;
}

void PanelArt::paint(VividDraw *draw, Visualizer &visualizer, const VisualFeed &feed, bool isBX,
                     bool armed, float width, float height, float pixelScale, double now,
                     bool reduceMotion) {
    const PanelLayout l = panelLayout(isBX, width, height);
    if (!l.drawable) return;

    vivid_draw_begin(draw, 0, 0, pixelScale);
    vivid_pixtext(draw, classRecord(isBX).title, 1, l.titleX, l.titleY, 2, kTitleColor);
    if (isBX) {
        vivid_fill_rect(draw, l.face, armed ? kFaceArmed : kFaceIdle);
        vivid_pixtext(draw, armed ? "STOP BROADCAST" : "START BROADCAST", 1, l.captionX, l.captionY,
                      1, armed ? kCaptionArmed : kCaptionIdle);
    }
    vivid_draw_end(draw);

    const float k = l.zoom;
    vivid_draw_begin(draw, 0, 0, k * pixelScale);
    const VividRect scene{l.visualizer.x / k, l.visualizer.y / k, l.visualizer.w / k,
                          l.visualizer.h / k};
    visualizer.draw(draw, feed, scene, now, reduceMotion);
    vivid_draw_end(draw);
}

/* ---- PanelCanvas -------------------------------------------------------- */

struct PanelCanvas {
    VividGpuDevice *device = nullptr;
    VividDraw *draw = nullptr;
    VividGpuFrame *frame = nullptr; // one record, reused for every frame
    VividGpuTexture *texture = nullptr;
    int32_t width = 0, height = 0; // texture size in pixels
};

PanelCanvas *panelCanvasCreate() {
    PanelCanvas *c = new (std::nothrow) PanelCanvas;
    if (!c) return nullptr;
    c->device = vivid_gpu_device_create();
    c->draw = vivid_draw_create(c->device, VIVID_PIXEL_BGRA8);
    c->frame = vivid_gpu_frame_create(c->device);
    if (!c->draw || !c->frame) {
        panelCanvasDestroy(c);
        return nullptr;
    }
    return c;
}

void panelCanvasDestroy(PanelCanvas *c) {
    if (!c) return;
    vivid_gpu_frame_release(c->frame);
    vivid_gpu_texture_release(c->texture);
    vivid_draw_destroy(c->draw);
    vivid_gpu_device_release(c->device);
    delete c;
}

VividDraw *panelCanvasDraw(PanelCanvas *c) { return c ? c->draw : nullptr; }

/* The texture for a frame of w x h pixels, made again only on a size change. */
static bool fitTexture(PanelCanvas *c, int32_t w, int32_t h) {
    if (c->texture && c->width == w && c->height == h) return true;
    vivid_gpu_texture_release(c->texture);
    c->texture = vivid_gpu_texture_create(c->device, w, h, VIVID_PIXEL_BGRA8);
    c->width = c->texture ? w : 0;
    c->height = c->texture ? h : 0;
    return c->texture != nullptr;
}

const VividGpuTexture *panelCanvasPaint(PanelCanvas *c, Visualizer &visualizer,
                                        const VisualFeed &feed, bool isBX, bool armed, float width,
                                        float height, float pixelScale, double now,
                                        bool reduceMotion) {
    if (!c) return nullptr;
    if (!(width > 0) || !(height > 0)) return nullptr;
    if (!(pixelScale > 0)) pixelScale = 1;
    const float pw = roundf(width * pixelScale);
    const float ph = roundf(height * pixelScale);
    if (!(pw >= 1 && ph >= 1 && pw <= 16384 && ph <= 16384)) return nullptr;
    if (!fitTexture(c, static_cast<int32_t>(pw), static_cast<int32_t>(ph))) return nullptr;

    // The previous frame was presented before it was shown, so the record
    // is always ready again here.
    vivid_gpu_frame_reuse(c->frame);
    vivid_draw_frame(c->draw, c->frame, c->texture, c->width, c->height, true, kCanvasClear.r,
                     kCanvasClear.g, kCanvasClear.b, 1);
    PanelArt::paint(c->draw, visualizer, feed, isBX, armed, width, height, pixelScale, now,
                    reduceMotion);
    // A frame that drew nothing (a panel too small for its parts) still clears.
    vivid_draw_begin(c->draw, 0, 0, pixelScale);
    vivid_draw_end(c->draw);
    vivid_gpu_frame_present(c->frame);
    return c->texture;
}

} // namespace Quaverly
