// Cost of publishing one 512-frame stereo block into a tap, and of reading one
// out of it, each beside a plain memcpy of the same 4096 bytes as the
// reference.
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

// Reading: the publisher fills half the ring outside the timing, then the
// reader takes it back 512 frames at a time, as a consumer that keeps up does.
void BM_TapRead512Stereo(benchmark::State &state) {
    if (!bench_dir()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    Block block;
    VividTap *tap = vivid_tap_publish("bench", "read", 2, 0, nullptr, 0, 48000.0);
    VividTapReader *reader = tap ? vivid_tap_open("bench", "read") : nullptr;
    if (!reader) {
        state.SkipWithError("tap not published or not opened");
        vivid_tap_close(tap);
        return;
    }
    constexpr int kBlocksPerFill = 64;
    std::vector<float> out(kFrames * 2);
    uint64_t engine_frame = 0, lost = 0;
    int waiting = 0, short_reads = 0;
    for (auto _ : state) {
        if (waiting == 0) {
            state.PauseTiming();
            for (int b = 0; b < kBlocksPerFill; b++, engine_frame += kFrames)
                vivid_tap_write(tap, block.left.data(), block.right.data(), kFrames, engine_frame);
            waiting = kBlocksPerFill;
            state.ResumeTiming();
        }
        short_reads += vivid_tap_read(reader, out.data(), kFrames, &lost) != kFrames;
        benchmark::ClobberMemory();
        waiting--;
    }
    if (short_reads || lost) state.SkipWithError("the reader did not get every block");
    state.SetBytesProcessed(state.iterations() * kFrames * 2 * sizeof(float));
    vivid_tap_reader_close(reader);
    vivid_tap_close(tap);
}
BENCHMARK(BM_TapRead512Stereo);

// Reference: the same bytes copied out of a ring of the tap's default size.
void BM_Memcpy512StereoFromRing(benchmark::State &state) {
    Block block;
    std::vector<float> ring(65536 * 2);
    for (size_t i = 0; i < ring.size(); i++) ring[i] = block.left[i % kFrames];
    std::vector<float> out(kFrames * 2);
    size_t position = 0;
    for (auto _ : state) {
        memcpy(out.data(), ring.data() + position, kFrames * 2 * sizeof(float));
        benchmark::ClobberMemory();
        position = (position + kFrames * 2) % ring.size();
    }
    state.SetBytesProcessed(state.iterations() * kFrames * 2 * sizeof(float));
}
BENCHMARK(BM_Memcpy512StereoFromRing);

// Removes the private directory when the benchmark binary ends.
struct RemoveBenchDir {
    ~RemoveBenchDir() {
        if (bench_dir()) rmdir(bench_dir());
    }
} g_remove_bench_dir;

} // namespace
