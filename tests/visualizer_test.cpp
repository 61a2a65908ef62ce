// Tests of the visualizer: frame time, audio intake through a real feed, bars,
// meters and labels, stars with and without motion, the craft schedule and
// poses, whole frames against stored pictures, and a frame's freedom from
// allocation.
//
// The renderer calls the scene makes are observed on their way to the real
// renderer: the test is linked with --wrap for vivid_line, vivid_fill_tri,
// vivid_fill_rect and vivid_pixtext, whose wrappers record each call and then
// draw it.
#include "visual/visualizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/pixel.h"
#include "support/rt_guard.h"
#include "toolkit/png.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/gpu.h"

// ---- Recording the scene's renderer calls ----------------------------------

namespace {

enum CallKind { LINE, TRI, RECT, TEXT };

struct Call {
    CallKind kind;
    float v[6]; // line: x0 y0 x1 y1 width; tri: three points; rect: x y w h
    VividColor colour;
    char text[8];
};

// A fixed table, so recording allocates nothing while a test counts.
constexpr int kMaxCalls = 4096;
Call g_calls[kMaxCalls];
int g_call_count = 0;
bool g_recording = false;

void record(CallKind kind, std::initializer_list<float> v, VividColor c, const char *text) {
    if (!g_recording || g_call_count >= kMaxCalls) return;
    Call &call = g_calls[g_call_count++];
    call.kind = kind;
    int i = 0;
    for (float x : v) call.v[i++] = x;
    call.colour = c;
    call.text[0] = 0;
    if (text) snprintf(call.text, sizeof call.text, "%s", text);
}

} // namespace

