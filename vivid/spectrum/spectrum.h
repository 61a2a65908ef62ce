/* spectrum.h: a 200-band spectrum analyser for the visualizer.
 *
 * A VividSpectrum turns the newest 8192 samples of one channel into 200
 * logarithmically spaced band levels between 0 and 1, ready to be drawn as
 * bars: Hann window, 8192-point forward FFT, the peak magnitude of each band,
 * a tilt of +4.5 dB per octave around 1 kHz, and a display range of 48 dB below
 * an automatic gain reference that jumps up at once and falls slowly.
 *
 * The record is owned by the caller and holds no pointers and no resources:
 * initialise it once with vivid_spectrum_init, then tick it with each new block
 * of samples. A tick mutates its record, so one record must not be ticked from
 * two threads at once; different records may be ticked on different threads.
 * The editor ticks on its main thread, twice per drawn frame (one record per
 * channel).
 *
 * The transform runs on FFTW when its process-wide plan could be made (the
 * accelerated path) and otherwise on the library's own radix-2 FFT (the scalar
 * path); both give |X[k]| / 8192 for bins 0 to 4095 of the forward DFT, so the
 * levels agree to rounding. The first tick in the process makes FFTW's planner
 * thread-safe before it plans, since other code in the same process may plan
 * at the same time. FFTW's global state is still shared: code elsewhere in the
 * process that calls fftwf_cleanup destroys the plans in use here.
 */
#ifndef QV_VIVID_SPECTRUM_SPECTRUM_H
#define QV_VIVID_SPECTRUM_SPECTRUM_H

#include <stdint.h>

#include "compat/export.h"

#ifdef __cplusplus
#define VIVID_SPECTRUM_ALIGN alignas(16)
extern "C" {
#else
#define VIVID_SPECTRUM_ALIGN _Alignas(16)
#endif

#define VIVID_SPECTRUM_SIZE  8192 /* transform length, samples per tick */
#define VIVID_SPECTRUM_BINS  4096 /* magnitudes kept: bins 0 to 4095 */
#define VIVID_SPECTRUM_BANDS 200  /* output bands, lowest first */

/* One analyser. Fields are public so the visualizer can read row (and tests
 * everything else); only vivid_spectrum_init and vivid_spectrum_tick write
 * them. The record is 16-byte aligned so its sample buffers meet the FFT's
 * alignment wherever the compiler places it. */
typedef struct VividSpectrum {
    VIVID_SPECTRUM_ALIGN float row[VIVID_SPECTRUM_BANDS]; /* level of each band, 0 to 1 */
    uint64_t total;                                       /* completed ticks */
    float ceiling_db;                  /* 20*log10(4 * raw_peak); informational */
    float floor_db;                    /* ceiling_db - 48; informational */
    float window[VIVID_SPECTRUM_SIZE]; /* symmetric Hann window */
    float re[VIVID_SPECTRUM_SIZE];     /* work: windowed samples, real parts */
    float im[VIVID_SPECTRUM_SIZE];     /* work: imaginary parts / FFT output */
    float mags[VIVID_SPECTRUM_BINS];   /* |X[k]| / 8192 for bins 0 to 4095 */
    float agc_peak;                    /* gain reference: largest tilted band, held and decayed */
    float raw_peak;                    /* largest untilted band peak, held and decayed */
} VividSpectrum;

/* Clears the record and sets its initial values: rows 0, total 0, ceiling
 * 0 dB, floor -48 dB, both peaks 0.01, the Hann window filled. Null: nothing. */
QV_EXPORT void vivid_spectrum_init(VividSpectrum *spectrum);

/* Analyses the first min(count, 8192) samples (a shorter block is zero-padded)
 * taken at sample_rate Hz and updates row, mags, the peaks, the dB fields and
 * total. Allocates nothing. Does nothing when spectrum or samples is null,
 * count is below 1, or sample_rate is not above 0 (NaN included). The caller
 * keeps ownership of samples (only read, never inside the record itself).
 * Magnitudes are measured without overflow. Samples are expected finite (the
 * visual feed delivers them so); a block with an infinity or NaN, or one so
 * large that its transform overflows, shows meaningless levels for that tick
 * only: the gain reference keeps decaying through it. */
QV_EXPORT void vivid_spectrum_tick(VividSpectrum *spectrum, const float *samples, int32_t count,
                                   float sample_rate);

/* Centre frequency in Hz of a band on the fixed 20 Hz to 20 kHz scale:
 * 20 * 1000^((band + 0.5) / 200). Any thread. */
QV_EXPORT float vivid_spectrum_bar_hz(int32_t band);

/* The band (0 to 199) that holds hz on the same fixed scale; 0 for a
 * frequency that is not above 0 (NaN included), 199 from 20 kHz up. */
QV_EXPORT int32_t vivid_spectrum_bar_of(float hz);

/* ---- Secondary interface: FFT path selection and observation ----------- */

/* While on is not 0, every tick in the process takes the scalar FFT. */
void vivid__spectrum_scalar(int32_t on);

/* Number of ticks since the process started that took the accelerated
 * (FFTW) path. */
uint64_t vivid__spectrum_vdsp_ticks(void);

#ifdef __cplusplus
}
#endif

#endif
