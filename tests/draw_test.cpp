// Tests of the draw context, its frame lifecycle and the filled shapes, read
// back from the frame texture of the software GPU.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/draw_rig.h"
#include "support/pixel.h"
#include "toolkit/png.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"
#include "vivid/draw/gpu.h"

namespace {

// One record per GPU draw captured by the log hook. pipe is the pipeline index, which the additive
// test expects to be 0 before the switch and 1 after it. count is the number of vertices
// submitted, and scissor is the rectangle in force for that draw.
struct LoggedDraw {
    int pipe;
    int32_t count;
    VdScissor scissor;
};

const VividColor kWhite = {1, 1, 1, 1};
const VividColor kRed = {1, 0, 0, 1};
// The tests compare every pixel that should stay untouched after new_frame() against this opaque
// black.
const Px kBlack = {0, 0, 0, 255};

// A context drawing into one BGRA frame texture, with every GPU draw logged.
class DrawTest : public ::testing::Test, public DrawRig {
protected:
    // W and H size both the rig's frame texture and the bounds that the expectations use, such as
    // lit counts of W * H and loops over every column.
    static const int W = 64, H = 48;

    // DrawRig owns the device, the context d, the frame texture tex and the frame record. It also
    // provides new_frame(), pixel(), lit_pixels() and snapshot(), which the tests below use.
    DrawTest() : DrawRig(W, H) {}

    // The context must exist before the hook is installed. The hook sits on the backend, so every
    // flush in every test appends to draws.
    void SetUp() override {
        ASSERT_NE(d, nullptr);
        vd_set_draw_log(draw_backend(d), &DrawTest::log_draw, this);
    }

    // Static trampoline for the C callback: user carries the fixture. The vertex data is ignored,
    // so only the pipeline, the count and the scissor are kept.
    static void log_draw(void *user, int pipe, int32_t count, VdScissor sc, const VdVertex *) {
        static_cast<DrawTest *>(user)->draws.push_back(LoggedDraw{pipe, count, sc});
    }

    std::vector<LoggedDraw> draws;
};

// ---- Context and state ---------------------------------------------------

TEST(DrawContextTest, CreationChecksDeviceAndFormat) {
    // One device serves every case, and a null device must be refused whatever the format. Formats
    // 80 and 70 are accepted, while 81 and 0 are refused.
    VividGpuDevice *dev = vivid_gpu_device_create();
    struct Case {
        VividGpuDevice *dev;
        uint32_t format;
        bool ok;
    } cases[] = {
        {dev, 80, true}, {dev, 70, true}, {dev, 81, false}, {dev, 0, false}, {nullptr, 80, false}};
    for (const Case &c : cases) {
        VividDraw *d = vivid_draw_create(c.dev, c.format);
        EXPECT_EQ(d != nullptr, c.ok) << "format " << c.format;
        // Only an accepted context is queried. It reports the format and device it was made with,
        // a scale of 1 and an alpha of 1.
        if (d) {
            EXPECT_EQ(vivid_draw_pixel_format(d), c.format);
            EXPECT_EQ(vivid_draw_device(d), dev);
            EXPECT_EQ(vivid_draw_scale(d), 1.0f);
            EXPECT_EQ(vivid__draw_alpha_get(d), 1.0f);
        }
        // This call also runs for refused cases, where d is null, so destroy must tolerate a null
        // context.
        vivid_draw_destroy(d);
    }
    vivid_gpu_device_release(dev);
}

TEST(DrawContextTest, NullContextGivesNeutralValues) {
    VividDraw *d = nullptr;
    // The outputs are preset to non-zero values so the test can see that a null context overwrites
    // them with zeros rather than leaving them alone.
    int32_t w = 7, h = 7;
    float x = 5, y = 5;
    vivid__draw_frame_size(d, &w, &h);
    vivid_draw_origin_get(d, &x, &y);
    VividRect r{1, 2, 3, 4};
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(vivid_draw_scale(d), 1.0f);
    // With no context, snap uses scale 1 and origin 0, so 2.5 lands on the whole pixel 3.
    EXPECT_EQ(vivid_draw_snap(d, 2.5f), 3.0f);
    EXPECT_FALSE(vivid_draw_clip_get(d, &r));
    EXPECT_EQ(vivid__draw_alpha_get(d), 1.0f);
    EXPECT_FALSE(vivid__draw_visible(d, 0, 0, 1, 1));
    EXPECT_EQ(vivid__draw_culled(d), 0);
    EXPECT_EQ(vivid_draw_device(d), nullptr);
    EXPECT_EQ(vivid_draw_pixel_format(d), 0u);
    // The drawing calls below carry no expectations. They only have to return without touching
    // anything when the context is null.
    vivid_draw_begin(d, 0, 0, 1);
    vivid_fill_rect(d, r, kWhite);
    vivid_line(d, 0, 0, 1, 1, 1, kWhite);
    vivid_draw_end(d);
    vivid_draw_destroy(d);
}

// Every scale that is not a finite positive number falls back to 1, including zero, negatives, NaN
// and -infinity. Each case opens and closes its own scope within one frame.
TEST_F(DrawTest, BeginScaleFallsBackToOne) {
    struct Case {
        float given, used;
    } cases[] = {{0, 1}, {-2, 1}, {NAN, 1}, {-INFINITY, 1}, {2, 2}, {0.5f, 0.5f}};
    new_frame();
    for (const Case &c : cases) {
        vivid_draw_begin(d, 0, 0, c.given);
        EXPECT_EQ(vivid_draw_scale(d), c.used) << "scale " << c.given;
        vivid_draw_end(d);
    }
}

TEST_F(DrawTest, SixNestedScopesRestoreOnlySavedLevels) {
    new_frame();
    for (int i = 1; i <= 6; i++) {
        // Each level gets origin x = i and alpha i / 10, so the state restored by each end shows
        // which level it came from.
        vivid_draw_begin(d, (float)i, 0, 1);
        vivid_draw_alpha(d, i / 10.0f);
    }
    // The sixth scope's end keeps its own state; the fifth scope's state was
    // never saved, so its end returns to the fourth, and so on.
    const float expected_origin[] = {6, 4, 3, 2, 1};
    for (float want : expected_origin) {
        vivid_draw_end(d);
        float x = -1;
        vivid_draw_origin_get(d, &x, nullptr);
        EXPECT_EQ(x, want);
        EXPECT_FLOAT_EQ(vivid__draw_alpha_get(d), want / 10.0f);
    }
    // The loop performs five ends for six begins, and this sixth end closes the outermost scope.
    vivid_draw_end(d);
}

TEST_F(DrawTest, EndWithoutBeginDoesNothing) {
    new_frame();
    vivid_draw_end(d);
    vivid_draw_end(d);
    // An end without a matching begin also skips the pending clear, so the texture still holds the
    // zeros it had before.
    EXPECT_EQ(pixel(0, 0), (Px{0, 0, 0, 0})); // no clear was performed
    vivid_draw_begin(d, 0, 0, 2);
    EXPECT_EQ(vivid_draw_scale(d), 2.0f);
    vivid_fill_rect(d, VividRect{0, 0, 1, 1}, kWhite);
    vivid_draw_end(d);
    // At scale 2 the one-unit rectangle covers pixels 0..2, so pixel (1,1) is lit. This shows the
    // stray ends left the context able to open a normal scope.
    EXPECT_EQ(pixel(1, 1), (Px{255, 255, 255, 255}));
}

TEST_F(DrawTest, ClearNeedsAScope) {
    struct Case {
        const char *name;
        bool clear;
        bool scope;
        bool cleared;
    } cases[] = {{"clear, empty scope", true, true, true},
                 {"clear, no scope", true, false, false},
                 {"no clear, empty scope", false, true, false}};
    for (const Case &c : cases) {
        // Filling the texture with 0x55 bytes makes a missing clear visible, because the clear
        // colour differs in every channel.
        std::vector<uint8_t> pattern((size_t)W * H * 4, 0x55);
        vivid_gpu_texture_write(tex, pattern.data());
        // The rig owns frame, so the previous record is released before a fresh one replaces it
        // for each case.
        if (frame) vivid_gpu_frame_release(frame);
        frame = vivid_gpu_frame_create(dev);
        vivid_draw_frame(d, frame, tex, 0, 0, c.clear, 0.2f, 0.4f, 0.6f, 1);
        if (c.scope) {
            vivid_draw_begin(d, 0, 0, 1);
            vivid_draw_end(d);
        }
        // The clear colour 0.2, 0.4, 0.6 becomes 51, 102, 153 in bytes. Without a clear, the 0x55
        // pattern must survive in all four channels.
        Px want = c.cleared ? Px{51, 102, 153, 255} : Px{0x55, 0x55, 0x55, 0x55};
        EXPECT_EQ(pixel(10, 10), want) << c.name;
        EXPECT_EQ(pixel(W - 1, H - 1), want) << c.name;
    }
}

TEST_F(DrawTest, ClearHappensOnceAcrossScopes) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    vivid_fill_rect(d, VividRect{0, 0, 4, 4}, kRed);
    vivid_draw_end(d);
    // If the second scope cleared again, the red square from the first scope would be lost. Pixel
    // (20,20) is still black, which shows the single clear happened.
    vivid_draw_begin(d, 0, 0, 1); // the second scope loads what the first drew
    vivid_fill_rect(d, VividRect{8, 0, 4, 4}, kWhite);
    vivid_draw_end(d);
    EXPECT_EQ(pixel(1, 1), (Px{255, 0, 0, 255}));
    EXPECT_EQ(pixel(9, 1), (Px{255, 255, 255, 255}));
    EXPECT_EQ(pixel(20, 20), kBlack);
}

