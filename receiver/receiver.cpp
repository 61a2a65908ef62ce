/* receiver.cpp: the receiver object, its source table and entry points. */
#include "receiver/receiver.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

#include "compat/compat.h"
#include "compat/wake.h"
#include "receiver/receiver_internal.h"

/* Copies text (null = "") into a fixed array of size bytes, cut to fit. */
static void copy_text(char *out, size_t size, const char *text) {
    size_t n = 0;
    if (text) {
        while (n + 1 < size && text[n]) {
            out[n] = text[n];
            n++;
        }
    }
    memset(out + n, 0, size - n);
}

static uint64_t system_tick(void *) { return GetTickCount64(); }

uint64_t qvrecv__now(QvRecv *receiver) { return receiver->tick(receiver->tickUser); }

static void lock(QvRecv *receiver) { pthread_mutex_lock(&receiver->lock); }
static void unlock(QvRecv *receiver) { pthread_mutex_unlock(&receiver->lock); }

/* The used slot holding sid, first in table order. Lock held. */
static SourceSlot *find(QvRecv *receiver, const char *sid) {
    for (SourceSlot &slot : receiver->slots) {
        if (slot.used && strcmp(slot.sid, sid) == 0) return &slot;
    }
    return nullptr;
}

/* What a claim for a new sid may push out of a full table. */
enum Claim {
    kClaimHeard,    /* an unchecked network report: only sources whose check failed */
    kClaimWanted,   /* a selection: also network sources not checked yet */
    kClaimAnswered, /* a station that answered on the network: the same */
    kClaimLocal     /* a station on this computer that answered its probe: also, last,
                       network sources that answered */
};

/* Rank of a slot as a victim of claim (higher goes first), 0 when it stays.
 * Selected and connected sources always stay, and so do those on this
 * computer: a flood from the network cannot push them out. */
static int eviction_rank(const SourceSlot &slot, Claim claim) {
    if (!slot.used || slot.want || slot.fd != -1 || slot.local) return 0;
    if (slot.unanswering) return 3;
    if (claim == kClaimHeard) return 0;
    if (!slot.answered) return 2;
    return claim == kClaimLocal ? 1 : 0;
}

/* With the table full, the slot claim may take over: the highest rank, the
 * oldest report among equals; null when none may go. Lock held. */
static SourceSlot *victim(QvRecv *receiver, Claim claim) {
    SourceSlot *chosen = nullptr;
    int chosen_rank = 0;
    for (SourceSlot &slot : receiver->slots) {
        int rank = eviction_rank(slot, claim);
        if (rank > chosen_rank ||
            (rank > 0 && rank == chosen_rank && slot.lastSeen < chosen->lastSeen)) {
            chosen = &slot;
            chosen_rank = rank;
        }
    }
    return chosen;
}

/* The slot of sid, or a newly claimed free one (or, with the table full, one
 * that claim may push out); null when there is none or the slot's buffers
 * cannot be had. Lock held. */
static SourceSlot *take(QvRecv *receiver, const char *sid, Claim claim) {
    SourceSlot *slot = find(receiver, sid);
    if (slot) return slot;
    for (SourceSlot &candidate : receiver->slots) {
        if (!candidate.used) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) slot = victim(receiver, claim);
    if (!slot) return nullptr;
    slot->used = 0;
    if (!slot->sampleRing) {
        slot->sampleRing = static_cast<float *>(calloc(RECV_RING_FLOATS, sizeof(float)));
        if (!slot->sampleRing) return nullptr;
    }
    if (!slot->rxBuf) {
        slot->rxBuf = static_cast<uint8_t *>(malloc(RECV_RX_BYTES));
        if (!slot->rxBuf) return nullptr;
    }
    copy_text(slot->sid, sizeof slot->sid, sid);
    qvrecv__clear_diagnostics(slot);
    qvrecv__drift_forget(&slot->drift);
    slot->an[0] = slot->dev[0] = slot->kind[0] = slot->host[0] = slot->rivalHost[0] = 0;
    slot->port = slot->rivalPort = 0;
    slot->local = slot->want = slot->state = slot->ended = 0;
    slot->answered = slot->unanswering = slot->addrFailed = slot->rivalLocal = 0;
    slot->lastSeen = slot->nextTry = slot->addrSeen = slot->rivalSeen = 0;
    slot->fd = -1;
    slot->rxFill = 0;
    slot->used = 1;
    return slot;
}

