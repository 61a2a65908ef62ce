/* panel.cpp: the editor view on VSTGUI's X11 support.
 *
 * Panel is the IPlugView the host holds. When the host attaches it to a
 * window, Panel builds a PanelView: a VSTGUI frame embedded in the host's
 * window, running on a host's run loop (through the forwarder of
 * host_link.h), with a full-size canvas and the few controls on top of it. A
 * timer on the same loop paints the canvas about 60 times a second with the
 * renderer (panel_art.h) and keeps the controls fresh through PanelLogic
 * (panel_logic.h), which also turns the controls' actions into calls on the
 * component. The window watch of host_link.h has the whole frame drawn again
 * whenever the host shows, uncovers or reparents the window.
 */
#include "panel/panel.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <vector>

#include "panel/host_link.h"
#include "panel/panel_art.h"
#include "panel/panel_logic.h"
#include "plugin/bridge.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "public.sdk/source/common/pluginview.h"
#include "vstgui/lib/cbitmap.h"
#include "vstgui/lib/cdrawcontext.h"
#include "vstgui/lib/cframe.h"
#include "vstgui/lib/controls/coptionmenu.h"
#include "vstgui/lib/controls/ctextedit.h"
#include "vstgui/lib/controls/ctextlabel.h"
#include "vstgui/lib/controls/icontrollistener.h"
#include "vstgui/lib/controls/ioptionmenulistener.h"
#include "vstgui/lib/cvstguitimer.h"
#include "vstgui/lib/platform/common/genericoptionmenu.h"
#include "vstgui/lib/platform/iplatformbitmap.h"
#include "vstgui/lib/platform/iplatformframe.h"
#include "vstgui/lib/platform/linux/x11platform.h"
#include "vstgui/lib/platform/platform_x11.h"
#include "vstgui/lib/vstguiinit.h"

#include <cairo/cairo-xcb.h>
#include <xcb/xcb.h>

using namespace Steinberg;

namespace Quaverly {

namespace {

/* ---- geometry and look -------------------------------------------------- */

const uint32_t kFrameMilliseconds = 16; // the canvas timer: about 60 frames a second

enum { kTagName = 1, kTagBroadcast = 2, kTagSource = 3 };

// The dark look: the canvas's background and light text over it.
const VSTGUI::CColor kBackground(13, 16, 21);
const VSTGUI::CColor kSecondaryText(235, 235, 245, 153);
const VSTGUI::CColor kPrimaryText(233, 238, 245);
const VSTGUI::CColor kFieldBack(30, 34, 42);
const VSTGUI::CColor kFieldFrame(62, 68, 80);

/* A control's rectangle from the panel's layout (panelLayout, panel_art.h). */
VSTGUI::CRect controlRect(const VividRect &r) {
    return VSTGUI::CRect(r.x, r.y, r.x + r.w, r.y + r.h);
}

double monotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool reduceMotionWanted() {
    const char *value = getenv("QUAVERLY_REDUCE_MOTION");
    return value && strcmp(value, "1") == 0;
}

/* VSTGUI is set up once per process, on the first editor; the module handle
 * only serves to find bitmap resources, which the panel does not use. */
void initToolkit() {
    static bool done = false;
    if (done) return;
    VSTGUI::init(nullptr);
    installPanelPlatform();
    done = true;
}

/* VSTGUI's X11 code never tells its run loop which cairo device belongs to
 * its display connection, so when the last editor closes it disconnects
 * without finishing that device. Cairo then keeps the dead connection, and
 * the next editor's connection, which may be allocated at the same address,
 * is taken for it: cairo aborts. Handing the device to the run loop makes it
 * finish the device before disconnecting. The device is the one cairo keeps
 * for the connection, reached through a 1 x 1 surface on the frame's window. */
void adoptCairoDevice(VSTGUI::CFrame *frame) {
    auto *x11 = dynamic_cast<VSTGUI::X11::IX11Frame *>(frame->getPlatformFrame());
    xcb_connection_t *xcb = VSTGUI::X11::RunLoop::instance().getXcbConnection();
    if (!x11 || !xcb) return;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data;
    xcb_visualtype_t *visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                visual = v.data;
                break;
            }
    if (!visual) return;
    cairo_surface_t *probe = cairo_xcb_surface_create(xcb, x11->getX11WindowID(), visual, 1, 1);
    if (cairo_device_t *device = cairo_surface_get_device(probe))
        VSTGUI::X11::RunLoop::instance().setDevice(device);
    cairo_surface_destroy(probe);
}

/* VSTGUI connects to the display when its first frame opens and does not
 * survive a display it cannot reach. Before that first connection the panel
 * tries one itself: no display, no editor. */
bool displayReachable() {
    if (VSTGUI::X11::RunLoop::instance().getXcbConnection()) return true; // connected already
    xcb_connection_t *probe = xcb_connect(nullptr, nullptr);
    const bool reachable = probe && !xcb_connection_has_error(probe);
    if (probe) xcb_disconnect(probe);
    return reachable;
}

/* ---- views -------------------------------------------------------------- */

/* Shows the renderer's latest frame, scaled from pixels to points. */
class CanvasView : public VSTGUI::CView {
public:
    explicit CanvasView(const VSTGUI::CRect &size) : CView(size) {
        setMouseEnabled(false); // clicks go to the controls, or nowhere
    }

