/* x11host.cpp: the editor window, its run loop and its screenshots. */
#include "toolkit/x11host.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "toolkit/png.h"
#include "vivid/draw/gpu.h"

using namespace Steinberg;

namespace QvHost {

// Monotonic time, so timer due times and run() deadlines do not jump when the wall clock is set.
static double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

/* Xlib's default answer to a protocol error ends the process. A host must
 * outlive a window that a plug-in destroyed under it: errors are noted on
 * standard error and otherwise ignored. */
static int noteXError(Display *display, XErrorEvent *error) {
    char text[128];
    XGetErrorText(display, error->error_code, text, sizeof text);
    fprintf(stderr, "x11host: X error ignored: %s (request %d)\n", text, error->request_code);
    // Xlib ignores the handler's return value; returning at all, instead of the default handler's
    // exit, is what keeps the host running.
    return 0;
}

EditorWindow::EditorWindow(const char *name) {
    // A null name makes XOpenDisplay use $DISPLAY; on failure display stays null and every other
    // method returns early.
    display = XOpenDisplay(name);
    if (!display) lastError = "cannot open the X display (is DISPLAY set?)";
    // The handler is process-wide, covering the plug-in's own connections too, and is installed
    // even when the open failed.
    XSetErrorHandler(noteXError);
}

EditorWindow::~EditorWindow() {
    // close() runs first because it needs the display to destroy the window; with no view open it
    // does nothing.
    close();
    if (display) XCloseDisplay(display);
}

bool EditorWindow::ok() const { return display != nullptr; }

bool EditorWindow::open(IPlugView *plugView, const char *title) {
    // One view per window: a second open() while a view is attached is refused.
    if (!display || view || !plugView) return false;
    if (plugView->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue) {
        lastError = "the view does not support X11EmbedWindowID";
        return false;
    }
    // 400x300 stays the size when getSize leaves the rectangle untouched; its result is not
    // checked.
    ViewRect wanted(0, 0, 400, 300);
    plugView->getSize(&wanted);
    // X refuses zero-sized windows, so a view reporting 0x0 gets a 1x1 window.
    const int w = std::max(1, wanted.getWidth()), h = std::max(1, wanted.getHeight());

    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = BlackPixel(display, screen);
    // StructureNotifyMask brings the ConfigureNotify events that handleXEvents turns into onSize
    // calls.
    attributes.event_mask = StructureNotifyMask | ExposureMask;
    window = XCreateWindow(display, RootWindow(display, screen), 0, 0, w, h, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, title);
    XClassHint hint{const_cast<char *>("quaverly-host"), const_cast<char *>("quaverly-host")};
    XSetClassHint(display, window, &hint);
    // With WM_DELETE_WINDOW in the protocols, the window manager sends a ClientMessage instead of
    // killing the connection; handleXEvents turns it into closedByUser.
    deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Atom protocols[1] = {deleteAtom};
    XSetWMProtocols(display, window, protocols, 1);
    // The smallest size the view accepts, for window managers that honour it.
    ViewRect least(0, 0, 1, 1);
    // Starting from 1x1, checkSizeConstraint rewrites the rectangle to the nearest size the view
    // accepts, which becomes the minimum.
    if (plugView->checkSizeConstraint(&least) == kResultTrue) {
        XSizeHints *hints = XAllocSizeHints();
        hints->flags = PMinSize;
        hints->min_width = least.getWidth();
        hints->min_height = least.getHeight();
        XSetWMNormalHints(display, window, hints);
        XFree(hints);
    }
    // Recording the size now lets handleXEvents skip the ConfigureNotify for this same size.
    size = ViewRect(0, 0, w, h);
    // The window must exist on the server before the plug-in, on its own connection, embeds into
    // it.
    XSync(display, False);

    view = plugView;
    // The frame is set before attached() so the view can already call resizeView and reach the run
    // loop while attaching.
    view->setFrame(this);
    if (view->attached(reinterpret_cast<void *>(static_cast<uintptr_t>(window)),
                       kPlatformTypeX11EmbedWindowID) != kResultOk) {
        lastError = "the view refused to attach to the window";
        // Undone in reverse order; window is zeroed so close, hide and show do nothing afterwards.
        view->setFrame(nullptr);
        view = nullptr;
        XDestroyWindow(display, window);
        XSync(display, False);
        window = 0;
        return false;
    }
    // The view may have asked for another size while attaching.
    ViewRect now;
    // Only the window follows the new size here; onSize is not called.
    if (view->getSize(&now) == kResultTrue && (now.getWidth() != w || now.getHeight() != h))
        applySize(now.getWidth(), now.getHeight());

    // Like desktop hosts, the embedder maps the view's windows with its own.
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // The direct children are the windows the view made inside ours; mapping them before the
    // parent makes everything appear at once.
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; i++) XMapWindow(display, children[i]);
        if (children) XFree(children);
    }
    XMapWindow(display, window);
    XSync(display, False);
    // Reset so a window opened again after a desktop close runs normally.
    closedByUser = false;
    return true;
}

