// Tests of the pixel text: widths, magnification, alignment, culling and the
// font table, read back from the frame texture of the software GPU.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/draw_rig.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"
#include "vivid/draw/gpu.h"

namespace {

// The font as published for the renderer, kept here independently of the
// library's copy: one column byte per column, bit r lights row r.
// clang-format off
const uint8_t kFont[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x5F, 0x00, 0x00},
    {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14},
    {0x24, 0x2A, 0x7F, 0x2A, 0x12},
    {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50},
    {0x00, 0x05, 0x03, 0x00, 0x00},
    {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00},
    {0x14, 0x08, 0x3E, 0x08, 0x14},
    {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00},
    {0x08, 0x08, 0x08, 0x08, 0x08},
    {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02},
    {0x3E, 0x51, 0x49, 0x45, 0x3E},
    {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46},
    {0x21, 0x41, 0x45, 0x4B, 0x31},
    {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39},
    {0x3C, 0x4A, 0x49, 0x49, 0x30},
    {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36},
    {0x06, 0x49, 0x49, 0x29, 0x1E},
    {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00},
    {0x08, 0x14, 0x22, 0x41, 0x00},
    {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08},
    {0x02, 0x01, 0x51, 0x09, 0x06},
    {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E},
    {0x7F, 0x49, 0x49, 0x49, 0x36},
    {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C},
    {0x7F, 0x49, 0x49, 0x49, 0x41},
    {0x7F, 0x09, 0x09, 0x09, 0x01},
    {0x3E, 0x41, 0x49, 0x49, 0x7A},
    {0x7F, 0x08, 0x08, 0x08, 0x7F},
    {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01},
    {0x7F, 0x08, 0x14, 0x22, 0x41},
    {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x0C, 0x02, 0x7F},
    {0x7F, 0x04, 0x08, 0x10, 0x7F},
    {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06},
    {0x3E, 0x41, 0x51, 0x21, 0x5E},
    {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31},
    {0x01, 0x01, 0x7F, 0x01, 0x01},
    {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F},
    {0x3F, 0x40, 0x38, 0x40, 0x3F},
    {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x07, 0x08, 0x70, 0x08, 0x07},
    {0x61, 0x51, 0x49, 0x45, 0x43},
    {0x00, 0x7F, 0x41, 0x41, 0x00},
    {0x02, 0x04, 0x08, 0x10, 0x20},
    {0x00, 0x41, 0x41, 0x7F, 0x00},
    {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40},
    {0x00, 0x01, 0x02, 0x04, 0x00},
    {0x20, 0x54, 0x54, 0x54, 0x78},
    {0x7F, 0x48, 0x44, 0x44, 0x38},
    {0x38, 0x44, 0x44, 0x44, 0x20},
    {0x38, 0x44, 0x44, 0x48, 0x7F},
    {0x38, 0x54, 0x54, 0x54, 0x18},
    {0x08, 0x7E, 0x09, 0x01, 0x02},
    {0x0C, 0x52, 0x52, 0x52, 0x3E},
    {0x7F, 0x08, 0x04, 0x04, 0x78},
    {0x00, 0x44, 0x7D, 0x40, 0x00},
    {0x20, 0x40, 0x44, 0x3D, 0x00},
    {0x7F, 0x10, 0x28, 0x44, 0x00},
    {0x00, 0x41, 0x7F, 0x40, 0x00},
    {0x7C, 0x04, 0x18, 0x04, 0x78},
    {0x7C, 0x08, 0x04, 0x04, 0x78},
    {0x38, 0x44, 0x44, 0x44, 0x38},
    {0x7C, 0x14, 0x14, 0x14, 0x08},
    {0x08, 0x14, 0x14, 0x18, 0x7C},
    {0x7C, 0x08, 0x04, 0x04, 0x08},
    {0x48, 0x54, 0x54, 0x54, 0x20},
    {0x04, 0x3F, 0x44, 0x40, 0x20},
    {0x3C, 0x40, 0x40, 0x20, 0x7C},
    {0x1C, 0x20, 0x40, 0x20, 0x1C},
    {0x3C, 0x40, 0x30, 0x40, 0x3C},
    {0x44, 0x28, 0x10, 0x28, 0x44},
    {0x0C, 0x50, 0x50, 0x50, 0x3C},
    {0x44, 0x64, 0x54, 0x4C, 0x44},
    {0x00, 0x08, 0x36, 0x41, 0x00},
    {0x00, 0x00, 0x7F, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00},
    {0x10, 0x08, 0x08, 0x10, 0x10},
};
// clang-format on

const VividColor kWhite = {1, 1, 1, 1};

class PixtextTest : public ::testing::Test, public DrawRig {
protected:
    static const int W = 320, H = 80;

    PixtextTest() : DrawRig(W, H, VIVID_PIXEL_RGBA8) {}

    void SetUp() override { ASSERT_NE(d, nullptr); }

    void TearDown() override { end_frame(); }

