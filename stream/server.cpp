/* server.cpp: the running station: the listening socket, the worker thread
 * that accepts listeners, reads their hellos and pings, cuts the ring into
 * 480-frame audio blocks and sends every listener its queue without ever
 * blocking, and the start and stop of all this. See stream.h. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "compat/wake.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "stream/wire.h"

static_assert(QVSTREAM_QUEUE_ENTRY_BYTES == QVWIRE_AUDIO_BYTES,
              "a queue entry holds the largest message");
static_assert(QVWIRE_HEADER_MAX_BYTES <= QVSTREAM_QUEUE_ENTRY_BYTES, "a header fits a queue entry");
static_assert(QVSTREAM_RING_FRAMES % QVWIRE_BLOCK_FRAMES == 0, "blocks never wrap around the ring");
static_assert(QVSTREAM_INBOX_BYTES == QVWIRE_STATION_MAX_L + 4,
              "the inbox holds the longest accepted message");
// The worker's wake-up lives in padding: the record a host embeds keeps its
// size and every offset.
static_assert(offsetof(QvStation, wakeArmed) == offsetof(QvStation, overflow) + 1 &&
                  offsetof(QvStation, wakeAtFrame) + 4 == offsetof(QvStation, latNs) &&
                  offsetof(QvStation, wake) == offsetof(QvStation, listenSocket) + 4 &&
                  offsetof(QvStation, wake) + 4 == offsetof(QvStation, slots),
              "the wake-up fields take no room of their own");
static_assert(sizeof(QvListenerSlot::an) == 32 && sizeof(QvListenerSlot::dev) == 32 &&
                  sizeof(QvListenerSlot::inbox) == 1024 &&
                  sizeof(QvListenerSlot::sizes) == 50 * sizeof(int32_t),
              "listener slot fields");

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint64_t kHelloGraceNs = 300000000ull; // a silent connection counts after this
// Without listeners the worker still keeps the ring drained (and the frame
// index current), waking when the pushes have filled this much of it.
constexpr uint64_t kSkipWakeFrames = QVSTREAM_RING_FRAMES / 2;
constexpr int kBacklog = 4;
constexpr int32_t kListenerLinesPerSecond = 20; // more in a second are counted, not written
constexpr int kBlock = QVWIRE_BLOCK_FRAMES;
constexpr int kQueue = QVSTREAM_QUEUE_ENTRIES;

void copy_cut(char *out, size_t size, const char *text) {
    snprintf(out, size, "%s", text ? text : "");
}

// Appends text to the zero-terminated out, cut to fit.
void append_cut(char *out, size_t size, const char *text) {
    size_t used = strlen(out);
    while (*text && used + 1 < size) out[used++] = *text++;
    out[used] = 0;
}

/* ---- Send queues -------------------------------------------------------- */

uint8_t *entry(QvListenerSlot *s, int32_t index) {
    return s->queue + (size_t)(index % kQueue) * QVSTREAM_QUEUE_ENTRY_BYTES;
}

void put_entry(QvListenerSlot *s, int32_t index, const uint8_t *message, size_t size) {
    memcpy(entry(s, index), message, size);
    s->sizes[index % kQueue] = (int32_t)size;
}

// Moves the oldest message one place towards the back, dropping what was there.
void move_oldest_to(QvListenerSlot *s, int32_t index) {
    put_entry(s, index, entry(s, s->head), (size_t)s->sizes[s->head]);
    s->head = index % kQueue;
}

// Appends a whole message; a full queue loses its oldest message that has not
// started to go out, so no message is ever cut.
void enqueue(QvListenerSlot *s, const uint8_t *message, size_t size) {
    if (!s->queue || size > QVSTREAM_QUEUE_ENTRY_BYTES) return;
    if (s->count == kQueue) {
        if (s->sent == 0)
            s->head = (s->head + 1) % kQueue;
        else
            move_oldest_to(s, s->head + 1); // drops the second-oldest
        s->count--;
    }
    put_entry(s, s->head + s->count, message, size);
    s->count++;
}

// Puts a message at the front: after the oldest one when that is partly sent.
void enqueue_front(QvListenerSlot *s, const uint8_t *message, size_t size) {
    if (!s->queue || size > QVSTREAM_QUEUE_ENTRY_BYTES) return;
    if (s->count == kQueue) s->count--; // the newest message makes room
    int32_t before = (s->head + kQueue - 1) % kQueue;
    if (s->count > 0 && s->sent > 0) {
        int32_t oldest = s->head;
        move_oldest_to(s, before);
        put_entry(s, oldest, message, size);
    } else {
        put_entry(s, before, message, size);
        s->head = before;
    }
    s->count++;
}

/* ---- Worker ------------------------------------------------------------- */

// The worker's own values: on its stack, or kept by the owner of a driven
// station (stream_internal.h says what each holds).
using WorkerState = QvStationWork;

