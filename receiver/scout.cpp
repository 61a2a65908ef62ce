/* scout.cpp: the discovery thread.
 *
 * Each cycle it probes the station ports of this computer and ages the table
 * (every 3 s), reads the tailnet's devices (every 30 s, when switched on),
 * probes listed peers and tailnet devices (every 6 s), keeps the network
 * browse running and finally dials the selected sources; then it sleeps until
 * the next of these jobs is due (a redial included), or until another thread
 * wakes it: a source selected or deselected, found or closed, browsing or
 * peers changed, the receiver closing. A probe is a short connection that
 * sends a hello marked as a probe and reads the station's header.
 *
 * Table timing (ageing, probe periods) follows the receiver's clock, which
 * tests may inject; the time-outs of a probe in progress follow the system
 * tick, since they bound real waits on sockets. An injected clock can jump
 * while the scout sleeps, so with one the scout looks again every 100 ms.
 */
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "receiver/receiver_internal.h"

#define INJECTED_WAIT_MS      100  /* longest sleep on a clock a test injected */
#define LONGEST_WAIT_MS       2000 /* longest sleep on the system's clock */
#define LOCAL_PROBE_PERIOD_MS 3000
#define LOCAL_CONNECT_MS      40
#define LOCAL_REPLY_MS        250
#define PROBE_SLICE_MS        20
#define REMOTE_PASS_PAUSE_MS  6000
#define REMOTE_HOST_MS        600
#define TAILNET_PERIOD_MS     30000
#define AGE_REMOTE_MS         45000
#define AGE_LOCAL_MS          2000
#define BROWSE_RESTART_MS     20000
#define BROWSE_RETRY_MS       2000
#define PROBE_SOCKETS         32
#define RESOLVE_TICK_MS       250 /* resolve time-outs are looked at this often while some run */
#define CHECK_TICK_MS         50 /* network reports waiting for their check are checked this soon */
#define REMOTE_HOSTS          32
#define TAILNET_LINE_BYTES    512

static const char TAILNET_COMMAND[] = "tailscale status 2>/dev/null";

static void lock(QvRecv *receiver) { pthread_mutex_lock(&receiver->lock); }
static void unlock(QvRecv *receiver) { pthread_mutex_unlock(&receiver->lock); }
static int running(QvRecv *receiver) { return receiver->running.load(std::memory_order_acquire); }

/* ---- Local probe ------------------------------------------------------------ */

static void probe_local_port(QvRecv *receiver, int port) {
    int fd = qvrecv__dial("127.0.0.1", (uint32_t)port, LOCAL_CONNECT_MS);
    if (fd < 0) return;
    uint8_t hello[QVWIRE_HELLO_MAX_BYTES];
    size_t hello_length = qvrecv__hello(receiver, hello, sizeof hello, 1);
    if (send(fd, hello, hello_length, MSG_NOSIGNAL) != (ssize_t)hello_length) {
        close(fd);
        return;
    }
    uint8_t reply[QVWIRE_PROBE_REPLY_BYTES];
    size_t held = 0;
    uint64_t deadline = GetTickCount64() + LOCAL_REPLY_MS;
    while (GetTickCount64() < deadline) {
        struct pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, PROBE_SLICE_MS) <= 0) continue;
        ssize_t got = recv(fd, reply + held, sizeof reply - held, 0);
        if (got <= 0) break;
        held += (size_t)got;
        QvWireStation station;
        int status = qvwire_probe_reply(reply, held, &station);
        if (status == QVWIRE_PROBE_FAILED) break;
        if (status == QVWIRE_PROBE_HEADER) {
            qvrecv__seen(receiver, station.sid, station.an, station.dev, station.kind, "127.0.0.1",
                         (uint32_t)port, 1);
            break;
        }
    }
    close(fd);
}

static int port_listed(int port, const int *ports, int count) {
    for (int i = 0; i < count; i++) {
        if (ports[i] == port) return 1;
    }
    return 0;
}