extern "C" {
void __real_vivid_line(VividDraw *, float, float, float, float, float, VividColor);
void __real_vivid_fill_tri(VividDraw *, float, float, float, float, float, float, VividColor);
void __real_vivid_fill_rect(VividDraw *, VividRect, VividColor);
float __real_vivid_pixtext(VividDraw *, const char *, int32_t, float, float, float, VividColor);

void __wrap_vivid_line(VividDraw *d, float x0, float y0, float x1, float y1, float width,
                       VividColor c) {
    record(LINE, {x0, y0, x1, y1, width}, c, nullptr);
    __real_vivid_line(d, x0, y0, x1, y1, width, c);
}
void __wrap_vivid_fill_tri(VividDraw *d, float x0, float y0, float x1, float y1, float x2, float y2,
                           VividColor c) {
    record(TRI, {x0, y0, x1, y1, x2, y2}, c, nullptr);
    __real_vivid_fill_tri(d, x0, y0, x1, y1, x2, y2, c);
}
void __wrap_vivid_fill_rect(VividDraw *d, VividRect r, VividColor c) {
    record(RECT, {r.x, r.y, r.w, r.h}, c, nullptr);
    __real_vivid_fill_rect(d, r, c);
}
float __wrap_vivid_pixtext(VividDraw *d, const char *s, int32_t align, float x, float y, float size,
                           VividColor c) {
    record(TEXT, {x, y, size}, c, s);
    return __real_vivid_pixtext(d, s, align, x, y, size, c);
}
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kGolden = 0x9E3779B9u;
const VividRect kScene{0, 0, 336, 118};
// The room of kScene: (8, 8) to (8 + 271, 8 + 87).
const VividRect kRoom{8, 8, 271, 87};

std::vector<Call> calls() { return std::vector<Call>(g_calls, g_calls + g_call_count); }

void start_recording() {
    g_call_count = 0;
    g_recording = true;
}

std::vector<Call> stop_recording() {
    g_recording = false;
    return calls();
}

Px px8(int r, int g, int b) { return Px{r, g, b, 255}; }

// ---- Audio --------------------------------------------------------------------

// A stereo signal as a function of the frame number and the rate.
using Signal = std::function<void(uint64_t n, double rate, float *l, float *r)>;

Signal sine(double hz, float amplitude) {
    return [=](uint64_t n, double rate, float *l, float *r) {
        *l = *r = amplitude * (float)std::sin(2.0 * kPi * hz * (double)n / rate);
    };
}

Signal constant(float left, float right) {
    return [=](uint64_t, double, float *l, float *r) {
        *l = left;
        *r = right;
    };
}

float hash_noise(uint64_t n) {
    uint32_t x = (uint32_t)n * 747796405u + 2891336453u;
    x = ((x >> ((x >> 28) + 4)) ^ x) * 277803737u;
    return (float)((x >> 22) ^ x) / 4294967296.0f * 2.0f - 1.0f;
}

// Something like a mix: a bass line, a chord, a bright tone and some hiss,
// with the right channel a little different from the left.
Signal music() {
    return [](uint64_t n, double rate, float *l, float *r) {
        const double t = (double)n / rate;
        const double bass =
            0.35 * std::sin(2 * kPi * 82.4 * t) * (0.6 + 0.4 * std::sin(2 * kPi * t));
        const double chord = 0.12 * (std::sin(2 * kPi * 329.6 * t) + std::sin(2 * kPi * 415.3 * t) +
                                     std::sin(2 * kPi * 493.9 * t));
        const double bright = 0.05 * std::sin(2 * kPi * 3520.0 * t);
        const double hiss = 0.015 * hash_noise(n);
        *l = (float)(bass + chord + bright + hiss);
        *r = (float)(0.8 * bass + chord + 0.04 * std::sin(2 * kPi * 7040.0 * t) + hiss);
    };
}

// A scene with its own feed, fed and drawn frame by frame.
struct Scene {
    Scene() : v(std::make_unique<Visualizer>()), feed(std::make_unique<VisualFeed>()) {
        feed->attach();
    }
    ~Scene() { feed->detach(); }

    // Pushes frames [pushed, pushed + count) of the signal in blocks of 480.
    void push(const Signal &signal, int count, double rate = 48000.0) {
        float l[480], r[480];
        while (count > 0) {
            const int n = count < 480 ? count : 480;
            for (int i = 0; i < n; ++i) signal(pushed + (uint64_t)i, rate, &l[i], &r[i]);
            feed->push(l, r, n, rate);
            pushed += (uint64_t)n;
            count -= n;
        }
    }

    void draw(VividDraw *d, double now, bool reduce = false) {
        v->draw(d, *feed, kScene, now, reduce);
    }

    // frames of 1/fps seconds from start on: the audio of each frame's
    // interval is pushed, then the frame is drawn without a renderer.
    // Returns the time of the last frame.
    double run(const Signal &signal, double start, int frames, double fps = 60.0,
               bool reduce = false, double rate = 48000.0) {
        double now = start;
        for (int k = 0; k < frames; ++k) {
            now = start + k / fps;
            if (signal) push(signal, (int)std::lround(rate / fps), rate);
            draw(nullptr, now, reduce);
        }
        return now;
    }

    std::unique_ptr<Visualizer> v;
    std::unique_ptr<VisualFeed> feed;
    uint64_t pushed = 0;
};

// A software frame of the scene at a pixel scale, read back as RGBA.
struct Canvas {
    explicit Canvas(int scale_) : scale(scale_), w(336 * scale_), h(118 * scale_) {
        dev = vivid_gpu_device_create();
        d = vivid_draw_create(dev, VIVID_PIXEL_BGRA8);
        tex = vivid_gpu_texture_create(dev, w, h, VIVID_PIXEL_BGRA8);
    }
    ~Canvas() {
        vivid_draw_destroy(d);
        vivid_gpu_texture_release(tex);
        vivid_gpu_device_release(dev);
    }

    // One whole frame: clear, scope at the scale, the scene, present.
    void paint(Scene &scene, double now, bool reduce = false) {
        VividGpuFrame *frame = vivid_gpu_frame_create(dev);
        vivid_draw_frame(d, frame, tex, w, h, true, 0, 0, 0, 1);
        vivid_draw_begin(d, 0, 0, (float)scale);
        scene.draw(d, now, reduce);
        vivid_draw_end(d);
        vivid_gpu_frame_present(frame);
        vivid_gpu_frame_release(frame);
    }

    // The pixel under a point of the scene.
    Px at(float x, float y) const {
        const int px = (int)std::floor(x * scale), py = (int)std::floor(y * scale);
        const uint8_t *p = vivid_gpu_texture_bytes(tex) + ((size_t)py * w + px) * 4;
        return Px{p[2], p[1], p[0], p[3]};
    }

    std::vector<uint8_t> bytes() const {
        const uint8_t *p = vivid_gpu_texture_bytes(tex);
        return std::vector<uint8_t>(p, p + (size_t)w * h * 4);
    }

    int scale, w, h;
    VividGpuDevice *dev;
    VividDraw *d;
    VividGpuTexture *tex;
};

// ---- Frame time -------------------------------------------------------------

// The time a frame moves the scene on shows in a bar falling at 1.8 per
// second toward a target of 0 (no audio has arrived).
TEST(VisualizerFrameTest, FrameTimeStartsAt33MsAndNeverExceeds200Ms) {
    struct Step {
        double now;
        double dt;
    };
    const Step steps[] = {
        {50.0, 0.033}, // first frame
        {50.0 + 1 / 60.0, 1 / 60.0},
        {55.0, 0.2}, // after a 5 s pause
        {55.1, 0.1},
        {54.0, 0.0}, // a clock that went back moves nothing
        {54.05, 0.05},
    };
    Scene scene;
    scene.v->levels[3] = 1.0f;
    float level = 1.0f;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.now);
        scene.draw(nullptr, s.now);
        level = std::fmax(0.0f, level - 1.8f * (float)s.dt);
        EXPECT_NEAR(scene.v->levels[3], level, 1e-5);
        EXPECT_EQ(scene.v->previous, s.now);
    }
}

