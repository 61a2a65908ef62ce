// Tests of the frame fingerprint: its fixed values, what changes it and what
// does not, and the texture lists that keep a held frame's textures alive.
#include <stdint.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/draw_rig.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/draw_gpu.h"
#include "vivid/draw/draw_internal.h"

namespace {

const VividColor kRed = {1, 0, 0, 1};

class FingerprintTest : public ::testing::Test, public DrawRig {
protected:
    FingerprintTest() : DrawRig(64, 48) {}

    // One fingerprinted frame: a clear to `clear`, then paint in one scope at scale 1.
    uint64_t frame_print(const std::function<void(VividDraw *)> &paint,
                         VividColor clear = {0.2f, 0.4f, 0.6f, 1}) {
        vivid__draw_fp_begin(d);
        new_frame(true, clear);
        vivid_draw_begin(d, 0, 0, 1);
        paint(d);
        vivid_draw_end(d);
        return vivid__draw_fp_end(d);
    }
};

TEST_F(FingerprintTest, FixedValues) {
    EXPECT_EQ(vivid__draw_fp_end(d), 0u); // never begun
    EXPECT_EQ(vivid__draw_fp_end(nullptr), 0u);
    vivid__draw_fp_begin(d);
    EXPECT_EQ(vivid__draw_fp_end(d), 0x944CB2ECA318B683u);
    EXPECT_EQ(vivid__draw_fp_end(d), 0u); // ended already
    vivid__draw_fp_begin(nullptr);
    vivid__draw_fp_hold(nullptr);
}

// The frame header, the frame's pass with its clear and one draw of a
// rectangle, folded by a separate model of the hash: pins the byte layout of
// every record and the order of the fold.
TEST_F(FingerprintTest, KnownFrameMatchesAModelOfTheFold) {
    uint64_t fp = frame_print([](VividDraw *d) {
        vivid_fill_rect(d, VividRect{3, 4, 2, 2}, kRed);
    });
    EXPECT_EQ(fp, 0x5398EB809A8B3051u);
}

TEST_F(FingerprintTest, IdenticalFramesAgreeAndChangesShow) {
    auto scene = [](VividColor c) {
        return [c](VividDraw *d) {
            vivid_fill_rect(d, VividRect{3, 4, 20, 10}, kRed);
            vivid_fill_tri(d, 30, 5, 50, 8, 35, 30, c);
            vivid_pixtext(d, "FP", 0, 4, 30, 1, kRed);
        };
    };
    const VividColor green = {0, 1, 0, 1};
    const uint64_t first = frame_print(scene(green));
    EXPECT_NE(first, 0u);
    EXPECT_EQ(frame_print(scene(green)), first);
    struct Case {
        const char *name;
        uint64_t print;
    } changed[] = {
        {"one vertex colour", frame_print(scene(VividColor{0, 1, 0, 0.99f}))},
        {"clear colour", frame_print(scene(green), VividColor{0.2f, 0.4f, 0.61f, 1})},
        {"no clear",
         [&] {
             vivid__draw_fp_begin(d);
             new_frame(false);
             vivid_draw_begin(d, 0, 0, 1);
             scene(green)(d);
             vivid_draw_end(d);
             return vivid__draw_fp_end(d);
         }()},
    };
    for (const Case &c : changed) EXPECT_NE(c.print, first) << c.name;
}

// Primitives rejected by the cull test add nothing: such a frame equals an
// empty one, which still has its pass and clear.
TEST_F(FingerprintTest, CulledWorkLeavesOnlyPassesAndClears) {
    const uint64_t empty = frame_print([](VividDraw *) {});
    const uint64_t culled = frame_print([](VividDraw *d) {
        vivid_fill_rect(d, VividRect{500, 500, 10, 10}, kRed);
        vivid_pixtext(d, "GONE", 0, -400, 5, 1, kRed);
    });
    EXPECT_EQ(culled, empty);
    vivid__draw_fp_begin(d);
    EXPECT_NE(empty, vivid__draw_fp_end(d));
}

// Without a running fingerprint the frame leaves the last value alone, and a
// second begin starts afresh.
TEST_F(FingerprintTest, SecondBeginStartsAfresh) {
    const uint64_t plain = frame_print([](VividDraw *d) {
        vivid_fill_rect(d, VividRect{1, 1, 4, 4}, kRed);
    });
    vivid__draw_fp_begin(d);
    new_frame(true, VividColor{1, 1, 1, 1});
    vivid_draw_begin(d, 0, 0, 1);
    vivid_fill_rect(d, VividRect{9, 9, 4, 4}, kRed);
    vivid_draw_end(d);
    EXPECT_EQ(frame_print([](VividDraw *d) {
                  vivid_fill_rect(d, VividRect{1, 1, 4, 4}, kRed);
              }),
              plain);
}

} // namespace
