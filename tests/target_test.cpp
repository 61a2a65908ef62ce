// Tests of offscreen targets and image textures: the target record, the
// target stack with its origin and clip, the three composites (blit,
// picture, mesh), tinted images and the keep-alive of sampled textures.
#include <math.h>
#include <stdint.h>

#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "support/draw_rig.h"
#include "support/pixel.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"

namespace {

const VividColor kWhite = {1, 1, 1, 1};
// kBlack is what an untouched frame pixel reads after the frame is cleared to opaque black; kClear
// is an untouched pixel of a target made with the default fill of zero alpha.
const Px kBlack = {0, 0, 0, 255};
const Px kClear = {0, 0, 0, 0};

// One entry per GPU draw, as reported to log_draw: pipe is compared with the VD_PIPE_* constants
// and count with the vertex count each draw submitted.
struct LoggedDraw {
    int pipe;
    int32_t count;
};

// A 64 x 48 BGRA frame, cleared to opaque black, with every GPU draw logged.
class TargetTest : public ::testing::Test, public DrawRig {
protected:
    // W and H size the rig's frame, and the culling test uses W + 2 to place an image just past
    // the right edge.
    static const int W = 64, H = 48;

    TargetTest() : DrawRig(W, H) {}

    // The log hook is installed before any test body runs, so every backend draw in every frame
    // lands in draws with this fixture as the user pointer.
    void SetUp() override {
        ASSERT_NE(d, nullptr);
        vd_set_draw_log(draw_backend(d), &TargetTest::log_draw, this);
    }

    // Every target made through target() is freed here, including those a test already freed
    // itself, since a second vivid_target_free on the same record does nothing.
    void TearDown() override {
        for (VividTarget &t : targets) vivid_target_free(&t);
    }

    // Only the pipe and vertex count are kept; the scissor and vertex data are ignored.
    static void log_draw(void *user, int pipe, int32_t count, VdScissor, const VdVertex *) {
        static_cast<TargetTest *>(user)->draws.push_back(LoggedDraw{pipe, count});
    }

    // A target of w x h cleared to one colour (premultiplied), in the current
    // frame or a new one.
    VividTarget *target(int w, int h, VividColor fill = {0, 0, 0, 0}) {
        // A frame is opened only when none exists, so several targets made before a test's own
        // new_frame are all cleared in that one frame.
        if (!frame) new_frame();
        // A deque keeps earlier elements at their addresses when more are added, so pointers
        // returned by earlier calls stay valid; a vector could move them on growth.
        targets.emplace_back();
        VividTarget *t = &targets.back();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void.
        EXPECT_EQ(vivid_target_ensure(d, t, w, h), 0);
        // Begin followed at once by end applies the clear and draws nothing, leaving the texture
        // filled with the premultiplied fill.
        vivid_target_begin(d, t, fill.r, fill.g, fill.b, fill.a);
        vivid_target_end(d);
        return t;
    }

    // An image of w x h straight BGRA pixels from a function of the position.
    VividTexture *image(int w, int h, Px (*texel)(int x, int y)) {
        // Pixels are written row by row, y outer, as four bytes each in b, g, r, a order, giving w
        // * h * 4 bytes for the BGRA upload.
        std::vector<uint8_t> bgra;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                Px p = texel(x, y);
                bgra.insert(bgra.end(), {(uint8_t)p.b, (uint8_t)p.g, (uint8_t)p.r, (uint8_t)p.a});
            }
        // Returns nullptr for bad arguments, as ImagesRejectBadArguments checks; the caller
        // destroys the image with vivid__tex_destroy.
        return vivid__tex_create_bgra(d, w, h, bgra.data());
    }

    // Grows across frames until a test clears it, so tests that count draws clear it first.
    std::vector<LoggedDraw> draws;
    std::deque<VividTarget> targets; // stable addresses
};

// ---- The target record -----------------------------------------------------

