/* host_link.cpp: the run-loop forwarder, the window watch and the keyboard
 * layout of the editor panel (host_link.h says what each is for). */
#include "panel/host_link.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/source/fobject.h"
#include "pluginterfaces/base/smartpointer.h"
#include "vstgui/lib/cframe.h"
#include "vstgui/lib/cstring.h"
#include "vstgui/lib/events.h"
#include "vstgui/lib/platform/iplatformfont.h"
#include "vstgui/lib/platform/iplatformgradient.h"
#include "vstgui/lib/platform/iplatformtimer.h"
#include "vstgui/lib/platform/linux/linuxfactory.h"
#include "vstgui/lib/platform/linux/x11frame.h"
#include "vstgui/lib/platform/linux/x11platform.h"
#include "vstgui/lib/platform/platformfactory.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>
// xcb's XKB header uses a C++ keyword as a field name.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace VSTGUI {
// VSTGUI's own setter for its platform layer (defined in platformfactory.cpp).
void setPlatformFactory(PlatformFactoryPtr &&factory);
} // namespace VSTGUI

using namespace Steinberg;

namespace Quaverly {

namespace {

// Monotonic seconds, so the drain throttle is unaffected by wall-clock changes; for example,
// tv_sec 5 and tv_nsec 250000000 give 5.25.
double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

/* ---- the run-loop forwarder --------------------------------------------- */

/* A VSTGUI descriptor handler as the host sees it; handler is cleared when
 * VSTGUI unregisters it, so a late call from a host does nothing. */
struct HostEvent : Linux::IEventHandler, FObject {
    // Keeps the descriptor so that serveOn can register the same wrapper on whichever host loop
    // serves next.
    HostEvent(VSTGUI::X11::IEventHandler *handler, int fd) : handler(handler), fd(fd) {}
    // The descriptor argument is ignored. The wrapper calls only the handler it was made for, and
    // does nothing once unregistration has nulled it.
    void PLUGIN_API onFDIsSet(Linux::FileDescriptor) override {
        if (handler) handler->onEvent();
    }
    VSTGUI::X11::IEventHandler *handler;
    const int fd;
    DELEGATE_REFCOUNT(FObject)
    DEFINE_INTERFACES
    DEF_INTERFACE(Linux::IEventHandler)
    END_DEFINE_INTERFACES(FObject)
};

// The timer counterpart of HostEvent. Its interval is kept so the timer can be registered again,
// unchanged, on another loop.
struct HostTimer : Linux::ITimerHandler, FObject {
    HostTimer(VSTGUI::X11::ITimerHandler *handler, uint64_t interval)
        : handler(handler), interval(interval) {}
    // Defined after forwarder() because the callback ends by draining through it.
    void PLUGIN_API onTimer() override;
    VSTGUI::X11::ITimerHandler *handler;
    const uint64_t interval;
    DELEGATE_REFCOUNT(FObject)
    DEFINE_INTERFACES
    DEF_INTERFACE(Linux::ITimerHandler)
    END_DEFINE_INTERFACES(FObject)
};

// This is the X11 run loop VSTGUI is given. Every registration lives in its own lists and is
// mirrored on at most one host loop, `serving`. Registrations made while nothing serves are only
// stored, and serveOn places them on the next loop.
class Forwarder : public VSTGUI::X11::IRunLoop, public VSTGUI::AtomicReferenceCounted {
public:
    // A null handler or a negative descriptor is refused with false. Each call makes its own
    // wrapper, so a handler registered twice gets two entries, and each unregister removes one.
    bool registerEventHandler(int fd, VSTGUI::X11::IEventHandler *handler) override {
        if (!handler || fd < 0) return false;
        IPtr<HostEvent> event = owned(new HostEvent(handler, fd));
        events.push_back(event);
        if (serving) serving->registerEventHandler(event, fd);
        return true;
    }

    // Matches by handler pointer and removes the first match only. The handler is nulled before
    // the erase so any host call still pending on the wrapper does nothing. The local IPtr keeps
    // the wrapper alive through the erase and the host's unregister. An unknown handler returns
    // false.
    bool unregisterEventHandler(VSTGUI::X11::IEventHandler *handler) override {
        for (auto it = events.begin(); it != events.end(); ++it) {
            if ((*it)->handler != handler) continue;
            IPtr<HostEvent> event = *it;
            event->handler = nullptr;
            events.erase(it);
            if (serving) serving->unregisterEventHandler(event);
            return true;
        }
        return false;
    }

