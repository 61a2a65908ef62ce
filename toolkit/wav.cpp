// WAV writing, reading and tone measurement for the tools; see wav.h.
#include "toolkit/wav.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

// Samples of a format-3 file are rebuilt by copying their 32-bit little-endian word into a float
// with memcpy, which needs a four-byte float.
static_assert(sizeof(float) == 4, "32-bit float samples are copied bit for bit");

// ---- Writing ----------------------------------------------------------------

static const uint32_t kHeaderBytes = 44;
// The header's byte rate, block align and size fields are all derived from this.
static const uint32_t kFrameBytes = 4; // 16-bit stereo
// The largest data size, in whole frames, that keeps the RIFF size in 32 bits.
static const uint32_t kMaxDataBytes = 0xFFFFFFD0u;

// The frame count is what write_header turns into the RIFF and data sizes.
struct QvWavWriter {
    FILE *file;
    uint32_t rate;
    uint64_t frames; // appended so far
    bool streamed;   // the output cannot seek: the sizes stay "unknown"
};

// The sizes a header carries while they are not known, as streaming readers
// (sox, ffmpeg, play) take them: read until the data ends.
static const uint32_t kUnknownSize = 0xFFFFFFFFu;

// Little-endian, as RIFF requires: put16(p, 0x1234) stores 0x34, then 0x12.
static void put16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v) {
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

// Builds all 44 bytes each time; for a seekable file it first seeks to offset 0, so the call from
// qvwav_close overwrites the header qvwav_create wrote.
static bool write_header(QvWavWriter *wav) {
    uint8_t h[kHeaderBytes] = {};
    uint64_t data = wav->frames * kFrameBytes;
    // The clamp keeps data a whole number of frames and 36 + data_bytes within 32 bits. For
    // example, 100 frames give a data size of 400 and a RIFF size of 436.
    uint32_t data_bytes = data > kMaxDataBytes ? kMaxDataBytes : (uint32_t)data;
    if (wav->streamed) data_bytes = kUnknownSize;
    memcpy(h, "RIFF", 4);
    put32(h + 4, wav->streamed ? kUnknownSize : 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1); // PCM
    put16(h + 22, 2); // channels
    put32(h + 24, wav->rate);
    // Byte rate: at 48000 Hz, 48000 * 4 = 192000 bytes per second.
    put32(h + 28, wav->rate * kFrameBytes);
    put16(h + 32, kFrameBytes);
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
    // A streamed output is never sought: its single header goes out at the current position, the
    // start of the pipe.
    if (!wav->streamed && fseek(wav->file, 0, SEEK_SET) != 0) return false;
    return fwrite(h, sizeof h, 1, wav->file) == 1;
}

// NaN is the only value unequal to itself. Clamping before scaling keeps the product within
// ±32767, so the int16 conversion cannot overflow.
static int16_t to_pcm16(float x) {
    if (x != x) return 0;
    x = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
    return (int16_t)lrintf(x * 32767.0f);
}

// A null path fails with EINVAL before anything is allocated. calloc zeroes frames and streamed,
// so a seekable file's first header says 36 and 0.
QvWavWriter *qvwav_create(const char *path, uint32_t rate) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    QvWavWriter *wav = (QvWavWriter *)calloc(1, sizeof *wav);
    if (!wav) return nullptr;
    wav->rate = rate;
    wav->file = fopen(path, "wb");
    // A pipe or terminal (--wav /dev/stdout | play -) gets the streaming header.
    if (wav->file && fseek(wav->file, 0, SEEK_SET) != 0) wav->streamed = errno == ESPIPE;
    if (wav->file && write_header(wav)) return wav;
    // errno is saved before fclose and free, which may change it, so the caller still sees why
    // creation failed.
    int why = errno;
    if (wav->file) fclose(wav->file);
    free(wav);
    errno = why;
    return nullptr;
}

// Non-null frames go out in one fwrite. Silence is written from a static block of 480 zero frames,
// in pieces: 1000 frames go out as 480, 480, 40.
int qvwav_write_pcm16(QvWavWriter *wav, const uint8_t *frames, uint64_t count) {
    if (!wav) return 0;
    static const uint8_t zeros[kFrameBytes * 480] = {};
    wav->frames += count;
    if (frames) return fwrite(frames, kFrameBytes, count, wav->file) == count;
    for (uint64_t left = count; left > 0;) {
        uint64_t n = left < 480 ? left : 480;
        if (fwrite(zeros, kFrameBytes, n, wav->file) != n) return 0;
        left -= n;
    }
    return 1;
}

