/* mix.cpp: converts each playing source from the stream's 48000 Hz to the
 * host's rate and adds it into the host's buffers.
 *
 * Audio thread only: no lock, no allocation, no system call (the monotonic
 * clock is read once a call, through the vDSO). Each source is read a
 * constant distance (2880 frames plus what the block needs) behind the
 * newest frame in its ring; the drift controller (drift.cpp) trims the
 * conversion ratio by a few hundred ppm at most to hold that distance against
 * the clocks' difference, and the read position is put back at that distance
 * after an underrun, an overrun or a resynchronisation. After an underrun the
 * source stays silent until the start level of fresh audio has arrived past
 * where it stopped, so a stall never replays audio.
 *
 * The conversion is a windowed-sinc filter of 48 taps a side with a
 * continuously variable ratio, set up for the host's rate by qvrecv_prepare.
 * A receiver never prepared, or mixed at another rate than it was prepared
 * for, falls back to linear interpolation: it still plays, less cleanly.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <zita-resampler/vresampler.h>

#include "receiver/receiver_internal.h"

#define TARGET_FRAMES  ((double)RECV_TARGET_FRAMES)
#define OVERRUN_MARGIN 11520.0 /* excess over need that re-centres */
#define RING_CEILING   61440.0 /* excess that re-centres whatever the need */
#define DRIFT_GAIN     0.003
#define PEAK_DECAY     0.9f
#define FILTER_HALF    48   /* taps a side of the converter's filter */
#define LATE_LIMIT_NS  15e6 /* a writer silent longer than this is not extrapolated */

struct MixPlan {
    double ratio; /* stream frames per host frame */
    double need;  /* stream frames one block consumes, plus the filter's reach ahead */
    double start_level;
    double high_level;
    double seconds; /* the block's length */
};

/* See net.cpp: ring samples are read without thread-sanitizer instrumentation
 * because the writer never waits for the reader by design. Renders frames
 * values from readPos on into left/right (added, or stored for the tap);
 * returns the block's peak. */
#if defined(__clang__) || defined(__GNUC__)
#define RING_ACCESS __attribute__((no_sanitize("thread")))
#else
#define RING_ACCESS
#endif

/* One output frame: added into (or stored in) left and right, with the
 * running peaks kept as two maxima, off the loop's critical path. */
template <bool Add>
static inline void put(float l, float r, float *left, float *right, float *peak_left,
                       float *peak_right) {
    float magnitude_left = fabsf(l), magnitude_right = fabsf(r);
    *peak_left = magnitude_left > *peak_left ? magnitude_left : *peak_left;
    *peak_right = magnitude_right > *peak_right ? magnitude_right : *peak_right;
    if (Add) {
        *left += l;
        *right += r;
    } else {
        *left = l;
        *right = r;
    }
}

template <bool Add>
RING_ACCESS static float render(const float *ring, double *read_pos, double step, float *left,
                                float *right, int32_t frames) {
    double position = *read_pos;
    /* Two running maxima keep the peak off the loop's critical path. */
    float peak_left = 0.0f, peak_right = 0.0f;
    for (int32_t k = 0; k < frames; k++) {
        int64_t i = (int64_t)position;
        float f = (float)(position - (double)i);
        size_t a = (size_t)(2 * i) & (RECV_RING_FLOATS - 1);
        size_t b = (size_t)(2 * i + 2) & (RECV_RING_FLOATS - 1);
        float l = ring[a] + (ring[b] - ring[a]) * f;
        float r = ring[a + 1] + (ring[b + 1] - ring[a + 1]) * f;
        put<Add>(l, r, &left[k], &right[k], &peak_left, &peak_right);
        position += step;
    }
    *read_pos = position;
    return peak_left > peak_right ? peak_left : peak_right;
}

static void decay_peak(SourceSlot *slot) {
    slot->peak.store(slot->peak.load(std::memory_order_relaxed) * PEAK_DECAY,
                     std::memory_order_relaxed);
}

/* The mixer is the only writer of its counters: a load and a store, no
 * locked read-modify-write on the audio thread. */
