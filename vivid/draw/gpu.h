/* gpu.h: the software GPU that the renderer draws with.
 *
 * The renderer (draw.h) draws into CPU pixel buffers through a software
 * rasteriser with a small object model of its own: a device, textures (pixel
 * buffers in BGRA8 or RGBA8) and frame records, which stand for a command
 * buffer and its drawable. A client makes a device once, makes the textures
 * it shows, and for every frame makes a frame record, hands it to
 * vivid_draw_frame, presents it when the drawing is done and releases it.
 *
 * Ownership: devices, textures and frames are reference counted. Each
 * *_create hands the caller one reference and each *_release gives it back;
 * the renderer keeps its own references where it needs them (a context keeps
 * its device, a frame keeps the textures it sampled until it is presented)
 * and holds a frame and its drawable texture only weakly.
 *
 * Threads: objects are made, written and drawn into on the drawing thread.
 * vivid_gpu_frame_present may run on any thread once the drawing of that
 * frame is done; it runs the frame's completion handlers there.
 *
 * Every function accepts null and then does nothing or returns 0 / null.
 */
#ifndef QV_VIVID_GPU_H
#define QV_VIVID_GPU_H

#include <stdbool.h>
#include <stdint.h>

#include "compat/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel formats of textures and contexts. */
enum {
    VIVID_PIXEL_RGBA8 = 70, /* bytes red, green, blue, alpha */
    VIVID_PIXEL_BGRA8 = 80  /* bytes blue, green, red, alpha */
};

/* Frame record states (the command buffer's status). */
enum {
    VIVID_FRAME_NOT_ENQUEUED = 0, /* still takes render passes */
    VIVID_FRAME_COMMITTED = 2,    /* committed; no more passes open on it */
    VIVID_FRAME_COMPLETED = 4     /* presented; completion handlers have run */
};

#ifndef QV_VIVID_GPU_OBJECTS
#define QV_VIVID_GPU_OBJECTS
typedef struct VividGpuDevice VividGpuDevice;
typedef struct VividGpuTexture VividGpuTexture;
typedef struct VividGpuFrame VividGpuFrame;
#endif

/* ---- Device -------------------------------------------------------------- */

/* A new device, or null when memory runs out. Any thread. */
QV_EXPORT VividGpuDevice *vivid_gpu_device_create(void);
/* Gives back the caller's reference; contexts made on it keep their own. */
QV_EXPORT void vivid_gpu_device_release(VividGpuDevice *dev);

/* ---- Textures ------------------------------------------------------------ */

/* A texture of w x h pixels (1..16384 each) in format 70 or 80, every byte 0.
 * Null for a null device, a bad size or format, or no memory. */
QV_EXPORT VividGpuTexture *vivid_gpu_texture_create(VividGpuDevice *dev, int32_t w, int32_t h,
                                                    uint32_t format);
/* Gives back the caller's reference; a frame still drawing with it keeps it alive. */
QV_EXPORT void vivid_gpu_texture_release(VividGpuTexture *tex);
/* Size and format; 0 for null. */
QV_EXPORT int32_t vivid_gpu_texture_width(const VividGpuTexture *tex);
QV_EXPORT int32_t vivid_gpu_texture_height(const VividGpuTexture *tex);
QV_EXPORT uint32_t vivid_gpu_texture_format(const VividGpuTexture *tex);
/* The pixel bytes, rows of width * 4 bytes from the top, in the texture's own
 * format. Valid while the caller holds its reference; null for null. */
QV_EXPORT const uint8_t *vivid_gpu_texture_bytes(const VividGpuTexture *tex);
/* Copies width * height * 4 bytes (rows top down, no gaps) into the texture. */
QV_EXPORT void vivid_gpu_texture_write(VividGpuTexture *tex, const uint8_t *bytes);

/* ---- Frames -------------------------------------------------------------- */

/* A new frame record (command buffer and drawable) in state 0, or null. */
QV_EXPORT VividGpuFrame *vivid_gpu_frame_create(VividGpuDevice *dev);
/* The frame's state: one of VIVID_FRAME_*; 0 for null. */
QV_EXPORT uint32_t vivid_gpu_frame_status(const VividGpuFrame *frame);
/* Commits the frame: no render pass opens on it afterwards. Drawing thread. */
QV_EXPORT void vivid_gpu_frame_commit(VividGpuFrame *frame);
/* Presents the frame (committing it first if needed) and runs its completion
 * handlers once, on the calling thread; any thread after the drawing is done. */
QV_EXPORT void vivid_gpu_frame_present(VividGpuFrame *frame);
/* Gives back the caller's reference. A frame released unpresented never runs
 * its handlers; what they would have returned is freed instead. */
QV_EXPORT void vivid_gpu_frame_release(VividGpuFrame *frame);
/* Makes a presented frame record take render passes again (state 0) for the
 * next frame, after vivid_gpu_frame_present has returned. True when the
 * record is ready (also when it was still in state 0); false for null and for
 * a frame committed but not yet presented, which must be presented first.
 * Drawing thread. A client that draws continuously may keep one record this
 * way: once the renderer's pools are warm, such a frame allocates nothing. */
QV_EXPORT bool vivid_gpu_frame_reuse(VividGpuFrame *frame);

#ifdef __cplusplus
}
#endif

#endif
