/* clock_shim.c: a wall clock that steps, for the process it is preloaded into.
 *
 * LD_PRELOAD this library and the process sees the wall clock (CLOCK_REALTIME
 * and its coarse variant through clock_gettime, gettimeofday and time) jump
 * by QV_CLOCK_STEP_SECONDS (negative: backwards) once QV_CLOCK_STEP_AFTER
 * seconds of the monotonic clock have passed since it loaded (0: from the
 * start). The kernel's own wall clock, and with it every other process of
 * the machine, is untouched; so is CLOCK_MONOTONIC. A timed wait whose
 * deadline the process computes from the wall clock then meets the kernel's
 * clock an hour apart, as it would after a real step of the clock: it either
 * returns at once or waits an hour. Code that times its waits by the
 * monotonic clock notices nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*gettimeofday_fn)(struct timeval *, void *);

static clock_gettime_fn real_clock_gettime;
static gettimeofday_fn real_gettimeofday;
static long long step_seconds;
static long long step_at_ns; /* CLOCK_MONOTONIC ns from which the step applies */

static long long monotonic_ns(void) {
    struct timespec now;
    real_clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

__attribute__((constructor)) static void load(void) {
    real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    real_gettimeofday = (gettimeofday_fn)dlsym(RTLD_NEXT, "gettimeofday");
    const char *step = getenv("QV_CLOCK_STEP_SECONDS");
    const char *after = getenv("QV_CLOCK_STEP_AFTER");
    step_seconds = step ? atoll(step) : 0;
    step_at_ns = monotonic_ns() + (long long)((after ? atof(after) : 0.0) * 1e9);
}

static long long offset_now(void) { return monotonic_ns() >= step_at_ns ? step_seconds : 0; }

int clock_gettime(clockid_t clock, struct timespec *now) {
    int result = real_clock_gettime(clock, now);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        now->tv_sec += offset_now();
    return result;
}

int gettimeofday(struct timeval *now, void *zone) {
    int result = real_gettimeofday(now, zone);
    if (result == 0) now->tv_sec += offset_now();
    return result;
}

time_t time(time_t *out) {
    struct timespec now;
    real_clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec + (time_t)offset_now();
    if (out) *out = seconds;
    return seconds;
}
