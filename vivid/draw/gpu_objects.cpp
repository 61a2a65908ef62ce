/* gpu_objects.cpp: the software GPU's objects behind the renderer.
 *
 * Objects: devices, textures and frame records are reference counted through
 * std::shared_ptr; the pointer a client holds is the object itself, and the
 * client's own reference is the object's `client_ref`. The renderer keeps
 * strong references where the GPU would retain (the device, the open pass's
 * texture, sampled textures until the frame completes) and weak ones where it
 * must not keep a finished frame or drawable alive.
 *
 * The state's passes, vertex buffers and draws live here too; a draw is handed
 * to the rasteriser (raster.cpp) when it is encoded.
 */
#include "vivid/draw/draw_backend_internal.h"
#include "vivid/draw/raster_internal.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

/* ---- Objects ------------------------------------------------------------ */

struct VividGpuDevice : std::enable_shared_from_this<VividGpuDevice> {
    std::shared_ptr<VividGpuDevice> client_ref; // the client's reference; client thread only
};

struct VdBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t length = 0;
};

using BufferList = std::vector<std::shared_ptr<VdBuffer>>;
using TextureList = std::vector<std::shared_ptr<VividGpuTexture>>;

/* The free vertex buffers of one state, at most VD_POOL_MAX. */
struct VdPool {
    BufferList free_buffers; // guarded by g_vd_lock
};

/* What a frame hands back when it completes: its vertex buffers to the pool of
 * the state that drew it, and its hold on the textures it sampled. */
struct FrameReturn {
    std::shared_ptr<VdPool> pool;
    std::shared_ptr<BufferList> bufs;
    std::shared_ptr<TextureList> texs;
};

struct VividGpuFrame : std::enable_shared_from_this<VividGpuFrame> {
    std::shared_ptr<VividGpuFrame> client_ref; // the client's reference; client thread only
    // Written by commit/present/reuse (any thread), read by the drawing thread before opening a pass.
    std::atomic<uint32_t> status{VIVID_FRAME_NOT_ENQUEUED};
    std::mutex handlers_lock; // guards handlers and first_return
    // The return of the first state that starts drawing into the frame is kept
    // in place, so a reused record completes without allocating; any further
    // state on the same frame adds a handler.
    FrameReturn first_return;
    std::vector<std::function<void()>> handlers;
};

/* The one process-wide lock over every pool and every frame's buffer and
 * texture lists. Held only around list operations, never nested, nothing is
 * allocated for the GPU or freed under it. */
static std::mutex g_vd_lock;

/* ---- State -------------------------------------------------------------- */

struct VdState {
    std::shared_ptr<VividGpuDevice> device;
    uint64_t tex_storage = 0; // shared: the software device has unified memory
    uint32_t pixel_format = 0;
    std::weak_ptr<VividGpuFrame> cmd;
    std::weak_ptr<VividGpuTexture> frame_tex;
    VdFrame frame = {};
    std::shared_ptr<VividGpuTexture> cur_tex; // the open pass's texture, kept alive
    VdPass pass = {};
    bool enc = false; // a render pass is open on cur_tex
    std::shared_ptr<VdPool> pool;
    std::shared_ptr<BufferList> frame_bufs;     // swapped and appended under g_vd_lock
    std::shared_ptr<TextureList> frame_texs;    // swapped and appended under g_vd_lock
    const VividGpuTexture *held_last = nullptr; // identity mark only
    std::shared_ptr<VdBuffer> vbuf;
    uint64_t voff = 0;
    std::shared_ptr<VividGpuTexture> tile[12]; // dither tiles by level; 0 and 12 never made
    // Fingerprint texture lists; drawing thread only.
    std::unique_ptr<TextureList> fp_texs; // made on first use
    std::shared_ptr<const TextureList> fp_last, fp_ref;
    const VividGpuTexture *fp_tex_last = nullptr; // identity mark only
    VdDrawLog log = nullptr;                      // test hook, drawing thread only
    void *log_user = nullptr;
};

static void complete_frame(const std::shared_ptr<VdPool> &pool,
                           const std::shared_ptr<BufferList> &bufs,
                           const std::shared_ptr<TextureList> &texs);

/* ---- Public object interface ------------------------------------------- */

