// Tests of the PNG support library: a texture saved in either pixel format
// reads back as the same RGBA pixels, and bad arguments fail cleanly.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/png.h"
#include "vivid/draw/gpu.h"

namespace {

// Each pass fills a 3×2 texture (24 bytes, four per pixel) in one format, saves it, reads it back
// and compares channel by channel, so both formats go through the same checks.
TEST(PngTest, SavedPictureReadsBackAsRgba) {
    VividGpuDevice *dev = vivid_gpu_device_create();
    for (uint32_t format : {VIVID_PIXEL_RGBA8, VIVID_PIXEL_BGRA8}) {
        VividGpuTexture *tex = vivid_gpu_texture_create(dev, 3, 2, format);
        std::vector<uint8_t> bytes(3 * 2 * 4);
        // The pattern i*11+3 wraps modulo 256 and gives neighbouring channels different values, so
        // a swapped channel shows: the first pixel is 3, 14, 25, 36.
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8_t)(i * 11 + 3);
        vivid_gpu_texture_write(tex, bytes.data());
        std::string path = std::string(QV_BINARY_DIR) + "/png_test_roundtrip.png";
        ASSERT_EQ(qvpng_save_texture(tex, path.c_str()), 0);
        int32_t w = 0, h = 0;
        uint8_t *rgba = qvpng_read_rgba(path.c_str(), &w, &h);
        ASSERT_NE(rgba, nullptr);
        EXPECT_EQ(w, 3);
        EXPECT_EQ(h, 2);
        // In BGRA the texture's first byte is blue, so read-back red must equal byte 2 and blue
        // byte 0, while green and alpha keep their places; the first pixel 3, 14, 25, 36 should
        // read back as 25, 14, 3, 36.
        bool bgra = format == VIVID_PIXEL_BGRA8;
        for (size_t i = 0; i < bytes.size(); i += 4) {
            EXPECT_EQ(rgba[i], bytes[i + (bgra ? 2 : 0)]);
            EXPECT_EQ(rgba[i + 1], bytes[i + 1]);
            EXPECT_EQ(rgba[i + 2], bytes[i + (bgra ? 0 : 2)]);
            EXPECT_EQ(rgba[i + 3], bytes[i + 3]);
        }
        // The read buffer belongs to the caller and is released with free.
        free(rgba);
        // Both passes use the same path, so the file is removed before the next pass writes it.
        remove(path.c_str());
        vivid_gpu_texture_release(tex);
    }
    vivid_gpu_device_release(dev);
}

TEST(PngTest, SaveRejectsBadArguments) {
    VividGpuDevice *dev = vivid_gpu_device_create();
    VividGpuTexture *tex = vivid_gpu_texture_create(dev, 2, 2, VIVID_PIXEL_RGBA8);
    // A null texture, a null path and a path in a directory that does not exist must each return
    // -1.
    EXPECT_EQ(qvpng_save_texture(nullptr, "/tmp/x.png"), -1);
    EXPECT_EQ(qvpng_save_texture(tex, nullptr), -1);
    EXPECT_EQ(qvpng_save_texture(tex, "/nonexistent-dir/x.png"), -1);
    vivid_gpu_texture_release(tex);
    vivid_gpu_device_release(dev);
}

TEST(PngTest, ReadRejectsWhatIsNotAPicture) {
    const std::string junk = std::string(QV_BINARY_DIR) + "/png_test_junk.png";
    FILE *f = fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("not a picture at all", f);
    fclose(f);
    struct Case {
        const char *name;
        const char *path;
    } cases[] = {{"missing file", "/nonexistent-dir/x.png"},
                 {"not a PNG", junk.c_str()},
                 {"null path", nullptr}};
    for (const Case &c : cases) {
        // Width and height start at 7, so the checks below prove that a failed read sets them to
        // 0.
        int32_t w = 7, h = 7;
        EXPECT_EQ(qvpng_read_rgba(c.path, &w, &h), nullptr) << c.name;
        EXPECT_EQ(w, 0) << c.name;
        EXPECT_EQ(h, 0) << c.name;
    }
    // A null height pointer must also make the read return null.
    int32_t w = 0;
    EXPECT_EQ(qvpng_read_rgba(junk.c_str(), &w, nullptr), nullptr);
    remove(junk.c_str());
}

} // namespace
