/* broadcast.cpp: the capture ring and the publisher thread. See broadcast.h. */
#include "broadcast/broadcast.h"
#include "broadcast/broadcast_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "compat/compat.h"
#include "compat/wake.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "vivid/tap/tap.h"

static_assert((BX_RING_FRAMES & (BX_RING_FRAMES - 1)) == 0,
              "ring positions are taken modulo a power of two");
static_assert(BX_BACKLOG_FRAMES <= BX_RING_FRAMES, "the backlog fits in the ring");

namespace {

constexpr size_t kNameSize = 32;
constexpr size_t kSidDirSize = 1024;

/* When the publisher thread wakes. It follows the audio it is given: after a
 * pass that found audio it sleeps until just after the host's next block is
 * due (the last block's arrival plus its length, plus a margin for the host's
 * jitter), at least kMinSleepNs. When the block has not come it looks again
 * after a growing back-off, at most kBackoffNs while audio came lately or
 * broadcasting was just switched on (so new audio is out within a few
 * milliseconds), at most kIdleBackoffNs after that. Off, it sleeps
 * kOffSleepNs or until bx_wake. While nobody follows the broadcast (no
 * connection to the station, no reader of the tap) a pass that found audio is
 * followed by the next one kQuietNs later, or half the backlog's length at the
 * host's rate if that is shorter, so audio that comes at the host's rate is
 * never skipped: a few blocks a wake-up instead of one. Every wake-up ends that: a station socket
 * that stirs (a listener comes) brings a pass at once, and the pass after a
 * listener or a reader arrived goes back to the block rhythm. */
constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kMarginNs = 250000ull;        /* after the block is due */
constexpr uint64_t kMinSleepNs = 1000000ull;     /* small host blocks are taken a few at a time */
constexpr uint64_t kFirstRetryNs = 250000ull;    /* back-off: 0.25, 0.5, then 1 ms steps, */
constexpr uint64_t kLateStepNs = 1000000ull;     /*   so a block a little late is not */
constexpr int kLateRetries = 8;                  /*   waited for long; then 2, 4 ms ... */
constexpr uint64_t kBackoffNs = 4000000ull;      /* while audio is expected */
constexpr uint64_t kIdleBackoffNs = 20000000ull; /* after BX_PAUSE_AFTER_MS without audio */
constexpr uint64_t kOffSleepNs = BX_OFF_SLEEP_MS * kNsPerMs;
constexpr uint64_t kQuietNs = kIdleBackoffNs; /* while nobody follows: no later than idle */

/* The publisher's calls that may wait on the DNS-SD daemon (see Hub). */
enum DnsCall { kNoCall, kAdvertise, kReadvertise };

/* The audio thread's clock: the processor's time-stamp counter, read without
 * entering the kernel, so bx_push can say when a block came. 0 where there
 * is none; the publisher then takes its own finding time instead. */
inline uint64_t stamp_cycles() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

/* When the publisher thread sleeps until; its own, between passes. */
struct Schedule {
    bool on;              /* broadcasting was on at the last pass */
    uint64_t expectSince; /* monotonic ns of the last audio found or of the switch-on */
    int misses;           /* passes without audio since the last that found some */
    bool quiet;           /* the last pass found audio and nobody followed the broadcast */
    uint64_t cycles0;     /* time-stamp counter and clock at the thread's start, */
    uint64_t ns0;         /*   which give the counter's rate */
};

/* What the publisher thread keeps between passes. Only the thread that runs
 * the passes touches it (the publisher thread, or a test driving passes). */
struct PassState {
    VividTap *tap;             /* the published tap, null when none */
    bool streamUp;             /* the station started */
    bool stationInit;          /* the station was initialised (destroy it on switch-off) */
    bool wasEnabled;           /* enabled as the previous pass saw it */
    uint64_t engineFrame;      /* frames handed to the outlets over the publisher's life */
    uint64_t lastAudio;        /* clock of the last pass that consumed audio; 0 = none */
    uint64_t lastTapTick;      /* clock of the last tap tick */
    uint64_t nextAdvertiseTry; /* clock before which no new registration is tried */
};

} // namespace

struct Hub;