TEST_F(TargetTest, EnsureMakesKeepsAndRefuses) {
    // A zero record has no texture and no size, which ensure treats as needing a new texture.
    VividTarget t = {};
    ASSERT_EQ(vivid_target_ensure(d, &t, 20, 10), 0);
    VividGpuTexture *first = t.texture;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vivid_gpu_texture_format(first), (uint32_t)VIVID_PIXEL_BGRA8);
    EXPECT_EQ(vivid_target_ensure(d, &t, 20, 10), 0);
    EXPECT_EQ(t.texture, first); // same size: same texture

    // The cases run in order on the same record, so both refused sizes expect the 20 x 10 left by
    // the first ensure; 16384 is accepted on a side and 16385 is refused.
    struct Case {
        const char *name;
        int32_t w, h;
        int32_t result, want_w, want_h;
    } cases[] = {
        {"too wide: refused, target kept", 20000, 10, -1, 20, 10},
        {"too high: refused, target kept", 10, 16385, -1, 20, 10},
        {"0 x 0 becomes 1 x 1", 0, 0, 0, 1, 1},
        {"negative sides become 1", -5, 3, 0, 1, 3},
        {"largest side", 16384, 1, 0, 16384, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vivid_target_ensure(d, &t, c.w, c.h), c.result) << c.name;
        EXPECT_EQ(t.w, c.want_w) << c.name;
        EXPECT_EQ(t.h, c.want_h) << c.name;
        // Checked in every case, so a refused size is seen to leave the old texture in place with
        // its old size.
        ASSERT_NE(t.texture, nullptr) << c.name;
        EXPECT_EQ(vivid_gpu_texture_width(t.texture), c.want_w) << c.name;
        EXPECT_EQ(vivid_gpu_texture_height(t.texture), c.want_h) << c.name;
    }
    EXPECT_EQ(vivid_target_ensure(nullptr, &t, 4, 4), -1);
    EXPECT_EQ(vivid_target_ensure(d, nullptr, 4, 4), -1);
    vivid_target_free(&t);
    // Free clears both the texture pointer and the size, which is what makes a second free and a
    // later picture of the record do nothing.
    EXPECT_EQ(t.texture, nullptr);
    EXPECT_EQ(t.w, 0);
    vivid_target_free(&t); // twice: nothing
    vivid_target_free(nullptr);
}

TEST_F(TargetTest, BeginClearsToPremultipliedColour) {
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // Colours are clamped before premultiplying: {2, -1, 0.5, 1} gives red 255, green 0 and blue
    // 0.5 * 255 = 127.5, rounded to 128; a NaN alpha clears to zero.
    struct Case {
        VividColor clear;
        Px want;
    } cases[] = {
        {{1, 0, 0, 0.5f}, {128, 0, 0, 128}}, // 127.5 rounds to even
        {{2, -1, 0.5f, 1}, {255, 0, 128, 255}},
        {{1, 1, 1, NAN}, kClear},
    };
    for (const Case &c : cases) {
        // Each case makes a new 3 x 2 target, and two opposite corners are read to see the whole
        // texture cleared.
        VividTarget *t = target(3, 2, c.clear);
        EXPECT_EQ(texture_pixel(t->texture, 0, 0), c.want);
        EXPECT_EQ(texture_pixel(t->texture, 2, 1), c.want);
    }
    vivid_draw_end(d);
}

// ---- The target stack ------------------------------------------------------

TEST_F(TargetTest, InsideATargetOriginIsZeroAndNothingClips) {
    VividTarget *t = target(16, 16);
    new_frame();
    vivid_draw_begin(d, 5, 7, 2);
    VividRect clip{1, 1, 3, 3}, got{};
    vivid_draw_clip(d, &clip);
    vivid_draw_alpha(d, 0.5f);
    // Entering a target resets the origin to zero and lifts the clip, but scale 2 and alpha 0.5
    // carry over.
    vivid_target_begin(d, t, 0, 0, 0, 0);
    float x = -1, y = -1;
    vivid_draw_origin_get(d, &x, &y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_FALSE(vivid_draw_clip_get(d, &got));
    EXPECT_EQ(vivid_draw_scale(d), 2.0f); // scale and alpha stay
    EXPECT_EQ(vivid__draw_alpha_get(d), 0.5f);
    // White at scope alpha 0.5 lands premultiplied on the clear target as 0.5 * 255 = 127.5, read
    // back as 128 in every channel.
    vivid_fill_rect(d, VividRect{6, 6, 2, 2}, kWhite); // pixels 12..16, outside the old clip
    // Ending the target restores the outer origin (5, 7) and the 3-wide clip.
    vivid_target_end(d);
    vivid_draw_origin_get(d, &x, &y);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 7);
    ASSERT_TRUE(vivid_draw_clip_get(d, &got));
    EXPECT_EQ(got.w, 3);
    vivid_draw_end(d);
    EXPECT_EQ(texture_pixel(t->texture, 12, 12), (Px{128, 128, 128, 128}));
    EXPECT_EQ(texture_pixel(t->texture, 15, 15), (Px{128, 128, 128, 128}));
    EXPECT_EQ(texture_pixel(t->texture, 11, 11), kClear);
    EXPECT_EQ(lit_pixels(), 0); // nothing reached the frame
}

