// The receiver's sound: the band-limited conversion of the mixer and the
// drift controller that trims its ratio, judged on what comes out.
#include <gtest/gtest.h>
#include <math.h>

#include <cstdint>
#include <vector>

#include "receiver/receiver.h"
#include "receiver/receiver_internal.h"

namespace {

// Least-squares fit to x[from, to) of a sine of frequency hz whose phase and
// amplitude may move linearly across the piece (so a pitch a few ppm off,
// which the drift controller may leave, is part of the tone, not an error);
// adds the fitted tone's energy and what is left to *signal and *error.
void fit_piece(const std::vector<double> &x, size_t from, size_t to, double rate, double hz,
               double *signal, double *error) {
    double m[4][5] = {};
    double mid = (double)(from + to) / 2, half = (double)(to - from) / 2;
    auto basis = [&](size_t i, double *f) {
        double c = cos(2 * M_PI * hz * (double)i / rate), s = sin(2 * M_PI * hz * (double)i / rate);
        double t = ((double)i - mid) / half;
        f[0] = c, f[1] = s, f[2] = t * c, f[3] = t * s;
    };
    for (size_t i = from; i < to; i++) {
        double f[4];
        basis(i, f);
        for (int r = 0; r < 4; r++) {
            for (int c = 0; c < 4; c++) m[r][c] += f[r] * f[c];
            m[r][4] += f[r] * x[i];
        }
    }
    for (int p = 0; p < 4; p++) // Gauss-Jordan: the matrix is symmetric positive definite
        for (int r = 0; r < 4; r++) {
            if (r == p) continue;
            double k = m[r][p] / m[p][p];
            for (int c = p; c < 5; c++) m[r][c] -= k * m[p][c];
        }
    double w[4];
    for (int r = 0; r < 4; r++) w[r] = m[r][4] / m[r][r];
    for (size_t i = from; i < to; i++) {
        double f[4];
        basis(i, f);
        double model = w[0] * f[0] + w[1] * f[1] + w[2] * f[2] + w[3] * f[3];
        *signal += model * model;
        *error += (x[i] - model) * (x[i] - model);
    }
}

// Signal to total error in dB, the tone fitted afresh every 0.1 s: the
// drift controller's slow pitch trim (below a few hertz, a narrow notch
// around the tone) is not counted, everything else the conversion adds is.
double signal_to_error_db(const std::vector<double> &x, double rate, double hz) {
    size_t piece = (size_t)(rate / 10);
    double signal = 0, error = 0;
    for (size_t from = 0; from + piece <= x.size(); from += piece)
        fit_piece(x, from, from + piece, rate, hz, &signal, &error);
    return 10 * log10(signal / (error + 1e-30));
}

struct PlainReceiver {
    QvRecv *r = qvrecv__create("Fidelity", "box", nullptr, 0, 1, 0, 1, nullptr, nullptr);
    ~PlainReceiver() { qvrecv_destroy(r); } /* plug-in mode: destroy frees it */
};

// Writes a tone of hz at the stream rate into a source's ring, frames
// [from, to), and publishes them.
void write_tone(SourceSlot *slot, uint64_t from, uint64_t to, double hz, double amplitude) {
    for (uint64_t k = from; k < to; k++) {
        float v = (float)(amplitude * sin(2 * M_PI * hz * (double)k / QVWIRE_RATE));
        slot->sampleRing[(2 * k) % RECV_RING_FLOATS] = v;
        slot->sampleRing[(2 * k + 1) % RECV_RING_FLOATS] = v;
    }
    slot->writePos.store(to, std::memory_order_release);
}

SourceSlot *claim(QvRecv *r, const char *sid) {
    qvrecv__seen(r, sid, "Tone", "box", "output", "", 0, 0);
    for (SourceSlot &s : r->slots)
        if (s.used && strcmp(s.sid, sid) == 0) {
            s.active.store(1);
            return &s;
        }
    return nullptr;
}

struct ToneCase {
    double host_rate;
    double hz;
    double min_db; // signal to total error of the mixed tone
};

// A tone in the ring comes out at the host's rate as that tone and nothing
// else: every cell of 44.1/48/96 kHz and 100 Hz to 19 kHz stays far above
// what the 16-bit stream itself allows.
TEST(MixerFidelity, ConvertedTonesKeepTheirPurityAtEveryHostRate) {
    const ToneCase cases[] = {{44100, 100, 95},   {44100, 1000, 95}, {44100, 10000, 95},
                              {44100, 19000, 88}, {48000, 1000, 95}, {48000, 10000, 95},
                              {48000, 19000, 95}, {96000, 1000, 95}, {96000, 10000, 95},
                              {96000, 19000, 95}};
    for (const ToneCase &c : cases) {
        PlainReceiver rx;
        ASSERT_EQ(qvrecv_prepare(rx.r, c.host_rate), 0);
        SourceSlot *slot = claim(rx.r, "0000aaaa");
        ASSERT_NE(slot, nullptr);
        const int32_t block = 512;
        std::vector<double> out;
        std::vector<float> left(block), right(block);
        uint64_t written = 0;
        for (int b = 0; b < 1700; b++) { // the controller has narrowed by 1400
            // The writer keeps the ring a steady 4000 frames ahead of what the mix needs.
            uint64_t target =
                (uint64_t)((double)(b + 1) * block * QVWIRE_RATE / c.host_rate) + 8000;
            write_tone(slot, written, target, c.hz, 0.5);
            written = target;
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            qvrecv_mix(rx.r, left.data(), right.data(), block, c.host_rate);
            if (b >= 1400) out.insert(out.end(), left.begin(), left.end());
        }
        EXPECT_EQ(slot->underruns.load() + slot->recentres.load(), 0u) << c.host_rate;
        EXPECT_GE(signal_to_error_db(out, c.host_rate, c.hz), c.min_db)
            << c.hz << " Hz at " << c.host_rate;
    }
}

// What lies above the host's band never folds into it: a 23 kHz tone in the
// stream, mixed into a 44.1 kHz host, is gone (80 dB down) rather than heard
// at 21.1 kHz, as linear interpolation would let it through.
TEST(MixerFidelity, ContentAboveTheHostsBandIsRemovedNotFolded) {
    PlainReceiver rx;
    ASSERT_EQ(qvrecv_prepare(rx.r, 44100.0), 0);
    SourceSlot *slot = claim(rx.r, "0000aaaa");
    std::vector<float> left(512), right(512);
    double sum = 0;
    long count = 0;
    uint64_t written = 0;
    for (int b = 0; b < 200; b++) {
        uint64_t target = (uint64_t)((b + 1) * 512 * 48000.0 / 44100.0) + 8000;
        write_tone(slot, written, target, 23000, 0.5);
        written = target;
        std::fill(left.begin(), left.end(), 0.0f);
        qvrecv_mix(rx.r, left.data(), right.data(), 512, 44100.0);
        for (float v : left)
            if (b >= 50) sum += (double)v * v, count++;
    }
    double db = 10 * log10(sum / count / (0.5 * 0.5 / 2));
    EXPECT_LT(db, -78.0) << "level of the folded tone relative to the original, dB";
}

// ---- The drift controller, driven by an emulated stream ------------------------------
//
// A sender whose host runs at sender_rate in 512-frame blocks (its clock off
// by skew), converted to 48000 Hz and cut into 480-frame blocks that arrive
// with up to 1 ms of jitter; a receiver host at host_rate in 512-frame
// blocks, each mixed up to 0.2 ms late and now and then up to 20 ms late
// (the mixer's steady call time rides over those). The mixer's arithmetic is run
// against that timeline: the writer's
// smoothed position, the level error, the controller, the read position.
struct DriftRun {
    double settled_ppm; // mean correction minus skew over 10..20 s: the pitch error
    double late_ppm;    // the same over the last 10 s
    double jitter_ns;   // RMS of the read timeline's wander above 3 Hz, 20..60 s
    double peak_ns;     // its largest excursion from 2 s after priming on, when the
                        // measuring windows change the ratio
};

// station_ppm: the station's computer's clock runs this much fast against
// the receiver's (0: one computer). The run lasts seconds (at least 62).
// Without times the blocks carry no presentation times (a station that does
// not give them), and the timeline follows their arrivals.
// steady: both hosts stamp their blocks with their own steady times (the
// sender's hand-over and the receiver's calls carry no wake-up jitter).
DriftRun run_drift(double sender_rate, double host_rate, double skew_ppm, double station_ppm,
                   double seconds, bool times, bool steady) {
    SourceSlot *slot = new SourceSlot();
    slot->dllOneClock = station_ppm == 0;
    const double skew = skew_ppm * 1e-6;
    const double t0 = 1e9; // arbitrary start of the local clock
    // Arrivals: local ns, position after the block, and when the block's end
    // entered the station on its clock (the sender's host hands each block
    // over up to 50 us late; the station extrapolates from that hand-over).
    struct Arrival {
        double at;
        uint64_t position;
        double station;
    };
    std::vector<Arrival> arrivals;
    const double station_clock = 1e8 - t0; // the station's clock, less the local one
    double pending = 0, pushed = 0;
    uint64_t written = 0;
    uint32_t noise = 12345;
    auto uniform = [&noise](double most) {
        noise = noise * 1664525u + 1013904223u;
        return (double)(noise >> 8) / (double)(1u << 24) * most;
    };
    for (int k = 0;; k++) {
        double t = (double)k * 512 / (sender_rate * (1 + skew));
        if (t > seconds) break;
        const double handed_over =
            (t0 + (t + (steady ? 0.0 : uniform(50e-6))) * 1e9) * (1 + station_ppm * 1e-6) +
            station_clock;
        pending += 512 * QVWIRE_RATE / sender_rate;
        double jitter = uniform(1e-3);
        while (pending >= 480) {
            pending -= 480;
            const double first = (double)written;
            written += 480;
            const double entered = handed_over + (first + 480 - pushed) * (1e9 / QVWIRE_RATE);
            arrivals.push_back({t0 + (t + jitter) * 1e9, written, entered});
        }
        pushed += 512 * QVWIRE_RATE / sender_rate;
    }
    const int32_t frames = 512;
    const double ratio = QVWIRE_RATE / host_rate, need = frames * ratio + 35;
    const double dt = frames / host_rate;
    size_t next = 0;
    uint64_t newest = 0;
    double read_pos = -1, skew_sum = 0, late_sum = 0, displacement = 0;
    long skew_count = 0, late_count = 0;
    std::vector<double> wander, wander_at;
    CallLine calls = {};
    for (int b = 0;; b++) {
        double t = b * dt;
        if (t > seconds) break;
        // The host calls the mixer up to 0.2 ms after the block's time, and
        // now and then the system wakes it up to 20 ms late.
        double late = uniform(1.0) < 0.003 ? uniform(2e-2) : uniform(2e-4);
        if (steady) late = 0.0;
        double now =
            qvrecv__steady_call_time(&calls, (uint64_t)(t0 + (t + late) * 1e9), frames, host_rate);
        while (next < arrivals.size() && arrivals[next].at <= now) {
            newest = arrivals[next].position;
            slot->writePos.store(newest);
            qvrecv__note_arrival(slot, newest, times ? (uint64_t)arrivals[next].station : 0,
                                 (uint64_t)arrivals[next].at);
            next++;
        }
        if (read_pos < 0) {
            if (newest < need + 2880 + 480) continue;
            read_pos = (double)newest - 2880 - need;
            qvrecv__drift_restart(&slot->drift);
        }
        double writer = (double)newest;
        EXPECT_TRUE(qvrecv__writer_now(slot, (uint64_t)now, &writer));
        double error = writer - read_pos - need - 2880;
        double c = qvrecv__drift_update(&slot->drift, error, dt);
        read_pos += frames * ratio * (1 + c);
        // How far the read timeline is ahead of the sender's: its wander is
        // what modulates the audio.
        displacement += (c - skew) * dt;
        if (t >= 10 && t < 20) skew_sum += c - skew, skew_count++;
        if (t >= seconds - 12 && t < seconds - 2) late_sum += c - skew, late_count++;
        if (t < 62) wander.push_back(displacement), wander_at.push_back(t);
    }
    // Wander above 3 Hz: two second-order Butterworth high-passes.
    double fs = host_rate / frames, w0 = tan(M_PI * 3.0 / fs), q = M_SQRT1_2;
    double a0 = 1 + w0 / q + w0 * w0;
    double b0 = 1 / a0, b1 = -2 / a0, b2 = 1 / a0, a1 = 2 * (w0 * w0 - 1) / a0,
           a2 = (1 - w0 / q + w0 * w0) / a0;
    for (int pass = 0; pass < 2; pass++) {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double &v : wander) {
            double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1, x1 = v, y2 = y1, y1 = y, v = y;
        }
    }
    double sum = 0, peak = 0;
    long counted = 0;
    for (size_t i = (size_t)(2 * fs); i < wander.size(); i++) { // past the filters' own start
        peak = std::max(peak, fabs(wander[i]));
        if (wander_at[i] >= 20) sum += wander[i] * wander[i], counted++;
    }
    delete slot;
    return DriftRun{skew_sum / (double)skew_count * 1e6, late_sum / (double)late_count * 1e6,
                    sqrt(sum / (double)counted) * 1e9, peak * 1e9};
}