extern "C" {

QV_EXPORT VividGpuDevice *vivid_gpu_device_create(void) {
    std::shared_ptr<VividGpuDevice> dev(new (std::nothrow) VividGpuDevice);
    if (!dev) return nullptr;
    dev->client_ref = dev;
    return dev.get();
}

QV_EXPORT void vivid_gpu_device_release(VividGpuDevice *dev) {
    if (!dev) return;
    std::shared_ptr<VividGpuDevice> drop = std::move(dev->client_ref);
}

QV_EXPORT VividGpuTexture *vivid_gpu_texture_create(VividGpuDevice *dev, int32_t w, int32_t h,
                                                    uint32_t format) {
    if (!dev || w < 1 || h < 1 || w > 16384 || h > 16384) return nullptr;
    if (format != VIVID_PIXEL_BGRA8 && format != VIVID_PIXEL_RGBA8) return nullptr;
    std::shared_ptr<VividGpuTexture> tex(new (std::nothrow) VividGpuTexture);
    if (!tex) return nullptr;
    tex->px.reset(new (std::nothrow) uint8_t[(size_t)w * (size_t)h * 4]());
    if (!tex->px) return nullptr;
    tex->w = w;
    tex->h = h;
    tex->format = format;
    tex->client_ref = tex;
    return tex.get();
}

QV_EXPORT void vivid_gpu_texture_release(VividGpuTexture *tex) {
    if (!tex) return;
    std::shared_ptr<VividGpuTexture> drop = std::move(tex->client_ref);
}

QV_EXPORT int32_t vivid_gpu_texture_width(const VividGpuTexture *tex) { return tex ? tex->w : 0; }
QV_EXPORT int32_t vivid_gpu_texture_height(const VividGpuTexture *tex) { return tex ? tex->h : 0; }
QV_EXPORT uint32_t vivid_gpu_texture_format(const VividGpuTexture *tex) {
    return tex ? tex->format : 0;
}
QV_EXPORT const uint8_t *vivid_gpu_texture_bytes(const VividGpuTexture *tex) {
    return tex ? tex->px.get() : nullptr;
}
QV_EXPORT void vivid_gpu_texture_write(VividGpuTexture *tex, const uint8_t *bytes) {
    if (!tex || !bytes) return;
    memcpy(tex->px.get(), bytes, (size_t)tex->w * (size_t)tex->h * 4);
}

QV_EXPORT VividGpuFrame *vivid_gpu_frame_create(VividGpuDevice *dev) {
    if (!dev) return nullptr;
    std::shared_ptr<VividGpuFrame> frame(new (std::nothrow) VividGpuFrame);
    if (!frame) return nullptr;
    frame->client_ref = frame;
    return frame.get();
}

QV_EXPORT uint32_t vivid_gpu_frame_status(const VividGpuFrame *frame) {
    return frame ? frame->status.load(std::memory_order_acquire) : 0;
}

QV_EXPORT void vivid_gpu_frame_commit(VividGpuFrame *frame) {
    if (!frame) return;
    uint32_t expected = VIVID_FRAME_NOT_ENQUEUED;
    frame->status.compare_exchange_strong(expected, VIVID_FRAME_COMMITTED,
                                          std::memory_order_acq_rel, std::memory_order_acquire);
}

QV_EXPORT void vivid_gpu_frame_present(VividGpuFrame *frame) {
    if (!frame) return;
    vivid_gpu_frame_commit(frame);
    uint32_t expected = VIVID_FRAME_COMMITTED;
    if (!frame->status.compare_exchange_strong(
            expected, VIVID_FRAME_COMPLETED, std::memory_order_acq_rel, std::memory_order_acquire))
        return; // already presented
    FrameReturn first;
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> g(frame->handlers_lock);
        first = std::move(frame->first_return);
        run.swap(frame->handlers);
    }
    if (first.bufs) complete_frame(first.pool, first.bufs, first.texs);
    for (auto &fn : run) fn();
}

QV_EXPORT bool vivid_gpu_frame_reuse(VividGpuFrame *frame) {
    if (!frame) return false;
    uint32_t expected = VIVID_FRAME_COMPLETED;
    if (frame->status.compare_exchange_strong(expected, VIVID_FRAME_NOT_ENQUEUED,
                                              std::memory_order_acq_rel, std::memory_order_acquire))
        return true;
    return expected == VIVID_FRAME_NOT_ENQUEUED;
}

