/* identity.cpp: who a station is and what time it is there: qvstream_init
 * with the names, the computer name and the station identifier that survives
 * restarts in a small file, the support directory that file lives in, and
 * the station clock. See stream.h. */
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

void load_identity(QvStation *st, const char *dir) {
    st->sid[0] = 0;
    char current[600] = "";
    bool have_dir = dir && dir[0];
    if (have_dir) {
        CreateDirectoryA(dir, nullptr);
        char legacy[600];
        snprintf(current, sizeof current, "%s/stream.%s.sid", dir, st->app);
        snprintf(legacy, sizeof legacy, "%s/stream.sid", dir);
        // The legacy file goes only once its replacement is safely written:
        // otherwise the identifier, and every receiver's selection, would change.
        if (!read_sid_file(current, st->sid) && read_sid_file(legacy, st->sid)) {
            if (write_sid_file(current, st->sid)) unlink(legacy);
        }
    }
    if (!st->sid[0]) {
        new_sid(st->sid);
        if (have_dir) write_sid_file(current, st->sid);
    }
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

uint64_t qvstream_now_ns(QvStation *station) {
    if (!station) return 0;
    uint64_t counter = qvstream__counter();
    uint64_t origin = station->origin.load(std::memory_order_relaxed);
    uint64_t d = counter > origin ? counter - origin : 0;
    uint64_t f = station->frequency < 2 ? 1 : station->frequency;
    return (d % f) * kNsPerSecond / f + (d / f) * kNsPerSecond;
}

} // extern "C"
