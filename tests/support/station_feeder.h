/* station_feeder.h: a stand-in for the publisher thread in tests: pushes a
 * stereo sine tone into a started station from a thread of its own at the
 * pace of a real device, until stopped or destroyed.
 *
 * At a rate of 48000 the chunks go in unconverted (qvstream_push); at any
 * other rate through the station's measured conversion (qvstream_push_rate),
 * as the publisher hands them over. Each channel has its own frequency and
 * peak level. The station must outlive the feeder. */
#ifndef QV_TESTS_SUPPORT_STATION_FEEDER_H
#define QV_TESTS_SUPPORT_STATION_FEEDER_H

#include <math.h>
#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "tests/support/paced.h"

struct ToneSpec {
    double rate = 48000.0; /* frames per second pushed */
    int chunk = 480;       /* frames per push */
    double left_hz = 1000.0, left_peak = 0.5;
    double right_hz = 1000.0, right_peak = 0.5;
};

class StationFeeder {
public:
    StationFeeder() = default;
    StationFeeder(const StationFeeder &) = delete;
    StationFeeder &operator=(const StationFeeder &) = delete;
    ~StationFeeder() { stop(); }

    void start(QvStation *station, const ToneSpec &tone) {
        stop();
        running.store(true);
        thread = std::thread([this, station, tone] { feed(station, tone); });
    }
    void stop() {
        running.store(false);
        if (thread.joinable()) thread.join();
    }

private:
    void feed(QvStation *station, ToneSpec tone) {
        std::vector<float> chunk((size_t)tone.chunk * 2);
        const int64_t period_ns = (int64_t)((double)tone.chunk * 1e9 / tone.rate);
        PacedClock clock;
        clock.start();
        for (uint64_t frame = 0; running.load();) {
            for (int i = 0; i < tone.chunk; ++i, ++frame) {
                double t = (double)frame / tone.rate;
                chunk[2 * (size_t)i] = (float)(tone.left_peak * sin(2 * M_PI * tone.left_hz * t));
                chunk[2 * (size_t)i + 1] =
                    (float)(tone.right_peak * sin(2 * M_PI * tone.right_hz * t));
            }
            if (tone.rate == 48000.0)
                qvstream_push(station, chunk.data(), tone.chunk);
            else
                qvstream_push_rate(station, chunk.data(), tone.chunk, tone.rate);
            clock.wait(period_ns);
        }
    }

    std::atomic<bool> running{false};
    std::thread thread;
};

#endif