void begin_work(WorkerState *w, QvStation *st) {
    *w = {};
    w->st = st;
    w->lineWindowStart = qvstream_now_ns(st);
    w->poll = -1;
    w->pollWake = -1;
    w->pollShared = 0;
    w->pollTag = 0;
}

/* ---- The worker's epoll set ---------------------------------------------- */

constexpr uint32_t kListenEvent = UINT32_MAX;   // event data of the listening socket
constexpr uint32_t kWakeEvent = UINT32_MAX - 1; // and of the wake-up

void watch_fd(WorkerState *w, int op, int fd, uint32_t events, uint32_t data) {
    struct epoll_event event = {};
    event.events = events;
    event.data.u64 =
        (uint64_t)w->pollTag << 32 | data; // the tag tells a shared set's stations apart
    epoll_ctl(w->poll, op, fd, &event);
}

// Makes the set (or joins the owner's, shared: a poll of its own and a tag
// for this station's events), with the listening socket in it; the worker's
// start.
void open_poll(WorkerState *w, int shared, uint32_t tag) {
    w->pollShared = shared >= 0;
    w->pollTag = w->pollShared ? tag : 0;
    w->poll = w->pollShared ? shared : epoll_create1(EPOLL_CLOEXEC);
    if (w->poll >= 0) watch_fd(w, EPOLL_CTL_ADD, w->st->listenSocket, EPOLLIN, kListenEvent);
}

// A set of its own is closed; from a shared one the station's sockets leave
// (the connections have left as each ended) and the set stays the owner's.
void close_poll(WorkerState *w) {
    if (w->poll >= 0 && w->pollShared) {
        epoll_ctl(w->poll, EPOLL_CTL_DEL, w->st->listenSocket, nullptr);
        if (w->pollWake >= 0) epoll_ctl(w->poll, EPOLL_CTL_DEL, qvwake_fd(w->pollWake), nullptr);
    } else if (w->poll >= 0) {
        close(w->poll);
    }
    w->poll = -1;
    w->pollWake = -1;
    w->pollShared = 0;
}

int32_t slot_index(const QvStation *st, const QvListenerSlot *s) {
    return (int32_t)(s - st->slots);
}

// A connection joins the set as its slot.
void watch_connection(WorkerState *w, QvListenerSlot *s) {
    if (w->poll < 0) return;
    watch_fd(w, EPOLL_CTL_ADD, s->socket, EPOLLIN, (uint32_t)slot_index(w->st, s));
    w->pollForRoom &= ~(1u << slot_index(w->st, s));
}

// Before a sleep: the wake-up given is the one in the set, and a connection
// whose queue met a full socket is watched for room too (and only then).
void update_poll(WorkerState *w, int wake) {
    if (wake != w->pollWake) {
        if (w->pollWake >= 0) epoll_ctl(w->poll, EPOLL_CTL_DEL, qvwake_fd(w->pollWake), nullptr);
        if (wake >= 0) watch_fd(w, EPOLL_CTL_ADD, qvwake_fd(wake), EPOLLIN, kWakeEvent);
        w->pollWake = wake;
    }
    for (QvListenerSlot &s : w->st->slots) {
        if (!s.inUse) continue;
        uint32_t bit = 1u << slot_index(w->st, &s);
        bool wanted = s.count > 0, watched = (w->pollForRoom & bit) != 0;
        if (wanted == watched) continue;
        watch_fd(w, EPOLL_CTL_MOD, s.socket, EPOLLIN | (wanted ? (uint32_t)EPOLLOUT : 0u),
                 (uint32_t)slot_index(w->st, &s));
        w->pollForRoom ^= bit;
    }
}

// Writes the summary of the listener lines left out, if any.
void report_lines_left_out(WorkerState *w) {
    if (w->linesLeftOut == 0) return;
    qvstream__log("qvstream: %llu listener lines left out\n", (unsigned long long)w->linesLeftOut);
    w->linesLeftOut = 0;
}

// Starts a new second once the current one is over, first reporting what it left out.
void tend_listener_lines(WorkerState *w) {
    uint64_t now = qvstream_now_ns(w->st);
    if (now - w->lineWindowStart < kNsPerSecond) return;
    report_lines_left_out(w);
    w->lineWindowStart = now;
    w->linesInWindow = 0;
}

// Writes one listener line, or counts it when this second's lines are used up.
void log_listener_line(WorkerState *w, const char *line) {
    tend_listener_lines(w);
    if (w->linesInWindow >= kListenerLinesPerSecond) {
        w->linesLeftOut++;
        return;
    }
    w->linesInWindow++;
    qvstream__log("%s", line);
}

bool counted(const QvListenerSlot *s, uint64_t now) {
    return s->inUse && !s->probe && (s->helloSeen || now - s->connectedAt > kHelloGraceNs);
}