    // A cleared frame with one scope open at the scale.
    void begin(float scale) {
        end_frame();
        new_frame();
        vivid_draw_begin(d, 0, 0, scale);
    }

    void end_frame() {
        if (!frame) return;
        vivid_draw_end(d);
        finish_frame();
    }

    bool lit(int x, int y) const {
        if (x < 0 || y < 0 || x >= W || y >= H) return false;
        return pixel(x, y).r != 0;
    }

    // The lit bounding box: x0, y0, x1, y1 (exclusive); all -1 when nothing is lit.
    void bounds(int *x0, int *y0, int *x1, int *y1) const {
        *x0 = *y0 = *x1 = *y1 = -1;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                if (!lit(x, y)) continue;
                if (*x0 < 0 || x < *x0) *x0 = x;
                if (*y0 < 0) *y0 = y;
                *x1 = std::max(*x1, x + 1);
                *y1 = y + 1;
            }
    }
};

TEST(PixtextFontTest, TableMatchesThePublishedFont) {
    EXPECT_EQ(sizeof(vivid_font5x7), 475u);
    EXPECT_EQ(memcmp(vivid_font5x7, kFont, sizeof kFont), 0);
    for (int g = 0; g < 95; g++)
        for (int c = 0; c < 5; c++) EXPECT_EQ(vivid_font5x7[g][c] & 0x80, 0) << "glyph " << g;
}

TEST(PixtextWidthTest, Widths) {
    struct Case {
        const char *text;
        float size;
        float want; // with a null context: scale 1
    } cases[] = {
        {"QUAVERLY BX", 2, 130}, {"A", 1, 5},  {"AB", 3, 33}, {"", 2, 0},
        {"A", 0.2f, 5},          {"A", -1, 5}, {"A", NAN, 5},
    };
    for (const Case &c : cases)
        EXPECT_FLOAT_EQ(vivid_pixtext_width(nullptr, c.text, c.size), c.want) << c.text;
    EXPECT_EQ(vivid_pixtext_width(nullptr, nullptr, 2), 0.0f);
}

TEST_F(PixtextTest, TitleAtScaleTwoIs260PixelsWide) {
    begin(2);
    EXPECT_FLOAT_EQ(vivid_pixtext_width(d, "QUAVERLY BX", 2), 130.0f);
    float w = vivid_pixtext(d, "QUAVERLY BX", 0, 10, 5, 2, kWhite);
    EXPECT_FLOAT_EQ(w, 130.0f);
    end_frame();
    int x0, y0, x1, y1;
    bounds(&x0, &y0, &x1, &y1);
    // k = 4: left at pixel 20, 65 font columns wide; "Q" lights row 0 at column 1
    // and the last "X" lights its column 4 in row 6.
    EXPECT_EQ(x0, 20);
    EXPECT_EQ(x1, 20 + 260);
    EXPECT_EQ(y0, 10);
    EXPECT_EQ(y1, 10 + 28);
}

TEST_F(PixtextTest, SmallSizesUseOnePixel) {
    begin(1);
    vivid_pixtext(d, "I", 0, 10, 10, 0.2f, kWhite); // floor(0.7) = 0, raised to 1
    end_frame();
    int x0, y0, x1, y1;
    bounds(&x0, &y0, &x1, &y1);
    EXPECT_EQ(x1 - x0, 3); // "I" is 00 41 7F 41 00: columns 1..3
    EXPECT_EQ(y1 - y0, 7);
}

TEST_F(PixtextTest, BytesOutsideTheFontDrawQuestionMarks) {
    begin(1);
    vivid_pixtext(d, "?", 0, 4, 4, 2, kWhite);
    end_frame();
    const std::vector<uint8_t> question = snapshot();
    const char *strings[] = {"\x7f", "\t", "\x80", "\xff", "\xc3"};
    for (const char *s : strings) {
        begin(1);
        EXPECT_FLOAT_EQ(vivid_pixtext(d, s, 0, 4, 4, 2, kWhite), 10.0f);
        end_frame();
        EXPECT_TRUE(snapshot() == question) << "byte " << (int)(unsigned char)s[0];
    }
    begin(1);
    EXPECT_FLOAT_EQ(vivid_pixtext(d, "\xc3\xa9", 0, 4, 4, 1, kWhite),
                    11.0f); // two bytes, two glyphs
}

