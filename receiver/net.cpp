/* net.cpp: dialling, the connect pass, and the net thread that reads every
 * open stream connection of the process's receivers into their sources'
 * sample rings.
 *
 * One thread (a hub) serves up to 16 receivers of the process, and another
 * starts for the next 16: their non-blocking sockets and wake-ups all sit in
 * the hub's one epoll set, so a burst of blocks from several stations is
 * read in one wake-up. It sleeps there until data comes, the next ping of any
 * of its receivers is due, or another thread wakes it (a socket handed over,
 * a source deselected, a receiver leaving). The set keeps its sockets between
 * sleeps, so a sleep costs one call that looks at no socket that has nothing
 * to say. Each pass runs every receiver's own steps in turn (close what was
 * deselected or went silent, watch new sockets, ping), under that receiver's
 * lock as a receiver's own worker would. The thread starts with the first
 * receiver and is joined when the last one leaves; it asks for real-time
 * scheduling where the system allows. Each readable socket is read until it
 * has given what it held (a read returns less than asked for, or would
 * block) or for at most eight reads a pass, so a peer that sends without
 * pause can neither starve the other sources nor keep its own deselection
 * from closing it; the bytes are split into messages in the slot's 8 KiB
 * buffer, so a partial message is the only thing ever carried over between
 * reads.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "compat/wake.h"
#include "receiver/receiver_internal.h"

/* Reads of one socket in one pass of the net thread: 64 KiB, about a third of
 * a second of stream, so a live stream is always drained, while the rest of a
 * flood waits for the next pass. */
#define READS_PER_PASS 8

static void lock(QvRecv *receiver) { pthread_mutex_lock(&receiver->lock); }
static void unlock(QvRecv *receiver) { pthread_mutex_unlock(&receiver->lock); }

/* A diagnostic counter has one writer at a time (the net thread, or the
 * connect pass before the socket is handed over). */
