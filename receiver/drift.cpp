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
 *     smoothed timeline, not where its last block left it: the net thread
 *     fits the blocks' presentation times (when the sender's host handed
 *     their audio over) with a line of position against the station's
 *     clock that follows the earliest of them, and adds the delivery delay
 *     to this computer, which it follows only slowly, so neither the blocks'
 *     bursts, nor the host's block size, nor the delivery's jitter show in
 *     the level; and "now" is the steady time of the host's call, a line
 *     through its calls that follows the earliest of them, so a call the
 *     system woke late does not move the level either;
 *   - the first second after priming only finds the level's own mean (over
 *     its second half), which becomes the set point, so priming never
 *     starts a correction;
 *   - then the loop stays open while it measures: a straight line fitted
 *     over a few seconds to the level, with the frames the corrections read
 *     more or less meanwhile added back, has the clocks' whole difference
 *     for its slope, however the correction glided. The correction takes it
 *     up and the set point moves to where the level now is, so the pitch
 *     is right without first dragging the level back. Longer windows (5, 10
 *     and 20 s) refine the first: where the hosts give no steady block
 *     times, the level still wanders by a frame or so over seconds, as the
 *     system wakes both ends a little earlier or later, and only a longer
 *     line sees through that. A held ratio is a constant pitch offset,
 *     never a modulation, and the applied ratio glides to each new one
 *     within a second or two rather than stepping;
 *   - only then does a proportional-integral law close the loop, at a
 *     bandwidth of 0.005 Hz: the integral follows a clock that wanders (up
 *     to 1500 ppm in all), the proportional part (up to 500 ppm) pulls the
 *     level back after a disturbance. At this bandwidth a frame of the
 *     level's slow wander moves the pitch by about a ppm; at four times it
 *     moved it by four and more. The error passes four one-pole
 *     low-passes first, which put everything above a few hertz far down.
 *
 * The controller is mixer only: plain arithmetic, no lock, no allocation,
 * no system call. The timeline loop is the net thread's. */
#include <math.h>

#include "receiver/receiver_internal.h"

#define SETTLE_SECONDS    0.5    /* the set point is the level's mean over this long, */
#define SETTLE_AFTER      0.5    /* taken after the timeline has had this long to settle */
#define LOOP_HZ           0.005  /* natural frequency of the closed loop */
#define SMOOTH_CYCLES     0.0125 /* each low-pass's time constant, in loop periods */
#define LOOP_DAMPING      0.8
#define MAX_INTEGRAL      1.5e-3 /* the clocks' difference it can learn */
#define MAX_PROPORTIONAL  0.5e-3
#define GLIDE_SECONDS     0.25 /* each of the applied correction's low-passes */
#define SET_POINT_SECONDS 0.5  /* a window's set point: the level's mean over its end */

/* The open-loop measuring windows after the set point, in seconds. */
static const double MEASURE_SECONDS[] = {3.0, 5.0, 10.0, 20.0};
#define MEASURE_WINDOWS ((int32_t)(sizeof MEASURE_SECONDS / sizeof MEASURE_SECONDS[0]))

static double clamp(double value, double limit) {
    return value < -limit ? -limit : (value > limit ? limit : value);
}

static void clear_fit(DriftLoop *loop) {
    loop->fitN = loop->fitT = loop->fitTT = loop->fitY = loop->fitTY = 0.0;
    loop->displaced = 0.0;
    loop->tailN = loop->tailY = loop->tailT = 0.0;
}

void qvrecv__drift_restart(DriftLoop *loop) {
    for (double &stage : loop->smooth) stage = 0.0;
    loop->settleSum = 0.0;
    loop->settleSeconds = 0.0;
    loop->setPoint = 0.0;
    loop->settled = 0;
    loop->measured = 0;
    loop->age = 0.0;
    clear_fit(loop);
    /* The integral stays: it holds the clocks' difference, which a
     * re-priming does not change. */
}

void qvrecv__drift_forget(DriftLoop *loop) {
    qvrecv__drift_restart(loop);
    loop->integral = 0.0;
    loop->wanted = 0.0;
    loop->correction = 0.0;
    for (double &stage : loop->glide) stage = 0.0;
}

/* Finds the level's mean after priming; returns 1 once it is the set point. */
static int find_set_point(DriftLoop *loop, double level, double seconds) {
    loop->settleSeconds += seconds;
    if (loop->settleSeconds > SETTLE_AFTER) loop->settleSum += level * seconds;
    if (loop->settleSeconds < SETTLE_AFTER + SETTLE_SECONDS) return 0;
    loop->setPoint = loop->settleSum / (loop->settleSeconds - SETTLE_AFTER);
    return 1;
}

/* Adds one level to the current window's fit; at the window's end takes up
 * the slope into the wanted correction and moves the set point to where the
 * level ends.
 *
 * The correction may still glide early in a window, and each block's
 * correction moves the level by exactly the frames it reads more or less.
 * Those are added back, so the line is fitted to the level as it would have
 * gone with no correction at all: a straight line whose slope is the whole
 * clocks' difference, however the correction moved meanwhile. */
