// Tests of the ordered dither: the level and shown tables, the rank table's
// fixed values, and what a level does to a target's pixels.
#include <math.h>
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "support/draw_rig.h"
#include "support/pixel.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"

namespace {

const Px kClear = {0, 0, 0, 0};

TEST(DitherTableTest, LevelFromProgress) {
    struct Case {
        double progress;
        int32_t level;
    } cases[] = {{-0.01, 0}, {NAN, 0},    {-INFINITY, 0}, {0, 0},     {0.029, 0},
                 {0.03, 1},  {0.06, 2},   {0.09, 3},      {0.33, 11}, {0.36, 12},
                 {1.0, 12},  {1e300, 12}, {INFINITY, 12}};
    for (const Case &c : cases) EXPECT_EQ(vivid_dither_level(c.progress), c.level) << c.progress;
}

TEST(DitherTableTest, ShownCountsFollowASmoothstep) {
    struct Case {
        int32_t level, shown;
    } cases[] = {{-5, 0}, {0, 0}, {6, 512}, {12, 1024}, {40, 1024}, {INT32_MIN, 0}};
    for (const Case &c : cases) EXPECT_EQ(vivid_dither_shown(c.level), c.shown) << c.level;
    for (int level = 1; level <= 11; level++) {
        double t = level / 12.0;
        EXPECT_EQ(vivid_dither_shown(level), (int32_t)lround(1024 * (3 * t * t - 2 * t * t * t)))
            << level;
        EXPECT_GT(vivid_dither_shown(level), vivid_dither_shown(level - 1));
    }
}

TEST(DitherTableTest, RanksAreAFixedPermutation) {
    std::vector<int> seen(1024, 0);
    for (uint32_t cell = 0; cell < 1024; cell++) {
        int32_t r = vivid_dither_rank(cell);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 1024);
        seen[r]++;
    }
    for (int r = 0; r < 1024; r++) EXPECT_EQ(seen[r], 1) << "rank " << r;
    EXPECT_EQ(vivid_dither_rank(1024), 1024);
    EXPECT_EQ(vivid_dither_rank(UINT32_MAX), 1024);

    const int32_t first_row[8] = {782, 372, 259, 174, 792, 664, 58, 824};
    for (uint32_t cell = 0; cell < 8; cell++)
        EXPECT_EQ(vivid_dither_rank(cell), first_row[cell]) << "cell " << cell;
    const uint32_t lowest[5] = {578, 482, 546, 448, 534}; // cells of ranks 0 to 4
    for (int r = 0; r < 5; r++) EXPECT_EQ(vivid_dither_rank(lowest[r]), r) << "rank " << r;
}

struct LoggedDraw {
    int pipe;
    int32_t count;
};

// A frame with one scope open and a target filled with opaque red.
class DitherTest : public ::testing::Test, public DrawRig {
protected:
    DitherTest() : DrawRig(16, 16) {}

    void SetUp() override {
        ASSERT_NE(d, nullptr);
        vd_set_draw_log(draw_backend(d), &DitherTest::log_draw, this);
    }

    void TearDown() override { vivid_target_free(&target); }

    static void log_draw(void *user, int pipe, int32_t count, VdScissor, const VdVertex *) {
        static_cast<DitherTest *>(user)->draws.push_back(LoggedDraw{pipe, count});
    }

    void red_target(int w, int h, float scale) {
        ASSERT_EQ(vivid_target_ensure(d, &target, w, h), 0);
        new_frame();
        vivid_draw_begin(d, 0, 0, scale);
        vivid_target_begin(d, &target, 1, 0, 0, 1);
        vivid_target_end(d);
    }

    bool kept(int x, int y) const {
        Px p = texture_pixel(target.texture, x, y);
        EXPECT_TRUE(p == (Px{255, 0, 0, 255}) || p == kClear) << x << "," << y;
        return p.a == 255;
    }

    VividTarget target = {};
    std::vector<LoggedDraw> draws;
};

// Level 6 at cell size 1 and scale 2: cells of 2 x 2 pixels, each kept
// exactly when its rank is below 512 (about half), repeating every 64 pixels.
TEST_F(DitherTest, LevelSixAtScaleTwoKeepsHalfTheCells) {
    red_target(160, 96, 2);
    vivid_target_dither(d, &target, 6, 1);
    vivid_draw_end(d);
    int kept_in_period = 0;
    for (int y = 0; y < 96; y++)
        for (int x = 0; x < 160; x++) {
            const uint32_t cell = (uint32_t)((y / 2) % 32 * 32 + (x / 2) % 32);
            ASSERT_EQ(kept(x, y), vivid_dither_rank(cell) < 512) << x << "," << y;
            if (x < 64 && y < 64) kept_in_period += kept(x, y);
            if (x + 64 < 160) {
                EXPECT_EQ(kept(x, y), kept(x + 64, y));
            }
        }
    EXPECT_EQ(kept_in_period, 512 * 4);
}