TEST_F(TargetTest, NestedTargetsReturnInOrderAndAFifthIsIgnored) {
    // Five targets but a stack of four: each loop pass begins target i and fills pixel (i, 0) of
    // whatever target is current.
    VividTarget *t[5];
    for (VividTarget *&p : t) p = target(8, 8);
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    for (int i = 0; i < 5; i++) {
        vivid_target_begin(d, t[i], 0, 0, 0, 0);
        vivid_fill_rect(d, VividRect{(float)i, 0, 1, 1}, kWhite);
    }
    // The fifth begin was ignored: its rectangle went to the fourth target,
    // and the first end closes the fourth.
    EXPECT_EQ(texture_pixel(t[4]->texture, 4, 0), kClear);
    vivid_target_end(d);
    EXPECT_EQ(texture_pixel(t[3]->texture, 3, 0).a, 255);
    EXPECT_EQ(texture_pixel(t[3]->texture, 4, 0).a, 255);
    // Closing the fourth makes the third current again; drawing into it keeps the pixel it got
    // before the nesting, so a nested begin does not clear its parent.
    vivid_fill_rect(d, VividRect{0, 7, 1, 1}, kWhite); // the third again, its content kept
    vivid_target_end(d);
    EXPECT_EQ(texture_pixel(t[2]->texture, 2, 0).a, 255);
    EXPECT_EQ(texture_pixel(t[2]->texture, 0, 7).a, 255);
    // The first and second targets are still open here; draw_end closes both.
    vivid_draw_end(d);   // closes the rest
    vivid_target_end(d); // nothing open: nothing
    // Each of the first three targets holds only its own pixel, so fills made while deeper targets
    // were open never reached an outer one.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(texture_pixel(t[i]->texture, i, 0).a, 255) << i;
        EXPECT_EQ(texture_pixel(t[i]->texture, i + 1, 0), kClear) << i;
    }
    EXPECT_EQ(pixel(0, 0), kBlack); // the frame was cleared and left alone
}

TEST_F(TargetTest, CommittedFrameKeepsTheStackButDrawsNothing) {
    VividTarget *t = target(4, 4, VividColor{0, 1, 0, 1});
    new_frame();
    // After commit the stack is still kept, so origins switch and return as usual, yet nothing is
    // drawn and the target keeps its green instead of being cleared to red.
    vivid_gpu_frame_commit(frame);
    vivid_draw_begin(d, 3, 3, 1);
    vivid_target_begin(d, t, 1, 0, 0, 1);
    float x = -1;
    vivid_draw_origin_get(d, &x, nullptr);
    EXPECT_EQ(x, 0);
    vivid_fill_rect(d, VividRect{0, 0, 4, 4}, kWhite);
    vivid_target_end(d);
    vivid_draw_origin_get(d, &x, nullptr);
    EXPECT_EQ(x, 3);
    vivid_draw_end(d);
    EXPECT_TRUE(draws.empty());
    EXPECT_EQ(texture_pixel(t->texture, 1, 1), (Px{0, 255, 0, 255})); // not even cleared
}

// ---- Composites --------------------------------------------------------------

TEST_F(TargetTest, BlitIsOneTexelPerPixelAtAnyScale) {
    VividTarget *t = target(4, 3, VividColor{1, 0, 0, 1});
    // The position divided by the scale always lands on pixel (3, 2), and the 4 x 3 target covers
    // 12 pixels up to (6, 4), whatever the scale.
    for (float scale : {1.0f, 2.0f, 0.5f}) {
        draws.clear();
        new_frame();
        vivid_draw_begin(d, 0, 0, scale);
        vivid_target_blit(d, t, 3 / scale, 2 / scale); // pixel (3, 2) at every scale
        vivid_draw_end(d);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0].pipe, VD_PIPE_PREMUL);
        EXPECT_EQ(lit_pixels(), 12) << "scale " << scale;
        EXPECT_EQ(pixel(3, 2), (Px{255, 0, 0, 255})) << "scale " << scale;
        EXPECT_EQ(pixel(6, 4), (Px{255, 0, 0, 255})) << "scale " << scale;
        EXPECT_EQ(pixel(7, 4), kBlack) << "scale " << scale;
    }
}