// The first frame fixes the scene's start and seeds the schedule from the low
// 32 bits of its time in microseconds; later frames keep both.
TEST(VisualizerFrameTest, FirstFrameSeedsTheCraftFromItsTime) {
    for (double start : {100.0, 1234.567891, 5000000.25}) {
        SCOPED_TRACE(start);
        Scene scene;
        scene.draw(nullptr, start);
        EXPECT_EQ(scene.v->sceneStart, start);

        auto seeded = std::make_unique<Visualizer>();
        seeded->flightSeed = (uint32_t)(uint64_t)(start * 1000000.0);
        seeded->beginVisits();
        EXPECT_EQ(scene.v->occupiedPads, seeded->occupiedPads);
        for (int p = 0; p < Visualizer::kPads; ++p) {
            EXPECT_EQ(scene.v->visits[p].arrives, seeded->visits[p].arrives);
            EXPECT_EQ(scene.v->visits[p].exits, seeded->visits[p].exits);
        }

        scene.draw(nullptr, start + 0.5);
        EXPECT_EQ(scene.v->sceneStart, start);
    }
}

// ---- Audio intake, bars, meters and labels ---------------------------------

// The bar that holds 1 kHz: bands 112 to 115.
constexpr int kKiloHertzBar = 27;

TEST(VisualizerAudioTest, NewAudioRunsBothAnalysersAndSetsTargetsFromTheLouderChannel) {
    Scene scene;
    scene.push(
        [](uint64_t n, double rate, float *l, float *r) {
            *l = 0.5f * (float)std::sin(2 * kPi * 1000.0 * (double)n / rate);
            *r = 0.5f * (float)std::sin(2 * kPi * 63.0 * (double)n / rate);
        },
        8192);
    scene.draw(nullptr, 10.0);
    const Visualizer &v = *scene.v;
    EXPECT_EQ(v.cursor, 8192u);
    EXPECT_EQ(v.lastSignal, 10.0);
    EXPECT_EQ(v.leftSpectrum.total, 1u);
    EXPECT_EQ(v.rightSpectrum.total, 1u);
    // Each bar heads for the loudest of its bands in either channel.
    EXPECT_EQ(v.targets[kKiloHertzBar], 1.0f);                     // the left tone
    EXPECT_EQ(*std::max_element(v.targets, v.targets + 10), 1.0f); // the right tone
    EXPECT_EQ(*std::max_element(v.rightSpectrum.row + 100, v.rightSpectrum.row + 130), 0.0f);
    EXPECT_EQ(v.levels[kKiloHertzBar], 1.0f); // a rising bar jumps at once
    EXPECT_EQ(v.targets[40], 0.0f);
}

// A silent channel clears its rows without a tick; a frame without new audio
// ticks nothing.
TEST(VisualizerAudioTest, SilentChannelClearsItsRowsInsteadOfAnalysing) {
    Scene scene;
    scene.push(sine(1000.0, 0.5f), 4800);
    scene.draw(nullptr, 10.0);
    scene.push(constant(0.0f, 0.25f), 4800);
    scene.draw(nullptr, 10.1);
    EXPECT_EQ(scene.v->leftSpectrum.total, 1u);
    EXPECT_EQ(scene.v->rightSpectrum.total, 2u);
    for (float row : scene.v->leftSpectrum.row) ASSERT_EQ(row, 0.0f);
    scene.draw(nullptr, 10.12);
    EXPECT_EQ(scene.v->rightSpectrum.total, 2u);
}

TEST(VisualizerAudioTest, TargetsAndPeaksHoldFor100MsWithoutAudio) {
    struct Case {
        double gap;
        bool kept;
    };
    const Case cases[] = {{0.05, true}, {0.09, true}, {0.11, false}, {5.0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gap);
        Scene scene;
        scene.push(sine(1000.0, 0.5f), 4800);
        scene.draw(nullptr, 20.0);
        ASSERT_EQ(scene.v->targets[kKiloHertzBar], 1.0f);
        scene.draw(nullptr, 20.0 + c.gap);
        const Visualizer &v = *scene.v;
        EXPECT_EQ(v.targets[kKiloHertzBar], c.kept ? 1.0f : 0.0f);
        EXPECT_EQ(v.stereo[0], c.kept ? 0.5f : 0.0f);
        EXPECT_EQ(v.stereo[1], c.kept ? 0.5f : 0.0f);
        if (!c.kept) {
            for (float t : v.targets) ASSERT_EQ(t, 0.0f);
        }
    }
}

// Once the targets drop to 0 the 1 kHz bar falls at 1.8 per second: from 1
// to 0 in about 0.56 s.
TEST(VisualizerAudioTest, BarFallsFromFullToZeroInAbout560Ms) {
    Scene scene;
    const double fps = 120.0;
    double now = scene.run(sine(1000.0, 0.5f), 30.0, 12, fps);
    ASSERT_EQ(scene.v->levels[kKiloHertzBar], 1.0f);
    double dropped = -1, empty = -1;
    for (int k = 1; k < 240 && empty < 0; ++k) {
        const double t = now + k / fps;
        scene.draw(nullptr, t);
        if (dropped < 0 && scene.v->targets[kKiloHertzBar] == 0.0f) dropped = t;
        if (dropped >= 0 && scene.v->levels[kKiloHertzBar] == 0.0f) empty = t;
    }
    ASSERT_GE(dropped, 0);
    ASSERT_GE(empty, 0);
    EXPECT_NEAR(empty - dropped, 1 / 1.8, 1 / fps + 1e-6);
}