TEST_F(DrawTest, ShapesBeforeFirstBeginDrawnByNextFlush) {
    new_frame();
    vivid_fill_rect(d, VividRect{2, 2, 3, 3}, kRed); // outside every scope
    vivid_draw_begin(d, 0, 0, 1);                    // the outermost begin keeps it pending
    // The shape queued outside any scope stays in the batch through begin. The single draw seen at
    // end carries it.
    EXPECT_TRUE(draws.empty());
    vivid_draw_end(d);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(pixel(3, 3), (Px{255, 0, 0, 255}));
}

TEST_F(DrawTest, PendingShapesDiscardedByNextFrame) {
    new_frame();
    vivid_fill_rect(d, VividRect{2, 2, 3, 3}, kRed);
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    vivid_draw_end(d);
    // new_frame() throws away the rectangle queued in the previous frame, so the empty scope has
    // nothing to flush.
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(pixel(3, 3), kBlack);
}

TEST_F(DrawTest, ZeroWidthClipDropsDrawsAndCullsShapes) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    VividRect clip{10, 10, 0, 20};
    vivid_draw_clip(d, &clip);
    // The counter is read after the clip is set, so the expected increase counts only the three
    // shapes below. The text counts as one shape, not one per glyph.
    int culled = vivid__draw_culled(d);
    vivid_fill_rect(d, VividRect{30, 30, 4, 4}, kWhite); // beyond the slack: culled
    vivid_fill_rect(d, VividRect{0, 40, 4, 4}, kWhite);  // culled
    vivid_pixtext(d, "HI", 0, 40, 2, 1, kWhite);         // culled as a whole
    EXPECT_EQ(vivid__draw_culled(d), culled + 3);
    vivid_fill_rect(d, VividRect{9, 12, 3, 3}, kWhite); // within the slack: batched
    vivid_draw_end(d);
    // The rectangle that passed the cull check is still batched, but a scissor of width zero makes
    // the flush submit nothing.
    EXPECT_TRUE(draws.empty()); // the empty scissor dropped the batch
    EXPECT_EQ(lit_pixels(), 0);
}

TEST_F(DrawTest, ClipBelongsToTheScope) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    VividRect got{}, clip{1, 2, 3, 4};
    EXPECT_FALSE(vivid_draw_clip_get(d, &got));
    vivid_draw_clip(d, &clip);
    // A null output pointer is accepted, and the return value still reports whether a clip is set.
    EXPECT_TRUE(vivid_draw_clip_get(d, nullptr));
    ASSERT_TRUE(vivid_draw_clip_get(d, &got));
    EXPECT_EQ(got.w, 3);
    vivid_draw_begin(d, 5, 5, 2); // a nested scope starts without a clip
    EXPECT_FALSE(vivid_draw_clip_get(d, &got));
    vivid_draw_end(d); // and the enclosing clip is back
    ASSERT_TRUE(vivid_draw_clip_get(d, &got));
    EXPECT_EQ(got.h, 4);
    // Passing nullptr removes the clip from the current scope.
    vivid_draw_clip(d, nullptr);
    EXPECT_FALSE(vivid_draw_clip_get(d, &got));
    vivid_draw_end(d);
}

TEST_F(DrawTest, ClipPartlyOutsideIsCutToTheArea) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 2);
    // At scale 2 the clip's units double into pixels. Intersecting -10..20 x -10..14 with the 64 x
    // 48 texture leaves the scissor 0,0,20,14, which lights 280 pixels.
    VividRect clip{-5, -5, 15, 12}; // pixels -10..20 x -10..14
    vivid_draw_clip(d, &clip);
    vivid_fill_rect(d, VividRect{-10, -10, 100, 100}, kWhite);
    vivid_draw_end(d);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].scissor.x, 0);
    EXPECT_EQ(draws[0].scissor.y, 0);
    EXPECT_EQ(draws[0].scissor.w, 20);
    EXPECT_EQ(draws[0].scissor.h, 14);
    EXPECT_EQ(lit_pixels(), 20 * 14);
    EXPECT_EQ(pixel(19, 13).r, 255);
}

