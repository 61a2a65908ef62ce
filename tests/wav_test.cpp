// The measurements the tools and the end-to-end tests make on recordings:
// where a steady tone's waveform breaks, and the pulses of a click track.
// Each case builds its recording the way the fault it stands for would.
#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/wav.h"

namespace {

const double kHz = 1000.0;
const double kAmplitude = 0.25; // -12 dBFS

// Seconds of a tone at rate, sampled at times t(n) that the case chooses.
std::vector<float> tone_at(double rate, double seconds, const std::function<double(size_t)> &time) {
    std::vector<float> out((size_t)(seconds * rate));
    for (size_t n = 0; n < out.size(); n++)
        out[n] = (float)(kAmplitude * sin(2 * M_PI * kHz * time(n)));
    return out;
}

// Linear interpolation from one rate to another, continuous across the whole
// signal (what the receiver's mixer does), with a slight drift in the step.
std::vector<float> resample(const std::vector<float> &in, double from, double to, double drift) {
    std::vector<float> out;
    const double step = from / to * (1.0 + drift);
    for (double position = 0; position + 1 < (double)in.size(); position += step) {
        size_t i = (size_t)position;
        float f = (float)(position - (double)i);
        out.push_back(in[i] + (in[i + 1] - in[i]) * f);
    }
    return out;
}

// The fault the station's converter once had: each 512-frame chunk is
// interpolated on its own, the last input frame held over the chunk's final
// interval instead of leading into the next chunk's first frame.
std::vector<float> resample_in_chunks(const std::vector<float> &in, double from, double to) {
    std::vector<float> out;
    const double step = from / to;
    double phase = 0;
    float last = 0;
    for (size_t start = 0; start + 512 <= in.size(); start += 512) {
        const float *chunk = in.data() + start;
        double m = phase;
        for (; m < 512; m += step) {
            long u = m < 0 ? -1 : (long)m;
            float frac = (float)(m - (double)u);
            float a = u < 0 ? last : chunk[u];
            float b = u + 1 < 512 ? chunk[u + 1] : chunk[511];
            out.push_back(a + frac * (b - a));
        }
        phase = m - 512;
        last = chunk[511];
    }
    return out;
}

struct BreakCase {
    const char *name;
    std::function<std::vector<float>()> make;
    double rate;
    long least, most; // discontinuities expected
};

class WavBreaks : public ::testing::TestWithParam<BreakCase> {};

TEST_P(WavBreaks, BreaksAreFoundAndSmoothResamplingIsNot) {
    const BreakCase &c = GetParam();
    std::vector<float> samples = c.make();
    QvWavBreaks breaks;
    ASSERT_EQ(
        qvwav_tone_breaks(samples.data(), 1, 1, samples.size() - 1, c.rate, kHz, 0.04, &breaks), 1);
    EXPECT_GE(breaks.count, c.least) << c.name << ", largest " << breaks.largest;
    EXPECT_LE(breaks.count, c.most) << c.name << ", largest " << breaks.largest;
    if (c.most == 0) {
        EXPECT_LT(breaks.largest, 0.02) << c.name;
    }
}

std::vector<float> plain(double rate) {
    return tone_at(rate, 2.0, [rate](size_t n) { return n / rate; });
}

// Playback that jumps by `frames` stream frames (forward: skipped, backward:
// repeated) one second in.
std::vector<float> jumped(double rate, double frames) {
    return tone_at(rate, 2.0, [=](size_t n) {
        double t = n / rate;
        return t < 1.0 ? t : t + frames / 48000.0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, WavBreaks,
    ::testing::Values(
        BreakCase{"Clean48k", [] { return plain(48000); }, 48000, 0, 0},
        BreakCase{
            "ResampledTwiceWithDrift",
            [] { return resample(resample(plain(44100), 44100, 48000, 0.0), 48000, 96000, 0.003); },
            96000, 0, 0},
        BreakCase{"ResampledDown", [] { return resample(plain(96000), 96000, 44100, -0.003); },
                  44100, 0, 0},
        BreakCase{"OneStreamFrameSkipped", [] { return jumped(48000, 1); }, 48000, 1, 1},
        BreakCase{"OneStreamFrameSkippedAt96k", [] { return jumped(96000, 1); }, 96000, 1, 1},
        BreakCase{"SixtyMillisecondsReplayed", [] { return jumped(48000, -2880 - 514 + 0.4); },
                  48000, 1, 1},
        BreakCase{"TenMillisecondDropout",
                  [] {
                      std::vector<float> s = plain(48000);
                      for (size_t n = 48000; n < 48480; n++) s[n] = 0.0f;
                      return s;
                  },
                  48000, 1, 2},
        BreakCase{"ChunkedConversionAt44k",
                  [] { return resample_in_chunks(plain(44100), 44100, 48000); }, 48000, 100, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(WavBreaksEdges, SilenceAndShortRangesAreNotMeasured) {
    std::vector<float> silence(4800, 0.0f);
    QvWavBreaks breaks;
    EXPECT_EQ(qvwav_tone_breaks(silence.data(), 1, 0, silence.size(), 48000, kHz, 0.04, &breaks),
              0);
    EXPECT_EQ(breaks.count, 0);
    std::vector<float> two = {0.1f, 0.2f};
    EXPECT_EQ(qvwav_tone_breaks(two.data(), 1, 0, 2, 48000, kHz, 0.04, &breaks), 0);
    EXPECT_EQ(qvwav_tone_breaks(nullptr, 1, 0, 100, 48000, kHz, 0.04, &breaks), 0);
}

// ---- Click tracks -----------------------------------------------------------------

// A 2 ms pulse at 0.25 every second from `first` seconds on, shifted by
// `shift` seconds from the pulse `shift_from` on; pulses listed in `skip`
// are left out and `extra` adds one pulse at that time.
struct Track {
    double first = 0.07;
    double shift = 0, shift_from = 99;
    std::vector<int> skip;
    double extra = -1;
};

std::vector<float> clicks(double rate, double seconds, const Track &t) {
    std::vector<float> out((size_t)(seconds * rate), 0.0f);
    auto pulse = [&](double at) {
        for (size_t n = (size_t)ceil(at * rate); n < out.size() && n < (at + 0.002) * rate; n++)
            out[n] = 0.25f;
    };
    for (int k = 0; t.first + k < seconds; k++) {
        bool skipped = false;
        for (int s : t.skip) skipped = skipped || s == k;
        if (!skipped) pulse(t.first + k + (k >= t.shift_from ? t.shift : 0.0));
    }
    if (t.extra >= 0) pulse(t.extra);
    return out;
}

struct ClickCase {
    const char *name;
    Track track;
    long clicks, missing, extra, jumps;
};

class WavClicks : public ::testing::TestWithParam<ClickCase> {};

TEST_P(WavClicks, OnsetsAndGlitchesAreCounted) {
    const ClickCase &c = GetParam();
    const double rate = 44100;
    std::vector<float> samples = clicks(rate, 10.0, c.track);
    double onsets[16];
    QvWavClicks tally;
    long found =
        qvwav_find_clicks(samples.data(), 1, 0, samples.size(), rate, 0.125, onsets, 16, &tally);
    EXPECT_EQ(found, c.clicks) << c.name;
    EXPECT_EQ(tally.clicks, c.clicks) << c.name;
    EXPECT_EQ(tally.missing, c.missing) << c.name;
    EXPECT_EQ(tally.extra, c.extra) << c.name;
    EXPECT_EQ(tally.jumps, c.jumps) << c.name;
    // The first onset lies where the pulse starts, to within a frame.
    EXPECT_NEAR(onsets[0] / rate, c.track.first, 1.0 / rate) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, WavClicks,
    ::testing::Values(
        ClickCase{"Steady", Track{}, 10, 0, 0, 0},
        ClickCase{"OneMissing", Track{0.07, 0, 99, {4}, -1}, 9, 1, 0, 0},
        ClickCase{"ExtraPulse", Track{0.07, 0, 99, {}, 3.4}, 11, 0, 1, 0},
        ClickCase{"SkippedTwentyMilliseconds", Track{0.07, -0.02, 5, {}, -1}, 10, 0, 0, 1},
        ClickCase{"DriftWithinFiveMilliseconds", Track{0.07, 0.003, 5, {}, -1}, 10, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