static uint64_t rival_life(int local) { return local ? RECV_RIVAL_LOCAL_MS : RECV_RIVAL_REMOTE_MS; }

/* 1 while the slot's rival endpoint is still being reported. Lock held. */
static int rival_current(const SourceSlot *slot, uint64_t now) {
    return slot->rivalHost[0] && now >= slot->rivalSeen &&
           now - slot->rivalSeen <= rival_life(slot->rivalLocal);
}

/* May a report of another address for the slot replace its address? Only
 * when the slot has none, the report is from this computer and the address
 * is not, the report answered and the address did not, or the address has
 * failed or gone unreported for long. Otherwise the address the source was
 * found (and selected) on stays, and the other is a rival. Lock held. */
static int address_replaceable(const SourceSlot *slot, int local, int answered, uint64_t now) {
    if (slot->fd != -1) return 0;
    if (!slot->host[0] || slot->addrFailed) return 1;
    if (local && !slot->local) return 1;
    if (answered && !slot->answered && !slot->local) return 1;
    return now >= slot->addrSeen && now - slot->addrSeen > rival_life(slot->local);
}

static void copy_names(SourceSlot *slot, const char *an, const char *dev, const char *kind) {
    if (an && an[0]) copy_text(slot->an, sizeof slot->an, an);
    if (dev && dev[0]) copy_text(slot->dev, sizeof slot->dev, dev);
    if (kind && kind[0]) copy_text(slot->kind, sizeof slot->kind, kind);
}

/* Keeps a network report that found no place until its address is checked;
 * the same sid and address once, the oldest giving way. Lock held. */
static void keep_pending(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                         const char *kind, const char *host, uint32_t port) {
    PendingReport *entry = nullptr;
    for (PendingReport &candidate : receiver->pending) {
        if (candidate.sid[0] && strcmp(candidate.sid, sid) == 0 &&
            strcmp(candidate.host, host) == 0 && candidate.port == port)
            return;
        if (!entry || (entry->sid[0] && (!candidate.sid[0] || candidate.heardAt < entry->heardAt)))
            entry = &candidate;
    }
    copy_text(entry->sid, sizeof entry->sid, sid);
    copy_text(entry->an, sizeof entry->an, an);
    copy_text(entry->dev, sizeof entry->dev, dev);
    copy_text(entry->kind, sizeof entry->kind, kind);
    copy_text(entry->host, sizeof entry->host, host);
    entry->port = port;
    entry->heardAt = qvrecv__now(receiver);
}

/* Records one report: answered says the address answered as this sid (a
 * probe), local that it is on this computer. Lock taken inside. */
static void record(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                   const char *kind, const char *host, uint32_t port, int local, int answered) {
    if (!receiver || !sid || !sid[0]) return;
    if (receiver->sid[0] && strcmp(receiver->sid, sid) == 0) return;
    Claim claim = local ? kClaimLocal : answered ? kClaimAnswered : kClaimHeard;
    lock(receiver);
    SourceSlot *slot =
        receiver->closing.load(std::memory_order_acquire) ? nullptr : take(receiver, sid, claim);
    if (slot) {
        uint64_t now = qvrecv__now(receiver);
        bool dial = false;
        if (!host || !host[0]) {
            copy_names(slot, an, dev, kind);
        } else if (slot->host[0] && strcmp(slot->host, host) == 0 && slot->port == port) {
            copy_names(slot, an, dev, kind);
            slot->addrSeen = now;
            if (answered) {
                slot->answered = 1;
                slot->unanswering = 0;
            }
        } else if (address_replaceable(slot, local, answered, now)) {
            dial = slot->want && !slot->host[0]; /* a selected source just found */
            copy_names(slot, an, dev, kind);
            if (slot->rivalHost[0] && strcmp(slot->rivalHost, host) == 0 && slot->rivalPort == port)
                slot->rivalHost[0] = 0;
            copy_text(slot->host, sizeof slot->host, host);
            slot->port = port;
            slot->local = local ? 1 : 0;
            slot->answered = answered ? 1 : 0;
            slot->unanswering = slot->addrFailed = 0;
            slot->addrSeen = now;
        } else if (port == slot->port && (slot->local != (local ? 1 : 0) ||
                                          (dev && dev[0] && strcmp(dev, slot->dev) == 0))) {
            /* The same station by another way: this computer's network
             * address beside its loopback, or another interface of the
             * station's computer. Not a second claim. */
        } else {
            /* Another endpoint claims this sid: kept aside, names untouched. */
            copy_text(slot->rivalHost, sizeof slot->rivalHost, host);
            slot->rivalPort = port;
            slot->rivalLocal = local ? 1 : 0;
            slot->rivalSeen = now;
        }
        slot->lastSeen = now;
        /* A selected source just found is dialled, an address heard of is
         * checked, at once. */
        if (dial || (claim == kClaimHeard && !slot->answered)) SetEvent(receiver->scoutEvent);
    } else if (claim == kClaimHeard && host && host[0] &&
               !receiver->closing.load(std::memory_order_acquire)) {
        keep_pending(receiver, sid, an, dev, kind, host, port);
        SetEvent(receiver->scoutEvent);
    }
    unlock(receiver);
}

