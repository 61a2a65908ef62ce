// Fuzzes a probe's reading of a station's reply: bytes arrive in pieces (of a
// size the first byte chooses) into the 1024-byte reply buffer until the
// reader finds a header or gives up, as the receiver's probes read them.
#include <stdint.h>
#include <string.h>

#include "stream/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t piece = (size_t)(data[0] % 32) * 33 + 1;
    data++;
    size--;
    uint8_t reply[QVWIRE_PROBE_REPLY_BYTES];
    size_t held = 0;
    size_t at = 0;
    while (at < size && held < sizeof reply) {
        size_t n = size - at < piece ? size - at : piece;
        n = n < sizeof reply - held ? n : sizeof reply - held;
        memcpy(reply + held, data + at, n);
        held += n;
        at += n;
        QvWireStation station;
        memset(&station, 0x55, sizeof station);
        int status = qvwire_probe_reply(reply, held, &station);
        if (status == QVWIRE_PROBE_FAILED) break;
        if (status == QVWIRE_PROBE_HEADER) {
            if (strnlen(station.sid, sizeof station.sid) >= sizeof station.sid) __builtin_trap();
            if (strnlen(station.an, sizeof station.an) >= sizeof station.an) __builtin_trap();
            if (strnlen(station.dev, sizeof station.dev) >= sizeof station.dev) __builtin_trap();
            if (strnlen(station.kind, sizeof station.kind) >= sizeof station.kind) __builtin_trap();
            break;
        }
        if (status != QVWIRE_PROBE_WAIT) __builtin_trap();
        // A full buffer always holds a whole first message or was refused.
        if (held == sizeof reply) __builtin_trap();
    }
    return 0;
}
