/* quaverly-rx: a receiver without a host. Lists the stream sources it finds
 * as they appear and change, and can play one of them through the mixer at a
 * chosen host rate into a WAV file, the way the RX plug-in would hear it. */
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compat/compat.h"
#include "receiver/receiver.h"
#include "tools/cli.h"
#include "tools/wav.h"

// A receiver made with qvrecv_create lives until the process ends, even after
// qvrecv_destroy has stopped it; it is kept here, where it stays reachable.
QvRecv *g_receiver = nullptr;

namespace {

const char kUsage[] =
    "usage: quaverly-rx [--select SID|NAME] [--wav FILE] [--rate HZ] [--seconds N] [--block N]\n"
    "                   [--ports FIRST-LAST] [--peers LIST] [--tailnet] [--quiet]\n"
    "\n"
    "Looks for stream stations on this computer (and on listed peers or tailnet\n"
    "devices) and prints one line on standard output whenever a source appears,\n"
    "changes state or is dropped:  found|state|gone SID \"NAME\" KIND on PLACE: STATE\n"
    "With --select it connects to that source and mixes it at the host rate,\n"
    "block by block in real time. Once a second, one status line per selected\n"
    "source on standard error (redrawn in place on a terminal): its state, the\n"
    "buffer level against the drift controller's band, the controller's step,\n"
    "the delay from the station's input, the level of the sound, and the\n"
    "underruns, re-centres, resynchronisations and dropped or filled frames so\n"
    "far. At the end a summary line per source goes to standard output:\n"
    "  summary SID \"NAME\": underruns U, recentres R, resyncs S, connections C, ...\n"
    "\n"
    "  --select S   the source to play: its sid (8 hex digits) or its display name\n"
    "  --wav FILE   write the mixed audio to FILE (16-bit stereo WAV at --rate)\n"
    "  --rate HZ    host sample rate the mixer converts to (default 48000)\n"
    "  --seconds N  stop after N seconds (default: until interrupted)\n"
    "  --block N    frames per mixer call, 1 to 8192 (default 512)\n"
    "  --ports A-B  local ports to probe on 127.0.0.1 (default 47480-47497)\n"
    "  --peers L    extra hosts to probe, separated by spaces, commas or semicolons\n"
    "  --tailnet    also probe the devices listed by `tailscale status`\n"
    "  --quiet      no status lines\n"
    "\n"
    "example: quaverly-rx --select Studio --rate 44100 --seconds 5 --wav take.wav\n";

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

struct Options {
    std::string select;
    const char *wav = nullptr;
    double rate = 48000.0;
    double seconds = 0.0; // 0: until interrupted
    int block = 512;
    int first_port = QVRECV_FIRST_PORT;
    int last_port = QVRECV_LAST_PORT;
    const char *peers = nullptr;
    bool tailnet = false;
    bool quiet = false;
};

double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

const char *state_word(int state) {
    static const char *const words[] = {"known", "connecting", "live",    "paused",
                                        "ended", "waiting",    "disputed"};
    return state >= 0 && state <= 6 ? words[state] : "unknown";
}

bool looks_like_sid(const std::string &text) {
    if (text.size() != 8) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---- The paced mixing thread ----------------------------------------------------

struct Player {
    QvRecv *receiver = nullptr;
    double rate = 48000.0;
    int block = 512;
    double seconds = 0.0;
    QvWavWriter *wav = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> write_failed{false};
    std::atomic<bool> heard{false}; // some non-zero sample was mixed
    std::atomic<float> peak{0.0f};  // of the last second, read by the main thread
    std::atomic<float> rms{0.0f};
    std::atomic<uint64_t> blocks{0};

    // Mixes one block every block/rate seconds on an absolute schedule, so a
    // late wake-up is caught up rather than drifting.
    void run() {
        std::vector<float> left((size_t)block), right((size_t)block);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        uint64_t total_frames = seconds > 0 ? (uint64_t)llround(seconds * rate) : UINT64_MAX;
        uint64_t done = 0;
        double square_sum = 0.0;
        float second_peak = 0.0f;
        uint64_t second_frames = 0;
        while (!stop.load(std::memory_order_relaxed) && done < total_frames) {
            int n = (int)std::min<uint64_t>((uint64_t)block, total_frames - done);
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            qvrecv_mix(receiver, left.data(), right.data(), n, rate);
            for (int k = 0; k < n; k++) {
                float m = std::max(std::fabs(left[k]), std::fabs(right[k]));
                second_peak = std::max(second_peak, m);
                square_sum += 0.5 * ((double)left[k] * left[k] + (double)right[k] * right[k]);
            }
            if (second_peak > 0.0f) heard.store(true, std::memory_order_relaxed);
            second_frames += (uint64_t)n;
            if (second_frames >= (uint64_t)rate) {
                peak.store(second_peak, std::memory_order_relaxed);
                rms.store((float)sqrt(square_sum / (double)second_frames),
                          std::memory_order_relaxed);
                second_peak = 0.0f;
                square_sum = 0.0;
                second_frames = 0;
            }
            if (wav && !qvwav_write_planar(wav, left.data(), right.data(), (uint64_t)n))
                write_failed.store(true);
            done += (uint64_t)n;
            blocks.fetch_add(1, std::memory_order_release);
            double due = (double)done / rate;
            struct timespec wake = start;
            wake.tv_sec += (time_t)due;
            wake.tv_nsec += (long)((due - floor(due)) * 1e9);
            if (wake.tv_nsec >= 1000000000L) {
                wake.tv_sec++;
                wake.tv_nsec -= 1000000000L;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {}
        }
        stop.store(true);
    }
};

// ---- Source reports ---------------------------------------------------------------

struct Known {
    std::string sid;
    int state;
};

// A text chosen by a station (from the network or a probe), made safe for a
// terminal line: control characters become '?'.
std::string printable(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p) out += ((unsigned char)*p < 0x20 || *p == 0x7f) ? '?' : *p;
    return out;
}
std::string printable(const std::string &text) { return printable(text.c_str()); }

bool g_event_printed = false; // a source event line went out since the last status draw

void print_source(const char *event, const QvRecvInfo &info) {
    g_event_printed = true;
    std::string place = info.local
                            ? "this computer"
                            : (info.dev[0] || info.an[0] ? "the network" : "an unknown place");
    if (info.dev[0]) place += " (" + printable(info.dev) + ")";
    printf("%s %s \"%s\" %s on %s: %s\n", event, printable(info.sid).c_str(),
           printable(info.an).c_str(), info.kind[0] ? printable(info.kind).c_str() : "-",
           place.c_str(), state_word(info.state));
    fflush(stdout);
}

// Prints what changed since the last look; returns the list.
std::vector<QvRecvInfo> report_changes(QvRecv *receiver, std::vector<Known> &known) {
    QvRecvInfo records[QVRECV_MAX_SOURCES];
    int count = qvrecv_list(receiver, records, QVRECV_MAX_SOURCES);
    std::vector<QvRecvInfo> now(records, records + count);
    for (const QvRecvInfo &info : now) {
        Known *entry = nullptr;
        for (Known &k : known) {
            if (k.sid == info.sid) entry = &k;
        }
        if (!entry) {
            print_source("found", info);
            known.push_back({info.sid, info.state});
        } else if (entry->state != info.state) {
            print_source("state", info);
            entry->state = info.state;
        }
    }
    for (size_t i = 0; i < known.size();) {
        bool present = false;
        for (const QvRecvInfo &info : now) present = present || known[i].sid == info.sid;
        if (present) {
            i++;
            continue;
        }
        printf("gone %s\n", printable(known[i].sid).c_str());
        g_event_printed = true;
        fflush(stdout);
        known.erase(known.begin() + (long)i);
    }
    return now;
}

// ---- Receiver status ---------------------------------------------------------------

double decibels(float value) { return value > 0.0f ? 20.0 * log10((double)value) : -INFINITY; }

// Status lines of the selected (or connected) sources: one per source, once a
// second, redrawn in place when standard error is a terminal.
struct StatusLines {
    std::vector<QvRecvDiag> figures; // last reading, selected or connected sources only
    std::vector<std::string> names;  // their display names
    std::vector<QvRecvDiag> playing; // last reading in which each was playing (for its delay)
    size_t drawn = 0;                // lines drawn last time on the terminal
    bool terminal = isatty(2) != 0;

    static bool shown(const QvRecvInfo &info) {
        return info.want || info.state == QVRECV_LIVE || info.state == QVRECV_DISPUTED ||
               info.state == QVRECV_PAUSED;
    }

    // live: the mixer is still running, so a playing source's delay is current.
    void read(QvRecv *receiver, const std::vector<QvRecvInfo> &sources, bool live = true) {
        QvRecvDiag all[QVRECV_MAX_SOURCES];
        int count = qvrecv_diagnose(receiver, all, QVRECV_MAX_SOURCES);
        figures.clear();
        names.clear();
        for (int i = 0; i < count; i++) {
            for (const QvRecvInfo &info : sources) {
                if (strcmp(info.sid, all[i].sid) != 0 || !shown(info)) continue;
                figures.push_back(all[i]);
                names.push_back(printable(info.an));
            }
            if (!live || !all[i].playing) continue;
            bool replaced = false;
            for (QvRecvDiag &p : playing) {
                if (strcmp(p.sid, all[i].sid) == 0) {
                    p = all[i];
                    replaced = true;
                }
            }
            if (!replaced) playing.push_back(all[i]);
        }
    }

    double delay_of(const char *sid) const {
        for (const QvRecvDiag &p : playing)
            if (strcmp(p.sid, sid) == 0) return p.delayMs;
        return -1;
    }

    static std::string line(const QvRecvDiag &d, const std::string &name, float peak, float rms) {
        char text[512];
        char delay[32] = "delay ?";
        if (d.delayMs >= 0) snprintf(delay, sizeof delay, "delay %.1f ms", d.delayMs);
        snprintf(text, sizeof text,
                 "%s \"%s\": %s, %s; level %.0f (band %.0f-%.0f), step %+.3f %%, %s; peak %.1f "
                 "dBFS, rms %.1f dBFS; underruns %llu, recentres %llu, resyncs %llu, dropped "
                 "%llu, filled %llu",
                 printable(d.sid).c_str(), name.c_str(), state_word(d.state),
                 d.playing ? "playing" : "buffering", d.level, d.bandLow, d.bandHigh,
                 (d.stepRatio - 1.0) * 100.0, delay, decibels(peak), decibels(rms),
                 (unsigned long long)d.underruns, (unsigned long long)d.recentres,
                 (unsigned long long)d.resyncs, (unsigned long long)d.droppedFrames,
                 (unsigned long long)d.filledFrames);
        return text;
    }

    void show(float peak, float rms) {
        // A source event printed since the last draw (on a shared terminal)
        // makes this draw start afresh below it.
        if (g_event_printed) drawn = 0;
        g_event_printed = false;
        if (terminal && drawn > 0) fprintf(stderr, "\033[%zuA", drawn);
        for (size_t i = 0; i < figures.size(); i++)
            fprintf(stderr, terminal ? "\r\033[K%s\n" : "%s\n",
                    line(figures[i], names[i], peak, rms).c_str());
        drawn = figures.size();
        fflush(stderr);
    }

    // The closing figures of every source that was selected or played.
    void summarise(QvRecv *receiver, const std::vector<QvRecvInfo> &sources) {
        read(receiver, sources, false);
        for (size_t i = 0; i < figures.size(); i++) {
            const QvRecvDiag &d = figures[i];
            char delay[32] = "unknown";
            double ms = delay_of(d.sid);
            if (ms >= 0) snprintf(delay, sizeof delay, "%.1f ms", ms);
            printf("summary %s \"%s\": underruns %llu, recentres %llu, resyncs %llu, "
                   "connections %llu, received %llu, filled %llu, dropped %llu frames; level %.0f "
                   "(lowest %.0f, highest %.0f; band %.0f-%.0f), step %+.3f %%, delay %s\n",
                   printable(d.sid).c_str(), names[i].c_str(), (unsigned long long)d.underruns,
                   (unsigned long long)d.recentres, (unsigned long long)d.resyncs,
                   (unsigned long long)d.connections, (unsigned long long)d.receivedFrames,
                   (unsigned long long)d.filledFrames, (unsigned long long)d.droppedFrames, d.level,
                   d.levelLow, d.levelHigh, d.bandLow, d.bandHigh, (d.stepRatio - 1.0) * 100.0,
                   delay);
        }
        fflush(stdout);
    }
};

const QvRecvInfo *match(const std::vector<QvRecvInfo> &sources, const std::string &wanted) {
    for (const QvRecvInfo &info : sources) {
        if (wanted == info.sid) return &info;
    }
    for (const QvRecvInfo &info : sources) {
        if (wanted == info.an) return &info;
    }
    return nullptr;
}

// ---- Options ------------------------------------------------------------------------

bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (errno || end == text || *end || !(value == value)) return false;
    *out = value;
    return true;
}

int parse_options(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--tailnet") {
            o.tailnet = true;
            continue;
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        static const char *const with_value[] = {"--select",  "--wav",   "--peers", "--rate",
                                                 "--seconds", "--block", "--ports"};
        bool takes_value = false;
        for (const char *option : with_value) takes_value = takes_value || a == option;
        if (!takes_value)
            return qvcli_bad_usage(
                a.rfind("-", 0) == 0 ? "unknown option %s" : "unexpected argument %s", a.c_str());
        if (i + 1 >= argc) return qvcli_bad_usage("%s needs a value", a.c_str());
        const char *value = argv[++i];
        double number = 0;
        if (a == "--select") {
            o.select = value;
            if (o.select.empty()) return qvcli_bad_usage("--select needs a sid or a name");
        } else if (a == "--wav") {
            o.wav = value;
        } else if (a == "--peers") {
            o.peers = value;
        } else if (a == "--rate") {
            if (!parse_number(value, &number) || number < 1000.0 || number > 768000.0)
                return qvcli_bad_usage("--rate must be a rate from 1000 to 768000 Hz");
            o.rate = number;
        } else if (a == "--seconds") {
            if (!parse_number(value, &number) || number <= 0.0)
                return qvcli_bad_usage("--seconds needs a positive number");
            o.seconds = number;
        } else if (a == "--block") {
            if (!parse_number(value, &number) || number < 1 || number > QVRECV_TAP_MAX_FRAMES ||
                number != floor(number))
                return qvcli_bad_usage("--block must be a whole number from 1 to 8192");
            o.block = (int)number;
        } else if (a == "--ports") {
            int first = 0, last = 0;
            char extra = 0;
            if (sscanf(value, "%d-%d%c", &first, &last, &extra) != 2 || first < 1 || last > 65535 ||
                first > last)
                return qvcli_bad_usage("--ports must look like 47480-47497");
            o.first_port = first;
            o.last_port = last;
        }
    }
    if (o.wav && o.select.empty())
        return qvcli_bad_usage("--wav needs --select: which source to record");
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    qvcli_init("quaverly-rx", kUsage);
    Options options;
    int usage = parse_options(argc, argv, options);
    if (usage >= 0) return usage;

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    QvWavWriter *wav = nullptr;
    if (options.wav && !(wav = qvwav_create(options.wav, (uint32_t)llround(options.rate))))
        return qvcli_fail("cannot write %s: %s", options.wav, strerror(errno));

