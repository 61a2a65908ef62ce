// Tests of the spectrum analyser: magnitudes against a direct DFT on both FFT
// paths, bands and their range, tilt, gain control, the band scale helpers,
// bad arguments, and ticks on several threads.
#include "vivid/spectrum/spectrum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kSize = VIVID_SPECTRUM_SIZE;
constexpr int kBins = VIVID_SPECTRUM_BINS;
constexpr int kBands = VIVID_SPECTRUM_BANDS;
constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<VividSpectrum> fresh() {
    auto s = std::make_unique<VividSpectrum>();
    vivid_spectrum_init(s.get());
    return s;
}

std::vector<float> noise(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (float &v : out) v = dist(rng);
    return out;
}

// A sine at exactly FFT bin `bin` (so its energy sits in that bin and its
// Hann neighbours) for the given rate.
std::vector<float> bin_sine(int bin, float amplitude, int count = kSize) {
    std::vector<float> out(count);
    for (int i = 0; i < count; ++i)
        out[i] = amplitude * (float)std::sin(2.0 * kPi * bin * i / kSize);
    return out;
}

// Ticks on the chosen path and restores the automatic choice.
void tick_on(VividSpectrum *s, const std::vector<float> &x, bool scalar, float rate = 48000.0f) {
    vivid__spectrum_scalar(scalar ? 1 : 0);
    vivid_spectrum_tick(s, x.data(), (int32_t)x.size(), rate);
    vivid__spectrum_scalar(0);
}

// |X[k]| / 8192 of the windowed, zero-padded first 8192 samples, summed
// directly in double precision.
std::vector<double> reference_mags(const std::vector<float> &x, const float *window) {
    const int n = std::min<int>((int)x.size(), kSize);
    std::vector<double> cos_table(kSize), sin_table(kSize), windowed(n);
    for (int i = 0; i < kSize; ++i) {
        cos_table[i] = std::cos(2.0 * kPi * i / kSize);
        sin_table[i] = std::sin(2.0 * kPi * i / kSize);
    }
    for (int i = 0; i < n; ++i) windowed[i] = (double)x[i] * window[i];
    std::vector<double> mags(kBins);
    for (int k = 0; k < kBins; ++k) {
        double re = 0.0, im = 0.0;
        unsigned phase = 0;
        for (int i = 0; i < n; ++i) {
            re += windowed[i] * cos_table[phase];
            im -= windowed[i] * sin_table[phase];
            phase = (phase + (unsigned)k) & (kSize - 1);
        }
        mags[k] = std::hypot(re, im) / kSize;
    }
    return mags;
}

// Kept first: the first ticks of the process race to make the shared FFT
// plan, which must happen exactly once whichever thread gets there first.
TEST(SpectrumThreadTest, TicksOnSeparateRecordsRunConcurrently) {
    const std::vector<float> x = noise(kSize, 7);
    constexpr int kTicks = 40;
    auto run = [&](VividSpectrum *s) {
        for (int t = 0; t < kTicks; ++t) vivid_spectrum_tick(s, x.data(), kSize, 48000.0f);
    };
    auto a = fresh(), b = fresh(), alone = fresh();
    std::thread ta(run, a.get()), tb(run, b.get());
    ta.join();
    tb.join();
    run(alone.get());
    EXPECT_EQ(a->total, (uint64_t)kTicks);
    EXPECT_EQ(std::memcmp(a->row, alone->row, sizeof a->row), 0);
    EXPECT_EQ(std::memcmp(b->row, alone->row, sizeof b->row), 0);
    EXPECT_EQ(std::memcmp(a->mags, alone->mags, sizeof a->mags), 0);
}

TEST(SpectrumTest, InitSetsStartingValuesAndASymmetricHannWindow) {
    auto s = std::make_unique<VividSpectrum>();
    std::memset(s.get(), 0x5a, sizeof *s);
    vivid_spectrum_init(s.get());
    vivid_spectrum_init(nullptr);
    EXPECT_EQ(s->total, 0u);
    EXPECT_EQ(s->ceiling_db, 0.0f);
    EXPECT_EQ(s->floor_db, -48.0f);
    EXPECT_EQ(s->agc_peak, 0.01f);
    EXPECT_EQ(s->raw_peak, 0.01f);
    for (int i = 0; i < kBands; ++i) ASSERT_EQ(s->row[i], 0.0f);
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(s->mags[k], 0.0f);
    EXPECT_EQ(s->window[0], 0.0f);
    EXPECT_EQ(s->window[kSize - 1], 0.0f);
    for (int i = 0; i < kSize; ++i) {
        ASSERT_NEAR(s->window[i], 0.5 * (1.0 - std::cos(2.0 * kPi * i / (kSize - 1))), 2e-6) << i;
        ASSERT_NEAR(s->window[i], s->window[kSize - 1 - i], 2e-6) << i;
    }
}

