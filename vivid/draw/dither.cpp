/* dither.cpp: dissolving an offscreen target in thirteen steps.
 *
 * At level L a fixed subset of the cells of a repeating 32 x 32 tile keeps
 * the target's pixels and the rest are erased to transparent; the subset
 * grows with the level and no pixel's colour is blended. The order in which
 * cells appear is a rank of the 1024 tile cells built once from smooth value
 * noise (a coarse 6 x 6 and a fine 12 x 12 grid, both wrapping so the tile
 * repeats without seams) mixed with white noise, so the pattern grows in soft
 * clusters rather than in the regular grid of a Bayer matrix.
 *
 * The rank table is computed on first use with a fixed order of operations
 * (fused multiply-adds where marked), so every process gets the same table;
 * this file is compiled without floating-point contraction for that reason.
 * Each context makes the tile texture of a level on first use and keeps it.
 */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/draw_internal.h"

enum { TILE = 32, CELLS = TILE * TILE, LEVELS = 13, TOP_LEVEL = LEVELS - 1 };

/* Cells shown per level: round(1024 * smoothstep(level / 12)). */
static const int32_t kShown[LEVELS] = {0,   20,  76,  160, 265,  385, 512,
                                       639, 759, 864, 948, 1004, 1024};

/* The published generator mulberry32: a 32-bit state, one output per step. */
struct Mulberry32 {
    uint32_t s;
    uint32_t next() {
        s += 0x6D2B79F5u;
        uint32_t t = s;
        t = (t ^ (t >> 15)) * (t | 1u);
        t ^= t + (t ^ (t >> 7)) * (t | 61u);
        return t ^ (t >> 14);
    }
    double unit() { return next() / 4294967296.0; } // [0, 1)
};

/* (f * f) * (3 - 2f), the second factor as one fused multiply-add. */
static double smooth(double f) { return (f * f) * fma(-2.0, f, 3.0); }

/* Value noise at (row position u, column position v) in the unit square
 * from an n x n grid that wraps at its edges. Each blend a * (1 - s) + s * b
 * is one fused multiply-add whose addend s * b is rounded first. */
static double value_noise(const double *grid, int n, double u, double v) {
    const double y = u * n, x = v * n;
    const double fy = floor(y), fx = floor(x);
    const int r0 = (int)fy % n, r1 = ((int)fy + 1) % n;
    const int c0 = (int)fx % n, c1 = ((int)fx + 1) % n;
    const double sy = smooth(y - fy), sx = smooth(x - fx);
    const double top = fma(grid[r0 * n + c0], 1 - sx, sx * grid[r0 * n + c1]);
    const double bottom = fma(grid[r1 * n + c0], 1 - sx, sx * grid[r1 * n + c1]);
    return fma(top, 1 - sy, sy * bottom);
}

struct RankTable {
    uint16_t rank[CELLS]; // rank of each cell (row * 32 + column): a permutation of 0..1023
};

struct OrderEntry {
    double key;
    int32_t cell;
};

static RankTable build_ranks() {
    double coarse_grid[6 * 6], fine_grid[12 * 12];
    Mulberry32 a{0x5EEDu}, b{0x5A1D8561u}, jitter{0xC2921F31u};
    for (double &g : coarse_grid) g = a.unit();
    for (double &g : fine_grid) g = b.unit();

    OrderEntry order[CELLS];
    for (int i = 0; i < TILE; i++)
        for (int j = 0; j < TILE; j++) {
            const double u = (i + 0.5) * 0.03125, v = (j + 0.5) * 0.03125;
            const double coarse = value_noise(coarse_grid, 6, u, v);
            const double fine = value_noise(fine_grid, 12, u, v);
            const double white = jitter.unit();
            const double smooth_part = fma(0.5, fine, coarse) / 1.5;
            // 0.44999999999999996 is 1 - 0.55 in double arithmetic.
            const double key = fma(smooth_part, 0.55, white * 0.44999999999999996);
            order[i * TILE + j] = OrderEntry{key, i * TILE + j};
        }
    std::stable_sort(order, order + CELLS, [](const OrderEntry &x, const OrderEntry &y) {
        return x.key < y.key || (x.key == y.key && x.cell < y.cell);
    });
    RankTable t;
    for (int p = 0; p < CELLS; p++) t.rank[order[p].cell] = (uint16_t)p;
    return t;
}

