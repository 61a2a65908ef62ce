/* visualizer.cpp: the editor's room, spectrum bars, meters, stars and craft. */
#include "visual/visualizer.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace {

// Each bar in barTargets spans kBands / kBars of these bands. Integer division is used, so
// neighbouring bars differ by at most one band.
constexpr int kBands = VIVID_SPECTRUM_BANDS;
// Length of the left and right arrays that pull fills, and the block each spectrum tick analyses.
constexpr int kView = VisualFeed::kViewFrames;

/* Depth of the room: a point at depth d (0 front edge, 1 back wall) is drawn
 * at 1 / (1 + kDepth * d) of its front size, 0.56 at the back wall. */
constexpr float kDepth = 0.78571427f;

constexpr double kFirstFrameDt = 0.033; /* seconds assumed before the first frame */
constexpr double kLongestDt = 0.2;      /* a pause never moves the scene on by more */
constexpr double kSignalHold = 0.1;     /* last peaks stay this long after audio stops */
constexpr float kBarFall = 1.8f;        /* bar heights per second */
constexpr float kMeterFall = 1.7f;      /* meter levels per second */
constexpr float kHoldFall = 0.7f;       /* hold marks per second, once released */
constexpr double kHoldTime = 0.65;      /* a hold mark stays put this long after a rise */
// Span of the meter scale: a peak 48 dB below full scale sits at the meter's bottom.
constexpr float kMeterRangeDb = 48.0f;

// Components are given on the 0 to 255 scale and divided down. Alpha is already in 0 to 1 and
// passes through unchanged.
VividColor rgb(float r, float g, float b, float a = 1.0f) {
    return VividColor{r / 255.0f, g / 255.0f, b / 255.0f, a};
}

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

float smoothstep01(float x) { return x * x * (3.0f - 2.0f * x); }

float lerp(float a, float b, float e) { return a + (b - a) * e; }

/* The scene rectangle's parts, in the caller's units. */
struct Layout {
    float X, Y, W, H;         /* the whole scene */
    float x0, y0, w, h;       /* the room's front opening */
    float bx0, by0, bx1, by1; /* back wall */
    float SX, SW, SB, SH;     /* spectrum panel: left, width, baseline, height */
    float MX;                 /* meter block */
};

Layout layout(VividRect r) {
    Layout L;
    L.X = r.x, L.Y = r.y, L.W = r.w, L.H = r.h;
    // The front opening is inset 8 units from the left and top. This leaves 57 units on the right
    // for the meters and 23 below for the labels. At 336 x 118 the opening is 271 x 87.
    L.x0 = r.x + 8, L.y0 = r.y + 8, L.w = r.w - 65, L.h = r.h - 31;
    // The back wall spans 22% to 78% of the opening. That is 0.56 of its size, the same scale
    // project gives at depth 1, so the wall meets the receding floor exactly.
    L.bx0 = L.x0 + 0.22f * L.w, L.by0 = L.y0 + 0.22f * L.h;
    L.bx1 = L.x0 + 0.78f * L.w, L.by1 = L.y0 + 0.78f * L.h;
    // The panel is inset 5 units inside the back wall. SB - SH works out to by0 + 5, so the bars'
    // top is 5 units below the wall's top edge.
    L.SX = L.bx0 + 5, L.SW = (L.bx1 - L.bx0) - 10;
    L.SB = L.by1 - 11, L.SH = (L.by1 - L.by0) - 16;
    L.MX = r.x + r.w - 54;
    return L;
}

/* ---- Frame time and audio ------------------------------------------------ */

/* The low 32 bits of now in microseconds, truncated; defined for any now. */
uint32_t seedFrom(double now) {
    // For example, now = 1.5 gives 1500000.
    const double micros = std::trunc(now * 1000000.0);
    // Infinite or NaN times give seed 0 rather than an undefined conversion.
    if (!std::isfinite(micros)) return 0;
    // fmod keeps the sign of its dividend, so a negative time is shifted up by 2^32 to stay in
    // range.
    double low = std::fmod(micros, 4294967296.0);
    if (low < 0) low += 4294967296.0;
    return (uint32_t)low;
}

