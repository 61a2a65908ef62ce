// Counting allocator, lock and system-call entry points for the real-time
// tests; see rt_guard.h. Linked into a test executable as objects.
#include "support/rt_guard.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <new>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RT_GUARD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define RT_GUARD_SANITIZED 1
#endif
#endif

#if defined(__x86_64__) && !defined(RT_GUARD_SANITIZED)
#define RT_GUARD_TRAPS_SYSCALLS 1
#endif

namespace {

// Per-thread state, touched only by its own thread (and its signal handler).
// initial-exec: reaching them never calls into the allocator.
#define RT_GUARD_TLS static thread_local __attribute__((tls_model("initial-exec")))
RT_GUARD_TLS bool t_armed = false;
RT_GUARD_TLS long t_allocations = 0;
RT_GUARD_TLS long t_locks = 0;
RT_GUARD_TLS long t_syscalls = 0;

// Counting on the threads that did not arm themselves: the test thread writes
// g_others_armed; any thread reads it and adds to the totals.
std::atomic<bool> g_others_armed{false};
std::atomic<long> g_other_allocations{0};
std::atomic<long> g_other_locks{0};

[[maybe_unused]] inline void count_allocation() {
    if (t_armed)
        t_allocations++;
    else if (g_others_armed.load(std::memory_order_relaxed))
        g_other_allocations.fetch_add(1, std::memory_order_relaxed);
}

[[maybe_unused]] inline void count_lock() {
    if (t_armed)
        t_locks++;
    else if (g_others_armed.load(std::memory_order_relaxed))
        g_other_locks.fetch_add(1, std::memory_order_relaxed);
}

#if !defined(RT_GUARD_SANITIZED)
// The real lock calls, looked up on first use without a guarded static (locks
// are taken before static initialisers run, and the guard itself may lock).
template <typename Call>
Call real_call(std::atomic<Call> *cache, const char *name) {
    Call call = cache->load(std::memory_order_acquire);
    if (!call) {
        call = reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
        cache->store(call, std::memory_order_release);
    }
    return call;
}

using MutexCall = int (*)(pthread_mutex_t *);
using RwlockCall = int (*)(pthread_rwlock_t *);
using CondWaitCall = int (*)(pthread_cond_t *, pthread_mutex_t *);
std::atomic<MutexCall> g_mutex_lock{nullptr}, g_mutex_trylock{nullptr};
std::atomic<RwlockCall> g_rdlock{nullptr}, g_wrlock{nullptr};
std::atomic<CondWaitCall> g_cond_wait{nullptr};

MutexCall real_mutex_lock() { return real_call(&g_mutex_lock, "pthread_mutex_lock"); }
MutexCall real_mutex_trylock() { return real_call(&g_mutex_trylock, "pthread_mutex_trylock"); }
RwlockCall real_rdlock() { return real_call(&g_rdlock, "pthread_rwlock_rdlock"); }
RwlockCall real_wrlock() { return real_call(&g_wrlock, "pthread_rwlock_wrlock"); }
CondWaitCall real_cond_wait() { return real_call(&g_cond_wait, "pthread_cond_wait"); }
#endif

// Looks every real lock call up before counting starts, so the look-up's own
// allocations are never counted.
void resolve_real_calls() {
#if !defined(RT_GUARD_SANITIZED)
    real_mutex_lock();
    real_mutex_trylock();
    real_rdlock();
    real_wrlock();
    real_cond_wait();
#endif
}

} // namespace