struct BxPublisher {
    double sampleRate; /* host rate at open; fixed */
    Hub *hub;          /* the publisher thread serving it; null when passes are driven by a test */
    int member;        /* its place among the hub's members */
    pthread_rwlock_t nameLock; /* guards name */
    char name[kNameSize];      /* main thread writes, publisher thread reads, both under nameLock */
    QvStation station;         /* publisher thread only */
    float
        ring[BX_RING_FRAMES * 2]; /* frame k at slot k % 8192 as (left, right): audio thread writes
                                     * slots before publishing head; publisher reads before publishing tail */
    std::atomic<uint32_t>
        head; /* frames ever written: audio thread stores (release), publisher loads (acquire) */
    std::atomic<uint32_t>
        tail; /* frames ever consumed: publisher stores (release), audio thread loads (acquire) */
    std::atomic<bool>
        running; /* main thread clears it (release), publisher thread reads (acquire) */
    std::atomic<bool>
        enabled; /* audio or main thread stores (release), publisher thread loads (acquire) */
    std::atomic<int32_t>
        status;        /* publisher thread stores (release), main thread loads (acquire) */
    uint16_t port;     /* station port; fixed after open */
    bool findPort;     /* take the first free station port instead of port */
    PassState pass;    /* publisher thread only */
    char wantedSid[9]; /* identifier asked for (bx_set_identity), under nameLock */
    char sid[9];       /* identifier in use, "" until the first switch-on; under nameLock */
    QvSidClaim claim;  /* publisher thread only: held from the first switch-on to close */
    int wake;          /* the publisher thread sleeps on it; bx_wake and bx_close signal it */
    std::atomic<uint64_t>
        pushCycles; /* time-stamp counter at the last bx_push: audio thread stores (relaxed,
                       before head's release), publisher loads after head (relaxed) */
    std::atomic<uint32_t> pushFrames; /* frames of the last bx_push: as pushCycles */
    /* The host's time of the last push's first frame (0: none) and that
     * frame's ring position, as a sequence lock: the audio thread makes
     * stampSeq odd while it writes them and even after (release); the
     * publisher uses them only when the sequence held still, so a push
     * that lands while it reads never pairs one push's time with
     * another's position. */
    std::atomic<uint32_t> stampSeq;
    std::atomic<uint64_t> pushBlockNs;
    std::atomic<uint32_t> pushStart;
    Schedule schedule; /* publisher thread only */
    uint64_t nextPass; /* monotonic ns of the next pass; publisher thread only */
    bool woken;        /* bx_wake (or joining) asked for a pass; publisher thread only */
    bool stirred;      /* a station socket was ready; publisher thread only */
    int released;      /* the publisher thread signals it once it has let go (bx_close waits) */
    /* With a thread, the publisher thread is also the station's worker: it
     * cuts and sends what it has just pushed in the same pass, and sleeps on
     * the station's sockets beside its wake-up, so a block costs one wake-up.
     * Without (passes driven by a test) the station runs its own worker. */
    bool drivesStation;
    QvStationWork work; /* the station's worker values while it drives it; publisher thread only */
};

static void set_status(BxPublisher *p, int32_t status) {
    p->status.store(status, std::memory_order_release);
}

/* Reads the name under the read side of the lock; empty means the default. */
static void copy_name(BxPublisher *p, char out[kNameSize]) {
    pthread_rwlock_rdlock(&p->nameLock);
    memcpy(out, p->name, kNameSize);
    pthread_rwlock_unlock(&p->nameLock);
    out[kNameSize - 1] = '\0';
    if (!out[0]) snprintf(out, kNameSize, "%s", BX_DEFAULT_NAME);
}

/* Status for outlets that have just been started or since confirmed. */
static int32_t outlet_status(BxPublisher *p) {
    PassState &s = p->pass;
    if (!s.streamUp) return s.tap ? BX_STATUS_PORT_BUSY : BX_STATUS_NOTHING;
    if (p->station.advertised.load(std::memory_order_acquire))
        return s.tap ? BX_STATUS_ON_AIR : BX_STATUS_TAP_FAILED;
    return BX_STATUS_UNADVERTISED;
}

static void close_outlets(BxPublisher *p) {
    PassState &s = p->pass;
    if (s.tap) vivid_tap_close(s.tap);
    if (s.stationInit && p->drivesStation) qvstream__stop_driven(&p->station, &p->work);
    if (s.stationInit) qvstream_destroy(&p->station);
    s.tap = nullptr;
    s.streamUp = false;
    s.stationInit = false;
}

static void switch_off(BxPublisher *p) {
    close_outlets(p);
    set_status(p, BX_STATUS_OFF);
    /* Everything still waiting belongs to the broadcast that just ended. */
    p->tail.store(p->head.load(std::memory_order_acquire), std::memory_order_release);
    PassState &s = p->pass;
    s.wasEnabled = false;
    s.lastAudio = 0; /* the engine frame and the tap tick clock carry on */
}

/* The publisher's identity: claimed at the first switch-on and held until
 * the publisher closes, so a switched-off BX keeps it against a duplicated
 * track; claimed again only when the component asked for another one. A
 * fresh identifier given instead of the one asked for becomes the one asked
 * for, so later switch-ons keep it. */
static void claim_identity(BxPublisher *p) {
    char wanted[9];
    pthread_rwlock_rdlock(&p->nameLock);
    memcpy(wanted, p->wantedSid, sizeof wanted);
    pthread_rwlock_unlock(&p->nameLock);
    bool held = p->claim.sid[0] != 0;
    if (held && (!wanted[0] || strcmp(wanted, p->claim.sid) == 0)) return;
    qvstream_release_sid(&p->claim);
    char support[kSidDirSize] = "";
    qvstream_default_sid_dir(support, (int32_t)sizeof support);
    char sid_dir[kSidDirSize];
    snprintf(sid_dir, sizeof sid_dir, "%s/bx", support);
    qvstream_claim_sid(&p->claim, sid_dir, BX_APP, wanted);
    pthread_rwlock_wrlock(&p->nameLock);
    memcpy(p->sid, p->claim.sid, sizeof p->sid);
    memcpy(p->wantedSid, p->claim.sid, sizeof p->wantedSid);
    pthread_rwlock_unlock(&p->nameLock);
}

static int hub_poll(BxPublisher *p);
static void post_dns_call(BxPublisher *p, int call);
static bool dns_call_out(BxPublisher *p);