// Returns the time step for bars, meters and holds, and records now for the next call.
double frameTime(Visualizer &v, double now) {
    double dt = kFirstFrameDt;
    // A previous of 0 means there was no earlier frame, so the fixed first step is used. A frame
    // drawn at now = 0 leaves previous at 0 as well.
    if (v.previous != 0.0) {
        const double elapsed = now - v.previous;
        // Clamped to [0, 0.2]. A clock that steps backwards, or a NaN difference, gives 0, because
        // both comparisons fail.
        dt = elapsed > kLongestDt ? kLongestDt : (elapsed > 0.0 ? elapsed : 0.0);
    }
    v.previous = now;
    return dt;
}

/* A silent channel clears its rows instead of analysing zeros. */
void analyse(VividSpectrum &spectrum, const float *samples, float peak, float rate) {
    // The test also rejects a negative or NaN peak. Zeroed rows give zero bar targets, so the bars
    // fall.
    if (peak > 0.0f)
        vivid_spectrum_tick(&spectrum, samples, kView, rate);
    else
        std::memset(spectrum.row, 0, sizeof spectrum.row);
}

/* Each bar heads for the loudest of its 4 or 5 bands in either channel. */
void barTargets(Visualizer &v) {
    for (int j = 0; j < Visualizer::kBars; ++j) {
        float target = 0.0f;
        // Bar j covers bands [first, end). Consecutive bars share their boundary, so every band
        // belongs to exactly one bar.
        const int first = kBands * j / Visualizer::kBars;
        const int end = kBands * (j + 1) / Visualizer::kBars;
        for (int k = first; k < end; ++k) {
            if (v.leftSpectrum.row[k] > target) target = v.leftSpectrum.row[k];
            if (v.rightSpectrum.row[k] > target) target = v.rightSpectrum.row[k];
        }
        v.targets[j] = target;
    }
}

void takeAudio(Visualizer &v, const VisualFeed &feed, double now) {
    // pull writes cursor, rate and both peaks only when it returns true. On false the previous
    // peaks and targets stay in place.
    if (feed.pull(v.left, v.right, v.cursor, v.rate, v.stereo)) {
        v.lastSignal = now;
        analyse(v.leftSpectrum, v.left, v.stereo[0], v.rate);
        analyse(v.rightSpectrum, v.right, v.stereo[1], v.rate);
        barTargets(v);
    } else if (now - v.lastSignal > kSignalHold) {
        v.stereo[0] = v.stereo[1] = 0.0f;
        for (float &t : v.targets) t = 0.0f;
    }
}

/* ---- Room and spectrum panel --------------------------------------------- */

