// Fuzzes the reading of tap files, which anyone can plant in the shared tap
// directory: the header checks on arbitrary bytes, and a publisher meeting
// such a file under the name it wants to publish.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vivid/tap/tap.h"
#include "vivid/tap/tap_internal.h"

static std::string g_path;

static void set_up_once() {
    if (!g_path.empty()) return;
    char pattern[] = "/tmp/tap_header_fuzz.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    setenv("QUAVERLY_TAP_DIR", pattern, 1);
    g_path = std::string(vivid__tap_ensure_dir()) + "/fuzz.t.tap";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up_once();
    // The checks read only the header and never beyond size.
    std::vector<uint8_t> header(data, data + size);
    if (vivid__tap_valid(header.data(), header.size())) {
        vivid__tap_live(header.data());
        vivid__tap_count_listeners_at(header.data(),
                                      vivid__tap_get_u32(header.data(), VIVID_TAP_OFF_HEARTBEAT));
    }
    // The same bytes as a file in the publisher's way.
    FILE *file = fopen(g_path.c_str(), "wb");
    if (!file) return 0;
    fwrite(data, 1, size, file);
    fclose(file);
    VividTap *tap = vivid_tap_publish("fuzz", "t", 1, 64, nullptr, 0, 48000.0);
    if (tap) {
        float samples[8] = {0.5f};
        vivid_tap_write(tap, samples, nullptr, 8, 0);
        vivid_tap_close(tap);
    }
    unlink(g_path.c_str());
    return 0;
}
