// Cost of one editor canvas frame: the renderer paints the panel (title,
// button face, the visualizer with audio flowing) into the canvas's reused
// frame, and the frame is shown the way the VSTGUI view shows it on Linux:
// copied into a Cairo image surface (the view's bitmap) and composited onto a
// back buffer of the same size. The blit from the back buffer to the window
// happens in the X server and is not counted.
//
// At the default BX size (364 x 288 points) and at 2 pixels per point. Beside
// each, the showing alone as its reference. "frames_per_s" is how many such
// frames one core makes in a second: 60 frames a second take 60 / frames_per_s
// of that core.
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <cairo.h>

#include "panel/panel_art.h"

namespace {

using namespace Quaverly;

/* The view's bitmap and the frame's back buffer, both scale x the view's size. */
struct Shown {
    cairo_surface_t *bitmap, *backBuffer;
    explicit Shown(int w, int h)
        : bitmap(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)),
          backBuffer(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {}
    ~Shown() {
        cairo_surface_destroy(bitmap);
        cairo_surface_destroy(backBuffer);
    }
    void show(const VividGpuTexture *frame) {
        const int w = vivid_gpu_texture_width(frame), h = vivid_gpu_texture_height(frame);
        cairo_surface_flush(bitmap);
        uint8_t *dst = cairo_image_surface_get_data(bitmap);
        const int stride = cairo_image_surface_get_stride(bitmap);
        const uint8_t *src = vivid_gpu_texture_bytes(frame);
        for (int y = 0; y < h; y++) memcpy(dst + y * stride, src + y * w * 4, w * 4);
        cairo_surface_mark_dirty(bitmap);
        cairo_t *cr = cairo_create(backBuffer);
        cairo_set_source_surface(cr, bitmap, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
};

benchmark::Counter framesPerSecond() {
    return benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CanvasFrame(benchmark::State &state) {
    const float scale = static_cast<float>(state.range(0));
    auto feed = std::make_unique<VisualFeed>();
    auto scene = std::make_unique<Visualizer>();
    PanelCanvas *canvas = panelCanvasCreate();
    Shown shown(static_cast<int>(kPanelWidth * scale),
                static_cast<int>(classRecord(true).panelHeight * scale));
    feed->attach();
    // 800 frames of a tone and its overtones per frame: 48 kHz at 60 frames a second.
    std::vector<float> left(800), right(800);
    double now = 1.0, phase = 0;
    for (auto _ : state) {
        for (int i = 0; i < 800; i++, phase += 2 * M_PI * 220 / 48000) {
            left[i] = 0.3f * static_cast<float>(sin(phase) + 0.5 * sin(3 * phase));
            right[i] = 0.3f * static_cast<float>(sin(2 * phase) + 0.3 * sin(7 * phase));
        }
        feed->push(left.data(), right.data(), 800, 48000);
        now += 1.0 / 60;
        const VividGpuTexture *frame =
            panelCanvasPaint(canvas, *scene, *feed, true, false, kPanelWidth,
                             classRecord(true).panelHeight, scale, now, false);
        shown.show(frame);
        benchmark::ClobberMemory();
    }
    state.counters["frames_per_s"] = framesPerSecond();
    feed->detach();
    panelCanvasDestroy(canvas);
}

void BM_ShowOnlyReference(benchmark::State &state) {
    const float scale = static_cast<float>(state.range(0));
    auto feed = std::make_unique<VisualFeed>();
    auto scene = std::make_unique<Visualizer>();
    PanelCanvas *canvas = panelCanvasCreate();
    Shown shown(static_cast<int>(kPanelWidth * scale),
                static_cast<int>(classRecord(true).panelHeight * scale));
    const VividGpuTexture *frame =
        panelCanvasPaint(canvas, *scene, *feed, true, false, kPanelWidth,
                         classRecord(true).panelHeight, scale, 1.0, false);
    for (auto _ : state) {
        shown.show(frame);
        benchmark::ClobberMemory();
    }
    state.counters["frames_per_s"] = framesPerSecond();
    panelCanvasDestroy(canvas);
}

BENCHMARK(BM_CanvasFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowOnlyReference)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace
