/* wav.h: WAV files for the command-line tools and the tests that check them.
 *
 * Writing: 16-bit PCM stereo, streamed. qvwav_create writes a header with
 * empty sizes, the write calls append frames (from the wire's 16-bit samples,
 * from planar floats or from interleaved floats), and qvwav_close patches the
 * sizes in. An output that cannot seek (a pipe: --wav /dev/stdout) gets the
 * streaming header instead, whose RIFF and data sizes stay 0xFFFFFFFF ("read
 * to the end"), and is never patched. Floats are clamped to [-1, 1] and
 * scaled by 32767; NaN becomes 0.
 *
 * Reading: a whole 16-bit PCM or 32-bit float file, mono or stereo, decoded
 * to interleaved stereo floats (16-bit samples divided by 32768; mono is
 * played on both channels). Chunks other than "fmt " and "data" are skipped.
 *
 * Measuring: the frequency and level of a steady tone, robust against the
 * odd dropout (see qvwav_measure_tone).
 *
 * One thread uses a writer at a time; the other functions keep no state.
 * Functions that take a handle do nothing when it is null.
 */
#ifndef QV_TOOLKIT_WAV_H
#define QV_TOOLKIT_WAV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Writing ------------------------------------------------------------ */

typedef struct QvWavWriter QvWavWriter;

/* Creates (or truncates) path and writes the header for stereo at rate Hz.
 * NULL when the file cannot be created or written, with errno telling why. */
QvWavWriter *qvwav_create(const char *path, uint32_t rate);

/* Appends count frames of little-endian 16-bit stereo samples as they are;
 * frames NULL appends count frames of silence. 1 on success, 0 with errno
 * set when the write fails (or the handle is null). */
int qvwav_write_pcm16(QvWavWriter *wav, const uint8_t *frames, uint64_t count);

/* Appends count frames from two channel arrays. 1 on success, 0 with errno. */
int qvwav_write_planar(QvWavWriter *wav, const float *left, const float *right, uint64_t count);

/* Appends count frames of interleaved stereo floats. 1 on success, 0 with errno. */
int qvwav_write_interleaved(QvWavWriter *wav, const float *stereo, uint64_t count);

/* Writes the final sizes, closes the file and frees the writer. 1 on success
 * (and for a null handle), 0 with errno set. Past 4 GiB of audio the sizes
 * stay at the largest whole number of frames they can hold. */
int qvwav_close(QvWavWriter *wav);

/* Removes the file at path when it is a regular file: what a failed run
 * leaves half-made goes, while a pipe or device (/dev/stdout) is left alone.
 * 1 when a file was removed. */
int qvwav_discard(const char *path);

/* ---- Reading ------------------------------------------------------------ */

typedef struct QvWavInfo {
    uint32_t rate;        /* frames per second, from the header */
    uint16_t format;      /* 1: integer PCM, 3: IEEE float */
    uint16_t channels;    /* in the file: 1 or 2 */
    uint16_t bits;        /* per sample: 16 (PCM) or 32 (float) */
    uint64_t data_offset; /* where the samples start in the file */
    uint64_t frames;      /* frames decoded */
} QvWavInfo;

/* Decodes a file held in memory. Returns info->frames * 2 interleaved stereo
 * floats, which the caller frees with qvwav_free; or NULL with a one-line
 * reason, naming the file as `name`, cut to fit error_size. info may be
 * NULL; error may be NULL when error_size is 0. */
float *qvwav_decode(const uint8_t *bytes, size_t size, const char *name, QvWavInfo *info,
                    char *error, size_t error_size);

/* Reads and decodes the file at path; as qvwav_decode, the file named by its path. */
float *qvwav_read(const char *path, QvWavInfo *info, char *error, size_t error_size);

/* Frees what qvwav_decode or qvwav_read returned; NULL is ignored. */
void qvwav_free(float *samples);

/* ---- Measuring ---------------------------------------------------------- */

typedef struct QvWavTone {
    double hz;     /* frequency */
    double db;     /* dBFS of a sine: a full-scale sine reads 0 */
    long periods;  /* periods measured */
    long glitches; /* periods left out */
} QvWavTone;

/* Frequency and level of a steady tone in one channel: samples[i * stride]
 * for frames first <= i < last, at rate frames per second. Each period
 * between two rising zero crossings (interpolated) is one estimate; periods
 * more than 5 % away from the median one are dropouts or glitches and are
 * left out and counted, so a short gap does not bend the figures. The level
 * is taken over the kept periods. 1 with *tone filled in; 0 when fewer than
 * three clean periods were found (tone then reads 0 Hz, -inf dB, no periods). */
int qvwav_measure_tone(const float *samples, size_t stride, size_t first, size_t last, double rate,
                       QvWavTone *tone);

/* How pure a steady tone is: the spectrum of samples[i * stride] over the
 * largest power of two of frames from first on (at most last - first; at
 * least 4096), under a seven-term Blackman-Harris window whose leakage
 * lies 180 dB down. Everything within notch_hz of the tone is the tone;
 * everything else from 5 Hz up (noise, distortion, modulation sidebands,
 * images, aliases) is error. hz is the tone's frequency, found from the
 * spectrum's peak and refined by the phase of its whole periods. 1 with
 * *purity filled in; 0 when fewer than 4096 frames or no tone. */
typedef struct QvWavPurity {
    double hz;      /* the tone's frequency */
    double db;      /* its level, dBFS of a sine */
    double sinad;   /* signal to total error, dB */
    double spurDbc; /* the largest single error component, dB relative to the tone */
    double spurHz;  /* ... and where it lies */
    size_t frames;  /* frames analysed */
} QvWavPurity;

int qvwav_tone_purity(const float *samples, size_t stride, size_t first, size_t last, double rate,
                      double notch_hz, QvWavPurity *purity);

/* Discontinuities of a steady tone: places where the waveform breaks (frames
 * skipped, repeated or held, a dropout, a click) rather than bends. A sine
 * obeys x[n+1] + x[n-1] = 2 cos(w) x[n]; what is left of that at each frame,
 * relative to the tone's amplitude (its RMS times the square root of 2 over
 * the range), stays near 0 through any smooth resampling and jumps at a
 * break. Residuals above threshold (0.04 is a good one: a clean tone
 * resampled twice by linear interpolation stays near 0.01, a single skipped
 * stream frame of a 1 kHz tone reaches about 0.13) count as one
 * discontinuity per 10 ms in which they occur. */
typedef struct QvWavBreaks {
    long count;     /* discontinuities found */
    double largest; /* largest relative residual seen anywhere in the range */
    double at[8];   /* frames of the first (up to 8) discontinuities */
} QvWavBreaks;

/* Looks for discontinuities in samples[i * stride], first <= i < last, of a
 * tone of hz at rate frames per second. 1 with *breaks filled in; 0 when
 * the range is shorter than three frames or silent (breaks then count 0). */
int qvwav_tone_breaks(const float *samples, size_t stride, size_t first, size_t last, double rate,
                      double hz, double threshold, QvWavBreaks *breaks);

/* Pulses of a click track, one a second: the onsets where the magnitude
 * rises above threshold after at least a quarter of a second below it. */
typedef struct QvWavClicks {
    long clicks;  /* onsets found */
    long missing; /* whole seconds between two onsets that had no click */
    long extra;   /* onsets less than half a second after the one before */
    long jumps;   /* consecutive onsets whose spacing is off a whole number of seconds by
                     more than 5 ms: audio skipped or repeated between them */
} QvWavClicks;

/* Finds the onsets of samples[i * stride], first <= i < last, at rate frames
 * per second: each is written (as a fractional frame, interpolated between
 * the frames either side of the threshold) into onsets while there is room
 * (capacity of them; onsets may be null when capacity is 0), and tallied in
 * *clicks. Returns the number of onsets found. */
long qvwav_find_clicks(const float *samples, size_t stride, size_t first, size_t last, double rate,
                       double threshold, double *onsets, size_t capacity, QvWavClicks *clicks);

#ifdef __cplusplus
}
#endif

#endif
