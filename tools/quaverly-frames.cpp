/* quaverly-frames: renders the editor's visualizer, fed from a WAV file or a
 * generated tone or noise, into one PNG at a chosen moment or into a numbered
 * PNG sequence at a chosen frame rate, size and pixel scale.
 *
 * The scene runs from time 0 at the frame rate, exactly as an editor would
 * draw it: before every frame the audio that has played since the previous
 * frame goes into a visual feed, and the frame then takes it. Frames before
 * the first one asked for are computed without being drawn, so bars, meters
 * and hold marks arrive at the picture with their history. Everything depends
 * only on the options: the same command always writes the same pixels. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "toolkit/cli.h"
#include "toolkit/png.h"
#include "toolkit/wav.h"
#include "visual/feed.h"
#include "visual/visualizer.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/gpu.h"

namespace {

const char kUsage[] =
    "usage: quaverly-frames SOURCE (--out FILE.png | --sequence DIR) [options]\n"
    "\n"
    "Renders the visualizer of the Quaverly editor fed with audio: one PNG at a\n"
    "moment, or a numbered PNG sequence (DIR/frame-000000.png, ...).\n"
    "\n"
    "Source (one of):\n"
    "  --wav FILE        a 16-bit PCM or 32-bit float WAV file, mono or stereo\n"
    "  --tone HZ         a sine in both channels, 1 to 20000 Hz\n"
    "  --noise           white noise, independent in each channel\n"
    "  --silence         nothing\n"
    "  --level DBFS      level of the tone or noise peaks, -120 to 0 (default -12)\n"
    "  --rate HZ         sample rate of the generated audio, 8000 to 384000\n"
    "                    (default 48000)\n"
    "\n"
    "Output (one of):\n"
    "  --out FILE.png    one frame, at the moment given by --at\n"
    "  --sequence DIR    every frame from --from to --to (DIR is made if missing)\n"
    "\n"
    "Options:\n"
    "  --at SECONDS      moment of the single frame (default 1)\n"
    "  --from SECONDS    first moment of the sequence (default 0)\n"
    "  --to SECONDS      end of the sequence (default: the end of the WAV file,\n"
    "                    or 5 s for generated audio)\n"
    "  --fps N           frames per second (default 30)\n"
    "  --size WxH        scene size in points (default 336x118, the editor's)\n"
    "  --scale N         pixels per point (default 2)\n"
    "  --reduce-motion   fixed stars without trails, craft frozen on their pads\n"
    "  --clock SECONDS   media time of the first frame; it seeds the craft's\n"
    "                    schedule (default 100)\n"
    "  --quiet           no progress line\n"
    "  --help, --version this text; the version\n"
    "\n"
    "Exit status: 0 when every frame was written; 1 when the WAV file cannot be\n"
    "read or a PNG cannot be written (the PNG being written is removed); 2 for\n"
    "bad usage.\n"
    "\n"
    "example: quaverly-frames --wav take.wav --sequence frames --fps 30 --scale 2\n"
    "         ffmpeg -framerate 30 -i frames/frame-%06d.png -i take.wav \\\n"
    "                -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest take.mp4\n";

constexpr int kMaxPixels = 16384; /* the largest texture side the renderer makes */

struct Options {
    const char *wav = nullptr;
    double tone_hz = 0;
    bool noise = false;
    bool silence = false;
    int sources = 0;
    double level_db = QVCLI_LEVEL_DB;
    double rate = 48000;
    const char *out = nullptr;
    const char *sequence = nullptr;
    double at = 1;
    double from = 0;
    double to = -1; /* -1: the source's length */
    double fps = 30;
    int width = 336, height = 118;
    int scale = 2;
    bool reduce_motion = false;
    double clock = 100;
    bool quiet = false;
};

