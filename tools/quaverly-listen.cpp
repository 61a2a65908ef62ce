/* quaverly-listen: connects to a stream station the way a receiver does and
 * reports what it hears: the station's header, block counts, live/paused
 * changes and the level; optionally writes the audio to a WAV file, or just
 * probes the station and says what it is. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "compat/compat.h"
#include "stream/wire.h"
#include "toolkit/cli.h"
#include "toolkit/wav.h"

namespace {

const char kUsage[] =
    "usage: quaverly-listen HOST PORT [--seconds N] [--wav FILE] [--probe] [--json] [--quiet]\n"
    "\n"
    "Connects to a stream station like a receiver, prints the station's header,\n"
    "reports live/paused changes, and once a second the blocks received (in all and\n"
    "in that second), the gaps (blocks that never came), discontinuities, pauses and\n"
    "the level; a summary of the same at the end.\n"
    "\n"
    "  --seconds N  stop after N seconds (default or 0: until the station says bye)\n"
    "  --wav FILE   write the received audio to FILE (48000 Hz, 16-bit stereo WAV);\n"
    "               a pipe (/dev/stdout) gets a streaming header\n"
    "  --probe      only read the station's header, as a discovery probe does\n"
    "  --json       one JSON object per output line; \"event\" is station, state,\n"
    "               status or summary\n"
    "  --quiet      no per-second status lines\n"
    "  --help, --version  this text; the version\n"
    "\n"
    "Exit status: 0 when the time was up, the station said bye or Ctrl-C stopped\n"
    "it; 1 when the station cannot be reached, sends no header or a malformed\n"
    "stream, closes the connection without bye, or the WAV file cannot be written\n"
    "(it is then removed); 2 for bad usage.\n"
    "\n"
    "example: quaverly-listen 127.0.0.1 47495 --seconds 10 --wav take.wav\n";

// Bounds each address's connect in dial, and each wait for a full send buffer to drain in
// send_all.
constexpr int kConnectTimeoutMs = 3000;
// How long run_probe and run_listen wait for the station's first message after the hello has been
// sent.
constexpr int kHeaderTimeoutMs = 3000;
// Size of Reader::buffer; recv never writes past it, and qvwire_frame is given the listener limit
// in run_listen and the smaller station limit in run_probe.
constexpr int kReceiveBytes = QVWIRE_LISTENER_MAX_L + 4;

// Written only by on_signal; Reader::next and the listen loop poll it, so Ctrl-C ends a wait
// within one poll and still lets the summary print.
volatile sig_atomic_t g_interrupted = 0;
void on_signal(int) { g_interrupted = 1; }

// Filled by parse_options; main then copies wav into wav_name and replaces wav with what
// qvcli_claim_stdout returns.
struct Options {
    const char *host = nullptr;
    const char *port = nullptr;
    double seconds = 0; // 0: no limit
    const char *wav = nullptr;
    const char *wav_name = nullptr; // as given: wav may be a kept standard output
    bool probe = false;
    bool json = false;
    bool quiet = false;
};

// Monotonic milliseconds, so deadlines and the once-a-second status do not jump when the wall
// clock is set; tv_sec 5 and tv_nsec 250000000 give 5250.
uint64_t now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

// ---- Output ------------------------------------------------------------------

// A value chosen by the station, made safe for a terminal line.
std::string printable(const char *text) {
    std::string out;
    // Only bytes below 0x20 and 0x7f are replaced; bytes from 0x80 up pass unchanged, so UTF-8
    // names survive, and "a\tb" becomes "a?b".
    for (const char *p = text; *p; ++p) out += ((unsigned char)*p < 0x20 || *p == 0x7f) ? '?' : *p;
    return out;
}

// A value as a JSON string, quotes included.
std::string json_string(const char *text) {
    std::string out = "\"";
    for (const char *p = text; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

// Amplitude to dB: 0.5 gives about -6.0; zero or below is floored at -120 so the JSON status never
// prints -inf.
double decibels(double value) { return value > 0 ? 20.0 * log10(value) : -120.0; }

// ---- Connection --------------------------------------------------------------

int dial(const char *host, const char *port, std::string &error) {
    // AF_UNSPEC lets getaddrinfo return both IPv4 and IPv6 addresses, which are tried in the order
    // it gives them.
    struct addrinfo hints = {}, *list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    int status = getaddrinfo(host, port, &hints, &list);
    if (status != 0) {
        error = gai_strerror(status);
        return -1;
    }
    int fd = -1;
    // Holds the last attempt's failure; if every address fails, that text is what main reports.
    error = "no address";
    // Stops at the first address whose connect completes; fd is then the open socket.
    for (struct addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait;
        // the socket stays non-blocking, which is why send_all and Reader poll before writing and
        // reading.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        // Disables Nagle's delay so small messages such as the hello leave at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // EINPROGRESS is the normal answer of a non-blocking connect; any other error drops this
        // address right away.
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = strerror(errno);
            close(fd);
            fd = -1;
            continue;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int soerror = 0;
        socklen_t length = sizeof soerror;
        // A poll result of 0 (timeout) or -1 both end this address with "connection timed out".
        if (poll(&p, 1, kConnectTimeoutMs) != 1) {
            error = "connection timed out";
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerror, &length) != 0 || soerror != 0) {
            error = strerror(soerror ? soerror : errno);
        } else {
            break;
        }
        // This address failed; close it and try the next one with fd back at -1.
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    return fd;
}

bool send_all(int fd, const uint8_t *bytes, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; main also ignores that signal.
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        // A full send buffer (EAGAIN) or a signal waits up to kConnectTimeoutMs for room, then
        // retries; a timeout gives up.
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, kConnectTimeoutMs) != 1) return false;
            continue;
        }
        if (sent <= 0) return false;
        // send may take only part of the bytes; the loop advances past what went out and sends the
        // rest.
        bytes += sent;
        size -= (size_t)sent;
    }
    return true;
}

// Splits the byte stream into messages under the listener's limits.
struct Reader {
    int fd = -1;
    // Holds received bytes; the first fill are valid, and the message last returned sits at the
    // start until the next call.
    uint8_t buffer[kReceiveBytes];
    size_t fill = 0;
    // Length of the message last returned; it is removed only at the next call, so the pointer
    // handed out stays valid until then.
    size_t consumed = 0;

    enum Result { kMessage, kTimeout, kClosed, kMalformed };

    // Waits up to wait_ms for the next whole message; *frame describes it.
    Result next(int wait_ms, QvWireFrame *frame, const uint8_t **message, std::string &why,
                uint32_t max_length) {
        if (consumed > 0) {
            // Moves the leftover bytes of a following message to the front; memmove because source
            // and destination overlap.
            memmove(buffer, buffer + consumed, fill - consumed);
            fill -= consumed;
            consumed = 0;
        }
        // Absolute deadline: signals and partial reads do not extend the total wait beyond
        // wait_ms.
        uint64_t until = now_ms() + (uint64_t)wait_ms;
        for (;;) {
            // Already buffered bytes are checked first, so a second message that arrived in the
            // same recv is returned without polling.
            int found = qvwire_frame(buffer, fill, max_length, frame);
            // Fails as soon as the prefix shows a length over max_length, without waiting for the
            // rest of the message.
            if (found == QVWIRE_TOO_LONG) {
                why = "message length " + std::to_string(frame->length) + " is over the limit";
                return kMalformed;
            }
            if (found == QVWIRE_COMPLETE) {
                if (!frame->well_formed) {
                    // A complete message that is not well formed is malformed: the reason names a
                    // length below 4, otherwise magic or version.
                    why = frame->length < 4 ? "message length below 4" : "wrong magic or version";
                    return kMalformed;
                }
                *message = buffer;
                consumed = frame->total;
                return kMessage;
            }
            uint64_t now = now_ms();
            // An interrupt ends the wait as a timeout so the callers' loops see g_interrupted
            // promptly.
            if (now >= until || g_interrupted) return kTimeout;
            struct pollfd p = {fd, POLLIN, 0};
            // until is above now here, so the remaining time is positive and never more than
            // wait_ms.
            int ready = poll(&p, 1, (int)(until - now));
            // EINTR from a signal is not a failure; the loop goes round and the interrupt check
            // ends it.
            if (ready < 0 && errno != EINTR) return kClosed;
            if (ready <= 0) continue;
            // Reads only into the free space after fill.
            ssize_t got = recv(fd, buffer + fill, sizeof buffer - fill, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // recv returning 0 is the station's orderly close; a negative value keeps errno's
            // text.
            if (got <= 0) {
                why = got == 0 ? "the station closed the connection" : strerror(errno);
                return kClosed;
            }
            fill += (size_t)got;
        }
    }
};

// ---- Reports -----------------------------------------------------------------

struct Station {
    // Each field is a NUL-terminated text taken from the header body; number_value stops at size-1
    // characters, so a longer number is cut.
    char app[32], an[32], kind[16], dev[64], sid[16], tref[8], os[16], latNs[24], idx[24];
};

// Numbers are read the same way as strings, without the quotes.
void number_value(const uint8_t *body, size_t length, const char *key, char *out, size_t size) {
    // An absent key leaves an empty text, which print_station shows as null in JSON and ? in text.
    out[0] = 0;
    // Matches only a key followed directly by a colon; the first such occurrence in the body is
    // used.
    std::string pattern = std::string("\"") + key + "\":";
    // Copied into a string so the search is bounded by length and not by a NUL.
    std::string text((const char *)body, length);
    size_t at = text.find(pattern);
    if (at == std::string::npos) return;
    size_t n = 0;
    // Copies a leading run of '-' and digits: "latNs":-1500 gives "-1500", "latNs":12.5 gives
    // "12", and 1e3 gives "1".
    for (size_t i = at + pattern.size(); i < text.size() && n + 1 < size; ++i) {
        char c = text[i];
        if (!(c == '-' || (c >= '0' && c <= '9'))) break;
        out[n++] = c;
    }
    out[n] = 0;
}

Station read_station(const uint8_t *body, size_t length) {
    Station s;
    // Quoted fields go through qvwire_json_value; latNs and idx are bare numbers and go through
    // number_value.
    qvwire_json_value(body, length, "app", s.app, sizeof s.app);
    qvwire_json_value(body, length, "an", s.an, sizeof s.an);
    qvwire_json_value(body, length, "kind", s.kind, sizeof s.kind);
    qvwire_json_value(body, length, "dev", s.dev, sizeof s.dev);
    qvwire_json_value(body, length, "sid", s.sid, sizeof s.sid);
    qvwire_json_value(body, length, "tref", s.tref, sizeof s.tref);
    qvwire_json_value(body, length, "os", s.os, sizeof s.os);
    number_value(body, length, "latNs", s.latNs, sizeof s.latNs);
    number_value(body, length, "idx", s.idx, sizeof s.idx);
    return s;
}

void print_station(const Options &o, const Station &s, const char *event) {
    if (o.json) {
        // Text fields are escaped by json_string; latNs and idx are inserted bare, because
        // number_value keeps only '-' and digits, or null when empty.
        printf("{\"event\":\"%s\",\"an\":%s,\"kind\":%s,\"dev\":%s,\"sid\":%s,\"app\":%s,\"tref\":%"
               "s,\"os\":%s,"
               "\"latNs\":%s,\"idx\":%s}\n",
               event, json_string(s.an).c_str(), json_string(s.kind).c_str(),
               json_string(s.dev).c_str(), json_string(s.sid).c_str(), json_string(s.app).c_str(),
               json_string(s.tref).c_str(), json_string(s.os).c_str(),
               s.latNs[0] ? s.latNs : "null", s.idx[0] ? s.idx : "null");
    } else {
        // Text mode passes every station-chosen value through printable before it reaches the
        // terminal.
        printf("station \"%s\" (%s) on %s\n", printable(s.an).c_str(), printable(s.kind).c_str(),
               printable(s.dev).c_str());
        printf("  sid %s, app %s, tref %s, os %s, latency %s ns, index %s\n",
               printable(s.sid).c_str(), printable(s.app).c_str(), printable(s.tref).c_str(),
               printable(s.os).c_str(), s.latNs[0] ? s.latNs : "?", s.idx[0] ? s.idx : "?");
    }
    // Flushed at once so a pipe reader sees the station line without waiting for the buffer to
    // fill.
    fflush(stdout);
}

struct Tally {
    // Whole-run counters, printed by print_summary; skipped counts audio messages that failed to
    // parse.
    uint64_t blocks = 0, silent = 0, discontinuities = 0, skipped = 0, missing = 0, pongs = 0;
    uint64_t gaps = 0, pauses = 0;
    // The window_ fields cover the current second only and are cleared by each print_status.
    uint64_t window_blocks = 0;
    // window_square sums squared samples and window_peak keeps the largest magnitude, both over
    // non-silent blocks only.
    double window_square = 0, window_peak = 0;
    uint64_t window_samples = 0;
    // have_index and next_index are the timeline qvwire_timeline compares each block with;
    // next_index is the index the next block should carry.
    bool have_index = false;
    uint64_t next_index = 0;
};

void print_state(const Options &o, bool live) {
    if (o.json)
        printf("{\"event\":\"state\",\"state\":\"%s\"}\n", live ? "live" : "paused");
    else
        printf("stream %s\n", live ? "live" : "paused");
    fflush(stdout);
}

void print_status(const Options &o, Tally &t, bool live) {
    // RMS of the window: 4 samples of 0.5 give square 1.0, sqrt(1.0/4) = 0.5, about -6.0 dB; an
    // empty window gives 0 and so -120.
    double rms = t.window_samples ? sqrt(t.window_square / (double)t.window_samples) : 0;
    if (o.json)
        printf("{\"event\":\"status\",\"blocks\":%llu,\"new\":%llu,\"live\":%s,\"gaps\":%llu,"
               "\"discontinuities\":%llu,\"pauses\":%llu,\"level_db\":%.1f,\"peak_db\":%.1f}\n",
               (unsigned long long)t.blocks, (unsigned long long)t.window_blocks,
               live ? "true" : "false", (unsigned long long)t.gaps,
               (unsigned long long)t.discontinuities, (unsigned long long)t.pauses, decibels(rms),
               decibels(t.window_peak));
    else
        printf("blocks %llu (+%llu) %s, gaps %llu, discontinuities %llu, pauses %llu, level %.1f "
               "dBFS, peak %.1f dBFS\n",
               (unsigned long long)t.blocks, (unsigned long long)t.window_blocks,
               live ? "live" : "paused", (unsigned long long)t.gaps,
               (unsigned long long)t.discontinuities, (unsigned long long)t.pauses, decibels(rms),
               decibels(t.window_peak));
    fflush(stdout);
    // Clears the window after printing, so each line reports the second since the previous one.
    t.window_blocks = 0;
    t.window_square = t.window_peak = 0;
    t.window_samples = 0;
}

void print_summary(const Options &o, const Tally &t, double seconds, const char *ending) {
    // The same figures in both forms; the text form calls skipped blocks "unusable".
    if (o.json)
        printf("{\"event\":\"summary\",\"blocks\":%llu,\"silent\":%llu,\"discontinuities\":%llu,"
               "\"skipped\":%llu,\"gaps\":%llu,\"missing_frames\":%llu,\"pauses\":%llu,"
               "\"seconds\":%.2f,\"end\":\"%s\"}\n",
               (unsigned long long)t.blocks, (unsigned long long)t.silent,
               (unsigned long long)t.discontinuities, (unsigned long long)t.skipped,
               (unsigned long long)t.gaps, (unsigned long long)t.missing,
               (unsigned long long)t.pauses, seconds, ending);
    else
        printf("%llu blocks (%llu silent, %llu discontinuities, %llu unusable, %llu gaps of %llu "
               "frames missing, %llu pauses) in %.2f s; %s\n",
               (unsigned long long)t.blocks, (unsigned long long)t.silent,
               (unsigned long long)t.discontinuities, (unsigned long long)t.skipped,
               (unsigned long long)t.gaps, (unsigned long long)t.missing,
               (unsigned long long)t.pauses, seconds, ending);
    fflush(stdout);
}

// ---- Modes -------------------------------------------------------------------

int run_probe(const Options &o, Reader &reader) {
    QvWireFrame frame;
    const uint8_t *message = nullptr;
    std::string why;
    // A probe accepts only a header-sized message, using the station limit rather than the
    // listener one.
    Reader::Result r = reader.next(kHeaderTimeoutMs, &frame, &message, why, QVWIRE_STATION_MAX_L);
    if (r == Reader::kTimeout)
        return qvcli_fail("no answer from %s:%s within %d ms", o.host, o.port, kHeaderTimeoutMs);
    if (r == Reader::kClosed)
        return qvcli_fail("%s:%s closed the connection without a header", o.host, o.port);
    if (r == Reader::kMalformed)
        return qvcli_fail("%s:%s is not a stream station (%s)", o.host, o.port, why.c_str());
    // A station must open with a header; any other well-formed first message is refused.
    if (frame.type != QVWIRE_HEADER)
        return qvcli_fail("%s:%s is not a stream station (first message has type %u, not a header)",
                          o.host, o.port, frame.type);
    // well_formed guarantees a length of at least 4, so length - 4 cannot wrap; the body starts
    // after the prefix.
    print_station(o, read_station(message + QVWIRE_PREFIX_BYTES, frame.length - 4), "station");
    return 0;
}

// Adds one usable audio block to the tally and the file; false when the file fails.
bool take_audio(Tally &t, QvWavWriter *wav, const QvWireAudio &a) {
    // A connection's first block is flagged as the start of its timeline:
    // that is no break in the sound.
    if ((a.flags & QVWIRE_FLAG_DISCONTINUITY) && t.blocks > 0) t.discontinuities++;
    // Counted before the timeline check, so every parsed block adds to blocks even when it also
    // opens a gap.
    t.blocks++;
    t.window_blocks++;
    // Silent blocks are counted, kept out of the level, and written to the file as zero frames.
    bool silent = (a.flags & QVWIRE_FLAG_SILENT) != 0;
    t.silent += silent;
    // The receiver's timeline rule: small holes are missing frames, filled
    // with silence; anything else restarts the timeline.
    uint64_t gap = 0;
    // A gap counts once in gaps and by its size in missing; writing gap frames of silence keeps
    // the file's timeline in step with the station's indices.
    if (qvwire_timeline(&a, t.have_index, t.next_index, &gap) == QVWIRE_GAP) {
        t.gaps++;
        t.missing += gap;
        if (wav && !qvwav_write_pcm16(wav, nullptr, gap)) return false;
    }
    t.have_index = true;
    // The next block is expected right after this one: index 4800 with 480 frames makes next_index
    // 5280.
    t.next_index = a.index + a.frames;
    // Two samples per frame, one per channel of the stereo stream.
    size_t samples = (size_t)a.frames * 2;
    t.window_samples += samples;
    if (!silent) {
        for (size_t i = 0; i < samples; ++i) {
            double v = qvwire_pcm16_sample(a.pcm, i);
            t.window_square += v * v;
            if (fabs(v) > t.window_peak) t.window_peak = fabs(v);
        }
    }
    // Without a file the block always succeeds; otherwise the write result decides.
    return !wav || qvwav_write_pcm16(wav, silent ? nullptr : a.pcm, a.frames);
}

int run_listen(const Options &o, Reader &reader) {
    QvWireFrame frame;
    const uint8_t *message = nullptr;
    std::string why;
    // Listening accepts the listener limit from the first message on.
    Reader::Result r = reader.next(kHeaderTimeoutMs, &frame, &message, why, QVWIRE_LISTENER_MAX_L);
    if (r == Reader::kTimeout)
        return qvcli_fail("no header from %s:%s within %d ms", o.host, o.port, kHeaderTimeoutMs);
    if (r == Reader::kClosed)
        return qvcli_fail("%s:%s closed the connection without a header (%s)", o.host, o.port,
                          why.c_str());
    // A malformed message and a first message that is not a header both end the run with the same
    // text, differing only in the reason.
    if (r == Reader::kMalformed || frame.type != QVWIRE_HEADER)
        return qvcli_fail("%s:%s sent a malformed stream (%s)", o.host, o.port,
                          r == Reader::kMalformed ? why.c_str()
                                                  : "the first message is not a header");
    print_station(o, read_station(message + QVWIRE_PREFIX_BYTES, frame.length - 4), "station");

    // The file is created only after a valid header, so an unreachable or wrong station leaves no
    // file behind.
    QvWavWriter *wav = nullptr;
    if (o.wav && !(wav = qvwav_create(o.wav, QVWIRE_RATE)))
        return qvcli_fail("cannot write %s: %s", o.wav_name, strerror(errno));
    Tally tally;
    bool live = true;
    // The first status line is due one second after the header.
    uint64_t start = now_ms(), next_status = start + 1000;
    // With --seconds 2.5, end is start + 2500 ms; 0 means no time limit.
    uint64_t end = o.seconds > 0 ? start + (uint64_t)(o.seconds * 1000.0) : UINT64_MAX;
    const char *ending = "time is up";
    int code = 0;
    bool write_failed = false;
    while (!g_interrupted) {
        uint64_t now = now_ms();
        if (now >= end) break;
        // next_status moves by whole seconds from its old value rather than from now, keeping
        // status lines on the same cadence.
        if (now >= next_status) {
            if (!o.quiet) print_status(o, tally, live);
            next_status += 1000;
        }
        // Waits until the sooner of the next status and the end, at most one second: now at
        // start+1300, status at +2000 and end at +1500 give 200 ms.
        uint64_t wait = (next_status < end ? next_status : end) - now;
        r = reader.next((int)(wait > 1000 ? 1000 : wait), &frame, &message, why,
                        QVWIRE_LISTENER_MAX_L);
        // A timeout just loops; the loop test then sees an interrupt, the end time or a due
        // status.
        if (r == Reader::kTimeout) continue;
        if (r == Reader::kClosed) {
            ending = "the station closed the connection";
            code = qvcli_fail("%s", why.c_str());
            break;
        }
        if (r == Reader::kMalformed) {
            ending = "malformed message";
            code = qvcli_fail("%s:%s sent a malformed message (%s)", o.host, o.port, why.c_str());
            break;
        }
        const uint8_t *body = message + QVWIRE_PREFIX_BYTES;
        size_t body_length = frame.length - 4;
        if (frame.type == QVWIRE_AUDIO) {
            QvWireAudio audio;
            if (!qvwire_parse_audio(message, frame.total, &audio))
                tally.skipped++;
            else if (!take_audio(tally, wav, audio)) {
                // A failed write stops the run and marks the file for removal.
                code = qvcli_fail("cannot write %s: %s", o.wav_name, strerror(errno));
                write_failed = true;
                break;
            }
        } else if (frame.type == QVWIRE_STATE) {
            bool now_live = qvwire_parse_state(body, body_length) != 0;
            if (now_live != live) print_state(o, now_live);
            // Only a live-to-paused change counts as a pause; repeated paused states add nothing.
            if (live && !now_live) tally.pauses++;
            live = now_live;
        } else if (frame.type == QVWIRE_BYE) {
            ending = "the station said bye";
            break;
        } else if (frame.type == QVWIRE_PONG) {
            tally.pongs++;
        }
    }
    // An interrupt overrides whatever ending the loop recorded.
    if (g_interrupted) ending = "interrupted";
    // A failure to close is reported only when no write failed earlier, so the first error's
    // message is the one shown.
    if (!qvwav_close(wav) && !write_failed) {
        code = qvcli_fail("cannot finish %s: %s", o.wav_name, strerror(errno));
        write_failed = true;
    }
    // Any write failure removes the file, by the path that was actually opened.
    if (write_failed) qvwav_discard(o.wav);
    // The summary is printed on every path that reached the loop, failed or not.
    print_summary(o, tally, (double)(now_ms() - start) / 1000.0, ending);
    return code;
}

// Returns -1 to go on, or an exit status from qvcli_help, qvcli_version or qvcli_bad_usage for
// main to return.
int parse_options(int argc, char **argv, Options &o) {
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            return qvcli_help();
        } else if (a == "--version") {
            return qvcli_version();
        } else if (a == "--probe") {
            o.probe = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--seconds" || a == "--wav") {
            // --seconds and --wav take the next argument as their value, so i skips it.
            if (i + 1 >= argc) return qvcli_bad_usage("%s needs a value", a.c_str());
            const char *value = argv[++i];
            if (a == "--wav") {
                o.wav = value;
            } else {
                char *end = nullptr;
                o.seconds = strtod(value, &end);
                // "abc" fails the first test, "5s" the second, NaN the third since it never
                // compares as >= 0, and values above 1e7 the fourth.
                if (end == value || *end || !(o.seconds >= 0) || o.seconds > 1e7)
                    return qvcli_bad_usage(
                        "--seconds must be 0 (until the station says bye) or more, not %s", value);
            }
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return qvcli_bad_usage("unknown option %s", a.c_str());
        } else if (positional == 0) {
            o.host = argv[i];
            positional++;
        } else if (positional == 1) {
            o.port = argv[i];
            positional++;
        } else {
            return qvcli_bad_usage("unexpected argument %s: give HOST and PORT only", argv[i]);
        }
    }
    if (positional < 2) return qvcli_bad_usage("HOST and PORT are required, as in 127.0.0.1 47495");
    char *end = nullptr;
    // The port is checked here but handed to getaddrinfo as the given text.
    long port = strtol(o.port, &end, 10);
    if (!end || *end || port < 1 || port > 65535)
        return qvcli_bad_usage("PORT must be a number from 1 to 65535, not %s", o.port);
    if (o.probe && o.wav)
        return qvcli_bad_usage("--probe reads no audio; it cannot be used with --wav");
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    qvcli_init("quaverly-listen", kUsage);
    Options options;
    int usage = parse_options(argc, argv, options);
    // Help, version and bad usage end here with their status; -1 means run.
    if (usage >= 0) return usage;
    // The name as typed is kept for messages, since qvcli_claim_stdout may return another path.
    options.wav_name = options.wav;
    options.wav = qvcli_claim_stdout(options.wav);
    // The handlers only set g_interrupted; the loops then stop and print the summary.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // Ignored so a closed pipe or socket gives a write error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    int fd = dial(options.host, options.port, error);
    if (fd < 0)
        return qvcli_fail("cannot reach %s:%s: %s", options.host, options.port, error.c_str());
    char dev[64];
    DWORD length = sizeof dev;
    // Our computer's name goes into the hello; if it cannot be read an empty name is sent.
    if (!GetComputerNameA(dev, &length)) dev[0] = 0;
    uint8_t hello[QVWIRE_HELLO_MAX_BYTES];
    // The hello carries the probe flag, so the station knows whether audio is wanted.
    size_t size = qvwire_encode_hello(hello, sizeof hello, QVWIRE_LISTENER_APP, "quaverly-listen",
                                      dev, options.probe);
    if (!send_all(fd, hello, size)) {
        close(fd);
        return qvcli_fail("cannot send the hello to %s:%s: %s", options.host, options.port,
                          strerror(errno));
    }
    // Allocated on the heap so the Reader's inline buffer does not sit on the stack.
    Reader *reader = new Reader;
    reader->fd = fd;
    int code = options.probe ? run_probe(options, *reader) : run_listen(options, *reader);
    delete reader;
    close(fd);
    return code;
}
