// Feeds arbitrary bytes from a listener into the station's inbox the way the
// worker receives them (in pieces that fit the free room) and checks that the
// slot stays consistent.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "stream/stream.h"
#include "stream/stream_internal.h"

static QvStation *g_station;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The station logs every hello to standard error; run with -close_fd_mask=2
    // to keep that out of the fuzzer's own output.
    g_station = new QvStation;
    if (qvstream_init(g_station, "fuzz", "Fuzz", "output", "out", 0, "") != 0) abort();
    return 0;
}

static void reset(QvListenerSlot *slot) {
    slot->inUse = true;
    slot->helloSeen = slot->probe = false;
    slot->an[0] = slot->dev[0] = 0;
    slot->head = slot->count = slot->sent = 0;
    slot->inboxFill = 0;
}

static void check(const QvListenerSlot *slot) {
    if (slot->inboxFill < 0 || slot->inboxFill > QVSTREAM_INBOX_BYTES || slot->count < 0 ||
        slot->count > QVSTREAM_QUEUE_ENTRIES || slot->head < 0 ||
        slot->head >= QVSTREAM_QUEUE_ENTRIES)
        abort();
    for (const char *p = slot->an; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (unsigned char)*p < 0x20) abort();
    if (strlen(slot->an) > 31 || strlen(slot->dev) > 31) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QvListenerSlot *slot = &g_station->slots[0];
    reset(slot);
    // The first byte chooses the piece size, so messages arrive split and joined.
    size_t piece = size ? (size_t)data[0] % 97 + 1 : 1;
    for (size_t at = size ? 1 : 0; at < size;) {
        size_t room = (size_t)(QVSTREAM_INBOX_BYTES - slot->inboxFill);
        size_t n = size - at < piece ? size - at : piece;
        if (n > room) n = room;
        memcpy(slot->inbox + slot->inboxFill, data + at, n);
        slot->inboxFill += (int32_t)n;
        at += n;
        if (!qvstream__parse_inbox(g_station, slot))
            reset(slot); // the worker ends such a connection
        check(slot);
        // A full inbox always holds a whole message, so the station never stalls.
        if (slot->inboxFill == QVSTREAM_INBOX_BYTES) abort();
    }
    return 0;
}
