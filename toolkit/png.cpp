/* png.cpp: PNG files through libpng's simplified interface. */
#include "toolkit/png.h"

#include <png.h>
#include <stdlib.h>

#include <vector>

// Copies the texture into a packed RGBA buffer, swapping the first and third byte of each pixel
// when the source is BGRA, and hands it to libpng with rows of w * 4 bytes. The source is read as
// w * h contiguous 4-byte pixels, the same layout as the copy.
extern "C" int32_t qvpng_save_texture(const VividGpuTexture *tex, const char *path) {
    if (!tex || !path) return -1;
    const int32_t w = vivid_gpu_texture_width(tex), h = vivid_gpu_texture_height(tex);
    const uint8_t *src = vivid_gpu_texture_bytes(tex);
    const bool bgra = vivid_gpu_texture_format(tex) == VIVID_PIXEL_BGRA8;

    std::vector<uint8_t> rgba((size_t)w * (size_t)h * 4);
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
    int ok = png_image_write_to_file(&img, path, 0, rgba.data(), (png_int_32)w * 4, nullptr);
    // png_image_free releases libpng's internal state whether the write succeeded or not.
    png_image_free(&img);
    return ok ? 0 : -1;
}

// Width and height are zeroed before any other check, so every later failure leaves 0 x 0.
extern "C" uint8_t *qvpng_read_rgba(const char *path, int32_t *w, int32_t *h) {
    if (!w || !h) return nullptr;
    *w = 0;
    *h = 0;
    if (!path) return nullptr;
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path)) return nullptr;
    // Setting the format after begin_read makes libpng convert any colour type to 8-bit RGBA;
    // PNG_IMAGE_SIZE then gives width * height * 4 bytes.
    img.format = PNG_FORMAT_RGBA;
    uint8_t *rgba = (uint8_t *)malloc(PNG_IMAGE_SIZE(img));
    if (!rgba) {
        png_image_free(&img);
        return nullptr;
    }
    // A row stride of 0 asks for packed rows, top row first.
    if (!png_image_finish_read(&img, nullptr, rgba, 0, nullptr)) {
        free(rgba); // finish_read frees the image on failure
        return nullptr;
    }
    *w = (int32_t)img.width;
    *h = (int32_t)img.height;
    return rgba;
}