struct MeterCase {
    float peak;
    float level; // 20 log10(peak) / 48 + 1, clamped
    int lit;     // segments lit
};

void PrintTo(const MeterCase &c, std::ostream *os) { *os << "peak " << c.peak; }

class VisualizerMeterTest : public ::testing::TestWithParam<MeterCase> {};

// The meters read the peak of the new audio on a -48 to 0 dBFS scale; the
// top segment is drawn in its own colour.
TEST_P(VisualizerMeterTest, PeakLightsTheSegmentsBelowItsLevel) {
    const MeterCase &c = GetParam();
    Scene scene;
    Canvas canvas(2);
    scene.push(constant(c.peak, -c.peak), 4800);
    canvas.paint(scene, 40.0);
    const Visualizer &v = *scene.v;
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        EXPECT_NEAR(v.meters[ch], c.level, 1e-6);
        const float x = 336 - 54 + (ch == 0 ? 17 : 34) + 4; // column centre
        const float bottom = 8 + 87, step = 87.0f / 17;
        int lit = 0;
        for (int j = 0; j < 17; ++j) {
            const Px p = canvas.at(x, bottom - (j + 0.5f) * step);
            if (!(p == px8(42, 50, 64))) ++lit;
            if (j == 16 && c.lit == 17) {
                EXPECT_EQ(p, px8(255, 116, 96));
            }
        }
        EXPECT_EQ(lit, c.lit);
    }
}

INSTANTIATE_TEST_SUITE_P(Peaks, VisualizerMeterTest,
                         ::testing::Values(MeterCase{1.0f, 1.0f, 17},
                                           MeterCase{0.5f, 0.874571f, 14},
                                           MeterCase{0.0039f, 0.0f, 0}, MeterCase{0.0f, 0.0f, 0}));

// A full-scale sine sets both hold marks, which stay 0.65 s after the last
// rise and then fall at 0.7 per second, never below their meter.
TEST(VisualizerMeterHoldTest, FullScaleSineHoldsTheMarksFor650Ms) {
    Scene scene;
    const double fps = 90.0; // frame times never meet the end of a hold exactly
    // 1 kHz at 48 kHz reaches exactly 1.0 every 48 frames.
    double now = scene.run(sine(1000.0, 1.0f), 60.0, 20, fps);
    ASSERT_EQ(scene.v->meters[0], 1.0f);
    ASSERT_EQ(scene.v->holds[0], 1.0f);
    ASSERT_EQ(scene.v->holds[1], 1.0f);
    // Silence from here: the peaks stay for 0.1 s, then the meters fall.
    double last_rise = now;
    for (int k = 1; k <= 200; ++k) {
        const double t = now + k / fps;
        const float hold_before = scene.v->holds[0];
        scene.draw(nullptr, t);
        const Visualizer &v = *scene.v;
        if (v.stereo[0] > 0) last_rise = t;
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_GE(v.holds[ch], v.meters[ch]) << t;
            if (t <= last_rise + 0.65 - 1e-9) {
                ASSERT_EQ(v.holds[ch], 1.0f) << t;
            } else {
                ASSERT_NEAR(v.holds[ch], std::fmax(v.meters[ch], hold_before - 0.7f / fps), 1e-6)
                    << t;
            }
        }
        EXPECT_EQ(v.holdUntil[0], last_rise + 0.65);
    }
    EXPECT_LT(scene.v->holds[0], 0.5f);
}

// Labels stop at the first frequency above half the rate.
TEST(VisualizerLabelTest, FrequencyLabelsFollowTheRate) {
    struct Case {
        double rate;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {48000, {"63", "250", "1K", "4K", "16K"}},
        {44100, {"63", "250", "1K", "4K", "16K"}},
        {22050, {"63", "250", "1K", "4K"}},
        {1000, {"63", "250"}},
        {100, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        Scene scene;
        Canvas canvas(1);
        scene.push(sine(40.0, 0.5f), 480, c.rate);
        start_recording();
        canvas.paint(scene, 70.0);
        std::vector<std::string> labels;
        for (const Call &call : stop_recording())
            if (call.kind == TEXT && call.v[1] < 80) labels.push_back(call.text);
        EXPECT_EQ(labels, c.labels);
    }
}

// ---- Stars ------------------------------------------------------------------

// Stars are the translucent squares; trails the translucent lines.
struct Sky {
    std::vector<Call> stars, trails;
};

Sky sky_of(const std::vector<Call> &all) {
    Sky sky;
    for (const Call &c : all) {
        if (c.colour.a >= 1.0f) continue;
        if (c.kind == RECT) sky.stars.push_back(c);
        if (c.kind == LINE) sky.trails.push_back(c);
    }
    return sky;
}

bool same_positions(const std::vector<Call> &a, const std::vector<Call> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(a[i].v, b[i].v, sizeof a[i].v) != 0) return false;
    return true;
}

