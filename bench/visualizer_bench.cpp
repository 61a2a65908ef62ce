// Cost of one editor frame of the visualizer: the whole scene drawn with audio
// flowing (the feed's pull, both spectrum ticks, bars, meters, stars, craft)
// and rasterised by the software renderer at 336 x 118 points, scale 1 and 2;
// beside it the same frame when no new audio arrived (no ticks), the scene's
// own work without a renderer, and one bare spectrum tick, all in one run.
// A 60 Hz editor spends 60 times the whole-frame figure per second.
#include "visual/visualizer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kFrameAudio = kRate / 60; // audio that plays during one 60 Hz frame

// Four seconds of a chord over a bass line with a little hiss, different in
// each channel, made once so that making audio is no part of the figures.
struct Music {
    static constexpr int kFrames = 4 * kRate;
    std::vector<float> left, right;
    Music() : left(kFrames), right(kFrames) {
        for (int n = 0; n < kFrames; ++n) {
            const double t = (double)n / kRate;
            const double bass = 0.35 * std::sin(2 * M_PI * 82.4 * t);
            const double chord =
                0.1 * (std::sin(2 * M_PI * 329.6 * t) + std::sin(2 * M_PI * 493.9 * t));
            const double hiss = 0.01 * ((double)((n * 2654435761u) >> 8 & 0xFFFF) / 32768.0 - 1.0);
            left[n] = (float)(bass + chord + hiss);
            right[n] = (float)(0.8 * bass + chord - hiss);
        }
    }
};

const Music &music() {
    static const Music m;
    return m;
}

struct Bench {
    explicit Bench(int scale_) : scale(scale_) {
        dev = vivid_gpu_device_create();
        draw = vivid_draw_create(dev, VIVID_PIXEL_BGRA8);
        tex = vivid_gpu_texture_create(dev, 336 * scale, 118 * scale, VIVID_PIXEL_BGRA8);
        feed->attach();
    }
    ~Bench() {
        feed->detach();
        vivid_draw_destroy(draw);
        vivid_gpu_texture_release(tex);
        vivid_gpu_device_release(dev);
    }

    void push_audio() {
        const Music &m = music();
        if (at + kFrameAudio > Music::kFrames) at = 0;
        feed->push(&m.left[at], &m.right[at], kFrameAudio, kRate);
        at += kFrameAudio;
    }

    // One displayed frame; a null renderer leaves out the rasterisation.
    void frame(bool rasterise) {
        now += 1.0 / 60;
        if (!rasterise) {
            scene->draw(nullptr, *feed, VividRect{0, 0, 336, 118}, now, false);
            return;
        }
        VividGpuFrame *f = vivid_gpu_frame_create(dev);
        vivid_draw_frame(draw, f, tex, 0, 0, true, 0, 0, 0, 1);
        vivid_draw_begin(draw, 0, 0, (float)scale);
        scene->draw(draw, *feed, VividRect{0, 0, 336, 118}, now, false);
        vivid_draw_end(draw);
        vivid_gpu_frame_present(f);
        vivid_gpu_frame_release(f);
    }

    int scale;
    VividGpuDevice *dev;
    VividDraw *draw;
    VividGpuTexture *tex;
    std::unique_ptr<VisualFeed> feed = std::make_unique<VisualFeed>();
    std::unique_ptr<Visualizer> scene = std::make_unique<Visualizer>();
    int at = 0;
    double now = 100.0;
};

// Whole frame with new audio: pull, two ticks, the scene, rasterisation.
void BM_SceneFrameWithAudio(benchmark::State &state) {
    Bench b((int)state.range(0));
    for (int k = 0; k < 10; ++k) b.push_audio(), b.frame(true); // plans made, state warm
    const uint64_t ticks = b.scene->leftSpectrum.total;
    for (auto _ : state) {
        b.push_audio();
        b.frame(true);
        benchmark::DoNotOptimize(vivid_gpu_texture_bytes(b.tex)[0]);
    }
    if (b.scene->leftSpectrum.total - ticks != (uint64_t)state.iterations())
        state.SkipWithError("a frame did not tick the analysers");
}

// Whole frame when no new audio arrived: no ticks, bars and meters fall.
void BM_SceneFrameWithoutNewAudio(benchmark::State &state) {
    Bench b((int)state.range(0));
    for (int k = 0; k < 10; ++k) b.push_audio(), b.frame(true);
    for (auto _ : state) {
        b.frame(true);
        benchmark::DoNotOptimize(vivid_gpu_texture_bytes(b.tex)[0]);
    }
}

// The scene's own work with audio flowing, without a renderer.
void BM_SceneStepWithAudioNoRenderer(benchmark::State &state) {
    Bench b(1);
    for (int k = 0; k < 10; ++k) b.push_audio(), b.frame(false);
    for (auto _ : state) {
        b.push_audio();
        b.frame(false);
        benchmark::DoNotOptimize(b.scene->levels[0]);
    }
}

// The reference: one spectrum tick of 8192 samples, as each frame runs twice.
void BM_BareSpectrumTick(benchmark::State &state) {
    auto s = std::make_unique<VividSpectrum>();
    vivid_spectrum_init(s.get());
    const float *x = music().left.data();
    vivid_spectrum_tick(s.get(), x, VIVID_SPECTRUM_SIZE, kRate);
    for (auto _ : state) {
        vivid_spectrum_tick(s.get(), x, VIVID_SPECTRUM_SIZE, kRate);
        benchmark::DoNotOptimize(s->row[0]);
    }
}

} // namespace

BENCHMARK(BM_SceneFrameWithAudio)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneFrameWithoutNewAudio)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SceneStepWithAudioNoRenderer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpectrumTick)->Unit(benchmark::kMicrosecond);
