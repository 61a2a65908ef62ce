/* Tests of the editor in real X11 windows (run under Xvfb by
 * scripts/editor-tests): the component's editor view embedded in a top-level
 * window of toolkit/x11host.h, drawing on that window's run loop. Opening and
 * closing many times leaves nothing behind (no reader on the feed, nothing
 * registered on the run loop, and no leak under ASan); a window hidden and
 * shown again is drawn whole; two editors with a run loop each keep drawing
 * when the other closes and its loop is freed; the content scale and
 * resizing reach the picture; a second attach is refused.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "panel/host_link.h"
#include "panel/panel_art.h"
#include "plugin/plugin.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "support/pixel.h"
#include "toolkit/x11host.h"

using namespace Steinberg;
using namespace Quaverly;

namespace {

struct Picture {
    std::vector<uint8_t> rgba;
    int32_t w = 0, h = 0;
    Px at(int x, int y) const {
        const uint8_t *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
        return Px{p[0], p[1], p[2], p[3]};
    }
};

Px px(VividColor c) {
    return Px{static_cast<int>(lroundf(c.r * 255)), static_cast<int>(lroundf(c.g * 255)),
              static_cast<int>(lroundf(c.b * 255)), 255};
}

class EditorWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/editor-tests)";
        ASSERT_TRUE(window.ok()) << window.error();
    }

    Picture capture() {
        Picture p;
        EXPECT_TRUE(window.capture(p.rgba, p.w, p.h)) << window.error();
        return p;
    }

    QvHost::EditorWindow window;
};

TEST_F(EditorWindowTest, OpeningAndClosingFiftyTimesLeavesNothingBehind) {
    for (bool bx : {true, false}) {
        SCOPED_TRACE(bx ? "BX" : "RX");
        IPtr<Plugin> plugin = owned(new Plugin(bx));
        ASSERT_EQ(plugin->initialize(nullptr), kResultOk);
        for (int round = 0; round < 50; round++) {
            SCOPED_TRACE(round);
            IPtr<IPlugView> view = owned(plugin->createView("editor"));
            ASSERT_TRUE(view);
            ASSERT_TRUE(window.open(view, bx ? "Quaverly BX" : "Quaverly RX")) << window.error();
            EXPECT_EQ(plugin->visualFeed().readerCount(), 1);
            window.run(0.05); // a few frames
            EXPECT_GE(window.registeredTimers(), 1u);
            EXPECT_GE(window.registeredHandlers(), 1u);
            window.close();
            EXPECT_EQ(plugin->visualFeed().readerCount(), 0);
            EXPECT_EQ(window.registeredTimers(), 0u);
            EXPECT_EQ(window.registeredHandlers(), 0u);
            EXPECT_EQ(HostLoops::registrations(), 0u);
            EXPECT_EQ(HostLoops::attachedLoops(), 0u);
        }
        plugin->terminate();
    }
}

/* Pixels of p inside x, y, w, h that are (or, with same false, are not) c. */
int count(const Picture &p, int x, int y, int w, int h, Px c, bool same = true) {
    int n = 0;
    for (int py = y; py < y + h; py++)
        for (int px = x; px < x + w; px++) n += (p.at(px, py) == c) == same;
    return n;
}

// Hosts close a plug-in window by hiding it and reopen it by showing the same
// window: every reopening shows the title, the status line and the controls,
// not only the moving scene.
TEST_F(EditorWindowTest, HiddenAndShownFiftyTimesIsDrawnWholeEachTime) {
    for (bool bx : {true, false}) {
        SCOPED_TRACE(bx ? "BX" : "RX");
        IPtr<Plugin> plugin = owned(new Plugin(bx));
        ASSERT_EQ(plugin->initialize(nullptr), kResultOk);
        IPtr<IPlugView> view = owned(plugin->createView("editor"));
        ASSERT_TRUE(window.open(view, bx ? "Quaverly BX" : "Quaverly RX")) << window.error();
        window.run(0.5);
        const Px background = px(kCanvasClear);
        for (int round = 0; round < 50; round++) {
            SCOPED_TRACE(round);
            window.hide();
            window.run(0.05);
            window.show();
            window.run(0.25);
            const Picture p = capture();
            ASSERT_EQ(p.w, 364);
            EXPECT_GT(count(p, 100, 10, 164, 16, px(kTitleColor)), 100);  // the title
            EXPECT_GT(count(p, 14, 165, 336, 19, background, false), 40); // the status line
            if (bx) {
                EXPECT_GT(count(p, 14, 240, 336, 33, px(kFaceIdle)), 9000);     // the button
                EXPECT_GT(count(p, 14, 201, 336, 24, background, false), 7000); // the name field
            } else {
                EXPECT_GT(count(p, 14, 190, 336, 28, background, false), 8000); // the menu
            }
            if (HasFailure()) {
                window.screenshot("/tmp/qv-panel-x11-reopened.png");
                break;
            }
        }
        window.close();
        plugin->terminate();
    }
}