    // Same rules as descriptors: null is refused, and each call adds a separate wrapper.
    bool registerTimer(uint64_t interval, VSTGUI::X11::ITimerHandler *handler) override {
        if (!handler) return false;
        IPtr<HostTimer> timer = owned(new HostTimer(handler, interval));
        timers.push_back(timer);
        if (serving) serving->registerTimer(timer, interval);
        return true;
    }

    // First match only. The local IPtr keeps the wrapper alive until the host loop has dropped it.
    bool unregisterTimer(VSTGUI::X11::ITimerHandler *handler) override {
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if ((*it)->handler != handler) continue;
            IPtr<HostTimer> timer = *it;
            timer->handler = nullptr;
            timers.erase(it);
            if (serving) serving->unregisterTimer(timer);
            return true;
        }
        return false;
    }

    // A null loop is ignored. Each attach appends the loop, so two editors on one host loop put it
    // in the list twice. A loop starts serving only when none serves yet; later loops wait.
    void attach(Linux::IRunLoop *loop) {
        if (!loop) return;
        loops.push_back(loop);
        if (!serving) serveOn(loop);
    }

    // Removes one occurrence. Nothing moves unless the loop was serving and no other occurrence
    // remains. For example, with loops [A, B, A] and A serving, detach(A) leaves [B, A] and A
    // keeps serving; a second detach(A) leaves [B], and everything moves to B.
    void detach(Linux::IRunLoop *loop) {
        auto it = std::find(loops.begin(), loops.end(), loop);
        if (it == loops.end()) return;
        loops.erase(it);
        const bool stillOpen = std::find(loops.begin(), loops.end(), loop) != loops.end();
        if (serving != loop || stillOpen) return;
        // Everything leaves the closing editor's loop before its host may
        // stop serving or free it, and goes to another open editor's loop.
        for (auto &event : events) serving->unregisterEventHandler(event);
        // Unregistering happens before serving is cleared, and that reference may be the last one
        // this object holds on the loop.
        for (auto &timer : timers) serving->unregisterTimer(timer);
        serving = nullptr;
        // The most recently attached remaining loop takes over. With no loops left, the
        // registrations wait in the lists until the next attach.
        if (!loops.empty()) serveOn(loops.back());
    }

    /* Lets every descriptor handler read what its connection already holds,
     * at most every few milliseconds. */
    void drain() {
        // This keeps at most one drain per 8 ms, however many timers fire; for example, two timers
        // firing 3 ms apart drain only once.
        const double now = nowSeconds();
        if (now - lastDrain < 0.008) return;
        lastDrain = now;
        // The vector is iterated through a copy because onEvent may unregister handlers and erase
        // from events mid-loop. The copy's IPtrs keep those wrappers alive, and their nulled
        // handlers are skipped.
        std::vector<IPtr<HostEvent>> now_registered = events; // a handler may unregister any
        for (auto &event : now_registered)
            if (event->handler) event->handler->onEvent();
    }

    // The sum of descriptor and timer registrations, whether or not a loop serves them.
    size_t registrations() const { return events.size() + timers.size(); }
    size_t attachedLoops() const { return loops.size(); }

private:
    // The caller must already have taken everything off the previous serving loop, as detach does,
    // or it would stay registered there too.
    void serveOn(Linux::IRunLoop *loop) {
        serving = loop;
        for (auto &event : events) loop->registerEventHandler(event, event->fd);
        for (auto &timer : timers) loop->registerTimer(timer, timer->interval);
    }

