/* paced.h: real-time pacing for tests and benchmarks that stand in for an
 * audio device: a monotonic clock in nanoseconds and a sleep until an
 * absolute time on it, so a loop that adds one block's duration to its
 * deadline each turn keeps the device's pace without drifting. */
#ifndef QV_TESTS_SUPPORT_PACED_H
#define QV_TESTS_SUPPORT_PACED_H

#include <errno.h>
#include <stdint.h>
#include <time.h>

/* CLOCK_MONOTONIC in nanoseconds. */
inline int64_t paced_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Sleeps until paced_now_ns() reaches deadline (returns at once when it has). */
inline void paced_sleep_until_ns(int64_t deadline) {
    timespec ts{(time_t)(deadline / 1000000000), (long)(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

/* A loop's schedule: start() takes the time, then every wait(period_ns)
 * sleeps until one more period after the previous deadline. */
struct PacedClock {
    int64_t deadline = 0;
    void start() { deadline = paced_now_ns(); }
    void wait(int64_t period_ns) {
        deadline += period_ns;
        paced_sleep_until_ns(deadline);
    }
};

#endif
