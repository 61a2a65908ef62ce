/* identity.cpp: who a station is and what time it is there: qvstream_init
 * with the names, the computer name and the station identifier that survives
 * restarts in a small file, the support directory that file lives in, and
 * the station clock. See stream.h. */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "stream/wire.h"

static_assert(sizeof(QvStation::app) == 32 && sizeof(QvStation::an) == 32 &&
                  sizeof(QvStation::kind) == 16 && sizeof(QvStation::tref) == 4 &&
                  sizeof(QvStation::dev) == 64 && sizeof(QvStation::sid) == 9 &&
                  sizeof(QvStation::logName) == 64,
              "station text fields");
// advertLost lives in the padding after advertised: the record a host embeds
// keeps its size and every offset.
static_assert(offsetof(QvStation, advertLost) == offsetof(QvStation, advertised) + 1 &&
                  offsetof(QvStation, listeners) == offsetof(QvStation, advertised) + 4,
              "advertLost takes no room of its own");

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;

/* Written by tests before a station is made and after it is gone; read by
 * every thread that asks a station for the time. */
std::atomic<QvStreamCounter> g_counter{nullptr};

void copy_cut(char *out, size_t size, const char *text) {
    snprintf(out, size, "%s", text ? text : "");
}

// Opens the identifier file without following a symbolic link and without
// blocking (a FIFO planted at its path would otherwise hold the station, and
// the host switching it off, in open), and keeps it only when it is a regular
// file. Returns the descriptor or -1.
int open_sid_file(const char *path, int flags) {
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// 1 when the file's first line starts with 8 lower-case hexadecimal digits.
int read_sid_file(const char *path, char sid[9]) {
    int fd = open_sid_file(path, O_RDONLY);
    if (fd < 0) return 0;
    char line[32];
    ssize_t got = pread(fd, line, sizeof line - 1, 0);
    close(fd);
    int found = got >= 8;
    for (int i = 0; found && i < 8; ++i)
        found = (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f');
    if (found) {
        memcpy(sid, line, 8);
        sid[8] = 0;
    }
    return found;
}

// Writes the identifier and a line feed; 1 only when the whole file was
// written and closed (a full disk or a used-up quota shows at the close).
// The file is emptied only once it is known to be a regular file.
int write_sid_file(const char *path, const char *sid) {
    int fd = open_sid_file(path, O_WRONLY | O_CREAT);
    if (fd < 0) return 0;
    char text[16];
    int length = snprintf(text, sizeof text, "%s\n", sid);
    bool written = ftruncate(fd, 0) == 0 && pwrite(fd, text, (size_t)length, 0) == length;
    bool closed = close(fd) == 0;
    return written && closed;
}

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

/* The account's identifier: the current file's, else the legacy file's
 * (moved to the current name), else a new one written to the current file.
 * dir must be given. */
void account_identity(const char *dir, const char *app, char sid[9]) {
    sid[0] = 0;
    CreateDirectoryA(dir, nullptr);
    char current[600], legacy[600];
    snprintf(current, sizeof current, "%s/stream.%s.sid", dir, app);
    snprintf(legacy, sizeof legacy, "%s/stream.sid", dir);
    // The legacy file goes only once its replacement is safely written:
    // otherwise the identifier, and every receiver's selection, would change.
    if (!read_sid_file(current, sid) && read_sid_file(legacy, sid)) {
        if (write_sid_file(current, sid)) unlink(legacy);
    }
    if (!sid[0]) {
        new_sid(sid);
        write_sid_file(current, sid);
    }
}

void load_identity(QvStation *st, const char *dir) {
    st->sid[0] = 0;
    if (dir && dir[0])
        account_identity(dir, st->app, st->sid);
    else
        new_sid(st->sid);
}

/* ---- Claims ------------------------------------------------------------- */

bool valid_sid(const char *sid) {
    if (!sid || strlen(sid) != 8) return false;
    for (int i = 0; i < 8; ++i)
        if (!((sid[i] >= '0' && sid[i] <= '9') || (sid[i] >= 'a' && sid[i] <= 'f'))) return false;
    return true;
}

/* A new identifier unlike the ones made before it in this process, even
 * within one tick of the clocks. */
void fresh_sid(char sid[9]) {
    static std::atomic<uint32_t> made{0};
    uint32_t salt = made.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t counter = 0;
    QueryPerformanceCounter(&counter);
    uint32_t x = (uint32_t)counter ^ (uint32_t)(counter >> 32) ^ (uint32_t)GetTickCount64() ^
                 (uint32_t)((uint32_t)getpid() * 2654435761u) ^ (salt * 0x9e3779b9u);
    for (int round = 0; round < 2; ++round) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
    }
    snprintf(sid, 9, "%08x", x);
}

enum ClaimResult { kClaimFailed = -1, kClaimTaken = 0, kClaimHeld = 1 };

/* Takes the claim file of sid in the folder live: an advisory lock held
 * for as long as the claim lives, so it is released by the kernel when its
 * process dies (a crashed host leaves nothing that blocks the identifier).
 * The lock is per open file, so two stations of one process exclude each
 * other as two processes do. A file unlinked by its releasing owner between
 * our open and our lock is noticed and opened afresh. */
ClaimResult try_claim(const char *live, const char *sid, QvSidClaim *claim) {
    char path[sizeof claim->path];
    snprintf(path, sizeof path, "%s/%s.lock", live, sid);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) return kClaimFailed;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            bool busy = errno == EWOULDBLOCK;
            close(fd);
            return busy ? kClaimTaken : kClaimFailed;
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && lstat(path, &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            claim->fd = fd;
            memcpy(claim->path, path, sizeof path);
            memcpy(claim->sid, sid, 9);
            return kClaimHeld;
        }
        close(fd);
    }
    return kClaimTaken;
}