    /* Copies the frame (BGRA, opaque) into the bitmap the view draws; the
     * bitmap is made again when the frame's size or scale changes. */
    bool show(const VividGpuTexture *frame, double scale) {
        const int32_t w = vivid_gpu_texture_width(frame), h = vivid_gpu_texture_height(frame);
        auto platform = bitmap ? bitmap->getPlatformBitmap() : nullptr;
        if (!platform || platform->getSize().x != w || platform->getSize().y != h ||
            platform->getScaleFactor() != scale) {
            bitmap =
                VSTGUI::makeOwned<VSTGUI::CBitmap>(VSTGUI::CPoint(w / scale, h / scale), scale);
            platform = bitmap->getPlatformBitmap();
            if (!platform || platform->getSize().x != w || platform->getSize().y != h) {
                bitmap = nullptr;
                return false;
            }
        }
        auto pixels = platform->lockPixels(true);
        if (!pixels) return false;
        const uint8_t *src = vivid_gpu_texture_bytes(frame);
        uint8_t *dst = pixels->getAddress();
        const uint32_t stride = pixels->getBytesPerRow();
        const bool bgra = pixels->getPixelFormat() == VSTGUI::IPlatformBitmapPixelAccess::kBGRA;
        for (int32_t y = 0; y < h; y++) {
            const uint8_t *s = src + static_cast<size_t>(y) * w * 4;
            uint8_t *d = dst + static_cast<size_t>(y) * stride;
            if (bgra) {
                memcpy(d, s, static_cast<size_t>(w) * 4);
                continue;
            }
            for (int32_t x = 0; x < w; x++, s += 4, d += 4) { // the frame is opaque: ARGB
                d[0] = s[3], d[1] = s[2], d[2] = s[1], d[3] = s[0];
            }
        }
        return true;
    }

    void draw(VSTGUI::CDrawContext *context) override {
        if (bitmap) context->drawBitmap(bitmap, getViewSize());
        setDirty(false);
    }

private:
    VSTGUI::SharedPointer<VSTGUI::CBitmap> bitmap;
};

/* The broadcast button: a click target whose face the canvas paints. */
class FaceButton : public VSTGUI::CControl {
public:
    FaceButton(const VSTGUI::CRect &size, VSTGUI::IControlListener *listener, int32_t tag)
        : CControl(size, listener, tag) {}

    void setTitle(const char *text) { title = text; }
    const std::string &getTitle() const { return title; }

    void draw(VSTGUI::CDrawContext *) override { setDirty(false); }

    VSTGUI::CMouseEventResult onMouseDown(VSTGUI::CPoint &,
                                          const VSTGUI::CButtonState &buttons) override {
        return buttons.isLeftButton() ? VSTGUI::kMouseEventHandled : VSTGUI::kMouseEventNotHandled;
    }

    VSTGUI::CMouseEventResult onMouseUp(VSTGUI::CPoint &where,
                                        const VSTGUI::CButtonState &) override {
        // A click counts when the button is released over it, as with any button.
        if (getViewSize().pointInside(where)) valueChanged();
        return VSTGUI::kMouseEventHandled;
    }