    char name[64] = {0};
    DWORD length = sizeof name;
    GetComputerNameA(name, &length);
    QvRecv *receiver =
        qvrecv_create("quaverly-rx", name, nullptr, 0, options.first_port, options.last_port);
    g_receiver = receiver;
    if (!receiver) return qvcli_fail("cannot start the receiver (out of memory or threads)");
    if (options.peers || options.tailnet)
        qvrecv_set_peers(receiver, options.peers, options.tailnet ? 1 : 0);
    qvrecv_browse(receiver, 1);

    Player player;
    player.receiver = receiver;
    player.rate = options.rate;
    player.block = options.block;
    player.seconds = options.seconds;
    player.wav = wav;
    std::thread mixing;
    bool playing = !options.select.empty();
    if (playing) mixing = std::thread([&player] { player.run(); });

    std::string selected_sid;
    if (looks_like_sid(options.select)) {
        selected_sid = options.select;
        qvrecv_want(receiver, selected_sid.c_str(), nullptr, nullptr, 1);
    }
    bool ever_live = false;
    StatusLines status;
    std::vector<Known> known;
    double started = now_seconds(), last_level = started;
    while (!g_interrupted) {
        if (playing && player.stop.load()) break;
        if (!playing && options.seconds > 0 && now_seconds() - started >= options.seconds) break;
        std::vector<QvRecvInfo> sources = report_changes(receiver, known);
        if (playing && selected_sid.empty()) {
            if (const QvRecvInfo *found = match(sources, options.select)) {
                selected_sid = found->sid;
                qvrecv_want(receiver, found->sid, found->an, found->dev, 1);
            }
        }
        if (!selected_sid.empty()) {
            for (const QvRecvInfo &info : sources) {
                if (selected_sid == info.sid &&
                    (info.state == QVRECV_LIVE || info.state == QVRECV_DISPUTED))
                    ever_live = true;
            }
        }
        if (playing && now_seconds() - last_level >= 1.0) {
            last_level = now_seconds();
            status.read(receiver, sources);
            if (!options.quiet) status.show(player.peak.load(), player.rms.load());
        }
        usleep(100000);
    }
    player.stop.store(true);
    if (mixing.joinable()) mixing.join();
    std::vector<QvRecvInfo> last_sources = report_changes(receiver, known);
    if (playing) status.summarise(receiver, last_sources);
    qvrecv_destroy(receiver);

    bool wav_ok = qvwav_close(wav) && !player.write_failed.load();
    if (!wav_ok) return qvcli_fail("writing %s failed: %s", options.wav, strerror(errno));
    if (playing && selected_sid.empty())
        return qvcli_fail("no source \"%s\" was found", options.select.c_str());
    if (playing && !ever_live)
        return qvcli_fail("source %s never went live", printable(selected_sid).c_str());
    if (playing && !player.heard.load())
        fprintf(stderr, "quaverly-rx: source %s played only silence\n",
                printable(selected_sid).c_str());
    return 0;
}