struct DriftCase {
    double sender_rate, host_rate, skew_ppm, station_ppm;
    bool times = true;
    bool steady = false;
};

// The controller finds the sender's clock and holds it without
// frequency-modulating the audio: the wander of the read timeline above 3 Hz
// stays under 0.5 ns RMS (a 10 kHz tone keeps its modulation 90 dB down; a
// controller that steers on each block's level wanders by microseconds), and
// from 10 s on the ratio is on average within 4 ppm of the true one, also for
// a sender 1000 ppm off, and within 3 ppm a minute on (a loop that still
// pulls its level back after acquiring is off by tens, and one that takes
// the level at each call's own time is thrown by tens by a call the system
// woke late). With the station on a computer whose clock runs
// apart from ours, the station's times mislead by that much at first; the
// delivery delay's slow follower takes it out over minutes. A station that
// gives no presentation times is followed by its blocks' arrivals.
TEST(DriftControl, FindsTheSendersClockWithoutModulatingTheAudio) {
    const DriftCase cases[] = {{48000, 48000, 0, 0},
                               {48000, 48000, 500, 0},
                               {44100, 48000, 500, 0},
                               {48000, 44100, -500, 0},
                               {96000, 44100, 20, 0},
                               {44100, 96000, -20, 0},
                               {48000, 96000, 1000, 0},
                               {96000, 48000, -1000, 0},
                               {48000, 48000, 300, 50},
                               {44100, 96000, -300, -50},
                               {48000, 48000, 500, 0, false},
                               {44100, 96000, -300, 0, false},
                               {48000, 48000, 0, 0, true, true},
                               {48000, 48000, 500, 0, true, true},
                               {48000, 48000, -500, 0, true, true},
                               {44100, 96000, -500, 0, true, true},
                               {96000, 44100, 1000, 0, true, true}};
    for (const DriftCase &c : cases) {
        const double seconds = c.station_ppm != 0 ? 1800 : 62;
        DriftRun run = run_drift(c.sender_rate, c.host_rate, c.skew_ppm, c.station_ppm, seconds,
                                 c.times, c.steady);
        // Arrivals alone carry their jitter into the level: a few times more
        // error. Hosts that stamp their blocks leave next to none.
        const double bound = c.steady ? 1.0 : c.times ? 4.0 : 20.0;
        const double late_bound = c.steady ? 0.5 : c.times ? 3.0 : 20.0;
        SCOPED_TRACE(testing::Message()
                     << c.sender_rate << " -> " << c.host_rate << ", " << c.skew_ppm
                     << " ppm, station clock " << c.station_ppm << (c.times ? "" : ", no times")
                     << (c.steady ? ", steady" : ""));
        EXPECT_LT(run.jitter_ns, 0.5);
        // Learning the sender's clock moves the timeline by at most 0.1 ns
        // a ppm it is off, and never abruptly: a step in the ratio would
        // throw it by hundreds of ns above 3 Hz.
        EXPECT_LT(run.peak_ns, 2.0 + 0.1 * fabs(c.skew_ppm));
        EXPECT_LT(fabs(run.settled_ppm), bound + fabs(c.station_ppm));
        EXPECT_LT(fabs(run.late_ppm), late_bound);
        printf("drift %6.0f -> %6.0f skew %6.0f ppm, station clock %+3.0f ppm: from 10 s %+.2f "
               "ppm, at %.0f s %+.2f ppm, jitter %.3f ns, peak %.2f ns\n",
               c.sender_rate, c.host_rate, c.skew_ppm, c.station_ppm, run.settled_ppm, seconds,
               run.late_ppm, run.jitter_ns, run.peak_ns);
    }
}

} // namespace