TEST(VisualizerStarTest, ReducedMotionDrawsFixedStarsWithoutTrails) {
    struct Case {
        bool reduce;
        bool trails;
        bool moving;
    };
    for (const Case c : {Case{false, true, true}, Case{true, false, false}}) {
        SCOPED_TRACE(c.reduce);
        Scene scene;
        Canvas canvas(1);
        std::vector<Sky> skies;
        for (double t : {80.0, 81.5, 93.0}) {
            start_recording();
            canvas.paint(scene, t, c.reduce);
            skies.push_back(sky_of(stop_recording()));
        }
        for (const Sky &sky : skies) {
            EXPECT_EQ(sky.stars.size(), 82u);
            EXPECT_EQ(sky.trails.size(), c.trails ? 82u : 0u);
        }
        EXPECT_EQ(!same_positions(skies[0].stars, skies[1].stars), c.moving);
        EXPECT_EQ(!same_positions(skies[1].stars, skies[2].stars), c.moving);
    }
}

// Everything in the room stays inside it, and inside a clip the caller set;
// the caller's clip is in force again afterwards.
TEST(VisualizerStarTest, RoomIsClippedWithinTheCallersClip) {
    Scene scene;
    Canvas canvas(1);
    VividGpuFrame *frame = vivid_gpu_frame_create(canvas.dev);
    vivid_draw_frame(canvas.d, frame, canvas.tex, canvas.w, canvas.h, true, 0, 0, 0, 1);
    vivid_draw_begin(canvas.d, 0, 0, 1);
    const VividRect outer{100, 0, 336, 50};
    vivid_draw_clip(canvas.d, &outer);
    scene.draw(canvas.d, 90.0);
    VividRect after{};
    ASSERT_TRUE(vivid_draw_clip_get(canvas.d, &after));
    EXPECT_EQ(std::memcmp(&after, &outer, sizeof after), 0);
    vivid_draw_clip(canvas.d, nullptr);
    vivid_draw_end(canvas.d);
    vivid_gpu_frame_present(frame);
    vivid_gpu_frame_release(frame);
    // Left of the caller's clip and below it nothing was drawn at all.
    for (int y = 0; y < canvas.h; y += 3)
        for (int x = 0; x < canvas.w; x += 3)
            if (x < 100 || y >= 50) {
                ASSERT_EQ(canvas.at((float)x, (float)y), (Px{0, 0, 0, 255})) << x << "," << y;
            }
}

// ---- Craft ------------------------------------------------------------------

TEST(VisualizerCraftTest, UnitHashAndNextRandomGiveKnownValues) {
    struct Case {
        uint32_t n;
        uint32_t top24;
    };
    const Case cases[] = {
        {0, 0}, {1, 6850960}, {7, 9735073}, {kGolden, 130277}, {0xFFFFFFFFu, 6776962}};
    for (const Case &c : cases) EXPECT_EQ(Visualizer::unitHash(c.n), c.top24 / 16777216.0f) << c.n;

    auto v = std::make_unique<Visualizer>();
    EXPECT_EQ(v->nextRandom(), 130277 / 16777216.0f);
    EXPECT_EQ(v->flightSeed, kGolden);
    EXPECT_EQ(v->nextRandom(), 325842 / 16777216.0f);
    EXPECT_EQ(v->flightSeed, 2 * kGolden);
}

TEST(VisualizerCraftTest, ConstructorStartsEmptyWithSidesOfOne) {
    auto v = std::make_unique<Visualizer>();
    EXPECT_EQ(v->rate, 48000.0f);
    EXPECT_EQ(v->sceneStart, 0.0);
    EXPECT_EQ(v->flightSeed, 0u);
    EXPECT_EQ(v->leftSpectrum.agc_peak, 0.01f);
    EXPECT_EQ(v->rightSpectrum.floor_db, -48.0f);
    for (const Visit &visit : v->visits) {
        EXPECT_EQ(visit.entrySide, 1.0f);
        EXPECT_EQ(visit.exitSide, 1.0f);
        EXPECT_EQ(visit.exits, 0.0);
    }
    EXPECT_EQ(v->meters[0] + v->holds[1] + v->levels[47] + v->targets[0], 0.0f);
}

