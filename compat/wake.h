/* wake.h: sleeping until there is work, and real-time scheduling for the
 * threads that carry audio.
 *
 * The publisher, the station's worker and the receiver's threads sleep until
 * something is to be done or their next deadline falls due, never on a short
 * fixed tick. A wake-up is a kernel counter (an eventfd) that one thread
 * sleeps on, alone (qvwake_wait) or in its own poll beside its sockets
 * (qvwake_fd, then qvwake_clear), and that other threads signal. Signalling
 * is a system call: threads that are not real-time may signal, the host's
 * audio thread never does (it leaves its work in lock-free rings, and the
 * sleeper comes by on its own schedule).
 *
 * Real-time scheduling: a thread that carries audio asks for it once, at its
 * start, with qvrt_request. It gets SCHED_FIFO at a modest priority where the
 * process may have it (RLIMIT_RTPRIO above 0, or the privilege to raise its
 * own priority). Where it may not, it asks the desktop's real-time broker
 * (rtkit, on the system bus), as desktop audio servers do; the broker grants
 * SCHED_RR at up to its own highest priority, and only to a process whose
 * RLIMIT_RTTIME it accepts, so that limit is lowered to the broker's where it
 * is longer (a thread of the process running real-time for that long without
 * a pause is then stopped by the kernel; audio threads pause every block).
 * Where neither works the thread stays as it was, silently. The first request
 * in the process says, in one line on standard error beginning "qvstream: ",
 * which one the audio threads got. A request may wait for the bus (a second
 * at most); it is made before the thread carries audio.
 *
 * Any thread may call anything here unless it says otherwise; a wake-up of -1
 * (none) is accepted everywhere and does nothing.
 */
#ifndef QV_COMPAT_WAKE_H
#define QV_COMPAT_WAKE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Wake-ups ------------------------------------------------------------ */

/* A new wake-up, not signalled; -1 when the system has none to give. */
int qvwake_open(void);

/* Releases it. Nobody may sleep on it or signal it any more. */
void qvwake_close(int wake);

/* Not on a real-time thread: rouses the thread sleeping on it, or makes its
 * next sleep return at once. Signals add up to one wake. */
void qvwake_signal(int wake);

/* The sleeper: forgets the signals received so far. */
void qvwake_clear(int wake);

/* The descriptor to poll for reading beside other descriptors; readable
 * while signalled. */
int qvwake_fd(int wake);

/* The sleeper: sleeps until the wake-up is signalled or the monotonic clock
 * (qvwake_now_ns) reaches deadline_ns; 0 means do not sleep, UINT64_MAX
 * without limit. Clears the signal. Returns 1 when signalled, else 0. */
int qvwake_wait(int wake, uint64_t deadline_ns);

/* The monotonic clock (CLOCK_MONOTONIC) in nanoseconds. */
uint64_t qvwake_now_ns(void);

/* The sleeper: waits in the epoll set poll for up to room events until the
 * monotonic clock reaches deadline_ns (UINT64_MAX: without limit), to the
 * nanosecond where the kernel can (epoll_pwait2, Linux 5.11 on), else to the
 * millisecond rounded up. Returns as epoll_wait does. */
struct epoll_event;
int qvwake_epoll_until(int poll, struct epoll_event *ready, int room, uint64_t deadline_ns);

/* The time-out, in whole milliseconds rounded up, that a poll started at
 * now_ns needs to return at deadline_ns: 0 when it has passed, -1 (no limit)
 * for UINT64_MAX, at most about 24 days. */
int qvwake_poll_ms(uint64_t now_ns, uint64_t deadline_ns);

/* ---- Real-time scheduling ------------------------------------------------ */

enum {
    QVRT_NORMAL = 0, /* the system's normal time sharing: real time was not allowed */
    QVRT_FIFO = 1,   /* SCHED_FIFO at QVRT_PRIORITY (or the highest RLIMIT_RTPRIO allows) */
    QVRT_RTKIT = 2   /* SCHED_RR from the broker, at QVRT_PRIORITY or the broker's highest */
};

#define QVRT_PRIORITY 20 /* below the audio threads of hosts and audio servers */

/* The calling thread, once at its start: asks for real-time scheduling where
 * the process may have it, else leaves the thread as it is. Returns QVRT_*.
 * The first call in the process writes its outcome to standard error. */
int qvrt_request(void);

/* What the first request in the process got: QVRT_*, or -1 before any. */
int qvrt_outcome(void);

#ifdef __cplusplus
}
#endif

#endif