void drawRoom(VividDraw *d, const Layout &L) {
    vivid_fill_rect_vgrad(d, VividRect{L.X, L.Y, L.W, L.H}, rgb(22, 27, 37), rgb(16, 20, 27));
    // The back wall is drawn over the background in a darker gradient.
    vivid_fill_rect_vgrad(d, VividRect{L.bx0, L.by0, L.bx1 - L.bx0, L.by1 - L.by0}, rgb(21, 29, 43),
                          rgb(12, 18, 29));

    const VividColor edge = rgb(59, 82, 108);
    // These are the wall's four sides and the four edges running from the opening's corners to the
    // wall's corners. The opening's own outline is not drawn.
    vivid_line(d, L.bx0, L.by0, L.bx0, L.by1, 1, edge);
    vivid_line(d, L.bx0, L.by0, L.bx1, L.by0, 1, edge);
    vivid_line(d, L.x0, L.y0, L.bx0, L.by0, 1, edge);
    vivid_line(d, L.x0, L.y0 + L.h, L.bx0, L.by1, 1, edge);
    vivid_line(d, L.bx1, L.by0, L.bx1, L.by1, 1, edge);
    vivid_line(d, L.bx0, L.by1, L.bx1, L.by1, 1, edge);
    vivid_line(d, L.x0 + L.w, L.y0, L.bx1, L.by0, 1, edge);
    vivid_line(d, L.x0 + L.w, L.y0 + L.h, L.bx1, L.by1, 1, edge);

    /* Floor grid: rows evenly spaced in depth, lines converging on the back wall. */
    const VividColor grid = rgb(38, 51, 70);
    for (int k = 1; k <= 7; ++k) {
        // The floor is at v = 1 and depth d = k / 8. project gives y = y0 + h * (0.5 + 0.5p), and
        // t here is exactly 0.5 + 0.5p. For k = 4, p = 1 / 1.393 = 0.718 and t = 0.859.
        const float t = 0.5f + 0.5f / (1.0f + (float)k * kDepth / 8.0f);
        const float y = L.y0 + t * L.h;
        // The row runs from u = -1 to u = +1 at that depth, so it touches both side edges of the
        // floor.
        vivid_line(d, L.x0 + (1.0f - t) * L.w, y, L.x0 + t * L.w, y, 1, grid);
        const float across = (float)k / 8.0f;
        // The lines start at evenly spaced points on the front floor edge and end at the same
        // fraction of the back wall, shrunk by 0.56 about the centre. k = 0 and k = 8 would repeat
        // the room's corner edges.
        vivid_line(d, L.x0 + across * L.w, L.y0 + L.h,
                   L.x0 + (0.5f + 0.56f * (across - 0.5f)) * L.w, L.by1, 1, grid);
    }
}

void drawLabels(VividDraw *d, const Layout &L, float rate) {
    struct Label {
        const char *text;
        float hz;
        float position; /* ln(hz / 20) on the fixed 20 Hz to 20 kHz scale */
    };
    static const Label labels[] = {{"63", 63, 1.1474025f},
                                   {"250", 250, 2.5257287f},
                                   {"1K", 1000, 3.912023f},
                                   {"4K", 4000, 5.2983174f},
                                   {"16K", 16000, 6.684612f}};
    // This is ln(1000), the span of the 20 Hz to 20 kHz scale. For 1K, 3.912 / 6.908 puts the
    // label 0.566 of the way across the panel.
    const float lnThousand = 6.9077554f;
    for (const Label &label : labels) {
        // The labels are in ascending order, so the first one above half the rate ends the loop.
        // At 22050 Hz only the 16K label is dropped.
        if (label.hz > rate * 0.5f) break; /* above what this rate can carry */
        vivid_pixtext(d, label.text, 1, L.SX + L.SW * label.position / lnThousand, L.SB + 3, 1,
                      rgb(152, 166, 181));
    }
}

void drawBars(Visualizer &v, VividDraw *d, const Layout &L, float dt) {
    for (int i = 0; i < Visualizer::kBars; ++i) {
        float level = v.levels[i];
        // Bars jump straight up to their target and fall at 1.8 heights per second, never below
        // the target. For example, level 0.9, target 0.2 and dt 0.1 give 0.72.
        if (v.targets[i] > level) {
            level = v.targets[i];
        } else {
            const float fallen = level - kBarFall * dt;
            level = fallen > v.targets[i] ? fallen : v.targets[i];
        }
        // The level is stored before the skip below, so a bar too short to draw still keeps
        // falling.
        v.levels[i] = level;

        const float height = L.SH * level;
        if (height < 0.7f) continue;
        const float x = L.SX + (float)i * L.SW / Visualizer::kBars;
        // Each bar fills 74% of its slot, and the rest is the gap to the next bar.
        const float width = 0.74f * L.SW / Visualizer::kBars;
        vivid_fill_rect_vgrad(d, VividRect{x, L.SB - height, width, height},
                              rgb(107 + 133 * level, 73 + 131 * level, 45 + 67 * level),
                              rgb(107, 73, 45));
        // The bright one-unit cap is drawn only on bars taller than 3 units.
        if (height > 3)
            vivid_fill_rect(d, VividRect{x, L.SB - height, width, 1},
                            rgb(240 + 15 * level, 204 + 29 * level, 112 + 51 * level));
    }
}

