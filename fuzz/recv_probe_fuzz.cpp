// Fuzzes the reader of probe replies: bytes arrive in pieces into the
// 1024-byte reply buffer until the reader finds a header or gives up.
#include <stdint.h>
#include <string.h>

#include "receiver/receiver_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // Piece size is (first byte mod 32) times 33 plus 1, so 1 to 1024 bytes; a first byte of 2
    // gives pieces of 67.
    size_t piece = (size_t)(data[0] % 32) * 33 + 1;
    data++;
    size--;
    uint8_t reply[RECV_PROBE_BYTES];
    size_t held = 0;
    size_t at = 0;
    while (at < size && held < sizeof reply) {
        size_t n = size - at < piece ? size - at : piece;
        // Clamping to the free room keeps memcpy inside reply, so the loop ends once the buffer is
        // full.
        n = n < sizeof reply - held ? n : sizeof reply - held;
        memcpy(reply + held, data + at, n);
        held += n;
        at += n;
        RecvProbeReport report;
        // Filling with 0x55 means a name field the reader leaves unterminated fails the strnlen
        // checks below.
        memset(&report, 0x55, sizeof report);
        // Each call gets the whole prefix held so far, not just the new piece.
        int status = qvrecv__probe_reply(reply, held, &report);
        if (status == RECV_PROBE_FAILED) break;
        if (status == RECV_PROBE_HEADER) {
            if (strnlen(report.sid, sizeof report.sid) >= sizeof report.sid) __builtin_trap();
            if (strnlen(report.an, sizeof report.an) >= sizeof report.an) __builtin_trap();
            if (strnlen(report.dev, sizeof report.dev) >= sizeof report.dev) __builtin_trap();
            if (strnlen(report.kind, sizeof report.kind) >= sizeof report.kind) __builtin_trap();
            break;
        }
        // Any status besides failed, header or wait is a fault.
        if (status != RECV_PROBE_WAIT) __builtin_trap();
    }
    return 0;
}