struct PathCase {
    const char *name;
    std::vector<float> samples;
};

std::vector<PathCase> path_cases() {
    std::vector<PathCase> cases;
    cases.push_back({"noise", noise(kSize, 1)});
    cases.push_back({"long noise, first 8192 used", noise(20000, 2)});
    cases.push_back({"sine 1 kHz", bin_sine(171, 0.5f)});
    std::vector<float> off_bin(kSize);
    for (int i = 0; i < kSize; ++i)
        off_bin[i] = 0.3f * (float)std::sin(2.0 * kPi * 440.0 * i / 48000.0) +
                     0.01f * (float)std::sin(2.0 * kPi * 9000.0 * i / 48000.0);
    cases.push_back({"two sines off bin", off_bin});
    std::vector<float> impulse(kSize, 0.0f);
    impulse[4000] = 1.0f;
    cases.push_back({"impulse mid window", impulse});
    std::vector<float> early(kSize, 0.0f);
    early[200] = 1.0f;
    cases.push_back({"impulse near start", early});
    cases.push_back({"100 samples, zero padded", std::vector<float>(100, 1.0f)});
    cases.push_back({"three samples", std::vector<float>{0.5f, -1.0f, 1.0f}});
    return cases;
}

TEST(SpectrumTest, BothPathsMatchADirectDftAndAgreeOnRows) {
    // Records at every valid placement within a cache line: an FFTW build
    // whose SIMD alignment is wider than the record's must still run right.
    alignas(64) static unsigned char storage[2][sizeof(VividSpectrum) + 64];
    auto window_owner = fresh();
    for (const PathCase &c : path_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<double> want = reference_mags(c.samples, window_owner->window);
        const double largest = *std::max_element(want.begin(), want.end());
        ASSERT_GT(largest, 0.0);
        const double tolerance = 2e-6 * largest; // both paths land within about 2e-7
        for (size_t offset : {0, 16, 32, 48}) {
            SCOPED_TRACE(offset);
            auto *fast = new (storage[0] + offset) VividSpectrum;
            auto *scalar = new (storage[1] + offset) VividSpectrum;
            vivid_spectrum_init(fast);
            vivid_spectrum_init(scalar);
            const uint64_t accelerated_before = vivid__spectrum_vdsp_ticks();
            tick_on(fast, c.samples, false);
            EXPECT_EQ(vivid__spectrum_vdsp_ticks(), accelerated_before + 1);
            tick_on(scalar, c.samples, true);
            EXPECT_EQ(vivid__spectrum_vdsp_ticks(), accelerated_before + 1);

            double worst_fast = 0.0, worst_scalar = 0.0;
            for (int k = 0; k < kBins; ++k) {
                worst_fast = std::max(worst_fast, std::fabs(fast->mags[k] - want[k]));
                worst_scalar = std::max(worst_scalar, std::fabs(scalar->mags[k] - want[k]));
            }
            EXPECT_LE(worst_fast, tolerance) << "accelerated";
            EXPECT_LE(worst_scalar, tolerance) << "scalar";
            for (int i = 0; i < kBands; ++i)
                ASSERT_NEAR(fast->row[i], scalar->row[i], 1e-4) << "band " << i;
            EXPECT_NEAR(fast->agc_peak, scalar->agc_peak, 1e-6 * fast->agc_peak);
            EXPECT_NEAR(fast->ceiling_db, scalar->ceiling_db, 1e-4);
            EXPECT_EQ(fast->total, 1u);
            EXPECT_EQ(scalar->total, 1u);
        }
    }
}

