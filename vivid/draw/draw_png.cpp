/* draw_png.cpp: saves a texture as a PNG file so a person can look at it. */
#include <png.h>
#include <stdio.h>

#include <vector>

#include "vivid/draw/draw.h"
#include "vivid/draw/gpu.h"

// Returns 0 once libpng has written the file, and -1 for a null argument or a failed write.
extern "C" QV_EXPORT int32_t vivid__draw_save_png(const VividGpuTexture *tex, const char *path) {
    if (!tex || !path) return -1;
    const int32_t w = vivid_gpu_texture_width(tex), h = vivid_gpu_texture_height(tex);
    const uint8_t *src = vivid_gpu_texture_bytes(tex);
    const bool bgra = vivid_gpu_texture_format(tex) == VIVID_PIXEL_BGRA8;

    std::vector<uint8_t> rgba((size_t)w * (size_t)h * 4);
    // Rows carry no padding, so one index walks both buffers; for BGRA8 bytes 0 and 2 swap,
    // turning blue, green, red, alpha into red, green, blue, alpha.
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i + 0] = src[i + (bgra ? 2 : 0)];
        rgba[i + 1] = src[i + 1];
        rgba[i + 2] = src[i + (bgra ? 0 : 2)];
        rgba[i + 3] = src[i + 3];
    }

    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w;
    img.height = (png_uint_32)h;
    img.format = PNG_FORMAT_RGBA;
    // The row stride of width * 4 bytes matches the packed copy built above.
    int ok = png_image_write_to_file(&img, path, 0, rgba.data(), (png_int_32)w * 4, nullptr);
    png_image_free(&img);
    return ok ? 0 : -1;
}
