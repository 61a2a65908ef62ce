// Cost of the station's push with rate conversion, beside a bare linear
// interpolation of the same data in the same run.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include "stream/stream.h"

namespace {

constexpr int kFrames = 512;
constexpr double kRate = 44100.0;

std::vector<float> tone() {
    std::vector<float> samples(kFrames * 2);
    for (int i = 0; i < kFrames; ++i) {
        samples[2 * i] = (float)sin(0.05 * i);
        samples[2 * i + 1] = (float)cos(0.07 * i);
    }
    return samples;
}

// qvstream_push_rate of 512 frames at 44100 Hz into a running station with no
// listeners (its worker skips the blocks, so the ring never fills): the
// band-limited converter's cost, against 44100 frames a second of audio.
void BM_PushRate44100(benchmark::State &state) {
    QvStation *station = new QvStation;
    qvstream_init(station, "bench", "Bench", "output", "out", 0, "");
    if (qvstream_start(station) != 0) {
        state.SkipWithError("station did not start");
        delete station;
        return;
    }
    qvstream_prepare_rate(station, kRate);
    std::vector<float> samples = tone();
    for (auto _ : state) {
        qvstream_push_rate(station, samples.data(), kFrames, kRate);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    qvstream_destroy(station);
    delete station;
}
BENCHMARK(BM_PushRate44100);

// The reference: the linear interpolation the converter replaced, as a plain
// loop without the ring, the measurement or the carried state.
void BM_BareLinearInterpolation(benchmark::State &state) {
    std::vector<float> samples = tone();
    std::vector<float> out(8192 * 2);
    const double step = kRate / 48000.0;
    double phase = 0;
    for (auto _ : state) {
        double m = phase;
        int k = 0;
        for (; m < kFrames; m += step, ++k) {
            int u = (int)m;
            float frac = (float)(m - u);
            int v = u + 1 < kFrames ? u + 1 : kFrames - 1;
            out[2 * k] = samples[2 * u] + frac * (samples[2 * v] - samples[2 * u]);
            out[2 * k + 1] = samples[2 * u + 1] + frac * (samples[2 * v + 1] - samples[2 * u + 1]);
        }
        phase = m - kFrames;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareLinearInterpolation);

} // namespace