    // Null while no loop is attached.
    IPtr<Linux::IRunLoop> serving;            // the loop the registrations are on
    // May hold the same loop more than once, one entry per attach. The IPtrs keep each loop alive
    // until its last detach.
    std::vector<IPtr<Linux::IRunLoop>> loops; // the open editors' loops, oldest first
    std::vector<IPtr<HostEvent>> events;
    std::vector<IPtr<HostTimer>> timers;
    // Zero, so the first drain is never held back by an earlier one.
    double lastDrain = 0;
};

/* Made once and never freed: VSTGUI and open editors may hold it until the
 * process ends. */
Forwarder &forwarder() {
    // That first reference is never released, so the counts VSTGUI's SharedPointers add and drop
    // never reach zero.
    static Forwarder *instance = new Forwarder; // made holding the process's own reference
    return *instance;
}

// A null handler means the timer was unregistered while the host still held the wrapper.
void PLUGIN_API HostTimer::onTimer() {
    if (!handler) return;
    // Without this reference, unregistering inside the callback could erase the last IPtr and
    // delete this object while it is still running.
    IPtr<HostTimer> self(this); // the callback may unregister this timer
    handler->onTimer();
    // Drains after the timer's own work, so events the connection read during that work are
    // handled now rather than on the next descriptor activity.
    forwarder().drain();
}

/* ---- the window watch and the keyboard ---------------------------------- */

/* One key the watched window received, as the layout in force read it. */
struct Key {
    // True for a key press, false for a release; translate matches it against VSTGUI's KeyDown.
    bool press;
    // XKB_KEY_NoSymbol when no XKB state was available as the key arrived.
    xkb_keysym_t keysym;
    // Zero when the key produces no character or no state existed.
    uint32_t utf32;
};

/* Puts the keyboard layout's reading of keys into VSTGUI's key events. */
class KeyHook : public VSTGUI::IKeyboardHook {
public:
    // Defined after watcher(), which it calls.
    void onKeyboardEvent(VSTGUI::KeyboardEvent &event, VSTGUI::CFrame *frame) override;
};

// Held by unique_ptr so that the hook's address, given to the frame, stays fixed as the vector
// grows.
struct Watched {
    VSTGUI::CFrame *frame;
    xcb_window_t window;
    // Rebuilt by watchAbove on every reparenting that involves this frame.
    std::vector<xcb_window_t> above; // the host's windows up to the root
    std::function<void()> repaint;
    // Oldest first, and never longer than kMaxPendingKeys.
    std::deque<Key> keys; // received, not yet matched with VSTGUI's events
    KeyHook hook;
};

// When the queue is full, each new key pushes out the oldest; the 65th key drops the first.
const size_t kMaxPendingKeys = 64;

// Owns a second X connection, separate from VSTGUI's. It is opened by the first watch and closed
// when the last frame is unwatched. Its descriptor is registered with the forwarder, so the
// serving host loop calls onEvent.
class Watcher : public VSTGUI::X11::IEventHandler {
public:
    // Fails on a null frame, a zero window, or a connection that cannot be made. The checks
    // short-circuit, so no connection is tried for bad arguments.
    bool watch(VSTGUI::CFrame *frame, xcb_window_t window, std::function<void()> repaint) {
        if (!frame || !window || !connect()) return false;
        // The window is VSTGUI's: a round trip on its connection makes sure
        // the server has it before this connection asks for its events.
        if (xcb_connection_t *toolkit = VSTGUI::X11::RunLoop::instance().getXcbConnection())
            free(xcb_get_input_focus_reply(toolkit, xcb_get_input_focus(toolkit), nullptr));
        auto w = std::make_unique<Watched>();
        w->frame = frame;
        w->window = window;
        w->repaint = std::move(repaint);
        // X event masks are kept per client, so this selection does not replace the one VSTGUI's
        // connection made on the same window.
        const uint32_t mask = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                              XCB_EVENT_MASK_VISIBILITY_CHANGE | XCB_EVENT_MASK_KEY_PRESS |
                              XCB_EVENT_MASK_KEY_RELEASE;
        xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
        watchAbove(*w);
        // The hook points into the record, which is why unwatch must unregister it before erasing
        // the record.
        frame->registerKeyboardHook(&w->hook);
        watched.push_back(std::move(w));
        // Sends the selections now, rather than waiting for the next flush.
        xcb_flush(connection);
        return true;
    }

    // Unregisters the hook before the erase, because the erase destroys it.
    void unwatch(VSTGUI::CFrame *frame) {
        for (auto it = watched.begin(); it != watched.end(); ++it) {
            if ((*it)->frame != frame) continue;
            frame->unregisterKeyboardHook(&(*it)->hook);
            watched.erase(it);
            break;
        }
        // Runs even when the frame was not found, closing a connection left open by a watch that
        // found no other frames.
        if (watched.empty()) disconnect();
    }

    // Handles every event xcb has queued, including those it read while waiting for replies. The
    // flush sends the requests the handlers made, such as watchAbove's selections.
    void onEvent() override {
        if (!connection) return;
        while (xcb_generic_event_t *event = xcb_poll_for_event(connection)) {
            handle(event);
            free(event);
        }
        xcb_flush(connection);
    }

