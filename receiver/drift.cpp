/* drift.cpp: the mixer's drift controller, which holds a source's buffering
 * delay against the difference between the station's clock and the host's.
 *
 * The level it steers on is how far the newest frame is ahead of the read
 * position. Frames arrive 480 at a time while the host reads in blocks of
 * its own size, so the level measured at each block is a sawtooth several
 * hundred frames deep; steering on it directly makes the conversion ratio
 * follow the sawtooth, which frequency-modulates the audio. So:
 *
 *   - the mixer measures the level against where the writer is now on a
 *     smoothed timeline, not where its last block left it: a delay-locked
 *     loop on the net thread (0.5 Hz) turns the blocks' arrival times into
 *     a straight line of position against local time, so neither the
 *     blocks' bursts nor the host's block size show in the level;
 *   - the first half second after priming only finds the level's own mean,
 *     which becomes the set point, so priming never starts a correction;
 *   - the error passes four one-pole low-passes (0.25 s each), which put
 *     everything above a few hertz a hundred decibels down;
 *   - a proportional-integral law turns it into a ratio correction with a
 *     loop bandwidth of 0.05 Hz: the integral learns the clocks' difference
 *     (up to 1500 ppm), the proportional part (up to 500 ppm) pulls the
 *     level back after a disturbance.
 *
 * The controller is mixer only: plain arithmetic, no lock, no allocation,
 * no system call. The timeline loop is the net thread's. */
#include <math.h>

#include "receiver/receiver_internal.h"

#define SETTLE_SECONDS   0.5  /* the set point is the level's mean over this long */
#define SMOOTH_SECONDS   0.25 /* time constant of each low-pass */
#define LOOP_HZ          0.05 /* natural frequency of the loop */
#define LOOP_DAMPING     0.8
#define MAX_INTEGRAL     1.5e-3 /* the clocks' difference it can learn */
#define MAX_PROPORTIONAL 0.5e-3

static double clamp(double value, double limit) {
    return value < -limit ? -limit : (value > limit ? limit : value);
}

void qvrecv__drift_restart(DriftLoop *loop) {
    for (double &stage : loop->smooth) stage = 0.0;
    loop->settleSum = 0.0;
    loop->settleSeconds = 0.0;
    loop->setPoint = 0.0;
    loop->settled = 0;
    /* The integral stays: it holds the clocks' difference, which a
     * re-priming does not change. */
}

void qvrecv__drift_forget(DriftLoop *loop) {
    qvrecv__drift_restart(loop);
    loop->integral = 0.0;
    loop->correction = 0.0;
}

double qvrecv__drift_update(DriftLoop *loop, double level, double seconds) {
    if (!(seconds > 0.0)) return loop->correction;
    if (!loop->settled) {
        loop->settleSum += level * seconds;
        loop->settleSeconds += seconds;
        if (loop->settleSeconds >= SETTLE_SECONDS) {
            loop->setPoint = loop->settleSum / loop->settleSeconds;
            loop->settled = 1;
        }
        loop->correction = loop->integral;
        return loop->correction;
    }
    const double omega = 2.0 * M_PI * LOOP_HZ;
    const double kp = 2.0 * LOOP_DAMPING * omega / QVWIRE_RATE; /* per frame of error */
    const double ki = omega * omega / QVWIRE_RATE;              /* per frame-second */
    double blend = 1.0 - exp(-seconds / SMOOTH_SECONDS);
    double x = level - loop->setPoint;
    for (double &stage : loop->smooth) {
        stage += blend * (x - stage);
        x = stage;
    }
    loop->integral = clamp(loop->integral + ki * x * seconds, MAX_INTEGRAL);
    loop->correction = loop->integral + clamp(kp * x, MAX_PROPORTIONAL);
    return loop->correction;
}

/* ---- The writer's timeline (net thread) ---------------------------------- */

#define TIMELINE_HZ      0.5 /* bandwidth of the delay-locked loop */
#define TIMELINE_RESTART 5e8 /* ns without a block after which the loop starts anew */
#define NOMINAL_NS       (1e9 / QVWIRE_RATE)

static void publish_timeline(SourceSlot *slot) {
    uint32_t seq = slot->timelineSeq.load(std::memory_order_relaxed);
    slot->timelineSeq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot->timelineAt.store(slot->dllAtNs, std::memory_order_relaxed);
    slot->timelineNsPerFrame.store(slot->dllNsPerFrame, std::memory_order_relaxed);
    slot->timelinePos.store(slot->dllPos, std::memory_order_relaxed);
    slot->timelineSeq.store(seq + 2, std::memory_order_release);
}

void qvrecv__timeline_restart(SourceSlot *slot) { slot->dllLastNs = 0; }

void qvrecv__note_arrival(SourceSlot *slot, uint64_t position, uint64_t now_ns) {
    double now = (double)now_ns;
    if (slot->dllLastNs == 0 || now_ns - slot->dllLastNs > (uint64_t)TIMELINE_RESTART ||
        position <= slot->dllPos) {
        slot->dllAtNs = now;
        slot->dllPos = position;
        slot->dllNsPerFrame = NOMINAL_NS;
    } else {
        /* A second-order loop whose bandwidth is scaled by how much stream
         * time this block covered, so bursts of blocks weigh what they are. */
        double frames = (double)(position - slot->dllPos);
        double predicted = slot->dllAtNs + frames * slot->dllNsPerFrame;
        double error = now - predicted;
        double omega = 2.0 * M_PI * TIMELINE_HZ * frames / QVWIRE_RATE;
        if (omega > 0.5) omega = 0.5;
        slot->dllAtNs = predicted + M_SQRT2 * omega * error;
        slot->dllNsPerFrame += omega * omega * error / frames;
        /* Neither clock is off by more than a few parts in a thousand. */
        if (slot->dllNsPerFrame < 0.99 * NOMINAL_NS) slot->dllNsPerFrame = 0.99 * NOMINAL_NS;
        if (slot->dllNsPerFrame > 1.01 * NOMINAL_NS) slot->dllNsPerFrame = 1.01 * NOMINAL_NS;
        slot->dllPos = position;
    }
    slot->dllLastNs = now_ns;
    publish_timeline(slot);
}

int qvrecv__writer_now(SourceSlot *slot, uint64_t now_ns, double *position) {
    uint32_t before = slot->timelineSeq.load(std::memory_order_acquire);
    if (before == 0 || (before & 1)) return 0;
    double at = slot->timelineAt.load(std::memory_order_relaxed);
    double ns_per_frame = slot->timelineNsPerFrame.load(std::memory_order_relaxed);
    uint64_t pos = slot->timelinePos.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot->timelineSeq.load(std::memory_order_relaxed) != before) return 0;
    double elapsed = (double)now_ns - at;
    if (elapsed < -TIMELINE_RESTART || elapsed > TIMELINE_RESTART || !(ns_per_frame > 0)) return 0;
    *position = (double)pos + elapsed / ns_per_frame;
    return 1;
}
