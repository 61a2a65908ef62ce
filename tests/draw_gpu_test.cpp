// Tests of the renderer's software GPU: passes, vertex space and its pool,
// the pipelines' blending, sampling and the rasterisation rules.
#include <math.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/draw_rig.h"
#include "support/pixel.h"
#include "support/rt_guard.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"
#include "vivid/draw/gpu.h"

namespace {

// Exercises the software GPU backend through both the low-level vd_* state calls and the public
// vivid_* drawing calls. The GpuTest fixture creates a device in SetUp, and open() adds a state, a
// destination texture and one frame with an open pass. draw() copies vertices into vertex space
// and encodes them, and pixel() then reads the destination bytes straight back, so each
// expectation checks what the encode just wrote. Table-driven cases cover blend factors, samplers,
// coverage rules, the rectangle shortcut against the triangle path, far geometry, frame status,
// buffer pooling and completion on another thread. vd_set_rect_shortcut takes no state argument,
// so every test that switches it sets it back to true before returning.
const double kNoClear[4] = {0, 0, 0, 0};

// A backend state with one frame open on a small destination texture.
class GpuTest : public ::testing::Test {
protected:
    // Every test gets its own device; the state, destination and frame stay null until open() is
    // called.
    void SetUp() override { dev = vivid_gpu_device_create(); }

    // Closing the frame first ends the pass and presents the frame before the state and textures
    // it uses are destroyed or released.
    void TearDown() override {
        close_frame();
        vd_destroy(st);
        vivid_gpu_texture_release(dst);
        for (VividGpuTexture *t : sources) vivid_gpu_texture_release(t);
        vivid_gpu_device_release(dev);
    }

    // ASSERT_NE inside a void helper returns only from the helper, so a failed vd_create stops
    // open() but the calling test body carries on.
    void open(int w, int h, uint32_t format = VIVID_PIXEL_RGBA8) {
        st = vd_create(dev, format);
        ASSERT_NE(st, nullptr);
        dst = vivid_gpu_texture_create(dev, w, h, format);
        new_frame();
    }

    // Closes any frame still open, so this can be called again and again. The frame starts with
    // clearing off and zero colours, and the one pass is opened without a clear, so the
    // destination keeps whatever fill_dst wrote.
    void new_frame() {
        close_frame();
        frame = vivid_gpu_frame_create(dev);
        const float none[4] = {0, 0, 0, 0};
        vd_frame_start(st, frame, dst, 0, 0, false, none);
        ASSERT_NE(vd_open_pass(st, nullptr, 0, 0, false, kNoClear), nullptr);
    }

    // Guarded on frame so that TearDown can call it again after a test has already closed or
    // detached the frame; resetting frame to null is what keeps that guard true.
    void close_frame() {
        if (!frame) return;
        vd_end_pass(st);
        vivid_gpu_frame_present(frame);
        vivid_gpu_frame_release(frame);
        frame = nullptr;
    }

    // Takes the colour in RGBA order whatever the destination format and swaps red and blue for
    // BGRA8, so cases can name one expected pixel for both formats.
    void fill_dst(Px p) {
        int w = vivid_gpu_texture_width(dst), h = vivid_gpu_texture_height(dst);
        bool bgra = vivid_gpu_texture_format(dst) == VIVID_PIXEL_BGRA8;
        std::vector<uint8_t> bytes((size_t)w * h * 4);
        for (size_t i = 0; i < bytes.size(); i += 4) {
            bytes[i] = (uint8_t)(bgra ? p.b : p.r);
            bytes[i + 1] = (uint8_t)p.g;
            bytes[i + 2] = (uint8_t)(bgra ? p.r : p.b);
            bytes[i + 3] = (uint8_t)p.a;
        }
        vivid_gpu_texture_write(dst, bytes.data());
    }

    // The inverse of fill_dst's byte order. Rows are w pixels of four bytes, so on a 4-wide target
    // pixel (1, 2) starts at byte (2 * 4 + 1) * 4 = 36.
    Px pixel(int x, int y) const {
        int w = vivid_gpu_texture_width(dst);
        bool bgra = vivid_gpu_texture_format(dst) == VIVID_PIXEL_BGRA8;
        const uint8_t *p = vivid_gpu_texture_bytes(dst) + ((size_t)y * w + x) * 4;
        return bgra ? Px{p[2], p[1], p[0], p[3]} : Px{p[0], p[1], p[2], p[3]};
    }

    // Source textures are always RGBA8, with texels given row by row and expected to hold w * h
    // entries. Each one is kept in sources so TearDown releases it even when a test never does.
    VividGpuTexture *source(int w, int h, const std::vector<Px> &texels) {
        VividGpuTexture *t = vivid_gpu_texture_create(dev, w, h, VIVID_PIXEL_RGBA8);
        std::vector<uint8_t> bytes;
        for (const Px &p : texels) {
            bytes.push_back((uint8_t)p.r);
            bytes.push_back((uint8_t)p.g);
            bytes.push_back((uint8_t)p.b);
            bytes.push_back((uint8_t)p.a);
        }
        vivid_gpu_texture_write(t, bytes.data());
        sources.push_back(t);
        return t;
    }

    // Draws vertices through vertex space, with the whole pass as scissor.
    void draw(int pipe, const std::vector<VdVertex> &v, VividGpuTexture *tex = nullptr,
              VdScissor sc = {0, 0, 1 << 20, 1 << 20}) {
        // vd_vspace hands back a writable pointer and fills in the buffer and byte offset that
        // vd_encode must be given for the same vertices.
        VdBuffer *buf = nullptr;
        uint64_t off = 0;
        uint8_t *p = vd_vspace(st, v.size() * sizeof(VdVertex), &buf, &off);
        ASSERT_NE(p, nullptr);
        memcpy(p, v.data(), v.size() * sizeof(VdVertex));
        const VdPass *pass = vd_pass(st);
        ASSERT_NE(pass, nullptr);
        // The viewport passed with each draw is the pass's own width and height in pixels.
        const float vp[2] = {(float)pass->w, (float)pass->h};
        // The scissor default of 1 << 20 on each side is far larger than any destination used
        // here, so it never clips.
        vd_encode(st, pipe, sc, buf, off, vp, tex, (int32_t)v.size());
    }