static void measure(DriftLoop *loop, double level, double seconds) {
    loop->age += seconds;
    const double t = loop->age, window = MEASURE_SECONDS[loop->measured];
    const double undisturbed = level + loop->displaced;
    loop->fitN += 1.0;
    loop->fitT += t;
    loop->fitTT += t * t;
    loop->fitY += undisturbed;
    loop->fitTY += t * undisturbed;
    if (t > window - SET_POINT_SECONDS) {
        loop->tailN += 1.0;
        loop->tailY += undisturbed;
        loop->tailT += t;
    }
    if (t < window) return;
    const double n = loop->fitN;
    const double spread = n * loop->fitTT - loop->fitT * loop->fitT;
    if (n >= 8.0 && spread > 0.0) {
        const double slope = (n * loop->fitTY - loop->fitT * loop->fitY) / spread; /* frames/s */
        loop->integral = clamp(slope / QVWIRE_RATE, MAX_INTEGRAL);
        loop->wanted = loop->integral;
        /* The set point is where the level is now: the undisturbed level's
         * mean over the window's last moments, carried to the end at the
         * slope, less what the corrections moved it by. */
        const double tail_level = loop->tailY / loop->tailN, tail_t = loop->tailT / loop->tailN;
        loop->setPoint = tail_level + slope * (t - tail_t) - loop->displaced;
    }
    loop->measured++;
    loop->age = 0.0;
    clear_fit(loop);
}

/* The closed loop: four low-passes, then the proportional-integral law. */
static void steer(DriftLoop *loop, double level, double seconds) {
    const double omega = 2.0 * M_PI * LOOP_HZ;
    const double kp = 2.0 * LOOP_DAMPING * omega / QVWIRE_RATE; /* per frame of error */
    const double ki = omega * omega / QVWIRE_RATE;              /* per frame-second */
    const double blend = 1.0 - exp(-seconds * LOOP_HZ / SMOOTH_CYCLES);
    double x = level - loop->setPoint;
    for (double &stage : loop->smooth) {
        stage += blend * (x - stage);
        x = stage;
    }
    loop->integral = clamp(loop->integral + ki * x * seconds, MAX_INTEGRAL);
    loop->wanted = loop->integral + clamp(kp * x, MAX_PROPORTIONAL);
}

/* The applied correction glides to the wanted one through four low-passes
 * of a quarter second each: a measuring window's answer is a step, and a
 * step in pitch would spread the tone's energy into sidebands a few hertz
 * out; glided, they stay far below the wire's own noise. */
static void glide(DriftLoop *loop, double seconds) {
    const double blend = 1.0 - exp(-seconds / GLIDE_SECONDS);
    double x = loop->wanted;
    for (double &stage : loop->glide) {
        stage += blend * (x - stage);
        x = stage;
    }
    loop->correction = x;
}

double qvrecv__drift_update(DriftLoop *loop, double level, double seconds) {
    if (!(seconds > 0.0)) return loop->correction;
    const int measuring = loop->settled && loop->measured < MEASURE_WINDOWS;
    if (!loop->settled) {
        loop->settled = find_set_point(loop, level, seconds);
        loop->wanted = loop->integral;
    } else if (measuring) {
        measure(loop, level, seconds);
    } else {
        steer(loop, level, seconds);
    }
    glide(loop, seconds);
    /* This block reads QVWIRE_RATE * correction * seconds frames more than
     * it would uncorrected, and the window's next level shows it. */
    if (measuring) loop->displaced += QVWIRE_RATE * loop->correction * seconds;
    return loop->correction;
}

/* ---- The writer's timeline (net thread) ---------------------------------- */

#define TIMELINE_RESTART     5e8   /* ns without a block after which the line starts anew */
#define TIMELINE_JUMP        5e7   /* ns off the line that start it anew too */
#define TIMELINE_LATE_WEIGHT 0.02  /* how far a late block moves the line towards it */
#define FLOOR_LATE_WEIGHT    2e-5  /* how far a slow delivery moves the least delay */
#define DELAY_FOLLOW_NS      1e9   /* the delay takes the least delay as it is this long */
#define DELAY_SECONDS        300.0 /* and then follows it over this many seconds */
#define NOMINAL_NS           (1e9 / QVWIRE_RATE)

static void publish_timeline(SourceSlot *slot) {
    uint32_t seq = slot->timelineSeq.load(std::memory_order_relaxed);
    slot->timelineSeq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot->timelineAt.store(slot->dllAtNs + slot->dllDelayNs, std::memory_order_relaxed);
    slot->timelineNsPerFrame.store(slot->dllNsPerFrame, std::memory_order_relaxed);
    slot->timelinePos.store(slot->dllPos, std::memory_order_relaxed);
    slot->timelineSeq.store(seq + 2, std::memory_order_release);
}

void qvrecv__timeline_restart(SourceSlot *slot) { slot->dllLastNs = 0; }

