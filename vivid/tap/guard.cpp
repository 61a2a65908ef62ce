/* guard.cpp: keeps a tap file that shrinks under its mapping from ending the
 * process. See tap_internal.h.
 *
 * Every tap file is writable by every user, so anybody can cut it short while
 * a publisher or a reader maps it; the next access past the new end of the
 * file raises SIGBUS, which by default ends the whole process (for BX, the
 * host with every plug-in in it). Publishers and readers register their
 * mappings here. A process-wide SIGBUS handler looks the faulting address up
 * in the registry; inside a registered mapping it maps anonymous memory over
 * the whole mapping, so the faulting access is retried on memory that is
 * always there, and flags the entry so that its owner notices and lets the
 * file go. Faults anywhere else go to the handler that was installed before
 * (or end the process as they would have).
 *
 * The registry is a fixed table of entries claimed and released with atomics;
 * the handler reads it without locks, calls only mmap and sigaction, and
 * touches no allocator. An entry's range is written while the entry is
 * claimed but not yet published, so the handler never sees half of one.
 */
#include "vivid/tap/tap_internal.h"

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>

namespace {

enum : uint32_t { kFree = 0, kClaimed = 1, kPublished = 2 };

struct GuardEntry {
    std::atomic<uint32_t>
        state; /* owner claims (acq_rel) and publishes (release); handler loads (acquire) */
    std::atomic<uintptr_t>
        start; /* owner writes while claimed (relaxed); handler reads after state */
    std::atomic<size_t> length;    /* the same */
    std::atomic<uint32_t> faulted; /* handler stores 1 (release); owner loads (acquire) */
};

GuardEntry g_entries[VIVID_TAP_GUARD_ENTRIES];

/* The handler that was in place before ours: written once while installing,
 * before ours can run; read by ours. */
struct sigaction g_previous;
std::atomic<int> g_installed{0}; /* 0 not yet, 1 installing, 2 installed */

/* Hands a fault that is not ours to whoever had SIGBUS before. */
void chain(int signal_number, siginfo_t *info, void *context) {
    if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
        g_previous.sa_sigaction(signal_number, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
        g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(signal_number);
        return;
    }
    /* Default (an ignored SIGBUS from a fault cannot be ignored either): put
     * the default back; a fault then recurs when the access is retried and
     * ends the process as it would have; a sent signal is sent again. */
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
}

void on_sigbus(int signal_number, siginfo_t *info, void *context) {
    uintptr_t address = info ? (uintptr_t)info->si_addr : 0;
    if (info && info->si_code > 0) {
        for (GuardEntry &entry : g_entries) {
            if (entry.state.load(std::memory_order_acquire) != kPublished) continue;
            uintptr_t start = entry.start.load(std::memory_order_relaxed);
            size_t length = entry.length.load(std::memory_order_relaxed);
            if (address < start || address - start >= length) continue;
            void *cover = mmap((void *)start, length, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (cover == MAP_FAILED) break; /* cannot help: fall through to the old handler */
            entry.faulted.store(1, std::memory_order_release);
            return; /* the access is retried on the anonymous memory */
        }
    }
    chain(signal_number, info, context);
}

void install_once() {
    int expected = 0;
    if (!g_installed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        while (g_installed.load(std::memory_order_acquire) != 2) {}
        return;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_previous);
    g_installed.store(2, std::memory_order_release);
}

} // namespace

int32_t vivid__tap_guard_add(void *start, size_t length) {
    if (!start || length == 0) return -1;
    install_once();
    for (int32_t i = 0; i < VIVID_TAP_GUARD_ENTRIES; i++) {
        GuardEntry &entry = g_entries[i];
        uint32_t expected = kFree;
        if (!entry.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel))
            continue;
        entry.start.store((uintptr_t)start, std::memory_order_relaxed);
        entry.length.store(length, std::memory_order_relaxed);
        entry.faulted.store(0, std::memory_order_relaxed);
        entry.state.store(kPublished, std::memory_order_release);
        return i;
    }
    return -1;
}

int vivid__tap_guard_faulted(int32_t entry) {
    if (entry < 0 || entry >= VIVID_TAP_GUARD_ENTRIES) return 0;
    return g_entries[entry].faulted.load(std::memory_order_acquire) != 0;
}

void vivid__tap_guard_remove(int32_t entry) {
    if (entry < 0 || entry >= VIVID_TAP_GUARD_ENTRIES) return;
    g_entries[entry].state.store(kFree, std::memory_order_release);
}

int vivid__tap_guard_installed(void) {
    if (g_installed.load(std::memory_order_acquire) != 2) return 0;
    struct sigaction current;
    if (sigaction(SIGBUS, nullptr, &current) != 0) return 0;
    return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus;
}