    // Two triangles over the pixel box, one colour, uv 0..u1 x 0..v1.
    static std::vector<VdVertex> quad(float x0, float y0, float x1, float y1, const float c[4],
                                      float u1 = 1, float v1 = 1) {
        // Corners in order: a top-left (x0, y0), b top-right, cc bottom-right, d bottom-left, with
        // uv following the same corners from (0, 0) to (u1, v1).
        VdVertex a = {{c[0], c[1], c[2], c[3]}, {x0, y0}, {0, 0}};
        VdVertex b = {{c[0], c[1], c[2], c[3]}, {x1, y0}, {u1, 0}};
        VdVertex cc = {{c[0], c[1], c[2], c[3]}, {x1, y1}, {u1, v1}};
        VdVertex d = {{c[0], c[1], c[2], c[3]}, {x0, y1}, {0, v1}};
        // The two triangles (a, b, cc) and (a, cc, d) share the diagonal a to cc. Indices 2, 4 and
        // 5 are the corners at y1, which the gradient cases recolour.
        return {a, b, cc, a, cc, d};
    }

    // The device outlives everything below it and is released last in TearDown.
    VividGpuDevice *dev = nullptr;
    VdState *st = nullptr;
    VividGpuTexture *dst = nullptr;
    // Null whenever no frame is open; close_frame and the detaching tests depend on that.
    VividGpuFrame *frame = nullptr;
    // Every texture made by source(), released in TearDown.
    std::vector<VividGpuTexture *> sources;
};

// ---- Blending --------------------------------------------------------------

struct BlendCase {
    // Label printed with any failing expectation.
    const char *name;
    // Pipeline index passed to vd_encode.
    int pipe;
    // The pixel the whole destination is filled with before the draw.
    Px dst;
    // Vertex colour, the same at all four corners.
    float color[4];
    Px texel; // the 1 x 1 source texture of pipelines 2 to 6
    // Expected result in RGBA order, for both destination formats.
    Px want;
};

TEST_F(GpuTest, EachPipelineBlendsWithItsFactors) {
    // Hand-computed: out = round(src * srcfactor * 255 + dst * dstfactor).
    const BlendCase cases[] = {
        // r: 0.25*255 + 40*0.75 = 93.75; g: 12.75 + 60; b: 0 + 150; a: 63.75 + 75.
        {"0 source-over", 0, {40, 80, 200, 100}, {1, 0.2f, 0, 0.25f}, {}, {94, 73, 150, 139}},
        {"0 opaque replaces",
         0,
         {40, 80, 200, 100},
         {0.2f, 0.4f, 0.6f, 1},
         {},
         {51, 102, 153, 255}},
        {"0 transparent keeps", 0, {40, 80, 200, 100}, {1, 1, 1, 0}, {}, {40, 80, 200, 100}},
        // r: 63.75 + 40; g: 12.75 + 80; alpha untouched.
        {"1 additive", 1, {40, 80, 200, 100}, {1, 0.2f, 0, 0.25f}, {}, {104, 93, 200, 100}},
        {"1 additive saturates",
         1,
         {250, 80, 200, 100},
         {1, 0.2f, 0, 0.25f},
         {},
         {255, 93, 200, 100}},
        // texel (1, 128/255, 0, 1) x colour alpha 0.4: r 102, g 51.2, a 102 + 153.
        {"2 tinted texture",
         2,
         {0, 0, 0, 255},
         {1, 1, 1, 0.4f},
         {255, 128, 0, 255},
         {102, 51, 0, 255}},
        {"3 tinted additive",
         3,
         {10, 20, 30, 40},
         {1, 1, 1, 0.4f},
         {255, 128, 0, 255},
         {112, 71, 30, 40}},
        // premultiplied: 100 + 200 * 127/255 = 199.6; 50 + 99.6; 0 + 99.6; 128 + 127.
        {"4 premultiplied",
         4,
         {200, 200, 200, 255},
         {1, 1, 1, 1},
         {100, 50, 0, 128},
         {200, 150, 100, 255}},
        // every channel times the tile's alpha 64/255: 50.2, 25.1, 12.55, 64.
        {"5 dither multiply",
         5,
         {200, 100, 50, 255},
         {1, 1, 1, 1},
         {9, 9, 9, 64},
         {50, 25, 13, 64}},
        {"6 premultiplied linear",
         6,
         {200, 200, 200, 255},
         {1, 1, 1, 1},
         {100, 50, 0, 128},
         {200, 150, 100, 255}},
    };
    // Both destination formats run the same table, which checks that the red and blue swap happens
    // only at the byte level.
    for (uint32_t format : {VIVID_PIXEL_RGBA8, VIVID_PIXEL_BGRA8}) {
        open(4, 4, format);
        // All cases share one frame, and each refills the destination first, so no case sees
        // another's result.
        for (const BlendCase &c : cases) {
            fill_dst(c.dst);
            // Pipelines 0 and 1 take no texture; the rest get a fresh 1 x 1 texture holding the
            // case's texel.
            VividGpuTexture *t = c.pipe >= 2 ? source(1, 1, {c.texel}) : nullptr;
            draw(c.pipe, quad(0, 0, 4, 4, c.color), t);
            // The quad covers the whole 4 x 4 target, so two pixels in different triangles of the
            // quad must both match.
            EXPECT_EQ(pixel(1, 2), c.want) << c.name << " format " << format;
            EXPECT_EQ(pixel(3, 3), c.want) << c.name << " format " << format;
        }
        // Tears the state and destination down per format so the next open() starts fresh. Nulling
        // st and dst keeps TearDown from releasing them a second time.
        close_frame();
        vd_destroy(st);
        st = nullptr;
        vivid_gpu_texture_release(dst);
        dst = nullptr;
    }
}

TEST_F(GpuTest, ColourInterpolatesAcrossTheTriangle) {
    // One row of four pixels on opaque black, so the red channel shows the interpolated colour
    // directly.
    open(4, 1);
    fill_dst({0, 0, 0, 255});
    // Red 0 at x = 0 to 1 at x = 4: centres at 0.125 .. 0.875 of the ramp.
    VdVertex a = {{0, 0, 0, 1}, {0, 0}, {0, 0}}, b = {{1, 0, 0, 1}, {4, 0}, {0, 0}};
    VdVertex c = {{1, 0, 0, 1}, {4, 1}, {0, 0}}, d = {{0, 0, 0, 1}, {0, 1}, {0, 0}};
    draw(VD_PIPE_SOLID, {a, b, c, a, c, d});
    const int want[4] = {32, 96, 159, 223}; // 31.875, 95.625, 159.375, 223.125
    // Each pixel samples at its centre x + 0.5. For x = 1 that is 1.5 / 4 = 0.375 of the ramp,
    // 95.625, which rounds to 96.
    for (int x = 0; x < 4; x++) EXPECT_EQ(pixel(x, 0).r, want[x]) << x;
}

// ---- Samplers --------------------------------------------------------------

TEST_F(GpuTest, SamplersNearestLinearRepeat) {
    const float white[4] = {1, 1, 1, 1};
    struct Case {
        const char *name;
        int pipe;
        // Pixel centres sit at u = u1 * (x + 0.5) / 4.
        float u1; // uv runs 0..u1 across four pixels
        std::vector<Px> texels;
        int want[4]; // red channel of the four pixels
    } cases[] = {
        {"nearest", VD_PIPE_PREMUL, 1, {{0, 0, 0, 255}, {255, 255, 255, 255}}, {0, 0, 255, 255}},
        // u*2 - 0.5 = -0.25, 0.25, 0.75, 1.25; clamped at both edges.
        {"linear",
         VD_PIPE_PREMUL_LINEAR,
         1,
         {{0, 0, 0, 255}, {255, 255, 255, 255}},
         {0, 64, 191, 255}},
        // wrapped u = 0.25, 0.75, 0.25, 0.75: destination times alpha 1, 0, 1, 0.
        {"repeat", VD_PIPE_DITHER, 2, {{0, 0, 0, 255}, {0, 0, 0, 0}}, {200, 0, 200, 0}},
        {"clamp past the end",
         VD_PIPE_PREMUL,
         3,
         {{0, 0, 0, 255}, {255, 255, 255, 255}},
         {0, 255, 255, 255}},
    };
    // One frame serves every case; the destination is refilled with 200 so the repeat case shows
    // destination times texel alpha.
    open(4, 1);
    for (const Case &c : cases) {
        fill_dst({200, 200, 200, 255});
        // Traced for clamp past the end with nearest sampling: u = 0.375, 1.125, 1.875, 2.625
        // times a width of 2 gives 0.75, 2.25, 3.75, 5.25, so texel 0 and then texel 1, clamped,
        // three times.
        draw(c.pipe, quad(0, 0, 4, 1, white, c.u1, 1), source(2, 1, c.texels));
        for (int x = 0; x < 4; x++) EXPECT_EQ(pixel(x, 0).r, c.want[x]) << c.name << " x " << x;
    }
}

// ---- Rasterisation rules ---------------------------------------------------

TEST_F(GpuTest, PixelCentresDecideCoverage) {
    const float white[4] = {1, 1, 1, 1};
    struct Case {
        // Left and right edges of a full-height quad, in pixels.
        float x0, x1;
        // The run of columns expected lit, from first, count wide.
        int first, count; // covered columns
    } cases[] = {
        {0.5f, 1.5f, 0, 1}, // left edge through a centre: in; right edge: out
        {0.6f, 1.4f, 0, 0}, // between two centres: nothing
        {0.4f, 2.6f, 0, 3}, {1.0f, 3.0f, 1, 2}, {2.5f, 2.5f, 0, 0},
    };
    // Centres of the six columns sit at 0.5 through 5.5. For 0.4 .. 2.6 that covers the centres
    // 0.5, 1.5 and 2.5, so columns 0 to 2; a zero-width quad covers none.
    open(6, 1);
    // The rectangle shortcut and the triangle path must apply the same centre rule, so every case
    // runs through both.
    for (bool shortcut : {true, false}) {
        vd_set_rect_shortcut(shortcut);
        for (const Case &c : cases) {
            fill_dst({0, 0, 0, 255});
            draw(VD_PIPE_SOLID, quad(c.x0, 0, c.x1, 1, white));
            for (int x = 0; x < 6; x++) {
                bool want = x >= c.first && x < c.first + c.count;
                EXPECT_EQ(pixel(x, 0).r, want ? 255 : 0)
                    << c.x0 << ".." << c.x1 << " column " << x << " shortcut " << shortcut;
            }
        }
    }
    // Back to the default so later tests are not left on the triangle-only path.
    vd_set_rect_shortcut(true);
}

// A fan of translucent triangles around one centre: every pixel inside is
// blended exactly once, none twice and none skipped (the top-left rule).
TEST_F(GpuTest, SharedEdgesBlendOnce) {
    // Half-alpha white over opaque black gives 127.5, which lands on 128; a pixel blended twice
    // would go to about 191.
    open(32, 32);
    fill_dst({0, 0, 0, 255});
    const float c[4] = {1, 1, 1, 0.5f};
    // The centre is kept off whole and half pixel positions, so edges cross pixel centres at
    // awkward places.
    const float cx = 15.3f, cy = 16.7f;
    std::vector<VdVertex> fan;
    const int n = 12;
    for (int i = 0; i < n; i++) {
        // 6.2831853 is 2 pi. Neighbouring slices compute their shared angle with the same
        // expression, so they share exact edge vertices.
        float a0 = 6.2831853f * i / n, a1 = 6.2831853f * (i + 1) / n;
        fan.push_back(VdVertex{{c[0], c[1], c[2], c[3]}, {cx, cy}, {0, 0}});
        fan.push_back(
            VdVertex{{c[0], c[1], c[2], c[3]}, {cx + 12 * cosf(a0), cy + 12 * sinf(a0)}, {0, 0}});
        fan.push_back(
            VdVertex{{c[0], c[1], c[2], c[3]}, {cx + 12 * cosf(a1), cy + 12 * sinf(a1)}, {0, 0}});
    }
    // Through a grid of axis-aligned cells too, split both ways.
    for (int i = 0; i < 3; i++) {
        // Three 3.5-wide cells side by side, touching at x = 4.5 and 8; with y from 0.25 to 3.75
        // they stay clear of the 12-gon, whose centre is at y 16.7 with radius 12.
        float x = 1 + 3.5f * i;
        std::vector<VdVertex> q = quad(x, 0.25f, x + 3.5f, 3.75f, c);
        fan.insert(fan.end(), q.begin(), q.end());
    }
    // With the shortcut off, the cells go through the triangle path, so their diagonals and shared
    // sides test the same edge rule as the fan.
    vd_set_rect_shortcut(false);
    draw(VD_PIPE_SOLID, fan);
    vd_set_rect_shortcut(true);
    int once = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            int r = pixel(x, y).r;
            // Only 0 or 128 may appear. A skipped pixel inside the shapes still reads 0, so gaps
            // show only as a low count below.
            EXPECT_TRUE(r == 0 || r == 128) << x << "," << y << " = " << r;
            once += r == 128;
        }
    // The 12-gon has about pi * 144 * 0.97 pixels and the cells add a few dozen; the tolerance of
    // 25 covers how the pixel grid cuts their borders.
    EXPECT_NEAR(once, 3.14159 * 144 * 0.97 + 36, 25); // the 12-gon and the cells
}