static bool start_station(BxPublisher *p) {
    uint16_t ports[QVSTREAM_STATION_PORTS];
    int32_t count = 1;
    ports[0] = p->port;
    if (p->findPort) {
        count = QVSTREAM_STATION_PORTS;
        for (int32_t i = 0; i < count; i++) ports[i] = qvstream_station_port(i);
    }
    /* One fixed port: a failed bind is logged; among many, only none free. */
    if (p->drivesStation)
        return qvstream__start_driven_shared(&p->station, ports, count, !p->findPort, &p->work,
                                             hub_poll(p), (uint32_t)p->member) == 0;
    if (!p->findPort) return qvstream_start(&p->station) == 0;
    return qvstream_start_first_free(&p->station, ports, count) == 0;
}

/* The first BX on air takes the tap every reader knows ("master"); any
 * further one is named after its identifier, which is stable and unique
 * among the live stations. Each tap notes which broadcast it carries. */
static VividTap *publish_tap(BxPublisher *p, const char *name) {
    char error[128] = "";
    VividTap *tap =
        vivid_tap_publish(BX_APP, BX_TAP_NAME, 2, 0, error, sizeof error, p->sampleRate);
    if (!tap && strstr(error, "IS ALREADY PUBLISHED"))
        tap = vivid_tap_publish(BX_APP, p->station.sid, 2, 0, nullptr, 0, p->sampleRate);
    char note[128];
    if (p->pass.streamUp)
        snprintf(note, sizeof note, "%s \xc2\xb7 sid %s \xc2\xb7 port %u", name, p->station.sid,
                 (unsigned)p->station.port);
    else
        snprintf(note, sizeof note, "%s \xc2\xb7 sid %s \xc2\xb7 no station", name, p->station.sid);
    vivid_tap_set_note(tap, note);
    return tap;
}

static void switch_on(BxPublisher *p) {
    PassState &s = p->pass;
    set_status(p, BX_STATUS_STARTING);
    claim_identity(p);
    char name[kNameSize];
    copy_name(p, name);

    /* No identifier folder: the claimed identifier replaces the file's. */
    if (qvstream_init(&p->station, BX_APP, name, "output", "out", p->port, "") == 0) {
        memcpy(p->station.sid, p->claim.sid, sizeof p->station.sid);
        /* The converter's filter is made here, with the station, not in a push. */
        qvstream_prepare_rate(&p->station, p->sampleRate);
        s.streamUp = start_station(p);
        if (s.streamUp && p->hub) post_dns_call(p, kAdvertise);
    } else {
        s.streamUp = false;
    }
    qvstream_set_live(&p->station, false); /* the stream starts paused */
    s.tap = publish_tap(p, name);
    set_status(p, outlet_status(p));
    s.stationInit = true; /* also when init or start failed: destroy releases what init made */
    s.wasEnabled = true;
}

/* Keeps the status in step with the advertisement: on air once it is
 * confirmed, unadvertised again when the DNS-SD service goes away (on air
 * would then be untrue), and a new registration tried every second while
 * the service is missing, so the station is advertised again once it is back. */
static void follow_advertisement(BxPublisher *p, uint64_t now) {
    PassState &s = p->pass;
    bool advertised = p->station.advertised.load(std::memory_order_acquire);
    int32_t status = p->status.load(std::memory_order_relaxed);
    if (advertised && status == BX_STATUS_UNADVERTISED)
        set_status(p, s.tap ? BX_STATUS_ON_AIR : BX_STATUS_TAP_FAILED);
    else if (!advertised && (status == BX_STATUS_ON_AIR || status == BX_STATUS_TAP_FAILED))
        set_status(p, BX_STATUS_UNADVERTISED);
    if (advertised || now < s.nextAdvertiseTry || dns_call_out(p)) return;
    if (!p->hub) {
        if (qvstream__readvertise(&p->station)) s.nextAdvertiseTry = now + BX_READVERTISE_MS;
    } else if (p->station.advertLost.load(std::memory_order_acquire)) {
        post_dns_call(p, kReadvertise);
        s.nextAdvertiseTry = now + BX_READVERTISE_MS;
    }
}

static int64_t since_last_push(BxPublisher *p, uint64_t now);

/* How long ago the audio thread handed over frame position of the ring, by
 * the time-stamp counter: its last push (which ended at head) came ago ns
 * ago, and the frames before it came a sample period apart. 0 when that
 * cannot be told. */
static uint64_t handed_over_ago(BxPublisher *p, int64_t ago, uint32_t position, uint32_t head) {
    if (ago < 0 || !(p->sampleRate > 0)) return 0;
    uint32_t last_push = p->pushFrames.load(std::memory_order_relaxed);
    double before_last = (double)(int32_t)(head - last_push - position); /* frames */
    double age = (double)ago + before_last * 1e9 / p->sampleRate;
    return age > 0 ? (uint64_t)age : 0;
}

/* When, by the host's own clock, it handed over frame position of the ring:
 * the last stamped push began at its stamp, and the frames around it came a
 * sample period apart. 0 when the host gave none, or a push was landing. */