TEST(SpectrumTest, SilenceKeepsRowsAtZeroWhileTheGainDecaysToItsFloor) {
    auto s = fresh();
    const std::vector<float> silence(kSize, 0.0f);
    float agc = 0.01f, raw = 0.01f;
    constexpr int kTicks = 5000; // 0.01 * 0.9993^n reaches 0.0004 after about 4600
    for (int t = 0; t < kTicks; ++t) {
        vivid_spectrum_tick(s.get(), silence.data(), kSize, 48000.0f);
        agc = std::max(agc * 0.9993f, 0.0004f);
        raw = std::max(raw * 0.9993f, 0.0004f);
        ASSERT_EQ(s->agc_peak, agc) << t;
        ASSERT_EQ(s->raw_peak, raw) << t;
        for (int i = 0; i < kBands; ++i) ASSERT_EQ(s->row[i], 0.0f) << t << " band " << i;
    }
    EXPECT_EQ(s->agc_peak, 0.0004f);
    EXPECT_EQ(s->total, (uint64_t)kTicks);
    EXPECT_NEAR(s->ceiling_db, 20.0 * std::log10(4 * 0.0004), 1e-4);
    EXPECT_FLOAT_EQ(s->floor_db, s->ceiling_db - 48.0f);
}

// A sine reads 1.0 in the band that holds it from the first tick, its bin
// sets the ceiling, and bands an octave or more away (far more than 48 dB
// down) read 0. The band edges
// follow the rate: up to 20 kHz at 48 kHz, up to 16 kHz at 32 kHz.
TEST(SpectrumTest, SteadySineReadsFullScaleInItsBandAndZeroFarAway) {
    struct Case {
        float rate;
        int bin;
        int band;
    };
    const Case cases[] = {
        {48000.0f, 171, 113},  // ~1.0 kHz
        {48000.0f, 43, 74},    // ~252 Hz: narrow bands, one bin each
        {48000.0f, 683, 153},  // ~4.0 kHz
        {48000.0f, 2714, 193}, // ~15.9 kHz
        {48000.0f, 3379, 199}, // ~19.8 kHz: the top band
        {44100.0f, 557, 145},  // ~3.0 kHz
        {32000.0f, 2048, 179}, // 8 kHz sits higher on a 16 kHz scale
        {32000.0f, 4070, 199}, // ~15.9 kHz: the top band at this rate
        {32000.0f, 4095, 199}, // the last bin kept still belongs to the top band
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, bin " << c.bin);
        for (bool scalar : {false, true}) {
            auto s = fresh();
            tick_on(s.get(), bin_sine(c.bin, 0.5f), scalar, c.rate);
            EXPECT_EQ(s->row[c.band], 1.0f);
            EXPECT_EQ(std::max_element(s->row, s->row + kBands) - s->row, c.band);
            // The sine's own bin (a quarter of its amplitude) is in a band.
            EXPECT_NEAR(s->ceiling_db, 20.0 * std::log10(0.5), 0.01);
            const double hz = c.bin * (double)c.rate / kSize;
            const double top = std::min(c.rate * 0.5, 20000.0);
            for (int i = 0; i < kBands; ++i) {
                const double centre = 20.0 * std::pow(top / 20.0, (i + 0.5) / kBands);
                if (centre < hz / 2 || centre > hz * 2) {
                    ASSERT_EQ(s->row[i], 0.0f) << "band " << i;
                }
            }
        }
    }
}

// Above the top band edge nothing is seen: a 21 kHz tone at 48 kHz raises no
// band and lets the gain decay as for silence.
TEST(SpectrumTest, ToneAboveTheTopBandEdgeRaisesNoBand) {
    auto s = fresh();
    vivid_spectrum_tick(s.get(), bin_sine(3584, 0.5f).data(), kSize, 48000.0f); // 21 kHz
    for (int i = 0; i < kBands; ++i) ASSERT_EQ(s->row[i], 0.0f) << i;
    EXPECT_EQ(s->agc_peak, 0.01f * 0.9993f);
}

TEST(SpectrumTest, GainAttacksAtOnceAndHoldsWhileTheLevelDrops) {
    auto s = fresh();
    vivid_spectrum_tick(s.get(), bin_sine(171, 0.5f).data(), kSize, 48000.0f);
    const float loud_peak = s->agc_peak;
    ASSERT_EQ(s->row[113], 1.0f);

    // 24 dB quieter: half-way down the 48 dB range (plus one tick's decay).
    const float quieter = 0.5f * (float)std::pow(10.0, -24.0 / 20.0);
    vivid_spectrum_tick(s.get(), bin_sine(171, quieter).data(), kSize, 48000.0f);
    EXPECT_FLOAT_EQ(s->agc_peak, loud_peak * 0.9993f);
    EXPECT_NEAR(s->row[113], (24.0 - 20.0 * std::log10(0.9993)) / 48.0, 1e-4);

    // Louder again: the reference jumps to it at once.
    vivid_spectrum_tick(s.get(), bin_sine(171, 0.9f).data(), kSize, 48000.0f);
    EXPECT_NEAR(s->agc_peak, loud_peak * 0.9f / 0.5f, 1e-5);
    EXPECT_EQ(s->row[113], 1.0f);
    EXPECT_EQ(s->total, 3u);
}

