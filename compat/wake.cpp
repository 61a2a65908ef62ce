/* wake.cpp: wake-ups on eventfd and the real-time request. See wake.h. */
#include "compat/wake.h"
#include "compat/compat_internal.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kLongestPollMs = 2000000000ull; // fits a poll's int time-out

/* -1 until the first request, then its QVRT_* outcome. */
std::atomic<int> g_outcome{-1};

/* One line on standard error, only if it takes it at once: a stalled reader
 * never holds up a thread that is about to carry audio. */
void say(const char *line) {
    struct pollfd room = {2, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) return;
    ssize_t ignored = write(2, line, strlen(line));
    (void)ignored;
}

/* The priority a SCHED_FIFO request may ask for: QVRT_PRIORITY, cut to
 * RLIMIT_RTPRIO unless the process may raise priorities anyway (tried
 * regardless; the kernel has the last word). */
int wanted_priority() {
    struct rlimit limit;
    int priority = QVRT_PRIORITY;
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur >= 1 && limit.rlim_cur < (rlim_t)priority)
        priority = (int)limit.rlim_cur;
    int lowest = sched_get_priority_min(SCHED_FIFO);
    return priority < lowest ? lowest : priority;
}

void report(int outcome, int priority) {
    char line[128];
    if (outcome == QVRT_FIFO)
        snprintf(line, sizeof line,
                 "qvstream: audio threads run at real-time priority (SCHED_FIFO %d)\n", priority);
    else if (outcome == QVRT_RTKIT)
        snprintf(line, sizeof line,
                 "qvstream: audio threads run at real-time priority (SCHED_RR %d from rtkit)\n",
                 priority);
    else
        snprintf(line, sizeof line,
                 "qvstream: audio threads run at normal priority (real-time scheduling not "
                 "allowed)\n");
    say(line);
}

} // namespace

extern "C" {

int qvwake_open(void) { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void qvwake_close(int wake) {
    if (wake >= 0) close(wake);
}

void qvwake_signal(int wake) {
    if (wake < 0) return;
    uint64_t one = 1;
    ssize_t ignored = write(wake, &one, sizeof one); // a full counter is still signalled
    (void)ignored;
}

void qvwake_clear(int wake) {
    if (wake < 0) return;
    uint64_t count;
    ssize_t ignored = read(wake, &count, sizeof count);
    (void)ignored;
}

int qvwake_fd(int wake) { return wake; }

uint64_t qvwake_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

int qvwake_poll_ms(uint64_t now_ns, uint64_t deadline_ns) {
    if (deadline_ns == UINT64_MAX) return -1;
    if (deadline_ns <= now_ns) return 0;
    uint64_t ms = (deadline_ns - now_ns + kNsPerMs - 1) / kNsPerMs;
    return (int)(ms < kLongestPollMs ? ms : kLongestPollMs);
}

int qvwake_wait(int wake, uint64_t deadline_ns) {
    uint64_t now = qvwake_now_ns();
    struct timespec pause = {0, 0}, *limit = &pause;
    if (deadline_ns == UINT64_MAX) {
        limit = nullptr;
    } else if (deadline_ns > now) {
        uint64_t wait = deadline_ns - now;
        pause.tv_sec = (time_t)(wait / 1000000000ull);
        pause.tv_nsec = (long)(wait % 1000000000ull);
    }
    struct pollfd entry = {wake, POLLIN, 0};
    // A wake-up of -1 is ignored by poll, which then just sleeps.
    int ready = ppoll(&entry, 1, limit, nullptr);
    if (ready == 1 && (entry.revents & POLLIN)) {
        qvwake_clear(wake);
        return 1;
    }
    return 0;
}

int qvwake_epoll_until(int poll, struct epoll_event *ready, int room, uint64_t deadline_ns) {
    static std::atomic<bool> fine{true}; // epoll_pwait2 is there
    uint64_t now = qvwake_now_ns();
    if (fine.load(std::memory_order_relaxed)) {
        struct timespec pause = {0, 0};
        if (deadline_ns != UINT64_MAX && deadline_ns > now) {
            pause.tv_sec = (time_t)((deadline_ns - now) / 1000000000ull);
            pause.tv_nsec = (long)((deadline_ns - now) % 1000000000ull);
        }
        int got =
            epoll_pwait2(poll, ready, room, deadline_ns == UINT64_MAX ? nullptr : &pause, nullptr);
        if (got >= 0 || errno != ENOSYS) return got;
        fine.store(false, std::memory_order_relaxed);
    }
    return epoll_wait(poll, ready, room, qvwake_poll_ms(now, deadline_ns));
}

int qvrt_request(void) {
    int priority = wanted_priority();
    struct sched_param param = {};
    param.sched_priority = priority;
    int outcome = QVRT_NORMAL;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        outcome = QVRT_FIFO;
    else if (qvrt__rtkit(QVRT_PRIORITY, &priority))
        outcome = QVRT_RTKIT;
    int none = -1;
    if (g_outcome.compare_exchange_strong(none, outcome, std::memory_order_acq_rel))
        report(outcome, priority);
    return outcome;
}

int qvrt_outcome(void) { return g_outcome.load(std::memory_order_acquire); }

} // extern "C"
