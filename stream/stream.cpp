/* stream.cpp: the station's identity, its server worker and the push of audio
 * into its ring. See stream.h for the owner's view. */
#include "stream/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "stream/stream_internal.h"
#include "stream/wire.h"

// Runs an audio station that serves one stream to several network listeners. qvstream_init fills
// the station's identity and allocates the ring, the scratch buffer and one send queue per
// listener slot; qvstream_start binds the listening socket and starts the worker thread. The
// pushing thread writes frames into the ring, resampled when needed, and advances the atomic
// written count. The worker accepts connections, answers hello and ping messages, cuts the ring
// into fixed blocks and copies each encoded block into every listener's queue. It also drains the
// queues, and on stop it says bye; qvstream_stop and qvstream_destroy then release the socket and
// buffers.
static_assert(QVSTREAM_QUEUE_ENTRY_BYTES == QVWIRE_AUDIO_BYTES,
              "a queue entry holds the largest message");
static_assert(QVWIRE_HEADER_MAX_BYTES <= QVSTREAM_QUEUE_ENTRY_BYTES, "a header fits a queue entry");
// The worker's read position only moves in whole blocks from zero, so with this rule a block never
// straddles the ring's end and produce_block can encode it in place.
static_assert(QVSTREAM_RING_FRAMES % QVWIRE_BLOCK_FRAMES == 0, "blocks never wrap around the ring");
static_assert(QVSTREAM_INBOX_BYTES == QVWIRE_STATION_MAX_L + 4,
              "the inbox holds the longest accepted message");
static_assert(sizeof(QvStation::app) == 32 && sizeof(QvStation::an) == 32 &&
                  sizeof(QvStation::kind) == 16 && sizeof(QvStation::tref) == 4 &&
                  sizeof(QvStation::dev) == 64 && sizeof(QvStation::sid) == 9 &&
                  sizeof(QvStation::logName) == 64,
              "station text fields");