// A full-scale sine's band peak is a quarter of its amplitude (Hann), so the
// ceiling reads 0 dB and the floor 48 dB below it.
TEST(SpectrumTest, CeilingTracksTheLoudestUntiltedBand) {
    auto s = fresh();
    vivid_spectrum_tick(s.get(), bin_sine(683, 1.0f).data(), kSize, 48000.0f);
    EXPECT_NEAR(s->ceiling_db, 0.0, 0.01);
    EXPECT_EQ(s->floor_db, s->ceiling_db - 48.0f);
    // The tilt lifts 4 kHz by two octaves' worth, 9 dB, in the gain reference.
    EXPECT_NEAR(20.0 * std::log10(s->agc_peak / s->raw_peak), 9.0, 0.15);
}

TEST(SpectrumTest, BarOfMapsFrequenciesOntoTheFixedScale) {
    struct Case {
        float hz;
        int32_t band;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {20.0f, 0},      {63.0f, 33},
        {250.0f, 73},    {1000.0f, 113},
        {4000.0f, 153},  {16000.0f, 193},
        {20000.0f, 199}, {24000.0f, 199},
        {1e30f, 199},    {inf, 199},
        {19.0f, 0},      {0.001f, 0},
        {0.0f, 0},       {-5.0f, 0},
        {-inf, 0},       {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(vivid_spectrum_bar_of(c.hz), c.band) << c.hz << " Hz";
}

TEST(SpectrumTest, BarHzGivesCentresThatMapBackToTheirBands) {
    EXPECT_NEAR(vivid_spectrum_bar_hz(0), 20.35, 0.01);
    EXPECT_NEAR(vivid_spectrum_bar_hz(199), 19656.0, 5.0);
    EXPECT_NEAR(vivid_spectrum_bar_hz(113), 20.0 * std::pow(1000.0, 113.5 / 200.0), 0.01);
    for (int band = 0; band < kBands; ++band)
        ASSERT_EQ(vivid_spectrum_bar_of(vivid_spectrum_bar_hz(band)), band);
}

// A tick of 100 samples uses the first 100 window values and zero padding,
// not a window of its own: an impulse at sample 50 gives a flat spectrum at
// exactly window[50] / 8192.
TEST(SpectrumTest, ShortBlockIsWindowedByTheFullWindowAndZeroPadded) {
    for (bool scalar : {false, true}) {
        auto s = fresh();
        std::vector<float> x(100, 0.0f);
        x[50] = 1.0f;
        tick_on(s.get(), x, scalar);
        const float want = s->window[50] / kSize;
        for (int k = 0; k < kBins; ++k)
            ASSERT_NEAR(s->mags[k], want, 1e-6 * want)
                << (scalar ? "scalar " : "accelerated ") << k;
    }
}

TEST(SpectrumTest, BadArgumentsChangeNothing) {
    const std::vector<float> x = noise(kSize, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *name;
        const float *samples;
        int32_t count;
        float rate;
    };
    const Case cases[] = {
        {"rate 0", x.data(), kSize, 0.0f},
        {"negative rate", x.data(), kSize, -48000.0f},
        {"NaN rate", x.data(), kSize, nan},
        {"rate minus infinity", x.data(), kSize, -std::numeric_limits<float>::infinity()},
        {"no samples", x.data(), 0, 48000.0f},
        {"negative count", x.data(), -1, 48000.0f},
        {"null samples", nullptr, kSize, 48000.0f},
    };
    auto s = fresh();
    vivid_spectrum_tick(s.get(), x.data(), kSize, 48000.0f);
    auto before = std::make_unique<VividSpectrum>(*s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t accelerated = vivid__spectrum_vdsp_ticks();
        vivid_spectrum_tick(s.get(), c.samples, c.count, c.rate);
        EXPECT_EQ(std::memcmp(s.get(), before.get(), sizeof *s), 0);
        EXPECT_EQ(vivid__spectrum_vdsp_ticks(), accelerated);
    }
    vivid_spectrum_tick(nullptr, x.data(), kSize, 48000.0f);
}

// ---- Overflow-proof magnitudes: finite input reads as it always did -------

// Inputs whose rows were recorded, before magnitudes were computed so that
// they cannot overflow, into tests/data/spectrum/rows_scalar.bin: for every
// case and tick in order, the 200 rows, agc_peak and raw_peak of the scalar
// path, little-endian 32-bit floats. A fixed generator (not the standard
// library's distributions) keeps the inputs the same on every build.
struct RecordedCase {
    const char *name;
    float rate;
    int ticks;
    int count;
    float (*sample)(int tick, int i, float rate);
};

float lcg_noise(uint32_t n) {
    uint32_t x = n * 1664525u + 1013904223u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return (float)(x >> 8) / 8388608.0f - 1.0f;
}

float tone(double hz, int tick, int i, float rate) {
    return (float)std::sin(2.0 * kPi * hz * (tick * kSize + i) / rate);
}

const RecordedCase kRecorded[] = {
    {"half-scale 1 kHz sine", 48000.0f, 3, kSize,
     [](int t, int i, float r) { return 0.5f * tone(1000.0, t, i, r); }},
    {"noise", 44100.0f, 3, kSize,
     [](int t, int i, float) { return 0.3f * lcg_noise((uint32_t)(t * kSize + i)); }},
    {"three tones at 96 kHz", 96000.0f, 2, kSize,
     [](int t, int i, float r) {
         return 0.4f * tone(60.0, t, i, r) + 0.2f * tone(5000.0, t, i, r) +
                0.05f * tone(15000.0, t, i, r);
     }},
    {"short chirp block", 48000.0f, 2, 100,
     [](int t, int i, float) { return (float)std::sin(0.001 * (i + t) * (i + t)); }},
    {"quiet tone, 32 kHz", 32000.0f, 3, kSize,
     [](int t, int i, float r) { return 1e-4f * tone(2500.0, t, i, r); }},
    {"loud noise", 48000.0f, 2, kSize,
     [](int t, int i, float) { return 1000.0f * lcg_noise((uint32_t)(77 + t * kSize + i)); }},
    {"falling level", 48000.0f, 4, kSize,
     [](int t, int i, float r) { return (float)std::pow(0.1, t) * tone(300.0, t, i, r); }},
};

std::string rows_path() { return std::string(QV_TEST_DATA) + "/spectrum/rows_scalar.bin"; }

// The scalar path is plain IEEE arithmetic in this library, so its rows are
// compared bit for bit with the recording.
TEST(SpectrumTest, FiniteInputGivesTheRecordedRows) {
    std::vector<float> got;
    for (const RecordedCase &c : kRecorded) {
        auto s = fresh();
        for (int t = 0; t < c.ticks; ++t) {
            std::vector<float> x(c.count);
            for (int i = 0; i < c.count; ++i) x[i] = c.sample(t, i, c.rate);
            tick_on(s.get(), x, true, c.rate);
            got.insert(got.end(), s->row, s->row + kBands);
            got.push_back(s->agc_peak);
            got.push_back(s->raw_peak);
        }
    }
    const char *regen = getenv("QV_REGEN_REFERENCE");
    if (regen && regen[0] == '1') {
        FILE *f = fopen(rows_path().c_str(), "wb");
        ASSERT_NE(f, nullptr) << rows_path();
        ASSERT_EQ(fwrite(got.data(), sizeof(float), got.size(), f), got.size());
        fclose(f);
        return;
    }
    std::vector<float> want(got.size() + 1);
    FILE *f = fopen(rows_path().c_str(), "rb");
    ASSERT_NE(f, nullptr) << "missing " << rows_path();
    const size_t read = fread(want.data(), sizeof(float), want.size(), f);
    fclose(f);
    ASSERT_EQ(read, got.size()) << "recording holds another number of values";
    size_t at = 0;
    for (const RecordedCase &c : kRecorded)
        for (int t = 0; t < c.ticks; ++t, at += kBands + 2)
            ASSERT_EQ(std::memcmp(&got[at], &want[at], sizeof(float) * (kBands + 2)), 0)
                << c.name << ", tick " << t;
}

// FFTW's rounding depends on the processor it plans for, so its path is held
// to the rule itself: every magnitude is the single-precision
// sqrt(re * re + im * im) / 8192 of the transform it left in the record.
TEST(SpectrumTest, AcceleratedMagnitudesKeepTheirSinglePrecisionValues) {
    for (const RecordedCase &c : kRecorded) {
        SCOPED_TRACE(c.name);
        auto s = fresh();
        std::vector<float> x(c.count);
        for (int i = 0; i < c.count; ++i) x[i] = c.sample(0, i, c.rate);
        tick_on(s.get(), x, false, c.rate);
        for (int k = 0; k < kBins; ++k) {
            const float re = s->im[2 * k], im = s->im[2 * k + 1];
            const float want = std::sqrt(re * re + im * im) * (1.0f / kSize);
            ASSERT_EQ(s->mags[k], want) << "bin " << k;
        }
    }
}

// Samples so large that a bin's single-precision square overflows are still
// measured: the sine's bin holds a quarter of its amplitude and its band is
// the loudest, on both paths.
TEST(SpectrumTest, HugeFiniteSamplesAreMeasuredWithoutOverflow) {
    for (float amplitude : {1e20f, 1e25f, 1e30f}) {
        for (bool scalar : {false, true}) {
            SCOPED_TRACE(testing::Message() << amplitude << (scalar ? " scalar" : " FFTW"));
            auto s = fresh();
            tick_on(s.get(), bin_sine(171, amplitude), scalar);
            for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(s->mags[k])) << k;
            EXPECT_NEAR(s->mags[171] / amplitude, 0.25, 1e-4);
            EXPECT_EQ(s->row[113], 1.0f);
            EXPECT_TRUE(std::isfinite(s->agc_peak));
            EXPECT_TRUE(std::isfinite(s->ceiling_db));
        }
    }
}

// A block that is not finite, or whose transform overflows single precision
// (a sine near the largest float), is not taken as the new gain
// reference: the gain decays through it, and a half-scale sine read on the
// following ticks is back at 1.0 in its band at once.
TEST(SpectrumTest, GainRecoversFromABlockWithoutAFiniteLevel) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        std::vector<float> block;
    };
    std::vector<Case> cases;
    std::vector<float> x = bin_sine(171, 0.5f);
    x[4000] = inf;
    cases.push_back({"one infinite sample", x});
    x[4000] = -inf;
    x[0] = inf; // where the window is 0: inf * 0 is NaN
    cases.push_back({"infinities of both signs", x});
    x = bin_sine(171, 0.5f);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    cases.push_back({"a NaN", x});
    cases.push_back({"a sine whose transform overflows", bin_sine(171, 3e38f)});
    const std::vector<float> sine = bin_sine(171, 0.5f);
    for (const Case &c : cases) {
        for (bool scalar : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (scalar ? ", scalar" : ", FFTW"));
            auto s = fresh();
            tick_on(s.get(), c.block, scalar);
            EXPECT_EQ(s->agc_peak, 0.01f * 0.9993f);
            EXPECT_TRUE(std::isfinite(s->raw_peak));
            for (int i = 0; i < kBands; ++i)
                ASSERT_TRUE(s->row[i] >= 0.0f && s->row[i] <= 1.0f) << i << ": " << s->row[i];
            for (int t = 0; t < 3; ++t) {
                tick_on(s.get(), sine, scalar);
                EXPECT_EQ(s->row[113], 1.0f) << "tick " << t;
                EXPECT_TRUE(std::isfinite(s->agc_peak));
                EXPECT_NEAR(s->ceiling_db, 20.0 * std::log10(0.5), 0.01);
            }
        }
    }
}

// Rates far outside audio use keep every level finite and in range (band
// edges beyond the last bin, below the first, or collapsed).
TEST(SpectrumTest, ExtremeRatesKeepRowsInRange) {
    const std::vector<float> x = noise(kSize, 4);
    const float rates[] = {
        1e-30f, 1e-3f, 1.0f, 30.0f, 1e9f, 3e38f, std::numeric_limits<float>::infinity()};
    for (float rate : rates) {
        SCOPED_TRACE(rate);
        auto s = fresh();
        vivid_spectrum_tick(s.get(), x.data(), kSize, rate);
        EXPECT_EQ(s->total, 1u);
        for (int i = 0; i < kBands; ++i)
            ASSERT_TRUE(s->row[i] >= 0.0f && s->row[i] <= 1.0f) << i << ": " << s->row[i];
        EXPECT_TRUE(std::isfinite(s->agc_peak));
    }
}

} // namespace
