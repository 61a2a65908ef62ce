/* png.h: PNG pictures of renderer textures, for the tools and tests.
 *
 * Programs that show what the renderer drew (frame dumps, screenshots,
 * reference pictures in tests) save a texture of the software GPU as an 8-bit
 * RGBA PNG file and read such files back for comparison. This is a support
 * library for tools and tests: the plug-in bundle never links it, so the
 * bundle needs no image library at load time.
 *
 * The functions keep no state and may be called from any thread, one texture
 * per thread at a time (a texture being drawn into must not be saved).
 */
#ifndef QV_TOOLKIT_PNG_H
#define QV_TOOLKIT_PNG_H

#include <stdint.h>

#include "vivid/draw/gpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the texture as an 8-bit RGBA PNG file (either pixel format is
 * turned into red, green, blue, alpha). 0 on success, -1 for a null texture
 * or path or a file that cannot be written. */
int32_t qvpng_save_texture(const VividGpuTexture *tex, const char *path);

/* Reads a PNG file of any colour type as 8-bit RGBA: a malloc'd block of
 * w * h * 4 bytes, rows from the top, that the caller frees with free(); the
 * size goes through w and h. Null (and 0 x 0) when the file is missing or is
 * not a PNG picture, or a pointer is null. */
uint8_t *qvpng_read_rgba(const char *path, int32_t *w, int32_t *h);

#ifdef __cplusplus
}
#endif

#endif