TEST_F(TargetTest, BlitCompositesPremultipliedAtScopeAlpha) {
    VividTarget *t = target(2, 2, VividColor{1, 0, 0, 0.5f}); // stored (128, 0, 0, 128)
    new_frame(true, VividColor{1, 1, 1, 1});
    vivid_draw_begin(d, 0, 0, 1);
    vivid_target_blit(d, t, 0, 0);
    // Set after the first blit, so only the second one, at pixels 4..5, is drawn at half alpha.
    vivid_draw_alpha(d, 0.5f);
    vivid_target_blit(d, t, 4, 0);
    vivid_draw_end(d);
    // Over white: 128 + 255 * 127/255 for red, 255 * 127/255 for green and blue.
    EXPECT_EQ(pixel(1, 1), (Px{255, 127, 127, 255}));
    // At alpha 0.5 the texel is (64, 0, 0, 64): 64 + 255 * 191/255.
    EXPECT_EQ(pixel(5, 1), (Px{255, 191, 191, 255}));
}

TEST_F(TargetTest, PictureStretchesOverTheSnappedRectangle) {
    // A 2 x 1 image: black on the left texel, white on the right.
    VividTexture *img = image(2, 1, [](int x, int) {
        return x == 0 ? Px{0, 0, 0, 255} : Px{255, 255, 255, 255};
    });
    ASSERT_NE(img, nullptr);
    struct Case {
        bool smooth;
        int want[8]; // red of pixels 0..7 of row 0
    } cases[] = {
        {false, {0, 0, 0, 0, 255, 255, 255, 255}},
        // u * 2 - 0.5 at centres 1/16, 3/16 ...: clamped, then a ramp over the middle.
        {true, {0, 0, 32, 96, 159, 223, 255, 255}},
    };
    for (const Case &c : cases) {
        new_frame();
        // Origin x 0.3 at scale 2; the 4 x 0.5 picture lands on pixels 0..8 of row 0 only, so the
        // fraction is lost to snapping and pixel 8 and row 1 stay black.
        vivid_draw_begin(d, 0.3f, 0, 2);
        vivid__draw_picture(d, img, c.smooth, 0, 0, 4, 0.5f); // pixels 0..8 x 0..1
        vivid_draw_end(d);
        // Smooth case traced: pixel 2 has u = 5/16, 5/8 - 0.5 = 0.125, times 255 is 31.9, read as
        // 32; pixel 4 has 9/8 - 0.5 = 0.625, or 159.
        for (int x = 0; x < 8; x++) EXPECT_EQ(pixel(x, 0).r, c.want[x]) << c.smooth << " " << x;
        EXPECT_EQ(pixel(8, 0), kBlack);
        EXPECT_EQ(pixel(0, 1), kBlack);
    }
    // Either record type; nothing for an empty size or record.
    VividTarget *t = target(1, 1, VividColor{0, 0, 1, 1});
    draws.clear();
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    vivid__draw_picture(d, t, false, 10, 10, 3, 3);
    vivid__draw_picture(d, t, false, 20, 10, 0, 3);
    vivid__draw_picture(d, t, false, 20, 10, 3, NAN);
    vivid__draw_picture(d, nullptr, false, 20, 10, 3, 3);
    VividTarget empty = {};
    vivid__draw_picture(d, &empty, false, 20, 10, 3, 3);
    vivid_draw_end(d);
    EXPECT_EQ(draws.size(), 1u);
    EXPECT_EQ(lit_pixels(), 9);
    EXPECT_EQ(pixel(12, 12), (Px{0, 0, 255, 255}));
    vivid__tex_destroy(img);
}

