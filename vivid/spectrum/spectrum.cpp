/* spectrum.cpp: window, FFT (FFTW or the built-in radix-2), bands, tilt and
 * automatic gain of the 200-band analyser. */
#include "vivid/spectrum/spectrum.h"

#include <fftw3.h>
#include <pthread.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

constexpr int kSize = VIVID_SPECTRUM_SIZE;
constexpr int kBins = VIVID_SPECTRUM_BINS;
constexpr int kBands = VIVID_SPECTRUM_BANDS;
constexpr double kLowHz = 20.0;           /* lowest band edge, and the fixed scale's bottom */
constexpr double kHighHz = 20000.0;       /* highest band edge when the rate allows it */
constexpr double kLnThousand = 6.9077554; /* ln(20000 / 20), the fixed scale's span */
constexpr double kTiltDbPerOctave = 4.5;
constexpr double kTiltCentreHz = 1000.0;
constexpr float kRangeDb = 48.0f;
constexpr float kAgcDecay = 0.9993f;
constexpr float kAgcFloor = 0.0004f;
constexpr float kLogFloor = 0.00001f;
constexpr float kMagScale = 1.0f / kSize; /* 2^-13: magnitudes come out as |X[k]| / 8192 */

/* The r2c transform writes bins 0 to 4096 as interleaved pairs into im: 8194
 * floats. The last pair (the Nyquist bin, which the analyser drops) lands on
 * mags[0] and mags[1], which the magnitude loop overwrites before it reads
 * any pair beyond them. That only works while mags follows im directly. */
static_assert(offsetof(VividSpectrum, mags) == offsetof(VividSpectrum, im) + sizeof(float) * kSize,
              "the Nyquist pair of the FFT output must spill into mags");
static_assert(offsetof(VividSpectrum, re) % 16 == 0 && offsetof(VividSpectrum, im) % 16 == 0,
              "FFT buffers keep the record's 16-byte alignment");
static_assert(alignof(VividSpectrum) == 16, "record alignment");
static_assert(offsetof(VividSpectrum, total) == 800 && offsetof(VividSpectrum, ceiling_db) == 808 &&
                  offsetof(VividSpectrum, window) == 816 &&
                  offsetof(VividSpectrum, agc_peak) == 115504 &&
                  offsetof(VividSpectrum, raw_peak) == 115508,
              "fields in their fixed order, no padding between them");

/* Process-wide FFT plans, made once by fft_make under g_fft_once and only read
 * afterwards (FFTW executes a plan from any number of threads at once, but its
 * planner must never run twice concurrently). New-array execution is only
 * valid on buffers with the planning arrays' SIMD alignment: `aligned` serves
 * records whose buffers match (always so when FFTW's SIMD alignment is the
 * record's 16 bytes), `unaligned` (no alignment demands) the others, as with an
 * FFTW loaded at run time that was built for wider vectors. Either may be null
 * when FFTW could not plan; the scalar path then runs. */
struct FftPlans {
    fftwf_plan aligned;
    fftwf_plan unaligned;
    int in_alignment;
    int out_alignment;
};

pthread_once_t g_fft_once = PTHREAD_ONCE_INIT;
FftPlans g_plans = {nullptr, nullptr, 0, 0};

/* Written by any thread through vivid__spectrum_scalar, read by every tick;
 * relaxed: it only selects a path, nothing else is published with it. */
std::atomic<int32_t> g_force_scalar{0};
/* Incremented (relaxed) by each accelerated tick, read by the observer. */
std::atomic<uint64_t> g_accelerated_ticks{0};

