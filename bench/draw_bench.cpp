// The renderer against Cairo's image backend on one recorded panel frame.
//
// The stream is what the editor draws in one frame of the broadcast panel:
// the title, the button face and caption, and the visualizer (background and
// back wall gradients, room lines and floor grid, 48 spectrum bars with caps,
// frequency labels, 82 stars with trails, three craft with their pads, and
// two 17-segment meters) - about 400 rectangles, lines, triangles and strings.
// It is replayed into the renderer's software GPU and, in the same run, drawn
// with Cairo on an image surface of the same size (text as the same runs of
// rectangles). Figures are per frame, including the clear.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo.h>

#include "tests/support/draw_rig.h"
#include "toolkit/png.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/gpu.h"

namespace {

// Kinds of recorded op: the first five draw a shape or string, while CLIP, UNCLIP and ADDITIVE
// only change drawing state that stays in force for every later op until changed again.
enum OpKind { RECT, VGRAD, LINE, TRI, TEXT, CLIP, UNCLIP, ADDITIVE };

// What v holds depends on kind: x, y, w, h for RECT, VGRAD and CLIP; two end points and a width
// for LINE; three points for TRI; x, y and size for TEXT; on or off in v[0] for ADDITIVE. c1 is
// read only by VGRAD, and align and text only by TEXT.
struct Op {
    OpKind kind;
    float v[6];
    VividColor c0, c1;
    int align;
    std::string text;
};

// Maps 0..255 channels to 0..1 floats with opaque alpha unless given, so rgb(255, 160, 80, 0.6f)
// is {1, 0.627, 0.314, 0.6}.
VividColor rgb(int r, int g, int b, float a = 1) {
    return VividColor{r / 255.f, g / 255.f, b / 255.f, a};
}

// Mixes the key's bits and keeps the low 24, divided by 2^24, so the result is in [0, 1) and is
// the same for a key on every run, which keeps the star field identical between the renderer and
// Cairo.
float unit_hash(uint32_t k) {
    k ^= k >> 16;
    k *= 0x7feb352dU;
    k ^= k >> 15;
    k *= 0x846ca68bU;
    k ^= k >> 16;
    return (float)(k & 0xFFFFFF) / 16777216.0f;
}

// One frame of the broadcast panel at 364 x 288 points.
std::vector<Op> record_panel() {
    // Each lambda appends one Op; the vector's order is the draw order, so later ops paint over
    // earlier ones.
    std::vector<Op> ops;
    auto rect = [&](float x, float y, float w, float h, VividColor c) {
        ops.push_back(Op{RECT, {x, y, w, h}, c, c, 0, {}});
    };
    auto vgrad = [&](float x, float y, float w, float h, VividColor t, VividColor b) {
        ops.push_back(Op{VGRAD, {x, y, w, h}, t, b, 0, {}});
    };
    auto line = [&](float x0, float y0, float x1, float y1, VividColor c) {
        // Every line is recorded with width 1.
        ops.push_back(Op{LINE, {x0, y0, x1, y1, 1}, c, c, 0, {}});
    };
    auto text = [&](const char *s, float x, float y, float size, VividColor c) {
        // Text always gets align 1; cairo_text centres each string on x, so 182 (half of 364)
        // centres the title and the caption.
        ops.push_back(Op{TEXT, {x, y, size}, c, c, 1, s});
    };
    auto tri = [&](float x0, float y0, float x1, float y1, float x2, float y2, VividColor c) {
        ops.push_back(Op{TRI, {x0, y0, x1, y1, x2, y2}, c, c, 0, {}});
    };

    text("QUAVERLY BX", 182, 15, 2, rgb(233, 238, 245));
    rect(14, 240, 336, 33, rgb(33, 38, 47));
    text("START BROADCAST", 182, 252, 1, rgb(233, 238, 245));

    // Visualizer box and the room inside it: w = 271 and h = 87 at x0 = 22, y0 = 44; the back wall
    // spans 22% to 78% of the room, so bx0 ≈ 81.6, bx1 ≈ 233.4, by0 ≈ 63.1, by1 ≈ 111.9.
    const float X = 14, Y = 36, W = 336, H = 118;
    const float x0 = X + 8, y0 = Y + 8, w = W - 65, h = H - 31;
    const float bx0 = x0 + 0.22f * w, by0 = y0 + 0.22f * h, bx1 = x0 + 0.78f * w,
                by1 = y0 + 0.78f * h;
    // Spectrum area inset 5 inside the back wall: SW ≈ 141.8, baseline SB ≈ 100.9 and bar height
    // range SH ≈ 32.7; MX = 296 starts the meter column.
    const float SX = bx0 + 5, SW = (bx1 - bx0) - 10, SB = by1 - 11, SH = (by1 - by0) - 16;
    const float MX = X + W - 54;
    vgrad(X, Y, W, H, rgb(22, 27, 37), rgb(16, 20, 27));
    vgrad(bx0, by0, bx1 - bx0, by1 - by0, rgb(21, 29, 43), rgb(12, 18, 29));
    const VividColor edge = rgb(59, 82, 108), grid = rgb(38, 51, 70);
    // The back wall's four sides, then four lines joining the room's corners to the back wall's
    // corners.
    line(bx0, by0, bx0, by1, edge);
    line(bx0, by0, bx1, by0, edge);
    line(x0, y0, bx0, by0, edge);
    line(x0, y0 + h, bx0, by1, edge);
    line(bx1, by0, bx1, by1, edge);
    line(bx0, by1, bx1, by1, edge);
    line(x0 + w, y0, bx1, by0, edge);
    line(x0 + w, y0 + h, bx1, by1, edge);
    // Seven floor lines at depth t, from k = 1 (t ≈ 0.955, near the front) to k = 7 (t ≈ 0.796,
    // near by1), plus seven lines from the front edge at k/8 of the width that converge on the
    // back wall, whose width is 0.56 of the room's.
    for (int k = 1; k <= 7; k++) {
        float t = 0.5f + 0.5f / (1 + k * 0.78571427f / 8);
        line(x0 + (1 - t) * w, y0 + t * h, x0 + t * w, y0 + t * h, grid);
        line(x0 + k / 8.f * w, y0 + h, x0 + (0.5f + 0.56f * (k / 8.f - 0.5f)) * w, by1, grid);
    }
    // Spectrum baseline, then guides at a quarter, half and three quarters of SH.
    rect(SX, SB, SW, 1, rgb(42, 50, 64));
    for (float f : {0.25f, 0.5f, 0.75f}) rect(SX, SB - f * SH, SW, 1, rgb(34, 44, 61));
    const char *labels[] = {"63", "250", "1K", "4K", "16K"};
    // Each label sits at lx / 6.9077554 of the spectrum's width, so "63" lands at about 0.166 of
    // SW.
    const float lx[] = {1.1474025f, 2.5257287f, 3.912023f, 5.2983174f, 6.684612f};
    for (int i = 0; i < 5; i++)
        text(labels[i], SX + SW * lx[i] / 6.9077554f, SB + 3, 1, rgb(152, 166, 181));
    // 48 bars with L in [0.15, 0.95]; each fills 0.74 of its slot, leaving a gap, and brightens at
    // the top with L. The shortest bar is about 0.15 * 32.7 ≈ 4.9 high, so every bar gets its
    // 1-point cap.
    for (int i = 0; i < 48; i++) {
        float L = 0.15f + 0.8f * fabsf(sinf(i * 0.37f) * cosf(i * 0.11f));
        float bh = SH * L;
        vgrad(SX + i * SW / 48, SB - bh, 0.74f * SW / 48, bh,
              rgb(107 + (int)(133 * L), 73 + (int)(131 * L), 45 + (int)(67 * L)), rgb(107, 73, 45));
        if (bh > 3)
            rect(SX + i * SW / 48, SB - bh, 0.74f * SW / 48, 1,
                 rgb(240 + (int)(15 * L), 204 + (int)(29 * L), 112 + (int)(51 * L)));
    }
    // Stars and craft are clipped to the room, so those placed outside it are cut off until
    // UNCLIP.
    ops.push_back(Op{CLIP, {x0, y0, w, h}, {}, {}, 0, {}});
    // Star i reads keys 7i+1, 7i+2, 7i+4 and 7i+6, so no two stars share a key. px and py reach
    // ±1.28, past the room's edges; the perspective factor p runs from about 0.56 at z = 0 to 1 at
    // z = 1.
    for (int i = 0; i < 82; i++) {
        float px = (2 * unit_hash(7 * i + 1) - 1) * 1.28f,
              py = (2 * unit_hash(7 * i + 2) - 1) * 1.28f;
        float z = unit_hash(7 * i + 4);
        float p = 1 / (1 + 0.78571427f * (1 - z));
        float x = x0 + w * (0.5f + 0.5f * px * p), y = y0 + h * (0.5f + 0.5f * py * p);
        float c = unit_hash(7 * i + 6);
        // Alpha fades at both ends of depth: min(9z, 8(1 - z), 1) is 0 at z = 0 and z = 1 and 1
        // between about 0.11 and 0.875.
        float a = (0.4f + 0.43f * z) * fminf(fminf(9 * z, 8 * (1 - z)), 1);
        VividColor col = rgb(118 + (int)(94 * c), 154 + (int)(78 * c), 196 + (int)(51 * c), a);
        // The trail starts where the star would be 0.05 deeper, at 0.55 of its alpha, and runs to
        // the star.
        float pp = 1 / (1 + 0.78571427f * fminf(1 - z + 0.05f, 1));
        VividColor trail = col;
        trail.a *= 0.55f;
        line(x0 + w * (0.5f + 0.5f * px * pp), y0 + h * (0.5f + 0.5f * py * pp), x, y, trail);
        // Square half-size grows with nearness, from 0.4 to 0.85.
        float s = 0.4f + 0.45f * z;
        rect(x - s, y - s, 2 * s, 2 * s, col);
    }
    // Craft at 0.3, 0.5 and 0.7 of the room's width, each higher than the last: pad and legs, then
    // the flame added additively, then the body and two fins drawn normally.
    for (int k = 0; k < 3; k++) { // pads and craft
        float cx = x0 + w * (0.3f + 0.2f * k), cy = y0 + h * (0.8f - 0.1f * k);
        rect(cx - 8, cy + 6, 16, 2, rgb(59, 82, 108));
        line(cx - 8, cy + 6, cx - 10, cy + 10, rgb(59, 82, 108));
        line(cx + 8, cy + 6, cx + 10, cy + 10, rgb(59, 82, 108));
        ops.push_back(Op{ADDITIVE, {1}, {}, {}, 0, {}});
        tri(cx - 3, cy + 4, cx + 3, cy + 4, cx, cy + 9, rgb(255, 160, 80, 0.6f));
        ops.push_back(Op{ADDITIVE, {0}, {}, {}, 0, {}});
        tri(cx - 6, cy + 3, cx + 6, cy + 3, cx, cy - 5, rgb(233, 238, 245));
        tri(cx - 6, cy + 3, cx - 2, cy + 3, cx - 8, cy + 6, rgb(180, 190, 205));
        tri(cx + 6, cy + 3, cx + 2, cy + 3, cx + 8, cy + 6, rgb(180, 190, 205));
    }
    ops.push_back(Op{UNCLIP, {}, {}, {}, 0, {}});
    rect(MX + 7, y0, 1, h + 1, rgb(42, 50, 64));
    // Two meters at levels 0.81 and 0.62. Segment j lights when m >= (j + 1) / 17, so 13 of 17
    // light for 0.81 and 10 for 0.62; the top segment is red, and a peak mark sits at m + 0.05.
    for (int ch = 0; ch < 2; ch++) {
        float x = MX + (ch ? 34 : 17);
        float m = ch ? 0.62f : 0.81f;
        for (int j = 0; j < 17; j++) {
            float f = (j + 1) / 17.f;
            VividColor lit =
                j == 16 ? rgb(255, 116, 96)
                        : rgb(100 + (int)(140 * f), 136 + (int)(68 * f), 126 - (int)(14 * f));
            // Each segment is h / 17 tall less 2, leaving a 1-point gap above and below.
            rect(x, (y0 + h) - (j + 1) * h / 17 + 1, 8, h / 17 - 2, m >= f ? lit : rgb(42, 50, 64));
        }
        rect(x, (y0 + h) - (m + 0.05f) * h, 8, 1, rgb(255, 233, 163));
        text(ch ? "R" : "L", x + 4, Y + H - 14, 1, rgb(152, 166, 181));
    }
    return ops;
}

// Recorded once on first use, so every benchmark and both scales replay the same ops.
const std::vector<Op> &panel() {
    static const std::vector<Op> ops = record_panel();
    return ops;
}

// ---- The renderer ----------------------------------------------------------

void replay(VividDraw *d, const std::vector<Op> &ops) {
    // Each op becomes one vivid_* call; clip and additive state carry over to later ops, as in the
    // Cairo replay.
    for (const Op &op : ops) {
        const float *v = op.v;
        switch (op.kind) {
            case RECT:
                vivid_fill_rect(d, VividRect{v[0], v[1], v[2], v[3]}, op.c0);
                break;
            case VGRAD:
                vivid_fill_rect_vgrad(d, VividRect{v[0], v[1], v[2], v[3]}, op.c0, op.c1);
                break;
            case LINE:
                vivid_line(d, v[0], v[1], v[2], v[3], v[4], op.c0);
                break;
            case TRI:
                vivid_fill_tri(d, v[0], v[1], v[2], v[3], v[4], v[5], op.c0);
                break;
            case TEXT:
                vivid_pixtext(d, op.text.c_str(), op.align, v[0], v[1], v[2], op.c0);
                break;
            case CLIP: {
                VividRect r{v[0], v[1], v[2], v[3]};
                vivid_draw_clip(d, &r);
                break;
            }
            case UNCLIP:
                vivid_draw_clip(d, nullptr);
                break;
            case ADDITIVE:
                vivid_draw_additive(d, v[0] != 0);
                break;
        }
    }
}

// Scale 1 or 2 gives a 364 x 288 or 728 x 576 frame; vivid_draw_begin gets the scale so ops in
// points cover it. The clear colour matches Cairo's paint, and reading the first texture byte
// keeps the frame's work from being dropped.
void BM_Renderer(benchmark::State &state) {
    const int scale = (int)state.range(0);
    DrawRig rig(364 * scale, 288 * scale);
    const std::vector<Op> &ops = panel();
    for (auto _ : state) {
        rig.new_frame(true, VividColor{13 / 255.f, 16 / 255.f, 21 / 255.f, 1});
        vivid_draw_begin(rig.d, 0, 0, (float)scale);
        replay(rig.d, ops);
        vivid_draw_end(rig.d);
        rig.finish_frame();
        benchmark::DoNotOptimize(vivid_gpu_texture_bytes(rig.tex)[0]);
    }
    // Saves the last frame outside the timed loop when QV_BENCH_PNG names a directory, to compare
    // with the Cairo image.
    if (const char *out = getenv("QV_BENCH_PNG")) {
        std::string path = std::string(out) + "/renderer_x" + std::to_string(scale) + ".png";
        qvpng_save_texture(rig.tex, path.c_str());
    }
    // Counts every op, state changes included.
    state.counters["primitives"] = (double)ops.size();
}

// ---- Cairo -------------------------------------------------------------------

void cairo_color(cairo_t *cr, VividColor c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Pixel text as the same runs of lit font pixels, one path per string.
void cairo_text(cairo_t *cr, const Op &op) {
    // Each character cell is 6 * size wide (5 lit columns and a gap), so "1K" at size 1 is 11 wide
    // and starts 5.5 left of x.
    const float size = op.v[2];
    const size_t n = op.text.size();
    const float width = (6.0f * n - 1) * size;
    float left = op.v[0] - width / 2, top = op.v[1];
    for (size_t i = 0; i < n; i++, left += 6 * size) {
        unsigned char ch = (unsigned char)op.text[i];
        // Bytes outside printable ASCII use the '?' glyph, keeping the font index in range.
        if (ch < 0x20 || ch > 0x7E) ch = '?';
        // One byte per glyph column; bit r is row r.
        const uint8_t *g = vivid_font5x7[ch - 0x20];
        for (int r = 0; r < 7; r++)
            for (int c0 = 0; c0 < 5;) {
                // Within a row, consecutive lit columns merge into one rectangle, and all of a
                // string's rectangles go into one path filled once below.
                if (!(g[c0] >> r & 1)) {
                    c0++;
                    continue;
                }
                int c1 = c0 + 1;
                while (c1 < 5 && (g[c1] >> r & 1)) c1++;
                cairo_rectangle(cr, left + c0 * size, top + r * size, (c1 - c0) * size, size);
                c0 = c1;
            }
    }
    cairo_color(cr, op.c0);
    cairo_fill(cr);
}

void cairo_replay(cairo_t *cr, const std::vector<Op> &ops) {
    for (const Op &op : ops) {
        const float *v = op.v;
        switch (op.kind) {
            case RECT:
                cairo_rectangle(cr, v[0], v[1], v[2], v[3]);
                cairo_color(cr, op.c0);
                cairo_fill(cr);
                break;
            case VGRAD: {
                // Vertical gradient from the rect's top (stop 0) to its bottom (stop 1).
                cairo_pattern_t *p = cairo_pattern_create_linear(0, v[1], 0, v[1] + v[3]);
                cairo_pattern_add_color_stop_rgba(p, 0, op.c0.r, op.c0.g, op.c0.b, op.c0.a);
                cairo_pattern_add_color_stop_rgba(p, 1, op.c1.r, op.c1.g, op.c1.b, op.c1.a);
                cairo_rectangle(cr, v[0], v[1], v[2], v[3]);
                cairo_set_source(cr, p);
                cairo_fill(cr);
                // The fill is done, so the pattern is released here.
                cairo_pattern_destroy(p);
                break;
            }
            case LINE:
                cairo_move_to(cr, v[0], v[1]);
                cairo_line_to(cr, v[2], v[3]);
                cairo_set_line_width(cr, v[4]);
                cairo_color(cr, op.c0);
                cairo_stroke(cr);
                break;
            case TRI:
                cairo_move_to(cr, v[0], v[1]);
                cairo_line_to(cr, v[2], v[3]);
                cairo_line_to(cr, v[4], v[5]);
                cairo_close_path(cr);
                cairo_color(cr, op.c0);
                cairo_fill(cr);
                break;
            case TEXT:
                cairo_text(cr, op);
                break;
            case CLIP:
                // cairo_clip intersects with the current clip, so it is reset first to replace the
                // clip as the renderer's does.
                cairo_reset_clip(cr);
                cairo_rectangle(cr, v[0], v[1], v[2], v[3]);
                cairo_clip(cr);
                break;
            case UNCLIP:
                cairo_reset_clip(cr);
                break;
            case ADDITIVE:
                // ADD for the flame; OVER restores normal blending.
                cairo_set_operator(cr, v[0] != 0 ? CAIRO_OPERATOR_ADD : CAIRO_OPERATOR_OVER);
                break;
        }
    }
}

// A fresh cairo_t per frame starts with default clip, operator and transform; SOURCE paints the
// clear colour over every pixel regardless of what was there, then OVER and the scale apply to the
// panel's ops.
void BM_Cairo(benchmark::State &state) {
    const int scale = (int)state.range(0);
    const int w = 364 * scale, h = 288 * scale;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    const std::vector<Op> &ops = panel();
    for (auto _ : state) {
        cairo_t *cr = cairo_create(surface);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgb(cr, 13 / 255.0, 16 / 255.0, 21 / 255.0);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_scale(cr, scale, scale);
        cairo_replay(cr, ops);
        cairo_destroy(cr);
        // Flushed before reading the surface's bytes.
        cairo_surface_flush(surface);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(surface)[0]);
    }
    if (const char *out = getenv("QV_BENCH_PNG")) {
        std::string path = std::string(out) + "/cairo_x" + std::to_string(scale) + ".png";
        cairo_surface_write_to_png(surface, path.c_str());
    }
    state.counters["primitives"] = (double)ops.size();
    cairo_surface_destroy(surface);
}

// ---- Offscreen targets -------------------------------------------------------

// A target of the panel's size at scale 2 (364 x 288 points), dithered or
// blitted whole, beside a copy of its bytes: how far each is from the
// memory traffic it cannot avoid.
const int kTargetW = 728, kTargetH = 576;
// 728 * 576 * 4 = 1,677,312 bytes per target.
const size_t kTargetBytes = (size_t)kTargetW * kTargetH * 4;

// The rig with an opaque, non-uniform target of kTargetW x kTargetH.
struct TargetBench {
    // Declared before target, so the rig exists when the constructor sets the target up.
    DrawRig rig{kTargetW, kTargetH};
    VividTarget target = {};