static void count(std::atomic<uint64_t> &counter, uint64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

/* Publishes the buffer level of this block; low and high restart from it
 * when fresh is set (a priming or a re-centre put the read position anew). */
static void publish_level(SourceSlot *slot, double level, int fresh) {
    slot->level.store(level, std::memory_order_relaxed);
    if (fresh || level < slot->levelLow.load(std::memory_order_relaxed))
        slot->levelLow.store(level, std::memory_order_relaxed);
    if (fresh || level > slot->levelHigh.load(std::memory_order_relaxed))
        slot->levelHigh.store(level, std::memory_order_relaxed);
}

static void publish_playing(SourceSlot *slot, int playing) {
    if (slot->playing.load(std::memory_order_relaxed) != playing)
        slot->playing.store(playing, std::memory_order_relaxed);
}

/* Puts the read position at the target distance behind the newest frame
 * and, with the converter, fills its filter with the audio before that
 * position so its first outputs are whole. */
static void place_read_position(SourceSlot *slot, double newest, const MixPlan *plan,
                                VResampler *converter) {
    slot->readPos = newest - TARGET_FRAMES - plan->need;
    if (converter) {
        slot->readPos = floor(slot->readPos); /* the converter starts on a frame */
        converter->reset();
        /* After a reset the next output lies FILTER_HALF - 1 frames past the
         * next input. */
        slot->feedPos = (uint64_t)slot->readPos - (FILTER_HALF - 1);
    }
}

/* The level error the drift controller steers on: where the writer is now
 * on its smoothed timeline, less the read position, the need and the target.
 * Returns 0 when there is no timeline that agrees with the ring (tests that
 * write the ring directly get the ring's own level). */
static int level_error(SourceSlot *slot, double newest, double available, const MixPlan *plan,
                       uint64_t now_ns, double *error) {
    double writer = newest;
    uint32_t seq = slot->timelineSeq.load(std::memory_order_relaxed);
    if (seq != 0) {
        /* A timeline that says the writer is far from what the ring holds
         * belongs to a connection that is gone, or the writer stalled. */
        if (!qvrecv__writer_now(slot, now_ns, &writer) || fabs(writer - newest) > 4.0 * 480.0)
            return 0;
    }
    *error = writer - newest + available - plan->need - TARGET_FRAMES;
    return 1;
}

/* Steps 5 to 9 for one source: decides whether it plays in this block and
 * with which relative ratio correction. Returns 0 when it stays silent. */
static int plan_source(SourceSlot *slot, const MixPlan *plan, VResampler *converter,
                       uint64_t now_ns, double *correction) {
    if (slot->resync.exchange(0, std::memory_order_acq_rel)) {
        /* What was buffered on the old timeline never plays. */
        double abandoned = (double)slot->resetPos.load(std::memory_order_acquire) - slot->readPos;
        if (slot->primed && abandoned > 0.0) count(slot->dropped, (uint64_t)abandoned);
        slot->primed = slot->underrun = 0;
    }
    uint64_t w = slot->writePos.load(std::memory_order_acquire);
    double newest = (double)w;
    int fresh = 0;
    if (!slot->primed) {
        /* Audio counts from the last reset, or after an underrun from where
         * playback stopped: a stalled or paused stream stays silent until the
         * ring holds the start level of fresh audio, and nothing plays twice. */
        double from = (double)slot->resetPos.load(std::memory_order_acquire);
        if (slot->underrun && slot->readPos > from) from = slot->readPos;
        if (newest - from < plan->start_level) {
            decay_peak(slot);
            publish_playing(slot, 0);
            return 0;
        }
        place_read_position(slot, newest, plan, converter);
        qvrecv__drift_restart(&slot->drift);
        slot->primed = 1;
        slot->underrun = 0;
        fresh = 1;
    }
    double available = newest - slot->readPos;
    slot->need.store(plan->need, std::memory_order_relaxed);
    if (available < plan->need) {
        slot->primed = 0;
        slot->underrun = 1;
        count(slot->underruns, 1);
        slot->level.store(available, std::memory_order_relaxed);
        decay_peak(slot);
        publish_playing(slot, 0);
        return 0;
    }
    if (available > plan->high_level || available > RING_CEILING) {
        double before = slot->readPos;
        place_read_position(slot, newest, plan, converter);
        qvrecv__drift_restart(&slot->drift);
        double skipped = slot->readPos - before;
        available = newest - slot->readPos;
        count(slot->recentres, 1);
        if (skipped > 0.0) count(slot->dropped, (uint64_t)skipped);
        fresh = 1;
    }
    double error;
    if (level_error(slot, newest, available, plan, now_ns, &error))
        *correction = qvrecv__drift_update(&slot->drift, error, plan->seconds);
    else
        *correction = slot->drift.correction; /* held until the timeline is back */
    publish_level(slot, available, fresh);
    slot->stepRatio.store(1.0 + *correction, std::memory_order_relaxed);
    slot->mixPos.store(slot->readPos, std::memory_order_relaxed);
    publish_playing(slot, 1);
    return 1;
}

/* Runs the converter for frames outputs into the interleaved out, taking
 * input from the ring at feedPos on (in at most two runs around its end).
 * The need check has made sure the ring holds enough; should it not, the
 * rest of the block is silent. */
RING_ACCESS static void convert(SourceSlot *slot, VResampler *converter, double correction,
                                float *out, int32_t frames, uint64_t newest) {
    converter->set_rratio(1.0 / (1.0 + correction));
    converter->out_data = out;
    converter->out_count = (unsigned)frames;
    while (converter->out_count > 0 && slot->feedPos < newest) {
        size_t at = (size_t)(slot->feedPos & (RECV_RING_FRAMES - 1));
        uint64_t waiting = newest - slot->feedPos;
        size_t run = RECV_RING_FRAMES - at;
        if (waiting < run) run = (size_t)waiting;
        converter->inp_data = slot->sampleRing + 2 * at;
        converter->inp_count = (unsigned)run;
        converter->process();
        slot->feedPos += run - converter->inp_count;
    }
    if (converter->out_count > 0)
        memset(converter->out_data, 0, (size_t)converter->out_count * 2 * sizeof(float));
    slot->readPos = (double)slot->feedPos - converter->inpdist();
}

/* Moves interleaved frames into left and right (added, or stored for the
 * tap); returns the block's peak. */
template <bool Add>
static float spread(const float *frames_in, float *left, float *right, int32_t frames) {
    float peak_left = 0.0f, peak_right = 0.0f;
    for (int32_t k = 0; k < frames; k++) {
        put<Add>(frames_in[2 * k], frames_in[2 * k + 1], &left[k], &right[k], &peak_left,
                 &peak_right);
    }
    return peak_left > peak_right ? peak_left : peak_right;
}

static void add_into(float *out, const float *in, int32_t frames) {
    for (int32_t k = 0; k < frames; k++) out[k] += in[k];
}

static void mix_chunk(QvRecv *receiver, float *left, float *right, int32_t frames, double host_rate,
                      uint64_t now_ns) {
    const RecvTapRecord *installed = receiver->tap.load(std::memory_order_seq_cst);
    QvRecvTap tap = installed ? installed->callback : nullptr;
    void *tap_user = installed ? installed->user : nullptr;
    if (!receiver->tapLeft || !receiver->tapRight) tap = nullptr;
    /* The band-limited converter when it is set up for this rate. */
    int filtered = receiver->preparedRate == host_rate && receiver->mixFrames;

    MixPlan plan;
    plan.ratio = (double)QVWIRE_RATE / host_rate;
    plan.need = (double)frames * plan.ratio + (filtered ? FILTER_HALF + 3.0 : 2.0);
    plan.start_level = plan.need + TARGET_FRAMES;
    plan.high_level = plan.need + OVERRUN_MARGIN;
    plan.seconds = (double)frames / host_rate;

    for (SourceSlot &slot : receiver->slots) {
        /* active first: its acquire orders the ring's allocation before us. */
        if (!slot.active.load(std::memory_order_acquire) || !slot.sampleRing) {
            slot.primed = slot.underrun = 0;
            publish_playing(&slot, 0);
            continue;
        }
        VResampler *converter = filtered ? (VResampler *)slot.converter : nullptr;
        /* A change between converter and fallback starts the source afresh:
         * the converter's input position is not kept by the fallback. */
        if (slot.converted != (converter != nullptr)) slot.primed = 0;
        slot.converted = converter != nullptr;
        double correction = 0.0;
        if (!plan_source(&slot, &plan, converter, now_ns, &correction)) continue;
        float *out_left = tap ? receiver->tapLeft : left;
        float *out_right = tap ? receiver->tapRight : right;
        float block_peak;
        if (converter) {
            convert(&slot, converter, correction, receiver->mixFrames, frames,
                    slot.writePos.load(std::memory_order_acquire));
            block_peak = tap ? spread<false>(receiver->mixFrames, out_left, out_right, frames)
                             : spread<true>(receiver->mixFrames, out_left, out_right, frames);
        } else {
            double step = plan.ratio * (1.0 + correction);
            block_peak = tap ? render<false>(slot.sampleRing, &slot.readPos, step, out_left,
                                             out_right, frames)
                             : render<true>(slot.sampleRing, &slot.readPos, step, out_left,
                                            out_right, frames);
        }
        if (tap) {
            /* sid is locked table data, but it does not change while the
             * slot is connected and playing. */
            tap(tap_user, slot.sid, receiver->tapLeft, receiver->tapRight, frames, host_rate);
            add_into(left, receiver->tapLeft, frames);
            add_into(right, receiver->tapRight, frames);
        }
        float stored = slot.peak.load(std::memory_order_relaxed);
        slot.peak.store(block_peak > stored ? block_peak : stored * PEAK_DECAY,
                        std::memory_order_relaxed);
    }
}

void qvrecv_mix(QvRecv *receiver, float *left, float *right, int32_t frames, double host_rate) {
    qvrecv_mix_at(receiver, left, right, frames, host_rate, 0);
}

void qvrecv_mix_at(QvRecv *receiver, float *left, float *right, int32_t frames, double host_rate,
                   uint64_t block_ns) {
    if (!receiver || !left || !right || frames < 1 || !(host_rate > 0.0)) return;
    /* Odd while this call runs: qvrecv_set_tap waits for it before it reuses
     * the tap record this call may have read. */
    receiver->mixCalls.fetch_add(1, std::memory_order_seq_cst);
    /* The level is measured at the steady time of this call: the host's
     * audio plays at an even pace however late the call itself came. */
    const uint64_t called_ns = block_ns ? block_ns : qvrecv__monotonic_ns();
    uint64_t now_ns =
        (uint64_t)qvrecv__steady_call_time(&receiver->callLine, called_ns, frames, host_rate);
    /* Longer blocks go in pieces the scratch buffers hold, when the tap or
     * the converter needs them. */
    int32_t most = frames;
    if (receiver->tap.load(std::memory_order_seq_cst) || receiver->preparedRate == host_rate)
        most = QVRECV_TAP_MAX_FRAMES;
    for (int32_t done = 0; done < frames;) {
        int32_t chunk = frames - done;
        if (chunk > most) chunk = most;
        mix_chunk(receiver, left + done, right + done, chunk, host_rate, now_ns);
        done += chunk;
        now_ns += (uint64_t)((double)chunk / host_rate * 1e9);
    }
    receiver->mixCalls.fetch_add(1, std::memory_order_seq_cst);
}

/* ---- Set-up (control thread) --------------------------------------------- */

void qvrecv__free_mix(QvRecv *receiver) {
    for (SourceSlot &slot : receiver->slots) {
        delete (VResampler *)slot.converter;
        slot.converter = nullptr;
    }
    free(receiver->mixFrames);
    receiver->mixFrames = nullptr;
    receiver->preparedRate = 0.0;
}

int32_t qvrecv_prepare(QvRecv *receiver, double host_rate) {
    if (!receiver) return 0;
    if (!(host_rate > 0.0)) return -1;
    receiver->preparedRate = 0.0;
    if (!receiver->mixFrames)
        receiver->mixFrames = (float *)calloc(2 * (size_t)QVRECV_TAP_MAX_FRAMES, sizeof(float));
    if (!receiver->mixFrames) return -1;
    for (SourceSlot &slot : receiver->slots) {
        VResampler *converter = (VResampler *)slot.converter;
        if (!converter) converter = new (std::nothrow) VResampler();
        if (!converter || converter->setup(host_rate / QVWIRE_RATE, 2, FILTER_HALF) != 0) {
            delete converter;
            slot.converter = nullptr;
            qvrecv__free_mix(receiver);
            return -1;
        }
        slot.converter = converter;
        /* The next mix primes every source anew with this converter. */
        slot.primed = 0;
    }
    receiver->preparedRate = host_rate;
    return 0;
}