void fft_make() {
    /* FFTW's planner is process-wide and shared with every other library and
     * plug-in in the host that uses single-precision FFTW; from here on it
     * serialises its own planning, so ours and theirs cannot collide. */
    fftwf_make_planner_thread_safe();
    /* New-array execution reuses the plan on each record's own buffers, so
     * these arrays only fix the plan's shape and alignment. */
    float *in = fftwf_alloc_real(kSize);
    fftwf_complex *out = fftwf_alloc_complex(kSize / 2 + 1);
    if (in && out) {
        g_plans.aligned = fftwf_plan_dft_r2c_1d(kSize, in, out, FFTW_ESTIMATE);
        g_plans.unaligned = fftwf_plan_dft_r2c_1d(kSize, in, out, FFTW_ESTIMATE | FFTW_UNALIGNED);
        g_plans.in_alignment = fftwf_alignment_of(in);
        g_plans.out_alignment = fftwf_alignment_of(reinterpret_cast<float *>(out));
    }
    fftwf_free(in);
    fftwf_free(out);
}

/* The plan that may run on this record's buffers, or null for none. */
fftwf_plan plan_for(VividSpectrum *s) {
    bool matches = fftwf_alignment_of(s->re) == g_plans.in_alignment &&
                   fftwf_alignment_of(s->im) == g_plans.out_alignment;
    return matches && g_plans.aligned ? g_plans.aligned : g_plans.unaligned;
}

/* The single-precision square of a pair above about 1.8e19 overflows to
 * infinity. Such magnitudes are measured again in double, where the square of
 * any finite pair fits; finite ordinary pairs keep their single-precision value
 * bit for bit. x[k * stride] and y[k * stride] are the parts of bin k. Returns
 * false when a magnitude is still not finite: the transform itself overflowed
 * or met an infinity or NaN in the samples. */
bool remeasure_overflowed(const float *x, const float *y, int stride, float *mags) {
    int overflowed = 0; /* counted branch-free first: the common case has none */
    for (int k = 0; k < kBins; ++k) overflowed += !(mags[k] <= FLT_MAX);
    if (overflowed == 0) return true;
    bool finite = true;
    for (int k = 0; k < kBins; ++k) {
        if (mags[k] <= FLT_MAX) continue;
        const double re = x[k * stride], im = y[k * stride];
        mags[k] = (float)(std::sqrt(re * re + im * im) * kMagScale);
        finite = finite && mags[k] <= FLT_MAX;
    }
    return finite;
}

/* mags[k] = |(re, im) pair k| / 8192 for k = 0 to 4095, reading the pairs
 * from out (interleaved). */
void interleaved_magnitudes(const float *out, float *mags) {
    for (int k = 0; k < kBins; ++k) {
        float x = out[2 * k], y = out[2 * k + 1];
        mags[k] = std::sqrt(x * x + y * y) * kMagScale;
    }
}

/* FFTW path. False when it cannot run (forced off or no plan). */
bool accelerated_fft(VividSpectrum *s) {
    if (g_force_scalar.load(std::memory_order_relaxed) != 0) return false;
    fftwf_plan plan = plan_for(s);
    if (!plan) return false;
    fftwf_execute_dft_r2c(plan, s->re, reinterpret_cast<fftwf_complex *>(s->im));
    interleaved_magnitudes(s->im, s->mags);
    g_accelerated_ticks.fetch_add(1, std::memory_order_relaxed);
    return true;
}

/* re = the first n samples times the window, zero-padded to the full size.
 * The caller's samples never overlap the record. */
void window_samples(VividSpectrum *s, const float *__restrict samples, int n) {
    float *__restrict re = s->re;
    const float *__restrict window = s->window;
    for (int i = 0; i < n; ++i) re[i] = samples[i] * window[i];
    std::memset(re + n, 0, sizeof(float) * (size_t)(kSize - n));
}

/* In-place bit-reversal permutation over 13 bits, the reversed index kept by
 * a reversed increment. */
void bit_reverse(float *re, float *im) {
    unsigned j = 0;
    for (unsigned i = 1; i < (unsigned)kSize; ++i) {
        unsigned bit = kSize >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            float t = re[i];
            re[i] = re[j];
            re[j] = t;
            t = im[i];
            im[i] = im[j];
            im[j] = t;
        }
    }
}

/* Iterative radix-2 decimation-in-time stages of lengths 2 to 8192. The
 * twiddle recurrence runs in double so its error does not build up over the
 * 4096 steps of the last stage; the butterflies stay in single precision. */
