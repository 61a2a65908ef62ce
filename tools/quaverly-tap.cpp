/* quaverly-tap: lists the live taps of this computer and follows one of them.
 *
 * `list` prints a table of the live taps (deleting the files of publishers
 * that died, as every listing does). `read APP TAP` opens a tap at its live
 * edge and copies what arrives to a WAV file, to standard output as raw
 * 32-bit floats, or nowhere (to watch the level), until the asked time has
 * been read, the publisher stops, or Ctrl-C. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolkit/cli.h"
#include "toolkit/wav.h"
#include "vivid/tap/tap.h"
#include "vivid/tap/tap_internal.h"

namespace {

const char kUsage[] =
    "usage: quaverly-tap list\n"
    "       quaverly-tap read APP TAP [--seconds N] [--wav FILE | --raw] [--quiet]\n"
    "\n"
    "Local audio taps are memory-mapped files through which a program (Quaverly BX\n"
    "while it broadcasts: application quaverly-bx, tap master) publishes live audio\n"
    "to any reader on this computer. The tap directory is $QUAVERLY_TAP_DIR, else\n"
    "/tmp/quaverly-taps.\n"
    "\n"
    "  list         show the live taps: application, name, rate, channels, listeners,\n"
    "               the publisher's process id, how long the tap has existed and what\n"
    "               it carries (for BX: the broadcast's name, identifier and port;\n"
    "               the first BX on air has tap master, any further one its identifier)\n"
    "  read APP TAP follow the tap from its live edge on; the level and any lost\n"
    "               frames show on standard error\n"
    "  --seconds N  stop after N seconds of audio (default or 0: until the tap ends or\n"
    "               Ctrl-C)\n"
    "  --wav FILE   write the audio to FILE (16-bit stereo WAV at the tap's rate)\n"
    "  --raw        write the audio to standard output as interleaved 32-bit float,\n"
    "               native byte order, at the tap's rate and channel count\n"
    "  --quiet      no start line, status line or end message (errors still show)\n"
    "  --help, --version  this text; the version\n"
    "\n"
    "Exit status: 0 when the time was read, the publisher closed the tap or Ctrl-C\n"
    "stopped it; 1 when the tap does not exist, its publisher died or was replaced\n"
    "(the WAV file keeps what was read), or the output failed (the WAV file is then\n"
    "removed); 2 for bad usage.\n"
    "\n"
    "examples:\n"
    "  quaverly-tap list\n"
    "  quaverly-tap read quaverly-bx master --seconds 10 --wav take.wav\n"
    "  quaverly-tap read quaverly-bx master --raw --seconds 10 |\n"
    "      sox -t raw -e floating-point -b 32 -c 2 -r 48000 - take.flac\n";

// Each read asks for at most this many frames, and the read buffer holds this many frames of every
// channel; near the --seconds limit the ask shrinks to what is left.
constexpr int32_t kChunkFrames = 4096; // per read
// After a read that returned no frames, the loop sleeps this long before asking again, so a quiet
// tap does not keep the processor busy.
constexpr int kIdleSleepUs = 2000;     // between reads that found nothing new
// follow_new_file tries kFollowSeconds * 20 times, 50 ms apart: 60 attempts over about 3 seconds.
constexpr int kFollowSeconds = 3;      // wait for a tap's new file after its old one went
// Shortest gap between two redraws of the terminal status line; a forced show ignores it.
constexpr double kStatusSeconds = 0.25;

// Set by the SIGINT and SIGTERM handler and polled by the read loop and by follow_new_file;
// volatile sig_atomic_t lets the handler's write be seen there.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The monotonic clock paces the status line, so changes to the wall clock cannot stall or hurry
// it.
double monotonic_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// A name from a tap header (writable by anyone) made safe for a terminal.
std::string printable(const char *text) {
    std::string out;
    // Bytes below 0x20 and DEL become '?', one character per byte, so the printed length equals
    // strlen of the raw name; bytes from 0x80 up pass unchanged.
    for (const char *p = text; *p; ++p) out += ((unsigned char)*p < 0x20 || *p == 0x7f) ? '?' : *p;
    return out;
}

// The name goes through vivid__tap_reduce_name into a buffer of VIVID_TAP_NAME_SIZE; these reduced
// forms build the label that follow_new_file reopens and the name in the missing-tap message.
std::string reduced(const char *name) {
    char out[VIVID_TAP_NAME_SIZE];
    vivid__tap_reduce_name(name, out);
    return out;
}

// ---- list --------------------------------------------------------------------

// "42s", "3m07s", "2h05m", "3d04h"; "-" when the file's birth time is unknown.
std::string age_of(const char *path) {
    // Birth time is asked for without following symlinks; when the file system does not fill it,
    // STATX_BTIME stays out of stx_mask and the age shows "-". A birth time in the future counts
    // as 0 seconds. Example: 3727 seconds gives 3727 / 3600 = 1 hour and 3727 / 60 % 60 = 2
    // minutes, "1h02m".
    struct statx info;
    if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
        !(info.stx_mask & STATX_BTIME))
        return "-";
    long long seconds = (long long)time(nullptr) - (long long)info.stx_btime.tv_sec;
    if (seconds < 0) seconds = 0;
    char text[32];
    if (seconds < 60)
        snprintf(text, sizeof text, "%llds", seconds);
    else if (seconds < 3600)
        snprintf(text, sizeof text, "%lldm%02llds", seconds / 60, seconds % 60);
    else if (seconds < 86400)
        snprintf(text, sizeof text, "%lldh%02lldm", seconds / 3600, seconds / 60 % 60);
    else
        snprintf(text, sizeof text, "%lldd%02lldh", seconds / 86400, seconds / 3600 % 24);
    return text;
}

std::vector<VividTapInfo> live_taps() {
    // vivid_tap_list fills up to 256 entries and returns a count; the vector shrinks to that
    // count, and a negative result gives an empty list.
    std::vector<VividTapInfo> taps(256);
    int32_t count = vivid_tap_list(taps.data(), (int32_t)taps.size());
    taps.resize((size_t)(count > 0 ? count : 0));
    return taps;
}

// An unusable tap directory is an error with its reason, not an empty listing.
bool tap_dir_usable() {
    // vivid__tap_dir_check writes its reason into this buffer when it fails, and qvcli_fail prints
    // it.
    char problem[600];
    if (vivid__tap_dir_check(problem, sizeof problem)) return true;
    qvcli_fail("%s", problem);
    return false;
}

int run_list() {
    // The directory is checked first so that an unreadable directory exits 1 with its reason
    // instead of reporting no taps.
    if (!tap_dir_usable()) return 1;
    std::vector<VividTapInfo> taps = live_taps();
    if (taps.empty()) {
        // An empty listing is said on standard error and still exits 0.
        fprintf(stderr, "quaverly-tap: no live taps in %s\n", vivid_tap_dir());
        return 0;
    }
    // Starting at the headings' lengths ("APPLICATION" is 11, "NAME" 4) keeps short names from
    // narrowing a column below its heading.
    int app_width = 11, name_width = 4; // the headings' widths
    for (const VividTapInfo &tap : taps) {
        app_width = std::max(app_width, (int)strlen(tap.app));
        name_width = std::max(name_width, (int)strlen(tap.name));
    }
    printf("%-*s  %-*s  %6s  %2s  %9s  %7s  %-6s  %s\n", app_width, "APPLICATION", name_width,
           "NAME", "RATE", "CH", "LISTENERS", "PID", "AGE", "CARRIES");
    for (const VividTapInfo &tap : taps) {
        char note[VIVID_TAP_NOTE_SIZE];
        // When vivid_tap_note returns 0 the CARRIES column shows "-".
        if (vivid_tap_note(&tap, note, sizeof note) == 0) snprintf(note, sizeof note, "-");
        printf("%-*s  %-*s  %6.0f  %2u  %9d  %7d  %-6s  %s\n", app_width,
               printable(tap.app).c_str(), name_width, printable(tap.name).c_str(), tap.rate,
               tap.channels, tap.listeners, tap.pid, age_of(tap.path).c_str(), note);
    }
    return 0;
}

// ---- read --------------------------------------------------------------------

struct ReadOptions {
    const char *app = nullptr;
    const char *tap = nullptr;
    double seconds = 0; // 0: no limit
    // At most one of wav and raw is set, as parse_read checks; with neither, the audio is read and
    // dropped.
    const char *wav = nullptr;
    bool raw = false;
    bool quiet = false;
};

// Says that app.tap is not live and shows the taps that are.
int report_missing(const ReadOptions &o) {
    // The reduced names are shown, since they are the form the tap was looked up by.
    fprintf(stderr, "quaverly-tap: no live tap %s.%s in %s\n", reduced(o.app).c_str(),
            reduced(o.tap).c_str(), vivid_tap_dir());
    std::vector<VividTapInfo> taps = live_taps();
    if (taps.empty()) {
        fputs("no taps are live there\n", stderr);
    } else {
        fputs("live taps (quaverly-tap read APP TAP):\n", stderr);
        for (const VividTapInfo &tap : taps)
            fprintf(stderr, "  %s %s  (%.0f Hz, %u ch)\n", printable(tap.app).c_str(),
                    printable(tap.name).c_str(), tap.rate, tap.channels);
    }
    // Always 1, so run_read can return it as the exit status.
    return 1;
}

// Where the audio goes: a WAV file, standard output, or nowhere. Each call
// explains its own failure on standard error and returns false.
class Sink {
public:
    // Raw output and no output need no setup; only --wav creates a writer, at the rate the caller
    // passes.
    bool open(const ReadOptions &o, uint32_t rate) {
        raw_ = o.raw;
        if (!o.wav) return true;
        path_ = o.wav;
        wav_ = qvwav_create(o.wav, rate);
        if (!wav_) qvcli_fail("cannot write %s: %s", o.wav, strerror(errno));
        return wav_ != nullptr;
    }
    // Raw frames go out with fwrite and a fflush after every chunk, so a reader down a pipe gets
    // audio as it arrives and a closed pipe shows here as an error, SIGPIPE being ignored. A
    // stereo chunk goes to the WAV interleaved; for one channel the same samples are passed as
    // both planes.
    bool write(const float *frames, int32_t count, uint32_t channels) {
        size_t floats = (size_t)count * channels;
        if (raw_ && (fwrite(frames, sizeof(float), floats, stdout) != floats || fflush(stdout))) {
            qvcli_fail("cannot write standard output: %s", strerror(errno));
            return false;
        }
        if (wav_ && !(channels == 2 ? qvwav_write_interleaved(wav_, frames, (uint64_t)count)
                                    : qvwav_write_planar(wav_, frames, frames, (uint64_t)count))) {
            qvcli_fail("cannot write %s: %s", path_.c_str(), strerror(errno));
            return false;
        }
        return true;
    }
    // wav_ is cleared before closing, so a second call, as from the destructor, returns true and
    // does nothing. When finishing the WAV fails, the file is deleted, so a failed close never
    // leaves a partial recording.
    bool close() {
        QvWavWriter *wav = wav_;
        wav_ = nullptr;
        if (!wav || qvwav_close(wav)) return true;
        qvcli_fail("cannot finish %s: %s", path_.c_str(), strerror(errno));
        qvwav_discard(path_.c_str());
        return false;
    }
    // After a failed write: what was written is not the recording asked for.
    void discard() {
        if (wav_) qvwav_close(wav_);
        wav_ = nullptr;
        if (!path_.empty()) qvwav_discard(path_.c_str());
    }
    ~Sink() { close(); }

private:
    QvWavWriter *wav_ = nullptr;
    std::string path_;
    bool raw_ = false;
};

// The live status line on a terminal; lost frames as lines elsewhere.
class Status {
public:
    // With standard error on a terminal the status line is redrawn in place; otherwise only lost
    // frames are reported, each as its own line.
    Status(bool quiet, double rate) : quiet_(quiet), rate_(rate), tty_(isatty(2) == 1) {}
    // The peak covers every sample of every channel since the level was last shown; a NaN fails
    // the comparison and leaves it unchanged.
    void frames(const float *samples, size_t count) {
        for (size_t i = 0; i < count; i++) {
            float magnitude = fabsf(samples[i]);
            if (magnitude > peak_) peak_ = magnitude; // NaN never counts
        }
    }
    // lost is handled as a running total: off a terminal only the increase since the previous call
    // is printed, at the time in audio seconds (frames_read / rate_). On a terminal, calls within
    // kStatusSeconds of the last draw return unless forced; the peak keeps building until a line
    // is drawn. Example: a peak of 0.5 shows as 20 * log10(0.5) = -6.0 dBFS, and a peak of 0 shows
    // -inf.
    void show(uint64_t frames_read, uint64_t lost, bool force) {
        if (quiet_) return;
        double now = monotonic_seconds();
        if (!tty_) {
            if (lost > reported_lost_)
                fprintf(stderr, "quaverly-tap: %llu frames lost at %.1f s\n",
                        (unsigned long long)(lost - reported_lost_), frames_read / rate_);
            reported_lost_ = lost;
            return;
        }
        if (!force && now < next_) return;
        next_ = now + kStatusSeconds;
        char level[32];
        if (peak_ > 0.0f)
            snprintf(level, sizeof level, "%6.1f dBFS", 20.0 * log10((double)peak_));
        else
            snprintf(level, sizeof level, "  -inf dBFS");
        fprintf(stderr, "\r%9.1f s  level %s  lost %llu frames ", frames_read / rate_, level,
                (unsigned long long)lost);
        // Each line shows the peak since the previous line, not since the start.
        peak_ = 0.0f;
        shown_ = true;
    }
    // Ends the status line so that the next message starts on its own line.
    void finish() {
        // Only a drawn status line needs ending; nothing is printed when quiet or off a terminal.
        if (shown_) fputc('\n', stderr);
        shown_ = false;
    }

private:
    bool quiet_;
    double rate_;
    bool tty_;
    bool shown_ = false;
    float peak_ = 0.0f;
    double next_ = 0.0;
    uint64_t reported_lost_ = 0;
};

// Arguments start at argv[2], after "read"; options and names may come in any order. It returns -1
// when the options are complete, otherwise an exit status for run_read to return.
int parse_read(int argc, char **argv, ReadOptions &o) {
    std::vector<const char *> names;
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (!strcmp(a, "--seconds")) {
            if (++i >= argc) return qvcli_bad_usage("--seconds needs a number");
            char *end = nullptr;
            o.seconds = strtod(argv[i], &end);
            // The number is refused when nothing was parsed, characters trail it (as in "10s"), or
            // it is outside 0 to 1e7; a NaN fails both comparisons and is refused too.
            if (end == argv[i] || *end || !(o.seconds >= 0 && o.seconds <= 1e7))
                return qvcli_bad_usage("--seconds must be 0 (until the tap ends) or more, not %s",
                                       argv[i]);
        } else if (!strcmp(a, "--wav")) {
            if (++i >= argc) return qvcli_bad_usage("--wav needs a file name");
            o.wav = argv[i];
        } else if (!strcmp(a, "--raw")) {
            o.raw = true;
        } else if (!strcmp(a, "--quiet")) {
            o.quiet = true;
        } else if (a[0] == '-' && a[1]) {
            return qvcli_bad_usage("unknown option %s", a);
        } else {
            names.push_back(a);
        }
    }
    if (names.size() != 2) return qvcli_bad_usage("read wants an application and a tap name");
    o.app = names[0];
    o.tap = names[1];
    if (o.wav && o.raw) return qvcli_bad_usage("choose --wav or --raw, not both");
    // Binary audio is refused on a terminal.
    if (o.raw && isatty(1) == 1)
        return qvcli_bad_usage(
            "--raw writes binary audio; send standard output to a file or a pipe");
    return -1;
}

// A tap whose file was cut short or taken over is usually published afresh
// by its publisher within a second: the reader follows the new file when it
// has the same shape, waiting up to kFollowSeconds for it.
bool follow_new_file(VividTapReader *&reader, const std::string &label, uint32_t channels,
                     double rate, bool quiet) {
    // Only a file cut short or taken over is followed; a publisher that is gone, or any other end,
    // returns false so the read loop stops.
    const int32_t end = vivid__tap_reader_end(reader);
    if (end != VIVID_TAP_END_CUT && end != VIVID_TAP_END_REPLACED) return false;
    char app[32], tap[32];
    const size_t dot = label.find('.');
    snprintf(app, sizeof app, "%s", label.substr(0, dot).c_str());
    snprintf(tap, sizeof tap, "%s", label.substr(dot + 1).c_str());
    // The new reader must have the same channel count and rate, because the read buffer is sized
    // by the channel count and the WAV was opened at the rate; a reader of another shape is closed
    // and the wait goes on. A stop signal also ends the wait.
    for (int attempt = 0; attempt < kFollowSeconds * 20 && !g_stop; attempt++) {
        VividTapReader *next = vivid_tap_open(app, tap);
        if (next && vivid_tap_reader_channels(next) == channels &&
            vivid_tap_reader_rate(next) == rate) {
            vivid_tap_reader_close(reader);
            // The caller's reader is replaced through the reference, so the read loop goes on with
            // the new file.
            reader = next;
            if (!quiet)
                fprintf(stderr, "\nquaverly-tap: %s was %s; following its new file\n",
                        label.c_str(), end == VIVID_TAP_END_CUT ? "cut short" : "published anew");
            return true;
        }
        vivid_tap_reader_close(next);
        usleep(50000);
    }
    return false;
}

int run_read(int argc, char **argv) {
    ReadOptions o;
    int status = parse_read(argc, argv, o);
    if (status >= 0) return status;

    // Before anything is said: from the start line on, Ctrl-C ends the reading cleanly.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN); // a closed pipe shows as a write error

    if (!tap_dir_usable()) return 1;
    VividTapReader *reader = vivid_tap_open(o.app, o.tap);
    if (!reader) return report_missing(o);
    // The label names the tap in every message and is split again at its dot by follow_new_file to
    // reopen it.
    const std::string label = reduced(o.app) + "." + reduced(o.tap);
    const uint32_t channels = vivid_tap_reader_channels(reader);
    const double rate = vivid_tap_reader_rate(reader);
    // Times are frames divided by the rate and the limit is seconds times the rate, so a rate
    // under 1 Hz is refused before anything is opened.
    if (rate < 1.0) {
        vivid_tap_reader_close(reader);
        return qvcli_fail("%s states no sample rate", label.c_str());
    }
    // Example: --seconds 10 at 48000 Hz wants llround(480000.0) = 480000 frames; without a limit
    // UINT64_MAX stands for no end.
    const uint64_t wanted = o.seconds > 0 ? (uint64_t)llround(o.seconds * rate) : UINT64_MAX;
    Sink sink;
    // The WAV rate is the tap's rate cast to a whole number.
    if (!sink.open(o, (uint32_t)rate)) {
        vivid_tap_reader_close(reader);
        return 1;
    }
    if (!o.quiet)
        fprintf(stderr, "quaverly-tap: reading %s: %.0f Hz, %u channel%s, 32-bit float%s\n",
                label.c_str(), rate, channels, channels == 1 ? "" : "s",
                o.raw   ? " to standard output"
                : o.wav ? ""
                        : " (no output)");

    Status line(o.quiet, rate);
    std::vector<float> buffer((size_t)kChunkFrames * channels);
    uint64_t frames_read = 0, lost = 0;
    // n keeps the last read's result after the loop: negative means the tap ended, which picks the
    // end message.
    int32_t n = 0;
    bool output_ok = true;
    while (!g_stop && frames_read < wanted) {
        uint64_t left = wanted - frames_read;
        // Example: with 480000 frames wanted and 478000 read, 2000 are left and only 2000 are
        // asked, so the output stops at exactly the asked time.
        int32_t ask = left < (uint64_t)kChunkFrames ? (int32_t)left : kChunkFrames;
        // A negative result means the tap ended, 0 that nothing new has arrived, and a positive
        // one the frames copied.
        n = vivid_tap_read(reader, buffer.data(), ask, &lost);
        if (n < 0 && follow_new_file(reader, label, channels, rate, o.quiet)) {
            // Zeroing n keeps a stop that comes right after a successful follow from being taken
            // for the tap's end.
            n = 0;
            continue;
        }
        if (n < 0) break;
        if (n > 0) {
            line.frames(buffer.data(), (size_t)n * channels);
            // The assignment records a failed write, so the WAV file can be removed after the
            // loop.
            if (!(output_ok = sink.write(buffer.data(), n, channels))) break;
            frames_read += (uint64_t)n;
        }
        line.show(frames_read, lost, false);
        if (n == 0) usleep(kIdleSleepUs);
    }
    // The forced show draws the final totals even if the last redraw was recent.
    line.show(frames_read, lost, true);
    line.finish();
    // The end reason and publisher are read before the reader is closed.
    const int32_t end = vivid__tap_reader_end(reader);
    const int32_t publisher = vivid__tap_reader_publisher(reader);
    vivid_tap_reader_close(reader);
    // After a failed write, discard deletes the WAV; close then has nothing left to finish, and
    // output_ok alone gives exit 1.
    if (!output_ok) sink.discard();
    if (!sink.close() || !output_ok) return 1;

    char summary[96];
    snprintf(summary, sizeof summary, "%.1f s read, %llu frames lost", frames_read / rate,
             (unsigned long long)lost);
    // A publisher that is gone, a cut file no new file replaced, or a file taken over exits 1; any
    // other negative end counts as the publisher closing the tap and exits 0.
    if (n < 0 && end == VIVID_TAP_END_GONE)
        return qvcli_fail("%s ended: its publisher (process %d) is gone without closing it (%s)",
                          label.c_str(), publisher, summary);
    if (n < 0 && end == VIVID_TAP_END_CUT)
        return qvcli_fail("%s ended: its file was cut short and no new one came (%s)",
                          label.c_str(), summary);
    if (n < 0 && end == VIVID_TAP_END_REPLACED)
        return qvcli_fail("%s ended: another publisher has taken its file over (%s)", label.c_str(),
                          summary);
    if (!o.quiet) {
        if (n < 0)
            fprintf(stderr, "quaverly-tap: %s ended: its publisher closed it (%s)\n", label.c_str(),
                    summary);
        else if (g_stop)
            fprintf(stderr, "quaverly-tap: stopped (%s)\n", summary);
        else
            fprintf(stderr, "quaverly-tap: done (%s)\n", summary);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    qvcli_init("quaverly-tap", kUsage);
    if (argc < 2) return qvcli_bad_usage("say list or read APP TAP");
    const char *command = argv[1];
    // --help, -h and --version are honoured anywhere on the line, ahead of checking the command or
    // its arguments.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return qvcli_help();
        if (!strcmp(argv[i], "--version")) return qvcli_version();
    }
    if (!strcmp(command, "list")) {
        // list refuses any argument other than the help and version flags already handled.
        if (argc > 2) return qvcli_bad_usage("list takes no arguments");
        return run_list();
    }
    if (!strcmp(command, "read")) return run_read(argc, argv);
    return qvcli_bad_usage("unknown command %s", command);
}
