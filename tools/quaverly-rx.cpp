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
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compat/compat.h"
#include "receiver/receiver.h"
#include "toolkit/cli.h"
#include "toolkit/wav.h"

// A receiver made with qvrecv_create lives until the process ends, even after
// qvrecv_destroy has stopped it; it is kept here, where it stays reachable.
QvRecv *g_receiver = nullptr;

namespace {

// Given to qvcli_init with the program's name at the start of main.
const char kUsage[] =
    "usage: quaverly-rx [--select SID|NAME [--wav FILE | --raw]] [--rate HZ] [--seconds N]\n"
    "                   [--block N] [--wait] [--ports FIRST-LAST] [--peers LIST] [--tailnet]\n"
    "                   [--quiet]\n"
    "       quaverly-rx --list [--seconds N] [--ports FIRST-LAST] [--peers LIST] [--tailnet]\n"
    "\n"
    "Browses this computer and the local network (DNS-SD, through avahi-daemon\n"
    "when it runs), and probes listed peers or tailnet devices, for stream\n"
    "stations, and prints one line on standard output whenever a source appears,\n"
    "changes state or is dropped:  found|state|gone SID \"NAME\" KIND on PLACE: STATE\n"
    "With --list it looks for a few seconds, prints a table of the sources found\n"
    "and \"N stations\", and exits.\n"
    "With --select it connects to that source and mixes it at the host rate,\n"
    "block by block in real time. Once a second, one status line per selected\n"
    "source on standard error (redrawn in place on a terminal, cut to its width):\n"
    "its state, the buffer level against the drift controller's band, the\n"
    "controller's step, the delay from the station's input, the level of the\n"
    "sound, and the underruns, re-centres, resynchronisations and dropped or\n"
    "filled frames so far. When the station says bye the source is \"ended\" and\n"
    "the run stops, unless --wait asks to wait for it to come back. At the end a\n"
    "summary line per source goes to standard output (standard error with --raw):\n"
    "  summary SID \"NAME\": underruns U, recentres R, resyncs S, connections C, ...\n"
    "\n"
    "  --select S   the source to play: its sid (8 hex digits) or its display name\n"
    "               (a name that several sources share must be given as a sid)\n"
    "  --wav FILE   write the mixed audio to FILE (16-bit stereo WAV at --rate); a\n"
    "               pipe (/dev/stdout) gets a streaming header\n"
    "  --raw        write the mixed audio to standard output as interleaved 32-bit\n"
    "               float, native byte order, stereo at --rate; the source lines\n"
    "               then go to standard error\n"
    "  --rate HZ    host sample rate the mixer converts to, 8000 to 384000\n"
    "               (default 48000)\n"
    "  --seconds N  stop after N seconds (default: until interrupted, or until the\n"
    "               selected station ends; with --list, 3; 0: until interrupted)\n"
    "  --block N    frames per mixer call, 1 to 8192 (default 512)\n"
    "  --wait       keep waiting when the selected station ends, for it to return\n"
    "  --list       list the sources found and exit\n"
    "  --ports A-B  local ports to probe on 127.0.0.1 (default 47480-47497)\n"
    "  --peers L    extra hosts to probe, separated by spaces, commas or semicolons\n"
    "  --tailnet    also probe the devices listed by `tailscale status`\n"
    "  --quiet      no status lines\n"
    "  --help, --version  this text; the version\n"
    "\n"
    "Exit status: 0 when the asked time was played, the station ended, Ctrl-C\n"
    "stopped it, or the list was printed; 1 when the source was never found or\n"
    "never went live, or the output failed (a WAV file is then removed); 2 for\n"
    "bad usage.\n"
    "\n"
    "examples: quaverly-rx --list\n"
    "          quaverly-rx --select Studio --rate 44100 --seconds 5 --wav take.wav\n"
    "          quaverly-rx --select Studio --raw |\n"
    "              play -t raw -e floating-point -b 32 -c 2 -r 48000 -\n";

constexpr double kListSeconds = 3.0; // how long --list looks by default

// Set only by on_signal; the main loop checks it every 100 ms.
volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

struct Options {
    std::string select;
    const char *wav = nullptr;
    bool raw = false;
    bool list = false;
    bool wait = false;
    // Tells an explicit --seconds 0 from the default, so --list's three seconds apply only when no
    // value was given.
    bool have_seconds = false;
    double rate = 48000.0;
    double seconds = 0.0; // 0: until interrupted
    int block = 512;
    int first_port = QVRECV_FIRST_PORT;
    int last_port = QVRECV_LAST_PORT;
    const char *peers = nullptr;
    bool tailnet = false;
    bool quiet = false;
};

// Monotonic seconds, so the --seconds limit and the once-a-second status ignore changes of the
// wall clock.
double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

const char *state_word(int state) {
    // Receiver state numbers 0 to 6 in this order; anything outside that range reads "unknown".
    static const char *const words[] = {"known", "connecting", "live",    "paused",
                                        "ended", "waiting",    "disputed"};
    return state >= 0 && state <= 6 ? words[state] : "unknown";
}

// Exactly eight lowercase hex digits: "0a1b2c3d" is a sid, while "0A1B2C3D" or "Studio" are taken
// as names.
bool looks_like_sid(const std::string &text) {
    if (text.size() != 8) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---- The paced mixing thread ----------------------------------------------------

struct Player {
    // The fields up to raw are set by main before the thread starts and are only read afterwards.
    QvRecv *receiver = nullptr;
    double rate = 48000.0;
    int block = 512;
    double seconds = 0.0;
    QvWavWriter *wav = nullptr;
    // Set only with --raw; it is then standard output.
    FILE *raw = nullptr; // interleaved floats to standard output
    // The mixing thread and the main thread share these; what the main thread
    // reads after joining the mixer needs no ordering of its own (the join has it).
    std::atomic<bool> stop{false};         // either thread sets it (release), both read (acquire)
    std::atomic<bool> write_failed{false}; // mixer writes, main reads after the join (relaxed)
    std::atomic<bool> heard{false};        // some non-zero sample was mixed (relaxed, as above)
    std::atomic<float> peak{0.0f};         // of the last second: mixer writes, main reads (relaxed)
    std::atomic<float> rms{0.0f};          // as peak
    // Counts mixed blocks for other threads to read.
    std::atomic<uint64_t> blocks{0};

    bool write_raw(const float *left, const float *right, int n) {
        // Interleaves in chunks of 1024 frames on the stack: n = 1500 is written as 1024 then 476
        // frames.
        float stereo[2 * 1024];
        for (int done = 0; done < n;) {
            int chunk = std::min(n - done, 1024);
            for (int k = 0; k < chunk; k++) {
                stereo[2 * k] = left[done + k];
                stereo[2 * k + 1] = right[done + k];
            }
            if (fwrite(stereo, sizeof(float) * 2, (size_t)chunk, raw) != (size_t)chunk)
                return false;
            done += chunk;
        }
        // Flushed after every block so a pipe consumer such as play gets the audio without delay;
        // a failed flush counts as a failed write.
        return fflush(raw) == 0;
    }

    // Mixes one block every block/rate seconds on an absolute schedule, so a
    // late wake-up is caught up rather than drifting.
    void run() {
        // Sized once to block; each call asks for at most that many frames.
        std::vector<float> left((size_t)block), right((size_t)block);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        // 5 seconds at 44100 Hz is 220500 frames; with no limit the loop runs until stop is set.
        uint64_t total_frames = seconds > 0 ? (uint64_t)llround(seconds * rate) : UINT64_MAX;
        uint64_t done = 0;
        double square_sum = 0.0;
        float second_peak = 0.0f;
        uint64_t second_frames = 0;
        while (!stop.load(std::memory_order_acquire) && done < total_frames) {
            // The last block may be shorter: 220500 frames in blocks of 512 are 430 full blocks
            // (220160 frames) and then 340.
            int n = (int)std::min<uint64_t>((uint64_t)block, total_frames - done);
            // Each block starts from silence before qvrecv_mix writes into it.
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            qvrecv_mix(receiver, left.data(), right.data(), n, rate);
            for (int k = 0; k < n; k++) {
                // The peak takes the louder channel of each frame.
                float m = std::max(std::fabs(left[k]), std::fabs(right[k]));
                second_peak = std::max(second_peak, m);
                // Mean square of the two channels per frame: left 0.5 and right 0 add 0.125, so a
                // second of that gives an rms of about 0.354.
                square_sum += 0.5 * ((double)left[k] * left[k] + (double)right[k] * right[k]);
            }
            if (second_peak > 0.0f) heard.store(true, std::memory_order_relaxed);
            second_frames += (uint64_t)n;
            // Published once at least a second of frames was mixed: at 48000 Hz with blocks of 512
            // that is every 94 blocks (48128 frames).
            if (second_frames >= (uint64_t)rate) {
                peak.store(second_peak, std::memory_order_relaxed);
                rms.store((float)sqrt(square_sum / (double)second_frames),
                          std::memory_order_relaxed);
                second_peak = 0.0f;
                square_sum = 0.0;
                second_frames = 0;
            }
            // A failed write is flagged but mixing goes on; main reports it after the join.
            if (wav && !qvwav_write_planar(wav, left.data(), right.data(), (uint64_t)n))
                write_failed.store(true, std::memory_order_relaxed);
            if (raw && !write_raw(left.data(), right.data(), n))
                write_failed.store(true, std::memory_order_relaxed);
            done += (uint64_t)n;
            blocks.fetch_add(1, std::memory_order_release);
            // The wake time is measured from the start, not from the last wake, so late wake-ups
            // do not add up: 512 frames at 48000 Hz wake at start + 10.667 ms.
            double due = (double)done / rate;
            struct timespec wake = start;
            wake.tv_sec += (time_t)due;
            wake.tv_nsec += (long)((due - floor(due)) * 1e9);
            // Carries whole seconds out of tv_nsec so the timespec stays valid.
            if (wake.tv_nsec >= 1000000000L) {
                wake.tv_sec++;
                wake.tv_nsec -= 1000000000L;
            }
            // clock_nanosleep returns its error number directly; an absolute deadline lets a
            // signal-interrupted sleep resume without drifting.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {}
        }
        // Reaching the frame count ends the run too: main sees stop and leaves its loop.
        stop.store(true, std::memory_order_release);
    }
};

// ---- Source reports ---------------------------------------------------------------

struct Known {
    std::string sid;
    // The state last printed for this sid, so only changes produce a line.
    int state;
};

// A text chosen by a station (from the network or a probe), made safe for a
// terminal line: control characters become '?'.
std::string printable(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p) out += ((unsigned char)*p < 0x20 || *p == 0x7f) ? '?' : *p;
    return out;
}
// For std::string texts such as sids.
std::string printable(const std::string &text) { return printable(text.c_str()); }

bool g_event_printed = false; // a source event line went out since the last status draw
FILE *g_events = stdout;      // where source lines and summaries go (stderr with --raw)
bool g_events_quiet = false;  // --list prints its table instead

// A local source is "this computer"; otherwise "the network" if it has a device or display name,
// else "an unknown place"; a device "studio-pc" adds " (studio-pc)".
std::string place_of(const QvRecvInfo &info) {
    std::string place = info.local
                            ? "this computer"
                            : (info.dev[0] || info.an[0] ? "the network" : "an unknown place");
    if (info.dev[0]) place += " (" + printable(info.dev) + ")";
    return place;
}

void print_source(const char *event, const QvRecvInfo &info) {
    // With --list nothing is printed here; the table replaces these lines.
    if (g_events_quiet) return;
    // Tells the next status draw that a line was printed, so it draws below it instead of over it.
    g_event_printed = true;
    fprintf(g_events, "%s %s \"%s\" %s on %s: %s\n", event, printable(info.sid).c_str(),
            printable(info.an).c_str(), info.kind[0] ? printable(info.kind).c_str() : "-",
            place_of(info).c_str(), state_word(info.state));
    fflush(g_events);
}

// Prints what changed since the last look; returns the list.
std::vector<QvRecvInfo> report_changes(QvRecv *receiver, std::vector<Known> &known) {
    QvRecvInfo records[QVRECV_MAX_SOURCES];
    // One snapshot per call of up to QVRECV_MAX_SOURCES records; count says how many were filled.
    int count = qvrecv_list(receiver, records, QVRECV_MAX_SOURCES);
    std::vector<QvRecvInfo> now(records, records + count);
    for (const QvRecvInfo &info : now) {
        Known *entry = nullptr;
        // Sids are compared linearly; only unseen sids are pushed, so each sid has one entry.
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
    // A known sid absent from this snapshot is reported gone and erased; i advances only when an
    // entry stays.
    for (size_t i = 0; i < known.size();) {
        bool present = false;
        for (const QvRecvInfo &info : now) present = present || known[i].sid == info.sid;
        if (present) {
            i++;
            continue;
        }
        if (!g_events_quiet) {
            fprintf(g_events, "gone %s\n", printable(known[i].sid).c_str());
            g_event_printed = true;
            fflush(g_events);
        }
        known.erase(known.begin() + (long)i);
    }
    // The snapshot is returned so the caller matches and reports on the same view.
    return now;
}

// ---- Receiver status ---------------------------------------------------------------

double decibels(float value) { return value > 0.0f ? 20.0 * log10((double)value) : -INFINITY; }

// Status lines of the selected (or connected) sources: one per source, once a
// second, redrawn in place when standard error is a terminal.
struct StatusLines {
    // figures and names are filled in parallel by read, so index i of one matches index i of the
    // other.
    std::vector<QvRecvDiag> figures; // last reading, selected or connected sources only
    std::vector<std::string> names;  // their display names
    // Only updated while the mixer runs, so summarise still knows the delay from the last time
    // each source played.
    std::vector<QvRecvDiag> playing; // last reading in which each was playing (for its delay)
    size_t drawn = 0;                // lines drawn last time on the terminal
    // Whether standard error is a terminal is checked once, when the object is made.
    bool terminal = isatty(2) != 0;

    static bool shown(const QvRecvInfo &info) {
        // A source the receiver wants, or one that is live, disputed or paused, gets a status
        // line.
        return info.want || info.state == QVRECV_LIVE || info.state == QVRECV_DISPUTED ||
               info.state == QVRECV_PAUSED;
    }

    // live: the mixer is still running, so a playing source's delay is current.
    void read(QvRecv *receiver, const std::vector<QvRecvInfo> &sources, bool live = true) {
        QvRecvDiag all[QVRECV_MAX_SOURCES];
        int count = qvrecv_diagnose(receiver, all, QVRECV_MAX_SOURCES);
        figures.clear();
        names.clear();
        // Each diagnosed source is matched by sid against the listed sources and kept only if
        // shown.
        for (int i = 0; i < count; i++) {
            for (const QvRecvInfo &info : sources) {
                if (strcmp(info.sid, all[i].sid) != 0 || !shown(info)) continue;
                figures.push_back(all[i]);
                names.push_back(printable(info.an));
            }
            // Without live, or while the source is not playing, its last playing figures are left
            // as they are.
            if (!live || !all[i].playing) continue;
            bool replaced = false;
            for (QvRecvDiag &p : playing) {
                if (strcmp(p.sid, all[i].sid) == 0) {
                    p = all[i];
                    replaced = true;
                }
            }
            // First time playing: a new record.
            if (!replaced) playing.push_back(all[i]);
        }
    }

    double delay_of(const char *sid) const {
        for (const QvRecvDiag &p : playing)
            if (strcmp(p.sid, sid) == 0) return p.delayMs;
        // -1 means the source never played while the mixer ran, and the summary then says
        // "unknown".
        return -1;
    }

    // The source's state, and whether its audio plays; an ended source just "ended".
    static std::string activity(const QvRecvDiag &d) {
        // The playing or buffering part is left out for an ended source.
        if (d.state == QVRECV_ENDED) return state_word(d.state);
        return std::string(state_word(d.state)) + ", " + (d.playing ? "playing" : "buffering");
    }

    static std::string line(const QvRecvDiag &d, const std::string &name, float peak, float rms) {
        char text[512];
        char delay[32] = "delay ?";
        // A negative delay means the receiver has none, and the line shows "delay ?".
        if (d.delayMs >= 0) snprintf(delay, sizeof delay, "delay %.1f ms", d.delayMs);
        // The step is shown as a percentage away from 1: a stepRatio of 1.0005 prints as +0.050 %;
        // snprintf cuts the line at 511 characters.
        snprintf(text, sizeof text,
                 "%s \"%s\": %s; level %.0f (band %.0f-%.0f), step %+.3f %%, %s; peak %.1f "
                 "dBFS, rms %.1f dBFS; underruns %llu, recentres %llu, resyncs %llu, dropped "
                 "%llu, filled %llu",
                 printable(d.sid).c_str(), name.c_str(), activity(d).c_str(), d.level, d.bandLow,
                 d.bandHigh, (d.stepRatio - 1.0) * 100.0, delay, decibels(peak), decibels(rms),
                 (unsigned long long)d.underruns, (unsigned long long)d.recentres,
                 (unsigned long long)d.resyncs, (unsigned long long)d.droppedFrames,
                 (unsigned long long)d.filledFrames);
        return text;
    }

    // The same figures in fewer columns, for a narrow terminal: the name, the
    // state, the level against its band, the delay, the peak and the counts.
    static std::string short_line(const QvRecvDiag &d, const std::string &name, float peak) {
        char text[256];
        char delay[24] = "?";
        // Same rule as line: no delay prints as "?".
        if (d.delayMs >= 0) snprintf(delay, sizeof delay, "%.0f ms", d.delayMs);
        snprintf(text, sizeof text,
                 "\"%s\" %s; level %.0f (%.0f-%.0f), delay %s, peak %.0f dB; under %llu, "
                 "recentre %llu, resync %llu, drop %llu, fill %llu",
                 name.c_str(), activity(d).c_str(), d.level, d.bandLow, d.bandHigh, delay,
                 decibels(peak), (unsigned long long)d.underruns, (unsigned long long)d.recentres,
                 (unsigned long long)d.resyncs, (unsigned long long)d.droppedFrames,
                 (unsigned long long)d.filledFrames);
        return text;
    }

    // A line that fits columns: the full one, else the short one, cut to fit.
    static std::string fitted(const QvRecvDiag &d, const std::string &name, float peak, float rms,
                              size_t columns) {
        std::string text = line(d, name, peak, rms);
        // The full line is used only when it is shorter than the width.
        if (text.size() < columns) return text;
        text = short_line(d, name, peak);
        // Cut to one less than the width: 80 columns and a 120-character short line give 79
        // characters; 1 column gives an empty line.
        if (text.size() >= columns) text.resize(columns > 1 ? columns - 1 : 0);
        return text;
    }

    static size_t terminal_columns() {
        struct winsize size;
        // The window width of standard error, else COLUMNS, else 80.
        if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
        const char *columns = getenv("COLUMNS");
        return columns && atoi(columns) > 0 ? (size_t)atoi(columns) : 80;
    }

    void show(float peak, float rms) {
        // A source event printed since the last draw (on a shared terminal)
        // makes this draw start afresh below it.
        if (g_event_printed) drawn = 0;
        g_event_printed = false;
        // Moves the cursor up by the lines drawn last time so the new ones replace them.
        if (terminal && drawn > 0) fprintf(stderr, "\033[%zuA", drawn);
        const size_t columns = terminal ? terminal_columns() : 0;
        for (size_t i = 0; i < figures.size(); i++) {
            if (terminal)
                fprintf(stderr, "\r\033[K%s\n",
                        fitted(figures[i], names[i], peak, rms, columns).c_str());
            else
                fprintf(stderr, "%s\n", line(figures[i], names[i], peak, rms).c_str());
        }
        // Remembered so the next draw moves up by exactly this many lines.
        drawn = figures.size();
        fflush(stderr);
    }

    // The closing figures of every source that was selected or played.
    void summarise(QvRecv *receiver, const std::vector<QvRecvInfo> &sources) {
        // live=false keeps the playing figures recorded while the mixer ran, since it has stopped
        // by now.
        read(receiver, sources, false);
        for (size_t i = 0; i < figures.size(); i++) {
            const QvRecvDiag &d = figures[i];
            char delay[32] = "unknown";
            // Delay from the last reading in which the source was playing, not from the closing
            // one.
            double ms = delay_of(d.sid);
            if (ms >= 0) snprintf(delay, sizeof delay, "%.1f ms", ms);
            fprintf(g_events,
                    "summary %s \"%s\": underruns %llu, recentres %llu, resyncs %llu, "
                    "connections %llu, received %llu, filled %llu, dropped %llu frames; level %.0f "
                    "(lowest %.0f, highest %.0f; band %.0f-%.0f), step %+.3f %%, delay %s\n",
                    printable(d.sid).c_str(), names[i].c_str(), (unsigned long long)d.underruns,
                    (unsigned long long)d.recentres, (unsigned long long)d.resyncs,
                    (unsigned long long)d.connections, (unsigned long long)d.receivedFrames,
                    (unsigned long long)d.filledFrames, (unsigned long long)d.droppedFrames,
                    d.level, d.levelLow, d.levelHigh, d.bandLow, d.bandHigh,
                    (d.stepRatio - 1.0) * 100.0, delay);
        }
        fflush(g_events);
    }
};

// The source whose sid, else whose name, is wanted. A name that several
// sources share picks none: their sids go into `same_name`, so the user can
// choose one of them by its sid.
const QvRecvInfo *match(const std::vector<QvRecvInfo> &sources, const std::string &wanted,
                        std::string &same_name) {
    // An exact sid match wins over any name.
    for (const QvRecvInfo &info : sources) {
        if (wanted == info.sid) return &info;
    }
    const QvRecvInfo *found = nullptr;
    same_name.clear();
    for (const QvRecvInfo &info : sources) {
        if (wanted != info.an) continue;
        // Collects the sids of every source with the wanted name, separated by ", ".
        same_name += std::string(same_name.empty() ? "" : ", ") + info.sid;
        // The first source with the name is kept.
        found = found ? found : &info;
    }
    // A comma means two or more sources share the name: sids "a" and "b" give "a, b" and no match;
    // no source with the name leaves same_name empty, so the caller keeps looking.
    if (same_name.find(',') != std::string::npos) return nullptr;
    same_name.clear();
    return found;
}

// ---- Options ------------------------------------------------------------------------

bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    // errno is reset so an ERANGE from strtod can be told apart from an old error.
    errno = 0;
    double value = strtod(text, &end);
    // value == value is false only for NaN; "12x" fails on the trailing text and "" on end ==
    // text.
    if (errno || end == text || *end || !(value == value)) return false;
    *out = value;
    return true;
}

int parse_options(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") return qvcli_help();
        if (a == "--version") return qvcli_version();
        // Flags take no value and may repeat.
        bool *flag = a == "--tailnet" ? &o.tailnet
                     : a == "--quiet" ? &o.quiet
                     : a == "--raw"   ? &o.raw
                     : a == "--list"  ? &o.list
                     : a == "--wait"  ? &o.wait
                                      : nullptr;
        if (flag) {
            *flag = true;
            continue;
        }
        static const char *const with_value[] = {"--select",  "--wav",   "--peers", "--rate",
                                                 "--seconds", "--block", "--ports"};
        bool takes_value = false;
        for (const char *option : with_value) takes_value = takes_value || a == option;
        // There are no positional arguments: a word without a dash is "unexpected", one with a
        // dash is "unknown".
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
            if (!parse_number(value, &number) || number < QVCLI_RATE_MIN || number > QVCLI_RATE_MAX)
                return qvcli_bad_usage("--rate must be from %.0f to %.0f Hz, not %s",
                                       QVCLI_RATE_MIN, QVCLI_RATE_MAX, value);
            o.rate = number;
        } else if (a == "--seconds") {
            if (!parse_number(value, &number) || number < 0.0 || number > 1e7)
                return qvcli_bad_usage("--seconds must be 0 (until interrupted) or more, not %s",
                                       value);
            o.seconds = number;
            o.have_seconds = true;
        } else if (a == "--block") {
            // A whole number only: 512.5 fails the floor test.
            if (!parse_number(value, &number) || number < 1 || number > QVRECV_TAP_MAX_FRAMES ||
                number != floor(number))
                return qvcli_bad_usage("--block must be a whole number from 1 to %d, not %s",
                                       QVRECV_TAP_MAX_FRAMES, value);
            o.block = (int)number;
        } else if (a == "--ports") {
            int first = 0, last = 0;
            char extra = 0;
            // sscanf returns 2 only when nothing follows LAST: "47480-47497" passes,
            // "47480-47497x" returns 3 and "47480" returns 1.
            if (sscanf(value, "%d-%d%c", &first, &last, &extra) != 2 || first < 1 || last > 65535 ||
                first > last)
                return qvcli_bad_usage(
                    "--ports must be FIRST-LAST with 1 <= FIRST <= LAST <= 65535, not %s", value);
            o.first_port = first;
            o.last_port = last;
        }
    }
    // The combination checks run after every argument is read, so their order on the command line
    // does not matter.
    if (o.wav && o.raw) return qvcli_bad_usage("--wav and --raw both want the audio; choose one");
    if ((o.wav || o.raw) && o.select.empty())
        return qvcli_bad_usage("%s needs --select: which source to record",
                               o.wav ? "--wav" : "--raw");
    if (o.list && !o.select.empty())
        return qvcli_bad_usage("--list only lists; it cannot be used with --select");
    if (o.wait && o.select.empty())
        return qvcli_bad_usage("--wait waits for a selected source; give --select");
    // --list looks three seconds unless --seconds was given, even as 0.
    if (o.list && !o.have_seconds) o.seconds = kListSeconds;
    return -1;
}