TEST_F(GpuTest, RectangleShortcutMatchesTriangles) {
    // A fixed seed keeps the 300 quads the same on every run. Positions run from -8 to 72, so many
    // quads cross the edges of the 64 x 64 target.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-8, 72), unit(0, 1);
    std::vector<VdVertex> v;
    for (int i = 0; i < 300; i++) {
        float x0 = pos(rng), y0 = pos(rng), x1 = pos(rng), y1 = pos(rng);
        // Every third quad gets x edges on whole pixels, with a half pixel added to x0 on odd i,
        // matching the two snapped shapes the shortcut is meant to catch.
        if (i % 3 == 0) { // whole and half pixels, like snapped shapes
            x0 = floorf(x0) + (i % 2) * 0.5f;
            x1 = floorf(x1);
        }
        // Every fourth quad is opaque; the rest get a random alpha, so blending order and rounding
        // matter.
        const float c[4] = {unit(rng), unit(rng), unit(rng), i % 4 == 0 ? 1.0f : unit(rng)};
        std::vector<VdVertex> q = quad(x0, y0, x1, y1, c);
        if (i % 7 < 3) { // a vertical gradient: the bottom corners take another colour
            const float bottom[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
            for (int k : {2, 4, 5}) memcpy(q[k].color, bottom, sizeof bottom);
        }
        if (i % 5 == 0) std::swap(q[1], q[5]); // the other winding: (a, d, c), (a, c, b)
        // Random corners can also give x0 > x1 or y0 > y1, which mirrors the quad, and both paths
        // must handle that alike.
        v.insert(v.end(), q.begin(), q.end());
    }
    std::vector<uint8_t> with, without;
    for (bool shortcut : {true, false}) {
        // The first run opens the state and target; the second keeps them and only starts a new
        // frame, refilling the target before drawing.
        if (!st)
            open(64, 64);
        else
            new_frame();
        fill_dst({10, 20, 30, 255});
        vd_set_rect_shortcut(shortcut);
        draw(VD_PIPE_SOLID, v);
        // Drawing the same quads again additively stacks a second blend on the first, so any
        // per-pixel difference is likely to show.
        draw(VD_PIPE_SOLID_ADD, v);
        const uint8_t *p = vivid_gpu_texture_bytes(dst);
        (shortcut ? with : without).assign(p, p + 64 * 64 * 4);
    }
    vd_set_rect_shortcut(true);
    // Byte-for-byte equality of the two 64 x 64 results.
    EXPECT_TRUE(with == without);
}

// Textured rectangles (blits, pictures, images, dither tiles) take a
// shortcut that reduces coordinates per row and column; every pixel must
// come out as the per-pixel path makes it, for every textured pipeline.
TEST_F(GpuTest, TexturedRectangleShortcutMatchesTriangles) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pos(-8, 72), unit(0, 1), uv(-0.5f, 2.5f);
    // The pipeline draw runs from VD_PIPE_TEX to 6, so only textured pipelines are picked; side
    // gives random texture sizes of 1 to 40.
    std::uniform_int_distribution<int> byte(0, 255), side(1, 40), pipe(VD_PIPE_TEX, 6);
    for (uint32_t format : {VIVID_PIXEL_RGBA8, VIVID_PIXEL_BGRA8}) {
        std::vector<VividGpuTexture *> textures;
        // Six textures per format: texture 0 a 32 x 32 tile, the others random in size and texels.
        for (int i = 0; i < 6; i++) {
            const int w = i == 0 ? 32 : side(rng), h = i == 0 ? 32 : side(rng);
            std::vector<Px> texels;
            for (int k = 0; k < w * h; k++) {
                // Texture 0 is a dither tile: white, alpha 0 or 255.
                const int a = i == 0 ? (byte(rng) < 128 ? 0 : 255) : byte(rng);
                texels.push_back(i == 0 ? Px{255, 255, 255, a}
                                        : Px{byte(rng), byte(rng), byte(rng), a});
            }
            textures.push_back(source(w, h, texels));
        }
        struct Draw {
            int pipe;
            VividGpuTexture *tex;
            std::vector<VdVertex> v;
        };
        std::vector<Draw> draws;
        for (int i = 0; i < 200; i++) {
            float x0 = pos(rng), y0 = pos(rng), x1 = pos(rng), y1 = pos(rng);
            if (i % 2 == 0) { // whole pixels, like blits and images
                x0 = floorf(x0);
                y0 = floorf(y0);
                x1 = floorf(x1);
                y1 = floorf(y1);
            }
            const float c[4] = {unit(rng), unit(rng), unit(rng), i % 3 == 0 ? 1.0f : unit(rng)};
            // uv far corners run from -0.5 to 2.5, so sampling wraps or clamps on many quads as
            // well as staying inside.
            std::vector<VdVertex> q = quad(x0, y0, x1, y1, c, uv(rng), uv(rng));
            if (i % 4 == 1) // coordinates from an offset, as a sub-rectangle of an image
                for (VdVertex &v : q) {
                    v.uv[0] += 0.25f;
                    v.uv[1] += 0.125f;
                }
            if (i % 5 == 0) std::swap(q[1], q[5]); // the other winding
            // Every seventh draw is forced to the dither pipeline and always samples the tile; the
            // rest use texture i % 6, which may also be the tile.
            const int p = i % 7 == 0 ? (int)VD_PIPE_DITHER : pipe(rng);
            // The draw list is built once per format, so both shortcut runs draw exactly the same
            // thing.
            draws.push_back(Draw{p, textures[p == VD_PIPE_DITHER ? 0 : (size_t)i % 6], q});
        }
        std::vector<uint8_t> with, without;
        // Unlike the untextured test, each run rebuilds the state and target from scratch; the
        // textures live in the fixture's sources list and survive it.
        for (bool shortcut : {true, false}) {
            // True for the second run and for the first run of the second format; what the last
            // run leaves is cleaned up by TearDown.
            if (st) {
                close_frame();
                vd_destroy(st);
                vivid_gpu_texture_release(dst);
            }
            open(64, 64, format);
            fill_dst({10, 20, 30, 255});
            vd_set_rect_shortcut(shortcut);
            for (const Draw &dr : draws) draw(dr.pipe, dr.v, dr.tex);
            const uint8_t *p = vivid_gpu_texture_bytes(dst);
            (shortcut ? with : without).assign(p, p + 64 * 64 * 4);
        }
        vd_set_rect_shortcut(true);
        // Both formats must match byte for byte; a failure names the format.
        EXPECT_TRUE(with == without) << "format " << format;
    }
}

