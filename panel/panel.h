/* panel.h: the plug-in's editor, the view a host shows for "editor".
 *
 * createPanel makes the VST 3 view (IPlugView) of one effect component. A
 * Linux host embeds it into a window of its own through the platform type
 * "X11EmbedWindowID" (the only one supported) and must offer the Linux run
 * loop (Steinberg::Linux::IRunLoop) on the IPlugFrame it hands the view: the
 * panel's X11 connections, its redraws and its ~60 Hz canvas timer all run on
 * the loop of an open editor, on the host's main thread; when that editor is
 * removed they move to another open editor's loop, so no loop is used after
 * its own editor was removed. A host that offers no run loop gets no editor
 * (attached() refuses) rather than an editor that never draws.
 *
 * The view is 364 x 288 points for BX and 364 x 236 for RX, resizable up to
 * 2048 x 2048; it follows the host's content scale
 * (IPlugViewContentScaleSupport), and then its rectangle is in pixels, the
 * points times the scale. While attached it shows a status line and either
 * BX's station-name field and broadcast button or RX's source menu, over a
 * canvas with the title, the button's face and the animated visualizer of the
 * component's visual feed.
 *
 * Threads: everything here runs on the host's main thread (the VST 3 rule for
 * IPlugView), which is also the thread the run loop calls back on.
 */
#ifndef QV_PANEL_PANEL_H
#define QV_PANEL_PANEL_H

#include "pluginterfaces/gui/iplugview.h"

namespace Quaverly {

class Plugin;

/* Main thread, from the component's createView("editor"): a new view of the
 * component, not yet attached, holding one reference to the component until
 * the view is destroyed. The caller owns the returned reference. */
Steinberg::IPlugView *createPanel(Plugin &plugin);

} // namespace Quaverly

#endif