// The rectangle's pixels are fixed when it is queued. The clip, however, is turned into a scissor
// with the origin in force at the flush, so the 10 x 10 window moves to 20..29 while the shape
// stays at 0..40.
TEST_F(DrawTest, ScissorFollowsOriginInForceAtFlush) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    VividRect clip{0, 0, 10, 10};
    vivid_draw_clip(d, &clip);
    vivid_fill_rect(d, VividRect{0, 0, 40, 40}, kWhite); // pixels 0..40, still pending
    vivid_draw_origin(d, 20, 20);
    EXPECT_TRUE(draws.empty()); // moving the origin does not flush
    vivid_draw_flush(d);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].scissor.x, 20);
    EXPECT_EQ(draws[0].scissor.y, 20);
    EXPECT_EQ(pixel(5, 5), kBlack);                     // the shape kept its pixels...
    EXPECT_EQ(pixel(25, 25), (Px{255, 255, 255, 255})); // ...seen through the moved scissor
    EXPECT_EQ(pixel(35, 35), kBlack);
    EXPECT_EQ(lit_pixels(), 100);
    vivid_draw_end(d);
}

TEST_F(DrawTest, AdditiveToggleSplitsTheBatch) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    vivid_fill_rect(d, VividRect{0, 0, 4, 4}, VividColor{0.5f, 0, 0, 1});
    vivid_draw_additive(d, true);
    EXPECT_TRUE(draws.empty()); // the switch itself does not flush
    vivid_fill_rect(d, VividRect{2, 0, 4, 4}, VividColor{0.5f, 0, 0, 1});
    vivid_draw_end(d);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].pipe, 0);
    EXPECT_EQ(draws[1].pipe, 1);
    // The first rectangle blends half red over black: 127.5 rounds to 128. The additive rectangle
    // overlaps columns 2..3.
    EXPECT_EQ(pixel(1, 1), (Px{128, 0, 0, 255}));
    EXPECT_EQ(pixel(3, 1), (Px{255, 0, 0, 255})); // 128 + 127.5 rounds to 255 (clamped)
    EXPECT_EQ(pixel(5, 1), (Px{128, 0, 0, 255}));
}

TEST_F(DrawTest, VisibleBeforeAnyFrameIsTrue) {
    // With no frame set, the check cannot cull anything, so it answers true and leaves the counter
    // at zero.
    EXPECT_TRUE(vivid__draw_visible(d, 5000, 5000, 1, 1));
    EXPECT_EQ(vivid__draw_culled(d), 0);
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // Within a frame the visible area extends one pixel past each edge. An x of W touches that
    // margin, while W + 1 lies outside it and is counted as culled, once.
    EXPECT_TRUE(vivid__draw_visible(d, W, 0, 1, 1)); // touches the slack
    EXPECT_FALSE(vivid__draw_visible(d, W + 1, 0, 1, 1));
    EXPECT_EQ(vivid__draw_culled(d), 1);
    vivid_draw_end(d);
}

TEST_F(DrawTest, FrameSizeFallsBackToTheTexture) {
    struct Case {
        int32_t w, h, want_w, want_h;
        bool with_tex;
    } cases[] = {
        {0, 0, W, H, true}, {-3, 10, W, 10, true}, {30, 20, 30, 20, true}, {0, 0, 1, 1, false}};
    for (const Case &c : cases) {
        vivid_draw_frame(d, nullptr, c.with_tex ? tex : nullptr, c.w, c.h, false, 0, 0, 0, 0);
        int32_t w = 0, h = 0;
        vivid__draw_frame_size(d, &w, &h);
        EXPECT_EQ(w, c.want_w);
        EXPECT_EQ(h, c.want_h);
    }
}

TEST_F(DrawTest, ReleasedFrameOrTextureDropsDraws) {
    VividGpuTexture *other = vivid_gpu_texture_create(dev, W, H, VIVID_PIXEL_BGRA8);
    VividGpuFrame *f = vivid_gpu_frame_create(dev);
    // The frame is set up with a clear to white, so a clear that did run would show on tex later
    // in this test.
    vivid_draw_frame(d, f, other, 0, 0, true, 1, 1, 1, 1);
    vivid_gpu_texture_release(other); // the renderer holds frame textures weakly
    vivid_draw_begin(d, 0, 0, 1);
    vivid_fill_rect(d, VividRect{0, 0, 4, 4}, kWhite);
    vivid_draw_end(d);
    EXPECT_TRUE(draws.empty());
    vivid_gpu_frame_release(f);
    vivid_draw_frame(d, nullptr, tex, 0, 0, true, 1, 1, 1, 1); // no frame record
    vivid_draw_begin(d, 0, 0, 1);
    vivid_fill_rect(d, VividRect{0, 0, 4, 4}, kWhite);
    vivid_draw_end(d);
    // The texture was released, or there was no frame record, so nothing was submitted in either
    // scope. Pixel (0,0) of tex staying all zero shows the clear was skipped as well.
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(pixel(0, 0), (Px{0, 0, 0, 0}));
}

// A frame may be declared larger than its texture; draws are cut to the
// texture's real size. Every pixel is lit and nothing is written past the
// pixel buffer (the ASan run checks the writes).
TEST(DrawFrameTest, FrameLargerThanItsTextureStaysInside) {
    const int w = 9, h = 7;
    // A 9 x 7 texture whose frame is declared as 18 x 14. The 2 x 2 picture target is created
    // once, and a return value of 0 means success.
    DrawRig rig(w, h);
    VividTarget picture = {};
    ASSERT_EQ(vivid_target_ensure(rig.d, &picture, 2, 2), 0);
    struct Case {
        const char *name;
        void (*paint)(VividDraw *d, VividTarget *t);
    } cases[] = {
        {"rectangle",
         [](VividDraw *d, VividTarget *) {
             vivid_fill_rect(d, VividRect{0, 0, 2 * w, 2 * h}, kWhite);
         }},
        {"triangle",
         [](VividDraw *d, VividTarget *) {
             vivid_fill_tri(d, -1, -1, 4 * w, -1, -1, 4 * h, kWhite);
         }},
        {"picture",
         [](VividDraw *d, VividTarget *t) { vivid__draw_picture(d, t, true, 0, 0, 2 * w, 2 * h); }},
    };
    for (const Case &c : cases) {
        // Each case clears to opaque black and declares twice the texture's size.
        rig.new_frame(true, VividColor{0, 0, 0, 1}, 2 * w, 2 * h);
        int32_t fw = 0, fh = 0;
        vivid__draw_frame_size(rig.d, &fw, &fh);
        EXPECT_EQ(fw, 2 * w);
        EXPECT_EQ(fh, 2 * h);
        // An empty target scope with a white clear colour fills the picture with white, so the
        // picture case lights every pixel it reaches.
        vivid_target_begin(rig.d, &picture, 1, 1, 1, 1);
        vivid_target_end(rig.d);
        vivid_draw_begin(rig.d, 0, 0, 1);
        c.paint(rig.d, &picture);
        vivid_draw_end(rig.d);
        // All three shapes reach past the declared frame. Each must light exactly the 63 real
        // pixels, ending with the last one at (8,6).
        EXPECT_EQ(rig.lit_pixels(), w * h) << c.name;
        EXPECT_EQ(rig.pixel(w - 1, h - 1), (Px{255, 255, 255, 255})) << c.name;
    }
    vivid_target_free(&picture);
}