// At one pixel per cell a 32 x 32 target keeps exactly the shown count.
TEST_F(DitherTest, EachLevelKeepsItsShownCount) {
    for (int level = 0; level <= 12; level++) {
        red_target(32, 32, 1);
        vivid_target_dither(d, &target, level, 1);
        vivid_draw_end(d);
        int n = 0;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) n += kept(x, y);
        EXPECT_EQ(n, vivid_dither_shown(level)) << "level " << level;
    }
}

// Nothing happens, and the pending batch stays pending, for level 12 and
// above, a target without a texture or a null argument.
TEST_F(DitherTest, IdleCasesDrawAndFlushNothing) {
    red_target(8, 8, 1);
    VividTarget empty = {};
    vivid_fill_rect(d, VividRect{0, 0, 2, 2}, VividColor{1, 1, 1, 1}); // pending
    vivid_target_dither(d, &target, 12, 1);
    vivid_target_dither(d, &target, 40, 1);
    vivid_target_dither(d, &empty, 3, 1);
    vivid_target_dither(d, nullptr, 3, 1);
    vivid_target_dither(nullptr, &target, 3, 1);
    EXPECT_TRUE(draws.empty());
    vivid_draw_end(d);
    EXPECT_EQ(draws.size(), 1u); // the rectangle, at the end
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) EXPECT_TRUE(kept(x, y));
}

TEST_F(DitherTest, LevelZeroClearsAndNeedsNoTile) {
    red_target(8, 8, 1);
    vivid_target_dither(d, &target, 0, 1);
    vivid_target_dither(d, &target, -3, 1);
    vivid_draw_end(d);
    EXPECT_TRUE(draws.empty()); // a clearing pass, no draw
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) EXPECT_FALSE(kept(x, y));
}

// Cell sizes below one pixel, or not a number, use one pixel per cell.
TEST_F(DitherTest, CellsAreAtLeastOnePixel) {
    for (float size : {0.2f, 0.0f, -4.0f, NAN}) {
        red_target(32, 32, 1);
        vivid_target_dither(d, &target, 6, size);
        vivid_draw_end(d);
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(kept(x, y), vivid_dither_rank((uint32_t)(y * 32 + x)) < 512)
                    << "size " << size << " at " << x << "," << y;
    }
}

// The dither runs in a pass of its own: drawing into the open target goes
// on afterwards with the dithered content loaded, and the frame is untouched.
TEST_F(DitherTest, DrawingContinuesAfterADither) {
    red_target(32, 32, 1);
    vivid_target_begin(d, &target, 1, 0, 0, 1);
    vivid_fill_rect(d, VividRect{0, 0, 4, 4}, VividColor{0, 0, 1, 1}); // pending, drawn first
    vivid_target_dither(d, &target, 1, 1);
    vivid_fill_rect(d, VividRect{8, 8, 4, 4}, VividColor{0, 0, 1, 1});
    vivid_target_end(d);
    vivid_draw_end(d);
    EXPECT_EQ(texture_pixel(target.texture, 9, 9), (Px{0, 0, 255, 255}));
    int blue_kept = 0;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) blue_kept += texture_pixel(target.texture, x, y).a == 255;
    int shown = 0;
    for (uint32_t cell :
         {0u, 1u, 2u, 3u, 32u, 33u, 34u, 35u, 64u, 65u, 66u, 67u, 96u, 97u, 98u, 99u})
        shown += vivid_dither_rank(cell) < 20;
    EXPECT_EQ(blue_kept, shown);
    EXPECT_EQ(pixel(0, 0), (Px{0, 0, 0, 255}));
}

TEST_F(DitherTest, CommittedFrameIsLeftAlone) {
    red_target(8, 8, 1);
    vivid_gpu_frame_commit(frame);
    vivid_target_dither(d, &target, 0, 1);
    vivid_target_dither(d, &target, 5, 1);
    vivid_draw_end(d);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) EXPECT_TRUE(kept(x, y));
}

TEST_F(DitherTest, FingerprintSeesLevelCellSizeAndScale) {
    ASSERT_EQ(vivid_target_ensure(d, &target, 16, 16), 0);
    auto print = [&](int level, float size, float scale) {
        vivid__draw_fp_begin(d);
        new_frame();
        vivid_draw_begin(d, 0, 0, scale);
        vivid_target_dither(d, &target, level, size);
        vivid_draw_end(d);
        return vivid__draw_fp_end(d);
    };
    const uint64_t base = print(3, 1, 1);
    EXPECT_EQ(print(3, 1, 1), base);
    EXPECT_NE(print(4, 1, 1), base);
    EXPECT_NE(print(3, 2, 1), base);
    EXPECT_NE(print(3, 1, 2), base);
    EXPECT_NE(print(12, 1, 1), base); // no dither at all
    EXPECT_EQ(vd_fp_texture_count(draw_backend(d), VD_FP_LAST), 0u);
    print(3, 1, 1);
    EXPECT_EQ(vd_fp_texture_count(draw_backend(d), VD_FP_LAST), 1u); // the target's texture
}

} // namespace