TEST_F(TargetTest, MeshDrawsWholeTrianglesInChunks) {
    VividTarget *t = target(2, 2, kWhite);
    std::vector<float> pos, uv;
    // Vertices cycle (0, 0), (4, 0), (0, 4), so every three make the same triangle; all sample the
    // centre of the white target.
    for (int i = 0; i < 800; i++) { // degenerate triangles are fine for counting
        pos.insert(pos.end(), {(float)(i % 3 == 1) * 4, (float)(i % 3 == 2) * 4});
        uv.insert(uv.end(), {0.5f, 0.5f});
    }
    struct Case {
        int32_t n;
        std::vector<int32_t> counts; // GPU draws and their vertex counts
    } cases[] = {{8, {6}}, {2, {}}, {3, {3}}, {768, {768}}, {800, {768, 30}}};
    for (const Case &c : cases) {
        draws.clear();
        new_frame();
        vivid_draw_begin(d, 0, 0, 1);
        vivid_target_mesh(d, t, pos.data(), uv.data(), c.n, 1);
        vivid_draw_end(d);
        ASSERT_EQ(draws.size(), c.counts.size()) << c.n;
        for (size_t i = 0; i < draws.size(); i++) {
            EXPECT_EQ(draws[i].count, c.counts[i]) << c.n;
            EXPECT_EQ(draws[i].pipe, VD_PIPE_PREMUL_LINEAR) << c.n;
        }
    }
    // Positions are points: at scale 2 and alpha 0.5 a triangle covers twice the pixels.
    const float tri[6] = {0, 0, 8, 0, 0, 8}, tri_uv[6] = {0, 0, 1, 0, 0, 1};
    new_frame();
    vivid_draw_begin(d, 0, 0, 2);
    // Legs of 8 points at scale 2 span 16 pixels; white at alpha 0.5 over black reads 128, and
    // (15, 15) lies past the hypotenuse.
    vivid_target_mesh(d, t, tri, tri_uv, 3, 0.5f);
    // Null positions add nothing: otherwise pixel (1, 1) would be brighter than 128.
    vivid_target_mesh(d, t, nullptr, tri_uv, 3, 1);
    vivid_draw_end(d);
    EXPECT_EQ(pixel(1, 1), (Px{128, 128, 128, 255}));
    EXPECT_EQ(pixel(14, 0), (Px{128, 128, 128, 255}));
    EXPECT_EQ(pixel(15, 15), kBlack);
}

// ---- Images ----------------------------------------------------------------

TEST_F(TargetTest, ImagesRejectBadArguments) {
    const uint8_t px[16] = {};
    struct Case {
        VividDraw *d;
        int32_t w, h;
        const uint8_t *pixels;
        bool ok;
    } cases[] = {{d, 2, 2, px, true},  {nullptr, 2, 2, px, false}, {d, 2, 2, nullptr, false},
                 {d, 0, 2, px, false}, {d, 2, -1, px, false},      {d, 16385, 1, px, false}};
    for (const Case &c : cases) {
        VividTexture *t = vivid__tex_create_bgra(c.d, c.w, c.h, c.pixels);
        EXPECT_EQ(t != nullptr, c.ok) << c.w << "x" << c.h;
        if (t) {
            EXPECT_EQ(vivid__tex_width(t), c.w);
            EXPECT_EQ(vivid__tex_height(t), c.h);
        }
        // Also called with nullptr for the failed cases.
        vivid__tex_destroy(t);
    }
    EXPECT_EQ(vivid__tex_width(nullptr), 0);
    EXPECT_EQ(vivid__tex_height(nullptr), 0);
}

TEST_F(TargetTest, TextureAtShiftsByWholePixelsAndTints) {
    VividTexture *img = image(4, 4, [](int x, int y) {
        // Red and green rise by 60 per texel in x and y, so each texel of the image can be told
        // apart.
        return Px{x * 60, y * 60, 200, 255}; // a different colour per texel
    });
    const VividColor half_red = {1, 0.5f, 0.5f, 1};
    for (float scale : {1.0f, 2.0f, 3.0f}) {
        new_frame();
        vivid_draw_begin(d, 0, 0, scale);
        // Source texels (1, 1) to (3, 3) drawn at 4 / scale land at pixel (4, 4) at every scale,
        // one texel per pixel: two 2 x 2 blocks give 8 lit pixels.
        vivid__draw_texture(d, img, 1, 1, 2, 2, 4 / scale, 4 / scale, kWhite);
        // The leading 3 is a shift in whole pixels, moving the block from (4, 10) to (7, 10); the
        // tint multiplies texel (60, 60, 200) to (60, 30, 100).
        vivid__draw_texture_at(d, img, 3, 1, 1, 2, 2, 4 / scale, 10 / scale, half_red);
        vivid_draw_end(d);
        // Texels (1..3, 1..3) land pixel for pixel at (4, 4), and 3 pixels right at (7, 10).
        EXPECT_EQ(pixel(4, 4), (Px{60, 60, 200, 255})) << scale;
        EXPECT_EQ(pixel(5, 5), (Px{120, 120, 200, 255})) << scale;
        EXPECT_EQ(pixel(6, 4), kBlack) << scale;
        EXPECT_EQ(pixel(7, 10), (Px{60, 30, 100, 255})) << scale;
        EXPECT_EQ(pixel(8, 11), (Px{120, 60, 100, 255})) << scale;
        EXPECT_EQ(pixel(6, 10), kBlack) << scale;
        EXPECT_EQ(lit_pixels(), 8) << scale;
    }
    vivid__tex_destroy(img);
}