QV_EXPORT void vivid_gpu_frame_release(VividGpuFrame *frame) {
    if (!frame) return;
    std::shared_ptr<VividGpuFrame> drop = std::move(frame->client_ref);
}

} // extern "C"

/* ---- Creation and frames ------------------------------------------------ */

VdState *vd_create(VividGpuDevice *dev, uint32_t pixel_format) {
    if (!dev) return nullptr;
    if (pixel_format != VIVID_PIXEL_BGRA8 && pixel_format != VIVID_PIXEL_RGBA8) return nullptr;
    VdState *st = new (std::nothrow) VdState;
    if (!st) return nullptr;
    st->device = dev->shared_from_this();
    st->pixel_format = pixel_format;
    st->tex_storage = 0;
    st->pool = std::make_shared<VdPool>();
    return st;
}

void vd_destroy(VdState *st) {
    if (!st) return;
    vd_end_pass(st);
    std::shared_ptr<BufferList> bufs;
    std::shared_ptr<TextureList> texs;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        bufs.swap(st->frame_bufs);
        texs.swap(st->frame_texs);
    }
    delete st; // the lists die with their last completion handler
}

VividGpuDevice *vd_device(VdState *st) { return st ? st->device.get() : nullptr; }

static double clamp01d(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

/* A completed frame returns its buffers to the pool (up to VD_POOL_MAX) and
 * lets its sampled textures go; whatever is released happens outside the lock. */
static void complete_frame(const std::shared_ptr<VdPool> &pool,
                           const std::shared_ptr<BufferList> &bufs,
                           const std::shared_ptr<TextureList> &texs) {
    BufferList spill;
    TextureList done_texs;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        for (auto &b : *bufs) {
            if (pool->free_buffers.size() < VD_POOL_MAX)
                pool->free_buffers.push_back(std::move(b));
            else
                spill.push_back(std::move(b));
        }
        bufs->clear();
        done_texs.swap(*texs);
    }
}

void vd_frame_start(VdState *st, VividGpuFrame *frame, VividGpuTexture *tex, int32_t width,
                    int32_t height, bool clear, const float rgba[4]) {
    if (!st) return;
    st->cmd = frame ? frame->weak_from_this() : std::weak_ptr<VividGpuFrame>();
    st->frame_tex = tex ? tex->weak_from_this() : std::weak_ptr<VividGpuTexture>();
    st->frame.w = width > 0 ? width : (tex && tex->w > 0 ? tex->w : 1);
    st->frame.h = height > 0 ? height : (tex && tex->h > 0 ? tex->h : 1);
    st->frame.clear = clear;
    for (int i = 0; i < 4; i++) st->frame.clear_color[i] = clamp01d(rgba[i]);
    st->vbuf.reset();
    st->voff = 0;

    std::shared_ptr<BufferList> old_bufs;
    std::shared_ptr<TextureList> old_texs;
    bool reusable = false;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        old_bufs.swap(st->frame_bufs);
        old_texs.swap(st->frame_texs);
        // Lists that no unfinished frame holds any more (their frame completed
        // and emptied them under this lock) serve again, so steady drawing
        // allocates nothing here.
        reusable = old_bufs && old_texs && old_bufs.use_count() == 1 && old_texs.use_count() == 1 &&
                   old_bufs->empty() && old_texs->empty();
    }
    st->held_last = nullptr;
    if (!frame) return;

    std::shared_ptr<BufferList> bufs;
    std::shared_ptr<TextureList> texs;
    if (reusable) {
        bufs = std::move(old_bufs);
        texs = std::move(old_texs);
    } else {
        bufs = std::make_shared<BufferList>();
        texs = std::make_shared<TextureList>();
        bufs->reserve(VD_POOL_MAX);
    }
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        st->frame_bufs = bufs;
        st->frame_texs = texs;
    }
    std::shared_ptr<VdPool> pool = st->pool;
    std::lock_guard<std::mutex> g(frame->handlers_lock);
    if (!frame->first_return.bufs) {
        frame->first_return = FrameReturn{std::move(pool), std::move(bufs), std::move(texs)};
        return;
    }
    frame->handlers.push_back([pool, bufs, texs]() { complete_frame(pool, bufs, texs); });
}