    /* The key VSTGUI is about to dispatch, read with the current layout. */
    void translate(VSTGUI::CFrame *frame, VSTGUI::KeyboardEvent &event) {
        // Cleared first, so a key with no match leaves VSTGUI's own text in force.
        keyText.clear();
        Watched *w = find(frame);
        if (!w || !connection) return;
        // Every key the server sent before this one is on this connection
        // once a round trip has come back.
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        // Moves the keys the round trip brought in onto the frame's queue.
        onEvent();
        const bool press = event.type == VSTGUI::EventType::KeyDown;
        // Skips keys of the other direction until the first match. For example, with a queue of
        // [press a, release a, press b], a KeyDown takes press a and leaves [release a, press b].
        // If nothing matches, the queue empties and the event is unchanged.
        while (!w->keys.empty()) {
            const Key key = w->keys.front();
            w->keys.pop_front();
            if (key.press != press) continue;
            apply(key, event);
            return;
        }
    }

    // An empty Optional lets PanelFrame fall back to VSTGUI's own conversion.
    VSTGUI::Optional<VSTGUI::UTF8String> currentKeyText() const {
        if (keyText.empty()) return {};
        return VSTGUI::Optional<VSTGUI::UTF8String>(VSTGUI::UTF8String(keyText));
    }

private:
    // A second watch reuses the open connection. A failed connect leaves connection null, so the
    // next watch tries again.
    bool connect() {
        if (connection) return true;
        int screen = 0;
        connection = xcb_connect(nullptr, &screen);
        if (!connection || xcb_connection_has_error(connection)) {
            if (connection) xcb_disconnect(connection);
            connection = nullptr;
            return false;
        }
        // The root of the first screen the server lists; watchAbove stops there.
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        setUpKeyboard();
        // Registered last, after the keyboard is set up, so the host never calls onEvent before
        // the XKB setup is done.
        forwarder().registerEventHandler(xcb_get_file_descriptor(connection), this);
        return true;
    }

    // Unregisters from the forwarder first, so no call reaches onEvent after the connection is
    // closed.
    void disconnect() {
        if (!connection) return;
        forwarder().unregisterEventHandler(this);
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (context) xkb_context_unref(context);
        state = nullptr;
        keymap = nullptr;
        context = nullptr;
        xcb_disconnect(connection);
        connection = nullptr;
    }

    /* The keymap and state of the core keyboard, and notifications of
     * their changes: a new keyboard, a new map, a new modifier or group. */
    void setUpKeyboard() {
        // If XKB cannot be set up, the function returns with no state. Keys are then kept as
        // NoSymbol with character 0, and apply leaves them to VSTGUI, since 0 < 0x20.
        uint8_t firstEvent = 0;
        if (!xkb_x11_setup_xkb_extension(
                connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &firstEvent, nullptr))
            return;
        // The extension's base event code. Every XKB event arrives with this response type, and
        // its subtype sits in xkbType.
        xkbEvent = firstEvent;
        device = xkb_x11_get_core_keyboard_device_id(connection);
        context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (device < 0 || !context) return;
        const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY |
                                XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
        const uint16_t mapParts =
            XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
            XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
            XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
        // Asks for new-keyboard notices on keycode changes, map notices for the listed map parts,
        // and state notices for base, latched and locked modifiers and groups.
        xcb_xkb_select_events_details_t details = {};
        details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.affectState = XCB_XKB_STATE_PART_MODIFIER_BASE | XCB_XKB_STATE_PART_MODIFIER_LATCH |
                              XCB_XKB_STATE_PART_MODIFIER_LOCK | XCB_XKB_STATE_PART_GROUP_BASE |
                              XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
        details.stateDetails = details.affectState;
        xcb_xkb_select_events_aux(connection, static_cast<xcb_xkb_device_spec_t>(device), events, 0,
                                  0, mapParts, mapParts, &details);
        // The first keymap; later ones arrive through handleXkb.
        loadKeymap();
    }

    // Builds a new keymap and a new state from the server. The current pair is replaced only if
    // both succeed, so keymap and state always belong together.
    void loadKeymap() {
        if (!context || device < 0) return;
        xkb_keymap *next = xkb_x11_keymap_new_from_device(context, connection, device,
                                                          XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!next) return; // keep reading with the one we have
        xkb_state *nextState = xkb_x11_state_new_from_device(next, connection, device);
        if (!nextState) {
            xkb_keymap_unref(next);
            return;
        }
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        keymap = next;
        state = nextState;
    }