static uint64_t handed_over_at(BxPublisher *p, uint32_t position) {
    const uint32_t before = p->stampSeq.load(std::memory_order_acquire);
    if ((before & 1) || !(p->sampleRate > 0)) return 0;
    const uint64_t block_ns = p->pushBlockNs.load(std::memory_order_relaxed);
    const uint32_t start = p->pushStart.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (p->stampSeq.load(std::memory_order_relaxed) != before || !block_ns) return 0;
    const double at = (double)block_ns + (double)(int32_t)(position - start) * 1e9 / p->sampleRate;
    return at > 0 ? (uint64_t)at : 0;
}

/* Hands frames start..head-1 of the ring to the outlets, 512 at a time. The
 * station is told when the audio thread handed each stretch over, so the
 * stream's presentation times follow the host's blocks and not this
 * thread's wake-ups. */
static void consume(BxPublisher *p, uint32_t start, uint32_t head) {
    PassState &s = p->pass;
    float left[BX_CHUNK_FRAMES], right[BX_CHUNK_FRAMES], interleaved[BX_CHUNK_FRAMES * 2];
    const int64_t ago = s.streamUp ? since_last_push(p, qvwake_now_ns()) : -1;
    for (uint32_t position = start; position != head;) {
        uint32_t n = head - position < BX_CHUNK_FRAMES ? head - position : BX_CHUNK_FRAMES;
        for (uint32_t i = 0; i < n; i++) {
            const float *frame = p->ring + 2 * ((position + i) & (BX_RING_FRAMES - 1));
            left[i] = interleaved[2 * i] = frame[0];
            right[i] = interleaved[2 * i + 1] = frame[1];
        }
        if (s.streamUp) {
            qvstream_set_push_time(&p->station, handed_over_at(p, position));
            qvstream_set_push_age(&p->station, handed_over_ago(p, ago, position, head));
            qvstream_push_rate(&p->station, interleaved, (int32_t)n, p->sampleRate);
        }
        if (s.tap) vivid_tap_write(s.tap, left, right, (int32_t)n, s.engineFrame);
        s.engineFrame += n;
        position += n;
    }
}

/* One pass of the publisher loop. clock_ms null: read the monotonic clock.
 * True when it handed new audio to the outlets. */
static bool run_pass(BxPublisher *p, const uint64_t *clock_ms) {
    PassState &s = p->pass;
    bool enabled = p->enabled.load(std::memory_order_acquire);
    if (enabled != s.wasEnabled) {
        if (!enabled) {
            /* A DNS-SD call still out for this station: off once it is done. */
            if (!dns_call_out(p)) switch_off(p);
            return false;
        }
        switch_on(p);
    }
    uint32_t head = p->head.load(std::memory_order_acquire);
    uint32_t tail = p->tail.load(std::memory_order_relaxed); /* only this thread writes it */
    uint64_t now = clock_ms ? *clock_ms : GetTickCount64();
    if (s.streamUp) follow_advertisement(p, now);

    bool consumed = false;
    uint32_t start = head - tail > BX_BACKLOG_FRAMES ? head - BX_BACKLOG_FRAMES : tail;
    if (enabled && (s.streamUp || s.tap) && start != head) {
        if (s.streamUp && s.lastAudio == 0) qvstream_set_live(&p->station, true);
        consume(p, start, head);
        s.lastAudio = now;
        consumed = true;
    } else if (s.streamUp && s.lastAudio != 0 && now - s.lastAudio > BX_PAUSE_AFTER_MS) {
        qvstream_set_live(&p->station, false);
        s.lastAudio = 0;
    }
    p->tail.store(head, std::memory_order_release);
    if (s.tap && now - s.lastTapTick >= BX_TAP_TICK_MS) {
        vivid_tap_tick(s.tap, nullptr);
        s.lastTapTick = now;
    }
    return consumed;
}

/* How long ago, by the time-stamp counter, the last block was pushed; -1
 * when that cannot be told (no counter, its rate not known yet, or a reading
 * that makes no sense). */
static int64_t since_last_push(BxPublisher *p, uint64_t now) {
    Schedule &t = p->schedule;
    uint64_t pushed = p->pushCycles.load(std::memory_order_relaxed), cycles = stamp_cycles();
    if (!pushed || !cycles || cycles <= t.cycles0 || now <= t.ns0 || now - t.ns0 < 20 * kNsPerMs)
        return -1;
    if (cycles < pushed) return 0; /* read on a processor whose counter runs a little behind */
    double ns_per_cycle = (double)(now - t.ns0) / (double)(cycles - t.cycles0);
    double ago = (double)(cycles - pushed) * ns_per_cycle;
    return ago < 1e9 ? (int64_t)ago : -1;
}

/* Whether anybody follows the broadcast: a listener the station counts, or
 * a reader of the tap. Neither asks the kernel. */
static bool followed(BxPublisher *p) {
    PassState &s = p->pass;
    if (s.streamUp && p->station.listeners.load(std::memory_order_acquire) > 0) return true;
    return vivid_tap_followed(s.tap) > 0;
}

/* How long passes may be apart while nobody follows: kQuietNs, or half the
 * backlog's length at the host's rate where that is shorter. */
static uint64_t quiet_span(BxPublisher *p) {
    if (!(p->sampleRate > 0)) return 0;
    uint64_t half_backlog = (uint64_t)(BX_BACKLOG_FRAMES / 2 * 1e9 / p->sampleRate);
    return half_backlog < kQuietNs ? half_backlog : kQuietNs;
}