// VSTGUI keeps the first editor's run loop for every later one. With a loop
// per window, closing the first editor and freeing its window and loop
// leaves the second one drawing on its own loop, and nothing registered on
// the freed one.
TEST_F(EditorWindowTest, SecondEditorKeepsDrawingWhenTheFirstClosesWithItsLoop) {
    auto first = std::make_unique<QvHost::EditorWindow>();
    ASSERT_TRUE(first->ok());
    IPtr<Plugin> a = owned(new Plugin(false)), b = owned(new Plugin(false));
    IPtr<IPlugView> viewA = owned(a->createView("editor"));
    IPtr<IPlugView> viewB = owned(b->createView("editor"));
    ASSERT_TRUE(first->open(viewA, "Quaverly RX A")) << first->error();
    ASSERT_TRUE(window.open(viewB, "Quaverly RX B")) << window.error();
    for (int i = 0; i < 30; i++) {
        first->run(0.01);
        window.run(0.01);
    }
    first->close();
    EXPECT_EQ(first->registeredTimers(), 0u);
    EXPECT_EQ(first->registeredHandlers(), 0u);
    EXPECT_EQ(a->visualFeed().readerCount(), 0);
    first.reset(); // the host frees the closed window and its loop

    window.run(0.5);
    const Picture before = capture();
    window.run(1.0);
    const Picture after = capture();
    EXPECT_GT(window.mostTimerFires(), 20u); // the canvas timer runs on this loop now
    int moved = 0;
    for (int y = 36; y < 36 + 118; y++)
        for (int x = 14; x < 14 + 336; x++) moved += !(before.at(x, y) == after.at(x, y));
    EXPECT_GT(moved, 100); // the scene still moves
    window.close();
    EXPECT_EQ(b->visualFeed().readerCount(), 0);
    EXPECT_EQ(HostLoops::registrations(), 0u);
}

TEST_F(EditorWindowTest, SecondAttachIsRefusedAndTheFirstViewStays) {
    IPtr<Plugin> plugin = owned(new Plugin(true));
    IPtr<IPlugView> view = owned(plugin->createView("editor"));
    ASSERT_TRUE(window.open(view, "Quaverly BX"));
    window.run(0.3);
    EXPECT_EQ(
        view->attached(reinterpret_cast<void *>(window.windowId()), kPlatformTypeX11EmbedWindowID),
        kResultFalse);
    EXPECT_EQ(plugin->visualFeed().readerCount(), 1);
    window.run(0.2);
    const Picture p = capture();
    EXPECT_EQ(p.at(20, 245), px(kFaceIdle)); // still drawing
    window.close();
    EXPECT_EQ(plugin->visualFeed().readerCount(), 0);
}

/* Where the idle face's left edge and top edge are, in pixels, along the
 * row and column through (x, y): the first face-coloured pixel. */
int firstFaceColumn(const Picture &p, int y) {
    for (int x = 0; x < p.w; x++)
        if (p.at(x, y) == px(kFaceIdle)) return x;
    return -1;
}
int firstFaceRow(const Picture &p, int x) {
    for (int y = 0; y < p.h; y++)
        if (p.at(x, y) == px(kFaceIdle)) return y;
    return -1;
}

TEST_F(EditorWindowTest, ContentScaleAndResizingReachThePicture) {
    IPtr<Plugin> plugin = owned(new Plugin(true));
    IPtr<IPlugView> view = owned(plugin->createView("editor"));
    FUnknownPtr<IPlugViewContentScaleSupport> scaling(view);
    ASSERT_TRUE(scaling);
    ASSERT_EQ(scaling->setContentScaleFactor(2), kResultTrue);
    ASSERT_TRUE(window.open(view, "Quaverly BX"));
    window.run(0.4);
    EXPECT_EQ(window.width(), 728);
    EXPECT_EQ(window.height(), 576);
    Picture p = capture();
    EXPECT_EQ(p.w, 728);
    EXPECT_EQ(firstFaceColumn(p, 490), 28); // 14 points at 2 pixels per point
    EXPECT_EQ(firstFaceRow(p, 40), 480);    // 240 points

    // Back to one pixel per point while open: the view asks the host to resize.
    const int asked = window.resizeRequests();
    ASSERT_EQ(scaling->setContentScaleFactor(1), kResultTrue);
    EXPECT_EQ(window.resizeRequests(), asked + 1);
    window.run(0.4);
    EXPECT_EQ(window.width(), 364);
    p = capture();
    EXPECT_EQ(firstFaceColumn(p, 245), 14);

    // Dragged taller and wider: the face keeps its distance from the bottom,
    // the scene takes the room.
    window.requestSize(500, 400);
    window.run(0.5);
    EXPECT_EQ(window.width(), 500);
    EXPECT_EQ(window.height(), 400);
    p = capture();
    EXPECT_EQ(firstFaceRow(p, 20), 240 + 112);
    EXPECT_EQ(firstFaceColumn(p, 360), 14);
    EXPECT_EQ(p.at(500 - 15, 360), px(kFaceIdle)); // the face reaches 14 from the right

    // Dragged below the minimum: held at the smallest size the panel takes.
    window.requestSize(200, 100);
    window.run(0.5);
    EXPECT_EQ(window.width(), 364);
    EXPECT_EQ(window.height(), 288);
    window.close();
}

} // namespace
