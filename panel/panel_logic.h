/* panel_logic.h: what the editor panel shows and what its controls do, in
 * plain C++ without any UI toolkit.
 *
 * The panel polls the effect component for a PanelState snapshot and turns it
 * into the words and menu entries the user sees: BX's status line, the
 * broadcast button's title, the station-name field and its tooltip; RX's
 * status line and source menu. The user's actions (a keystroke in the name
 * field, the broadcast button, opening, closing and picking in the source
 * menu) come back here and become calls on the component.
 *
 * PanelLogic talks to two sides through small interfaces: PanelComponent (the
 * effect component's editor operations) and PanelControls (the toolkit's
 * widgets). The VSTGUI panel implements both by forwarding; tests implement
 * them with plain records. Everything here runs on the main thread.
 */
#ifndef QV_PANEL_PANEL_LOGIC_H
#define QV_PANEL_PANEL_LOGIC_H

#include <stdint.h>

#include <string>
#include <vector>

#include "plugin/bridge.h"

namespace Quaverly {

/* The place shown for sources found on this computer. */
extern const char kThisComputer[];

/* BX's status line for a publisher status code ("Off air" for any code
 * outside 1 to 6). Static UTF-8 text. */
const char *broadcastStatusText(int status);

/* The word for the chosen source's state code ("Connecting" for codes other
 * than 2 to 5). Static text. */
const char *sourceStateWord(int state);

/* RX's status line: whether any source is listed. */
const char *receiveStatusText(int sourceCount);

/* Tooltip of the name field while broadcasting is armed. */
extern const char kNameTooltipArmed[];

/* One entry of the source menu. */
struct SourceChoice {
    std::string label; /* the item's title, UTF-8 bytes as built (see sourceChoices) */
    QvRecvInfo info;   /* the source it stands for; all zero for "No source" */
};

/* The source menu's entries and which of them shows as chosen. */
struct SourceChoices {
    std::vector<SourceChoice> items;
    int32_t selected = 0; /* index into items; 0 ("No source") when nothing is chosen */
};

/* Builds the menu from a snapshot: "No source" first, then one entry per
 * listed source ("name · place", with " · state" on the chosen one and
 * " · sid" when the label repeats an earlier one), then, when the chosen
 * source is not listed, an entry for it ending in " · Waiting". localName is
 * the place shown for sources on this computer (null counts as empty). */
SourceChoices sourceChoices(const PanelState &state, const char *localName);

/* True when two menus show the same items: same count, and per position the
 * same label bytes and the same source identifier. */
bool sameMenuItems(const SourceChoices &a, const SourceChoices &b);

/* text when it is valid UTF-8 (at most maxBytes bytes are looked at, stopping
 * at a zero byte), else the empty string: what a control shows. */
std::string shownText(const char *text, size_t maxBytes);

/* The component's editor operations, as the panel uses them. */
class PanelComponent {
public:
    virtual ~PanelComponent() = default;
    virtual PanelState panelState() = 0;
    /* True when the stored name changed. */
    virtual bool setBroadcastName(const char *utf8) = 0;
    virtual void setBroadcast(bool on) = 0;
    /* Null clears the selection. */
    virtual void selectSource(const QvRecvInfo *source) = 0;
    /* Tells the host that the plug-in's saved state changed. */
    virtual void setDirty() = 0;
};

/* The panel's widgets, as the refresh drives them. BX uses the status, title
 * and name calls; RX the status and menu calls. */
class PanelControls {
public:
    virtual ~PanelControls() = default;
    virtual void setStatusText(const std::string &text) = 0;
    virtual void setBroadcastTitle(const char *title) = 0;
    /* True while the user has the name field open for typing. */
    virtual bool nameBeingEdited() = 0;
    virtual std::string nameText() = 0;
    virtual void setNameText(const std::string &text) = 0;
    /* Empty text: no tooltip. */
    virtual void setNameTooltip(const std::string &text) = 0;
    /* Replaces every item of the source menu (titles already made showable). */
    virtual void setSourceItems(const std::vector<std::string> &titles) = 0;
    virtual void selectSourceItem(int32_t index) = 0;
};

/* The panel's state and behaviour between the component and the controls. */
class PanelLogic {
public:
    /* component and controls are not owned and must outlive the logic, or
     * stop() must be called before the component goes. */
    PanelLogic(PanelComponent *component, PanelControls *controls, bool isBX);

    /* Takes a fresh snapshot and brings the controls up to date: see the
     * source file for what is left alone while the user edits or chooses. */
    void refresh();
    /* Called for every drawn frame with the current time in seconds: refreshes
     * when more than 0.15 s passed since the last such refresh. False and
     * nothing done after stop(). */
    bool tick(double now);
    /* Every change of the name field's text (each keystroke). */
    void nameChanged(const std::string &text);
    /* The broadcast button: applies the typed name, then switches. */
    void toggleBroadcast();
    /* The source menu opened / closed. */
    void menuOpened();
    void menuClosed();
    /* The user picked menu item index (stale or out-of-range: ignored). */
    void sourcePicked(int32_t index);
    /* Forgets the component: every later call does nothing. Idempotent. */
    void stop();

    bool stopped() const { return component == nullptr; }
    const PanelState &state() const { return last; }
    const SourceChoices &choices() const { return shown; }

private:
    PanelComponent *component;
    PanelControls *controls;
    const bool isBX;
    PanelState last;     /* the last snapshot */
    SourceChoices shown; /* what the source menu lists */
    bool choosing;       /* the source menu is open */
    double lastRefresh;  /* time of the last refresh made by tick() */
};

} // namespace Quaverly

#endif
