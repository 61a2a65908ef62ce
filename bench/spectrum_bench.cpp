// Cost of one analyser tick on each FFT path, beside the bare FFTW transform
// with its magnitude loop on the same 8192 samples (the floor a tick can
// approach: window, bands, tilt and gain control are the difference).
#include "vivid/spectrum/spectrum.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kSize = VIVID_SPECTRUM_SIZE;

std::vector<float> test_signal() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(kSize);
    for (int i = 0; i < kSize; ++i) x[i] = dist(rng) + 0.4f * std::sin(0.131f * (float)i);
    return x;
}

void tick(benchmark::State &state, bool scalar) {
    const std::vector<float> x = test_signal();
    auto s = std::make_unique<VividSpectrum>();
    vivid_spectrum_init(s.get());
    vivid__spectrum_scalar(scalar ? 1 : 0);
    vivid_spectrum_tick(s.get(), x.data(), kSize, 48000.0f); // plan made outside the loop
    for (auto _ : state) {
        vivid_spectrum_tick(s.get(), x.data(), kSize, 48000.0f);
        benchmark::DoNotOptimize(s->row[0]);
    }
    vivid__spectrum_scalar(0);
}

void BM_TickFftw(benchmark::State &state) { tick(state, false); }
void BM_TickScalar(benchmark::State &state) { tick(state, true); }

// The reference: one r2c plan on FFTW's own aligned arrays, executed as is,
// then |X[k]| / 8192 for bins 0 to 4095.
void BM_BareFftwExecuteAndMagnitudes(benchmark::State &state) {
    const std::vector<float> x = test_signal();
    float *in = fftwf_alloc_real(kSize);
    fftwf_complex *out = fftwf_alloc_complex(kSize / 2 + 1);
    float *mags = fftwf_alloc_real(VIVID_SPECTRUM_BINS);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kSize, in, out, FFTW_ESTIMATE);
    for (int i = 0; i < kSize; ++i) in[i] = x[i];
    for (auto _ : state) {
        fftwf_execute(plan);
        for (int k = 0; k < VIVID_SPECTRUM_BINS; ++k)
            mags[k] = std::sqrt(out[k][0] * out[k][0] + out[k][1] * out[k][1]) * (1.0f / kSize);
        benchmark::DoNotOptimize(mags[1]);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(mags);
    fftwf_free(out);
    fftwf_free(in);
}

BENCHMARK(BM_BareFftwExecuteAndMagnitudes);
BENCHMARK(BM_TickFftw);
BENCHMARK(BM_TickScalar);

} // namespace