static void start_line(SourceSlot *slot, uint64_t position, double station, uint64_t now_ns) {
    slot->dllAtNs = station;
    slot->dllPos = position;
    slot->dllNsPerFrame = NOMINAL_NS;
    slot->dllDelayNs = slot->dllFloorNs = (double)now_ns - station;
    slot->dllSinceNs = (double)now_ns;
    slot->dllLastNs = now_ns;
    publish_timeline(slot);
}

/* The delay from the station's clock to ours is constant on one computer
 * and parts only as slowly as two computers' clocks do. Its floor follows
 * the fastest deliveries: one faster than any before sets it, a slower one
 * nudges it. Early on the floor still falls as ever faster deliveries
 * come, and every fall would move the level the controller measures; so
 * after its first second the delay used follows the floor only over five
 * minutes: slow enough to leave the level still, fast enough to keep up
 * with two computers' clocks parting (at 50 ppm it lags by 15 ms, well
 * inside the buffer). */
static void follow_delay(SourceSlot *slot, uint64_t now_ns, uint64_t previous_ns) {
    double delay = (double)now_ns - slot->dllAtNs;
    double off = delay - slot->dllFloorNs;
    slot->dllFloorNs += off < 0 ? off : FLOOR_LATE_WEIGHT * off;
    if ((double)now_ns - slot->dllSinceNs < DELAY_FOLLOW_NS) {
        slot->dllDelayNs = slot->dllFloorNs;
        return;
    }
    /* A station on this computer reads our own clock: the delay cannot
     * part, and a later, faster delivery is no reason to move it. Followed,
     * a floor 0.2 ms lower found a few seconds in would creep into the
     * level at 0.7 us a second, which the controller takes for the clocks'
     * difference: 0.7 ppm of pitch for minutes. */
    if (slot->dllOneClock) return;
    double seconds = (double)(now_ns - previous_ns) * 1e-9;
    slot->dllDelayNs += (slot->dllFloorNs - slot->dllDelayNs) * seconds / DELAY_SECONDS;
}

void qvrecv__note_arrival(SourceSlot *slot, uint64_t position, uint64_t station_ns,
                          uint64_t now_ns) {
    /* Presentation times come from when the sender's host handed its audio
     * over, so they carry none of the bursts in which blocks are cut, sent
     * and received; a station that gives none is followed by arrival. */
    double station = station_ns ? (double)station_ns : (double)now_ns;
    if (slot->dllLastNs == 0 || now_ns - slot->dllLastNs > (uint64_t)TIMELINE_RESTART ||
        position <= slot->dllPos) {
        start_line(slot, position, station, now_ns);
        return;
    }
    double frames = (double)(position - slot->dllPos);
    double predicted = slot->dllAtNs + frames * slot->dllNsPerFrame;
    double error = station - predicted;
    if (fabs(error) > TIMELINE_JUMP) {
        /* The writer stalled, or a clock jumped: the line starts anew here. */
        start_line(slot, position, station, now_ns);
        return;
    }
    /* The line follows the earliest times: a host can hand its audio over
     * late, and a block can arrive late (the station's worker, the network or
     * this thread held it up, or a new connection's backlog arrives at once),
     * but never early, so an early one moves the line to it at once and a
     * late one only a little. The line runs at the stream's nominal pace: a
     * sender's clock a few hundred ppm off shifts it by a few frames, which
     * the controller's set point takes up. */
    double moved = error < 0 ? error : TIMELINE_LATE_WEIGHT * error;
    const uint64_t previous_ns = slot->dllLastNs;
    slot->dllAtNs = predicted + moved;
    slot->dllPos = position;
    slot->dllLastNs = now_ns;
    if (station_ns) follow_delay(slot, now_ns, previous_ns);
    publish_timeline(slot);
}

/* ---- The host's calls (mixer) ------------------------------------------- */

#define CALLS_RESTART     5e8  /* ns without a call after which the line starts anew */
#define CALLS_JUMP        5e7  /* ns off the line that start it anew too */
#define CALLS_LATE_WEIGHT 0.02 /* how far a late call moves the line towards it */

double qvrecv__steady_call_time(CallLine *line, uint64_t now_ns, int32_t frames, double host_rate) {
    const double now = (double)now_ns;
    double steady = now;
    if (line->nextNs > 0.0 && line->rate == host_rate && now_ns >= line->lastNs &&
        now_ns - line->lastNs < (uint64_t)CALLS_RESTART && fabs(now - line->nextNs) < CALLS_JUMP) {
        /* An early call moves the line to it at once, a late one only a
         * little: calls come late, never early. The line runs at the host's
         * nominal pace; a host whose clock runs 100 ppm slower than the
         * system's keeps it about 50 us behind its calls, a constant that
         * the controller's set point takes up. */
        const double error = now - line->nextNs;
        steady = line->nextNs + (error < 0 ? error : CALLS_LATE_WEIGHT * error);
    }
    line->rate = host_rate;
    line->lastNs = now_ns;
    line->nextNs = steady + (double)(frames > 0 ? frames : 0) / host_rate * 1e9;
    return steady;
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