/* The table, built on first use; the initialisation is thread-safe, so any
 * thread may ask for ranks. */
static const RankTable &ranks() {
    static const RankTable table = build_ranks();
    return table;
}

/* The 32 x 32 BGRA tile of a level: opaque white where a cell is shown,
 * white with alpha 0 where it is erased. */
static void tile_pixels(int32_t level, uint8_t out[CELLS * 4]) {
    const RankTable &t = ranks();
    for (int i = 0; i < CELLS; i++) {
        uint8_t *p = out + i * 4;
        p[0] = p[1] = p[2] = 0xFF;
        p[3] = t.rank[i] < kShown[level] ? 0xFF : 0x00;
    }
}

extern "C" {

QV_EXPORT int32_t vivid_dither_level(double progress) {
    if (!(progress >= 0)) return 0; // negative or NaN
    const double level = floor(progress / 0.03 + 1e-9);
    return level >= TOP_LEVEL ? TOP_LEVEL : (int32_t)level;
}

QV_EXPORT int32_t vivid_dither_rank(uint32_t cell) {
    const RankTable &t = ranks();
    return cell < CELLS ? (int32_t)t.rank[cell] : (int32_t)CELLS;
}

QV_EXPORT int32_t vivid_dither_shown(int32_t level) {
    (void)ranks();
    if (level < 1) return 0;
    if (level >= TOP_LEVEL) return CELLS;
    return kShown[level];
}

QV_EXPORT void vivid_target_dither(VividDraw *d, VividTarget *target, int32_t level,
                                   float cell_size) {
    if (!d || !target || level > TOP_LEVEL - 1 || !target->texture) return;
    VdState *be = d->backend;
    draw_flush(d);
    vd_end_pass(be);
    // A pass of its own on the target: level 0 clears it, the others load it.
    static const double transparent[4] = {0, 0, 0, 0};
    const int32_t w = target->w, h = target->h;
    if (!vd_open_pass(be, target->texture, w, h, level < 1, transparent)) return;
    if (d->fp_active) draw_fp_dither(d, level, w, h, cell_size, target->texture);

    VividGpuTexture *tile = level >= 1 ? vd_tile(be, level, nullptr) : nullptr;
    if (level >= 1 && !tile) {
        uint8_t pixels[CELLS * 4];
        tile_pixels(level, pixels);
        tile = vd_tile(be, level, pixels);
    }
    VdBuffer *buf = nullptr;
    uint64_t off = 0;
    VdVertex *v =
        tile ? (VdVertex *)vd_vspace(be, 6 * sizeof(VdVertex), &buf, &off) : (VdVertex *)nullptr;
    if (v) {
        // Each cell covers k x k pixels; the tile repeats every 32k pixels
        // from the target's top-left corner.
        float k = floorf(cell_size * d->state.scale + 0.5f);
        if (!(k >= 1)) k = 1;
        const float period = TILE * k, fw = (float)w, fh = (float)h;
        const float corner[6][2] = {{0, 0}, {fw, 0}, {fw, fh}, {0, 0}, {fw, fh}, {0, fh}};
        for (int i = 0; i < 6; i++)
            v[i] = VdVertex{{1, 1, 1, 1},
                            {corner[i][0], corner[i][1]},
                            {corner[i][0] / period, corner[i][1] / period}};
        const float viewport[2] = {fw, fh};
        vd_encode(be, VD_PIPE_DITHER, VdScissor{0, 0, w, h}, buf, off, viewport, tile, 6);
    }
    vd_end_pass(be);
}

} // extern "C"