void drawSpectrumPanel(Visualizer &v, VividDraw *d, const Layout &L, float dt) {
    vivid_fill_rect(d, VividRect{L.SX, L.SB, L.SW, 1}, rgb(42, 50, 64));
    // Faint guide lines are drawn at a quarter, a half and three quarters of the panel height.
    for (float f : {0.25f, 0.5f, 0.75f})
        vivid_fill_rect(d, VividRect{L.SX, L.SB - f * L.SH, L.SW, 1}, rgb(34, 44, 61));
    drawLabels(d, L, v.rate);
    drawBars(v, d, L, dt);
}

/* ---- Stars --------------------------------------------------------------- */

void drawStars(VividDraw *d, const Layout &L, double time, bool reduceMotion) {
    for (int i = 0; i < Visualizer::kStars; ++i) {
        // Each star's six properties come from hashing 7i + k, so they are fixed per index and
        // repeat identically every frame.
        auto r = [i](uint32_t k) { return Visualizer::unitHash(7u * (uint32_t)i + k); };
        const float px = (2 * r(1) - 1) * 1.28f, py = (2 * r(2) - 1) * 1.28f;
        // Speed is 0.07 to 0.23 depth per second, so a trip from the back wall to the front takes
        // 4.3 to 14.3 s.
        const float speed = 0.07f + 0.16f * r(3);
        const double travelled = (double)r(4) + time * speed;
        // The fractional part wraps a star back to the back wall once it reaches the front.
        const float z = (float)(travelled - std::floor(travelled)); /* 0 back wall, 1 front */

        // The whole field sways by up to 0.18 radians, and each star has its own phase.
        const float angle = (float)(0.18 * std::sin(3.0 * r(5) + 0.16 * time));
        const float ca = std::cos(angle), sa = std::sin(angle);
        const float rx = px * ca - py * sa, ry = px * sa + py * ca;

        // p uses depth 1 - z, the same perspective as project. Positions beyond ±1 land outside
        // the room and are cut by the clip that draw sets.
        const float p = 1.0f / (1.0f + kDepth * (1.0f - z));
        const float x = L.x0 + L.w * (0.5f + 0.5f * rx * p);
        const float y = L.y0 + L.h * (0.5f + 0.5f * ry * p);

        const float c = r(6);
        // The fade is the smallest of 9z, 8(1 - z) and 1. A star fades in over its first ninth of
        // travel and out over its last eighth; at z = 0.95 the fade is 0.4.
        float fade = 9 * z;
        if (8 * (1 - z) < fade) fade = 8 * (1 - z);
        if (fade > 1) fade = 1;
        const float alpha = (0.4f + 0.43f * z) * fade;
        const VividColor colour = rgb(118 + 94 * c, 154 + 78 * c, 196 + 51 * c, alpha);

        if (!reduceMotion) {
            // Depth grows back by speed per second, so this is the position 0.28 s earlier,
            // ignoring the sway. It is clamped at the back wall.
            float behind = 1 - z + 0.28f * speed; /* where the star was a moment ago */
            if (behind > 1) behind = 1;
            const float pt = 1.0f / (1.0f + kDepth * behind);
            VividColor trail = colour;
            trail.a = alpha * 0.55f;
            vivid_line(d, L.x0 + L.w * (0.5f + 0.5f * rx * pt),
                       L.y0 + L.h * (0.5f + 0.5f * ry * pt), x, y, 1, trail);
        }
        // The square's half-size grows from 0.4 to 0.85 units as the star nears the front.
        const float s = 0.4f + 0.45f * z;
        vivid_fill_rect(d, VividRect{x - s, y - s, 2 * s, 2 * s}, colour);
    }
}

