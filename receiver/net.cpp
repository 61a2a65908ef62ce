/* net.cpp: dialling, the connect pass, and the connection worker that reads
 * every open stream connection into its source's sample ring.
 *
 * One thread serves all connections with non-blocking sockets and a 5 ms
 * poll. Each readable socket is drained until it would block; the bytes are
 * split into messages in the slot's 8 KiB buffer, so a partial message is the
 * only thing ever carried over between reads.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "receiver/receiver_internal.h"

/* Byte layout of a stream message as the listener reads it. */
enum {
    MSG_LENGTH = 0,  /* big-endian L: bytes after this field */
    MSG_MAGIC = 4,   /* "QV" */
    MSG_VERSION = 6, /* 1 */
    MSG_TYPE = 7,
    AUDIO_CODEC = 8,    /* 1: signed 16-bit PCM */
    AUDIO_CHANNELS = 9, /* 2 */
    AUDIO_FLAGS = 11,
    AUDIO_FRAMES = 16,  /* big-endian n */
    AUDIO_INDEX = 20,   /* big-endian 64-bit index of the first frame */
    AUDIO_SAMPLES = 36, /* n frames of little-endian int16, left then right */
    AUDIO_MIN_LENGTH = 32
};
static_assert(AUDIO_SAMPLES == AUDIO_MIN_LENGTH + 4, "a silent audio message is 36 bytes");

enum { TYPE_HEADER = 1, TYPE_AUDIO = 2, TYPE_STATE = 3, TYPE_BYE = 4, TYPE_HELLO = 16 };
enum { FLAG_DISCONTINUITY = 0x01, FLAG_SILENT = 0x02 };

#define MAX_BLOCK_FRAMES 4096u
#define GAP_LIMIT        24000u /* larger forward jumps resynchronise instead of filling */

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

static void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static void lock(QvRecv *receiver) { pthread_mutex_lock(&receiver->lock); }
static void unlock(QvRecv *receiver) { pthread_mutex_unlock(&receiver->lock); }

/* ---- JSON values and the hello ------------------------------------------- */

size_t qvrecv__json_value(const uint8_t *body, size_t length, const char *key, char *out,
                          size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = 0;
    if (!body || !key) return 0;
    char pattern[72];
    int pattern_length = snprintf(pattern, sizeof pattern, "\"%s\"", key);
    if (pattern_length <= 0 || (size_t)pattern_length >= sizeof pattern) return 0;
    if ((size_t)pattern_length >= length) return 0;
    const uint8_t *end = body + length;
    const uint8_t *at =
        static_cast<const uint8_t *>(memmem(body, length, pattern, (size_t)pattern_length));
    if (!at) return 0;
    const uint8_t *p = at + pattern_length;
    while (p < end && (*p == ' ' || *p == '\t' || *p == ':')) p++;
    if (p >= end || *p != '"') return 0;
    p++;
    size_t n = 0;
    while (p < end && *p != '"' && n + 1 < out_size) out[n++] = (char)*p++;
    out[n] = 0;
    return n;
}