static void count(std::atomic<uint64_t> &counter, uint64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

/* The hello goes through the wire library, which cleans the names: a quote
 * or a control byte in this computer's name can neither cut the name the
 * station reads nor turn a listener into a probe. */
size_t qvrecv__hello(QvRecv *receiver, uint8_t *out, size_t room, int probe) {
    return qvwire_encode_hello(out, room, QVWIRE_LISTENER_APP, receiver->an, receiver->dev, probe);
}

/* ---- dial ------------------------------------------------------------------ */

/* Waits until a connecting socket is writable; 1 when it connected. */
static int finish_connect(int fd, int timeout_ms) {
    struct pollfd entry = {fd, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&entry, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || !(entry.revents & (POLLOUT | POLLERR | POLLHUP))) return 0;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return 0;
    return error == 0;
}

/* Sockets are made close-on-exec (the scout runs a command with popen) and
 * every send passes MSG_NOSIGNAL, so a peer that went away never raises
 * SIGPIPE in the host. */
int qvrecv__dial(const char *host, uint32_t port, int timeout_ms) {
    if (!host || !host[0]) return -1;
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *addresses = nullptr;
    if (getaddrinfo(host, service, &hints, &addresses) != 0 || !addresses) return -1;
    int connected = -1;
    for (struct addrinfo *a = addresses; a && connected < 0; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            connected = fd;
        } else if ((errno == EINPROGRESS || errno == EAGAIN) && finish_connect(fd, timeout_ms)) {
            connected = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(addresses);
    return connected;
}

/* ---- Connect pass (scout thread) ----------------------------------------- */

static int dial_timeout(QvRecv *receiver, int local) {
    if (local) return 200;
    return receiver->pluginMode ? 650 : 1500;
}

/* A station reached at a loopback address, or found by the local probe,
 * runs on this computer and reads the same monotonic clock as we do. */
static int on_this_computer(const char *host, int local) {
    return local || strncmp(host, "127.", 4) == 0 || strcmp(host, "::1") == 0 ||
           strcmp(host, "localhost") == 0;
}

/* Dials one slot if it is due; the lock is not held across dial or send. */
static void connect_slot(QvRecv *receiver, SourceSlot *slot) {
    char host[sizeof slot->host];
    char sid[sizeof slot->sid];
    uint32_t port;
    int local;
    lock(receiver);
    int due = slot->used && slot->want && slot->fd == -1 && slot->host[0] &&
              qvrecv__now(receiver) >= slot->nextTry;
    if (due) {
        memcpy(host, slot->host, sizeof host);
        memcpy(sid, slot->sid, sizeof sid);
        port = slot->port;
        local = slot->local;
        if (slot->state != QVRECV_ENDED && slot->state != QVRECV_WAITING)
            slot->state = QVRECV_CONNECTING;
    }
    unlock(receiver);
    if (!due) return;

    int fd = qvrecv__dial(host, port, dial_timeout(receiver, local));
    if (fd >= 0) {
        uint8_t hello[QVWIRE_HELLO_MAX_BYTES];
        size_t length = qvrecv__hello(receiver, hello, sizeof hello, 0);
        if (send(fd, hello, length, MSG_NOSIGNAL) != (ssize_t)length) {
            close(fd);
            fd = -1;
        }
    }

    lock(receiver);
    if (fd < 0) {
        if (slot->state != QVRECV_ENDED) slot->state = QVRECV_WAITING;
        slot->nextTry = qvrecv__now(receiver) + RECV_REDIAL_MS;
        if (strcmp(slot->sid, sid) == 0 && strcmp(slot->host, host) == 0 && slot->port == port)
            qvrecv__address_failed(receiver, slot);
    } else if (slot->used && slot->want && slot->fd == -1 && strcmp(slot->sid, sid) == 0 &&
               strcmp(slot->host, host) == 0 && slot->port == port) {
        slot->rxFill = 0;
        slot->haveIndex = 0;
        slot->ended = 0;
        slot->pingDueNs = 0;
        slot->haveOffset = 0;
        slot->entryKnown.store(0, std::memory_order_relaxed);
        slot->connectedAt = qvrecv__now(receiver);
        slot->audioAt = 0;
        slot->headerSeen = 0;
        qvrecv__timeline_restart(slot);
        slot->dllOneClock = on_this_computer(host, local);
        count(slot->connections, 1);
        slot->resetPos.exchange(slot->writePos.load(std::memory_order_relaxed),
                                std::memory_order_acq_rel);
        slot->resync.exchange(1, std::memory_order_acq_rel);
        slot->active.store(1, std::memory_order_release);
        slot->state = QVRECV_LIVE;
        slot->fd = fd;
        qvwake_signal(receiver->netWake);
    } else {
        close(fd);
    }
    unlock(receiver);
}

void qvrecv__connect_pass(QvRecv *receiver) {
    for (SourceSlot &slot : receiver->slots) {
        if (!receiver->running.load(std::memory_order_acquire)) return;
        connect_slot(receiver, &slot);
    }
}

/* ---- Message handling (net thread) ---------------------------------------- */

/* The ring is overwritten without waiting for the mixer, which keeps its read
 * position more than 4096 frames clear of the write head; the thread
 * sanitizer cannot see that distance, so the loops that touch ring samples
 * are not instrumented for it. */
#if defined(__clang__) || defined(__GNUC__)
#define RING_ACCESS __attribute__((no_sanitize("thread")))
#else
#define RING_ACCESS
#endif

RING_ACCESS static void write_silence(float *ring, uint64_t from, uint64_t count) {
    for (uint64_t w = from; w < from + count; w++) {
        size_t at = (size_t)(2 * w) & (RECV_RING_FLOATS - 1);
        ring[at] = 0.0f;
        ring[at + 1] = 0.0f;
    }
}

/* Decodes a block's samples into the ring from frame `from` on, in at most
 * two runs around the ring's end. */
RING_ACCESS static void write_pcm(float *ring, uint64_t from, const uint8_t *pcm, uint32_t frames) {
    size_t at = (size_t)(2 * from) & (RECV_RING_FLOATS - 1);
    size_t samples = 2 * (size_t)frames;
    size_t first = samples < RECV_RING_FLOATS - at ? samples : RECV_RING_FLOATS - at;
    qvwire_decode_pcm16(pcm, 0, first, ring + at);
    qvwire_decode_pcm16(pcm, first, samples - first, ring);
}

static void resynchronise(SourceSlot *slot) {
    qvrecv__timeline_restart(slot);
    slot->resetPos.exchange(slot->writePos.load(std::memory_order_relaxed),
                            std::memory_order_acq_rel);
    slot->resync.exchange(1, std::memory_order_acq_rel);
    count(slot->resyncs, 1);
}

/* ---- Delay measurement (net thread) ---------------------------------------
 * Every second the worker pings the station with its own monotonic time; the
 * pong carries the station's clock, which maps station times to local ones
 * (the pong with the shortest round trip wins, as its midpoint is the most
 * exact). An audio block's presentation time says when its first frame
 * entered the station, so each block tells when ring position 0 would have
 * entered it; the mixer's read position then gives the delay. */

#define PING_PERIOD_NS 1000000000ull

uint64_t qvrecv__monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

static void ping_if_due(SourceSlot *slot, int fd) {
    uint64_t now = qvrecv__monotonic_ns();
    if (now < slot->pingDueNs) return;
    slot->pingDueNs = now + PING_PERIOD_NS;
    uint8_t value[8], ping[QVWIRE_PREFIX_BYTES + 8];
    qvwire_put_u64(value, now);
    size_t length = qvwire_encode_ping(ping, value);
    /* A full send buffer just skips this ping; the next comes a second later. */
    (void)send(fd, ping, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static void handle_pong(SourceSlot *slot, const uint8_t *body, size_t length) {
    uint8_t value[8];
    uint64_t handled = 0, queued = 0;
    if (!qvwire_parse_pong(body, length, value, &handled, &queued)) return;
    uint64_t sent = qvwire_get_u64(value), now = qvrecv__monotonic_ns();
    /* Only an answer to one of our own recent pings says anything. */
    if (sent > now || now - sent > 10 * PING_PERIOD_NS) return;
    uint64_t station_time = queued >= handled ? queued - handled : 0;
    uint64_t round_trip = now - sent > station_time ? now - sent - station_time : 0;
    if (slot->haveOffset && round_trip > 2 * slot->bestRttNs + 1000000ull) return;
    slot->clockOffsetNs =
        ((double)handled + (double)queued) / 2.0 - ((double)sent + (double)now) / 2.0;
    if (!slot->haveOffset || round_trip < slot->bestRttNs) slot->bestRttNs = round_trip;
    slot->haveOffset = 1;
}

/* After a block landed at ring position first: when ring position 0 would
 * have entered the station, on the local clock. */
static void note_entry(SourceSlot *slot, const QvWireAudio *audio, uint64_t first) {
    if (!slot->haveOffset) return;
    double entered = (double)audio->time_ns - slot->clockOffsetNs;
    slot->entryOrigin.store(entered - (double)first * (1e9 / QVWIRE_RATE),
                            std::memory_order_relaxed);
    slot->entryKnown.store(1, std::memory_order_release);
}

static void handle_audio(QvRecv *receiver, SourceSlot *slot, const uint8_t *message, size_t total) {
    QvWireAudio audio;
    if (!qvwire_parse_audio(message, total, &audio)) return; /* unusable: skipped */
    if (!slot->audioAt) {
        /* Audio on this connection: the address is the station's. */
        lock(receiver);
        slot->answered = 1;
        slot->unanswering = slot->addrFailed = 0;
        unlock(receiver);
    }
    slot->audioAt = qvrecv__now(receiver);
    if (!slot->audioAt) slot->audioAt = 1;
    uint64_t gap = 0;
    int step = qvwire_timeline(&audio, slot->haveIndex, slot->nextIndex, &gap);
    if (step == QVWIRE_RESTART) {
        resynchronise(slot);
    } else if (step == QVWIRE_GAP) {
        uint64_t w = slot->writePos.load(std::memory_order_relaxed);
        write_silence(slot->sampleRing, w, gap);
        slot->writePos.store(w + gap, std::memory_order_release);
        count(slot->filled, gap);
    }

    uint64_t w = slot->writePos.load(std::memory_order_relaxed);
    if (audio.pcm)
        write_pcm(slot->sampleRing, w, audio.pcm, audio.frames);
    else
        write_silence(slot->sampleRing, w, audio.frames);
    slot->writePos.store(w + audio.frames, std::memory_order_release);
    /* When the block's end entered the station (0: the station does not say). */
    uint64_t entered =
        audio.time_ns ? audio.time_ns + audio.frames * 1000000000ull / QVWIRE_RATE : 0;
    qvrecv__note_arrival(slot, w + audio.frames, entered, qvrecv__monotonic_ns());
    slot->nextIndex = audio.index + audio.frames;
    slot->haveIndex = 1;
    count(slot->received, audio.frames);
    note_entry(slot, &audio, w);
}

/* Takes the station's name and kind from its header. A header naming
 * another station (another one took the port, or the address now leads
 * elsewhere) ends the connection before any of its audio is heard, and the
 * slot forgets the address until discovery reports the source again.
 * Returns -1 then, else 0. */
static int handle_header(QvRecv *receiver, SourceSlot *slot, const uint8_t *body, size_t length) {
    QvWireStation station;
    qvwire_read_header(body, length, &station);
    lock(receiver);
    int same = !station.sid[0] || strcmp(station.sid, slot->sid) == 0;
    slot->headerSeen = 1;
    if (!same) {
        /* The next address claiming the sid, if any, is tried at once. */
        qvrecv__address_failed(receiver, slot);
        if (slot->addrFailed) {
            slot->host[0] = 0;
            slot->port = 0;
            slot->local = 0;
        }
    } else {
        if (station.an[0]) memcpy(slot->an, station.an, sizeof station.an);
        if (station.kind[0]) memcpy(slot->kind, station.kind, sizeof station.kind);
    }
    unlock(receiver);
    return same ? 0 : -1;
}

static void handle_state(QvRecv *receiver, SourceSlot *slot, const uint8_t *body, size_t length) {
    int live = qvwire_parse_state(body, length);
    lock(receiver);
    slot->state = live ? QVRECV_LIVE : QVRECV_PAUSED;
    unlock(receiver);
}

int qvrecv__net_consume(QvRecv *receiver, SourceSlot *slot) {
    uint8_t *buffer = slot->rxBuf;
    size_t fill = (size_t)slot->rxFill;
    size_t at = 0;
    for (;;) {
        QvWireFrame frame;
        int found = qvwire_frame(buffer + at, fill - at, QVWIRE_LISTENER_MAX_L, &frame);
        if (found == QVWIRE_TOO_LONG) return -1;
        if (found == QVWIRE_NEED_MORE) break;
        if (!frame.well_formed) return -1; /* L below 4, wrong magic or version */
        const uint8_t *message = buffer + at;
        const uint8_t *body = message + QVWIRE_PREFIX_BYTES;
        size_t body_length = frame.length - 4;
        switch (frame.type) {
            case QVWIRE_HEADER:
                if (handle_header(receiver, slot, body, body_length) < 0) return -1;
                break;
            case QVWIRE_AUDIO:
                handle_audio(receiver, slot, message, frame.total);
                break;
            case QVWIRE_STATE:
                handle_state(receiver, slot, body, body_length);
                break;
            case QVWIRE_PONG:
                handle_pong(slot, body, body_length);
                break;
            case QVWIRE_BYE:
                lock(receiver);
                slot->ended = 1;
                unlock(receiver);
                return -1;
            default:
                break; /* unknown types are skipped whole */
        }
        at += frame.total;
    }
    if (at > 0) memmove(buffer, buffer + at, fill - at);
    slot->rxFill = (int32_t)(fill - at);
    return 0;
}

/* ---- The net thread: one receiver's steps ----------------------------------
 * These run on the hub's thread with the hub's lock held, which keeps the
 * receiver in the hub (and alive) for as long as they run. */

/* Closes a connection's socket, first taking it out of the hub's epoll set (a
 * socket a child process still holds between its fork and exec would
 * otherwise stay in it). */
static void close_socket(QvRecv *receiver, int fd) {
    if (receiver->netPoll >= 0) epoll_ctl(receiver->netPoll, EPOLL_CTL_DEL, fd, nullptr);
    for (int &watched : receiver->netWatched)
        if (watched == fd) watched = -1;
    close(fd);
}

static void close_connection(QvRecv *receiver, SourceSlot *slot) {
    lock(receiver);
    slot->active.store(0, std::memory_order_release);
    if (slot->fd != -1) close_socket(receiver, slot->fd);
    slot->fd = -1;
    slot->state = slot->ended ? QVRECV_ENDED : QVRECV_WAITING;
    uint64_t now = qvrecv__now(receiver);
    slot->nextTry = now + RECV_REDIAL_MS;
    slot->lastSeen = now;
    unlock(receiver);
    SetEvent(receiver->scoutEvent); /* the scout plans the redial */
}

/* Lock held. A connection that brought no station header in time, or that
 * says it is live and brings no decodable audio for a few seconds, is not
 * the station (or no longer works): it is closed, and the next address
 * claiming the sid is tried at once. Returns 1 when closed. */
static int watchdog(QvRecv *receiver, SourceSlot *slot) {
    uint64_t now = qvrecv__now(receiver);
    uint64_t since = slot->audioAt > slot->connectedAt ? slot->audioAt : slot->connectedAt;
    bool no_header =
        !slot->headerSeen && now > slot->connectedAt && now - slot->connectedAt > RECV_HEADER_MS;
    bool no_audio = slot->state == QVRECV_LIVE && now > since && now - since > RECV_SILENCE_MS;
    if (!no_header && !no_audio) return 0;
    slot->active.store(0, std::memory_order_release);
    close_socket(receiver, slot->fd);
    slot->fd = -1;
    slot->state = QVRECV_WAITING;
    slot->lastSeen = now;
    slot->nextTry = now + RECV_REDIAL_MS;
    qvrecv__address_failed(receiver, slot);
    SetEvent(receiver->scoutEvent);
    return 1;
}

/* Reads fd until it has given what it held, at most READS_PER_PASS times;
 * closes the connection on end of stream, an error or a message that ends it. */
static void drain(QvRecv *receiver, SourceSlot *slot, int fd) {
    for (int reads = 0; reads < READS_PER_PASS && receiver->running.load(std::memory_order_acquire);
         reads++) {
        ssize_t got =
            recv(fd, slot->rxBuf + slot->rxFill, (size_t)(RECV_RX_BYTES - slot->rxFill), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            close_connection(receiver, slot);
            return;
        }
        bool drained = (size_t)got < (size_t)(RECV_RX_BYTES - slot->rxFill);
        slot->rxFill += (int32_t)got;
        if (slot->rxFill >= 4 && qvrecv__net_consume(receiver, slot) < 0) {
            close_connection(receiver, slot);
            return;
        }
        /* Less than the room offered: the socket held no more just now, so
         * no read is spent learning that it would block; anything that came
         * meanwhile makes the next poll return at once. */
        if (drained) return;
    }
}

/* Under the lock: closes deselected connections and lists the others.
 * Returns the number listed. */
static int table_pass(QvRecv *receiver, int *fd_of, int *slot_of) {
    int count = 0;
    lock(receiver);
    for (int i = 0; i < QVRECV_MAX_SOURCES; i++) {
        SourceSlot &slot = receiver->slots[i];
        if (!slot.used || slot.fd == -1) continue;
        if (slot.want) {
            if (watchdog(receiver, &slot)) continue;
            fd_of[count] = slot.fd;
            slot_of[count++] = i;
        } else {
            slot.active.store(0, std::memory_order_release);
            close_socket(receiver, slot.fd);
            slot.fd = -1;
            slot.state = QVRECV_KNOWN;
            slot.lastSeen = qvrecv__now(receiver);
        }
    }
    unlock(receiver);
    return count;
}

/* What an epoll event stands for: a slot's socket or a receiver's wake-up
 * (slot NET_WAKE_SLOT) of the hub's member, with the descriptor it was
 * registered for; or the hub's own wake-up (member NET_HUB_EVENT). */
#define NET_WAKE_SLOT QVRECV_MAX_SOURCES
#define NET_HUB_EVENT 0xffffu

static uint64_t event_tag(int member, int slot, int fd) {
    return (uint64_t)(uint32_t)fd << 32 | (uint64_t)(uint32_t)member << 16 | (uint32_t)slot;
}

/* Puts every listed socket that is not in the epoll set yet into it, as
 * slot's. Every socket of a slot is closed through close_socket, which
 * takes it out of the set and forgets it, so a new socket that reuses the
 * number is never mistaken for the old one. */
static void watch(QvRecv *receiver, const int *fd_of, const int *slot_of, int count) {
    for (int k = 0; k < count; k++) {
        int i = slot_of[k];
        if (receiver->netWatched[i] == fd_of[k]) continue;
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u64 = event_tag(receiver->netMember, i, fd_of[k]);
        if (epoll_ctl(receiver->netPoll, EPOLL_CTL_ADD, fd_of[k], &event) != 0 && errno == EEXIST)
            epoll_ctl(receiver->netPoll, EPOLL_CTL_MOD, fd_of[k], &event);
        receiver->netWatched[i] = fd_of[k];
    }
}

/* When the next ping of the listed connections is due (monotonic ns). */
static uint64_t next_ping_ns(QvRecv *receiver, const int *slot_of, int count) {
    uint64_t next = UINT64_MAX;
    for (int k = 0; k < count; k++) {
        uint64_t due = receiver->slots[slot_of[k]].pingDueNs;
        if (due < next) next = due;
    }
    return next;
}

/* One pass over a receiver before the hub sleeps: closes what must close,
 * watches new sockets, sends the pings due. Returns when the receiver next
 * needs the thread (monotonic ns; UINT64_MAX: only for data or a wake-up). */
static uint64_t serve(QvRecv *receiver) {
    int fd_of[QVRECV_MAX_SOURCES], slot_of[QVRECV_MAX_SOURCES];
    int count = table_pass(receiver, fd_of, slot_of);
    watch(receiver, fd_of, slot_of, count);
    for (int k = 0; k < count; k++) ping_if_due(&receiver->slots[slot_of[k]], fd_of[k]);
    return next_ping_ns(receiver, slot_of, count);
}

/* ---- The hub: one net thread for the receivers of the process -------------
 * A hub serves up to RECV_NET_MEMBERS receivers from one thread: their
 * sockets and wake-ups sit in one epoll set, so blocks arriving from several
 * stations at once cost one wake-up. Hubs live in a fixed table; a hub's
 * thread starts with its first receiver and is joined when its last one
 * leaves, so no thread outlives the receivers (a plug-in library can be
 * unloaded). The registry lock orders joining and leaving (any thread); a
 * hub's own lock is held by its thread while it touches its members (never
 * while it sleeps), and by join and leave while they change the members, so a
 * receiver that has left is never touched again. Lock order: registry, hub,
 * receiver. */

struct NetHub {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    QvRecv *members[RECV_NET_MEMBERS] = {}; /* hub lock (join and leave also hold the registry) */
    uint64_t dueNs[RECV_NET_MEMBERS] = {};  /* hub lock: when each member next needs a pass
                                               (monotonic ns); 0: at the next one */
    int count = 0;                          /* registry lock */
    int pollSet = -1;                       /* registry lock: made and closed with the thread */
    int wake = -1;                          /* registry lock: rouses the thread to stop */
    HANDLE thread = nullptr;                /* registry lock */
    std::atomic<int32_t> stopping{0}; /* stop_hub writes (release), the thread reads (acquire) */
};

static pthread_mutex_t g_registry = PTHREAD_MUTEX_INITIALIZER;
static NetHub g_hubs[RECV_NET_HUBS];

/* Hub lock held: handles one epoll event. A socket is read only while its
 * slot still watches that very descriptor; a receiver's wake-up is cleared.
 * Either way the receiver gets a pass before the thread sleeps again, which
 * does what the wake-up asked for. */
static void dispatch(NetHub *hub, const struct epoll_event &event) {
    uint64_t tag = event.data.u64;
    uint32_t member = (uint32_t)(tag >> 16) & 0xffffu, slot = (uint32_t)tag & 0xffffu;
    int fd = (int)(uint32_t)(tag >> 32);
    if (member == NET_HUB_EVENT) {
        qvwake_clear(hub->wake);
        return;
    }
    QvRecv *receiver = member < RECV_NET_MEMBERS ? hub->members[member] : nullptr;
    if (!receiver) return; /* left after the event was taken */
    hub->dueNs[member] = 0;
    if (slot == NET_WAKE_SLOT) {
        if (qvwake_fd(receiver->netWake) == fd) qvwake_clear(receiver->netWake);
    } else if (slot < QVRECV_MAX_SOURCES && receiver->netWatched[slot] == fd &&
               event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        drain(receiver, &receiver->slots[slot], fd);
    }
}

#define NET_HUB_EVENTS (RECV_NET_MEMBERS * (QVRECV_MAX_SOURCES + 1) + 1)

static DWORD hub_thread(LPVOID argument) {
    NetHub *hub = static_cast<NetHub *>(argument);
    pthread_setname_np(pthread_self(), "qv-net"); /* as top -H and /proc show it */
    qvrt_request();
    struct epoll_event ready[NET_HUB_EVENTS];
    while (!hub->stopping.load(std::memory_order_acquire)) {
        /* A pass for each receiver that was woken, had data or reached its
         * deadline, as its own thread would make; the others are not due. */
        uint64_t deadline = UINT64_MAX, now = qvrecv__monotonic_ns();
        pthread_mutex_lock(&hub->lock);
        for (int m = 0; m < RECV_NET_MEMBERS; m++) {
            if (!hub->members[m]) continue;
            if (hub->dueNs[m] <= now) hub->dueNs[m] = serve(hub->members[m]);
            if (hub->dueNs[m] < deadline) deadline = hub->dueNs[m];
        }
        pthread_mutex_unlock(&hub->lock);
        int timeout = qvwake_poll_ms(qvrecv__monotonic_ns(), deadline);
        int events = epoll_wait(hub->pollSet, ready, NET_HUB_EVENTS, timeout);
        if (events <= 0) continue;
        pthread_mutex_lock(&hub->lock);
        for (int e = 0; e < events; e++) dispatch(hub, ready[e]);
        pthread_mutex_unlock(&hub->lock);
    }
    return 0;
}

static int add_to_poll(int set, int fd, uint64_t tag) {
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

/* Registry lock held: joins an empty hub's thread and releases what it
 * holds. */
static void stop_hub(NetHub *hub) {
    if (hub->thread) {
        hub->stopping.store(1, std::memory_order_release);
        qvwake_signal(hub->wake);
        WaitForSingleObject(hub->thread, INFINITE);
        CloseHandle(hub->thread);
        hub->thread = nullptr;
    }
    if (hub->pollSet >= 0) close(hub->pollSet);
    qvwake_close(hub->wake);
    hub->pollSet = hub->wake = -1;
    hub->stopping.store(0, std::memory_order_relaxed);
}

/* Registry lock held: starts a free hub's thread. Returns 1 when it runs. */
static int start_hub(NetHub *hub) {
    hub->pollSet = epoll_create1(EPOLL_CLOEXEC);
    hub->wake = qvwake_open();
    if (hub->pollSet >= 0 && hub->wake >= 0 &&
        add_to_poll(hub->pollSet, qvwake_fd(hub->wake), event_tag(NET_HUB_EVENT, 0, -1)))
        hub->thread = CreateThread(nullptr, 0, hub_thread, hub, 0, nullptr);
    if (hub->thread) return 1;
    stop_hub(hub);
    return 0;
}

/* Registry lock held: a hub with room whose thread runs, else a free one
 * started now; null when the table is full or no thread could be had. */
static NetHub *hub_with_room(void) {
    for (NetHub &hub : g_hubs)
        if (hub.thread && hub.count < RECV_NET_MEMBERS) return &hub;
    for (NetHub &hub : g_hubs)
        if (!hub.thread) return start_hub(&hub) ? &hub : nullptr;
    return nullptr;
}

int qvrecv__net_join(QvRecv *receiver) {
    if (!receiver || receiver->netHub >= 0 || receiver->netWake < 0) return 0;
    for (int &watched : receiver->netWatched) watched = -1;
    pthread_mutex_lock(&g_registry);
    NetHub *hub = hub_with_room();
    int joined = 0;
    if (hub) {
        int member = 0;
        while (hub->members[member]) member++;
        pthread_mutex_lock(&hub->lock);
        if (add_to_poll(hub->pollSet, qvwake_fd(receiver->netWake),
                        event_tag(member, NET_WAKE_SLOT, qvwake_fd(receiver->netWake)))) {
            receiver->netPoll = hub->pollSet;
            receiver->netHub = (int32_t)(hub - g_hubs);
            receiver->netMember = member;
            hub->members[member] = receiver;
            hub->dueNs[member] = 0;
            hub->count++;
            joined = 1;
        }
        pthread_mutex_unlock(&hub->lock);
        if (!hub->count) stop_hub(hub);
    }
    pthread_mutex_unlock(&g_registry);
    return joined;
}

void qvrecv__net_leave(QvRecv *receiver) {
    if (!receiver) return;
    pthread_mutex_lock(&g_registry);
    if (receiver->netHub >= 0) {
        NetHub *hub = &g_hubs[receiver->netHub];
        pthread_mutex_lock(&hub->lock);
        for (int &watched : receiver->netWatched) {
            if (watched >= 0) epoll_ctl(hub->pollSet, EPOLL_CTL_DEL, watched, nullptr);
            watched = -1;
        }
        epoll_ctl(hub->pollSet, EPOLL_CTL_DEL, qvwake_fd(receiver->netWake), nullptr);
        hub->members[receiver->netMember] = nullptr;
        hub->count--;
        receiver->netPoll = -1;
        receiver->netHub = receiver->netMember = -1;
        pthread_mutex_unlock(&hub->lock);
        if (!hub->count) stop_hub(hub);
    }
    pthread_mutex_unlock(&g_registry);
}
