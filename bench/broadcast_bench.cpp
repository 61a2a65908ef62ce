// Cost of bx_push of one 512-frame stereo block on the audio thread, beside a
// plain memcpy of the same 4096 bytes as the reference; and how soon the
// publisher thread hands audio on: the first block after broadcasting is
// switched on, and every block while it streams, at host rates up to
// 192000 Hz (beside the time a thread takes to notice a flag it spins on).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "broadcast/broadcast.h"
#include "broadcast/broadcast_internal.h"

namespace {

constexpr int kFrames = 512;

struct Block {
    std::vector<float> left, right;
    Block() : left(kFrames), right(kFrames) {
        for (int i = 0; i < kFrames; i++) {
            left[i] = (float)((i * 37) % 201 - 100) / 100.0f;
            right[i] = -left[i] * 0.5f;
        }
    }
};

// The publisher runs without its thread and without outlets (no pass ever sees
// broadcasting on). Every 15 pushes a pass with broadcasting off drops what
// waits (a few atomic operations, counted in the timing), so every push copies
// all 512 frames.
void BM_BxPush512(benchmark::State &state) {
    BxPublisher *publisher = bx__open_on_port(48000.0, 0, 0);
    if (!publisher) {
        state.SkipWithError("no publisher");
        return;
    }
    bx_enable(publisher, 1);
    Block block;
    int pushes = 0;
    for (auto _ : state) {
        bx_push(publisher, block.left.data(), block.right.data(), kFrames);
        if (++pushes == 15) { // 15 x 512 fit in the ring
            bx_enable(publisher, 0);
            bx__pass(publisher, 0);
            bx_enable(publisher, 1);
            pushes = 0;
        }
    }
    benchmark::DoNotOptimize(bx__waiting(publisher));
    state.SetBytesProcessed(state.iterations() * kFrames * 2 * sizeof(float));
    bx_close(publisher);
}
BENCHMARK(BM_BxPush512);

void BM_Memcpy512StereoBytes(benchmark::State &state) {
    Block block;
    std::vector<float> interleaved(kFrames * 2), ring(8192 * 2);
    for (int i = 0; i < kFrames; i++) {
        interleaved[2 * i] = block.left[i];
        interleaved[2 * i + 1] = block.right[i];
    }
    size_t position = 0;
    for (auto _ : state) {
        memcpy(ring.data() + position, interleaved.data(), kFrames * 2 * sizeof(float));
        benchmark::ClobberMemory();
        position = (position + kFrames * 2) % ring.size();
    }
    state.SetBytesProcessed(state.iterations() * kFrames * 2 * sizeof(float));
}
BENCHMARK(BM_Memcpy512StereoBytes);

using Clock = std::chrono::steady_clock;

// Spins until the publisher has taken every pushed frame; the time it took.
double until_taken(BxPublisher *publisher, Clock::time_point from) {
    auto limit = from + std::chrono::seconds(2);
    while (bx__waiting(publisher) != 0 && Clock::now() < limit) std::this_thread::yield();
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// From broadcasting switched on (by the main thread, with one host block
// already pushed) to that block handed to the station and the tap, which
// includes starting both; the publisher had been asleep, broadcasting off.
// Counter first_ms: the mean; worst_ms the longest.
void BM_SwitchOnToFirstBlock(benchmark::State &state) {
    const double rate = (double)state.range(0);
    setenv("QUAVERLY_TAP_DIR", "/tmp/quaverly-bench-taps", 0);
    Block block;
    double total = 0, worst = 0;
    for (auto _ : state) {
        BxPublisher *publisher = bx__open_on_port(rate, 0, 1);
        if (!publisher) {
            state.SkipWithError("no publisher");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto from = Clock::now();
        bx_enable(publisher, 1);
        bx_wake(publisher);
        bx_push(publisher, block.left.data(), block.right.data(), kFrames);
        double ms = until_taken(publisher, from);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        worst = ms > worst ? ms : worst;
        bx_close(publisher);
    }
    state.counters["first_ms"] = total / (double)state.iterations();
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_SwitchOnToFirstBlock)
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// While broadcasting, blocks pushed at the host's pace (512 frames): the time
// from each push until the publisher has taken it. Counters mean_ms and
// worst_ms (scripts/instance-cost shows the wake-ups this costs).
void BM_BlockPickup(benchmark::State &state) {
    const double rate = (double)state.range(0);
    setenv("QUAVERLY_TAP_DIR", "/tmp/quaverly-bench-taps", 0);
    BxPublisher *publisher = bx__open_on_port(rate, 0, 1);
    if (!publisher) {
        state.SkipWithError("no publisher");
        return;
    }
    bx_enable(publisher, 1);
    bx_wake(publisher);
    Block block;
    const auto period = std::chrono::nanoseconds((long long)(kFrames * 1e9 / rate));
    auto next = Clock::now();
    for (int i = 0; i < 20; i++) { // settle on the host's pace
        std::this_thread::sleep_until(next += period);
        bx_push(publisher, block.left.data(), block.right.data(), kFrames);
    }
    double total = 0, worst = 0;
    for (auto _ : state) {
        std::this_thread::sleep_until(next += period);
        auto from = Clock::now();
        bx_push(publisher, block.left.data(), block.right.data(), kFrames);
        double ms = until_taken(publisher, from);
        state.SetIterationTime(ms / 1000.0);
        total += ms;
        worst = ms > worst ? ms : worst;
    }
    state.counters["mean_ms"] = total / (double)state.iterations();
    state.counters["worst_ms"] = worst;
    bx_close(publisher);
}
BENCHMARK(BM_BlockPickup)
    ->Arg(44100)
    ->Arg(48000)
    ->Arg(96000)
    ->Arg(192000)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The reference: a thread that spins on a flag sees it set.
void BM_SpinningThreadSeesAFlag(benchmark::State &state) {
    std::atomic<int> flag{0}, seen{0};
    std::thread watcher([&] {
        for (int expected = 1; expected < 1 << 30; expected++) {
            while (flag.load(std::memory_order_acquire) < expected) {
                if (flag.load(std::memory_order_relaxed) < 0) return;
            }
            seen.store(expected, std::memory_order_release);
        }
    });
    int round = 0;
    for (auto _ : state) {
        auto from = Clock::now();
        flag.store(++round, std::memory_order_release);
        while (seen.load(std::memory_order_acquire) != round) {}
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - from).count());
    }
    flag.store(-1, std::memory_order_release);
    watcher.join();
}
BENCHMARK(BM_SpinningThreadSeesAFlag)->UseManualTime()->Iterations(1000);

} // namespace