size_t recv_hello(QvRecv *receiver, uint8_t *out, size_t room, int probe) {
    char json[256];
    int json_length = snprintf(json, sizeof json, "{\"app\":\"%s\",\"an\":\"%s\",\"dev\":\"%s\"%s}",
                               "kiln", receiver->an, receiver->dev, probe ? ",\"probe\":true" : "");
    if (json_length < 0) return 0;
    size_t body = strnlen(json, sizeof json - 1);
    if (room < body + 8) return 0;
    put_be32(out + MSG_LENGTH, (uint32_t)(body + 4));
    out[MSG_MAGIC] = 'Q';
    out[MSG_MAGIC + 1] = 'V';
    out[MSG_VERSION] = 1;
    out[MSG_TYPE] = TYPE_HELLO;
    memcpy(out + 8, json, body);
    return body + 8;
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
int dial(const char *host, uint32_t port, int timeout_ms) {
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

/* Dials one slot if it is due; the lock is not held across dial or send. */
static void connect_slot(QvRecv *receiver, SourceSlot *slot) {
    char host[sizeof slot->host];
    char sid[sizeof slot->sid];
    uint32_t port;
    int local;
    lock(receiver);
    int due = slot->used && slot->want && slot->fd == -1 && slot->host[0] &&
              recv_now(receiver) >= slot->nextTry;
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

    int fd = dial(host, port, dial_timeout(receiver, local));
    if (fd >= 0) {
        uint8_t hello[RECV_HELLO_ROOM];
        size_t length = recv_hello(receiver, hello, sizeof hello, 0);
        if (send(fd, hello, length, MSG_NOSIGNAL) != (ssize_t)length) {
            close(fd);
            fd = -1;
        }
    }

    lock(receiver);
    if (fd < 0) {
        if (slot->state != QVRECV_ENDED) slot->state = QVRECV_WAITING;
        slot->nextTry = recv_now(receiver) + RECV_REDIAL_MS;
    } else if (slot->used && slot->want && slot->fd == -1 && strcmp(slot->sid, sid) == 0) {
        slot->rxFill = 0;
        slot->haveIndex = 0;
        slot->ended = 0;
        slot->resetPos.exchange(slot->writePos.load(std::memory_order_relaxed),
                                std::memory_order_acq_rel);
        slot->resync.exchange(1, std::memory_order_acq_rel);
        slot->active.store(1, std::memory_order_release);
        slot->state = QVRECV_LIVE;
        slot->fd = fd;
        SetEvent(receiver->netEvent);
    } else {
        close(fd);
    }
    unlock(receiver);
}

void recv_connect_pass(QvRecv *receiver) {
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

RING_ACCESS static void write_pcm(float *ring, uint64_t from, const uint8_t *pcm, uint32_t frames) {
    const float scale = 1.0f / 32768.0f;
    for (uint32_t k = 0; k < frames; k++) {
        size_t at = (size_t)(2 * (from + k)) & (RECV_RING_FLOATS - 1);
        const uint8_t *frame = pcm + 4 * (size_t)k;
        int16_t left = (int16_t)(uint16_t)(frame[0] | frame[1] << 8);
        int16_t right = (int16_t)(uint16_t)(frame[2] | frame[3] << 8);
        ring[at] = (float)left * scale;
        ring[at + 1] = (float)right * scale;
    }
}

static void resynchronise(SourceSlot *slot) {
    slot->resetPos.exchange(slot->writePos.load(std::memory_order_relaxed),
                            std::memory_order_acq_rel);
    slot->resync.exchange(1, std::memory_order_acq_rel);
}

static void handle_audio(SourceSlot *slot, const uint8_t *message, uint32_t length) {
    if (length < AUDIO_MIN_LENGTH) return;
    uint32_t frames = be32(message + AUDIO_FRAMES);
    uint8_t flags = message[AUDIO_FLAGS];
    int silent = (flags & FLAG_SILENT) != 0;
    if (message[AUDIO_CODEC] != 1 || message[AUDIO_CHANNELS] != 2) return;
    if (frames < 1 || frames > MAX_BLOCK_FRAMES) return;
    if (!silent && length < AUDIO_MIN_LENGTH + 4 * frames) return;

    uint64_t index = be64(message + AUDIO_INDEX);
    if ((flags & FLAG_DISCONTINUITY) || !slot->haveIndex) {
        resynchronise(slot);
    } else if (index > slot->nextIndex && index - slot->nextIndex < GAP_LIMIT) {
        uint64_t w = slot->writePos.load(std::memory_order_relaxed);
        write_silence(slot->sampleRing, w, index - slot->nextIndex);
        slot->writePos.store(w + (index - slot->nextIndex), std::memory_order_release);
    } else if (index != slot->nextIndex) {
        resynchronise(slot);
    }

    uint64_t w = slot->writePos.load(std::memory_order_relaxed);
    if (silent)
        write_silence(slot->sampleRing, w, frames);
    else
        write_pcm(slot->sampleRing, w, message + AUDIO_SAMPLES, frames);
    slot->writePos.store(w + frames, std::memory_order_release);
    slot->nextIndex = index + frames;
    slot->haveIndex = 1;
}

static void handle_header(QvRecv *receiver, SourceSlot *slot, const uint8_t *body, size_t length) {
    char an[32], kind[16];
    qvrecv__json_value(body, length, "an", an, sizeof an);
    qvrecv__json_value(body, length, "kind", kind, sizeof kind);
    lock(receiver);
    if (an[0]) memcpy(slot->an, an, sizeof an);
    if (kind[0]) memcpy(slot->kind, kind, sizeof kind);
    unlock(receiver);
}

static void handle_state(QvRecv *receiver, SourceSlot *slot, const uint8_t *body, size_t length) {
    char value[16];
    qvrecv__json_value(body, length, "state", value, sizeof value);
    lock(receiver);
    slot->state = strcmp(value, "live") == 0 ? QVRECV_LIVE : QVRECV_PAUSED;
    unlock(receiver);
}

int qvrecv__net_consume(QvRecv *receiver, SourceSlot *slot) {
    uint8_t *buffer = slot->rxBuf;
    size_t fill = (size_t)slot->rxFill;
    size_t at = 0;
    while (fill - at >= 4) {
        const uint8_t *message = buffer + at;
        uint32_t length = be32(message + MSG_LENGTH);
        if (length > RECV_MAX_MESSAGE) return -1;
        if (fill - at < (size_t)length + 4) break;
        if (length < 4 || message[MSG_MAGIC] != 'Q' || message[MSG_MAGIC + 1] != 'V' ||
            message[MSG_VERSION] != 1)
            return -1;
        const uint8_t *body = message + 8;
        size_t body_length = length - 4;
        switch (message[MSG_TYPE]) {
            case TYPE_HEADER:
                handle_header(receiver, slot, body, body_length);
                break;
            case TYPE_AUDIO:
                handle_audio(slot, message, length);
                break;
            case TYPE_STATE:
                handle_state(receiver, slot, body, body_length);
                break;
            case TYPE_BYE:
                lock(receiver);
                slot->ended = 1;
                unlock(receiver);
                return -1;
            default:
                break; /* unknown types are skipped whole */
        }
        at += (size_t)length + 4;
    }
    if (at > 0) memmove(buffer, buffer + at, fill - at);
    slot->rxFill = (int32_t)(fill - at);
    return 0;
}

/* ---- The net thread -------------------------------------------------------- */

static void close_connection(QvRecv *receiver, SourceSlot *slot) {
    lock(receiver);
    slot->active.store(0, std::memory_order_release);
    if (slot->fd != -1) close(slot->fd);
    slot->fd = -1;
    slot->state = slot->ended ? QVRECV_ENDED : QVRECV_WAITING;
    uint64_t now = recv_now(receiver);
    slot->nextTry = now + RECV_REDIAL_MS;
    slot->lastSeen = now;
    unlock(receiver);
}

/* Reads fd until it would block; closes the connection on end of stream, an
 * error or a message that ends it. */
static void drain(QvRecv *receiver, SourceSlot *slot, int fd) {
    while (receiver->running.load(std::memory_order_acquire)) {
        ssize_t got =
            recv(fd, slot->rxBuf + slot->rxFill, (size_t)(RECV_RX_BYTES - slot->rxFill), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            close_connection(receiver, slot);
            return;
        }
        slot->rxFill += (int32_t)got;
        if (slot->rxFill < 4) continue;
        if (qvrecv__net_consume(receiver, slot) < 0) {
            close_connection(receiver, slot);
            return;
        }
    }
}

/* Under the lock: closes deselected connections and lists the others.
 * Returns the number listed. */
static int table_pass(QvRecv *receiver, struct pollfd *fds, int *slot_of) {
    int count = 0;
    lock(receiver);
    for (int i = 0; i < RECV_SLOTS; i++) {
        SourceSlot &slot = receiver->slots[i];
        if (!slot.used || slot.fd == -1) continue;
        if (slot.want) {
            fds[count].fd = slot.fd;
            fds[count].events = POLLIN;
            fds[count].revents = 0;
            slot_of[count++] = i;
        } else {
            slot.active.store(0, std::memory_order_release);
            close(slot.fd);
            slot.fd = -1;
            slot.state = QVRECV_KNOWN;
            slot.lastSeen = recv_now(receiver);
        }
    }
    unlock(receiver);
    return count;
}

DWORD recv_net_thread(LPVOID argument) {
    QvRecv *receiver = static_cast<QvRecv *>(argument);
    struct pollfd fds[RECV_SLOTS];
    int slot_of[RECV_SLOTS];
    while (receiver->running.load(std::memory_order_acquire)) {
        int count = table_pass(receiver, fds, slot_of);
        if (count == 0) {
            WaitForSingleObject(receiver->netEvent, 1000);
            continue;
        }
        if (poll(fds, (nfds_t)count, 5) <= 0) continue;
        for (int k = 0; k < count; k++) {
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                drain(receiver, &receiver->slots[slot_of[k]], fds[k].fd);
        }
    }
    return 0;
}
