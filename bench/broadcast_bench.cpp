// Cost of bx_push of one 512-frame stereo block on the audio thread, beside a
// plain memcpy of the same 4096 bytes as the reference.
#include <benchmark/benchmark.h>

#include <string.h>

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

} // namespace