TEST_F(DrawTest, SnapLandsOnWholePixels) {
    new_frame();
    vivid_draw_begin(d, 0.25f, 0, 2);
    // The origin is added in pixels after scaling: 1.2 * 2 + 0.25 = 2.65 rounds to 3, and (3 -
    // 0.25) / 2 = 1.375. Likewise 0 maps to 0.25, rounds to 0, and comes back as -0.125.
    EXPECT_FLOAT_EQ(vivid_draw_snap(d, 1.2f), 1.375f); // 2.65 -> pixel 3
    EXPECT_FLOAT_EQ(vivid_draw_snap(d, 0.0f), -0.125f);
    vivid_draw_end(d);
}

TEST_F(DrawTest, AlphaClampsAndScalesShapes) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    struct Case {
        float set, got;
    } cases[] = {{0.5f, 0.5f}, {2, 1}, {-1, 0}, {NAN, 1}};
    for (const Case &c : cases) {
        vivid_draw_alpha(d, c.set);
        EXPECT_EQ(vivid__draw_alpha_get(d), c.got);
    }
    vivid_draw_alpha(d, 0.5f);
    vivid_fill_rect(d, VividRect{0, 0, 2, 2}, kWhite);
    vivid_draw_end(d);
    // White at alpha 0.5 over black gives 127.5, which rounds to 128.
    EXPECT_EQ(pixel(0, 0), (Px{128, 128, 128, 255}));
}

// ---- Snapped rectangles --------------------------------------------------

struct CoverageCase {
    const char *name;
    // x and w are in units at scale 1. column is the one expected lit column, and opacity is its
    // expected red level as a fraction of 255.
    float x, w;
    int column; // -1: nothing drawn
    float opacity;
};

// The expectations match rounding each edge to a whole pixel. 10.3 and 10.9 round to 10 and 11,
// giving one opaque column. When both edges round to the same pixel, as 5.0..5.3 or 10.6..11.4 do,
// one column is kept at an opacity equal to the width. A negative width covers the same span as
// its mirror.
TEST_F(DrawTest, ThinRectanglesCoverOneColumn) {
    const CoverageCase cases[] = {
        {"0.3 wide", 5.0f, 0.3f, 5, 0.3f},       {"10.6 to 11.4", 10.6f, 0.8f, 11, 0.8f},
        {"10.3 to 10.9", 10.3f, 0.6f, 10, 1.0f}, {"negative width", 11.4f, -0.8f, 11, 0.8f},
        {"zero width", 5.0f, 0.0f, -1, 0},       {"NaN width", 5.0f, NAN, -1, 0},
    };
    for (const CoverageCase &c : cases) {
        new_frame();
        vivid_draw_begin(d, 0, 0, 1);
        vivid_fill_rect(d, VividRect{c.x, 2, c.w, 4}, kWhite);
        vivid_draw_end(d);
        if (c.column < 0) {
            EXPECT_EQ(lit_pixels(), 0) << c.name;
            continue;
        }
        // The rectangle spans y 2..6, so a drawn case lights four pixels in its column. Alpha
        // stays 255 because the blend is over opaque black.
        EXPECT_EQ(lit_pixels(), 4) << c.name;
        EXPECT_NEAR(pixel(c.column, 3).r, c.opacity * 255, 1.0) << c.name;
        EXPECT_EQ(pixel(c.column, 3).a, 255) << c.name;
    }
}

TEST_F(DrawTest, GradientsKeepColoursOnScreenCorners) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    VividColor blue{0, 0, 1, 1};
    // The negative height is normalised to y 0..10, and the first colour still sits at the top.
    // Row centres give 0.05 and 0.95 of the ramp: 255 * 0.95 = 242.25 and 255 * 0.05 = 12.75.
    vivid_fill_rect_vgrad(d, VividRect{0, 10, 8, -10}, kRed, blue); // negative height
    vivid_fill_rect_hgrad(d, VividRect{20, 0, 10, 4}, kRed, blue);
    vivid_draw_end(d);
    // Row centres at 0.5 and 9.5 of a 10-pixel ramp.
    EXPECT_EQ(pixel(3, 0), (Px{242, 0, 13, 255}));
    EXPECT_EQ(pixel(3, 9), (Px{13, 0, 242, 255}));
    EXPECT_EQ(pixel(20, 2), (Px{242, 0, 13, 255}));
    EXPECT_EQ(pixel(29, 2), (Px{13, 0, 242, 255}));
    for (int y = 0; y < 10; y++) EXPECT_EQ(pixel(0, y), pixel(7, y)); // rows constant
}

TEST_F(DrawTest, FrameRectBorders) {
    struct Case {
        const char *name;
        VividRect box;
        float width;
        int lit;
        // edge is the pixel (4,6), on the left side two rows below the top. centre is the pixel at
        // row 9, halfway across the box.
        Px edge;   // pixel (box.x, box.y + 2)
        Px centre; // pixel at the box's centre
    } cases[] = {
        {"width 3 on 5 pixels: one solid box",
         {4, 4, 5, 10},
         3,
         50,
         {255, 255, 255, 255},
         {255, 255, 255, 255}},
        {"width 1 border", {4, 4, 10, 10}, 1, 36, {255, 255, 255, 255}, kBlack},
        {"width 0.4: one pixel at 0.4", {4, 4, 10, 10}, 0.4f, 36, {102, 102, 102, 255}, kBlack},
        {"zero width", {4, 4, 10, 10}, 0, 0, kBlack, kBlack},
        {"empty box", {4, 4, 0, 10}, 1, 0, kBlack, kBlack},
    };
    for (const Case &c : cases) {
        new_frame();
        vivid_draw_begin(d, 0, 0, 1);
        vivid_frame_rect(d, c.box, c.width, kWhite);
        vivid_draw_end(d);
        EXPECT_EQ(lit_pixels(), c.lit) << c.name;
        EXPECT_EQ(pixel(4, 6), c.edge) << c.name;
        EXPECT_EQ(pixel((int)(c.box.x + c.box.w / 2), 9), c.centre) << c.name;
    }
}

