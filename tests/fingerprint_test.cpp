// Tests of the frame fingerprint: its fixed values, what changes it and what
// does not, and the texture lists that keep a held frame's textures alive.
#include <stdint.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/draw_rig.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/draw_backend_internal.h"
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

    // A 2 x 2 opaque image; equal pixels for every call.
    VividTexture *image() {
        const uint8_t px[16] = {10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255};
        VividTexture *t = vivid__tex_create_bgra(d, 2, 2, px);
        images.push_back(t);
        return t;
    }

    size_t listed(VdFpList which) { return vd_fp_texture_count(draw_backend(d), which); }

    void TearDown() override {
        for (VividTexture *t : images) vivid__tex_destroy(t);
    }

    std::vector<VividTexture *> images;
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

// Textures enter by identity: two images with equal pixels are different
// work, the same image drawn again is the same work. A target's pass enters
// with its texture and clear.
TEST_F(FingerprintTest, TexturesAndTargetsEnterByIdentity) {
    VividTexture *a = image(), *b = image();
    auto draw_image = [](VividTexture *t) {
        return [t](VividDraw *d) {
            vivid__draw_texture(d, t, 0, 0, 2, 2, 4, 4, VividColor{1, 1, 1, 1});
        };
    };
    const uint64_t with_a = frame_print(draw_image(a));
    EXPECT_EQ(frame_print(draw_image(a)), with_a);
    EXPECT_NE(frame_print(draw_image(b)), with_a);

    VividTarget target = {};
    ASSERT_EQ(vivid_target_ensure(d, &target, 8, 8), 0);
    auto in_target = [&target](VividColor clear) {
        return [&target, clear](VividDraw *d) {
            vivid_target_begin(d, &target, clear.r, clear.g, clear.b, clear.a);
            vivid_target_end(d);
        };
    };
    const uint64_t red = frame_print(in_target(VividColor{1, 0, 0, 1}));
    EXPECT_EQ(frame_print(in_target(VividColor{1, 0, 0, 1})), red);
    EXPECT_NE(frame_print(in_target(VividColor{0, 1, 0, 1})), red);
    EXPECT_NE(frame_print([](VividDraw *) {}), red);
    EXPECT_EQ(listed(VD_FP_LAST), 0u);
    frame_print(in_target(VividColor{1, 0, 0, 1}));
    EXPECT_EQ(listed(VD_FP_LAST), 1u); // the target's texture
    vivid_target_free(&target);
}

TEST_F(FingerprintTest, TexturesListedOncePerRun) {
    VividTexture *a = image(), *b = image();
    struct Case {
        const char *name;
        std::vector<VividTexture *> draws;
        size_t listed;
    } cases[] = {{"A A A", {a, a, a}, 1}, {"A B A", {a, b, a}, 3}, {"A B B", {a, b, b}, 2}};
    for (const Case &c : cases) {
        frame_print([&c](VividDraw *d) {
            float x = 0;
            for (VividTexture *t : c.draws) {
                vivid__draw_texture(d, t, 0, 0, 2, 2, x, 0, VividColor{1, 1, 1, 1});
                x += 4;
            }
        });
        EXPECT_EQ(listed(VD_FP_LAST), c.listed) << c.name;
    }
}

// The held list survives later fingerprints until the next hold, and keeps
// its textures after their owners let them go (read back here; under ASan a
// texture freed too early is a use after free).
TEST_F(FingerprintTest, HoldKeepsTheLastList) {
    VividTexture *a = image();
    VividTarget target = {};
    ASSERT_EQ(vivid_target_ensure(d, &target, 8, 8), 0);
    new_frame();
    vivid_target_begin(d, &target, 0, 0, 1, 1);
    vivid_target_end(d);
    auto draw_both = [&](VividDraw *d) {
        vivid__draw_texture(d, a, 0, 0, 2, 2, 0, 0, VividColor{1, 1, 1, 1});
        vivid_target_blit(d, &target, 4, 0);
    };
    frame_print(draw_both);
    EXPECT_EQ(listed(VD_FP_LAST), 2u);
    EXPECT_EQ(listed(VD_FP_HELD), 0u);
    vivid__draw_fp_hold(d);
    EXPECT_EQ(listed(VD_FP_HELD), 2u);
    finish_frame();
    VividGpuTexture *kept = target.texture;
    images.clear();
    vivid__tex_destroy(a);
    vivid_target_free(&target);
    frame_print([](VividDraw *) {});
    EXPECT_EQ(listed(VD_FP_LAST), 0u);
    EXPECT_EQ(listed(VD_FP_HELD), 2u); // only the held list has them now
    EXPECT_EQ(vivid_gpu_texture_width(kept), 8);
    EXPECT_EQ(texture_pixel(kept, 7, 7), (Px{0, 0, 255, 255}));
    vivid__draw_fp_begin(d);
    EXPECT_EQ(listed(VD_FP_RUNNING), 0u);
    vivid__draw_fp_end(d);
    vivid__draw_fp_hold(d); // now the empty list; the textures go
    EXPECT_EQ(listed(VD_FP_HELD), 0u);
}

} // namespace