static void local_probe(QvRecv *receiver, const int *connected_ports, int connected_count) {
    for (int port = receiver->firstPort; port <= receiver->lastPort && running(receiver); port++) {
        if (port == receiver->ownPort || port_listed(port, connected_ports, connected_count))
            continue;
        probe_local_port(receiver, port);
    }
}

/* ---- Ageing ------------------------------------------------------------------- */

/* Ages at now, the time the cycle began: a source the cycle's own probe just
 * found is never aged by the time the probe took. */
static void age_table(QvRecv *receiver, uint64_t now) {
    lock(receiver);
    for (SourceSlot &slot : receiver->slots) {
        if (!slot.used || slot.want || slot.fd != -1) continue;
        uint64_t limit = slot.local ? AGE_LOCAL_MS : AGE_REMOTE_MS;
        if (now > slot.lastSeen && now - slot.lastSeen > limit) slot.used = 0;
    }
    unlock(receiver);
}

/* ---- Tailnet read --------------------------------------------------------------- */

/* Copies the first whitespace-delimited word of line (at most 63 characters). */
static void first_word(const char *line, char *word, size_t size) {
    while (*line == ' ' || *line == '\t') line++;
    size_t n = 0;
    while (line[n] && line[n] != ' ' && line[n] != '\t' && line[n] != '\n' && line[n] != '\r' &&
           n + 1 < size) {
        word[n] = line[n];
        n++;
    }
    word[n] = 0;
}

static void tailnet_read(QvRecv *receiver) {
    FILE *output = popen(TAILNET_COMMAND, "r");
    if (!output) {
        receiver->tailnetStatus.store(-1, std::memory_order_release);
    } else {
        char line[TAILNET_LINE_BYTES];
        int counted = 0, stored = 0;
        while (stored < RECV_TAILNET_HOSTS && fgets(line, sizeof line, output)) {
            /* A line longer than the buffer: its remainder is not a line. */
            if (!strchr(line, '\n')) {
                int c;
                while ((c = fgetc(output)) != EOF && c != '\n') {}
            }
            char word[RECV_TAILNET_CHARS];
            first_word(line, word, sizeof word);
            if (strncmp(word, "100.", 4) != 0) continue;
            if (++counted == 1) continue; /* the first device line is this machine */
            if (strstr(line, "offline")) continue;
            memcpy(receiver->tailnetHosts[stored++], word, sizeof word);
        }
        pclose(output);
        receiver->tailnetHostCount = stored;
        receiver->tailnetStatus.store(counted ? stored : -1, std::memory_order_release);
    }
    receiver->nextTailnetRefresh.store(qvrecv__now(receiver) + TAILNET_PERIOD_MS,
                                       std::memory_order_release);
}

/* ---- Remote probes -------------------------------------------------------------- */

struct ProbeSocket {
    int fd;
    int port;
    uint8_t reply[QVWIRE_PROBE_REPLY_BYTES];
    size_t held;
    int sent;
    int done;
};

static void set_port(struct sockaddr_storage *address, int port) {
    if (address->ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port = htons((uint16_t)port);
    else
        reinterpret_cast<struct sockaddr_in *>(address)->sin_port = htons((uint16_t)port);
}

/* Starts a non-blocking connect to every port of the range (at most 32). */
static int open_probe_sockets(QvRecv *receiver, const struct addrinfo *address,
                              ProbeSocket *sockets) {
    int count = 0;
    for (int port = receiver->firstPort; port <= receiver->lastPort && count < PROBE_SOCKETS;
         port++) {
        int fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        struct sockaddr_storage target;
        memset(&target, 0, sizeof target);
        memcpy(&target, address->ai_addr, address->ai_addrlen);
        set_port(&target, port);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&target), address->ai_addrlen) != 0 &&
            errno != EINPROGRESS && errno != EAGAIN) {
            close(fd);
            continue;
        }
        ProbeSocket &probe = sockets[count++];
        probe.fd = fd;
        probe.port = port;
        probe.held = 0;
        probe.sent = 0;
        probe.done = 0;
    }
    return count;
}