void radix2_stages(float *re, float *im) {
    const double pi = 3.14159265358979323846;
    for (int len = 2; len <= kSize; len <<= 1) {
        const int half = len / 2;
        const double c = std::cos(-2.0 * pi / len), s = std::sin(-2.0 * pi / len);
        for (int block = 0; block < kSize; block += len) {
            double wr = 1.0, wi = 0.0;
            for (int k = 0; k < half; ++k) {
                const int a = block + k, b = a + half;
                const float fr = (float)wr, fi = (float)wi;
                const float tr = fr * re[b] - fi * im[b];
                const float ti = fr * im[b] + fi * re[b];
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
                const double next = wr * c - wi * s;
                wi = wr * s + wi * c;
                wr = next;
            }
        }
    }
}

void scalar_fft(VividSpectrum *s) {
    std::memset(s->im, 0, sizeof s->im);
    bit_reverse(s->re, s->im);
    radix2_stages(s->re, s->im);
    for (int k = 0; k < kBins; ++k)
        s->mags[k] = std::sqrt(s->re[k] * s->re[k] + s->im[k] * s->im[k]) * kMagScale;
}

/* The largest of count magnitudes, or 0. Four running maxima keep the wide
 * high bands from waiting on one long chain of comparisons. */
float largest(const float *mags, int count) {
    float p0 = 0.0f, p1 = 0.0f, p2 = 0.0f, p3 = 0.0f;
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        p0 = mags[k] > p0 ? mags[k] : p0;
        p1 = mags[k + 1] > p1 ? mags[k + 1] : p1;
        p2 = mags[k + 2] > p2 ? mags[k + 2] : p2;
        p3 = mags[k + 3] > p3 ? mags[k + 3] : p3;
    }
    for (; k < count; ++k) p0 = mags[k] > p0 ? mags[k] : p0;
    p0 = p1 > p0 ? p1 : p0;
    p2 = p3 > p2 ? p3 : p2;
    return p2 > p0 ? p2 : p0;
}

/* Largest magnitude of the bins that band [lo_hz, hi_hz) covers at rate. */
float band_peak(const float *mags, double lo_hz, double hi_hz, double rate) {
    const double lo_bin = std::trunc(lo_hz * kSize / rate);
    const double hi_bin = std::trunc(hi_hz * kSize / rate);
    if (!(lo_bin <= kBins - 1)) return 0.0f;
    const int start = lo_bin > 0.0 ? (int)lo_bin : 0;
    double end = hi_bin > start ? hi_bin : start + 1.0;
    if (end > kBins) end = kBins;
    return largest(mags + start, (int)end - start);
}

/* Instant attack, slow decay with a floor: the rule both held peaks follow.
 * A block whose transform is not finite (an infinite or NaN sample from a
 * direct caller, or samples so large that the transform overflows) is not
 * followed: the held peak decays as for a quiet block, so one bad block cannot
 * leave the display dark for good. */
float follow_peak(float held, float now, bool finite) {
    if (finite && now > held) return now;
    float decayed = held * kAgcDecay;
    return decayed > kAgcFloor ? decayed : kAgcFloor;
}

/* Position of a level in the display range: 1 at the gain reference, 0 at
 * 48 dB or more below it, linear in dB between. */
float display_level(float value, float reference) {
    const float db_per_neper = 8.68588963806503655f; /* 20 / ln(10): 20*log10(r) = this * ln(r) */
    float r = value / (reference > kAgcFloor ? reference : kAgcFloor);
    float level = (db_per_neper * std::log(r > kLogFloor ? r : kLogFloor) + kRangeDb) / kRangeDb;
    if (level < 0.0f) return 0.0f;
    return level > 1.0f ? 1.0f : level;
}

/* Bands, tilt, gain control and rows from the fresh magnitudes.
 *
 * Band i spans 20 * ratio^(i/200) to 20 * ratio^((i+1)/200) Hz and is tilted
 * by 10^(4.5 * log2(centre / 1000) / 20) = (centre / 1000)^(4.5 * log2(10) / 20)
 * at its centre 20 * ratio^((i+0.5)/200). Edges, centres and tilts are
 * geometric series in i, so they are stepped by multiplication in double
 * precision (drift below 1e-13 over the 200 bands) rather than with three
 * powers per band; the last edge is set exactly. */