TEST(VisualizerCraftTest, ScheduledVisitsStayWithinTheirRanges) {
    auto v = std::make_unique<Visualizer>();
    bool seen_side[2] = {}, seen_altitude[2] = {};
    for (uint32_t seed = 0; seed < 2000; ++seed) {
        v->flightSeed = seed * 7919u;
        Visit visit{};
        v->scheduleVisit(visit, 10.0);
        ASSERT_EQ(v->flightSeed, seed * 7919u + 6 * kGolden) << "six draws";
        ASSERT_EQ(visit.arrives, 10.0);
        ASSERT_TRUE(visit.lands >= 11.5 && visit.lands < 13.1) << visit.lands;
        ASSERT_TRUE(visit.leaves - visit.lands >= 2.2 && visit.leaves - visit.lands < 8.0);
        ASSERT_TRUE(visit.exits - visit.leaves >= 1.1 && visit.exits - visit.leaves < 2.6);
        ASSERT_TRUE(visit.entrySide == -1.0f || visit.entrySide == 1.0f);
        ASSERT_TRUE(visit.exitSide == -1.0f || visit.exitSide == 1.0f);
        ASSERT_TRUE(visit.altitude == 0.94f || visit.altitude == 0.7f);
        seen_side[visit.entrySide > 0] = true;
        seen_altitude[visit.altitude > 0.8f] = true;
    }
    EXPECT_TRUE(seen_side[0] && seen_side[1]);
    EXPECT_TRUE(seen_altitude[0] && seen_altitude[1]);
}

// Seeds are searched for each number of craft that begin landed.
TEST(VisualizerCraftTest, BeginVisitsLandsZeroToThreeCraft) {
    bool seen[4] = {};
    for (uint32_t seed = 1; seed < 400; ++seed) {
        auto v = std::make_unique<Visualizer>();
        v->flightSeed = seed * 104729u;
        v->beginVisits();
        const int landed = __builtin_popcount(v->occupiedPads);
        seen[landed] = true;
        // Every path takes 25 draws of the sequence.
        ASSERT_EQ(v->flightSeed, seed * 104729u + 25 * kGolden);
        double first_arrival = 1e9;
        for (int p = 0; p < Visualizer::kPads; ++p) {
            const Visit &visit = v->visits[p];
            if (v->occupiedPads & (1u << p)) {
                // Part-way through its stay at age 0.
                ASSERT_LE(visit.lands, 0.0) << seed;
                ASSERT_GE(visit.leaves, 0.0) << seed;
            } else {
                ASSERT_GE(visit.arrives, 0.4) << seed;
                first_arrival = std::fmin(first_arrival, visit.arrives);
            }
        }
        if (landed == 0) {
            ASSERT_TRUE(first_arrival >= 0.4 && first_arrival < 1.6) << first_arrival;
            // Arrivals follow one another 0.6 to 2.1 s apart.
            double a[3] = {v->visits[0].arrives, v->visits[1].arrives, v->visits[2].arrives};
            std::sort(a, a + 3);
            ASSERT_TRUE(a[1] - a[0] >= 0.6 && a[1] - a[0] < 2.1);
            ASSERT_TRUE(a[2] - a[1] >= 0.6 && a[2] - a[1] < 2.1);
        }
    }
    for (int landed = 0; landed < 4; ++landed) EXPECT_TRUE(seen[landed]) << landed;
}

// A craft's body triangle: nose, left wing, right wing.
std::vector<Call> craft_of(const std::vector<Call> &all) {
    std::vector<Call> out;
    for (const Call &c : all)
        if (c.kind == TRI) out.push_back(c);
    return out;
}

// v of the nose from its screen y at depth d (the room projection inverted).
float nose_v(const Call &tri, float d) {
    const float p = 1.0f / (1.0f + 0.78571427f * d);
    return ((tri.v[1] - kRoom.y) / kRoom.h - 0.5f) * 2.0f / p + 0.09f;
}

// Only pad 0 is visited: landed from 1 s to 9 s, gone by 10 s.
std::unique_ptr<Visualizer> one_visit(float altitude) {
    auto v = std::make_unique<Visualizer>();
    v->visits[0] = Visit{0.0, 1.0, 9.0, 10.0, -1.0f, 1.0f, altitude};
    v->visits[1] = v->visits[2] = Visit{1e9, 1e9 + 1, 1e9 + 2, 1e9 + 3, 1.0f, 1.0f, 0.94f};
    return v;
}

TEST(VisualizerCraftTest, OnlyAHoveringCraftBobsAndByAtMost35Thousandths) {
    const float pad_d = 0.64f + 0.06f; // the nose sits 0.06 deeper than the pad
    for (float altitude : {0.94f, 0.7f}) {
        SCOPED_TRACE(altitude);
        auto v = one_visit(altitude);
        float largest = 0.0f;
        for (double age = 1.0; age <= 9.0; age += 0.01) {
            start_recording();
            v->drawShips(nullptr, kRoom, age, false);
            const std::vector<Call> tris = craft_of(stop_recording());
            ASSERT_EQ(tris.size(), 1u) << age;
            const float bob = std::fabs(nose_v(tris[0], pad_d) - altitude);
            ASSERT_LE(bob, 0.035f + 1e-4f) << age;
            largest = std::fmax(largest, bob);
            if (age < 1.02 || age > 8.98) { // eased in and out
                ASSERT_LT(bob, 0.002f) << age;
            }
        }
        if (altitude > 0.9f)
            EXPECT_LT(largest, 1e-4f);
        else
            EXPECT_GT(largest, 0.03f);
    }
}