    void handleXkb(const xcb_generic_event_t *event) {
        // Every XKB event starts like this one: its kind, then its device.
        const auto *any = reinterpret_cast<const xcb_xkb_new_keyboard_notify_event_t *>(event);
        // Notices for other keyboard devices are ignored.
        if (any->deviceID != device) return;
        switch (any->xkbType) {
            case XCB_XKB_NEW_KEYBOARD_NOTIFY:
                if (any->changed & XCB_XKB_NKN_DETAIL_KEYCODES) loadKeymap();
                break;
            case XCB_XKB_MAP_NOTIFY:
                loadKeymap();
                break;
            // A modifier or group change only updates the existing state's masks; the keymap is
            // not rebuilt.
            case XCB_XKB_STATE_NOTIFY: {
                const auto *s = reinterpret_cast<const xcb_xkb_state_notify_event_t *>(event);
                if (state)
                    xkb_state_update_mask(state, s->baseMods, s->latchedMods, s->lockedMods,
                                          s->baseGroup, s->latchedGroup, s->lockedGroup);
                break;
            }
        }
    }

    void handle(const xcb_generic_event_t *event) {
        // The high bit marks events sent by another client, so it is masked off; for example, 0x82
        // and 0x02 both read as KeyPress.
        const uint8_t type = event->response_type & 0x7f;
        // Checked before the switch because the XKB code is assigned by the server and cannot be a
        // case label.
        if (xkbEvent && type == xkbEvent) return handleXkb(event);
        switch (type) {
            case XCB_EXPOSE:
                repaint(reinterpret_cast<const xcb_expose_event_t *>(event)->window);
                break;
            case XCB_MAP_NOTIFY:
                repaint(reinterpret_cast<const xcb_map_notify_event_t *>(event)->window);
                break;
            case XCB_VISIBILITY_NOTIFY: {
                const auto *v = reinterpret_cast<const xcb_visibility_notify_event_t *>(event);
                if (v->state != XCB_VISIBILITY_FULLY_OBSCURED) repaint(v->window);
                break;
            }
            // The chain is rebuilt for each frame whose window or ancestors moved, so new parents
            // get structure notices and old ones leave `above`.
            case XCB_REPARENT_NOTIFY: {
                const xcb_window_t moved =
                    reinterpret_cast<const xcb_reparent_notify_event_t *>(event)->window;
                for (auto &w : watched)
                    if (involves(*w, moved)) watchAbove(*w);
                repaint(moved);
                break;
            }
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE: {
                // Only keys reported for a watched frame's own window are kept; detail is the
                // keycode.
                const auto *k = reinterpret_cast<const xcb_key_press_event_t *>(event);
                for (auto &w : watched)
                    if (w->window == k->event) keep(*w, type == XCB_KEY_PRESS, k->detail);
                break;
            }
        }
    }

    // Each key is read with the state at arrival, so a later layout or modifier change does not
    // alter keys already waiting.
    void keep(Watched &w, bool press, xcb_keycode_t code) {
        Key key{press, XKB_KEY_NoSymbol, 0};
        if (state) {
            key.keysym = xkb_state_key_get_one_sym(state, code);
            key.utf32 = xkb_state_key_get_utf32(state, code);
        }
        if (w.keys.size() == kMaxPendingKeys) w.keys.pop_front();
        w.keys.push_back(key);
    }

    /* Printable keys carry the layout's character; the others (and space,
     * which VSTGUI treats as a named key) keep what VSTGUI made of them. */
    void apply(const Key &key, VSTGUI::KeyboardEvent &event) {
        // Keypad keysyms form one contiguous range from KP_Space to KP_Equal; these stay VSTGUI's
        // named keys.
        const bool keypad = key.keysym >= XKB_KEY_KP_Space && key.keysym <= XKB_KEY_KP_Equal;
        // Excludes control characters, which include 0 for no character and Return at 0x0D, as
        // well as Delete at 0x7f. For example, é reads as 0xE9 and passes, becoming character 0xE9
        // with no virtual key.
        if (key.utf32 < 0x20 || key.utf32 == 0x7f || key.keysym == XKB_KEY_space || keypad) return;
        event.character = key.utf32;
        event.virt = VSTGUI::VirtualKey::None;
        keyText = utf8(key.utf32);
    }

    // Standard UTF-8 encoding. For example, 0xE9 gives C3 A9, and 0x20AC gives E2 82 AC.
    static std::string utf8(uint32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        return out;
    }