/* Without a place for claims the identifier is used unclaimed, as before claims existed. */
int32_t unclaimed(QvSidClaim *claim, const char *sid) {
    snprintf(claim->sid, sizeof claim->sid, "%s", sid);
    return -1;
}

} // namespace

uint64_t qvstream__counter(void) {
    QvStreamCounter counter = g_counter.load(std::memory_order_acquire);
    if (counter) return counter();
    uint64_t count = 0;
    QueryPerformanceCounter(&count);
    return count;
}

void qvstream__set_counter(QvStreamCounter counter) {
    g_counter.store(counter, std::memory_order_release);
}

extern "C" {

BOOL qvstream_default_sid_dir(char *buffer, int32_t size) {
    if (!buffer || size < 1) return 0;
    const char *appdata = getenv("APPDATA");
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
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
    memset((void *)st, 0, sizeof *st);
    copy_cut(st->app, sizeof st->app, app);
    copy_cut(st->an, sizeof st->an, an);
    copy_cut(st->kind, sizeof st->kind, kind);
    copy_cut(st->tref, sizeof st->tref, tref);
    st->port = port;
    st->listenSocket = -1;
    for (QvListenerSlot &s : st->slots) s.socket = -1;
    // The whole computer name, cut to the field at a character boundary: it
    // goes as it is into the header and the TXT record.
    char computer[256] = "";
    DWORD length = sizeof computer;
    GetComputerNameA(computer, &length);
    size_t keep = qvwire_whole_characters(computer, strnlen(computer, sizeof st->dev - 1));
    memcpy(st->dev, computer, keep);
    st->dev[keep] = 0;
    load_identity(st, sid_dir);

    st->ring = (float *)calloc((size_t)QVSTREAM_RING_FRAMES * 2, sizeof(float));
    bool complete = st->ring != nullptr;
    for (QvListenerSlot &s : st->slots) {
        s.queue =
            complete
                ? (uint8_t *)malloc((size_t)QVSTREAM_QUEUE_ENTRIES * QVSTREAM_QUEUE_ENTRY_BYTES)
                : nullptr;
        complete = complete && s.queue;
    }
    if (complete) st->scratch = (float *)calloc((size_t)QVSTREAM_SCRATCH_FRAMES * 2, sizeof(float));
    if (!st->scratch) return -1;

    QueryPerformanceFrequency(&st->frequency);
    st->origin.store(qvstream__counter(), std::memory_order_relaxed);
    st->live.store(true, std::memory_order_release);
    st->sentLive = true;
    return 0;
}

int32_t qvstream_claim_sid(QvSidClaim *claim, const char *sid_dir, const char *app,
                           const char *wanted) {
    if (!claim) return -1;
    memset(claim, 0, sizeof *claim);
    claim->fd = -1;
    char sid[9] = "";
    if (!sid_dir || !sid_dir[0]) {
        if (valid_sid(wanted)) return unclaimed(claim, wanted);
        fresh_sid(sid);
        return unclaimed(claim, sid);
    }
    CreateDirectoryA(sid_dir, nullptr);
    char live[sizeof claim->path];
    snprintf(live, sizeof live, "%s/live", sid_dir);
    mkdir(live, 0700);
    char first[9];
    if (valid_sid(wanted)) {
        memcpy(first, wanted, 9);
    } else {
        char cut[32];
        copy_cut(cut, sizeof cut, app);
        account_identity(sid_dir, cut, first);
    }
    ClaimResult result = try_claim(live, first, claim);
    if (result == kClaimHeld) return 0;
    if (result == kClaimFailed) return unclaimed(claim, first);
    // Taken by a live station: a fresh identifier, never one that is live.
    for (int attempt = 0; attempt < 32; ++attempt) {
        fresh_sid(sid);
        if (strcmp(sid, first) == 0) continue;
        result = try_claim(live, sid, claim);
        if (result == kClaimHeld) return 1;
        if (result == kClaimFailed) break;
    }
    return unclaimed(claim, sid);
}

void qvstream_release_sid(QvSidClaim *claim) {
    if (!claim || claim->fd < 0) return;
    // Unlinked while still locked: whoever opened it meanwhile sees the name
    // gone once it has the lock, and makes a new file.
    unlink(claim->path);
    close(claim->fd);
    claim->fd = -1;
}

uint64_t qvstream_now_ns(QvStation *station) {
    if (!station) return 0;
    return qvstream__clock_at(station, qvstream__counter());
}

} // extern "C"

uint64_t qvstream__clock_at(QvStation *station, uint64_t counter) {
    uint64_t origin = station->origin.load(std::memory_order_relaxed);
    uint64_t d = counter > origin ? counter - origin : 0;
    uint64_t f = station->frequency < 2 ? 1 : station->frequency;
    return (d % f) * kNsPerSecond / f + (d / f) * kNsPerSecond;
}
