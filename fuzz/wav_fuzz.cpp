// Fuzzes the WAV reader the host tool uses for its --input file: any bytes
// either decode to frames that lie inside the input or are refused with a reason.
#include <stdint.h>
#include <string.h>

#include "toolkit/wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so reading past the end is caught.
    uint8_t *bytes = new uint8_t[size ? size : 1];
    memcpy(bytes, data, size);
    QvWavInfo info;
    char why[64] = "";
    float *stereo = qvwav_decode(bytes, size, "input", &info, why, sizeof why);
    if (stereo) {
        const uint64_t frame_bytes = (uint64_t)info.channels * (info.bits / 8u);
        if (info.frames == 0 || info.data_offset + info.frames * frame_bytes > size)
            __builtin_trap();
        float sum = 0.0f;
        for (uint64_t i = 0; i < info.frames * 2; i++) sum += stereo[i];
        (void)sum;
        qvwav_free(stereo);
    } else if (why[0] == 0) {
        __builtin_trap(); // every refusal says why
    }
    delete[] bytes;
    return 0;
}
