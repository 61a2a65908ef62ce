/* Tests of the editor panel without a display: the words and the source menu
 * the panel builds from a snapshot, its refresh and actions between the
 * component and the controls, the canvas layout and painting, and the VST 3
 * view's answers that need no window (platform type, size limits, a host
 * without a run loop).
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel/panel.h"
#include "panel/panel_art.h"
#include "panel/panel_logic.h"
#include "plugin/plugin.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "support/pixel.h"
#include "support/rt_guard.h"

using namespace Quaverly;
using namespace Steinberg;

namespace {

// The separator between the parts of a menu label: a space, a middle dot and a space. Every
// expected label below is built by joining parts with it.
const std::string kDot = " \u00b7 ";

// Builds one source record from zero, so fields not set here, such as peak, stay zero. snprintf
// cuts each string to its field's size and always ends it with a terminator.
QvRecvInfo source(const char *sid, const char *an, const char *dev, int local, int state) {
    QvRecvInfo info{};
    snprintf(info.sid, sizeof info.sid, "%s", sid);
    snprintf(info.an, sizeof info.an, "%s", an);
    snprintf(info.dev, sizeof info.dev, "%s", dev);
    info.local = local;
    info.state = state;
    return info;
}

// Packs records into a panel snapshot. The loop writes into the fixed sources array without a
// bounds check, so a caller must never pass more records than that array holds. The default empty
// selection is the "nothing chosen" snapshot the menu tests use.
PanelState snapshot(std::vector<QvRecvInfo> sources, const char *selected = "",
                    const char *selectedName = "") {
    PanelState s{};
    for (size_t i = 0; i < sources.size(); i++) s.sources[i] = sources[i];
    s.sourceCount = static_cast<int>(sources.size());
    snprintf(s.selected, sizeof s.selected, "%s", selected);
    snprintf(s.selectedName, sizeof s.selectedName, "%s", selectedName);
    return s;
}

// Keeps only the label of each menu entry, so a comparison against expected strings ignores the
// records the entries carry.
std::vector<std::string> labels(const SourceChoices &c) {
    std::vector<std::string> out;
    for (const SourceChoice &item : c.items) out.push_back(item.label);
    return out;
}

/* ---- words ---------------------------------------------------------------- */

TEST(PanelWordsTest, BroadcastStatusLines) {
    // Codes 0 to 6 each have their own line. The out-of-range codes 7 and -1 are expected to fall
    // back to the same text as 0, "Off air".
    struct Case {
        int status;
        const char *text;
    } cases[] = {
        {0, "Off air"},
        {1, "Starting\u2026"},
        {2, "On air \u00b7 Local network"},
        {3, "Local tap only \u00b7 All stream ports busy"},
        {4, "On air \u00b7 Local tap unavailable"},
        {5, "On air \u00b7 Bonjour discovery pending or unavailable"},
        {6, "Unavailable \u00b7 Check other BX instances"},
        {7, "Off air"},
        {-1, "Off air"},
    };
    // Streaming the code into the failure message shows which row failed, since every row runs in
    // one test.
    for (const Case &c : cases) EXPECT_STREQ(broadcastStatusText(c.status), c.text) << c.status;
}

TEST(PanelWordsTest, SourceStateWordsAndReceiveStatus) {
    // Several states share a word: 0 and 1 are both Connecting, and 4 and 5 are both Waiting. The
    // out-of-range 7 and -3 fall back to Connecting.
    struct Case {
        int state;
        const char *word;
    } cases[] = {{0, "Connecting"},
                 {1, "Connecting"},
                 {2, "Live"},
                 {3, "Paused"},
                 {4, "Waiting"},
                 {5, "Waiting"},
                 {6, "Live \u00b7 Claimed twice"},
                 {7, "Connecting"},
                 {-3, "Connecting"}};
    for (const Case &c : cases) EXPECT_STREQ(sourceStateWord(c.state), c.word) << c.state;
    // The receive status for code 0 is the searching line, and code 3 asks the user to pick. Only
    // these two codes are checked here.
    EXPECT_STREQ(receiveStatusText(0), "Looking on this computer and local network\u2026");
    EXPECT_STREQ(receiveStatusText(3), "Select a source");
}

