/* panel.h: the plug-in's editor, the view a host shows for "editor".
 *
 * createPanel (declared in plugin/bridge.h, which the component includes)
 * makes the VST 3 view (IPlugView) of one effect component, reached only
 * through its IPanelComponent interface. A
 * Linux host embeds it into a window of its own through the platform type
 * "X11EmbedWindowID" (the only one supported) and must offer the Linux run
 * loop (Steinberg::Linux::IRunLoop) on the IPlugFrame it hands the view: the
 * panel's X11 connections, its redraws and its ~60 Hz canvas timer all run on
 * the loop of an open editor, on the host's main thread; when that editor is
 * removed they move to another open editor's loop, so no loop is used after
 * its own editor was removed. A host that offers no run loop gets no editor
 * (attached() refuses) rather than an editor that never draws.
 *
 * The view is 364 points wide and as high as the class's record says
 * (plugin/classes.h: 288 for BX, 236 for RX), resizable up to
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

#include "plugin/bridge.h"

#endif