/* The monotonic time of the next pass, after a pass at now (ns) that did or
 * did not find audio. */
static uint64_t next_pass_ns(BxPublisher *p, bool found, uint64_t now) {
    Schedule &t = p->schedule;
    t.quiet = false;
    if (!p->pass.wasEnabled) {
        t.on = false;
        return now + kOffSleepNs;
    }
    if (!t.on) { /* just switched on: audio is expected now */
        t.on = true;
        t.misses = 0;
        t.expectSince = now;
    }
    if (found) {
        t.misses = 0;
        t.expectSince = now;
        uint64_t frames = p->pushFrames.load(std::memory_order_relaxed);
        uint64_t period = p->sampleRate > 0 ? (uint64_t)((double)frames * 1e9 / p->sampleRate) : 0;
        int64_t ago = since_last_push(p, now);
        uint64_t next = ago >= 0 && (uint64_t)ago <= period + kBackoffNs
                            ? now - (uint64_t)ago + period + kMarginNs
                            : now + period / 2; /* arrival unknown: look twice a block */
        if (!followed(p)) {
            uint64_t quiet = now + quiet_span(p);
            t.quiet = quiet > next;
            if (t.quiet) next = quiet;
        }
        return next > now + kMinSleepNs ? next : now + kMinSleepNs;
    }
    uint64_t step = kFirstRetryNs << (t.misses < 16 ? t.misses : 16);
    uint64_t longest = t.misses < kLateRetries                               ? kLateStepNs
                       : now - t.expectSince <= BX_PAUSE_AFTER_MS * kNsPerMs ? kBackoffNs
                                                                             : kIdleBackoffNs;
    t.misses++;
    return now + (step < longest ? step : longest);
}

/* Stores n frames as (left, right) pairs: the audio thread's copy, written
 * for SSE2 (always there on x86-64), with a plain loop for the rest. */
static void interleave(float *out, const float *left, const float *right, uint32_t n) {
    uint32_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        __m128 l0 = _mm_loadu_ps(left + i), r0 = _mm_loadu_ps(right + i);
        __m128 l1 = _mm_loadu_ps(left + i + 4), r1 = _mm_loadu_ps(right + i + 4);
        _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(l0, r0));
        _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(l0, r0));
        _mm_storeu_ps(out + 2 * i + 8, _mm_unpacklo_ps(l1, r1));
        _mm_storeu_ps(out + 2 * i + 12, _mm_unpackhi_ps(l1, r1));
    }
#endif
    for (; i < n; i++) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}

/* ---- The publisher thread ------------------------------------------------ */

/* One thread serves every publisher of the process, up to kHubMembers of them
 * (the next ones get a thread of their own, kHubMembers at a time). Instances
 * in one host get their blocks at nearly the same moment, so one wake-up
 * takes all their audio: a wake-up costs tens of microseconds on a busy or
 * virtual machine, sixteen BX would otherwise pay it sixteen times a block.
 * Each member keeps its own schedule; the thread sleeps in one epoll set
 * holding every member's wake-up and its station's sockets, until one is
 * ready or the earliest member's next pass or station deadline. The thread
 * starts with its first member and ends with its last, so no thread outlives
 * the publishers (the library may then be unloaded).
 *
 * Members come and go under gHubLock (main threads only; the thread itself
 * never takes it): bx_open places the publisher, its wake-up in the set, and
 * then signals it so the thread takes it up at once; bx_close clears running
 * and waits on released, which the thread signals once it has closed the
 * publisher's outlets and let go of it. */
constexpr int kHubMembers = 16;
constexpr int kHubs = 64; /* 1024 publishers in one process */
/* Events' data: the high half says whose. A member's station tags its own
 * sockets with the member's place; its wake-up has kWakeTag plus the place. */
constexpr uint32_t kWakeTag = kHubMembers;
constexpr uint32_t kHubTag = UINT32_MAX;
constexpr uint64_t kCallLookNs = 10000000ull; /* a closing member whose DNS-SD call is out */

struct Hub {
    HANDLE thread;              /* runs while members > 0 */
    int poll;                   /* the shared epoll set; -1 while no thread */
    int wake;                   /* wakes the thread to end */
    std::atomic<bool> stopping; /* set before wake, to end the threads */
    int members;                /* under gHubLock */
    std::atomic<BxPublisher *>
        member[kHubMembers]; /* stored (release) by bx_open, cleared by the thread */
    /* Calls that may wait on the DNS-SD daemon are made by a thread of their
     * own, so a daemon that stops answering holds up no member's audio: the
     * thread posts a call in dnsCall (release) and signals dnsWake; the DNS-SD
     * thread makes it and clears it (release). While a member's call is out,
     * the thread neither switches it off (it does at the first pass after)
     * nor lets go of it (it looks again every kCallLookNs). Nobody waits on
     * the DNS-SD thread, so it signals nobody. */
    HANDLE dnsThread;
    int dnsWake;
    std::atomic<int> dnsCall[kHubMembers];
};

static pthread_mutex_t gHubLock = PTHREAD_MUTEX_INITIALIZER;
static Hub gHubs[kHubs];