TEST_F(GpuTest, ScissorAndTextureBoundDraws) {
    const float white[4] = {1, 1, 1, 1};
    open(8, 8);
    fill_dst({0, 0, 0, 255});
    // A quad far larger than the target, cut down by the scissor.
    draw(VD_PIPE_SOLID, quad(-100, -100, 100, 100, white), nullptr, VdScissor{2, 3, 2, 4});
    int lit = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) lit += pixel(x, y).r == 255;
    // Read as x, y, width, height, the scissor allows columns 2 to 3 and rows 3 to 6, eight
    // pixels, with (2, 3) and (3, 6) as opposite corners.
    EXPECT_EQ(lit, 8);
    EXPECT_EQ(pixel(2, 3).r, 255);
    EXPECT_EQ(pixel(3, 6).r, 255);
    // Vertices that are not numbers drop their triangles whole.
    fill_dst({0, 0, 0, 255});
    // A NaN in x0 reaches corners a and d, and a belongs to both triangles, so the whole quad must
    // vanish; the next line does the same through y0.
    draw(VD_PIPE_SOLID, quad(NAN, 0, 4, 4, white));
    draw(VD_PIPE_SOLID, quad(0, NAN, 4, 4, white));
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) EXPECT_EQ(pixel(x, y).r, 0);
}