// Flying in, the craft starts outside the room's side it enters from with its
// nose turned toward the middle; flying out it leaves by its exit side.
TEST(VisualizerCraftTest, CraftEntersAndLeavesByItsSides) {
    auto v = one_visit(0.94f);
    struct Case {
        double age;
        bool outside_left, outside_right;
    };
    const Case cases[] = {{0.0, true, false}, {10.0 - 1e-9, false, true}};
    for (const Case &c : cases) {
        start_recording();
        v->drawShips(nullptr, kRoom, c.age, false);
        const std::vector<Call> tris = craft_of(stop_recording());
        ASSERT_EQ(tris.size(), 1u);
        const float nose_x = tris[0].v[0];
        EXPECT_EQ(nose_x < kRoom.x, c.outside_left) << c.age;
        EXPECT_EQ(nose_x > kRoom.x + kRoom.w, c.outside_right) << c.age;
    }
}

TEST(VisualizerCraftTest, FinishedVisitIsRescheduledAndHiddenUntilItsNewArrival) {
    auto v = one_visit(0.94f);
    start_recording();
    v->drawShips(nullptr, kRoom, 10.0, false); // exits is not after the age
    EXPECT_TRUE(craft_of(stop_recording()).empty());
    const Visit next = v->visits[0];
    ASSERT_GE(next.arrives, 10.0 + 1.4);
    ASSERT_LT(next.arrives, 10.0 + 6.9);
    EXPECT_GT(next.exits, next.arrives);
    for (double age = 10.0; age < next.arrives + 0.5; age += 0.05) {
        start_recording();
        v->drawShips(nullptr, kRoom, age, false);
        ASSERT_EQ(craft_of(stop_recording()).size(), age >= next.arrives ? 1u : 0u) << age;
    }
    EXPECT_EQ(v->visits[0].arrives, next.arrives);
}

// With reduced motion only pads whose bit is set show a craft, at rest on
// the pad, however long the scene runs; the schedule does not move.
TEST(VisualizerCraftTest, ReducedMotionShowsOnlyCraftThatBeganLanded) {
    for (uint32_t pads = 0; pads < 8; ++pads) {
        SCOPED_TRACE(pads);
        auto v = one_visit(0.7f);
        v->occupiedPads = pads;
        const std::unique_ptr<Visualizer> before = std::make_unique<Visualizer>(*v);
        for (double age = 0.0; age < 120.0; age += 0.7) {
            start_recording();
            v->drawShips(nullptr, kRoom, age, true);
            const std::vector<Call> tris = craft_of(stop_recording());
            ASSERT_EQ((int)tris.size(), __builtin_popcount(pads));
            for (const Call &tri : tris) {
                // The nose of a craft at rest lies over one of the set pads.
                const float across = ((tri.v[0] - kRoom.x) / kRoom.w - 0.5f) * 2.0f;
                const int pad = across < -0.2f ? 0 : (across > 0.2f ? 2 : 1);
                ASSERT_TRUE(pads & (1u << pad)) << age;
                const float d = pad == 1 ? 0.77f : 0.64f;
                ASSERT_NEAR(nose_v(tri, d + 0.06f), 0.94f, 1e-4);
            }
        }
        EXPECT_EQ(std::memcmp(v->visits, before->visits, sizeof v->visits), 0);
        EXPECT_EQ(v->flightSeed, before->flightSeed);
    }
}

// Reduced motion freezes the stars but not the craft's clock: when motion
// comes back, visits that ended meanwhile are rescheduled from the real age.
TEST(VisualizerCraftTest, SceneAgeAdvancesForTheCraftUnderReducedMotion) {
    Scene scene;
    scene.run(nullptr, 200.0, 40 * 30, 30.0, true); // 40 s with reduced motion
    const double now = 200.0 + 40.0;
    scene.draw(nullptr, now, false);
    for (const Visit &visit : scene.v->visits) {
        ASSERT_GT(visit.exits, 40.0);
        ASSERT_TRUE(visit.arrives >= 40.0 + 1.4 - 1e-3 || visit.arrives <= 40.0);
    }
}

// ---- Whole frames -------------------------------------------------------------

std::string golden_path(const std::string &name) {
    return std::string(QV_TEST_DATA) + "/visual/" + name + ".png";
}

bool read_png(const std::string &path, int *w, int *h, std::vector<uint8_t> *rgba) {
    int32_t pw = 0, ph = 0;
    uint8_t *bytes = qvpng_read_rgba(path.c_str(), &pw, &ph);
    if (!bytes) return false;
    rgba->assign(bytes, bytes + (size_t)pw * (size_t)ph * 4);
    free(bytes);
    *w = pw;
    *h = ph;
    return true;
}

struct Golden {
    const char *name;
    int scale;
    double start;  // time of the first frame: seeds the craft
    double age;    // of the frame compared
    Signal signal; // pushed at 60 frames a second up to that frame
    bool reduce;
    uint32_t pads; // occupiedPads the start gives (checks the seeding first)
};

void PrintTo(const Golden &g, std::ostream *os) { *os << g.name; }