void update_levels(VividSpectrum *s, double rate, bool finite) {
    const double top = rate * 0.5 < kHighHz ? rate * 0.5 : kHighHz;
    const double ratio = top / kLowHz;
    const double edge_step = std::pow(ratio, 1.0 / kBands);
    const double tilt_power = kTiltDbPerOctave * 3.32192809488736234787 / 20.0; /* log2(10) */
    const double tilt_step = std::pow(edge_step, tilt_power);
    double tilt = std::pow(kLowHz * std::sqrt(edge_step) / kTiltCentreHz, tilt_power);

    float value[kBands];
    float max_raw = 0.0f, max_tilted = 0.0f;
    double lower = kLowHz;
    for (int i = 0; i < kBands; ++i) {
        const double upper = i + 1 < kBands ? lower * edge_step : kLowHz * ratio;
        const float peak = band_peak(s->mags, lower, upper, rate);
        value[i] = (float)(tilt * peak);
        max_raw = peak > max_raw ? peak : max_raw;
        max_tilted = value[i] > max_tilted ? value[i] : max_tilted;
        lower = upper;
        tilt *= tilt_step;
    }
    s->agc_peak = follow_peak(s->agc_peak, max_tilted, finite);
    s->raw_peak = follow_peak(s->raw_peak, max_raw, finite);
    const float loudest = 4.0f * s->raw_peak;
    s->ceiling_db = 20.0f * std::log10(loudest > kLogFloor ? loudest : kLogFloor);
    s->floor_db = s->ceiling_db - kRangeDb;
    for (int i = 0; i < kBands; ++i) s->row[i] = display_level(value[i], s->agc_peak);
}

} // namespace

extern "C" {

void vivid_spectrum_init(VividSpectrum *spectrum) {
    if (!spectrum) return;
    std::memset(spectrum, 0, sizeof *spectrum);
    spectrum->ceiling_db = 0.0f;
    spectrum->floor_db = -kRangeDb;
    spectrum->agc_peak = 0.01f;
    spectrum->raw_peak = 0.01f;
    /* Symmetric Hann window in single precision: zero at both ends. */
    const float two_pi = 6.28318530717958647692f;
    for (int i = 0; i < kSize; ++i)
        spectrum->window[i] = 0.5f * (1.0f - std::cos(((float)i * two_pi) / (float)(kSize - 1)));
}

void vivid_spectrum_tick(VividSpectrum *spectrum, const float *samples, int32_t count,
                         float sample_rate) {
    if (!spectrum || !samples || count < 1 || !(sample_rate > 0.0f)) return;
    window_samples(spectrum, samples, count < kSize ? (int)count : kSize);

    pthread_once(&g_fft_once, fft_make);
    bool finite;
    if (accelerated_fft(spectrum)) {
        finite = remeasure_overflowed(spectrum->im, spectrum->im + 1, 2, spectrum->mags);
    } else {
        scalar_fft(spectrum);
        finite = remeasure_overflowed(spectrum->re, spectrum->im, 1, spectrum->mags);
    }
    update_levels(spectrum, sample_rate, finite);
    spectrum->total += 1;
}

float vivid_spectrum_bar_hz(int32_t band) {
    return (float)(kLowHz * std::pow(1000.0, (band + 0.5) / kBands));
}

int32_t vivid_spectrum_bar_of(float hz) {
    if (!(hz > 0.0f)) return 0;
    const double band = std::floor(std::log(hz / kLowHz) * kBands / kLnThousand);
    if (!(band > 0.0)) return 0;
    return band < kBands - 1 ? (int32_t)band : kBands - 1;
}

void vivid__spectrum_scalar(int32_t on) { g_force_scalar.store(on, std::memory_order_relaxed); }

uint64_t vivid__spectrum_vdsp_ticks(void) {
    return g_accelerated_ticks.load(std::memory_order_relaxed);
}

} // extern "C"