static_assert(sizeof(QvListenerSlot::an) == 32 && sizeof(QvListenerSlot::dev) == 32 &&
                  sizeof(QvListenerSlot::inbox) == 1024 &&
                  sizeof(QvListenerSlot::sizes) == 50 * sizeof(int32_t),
              "listener slot fields");

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint64_t kHelloGraceNs = 300000000ull;     // a silent connection counts after this
constexpr uint64_t kMeasureWindowNs = 2000000000ull; // rate-measurement window
constexpr double kLowestCredibleRate = 1000.0;
// A measured rate within 1.5 percent of one of these is snapped to it in measure.
constexpr double kStandardRates[] = {22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr int kPollMs = 5;
constexpr DWORD kStopWaitMs = 2000;
constexpr int kBacklog = 4;
constexpr int kBlock = QVWIRE_BLOCK_FRAMES;
constexpr int kQueue = QVSTREAM_QUEUE_ENTRIES;

// Optional replacement clock for read_counter; null means the platform's performance counter is
// used.
std::atomic<StationCounter> g_counter{nullptr};

uint64_t read_counter() {
    StationCounter counter = g_counter.load(std::memory_order_acquire);
    if (counter) return counter();
    uint64_t count = 0;
    QueryPerformanceCounter(&count);
    return count;
}

void copy_cut(char *out, size_t size, const char *text) {
    // A null text is treated as empty, so callers can pass optional strings straight through.
    snprintf(out, size, "%s", text ? text : "");
}

// Appends text to the zero-terminated out, cut to fit.
void append_cut(char *out, size_t size, const char *text) {
    size_t used = strlen(out);
    while (*text && used + 1 < size) out[used++] = *text++;
    out[used] = 0;
}

/* ---- Identity ----------------------------------------------------------- */

// 1 when the file's first line starts with 8 lower-case hexadecimal digits.
int read_sid_file(const char *path, char sid[9]) {
    FILE *file = fopen(path, "r");
    if (!file) return 0;
    char line[32];
    int found = 0;
    // Only the first 8 characters are checked and kept; anything after them on the line is
    // ignored.
    if (fgets(line, sizeof line, file)) {
        found = strlen(line) >= 8;
        for (int i = 0; found && i < 8; ++i)
            found = (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f');
        if (found) {
            memcpy(sid, line, 8);
            sid[8] = 0;
        }
    }
    fclose(file);
    return found;
}

// Writes the identifier and a line feed; 1 when the file could be opened.
int write_sid_file(const char *path, const char *sid) {
    FILE *file = fopen(path, "w");
    if (!file) return 0;
    fprintf(file, "%s\n", sid);
    fclose(file);
    return 1;
}

// Mixes the performance counter, the tick count and a scaled process id, stirs the bits with three
// shift-xor steps, and prints 8 hexadecimal digits plus the terminator into the 9-byte buffer.
void new_sid(char sid[9]) {
    uint64_t counter = 0;
    QueryPerformanceCounter(&counter);
    uint32_t x = (uint32_t)counter ^ (uint32_t)GetTickCount64() ^
                 (uint32_t)((uint32_t)getpid() * 2654435761u);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    snprintf(sid, 9, "%08x", x);
}

// Looks for the per-app file first, then for the shared legacy file, and finally makes a new
// identifier. A legacy identifier is copied into the per-app file, and the legacy file is removed
// only when that write succeeded. Without a directory, every init makes a fresh identifier that is
// never saved.
void load_identity(QvStation *st, const char *dir) {
    st->sid[0] = 0;
    char current[600] = "";
    bool have_dir = dir && dir[0];
    if (have_dir) {
        CreateDirectoryA(dir, nullptr);
        char legacy[600];
        snprintf(current, sizeof current, "%s/stream.%s.sid", dir, st->app);
        snprintf(legacy, sizeof legacy, "%s/stream.sid", dir);
        if (!read_sid_file(current, st->sid) && read_sid_file(legacy, st->sid)) {
            if (write_sid_file(current, st->sid)) unlink(legacy);
        }
    }
    if (!st->sid[0]) {
        new_sid(st->sid);
        if (have_dir) write_sid_file(current, st->sid);
    }
}

/* ---- Send queues -------------------------------------------------------- */

uint8_t *entry(QvListenerSlot *s, int32_t index) {
    // Queue indexes may run past the end, for example head plus count; the modulo maps them onto
    // the entry array.
    return s->queue + (size_t)(index % kQueue) * QVSTREAM_QUEUE_ENTRY_BYTES;
}

void put_entry(QvListenerSlot *s, int32_t index, const uint8_t *message, size_t size) {
    memcpy(entry(s, index), message, size);
    s->sizes[index % kQueue] = (int32_t)size;
}

// Moves the oldest message one place towards the back, dropping what was there.
void move_oldest_to(QvListenerSlot *s, int32_t index) {
    // Copying whole bytes keeps a partly sent message intact, so the slot's sent offset stays
    // valid at the new place.
    put_entry(s, index, entry(s, s->head), (size_t)s->sizes[s->head]);
    s->head = index % kQueue;
}

// Appends a whole message; a full queue loses its oldest message that has not
// started to go out, so no message is ever cut.
void enqueue(QvListenerSlot *s, const uint8_t *message, size_t size) {
    if (!s->queue || size > QVSTREAM_QUEUE_ENTRY_BYTES) return;
    // When the oldest message is partly sent it must stay at the head, so the second-oldest is
    // overwritten with it instead.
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
    // On a full queue, the place before head is the slot of the newest message, so decrementing
    // the count frees exactly that slot.
    if (s->count == kQueue) s->count--; // the newest message makes room
    int32_t before = (s->head + kQueue - 1) % kQueue;
    // A partly sent oldest message moves back one place and the new message takes its old slot, so
    // it goes out second and the message already on the wire is never split.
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

struct WorkerState {
    QvStation *st;
    // Adding this keeps block indexes moving with wall time across pauses, even though the ring
    // itself does not advance while paused.
    uint64_t pauseOffset; // frames of pause added to ring positions to form indexes
};

bool counted(const QvListenerSlot *s, uint64_t now) {
    // A probe is never counted. Any other connection counts once its hello arrived, or once it has
    // stayed silent for longer than the grace time.
    return s->inUse && !s->probe && (s->helloSeen || now - s->connectedAt > kHelloGraceNs);
}

int32_t recount(QvStation *st) {
    uint64_t now = qvstream_now_ns(st);
    int32_t n = 0;
    for (const QvListenerSlot &s : st->slots) n += counted(&s, now) ? 1 : 0;
    // Published so other threads can read the listener count without touching the slots.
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
    // Resets the queue and inbox so a reused slot starts empty; the queue buffer itself stays
    // allocated.
    s->head = s->count = s->sent = 0;
    s->inboxFill = 0;
    s->an[0] = s->dev[0] = 0;
}

void end_connection(QvStation *st, QvListenerSlot *s) {
    close(s->socket);
    bool probe = s->probe;
    char name[32];
    // The name is copied before free_slot clears it, so the log line can still use it.
    copy_cut(name, sizeof name, s->an[0] ? s->an : "a listener");
    free_slot(s);
    int32_t n = recount(st);
    if (!probe) station_log("qvstream: %s left (%d listening)\n", name, n);
}

void enqueue_header(QvStation *st, QvListenerSlot *s) {
    uint8_t message[QVWIRE_HEADER_MAX_BYTES];
    // The header carries the station's current index, so a new listener learns where the stream
    // stands.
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

void accept_connections(QvStation *st) {
    for (;;) {
        // Loops until accept would block, so one readiness report from poll drains every pending
        // connection.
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
            // With every slot taken, the connection is closed at once rather than left waiting in
            // the backlog.
            close(fd);
            continue;
        }
        int one = 1;
        // Turning off Nagle's delay keeps small messages such as pongs from being held back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        free_slot(slot);
        slot->socket = fd;
        slot->inUse = true;
        // The header is queued first, so it is always the first message a listener receives; a
        // paused station follows it with a paused state message.
        enqueue_header(st, slot);
        if (!st->live.load(std::memory_order_acquire)) enqueue_state(slot, false);
        // Starts the grace period that counted measures a silent connection against.
        slot->connectedAt = qvstream_now_ns(st);
    }
}

void handle_hello(QvStation *st, QvListenerSlot *s, const uint8_t *body, size_t length) {
    s->helloSeen = true;
    // A probe gets no name and no log line, and produce_block never sends audio to it.
    if (qvwire_hello_is_probe(body, length)) {
        s->probe = true;
        return;
    }
    qvwire_json_value(body, length, "an", s->an, sizeof s->an);
    qvwire_json_value(body, length, "dev", s->dev, sizeof s->dev);
    // The listener name is upper-cased and stripped of control bytes; logName then becomes, for
    // example, "ALICE (laptop)", or just "ALICE" when no device was sent.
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
    station_log("qvstream: %s is listening\n", st->logName);
}

void handle_ping(QvStation *st, QvListenerSlot *s, const uint8_t *body, size_t length) {
    uint8_t value[8];
    if (!qvwire_parse_ping(body, length, value)) return;
    // Two clock readings, taken as the ping is handled and as the pong is built, are carried in
    // the pong.
    uint64_t handled = qvstream_now_ns(st);
    uint8_t pong[QVWIRE_PONG_BYTES];
    size_t size = qvwire_encode_pong(pong, value, handled, qvstream_now_ns(st));
    // Goes to the front so the pong does not wait behind queued audio.
    enqueue_front(s, pong, size);
}

// Handles every whole message in the inbox; false when the connection must end.
bool parse_inbox(QvStation *st, QvListenerSlot *s) {
    int32_t offset = 0;
    for (;;) {
        QvWireFrame frame;
        int found = qvwire_frame(s->inbox + offset, (size_t)(s->inboxFill - offset),
                                 QVWIRE_STATION_MAX_L, &frame);
        // A length beyond what a station accepts ends the connection. A frame that is not well
        // formed, or has another type, is skipped by its total size.
        if (found == QVWIRE_TOO_LONG) return false;
        if (found == QVWIRE_NEED_MORE) break;
        const uint8_t *body = s->inbox + offset + QVWIRE_PREFIX_BYTES;
        // frame.length counts 4 bytes more than the body; shorter lengths give an empty body.
        size_t body_length = frame.length >= 4 ? frame.length - 4 : 0;
        if (frame.well_formed && frame.type == QVWIRE_HELLO)
            handle_hello(st, s, body, body_length);
        else if (frame.well_formed && frame.type == QVWIRE_PING)
            handle_ping(st, s, body, body_length);
        offset += (int32_t)frame.total;
    }
    // A trailing partial message moves to the front of the inbox, to be completed by the next
    // recv.
    memmove(s->inbox, s->inbox + offset, (size_t)(s->inboxFill - offset));
    s->inboxFill -= offset;
    return true;
}

void read_slot(QvStation *st, QvListenerSlot *s) {
    ssize_t got =
        recv(s->socket, s->inbox + s->inboxFill, (size_t)(QVSTREAM_INBOX_BYTES - s->inboxFill), 0);
    // No data yet or an interrupted call leaves the connection as it is; zero bytes means the peer
    // closed, and any other error ends it.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        end_connection(st, s);
        return;
    }
    s->inboxFill += (int32_t)got;
    if (!parse_inbox(st, s)) end_connection(st, s);
}

void announce_live_change(WorkerState *w) {
    QvStation *st = w->st;
    bool live = st->live.load(std::memory_order_acquire);
    if (live == st->sentLive) return;
    for (QvListenerSlot &s : st->slots)
        if (s.inUse) enqueue_state(&s, live);
    uint64_t now = qvstream_now_ns(st);
    if (live) {
        // The pause length is turned into frames, multiplying before dividing to keep precision.
        // For example, a 1.5 s pause adds 1.5 times QVWIRE_RATE frames to the offset, and the next
        // block is flagged as a discontinuity.
        uint64_t paused = now > st->pausedAt ? now - st->pausedAt : 0;
        w->pauseOffset += paused * QVWIRE_RATE / kNsPerSecond;
        st->discontinuity = true;
    } else {
        st->pausedAt = now;
    }
    st->sentLive = live;
    station_log("qvstream: %s\n", live ? "live" : "paused");
}

uint64_t presentation_time(QvStation *st, uint64_t position) {
    int64_t push_ns = (int64_t)st->lastPushNs.load(std::memory_order_relaxed);
    int64_t push_frame = (int64_t)st->lastPushFrame.load(std::memory_order_relaxed);
    int64_t latency = st->latNs.load(std::memory_order_relaxed);
    // Time of ring frame position = time of the last push + latency + the frame distance from that
    // push's first frame, turned into nanoseconds. A frame before the push gives an earlier time,
    // and anything below zero is clamped to 0.
    int64_t t =
        push_ns + latency + ((int64_t)position - push_frame) * (int64_t)kNsPerSecond / QVWIRE_RATE;
    return t < 0 ? 0 : (uint64_t)t;
}

void produce_block(WorkerState *w, uint64_t r) {
    QvStation *st = w->st;
    // Blocks start at multiples of 480 and the ring holds a whole number of them.
    const float *samples = st->ring + (size_t)(r % QVSTREAM_RING_FRAMES) * 2;
    QvWireAudio audio = {};
    // The flag is consumed here, so only the first block after a pause, overflow or restart
    // carries it.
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
    uint64_t written = st->written.load(std::memory_order_acquire);
    uint64_t r = st->read.load(std::memory_order_relaxed);
    // Recounting here also lets silent connections start counting once their grace time has
    // passed.
    int32_t listening = recount(st);
    if (written - r < (uint64_t)kBlock) return;
    if (st->sentLive && listening >= 1) {
        // Encodes every whole block available; a remainder shorter than a block waits for the next
        // pass.
        for (; written - r >= (uint64_t)kBlock; r += kBlock) produce_block(w, r);
    } else {
        // With nobody listening or while paused, whole blocks are skipped but not sent. For
        // example, with read 0, written 1000 and 480-frame blocks, read becomes 960 and the
        // remaining 40 frames wait. idx then names the last skipped block, so a new listener's
        // header stays current.
        r = written - (written - r) % kBlock;
        st->idx = r - kBlock + w->pauseOffset;
    }
    // The release store lets append see the freed ring space only after the block was copied out.
    st->read.store(r, std::memory_order_release);
}

void send_queued(QvStation *st, QvListenerSlot *s) {
    while (s->inUse && s->count > 0) {
        int32_t size = s->sizes[s->head];
        // Resumes a partly sent message at its sent offset; a message leaves the queue only when
        // every byte has gone.
        ssize_t sent = send(s->socket, entry(s, s->head) + s->sent, (size_t)(size - s->sent),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            // A full socket buffer just stops this pass; any other error ends the connection.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) end_connection(st, s);
            return;
        }
        s->sent += (int32_t)sent;
        if (s->sent == size) {
            s->head = (s->head + 1) % kQueue;
            s->count--;
            s->sent = 0;
        }
    }
}

void wait_for_input(QvStation *st) {
    struct pollfd fds[1 + QVSTREAM_MAX_LISTENERS];
    QvListenerSlot *owners[1 + QVSTREAM_MAX_LISTENERS];
    int n = 0;
    fds[n] = {st->listenSocket, POLLIN, 0};
    owners[n++] = nullptr;
    for (QvListenerSlot &s : st->slots)
        if (s.inUse) {
            fds[n] = {s.socket, POLLIN, 0};
            owners[n++] = &s;
        }
    // The short timeout keeps the worker cycling, so blocks are cut and queues drained even when
    // no socket is ready.
    if (poll(fds, (nfds_t)n, kPollMs) <= 0) return;
    if (fds[0].revents & POLLIN) accept_connections(st);
    for (int i = 1; i < n; ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR) && owners[i]->inUse)
            read_slot(st, owners[i]);
}

// On stop: finish a partly sent message if the socket takes it at once, so
// the bye never lands inside another message, then say bye and close.
void say_bye(QvStation *st, QvListenerSlot *s) {
    bool clean = true;
    if (s->count > 0 && s->sent > 0) {
        int32_t rest = s->sizes[s->head] - s->sent;
        ssize_t sent =
            send(s->socket, entry(s, s->head) + s->sent, (size_t)rest, MSG_NOSIGNAL | MSG_DONTWAIT);
        // When the rest of the message cannot go out in one call, no bye is sent, and the
        // connection is simply closed.
        clean = sent == rest;
    }
    if (clean) {
        uint8_t bye[QVWIRE_BYE_BYTES];
        qvwire_encode_bye(bye);
        ssize_t ignored = send(s->socket, bye, sizeof bye, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    end_connection(st, s);
}

DWORD worker_main(LPVOID argument) {
    WorkerState w = {(QvStation *)argument, 0};
    QvStation *st = w.st;
    // Each pass handles input first, then announces a live change before cutting blocks, so the
    // state message is queued ahead of the first audio after the change. An overflow flagged by
    // append marks the next block as a discontinuity.
    while (st->running.load(std::memory_order_acquire)) {
        wait_for_input(st);
        announce_live_change(&w);
        if (st->overflow.exchange(false, std::memory_order_acq_rel)) st->discontinuity = true;
        cut_blocks(&w);
        for (QvListenerSlot &s : st->slots)
            if (s.inUse && s.count > 0) send_queued(st, &s);
    }
    // After running is cleared, every remaining listener is told bye and closed by this thread,
    // which owns the sockets.
    for (QvListenerSlot &s : st->slots)
        if (s.inUse) say_bye(st, &s);
    return 0;
}

/* ---- Listening socket --------------------------------------------------- */

int open_listener(QvStation *st) {
    int one = 1, zero = 0;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // With V6ONLY off, one IPv6 socket also accepts IPv4 connections; when that socket cannot
        // be made or bound, a plain IPv4 socket is tried.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        struct sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(st->port);
        if (bind(fd, (struct sockaddr *)&address, sizeof address) == 0) return fd;
        close(fd);
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(st->port);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        // Only the IPv4 bind failure is logged, since that is the final attempt.
        station_log("qvstream: bind(%u) failed (%d) - another station on this port?\n",
                    (unsigned)st->port, errno);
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
    // qvstream_init may have stopped allocating partway, so start refuses to run unless every
    // buffer exists.
    if (!st->ring || !st->scratch) return false;
    for (const QvListenerSlot &s : st->slots)
        if (!s.queue) return false;
    return true;
}

void reset_stream(QvStation *st) {
    // Each start restarts the clock, the frame counts and the sequence from zero, flags the first
    // block as a discontinuity and forgets earlier rate measurements.
    st->origin.store(read_counter(), std::memory_order_relaxed);
    st->sequence = 0;
    st->idx = 0;
    st->discontinuity = true;
    st->written.store(0, std::memory_order_relaxed);
    st->read.store(0, std::memory_order_relaxed);
    st->lastPushNs.store(0, std::memory_order_relaxed);
    st->lastPushFrame.store(0, std::memory_order_relaxed);
    st->overflow.store(false, std::memory_order_relaxed);
    st->windowStart = 0;
    st->windowFrames = 0;
    st->measureCount = 0;
    st->lastMeasured = 0;
    st->measuredRate = 0;
    st->pausedAt = 0;
    // Matching the current live flag means the first worker pass sends no state change.
    st->sentLive = st->live.load(std::memory_order_acquire);
}

/* ---- Push --------------------------------------------------------------- */

// Appends c frames to the ring, or drops them all and flags the overflow.
void append(QvStation *st, const float *frames, int32_t c) {
    uint64_t f = st->written.load(std::memory_order_relaxed); // only this thread writes it
    // Occupied frames after this push would be written plus c minus read; when that exceeds the
    // ring, the whole push is dropped, so the ring never holds a torn push.
    if (f + (uint64_t)c - st->read.load(std::memory_order_acquire) > QVSTREAM_RING_FRAMES) {
        st->overflow.store(true, std::memory_order_release);
        return;
    }
    size_t at = (size_t)(f % QVSTREAM_RING_FRAMES);
    size_t first = (size_t)c < QVSTREAM_RING_FRAMES - at ? (size_t)c : QVSTREAM_RING_FRAMES - at;
    memcpy(st->ring + at * 2, frames, first * 2 * sizeof(float));
    // Copies the part that wraps to the ring start; when nothing wraps, this copies zero bytes.
    memcpy(st->ring, frames + first * 2, ((size_t)c - first) * 2 * sizeof(float));
    // Records when the push's first frame arrived, the reference point for presentation_time.
    st->lastPushNs.store(qvstream_now_ns(st), std::memory_order_relaxed);
    st->lastPushFrame.store(f, std::memory_order_relaxed);
    // Published last with release, so the worker sees the samples before it sees the new count.
    st->written.store(f + (uint64_t)c, std::memory_order_release);
}

// Updates the rate measurement with a push of n frames.
void measure(QvStation *st, int32_t n) {
    uint64_t now = qvstream_now_ns(st);
    if (st->windowStart == 0) {
        st->windowStart = now;
        st->windowFrames = 0;
    }
    st->windowFrames += (uint64_t)n;
    if (now - st->windowStart < kMeasureWindowNs) return;
    // Frames per second over the finished window. For example, 88300 frames in 2 s gives 44150,
    // whose ratio to 44100 (1.0011) snaps it to 44100.
    double g = (double)st->windowFrames * 1e9 / (double)(now - st->windowStart);
    st->windowStart = now;
    st->windowFrames = 0;
    double h = 0;
    if (g > kLowestCredibleRate) {
        h = g;
        for (double rate : kStandardRates)
            if (g / rate > 0.985 && g / rate < 1.015) {
                h = rate;
                break;
            }
        // A rate is adopted only when it agrees within 0.5 percent with the previous window's, so
        // two windows in a row must match. A rate below the credible floor resets the run, but an
        // already adopted measuredRate stays.
        if (st->measureCount >= 1 && st->lastMeasured > 0 && h / st->lastMeasured > 0.995 &&
            h / st->lastMeasured < 1.005)
            st->measuredRate = (float)h;
        st->measureCount++;
    } else {
        st->measureCount = 0;
    }
    st->lastMeasured = h;
}

// Linear interpolation from position *position (in input frames, relative to
// in[0]) in steps of step, at most max_out outputs; the frame before the block
// is (last_left, last_right). Returns the outputs written.
static inline __attribute__((always_inline)) int32_t
interpolate_body(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                 double step, float last_left, float last_right) {
    double m = *position;
    int32_t k = 0;
    while (m < n && k < max_out) {
        // A position in [-1, 0) uses the frame before the block as its left neighbour, with a
        // fraction of m + 1.
        int64_t u = m < 0 ? -1 : (int64_t)m;
        float frac = (float)(m - (double)u);
        float a_left = u < 0 ? last_left : in[2 * u];
        float a_right = u < 0 ? last_right : in[2 * u + 1];
        // At the block's last frame the right neighbour is that frame itself.
        int64_t v = u + 1 < n ? u + 1 : n - 1;
        float b_left = in[2 * v], b_right = in[2 * v + 1];
        // a + frac * (b - a) as one fused operation.
        out[2 * k] = fmaf(frac, b_left - a_left, a_left);
        out[2 * k + 1] = fmaf(frac, b_right - a_right, a_right);
        m += step;
        ++k;
    }
    *position = m;
    return k;
}

int32_t interpolate_plain(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                          double step, float last_left, float last_right) {
    return interpolate_body(in, n, out, max_out, position, step, last_left, last_right);
}

#if defined(__x86_64__)
// The same with the processor's fused multiply-add instruction instead of a
// library call; chosen at run time (an ifunc resolver would run before the
// sanitizers' runtimes are ready).
__attribute__((target("fma"))) int32_t interpolate_fma(const float *in, int32_t n, float *out,
                                                       int32_t max_out, double *position,
                                                       double step, float last_left,
                                                       float last_right) {
    return interpolate_body(in, n, out, max_out, position, step, last_left, last_right);
}

int32_t interpolate(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                    double step, float last_left, float last_right) {
    // The check runs on every call, choosing the FMA build only on processors that report it.
    if (__builtin_cpu_supports("fma"))
        return interpolate_fma(in, n, out, max_out, position, step, last_left, last_right);
    return interpolate_plain(in, n, out, max_out, position, step, last_left, last_right);
}
#else
int32_t interpolate(const float *in, int32_t n, float *out, int32_t max_out, double *position,
                    double step, float last_left, float last_right) {
    return interpolate_plain(in, n, out, max_out, position, step, last_left, last_right);
}
#endif

void convert_and_append(QvStation *st, const float *samples, int32_t n, double rate) {
    // A new rate restarts the interpolation phase and clears the remembered previous frame.
    if (st->resampleRate != rate) {
        st->resampleRate = rate;
        st->phase = 0;
        st->lastLeft = st->lastRight = 0;
    }
    // Input frames per output frame. For example, 44100 in and 48000 out gives 0.91875, so 3 input
    // frames starting at phase 0 yield outputs at 0, 0.919, 1.838 and 2.756, leaving a phase of
    // 0.675 for the next push.
    double step = rate / QVWIRE_RATE;
    double m = st->phase;
    // Outputs beyond the scratch buffer go out in further chunks, so no input is lost.
    while (m < n) {
        int32_t k = interpolate(samples, n, st->scratch, QVSTREAM_SCRATCH_FRAMES, &m, step,
                                st->lastLeft, st->lastRight);
        // Stops early when no output fits or the station is stopping.
        if (k == 0 || !st->running.load(std::memory_order_acquire)) break;
        append(st, st->scratch, k);
    }
    // The position past this block, carried over so the next block continues on the same output
    // grid.
    st->phase = m - n;
    st->lastLeft = samples[2 * (n - 1)];
    st->lastRight = samples[2 * (n - 1) + 1];
}

} // namespace

/* ---- Internal seams ----------------------------------------------------- */

void station_log(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    // vsnprintf reports the untruncated length, so the write is limited to what fits in the
    // buffer; short writes are retried until done.
    size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
    for (size_t done = 0; done < size;) {
        ssize_t wrote = write(2, line + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += (size_t)wrote;
    }
}

void station_enqueue(QvListenerSlot *slot, const uint8_t *message, size_t size) {
    if (slot && message) enqueue(slot, message, size);
}

void station_enqueue_front(QvListenerSlot *slot, const uint8_t *message, size_t size) {
    if (slot && message) enqueue_front(slot, message, size);
}

bool station_parse_inbox(QvStation *station, QvListenerSlot *slot) {
    // Without a station or slot nothing is parsed, and true keeps the connection.
    return station && slot ? parse_inbox(station, slot) : true;
}

void station_set_counter(StationCounter counter) {
    g_counter.store(counter, std::memory_order_release);
}

/* ---- Interface ---------------------------------------------------------- */

extern "C" {

BOOL qvstream_default_sid_dir(char *buffer, int32_t size) {
    if (!buffer || size < 1) return 0;
    const char *appdata = getenv("APPDATA");
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    // APPDATA is tried first, then XDG_DATA_HOME, then HOME/.local/share, whose parents are
    // created one level at a time.
    if (appdata && appdata[0]) {
        snprintf(buffer, (size_t)size, "%s/Quaverly", appdata);
    } else if (xdg && xdg[0]) {
        CreateDirectoryA(xdg, nullptr); // the data home may not exist yet on a fresh account
        snprintf(buffer, (size_t)size, "%s/Quaverly", xdg);
    } else {
        char parent[1024];
        snprintf(parent, sizeof parent, "%s/.local", home ? home : "");
        CreateDirectoryA(parent, nullptr);
        snprintf(parent, sizeof parent, "%s/.local/share", home ? home : "");
        CreateDirectoryA(parent, nullptr);
        snprintf(buffer, (size_t)size, "%s/.local/share/Quaverly", home ? home : "");
    }
    return CreateDirectoryA(buffer, nullptr);
}

int32_t qvstream_init(QvStation *station, const char *app, const char *an, const char *kind,
                      const char *tref, uint16_t port, const char *sid_dir) {
    if (!station) return -1;
    QvStation *st = station;
    // The whole station is zeroed first, so every field not set below starts at zero. The sockets
    // are set to -1 so close is never called on descriptor 0.
    memset((void *)st, 0, sizeof *st);
    copy_cut(st->app, sizeof st->app, app);
    copy_cut(st->an, sizeof st->an, an);
    copy_cut(st->kind, sizeof st->kind, kind);
    copy_cut(st->tref, sizeof st->tref, tref);
    st->port = port;
    st->listenSocket = -1;
    for (QvListenerSlot &s : st->slots) s.socket = -1;
    DWORD length = sizeof st->dev;
    GetComputerNameA(st->dev, &length);
    load_identity(st, sid_dir);

    // Each later allocation runs only when all earlier ones succeeded; a failure returns -1 and
    // leaves whatever was allocated for qvstream_destroy to free.
    st->ring = (float *)calloc((size_t)QVSTREAM_RING_FRAMES * 2, sizeof(float));
    bool complete = st->ring != nullptr;
    for (QvListenerSlot &s : st->slots) {
        s.queue =
            complete ? (uint8_t *)malloc((size_t)kQueue * QVSTREAM_QUEUE_ENTRY_BYTES) : nullptr;
        complete = complete && s.queue;
    }
    if (complete) st->scratch = (float *)calloc((size_t)QVSTREAM_SCRATCH_FRAMES * 2, sizeof(float));
    if (!st->scratch) return -1;

    QueryPerformanceFrequency(&st->frequency);
    st->origin.store(read_counter(), std::memory_order_relaxed);
    // A new station starts live.
    st->live.store(true, std::memory_order_release);
    st->sentLive = true;
    return 0;
}

uint64_t qvstream_now_ns(QvStation *station) {
    if (!station) return 0;
    uint64_t counter = read_counter();
    uint64_t origin = station->origin.load(std::memory_order_relaxed);
    uint64_t d = counter > origin ? counter - origin : 0;
    uint64_t f = station->frequency < 2 ? 1 : station->frequency;
    // Splits the count into whole seconds and a remainder so the multiply by 1e9 cannot overflow.
    // For example, with f = 10,000,000 and d = 25,000,000 this gives 2e9 + 5,000,000 * 1e9 / f =
    // 2.5e9 ns. A frequency below 2 is treated as 1.
    return (d % f) * kNsPerSecond / f + (d / f) * kNsPerSecond;
}

int32_t qvstream_start(QvStation *station) {
    if (!station) return -1;
    QvStation *st = station;
    // Calling start on a running station does nothing and reports success.
    if (st->running.load(std::memory_order_acquire)) return 0;
    if (!buffers_ready(st)) return -1;
    int fd = open_listener(st);
    if (fd < 0) {
        st->listenSocket = -1;
        return -1;
    }
    // Non-blocking mode lets accept_connections stop on "would block" instead of stalling the
    // worker.
    if (listen(fd, kBacklog) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        st->listenSocket = -1;
        return -1;
    }
    st->listenSocket = fd;
    // Replaces a requested port of 0 with the port actually bound, which the advertisement and log
    // then use.
    st->port = bound_port(fd);
    // Reset before running is set and the thread starts, so the worker never sees counts from an
    // earlier run.
    reset_stream(st);
    st->running.store(true, std::memory_order_release);
    st->worker = CreateThread(nullptr, 0, worker_main, st, 0, nullptr);
    if (!st->worker) {
        st->running.store(false, std::memory_order_release);
        close(fd);
        st->listenSocket = -1;
        return -1;
    }
    station_advertise(st);
    station_log("qvstream: station %s on :%u (sid %s, %s, tref=%s)\n", st->an, (unsigned)st->port,
                st->sid, st->kind, st->tref);
    return 0;
}

void qvstream_stop(QvStation *station) {
    if (!station || !station->running.load(std::memory_order_acquire)) return;
    QvStation *st = station;
    // The advertisement is withdrawn before the worker stops. The wait for the worker's byes is
    // bounded, and the handle is closed even if the wait ran out.
    station_withdraw(st);
    st->running.store(false, std::memory_order_release);
    WaitForSingleObject(st->worker, kStopWaitMs);
    CloseHandle(st->worker);
    st->worker = nullptr;
    if (st->listenSocket >= 0) close(st->listenSocket);
    st->listenSocket = -1;
    st->listeners.store(0, std::memory_order_release);
    station_log("qvstream: off air\n");
}

void qvstream_destroy(QvStation *station) {
    if (!station) return;
    // Stops first so the worker no longer uses the buffers freed below.
    qvstream_stop(station);
    free(station->ring);
    station->ring = nullptr;
    free(station->scratch);
    station->scratch = nullptr;
    for (QvListenerSlot &s : station->slots) {
        free(s.queue);
        s.queue = nullptr;
    }
}

void qvstream_set_live(QvStation *station, bool live) {
    if (station) station->live.store(live, std::memory_order_release);
}

void qvstream_set_latency_ns(QvStation *station, int64_t nanoseconds) {
    if (station) station->latNs.store(nanoseconds, std::memory_order_relaxed);
}

void qvstream_push_rate(QvStation *station, const float *samples, int32_t frames, double rate) {
    if (!station || !samples || frames < 1 || !station->running.load(std::memory_order_acquire))
        return;
    QvStation *st = station;
    measure(st, frames);
    // Once measure adopts a rate, it overrides the rate the caller passes.
    double input_rate = st->measuredRate > 0 ? (double)st->measuredRate : rate;
    // Non-positive rates, and rates within one frame per second of 48000, are appended without
    // conversion.
    if (input_rate <= 0 || (input_rate > 47999 && input_rate < 48001) || !st->scratch) {
        append(st, samples, frames);
        return;
    }
    convert_and_append(st, samples, frames, input_rate);
}

void qvstream_push(QvStation *station, const float *samples, int32_t frames) {
    if (!station || !samples || frames < 1 || !station->running.load(std::memory_order_acquire))
        return;
    // Frames go straight into the ring with no rate measurement and no conversion.
    append(station, samples, frames);
}

} // extern "C"