// Geometry far beyond fixed point (2^21 pixels) or infinite is clamped or
// clipped, not dropped: each case draws what its near twin, the same shape
// ending a little way outside the destination, draws. Translucent white shows
// any pixel blended twice along a shared edge.
TEST_F(GpuTest, FarGeometryDrawsLikeItsNearTwin) {
    const float half[4] = {1, 1, 1, 0.5f};
    const float top[4] = {1, 0, 0, 0.8f}, bottom[4] = {0, 0, 1, 0.3f};
    // Corners at y = 8 take the bottom colour, as in the other gradient quads.
    auto gradient = [&](float x0, float x1) { // red at y = 0 to blue at y = 8
        std::vector<VdVertex> q = quad(x0, 0, x1, 8, top);
        for (int k : {2, 4, 5}) memcpy(q[k].color, bottom, sizeof bottom);
        return q;
    };
    // A single half-alpha white triangle.
    auto tri = [&](float x0, float y0, float x1, float y1, float x2, float y2) {
        return std::vector<VdVertex>{{{1, 1, 1, 0.5f}, {x0, y0}, {0, 0}},
                                     {{1, 1, 1, 0.5f}, {x1, y1}, {0, 0}},
                                     {{1, 1, 1, 0.5f}, {x2, y2}, {0, 0}}};
    };
    const float inf = INFINITY;
    struct Case {
        const char *name;
        std::vector<VdVertex> far, near;
        // Pixels with red or blue changed after the draw on an opaque black target.
        int lit; // pixels changed
    } cases[] = {
        {"quad to 1e30", quad(0, 0, 1e30f, 4, half), quad(0, 0, 100, 4, half), 32},
        {"quad over everything", quad(-1e30f, -1e30f, 1e30f, 1e30f, half),
         quad(-100, -100, 100, 100, half), 64},
        {"infinite width", quad(0, 2, inf, 5, half), quad(0, 2, 100, 5, half), 24},
        {"infinite on every side", quad(-inf, -inf, inf, inf, half), quad(-9, -9, 99, 99, half),
         64},
        {"gradient far in x", gradient(-1e30f, 1e30f), gradient(-100, 100), 64},
        {"triangle with an edge through the destination",
         tri(-4e6f, -4e6f, 4e6f, 4e6f, 4e6f, -4e6f), tri(-100, -100, 100, 100, 100, -100), 36},
        {"triangle around everything", tri(-5e6f, -5e6f, 5e7f, -5e6f, -5e6f, 5e7f),
         tri(-100, -100, 1000, -100, -100, 1000), 64},
        {"triangle with an infinite corner", tri(0, 0, inf, 4, 0, 8), {}, 0},
    };
    // An 8 x 8 RGBA8 target, so red is byte 0 and blue byte 2 of each pixel.
    open(8, 8);
    for (bool shortcut : {true, false}) {
        vd_set_rect_shortcut(shortcut);
        for (const Case &c : cases) {
            std::vector<uint8_t> got, want;
            // Each case draws its far shape and then its near twin onto a freshly filled target,
            // keeping both results for comparison.
            for (const std::vector<VdVertex> *v : {&c.far, &c.near}) {
                fill_dst({0, 0, 0, 255});
                // The infinite-corner triangle has no twin, so the far version must leave the
                // target unchanged, and lit must be 0.
                if (!v->empty()) draw(VD_PIPE_SOLID, *v);
                const uint8_t *p = vivid_gpu_texture_bytes(dst);
                (v == &c.far ? got : want).assign(p, p + 8 * 8 * 4);
            }
            EXPECT_TRUE(got == want) << c.name << " shortcut " << shortcut;
            int lit = 0;
            // Counts a pixel as lit when its red or blue byte is not zero.
            for (size_t i = 0; i < got.size(); i += 4) lit += got[i + 2] != 0 || got[i] != 0;
            EXPECT_EQ(lit, c.lit) << c.name << " shortcut " << shortcut;
        }
    }
    vd_set_rect_shortcut(true);
}