    CLASS_METHODS(FaceButton, CControl)

private:
    std::string title;
};

/* ---- the panel view ----------------------------------------------------- */

/* One attached editor: the VSTGUI frame in the host's window, its controls,
 * the canvas and its timer, the scene and the panel's logic. */
class PanelView : public PanelComponent,
                  public PanelControls,
                  public VSTGUI::IControlListener,
                  public VSTGUI::OptionMenuListenerAdapter {
public:
    /* Builds the view in the X11 window parent; null when the renderer or
     * the frame cannot be made (the feed is then never attached). */
    static PanelView *create(IPanelComponent *plugin, void *parent, VSTGUI::CCoord width,
                             VSTGUI::CCoord height, double scale) {
        PanelView *view = new (std::nothrow) PanelView(plugin);
        if (!view) return nullptr;
        if (!view->build(parent, width, height, scale)) {
            delete view;
            return nullptr;
        }
        return view;
    }

    ~PanelView() override {
        stop();
        if (frame) {
            WindowWatch::unwatch(frame);
            frame->close(); // removes the views, then the X11 window
            frame = nullptr;
        }
        panelCanvasDestroy(canvasArt);
    }

    /* Stops the canvas timer and lets the feed go; later calls do nothing. */
    void stop() {
        if (timer) {
            timer->stop();
            timer = nullptr;
        }
        if (plugin) {
            plugin->visualFeed().detach();
            plugin = nullptr;
        }
        logic.stop();
    }

    /* The frame's size in pixels (points times scale). */
    void setSize(VSTGUI::CCoord width, VSTGUI::CCoord height) {
        if (frame) frame->setSize(width, height);
    }

    void setScale(double scale) {
        if (frame) frame->setZoom(scale);
    }

    /* Everything is drawn again at the next redraw, the canvas included. */
    void repaintWhole() {
        repaintAll = true;
        if (frame) frame->invalid();
    }

    /* The canvas timer's work: one frame, like a display link's callback. */
    void onFrame() {
        if (!plugin) return;
        const double now = monotonicSeconds();
        logic.tick(now); // at most every 0.15 s, before painting, so the face is current
        frame->idle();   // redraws the controls the refresh changed
        const bool armed = logic.state().armed;
        const VSTGUI::CRect bounds = canvas->getViewSize();
        const float width = static_cast<float>(bounds.getWidth());
        const float height = static_cast<float>(bounds.getHeight());
        const double scale = frame->getScaleFactor();
        const VividGpuTexture *picture =
            panelCanvasPaint(canvasArt, visualizer, plugin->visualFeed(), isBX, armed, width,
                             height, static_cast<float>(scale), now, reduceMotion);
        if (!picture || !canvas->show(picture, scale)) return;
        // Only the scene moves; the title and the face change with armed, and
        // everything with the size.
        if (repaintAll || armed != paintedArmed || width != paintedWidth ||
            height != paintedHeight || scale != paintedScale) {
            canvas->invalid();
        } else {
            const PanelLayout l = panelLayout(isBX, width, height);
            canvas->invalidRect(VSTGUI::CRect(l.visualizer.x, l.visualizer.y,
                                              l.visualizer.x + l.visualizer.w,
                                              l.visualizer.y + l.visualizer.h));
        }
        repaintAll = false;
        paintedArmed = armed;
        paintedWidth = width;
        paintedHeight = height;
        paintedScale = scale;
    }

    // ---- PanelComponent: the component's editor operations -------------
    PanelState panelState() override { return plugin->panelState(); }
    bool setBroadcastName(const char *utf8) override { return plugin->setBroadcastName(utf8); }
    void setBroadcast(bool on) override { plugin->setBroadcast(on); }
    void selectSource(const QvRecvInfo *source) override { plugin->selectSource(source); }
    void setDirty() override { plugin->markDirty(); }

    // ---- PanelControls: the widgets --------------------------------------
    void setStatusText(const std::string &text) override {
        if (status->getText() != text.c_str()) status->setText(text.c_str());
    }
    void setBroadcastTitle(const char *title) override {
        if (button) button->setTitle(title);
    }
    bool nameBeingEdited() override { return name && name->getPlatformTextEdit() != nullptr; }
    std::string nameText() override { return name ? name->getText().getString() : std::string(); }
    void setNameText(const std::string &text) override {
        if (name && name->getText() != text.c_str()) name->setText(text.c_str());
    }
    void setNameTooltip(const std::string &text) override {
        if (!name) return;
        if (text.empty())
            name->removeAttribute(VSTGUI::kCViewTooltipAttribute);
        else
            name->setTooltipText(text.c_str());
    }
    void setSourceItems(const std::vector<std::string> &titles) override {
        if (!menu) return;
        menu->removeAllEntry();
        for (const std::string &t : titles) menu->addEntry(t.c_str());
        menu->invalid();
    }
    void selectSourceItem(int32_t index) override {
        if (menu && menu->getCurrentIndex() != index) {
            menu->setCurrent(index);
            menu->invalid();
        }
    }

    // ---- control actions -------------------------------------------------
    void valueChanged(VSTGUI::CControl *control) override {
        switch (control->getTag()) {
            case kTagName:
                logic.nameChanged(name->getText().getString());
                break;
            case kTagBroadcast:
                logic.toggleBroadcast();
                break;
            case kTagSource:
                // The pick arrives while the menu is still open: it is closed for the user.
                logic.menuClosed();
                logic.sourcePicked(menu->getCurrentIndex());
                break;
        }
    }
    void onOptionMenuPrePopup(VSTGUI::COptionMenu *m) override {
        if (m == menu) logic.menuOpened();
    }
    void onOptionMenuPostPopup(VSTGUI::COptionMenu *m) override {
        if (m == menu) logic.menuClosed();
    }

    const PanelLogic &panelLogic() const { return logic; }

private:
    explicit PanelView(IPanelComponent *plugin)
        : plugin(nullptr), owner(plugin), isBX(plugin->pluginClass().broadcasts()),
          reduceMotion(reduceMotionWanted()),
          logic(this, this, plugin->pluginClass().broadcasts()) {}

    bool build(void *parent, VSTGUI::CCoord width, VSTGUI::CCoord height, double scale) {
        canvasArt = panelCanvasCreate();
        if (!canvasArt) return false;
        initToolkit();
        if (!displayReachable()) return false;

        const VSTGUI::CCoord baseHeight = classRecord(isBX).panelHeight;
        const PanelLayout layout = panelLayout(isBX, kPanelWidth, baseHeight);
        frame = new VSTGUI::CFrame(VSTGUI::CRect(0, 0, kPanelWidth, baseHeight), nullptr);
        frame->setBackgroundColor(kBackground);
        frame->enableTooltips(true);
        VSTGUI::X11::FrameConfig config;
        config.runLoop = HostLoops::runLoop(); // every frame: VSTGUI keeps only the first's
        if (!frame->open(parent, VSTGUI::PlatformType::kX11EmbedWindowID, &config)) {
            frame->forget();
            frame = nullptr;
            return false;
        }
        adoptCairoDevice(frame);
        darkMenus();
        // Shown again, uncovered or moved to another parent: the whole
        // frame is drawn again, whatever the host did meanwhile.
        auto *x11 = dynamic_cast<VSTGUI::X11::IX11Frame *>(frame->getPlatformFrame());
        if (x11) WindowWatch::watch(frame, x11->getX11WindowID(), [this] { repaintWhole(); });

        canvas = new CanvasView(frame->getViewSize());
        canvas->setAutosizeFlags(VSTGUI::kAutosizeAll);
        frame->addView(canvas); // first, so every control lies above it

        const int32_t belowAndWide =
            VSTGUI::kAutosizeLeft | VSTGUI::kAutosizeRight | VSTGUI::kAutosizeBottom;
        status = label(controlRect(layout.status), "");
        if (isBX) {
            label(controlRect(layout.nameLabel), "BROADCAST NAME");
            name = new VSTGUI::CTextEdit(controlRect(layout.name), this, kTagName, "");
            name->setPlaceholderString(classRecord(isBX).name);
            name->setImmediateTextChange(true);
            name->setFont(VSTGUI::makeOwned<VSTGUI::CFontDesc>("Sans", 13));
            name->setFontColor(kPrimaryText);
            name->setBackColor(kFieldBack);
            name->setFrameColor(kFieldFrame);
            name->setHoriAlign(VSTGUI::kLeftText);
            name->setTextInset(VSTGUI::CPoint(6, 0));
            name->setAutosizeFlags(belowAndWide);
            frame->addView(name);
            button = new FaceButton(controlRect(layout.face), this, kTagBroadcast);
            button->setTitle("START BROADCAST");
            button->setAutosizeFlags(belowAndWide);
            frame->addView(button);
        } else {
            menu = new VSTGUI::COptionMenu(controlRect(layout.menu), this, kTagSource);
            menu->setFont(VSTGUI::makeOwned<VSTGUI::CFontDesc>("Sans", 13));
            menu->setFontColor(kPrimaryText);
            menu->setBackColor(kFieldBack);
            menu->setFrameColor(kFieldFrame);
            menu->setHoriAlign(VSTGUI::kLeftText);
            menu->setTextInset(VSTGUI::CPoint(6, 0));
            menu->setAutosizeFlags(belowAndWide);
            menu->registerOptionMenuListener(this);
            frame->addView(menu);
        }

        if (scale != 1) frame->setZoom(scale);
        frame->setSize(width, height);

        timer = VSTGUI::makeOwned<VSTGUI::CVSTGUITimer>(
            [this](VSTGUI::CVSTGUITimer *) { onFrame(); }, kFrameMilliseconds, true);

        plugin = owner;
        plugin->visualFeed().attach();
        logic.refresh(); // the status line and controls show the current state at once
        return true;
    }

    /* The source menu's pop-up in the panel's dark look; it opens at once
     * when motion is to be reduced. */
    void darkMenus() {
        VSTGUI::GenericOptionMenuTheme theme;
        theme.font = VSTGUI::makeOwned<VSTGUI::CFontDesc>("Sans", 13);
        theme.backgroundColor = VSTGUI::CColor(30, 34, 42, 252);
        theme.textColor = kPrimaryText;
        theme.selectedBackgroundColor = VSTGUI::CColor(240, 204, 112);
        theme.selectedTextColor = kBackground;
        if (reduceMotion) theme.menuAnimationTime = 0;
        frame->getPlatformFrame()->setupGenericOptionMenu(true, &theme);
    }

    VSTGUI::CTextLabel *label(const VSTGUI::CRect &rect, const char *text) {
        auto *l = new VSTGUI::CTextLabel(rect, text);
        l->setFont(VSTGUI::makeOwned<VSTGUI::CFontDesc>("Monospace", 10));
        l->setFontColor(kSecondaryText);
        l->setHoriAlign(VSTGUI::kLeftText);
        l->setTransparency(true);
        l->setStyle(VSTGUI::CParamDisplay::kNoFrame);
        l->setAutosizeFlags(VSTGUI::kAutosizeLeft | VSTGUI::kAutosizeRight |
                            VSTGUI::kAutosizeBottom);
        frame->addView(l);
        return l;
    }

    IPanelComponent *plugin;      // set while the feed is attached; cleared by stop()
    IPanelComponent *const owner; // the component (the Panel holds its reference)
    const bool isBX;
    const bool reduceMotion;
    PanelLogic logic;
    Visualizer visualizer;
    PanelCanvas *canvasArt = nullptr;
    VSTGUI::CFrame *frame = nullptr;
    CanvasView *canvas = nullptr;
    VSTGUI::CTextLabel *status = nullptr;
    VSTGUI::CTextEdit *name = nullptr;
    FaceButton *button = nullptr;
    VSTGUI::COptionMenu *menu = nullptr;
    VSTGUI::SharedPointer<VSTGUI::CVSTGUITimer> timer;
    // What the canvas last showed: a change means the whole canvas is redrawn.
    bool repaintAll = true;
    bool paintedArmed = false;
    float paintedWidth = 0, paintedHeight = 0;
    double paintedScale = 0;
};

/* ---- the VST 3 view ----------------------------------------------------- */

class Panel : public CPluginView, public IPlugViewContentScaleSupport {
public:
    explicit Panel(IPanelComponent &component) : plugin(&component) {
        plugin->addRef();
        points = ViewRect(0, 0, kPanelWidth, minHeight());
        rect = points;
    }