/* ---- Meters -------------------------------------------------------------- */

/* 0 at -48 dBFS and below, 1 at 0 dBFS, linear in dB between. */
float meterLevel(float peak) {
    // The negated test also sends zero, negative and NaN peaks to 0.
    if (!(peak > 0.0f)) return 0.0f;
    // For example, a peak of 0.5 is -6.02 dBFS, which gives -6.02 / 48 + 1 = 0.875. Peaks above 1
    // clamp to 1.
    return clamp01(20.0f * std::log10(peak) / kMeterRangeDb + 1.0f);
}

void drawMeters(Visualizer &v, VividDraw *d, const Layout &L, float dt, double now) {
    vivid_fill_rect(d, VividRect{L.MX + 7, L.y0, 1, L.h + 1}, rgb(42, 50, 64));
    for (int c = 0; c < 2; ++c) {
        const float x = L.MX + (c == 0 ? 17 : 34);
        const float level = meterLevel(v.stereo[c]);

        const float fallen = v.meters[c] - kMeterFall * dt;
        // The meter jumps up at once and then falls at 1.7 levels per second toward the current
        // level.
        v.meters[c] = level > fallen ? level : fallen;

        // A rise to or above the hold mark resets it and holds it for 0.65 s. Silence never sets a
        // hold.
        if (level > 0 && level >= v.holds[c]) {
            v.holds[c] = level;
            v.holdUntil[c] = now + kHoldTime;
        } else if (now > v.holdUntil[c]) {
            const float released = v.holds[c] - kHoldFall * dt;
            // Once its time has run out, a hold falls at 0.7 per second but never below the meter.
            v.holds[c] = v.meters[c] > released ? v.meters[c] : released;
        }

        const float bottom = L.y0 + L.h;
        for (int j = 0; j < Visualizer::kSegments; ++j) {
            const float f = (float)(j + 1) / Visualizer::kSegments;
            VividColor colour = rgb(42, 50, 64);
            // Segment j lights when the meter reaches (j + 1) / 17. The top segment has its own
            // colour.
            if (v.meters[c] >= f)
                colour = j == Visualizer::kSegments - 1
                             ? rgb(255, 116, 96)
                             : rgb(100 + 140 * f, 136 + 68 * f, 126 - 14 * f);
            // Each segment is h / 17 tall, with 1 unit left clear at the top and at the bottom.
            vivid_fill_rect(d,
                            VividRect{x, bottom - (float)(j + 1) * L.h / Visualizer::kSegments + 1,
                                      8, L.h / Visualizer::kSegments - 2},
                            colour);
        }
        if (v.holds[c] > 0)
            vivid_fill_rect(d, VividRect{x, bottom - v.holds[c] * L.h, 8, 1}, rgb(255, 233, 163));
        vivid_pixtext(d, c == 0 ? "L" : "R", 1, x + 4, L.Y + L.H - 14, 1, rgb(152, 166, 181));
    }
}

/* ---- Craft --------------------------------------------------------------- */

struct Pad {
    float u, d;
    VividColor colour;
};

// Positions are in room units: u runs from -1 to +1 across the room, and d is depth. The index
// matches visits and the bits of occupiedPads.
const Pad kPadsAt[Visualizer::kPads] = {{-0.57f, 0.64f, rgb(144, 182, 216)},
                                        {0.0f, 0.77f, rgb(117, 181, 162)},
                                        {0.57f, 0.64f, rgb(144, 182, 216)}};

struct Point {
    float x, y;
};

/* Room position (u across, v down, d depth from the front) on screen. */
Point project(VividRect room, float u, float v, float d) {
    // At d = 0, u and v from -1 to 1 span the front opening. At d = 1 they shrink to the back
    // wall.
    const float p = 1.0f / (1.0f + kDepth * d);
    return Point{room.x + room.w * (0.5f + 0.5f * u * p), room.y + room.h * (0.5f + 0.5f * v * p)};
}