// A textured quad across +-1e30 samples the middle of its texture everywhere.
TEST_F(GpuTest, FarTexturedQuadKeepsItsCoordinates) {
    // A 2 x 1 texture, black then white, sampled with nearest filtering.
    const float white[4] = {1, 1, 1, 1};
    open(8, 8);
    fill_dst({0, 0, 0, 255});
    VividGpuTexture *t = source(2, 1, {{0, 0, 0, 255}, {255, 255, 255, 255}});
    // The target sits at the quad's middle, so u is about 0.5, which times a width of 2 picks
    // texel 1, white, for every pixel.
    draw(VD_PIPE_PREMUL, quad(-1e30f, -1e30f, 1e30f, 1e30f, white), t);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(pixel(x, y), (Px{255, 255, 255, 255})) << x << "," << y;
    fill_dst({0, 0, 0, 255});
    // Here the target lies at the left end of a quad 1e30 wide, so u stays near 0.
    draw(VD_PIPE_PREMUL, quad(0, 0, 1e30f, 8, white), t); // u stays near 0: the first texel
    EXPECT_EQ(pixel(7, 7), (Px{0, 0, 0, 255}));
}

// ---- Passes and frames -----------------------------------------------------

TEST(GpuFrameTest, CommittedFrameDrawsNothing) {
    // DrawRig's setup is not shown here; this test relies only on its frame, context d and texture
    // tex.
    DrawRig rig(8, 8);
    rig.new_frame(true, VividColor{1, 1, 1, 1});
    EXPECT_EQ(vivid_gpu_frame_status(rig.frame), (uint32_t)VIVID_FRAME_NOT_ENQUEUED);
    vivid_gpu_frame_commit(rig.frame);
    EXPECT_EQ(vivid_gpu_frame_status(rig.frame), (uint32_t)VIVID_FRAME_COMMITTED);
    vivid_draw_begin(rig.d, 0, 0, 1);
    vivid_fill_rect(rig.d, VividRect{0, 0, 8, 8}, VividColor{1, 0, 0, 1});
    vivid_draw_end(rig.d);
    // Every byte stays zero, so neither the requested white clear nor the red fill reached the
    // texture of a committed frame.
    for (int i = 0; i < 8 * 8 * 4; i++) ASSERT_EQ(vivid_gpu_texture_bytes(rig.tex)[i], 0) << i;
    vivid_gpu_frame_present(rig.frame);
    // Presenting completes the frame even though its drawing was skipped.
    EXPECT_EQ(vivid_gpu_frame_status(rig.frame), (uint32_t)VIVID_FRAME_COMPLETED);
}

TEST(GpuFrameTest, ClearColourIsClamped) {
    for (uint32_t format : {VIVID_PIXEL_RGBA8, VIVID_PIXEL_BGRA8}) {
        DrawRig rig(2, 2, format);
        // Components out of range are clamped to 0..1 before they become bytes: 2 gives 255, -1
        // gives 0.
        rig.new_frame(true, VividColor{2, -1, 0.5f, 1});
        vivid_draw_begin(rig.d, 0, 0, 1);
        vivid_draw_end(rig.d);
        EXPECT_EQ(rig.pixel(1, 1), (Px{255, 0, 128, 255})) << format; // 127.5 rounds to even
    }
}

TEST(GpuFrameTest, ObjectsRejectBadArguments) {
    VividGpuDevice *dev = vivid_gpu_device_create();
    struct Case {
        int32_t w, h;
        uint32_t format;
        bool ok;
    } cases[] = {{1, 1, 80, true},   {16384, 1, 70, true},  {0, 4, 80, false},
                 {4, -1, 80, false}, {16385, 1, 80, false}, {4, 4, 81, false}};
    for (const Case &c : cases) {
        VividGpuTexture *t = vivid_gpu_texture_create(dev, c.w, c.h, c.format);
        EXPECT_EQ(t != nullptr, c.ok) << c.w << "x" << c.h << " format " << c.format;
        // Release is called on failing cases as well, so it receives nullptr there.
        vivid_gpu_texture_release(t);
    }
    EXPECT_EQ(vivid_gpu_texture_create(nullptr, 4, 4, 80), nullptr);
    EXPECT_EQ(vivid_gpu_frame_create(nullptr), nullptr);
    EXPECT_EQ(vd_create(dev, 81), nullptr);
    EXPECT_EQ(vd_create(nullptr, 80), nullptr);
    // Each of these calls gets null objects and must return 0 or do nothing rather than crash.
    EXPECT_EQ(vivid_gpu_frame_status(nullptr), 0u);
    vivid_gpu_frame_commit(nullptr);
    vivid_gpu_frame_present(nullptr);
    vivid_gpu_texture_write(nullptr, nullptr);
    vivid_gpu_device_release(dev);
}

TEST(GpuFrameTest, ContextKeepsItsDevice) {
    VividGpuDevice *dev = vivid_gpu_device_create();
    VividDraw *d = vivid_draw_create(dev, VIVID_PIXEL_BGRA8);
    vivid_gpu_device_release(dev); // the context holds its own reference
    // The device is reached only through the context after the caller's reference has gone, and it
    // must still create textures.
    VividGpuTexture *tex = vivid_gpu_texture_create(vivid_draw_device(d), 4, 4, VIVID_PIXEL_BGRA8);
    EXPECT_NE(tex, nullptr);
    vivid_gpu_texture_release(tex);
    vivid_draw_destroy(d);
}

// The record's life: reuse takes a presented frame back to state 0, refuses a
// frame on its way to the screen, and leaves a fresh one as it is.
TEST(GpuFrameTest, ReuseOnlyOnceTheFrameIsPresented) {
    VividGpuDevice *dev = vivid_gpu_device_create();
    struct Case {
        const char *name;
        bool commit, present;
        bool reused;
        uint32_t after;
    } cases[] = {
        {"fresh", false, false, true, VIVID_FRAME_NOT_ENQUEUED},
        {"committed", true, false, false, VIVID_FRAME_COMMITTED},
        {"presented", false, true, true, VIVID_FRAME_NOT_ENQUEUED},
    };
    for (const Case &c : cases) {
        VividGpuFrame *frame = vivid_gpu_frame_create(dev);
        if (c.commit) vivid_gpu_frame_commit(frame);
        if (c.present) vivid_gpu_frame_present(frame);
        // A committed frame is refused and keeps its status; a fresh or presented frame is
        // accepted and reads as not enqueued.
        EXPECT_EQ(vivid_gpu_frame_reuse(frame), c.reused) << c.name;
        EXPECT_EQ(vivid_gpu_frame_status(frame), c.after) << c.name;
        vivid_gpu_frame_release(frame);
    }
    // A null frame is refused.
    EXPECT_FALSE(vivid_gpu_frame_reuse(nullptr));
    vivid_gpu_device_release(dev);
}