#if !defined(RT_GUARD_SANITIZED)
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t size) {
    count_allocation();
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    count_allocation();
    return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size) {
    count_allocation();
    return __libc_realloc(pointer, size);
}
// Every free is counted, free(NULL) included: the guarded paths call none.
void free(void *pointer) {
    count_allocation();
    __libc_free(pointer);
}
void *memalign(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    count_allocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
    count_allocation();
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer) return ENOMEM;
    *out = pointer;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
    count_lock();
    return real_mutex_lock()(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t *mutex) {
    count_lock();
    return real_mutex_trylock()(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t *lock) {
    count_lock();
    return real_rdlock()(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t *lock) {
    count_lock();
    return real_wrlock()(lock);
}
int pthread_cond_wait(pthread_cond_t *condition, pthread_mutex_t *mutex) {
    count_lock();
    return real_cond_wait()(condition, mutex);
}
} // extern "C"

// Through malloc and free, so they are counted there once.
void *operator new(size_t size) {
    if (void *pointer = malloc(size ? size : 1)) return pointer;
    throw std::bad_alloc();
}
void *operator new[](size_t size) { return operator new(size); }
void operator delete(void *pointer) noexcept { free(pointer); }
void operator delete[](void *pointer) noexcept { free(pointer); }
void operator delete(void *pointer, size_t) noexcept { free(pointer); }
void operator delete[](void *pointer, size_t) noexcept { free(pointer); }
#endif

// ---- System calls -----------------------------------------------------------

namespace {
#if defined(RT_GUARD_TRAPS_SYSCALLS)
void on_sigsys(int, siginfo_t *, void *context) {
    if (t_armed) t_syscalls++;
    static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Every call traps except returning from the handler, ending the thread and
// giving memory back (which thread exit does).
bool install_filter() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_munmap, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sigaltstack, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}
#endif
} // namespace

// ---- The interface ----------------------------------------------------------

extern "C" {

int rtguard_available(void) {
#if defined(RT_GUARD_SANITIZED)
    return 0;
#else
    return 1;
#endif
}

void rtguard_arm(void) {
    resolve_real_calls();
    t_armed = true;
}

void rtguard_disarm(void) { t_armed = false; }

RtGuardCounts rtguard_counts(void) { return RtGuardCounts{t_allocations, t_locks, t_syscalls}; }

void rtguard_reset(void) { t_allocations = t_locks = t_syscalls = 0; }

int rtguard_self_check(void) {
    if (!rtguard_available()) return 0;
    const RtGuardCounts saved = rtguard_counts();
    const bool was_armed = t_armed;
    std::mutex mutex;
    pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;

    rtguard_reset();
    rtguard_arm();
    // Volatile pointers keep the compiler from pairing the calls away.
    void *volatile block = malloc(16);
    free(block);
    block = calloc(2, 8);
    block = realloc(block, 64);
    free(block);
    block = aligned_alloc(64, 64);
    free(block);
    int *volatile number = new int(7);
    delete number; // 9 allocator calls
    mutex.lock();  // std::mutex goes through pthread_mutex_lock
    mutex.unlock();
    if (pthread_mutex_trylock(&plain) == 0) pthread_mutex_unlock(&plain);
    pthread_rwlock_rdlock(&rwlock);
    pthread_rwlock_unlock(&rwlock);
    pthread_rwlock_wrlock(&rwlock);
    pthread_rwlock_unlock(&rwlock); // 4 lock calls
    t_armed = was_armed;

    const RtGuardCounts seen = rtguard_counts();
    t_allocations = saved.allocations;
    t_locks = saved.locks;
    t_syscalls = saved.syscalls;
    return seen.allocations == 9 && seen.locks == 4;
}

void rtguard_arm_others(void) {
    resolve_real_calls();
    g_others_armed.store(true, std::memory_order_relaxed);
}

void rtguard_disarm_others(void) { g_others_armed.store(false, std::memory_order_relaxed); }

RtGuardCounts rtguard_other_counts(void) {
    return RtGuardCounts{g_other_allocations.load(std::memory_order_relaxed),
                         g_other_locks.load(std::memory_order_relaxed), 0};
}

void rtguard_reset_others(void) {
    g_other_allocations.store(0, std::memory_order_relaxed);
    g_other_locks.store(0, std::memory_order_relaxed);
}

int rtguard_can_trap_syscalls(void) {
#if defined(RT_GUARD_TRAPS_SYSCALLS)
    return 1;
#else
    return 0;
#endif
}

int rtguard_trap_syscalls(void) {
#if defined(RT_GUARD_TRAPS_SYSCALLS)
    // The handler is process-wide and stays: only a filtered thread raises SIGSYS.
    struct sigaction action = {};
    action.sa_sigaction = on_sigsys;
    action.sa_flags = SA_SIGINFO;
    return sigaction(SIGSYS, &action, nullptr) == 0 && install_filter();
#else
    return 0;
#endif
}

} // extern "C"