// Shapes reaching far beyond the render area (here 1e7 to 1e30 pixels) are
// clipped to it, not dropped.
TEST_F(DrawTest, HugeShapesCoverTheArea) {
    // The rectangle case uses 1e30 for big. The other cases pass their own extents.
    const float big = 1e30f;
    struct Case {
        const char *name;
        void (*paint)(VividDraw *d, float big);
        int lit;
    } cases[] = {
        {"rectangle",
         [](VividDraw *d, float big) {
             vivid_fill_rect(d, VividRect{-big, -big, 2 * big, 2 * big}, kWhite);
         },
         W * H},
        {"rectangle of infinite width",
         [](VividDraw *d, float) {
             // An infinite width still starts at x = 10, leaving 54 columns over 5 rows.
             vivid_fill_rect(d, VividRect{10, 10, INFINITY, 5}, kWhite);
         },
         (W - 10) * 5},
        {"gradient",
         [](VividDraw *d, float) {
             vivid_fill_rect_vgrad(d, VividRect{-1e8f, 0, 2e8f, H}, kRed, kWhite);
         },
         W * H},
        {"triangle",
         [](VividDraw *d, float) {
             vivid_fill_tri(d, -1e7f, -1e7f, 1e8f, -1e7f, -1e7f, 1e8f, kWhite);
         },
         W * H},
    };
    for (const Case &c : cases) {
        new_frame();
        vivid_draw_begin(d, 0, 0, 1);
        c.paint(d, big);
        vivid_draw_end(d);
        EXPECT_EQ(lit_pixels(), c.lit) << c.name;
    }
    // A line across the whole area, far longer than fixed point reaches.
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // A width of 2 centred on y = 20 covers rows 19 and 20 across every column. Row 10 stays
    // black, so the slight slope did not smear the line.
    vivid_line(d, -1e7f, 20, 1e7f, 20.0001f, 2, kWhite);
    vivid_draw_end(d);
    for (int x = 0; x < W; x++) {
        EXPECT_EQ(pixel(x, 19), (Px{255, 255, 255, 255})) << x;
        EXPECT_EQ(pixel(x, 20), (Px{255, 255, 255, 255})) << x;
        EXPECT_EQ(pixel(x, 10), kBlack) << x;
    }
}

// ---- Feathered polygons --------------------------------------------------

TEST_F(DrawTest, DegenerateConvexPolygonsDrawNothing) {
    const float xs9[9] = {0, 10, 20, 20, 20, 10, 0, 0, 5};
    const float ys9[9] = {0, 0, 0, 10, 20, 20, 20, 10, 5};
    const float xs[3] = {2, 10, 18}, ys[3] = {2, 10, 18}; // collinear
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // This nine-point outline has collinear points along its sides and ends on an interior point,
    // and it draws nothing. So do two points, three collinear points, a null x array, a triangle
    // with two equal corners and a diamond of zero half-width.
    vivid_fill_convex(d, xs9, ys9, 9, kWhite);
    vivid_fill_convex(d, xs, ys, 2, kWhite);
    vivid_fill_convex(d, xs, ys, 3, kWhite);
    vivid_fill_convex(d, nullptr, ys, 3, kWhite);
    vivid_fill_tri(d, 5, 5, 5, 5, 9, 9, kWhite);
    vivid_fill_diamond(d, 10, 10, 0, 5, kWhite);
    vivid_draw_end(d);
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(lit_pixels(), 0);
}

TEST_F(DrawTest, TriangleWindingDoesNotMatter) {
    struct Case {
        float x0, y0, x1, y1, x2, y2;
    } cases[] = {
        {4, 4, 40, 10, 12, 30}, {10.3f, 2.7f, 50.1f, 40.2f, 3.3f, 44.9f}, {30, 2, 45, 40, 20, 30}};
    for (const Case &c : cases) {
        new_frame();
        vivid_draw_begin(d, 0, 0, 1);
        // Each triangle is drawn once in each vertex order with the same translucent colour, and
        // the two snapshots are compared byte by byte.
        vivid_fill_tri(d, c.x0, c.y0, c.x1, c.y1, c.x2, c.y2, VividColor{1, 0.5f, 0.25f, 0.9f});
        vivid_draw_end(d);
        std::vector<uint8_t> cw = snapshot();
        new_frame();
        vivid_draw_begin(d, 0, 0, 1);
        vivid_fill_tri(d, c.x0, c.y0, c.x2, c.y2, c.x1, c.y1, VividColor{1, 0.5f, 0.25f, 0.9f});
        vivid_draw_end(d);
        std::vector<uint8_t> ccw = snapshot();
        // The fringe quads split along the other diagonal; with vertices
        // snapped to 1/256 pixel that may move a value by one step, no more.
        int worst = 0;
        for (size_t i = 0; i < cw.size(); i++) worst = std::max(worst, abs(cw[i] - ccw[i]));
        EXPECT_LE(worst, 1) << "triangle " << c.x0 << "," << c.y0;
        // This guards against both orders drawing nothing, which would trivially pass the
        // comparison.
        EXPECT_GT(lit_pixels(), 10);
    }
}

TEST_F(DrawTest, FeatheredTriangleIsOpaqueInsideAndFadesAtEdges) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // The two legs lie on x = 4.5 and y = 4.5, exactly through pixel centres. The fade therefore
    // runs from half a pixel outside each edge to half a pixel inside it.
    vivid_fill_tri(d, 4.5f, 4.5f, 44.5f, 4.5f, 4.5f, 44.5f, kWhite);
    vivid_draw_end(d);
    EXPECT_EQ(pixel(10, 10), (Px{255, 255, 255, 255}));
    EXPECT_EQ(pixel(10, 5), (Px{255, 255, 255, 255})); // half a pixel inside: opaque
    EXPECT_EQ(pixel(10, 4).r, 128);                    // centre on the true edge: half
    EXPECT_EQ(pixel(4, 10).r, 128);
    EXPECT_EQ(pixel(10, 3), kBlack); // a whole pixel outside: nothing
    EXPECT_EQ(pixel(3, 10), kBlack);
}