// Converts and writes in pieces of up to kChunk frames; channel c of frame k
// is at left/right[k] (planar) or stereo[2k + c] (interleaved).
static const uint64_t kChunk = 4096;

// Exactly one source form is used: stereo when it is non-null, otherwise left and right. Frames
// are counted only after each piece is written whole; 10000 frames go out as 4096, 4096, 1808.
static int write_floats(QvWavWriter *wav, const float *left, const float *right,
                        const float *stereo, uint64_t count) {
    if (!wav) return 0;
    int16_t pcm[2 * kChunk];
    for (uint64_t done = 0; done < count;) {
        uint64_t n = std::min(kChunk, count - done);
        for (uint64_t k = 0; k < n; k++) {
            uint64_t at = done + k;
            pcm[2 * k] = to_pcm16(stereo ? stereo[2 * at] : left[at]);
            pcm[2 * k + 1] = to_pcm16(stereo ? stereo[2 * at + 1] : right[at]);
        }
        if (fwrite(pcm, kFrameBytes, n, wav->file) != n) return 0;
        wav->frames += n;
        done += n;
    }
    return 1;
}

int qvwav_write_planar(QvWavWriter *wav, const float *left, const float *right, uint64_t count) {
    // A null array is accepted only for zero frames on a live writer: 1 then, 0 otherwise, and
    // nothing is written.
    if (!left || !right) return count == 0 && wav;
    return write_floats(wav, left, right, nullptr, count);
}

int qvwav_write_interleaved(QvWavWriter *wav, const float *stereo, uint64_t count) {
    // Same rule as qvwav_write_planar.
    if (!stereo) return count == 0 && wav;
    return write_floats(wav, nullptr, nullptr, stereo, count);
}

// Flushing first puts buffered audio in the file before the header is rewritten; streamed outputs
// keep their unknown sizes. The file is closed and the writer freed even when a step fails, so the
// handle is dead afterwards.
int qvwav_close(QvWavWriter *wav) {
    if (!wav) return 1;
    bool ok = fflush(wav->file) == 0 && (wav->streamed || write_header(wav));
    // fclose runs whatever ok is, and its result joins the earlier ones.
    ok = fclose(wav->file) == 0 && ok;
    free(wav);
    return ok;
}