int32_t recount(QvStation *st) {
    uint64_t now = qvstream_now_ns(st);
    int32_t n = 0;
    for (const QvListenerSlot &s : st->slots) n += counted(&s, now) ? 1 : 0;
    st->listeners.store(n, std::memory_order_release);
    return n;
}

// Control bytes chosen by a peer never reach the log as they are.
void make_printable(char *text) {
    for (; *text; ++text)
        if ((unsigned char)*text < 0x20 || *text == 0x7f) *text = '?';
}

void free_slot(QvListenerSlot *s) {
    s->socket = -1;
    s->inUse = false;
    s->helloSeen = false;
    s->probe = false;
    s->head = s->count = s->sent = 0;
    s->inboxFill = 0;
    s->an[0] = s->dev[0] = 0;
}

void end_connection(WorkerState *w, QvListenerSlot *s) {
    if (w->poll >= 0) epoll_ctl(w->poll, EPOLL_CTL_DEL, s->socket, nullptr);
    close(s->socket);
    bool probe = s->probe;
    char name[32];
    copy_cut(name, sizeof name, s->an[0] ? s->an : "a listener");
    free_slot(s);
    int32_t n = recount(w->st);
    if (probe) return;
    char line[96];
    snprintf(line, sizeof line, "qvstream: %s left (%d listening)\n", name, n);
    log_listener_line(w, line);
}

void enqueue_header(QvStation *st, QvListenerSlot *s) {
    uint8_t message[QVWIRE_HEADER_MAX_BYTES];
    QvWireHeader header = {st->app,
                           st->an,
                           st->kind,
                           st->dev,
                           st->sid,
                           st->tref,
                           st->latNs.load(std::memory_order_relaxed),
                           st->idx};
    size_t size = qvwire_encode_header(message, sizeof message, &header);
    enqueue(s, message, size);
}

void enqueue_state(QvListenerSlot *s, bool live) {
    uint8_t message[QVWIRE_STATE_PAUSED_BYTES];
    size_t size = qvwire_encode_state(message, live);
    enqueue(s, message, size);
}

void accept_connections(WorkerState *w) {
    QvStation *st = w->st;
    for (;;) {
        int fd = accept4(st->listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return; // would block, or the listening socket is in trouble: next pass
        }
        QvListenerSlot *slot = nullptr;
        for (QvListenerSlot &s : st->slots)
            if (!s.inUse) {
                slot = &s;
                break;
            }
        if (!slot) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        free_slot(slot);
        slot->socket = fd;
        slot->inUse = true;
        enqueue_header(st, slot);
        if (!st->live.load(std::memory_order_acquire)) enqueue_state(slot, false);
        slot->connectedAt = qvstream_now_ns(st);
        watch_connection(w, slot);
    }
}

