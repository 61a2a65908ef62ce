/* panel_logic.cpp: the panel's words, its source menu and its refresh. */
#include "panel/panel_logic.h"

#include <string.h>

namespace Quaverly {

const char kThisComputer[] = "This computer";
const char kNameTooltipArmed[] = "Name changes apply the next time you start broadcasting.";

static const char kSeparator[] = " \u00b7 ";
static const double kRefreshInterval = 0.15; // seconds between refreshes while drawing

const char *broadcastStatusText(int status) {
    switch (status) {
        case 1:
            return "Starting\u2026";
        case 2:
            return "On air \u00b7 Local network";
        case 3:
            return "Local tap only \u00b7 All stream ports busy";
        case 4:
            return "On air \u00b7 Local tap unavailable";
        case 5:
            return "On air \u00b7 Bonjour discovery pending or unavailable";
        case 6:
            return "Unavailable \u00b7 Check other BX instances";
        default:
            return "Off air";
    }
}

const char *sourceStateWord(int state) {
    switch (state) {
        case 2:
            return "Live";
        case 6:
            return "Live \u00b7 Claimed twice"; /* another endpoint claims the same sid */
        case 3:
            return "Paused";
        case 4:
        case 5:
            return "Waiting";
        default:
            return "Connecting";
    }
}

const char *receiveStatusText(int sourceCount) {
    return sourceCount == 0 ? "Looking on this computer and local network\u2026"
                            : "Select a source";
}

/* A fixed text field as a string: up to its first zero byte or its size. */
template <size_t N>
static std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

template <size_t N>
static bool sameField(const char (&a)[N], const char (&b)[N]) {
    return strncmp(a, b, N) == 0;
}

SourceChoices sourceChoices(const PanelState &state, const char *localName) {
    SourceChoices choices;
    const int count = state.sourceCount < 0                    ? 0
                      : state.sourceCount > QVRECV_MAX_SOURCES ? QVRECV_MAX_SOURCES
                                                               : state.sourceCount;
    const std::string selectedSid = field(state.selected);
    choices.items.reserve(static_cast<size_t>(count) + 2);
    choices.items.push_back(SourceChoice{"No source", QvRecvInfo{}});

    for (int i = 0; i < count; i++) {
        const QvRecvInfo &info = state.sources[i];
        const std::string sid = field(info.sid);
        std::string label = info.an[0] ? field(info.an) : sid;
        const std::string place =
            info.local ? std::string(localName ? localName : "") : field(info.dev);
        if (!place.empty()) label += kSeparator + place;
        // An empty identifier never matches: with nothing chosen, nothing shows as chosen.
        if (!selectedSid.empty() && sid == selectedSid) {
            choices.selected = static_cast<int32_t>(choices.items.size());
            label += kSeparator + std::string(sourceStateWord(info.state));
        }
        for (const SourceChoice &earlier : choices.items) {
            if (earlier.label == label) {
                label += kSeparator + sid;
                break;
            }
        }
        choices.items.push_back(SourceChoice{label, info});
    }

    if (!selectedSid.empty() && choices.selected == 0) {
        // The chosen source is not listed (not discovered yet, or gone): it
        // still has its entry, shown as chosen.
        QvRecvInfo missing{};
        memcpy(missing.sid, state.selected, sizeof missing.sid);
        memcpy(missing.an, state.selectedName, sizeof missing.an);
        missing.sid[sizeof missing.sid - 1] = 0;
        missing.an[sizeof missing.an - 1] = 0;
        const std::string name = field(state.selectedName);
        choices.selected = static_cast<int32_t>(choices.items.size());
        choices.items.push_back(
            SourceChoice{(name.empty() ? selectedSid : name) + kSeparator + "Waiting", missing});
    }
    return choices;
}

bool sameMenuItems(const SourceChoices &a, const SourceChoices &b) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); i++) {
        if (a.items[i].label != b.items[i].label) return false;
        if (!sameField(a.items[i].info.sid, b.items[i].info.sid)) return false;
    }
    return true;
}

/* Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
static bool validUtf8(const unsigned char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        size_t extra;
        uint32_t min;
        uint32_t code;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= extra) return false; // cut short
        for (size_t k = 1; k <= extra; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (s[i + k] & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string shownText(const char *text, size_t maxBytes) {
    if (!text) return std::string();
    const size_t n = strnlen(text, maxBytes);
    if (!validUtf8(reinterpret_cast<const unsigned char *>(text), n)) return std::string();
    return std::string(text, n);
}

/* ---- PanelLogic --------------------------------------------------------- */

PanelLogic::PanelLogic(PanelComponent *component, PanelControls *controls, bool isBX)
    : component(component), controls(controls), isBX(isBX), last(), shown(), choosing(false),
      lastRefresh(0) {}

void PanelLogic::refresh() {
    if (!component) return;
    last = component->panelState();
    if (isBX) {
        controls->setStatusText(broadcastStatusText(last.status));
        controls->setBroadcastTitle(last.armed ? "STOP BROADCAST" : "START BROADCAST");
        // While the user types, the field is theirs: the component cleans the
        // name, and writing it back would move the caret and eat spaces.
        if (!controls->nameBeingEdited())
            controls->setNameText(shownText(last.broadcastName, sizeof last.broadcastName));
        controls->setNameTooltip(last.armed ? kNameTooltipArmed : "");
        return;
    }
    controls->setStatusText(receiveStatusText(last.sourceCount));
    // An open menu keeps the list the user sees, which sourcePicked indexes.
    if (choosing) return;
    SourceChoices next = sourceChoices(last, kThisComputer);
    if (!sameMenuItems(next, shown)) {
        std::vector<std::string> titles;
        titles.reserve(next.items.size());
        for (const SourceChoice &c : next.items)
            titles.push_back(shownText(c.label.c_str(), c.label.size()));
        controls->setSourceItems(titles);
    }
    controls->selectSourceItem(next.selected);
    // Replaced even when the items stay: the records' states and peaks move on.
    shown = std::move(next);
}

bool PanelLogic::tick(double now) {
    if (!component) return false;
    if (now - lastRefresh > kRefreshInterval) {
        refresh();
        lastRefresh = now;
    }
    return true;
}

void PanelLogic::nameChanged(const std::string &text) {
    if (!component || !isBX) return;
    if (component->setBroadcastName(text.c_str())) component->setDirty();
}

void PanelLogic::toggleBroadcast() {
    if (!component || !isBX) return;
    nameChanged(controls->nameText());
    // Against the last snapshot: the switch the user saw is the one flipped.
    component->setBroadcast(!last.armed);
    refresh();
}

void PanelLogic::menuOpened() { choosing = true; }

void PanelLogic::menuClosed() { choosing = false; }

void PanelLogic::sourcePicked(int32_t index) {
    if (!component || isBX) return;
    if (index < 0 || static_cast<size_t>(index) >= shown.items.size()) return;
    // A copy: refresh below replaces the list the entry lives in.
    const QvRecvInfo picked = shown.items[static_cast<size_t>(index)].info;
    component->selectSource(index == 0 ? nullptr : &picked);
    component->setDirty();
    refresh();
}

void PanelLogic::stop() { component = nullptr; }

} // namespace Quaverly