// A client that keeps one frame record draws frame after frame: each frame
// shows its own picture, the vertex buffers come back to the pool, and once
// the pool is warm a whole frame (shapes, lines, text, nested scopes,
// present) makes no allocator call.
TEST(GpuFrameTest, ReusedRecordDrawsFramesWithoutAllocating) {
    VividGpuDevice *dev = vivid_gpu_device_create();
    VividDraw *d = vivid_draw_create(dev, VIVID_PIXEL_BGRA8);
    VividGpuTexture *tex = vivid_gpu_texture_create(dev, 364, 288, VIVID_PIXEL_BGRA8);
    VividGpuFrame *frame = vivid_gpu_frame_create(dev);
    // Each call reuses the one frame record, which the previous call presented, and draws a frame
    // cleared to opaque black.
    auto paint = [&](int i) {
        ASSERT_TRUE(vivid_gpu_frame_reuse(frame));
        vivid_draw_frame(d, frame, tex, 0, 0, true, 0, 0, 0, 1);
        vivid_draw_begin(d, 0, 0, 1);
        vivid_fill_rect(d, VividRect{(float)(i % 4) * 10, 0, 10, 10}, VividColor{1, 0, 0, 1});
        vivid_pixtext(d, "QUAVERLY", 1, 182, 15, 2, VividColor{1, 1, 1, 1});
        // A nested scope at scale 1.5 draws 200 translucent lines, which takes several vertex
        // submissions per frame.
        vivid_draw_begin(d, 0, 0, 1.5f);
        for (int k = 0; k < 200; k++)
            vivid_line(d, 20, 40 + k * 0.5f, 200, 60 + k, 1, VividColor{0, 1, 0, 0.5f});
        vivid_draw_end(d);
        vivid_draw_end(d);
        vivid_gpu_frame_present(frame);
    };
    // Three warm-up frames let the vertex buffer pool reach the size the later frames need.
    for (int i = 0; i < 3; i++) paint(i);
    const bool counting = rtguard_available();
    // Counting is used only where the allocation guard is available; elsewhere the frames still
    // run but allocations are not checked.
    if (counting) rtguard_reset(), rtguard_arm();
    for (int i = 3; i < 8; i++) paint(i);
    if (counting) {
        rtguard_disarm();
        EXPECT_EQ(rtguard_counts().allocations, 0);
    }
    // Frame 7 drew its square at x 30..40 and no other frame's square remains.
    const uint8_t *px = vivid_gpu_texture_bytes(tex);
    // BGRA8 puts red at byte 2. Frame 7 draws its square at x = (7 % 4) * 10 = 30, so only x = 35
    // on row 5 is red, and the clear removed the squares of earlier frames.
    for (int x : {5, 15, 25, 35}) EXPECT_EQ(px[(5 * 364 + x) * 4 + 2], x == 35 ? 255 : 0) << x;
    EXPECT_GE(vd_pool_count(draw_backend(d)), 1u);
    // No buffer remains held by a frame after the last present.
    EXPECT_EQ(vd_frame_buffer_count(draw_backend(d)), 0u); // all back in the pool
    vivid_gpu_frame_release(frame);
    vivid_gpu_texture_release(tex);
    vivid_draw_destroy(d);
    vivid_gpu_device_release(dev);
}

// ---- Vertex space and the pool ---------------------------------------------