static void probe_writable(QvRecv *receiver, ProbeSocket *probe) {
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(probe->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        probe->done = 1;
        return;
    }
    uint8_t hello[QVWIRE_HELLO_MAX_BYTES];
    size_t length = qvrecv__hello(receiver, hello, sizeof hello, 1);
    if (send(probe->fd, hello, length, MSG_NOSIGNAL) == (ssize_t)length)
        probe->sent = 1;
    else
        probe->done = 1;
}

static void probe_readable(QvRecv *receiver, ProbeSocket *probe, const char *host) {
    ssize_t got = recv(probe->fd, probe->reply + probe->held, sizeof probe->reply - probe->held, 0);
    if (got <= 0) {
        probe->done = 1;
        return;
    }
    probe->held += (size_t)got;
    QvWireStation station;
    int status = qvwire_probe_reply(probe->reply, probe->held, &station);
    if (status == QVWIRE_PROBE_WAIT) return;
    if (status == QVWIRE_PROBE_HEADER)
        qvrecv__seen(receiver, station.sid, station.an, station.dev, station.kind, host,
                     (uint32_t)probe->port, 0);
    probe->done = 1;
}

static void probe_host(QvRecv *receiver, const char *host) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *addresses = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &addresses) != 0 || !addresses) return;
    ProbeSocket sockets[PROBE_SOCKETS];
    int count = open_probe_sockets(receiver, addresses, sockets);
    freeaddrinfo(addresses);

    uint64_t deadline = GetTickCount64() + REMOTE_HOST_MS;
    while (running(receiver) && GetTickCount64() < deadline) {
        struct pollfd fds[PROBE_SOCKETS];
        int which[PROBE_SOCKETS];
        int waiting = 0;
        for (int i = 0; i < count; i++) {
            if (sockets[i].done) continue;
            fds[waiting] = {sockets[i].fd, (short)(sockets[i].sent ? POLLIN : POLLOUT), 0};
            which[waiting++] = i;
        }
        if (waiting == 0) break;
        if (poll(fds, (nfds_t)waiting, PROBE_SLICE_MS) <= 0) continue;
        for (int k = 0; k < waiting; k++) {
            ProbeSocket *probe = &sockets[which[k]];
            if (!fds[k].revents) continue;
            if (!probe->sent)
                probe_writable(receiver, probe);
            else
                probe_readable(receiver, probe, host);
        }
    }
    for (int i = 0; i < count; i++) close(sockets[i].fd);
}

static void remote_probes(QvRecv *receiver) {
    char hosts[REMOTE_HOSTS][RECV_PEER_CHARS];
    int count = 0;
    lock(receiver);
    for (int i = 0; i < receiver->peerCount && count < RECV_PEERS; i++)
        memcpy(hosts[count++], receiver->peers[i], RECV_PEER_CHARS);
    unlock(receiver);
    if (receiver->tailnetEnabled.load(std::memory_order_acquire)) {
        for (int i = 0; i < receiver->tailnetHostCount && count < REMOTE_HOSTS; i++) {
            memset(hosts[count], 0, RECV_PEER_CHARS);
            memcpy(hosts[count++], receiver->tailnetHosts[i], RECV_TAILNET_CHARS);
        }
    }
    for (int i = 0; i < count && running(receiver); i++) probe_host(receiver, hosts[i]);
}

/* ---- Checking network reports ---------------------------------------------------- */

/* One address under check, with the slot and the sid it was reported for. */
struct Check {
    ProbeSocket probe;
    int slot; /* -1: a pending report, which takes a place only if it answers */
    PendingReport report;
    char sid[9];
    char host[96];
    uint32_t port;
    int answered;
};

