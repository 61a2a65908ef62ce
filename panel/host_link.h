/* host_link.h: what ties the editor panel to a Linux host: the host's run
 * loops, the X server's notifications about the panel's window, and the
 * keyboard's current layout.
 *
 * Run loops. VSTGUI's X11 support keeps one run loop for the whole process,
 * the one its first frame was opened with, until its last frame closes. The
 * panel therefore hands VSTGUI the process-wide forwarder HostLoops::runLoop()
 * instead of a host's loop. The forwarder keeps every timer and file
 * descriptor VSTGUI registers and places them on one host IRunLoop that is
 * attached and alive: the loop of an open editor. When the editor whose loop
 * serves them is removed, everything moves to the loop of another open editor
 * (or waits for the next editor to open), so the registrations never stay on
 * a loop its host may stop serving or free, and no call reaches such a loop.
 * Each editor calls attach() with its host loop before it opens its frame and
 * detach() after the frame is closed.
 *
 * The forwarder also drains the X connection after timer callbacks: a
 * connection may hold events it read while waiting for a reply, with nothing
 * left on its descriptor, and a host that only watches the descriptor would
 * not call the handler until more input arrives (a moved pointer).
 *
 * Window watch. A second X connection of the panel's own watches each open
 * editor's window and the host windows above it. Whenever the window is
 * mapped, exposed, made visible or reparented (hosts hide a plug-in window on
 * close and show the same window again on reopen), the editor's repaint
 * callback runs, and the editor redraws its whole frame.
 *
 * Keyboard. The same connection follows the keyboard's layout through XKB
 * (the keymap and its changes, and the modifier and group state), and turns
 * the keys pressed in a watched window into text with the layout in force at
 * that moment, including a layout switched while the editor is open.
 *
 * Threads: the host's main thread only (where hosts call IPlugView and run
 * their loops).
 */
#ifndef QV_PANEL_HOST_LINK_H
#define QV_PANEL_HOST_LINK_H

#include <stdint.h>

#include <functional>

#include "pluginterfaces/gui/iplugview.h"

// VSTGUI's types, named only (the tests include this header without VSTGUI's).
namespace VSTGUI {
class CFrame;
template <class I>
class SharedPointer;
namespace X11 {
class IRunLoop;
}
} // namespace VSTGUI

namespace Quaverly {

namespace HostLoops {

/* The process-wide forwarder to give VSTGUI as its run loop. */
VSTGUI::SharedPointer<VSTGUI::X11::IRunLoop> runLoop();

/* An editor with this host loop opened: the loop may serve the
 * registrations from now on. A null loop does nothing. */
void attach(Steinberg::Linux::IRunLoop *loop);

/* That editor closed its frame: nothing is registered on the loop any more
 * once this returns, and the forwarder keeps no reference to it. */
void detach(Steinberg::Linux::IRunLoop *loop);

/* How many registrations the forwarder holds, and how many host loops it
 * knows (for tests). */
size_t registrations();
size_t attachedLoops();

} // namespace HostLoops

namespace WindowWatch {

/* Watches the frame's X window `window` (and the host windows above it)
 * until unwatch(): repaint runs on the main thread when it is mapped,
 * exposed, made visible or reparented. Also translates the frame's keys with
 * the current keyboard layout (see KeyLayout below). False when the
 * panel's own display connection cannot be made (the editor then works as
 * VSTGUI alone would). */
bool watch(VSTGUI::CFrame *frame, uint32_t window, std::function<void()> repaint);
void unwatch(VSTGUI::CFrame *frame);

} // namespace WindowWatch

/* Installs the panel's platform layer once per process, right after VSTGUI
 * is initialised: VSTGUI's own, with X11 frames whose typed text comes from
 * the current keyboard layout. */
void installPanelPlatform();

} // namespace Quaverly

#endif