TEST_F(DrawTest, LinesVerticalHorizontalSlanted) {
    struct Case {
        const char *name;
        float scale, x0, y0, x1, y1, width;
        int lit;
    } cases[] = {
        {"vertical at scale 2, cut at the left edge", 2, 0, 0, 0, 10, 1, 20},
        {"horizontal", 1, 2, 5, 12, 5, 2, 20},
        {"equal ends", 1, 7, 7, 7, 7, 1, 0},
        {"zero width", 1, 0, 0, 10, 10, 0, 0},
        {"NaN width", 1, 0, 0, 10, 10, NAN, 0},
    };
    for (const Case &c : cases) {
        new_frame();
        vivid_draw_begin(d, 0, 0, c.scale);
        vivid_line(d, c.x0, c.y0, c.x1, c.y1, c.width, kWhite);
        vivid_draw_end(d);
        EXPECT_EQ(lit_pixels(), c.lit) << c.name;
    }
    // The vertical line covers x = -1..1 in pixels: only column 0 is on the texture.
    new_frame();
    vivid_draw_begin(d, 0, 0, 2);
    vivid_line(d, 0, 0, 0, 10, 1, kWhite);
    vivid_draw_end(d);
    for (int y = 0; y < 20; y++) EXPECT_EQ(pixel(0, y), (Px{255, 255, 255, 255}));
    EXPECT_EQ(pixel(1, 5), kBlack);
    EXPECT_EQ(pixel(0, 20), kBlack);
}

TEST_F(DrawTest, ThinSlantedLineIsOnePixelAtHalfOpacity) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // A width below one pixel is drawn as a one-pixel-wide quad at reduced opacity. The peak of
    // 128 shows that width 0.5 became half opacity.
    vivid_line(d, 5.5f, 5.5f, 45.5f, 25.5f, 0.5f, kWhite);
    vivid_draw_end(d);
    int peak = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            Px p = pixel(x, y);
            peak = std::max(peak, p.r);
            // The one-pixel quad fades to nothing one pixel from its centre line.
            float dist = fabsf((y + 0.5f - 5.5f) * 40 - (x + 0.5f - 5.5f) * 20) / sqrtf(2000);
            if (dist > 1.001f) {
                EXPECT_EQ(p.r, 0) << x << "," << y;
            }
        }
    // The centre (7.5,6.5) is offset by (2,1) from the start, parallel to the direction, so its
    // distance is zero.
    EXPECT_NEAR(pixel(7, 6).r, 128, 1); // a centre on the line: half opacity
    EXPECT_NEAR(pixel(25, 15).r, 128, 1);
    EXPECT_NEAR(peak, 128, 1);
}

TEST_F(DrawTest, StripCountsAndMergedLastPoint) {
    const float ux[3] = {2, 20, 40}, uy[3] = {10, 5, 10};
    const float lx[3] = {2, 20, 40}, ly[3] = {20, 25, 10}; // last points equal: merged
    const float lx_open[3] = {2, 20, 40}, ly_open[3] = {20, 25, 20};
    float big[17];
    for (int i = 0; i < 17; i++) big[i] = (float)i;
    struct Case {
        const char *name;
        const float *ux, *uy, *lx, *ly;
        int n;
        // count reports vertices, three per triangle. So 13 triangles give 39 and 16 triangles
        // give 48.
        int32_t vertices; // drawn GPU vertices, 0: nothing
    } cases[] = {
        {"n = 1", ux, uy, lx, ly, 1, 0},
        {"n = 17", big, big, big, big, 17, 0},
        // m = 5 points: 3 interior + 10 fringe triangles.
        {"merged last point", ux, uy, lx, ly, 3, 13 * 3},
        // m = 6 points: 4 interior + 12 fringe triangles.
        {"open end", ux, uy, lx_open, ly_open, 3, 16 * 3},
    };
    for (const Case &c : cases) {
        draws.clear();
        new_frame();
        vivid_draw_begin(d, 0, 0, 1);
        vivid_fill_strip(d, c.ux, c.uy, c.lx, c.ly, c.n, kWhite);
        vivid_draw_end(d);
        int32_t drawn = draws.empty() ? 0 : draws[0].count;
        EXPECT_EQ(drawn, c.vertices) << c.name;
    }
    // This checks the last case, the open-ended strip. At x = 20 it spans from y 5 to y 25.
    EXPECT_EQ(pixel(20, 15), (Px{255, 255, 255, 255}));
}

TEST_F(DrawTest, StripBelowHalfAStepDrawsNothing) {
    const float ux[2] = {2, 40}, uy[2] = {2, 2}, lx[2] = {2, 40}, ly[2] = {20, 20};
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // Alpha 0.0019 gives about 0.48 of one 8-bit step, so the whole strip is skipped before
    // anything is batched.
    vivid_fill_strip(d, ux, uy, lx, ly, 2, VividColor{1, 1, 1, 0.0019f});
    vivid_draw_end(d);
    EXPECT_TRUE(draws.empty());
}

TEST_F(DrawTest, QuadTakesOneColourPerCorner) {
    const float xs[4] = {0, 10, 10, 0}, ys[4] = {0, 0, 10, 10};
    const VividColor cols[4] = {kRed, kRed, kRed, kRed};
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    vivid_fill_quad(d, xs, ys, cols);
    // The second call has no y array and adds nothing. The 10 x 10 quad alone accounts for the 100
    // lit pixels.
    vivid_fill_quad(d, xs, nullptr, cols);
    vivid_draw_end(d);
    EXPECT_EQ(lit_pixels(), 100);
    EXPECT_EQ(pixel(9, 9), (Px{255, 0, 0, 255}));
}

TEST_F(DrawTest, BatchOverflowFlushesThenFits) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // 2047 rectangles use 8188 of the batch's 8192 vertex slots.
    const int rects = 8192 / 4 - 1; // 8188 vertices
    for (int i = 0; i < rects; i++) vivid_fill_rect(d, VividRect{(float)(i % 60), 1, 1, 1}, kRed);
    EXPECT_TRUE(draws.empty());
    vivid_fill_tri(d, 10, 10, 30, 10, 10, 30, kWhite); // 6 more vertices do not fit
    ASSERT_EQ(draws.size(), 1u);
    // The flush holds every rectangle, each submitted as 6 vertices: 2047 * 6 = 12282.
    EXPECT_EQ(draws[0].count, rects * 6);
    vivid_draw_end(d);
    ASSERT_EQ(draws.size(), 2u);
    // The triangle went into the emptied batch and is submitted at end as the second draw, 21
    // vertices.
    EXPECT_EQ(draws[1].count, 9 * 3 - 6);
    EXPECT_EQ(pixel(15, 15), (Px{255, 255, 255, 255}));
}

// ---- Reference pictures --------------------------------------------------

// Each scene is drawn into a fresh BGRA frame and compared byte for byte with
// tests/data/draw/<name>.png. QV_REGEN_REFERENCE=1 rewrites the files instead.
struct Scene {
    // name picks both the reference file and the test name. w and h size the rig, and paint draws
    // the whole scene into the rig's context.
    const char *name;
    int w, h;
    void (*paint)(VividDraw *d);
};