TEST_F(PixtextTest, Alignment) {
    struct Case {
        const char *name;
        const char *text;
        int align;
        float x, scale;
        int left; // expected left edge in pixels of the text box
    } cases[] = {
        {"left", "AB", 0, 20.3f, 1, 20},
        {"right", "AB", 2, 40, 1, 29},                              // W = 11
        {"centre, odd width, half goes right", "AB", 1, 40, 1, 35}, // 40 - 5.5 = 34.5
        {"centre, odd width at scale 2", "A", 1, 20, 2, 40 - 5},    // k = 2, W = 10
        {"centre, 3 glyphs", "ABC", 1, 50, 1, 42},                  // W = 17: 41.5
        {"unknown alignment is left", "AB", 7, 20, 1, 20},
    };
    for (const Case &c : cases) {
        begin(c.scale);
        vivid_pixtext(d, c.text, c.align, c.x, 2, 1, kWhite);
        end_frame();
        // "A" lights column 0 from row 1 down, so the box's left edge is lit.
        int x0, y0, x1, y1;
        bounds(&x0, &y0, &x1, &y1);
        EXPECT_EQ(x0, c.left) << c.name;
    }
}

TEST_F(PixtextTest, StringOutsideTheAreaIsCulledAsAWhole) {
    begin(1);
    int before = vivid__draw_culled(d);
    EXPECT_FLOAT_EQ(vivid_pixtext(d, "HELLO", 0, W + 10, 10, 1, kWhite), 29.0f);
    EXPECT_FLOAT_EQ(vivid_pixtext(d, "HELLO", 0, 10, -20, 1, kWhite), 29.0f);
    EXPECT_EQ(vivid__draw_culled(d), before + 2);
    end_frame();
    int x0, y0, x1, y1;
    bounds(&x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, -1);
}

TEST_F(PixtextTest, RejectedArgumentsDrawNothing) {
    begin(1);
    EXPECT_EQ(vivid_pixtext(d, nullptr, 0, 4, 4, 1, kWhite), 0.0f);
    EXPECT_EQ(vivid_pixtext(d, "", 0, 4, 4, 1, kWhite), 0.0f);
    EXPECT_EQ(vivid_pixtext(d, "A", 0, 4, 4, 0, kWhite), 0.0f);
    EXPECT_EQ(vivid_pixtext(d, "A", 0, 4, 4, NAN, kWhite), 0.0f);
    EXPECT_EQ(vivid_pixtext(nullptr, "A", 0, 4, 4, 1, kWhite), 0.0f);
    end_frame();
    int x0, y0, x1, y1;
    bounds(&x0, &y0, &x1, &y1);
    EXPECT_EQ(x0, -1);
}

TEST_F(PixtextTest, ColourTakesScopeAlpha) {
    begin(1);
    vivid_draw_alpha(d, 0.5f);
    vivid_pixtext(d, "I", 0, 10, 10, 1, VividColor{1, 2, -1, 1}); // channels clamped
    end_frame();
    const uint8_t *p = vivid_gpu_texture_bytes(tex) + ((size_t)10 * W + 12) * 4;
    EXPECT_EQ(p[0], 128);
    EXPECT_EQ(p[1], 128);
    EXPECT_EQ(p[2], 0);
}

// Every glyph drawn at k = 2 lights exactly the pixels its column bytes give.
TEST_F(PixtextTest, EveryGlyphRendersItsBytes) {
    const int k = 2, per_row = 24;
    begin(1);
    char one[2] = {0, 0};
    for (int g = 0; g < 95; g++) {
        one[0] = (char)(0x20 + g);
        vivid_pixtext(d, one, 0, (float)(2 + (g % per_row) * 6 * k),
                      (float)(2 + (g / per_row) * 8 * k), (float)k, kWhite);
    }
    end_frame();
    for (int g = 0; g < 95; g++) {
        int ox = 2 + (g % per_row) * 6 * k, oy = 2 + (g / per_row) * 8 * k;
        for (int row = 0; row < 7; row++)
            for (int col = 0; col < 6; col++) {
                bool want = col < 5 && (kFont[g][col] >> row & 1);
                for (int sy = 0; sy < k; sy++)
                    for (int sx = 0; sx < k; sx++)
                        ASSERT_EQ(lit(ox + col * k + sx, oy + row * k + sy), want)
                            << "glyph 0x" << std::hex << 0x20 + g << std::dec << " row " << row
                            << " column " << col;
            }
    }
}

void count_vertices(void *user, int, int32_t count, VdScissor, const VdVertex *) {
    *static_cast<int32_t *>(user) += count;
}

// Each maximal run of lit columns in a row becomes one rectangle: six vertices.
TEST_F(PixtextTest, OneRectanglePerRunOfLitPixels) {
    int32_t vertices = 0;
    vd_set_draw_log(draw_backend(d), count_vertices, &vertices);
    char one[2] = {0, 0};
    for (int g = 0; g < 95; g++) {
        int runs = 0;
        for (int r = 0; r < 7; r++)
            for (int col = 0; col < 5; col++)
                runs += (kFont[g][col] >> r & 1) && (col == 0 || !(kFont[g][col - 1] >> r & 1));
        one[0] = (char)(0x20 + g);
        vertices = 0;
        begin(1);
        vivid_pixtext(d, one, 0, 10, 10, 3, kWhite);
        end_frame();
        EXPECT_EQ(vertices, runs * 6) << "glyph 0x" << std::hex << 0x20 + g;
    }
}

} // namespace