class VisualizerGoldenTest : public ::testing::TestWithParam<Golden> {};

// Frames at fixed times compared pixel for pixel with stored pictures. The
// analysers take the library's own FFT here: FFTW's rounding depends on the
// processor, and a last-bit change in a bar height can move a pixel.
TEST_P(VisualizerGoldenTest, FrameMatchesStoredPicture) {
    const Golden &g = GetParam();
    vivid__spectrum_scalar(1);
    Scene scene;
    Canvas canvas(g.scale);
    const int frames = (int)std::lround(g.age * 60.0);
    double now = g.start;
    if (frames > 0) now = scene.run(g.signal, g.start, frames, 60.0, g.reduce) + 1 / 60.0;
    if (g.signal) scene.push(g.signal, 800);
    canvas.paint(scene, now, g.reduce);
    vivid__spectrum_scalar(0);
    EXPECT_EQ(scene.v->occupiedPads, g.pads);

    const std::string path = golden_path(g.name);
    const char *regen = getenv("QV_REGEN_REFERENCE");
    if (regen && regen[0] == '1') {
        ASSERT_EQ(qvpng_save_texture(canvas.tex, path.c_str()), 0) << path;
        return;
    }
    int w = 0, h = 0;
    std::vector<uint8_t> want;
    ASSERT_TRUE(read_png(path, &w, &h, &want)) << "missing " << path;
    ASSERT_EQ(w, canvas.w);
    ASSERT_EQ(h, canvas.h);
    const std::vector<uint8_t> got = canvas.bytes(); // BGRA
    int diffs = 0;
    for (int i = 0; i < w * h; i++) {
        const uint8_t *p = &got[(size_t)i * 4], *e = &want[(size_t)i * 4];
        if (p[2] != e[0] || p[1] != e[1] || p[0] != e[2] || p[3] != e[3])
            if (diffs++ < 5) ADD_FAILURE() << g.name << ": pixel " << i % w << "," << i / w;
    }
    if (diffs) {
        const std::string out = std::string(QV_BINARY_DIR) + "/" + g.name + ".actual.png";
        qvpng_save_texture(canvas.tex, out.c_str());
        ADD_FAILURE() << diffs << " pixels differ; this run's picture: " << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, VisualizerGoldenTest,
    ::testing::Values(Golden{"first_frame", 1, 100.0, 0.0, nullptr, false, 0},
                      Golden{"landed_craft", 2, 104.5, 2.0, music(), false, 7},
                      Golden{"full_scale_sine", 2, 105.0, 0.5, sine(1000.0, 1.0f), false, 6},
                      Golden{"reduced_motion", 2, 104.5, 3.0, music(), true, 7}),
    [](const ::testing::TestParamInfo<Golden> &info) { return std::string(info.param.name); });

// ---- Real time ----------------------------------------------------------------

// A frame with new audio (both analysers tick) makes no allocator or lock
// call of its own. The renderer is left out (a null context): it keeps its
// own pool of GPU buffers under a process-wide lock.
TEST(VisualizerRealTimeTest, FrameWithAudioAllocatesNothing) {
    if (!rtguard_available()) GTEST_SKIP() << "no counting in sanitizer builds";
    ASSERT_TRUE(rtguard_self_check());
    Scene scene;
    scene.run(music(), 300.0, 3); // plans made, first frame seeded
    for (int k = 0; k < 5; ++k) {
        scene.push(music(), 800);
        const uint64_t ticks = scene.v->leftSpectrum.total;
        rtguard_reset();
        rtguard_arm();
        scene.draw(nullptr, 300.1 + k / 60.0, k % 2 == 1);
        rtguard_disarm();
        const RtGuardCounts counts = rtguard_counts();
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.locks, 0);
        EXPECT_EQ(scene.v->leftSpectrum.total, ticks + 1);
    }
}

// Drawn by the software renderer, a frame after the first few allocates
// nothing either: the renderer reuses its pooled buffers. (It takes its
// process-wide pool lock while encoding, by its own design.)
TEST(VisualizerRealTimeTest, RenderedFrameAllocatesNothingOnceWarm) {
    if (!rtguard_available()) GTEST_SKIP() << "no counting in sanitizer builds";
    Scene scene;
    Canvas canvas(2);
    for (int k = 0; k < 40; ++k) {
        scene.push(music(), 800);
        VividGpuFrame *frame = vivid_gpu_frame_create(canvas.dev);
        vivid_draw_frame(canvas.d, frame, canvas.tex, canvas.w, canvas.h, true, 0, 0, 0, 1);
        vivid_draw_begin(canvas.d, 0, 0, 2);
        rtguard_reset();
        rtguard_arm();
        scene.draw(canvas.d, 400.0 + k / 60.0);
        rtguard_disarm();
        vivid_draw_end(canvas.d);
        vivid_gpu_frame_present(frame);
        vivid_gpu_frame_release(frame);
        if (k >= 10) {
            EXPECT_EQ(rtguard_counts().allocations, 0) << "frame " << k;
        }
    }
}

} // namespace
