// Fuzzes the reading of a tap's note, a file anyone can plant beside a tap in
// the shared tap directory: whatever it holds, the reader keeps to its
// buffer, accepts only its own publisher's note and hands back no control
// bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vivid/tap/tap.h"
#include "vivid/tap/tap_internal.h"

static VividTapInfo g_info;
static std::string g_note;

static void set_up_once() {
    if (!g_note.empty()) return;
    char pattern[] = "/tmp/tap_note_fuzz.XXXXXX";
    if (!mkdtemp(pattern)) abort();
    setenv("QUAVERLY_TAP_DIR", pattern, 1);
    std::string dir = vivid__tap_ensure_dir();
    snprintf(g_info.path, sizeof g_info.path, "%s/fuzz.t.tap", dir.c_str());
    g_info.pid = (int32_t)getpid();
    g_note = dir + "/fuzz.t.note";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up_once();
    FILE *file = fopen(g_note.c_str(), "wb");
    if (!file) return 0;
    fwrite(data, 1, size, file);
    fclose(file);
    for (int32_t room : {1, 2, 9, VIVID_TAP_NOTE_SIZE}) {
        char text[VIVID_TAP_NOTE_SIZE + 1];
        memset(text, 'x', sizeof text);
        int32_t length = vivid_tap_note(&g_info, text, room);
        if (length < 0 || length >= room || (int32_t)strlen(text) != length) abort();
        for (int32_t i = 0; i < length; i++)
            if ((unsigned char)text[i] < 0x20 || text[i] == 0x7f) abort();
        if (text[room] != 'x') abort(); // nothing written past the room given
    }
    return 0;
}