void paint_panel(VividDraw *d, float scale) {
    // W is the panel's width in units. At scale 2 the same calls fill the 364 x 288 scene.
    const float W = 182;
    vivid_draw_begin(d, 0, 0, scale);
    vivid_pixtext(d, "QUAVERLY BX", 1, W / 2, 6, 1,
                  VividColor{233 / 255.f, 238 / 255.f, 245 / 255.f, 1});
    vivid_fill_rect_vgrad(d, VividRect{7, 18, W - 14, 70},
                          VividColor{22 / 255.f, 27 / 255.f, 37 / 255.f, 1},
                          VividColor{16 / 255.f, 20 / 255.f, 27 / 255.f, 1});
    VividRect clip{7, 18, W - 14, 70};
    // The clip is set after the background gradient, so only the grid, the bars, the sparkles and
    // the shapes are cut to the panel.
    vivid_draw_clip(d, &clip);
    VividColor grid{38 / 255.f, 51 / 255.f, 70 / 255.f, 1};
    for (int k = 1; k < 8; k++) {
        vivid_line(d, 7, 18 + k * 9.f, W - 7, 18 + k * 9.f, 1, grid);
        vivid_line(d, 7 + k * 21.f, 88, 60 + k * 9.f, 40, 1, grid);
    }
    for (int i = 0; i < 24; i++) {
        // Bar heights run from 8 to 48 units, with bottoms aligned at y = 84.
        float h = 8 + 40 * fabsf(sinf(i * 0.7f));
        vivid_fill_rect_vgrad(d, VividRect{12 + i * 6.5f, 84 - h, 5, h},
                              VividColor{1, 0.45f, 0.38f, 1}, VividColor{0.2f, 0.5f, 0.8f, 0.7f});
    }
    // The small squares between the two switches add onto what lies beneath. They are also batched
    // with a different pipeline from the shapes around them.
    vivid_draw_additive(d, true);
    for (int i = 0; i < 12; i++)
        vivid_fill_rect(d, VividRect{20 + i * 12.3f, 24 + (i * 7) % 20 * 1.f, 1.6f, 1.6f},
                        VividColor{0.7f, 0.8f, 1, 0.6f});
    vivid_draw_additive(d, false);
    vivid_fill_tri(d, 120, 60, 135, 52, 128, 72, VividColor{0.94f, 0.8f, 0.44f, 1});
    vivid_fill_diamond(d, 40, 64, 6, 4, VividColor{0.4f, 0.9f, 0.6f, 0.8f});
    // The clip is removed before the border, which lies on the clip's own edges, and before the
    // footer, which lies outside it.
    vivid_draw_clip(d, nullptr);
    vivid_frame_rect(d, VividRect{7, 18, W - 14, 70}, 1,
                     VividColor{59 / 255.f, 82 / 255.f, 108 / 255.f, 1});
    vivid_fill_rect(d, VividRect{7, 120, W - 14, 17},
                    VividColor{240 / 255.f, 204 / 255.f, 112 / 255.f, 1});
    vivid_pixtext(d, "STOP BROADCAST", 1, W / 2, 126, 1,
                  VividColor{13 / 255.f, 16 / 255.f, 21 / 255.f, 1});
    vivid_draw_end(d);
}

void paint_shapes(VividDraw *d) {
    // The 0.5 origin at scale 1.5 puts most edges off whole pixels, so snapping and fringes show
    // in the picture.
    vivid_draw_begin(d, 0.5f, 0, 1.5f);
    const float sx[5] = {10, 30, 36, 20, 4}, sy[5] = {6, 4, 20, 34, 22};
    vivid_fill_convex(d, sx, sy, 5, VividColor{0.3f, 0.7f, 1, 1});
    const float ux[6] = {44, 54, 64, 74, 84, 94}, uy[6] = {20, 10, 16, 6, 12, 18};
    const float lx[6] = {44, 54, 64, 74, 84, 94}, ly[6] = {30, 24, 28, 20, 22, 18};
    vivid_fill_strip(d, ux, uy, lx, ly, 6, VividColor{1, 0.6f, 0.2f, 0.85f});
    vivid_line(d, 4, 40, 60, 58, 1, kWhite);
    vivid_line(d, 4, 46, 60, 64, 0.4f, kWhite);
    vivid_line(d, 70, 40, 70, 64, 0.5f, kWhite);
    vivid_frame_rect(d, VividRect{76, 34, 20, 16}, 0.5f, VividColor{1, 1, 0, 1});
    vivid_fill_rect_hgrad(d, VividRect{76, 54, 20, 10}, kRed, VividColor{0, 0, 1, 1});
    const float qx[4] = {100, 116, 112, 102}, qy[4] = {4, 8, 30, 26};
    const VividColor qc[4] = {kRed, VividColor{0, 1, 0, 1}, VividColor{0, 0, 1, 1}, kWhite};
    vivid_fill_quad(d, qx, qy, qc);
    // Half alpha applies to the diamond and the text that follow it.
    vivid_draw_alpha(d, 0.5f);
    vivid_fill_diamond(d, 108, 50, 8, 12, VividColor{1, 0.3f, 0.6f, 1});
    vivid_pixtext(d, "0123456789 abc xyz", 0, 4, 68, 0.7f, kWhite);
    vivid_draw_end(d);
}