/* One craft seen from behind, nose into the room; a positive tilt turns the
 * nose right and the tail left. */
void drawShip(VividDraw *d, VividRect room, float u, float v, float depth, float tilt,
              VividColor colour) {
    // A is the nose, further in and higher. B and C are the wing tips and D is the tail, nearer
    // the viewer. Tilt shifts the nose and tail in opposite directions.
    const Point A = project(room, u + 0.09f * tilt, v - 0.09f, depth + 0.06f);
    const Point B = project(room, u - 0.095f, v + 0.035f, depth - 0.08f);
    const Point C = project(room, u + 0.095f, v + 0.035f, depth - 0.08f);
    const Point D = project(room, u - 0.075f * tilt, v + 0.01f, depth - 0.12f);
    VividColor body = colour;
    body.a = 0.22f;
    // Only the nose-and-wings triangle is filled, at alpha 0.22. The tail is outline only.
    vivid_fill_tri(d, A.x, A.y, B.x, B.y, C.x, C.y, body);
    vivid_line(d, A.x, A.y, B.x, B.y, 1, colour);
    vivid_line(d, A.x, A.y, C.x, C.y, 1, colour);
    vivid_line(d, B.x, B.y, D.x, D.y, 1, colour);
    vivid_line(d, C.x, C.y, D.x, D.y, 1, colour);
}

void drawPad(VividDraw *d, VividRect room, const Pad &pad) {
    // The pad is a 0.24 by 0.14 patch on the floor (v = 1), and its corners go round in order.
    // Pairing k with (k + 1) % 4 closes the outline.
    const Point corners[4] = {project(room, pad.u - 0.12f, 1, pad.d - 0.07f),
                              project(room, pad.u + 0.12f, 1, pad.d - 0.07f),
                              project(room, pad.u + 0.12f, 1, pad.d + 0.07f),
                              project(room, pad.u - 0.12f, 1, pad.d + 0.07f)};
    const VividColor outline = rgb(56, 98, 95);
    for (int k = 0; k < 4; ++k) {
        const Point &a = corners[k], &b = corners[(k + 1) % 4];
        vivid_line(d, a.x, a.y, b.x, b.y, 1, outline);
    }
}

/* Where a visiting craft is at scene age `age` (between arrives and exits). */
struct Pose {
    float u, v, d, tilt;
};

Pose poseAt(const Visit &visit, const Pad &pad, double age) {
    // On the way in, the ease runs from the side of the room to the pad. Starting at u = ±1.52
    // puts the craft outside the opening, so it enters from off-screen. The divisor is at least
    // 1.5 s.
    if (age < visit.lands) {
        const float t = clamp01((float)((age - visit.arrives) / (visit.lands - visit.arrives)));
        const float e = smoothstep01(t);
        return Pose{lerp(1.52f * visit.entrySide, pad.u, e), lerp(0.18f, visit.altitude, e),
                    lerp(0.24f, pad.d, e), -visit.entrySide * (1 - e)};
    }
    if (age > visit.leaves) {
        // The divisor exits - leaves is at least 1.1 s, and shifting in beginVisits keeps that
        // difference.
        const float t = clamp01((float)((age - visit.leaves) / (visit.exits - visit.leaves)));
        const float e = smoothstep01(t);
        return Pose{lerp(pad.u, 1.52f * visit.exitSide, e), lerp(visit.altitude, 0.18f, e),
                    lerp(pad.d, 0.24f, e), visit.exitSide * e};
    }
    float v = visit.altitude;
    if (visit.altitude < 0.9f) {
        /* A hovering craft bobs, easing in after landing and out before take-off. */
        const double settled = std::fmin(age - visit.lands, visit.leaves - age);
        // The bob's amplitude eases over 0.45 s from both ends of the stay. The height is
        // therefore exactly altitude at lands and at leaves, and joins the in and out paths
        // without a jump.
        const float s = smoothstep01(clamp01((float)(settled / 0.45)));
        // The bob is ±0.035 room units at 2.6 radians per second, which is about one cycle every
        // 2.4 s.
        v = visit.altitude + 0.035f * s * (float)std::sin(2.6 * (age - visit.lands));
    }
    return Pose{pad.u, v, pad.d, 0.0f};
}

} // namespace