/* A whole number from text; false when it is not one or is outside lo..hi. */
bool parse_int(const char *text, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

/* A finite number from text within lo..hi. */
bool parse_number(const char *text, double lo, double hi, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_size(const char *text, int *w, int *h) {
    const char *x = strchr(text, 'x');
    if (!x) return false;
    std::string width(text, (size_t)(x - text));
    return parse_int(width.c_str(), 64, 4096, w) && parse_int(x + 1, 40, 4096, h);
}

/* Parses argv into o. Returns -1 to go on, or the exit code. */
int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") return qvcli_version();
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--noise") {
            o.noise = true, o.sources++;
            continue;
        }
        if (a == "--silence") {
            o.silence = true, o.sources++;
            continue;
        }
        if (a == "--reduce-motion") {
            o.reduce_motion = true;
            continue;
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (a.rfind("--", 0) != 0) return qvcli_bad_usage("unexpected argument '%s'", argv[i]);
        static const char *const kValueOptions[] = {
            "--wav",  "--tone", "--level", "--rate", "--out",   "--sequence", "--at",
            "--from", "--to",   "--fps",   "--size", "--scale", "--clock"};
        bool known = false;
        for (const char *option : kValueOptions) known = known || a == option;
        if (!known) return qvcli_bad_usage("unknown option %s", argv[i]);
        if (i + 1 >= argc) return qvcli_bad_usage("%s needs a value", argv[i]);
        const char *v = argv[++i];
        bool ok = true;
        const char *wanted = ""; // the values that would do, for the usage line
        if (a == "--wav" || a == "--tone") o.sources++;
        if (a == "--wav")
            o.wav = v;
        else if (a == "--tone")
            ok = parse_number(v, 1, 20000, &o.tone_hz), wanted = "from 1 to 20000 Hz";
        else if (a == "--level")
            ok = parse_number(v, -120, 0, &o.level_db), wanted = "from -120 to 0 dBFS";
        else if (a == "--rate")
            ok = parse_number(v, QVCLI_RATE_MIN, QVCLI_RATE_MAX, &o.rate),
            wanted = "from 8000 to 384000 Hz";
        else if (a == "--out")
            o.out = v;
        else if (a == "--sequence")
            o.sequence = v;
        else if (a == "--at")
            ok = parse_number(v, 0, 86400, &o.at), wanted = "from 0 to 86400 seconds";
        else if (a == "--from")
            ok = parse_number(v, 0, 86400, &o.from), wanted = "from 0 to 86400 seconds";
        else if (a == "--to")
            ok = parse_number(v, 0, 86400, &o.to), wanted = "from 0 to 86400 seconds";
        else if (a == "--fps")
            ok = parse_number(v, 1, 240, &o.fps), wanted = "from 1 to 240";
        else if (a == "--size")
            ok = parse_size(v, &o.width, &o.height),
            wanted = "WxH, W from 64 to 4096 and H from 40 to 4096 points";
        else if (a == "--scale")
            ok = parse_int(v, 1, 16, &o.scale), wanted = "a whole number from 1 to 16";
        else if (a == "--clock")
            ok = parse_number(v, 0.001, 1e9, &o.clock), wanted = "from 0.001 to 1e9 seconds";
        if (!ok) return qvcli_bad_usage("%s must be %s, not '%s'", argv[i - 1], wanted, v);
    }
    if (o.sources != 1)
        return qvcli_bad_usage("give one source: --wav, --tone, --noise or --silence");
    if (!o.out == !o.sequence)
        return qvcli_bad_usage("give one output: --out FILE.png or --sequence DIR");
    if (o.width * o.scale > kMaxPixels || o.height * o.scale > kMaxPixels)
        return qvcli_bad_usage("--size times --scale exceeds %d pixels", kMaxPixels);
    if (o.sequence && o.to >= 0 && o.to <= o.from)
        return qvcli_bad_usage("--to must be after --from");
    return -1;
}

/* ---- Audio --------------------------------------------------------------- */

/* The audio the scene hears: a decoded WAV file, or generated on the fly. */
struct Source {
    float *wav = nullptr; /* interleaved stereo, or null for generated audio */
    uint64_t frames = 0;  /* length of the WAV; generated audio never ends */
    double rate = 48000;
    double tone_hz = 0;
    float amplitude = 0;
    bool noise = false;