void qvrecv__seen(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                  const char *kind, const char *host, uint32_t port, int local) {
    /* Probes of this computer and of peers: the address answered. */
    record(receiver, sid, an, dev, kind, host, port, local, host && host[0] ? 1 : 0);
}

void qvrecv__heard(QvRecv *receiver, const char *sid, const char *an, const char *dev,
                   const char *kind, const char *host, uint32_t port) {
    record(receiver, sid, an, dev, kind, host, port, 0, 0);
}

void qvrecv__address_failed(QvRecv *receiver, SourceSlot *slot) {
    slot->addrFailed = 1;
    uint64_t now = qvrecv__now(receiver);
    if (!rival_current(slot, now)) return;
    copy_text(slot->host, sizeof slot->host, slot->rivalHost);
    slot->port = slot->rivalPort;
    slot->local = slot->rivalLocal;
    slot->addrSeen = slot->rivalSeen;
    slot->answered = slot->unanswering = slot->addrFailed = 0;
    slot->rivalHost[0] = 0;
    slot->nextTry = 0; /* the next address is tried at once */
}

/* ---- Creation and destruction ------------------------------------------- */

QvRecv *qvrecv__create(const char *an, const char *dev, const char *sid, int32_t own_port,
                       int32_t first_port, int32_t last_port, int plugin_mode, RecvTickFn tick,
                       void *tick_user) {
    void *memory = calloc(1, sizeof(QvRecv));
    if (!memory) return nullptr;
    /* calloc zero-fills the record; placement-new only begins the lifetime of
     * its (trivially constructed) atomics, which stay zero. */
    QvRecv *receiver = new (memory) QvRecv;
    receiver->tapLeft = static_cast<float *>(calloc(QVRECV_TAP_MAX_FRAMES, sizeof(float)));
    receiver->tapRight = static_cast<float *>(calloc(QVRECV_TAP_MAX_FRAMES, sizeof(float)));

    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&receiver->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);

    copy_text(receiver->an, sizeof receiver->an, an);
    copy_text(receiver->dev, sizeof receiver->dev, dev);
    copy_text(receiver->sid, sizeof receiver->sid, sid);
    receiver->ownPort = own_port;
    receiver->firstPort = first_port;
    receiver->lastPort = last_port;
    receiver->pluginMode = plugin_mode ? 1 : 0;
    receiver->tick = tick ? tick : system_tick;
    receiver->clockInjected = tick ? 1 : 0;
    receiver->tickUser = tick_user;
    receiver->tailnetStatus.store(-1, std::memory_order_relaxed);
    for (SourceSlot &slot : receiver->slots) slot.fd = -1;
    receiver->running.store(1, std::memory_order_release);

    receiver->netPoll = receiver->netHub = receiver->netMember = -1;
    receiver->netWake = qvwake_open();
    receiver->scoutEvent = CreateEventA(nullptr, 0, 0, nullptr);
    bool served = false;
    if (receiver->netWake >= 0 && receiver->scoutEvent && receiver->tapLeft && receiver->tapRight) {
        served = qvrecv__net_join(receiver);
        if (served)
            receiver->scoutThread =
                CreateThread(nullptr, 0, qvrecv__scout_thread, receiver, 0, nullptr);
    }
    if (!served || !receiver->scoutThread) {
        int plugin_mode = receiver->pluginMode; /* destroy frees a plug-in mode receiver */
        qvrecv_destroy(receiver);
        if (!plugin_mode) qvrecv__release(receiver);
        return nullptr;
    }
    return receiver;
}