void EditorWindow::close() {
    if (!view) return;
    // removed() comes while the frame is still set, so the view can unregister its handlers and
    // timers through it.
    view->removed();
    view->setFrame(nullptr);
    view = nullptr;
    if (display && window) {
        XDestroyWindow(display, window);
        XSync(display, False);
    }
    window = 0;
}

void EditorWindow::hide() {
    if (!display || !window) return;
    XUnmapWindow(display, window);
    XSync(display, False);
}

void EditorWindow::show() {
    if (!display || !window) return;
    XMapWindow(display, window);
    XSync(display, False);
}

/* ---- size --------------------------------------------------------------- */

void EditorWindow::applySize(int32_t w, int32_t h) {
    // The size is kept even with no window, so width() and height() report the last one applied.
    size = ViewRect(0, 0, w, h);
    if (display && window) {
        XResizeWindow(display, window, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(display, False);
    }
}

tresult PLUGIN_API EditorWindow::resizeView(IPlugView *requester, ViewRect *newSize) {
    // Only the attached view may resize the frame.
    if (!requester || !newSize || requester != view) return kInvalidArgument;
    resizeCount++;
    applySize(newSize->getWidth(), newSize->getHeight());
    // onSize takes a writable rectangle; a copy keeps the view from changing the recorded size,
    // and the view's result is returned as the answer.
    ViewRect given = size;
    return view->onSize(&given);
}

// size is left alone: the ConfigureNotify that follows goes through the constraint and onSize path
// in handleXEvents, as a user drag would.
void EditorWindow::requestSize(int32_t w, int32_t h) {
    if (display && window) {
        XResizeWindow(display, window, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFlush(display);
    }
}

void EditorWindow::handleXEvents() {
    // Drains only what is already queued, so it never blocks.
    while (display && XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        // Events for the view's child windows, and any left over after close, are dropped.
        if (event.xany.window != window || !view) continue;
        if (event.type == ClientMessage &&
            static_cast<unsigned long>(event.xclient.data.l[0]) == deleteAtom) {
            closedByUser = true;
        } else if (event.type == ConfigureNotify) {
            const int w = event.xconfigure.width, h = event.xconfigure.height;
            // ConfigureNotify also comes for moves and for this host's own resizes; an unchanged
            // size is ignored so applySize does not feed back into itself.
            if (w == size.getWidth() && h == size.getHeight()) continue;
            // Resized from outside: the view says what it can take.
            ViewRect wanted(0, 0, w, h);
            // A refused size falls back to the last one: a drag to 500x301 that the view
            // constrains to 500x300 resizes the window back to 500x300, and onSize gets 500x300.
            if (view->checkSizeConstraint(&wanted) != kResultTrue) wanted = size;
            if (wanted.getWidth() != w || wanted.getHeight() != h)
                applySize(wanted.getWidth(), wanted.getHeight());
            size = wanted;
            ViewRect given = size;
            view->onSize(&given);
        }
    }
}

/* ---- run loop ----------------------------------------------------------- */

tresult PLUGIN_API EditorWindow::registerEventHandler(Linux::IEventHandler *handler,
                                                      Linux::FileDescriptor fd) {
    if (!handler || fd < 0) return kInvalidArgument;
    // The same handler may be registered several times; each entry is watched separately.
    handlers.push_back(Handler{handler, fd});
    return kResultTrue;
}

tresult PLUGIN_API EditorWindow::unregisterEventHandler(Linux::IEventHandler *handler) {
    const size_t before = handlers.size();
    handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                  [handler](const Handler &h) { return h.handler == handler; }),
                   handlers.end());
    // Every entry of the handler goes; kInvalidArgument when it had none.
    return handlers.size() != before ? kResultTrue : kInvalidArgument;
}