    static bool involves(const Watched &w, xcb_window_t window) {
        return w.window == window ||
               std::find(w.above.begin(), w.above.end(), window) != w.above.end();
    }

    // A window above several watched frames repaints each of them.
    void repaint(xcb_window_t window) {
        for (auto &w : watched)
            if (involves(*w, window) && w->repaint) w->repaint();
    }

    /* Structure notifications from every window between the frame and the
     * root: the host hiding or showing its window, a window manager
     * reparenting it. */
    void watchAbove(Watched &w) {
        // Each level costs a round trip. The walk stops at a failed reply, a missing parent, the
        // root, or 32 levels. For example, a frame inside a host window inside a window manager's
        // frame gives above = [host, manager frame].
        w.above.clear();
        xcb_window_t at = w.window;
        for (int depth = 0; depth < 32; depth++) {
            xcb_query_tree_reply_t *tree =
                xcb_query_tree_reply(connection, xcb_query_tree(connection, at), nullptr);
            if (!tree) break;
            const xcb_window_t parent = tree->parent;
            free(tree);
            if (!parent || parent == root) break;
            const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            // This replaces any mask this connection had set on that window.
            xcb_change_window_attributes(connection, parent, XCB_CW_EVENT_MASK, &mask);
            w.above.push_back(parent);
            at = parent;
        }
    }

    Watched *find(VSTGUI::CFrame *frame) {
        for (auto &w : watched)
            if (w->frame == frame) return w.get();
        return nullptr;
    }

    xcb_connection_t *connection = nullptr;
    xcb_window_t root = 0;
    // Zero means XKB is unavailable, so handle never compares event types against it.
    uint8_t xkbEvent = 0;
    // -1 until the core keyboard is known; loadKeymap does nothing while it is negative.
    int32_t device = -1;
    xkb_context *context = nullptr;
    xkb_keymap *keymap = nullptr;
    xkb_state *state = nullptr;
    std::vector<std::unique_ptr<Watched>> watched;
    std::string keyText; // the layout's text of the key being dispatched, if printable
};

Watcher &watcher() {
    // Never being freed keeps its address valid in the forwarder's registration for as long as the
    // process runs.
    static Watcher *instance = new Watcher; // never freed: registered with the forwarder
    return *instance;
}

// Runs before VSTGUI dispatches the key and rewrites the event in place.
void KeyHook::onKeyboardEvent(VSTGUI::KeyboardEvent &event, VSTGUI::CFrame *frame) {
    watcher().translate(frame, event);
}

/* ---- the platform layer ------------------------------------------------- */

/* VSTGUI's X11 frame, whose typed text is the keyboard layout's reading. */
class PanelFrame : public VSTGUI::X11::Frame {
public:
    using VSTGUI::X11::Frame::Frame;

    // translate has just set keyText for this same key, during the keyboard hook.
    VSTGUI::Optional<VSTGUI::UTF8String> convertCurrentKeyEventToText() override {
        if (auto text = watcher().currentKeyText()) return text;
        return VSTGUI::X11::RunLoop::instance().convertCurrentKeyEventToText();
    }
};

/* VSTGUI's Linux platform, but for the frames. */
class PanelPlatform : public VSTGUI::IPlatformFactory {
public:
    // Every request except frame creation is passed on to this factory.
    PanelPlatform() : base(new VSTGUI::LinuxFactory(nullptr)) {}