// Offscreen targets: a small scene drawn into a target, shown pixel for pixel
// (blit), warped onto a waving mesh, stretched (picture) and dissolved by
// the ordered dither at three levels; a tinted image on top.
void paint_targets(VividDraw *d) {
    // The outer scope is open while the targets are drawn, so the target scopes nest inside it.
    vivid_draw_begin(d, 0, 0, 1);
    VividTarget scene = {}, faded = {};
    vivid_target_ensure(d, &scene, 64, 64);
    vivid_target_ensure(d, &faded, 64, 64);
    // Drawing into scene between target_begin and target_end goes to the target instead of the
    // frame, on the given clear colour.
    vivid_target_begin(d, &scene, 0.08f, 0.12f, 0.2f, 1);
    vivid_fill_rect_vgrad(d, VividRect{0, 40, 64, 24}, VividColor{0.9f, 0.5f, 0.2f, 1},
                          VividColor{0.3f, 0.1f, 0.2f, 1});
    vivid_fill_diamond(d, 32, 22, 14, 14, VividColor{0.95f, 0.85f, 0.4f, 1});
    vivid_fill_tri(d, 4, 60, 22, 34, 40, 60, VividColor{0.2f, 0.45f, 0.35f, 1});
    vivid_line(d, 0, 40, 64, 40, 1, VividColor{1, 1, 1, 0.8f});
    vivid_pixtext(d, "TGT", 1, 32, 4, 1, kWhite);
    vivid_target_end(d);

    vivid_target_blit(d, &scene, 6, 6);
    vivid__draw_picture(d, &scene, true, 76, 6, 40, 40);
    vivid__draw_picture(d, &scene, false, 76, 50, 20, 20);

    const float levels[3] = {0.27f, 0.18f, 0.06f}; // levels 9, 6 and 2
    for (int i = 0; i < 3; i++) {
        // The transparent clear keeps earlier passes from building up. Each pass copies scene
        // fresh before dithering faded.
        vivid_target_begin(d, &faded, 0, 0, 0, 0);
        vivid_target_blit(d, &scene, 0, 0);
        vivid_target_end(d);
        vivid_target_dither(d, &faded, vivid_dither_level(levels[i]), i == 0 ? 1 : 2);
        vivid_target_blit(d, &faded, 6 + 70 * (float)i, 76);
    }

    // A 6 x 4 grid of quads (two triangles each) with a wave across it.
    std::vector<float> pos, uv;
    for (int gy = 0; gy < 4; gy++)
        for (int gx = 0; gx < 6; gx++) {
            // The six corner offsets split each grid cell into two triangles. u and v are the cell
            // corner's position across the whole grid, from 0 to 1.
            const int corner[6][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}};
            for (const auto &c : corner) {
                const float u = (gx + c[0]) / 6.0f, v = (gy + c[1]) / 4.0f;
                pos.push_back(124 + 64 * u + 6 * sinf(v * 6.2831853f));
                pos.push_back(8 + 56 * v + 5 * sinf(u * 6.2831853f));
                uv.push_back(u);
                uv.push_back(v);
            }
        }
    // pos holds x,y pairs, so half its length is the vertex count: 24 cells * 6 = 144.
    vivid_target_mesh(d, &scene, pos.data(), uv.data(), (int32_t)pos.size() / 2, 0.9f);

    uint8_t checker[8 * 8 * 4];
    for (int i = 0; i < 64; i++) {
        // Pixels are grouped into 2 x 2 blocks that alternate. The on blocks are opaque, and the
        // others have alpha 0.
        const bool on = ((i % 8) / 2 + (i / 8) / 2) % 2 == 0;
        const uint8_t px[4] = {on ? (uint8_t)255 : (uint8_t)40, 200, 60,
                               on ? (uint8_t)255 : (uint8_t)0};
        memcpy(checker + i * 4, px, 4);
    }
    // Bytes are given in BGRA order, 8 x 8, from the checker buffer.
    VividTexture *image = vivid__tex_create_bgra(d, 8, 8, checker);
    vivid__draw_texture(d, image, 0, 0, 8, 8, 198, 8, kWhite);
    vivid_draw_additive(d, true);
    // This draws the 2 x 2 texels at (3,2), scaled up to 6 x 6 at (198,20), additive and tinted.
    vivid__draw_texture_at(d, image, 3, 2, 2, 6, 6, 198, 20, VividColor{1, 0.6f, 0.6f, 0.8f});
    vivid__tex_destroy(image);

    vivid_target_free(&scene); // right after drawing: the frame keeps the textures
    vivid_target_free(&faded);
    vivid_draw_end(d);
}

std::string data_path(const char *name) {
    // QV_TEST_DATA is supplied by the build.
    return std::string(QV_TEST_DATA) + "/draw/" + name + ".png";
}

bool read_png(const std::string &path, int *w, int *h, std::vector<uint8_t> *rgba) {
    int32_t pw = 0, ph = 0;
    // The returned buffer is freed with free() once it is copied. A null result means the file
    // could not be read, and the caller reports it as missing.
    uint8_t *px = qvpng_read_rgba(path.c_str(), &pw, &ph);
    if (!px) return false;
    rgba->assign(px, px + (size_t)pw * (size_t)ph * 4);
    free(px);
    *w = pw;
    *h = ph;
    return true;
}

class ReferenceTest : public ::testing::TestWithParam<Scene> {};

TEST_P(ReferenceTest, MatchesStoredPicture) {
    const Scene &s = GetParam();
    DrawRig rig(s.w, s.h);
    // Every scene starts on the same opaque dark clear. finish_frame() ends the frame before the
    // texture is read.
    rig.new_frame(true, VividColor{13 / 255.f, 16 / 255.f, 21 / 255.f, 1});
    s.paint(rig.d);
    rig.finish_frame();
    VividGpuTexture *tex = rig.tex;

    const std::string path = data_path(s.name);
    const char *regen = getenv("QV_REGEN_REFERENCE");
    // Only a value starting with '1' rewrites the file. In that mode nothing is compared, so the
    // test passes as long as the save succeeds.
    if (regen && regen[0] == '1') {
        ASSERT_EQ(qvpng_save_texture(tex, path.c_str()), 0) << path;
    } else {
        int w = 0, h = 0;
        std::vector<uint8_t> want;
        ASSERT_TRUE(read_png(path, &w, &h, &want)) << "missing " << path;
        ASSERT_EQ(w, s.w);
        ASSERT_EQ(h, s.h);
        const uint8_t *got = vivid_gpu_texture_bytes(tex);
        int diffs = 0;
        for (int i = 0; i < w * h; i++) {
            const uint8_t *g = got + i * 4;
            const uint8_t *e = want.data() + i * 4;
            // The texture is BGRA and the file is RGBA, so bytes 0 and 2 are compared crosswise.
            if (g[2] != e[0] || g[1] != e[1] || g[0] != e[2] || g[3] != e[3]) {
                // Only the first five differing pixels are named, but all of them are counted.
                if (diffs++ < 5) {
                    ADD_FAILURE() << s.name << ": pixel " << i % w << "," << i / w << " differs";
                }
            }
        }
        if (diffs) {
            // The picture from this run is saved next to the build output so it can be compared
            // with the reference by eye.
            std::string out = std::string(QV_BINARY_DIR) + "/" + s.name + ".actual.png";
            qvpng_save_texture(tex, out.c_str());
            ADD_FAILURE() << diffs << " pixels differ; this run's picture: " << out;
        }
    }
}

// Each scene's name becomes its test name, which makes the names unique and readable.
INSTANTIATE_TEST_SUITE_P(
    Scenes, ReferenceTest,
    ::testing::Values(Scene{"panel_scale1", 182, 144, [](VividDraw *d) { paint_panel(d, 1); }},
                      Scene{"panel_scale2", 364, 288, [](VividDraw *d) { paint_panel(d, 2); }},
                      Scene{"shapes", 180, 116, paint_shapes},
                      Scene{"targets", 216, 146, paint_targets}),
    [](const ::testing::TestParamInfo<Scene> &info) { return std::string(info.param.name); });

} // namespace