// Only a connection's first hello counts: a listener says who it is once, and
// a peer repeating its hello neither changes that nor writes more lines.
void handle_hello(WorkerState *w, QvListenerSlot *s, const uint8_t *body, size_t length) {
    if (s->helloSeen) return;
    QvStation *st = w->st;
    s->helloSeen = true;
    if (qvwire_hello_is_probe(body, length)) {
        s->probe = true;
        return;
    }
    qvwire_json_value(body, length, "an", s->an, sizeof s->an);
    qvwire_json_value(body, length, "dev", s->dev, sizeof s->dev);
    for (char *p = s->an; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
    make_printable(s->an);
    make_printable(s->dev);
    copy_cut(st->logName, sizeof st->logName, s->an);
    if (s->dev[0]) {
        append_cut(st->logName, sizeof st->logName, " (");
        append_cut(st->logName, sizeof st->logName, s->dev);
        append_cut(st->logName, sizeof st->logName, ")");
    }
    char line[96];
    snprintf(line, sizeof line, "qvstream: %s is listening\n", st->logName);
    log_listener_line(w, line);
}

void handle_ping(QvStation *st, QvListenerSlot *s, const uint8_t *body, size_t length) {
    uint8_t value[8];
    if (!qvwire_parse_ping(body, length, value)) return;
    uint64_t handled = qvstream_now_ns(st);
    uint8_t pong[QVWIRE_PONG_BYTES];
    size_t size = qvwire_encode_pong(pong, value, handled, qvstream_now_ns(st));
    enqueue_front(s, pong, size);
}

// Handles every whole message in the inbox; false when the connection must end.
bool parse_inbox(WorkerState *w, QvListenerSlot *s) {
    int32_t offset = 0;
    for (;;) {
        QvWireFrame frame;
        int found = qvwire_frame(s->inbox + offset, (size_t)(s->inboxFill - offset),
                                 QVWIRE_STATION_MAX_L, &frame);
        if (found == QVWIRE_TOO_LONG) return false;
        if (found == QVWIRE_NEED_MORE) break;
        const uint8_t *body = s->inbox + offset + QVWIRE_PREFIX_BYTES;
        size_t body_length = frame.length >= 4 ? frame.length - 4 : 0;
        if (frame.well_formed && frame.type == QVWIRE_HELLO)
            handle_hello(w, s, body, body_length);
        else if (frame.well_formed && frame.type == QVWIRE_PING)
            handle_ping(w->st, s, body, body_length);
        offset += (int32_t)frame.total;
    }
    memmove(s->inbox, s->inbox + offset, (size_t)(s->inboxFill - offset));
    s->inboxFill -= offset;
    return true;
}

void read_slot(WorkerState *w, QvListenerSlot *s) {
    ssize_t got =
        recv(s->socket, s->inbox + s->inboxFill, (size_t)(QVSTREAM_INBOX_BYTES - s->inboxFill), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        end_connection(w, s);
        return;
    }
    s->inboxFill += (int32_t)got;
    if (!parse_inbox(w, s)) end_connection(w, s);
}

void announce_live_change(WorkerState *w) {
    QvStation *st = w->st;
    bool live = st->live.load(std::memory_order_acquire);
    if (live == st->sentLive) return;
    for (QvListenerSlot &s : st->slots)
        if (s.inUse) enqueue_state(&s, live);
    uint64_t now = qvstream_now_ns(st);
    if (live) {
        uint64_t paused = now > st->pausedAt ? now - st->pausedAt : 0;
        w->pauseOffset += paused * QVWIRE_RATE / kNsPerSecond;
        st->discontinuity = true;
    } else {
        st->pausedAt = now;
    }
    st->sentLive = live;
    qvstream__log("qvstream: %s\n", live ? "live" : "paused");
}

uint64_t presentation_time(QvStation *st, uint64_t position) {
    int64_t push_ns = (int64_t)st->lastPushNs.load(std::memory_order_relaxed);
    int64_t push_frame = (int64_t)st->lastPushFrame.load(std::memory_order_relaxed);
    int64_t latency = st->latNs.load(std::memory_order_relaxed);
    int64_t t =
        push_ns + latency + ((int64_t)position - push_frame) * (int64_t)kNsPerSecond / QVWIRE_RATE;
    return t < 0 ? 0 : (uint64_t)t;
}

void produce_block(WorkerState *w, uint64_t r) {
    QvStation *st = w->st;
    // Blocks start at multiples of 480 and the ring holds a whole number of them.
    const float *samples = st->ring + (size_t)(r % QVSTREAM_RING_FRAMES) * 2;
    QvWireAudio audio = {};
    audio.flags = st->discontinuity ? QVWIRE_FLAG_DISCONTINUITY : 0;
    st->discontinuity = false;
    st->idx = r + w->pauseOffset;
    audio.sequence = st->sequence;
    audio.frames = kBlock;
    audio.index = st->idx;
    audio.time_ns = presentation_time(st, r);
    uint8_t message[QVWIRE_AUDIO_BYTES];
    size_t size = qvwire_encode_audio(message, sizeof message, &audio, samples);
    for (QvListenerSlot &s : st->slots)
        if (s.inUse && !s.probe) enqueue(&s, message, size);
    st->sequence++;
}

void cut_blocks(WorkerState *w) {
    QvStation *st = w->st;
    // A dropped push marks the next block, whichever cut makes it.
    if (st->overflow.exchange(false, std::memory_order_acq_rel)) st->discontinuity = true;
    uint64_t written = st->written.load(std::memory_order_acquire);
    uint64_t r = st->read.load(std::memory_order_relaxed);
    int32_t listening = recount(st);
    if (written - r < (uint64_t)kBlock) return;
    if (st->sentLive && listening >= 1) {
        for (; written - r >= (uint64_t)kBlock; r += kBlock) produce_block(w, r);
    } else {
        r = written - (written - r) % kBlock;
        st->idx = r - kBlock + w->pauseOffset;
    }
    st->read.store(r, std::memory_order_release);
}

// Sends the queue in one call (a block, or a pong before it, costs one system
// call, and messages cut in the same pass leave as one write), as much of it
// as the socket takes at once; the rest waits for room.
void send_queued(WorkerState *w, QvListenerSlot *s) {
    if (!s->inUse || s->count <= 0) return;
    struct iovec parts[kQueue];
    for (int32_t i = 0; i < s->count; i++) {
        int32_t at = (s->head + i) % kQueue, skip = i == 0 ? s->sent : 0;
        parts[i].iov_base = entry(s, at) + skip;
        parts[i].iov_len = (size_t)(s->sizes[at] - skip);
    }
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = (size_t)s->count;
    ssize_t sent = sendmsg(s->socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end_connection(w, s);
        return;
    }
    // Whole messages leave the queue; a part of one is remembered.
    for (size_t left = (size_t)sent; left > 0 && s->count > 0;) {
        size_t rest = (size_t)(s->sizes[s->head] - s->sent);
        if (left < rest) {
            s->sent += (int32_t)left;
            break;
        }
        left -= rest;
        s->head = (s->head + 1) % kQueue;
        s->count--;
        s->sent = 0;
    }
}

// The station clock's next deadline: a silent connection's grace running
// out (it is counted then) and the end of the log's second while listener
// lines wait to be summed up. UINT64_MAX when there is none. A grace that
// has run out is no deadline any more: the pass after it counted the
// connection, and the worker must not spin on it while it stays silent.
uint64_t next_deadline(WorkerState *w) {
    QvStation *st = w->st;
    uint64_t deadline = UINT64_MAX, now = qvstream_now_ns(st);
    for (const QvListenerSlot &s : st->slots) {
        uint64_t counts_at = s.connectedAt + kHelloGraceNs + 1;
        if (s.inUse && !s.probe && !s.helloSeen && counts_at > now && counts_at < deadline)
            deadline = counts_at;
    }
    if (w->linesLeftOut > 0 && w->lineWindowStart + kNsPerSecond < deadline)
        deadline = w->lineWindowStart + kNsPerSecond;
    return deadline;
}

bool frame_reached(uint64_t written, uint32_t at) { return (int32_t)((uint32_t)written - at) >= 0; }

// Asks the pusher to wake the worker once the ring holds a whole block for a
// live stream with listeners, or half the ring otherwise (to be skipped).
// False when that much is already there: the worker must not sleep.
bool arm_audio_wake(QvStation *st) {
    uint64_t r = st->read.load(std::memory_order_relaxed);
    bool blocks_wanted = st->sentLive && st->listeners.load(std::memory_order_relaxed) >= 1;
    uint32_t at = (uint32_t)(r + (blocks_wanted ? (uint64_t)kBlock : kSkipWakeFrames));
    st->wakeAtFrame.store(at, std::memory_order_relaxed);
    // Read-modify-writes on both sides: either the pusher's comes first and
    // this sees its push, or this comes first and the pusher sees it armed.
    st->wakeArmed.exchange(1, std::memory_order_acq_rel);
    return !frame_reached(st->written.load(std::memory_order_acquire), at);
}

struct timespec span(uint64_t ns) {
    struct timespec t;
    t.tv_sec = (time_t)(ns / kNsPerSecond);
    t.tv_nsec = (long)(ns % kNsPerSecond);
    return t;
}

// Without an epoll set: sleeps on wake alone, a few milliseconds at most,
// then tries every socket. True when wake was signalled.
constexpr uint64_t kLookAroundNs = 2000000ull;
bool sleep_then_look_around(WorkerState *w, int wake, const struct timespec *limit) {
    uint64_t now = qvwake_now_ns(), most = now + kLookAroundNs;
    uint64_t until =
        limit ? now + (uint64_t)limit->tv_sec * kNsPerSecond + (uint64_t)limit->tv_nsec : most;
    bool woken = qvwake_wait(wake, until < most ? until : most) != 0;
    w->st->wakeArmed.store(0, std::memory_order_relaxed);
    cut_blocks(w);
    accept_connections(w);
    for (QvListenerSlot &s : w->st->slots)
        if (s.inUse) read_slot(w, &s);
    return woken;
}

// Waits in the epoll set for up to limit (null: without one).
int wait_in_poll(WorkerState *w, struct epoll_event *ready, int room,
                 const struct timespec *limit) {
    uint64_t deadline = UINT64_MAX;
    if (limit)
        deadline =
            qvwake_now_ns() + (uint64_t)limit->tv_sec * kNsPerSecond + (uint64_t)limit->tv_nsec;
    return qvwake_epoll_until(w->poll, ready, room, deadline);
}

// What a ready socket of the set brings: a newcomer, or a listener's words.
void handle_ready(WorkerState *w, uint32_t which, uint32_t events) {
    QvStation *st = w->st;
    if (which == kListenEvent) {
        cut_blocks(w); // the header a newcomer gets carries the current index
        accept_connections(w);
    } else if (which < QVSTREAM_MAX_LISTENERS && st->slots[which].inUse &&
               events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        read_slot(w, &st->slots[which]);
    }
}

// Sleeps on wake, the listening socket and every connection until one is
// ready or limit (null: none) has passed; then accepts and reads what came.
// True when wake was signalled.
bool sleep_and_read(WorkerState *w, int wake, const struct timespec *limit) {
    QvStation *st = w->st;
    if (w->poll < 0) return sleep_then_look_around(w, wake, limit);
    update_poll(w, wake);
    struct epoll_event ready[2 + QVSTREAM_MAX_LISTENERS];
    int events = wait_in_poll(w, ready, 2 + QVSTREAM_MAX_LISTENERS, limit);
    st->wakeArmed.store(0, std::memory_order_relaxed); // awake: pushes need not call
    bool woken = false;
    for (int e = 0; e < events; e++) {
        if ((uint32_t)ready[e].data.u64 == kWakeEvent) {
            woken = true;
            qvwake_clear(wake);
        } else {
            handle_ready(w, (uint32_t)ready[e].data.u64, ready[e].events);
        }
    }
    return woken;
}

// The worker thread's sleep: until a socket is ready, the pusher or the
// owner wakes it, or the next deadline.
void wait_for_input(WorkerState *w) {
    QvStation *st = w->st;
    struct timespec limit = {0, 0};
    const struct timespec *until = &limit;
    if (arm_audio_wake(st)) {
        uint64_t deadline = next_deadline(w), now = qvstream_now_ns(st);
        if (deadline == UINT64_MAX)
            until = nullptr;
        else
            limit = span(deadline > now ? deadline - now : 0);
    }
    sleep_and_read(w, st->wake, until);
}

// The rest of a pass, after the sleep: live changes, blocks, sends.
void worker_pass(WorkerState *w) {
    QvStation *st = w->st;
    announce_live_change(w);
    cut_blocks(w);
    for (QvListenerSlot &s : st->slots)
        if (s.inUse && s.count > 0) send_queued(w, &s);
    tend_listener_lines(w);
}

// On stop: finish a partly sent message if the socket takes it at once, so
// the bye never lands inside another message, then say bye and close.
void say_bye(WorkerState *w, QvListenerSlot *s) {
    bool clean = true;
    if (s->count > 0 && s->sent > 0) {
        int32_t rest = s->sizes[s->head] - s->sent;
        ssize_t sent =
            send(s->socket, entry(s, s->head) + s->sent, (size_t)rest, MSG_NOSIGNAL | MSG_DONTWAIT);
        clean = sent == rest;
    }
    if (clean) {
        uint8_t bye[QVWIRE_BYE_BYTES];
        qvwire_encode_bye(bye);
        ssize_t ignored = send(s->socket, bye, sizeof bye, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    end_connection(w, s);
}

// The end of the worker's life: bye to every connection, the last summary.
void finish_work(WorkerState *w) {
    for (QvListenerSlot &s : w->st->slots)
        if (s.inUse) say_bye(w, &s);
    report_lines_left_out(w);
}

DWORD worker_main(LPVOID argument) {
    QvStation *st = (QvStation *)argument;
    WorkerState w;
    begin_work(&w, st);
    open_poll(&w, -1, 0);
    pthread_setname_np(pthread_self(), "qv-station"); /* as top -H and /proc show it */
    qvrt_request();
    while (st->running.load(std::memory_order_acquire)) {
        wait_for_input(&w);
        worker_pass(&w);
    }
    finish_work(&w);
    close_poll(&w);
    return 0;
}

/* ---- Listening socket --------------------------------------------------- */

// Binds the wildcard address on port (IPv6 dual-stack, else IPv4) and
// listens. -1 when the port is taken: bind and listen are the arbiters, so
// two stations starting at the same moment never share a port (with address
// reuse both may bind, but only one can listen). loud: log a failed bind.
int open_listener_on(uint16_t port, bool loud) {
    int one = 1, zero = 0;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        struct sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        if (bind(fd, (struct sockaddr *)&address, sizeof address) == 0 && listen(fd, kBacklog) == 0)
            return fd;
        close(fd);
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, kBacklog) != 0) {
        if (loud && errno == EADDRINUSE)
            qvstream__log("qvstream: port %u is in use (another station or program holds it)\n",
                          (unsigned)port);
        else if (loud)
            qvstream__log("qvstream: cannot listen on port %u: %s\n", (unsigned)port,
                          strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// The port actually bound (differs from st->port only when that was 0).
uint16_t bound_port(int fd) {
    struct sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(fd, (struct sockaddr *)&address, &length) != 0) return 0;
    if (address.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&address)->sin6_port);
    return ntohs(((struct sockaddr_in *)&address)->sin_port);
}

bool buffers_ready(const QvStation *st) {
    if (!st->ring || !st->scratch) return false;
    for (const QvListenerSlot &s : st->slots)
        if (!s.queue) return false;
    return true;
}

void reset_stream(QvStation *st) {
    st->origin.store(qvstream__counter(), std::memory_order_relaxed);
    st->sequence = 0;
    st->idx = 0;
    st->discontinuity = true;
    st->written.store(0, std::memory_order_relaxed);
    st->read.store(0, std::memory_order_relaxed);
    st->lastPushNs.store(0, std::memory_order_relaxed);
    st->lastPushFrame.store(0, std::memory_order_relaxed);
    st->overflow.store(false, std::memory_order_relaxed);
    st->wakeArmed.store(0, std::memory_order_relaxed);
    st->windowStart = 0;
    st->windowFrames = 0;
    st->measureCount = 0;
    st->lastMeasured = 0;
    st->measuredRate = 0;
    qvstream__reset_converter(st);
    st->pausedAt = 0;
    st->sentLive = st->live.load(std::memory_order_acquire);
}

/* Writes a line to standard error without ever waiting for its reader: a
 * paused terminal or a pipe nobody reads costs the line, never the caller's
 * time, so no station thread is held up by its log. A regular file takes the
 * line as it is; a socket is sent to without waiting; a pipe or a terminal is
 * written through a non-blocking description of its own, opened afresh for
 * the line, so the process's standard error keeps its own flags. */
void write_without_waiting(const char *line, size_t size) {
    struct stat target;
    if (fstat(2, &target) != 0) return;
    if (S_ISSOCK(target.st_mode)) {
        ssize_t ignored = send(2, line, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
        return;
    }
    int fd = 2;
    if (!S_ISREG(target.st_mode) && !S_ISBLK(target.st_mode)) {
        fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            // No way to a description of our own: write only while there is
            // room for a whole page, which a line of at most 511 bytes never fills.
            struct pollfd room = {2, POLLOUT, 0};
            if (poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) return;
            fd = 2;
        }
    }
    for (size_t done = 0; done < size;) {
        ssize_t wrote = write(fd, line + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break; // would wait, or failed: the rest of the line is dropped
        done += (size_t)wrote;
    }
    if (fd != 2) close(fd);
}

// Starts the station on the first of ports that it can bind and listen on,
// with its worker thread, or driven through *driven by the caller's thread
// (in its own epoll set, or in shared_poll with tag when that is not -1).
int32_t start_on(QvStation *st, const uint16_t *ports, int32_t count, bool loud,
                 WorkerState *driven, int shared_poll = -1, uint32_t tag = 0) {
    if (st->running.load(std::memory_order_acquire)) return 0;
    if (!buffers_ready(st)) return -1;
    int fd = -1;
    for (int32_t i = 0; i < count && fd < 0; i++) {
        st->port = ports[i];
        fd = open_listener_on(ports[i], loud);
    }
    if (fd < 0 && !loud)
        qvstream__log("qvstream: no free station port: all %d from %u on are taken\n", (int)count,
                      (unsigned)ports[0]);
    if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        if (fd >= 0) close(fd);
        st->listenSocket = -1;
        return -1;
    }
    st->wake = driven ? -1 : qvwake_open();
    if (!driven && st->wake < 0) {
        close(fd);
        st->listenSocket = -1;
        return -1;
    }
    st->listenSocket = fd;
    st->port = bound_port(fd);
    reset_stream(st);
    st->running.store(true, std::memory_order_release);
    if (driven) {
        st->worker = nullptr;
        begin_work(driven, st);
        open_poll(driven, shared_poll, tag);
    } else {
        st->worker = CreateThread(nullptr, 0, worker_main, st, 0, nullptr);
    }
    if (!driven && !st->worker) {
        st->running.store(false, std::memory_order_release);
        qvwake_close(st->wake);
        st->wake = -1;
        close(fd);
        st->listenSocket = -1;
        return -1;
    }
    if (shared_poll < 0) qvstream__advertise(st); /* a shared set's owner advertises it itself */
    qvstream__log("qvstream: station %s on :%u (sid %s, %s, tref=%s)\n", st->an, (unsigned)st->port,
                  st->sid, st->kind, st->tref);
    return 0;
}

// Stops a running station: its worker, or on this thread a driven one (with
// work, or the worker's values afresh when the caller has none).
void stop_station(QvStation *st, WorkerState *work) {
    if (!st || !st->running.load(std::memory_order_acquire)) return;
    qvstream__withdraw(st);
    st->running.store(false, std::memory_order_release);
    if (st->worker) {
        qvwake_signal(st->wake);
        // Without a limit: the worker never waits but in its poll, which the
        // signal ends (its sockets and its log lines never block), so it ends
        // within a pass, and its queues and ring are never freed, nor the
        // record reused, while it still runs.
        WaitForSingleObject(st->worker, INFINITE);
        CloseHandle(st->worker);
        st->worker = nullptr;
        qvwake_close(st->wake);
    } else {
        WorkerState fresh;
        if (!work || work->st != st) begin_work(&fresh, st);
        finish_work(work && work->st == st ? work : &fresh);
        if (work && work->st == st) close_poll(work);
    }
    st->wake = -1;
    if (st->listenSocket >= 0) close(st->listenSocket);
    st->listenSocket = -1;
    st->listeners.store(0, std::memory_order_release);
    qvstream__log("qvstream: off air\n");
}

} // namespace

void qvstream__log(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
    write_without_waiting(line, size);
}

void qvstream__pushed(QvStation *station, uint64_t written) {
    // A read-modify-write that changes nothing, ordered with the worker's
    // arming (see arm_audio_wake): either it sees this push before it
    // sleeps, or this sees it armed, and then its threshold.
    if (!station->wakeArmed.fetch_add(0, std::memory_order_acq_rel)) return;
    if (!frame_reached(written, station->wakeAtFrame.load(std::memory_order_relaxed))) return;
    if (station->wakeArmed.exchange(0, std::memory_order_acq_rel)) qvwake_signal(station->wake);
}

void qvstream__enqueue(QvListenerSlot *slot, const uint8_t *message, size_t size) {
    if (slot && message) enqueue(slot, message, size);
}

void qvstream__enqueue_front(QvListenerSlot *slot, const uint8_t *message, size_t size) {
    if (slot && message) enqueue_front(slot, message, size);
}

bool qvstream__parse_inbox(QvStation *station, QvListenerSlot *slot) {
    if (!station || !slot) return true;
    WorkerState w;
    begin_work(&w, station);
    return parse_inbox(&w, slot);
}

int32_t qvstream__start_driven(QvStation *station, const uint16_t *ports, int32_t count, int loud,
                               QvStationWork *work) {
    if (!station || !ports || count < 1 || !work) return -1;
    return start_on(station, ports, count, loud != 0, work);
}

void qvstream__drive_pass(QvStationWork *work) {
    if (work && work->st && work->st->running.load(std::memory_order_acquire)) worker_pass(work);
}

int qvstream__drive_wait(QvStationWork *work, int wake, uint64_t deadline_ns) {
    if (!work || !work->st || !work->st->running.load(std::memory_order_acquire))
        return qvwake_wait(wake, deadline_ns);
    uint64_t now = qvwake_now_ns(), own = qvstream__drive_deadline(work);
    if (own < deadline_ns) deadline_ns = own;
    struct timespec limit = span(deadline_ns > now ? deadline_ns - now : 0);
    return sleep_and_read(work, wake, deadline_ns == UINT64_MAX ? nullptr : &limit) ? 1 : 0;
}

int32_t qvstream__start_driven_shared(QvStation *station, const uint16_t *ports, int32_t count,
                                      int loud, QvStationWork *work, int poll, uint32_t tag) {
    if (!station || !ports || count < 1 || !work || poll < 0) return -1;
    return start_on(station, ports, count, loud != 0, work, poll, tag);
}

uint64_t qvstream__drive_deadline(QvStationWork *work) {
    if (!work || !work->st || !work->st->running.load(std::memory_order_acquire)) return UINT64_MAX;
    // The station's deadlines are on its own clock: the time left till the
    // nearest one is the same on the monotonic clock.
    uint64_t own = next_deadline(work);
    if (own == UINT64_MAX) return UINT64_MAX;
    uint64_t now = qvwake_now_ns(), station_now = qvstream_now_ns(work->st);
    return now + (own > station_now ? own - station_now : 0);
}

void qvstream__drive_before_sleep(QvStationWork *work) {
    if (work && work->st && work->st->running.load(std::memory_order_acquire) && work->poll >= 0)
        update_poll(work, -1);
}

void qvstream__drive_event(QvStationWork *work, uint64_t data, uint32_t events) {
    if (!work || !work->st || !work->st->running.load(std::memory_order_acquire)) return;
    if (work->poll < 0 || data >> 32 != work->pollTag) return;
    work->st->wakeArmed.store(0, std::memory_order_relaxed);
    handle_ready(work, (uint32_t)data, events);
}

void qvstream__stop_driven(QvStation *station, QvStationWork *work) { stop_station(station, work); }

extern "C" {

int32_t qvstream_start(QvStation *station) {
    if (!station) return -1;
    uint16_t port = station->port;
    return start_on(station, &port, 1, true, nullptr);
}

int32_t qvstream_start_first_free(QvStation *station, const uint16_t *ports, int32_t count) {
    if (!station || !ports || count < 1) return -1;
    return start_on(station, ports, count, false, nullptr);
}

uint16_t qvstream_station_port(int32_t index) {
    // 47495 first, then down to 47480, then the two above it: every one of
    // them is in the range receivers probe on this computer.
    if (index < 0 || index >= QVSTREAM_STATION_PORTS) return 0;
    if (index <= 15) return (uint16_t)(47495 - index);
    return (uint16_t)(47496 + (index - 16));
}

void qvstream_stop(QvStation *station) { stop_station(station, nullptr); }

void qvstream_destroy(QvStation *station) {
    if (!station) return;
    qvstream_stop(station);
    free(station->ring);
    station->ring = nullptr;
    free(station->scratch);
    station->scratch = nullptr;
    qvstream__free_converter(station);
    for (QvListenerSlot &s : station->slots) {
        free(s.queue);
        s.queue = nullptr;
    }
}

void qvstream_set_live(QvStation *station, bool live) {
    if (!station) return;
    bool was = station->live.exchange(live, std::memory_order_acq_rel);
    // The change is announced at once; a station not running has no worker.
    if (was != live && station->running.load(std::memory_order_acquire))
        qvwake_signal(station->wake);
}

void qvstream_set_latency_ns(QvStation *station, int64_t nanoseconds) {
    if (station) station->latNs.store(nanoseconds, std::memory_order_relaxed);
}

} // extern "C"
