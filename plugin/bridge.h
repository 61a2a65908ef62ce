/* bridge.h: what the editor (and a host tool) may ask of a Quaverly component.
 *
 * The effect component answers four operations beside the VST 3 interfaces:
 * cleaning and storing BX's station name, switching broadcasting as a user
 * edit, selecting RX's source, and a plain snapshot of everything the editor
 * shows. The editor inside the bundle calls them on the component directly.
 * Code outside the bundle (a test host) reaches the same four calls through
 * the interface IPanelBridge below: ask the component's IComponent for it with
 * queryInterface (IPanelBridge::iid), then release it like any VST 3 interface.
 *
 * All four run on the host's main thread (the thread that activates the
 * component and saves its state), never on the audio thread. Arguments and
 * results are plain data; texts are zero-terminated UTF-8.
 *
 * The editor (panel/) reaches its component only through IPanelComponent
 * below, which adds what an editor inside the bundle needs beside the four
 * operations; the component makes its editor with createPanel, which the
 * panel defines. So the component and its editor know each other only here.
 */
#ifndef QV_PLUGIN_BRIDGE_H
#define QV_PLUGIN_BRIDGE_H

#include "broadcast/broadcast.h"
#include "plugin/classes.h"
#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/gui/iplugview.h"
#include "receiver/receiver.h"

struct VisualFeed; // visual/feed.h

namespace Quaverly {

/* Parameter tags: "Broadcast" (BX only) and "Bypass" (both). */
enum : Steinberg::uint32 { kBroadcastTag = 0, kBypassTag = 1 };

/* The snapshot the editor polls. Copied by value; nothing in it points
 * anywhere. */
struct PanelState {
    int status;                             /* BX: publisher status code (BX_STATUS_*, broadcast.h);
                                               6 when armed without a publisher; always 0 on RX */
    bool armed;                             /* the "Broadcast" switch */
    int sourceCount;                        /* valid entries in sources (0 to 12) */
    QvRecvInfo sources[QVRECV_MAX_SOURCES]; /* the receiver's sources; the rest all zero */
    char selected[9];                       /* RX's selected source identifier, or empty */
    char selectedName[32];                  /* that source's display name */
    char broadcastName[32];                 /* BX's cleaned station name */
};

/* The editor's four operations on the component. */
class IPanelBridge : public Steinberg::FUnknown {
public:
    /* Cleans text (see the component), stores it as BX's station name and
     * hands it to the publisher. True when the stored name changed. Null
     * text counts as the empty name. */
    virtual bool PLUGIN_API setBroadcastName(const char *text) = 0;
    /* Switches "Broadcast" as a user edit (begin/perform/end edit to the
     * host). Does nothing lasting on RX, which has no such parameter. */
    virtual void PLUGIN_API setBroadcast(bool on) = 0;
    /* Makes source RX's selection (only sid, an and dev are used); null
     * clears the selection and releases the old source. BX ignores it. */
    virtual void PLUGIN_API selectSource(const QvRecvInfo *source) = 0;
    /* A fresh snapshot. */
    virtual PanelState PLUGIN_API panelState() = 0;

    static const Steinberg::FUID iid;
};

DECLARE_CLASS_IID(IPanelBridge, 0x51564252, 0x49444745, 0x8A61C0DE, 0x0107B4E1)

/* The component as its editor inside the bundle sees it: the four operations
 * and what the editor shows besides. Main thread. Not offered to hosts
 * through queryInterface. */
class IPanelComponent : public IPanelBridge {
public:
    /* The component's class: its title, editor height and capabilities. */
    virtual const ClassRecord &pluginClass() const = 0;
    /* The feed the editor attaches to and pulls the visualizer's audio from. */
    virtual VisualFeed &visualFeed() = 0;
    /* The component's state changed by an edit: the host should save it. */
    virtual void markDirty() = 0;
};

/* Main thread, from the component's createView("editor"): a new editor view
 * of the component (defined by panel/panel.cpp; panel/panel.h is its manual),
 * not yet attached, holding one reference to the component until the view is
 * destroyed. The caller owns the returned reference. */
Steinberg::IPlugView *createPanel(IPanelComponent &component);

} // namespace Quaverly

#endif