static int hub_poll(BxPublisher *p) { return p->hub ? p->hub->poll : -1; }

static void make_dns_call(BxPublisher *p, int call) {
    if (call == kAdvertise) qvstream__advertise(&p->station);
    if (call == kReadvertise) qvstream__readvertise(&p->station);
}

/* A call that may wait on the DNS-SD daemon: to the hub's DNS-SD thread, or
 * made at once by a publisher whose passes a test drives. */
static void post_dns_call(BxPublisher *p, int call) {
    if (!p->hub) {
        make_dns_call(p, call);
        return;
    }
    p->hub->dnsCall[p->member].store(call, std::memory_order_release);
    qvwake_signal(p->hub->dnsWake);
}

static bool dns_call_out(BxPublisher *p) {
    return p->hub && p->hub->dnsCall[p->member].load(std::memory_order_acquire) != kNoCall;
}

static void watch_wake(Hub *h, int wake, int member) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = (uint64_t)(kWakeTag + (uint32_t)member) << 32;
    epoll_ctl(h->poll, EPOLL_CTL_ADD, qvwake_fd(wake), &event);
}

/* A member's turn in a wake-up: a pass when its schedule says so, bx_wake
 * asked or (while nobody followed) a station socket stirred; then the
 * station's own pass, so what was just pushed goes out in the same wake-up,
 * and only then the next pass's time, as the station has just counted its
 * listeners. Returns when the member next needs the thread. */
static uint64_t serve(BxPublisher *p, uint64_t now) {
    /* Taking a quiet member's blocks early costs nothing, and its next
     * passes fall in with the others' from then on. A member on the block
     * rhythm is never served before its time, which has the margin for a
     * block that comes a little late: gathered() puts the wake-up off
     * instead, till the last of the members due together. */
    uint64_t early = p->schedule.quiet ? quiet_span(p) / 2 : 0;
    bool due = p->woken || now + early >= p->nextPass;
    bool stirred = !due && p->stirred && p->schedule.quiet;
    bool found = (due || stirred) && run_pass(p, nullptr);
    if (p->pass.streamUp) qvstream__drive_pass(&p->work);
    /* Audio was flowing: a stirred pass that found none keeps to it. */
    if (due || stirred) p->nextPass = next_pass_ns(p, found || stirred, qvwake_now_ns());
    p->woken = p->stirred = false;
    uint64_t next = p->nextPass;
    if (p->pass.streamUp) {
        qvstream__drive_before_sleep(&p->work);
        uint64_t station = qvstream__drive_deadline(&p->work);
        if (station < next) next = station;
    }
    return next;
}

/* The member is closing: its outlets are closed on this thread, which then
 * lets go of it for good. */
static void let_go(Hub *h, int member, BxPublisher *p) {
    close_outlets(p);
    qvstream_release_sid(&p->claim);
    epoll_ctl(h->poll, EPOLL_CTL_DEL, qvwake_fd(p->wake), nullptr);
    h->member[member].store(nullptr, std::memory_order_release);
    qvwake_signal(p->released);
}

static void hub_sleep(Hub *h, uint64_t until) {
    struct epoll_event ready[kHubMembers * (2 + QVSTREAM_MAX_LISTENERS) + 1];
    const int room = (int)(sizeof ready / sizeof ready[0]);
    int events = qvwake_epoll_until(h->poll, ready, room, until);
    for (int e = 0; e < events; e++) {
        uint64_t data = ready[e].data.u64;
        uint32_t tag = (uint32_t)(data >> 32);
        if (tag >= 2 * (uint32_t)kHubMembers) {
            qvwake_clear(h->wake);
            continue;
        }
        BxPublisher *p = h->member[tag % kHubMembers].load(std::memory_order_acquire);
        if (!p) continue;
        if (tag >= kWakeTag) {
            qvwake_clear(p->wake);
            p->woken = true;
        } else {
            qvstream__drive_event(&p->work, data, ready[e].events);
            p->stirred = true;
        }
    }
}

/* When to wake for the members' next times: the earliest, put off until
 * the last of those that fall within kGatherNs of it, so members whose host
 * blocks came a little apart are served in one wake-up. A block goes out at
 * most that much later; its presentation time is the host's, so the
 * receivers' timing does not move. */
constexpr uint64_t kGatherNs = 1000000ull;
static uint64_t gathered(const uint64_t *next, int count) {
    uint64_t earliest = UINT64_MAX;
    for (int i = 0; i < count; i++)
        if (next[i] < earliest) earliest = next[i];
    if (earliest == UINT64_MAX) return earliest;
    uint64_t until = earliest;
    for (int i = 0; i < count; i++)
        if (next[i] > until && next[i] - earliest <= kGatherNs) until = next[i];
    return until;
}

static DWORD hub_main(LPVOID argument) {
    Hub *h = (Hub *)argument;
    pthread_setname_np(pthread_self(), "qv-publisher"); /* as top -H and /proc show it */
    qvrt_request();
    while (!h->stopping.load(std::memory_order_acquire)) {
        uint64_t now = qvwake_now_ns(), next[kHubMembers];
        int count = 0;
        for (int i = 0; i < kHubMembers; i++) {
            BxPublisher *p = h->member[i].load(std::memory_order_acquire);
            if (!p) continue;
            if (!p->running.load(std::memory_order_acquire)) {
                if (!dns_call_out(p))
                    let_go(h, i, p);
                else
                    next[count++] = now + kCallLookNs;
                continue;
            }
            next[count++] = serve(p, now);
        }
        hub_sleep(h, gathered(next, count));
    }
    return 0;
}

