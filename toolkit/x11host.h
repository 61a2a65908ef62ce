/* x11host.h: a top-level X11 window that hosts a VST 3 plug-in view the way
 * Linux hosts do, for quaverly-host --editor and the editor tests.
 *
 * An EditorWindow owns one X display connection and one top-level window. It
 * is the view's IPlugFrame and also offers the Linux run loop
 * (Steinberg::Linux::IRunLoop, reached with queryInterface on the frame):
 * the view registers file descriptors, which are watched with poll (a
 * handler runs only when its descriptor is readable, as in GLib-based
 * hosts), and timers, which fire at their interval. Resize requests from the view
 * (IPlugFrame::resizeView) resize the window and then call the view's onSize;
 * a window resized from outside is held to the view's checkSizeConstraint.
 * Closing the window from the desktop ends run().
 *
 * Everything runs on the thread that made the EditorWindow (the host's main
 * thread); every callback into the view happens inside run(). The object is
 * owned by its maker: addRef and release only count, they never delete.
 */
#ifndef QV_TOOLKIT_X11HOST_H
#define QV_TOOLKIT_X11HOST_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/smartpointer.h"
#include "pluginterfaces/gui/iplugview.h"

struct _XDisplay; // Xlib's Display

namespace QvHost {

class EditorWindow : public Steinberg::IPlugFrame, public Steinberg::Linux::IRunLoop {
public:
    /* Connects to the X display (null: $DISPLAY). Check ok() before use. */
    explicit EditorWindow(const char *display = nullptr);
    ~EditorWindow();

    /* True when the display connection is open. */
    bool ok() const;
    /* Why the last call failed, in one line. */
    const std::string &error() const { return lastError; }

    /* Makes the window (named title), hands view this frame and attaches it
     * as "X11EmbedWindowID", then shows the window at the view's size. False
     * (nothing left open) when the view does not support X11 or refuses to
     * attach. The view stays the caller's; the window keeps a reference. */
    bool open(Steinberg::IPlugView *view, const char *title);
    /* Removes the view (removed, then setFrame(null)) and destroys the
     * window. Nothing when no view is open. */
    void close();
    bool isOpen() const { return view != nullptr; }

    /* Hides the window and shows the same window again, the view staying
     * attached, as hosts close and reopen a plug-in's window. */
    void hide();
    void show();

    /* Dispatches X events, file-descriptor handlers and timers until seconds
     * have passed, keepGoing (called after each round, may be null) says
     * false, or the window is closed from the desktop. False when the
     * window was closed. */
    bool run(double seconds, const std::function<bool()> &keepGoing = nullptr);

    /* What the window shows (the view included): width x height pixels,
     * RGBA bytes, rows from the top. False when the window is not shown. */
    bool capture(std::vector<uint8_t> &rgba, int32_t &width, int32_t &height);
    /* The same picture written as an RGBA PNG. */
    bool screenshot(const char *path);

    /* Asks the window to be resized as a user would by dragging its edge. */
    void requestSize(int32_t width, int32_t height);

    unsigned long windowId() const { return window; }
    int32_t width() const { return size.getWidth(); }
    int32_t height() const { return size.getHeight(); }
    /* How many times the view asked to be resized. */
    int resizeRequests() const { return resizeCount; }
    /* The most times one registered timer has fired: for a view that draws
     * on a timer, the frames it was asked for. */
    uint64_t mostTimerFires() const;
    /* Handlers and timers currently registered by the view. */
    size_t registeredHandlers() const { return handlers.size(); }
    size_t registeredTimers() const { return timers.size(); }

    // ---- IPlugFrame ---------------------------------------------------------
    Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView *view,
                                             Steinberg::ViewRect *newSize) override;

    // ---- Linux::IRunLoop ----------------------------------------------------
    Steinberg::tresult PLUGIN_API registerEventHandler(
        Steinberg::Linux::IEventHandler *handler, Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API
    unregisterEventHandler(Steinberg::Linux::IEventHandler *handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler *handler,
                                                Steinberg::Linux::TimerInterval ms) override;
    Steinberg::tresult PLUGIN_API
    unregisterTimer(Steinberg::Linux::ITimerHandler *handler) override;

    // ---- FUnknown -------------------------------------------------------------
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void **obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --refs; }

private:
    struct Handler {
        Steinberg::IPtr<Steinberg::Linux::IEventHandler> handler;
        int fd;
    };
    struct Timer {
        Steinberg::IPtr<Steinberg::Linux::ITimerHandler> handler;
        uint64_t interval; // ms
        double due;        // seconds, monotonic
        uint64_t fired;    // times called
    };

    void handleXEvents();
    void applySize(int32_t w, int32_t h);
    bool dispatchOnce(double until);

    ::_XDisplay *display = nullptr;
    unsigned long window = 0;
    unsigned long deleteAtom = 0;
    Steinberg::IPtr<Steinberg::IPlugView> view;
    Steinberg::ViewRect size;
    std::vector<Handler> handlers;
    std::vector<Timer> timers;
    bool closedByUser = false;
    int resizeCount = 0;
    Steinberg::uint32 refs = 1;
    std::string lastError;
};

} // namespace QvHost

#endif