/* Under the lock: the network addresses not checked yet (and not in use). */
static int collect_checks(QvRecv *receiver, Check *checks) {
    int count = 0;
    lock(receiver);
    for (int i = 0; i < QVRECV_MAX_SOURCES; i++) {
        const SourceSlot &slot = receiver->slots[i];
        if (!slot.used || slot.local || slot.answered || slot.unanswering || !slot.host[0] ||
            slot.fd != -1)
            continue;
        Check &check = checks[count++];
        memset(&check, 0, sizeof check);
        check.slot = i;
        memcpy(check.sid, slot.sid, sizeof check.sid);
        memcpy(check.host, slot.host, sizeof check.host);
        check.port = slot.port;
        check.probe.fd = -1;
    }
    /* Then waiting reports, a selected source's first, the oldest next. */
    while (count < RECV_CHECKS) {
        PendingReport *next = nullptr;
        bool next_wanted = false;
        for (PendingReport &report : receiver->pending) {
            if (!report.sid[0]) continue;
            bool wanted = false;
            for (const SourceSlot &slot : receiver->slots)
                wanted = wanted || (slot.used && slot.want && strcmp(slot.sid, report.sid) == 0);
            if (!next || (wanted && !next_wanted) ||
                (wanted == next_wanted && report.heardAt < next->heardAt)) {
                next = &report;
                next_wanted = wanted;
            }
        }
        if (!next) break;
        Check &check = checks[count++];
        memset(&check, 0, sizeof check);
        check.slot = -1;
        check.report = *next;
        memcpy(check.sid, next->sid, sizeof check.sid);
        memcpy(check.host, next->host, sizeof check.host);
        check.port = next->port;
        check.probe.fd = -1;
        next->sid[0] = 0;
    }
    unlock(receiver);
    return count;
}

/* Starts a non-blocking connect to the check's address; 0 when it cannot. */
static int open_check(Check *check) {
    char service[16];
    snprintf(service, sizeof service, "%u", check->port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST; /* reports carry numeric addresses; no name lookup waits */
    struct addrinfo *address = nullptr;
    if (getaddrinfo(check->host, service, &hints, &address) != 0 || !address) {
        hints.ai_flags = 0; /* a host name, reported when no address came with the resolve */
        address = nullptr;
        if (getaddrinfo(check->host, service, &hints, &address) != 0 || !address) return 0;
    }
    int fd = socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, address->ai_addr, address->ai_addrlen) != 0 &&
        errno != EINPROGRESS && errno != EAGAIN) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(address);
    check->probe.fd = fd;
    check->probe.port = (int)check->port;
    return fd >= 0;
}

/* Under the lock: the outcome of one check, if the slot still holds the
 * address checked. A station that answered as the sid counts; anything else
 * is unanswering, and a rival endpoint (if any) takes the address's place. */
static void settle_check(QvRecv *receiver, const Check &check, const QvWireStation *station) {
    if (check.slot < 0) {
        /* A waiting report: in the table only when its station answered. */
        if (check.answered)
            qvrecv__seen(receiver, check.sid, station->an[0] ? station->an : check.report.an,
                         station->dev[0] ? station->dev : check.report.dev,
                         station->kind[0] ? station->kind : check.report.kind, check.host,
                         check.port, 0);
        return;
    }
    lock(receiver);
    SourceSlot &slot = receiver->slots[check.slot];
    if (slot.used && strcmp(slot.sid, check.sid) == 0 && strcmp(slot.host, check.host) == 0 &&
        slot.port == check.port && slot.fd == -1) {
        if (check.answered) {
            slot.answered = 1;
            slot.unanswering = 0;
            if (station->an[0]) memcpy(slot.an, station->an, sizeof slot.an);
            if (station->dev[0]) memcpy(slot.dev, station->dev, sizeof slot.dev);
            if (station->kind[0]) memcpy(slot.kind, station->kind, sizeof slot.kind);
        } else {
            slot.unanswering = 1;
            qvrecv__address_failed(receiver, &slot);
        }
    }
    unlock(receiver);
}