    ~Panel() override {
        close();
        plugin->release();
    }

    tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override {
        return type && strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue
                                                                        : kResultFalse;
    }

    tresult PLUGIN_API attached(void *parent, FIDString type) override {
        if (!parent || !type || panelView || isPlatformTypeSupported(type) != kResultTrue)
            return kResultFalse;
        // Without the host's run loop nothing would ever draw or answer clicks.
        FUnknownPtr<Linux::IRunLoop> loop(plugFrame);
        if (!loop) return kResultFalse;
        HostLoops::attach(loop); // before the frame registers anything
        panelView = PanelView::create(plugin, parent, rect.getWidth(), rect.getHeight(), scale);
        if (!panelView) {
            HostLoops::detach(loop);
            return kResultFalse;
        }
        hostLoop = loop;
        return CPluginView::attached(parent, type);
    }

    tresult PLUGIN_API removed() override {
        close();
        return CPluginView::removed();
    }

    tresult PLUGIN_API onSize(ViewRect *newSize) override {
        if (!newSize) return kInvalidArgument;
        const tresult result = CPluginView::onSize(newSize);
        points = ViewRect(0, 0, static_cast<int32>(lround(rect.getWidth() / scale)),
                          static_cast<int32>(lround(rect.getHeight() / scale)));
        if (panelView) panelView->setSize(rect.getWidth(), rect.getHeight());
        return result;
    }