const VdFrame *vd_frame(const VdState *st) {
    static const VdFrame none = {};
    return st ? &st->frame : &none;
}

/* ---- Passes ------------------------------------------------------------- */

const VdPass *vd_open_pass(VdState *st, VividGpuTexture *target, int32_t w, int32_t h, bool clear,
                           const double rgba[4]) {
    if (!st) return nullptr;
    std::shared_ptr<VividGpuFrame> cmd = st->cmd.lock();
    vd_end_pass(st);
    if (!cmd || cmd->status.load(std::memory_order_acquire) != VIVID_FRAME_NOT_ENQUEUED)
        return nullptr;
    VdPass pass = {};
    std::shared_ptr<VividGpuTexture> tex;
    pass.is_frame = target == nullptr;
    if (!pass.is_frame) {
        tex = target->shared_from_this();
        pass.w = w;
        pass.h = h;
        pass.clear = clear;
        memcpy(pass.clear_color, rgba, sizeof pass.clear_color);
    } else {
        tex = st->frame_tex.lock();
        pass.w = st->frame.w;
        pass.h = st->frame.h;
    }
    if (!tex) return nullptr;
    if (pass.is_frame) { // the frame's own clear, once, whatever was asked
        pass.clear = st->frame.clear;
        if (pass.clear) memcpy(pass.clear_color, st->frame.clear_color, sizeof pass.clear_color);
        st->frame.clear = false;
    }
    if (pass.clear) vd_raster_clear(tex.get(), pass.clear_color);
    pass.texture = tex.get();
    st->enc = true;
    st->cur_tex = std::move(tex);
    st->pass = pass;
    return &st->pass;
}

const VdPass *vd_pass(const VdState *st) { return st && st->enc ? &st->pass : nullptr; }

void vd_end_pass(VdState *st) {
    if (!st) return;
    st->enc = false;
    st->cur_tex.reset();
    st->pass = VdPass{};
}

/* ---- Vertex space ------------------------------------------------------- */

static std::shared_ptr<VdBuffer> new_buffer(uint64_t length) {
    std::shared_ptr<VdBuffer> b(new (std::nothrow) VdBuffer);
    if (!b) return nullptr;
    b->bytes.reset(new (std::nothrow) uint8_t[length]);
    if (!b->bytes) return nullptr;
    b->length = length;
    return b;
}

uint8_t *vd_vspace(VdState *st, uint64_t count, VdBuffer **buf, uint64_t *offset) {
    if (!st || !st->frame_bufs) return nullptr;
    if (st->vbuf) {
        uint64_t off = (st->voff + (VD_VERTEX_ALIGN - 1)) & ~(uint64_t)(VD_VERTEX_ALIGN - 1);
        if (off + count <= st->vbuf->length) {
            st->voff = off + count;
            *buf = st->vbuf.get();
            *offset = off;
            return st->vbuf->bytes.get() + off;
        }
    }
    uint64_t want = std::max<uint64_t>(count, VD_VERTEX_BUFFER_BYTES);
    std::shared_ptr<VdBuffer> b;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        BufferList &pool = st->pool->free_buffers;
        for (size_t i = 0; i < pool.size(); i++) {
            if (pool[i]->length >= want) {
                b = std::move(pool[i]);
                pool.erase(pool.begin() + (ptrdiff_t)i);
                break;
            }
        }
    }
    if (!b) b = new_buffer(want);
    if (!b) return nullptr;
    {
        std::lock_guard<std::mutex> g(g_vd_lock);
        st->frame_bufs->push_back(b);
    }
    st->vbuf = std::move(b);
    st->voff = count;
    *buf = st->vbuf.get();
    *offset = 0;
    return st->vbuf->bytes.get();
}

uint64_t vd_buffer_length(const VdBuffer *buf) { return buf ? buf->length : 0; }

/* ---- Draws -------------------------------------------------------------- */

