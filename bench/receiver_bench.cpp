// The mixer's cost per 512-frame block at 44100 Hz: with its band-limited
// converter (prepared) and with the linear fallback (not prepared), beside a
// bare linear interpolation loop over the same ring, and with all 12 sources
// playing. At 48000 Hz and 512-frame blocks a host calls it 94 times a
// second: a converted stream costs items/s against 48000 frames a second.
#include <math.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "receiver/receiver_internal.h"

namespace {

constexpr int kFrames = 512;
constexpr double kHostRate = 44100.0;
constexpr double kRatio = 48000.0 / kHostRate;

// A receiver whose first `sources` slots play a steady stream that the
// benchmark loop feeds at exactly the rate the mixer consumes it.
struct Rig {
    QvRecv *receiver = nullptr;
    int sources = 0;
    double fed = 20000.0; // frames "written" so far, fractional

    explicit Rig(int count, bool band_limited = false) : sources(count) {
        receiver = qvrecv__create("Bench", "bench", nullptr, 0, 1, 0, 1, nullptr, nullptr);
        if (band_limited) qvrecv_prepare(receiver, kHostRate);
        for (int i = 0; i < count; i++) {
            char sid[9];
            snprintf(sid, sizeof sid, "%08x", i);
            qvrecv__seen(receiver, sid, "Bench", "bench", "output", "", 0, 0);
            SourceSlot &slot = receiver->slots[i];
            for (int k = 0; k < RECV_RING_FRAMES; k++) {
                float v = 0.5f * sinf(2.0f * (float)M_PI * 1000.0f * (float)k / 48000.0f);
                slot.sampleRing[2 * k] = v;
                slot.sampleRing[2 * k + 1] = -v;
            }
            slot.writePos.store((uint64_t)fed, std::memory_order_release);
            slot.active.store(1, std::memory_order_release);
        }
    }
    ~Rig() { qvrecv_destroy(receiver); }

    void feed_one_block() {
        fed += kFrames * kRatio;
        for (int i = 0; i < sources; i++)
            receiver->slots[i].writePos.store((uint64_t)fed, std::memory_order_release);
    }
};

// The mixer over one playing source (compare with the bare interpolation
// below) and over a full table of them.
void BM_Mix(benchmark::State &state) {
    const int sources = (int)state.range(0);
    Rig rig(sources, state.range(1) != 0);
    std::vector<float> left(kFrames), right(kFrames);
    for (auto _ : state) {
        rig.feed_one_block();
        qvrecv_mix(rig.receiver, left.data(), right.data(), kFrames, kHostRate);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    for (int i = 0; i < sources; i++) {
        if (!rig.receiver->slots[i].primed) state.SkipWithError("a source stopped playing");
    }
    state.SetItemsProcessed(state.iterations() * kFrames * sources);
}
// Args: sources, band-limited (1) or linear (0).
BENCHMARK(BM_Mix)->Args({1, 1})->Args({1, 0})->Args({QVRECV_MAX_SOURCES, 1});

// The reference: the same interpolation over the same ring, with nothing else.
void BM_BareInterpolation(benchmark::State &state) {
    Rig rig(1);
    const float *ring = rig.receiver->slots[0].sampleRing;
    std::vector<float> left(kFrames), right(kFrames);
    double position = rig.fed - 2880.0 - (kFrames * kRatio + 2.0);
    for (auto _ : state) {
        for (int k = 0; k < kFrames; k++) {
            int64_t i = (int64_t)position;
            float f = (float)(position - (double)i);
            size_t a = (size_t)(2 * i) & (RECV_RING_FLOATS - 1);
            size_t b = (size_t)(2 * i + 2) & (RECV_RING_FLOATS - 1);
            left[k] += ring[a] + (ring[b] - ring[a]) * f;
            right[k] += ring[a + 1] + (ring[b + 1] - ring[a + 1]) * f;
            position += kRatio;
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareInterpolation);

} // namespace
