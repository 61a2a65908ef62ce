// Cost of publishing one 512-frame stereo block into a tap, beside a plain
// memcpy of the same 4096 bytes as the reference.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vivid/tap/tap.h"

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

// The tap directory is fixed at a process's first tap call: one private
// directory serves every run of the benchmark.
const char *bench_dir() {
    static char dir[] = "/tmp/tap_bench.XXXXXX";
    static bool made = mkdtemp(dir) != nullptr && setenv("QUAVERLY_TAP_DIR", dir, 1) == 0;
    return made ? dir : nullptr;
}

void BM_TapWrite512Stereo(benchmark::State &state) {
    if (!bench_dir()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    Block block;
    VividTap *tap = vivid_tap_publish("bench", "write", 2, 0, nullptr, 0, 48000.0);
    if (!tap) {
        state.SkipWithError("tap not published");
        return;
    }
    uint64_t engine_frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            vivid_tap_write(tap, block.left.data(), block.right.data(), kFrames, engine_frame));
        engine_frame += kFrames;
    }
    state.SetBytesProcessed(state.iterations() * kFrames * 2 * sizeof(float));
    vivid_tap_close(tap);
}
BENCHMARK(BM_TapWrite512Stereo);

// Reference: the same bytes copied into a ring of the tap's default size.
void BM_Memcpy512StereoBytes(benchmark::State &state) {
    Block block;
    std::vector<float> interleaved(kFrames * 2);
    for (int i = 0; i < kFrames; i++) {
        interleaved[2 * i] = block.left[i];
        interleaved[2 * i + 1] = block.right[i];
    }
    std::vector<float> ring(65536 * 2);
    size_t position = 0;
    for (auto _ : state) {
        memcpy(ring.data() + position, interleaved.data(), kFrames * 2 * sizeof(float));
        benchmark::ClobberMemory();
        position = (position + kFrames * 2) % ring.size();
    }
    state.SetBytesProcessed(state.iterations() * kFrames * 2 * sizeof(float));
}
BENCHMARK(BM_Memcpy512StereoBytes);

// Removes the private directory when the benchmark binary ends.
struct RemoveBenchDir {
    ~RemoveBenchDir() {
        if (bench_dir()) rmdir(bench_dir());
    }
} g_remove_bench_dir;

} // namespace
