/* rate.cpp: the push of audio into a running station's ring: the real input
 * rate measured over two-second windows and snapped to a standard rate, and
 * the linear conversion from that rate to the stream's 48000 Hz. Runs on the
 * one pushing thread: no lock, no allocation, no system call but the clock.
 * See stream.h. */
#include <math.h>
#include <string.h>

#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "stream/wire.h"

namespace {

constexpr uint64_t kMeasureWindowNs = 2000000000ull; // rate-measurement window
constexpr double kLowestCredibleRate = 1000.0;
constexpr double kStandardRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

// Appends c frames to the ring, or drops them all and flags the overflow.
void append(QvStation *st, const float *frames, int32_t c) {
    uint64_t f = st->written.load(std::memory_order_relaxed); // only this thread writes it
    if (f + (uint64_t)c - st->read.load(std::memory_order_acquire) > QVSTREAM_RING_FRAMES) {
        st->overflow.store(true, std::memory_order_release);
        return;
    }
    size_t at = (size_t)(f % QVSTREAM_RING_FRAMES);
    size_t first = (size_t)c < QVSTREAM_RING_FRAMES - at ? (size_t)c : QVSTREAM_RING_FRAMES - at;
    memcpy(st->ring + at * 2, frames, first * 2 * sizeof(float));
    memcpy(st->ring, frames + first * 2, ((size_t)c - first) * 2 * sizeof(float));
    st->lastPushNs.store(qvstream_now_ns(st), std::memory_order_relaxed);
    st->lastPushFrame.store(f, std::memory_order_relaxed);
    st->written.store(f + (uint64_t)c, std::memory_order_release);
    qvstream__pushed(st, f + (uint64_t)c);
}

// Updates the rate measurement with a push of n frames.
void measure(QvStation *st, int32_t n) {
    uint64_t now = qvstream_now_ns(st);
    if (st->windowStart == 0) {
        st->windowStart = now;
        st->windowFrames = 0;
    }
    st->windowFrames += (uint64_t)n;
    if (now - st->windowStart < kMeasureWindowNs) return;
    double g = (double)st->windowFrames * 1e9 / (double)(now - st->windowStart);
    st->windowStart = now;
    st->windowFrames = 0;
    double h = 0;
    if (g > kLowestCredibleRate) {
        h = g;
        for (double rate : kStandardRates)
            if (g / rate > 0.985 && g / rate < 1.015) {
                h = rate;
                break;
            }
        if (st->measureCount >= 1 && st->lastMeasured > 0 && h / st->lastMeasured > 0.995 &&
            h / st->lastMeasured < 1.005)
            st->measuredRate = (float)h;
        st->measureCount++;
    } else {
        st->measureCount = 0;
    }
    st->lastMeasured = h;
}

// Linear interpolation from position *position (in input frames, relative to
// in[0]; the frame before the block, at -1, is (last_left, last_right)) in
// steps of step, at most max_out outputs, while the position lies before the
// block's last frame: every output then has both its true neighbours, and one
// between the last frame and the next block's first is made by the next push.
// Returns the outputs written.
static inline __attribute__((always_inline)) int32_t
interpolate_body(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                 double step, float last_left, float last_right) {
    double m = *position;
    int32_t k = 0;
    while (m < n - 1 && k < max_out) {
        int64_t u = m < 0 ? -1 : (int64_t)m;
        float frac = (float)(m - (double)u);
        float a_left = u < 0 ? last_left : in[2 * u];
        float a_right = u < 0 ? last_right : in[2 * u + 1];
        float b_left = in[2 * (u + 1)], b_right = in[2 * (u + 1) + 1];
        out[2 * k] = fmaf(frac, b_left - a_left, a_left);
        out[2 * k + 1] = fmaf(frac, b_right - a_right, a_right);
        m += step;
        ++k;
    }
    *position = m;
    return k;
}

int32_t interpolate_plain(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                          double step, float last_left, float last_right) {
    return interpolate_body(in, n, out, max_out, position, step, last_left, last_right);
}

#if defined(__x86_64__)
// The same with the processor's fused multiply-add instruction instead of a
// library call; chosen at run time (an ifunc resolver would run before the
// sanitizers' runtimes are ready).
__attribute__((target("fma"))) int32_t interpolate_fma(const float *in, int32_t n, float *out,
                                                       int32_t max_out, double *position,
                                                       double step, float last_left,
                                                       float last_right) {
    return interpolate_body(in, n, out, max_out, position, step, last_left, last_right);
}

int32_t interpolate(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                    double step, float last_left, float last_right) {
    if (__builtin_cpu_supports("fma"))
        return interpolate_fma(in, n, out, max_out, position, step, last_left, last_right);
    return interpolate_plain(in, n, out, max_out, position, step, last_left, last_right);
}
#else
int32_t interpolate(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                    double step, float last_left, float last_right) {
    return interpolate_plain(in, n, out, max_out, position, step, last_left, last_right);
}
#endif

void convert_and_append(QvStation *st, const float *samples, int32_t n, double rate) {
    if (st->resampleRate != rate) {
        st->resampleRate = rate;
        st->phase = 0;
        st->lastLeft = st->lastRight = 0;
    }
    double step = rate / QVWIRE_RATE;
    double m = st->phase; // from -1 (between the last block's last frame and in[0]) on
    // Outputs beyond the scratch buffer go out in further chunks, so no input is lost.
    while (m < n - 1) {
        int32_t k = interpolate(samples, n, st->scratch, QVSTREAM_SCRATCH_FRAMES, &m, step,
                                st->lastLeft, st->lastRight);
        if (k == 0 || !st->running.load(std::memory_order_acquire)) break;
        append(st, st->scratch, k);
    }
    st->phase = m - n;
    st->lastLeft = samples[2 * (n - 1)];
    st->lastRight = samples[2 * (n - 1) + 1];
}

} // namespace

extern "C" {

void qvstream_push_rate(QvStation *station, const float *samples, int32_t frames, double rate) {
    if (!station || !samples || frames < 1 || !station->running.load(std::memory_order_acquire))
        return;
    QvStation *st = station;
    measure(st, frames);
    double input_rate = st->measuredRate > 0 ? (double)st->measuredRate : rate;
    if (input_rate <= 0 || (input_rate > 47999 && input_rate < 48001) || !st->scratch) {
        append(st, samples, frames);
        return;
    }
    convert_and_append(st, samples, frames, input_rate);
}

void qvstream_push(QvStation *station, const float *samples, int32_t frames) {
    if (!station || !samples || frames < 1 || !station->running.load(std::memory_order_acquire))
        return;
    append(station, samples, frames);
}

} // extern "C"