    VSTGUI::PlatformFramePtr
    createFrame(VSTGUI::IPlatformFrameCallback *frame, const VSTGUI::CRect &size, void *parent,
                VSTGUI::PlatformType type,
                VSTGUI::IPlatformFrameConfig *config) const noexcept override {
        // Any other platform type gets no frame.
        if (type != VSTGUI::PlatformType::kX11EmbedWindowID &&
            type != VSTGUI::PlatformType::kDefaultNative)
            return nullptr;
        // The host passes the X window id as the pointer's value; X ids fit in 32 bits.
        const auto window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parent));
        return VSTGUI::makeOwned<PanelFrame>(frame, size, window, config);
    }

    // From here on, each method forwards unchanged to base.
    uint64_t getTicks() const noexcept override { return base->getTicks(); }
    VSTGUI::PlatformFontPtr createFont(const VSTGUI::UTF8String &name, const VSTGUI::CCoord &size,
                                       const int32_t &style) const noexcept override {
        return base->createFont(name, size, style);
    }
    bool getAllFontFamilies(const VSTGUI::FontFamilyCallback &callback) const noexcept override {
        return base->getAllFontFamilies(callback);
    }
    VSTGUI::PlatformBitmapPtr createBitmap(const VSTGUI::CPoint &size) const noexcept override {
        return base->createBitmap(size);
    }
    VSTGUI::PlatformBitmapPtr
    createBitmap(const VSTGUI::CResourceDescription &desc) const noexcept override {
        return base->createBitmap(desc);
    }
    VSTGUI::PlatformBitmapPtr
    createBitmapFromPath(VSTGUI::UTF8StringPtr path) const noexcept override {
        return base->createBitmapFromPath(path);
    }
    VSTGUI::PlatformBitmapPtr createBitmapFromMemory(const void *ptr,
                                                     uint32_t size) const noexcept override {
        return base->createBitmapFromMemory(ptr, size);
    }
    VSTGUI::PNGBitmapBuffer createBitmapMemoryPNGRepresentation(
        const VSTGUI::PlatformBitmapPtr &bitmap) const noexcept override {
        return base->createBitmapMemoryPNGRepresentation(bitmap);
    }
    VSTGUI::PlatformResourceInputStreamPtr
    createResourceInputStream(const VSTGUI::CResourceDescription &desc) const noexcept override {
        return base->createResourceInputStream(desc);
    }
    VSTGUI::PlatformStringPtr createString(VSTGUI::UTF8StringPtr text) const noexcept override {
        return base->createString(text);
    }
    VSTGUI::PlatformTimerPtr
    createTimer(VSTGUI::IPlatformTimerCallback *callback) const noexcept override {
        return base->createTimer(callback);
    }
    bool setClipboard(const DataPackagePtr &data) const noexcept override {
        return base->setClipboard(data);
    }
    DataPackagePtr getClipboard() const noexcept override { return base->getClipboard(); }
    VSTGUI::PlatformGradientPtr createGradient() const noexcept override {
        return base->createGradient();
    }
    VSTGUI::PlatformFileSelectorPtr
    createFileSelector(VSTGUI::PlatformFileSelectorStyle style,
                       VSTGUI::IPlatformFrame *frame) const noexcept override {
        return base->createFileSelector(style, frame);
    }
    const VSTGUI::IPlatformGraphicsDeviceFactory &
    getGraphicsDeviceFactory() const noexcept override {
        return base->getGraphicsDeviceFactory();
    }
    const VSTGUI::LinuxFactory *asLinuxFactory() const noexcept override {
        return base->asLinuxFactory();
    }
    // Only the Linux factory is exposed; the other platforms report none.
    const VSTGUI::MacFactory *asMacFactory() const noexcept override { return nullptr; }
    const VSTGUI::Win32Factory *asWin32Factory() const noexcept override { return nullptr; }

private:
    std::unique_ptr<VSTGUI::IPlatformFactory> base; // VSTGUI's own, which does the rest
};

} // namespace

/* ---- public ------------------------------------------------------------- */

namespace HostLoops {

// The SharedPointer adds its own reference; the process's first reference keeps the forwarder
// alive after VSTGUI drops it.
VSTGUI::SharedPointer<VSTGUI::X11::IRunLoop> runLoop() {
    return VSTGUI::SharedPointer<VSTGUI::X11::IRunLoop>(&forwarder());
}

// Each editor attaches before opening its frame and detaches after closing it, as Panel::attached
// and close do.
void attach(Linux::IRunLoop *loop) { forwarder().attach(loop); }
void detach(Linux::IRunLoop *loop) { forwarder().detach(loop); }
size_t registrations() { return forwarder().registrations(); }
size_t attachedLoops() { return forwarder().attachedLoops(); }

} // namespace HostLoops

namespace WindowWatch {

// The X window id is passed on as xcb_window_t.
bool watch(VSTGUI::CFrame *frame, uint32_t window, std::function<void()> repaint) {
    return watcher().watch(frame, window, std::move(repaint));
}

void unwatch(VSTGUI::CFrame *frame) { watcher().unwatch(frame); }

} // namespace WindowWatch

// Replaces VSTGUI's platform factory, so it must run after VSTGUI::init and before any frame
// opens.
void installPanelPlatform() { VSTGUI::setPlatformFactory(std::make_unique<PanelPlatform>()); }

} // namespace Quaverly