void qvrecv__verify_reports(QvRecv *receiver) {
    Check checks[RECV_CHECKS];
    QvWireStation stations[RECV_CHECKS];
    memset(stations, 0, sizeof stations);
    int count = collect_checks(receiver, checks);
    if (count == 0) return;
    for (int i = 0; i < count; i++)
        if (!open_check(&checks[i])) checks[i].probe.done = 1;
    uint64_t deadline = GetTickCount64() + RECV_VERIFY_MS;
    while (running(receiver) && GetTickCount64() < deadline) {
        struct pollfd fds[RECV_CHECKS];
        int which[RECV_CHECKS];
        int waiting = 0;
        for (int i = 0; i < count; i++) {
            if (checks[i].probe.done) continue;
            fds[waiting] = {checks[i].probe.fd, (short)(checks[i].probe.sent ? POLLIN : POLLOUT),
                            0};
            which[waiting++] = i;
        }
        if (waiting == 0) break;
        if (poll(fds, (nfds_t)waiting, PROBE_SLICE_MS) <= 0) continue;
        for (int k = 0; k < waiting; k++) {
            Check &check = checks[which[k]];
            if (!fds[k].revents) continue;
            if (!check.probe.sent) {
                probe_writable(receiver, &check.probe);
                continue;
            }
            ssize_t got = recv(check.probe.fd, check.probe.reply + check.probe.held,
                               sizeof check.probe.reply - check.probe.held, 0);
            if (got <= 0) {
                check.probe.done = 1;
                continue;
            }
            check.probe.held += (size_t)got;
            int status =
                qvwire_probe_reply(check.probe.reply, check.probe.held, &stations[which[k]]);
            if (status == QVWIRE_PROBE_WAIT) continue;
            check.answered =
                status == QVWIRE_PROBE_HEADER && strcmp(stations[which[k]].sid, check.sid) == 0;
            check.probe.done = 1;
        }
    }
    for (int i = 0; i < count && running(receiver); i++) {
        if (checks[i].probe.fd >= 0) close(checks[i].probe.fd);
        settle_check(receiver, checks[i], &stations[i]);
    }
}

/* ---- Browse control ------------------------------------------------------------- */

static void stop_browse(QvRecv *receiver) {
    if (receiver->browseRef) qvrecv__browse_stop(receiver);
    receiver->browseRef = nullptr;
    receiver->browseActive = 0;
}

static void browse_step(QvRecv *receiver, uint64_t now) {
    uint64_t wait = receiver->browseActive ? BROWSE_RESTART_MS : BROWSE_RETRY_MS;
    if (now - receiver->browseStartedAt <= wait) return;
    stop_browse(receiver);
    receiver->browseActive = qvrecv__browse_start(receiver) && receiver->browseRef ? 1 : 0;
    receiver->browseStartedAt = now;
}

/* ---- The cycle -------------------------------------------------------------------- */

/* Under the lock: whether a selected source waits for a connection, and the
 * ports of the connected local sources (skipped by the local probe). */
static int scan_table(QvRecv *receiver, int *connected_ports, int *connected_count) {
    int needed = 0;
    *connected_count = 0;
    lock(receiver);
    for (SourceSlot &slot : receiver->slots) {
        if (!slot.used) continue;
        if (slot.want && slot.fd == -1) needed = 1;
        if (slot.local && slot.fd != -1) connected_ports[(*connected_count)++] = (int)slot.port;
    }
    unlock(receiver);
    return needed;
}

