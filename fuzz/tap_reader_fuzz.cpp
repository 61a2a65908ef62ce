// Fuzzes the reading side of taps on files anyone can plant in the shared tap
// directory: a listing and an open over arbitrary bytes, and reads after the
// header's indexes change under an open reader.
//
// Input: one byte of flags, 16 bytes of indexes, then the file.
//   flag 1: the header's process id is replaced by this process's, so that a
//           file with the alive bit set counts as live and is opened
//   flag 2: after the open, the write index and the claimed index become the
//           two little-endian 64-bit numbers of bytes 1 to 16
//   flag 4: after the open, the file is cut to (byte 1 x 16) bytes, so reads
//           fault past its end and must end the tap instead of the process
#include <fcntl.h>
#include <stdint.h>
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
    char pattern[] = "/tmp/tap_reader_fuzz.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    setenv("QUAVERLY_TAP_DIR", pattern, 1);
    g_path = std::string(vivid__tap_ensure_dir()) + "/fuzz.t.tap";
}

static bool plant(const std::vector<uint8_t> &file) {
    int fd = open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, file.data(), file.size()) == (ssize_t)file.size();
    close(fd);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up_once();
    if (size < 17) return 0;
    const uint8_t flags = data[0];
    const uint8_t *indexes = data + 1;
    std::vector<uint8_t> file(data + 17, data + size);
    if ((flags & 1) && file.size() >= VIVID_TAP_OFF_PID + 4) {
        uint32_t pid = (uint32_t)getpid();
        for (int i = 0; i < 4; i++) file[VIVID_TAP_OFF_PID + i] = (uint8_t)(pid >> (8 * i));
    }

    // A listing reports the file, leaves it or deletes it.
    if (!plant(file)) return 0;
    VividTapInfo infos[2];
    int32_t listed = vivid_tap_list(infos, 2);
    for (int32_t i = 0; i < listed; i++)
        if (strnlen(infos[i].app, sizeof infos[i].app) == sizeof infos[i].app ||
            strnlen(infos[i].name, sizeof infos[i].name) == sizeof infos[i].name)
            abort(); // names must come back terminated

    // An open, and reads that follow the header wherever it points.
    if (!plant(file)) return 0;
    VividTapReader *reader = vivid_tap_open("fuzz", "t");
    if (reader) {
        if (flags & 2) {
            int fd = open(g_path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t ignored = pwrite(fd, indexes, 8, VIVID_TAP_OFF_WRITE_INDEX);
                ignored = pwrite(fd, indexes + 8, 8, VIVID_TAP_OFF_CLAIM);
                (void)ignored;
                close(fd);
            }
        }
        if ((flags & 4) && truncate(g_path.c_str(), (off_t)indexes[0] * 16) != 0) abort();
        float out[2 * 300];
        uint64_t lost = 0;
        const int32_t asks[] = {300, 1, 64};
        for (int32_t ask : asks) {
            int32_t n = vivid_tap_read(reader, out, ask, &lost);
            if (n > ask) abort();
            if ((flags & 4) && n > 0 && vivid__tap_reader_end(reader) == VIVID_TAP_END_CUT)
                abort(); // frames from a file cut short are never handed out
        }
        vivid_tap_reader_channels(reader);
        vivid_tap_reader_rate(reader);
        vivid_tap_reader_engine_frame(reader);
        vivid_tap_reader_close(reader);
    }
    unlink(g_path.c_str());
    return 0;
}