// The --list table: every source found, then how many.
void print_table(const std::vector<QvRecvInfo> &sources) {
    // Start at the widths of the "NAME" and "PLACE" headers; names add 2 for their quotes, and
    // strlen of the raw name equals its printable length since printable swaps byte for byte.
    size_t name_width = 4, place_width = 5;
    for (const QvRecvInfo &info : sources) {
        name_width = std::max(name_width, strlen(info.an) + 2);
        place_width = std::max(place_width, place_of(info).size());
    }
    // Without sources only the count is printed.
    if (!sources.empty()) {
        printf("%-8s  %-*s  %-8s  %-*s  %s\n", "SID", (int)name_width, "NAME", "KIND",
               (int)place_width, "PLACE", "STATE");
        for (const QvRecvInfo &info : sources)
            printf("%-8s  %-*s  %-8s  %-*s  %s\n", printable(info.sid).c_str(), (int)name_width,
                   ("\"" + printable(info.an) + "\"").c_str(),
                   info.kind[0] ? printable(info.kind).c_str() : "-", (int)place_width,
                   place_of(info).c_str(), state_word(info.state));
    }
    // "1 station", otherwise "stations", including "0 stations".
    printf("%zu station%s\n", sources.size(), sources.size() == 1 ? "" : "s");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    qvcli_init("quaverly-rx", kUsage);
    Options options;
    int usage = parse_options(argc, argv, options);
    if (usage >= 0) return usage;

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    // With --raw standard output carries only audio, so source lines and summaries go to standard
    // error.
    if (options.raw) g_events = stderr;
    // --list shows the table instead of event lines.
    g_events_quiet = options.list;

    const char *named_wav = options.wav;
    // named_wav keeps the name as typed for messages, since qvcli_claim_stdout may return another
    // path.
    options.wav = qvcli_claim_stdout(options.wav);
    QvWavWriter *wav = nullptr;
    // The file is opened before the receiver starts, at the rate rounded to whole hertz: 44100.0
    // gives 44100.
    if (options.wav && !(wav = qvwav_create(options.wav, (uint32_t)llround(options.rate))))
        return qvcli_fail("cannot write %s: %s", named_wav, strerror(errno));

    char name[64] = {0};
    DWORD length = sizeof name;
    GetComputerNameA(name, &length);
    QvRecv *receiver =
        qvrecv_create("quaverly-rx", name, nullptr, 0, options.first_port, options.last_port);
    // Stored before the check, so the global holds the receiver as soon as it exists.
    g_receiver = receiver;
    if (!receiver) {
        // A file created for nothing is closed and removed before failing.
        qvwav_close(wav);
        qvwav_discard(options.wav);
        return qvcli_fail("cannot start the receiver (out of memory or threads)");
    }
    qvrecv_prepare(receiver, options.rate); /* below 3000 Hz it mixes linearly */
    if (options.peers || options.tailnet)
        qvrecv_set_peers(receiver, options.peers, options.tailnet ? 1 : 0);
    // Browsing starts here; report_changes reads what it found on each pass.
    qvrecv_browse(receiver, 1);

    Player player;
    player.receiver = receiver;
    player.rate = options.rate;
    player.block = options.block;
    player.seconds = options.seconds;
    player.wav = wav;
    player.raw = options.raw ? stdout : nullptr;
    std::thread mixing;
    // Mixing runs only with --select; the thread starts before the source is found.
    bool playing = !options.select.empty();
    if (playing) mixing = std::thread([&player] { player.run(); });

    std::string selected_sid;
    // A sid is wanted at once, without waiting for discovery; a name is matched on each pass until
    // found.
    if (looks_like_sid(options.select)) {
        selected_sid = options.select;
        qvrecv_want(receiver, selected_sid.c_str(), nullptr, nullptr, 1);
    }
    bool ever_live = false, ended = false;
    std::string ambiguous; // sids of the sources that share the selected name
    StatusLines status;
    std::vector<Known> known;
    // last_level paces the status lines independently of the 100 ms loop.
    double started = now_seconds(), last_level = started;
    while (!g_interrupted) {
        // When playing, the mixer's frame count bounds the run; it sets stop when done.
        if (playing && player.stop.load(std::memory_order_acquire)) break;
        // Without mixing, --seconds is measured here instead.
        if (!playing && options.seconds > 0 && now_seconds() - started >= options.seconds) break;
        std::vector<QvRecvInfo> sources = report_changes(receiver, known);
        // Resolves a name on each pass until it matches; a shared name ends the run as a failure.
        if (playing && selected_sid.empty()) {
            std::string same_name;
            if (const QvRecvInfo *found = match(sources, options.select, same_name)) {
                selected_sid = found->sid;
                // The name and device of the match are passed along with the sid.
                qvrecv_want(receiver, found->sid, found->an, found->dev, 1);
            } else if (!same_name.empty()) {
                ambiguous = same_name;
                break;
            }
        }
        if (!selected_sid.empty()) {
            for (const QvRecvInfo &info : sources) {
                if (selected_sid != info.sid) continue;
                // Live, disputed or paused all count as having gone live.
                if (info.state == QVRECV_LIVE || info.state == QVRECV_DISPUTED ||
                    info.state == QVRECV_PAUSED)
                    ever_live = true;
                // The station said bye: like quaverly-listen, the run ends
                // there unless asked to wait for the station's return.
                ended = ever_live && info.state == QVRECV_ENDED;
            }
        }
        // Status is read once a second, and read even with --quiet so the summary has the playing
        // figures.
        if (playing && now_seconds() - last_level >= 1.0) {
            last_level = now_seconds();
            status.read(receiver, sources);
            if (!options.quiet)
                status.show(player.peak.load(std::memory_order_relaxed),
                            player.rms.load(std::memory_order_relaxed));
        }
        if (ended && !options.wait) break;
        // The main loop polls every 100 ms.
        usleep(100000);
    }
    // Stop is set before the join; after the join the relaxed loads of the player's flags see the
    // mixer's last writes.
    player.stop.store(true, std::memory_order_release);
    if (mixing.joinable()) mixing.join();
    // One last report prints changes from the final moments and gives the sources for the summary.
    std::vector<QvRecvInfo> last_sources = report_changes(receiver, known);
    if (playing) {
        // An ended source gets a final status line showing "ended".
        if (!options.quiet && ended) { // the last line says so
            status.read(receiver, last_sources, false);
            status.show(player.peak.load(std::memory_order_relaxed),
                        player.rms.load(std::memory_order_relaxed));
        }
        status.summarise(receiver, last_sources);
    }
    if (options.list) print_table(last_sources);
    // The receiver is stopped before any output decision below.
    qvrecv_destroy(receiver);

    // A recording of nothing asked for is no recording: the file goes.
    std::string failure;
    // Checked in this order: a shared name, then a name never found, then a source that never went
    // live.
    if (!ambiguous.empty())
        failure = "several sources are called \"" + options.select + "\" (sids " + ambiguous +
                  "): select one by its sid";
    else if (playing && selected_sid.empty())
        failure = "no source \"" + options.select + "\" was found";
    else if (playing && !ever_live)
        failure = "source " + printable(selected_sid) + " never went live";
    int saved_errno = 0;
    // The file is closed whether or not the run failed; a close failure or a write failure in the
    // mixer both count.
    bool output_ok = qvwav_close(wav) && !player.write_failed.load(std::memory_order_relaxed);
    // errno is saved before qvwav_discard can change it.
    if (!output_ok) saved_errno = errno;
    // A failed run or failed output removes the file.
    if (!failure.empty() || !output_ok) qvwav_discard(options.wav);
    if (!output_ok)
        return qvcli_fail("writing %s failed: %s", options.raw ? "standard output" : named_wav,
                          strerror(saved_errno ? saved_errno : EIO));
    if (!failure.empty()) return qvcli_fail("%s", failure.c_str());
    // Reported only for a bye, not when Ctrl-C stopped the run.
    if (ended && !g_interrupted)
        fprintf(stderr, "quaverly-rx: source %s ended: the station said bye\n",
                printable(selected_sid).c_str());
    // Silence is a warning only; the exit status stays 0.
    if (playing && !player.heard.load(std::memory_order_relaxed))
        fprintf(stderr, "quaverly-rx: source %s played only silence\n",
                printable(selected_sid).c_str());
    return 0;
}