    tresult PLUGIN_API canResize() override { return kResultTrue; }

    tresult PLUGIN_API checkSizeConstraint(ViewRect *r) override {
        if (!r) return kInvalidArgument;
        const int32 width = clampSize(r->getWidth(), kPanelWidth);
        const int32 height = clampSize(r->getHeight(), minHeight());
        r->right = r->left + width;
        r->bottom = r->top + height;
        return kResultTrue;
    }

    tresult PLUGIN_API setContentScaleFactor(ScaleFactor factor) override {
        if (!(factor > 0) || !isfinite(factor)) return kInvalidArgument;
        const double next = std::min(4.0, std::max(1.0, static_cast<double>(factor)));
        if (next == scale) return kResultTrue;
        scale = next;
        ViewRect wanted(0, 0, static_cast<int32>(lround(points.getWidth() * scale)),
                        static_cast<int32>(lround(points.getHeight() * scale)));
        if (panelView) panelView->setScale(scale);
        // The host answers a resize request by calling onSize; one that does
        // not (or before attaching) gets the size stored here.
        rect = wanted;
        if (panelView) panelView->setSize(rect.getWidth(), rect.getHeight());
        if (plugFrame && isAttached()) plugFrame->resizeView(this, &wanted);
        return kResultTrue;
    }