void vd_encode(VdState *st, int pipe, VdScissor sc, VdBuffer *buf, uint64_t offset,
               const float viewport[2], VividGpuTexture *tex, int32_t count) {
    if (!st || !st->enc || !buf || pipe < 0 || pipe >= VD_PIPE_COUNT || count < 1) return;
    if (offset + (uint64_t)count * sizeof(VdVertex) > buf->length) return;
    if (tex && tex != st->held_last) {
        std::shared_ptr<VividGpuTexture> keep = tex->shared_from_this();
        std::lock_guard<std::mutex> g(g_vd_lock);
        if (st->frame_texs) st->frame_texs->push_back(std::move(keep));
        st->held_last = tex;
    }
    VividGpuTexture *t = st->cur_tex.get();
    VdDest dst;
    dst.px = t->px.get();
    dst.stride = t->w * 4;
    dst.bgra = t->format == VIVID_PIXEL_BGRA8;
    // The scissor may not reach past the pass, nor the pass past its texture.
    dst.x0 = std::max(sc.x, 0);
    dst.y0 = std::max(sc.y, 0);
    dst.x1 = (int32_t)std::min<int64_t>({(int64_t)sc.x + sc.w, st->pass.w, t->w});
    dst.y1 = (int32_t)std::min<int64_t>({(int64_t)sc.y + sc.h, st->pass.h, t->h});
    if (dst.x0 >= dst.x1 || dst.y0 >= dst.y1) return;
    const float win[2] = {(float)st->pass.w, (float)st->pass.h};
    VdVertex *verts = (VdVertex *)(buf->bytes.get() + offset);
    if (st->log) st->log(st->log_user, pipe, count, sc, verts);
    vd_raster(dst, pipe, viewport, win, tex, verts, count);
}

/* ---- Dither tiles ------------------------------------------------------- */

VividGpuTexture *vd_tile(VdState *st, int level, const uint8_t *pixels) {
    if (!st || level < 1 || level > 11) return nullptr;
    if (st->tile[level]) return st->tile[level].get();
    if (!pixels) return nullptr;
    VividGpuTexture *t = vivid_gpu_texture_create(st->device.get(), 32, 32, VIVID_PIXEL_BGRA8);
    if (!t) return nullptr;
    vivid_gpu_texture_write(t, pixels);
    st->tile[level] = std::move(t->client_ref); // the state holds the only reference
    return t;
}

/* ---- Fingerprint texture lists ------------------------------------------ */

void vd_fp_reset(VdState *st) {
    if (!st) return;
    if (st->fp_texs) st->fp_texs->clear();
    st->fp_tex_last = nullptr;
}

void vd_fp_texture(VdState *st, VividGpuTexture *tex) {
    if (!st || !tex || tex == st->fp_tex_last) return;
    if (!st->fp_texs) st->fp_texs.reset(new (std::nothrow) TextureList);
    if (!st->fp_texs) return;
    st->fp_texs->push_back(tex->shared_from_this());
    st->fp_tex_last = tex;
}

void vd_fp_finish(VdState *st) {
    if (!st) return;
    if (st->fp_texs)
        st->fp_last = std::make_shared<const TextureList>(*st->fp_texs);
    else
        st->fp_last.reset();
    st->fp_tex_last = nullptr;
}

void vd_fp_hold(VdState *st) {
    if (st) st->fp_ref = st->fp_last;
}

/* ---- Introspection ------------------------------------------------------ */

size_t vd_fp_texture_count(VdState *st, VdFpList which) {
    if (!st) return 0;
    switch (which) {
        case VD_FP_RUNNING:
            return st->fp_texs ? st->fp_texs->size() : 0;
        case VD_FP_LAST:
            return st->fp_last ? st->fp_last->size() : 0;
        case VD_FP_HELD:
            return st->fp_ref ? st->fp_ref->size() : 0;
    }
    return 0;
}

size_t vd_pool_count(VdState *st) {
    if (!st) return 0;
    std::lock_guard<std::mutex> g(g_vd_lock);
    return st->pool->free_buffers.size();
}

size_t vd_frame_buffer_count(VdState *st) {
    if (!st) return 0;
    std::lock_guard<std::mutex> g(g_vd_lock);
    return st->frame_bufs ? st->frame_bufs->size() : 0;
}

size_t vd_frame_texture_count(VdState *st) {
    if (!st) return 0;
    std::lock_guard<std::mutex> g(g_vd_lock);
    return st->frame_texs ? st->frame_texs->size() : 0;
}

void vd_set_draw_log(VdState *st, VdDrawLog fn, void *user) {
    if (!st) return;
    st->log = fn;
    st->log_user = user;
}