QvRecv *qvrecv_create(const char *an, const char *dev, const char *sid, int32_t own_port,
                      int32_t first_port, int32_t last_port) {
    return qvrecv__create(an, dev, sid, own_port, first_port, last_port, 0, nullptr, nullptr);
}

QvRecv *qvrecv_create_plugin(const char *an, const char *dev, int32_t first_port,
                             int32_t last_port) {
    return qvrecv__create(an, dev, nullptr, 0, first_port, last_port, 1, nullptr, nullptr);
}

QvRecv *rx_open(void) {
    char name[64] = {0};
    DWORD length = sizeof name;
    if (!GetComputerNameA(name, &length)) name[0] = 0;
    QvRecv *receiver =
        qvrecv_create_plugin("Quaverly RX", name, QVRECV_FIRST_PORT, QVRECV_LAST_PORT);
    qvrecv_browse(receiver, 1);
    return receiver;
}

/* Waits for one worker; returns 1 when it has ended. */
static int join_worker(QvRecv *receiver, HANDLE *thread) {
    if (!*thread) return 1;
    DWORD wait = receiver->pluginMode ? INFINITE : 3000;
    int stopped = WaitForSingleObject(*thread, wait) == WAIT_OBJECT_0;
    CloseHandle(*thread);
    *thread = nullptr;
    return stopped;
}

static void free_everything(QvRecv *receiver) {
    qvrecv__free_mix(receiver);
    for (SourceSlot &slot : receiver->slots) {
        free(slot.sampleRing);
        free(slot.rxBuf);
    }
    qvwake_close(receiver->netWake);
    if (receiver->scoutEvent) CloseHandle(receiver->scoutEvent);
    pthread_mutex_destroy(&receiver->lock);
    free(receiver->tapLeft);
    free(receiver->tapRight);
    receiver->~QvRecv();
    free(receiver);
}

void qvrecv_destroy(QvRecv *receiver) {
    if (!receiver) return;
    receiver->running.store(0, std::memory_order_release);
    SetEvent(receiver->scoutEvent);
    /* Leaving the hub waits for nothing but its thread's current pass: from
     * then on the net thread never touches this receiver again. */
    qvrecv__net_leave(receiver);
    receiver->workersStopped = join_worker(receiver, &receiver->scoutThread);
    receiver->closing.store(1, std::memory_order_release);

    if (receiver->browseRef) qvrecv__browse_stop(receiver);
    receiver->browseRef = nullptr;
    receiver->browseActive = 0;

    lock(receiver);
    for (SourceSlot &slot : receiver->slots) {
        slot.active.store(0, std::memory_order_release);
        if (slot.fd != -1) close(slot.fd);
        slot.fd = -1;
    }
    unlock(receiver);

    /* In host mode a worker that outlived its wait may still touch the
     * object, so everything stays allocated. */
    if (receiver->pluginMode) free_everything(receiver);
}

void qvrecv__release(QvRecv *receiver) {
    if (!receiver || receiver->pluginMode || !receiver->workersStopped) return;
    free_everything(receiver);
}

/* ---- Control ------------------------------------------------------------- */

void qvrecv_browse(QvRecv *receiver, int on) {
    if (!receiver) return;
    if (on) {
        if (!receiver->browseWanted.load(std::memory_order_acquire))
            receiver->nextLocalProbe.store(0, std::memory_order_release);
        receiver->browseWanted.store(1, std::memory_order_release);
        SetEvent(receiver->scoutEvent);
    } else {
        receiver->browseWanted.store(0, std::memory_order_release);
        SetEvent(receiver->scoutEvent); /* the browse may stop */
    }
}

