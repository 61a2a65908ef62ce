/* rate.cpp: the push of audio into a running station's ring: the real input
 * rate measured over two-second windows and snapped to a standard rate, and
 * the band-limited conversion from that rate to the stream's 48000 Hz. Runs on
 * the one pushing thread: no lock, no allocation, no system call but the
 * clock, except when the input rate changes and the converter is set up anew.
 * See stream.h. */
#include <math.h>
#include <string.h>

#include <new>

#include <zita-resampler/resampler.h>
#include <zita-resampler/vresampler.h>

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
    uint64_t handed;
    if (st->pushAtCounter) {
        handed = qvstream__clock_at(st, st->pushAtCounter);
    } else {
        uint64_t now = qvstream_now_ns(st);
        handed = now > st->pushAgeNs ? now - st->pushAgeNs : 0;
    }
    st->lastPushNs.store(handed, std::memory_order_relaxed);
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

// The converter from the input rate to 48000 Hz: a windowed-sinc filter of
// 48 taps a side, which keeps the audio band flat and everything above the
// stream's Nyquist frequency out of it. A rational ratio (every standard
// rate) takes the exact polyphase filter; any other measured rate the
// variable-ratio one.
constexpr unsigned kFilterHalfLength = 48;

struct Converter {
    Resampler fixed;
    VResampler variable;
    bool useFixed;
};

Converter *converter_for(QvStation *st, double rate) {
    Converter *c = (Converter *)st->converter;
    if (c && st->resampleRate == rate) return c;
    if (!c) {
        c = new (std::nothrow) Converter();
        if (!c) return nullptr;
        st->converter = c;
    }
    // Set-up allocates its tables: it happens when a station first converts
    // and when the measured rate replaces the given one, never per block.
    unsigned whole = (unsigned)rate;
    c->useFixed = (double)whole == rate &&
                  c->fixed.setup(whole, (unsigned)QVWIRE_RATE, 2, kFilterHalfLength) == 0;
    if (!c->useFixed && c->variable.setup((double)QVWIRE_RATE / rate, 2, kFilterHalfLength) != 0) {
        st->resampleRate = 0;
        return nullptr;
    }
    st->resampleRate = rate;
    return c;
}

// Runs n input frames through the converter; returns the outputs written to
// out (room for max_out frames) and leaves the unused input counted down in
// *remaining, advancing *input past what it took.
template <typename R>
int32_t run(R &r, const float **input, uint32_t *remaining, float *out, int32_t max_out) {
    r.inp_data = const_cast<float *>(*input);
    r.inp_count = *remaining;
    r.out_data = out;
    r.out_count = (unsigned)max_out;
    r.process();
    *input += (size_t)(*remaining - r.inp_count) * 2;
    *remaining = r.inp_count;
    return max_out - (int32_t)r.out_count;
}

void convert_and_append(QvStation *st, const float *samples, int32_t n, double rate) {
    Converter *c = converter_for(st, rate);
    if (!c) return; // no memory for the filter: the block is lost, the stream goes on
    const float *input = samples;
    uint32_t remaining = (uint32_t)n;
    // A full scratch means more input is waiting: go round until all is taken.
    while (remaining > 0) {
        int32_t k =
            c->useFixed
                ? run(c->fixed, &input, &remaining, st->scratch, QVSTREAM_SCRATCH_FRAMES)
                : run(c->variable, &input, &remaining, st->scratch, QVSTREAM_SCRATCH_FRAMES);
        if (k > 0 && st->running.load(std::memory_order_acquire)) append(st, st->scratch, k);
        if (k < QVSTREAM_SCRATCH_FRAMES) break;
    }
}

} // namespace

void qvstream__free_converter(QvStation *station) {
    if (!station) return;
    delete (Converter *)station->converter;
    station->converter = nullptr;
    station->resampleRate = 0;
}

void qvstream__reset_converter(QvStation *station) {
    Converter *c = station ? (Converter *)station->converter : nullptr;
    if (!c || station->resampleRate <= 0) return;
    if (c->useFixed)
        c->fixed.reset();
    else
        c->variable.reset();
}

extern "C" {

int32_t qvstream_prepare_rate(QvStation *station, double rate) {
    if (!station || !(rate > 0) || (rate > 47999 && rate < 48001)) return 0;
    if (!converter_for(station, rate)) return -1;
    qvstream__reset_converter(station);
    return 0;
}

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

void qvstream_set_push_age(QvStation *station, uint64_t age_ns) {
    if (station) station->pushAgeNs = age_ns;
}

void qvstream_set_push_time(QvStation *station, uint64_t handed_counter) {
    if (station) station->pushAtCounter = handed_counter;
}

void qvstream_push(QvStation *station, const float *samples, int32_t frames) {
    if (!station || !samples || frames < 1 || !station->running.load(std::memory_order_acquire))
        return;
    append(station, samples, frames);
}

} // extern "C"