static void active_cycle(QvRecv *receiver, uint64_t now, const int *connected_ports,
                         int connected_count) {
    if (now >= receiver->nextLocalProbe.load(std::memory_order_acquire)) {
        local_probe(receiver, connected_ports, connected_count);
        receiver->nextLocalProbe.store(qvrecv__now(receiver) + LOCAL_PROBE_PERIOD_MS,
                                       std::memory_order_release);
        age_table(receiver, now);
    }
    if (receiver->tailnetEnabled.load(std::memory_order_acquire) &&
        now >= receiver->nextTailnetRefresh.load(std::memory_order_acquire))
        tailnet_read(receiver);
    if (now >= receiver->nextRemoteProbe.load(std::memory_order_acquire)) {
        remote_probes(receiver);
        receiver->nextRemoteProbe.store(qvrecv__now(receiver) + REMOTE_PASS_PAUSE_MS,
                                        std::memory_order_release);
    }
    browse_step(receiver, now);
    if (receiver->browseActive) qvrecv__browse_tick(receiver);
    qvrecv__verify_reports(receiver);
}

static uint64_t earliest(uint64_t a, uint64_t b) { return a < b ? a : b; }

/* When the next job is due on the receiver's clock: a probe, the tailnet
 * read, the browse's restart while looking, and a selected source's redial. */
static uint64_t next_job(QvRecv *receiver, int active) {
    uint64_t next = UINT64_MAX;
    if (active) {
        next = earliest(next, receiver->nextLocalProbe.load(std::memory_order_acquire));
        if (receiver->tailnetEnabled.load(std::memory_order_acquire))
            next = earliest(next, receiver->nextTailnetRefresh.load(std::memory_order_acquire));
        next = earliest(next, receiver->nextRemoteProbe.load(std::memory_order_acquire));
        uint64_t wait = receiver->browseActive ? BROWSE_RESTART_MS : BROWSE_RETRY_MS;
        next = earliest(next, receiver->browseStartedAt + wait + 1);
        /* Resolves to time out and browse results waiting for them. */
        if (receiver->browseActive && receiver->browseBusy.load(std::memory_order_relaxed))
            next = earliest(next, qvrecv__now(receiver) + RESOLVE_TICK_MS);
    }
    lock(receiver);
    for (SourceSlot &slot : receiver->slots)
        if (slot.used && slot.want && slot.fd == -1 && slot.host[0])
            next = earliest(next, slot.nextTry);
    /* Network reports to check: soon. */
    bool to_check = false;
    for (const SourceSlot &slot : receiver->slots)
        to_check = to_check || (slot.used && !slot.local && !slot.answered && !slot.unanswering &&
                                slot.host[0] && slot.fd == -1);
    for (const PendingReport &report : receiver->pending) to_check = to_check || report.sid[0];
    unlock(receiver);
    if (active && to_check) next = earliest(next, qvrecv__now(receiver) + CHECK_TICK_MS);
    return next;
}

/* Milliseconds to sleep until the next job, bounded. */
static DWORD sleep_ms(QvRecv *receiver, int active) {
    uint64_t now = qvrecv__now(receiver), next = next_job(receiver, active);
    uint64_t longest = receiver->clockInjected ? INJECTED_WAIT_MS : LONGEST_WAIT_MS;
    uint64_t wait = next > now ? next - now : 1; /* a job just due: look again shortly */
    return (DWORD)(wait < longest ? wait : longest);
}

DWORD qvrecv__scout_thread(LPVOID argument) {
    QvRecv *receiver = static_cast<QvRecv *>(argument);
    pthread_setname_np(pthread_self(), "qv-scout"); /* as top -H and /proc show it */
    while (running(receiver)) {
        uint64_t now = qvrecv__now(receiver);
        int connected_ports[QVRECV_MAX_SOURCES];
        int connected_count;
        int needed = scan_table(receiver, connected_ports, &connected_count);
        int active = receiver->browseWanted.load(std::memory_order_acquire) || needed;
        if (active)
            active_cycle(receiver, now, connected_ports, connected_count);
        else
            stop_browse(receiver);
        qvrecv__connect_pass(receiver);
        WaitForSingleObject(receiver->scoutEvent, sleep_ms(receiver, active));
    }
    return 0;
}