static DWORD dns_main(LPVOID argument) {
    Hub *h = (Hub *)argument;
    pthread_setname_np(pthread_self(), "qv-bx-dnssd");
    while (!h->stopping.load(std::memory_order_acquire)) {
        qvwake_wait(h->dnsWake, UINT64_MAX);
        for (int i = 0; i < kHubMembers; i++) {
            int call = h->dnsCall[i].load(std::memory_order_acquire);
            if (call == kNoCall) continue;
            /* Not let go while its call is out. */
            BxPublisher *p = h->member[i].load(std::memory_order_acquire);
            if (p) make_dns_call(p, call);
            h->dnsCall[i].store(kNoCall, std::memory_order_release);
        }
    }
    return 0;
}

static void close_hub(Hub *h) {
    if (h->poll >= 0) close(h->poll);
    qvwake_close(h->wake);
    qvwake_close(h->dnsWake);
    h->poll = h->wake = h->dnsWake = -1;
}

static void stop_hub(Hub *h) {
    h->stopping.store(true, std::memory_order_release);
    qvwake_signal(h->wake);
    qvwake_signal(h->dnsWake);
    WaitForSingleObject(h->thread, INFINITE);
    WaitForSingleObject(h->dnsThread, INFINITE);
    CloseHandle(h->thread);
    CloseHandle(h->dnsThread);
    h->thread = h->dnsThread = nullptr;
    close_hub(h);
}

static bool start_hub(Hub *h) {
    h->stopping.store(false, std::memory_order_relaxed);
    h->poll = epoll_create1(EPOLL_CLOEXEC);
    h->wake = qvwake_open();
    h->dnsWake = qvwake_open();
    if (h->poll >= 0 && h->wake >= 0 && h->dnsWake >= 0) {
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u64 = (uint64_t)kHubTag << 32;
        epoll_ctl(h->poll, EPOLL_CTL_ADD, qvwake_fd(h->wake), &event);
        h->dnsThread = CreateThread(nullptr, 0, dns_main, h, 0, nullptr);
    }
    if (h->dnsThread) h->thread = CreateThread(nullptr, 0, hub_main, h, 0, nullptr);
    if (h->thread) return true;
    if (h->dnsThread) {
        h->stopping.store(true, std::memory_order_release);
        qvwake_signal(h->dnsWake);
        WaitForSingleObject(h->dnsThread, INFINITE);
        CloseHandle(h->dnsThread);
        h->dnsThread = nullptr;
    }
    close_hub(h);
    return false;
}

/* Places p with a thread that has room, starting one if need be. */
static bool join_hub(BxPublisher *p) {
    pthread_mutex_lock(&gHubLock);
    Hub *h = nullptr;
    for (Hub &candidate : gHubs)
        if (candidate.members < kHubMembers && (candidate.thread || !h)) {
            h = &candidate;
            if (candidate.thread) break;
        }
    bool placed = h && (h->thread || start_hub(h));
    if (placed) {
        int i = 0;
        while (h->member[i].load(std::memory_order_relaxed)) i++;
        p->hub = h;
        p->member = i;
        p->woken = true; /* the first pass at once */
        h->members++;
        watch_wake(h, p->wake, i);
        h->member[i].store(p, std::memory_order_release);
        qvwake_signal(p->wake);
    }
    pthread_mutex_unlock(&gHubLock);
    return placed;
}

/* Waits until the thread has let go of p (running already cleared); the
 * thread ends with its last member. */
static void leave_hub(BxPublisher *p) {
    qvwake_signal(p->wake);
    qvwake_wait(p->released, UINT64_MAX);
    pthread_mutex_lock(&gHubLock);
    Hub *h = p->hub;
    if (--h->members == 0) stop_hub(h);
    pthread_mutex_unlock(&gHubLock);
}

static BxPublisher *open_publisher(double sample_rate, uint16_t port, bool find_port,
                                   bool with_thread) {
    BxPublisher *p = new (std::nothrow) BxPublisher(); /* value-initialised: all zero */
    if (!p) return nullptr;
    p->sampleRate = sample_rate;
    p->port = port;
    p->findPort = find_port;
    p->drivesStation = with_thread;
    p->claim.fd = -1;
    if (pthread_rwlock_init(&p->nameLock, nullptr) != 0) {
        delete p;
        return nullptr;
    }
    p->running.store(true, std::memory_order_release);
    p->schedule.cycles0 = stamp_cycles();
    p->schedule.ns0 = qvwake_now_ns();
    p->wake = p->released = -1;
    if (with_thread) {
        p->wake = qvwake_open();
        p->released = qvwake_open();
        if (p->wake < 0 || p->released < 0 || !join_hub(p)) {
            qvwake_close(p->wake);
            qvwake_close(p->released);
            pthread_rwlock_destroy(&p->nameLock);
            delete p;
            return nullptr;
        }
    }
    return p;
}