    ~Source() { qvwav_free(wav); }

    bool ends() const { return wav != nullptr; }
    double seconds() const { return (double)frames / rate; }

    /* Frame n into l and r. */
    void frame(uint64_t n, float *l, float *r) const {
        if (wav) {
            *l = wav[2 * n];
            *r = wav[2 * n + 1];
        } else if (noise) {
            *l = amplitude * hash_noise(2 * n);
            *r = amplitude * hash_noise(2 * n + 1);
        } else if (tone_hz > 0) {
            *l = *r = amplitude * (float)sin(2.0 * M_PI * fmod(tone_hz * (double)n / rate, 1.0));
        } else {
            *l = *r = 0.0f;
        }
    }

    /* Uniform in [-1, 1), a fixed function of n. */
    static float hash_noise(uint64_t n) {
        uint64_t x = n * 0x9E3779B97F4A7C15ull;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        return (float)((double)(x >> 11) / 4503599627370496.0 - 1.0);
    }
};

int open_source(const Options &o, Source &s) {
    if (!o.wav) {
        s.rate = o.rate;
        s.tone_hz = o.tone_hz;
        s.noise = o.noise;
        s.amplitude = o.silence ? 0.0f : (float)pow(10.0, o.level_db / 20.0);
        return -1;
    }
    struct stat st;
    if (stat(o.wav, &st) == 0 && S_ISDIR(st.st_mode))
        return qvcli_fail("cannot read %s: it is a directory", o.wav);
    QvWavInfo info;
    char error[512];
    s.wav = qvwav_read(o.wav, &info, error, sizeof error);
    if (!s.wav) return qvcli_fail("%s", error);
    if (info.rate < 1000 || info.rate > 768000)
        return qvcli_fail("%s: a sample rate of %u Hz is not usable", o.wav, info.rate);
    s.frames = info.frames;
    s.rate = info.rate;
    return -1;
}

/* Pushes the source's frames [from, until) into the feed, in blocks. */
void feed_audio(const Source &s, VisualFeed &feed, uint64_t from, uint64_t until) {
    float l[4096], r[4096];
    while (from < until) {
        const int n = until - from < 4096 ? (int)(until - from) : 4096;
        for (int i = 0; i < n; ++i) s.frame(from + (uint64_t)i, &l[i], &r[i]);
        feed.push(l, r, n, s.rate);
        from += (uint64_t)n;
    }
}

/* ---- Pictures ------------------------------------------------------------ */

/* The software renderer drawing the scene into one texture. */
struct Picture {
    VividGpuDevice *dev = nullptr;
    VividDraw *draw = nullptr;
    VividGpuTexture *tex = nullptr;
    int w = 0, h = 0, scale = 1;

    ~Picture() {
        vivid_draw_destroy(draw);
        vivid_gpu_texture_release(tex);
        vivid_gpu_device_release(dev);
    }

    bool make(int width_px, int height_px, int pixel_scale) {
        w = width_px, h = height_px, scale = pixel_scale;
        dev = vivid_gpu_device_create();
        draw = vivid_draw_create(dev, VIVID_PIXEL_RGBA8);
        tex = vivid_gpu_texture_create(dev, w, h, VIVID_PIXEL_RGBA8);
        return dev && draw && tex;
    }

    void paint(Visualizer &scene, const VisualFeed &feed, VividRect rect, double now, bool reduce) {
        VividGpuFrame *frame = vivid_gpu_frame_create(dev);
        vivid_draw_frame(draw, frame, tex, w, h, true, 13 / 255.0f, 16 / 255.0f, 21 / 255.0f, 1);
        vivid_draw_begin(draw, 0, 0, (float)scale);
        scene.draw(draw, feed, rect, now, reduce);
        vivid_draw_end(draw);
        vivid_gpu_frame_present(frame);
        vivid_gpu_frame_release(frame);
    }
};