TEST(PanelWordsTest, ShownTextIsValidUtf8OrNothing) {
    // Each row gives the input, the number of bytes shownText may read, and what it must return.
    // Any malformed sequence within those bytes empties the whole result rather than dropping the
    // bad byte. The 4-byte row shows the limit alone decides what is read: "Long" is returned
    // whole because it is plain ASCII.
    struct Case {
        const char *text;
        size_t max;
        const char *shown;
    } cases[] = {
        {"Studio", 32, "Studio"},
        {"Caf\xc3\xa9 \xe2\x80\xa2 \xf0\x9f\x8e\xb5", 32,
         "Caf\xc3\xa9 \xe2\x80\xa2 \xf0\x9f\x8e\xb5"},
        {"Bad \xff byte", 32, ""},
        {"Cut \xc3", 32, ""},              // a character cut short
        {"\xc0\xaf", 32, ""},              // overlong slash
        {"\xed\xa0\x80", 32, ""},          // a surrogate
        {"Long name cut here", 4, "Long"}, // only maxBytes are looked at
        {"", 32, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(shownText(c.text, c.max), c.shown) << c.text;
    // A null pointer is treated like an empty string, not dereferenced.
    EXPECT_EQ(shownText(nullptr, 8), "");
}

/* ---- the source menu ------------------------------------------------------- */

TEST(SourceChoicesTest, MenuFromSnapshot) {
    // Each row is a named snapshot, the labels expected in order, and the index the menu should
    // show as chosen. Entry 0 is always "No source". The place is kThisComputer for a local source
    // and the device name for a remote one. When two labels clash, the later one gets its
    // identifier appended, unless it is the chosen one, whose state word already sets it apart. A
    // chosen source missing from the list is appended with its name, or its identifier if unnamed,
    // plus Waiting.
    struct Case {
        const char *name;
        PanelState state;
        std::vector<std::string> labels;
        int selected;
    } cases[] = {
        {"nothing listed, nothing chosen", snapshot({}), {"No source"}, 0},
        {"local source chosen and live",
         snapshot({source("0a0b0c0d", "Mixer", "studio", 1, QVRECV_LIVE)}, "0a0b0c0d", "Mixer"),
         {"No source", "Mixer" + kDot + "This computer" + kDot + "Live"},
         1},
        {"two remote sources with one name on one computer",
         snapshot({source("11111111", "Desk", "studio", 0, QVRECV_KNOWN),
                   source("22222222", "Desk", "studio", 0, QVRECV_KNOWN)}),
         {"No source", "Desk" + kDot + "studio", "Desk" + kDot + "studio" + kDot + "22222222"},
         0},
        {"the chosen one of two namesakes keeps its plain label",
         snapshot({source("11111111", "Desk", "studio", 0, QVRECV_KNOWN),
                   source("22222222", "Desk", "studio", 0, QVRECV_PAUSED)},
                  "22222222", "Desk"),
         {"No source", "Desk" + kDot + "studio", "Desk" + kDot + "studio" + kDot + "Paused"},
         2},
        {"an empty name shows the identifier",
         snapshot({source("0000abcd", "", "studio", 0, QVRECV_KNOWN)}),
         {"No source", "0000abcd" + kDot + "studio"},
         0},
        {"no place when the remote computer is unnamed",
         snapshot({source("0000abcd", "Desk", "", 0, QVRECV_KNOWN)}),
         {"No source", "Desk"},
         0},
        {"a source that repeats \"No source\"",
         snapshot({source("0000abcd", "No source", "", 0, QVRECV_KNOWN)}),
         {"No source", "No source" + kDot + "0000abcd"},
         0},
        {"chosen but not listed: its name and Waiting",
         snapshot({source("11111111", "Desk", "studio", 0, QVRECV_KNOWN)}, "99999999", "Mixer"),
         {"No source", "Desk" + kDot + "studio", "Mixer" + kDot + "Waiting"},
         2},
        {"chosen, not listed and unnamed: its identifier",
         snapshot({}, "99999999", ""),
         {"No source", "99999999" + kDot + "Waiting"},
         1},
        {"chosen while connecting",
         snapshot({source("0a0b0c0d", "Mixer", "", 1, QVRECV_CONNECTING)}, "0a0b0c0d", "Mixer"),
         {"No source", "Mixer" + kDot + "This computer" + kDot + "Connecting"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // kThisComputer supplies the place word for local sources, which is why local rows expect
        // "This computer".
        const SourceChoices got = sourceChoices(c.state, kThisComputer);
        EXPECT_EQ(labels(got), c.labels);
        EXPECT_EQ(got.selected, c.selected);
    }
}

// Besides its label, each entry must carry the record that picking it hands to the component.
TEST(SourceChoicesTest, EntriesCarryTheirRecords) {
    const PanelState s =
        snapshot({source("11111111", "Desk", "studio", 0, QVRECV_KNOWN)}, "99999999", "Mixer");
    const SourceChoices c = sourceChoices(s, kThisComputer);
    // The three entries are "No source", the listed Desk, and the chosen source that is not in the
    // list.
    ASSERT_EQ(c.items.size(), 3u);
    const QvRecvInfo none{};
    // memcmp compares raw bytes, so this needs the "No source" record to be zero in every byte,
    // not just equal field by field.
    EXPECT_EQ(memcmp(&c.items[0].info, &none, sizeof none), 0); // "No source": all zero
    EXPECT_STREQ(c.items[1].info.dev, "studio");
    EXPECT_STREQ(c.items[2].info.sid, "99999999"); // the missing one: identifier and name only
    EXPECT_STREQ(c.items[2].info.an, "Mixer");
    EXPECT_STREQ(c.items[2].info.dev, "");
}

/* ---- refresh and actions ----------------------------------------------------- */

/* The component as the panel sees it: answers with a set snapshot and
 * records what the panel asks, in order. */
struct RecordedComponent : PanelComponent {
    // The snapshot returned by every panelState call. Tests assign it directly to simulate the
    // component changing between refreshes.
    PanelState state{};
    std::string storedName;
    // Every call the panel makes, in order, so tests can check both which calls happen and their
    // sequence. setDirty is counted separately in dirty instead.
    std::vector<std::string> calls;
    int dirty = 0;

    PanelState panelState() override {
        calls.push_back("panelState");
        return state;
    }
    // Reports whether the name actually changed. The keystroke test relies on the panel calling
    // setDirty only when this returns true.
    bool setBroadcastName(const char *utf8) override {
        calls.push_back(std::string("setBroadcastName ") + utf8);
        const bool changed = storedName != utf8;
        storedName = utf8;
        return changed;
    }
    void setBroadcast(bool on) override {
        calls.push_back(on ? "setBroadcast 1" : "setBroadcast 0");
    }
    // A null record is the "No source" pick, and it is logged as "null" so it can be told apart
    // from an identifier.
    void selectSource(const QvRecvInfo *s) override {
        calls.push_back(std::string("selectSource ") + (s ? s->sid : "null"));
    }
    void setDirty() override { dirty++; }
};

/* The widgets as plain values. */
struct RecordedControls : PanelControls {
    // The tooltip starts as "unset" so a test can tell that refresh wrote it, even when the value
    // written is empty.
    std::string status, title, name, tooltip = "unset";
    // Simulates the name field having focus, the case where refresh must not overwrite what the
    // user is typing.
    bool editing = false;
    std::vector<std::string> items;
    // Counts menu rebuilds, so tests can prove the items are replaced only when they need to be.
    int rebuilds = 0;
    // Stays -1 until the panel first selects a menu item.
    int selected = -1;

    void setStatusText(const std::string &t) override { status = t; }
    void setBroadcastTitle(const char *t) override { title = t; }
    bool nameBeingEdited() override { return editing; }
    std::string nameText() override { return name; }
    void setNameText(const std::string &t) override { name = t; }
    void setNameTooltip(const std::string &t) override { tooltip = t; }
    void setSourceItems(const std::vector<std::string> &titles) override {
        items = titles;
        rebuilds++;
    }
    void selectSourceItem(int32_t index) override { selected = index; }
};

TEST(PanelRefreshTest, BroadcastPanelFollowsTheSnapshot) {
    // Each row sets the component's status, armed flag and stored name, and whether the field is
    // being edited, then lists what refresh must put in the status line, button title, name field
    // and tooltip. The tooltip is empty unless armed.
    struct Case {
        const char *name;
        int status;
        bool armed;
        const char *stored;
        bool editing;
        const char *statusLine, *title, *field, *tooltip;
    } cases[] = {
        {"off", 0, false, "Desk", false, "Off air", "START BROADCAST", "Desk", ""},
        {"armed and on air", 2, true, "Desk", false, "On air \u00b7 Local network",
         "STOP BROADCAST", "Desk", kNameTooltipArmed},
        {"armed without a publisher", 6, true, "", false,
         "Unavailable \u00b7 Check other BX instances", "STOP BROADCAST", "", kNameTooltipArmed},
        {"while typing the field is left alone", 2, true, "Desk", true,
         "On air \u00b7 Local network", "STOP BROADCAST", "Des k  ", kNameTooltipArmed},
        {"a stored name that is not UTF-8 shows empty", 0, false, "Bad \xff", false, "Off air",
         "START BROADCAST", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordedComponent component;
        RecordedControls controls;
        // The field starts with text unlike any stored name. A row expecting "Des k  " therefore
        // proves refresh left the field alone while editing.
        controls.name = "Des k  ";
        controls.editing = c.editing;
        component.state.status = c.status;
        component.state.armed = c.armed;
        snprintf(component.state.broadcastName, sizeof component.state.broadcastName, "%s",
                 c.stored);
        // The third argument picks the broadcast panel when true and the receive panel when false,
        // as the menu checks in these tests show.
        PanelLogic logic(&component, &controls, true);
        logic.refresh();
        EXPECT_EQ(controls.status, c.statusLine);
        EXPECT_EQ(controls.title, c.title);
        EXPECT_EQ(controls.name, c.field);
        EXPECT_EQ(controls.tooltip, c.tooltip);
        // The broadcast panel never builds a source menu, however the snapshot looks.
        EXPECT_EQ(controls.rebuilds, 0); // BX has no menu
    }
}

TEST(PanelRefreshTest, ReceivePanelRebuildsTheMenuOnlyWhenItsItemsChange) {
    RecordedComponent component;
    RecordedControls controls;
    PanelLogic logic(&component, &controls, false);

    // The first refresh always fills the menu, even when the only entry is "No source".
    logic.refresh();
    EXPECT_EQ(controls.status, "Looking on this computer and local network\u2026");
    EXPECT_EQ(controls.items, std::vector<std::string>{"No source"});
    EXPECT_EQ(controls.selected, 0);
    EXPECT_EQ(controls.rebuilds, 1);

    // rebuilds is a running total across steps, so each step shows whether that one refresh
    // rebuilt the menu. A new peak alone does not trigger a rebuild. A new identifier behind an
    // unchanged label does.
    struct Step {
        const char *name;
        PanelState state;
        bool menuOpen;
        int rebuilds; // total so far
        int selected;
    } steps[] = {
        {"a station appears", snapshot({source("11111111", "Desk", "studio", 0, 0)}), false, 2, 0},
        {"same labels, new peak: items kept",
         [] {
             PanelState s = snapshot({source("11111111", "Desk", "studio", 0, 0)});
             s.sources[0].peak = 0.5f;
             return s;
         }(),
         false, 2, 0},
        {"same label, another identifier", snapshot({source("22222222", "Desk", "studio", 0, 0)}),
         false, 3, 0},
        {"menu open: nothing touched",
         snapshot(
             {source("22222222", "Desk", "studio", 0, 0), source("33333333", "Mixer", "", 1, 0)}),
         true, 3, 0},
        {"menu closed again: rebuilt",
         snapshot(
             {source("22222222", "Desk", "studio", 0, 0), source("33333333", "Mixer", "", 1, 0)}),
         false, 4, 0},
        {"chosen and connecting",
         snapshot({source("22222222", "Desk", "studio", 0, 0),
                   source("33333333", "Mixer", "", 1, QVRECV_CONNECTING)},
                  "33333333", "Mixer"),
         false, 5, 2},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        component.state = s.state;
        // The open or closed state is set before each refresh. While the menu is open, refresh
        // must not replace its items under the user.
        if (s.menuOpen)
            logic.menuOpened();
        else
            logic.menuClosed();
        // A copy of the items is taken before refresh, so the open-menu step can prove they were
        // not touched.
        const std::vector<std::string> before = controls.items;
        logic.refresh();
        EXPECT_EQ(controls.status, "Select a source");
        EXPECT_EQ(controls.rebuilds, s.rebuilds);
        EXPECT_EQ(controls.selected, s.selected);
        if (s.menuOpen) {
            EXPECT_EQ(controls.items, before);
        } else {
            EXPECT_EQ(controls.items, labels(logic.choices()));
            // The kept list is always the newest, records included.
            EXPECT_EQ(logic.choices().items.size(), static_cast<size_t>(s.state.sourceCount) + 1);
            EXPECT_EQ(logic.choices().items[1].info.peak, s.state.sources[0].peak);
        }
    }
}

TEST(PanelActionsTest, EveryKeystrokeIsAppliedAndMarksTheStateDirtyWhenItChanges) {
    RecordedComponent component;
    RecordedControls controls;
    PanelLogic logic(&component, &controls, true);
    // "St" is sent twice on purpose. The component reports the repeat as no change, so only three
    // of the four calls mark the state dirty.
    for (const char *typed : {"S", "St", "St", "Stu"}) logic.nameChanged(typed);
    EXPECT_EQ(component.calls,
              (std::vector<std::string>{"setBroadcastName S", "setBroadcastName St",
                                        "setBroadcastName St", "setBroadcastName Stu"}));
    EXPECT_EQ(component.dirty, 3); // the repeated text changed nothing
}

// Refresh caches the armed flag, and then the component's flag is flipped behind the panel's back.
// toggleBroadcast must act on the cached value, which is what the user saw. It sends the typed
// name first, then the opposite of that flag, then refreshes.
TEST(PanelActionsTest, BroadcastButtonAppliesTheTypedNameThenFlipsTheLastSnapshot) {
    for (bool armed : {false, true}) {
        SCOPED_TRACE(armed);
        RecordedComponent component;
        RecordedControls controls;
        component.state.armed = armed;
        PanelLogic logic(&component, &controls, true);
        logic.refresh();
        component.calls.clear();
        controls.name = "Late Show";
        component.state.armed = !armed; // changed since the snapshot: the user's view counts
        logic.toggleBroadcast();
        EXPECT_EQ(component.calls, (std::vector<std::string>{
                                       "setBroadcastName Late Show",
                                       armed ? "setBroadcast 0" : "setBroadcast 1", "panelState"}));
        // The title comes from the snapshot read after the toggle. That snapshot holds !armed, so
        // an unarmed start ends showing STOP BROADCAST.
        EXPECT_EQ(controls.title, armed ? "START BROADCAST" : "STOP BROADCAST");
    }
}

TEST(PanelActionsTest, PickingASourceSelectsItsRecordAndIgnoresStaleIndexes) {
    RecordedComponent component;
    RecordedControls controls;
    component.state = snapshot({source("11111111", "Desk", "studio", 0, 0)}, "99999999", "Mixer");
    PanelLogic logic(&component, &controls, false);
    logic.refresh(); // No source, Desk, Mixer (waiting)
    // Indexes 0 to 2 select the matching entry's record. Index 3 is just past the three entries,
    // and -1 and 1000 are far outside. Each of these must be ignored without touching the
    // component.
    struct Case {
        int index;
        const char *call; // null: ignored
    } cases[] = {{1, "selectSource 11111111"},
                 {0, "selectSource null"},
                 {2, "selectSource 99999999"},
                 {3, nullptr},
                 {-1, nullptr},
                 {1000, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        component.calls.clear();
        const int dirty = component.dirty;
        logic.sourcePicked(c.index);
        if (!c.call) {
            EXPECT_TRUE(component.calls.empty());
            EXPECT_EQ(component.dirty, dirty);
            continue;
        }
        // A valid pick makes exactly two calls, the selection and then a refresh, and marks the
        // state dirty once.
        ASSERT_EQ(component.calls.size(), 2u);
        EXPECT_EQ(component.calls[0], c.call);
        EXPECT_EQ(component.calls[1], "panelState"); // refreshed after the pick
        EXPECT_EQ(component.dirty, dirty + 1);
    }
}

TEST(PanelActionsTest, TickRefreshesAtMostEveryFifteenHundredthsAndNothingAfterStop) {
    RecordedComponent component;
    RecordedControls controls;
    PanelLogic logic(&component, &controls, true);
    // Each refresh reads the snapshot once, so the count of recorded calls is the count of
    // refreshes. The trace implies the first interval counts from zero: 0.10 is too soon and 0.16
    // refreshes. 0.30 is only 0.14 after 0.16, so it waits, and 0.32 is 0.16 after, so it
    // refreshes. 0.40 waits again, and 5.0 refreshes.
    struct Step {
        double now;
        int refreshes; // total so far
    } steps[] = {{0.10, 0}, {0.16, 1}, {0.30, 1}, {0.32, 2}, {0.40, 2}, {5.0, 3}};
    for (const Step &s : steps) {
        EXPECT_TRUE(logic.tick(s.now));
        EXPECT_EQ(static_cast<int>(component.calls.size()), s.refreshes) << s.now;
    }
    // After stop, tick returns false, and refresh, typing, the button and picking must all leave
    // the component untouched and clean.
    logic.stop();
    logic.stop(); // idempotent
    component.calls.clear();
    EXPECT_FALSE(logic.tick(10.0));
    logic.refresh();
    logic.nameChanged("x");
    logic.toggleBroadcast();
    logic.sourcePicked(0);
    EXPECT_TRUE(component.calls.empty());
    EXPECT_EQ(component.dirty, 0);
}

/* ---- canvas --------------------------------------------------------------- */

TEST(PanelArtTest, LayoutGivesTheSceneAllExtraRoom) {
    // Each row gives a plug-in, a view size, and the expected scene rectangle, zoom and face top.
    // The scene always starts at (14, 36) and is 28 points narrower than the view. Its height is h
    // − 170 for BX and h − 118 for RX. The face sits 86 points below the scene's bottom in every
    // row. The zoom rows match the smaller of w/364 and the scene height over 118. For example,
    // 728x524 gives min(2.08, 3) = 700/336.
    struct Case {
        bool bx;
        float w, h;
        VividRect scene;
        float zoom;
        float faceY;
    } cases[] = {
        {true, 364, 288, {14, 36, 336, 118}, 1, 240},
        {true, 728, 288, {14, 36, 700, 118}, 1, 240},            // height-limited
        {true, 364, 524, {14, 36, 336, 354}, 1, 476},            // width-limited
        {true, 728, 524, {14, 36, 700, 354}, 700.0f / 336, 476}, // both grew
        {false, 364, 236, {14, 36, 336, 118}, 1, 240},
        {false, 364, 472, {14, 36, 336, 354}, 1, 476},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.bx ? "BX " : "RX ") << c.w << "x" << c.h);
        const PanelLayout l = panelLayout(c.bx, c.w, c.h);
        EXPECT_TRUE(l.drawable);
        EXPECT_FLOAT_EQ(l.visualizer.x, c.scene.x);
        EXPECT_FLOAT_EQ(l.visualizer.y, c.scene.y);
        EXPECT_FLOAT_EQ(l.visualizer.w, c.scene.w);
        EXPECT_FLOAT_EQ(l.visualizer.h, c.scene.h);
        EXPECT_FLOAT_EQ(l.zoom, c.zoom);
        EXPECT_FLOAT_EQ(l.face.y, c.faceY);
        // The caption sits 12 points below the top of the face, and the title is centred across
        // the view.
        EXPECT_FLOAT_EQ(l.captionY, c.faceY + 12);
        EXPECT_FLOAT_EQ(l.titleX, c.w / 2);
    }
    // Too small for the scene: nothing but the background.
    EXPECT_FALSE(panelLayout(true, 28, 288).drawable);
    EXPECT_FALSE(panelLayout(true, 364, 288 - 118).drawable);
    EXPECT_TRUE(panelLayout(true, 364, 288 - 117).drawable);
}

/* One editor's canvas with its own feed and scene (both too large for the stack). */
struct Canvas {
    // Both objects live on the heap because, as the comment above says, they are too large for the
    // stack.
    std::unique_ptr<VisualFeed> feed{new VisualFeed};
    std::unique_ptr<Visualizer> scene{new Visualizer};
    PanelCanvas *canvas = panelCanvasCreate();
    // Each paint moves the clock forward one sixtieth of a second, so frames look like successive
    // display frames to the canvas.
    double now = 100.0;

    // The feed is attached for the canvas's whole life and detached before the canvas is
    // destroyed.
    Canvas() { feed->attach(); }
    ~Canvas() {
        feed->detach();
        panelCanvasDestroy(canvas);
    }
    const VividGpuTexture *paint(bool bx, bool armed, float w, float h, float scale = 1) {
        now += 1.0 / 60;
        return panelCanvasPaint(canvas, *scene, *feed, bx, armed, w, h, scale, now, false);
    }
};

// Reads one pixel of a BGRA8 texture, which stores 4 bytes per pixel in rows exactly width pixels
// long. The blue and red bytes are swapped so the result can be compared with px().
Px pixelAt(const VividGpuTexture *t, int x, int y) {
    const uint8_t *p =
        vivid_gpu_texture_bytes(t) + (static_cast<size_t>(y) * vivid_gpu_texture_width(t) + x) * 4;
    return Px{p[2], p[1], p[0], p[3]};
}

// Turns a 0–1 colour into rounded 8-bit channels with full alpha, the same form pixelAt returns,
// so exact pixel comparisons work.
Px px(VividColor c) {
    return Px{static_cast<int>(lroundf(c.r * 255)), static_cast<int>(lroundf(c.g * 255)),
              static_cast<int>(lroundf(c.b * 255)), 255};
}

/* How many pixels of rows y0..y1 (columns x0..x1, or the whole width) have colour c. */
int countColour(const VividGpuTexture *t, int y0, int y1, Px c, int x0 = 0, int x1 = -1) {
    // Rows run from y0 up to but not including y1, and columns likewise. A negative x1 means the
    // whole width.
    if (x1 < 0) x1 = vivid_gpu_texture_width(t);
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) n += pixelAt(t, x, y) == c;
    return n;
}

/* The title band drawn alone with the renderer: what the canvas must show there. */
std::vector<uint8_t> titleAlone(const char *title, int w, int h) {
    // A separate device and target are made so the title can be drawn with nothing else on the
    // canvas. It uses the same clear colour and title colour, centred at w/2.
    VividGpuDevice *dev = vivid_gpu_device_create();
    VividDraw *d = vivid_draw_create(dev, VIVID_PIXEL_BGRA8);
    VividGpuTexture *tex = vivid_gpu_texture_create(dev, w, h, VIVID_PIXEL_BGRA8);
    VividGpuFrame *f = vivid_gpu_frame_create(dev);
    vivid_draw_frame(d, f, tex, 0, 0, true, kCanvasClear.r, kCanvasClear.g, kCanvasClear.b, 1);
    vivid_draw_begin(d, 0, 0, 1);
    vivid_pixtext(d, title, 1, w / 2.0f, 15, 2, kTitleColor);
    vivid_draw_end(d);
    // The frame is presented before its bytes are read, and the objects are then released in the
    // reverse order of creation.
    vivid_gpu_frame_present(f);
    // Only the top 36 rows are kept: the band above the scene, which starts at y = 36.
    std::vector<uint8_t> band(vivid_gpu_texture_bytes(tex),
                              vivid_gpu_texture_bytes(tex) + static_cast<size_t>(w) * 36 * 4);
    vivid_gpu_frame_release(f);
    vivid_gpu_texture_release(tex);
    vivid_draw_destroy(d);
    vivid_gpu_device_release(dev);
    return band;
}

// Copies the first rows of a texture so they can be compared byte for byte with titleAlone's
// output.
std::vector<uint8_t> band(const VividGpuTexture *t, int rows) {
    const uint8_t *p = vivid_gpu_texture_bytes(t);
    return std::vector<uint8_t>(p, p + static_cast<size_t>(vivid_gpu_texture_width(t)) * rows * 4);
}

TEST(PanelArtTest, TitleAndFaceForEachPluginAndSwitch) {
    Canvas c;
    struct Case {
        bool bx, armed;
        const char *title;
        int faceIdle, faceArmed; // pixels of each face colour in the button's rows
    } cases[] = {{true, false, "QUAVERLY BX", 1, 0},
                 {true, true, "QUAVERLY BX", 0, 1},
                 {false, false, "QUAVERLY RX", 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.title + std::string(k.armed ? " armed" : ""));
        // Each plug-in is painted at its default height: 288 for BX and 236 for RX.
        const int h = k.bx ? 288 : 236;
        const VividGpuTexture *t = c.paint(k.bx, k.armed, 364, h);
        ASSERT_NE(t, nullptr);
        // The title band must match, byte for byte, the title drawn alone, so nothing else may
        // draw above the scene.
        EXPECT_EQ(band(t, 36), titleAlone(k.title, 364, h));
        // The face fills (14, 240, 336, 33) but for its caption.
        const int idle = countColour(t, 240, h, px(kFaceIdle));
        const int armed = countColour(t, 240, h, px(kFaceArmed));
        EXPECT_EQ(idle > 300 * 25, k.faceIdle == 1) << idle;
        EXPECT_EQ(armed > 300 * 25, k.faceArmed == 1) << armed;
        if (k.bx) {
            // (16, 242) lies just inside the face's top-left corner, and x = 13 is one pixel left
            // of its edge at 14.
            EXPECT_EQ(pixelAt(t, 16, 242), px(k.armed ? kFaceArmed : kFaceIdle));
            EXPECT_EQ(pixelAt(t, 13, 242), px(kCanvasClear)); // the margin
            // The caption is drawn on the face, in its colour for the switch.
            EXPECT_GT(countColour(t, 252, 260, px(k.armed ? kCaptionArmed : kCaptionIdle), 14, 350),
                      50);
        } else {
            // Below the scene RX shows only the background: no face, no caption.
            EXPECT_EQ(countColour(t, 154, h, px(kCanvasClear)), 364 * (h - 154));
        }
    }
}

TEST(PanelArtTest, FrameSizeFollowsThePixelScaleAndEmptyBoundsSkipTheFrame) {
    Canvas c;
    struct Case {
        // pw and ph are the view size times the scale. A zero, negative or NaN side makes paint
        // return nothing rather than an empty frame.
        float w, h, scale;
        int pw, ph; // 0: no frame
    } cases[] = {{364, 288, 1, 364, 288}, {364, 288, 2, 728, 576}, {400, 300, 1.5f, 600, 450},
                 {0, 288, 1, 0, 0},       {364, 0, 2, 0, 0},       {-5, 288, 1, 0, 0},
                 {364, NAN, 1, 0, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << "@" << k.scale);
        const VividGpuTexture *t = c.paint(true, false, k.w, k.h, k.scale);
        if (!k.pw) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(vivid_gpu_texture_width(t), k.pw);
        EXPECT_EQ(vivid_gpu_texture_height(t), k.ph);
        // The face scales with the pixels: its left edge at 14 points.
        const int edge = static_cast<int>(lroundf(14 * k.scale));
        const int faceY = static_cast<int>((240 + (k.h - 288) + 2) * k.scale);
        EXPECT_EQ(pixelAt(t, edge + 1, faceY), px(kFaceIdle));
        EXPECT_EQ(pixelAt(t, edge - 1, faceY), px(kCanvasClear));
    }
    // A view too narrow for the scene shows only the cleared background.
    const VividGpuTexture *t = c.paint(true, true, 28, 288);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(countColour(t, 0, 288, px(kCanvasClear)), 28 * 288);
}

TEST(PanelArtTest, PaintingAFrameAllocatesNothingAfterTheFirst) {
    Canvas c;
    std::vector<float> left(480), right(480);
    // A 0.5-amplitude sine gives the scene audio to draw in every frame.
    for (int i = 0; i < 480; i++) left[i] = right[i] = 0.5f * sinf(i * 0.13f);
    // Three warm-up frames are painted, one of them armed, so resources for both face colours
    // exist before counting starts.
    for (int i = 0; i < 3; i++) {
        c.feed->push(left.data(), right.data(), 480, 48000);
        ASSERT_NE(c.paint(true, i == 1, 364, 288), nullptr);
    }
    // Some builds cannot count allocations, and the test is skipped there instead of passing with
    // nothing counted.
    if (!rtguard_available()) GTEST_SKIP() << "allocation counting needs a plain build";
    rtguard_reset();
    rtguard_arm();
    for (int i = 0; i < 30; i++) {
        c.feed->push(left.data(), right.data(), 480, 48000);
        // The frames alternate between armed and not, so switching faces must not allocate either.
        c.paint(true, i % 2, 364, 288);
    }
    rtguard_disarm();
    EXPECT_EQ(rtguard_counts().allocations, 0);
}

/* ---- the VST 3 view without a window ---------------------------------------- */

struct ViewFixture : testing::Test {
    // The flag picks the plug-in: true for BX and false for RX, as the default heights of 288 and
    // 236 below show. owned takes the reference new returns.
    IPtr<Plugin> bx = owned(new Plugin(true));
    IPtr<Plugin> rx = owned(new Plugin(false));
};

TEST_F(ViewFixture, EditorIsTheOnlyViewAndSpeaksX11Only) {
    // Only the exact name "editor" yields a view. The check on the next line shows the match is
    // case-sensitive.
    IPtr<IPlugView> view = owned(bx->createView("editor"));
    ASSERT_TRUE(view);
    EXPECT_EQ(bx->createView("Editor"), nullptr);
    struct Case {
        const char *type;
        tresult result;
    } cases[] = {{"X11EmbedWindowID", kResultTrue},
                 {"NSView", kResultFalse},
                 {"HWND", kResultFalse},
                 {"", kResultFalse},
                 {"X11EmbedWindowIDs", kResultFalse},
                 {nullptr, kResultFalse}};
    for (const Case &c : cases)
        EXPECT_EQ(view->isPlatformTypeSupported(c.type), c.result) << (c.type ? c.type : "null");
    EXPECT_EQ(view->canResize(), kResultTrue);
    ViewRect size;
    ASSERT_EQ(view->getSize(&size), kResultTrue);
    EXPECT_EQ(size.getWidth(), 364);
    EXPECT_EQ(size.getHeight(), 288);
    IPtr<IPlugView> rxView = owned(rx->createView("editor"));
    ASSERT_EQ(rxView->getSize(&size), kResultTrue);
    EXPECT_EQ(size.getHeight(), 236);
}

// Each row sets a scale, asks for a size, and gives the size the view must answer with. Each side
// is held between the default size and 2048, both multiplied by the scale. For example, 100x100 at
// 2 becomes 728x576, and 5000x9000 at 2 becomes 4096x4096.
TEST_F(ViewFixture, SizeConstraintHoldsBothSidesToTheirLimits) {
    struct Case {
        bool bx;
        float scale;
        int w, h, wantW, wantH;
    } cases[] = {
        {true, 1, 100, 100, 364, 288},     {false, 1, 100, 100, 364, 236},
        {true, 1, 5000, 5000, 2048, 2048}, {false, 1, 5000, 5000, 2048, 2048},
        {true, 1, 500, 400, 500, 400},     {true, 1, 364, 288, 364, 288},
        {true, 2, 100, 100, 728, 576},     {true, 2, 5000, 9000, 4096, 4096},
        {false, 2, 800, 600, 800, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.bx ? "BX " : "RX ") << c.w << "x" << c.h << " @" << c.scale);
        IPtr<IPlugView> view = owned((c.bx ? bx : rx)->createView("editor"));
        FUnknownPtr<IPlugViewContentScaleSupport> scaling(view);
        ASSERT_TRUE(scaling);
        EXPECT_EQ(scaling->setContentScaleFactor(c.scale), kResultTrue);
        ViewRect r(10, 20, 10 + c.w, 20 + c.h);
        EXPECT_EQ(view->checkSizeConstraint(&r), kResultTrue);
        // Only the width and height may change; the rectangle keeps its origin at (10, 20).
        EXPECT_EQ(r.left, 10);
        EXPECT_EQ(r.top, 20);
        EXPECT_EQ(r.getWidth(), c.wantW);
        EXPECT_EQ(r.getHeight(), c.wantH);
    }
    IPtr<IPlugView> view = owned(bx->createView("editor"));
    // Null rectangles are rejected rather than read.
    EXPECT_EQ(view->checkSizeConstraint(nullptr), kInvalidArgument);
    EXPECT_EQ(view->onSize(nullptr), kInvalidArgument);
}

TEST_F(ViewFixture, ContentScaleSetsThePixelSizeBeforeAttaching) {
    IPtr<IPlugView> view = owned(bx->createView("editor"));
    FUnknownPtr<IPlugViewContentScaleSupport> scaling(view);
    struct Case {
        float factor;
        tresult result;
        int w, h;
    } cases[] = {{2, kResultTrue, 728, 576},       {1, kResultTrue, 364, 288},
                 {1.5f, kResultTrue, 546, 432},    {0, kInvalidArgument, 546, 432},
                 {-2, kInvalidArgument, 546, 432}, {NAN, kInvalidArgument, 546, 432},
                 {0.5f, kResultTrue, 364, 288}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factor);
        EXPECT_EQ(scaling->setContentScaleFactor(c.factor), c.result);
        ViewRect size;
        view->getSize(&size);
        EXPECT_EQ(size.getWidth(), c.w);
        EXPECT_EQ(size.getHeight(), c.h);
    }
}

/* A host frame without the Linux run loop. */
struct FrameWithoutRunLoop : IPlugFrame {
    tresult PLUGIN_API resizeView(IPlugView *, ViewRect *) override { return kResultTrue; }
    // It answers only for FUnknown and IPlugFrame, so the view's query for the Linux run loop
    // fails. That failure is the case under test.
    tresult PLUGIN_API queryInterface(const TUID iid, void **obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IPlugFrame)
        QUERY_INTERFACE(iid, obj, IPlugFrame::iid, IPlugFrame)
        *obj = nullptr;
        return kNoInterface;
    }
    // The counts are fixed because the frame lives on the stack. It must outlive the view's use of
    // it, which is why tests detach it with setFrame(nullptr).
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

/* A host frame with a run loop that accepts everything and never runs. */
struct FrameWithIdleRunLoop : IPlugFrame, Linux::IRunLoop {
    tresult PLUGIN_API resizeView(IPlugView *, ViewRect *) override { return kResultTrue; }
    // Every registration succeeds but no handler or timer is ever called. The view gets past the
    // run-loop check and fails only at the display.
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler *,
                                            Linux::FileDescriptor) override {
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler *) override {
        return kResultTrue;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler *, Linux::TimerInterval) override {
        return kResultTrue;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler *) override { return kResultTrue; }
    tresult PLUGIN_API queryInterface(const TUID iid, void **obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IPlugFrame)
        QUERY_INTERFACE(iid, obj, IPlugFrame::iid, IPlugFrame)
        QUERY_INTERFACE(iid, obj, Linux::IRunLoop::iid, Linux::IRunLoop)
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// A window id from a host whose display the plug-in cannot reach: no editor,
// no crash, the feed untouched.
TEST_F(ViewFixture, NoEditorWhenTheDisplayCannotBeReached) {
    // The caller's DISPLAY is saved so it can be restored, or removed if it was unset, when the
    // test ends.
    const char *saved = getenv("DISPLAY");
    const std::string display = saved ? saved : "";
    setenv("DISPLAY", ":4093", 1); // no server there
    IPtr<IPlugView> view = owned(rx->createView("editor"));
    FrameWithIdleRunLoop frame;
    view->setFrame(&frame);
    // The window id is arbitrary, since the view must fail on the unreachable display before using
    // it.
    EXPECT_EQ(view->attached(reinterpret_cast<void *>(uintptr_t(0x400001)),
                             kPlatformTypeX11EmbedWindowID),
              kResultFalse);
    // No reader was attached to the feed, so a failed attach leaves nothing painting.
    EXPECT_EQ(rx->visualFeed().readerCount(), 0);
    // The stack frame is detached before it goes out of scope.
    view->setFrame(nullptr);
    if (saved)
        setenv("DISPLAY", display.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

TEST_F(ViewFixture, NoEditorWithoutTheHostsRunLoopOrWithBadArguments) {
    IPtr<IPlugView> view = owned(bx->createView("editor"));
    FrameWithoutRunLoop frame;
    int window = 0; // never used: the view refuses before touching the display
    struct Case {
        const char *name;
        IPlugFrame *frame;
        void *parent;
        const char *type;
    } cases[] = {{"no frame", nullptr, &window, kPlatformTypeX11EmbedWindowID},
                 {"no run loop", &frame, &window, kPlatformTypeX11EmbedWindowID},
                 {"no parent", &frame, nullptr, kPlatformTypeX11EmbedWindowID},
                 {"no type", &frame, &window, nullptr},
                 {"another type", &frame, &window, "NSView"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        view->setFrame(c.frame);
        EXPECT_EQ(view->attached(c.parent, c.type), kResultFalse);
        EXPECT_EQ(bx->visualFeed().readerCount(), 0);
    }
    // The view is detached from the stack frame before the frame is destroyed.
    view->setFrame(nullptr);
}

} // namespace
