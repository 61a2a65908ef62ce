/* Real-time guard for tests: proves that a stretch of code makes no allocator
 * call, takes no lock and (where the build can trap them) makes no system call.
 *
 * rt_guard.cpp defines malloc, calloc, realloc, free, the aligned allocators,
 * operator new/delete and the pthread lock calls (mutex lock and trylock,
 * rwlock read and write lock, condition wait) in the test executable, so every
 * such call made anywhere in the process passes through it before reaching the
 * C library. A call is counted only on a thread that armed counting for itself
 * (rtguard_arm), or, while rtguard_arm_others is on, on any thread that did not.
 * It must be linked into the executable as objects (qv_add_test ... RT_GUARD),
 * never from an archive whose members the linker may leave out.
 *
 * Sanitizer runtimes bring their own allocator and lock entry points, so in
 * those builds nothing is interposed: rtguard_available() says 0 and a test
 * skips its counting checks.
 *
 * Every function may be called from any thread; the per-thread counts belong
 * to the calling thread.
 */
#ifndef QV_TESTS_SUPPORT_RT_GUARD_H
#define QV_TESTS_SUPPORT_RT_GUARD_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RtGuardCounts {
    long allocations; /* allocator calls, frees included */
    long locks;       /* lock and condition-wait calls */
    long syscalls;    /* system calls trapped on a thread that called rtguard_trap_syscalls */
} RtGuardCounts;

/* 1 when the counting entry points are in force (plain builds), 0 under sanitizers. */
int rtguard_available(void);

/* Starts / stops counting this thread's calls. Arming also looks up the real
 * lock functions, so the look-up's own allocations are never counted. */
void rtguard_arm(void);
void rtguard_disarm(void);

/* This thread's counts since it started or last reset them. */
RtGuardCounts rtguard_counts(void);
void rtguard_reset(void);

/* Runs one call of each counted kind on this thread with counting armed and
 * checks that each was counted exactly once; the thread's counts and armed
 * state are left as they were. 1 when counting works, 0 when it does not or
 * the build has no counting. */
int rtguard_self_check(void);

/* While on, calls made on every thread that has not armed counting for itself
 * are counted together, process-wide (for proving a worker thread the test
 * does not control stays clean). */
void rtguard_arm_others(void);
void rtguard_disarm_others(void);
RtGuardCounts rtguard_other_counts(void);
void rtguard_reset_others(void);

/* System-call trapping: 1 when this build can trap them (x86-64 plain builds).
 * rtguard_trap_syscalls installs a seccomp filter on the calling thread that
 * turns every system call except those of thread exit and freeing memory into
 * a trap; while the thread is armed the trap is counted, and the call fails
 * with ENOSYS. It cannot be undone: call it on a throwaway thread. Returns 1
 * when the filter is in place. */
int rtguard_can_trap_syscalls(void);
int rtguard_trap_syscalls(void);

#ifdef __cplusplus
}
#endif

#endif