/* Makes dir if it is missing; false with errno when it cannot be used. */
bool ensure_directory(const char *dir) {
    if (mkdir(dir, 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (stat(dir, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

/* A "\r" progress line on a terminal, redrawn at every whole percent. */
struct Progress {
    bool on = false;
    long total = 0;
    long shown = -1;

    void update(long done) {
        if (!on) return;
        const long step = total / 100 > 1 ? total / 100 : 1;
        if (done != total && shown >= 0 && done - shown < step) return;
        shown = done;
        fprintf(stderr, "\rquaverly-frames: frame %ld of %ld (%ld%%)", done, total,
                total ? done * 100 / total : 100);
        if (done == total) fputc('\n', stderr);
        fflush(stderr);
    }
};

int render(const Options &o, const Source &source) {
    /* Frame k shows time k / fps; the frames written are [first, end). */
    long first, end;
    if (o.out) {
        first = lround(o.at * o.fps);
        end = first + 1;
    } else {
        double to = o.to;
        if (to < 0) to = source.ends() ? source.seconds() : 5.0;
        if (to <= o.from) return qvcli_fail("the WAV file ends before --from");
        first = lround(o.from * o.fps);
        end = lround(to * o.fps);
        if (end <= first) end = first + 1;
    }
    if (o.sequence && !ensure_directory(o.sequence))
        return qvcli_fail("cannot use %s as the frame directory: %s", o.sequence, strerror(errno));

    Picture picture;
    if (!picture.make(o.width * o.scale, o.height * o.scale, o.scale))
        return qvcli_fail("out of memory for a %dx%d picture", o.width * o.scale,
                          o.height * o.scale);
    auto feed = std::make_unique<VisualFeed>();
    auto scene = std::make_unique<Visualizer>();
    feed->attach();
    const VividRect rect{0, 0, (float)o.width, (float)o.height};

    /* Every frame from time 0 is computed, drawn or not, so a late moment
     * takes as long as a sequence up to it. */
    Progress progress;
    progress.on = !o.quiet && isatty(STDERR_FILENO) && end > 60;
    progress.total = end;
    uint64_t pushed = 0;
    std::string path;
    for (long k = 0; k < end; ++k) {
        const double t = (double)k / o.fps;
        uint64_t played = (uint64_t)llround(t * source.rate);
        if (source.ends() && played > source.frames) played = source.frames;
        if (played > pushed) feed_audio(source, *feed, pushed, played);
        pushed = played > pushed ? played : pushed;

        const double now = o.clock + t;
        if (k < first) {
            scene->draw(nullptr, *feed, rect, now, o.reduce_motion);
            progress.update(k + 1);
            continue;
        }
        picture.paint(*scene, *feed, rect, now, o.reduce_motion);
        if (o.out) {
            path = o.out;
        } else {
            char name[32];
            snprintf(name, sizeof name, "/frame-%06ld.png", k - first);
            path = std::string(o.sequence) + name;
        }
        errno = 0;
        if (qvpng_save_texture(picture.tex, path.c_str()) != 0) {
            const int why = errno ? errno : EIO;
            struct stat made;
            if (lstat(path.c_str(), &made) == 0 && S_ISREG(made.st_mode)) unlink(path.c_str());
            return qvcli_fail("cannot write %s: %s", path.c_str(), strerror(why));
        }
        progress.update(k + 1);
    }
    feed->detach();
    if (!o.quiet) {
        if (o.out)
            fprintf(stderr, "quaverly-frames: wrote %s (%dx%d, %.3f s)\n", o.out, picture.w,
                    picture.h, (double)first / o.fps);
        else
            fprintf(stderr, "quaverly-frames: wrote %ld frames to %s (%dx%d, %g fps)\n",
                    end - first, o.sequence, picture.w, picture.h, o.fps);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    qvcli_init("quaverly-frames", kUsage);
    Options o;
    const int parsed = parse(argc, argv, o);
    if (parsed >= 0) return parsed;
    Source source;
    const int opened = open_source(o, source);
    if (opened >= 0) return opened;
    return render(o, source);
}