void qvrecv_want(QvRecv *receiver, const char *sid, const char *an, const char *dev, int want) {
    if (!receiver || !sid || !sid[0]) return;
    lock(receiver);
    SourceSlot *slot = want ? take(receiver, sid, kClaimWanted) : find(receiver, sid);
    if (!slot) {
        unlock(receiver);
        if (want) SetEvent(receiver->scoutEvent);
        return;
    }
    if (want) {
        if (!slot->an[0] && an && an[0]) copy_text(slot->an, sizeof slot->an, an);
        if (!slot->dev[0] && dev && dev[0]) copy_text(slot->dev, sizeof slot->dev, dev);
        if (!slot->want) {
            slot->nextTry = 0;
            if (slot->fd == -1) {
                slot->state = slot->host[0] ? QVRECV_CONNECTING : QVRECV_WAITING;
            } else {
                /* Selected again before the worker closed the connection that
                 * the deselection silenced: it stays, so it plays again. */
                slot->active.store(1, std::memory_order_release);
            }
        }
        slot->want = 1;
    } else {
        slot->want = 0;
        if (receiver->pluginMode) slot->active.store(0, std::memory_order_release);
    }
    bool connected = slot->fd != -1;
    slot->lastSeen = qvrecv__now(receiver);
    unlock(receiver);
    SetEvent(receiver->scoutEvent);                           /* dial at once, or stop looking */
    if (!want && connected) qvwake_signal(receiver->netWake); /* close it now */
}

int qvrecv_list(QvRecv *receiver, QvRecvInfo *out, int capacity) {
    if (!receiver || !out || capacity < 1) return 0;
    int count = 0;
    lock(receiver);
    uint64_t now = qvrecv__now(receiver);
    for (SourceSlot &slot : receiver->slots) {
        if (count >= capacity) break;
        if (!slot.used) continue;
        QvRecvInfo &info = out[count++];
        memset(&info, 0, sizeof info);
        copy_text(info.sid, sizeof info.sid, slot.sid);
        copy_text(info.an, sizeof info.an, slot.an);
        copy_text(info.dev, sizeof info.dev, slot.dev);
        copy_text(info.kind, sizeof info.kind, slot.kind);
        info.local = slot.local;
        info.want = slot.want;
        info.state =
            slot.state == QVRECV_LIVE && rival_current(&slot, now) ? QVRECV_DISPUTED : slot.state;
        info.peak = slot.active.load(std::memory_order_acquire)
                        ? slot.peak.load(std::memory_order_relaxed)
                        : 0.0f;
    }
    unlock(receiver);
    return count;
}

int qvrecv_address(QvRecv *receiver, const char *sid, char *host, int host_size, uint32_t *port) {
    if (host && host_size > 0) host[0] = 0;
    if (port) *port = 0;
    if (!receiver || !sid || !sid[0] || !host || host_size < 1) return 0;
    int found = 0;
    lock(receiver);
    for (SourceSlot &slot : receiver->slots) {
        if (!slot.used || strcmp(slot.sid, sid) != 0 || !slot.host[0] || slot.port == 0) continue;
        copy_text(host, (size_t)host_size, slot.host);
        if (port) *port = slot.port;
        found = 1;
        break;
    }
    unlock(receiver);
    return found;
}

void qvrecv__clear_diagnostics(SourceSlot *slot) {
    const auto relaxed = std::memory_order_relaxed;
    slot->playing.store(0, relaxed);
    for (std::atomic<double> *figure :
         {&slot->level, &slot->levelLow, &slot->levelHigh, &slot->need, &slot->stepRatio,
          &slot->mixPos, &slot->entryOrigin})
        figure->store(0.0, relaxed);
    for (std::atomic<uint64_t> *counter :
         {&slot->underruns, &slot->recentres, &slot->dropped, &slot->resyncs, &slot->connections,
          &slot->received, &slot->filled})
        counter->store(0, relaxed);
    slot->entryKnown.store(0, relaxed);
}

/* From the station taking in the frame at the mixer's read position to now,
 * in milliseconds; -1 while no pong has mapped the station's clock. */
