/* mix.cpp: converts each playing source from the stream's 48000 Hz to the
 * host's rate and adds it into the host's buffers.
 *
 * Audio thread only: no lock, no allocation, no system call. Each source is
 * read a constant distance (2880 frames plus what the block needs) behind the
 * newest frame in its ring; the conversion ratio is nudged by at most 0.3 %
 * to hold that distance against clock drift, and the read position is put
 * back at that distance after an underrun, an overrun or a resynchronisation.
 * After an underrun the source stays silent until the start level of fresh
 * audio has arrived past where it stopped, so a stall never replays audio.
 */
#include <math.h>

#include "receiver/receiver_internal.h"

#define TARGET_FRAMES  ((double)RECV_TARGET_FRAMES)
#define OVERRUN_MARGIN 11520.0 /* excess over need that re-centres */
#define RING_CEILING   61440.0 /* excess that re-centres whatever the need */
#define DRIFT_GAIN     0.003
#define PEAK_DECAY     0.9f

struct MixPlan {
    double ratio; /* stream frames per host frame */
    double need;  /* stream frames one block consumes, plus the second interpolation point */
    double start_level;
    double high_level;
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
        float magnitude_left = fabsf(l), magnitude_right = fabsf(r);
        peak_left = magnitude_left > peak_left ? magnitude_left : peak_left;
        peak_right = magnitude_right > peak_right ? magnitude_right : peak_right;
        if (Add) {
            left[k] += l;
            right[k] += r;
        } else {
            left[k] = l;
            right[k] = r;
        }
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

/* Steps 5 to 9 for one source: decides whether it plays in this block and
 * with which step. Returns 0 when it stays silent. */
static int plan_source(SourceSlot *slot, const MixPlan *plan, double *step) {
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
        slot->readPos = newest - TARGET_FRAMES - plan->need;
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
        double skipped = newest - TARGET_FRAMES - plan->need - slot->readPos;
        slot->readPos = newest - TARGET_FRAMES - plan->need;
        available = newest - slot->readPos;
        count(slot->recentres, 1);
        if (skipped > 0.0) count(slot->dropped, (uint64_t)skipped);
        fresh = 1;
    }
    double error = (available - plan->need - TARGET_FRAMES) / TARGET_FRAMES;
    error = error < -1.0 ? -1.0 : (error > 1.0 ? 1.0 : error);
    *step = plan->ratio * (1.0 + DRIFT_GAIN * error);
    publish_level(slot, available, fresh);
    slot->stepRatio.store(1.0 + DRIFT_GAIN * error, std::memory_order_relaxed);
    slot->mixPos.store(slot->readPos, std::memory_order_relaxed);
    publish_playing(slot, 1);
    return 1;
}

static void add_into(float *out, const float *in, int32_t frames) {
    for (int32_t k = 0; k < frames; k++) out[k] += in[k];
}

void qvrecv_mix(QvRecv *receiver, float *left, float *right, int32_t frames, double host_rate) {
    if (!receiver || !left || !right || frames < 1 || !(host_rate > 0.0)) return;
    /* Odd while this call runs: qvrecv_set_tap waits for it before it reuses
     * the tap record this call may have read. */
    receiver->mixCalls.fetch_add(1, std::memory_order_seq_cst);
    const RecvTapRecord *installed = receiver->tap.load(std::memory_order_seq_cst);
    QvRecvTap tap = installed ? installed->callback : nullptr;
    void *tap_user = installed ? installed->user : nullptr;
    if (frames > QVRECV_TAP_MAX_FRAMES || !receiver->tapLeft || !receiver->tapRight) tap = nullptr;

    MixPlan plan;
    plan.ratio = (double)QVWIRE_RATE / host_rate;
    plan.need = (double)frames * plan.ratio + 2.0;
    plan.start_level = plan.need + TARGET_FRAMES;
    plan.high_level = plan.need + OVERRUN_MARGIN;

    for (SourceSlot &slot : receiver->slots) {
        /* active first: its acquire orders the ring's allocation before us. */
        if (!slot.active.load(std::memory_order_acquire) || !slot.sampleRing) {
            slot.primed = slot.underrun = 0;
            publish_playing(&slot, 0);
            continue;
        }
        double step;
        if (!plan_source(&slot, &plan, &step)) continue;
        float block_peak;
        if (tap) {
            block_peak = render<false>(slot.sampleRing, &slot.readPos, step, receiver->tapLeft,
                                       receiver->tapRight, frames);
            /* sid is locked table data, but it does not change while the
             * slot is connected and playing. */
            tap(tap_user, slot.sid, receiver->tapLeft, receiver->tapRight, frames, host_rate);
            add_into(left, receiver->tapLeft, frames);
            add_into(right, receiver->tapRight, frames);
        } else {
            block_peak = render<true>(slot.sampleRing, &slot.readPos, step, left, right, frames);
        }
        float stored = slot.peak.load(std::memory_order_relaxed);
        slot.peak.store(block_peak > stored ? block_peak : stored * PEAK_DECAY,
                        std::memory_order_relaxed);
    }
    receiver->mixCalls.fetch_add(1, std::memory_order_seq_cst);
}
