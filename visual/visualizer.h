/* visualizer.h: the editor's animated scene.
 *
 * A Visualizer draws the picture in the editor canvas: a small perspective
 * room seen from the front, a 48-bar spectrum on its back wall, a field of
 * drifting stars inside it, three small craft that fly in, rest on their
 * landing pads and fly out again, and a stereo level meter beside it.
 *
 * The editor panel holds one Visualizer by value (about 290 KiB, no pointers,
 * nothing allocated, ever) and calls draw once per displayed frame on its main
 * thread, inside an open renderer scope. draw takes the newest audio from the
 * component's VisualFeed (the panel must have attached to the feed), runs the
 * two spectrum analysers when new audio arrived, moves bars, meters and hold
 * marks on by the time since the previous frame and draws the whole scene.
 *
 * Time is a parameter: `now` is a monotonic clock in seconds (the editor's
 * media time). The same sequence of calls with the same times and the same
 * audio draws the same pixels, so tests and tools can render any moment.
 * The first frame fixes the scene's start and seeds the craft schedule from
 * its time; `now` must be above 0 (a first frame at 0 is not remembered as
 * the start).
 *
 * One thread only (the editor's main thread). The fields are public because
 * this is a plain record that tests and tools inspect; only the functions
 * below write them.
 */
#ifndef QV_VISUAL_VISUALIZER_H
#define QV_VISUAL_VISUALIZER_H

#include <cstdint>

#include "visual/feed.h"
#include "vivid/draw/draw.h"
#include "vivid/spectrum/spectrum.h"

/* One craft's visit to its pad. Times are seconds of scene age (now minus
 * the scene's start). */
struct Visit {
    double arrives;  /* the craft appears at the room's side and starts flying in */
    double lands;    /* it reaches its pad */
    double leaves;   /* it takes off */
    double exits;    /* it has left the room */
    float entrySide; /* -1: comes in from the left, +1: from the right */
    float exitSide;  /* -1: leaves to the left, +1: to the right */
    float altitude;  /* height over the pad while there: 0.94 sits on it, 0.7 hovers */
};

struct Visualizer {
    static constexpr int kPads = 3;
    static constexpr int kBars = 48;
    static constexpr int kStars = 82;
    static constexpr int kSegments = 17; /* per meter column */

    /* Everything 0 except: both sides of every visit +1, rate 48000 Hz, both
     * spectrum analysers initialised. Allocates nothing. */
    Visualizer();

    /* The scene's hash: an unsigned 32-bit integer to a float in [0, 1),
     * the top 24 bits of a two-round multiply-xorshift mix. */
    static float unitHash(uint32_t n);

    /* Next value in [0, 1) of the scene's random sequence: advances
     * flightSeed by 0x9E3779B9 and hashes the new seed. */
    float nextRandom();

    /* Fills visit for a flight that starts at scene age t0: 1.5 to 3.1 s
     * flying in, 2.2 to 8 s at the pad, 1.1 to 2.6 s flying out, random
     * sides and altitude. Takes six values of the random sequence. */
    void scheduleVisit(Visit &visit, double t0);

    /* Seeds all three visits from flightSeed (the first frame does this):
     * zero to three craft begin part-way through their stay on the pad
     * (their bits set in occupiedPads), the others arrive one after another
     * from 0.4 to 1.6 s on. */
    void beginVisits();

    /* Advances and draws one frame into rect (in the coordinates of the
     * caller's open scope; the scene is laid out for 336 x 118 units). now
     * is in seconds; reduceMotion freezes the stars (no trails) and the craft
     * schedule. A null draw context still advances everything and draws
     * nothing. Main thread; no allocation, no locks. */
    void draw(VividDraw *draw, const VisualFeed &feed, VividRect rect, double now,
              bool reduceMotion);

    /* Reschedules finished visits and draws the three pads and their craft
     * in the room rectangle at scene age `age` (seconds). With reduceMotion
     * nothing is rescheduled and only the pads whose bit is set in
     * occupiedPads show a craft, at rest. draw calls it every frame. */
    void drawShips(VividDraw *draw, VividRect room, double age, bool reduceMotion);

    Visit visits[kPads];   /* index = pad */
    uint32_t flightSeed;   /* state of the random sequence */
    uint32_t occupiedPads; /* bit i: pad i had a craft resting on it when the scene began */
    double sceneStart;     /* `now` of the first frame; 0 before it */
    float left[VisualFeed::kViewFrames];  /* newest left samples, oldest first */
    float right[VisualFeed::kViewFrames]; /* newest right samples */
    VividSpectrum leftSpectrum;
    VividSpectrum rightSpectrum;
    uint64_t cursor;      /* this reader's position in the feed */
    double previous;      /* `now` of the previous frame; 0 before the first */
    double lastSignal;    /* `now` of the last frame that received audio */
    float rate;           /* sample rate the feed reported, Hz */
    float levels[kBars];  /* drawn height of each bar, 0 to 1 */
    float targets[kBars]; /* height each bar is heading for, 0 to 1 */
    float meters[2];      /* drawn level of the left and right meter, 0 to 1 */
    float holds[2];       /* peak-hold mark of each meter, 0 to 1 */
    float stereo[2];      /* linear peak of the audio taken at the last pull, L and R */
    double holdUntil[2];  /* `now` until which each hold mark stays put */
};

#endif