static double delay_ms(const SourceSlot &slot, uint64_t now_ns) {
    if (!slot.entryKnown.load(std::memory_order_acquire)) return -1.0;
    double origin = slot.entryOrigin.load(std::memory_order_relaxed);
    double read_entered =
        origin + slot.mixPos.load(std::memory_order_relaxed) * (1e9 / QVWIRE_RATE);
    return ((double)now_ns - read_entered) / 1e6;
}

int qvrecv_diagnose(QvRecv *receiver, QvRecvDiag *out, int capacity) {
    if (!receiver || !out || capacity < 1) return 0;
    const auto relaxed = std::memory_order_relaxed;
    uint64_t now_ns = qvrecv__monotonic_ns();
    int count = 0;
    lock(receiver);
    for (SourceSlot &slot : receiver->slots) {
        if (count >= capacity) break;
        if (!slot.used) continue;
        QvRecvDiag &d = out[count++];
        memset(&d, 0, sizeof d);
        copy_text(d.sid, sizeof d.sid, slot.sid);
        d.state = slot.state;
        d.playing = slot.playing.load(relaxed);
        d.level = slot.level.load(relaxed);
        d.levelLow = slot.levelLow.load(relaxed);
        d.levelHigh = slot.levelHigh.load(relaxed);
        double need = slot.need.load(relaxed);
        d.bandLow = need;
        d.bandHigh = need > 0.0 ? need + 2.0 * RECV_TARGET_FRAMES : 0.0;
        d.stepRatio = slot.stepRatio.load(relaxed);
        d.delayMs = d.playing ? delay_ms(slot, now_ns) : -1.0;
        d.underruns = slot.underruns.load(relaxed);
        d.recentres = slot.recentres.load(relaxed);
        d.resyncs = slot.resyncs.load(relaxed);
        d.connections = slot.connections.load(relaxed);
        d.receivedFrames = slot.received.load(relaxed);
        d.filledFrames = slot.filled.load(relaxed);
        d.droppedFrames = slot.dropped.load(relaxed);
    }
    unlock(receiver);
    return count;
}

static int is_peer_separator(char c) { return c == ' ' || c == ',' || c == ';'; }

void qvrecv_set_peers(QvRecv *receiver, const char *text, int tailnet) {
    if (!receiver) return;
    const char *p = text ? text : "";
    lock(receiver);
    receiver->peerCount = 0;
    while (receiver->peerCount < RECV_PEERS) {
        while (is_peer_separator(*p)) p++;
        if (!*p) break;
        char *entry = receiver->peers[receiver->peerCount];
        size_t n = 0;
        while (*p && !is_peer_separator(*p) && n < RECV_PEER_CHARS - 1) entry[n++] = *p++;
        entry[n] = 0;
        receiver->peerCount++;
    }
    unlock(receiver);
    receiver->tailnetEnabled.store(tailnet ? 1 : 0, std::memory_order_release);
    receiver->nextRemoteProbe.store(0, std::memory_order_release);
    receiver->nextTailnetRefresh.store(0, std::memory_order_release);
    SetEvent(receiver->scoutEvent);
}

int32_t qvrecv_tailnet_count(QvRecv *receiver) {
    if (!receiver) return -1;
    return receiver->tailnetStatus.load(std::memory_order_acquire);
}

/* Waits until a mixer call that may have seen the record published before
 * has returned; a call that starts later sees the new one. */
static void wait_for_mixer(QvRecv *receiver) {
    uint64_t calls = receiver->mixCalls.load(std::memory_order_seq_cst);
    if (!(calls & 1)) return;
    while (receiver->mixCalls.load(std::memory_order_seq_cst) == calls) sched_yield();
}

/* The callback and its user pointer travel as one record through one atomic
 * pointer, so the mixer never pairs a callback with another's pointer. The
 * record being replaced is reused only once no mixer call can still see it. */
void qvrecv_set_tap(QvRecv *receiver, QvRecvTap callback, void *user) {
    if (!receiver) return;
    const RecvTapRecord *published = receiver->tap.load(std::memory_order_seq_cst);
    RecvTapRecord *next = published == &receiver->taps[0] ? &receiver->taps[1] : &receiver->taps[0];
    next->callback = callback;
    next->user = user;
    receiver->tap.exchange(callback ? next : nullptr, std::memory_order_seq_cst);
    wait_for_mixer(receiver);
}
