// Cost of the station's push with rate conversion, beside a bare linear
// interpolation of the same data in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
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

// A connected loopback TCP pair: the sender's end, and the listener's end,
// which a thread of its own reads as a receiver does (it sleeps in epoll and
// reads what came). -1s when loopback is not up.
struct LoopbackListener {
    int sender = -1, listener = -1, poll = -1;
    std::atomic<bool> running{true};
    std::thread reader;
    LoopbackListener() {
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (server < 0 || bind(server, (sockaddr *)&address, sizeof address) != 0 ||
            listen(server, 1) != 0 || getsockname(server, (sockaddr *)&address, &length) != 0) {
            if (server >= 0) close(server);
            return;
        }
        sender = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(sender, (sockaddr *)&address, sizeof address) == 0)
            listener = accept(server, nullptr, nullptr);
        close(server);
        int on = 1;
        setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        poll = epoll_create1(0);
        epoll_event event = {};
        event.events = EPOLLIN;
        epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event);
        reader = std::thread([this] {
            char buffer[8192];
            epoll_event ready;
            while (running.load())
                if (epoll_wait(poll, &ready, 1, 100) > 0)
                    (void)!recv(listener, buffer, sizeof buffer, MSG_DONTWAIT);
        });
    }
    ~LoopbackListener() {
        running = false;
        if (reader.joinable()) reader.join();
        for (int fd : {sender, listener, poll})
            if (fd >= 0) close(fd);
    }
};

// What this machine charges a thread that carries audio for each host block
// at the least, whatever the code: a timed sleep of one block (512 frames at
// 48 kHz), and with argument 1 also one send of a stream block (1956 bytes)
// to a listener on loopback, which the listener's thread wakes to read. CPU
// time per iteration is the sleeper's and sender's thread's; times 93.75 it
// is the floor of a BX's "CPU ms per s" in scripts/instance-cost, which runs
// this beside its cases. A virtual machine makes both dear.
void BM_MachineFloor_BlockWakeAndSend(benchmark::State &state) {
    const bool send_block = state.range(0) != 0;
    LoopbackListener pair;
    if (pair.listener < 0) {
        state.SkipWithError("no loopback connection");
        return;
    }
    int sleeper = epoll_create1(0);
    std::vector<char> block(1956, 1);
    const timespec period = {0, 10666667};
    epoll_event none;
    for (auto _ : state) {
        epoll_pwait2(sleeper, &none, 1, &period, nullptr);
        if (send_block) (void)!send(pair.sender, block.data(), block.size(), MSG_DONTWAIT);
    }
    close(sleeper);
}
BENCHMARK(BM_MachineFloor_BlockWakeAndSend)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

} // namespace