extern "C" {

BxPublisher *bx_open(double sample_rate) {
    return open_publisher(sample_rate, BX_STATION_PORT, true, true);
}

void bx_set_identity(BxPublisher *publisher, const char *sid) {
    if (!publisher) return;
    pthread_rwlock_wrlock(&publisher->nameLock);
    snprintf(publisher->wantedSid, sizeof publisher->wantedSid, "%s", sid ? sid : "");
    pthread_rwlock_unlock(&publisher->nameLock);
}

int bx_identity(BxPublisher *publisher, char sid[9]) {
    if (!publisher || !sid) return 0;
    pthread_rwlock_rdlock(&publisher->nameLock);
    memcpy(sid, publisher->sid, 9);
    pthread_rwlock_unlock(&publisher->nameLock);
    sid[8] = 0;
    return sid[0] != 0;
}

void bx_set_name(BxPublisher *publisher, const char *name) {
    if (!publisher) return;
    pthread_rwlock_wrlock(&publisher->nameLock);
    snprintf(publisher->name, sizeof publisher->name, "%s", name ? name : "");
    pthread_rwlock_unlock(&publisher->nameLock);
}

int32_t bx_status(BxPublisher *publisher) {
    return publisher ? publisher->status.load(std::memory_order_acquire) : 0;
}

void bx_enable(BxPublisher *publisher, int on) {
    if (publisher) publisher->enabled.store(on != 0, std::memory_order_release);
}

void bx_wake(BxPublisher *publisher) {
    if (publisher) qvwake_signal(publisher->wake);
}

void bx_push(BxPublisher *publisher, const float *left, const float *right, int32_t frames) {
    bx_push_at(publisher, left, right, frames, 0);
}

void bx_push_at(BxPublisher *publisher, const float *left, const float *right, int32_t frames,
                uint64_t block_ns) {
    if (!publisher || !publisher->enabled.load(std::memory_order_acquire) || !left || !right ||
        frames < 1)
        return;
    uint32_t head =
        publisher->head.load(std::memory_order_relaxed); /* only this thread writes it */
    uint32_t tail = publisher->tail.load(std::memory_order_acquire);
    uint32_t space = BX_RING_FRAMES - (head - tail);
    uint32_t count = (uint32_t)frames < space ? (uint32_t)frames : space;
    if (count < 1) return; /* full: the oldest waiting audio is never overwritten */
    /* At most two stretches: up to the end of the ring, then from its start. */
    uint32_t at = head & (BX_RING_FRAMES - 1);
    uint32_t first = count < BX_RING_FRAMES - at ? count : BX_RING_FRAMES - at;
    interleave(publisher->ring + 2 * (size_t)at, left, right, first);
    interleave(publisher->ring, left + first, right + first, count - first);
    /* When the block came, for the publisher's schedule. */
    publisher->pushCycles.store(stamp_cycles(), std::memory_order_relaxed);
    publisher->pushFrames.store((uint32_t)frames, std::memory_order_relaxed);
    const uint32_t seq = publisher->stampSeq.load(std::memory_order_relaxed);
    publisher->stampSeq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    publisher->pushBlockNs.store(block_ns, std::memory_order_relaxed);
    publisher->pushStart.store(head, std::memory_order_relaxed);
    publisher->stampSeq.store(seq + 2, std::memory_order_release);
    publisher->head.store(head + count, std::memory_order_release);
}

void bx_close(BxPublisher *publisher) {
    if (!publisher) return;
    publisher->running.store(false, std::memory_order_release);
    if (publisher->hub) {
        leave_hub(publisher);
        qvwake_close(publisher->wake);
        qvwake_close(publisher->released);
    } else {
        close_outlets(publisher); /* passes were driven by the caller */
        qvstream_release_sid(&publisher->claim);
    }
    pthread_rwlock_destroy(&publisher->nameLock);
    delete publisher;
}

} // extern "C"

/* ---- Test seams ------------------------------------------------------- */

BxPublisher *bx__open_on_port(double sample_rate, uint16_t port, int with_thread) {
    return open_publisher(sample_rate, port, false, with_thread != 0);
}

void bx__pass(BxPublisher *publisher, uint64_t now_ms) {
    if (publisher && !publisher->hub) run_pass(publisher, &now_ms);
}

uint64_t bx__next_pass_ns(BxPublisher *publisher, int found, uint64_t now_ns) {
    if (!publisher || publisher->hub) return 0;
    return next_pass_ns(publisher, found != 0, now_ns);
}

QvStation *bx__station(BxPublisher *publisher) { return publisher ? &publisher->station : nullptr; }

VividTap *bx__tap(BxPublisher *publisher) { return publisher ? publisher->pass.tap : nullptr; }

int bx__station_up(BxPublisher *publisher) { return publisher && publisher->pass.streamUp; }

uint32_t bx__waiting(BxPublisher *publisher) {
    if (!publisher) return 0;
    return publisher->head.load(std::memory_order_acquire) -
           publisher->tail.load(std::memory_order_acquire);
}

void bx__ring_frame(BxPublisher *publisher, uint32_t k, float *left, float *right) {
    if (!publisher) return;
    const float *frame = publisher->ring + 2 * (k & (BX_RING_FRAMES - 1));
    if (left) *left = frame[0];
    if (right) *right = frame[1];
}
