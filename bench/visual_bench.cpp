// Cost of the feed's push (audio thread) and pull (editor, once per drawn
// frame), each beside a plain copy of the same amount of audio.
#include "visual/feed.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Times the feed's push of one 512-frame stereo block and its pull of a full view, each beside a
// plain interleaving or de-interleaving loop over the same frames. Each benchmark makes its own
// feed, so push and pull never share state. The pull benchmark attaches its feed and fills it
// before timing, so every timed pull has data to return.
constexpr int kBlock = 512; // a typical host block

void BM_Push512(benchmark::State &state) {
    auto feed = std::make_unique<VisualFeed>();
    std::vector<float> left(kBlock, 0.25f), right(kBlock, -0.25f);
    for (auto _ : state) {
        feed->push(left.data(), right.data(), kBlock, 48000.0);
        benchmark::ClobberMemory();
    }
}

void BM_CopyReference512(benchmark::State &state) {
    // The reference writes pairs into an interleaved ring of twice kSlots floats, with no rate,
    // peak or cursor work.
    std::vector<float> left(kBlock, 0.25f), right(kBlock, -0.25f), ring(2 * VisualFeed::kSlots);
    size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            ring[2 * (at + i)] = left[i];
            ring[2 * (at + i) + 1] = right[i];
        }
        at = (at + kBlock) & (VisualFeed::kSlots - 1);
        benchmark::ClobberMemory();
    }
}

void BM_Pull8192(benchmark::State &state) {
    auto feed = std::make_unique<VisualFeed>();
    feed->attach();
    std::vector<float> block(VisualFeed::kViewFrames, 0.5f), left(VisualFeed::kViewFrames),
        right(VisualFeed::kViewFrames);
    // One view's worth of audio, pushed once outside the timing, gives each pull the same data to
    // copy.
    feed->push(block.data(), block.data(), VisualFeed::kViewFrames, 48000.0);
    for (auto _ : state) {
        uint64_t cursor = 0; // every pull delivers the full view
        float rate = 0.0f, peaks[2];
        benchmark::DoNotOptimize(feed->pull(left.data(), right.data(), cursor, rate, peaks));
        benchmark::ClobberMemory();
    }
}

// A two-channel ring of kViewFrames frames, split back into left and right, stands in for a pull
// with no bookkeeping.
void BM_CopyReference8192(benchmark::State &state) {
    std::vector<float> ring(2 * VisualFeed::kViewFrames, 0.5f), left(VisualFeed::kViewFrames),
        right(VisualFeed::kViewFrames);
    for (auto _ : state) {
        for (int i = 0; i < VisualFeed::kViewFrames; ++i) {
            left[i] = ring[2 * i];
            right[i] = ring[2 * i + 1];
        }
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Push512);
BENCHMARK(BM_CopyReference512);
BENCHMARK(BM_Pull8192);
BENCHMARK(BM_CopyReference8192);

} // namespace
