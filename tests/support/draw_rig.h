// draw_rig.h: a draw context with one frame texture on the software GPU, for
// the renderer's tests and benchmarks.
//
// The rig owns a device, a context drawing in the texture's pixel format, the
// texture and the frame record in flight. new_frame presents and releases the
// previous frame record and starts a new one on the texture; the pixels read
// back as red, green, blue, alpha whatever the format.
#ifndef QV_TESTS_SUPPORT_DRAW_RIG_H
#define QV_TESTS_SUPPORT_DRAW_RIG_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "pixel.h"
#include "vivid/draw/draw.h"
#include "vivid/draw/gpu.h"

// One pixel of any texture as red, green, blue, alpha.
inline Px texture_pixel(const VividGpuTexture *tex, int x, int y) {
    const size_t w = (size_t)vivid_gpu_texture_width(tex);
    const uint8_t *p = vivid_gpu_texture_bytes(tex) + ((size_t)y * w + (size_t)x) * 4;
    return vivid_gpu_texture_format(tex) == VIVID_PIXEL_BGRA8 ? Px{p[2], p[1], p[0], p[3]}
                                                              : Px{p[0], p[1], p[2], p[3]};
}

struct DrawRig {
    DrawRig(int width, int height, uint32_t pixel_format = VIVID_PIXEL_BGRA8)
        : w(width), h(height), format(pixel_format) {
        dev = vivid_gpu_device_create();
        d = vivid_draw_create(dev, format);
        tex = vivid_gpu_texture_create(dev, w, h, format);
    }

    ~DrawRig() {
        vivid_draw_destroy(d);
        finish_frame();
        vivid_gpu_texture_release(tex);
        vivid_gpu_device_release(dev);
    }

    DrawRig(const DrawRig &) = delete;
    DrawRig &operator=(const DrawRig &) = delete;

    // A new frame record on the texture; the frame size defaults to the
    // texture's. With clear, the first pass clears to the colour.
    void new_frame(bool clear = true, VividColor color = {0, 0, 0, 1}, int32_t frame_w = 0,
                   int32_t frame_h = 0) {
        finish_frame();
        frame = vivid_gpu_frame_create(dev);
        vivid_draw_frame(d, frame, tex, frame_w > 0 ? frame_w : w, frame_h > 0 ? frame_h : h, clear,
                         color.r, color.g, color.b, color.a);
    }

    // Presents the frame record in flight (running its completion handlers) and releases it.
    void finish_frame() {
        if (!frame) return;
        vivid_gpu_frame_present(frame);
        vivid_gpu_frame_release(frame);
        frame = nullptr;
    }

    Px pixel(int x, int y) const {
        const uint8_t *p = vivid_gpu_texture_bytes(tex) + ((size_t)y * (size_t)w + (size_t)x) * 4;
        return format == VIVID_PIXEL_BGRA8 ? Px{p[2], p[1], p[0], p[3]}
                                           : Px{p[0], p[1], p[2], p[3]};
    }

    // Pixels that differ from the background.
    int lit_pixels(Px background = {0, 0, 0, 255}) const {
        int n = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) n += !(pixel(x, y) == background);
        return n;
    }

    std::vector<uint8_t> snapshot() const {
        const uint8_t *p = vivid_gpu_texture_bytes(tex);
        return std::vector<uint8_t>(p, p + (size_t)w * (size_t)h * 4);
    }

    int w, h;
    uint32_t format;
    VividGpuDevice *dev = nullptr;
    VividDraw *d = nullptr;
    VividGpuTexture *tex = nullptr;
    VividGpuFrame *frame = nullptr;
};

#endif