int qvwav_discard(const char *path) {
    struct stat info;
    // lstat does not follow symbolic links, so a link, even to a regular file, is left in place
    // and 0 returned.
    if (!path || lstat(path, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return unlink(path) == 0;
}

// ---- Reading ----------------------------------------------------------------

static uint32_t read_le(const uint8_t *p, int bytes) {
    uint32_t v = 0;
    // Reads 1 to 4 bytes little-endian: {0x10, 0x27} with bytes 2 gives 0x2710, 10000.
    for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

static void say(char *error, size_t error_size, const char *format, ...) {
    // Reports are optional: a null buffer or zero size makes every call a no-op. vsnprintf cuts
    // the text to fit and terminates it.
    if (!error || error_size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, error_size, format, args);
    va_end(args);
}

// The samples of a "data" chunk, once the "fmt " chunk before it was read.
static float *decode_data(const uint8_t *data, size_t size, QvWavInfo *info) {
    // The caller has already admitted only 16 or 32 bits and 1 or 2 channels, so frame_bytes is 2
    // to 8, never zero. Bytes short of a whole frame are dropped: 10 bytes of 16-bit stereo give 2
    // frames.
    const size_t sample_bytes = info->bits / 8u;
    const size_t frame_bytes = info->channels * sample_bytes;
    const size_t frames = size / frame_bytes;
    info->frames = frames;
    // The extra byte keeps the request non-zero even for an empty chunk, so null is reported as
    // out of memory; the caller catches the empty case by frames == 0.
    float *stereo = (float *)malloc(frames * 2 * sizeof(float) + 1);
    if (!stereo) return nullptr;
    for (size_t i = 0; i < frames; i++) {
        for (size_t ch = 0; ch < 2; ch++) {
            // ch % channels sends both output channels to channel 0 for mono, which plays it on
            // both; for stereo it picks 0 and 1.
            const uint8_t *s = data + i * frame_bytes + (ch % info->channels) * sample_bytes;
            float v;
            if (info->format == 1) {
                // Dividing by 32768 turns -32768 into exactly -1.0 and 32767 into just under 1.0.
                v = (int16_t)read_le(s, 2) / 32768.0f;
            } else {
                uint32_t u = read_le(s, 4);
                memcpy(&v, &u, 4);
            }
            stereo[i * 2 + ch] = v;
        }
    }
    return stereo;
}

// Walks the chunks after the 12-byte preamble, taking lengths from size rather than the RIFF size
// field. The last valid "fmt " before the first "data" chunk describes it, and decoding ends at
// that data chunk.
float *qvwav_decode(const uint8_t *bytes, size_t size, const char *name, QvWavInfo *info,
                    char *error, size_t error_size) {
    QvWavInfo found = {};
    if (!name) name = "the file";
    if (!bytes || size < 12 || memcmp(bytes, "RIFF", 4) || memcmp(bytes + 8, "WAVE", 4)) {
        say(error, error_size, "%s is not a WAV file", name);
        return nullptr;
    }
    size_t pos = 12;
    while (pos + 8 <= size) {
        const uint8_t *chunk = bytes + pos;
        size_t chunk_size = read_le(chunk + 4, 4);
        size_t body = pos + 8;
        // Declared sizes are cut to the bytes left, so a truncated file, or a streaming header's
        // 0xFFFFFFFF, decodes what is present.
        if (chunk_size > size - body) chunk_size = size - body;
        // A "fmt " shorter than 16 bytes is skipped like any other chunk. If no valid one came
        // before, format stays 0 and the data chunk is refused.
        if (!memcmp(chunk, "fmt ", 4) && chunk_size >= 16) {
            found.format = (uint16_t)read_le(bytes + body, 2);
            found.channels = (uint16_t)read_le(bytes + body + 2, 2);
            found.rate = read_le(bytes + body + 4, 4);
            // Byte rate and block align, at offsets 8 and 12, are not read; bits per sample sits
            // at 14.
            found.bits = (uint16_t)read_le(bytes + body + 14, 2);
        } else if (!memcmp(chunk, "data", 4)) {
            const bool pcm16 = found.format == 1 && found.bits == 16;
            const bool float32 = found.format == 3 && found.bits == 32;
            if ((!pcm16 && !float32) || found.channels < 1 || found.channels > 2) {
                say(error, error_size, "%s: only 16-bit PCM or 32-bit float, mono or stereo", name);
                return nullptr;
            }
            found.data_offset = body;
            float *stereo = decode_data(bytes + body, chunk_size, &found);
            if (!stereo) {
                say(error, error_size, "%s: out of memory", name);
                return nullptr;
            }
            if (found.frames == 0) {
                free(stereo);
                say(error, error_size, "%s holds no audio", name);
                return nullptr;
            }
            // info is written only on success, so a failure leaves the caller's struct as it was.
            if (info) *info = found;
            return stereo;
        }
        // Chunk bodies are padded to even length: a 7-byte chunk advances pos by 8 + 7 + 1.
        pos = body + chunk_size + (chunk_size & 1);
    }
    say(error, error_size, "%s has no audio data", name);
    return nullptr;
}

// Loads the whole file in 64 KiB reads, then decodes it with the path as its name in messages. A
// read error simply ends the loop, and decoding judges what was read.
float *qvwav_read(const char *path, QvWavInfo *info, char *error, size_t error_size) {
    FILE *f = path ? fopen(path, "rb") : nullptr;
    if (!f) {
        say(error, error_size, "cannot open %s: %s", path ? path : "(no path)",
            strerror(path ? errno : EINVAL));
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(f);
    return qvwav_decode(bytes.data(), bytes.size(), path, info, error, error_size);
}

// Pairs with the malloc in decode_data.
void qvwav_free(float *samples) { free(samples); }

// ---- Measuring --------------------------------------------------------------

int qvwav_measure_tone(const float *samples, size_t stride, size_t first, size_t last, double rate,
                       QvWavTone *tone) {
    // The failure figures are stored first, so every 0 return leaves 0 Hz, -inf dB and no periods.
    QvWavTone figures = {0.0, -INFINITY, 0, 0};
    if (tone) *tone = figures;
    if (!samples || !tone || stride == 0) return 0;
    std::vector<double> crossings;
    // A rising crossing is placed by linear interpolation: a = -0.2, b = 0.6 gives i + 0.25.
    // Frames at or past last are never read.
    for (size_t i = first; i + 1 < last; i++) {
        const double a = samples[i * stride], b = samples[(i + 1) * stride];
        if (a < 0 && b >= 0) crossings.push_back((double)i + (-a) / (b - a));
    }
    // Four crossings give three periods, the fewest the final check accepts.
    if (crossings.size() < 4) return 0;
    std::vector<double> periods;
    for (size_t k = 1; k < crossings.size(); k++)
        periods.push_back(crossings[k] - crossings[k - 1]);
    std::vector<double> sorted = periods;
    // nth_element on a copy finds the median in linear time, while periods keeps the order that
    // matches crossings. For an even count it takes the upper middle value.
    std::nth_element(sorted.begin(), sorted.begin() + (long)(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double kept_length = 0, sum_squares = 0;
    size_t kept_samples = 0;
    for (size_t k = 0; k < periods.size(); k++) {
        // With a median of 48.0 frames, periods from 45.6 to 50.4 are kept.
        if (fabs(periods[k] - median) > 0.05 * median) {
            figures.glitches++;
            continue;
        }
        figures.periods++;
        kept_length += periods[k];
        // A period owns the frames from its first crossing rounded up to just before the next one
        // rounded up, so kept periods share no frame.
        for (size_t i = (size_t)ceil(crossings[k]); i < (size_t)ceil(crossings[k + 1]); i++) {
            sum_squares += (double)samples[i * stride] * samples[i * stride];
            kept_samples++;
        }
    }
    if (figures.periods < 3 || kept_samples == 0) return 0;
    // Periods times rate over kept frames: 10 periods over 480 frames at 48000 Hz give 1000 Hz.
    figures.hz = figures.periods * rate / kept_length;
    // RMS times sqrt(2) is a sine's peak, so a full-scale sine reads 0 dB and an amplitude of 0.5
    // about -6.02 dB.
    figures.db = 20 * log10(sqrt(sum_squares / (double)kept_samples) * sqrt(2.0));
    *tone = figures;
    return 1;
}

// One pass takes the amplitude from the RMS over the range. A second measures how far each
// interior frame misses the three-frame sine recurrence at hz, relative to that amplitude.
int qvwav_tone_breaks(const float *samples, size_t stride, size_t first, size_t last, double rate,
                      double hz, double threshold, QvWavBreaks *breaks) {
    QvWavBreaks found = {0, 0.0, {0}};
    if (breaks) *breaks = found;
    // The recurrence needs frames i - 1, i and i + 1, hence three frames. Writing the tests as !(x
    // > 0) makes NaN fail too.
    if (!samples || !breaks || stride == 0 || last < first + 3 || !(rate > 0) || !(hz > 0))
        return 0;
    double sum_squares = 0;
    for (size_t i = first; i < last; i++)
        sum_squares += (double)samples[i * stride] * samples[i * stride];
    const double amplitude = sqrt(sum_squares / (double)(last - first)) * sqrt(2.0);
    if (!(amplitude > 0)) return 0;
    // At 1000 Hz and 48000 Hz this is about 1.983.
    const double twice_cos = 2.0 * cos(2.0 * M_PI * hz / rate);
    const double merge = 0.010 * rate; // one discontinuity per 10 ms
    double last_break = -INFINITY;
    for (size_t i = first + 1; i + 1 < last; i++) {
        const double residual =
            fabs((double)samples[(i + 1) * stride] - twice_cos * samples[i * stride] +
                 (double)samples[(i - 1) * stride]) /
            amplitude;
        if (residual > found.largest) found.largest = residual;
        if (!(residual > threshold)) continue;
        // Residuals above threshold within merge frames (480 at 48 kHz) of the latest one join the
        // same discontinuity, so an unbroken run counts once however long. Counts past eight are
        // tallied but not stored.
        if ((double)i - last_break > merge) {
            if (found.count < 8) found.at[found.count] = (double)i;
            found.count++;
        }
        last_break = (double)i;
    }
    *breaks = found;
    return 1;
}

// A frame above threshold starts a new onset only when the frame above threshold before it lies at
// least a quarter second back. Each onset is then timed against the last one kept as a pulse.
long qvwav_find_clicks(const float *samples, size_t stride, size_t first, size_t last, double rate,
                       double threshold, double *onsets, size_t capacity, QvWavClicks *clicks) {
    QvWavClicks tally = {0, 0, 0, 0};
    if (clicks) *clicks = tally;
    if (!samples || stride == 0 || !(rate > 0) || !(threshold > 0)) return 0;
    const double quiet_needed = 0.25 * rate;
    // Starting a quarter second early lets a pulse at first itself be an onset.
    double quiet_since = (double)first - quiet_needed; // the range is taken to start quiet
    double previous = -1;
    for (size_t i = first; i < last; i++) {
        const double magnitude = fabs((double)samples[i * stride]);
        if (magnitude <= threshold) continue;
        const double below_from = quiet_since;
        // Every frame above threshold restarts the quiet interval from the frame after it: at 48
        // kHz a new onset needs 12000 frames of quiet.
        quiet_since = (double)i + 1;
        if ((double)i - below_from < quiet_needed) continue; // still the same pulse
        // Where the magnitude crossed the threshold, between frame i - 1 and i.
        double onset = (double)i;
        if (i > first) {
            const double before = fabs((double)samples[(i - 1) * stride]);
            if (magnitude > before)
                onset = (double)(i - 1) + (threshold - before) / (magnitude - before);
        }
        // Onsets past capacity are still counted and tallied, only not stored.
        if ((size_t)tally.clicks < capacity && onsets) onsets[tally.clicks] = onset;
        tally.clicks++;
        if (previous >= 0) {
            const double seconds = (onset - previous) / rate;
            // For example, 2.998 s rounds to 3: two missing clicks, and no jump because it is
            // within 5 ms. A spacing of 1.01 s counts as a jump.
            const double whole = floor(seconds + 0.5);
            // previous is not moved here, so the next spacing is measured from the earlier pulse.
            if (seconds < 0.5) {
                tally.extra++; // the next pulse is timed from the one before this
                continue;
            }
            if (whole >= 2) tally.missing += (long)whole - 1;
            if (fabs(seconds - whole) > 0.005) tally.jumps++;
        }
        previous = onset;
    }
    if (clicks) *clicks = tally;
    return tally.clicks;
}

/* ---- Tone purity ---------------------------------------------------------- */

/* In-place radix-2 transform of n (a power of two) complex values. */
static void fft(std::vector<double> &re, std::vector<double> &im) {
    // Reorders by bit reversal, stepping j as a reversed counter (for n = 8, 1 swaps with 4), then
    // applies butterflies of doubling length with twiddles of angle -2πk/length. The forward
    // transform is left unscaled.
    size_t n = re.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(re[i], re[j]), std::swap(im[i], im[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        double angle = -2 * M_PI / (double)length;
        for (size_t i = 0; i < n; i += length)
            for (size_t k = 0; k < length / 2; k++) {
                double wr = cos(angle * (double)k), wi = sin(angle * (double)k);
                double xr = re[i + k + length / 2] * wr - im[i + k + length / 2] * wi;
                double xi = re[i + k + length / 2] * wi + im[i + k + length / 2] * wr;
                re[i + k + length / 2] = re[i + k] - xr, im[i + k + length / 2] = im[i + k] - xi;
                re[i + k] += xr, im[i + k] += xi;
            }
    }
}

/* The tone's frequency to a small fraction of a bin: the phase of whole
 * periods, demodulated at the estimate, moves on by the error. */
static double refine_frequency(const float *samples, size_t stride, size_t first, size_t n,
                               double rate, double hz) {
    // Pieces span a whole number of periods near 4096 frames: at 1000 Hz and 48000 Hz, ceil(85.33)
    // = 86 periods, 4128 frames. With fewer than three pieces the estimate is returned unchanged.
    size_t piece = (size_t)llround(ceil(4096 * hz / rate) * rate / hz);
    size_t pieces = piece ? n / piece : 0;
    if (pieces < 3) return hz;
    double turns = 0, previous = 0;
    for (size_t p = 0; p < pieces; p++) {
        double re = 0, im = 0;
        // i counts from the start of the range, not the piece, so a correct hz gives every piece
        // the same phase.
        for (size_t i = p * piece; i < (p + 1) * piece; i++) {
            double x = samples[(first + i) * stride];
            re += x * cos(2 * M_PI * hz * (double)i / rate);
            im -= x * sin(2 * M_PI * hz * (double)i / rate);
        }
        double phase = atan2(im, re);
        // remainder wraps each phase step into [-π, π], so a step must stay under half a turn. The
        // mean step over the piece length in radians per Hz gives the error.
        if (p > 0) turns += remainder(phase - previous, 2 * M_PI);
        previous = phase;
    }
    return hz + turns / (double)(pieces - 1) / (2 * M_PI * (double)piece / rate);
}

// Windows the largest power-of-two block and transforms it. The peak from 5 Hz up is refined by
// phase, then bin powers within notch_hz of the refined frequency count as signal, the rest as
// error.
int qvwav_tone_purity(const float *samples, size_t stride, size_t first, size_t last, double rate,
                      double notch_hz, QvWavPurity *purity) {
    QvWavPurity figures = {0, -INFINITY, 0, 0, 0, 0};
    if (purity) *purity = figures;
    if (!samples || !purity || last <= first || last - first < 4096 || !(rate > 0)) return 0;
    size_t n = 4096;
    while (n * 2 <= last - first) n *= 2;
    static const double a[7] = {0.27105140069342, 0.43329793923448, 0.21812299954311,
                                0.06592544638803, 0.01081174209837, 0.00077658482522,
                                0.00001388721735};
    std::vector<double> re(n), im(n, 0.0);
    double window_power = 0, window_sum = 0;
    for (size_t i = 0; i < n; i++) {
        double phase = 2 * M_PI * (double)i / (double)n, w = 0;
        // The terms alternate in sign, a0 - a1 cos + a2 cos 2x and so on, over a period of n.
        for (int k = 0; k < 7; k++) w += (k % 2 ? -a[k] : a[k]) * cos(k * phase);
        re[i] = samples[(first + i) * stride] * w;
        window_power += w * w;
        window_sum += w;
    }
    fft(re, im);
    const double bin = rate / (double)n;
    size_t peak = 0;
    std::vector<double> power(n / 2);
    for (size_t k = 0; k < n / 2; k++) {
        power[k] = re[k] * re[k] + im[k] * im[k];
        // Only bins from 5 Hz up can replace bin 0. If DC outweighs all of them, peak stays 0,
        // which the next check treats as no tone; at 48000/8192 ≈ 5.86 Hz per bin, only bin 0 lies
        // below 5 Hz.
        if (k * bin >= 5.0 && power[k] > power[peak]) peak = k;
    }
    if (peak == 0 || power[peak] <= 0) return 0;
    double hz = refine_frequency(samples, stride, first, n, rate, (double)peak * bin);
    double signal = 0, error = 0, spur = 0, spur_hz = 0;
    for (size_t k = 0; k < n / 2; k++) {
        double f = (double)k * bin;
        if (f < 5.0) continue;
        // The notch is centred on the refined frequency, not on the peak bin.
        if (fabs(f - hz) <= notch_hz) {
            signal += power[k];
        } else {
            error += power[k];
            if (power[k] > spur) spur = power[k], spur_hz = f;
        }
    }
    figures.hz = hz;
    /* A sine of amplitude A has a mean square A^2/2; the window's power gain
     * scales the sum of its bins (both halves of the spectrum). */
    double mean_square = 2.0 * signal / (window_power * (double)n);
    // Doubling the mean square gives the squared amplitude, so this is 20 log10 of the amplitude.
    figures.db = 10 * log10(2.0 * mean_square + 1e-300);
    // 1e-300 keeps the logarithms finite when a sum is zero.
    figures.sinad = 10 * log10(signal / (error + 1e-300));
    /* A single component's peak bin against the tone's peak bin. */
    figures.spurDbc = spur > 0 ? 10 * log10(spur / power[peak]) : -INFINITY;
    figures.spurHz = spur_hz;
    figures.frames = n;
    (void)window_sum;
    *purity = figures;
    return 1;
}