tresult PLUGIN_API EditorWindow::registerTimer(Linux::ITimerHandler *handler,
                                               Linux::TimerInterval ms) {
    if (!handler || ms == 0) return kInvalidArgument;
    // The first call comes one interval after registration; a zero interval would always be due,
    // so it is refused.
    timers.push_back(Timer{handler, ms, nowSeconds() + ms / 1000.0, 0});
    return kResultTrue;
}

tresult PLUGIN_API EditorWindow::unregisterTimer(Linux::ITimerHandler *handler) {
    const size_t before = timers.size();
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [handler](const Timer &t) { return t.handler == handler; }),
                 timers.end());
    return timers.size() != before ? kResultTrue : kInvalidArgument;
}

/* One round: wait for the first of an X event, a watched descriptor and the
 * next timer (or until), then serve what is ready. A callback may register
 * or unregister anything, so each is looked up again before it is called. */
bool EditorWindow::dispatchOnce(double until) {
    double wake = until;
    for (const Timer &t : timers) wake = std::min(wake, t.due);
    std::vector<pollfd> fds;
    // The X connection is entry 0, so fds[i] belongs to handlers[i - 1] in the loop below.
    fds.push_back(pollfd{ConnectionNumber(display), POLLIN, 0});
    for (const Handler &h : handlers) fds.push_back(pollfd{h.fd, POLLIN, 0});
    const double wait = wake - nowSeconds();
    // Rounded up to whole milliseconds so poll does not wake just short of a due time and spin:
    // 12.3 ms left waits 13 ms. The wait is capped at one second.
    const int ms = wait <= 0 ? 0 : static_cast<int>(std::min(wait * 1000.0 + 0.999, 1000.0));
    // Events Xlib has already read from the socket would not make it readable, so poll is skipped
    // while any are queued.
    if (!XPending(display)) poll(fds.data(), fds.size(), ms);
    handleXEvents();

    std::vector<Handler> ready;
    // Entries are copied, each holding its own reference, before any callback can change the
    // handler list.
    for (size_t i = 1; i < fds.size(); i++)
        if (fds[i].revents) ready.push_back(handlers[i - 1]);
    const double now = nowSeconds();
    std::vector<IPtr<Linux::ITimerHandler>> due;
    for (Timer &t : timers) {
        if (t.due > now) continue;
        due.push_back(t.handler);
        t.fired++;
        // Late timers skip the missed ticks rather than firing in a burst.
        t.due = std::max(t.due + t.interval / 1000.0, now + 0.001);
    }
    // Like the GLib loops of desktop hosts, a handler runs only when its
    // descriptor is readable: events its connection already read are the
    // view's to find.
    for (const Handler &h : ready) {
        const bool registered =
            std::any_of(handlers.begin(), handlers.end(),
                        [&](const Handler &r) { return r.handler == h.handler; });
        if (registered) h.handler->onFDIsSet(h.fd);
    }
    for (const auto &handler : due) {
        const bool registered = std::any_of(timers.begin(), timers.end(),
                                            [&](const Timer &t) { return t.handler == handler; });
        if (registered) handler->onTimer();
    }
    return !closedByUser;
}