TEST_F(TargetTest, TextureTakesTheAdditivePipelineAndScopeAlpha) {
    VividTexture *img = image(1, 1, [](int, int) { return Px{200, 100, 0, 255}; });
    new_frame(true, VividColor{0.4f, 0.4f, 0.4f, 1});
    vivid_draw_begin(d, 0, 0, 1);
    vivid_draw_alpha(d, 0.5f);
    vivid__draw_texture(d, img, 0, 0, 1, 1, 0, 0, kWhite);
    // Switching to additive after the first draw puts the second on another pipe, so two draws are
    // logged.
    vivid_draw_additive(d, true);
    vivid__draw_texture(d, img, 0, 0, 1, 1, 2, 0, kWhite);
    vivid_draw_end(d);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].pipe, VD_PIPE_TEX);
    EXPECT_EQ(draws[1].pipe, VD_PIPE_TEX_ADD);
    // Texel times alpha 0.5 over 102: 100 + 51, 50 + 51, 0 + 51; additive: 100 + 102 ...
    EXPECT_EQ(pixel(0, 0), (Px{151, 101, 51, 255}));
    // Additive: 100 + 102, 50 + 102 and 0 + 102, so the frame colour is added rather than scaled
    // by the remaining alpha.
    EXPECT_EQ(pixel(2, 0), (Px{202, 152, 102, 255}));
    vivid__tex_destroy(img);
}

TEST_F(TargetTest, ImageOutsideTheAreaIsCulledWithoutFlushing) {
    VividTexture *img = image(4, 4, [](int, int) { return Px{255, 255, 255, 255}; });
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // The solid rectangle stays in the pending batch until something flushes it.
    vivid_fill_rect(d, VividRect{1, 1, 2, 2}, kWhite); // pending
    const int32_t culled = vivid__draw_culled(d);
    // One image starts at W + 2, past the right edge; the other is shifted 20 pixels left to
    // -20..-16. Both count as culled without flushing the pending batch.
    vivid__draw_texture(d, img, 0, 0, 4, 4, W + 2, 0, kWhite);
    vivid__draw_texture_at(d, img, -20, 0, 0, 4, 4, 0, 0, kWhite);
    EXPECT_EQ(vivid__draw_culled(d), culled + 2);
    EXPECT_TRUE(draws.empty());                            // the batch is still pending
    vivid__draw_texture(d, img, 0, 0, 0, 4, 0, 0, kWhite); // empty source: nothing at all
    vivid_draw_end(d);
    ASSERT_EQ(draws.size(), 1u);
    // The only draw is the solid rectangle, so neither culled image nor the empty source added
    // one.
    EXPECT_EQ(draws[0].pipe, VD_PIPE_SOLID);
    vivid__tex_destroy(img);
}

// ---- Keep-alive --------------------------------------------------------------

// A target freed right after it was drawn stays alive in its frame's list
// until the frame completes; images likewise.
TEST_F(TargetTest, SampledTexturesLiveUntilTheFrameCompletes) {
    VividTarget *t = target(4, 4, kWhite);
    VividTexture *img = image(2, 2, [](int, int) { return Px{255, 0, 0, 255}; });
    new_frame();
    vivid_draw_begin(d, 0, 0, 1);
    // The target is freed right after being sampled; its texture stays in the frame's list, as
    // does the image destroyed after it is drawn.
    vivid_target_blit(d, t, 0, 0);
    vivid_target_free(t);
    vivid__draw_texture(d, img, 0, 0, 2, 2, 8, 0, kWhite);
    vivid__tex_destroy(img);
    // The freed record has no texture, so this picture draws nothing.
    vivid__draw_picture(d, t, false, 0, 0, 4, 4); // freed: no texture, nothing
    vivid_draw_end(d);
    // Both sampled textures are still held after draw_end and are let go only when the frame is
    // finished.
    EXPECT_EQ(vd_frame_texture_count(draw_backend(d)), 2u);
    // Pixel (3, 3) comes from the freed target's 4 x 4 blit and (9, 1) from the destroyed image
    // drawn at x 8.
    EXPECT_EQ(pixel(3, 3), (Px{255, 255, 255, 255}));
    EXPECT_EQ(pixel(9, 1), (Px{255, 0, 0, 255}));
    finish_frame();
    EXPECT_EQ(vd_frame_texture_count(draw_backend(d)), 0u);
}

} // namespace
