/* Cost of the effect component's process() for one 512-frame block at
 * 48000 Hz, on BX while it broadcasts and on RX while it plays one source,
 * each next to a memcpy of the same block (two channels of 512 floats).
 *
 * process() is called at the pace of real time, as a host would, so the
 * publisher and the receiver run as they do in use; only the call itself is
 * timed (manual time). The counter "x_memcpy" is process() time divided by
 * the time of a memcpy of the block made in the same periods; BM_MemcpyBlock
 * is the same copy in a tight loop, with warm caches. The receiving source is a
 * real station on local port 47490 fed with a tone; BX's station binds 47495.
 */
#include <math.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "plugin/plugin.h"
#include "stream/stream.h"
#include "tests/support/paced.h"
#include "tests/support/station_feeder.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

const int kFrames = 512;
const double kRate = 48000.0;

struct StereoBlock {
    std::vector<float> in[2], out[2];
    float *inPtr[2];
    float *outPtr[2];
    AudioBusBuffers inBus{}, outBus{};
    ProcessData data{};

    StereoBlock() {
        for (int ch = 0; ch < 2; ch++) {
            in[ch].resize(kFrames);
            out[ch].resize(kFrames);
            for (int i = 0; i < kFrames; i++)
                in[ch][static_cast<size_t>(i)] = 0.25f * sinf(0.1f * static_cast<float>(i));
            inPtr[ch] = in[ch].data();
            outPtr[ch] = out[ch].data();
        }
        inBus.numChannels = outBus.numChannels = 2;
        inBus.channelBuffers32 = inPtr;
        outBus.channelBuffers32 = outPtr;
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = kFrames;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inBus;
        data.outputs = &outBus;
    }
};

IPtr<Quaverly::Plugin> makePlugin(bool isBX) {
    IPtr<Quaverly::Plugin> plugin = owned(new Quaverly::Plugin(isBX));
    plugin->initialize(nullptr);
    ProcessSetup setup{kRealtime, kSample32, kFrames, kRate};
    plugin->setupProcessing(setup);
    return plugin;
}

/* Calls process() once per block period and times only the call. In every
 * period a memcpy of the same block into a scratch block is timed first, so
 * both figures come from the same conditions (a thread that just woke up). */
void runPaced(benchmark::State &state, Quaverly::Plugin &plugin, StereoBlock &block) {
    std::vector<float> scratch[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
    const int64_t period = static_cast<int64_t>(kFrames * 1e9 / kRate);
    int64_t deadline = paced_now_ns();
    double processTotal = 0, copyTotal = 0;
    for (auto _ : state) {
        paced_sleep_until_ns(deadline);
        const int64_t start = paced_now_ns();
        for (int ch = 0; ch < 2; ch++)
            memcpy(scratch[ch].data(), block.inPtr[ch], sizeof(float) * kFrames);
        benchmark::ClobberMemory();
        const int64_t copied = paced_now_ns();
        plugin.process(block.data);
        const int64_t processed = paced_now_ns();
        benchmark::DoNotOptimize(block.outPtr[0][0]);
        state.SetIterationTime((processed - copied) / 1e9);
        copyTotal += double(copied - start);
        processTotal += double(processed - copied);
        deadline += period;
    }
    state.counters["memcpy_ns"] = copyTotal / double(state.iterations());
    state.counters["x_memcpy"] = processTotal / copyTotal;
}

void BM_MemcpyBlock(benchmark::State &state) {
    StereoBlock block;
    for (auto _ : state) {
        for (int ch = 0; ch < 2; ch++)
            memcpy(block.outPtr[ch], block.inPtr[ch], sizeof(float) * kFrames);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyBlock);

void BM_ProcessBXBroadcasting(benchmark::State &state) {
    IPtr<Quaverly::Plugin> bx = makePlugin(true);
    bx->setBroadcastName("Bench BX");
    bx->setActive(true);
    bx->setParamNormalized(Quaverly::kBroadcastTag, 1.0);
    StereoBlock block;
    const int64_t giveUp = paced_now_ns() + 3000000000LL;
    while (bx->panelState().status <= BX_STATUS_STARTING && paced_now_ns() < giveUp) {
        bx->process(block.data);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (bx->panelState().status <= BX_STATUS_STARTING)
        state.SkipWithError("BX did not start broadcasting");
    else
        runPaced(state, *bx, block);
    bx->setActive(false);
    bx->terminate();
}
BENCHMARK(BM_ProcessBXBroadcasting)->UseManualTime()->Iterations(300);

void BM_ProcessRXPlayingOneSource(benchmark::State &state) {
    auto station = std::make_unique<QvStation>();
    if (qvstream_init(station.get(), "quaverly-bench", "Bench tone", "output", "mono", 47490, "") !=
            0 ||
        qvstream_start(station.get()) != 0) {
        state.SkipWithError("cannot start a station on port 47490");
        qvstream_destroy(station.get());
        return;
    }
    qvstream_set_live(station.get(), true);
    ToneSpec tone;
    tone.left_peak = tone.right_peak = 0.25;
    StationFeeder feeder;
    feeder.start(station.get(), tone);

    IPtr<Quaverly::Plugin> rx = makePlugin(false);
    rx->setActive(true);
    QvRecvInfo source{};
    memcpy(source.sid, station->sid, sizeof source.sid);
    rx->selectSource(&source);
    StereoBlock block;
    const int64_t giveUp = paced_now_ns() + 10000000000LL;
    bool playing = false;
    int64_t deadline = paced_now_ns();
    while (!playing && paced_now_ns() < giveUp) {
        rx->process(block.data);
        for (int i = 0; i < kFrames && !playing; i++)
            playing = fabsf(block.outPtr[0][i] - block.inPtr[0][i]) > 0.01f;
        deadline += static_cast<int64_t>(kFrames * 1e9 / kRate);
        paced_sleep_until_ns(deadline);
    }
    if (!playing)
        state.SkipWithError("RX did not start playing the source");
    else
        runPaced(state, *rx, block);
    rx->setActive(false);
    rx->terminate();
    feeder.stop();
    qvstream_destroy(station.get());
}
BENCHMARK(BM_ProcessRXPlayingOneSource)->UseManualTime()->Iterations(300);

} // namespace