/* ---- Visualizer ------------------------------------------------------------ */

Visualizer::Visualizer()
    : visits{}, flightSeed(0), occupiedPads(0), sceneStart(0.0), left{}, right{}, cursor(0),
      previous(0.0), lastSignal(0.0),
      rate(48000.0f), levels{}, targets{}, meters{}, holds{}, stereo{}, holdUntil{} {
    // Zero-initialised visits have every time at 0. Only the sides need setting.
    for (Visit &visit : visits) visit.entrySide = visit.exitSide = 1.0f;
    // Each spectrum analyser is set up by its init call rather than by the member initialiser
    // list.
    vivid_spectrum_init(&leftSpectrum);
    vivid_spectrum_init(&rightSpectrum);
}

float Visualizer::unitHash(uint32_t n) {
    uint32_t x = n;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    // Only 24 bits are kept, which a float holds exactly. Dividing by 2^24 therefore never rounds
    // up to 1.0.
    return (float)((x ^ (x >> 16)) >> 8) / 16777216.0f;
}

float Visualizer::nextRandom() {
    // Unsigned addition wraps modulo 2^32, so the sequence is defined forever.
    flightSeed += 0x9E3779B9u;
    return unitHash(flightSeed);
}

void Visualizer::scheduleVisit(Visit &visit, double t0) {
    // All six values are drawn up front in a fixed order, so each call consumes the same amount of
    // the sequence.
    const float r1 = nextRandom(), r2 = nextRandom(), r3 = nextRandom();
    const float r4 = nextRandom(), r5 = nextRandom(), r6 = nextRandom();
    visit.arrives = t0;
    visit.lands = t0 + 1.5 + 1.6 * r1;
    visit.leaves = visit.lands + 2.2 + 5.8 * r2;
    visit.exits = visit.leaves + 1.1 + 1.5 * r3;
    visit.entrySide = r4 < 0.5f ? -1.0f : 1.0f;
    visit.exitSide = r5 < 0.5f ? -1.0f : 1.0f;
    // Each altitude has an even chance: sitting on the pad (0.94) or hovering (0.7).
    visit.altitude = r6 < 0.5f ? 0.94f : 0.7f;
}

void Visualizer::beginVisits() {
    int order[kPads] = {0, 1, 2};
    // Two swaps shuffle the three pad indices. (int)(3r) with r < 1 is at most 2, so the index
    // stays in range.
    std::swap(order[2], order[(int)(3 * nextRandom())]);
    std::swap(order[1], order[(int)(2 * nextRandom())]);
    // landed is 0 to 3, and the first landed entries of the shuffled order start on their pads.
    const int landed = (int)(4 * nextRandom());
    const double gap = 0.4 + 1.2 * nextRandom();

    occupiedPads = 0;
    for (int k = 0; k < landed; ++k) {
        /* Part-way through its stay at scene age 0. */
        const int pad = order[k];
        Visit &visit = visits[pad];
        occupiedPads |= 1u << pad;
        scheduleVisit(visit, 0.0);
        // m is a point inside the stay. Shifting every time back by m leaves the craft at its pad
        // at age 0. For lands 2, leaves 6 and r 0.25, m = 3, so lands becomes -1 and leaves
        // becomes 3.
        const double m = visit.lands + nextRandom() * (visit.leaves - visit.lands);
        visit.arrives -= m;
        visit.lands -= m;
        visit.leaves -= m;
        visit.exits -= m;
    }
    double arrival = gap;
    for (int k = landed; k < kPads; ++k) {
        // The first waiting craft arrives at gap, and each later one 0.6 to 2.1 s after the one
        // before.
        if (k > landed) arrival += 0.6 + 1.5 * nextRandom();
        scheduleVisit(visits[order[k]], arrival);
    }
    // This draws one more value from the sequence, so every schedule made after beginVisits
    // depends on it.
    if (landed < kPads) nextRandom();
}