    OBJ_METHODS(Panel, CPluginView)
    DEFINE_INTERFACES
    DEF_INTERFACE(IPlugViewContentScaleSupport)
    END_DEFINE_INTERFACES(CPluginView)
    REFCOUNT_METHODS(CPluginView)

private:
    /* Stops the timer, detaches the feed, closes the frame, then lets the
     * host's loop go: what the frame registered has left it by then. */
    void close() {
        delete panelView;
        panelView = nullptr;
        if (hostLoop) HostLoops::detach(hostLoop);
        hostLoop = nullptr;
    }

    int32 minHeight() const { return plugin->pluginClass().panelHeight; }

    /* A side in pixels held to its limits in points at the current scale. */
    int32 clampSize(int32 pixels, int32 minPoints) const {
        const int32 low = static_cast<int32>(lround(minPoints * scale));
        const int32 high = static_cast<int32>(lround(kPanelMaxSize * scale));
        return std::min(high, std::max(low, pixels));
    }

    IPanelComponent *plugin;        // one reference, held for the view's life
    PanelView *panelView{nullptr};  // while attached
    IPtr<Linux::IRunLoop> hostLoop; // the host's loop, while attached
    ViewRect points;                // the view's size in points
    double scale{1.0};              // pixels per point, from the host
};

} // namespace

IPlugView *createPanel(IPanelComponent &plugin) { return new Panel(plugin); }

} // namespace Quaverly