TEST_F(GpuTest, DrawsShareABufferAt256ByteSteps) {
    open(4, 4);
    VdBuffer *a = nullptr, *b = nullptr, *c = nullptr;
    // Offsets start at 1 so a returned 0 is known to have been written.
    uint64_t oa = 1, ob = 1, oc = 1;
    // 192 bytes is rounded up to one 256-byte step, so the next request starts at 256.
    ASSERT_NE(vd_vspace(st, 6 * 32, &a, &oa), nullptr);
    ASSERT_NE(vd_vspace(st, 3 * 32, &b, &ob), nullptr);
    // A 96-byte request also takes one step, so this one starts at 512, all in the same
    // standard-size buffer.
    ASSERT_NE(vd_vspace(st, 256, &c, &oc), nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(oa, 0u);
    EXPECT_EQ(ob, 256u);
    EXPECT_EQ(oc, 512u);
    EXPECT_EQ(vd_buffer_length(a), (uint64_t)VD_VERTEX_BUFFER_BYTES);
    EXPECT_EQ(vd_frame_buffer_count(st), 1u);
}

TEST_F(GpuTest, LargeSubmissionGetsItsOwnSize) {
    open(4, 4);
    // Larger than a standard buffer, so it cannot share one.
    const uint64_t big = VD_VERTEX_BUFFER_BYTES + 4096;
    VdBuffer *small = nullptr, *large = nullptr, *again = nullptr;
    uint64_t off = 0;
    ASSERT_NE(vd_vspace(st, 64, &small, &off), nullptr);
    // The oversized request gets a buffer of exactly its size, starting at offset 0.
    ASSERT_NE(vd_vspace(st, big, &large, &off), nullptr);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(vd_buffer_length(large), big);
    EXPECT_NE(small, large);
    EXPECT_EQ(vd_frame_buffer_count(st), 2u);
    // Closing the first frame presents it, which returns both of its buffers to the pool.
    new_frame(); // the first frame completes: both buffers are pooled
    EXPECT_EQ(vd_pool_count(st), 2u);
    // The request is one byte over standard size, so the small pooled buffer cannot serve it and
    // the large one is taken out.
    ASSERT_NE(vd_vspace(st, VD_VERTEX_BUFFER_BYTES + 1, &again, &off), nullptr);
    EXPECT_EQ(again, large); // the first pooled buffer at least that large
    EXPECT_EQ(vd_pool_count(st), 1u);
}

TEST_F(GpuTest, BuffersWaitForTheirFrameAndThePoolKeepsSixteen) {
    open(4, 4);
    VdBuffer *first = nullptr;
    uint64_t off = 0;
    // Each request fills a whole standard buffer, so the frame holds twenty separate buffers.
    for (int i = 0; i < 20; i++) {
        VdBuffer *b = nullptr;
        ASSERT_NE(vd_vspace(st, VD_VERTEX_BUFFER_BYTES, &b, &off), nullptr);
        if (i == 0) first = b;
    }
    EXPECT_EQ(vd_frame_buffer_count(st), 20u);
    // A second frame before the first completes gets fresh buffers.
    VividGpuFrame *pending = frame;
    frame = nullptr;
    new_frame();
    // Nothing has completed yet, so the pool is still empty and the new frame's space must come
    // from a new buffer.
    EXPECT_EQ(vd_pool_count(st), 0u);
    VdBuffer *fresh = nullptr;
    ASSERT_NE(vd_vspace(st, 64, &fresh, &off), nullptr);
    EXPECT_NE(fresh, first);
    vivid_gpu_frame_present(pending);
    // Twenty buffers come back but the pool keeps only VD_POOL_MAX of them.
    EXPECT_EQ(vd_pool_count(st), (size_t)VD_POOL_MAX);
    // A second present of the same frame must not return its buffers again.
    vivid_gpu_frame_present(pending); // runs once only
    EXPECT_EQ(vd_pool_count(st), (size_t)VD_POOL_MAX);
    vivid_gpu_frame_release(pending);
}

TEST_F(GpuTest, UnpresentedFrameReturnsNothing) {
    open(4, 4);
    VdBuffer *b = nullptr;
    uint64_t off = 0;
    ASSERT_NE(vd_vspace(st, 64, &b, &off), nullptr);
    // The pass ends but the frame is released without being presented.
    vd_end_pass(st);
    vivid_gpu_frame_release(frame); // never presented: its buffer is freed, not pooled
    frame = nullptr;
    const float none[4] = {0, 0, 0, 0};
    // A frame start with no frame record leaves the state with nowhere to take vertex space from.
    vd_frame_start(st, nullptr, dst, 0, 0, false, none);
    EXPECT_EQ(vd_pool_count(st), 0u);
    EXPECT_EQ(vd_vspace(st, 64, &b, &off), nullptr); // no frame record: no vertex space
}

TEST_F(GpuTest, SampledTexturesListedOncePerRun) {
    const float white[4] = {1, 1, 1, 1};
    open(4, 4);
    VividGpuTexture *a = source(1, 1, {{1, 2, 3, 4}});
    VividGpuTexture *b = source(1, 1, {{1, 2, 3, 4}});
    struct Case {
        std::vector<VividGpuTexture *> draws;
        size_t listed;
    } cases[] = {{{a, a, a}, 1}, {{a, b, a}, 3}, {{a, b, b}, 2}};
    for (const Case &c : cases) {
        // Each case starts a new frame, which empties the list.
        new_frame();
        for (VividGpuTexture *t : c.draws) draw(VD_PIPE_TEX, quad(0, 0, 1, 1, white), t);
        EXPECT_EQ(vd_frame_texture_count(st), c.listed);
    }
    // The frame keeps a sampled texture alive after its owner lets it go.
    new_frame();
    VividGpuTexture *c = vivid_gpu_texture_create(dev, 1, 1, VIVID_PIXEL_RGBA8);
    draw(VD_PIPE_TEX, quad(0, 0, 1, 1, white), c);
    // The caller's reference is dropped while the frame still lists the texture; TearDown's
    // present comes later.
    vivid_gpu_texture_release(c);
    EXPECT_EQ(vd_frame_texture_count(st), 1u);
}

// The drawing thread draws frames while another thread presents them, the way
// completion handlers arrive: buffers cycle through the pool under the lock.
TEST(GpuThreadedTest, CompletionOnAnotherThread) {
    VividGpuDevice *dev = vivid_gpu_device_create();
    VividDraw *d = vivid_draw_create(dev, VIVID_PIXEL_BGRA8);
    VdState *st = vd_create(dev, VIVID_PIXEL_BGRA8); // a second state on the same lock
    VividGpuTexture *tex = vivid_gpu_texture_create(dev, 64, 64, VIVID_PIXEL_BGRA8);
    std::mutex m;
    std::condition_variable cv;
    std::deque<VividGpuFrame *> queue;
    bool done = false;
    // Takes frames off the queue under the lock and presents and releases them outside it. It
    // returns only once done is set and the queue is empty, so every queued frame gets presented.
    std::thread presenter([&] {
        for (;;) {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return done || !queue.empty(); });
            if (queue.empty()) return;
            VividGpuFrame *f = queue.front();
            queue.pop_front();
            lk.unlock();
            vivid_gpu_frame_present(f);
            vivid_gpu_frame_release(f);
        }
    });
    const float none[4] = {0, 0, 0, 0};
    for (int i = 0; i < 200; i++) {
        VividGpuFrame *f = vivid_gpu_frame_create(dev);
        // Each frame is new and is cleared; the 40 flushes below make a separate submission for
        // each rectangle.
        vivid_draw_frame(d, f, tex, 0, 0, true, 0, 0, 0, 1);
        vivid_draw_begin(d, 0, 0, 1);
        for (int k = 0; k < 40; k++) {
            vivid_fill_rect(d, VividRect{(float)k, (float)(i % 50), 8, 8},
                            VividColor{1, 0, 0, 0.5f});
            vivid_draw_flush(d);
        }
        vivid_draw_end(d);
        // The second state adds its own requests of one to three standard buffers to the same
        // frame.
        vd_frame_start(st, f, tex, 0, 0, false, none);
        VdBuffer *b = nullptr;
        uint64_t off = 0;
        EXPECT_NE(vd_vspace(st, (uint64_t)VD_VERTEX_BUFFER_BYTES * (1 + i % 3), &b, &off), nullptr);
        // The drawing thread commits and hands the frame over; the presenter then owns it, and
        // this thread never touches it again.
        vivid_gpu_frame_commit(f);
        {
            std::lock_guard<std::mutex> lk(m);
            queue.push_back(f);
        }
        cv.notify_one();
        // Checked while the presenter may be returning buffers at the same moment.
        EXPECT_LE(vd_pool_count(st), (size_t)VD_POOL_MAX);
    }
    {
        std::lock_guard<std::mutex> lk(m);
        // Set under the lock so the presenter's wait cannot miss it.
        done = true;
    }
    cv.notify_one();
    // After the join every frame has been presented, so the pool holds at least one buffer and no
    // more than VD_POOL_MAX.
    presenter.join();
    EXPECT_LE(vd_pool_count(st), (size_t)VD_POOL_MAX);
    EXPECT_GE(vd_pool_count(st), 1u);
    vd_destroy(st);
    vivid_draw_destroy(d);
    vivid_gpu_texture_release(tex);
    vivid_gpu_device_release(dev);
}

} // namespace