    // Untimed setup: the panel is rendered once into the target over an opaque clear, giving it
    // varied contents for the dither and the blit to read.
    TargetBench() {
        vivid_target_ensure(rig.d, &target, kTargetW, kTargetH);
        rig.new_frame();
        vivid_draw_begin(rig.d, 0, 0, 1);
        vivid_target_begin(rig.d, &target, 0.1f, 0.2f, 0.3f, 1);
        replay(rig.d, panel());
        vivid_target_end(rig.d);
        vivid_draw_end(rig.d);
        rig.finish_frame();
    }
    // Runs before the rig member is destroyed, so the target is freed while the rig still exists.
    ~TargetBench() { vivid_target_free(&target); }
};

void BM_TargetDither(benchmark::State &state) {
    TargetBench b;
    for (auto _ : state) {
        b.rig.new_frame(false);
        vivid_draw_begin(b.rig.d, 0, 0, 1);
        // The target is the one read and written here, so its texture's first byte is what is
        // kept.
        vivid_target_dither(b.rig.d, &b.target, 6, 1);
        vivid_draw_end(b.rig.d);
        b.rig.finish_frame();
        benchmark::DoNotOptimize(vivid_gpu_texture_bytes(b.target.texture)[0]);
    }
    // One target's bytes per frame, so the rate compares directly with BM_TargetMemcpy.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTargetBytes);
}

void BM_TargetBlit(benchmark::State &state) {
    TargetBench b;
    for (auto _ : state) {
        b.rig.new_frame(false);
        vivid_draw_begin(b.rig.d, 0, 0, 1);
        // The target is the frame's size, so blitting it at 0, 0 covers the whole frame.
        vivid_target_blit(b.rig.d, &b.target, 0, 0);
        vivid_draw_end(b.rig.d);
        b.rig.finish_frame();
        benchmark::DoNotOptimize(vivid_gpu_texture_bytes(b.rig.tex)[0]);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTargetBytes);
}

// The reference: the target's bytes copied into a frame-sized buffer.
void BM_TargetMemcpy(benchmark::State &state) {
    TargetBench b;
    std::vector<uint8_t> dst(kTargetBytes);
    // Taken once after the constructor has rendered into the target; the loop only copies.
    const uint8_t *src = vivid_gpu_texture_bytes(b.target.texture);
    for (auto _ : state) {
        memcpy(dst.data(), src, kTargetBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTargetBytes);
}

} // namespace

// Arg is the scale: 1 or 2 pixels per point.
BENCHMARK(BM_Renderer)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cairo)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TargetDither)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TargetBlit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TargetMemcpy)->Unit(benchmark::kMicrosecond);