// Zero when no timer is registered.
uint64_t EditorWindow::mostTimerFires() const {
    uint64_t most = 0;
    for (const Timer &t : timers) most = std::max(most, t.fired);
    return most;
}

bool EditorWindow::run(double seconds, const std::function<bool()> &keepGoing) {
    if (!display) return false;
    const double until = nowSeconds() + seconds;
    // The time is checked before each round, so seconds of zero or less runs no round and returns
    // true.
    while (nowSeconds() < until) {
        if (!dispatchOnce(until)) return false;
        if (keepGoing && !keepGoing()) break;
    }
    return true;
}

/* ---- screenshots -------------------------------------------------------- */

/* One colour channel of a true-colour pixel, as 8 bits. */
static uint8_t channel(unsigned long pixel, unsigned long mask) {
    // A missing channel reads as 0; ctz of zero is undefined.
    if (!mask) return 0;
    const int shift = __builtin_ctzl(mask);
    const unsigned long max = mask >> shift;
    // The field is scaled to 0..255: with mask 0xF800, shift is 11 and max 31, so 31 gives 255 and
    // 16 gives 131.
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

bool EditorWindow::capture(std::vector<uint8_t> &rgba, int32_t &w, int32_t &h) {
    if (!display || !window) {
        lastError = "no window to capture";
        return false;
    }
    // Pending drawing requests reach the server before the pixels are read.
    XSync(display, False);
    XWindowAttributes a;
    // An unmapped window cannot be read with XGetImage, so it is checked first.
    if (!XGetWindowAttributes(display, window, &a) || a.map_state != IsViewable) {
        lastError = "the window is not shown";
        return false;
    }
    XImage *image = XGetImage(display, window, 0, 0, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) {
        lastError = "the window's pixels cannot be read";
        return false;
    }
    w = a.width;
    h = a.height;
    // Widened to size_t before multiplying, so large windows do not overflow int.
    rgba.resize(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const unsigned long p = XGetPixel(image, x, y);
            uint8_t *d = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            d[0] = channel(p, image->red_mask);
            d[1] = channel(p, image->green_mask);
            d[2] = channel(p, image->blue_mask);
            // The window has no alpha channel, so every pixel is opaque.
            d[3] = 255;
        }
    }
    XDestroyImage(image);
    return true;
}

bool EditorWindow::screenshot(const char *path) {
    std::vector<uint8_t> rgba;
    int32_t w = 0, h = 0;
    if (!capture(rgba, w, h)) return false;
    VividGpuDevice *device = vivid_gpu_device_create();
    VividGpuTexture *texture = vivid_gpu_texture_create(device, w, h, VIVID_PIXEL_RGBA8);
    vivid_gpu_texture_write(texture, rgba.data());
    // Saved only when the texture was made and the PNG writer returned 0.
    const bool saved = texture && qvpng_save_texture(texture, path) == 0;
    vivid_gpu_texture_release(texture);
    vivid_gpu_device_release(device);
    if (!saved) lastError = std::string("cannot write ") + path;
    return saved;
}

/* ---- FUnknown ----------------------------------------------------------- */

tresult PLUGIN_API EditorWindow::queryInterface(const TUID iid, void **obj) {
    // The FUnknown and IPlugFrame ids both give the IPlugFrame base; the IRunLoop id gives the
    // other base, which is how a view finds the run loop from its frame.
    QUERY_INTERFACE(iid, obj, FUnknown::iid, IPlugFrame)
    QUERY_INTERFACE(iid, obj, IPlugFrame::iid, IPlugFrame)
    QUERY_INTERFACE(iid, obj, Linux::IRunLoop::iid, Linux::IRunLoop)
    *obj = nullptr;
    // obj is cleared for every unknown id.
    return kNoInterface;
}

} // namespace QvHost