void Visualizer::drawShips(VividDraw *d, VividRect room, double age, bool reduceMotion) {
    for (int i = 0; i < kPads; ++i) {
        const Pad &pad = kPadsAt[i];
        drawPad(d, room, pad);
        if (reduceMotion) {
            // With reduced motion, visits are neither read nor advanced. Only craft that started
            // on their pad are shown, sitting at 0.94.
            if (occupiedPads & (1u << i)) drawShip(d, room, pad.u, 0.94f, pad.d, 0.0f, pad.colour);
            continue;
        }
        Visit &visit = visits[i];
        // The negated test also reschedules a NaN time. nextRandom runs before scheduleVisit's own
        // six draws, and the next arrival comes 1.4 to 6.9 s from now.
        if (!(visit.exits > age)) scheduleVisit(visit, age + 1.4 + 5.5 * nextRandom());
        if (visit.arrives > age) continue;
        const Pose pose = poseAt(visit, pad, age);
        drawShip(d, room, pose.u, pose.v, pose.d, pose.tilt, pad.colour);
    }
}

void Visualizer::draw(VividDraw *d, const VisualFeed &feed, VividRect rect, double now,
                      bool reduceMotion) {
    // The step is taken before the first-frame check, so the first frame gets the fixed 0.033 s.
    const float dt = (float)frameTime(*this, now);
    // A sceneStart of 0 marks the first frame. That frame seeds the random sequence from its own
    // time and lays out the opening visits.
    if (sceneStart == 0.0) {
        sceneStart = now;
        flightSeed = seedFrom(now);
        beginVisits();
    }
    // The audio is taken before drawing, so this frame's bars and meters already reflect it.
    takeAudio(*this, feed, now);

    const Layout L = layout(rect);
    drawRoom(d, L);
    drawSpectrumPanel(*this, d, L, dt);

    /* Stars and craft stay inside the room, within any clip the caller set. */
    const VividRect roomRect{L.x0, L.y0, L.w, L.h};
    VividRect outer;
    // vivid_draw_clip_get reports whether the caller has a clip set. If so, its rectangle is
    // written to outer.
    const bool clipped = vivid_draw_clip_get(d, &outer);
    VividRect inner = roomRect;
    if (clipped) {
        const float x0 = std::fmax(outer.x, roomRect.x), y0 = std::fmax(outer.y, roomRect.y);
        const float x1 = std::fmin(outer.x + outer.w, roomRect.x + roomRect.w);
        const float y1 = std::fmin(outer.y + outer.h, roomRect.y + roomRect.h);
        // When the clip and the room do not overlap, the width or height is clamped to 0 so
        // nothing is drawn.
        inner = VividRect{x0, y0, std::fmax(x1 - x0, 0.0f), std::fmax(y1 - y0, 0.0f)};
    }
    vivid_draw_clip(d, &inner);
    const double age = now - sceneStart;
    // With reduced motion, time stays at 0, so every star holds the position its hash gives.
    drawStars(d, L, reduceMotion ? 0.0 : age, reduceMotion);
    drawShips(d, roomRect, age, reduceMotion);
    // The caller's clip is put back, or cleared when there was none.
    vivid_draw_clip(d, clipped ? &outer : nullptr);

    // The meters sit in the right margin outside the room, so they are drawn after the room clip
    // is lifted.
    drawMeters(*this, d, L, dt, now);
}
