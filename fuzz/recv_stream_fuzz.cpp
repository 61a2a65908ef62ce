// Fuzzes the connection worker's message loop: bytes from a station arrive in
// pieces of a size the input chooses and are parsed as the net thread does
// after every recv, including header, state, audio, pong and goodbye handling.
#include <stdint.h>
#include <string.h>

#include "receiver/receiver_internal.h"

static QvRecv *receiver;
static SourceSlot *slot;

static void setup() {
    // No probe range and nothing selected: the receiver's own threads stay idle.
    receiver = qvrecv__create("Fuzz", "fuzz", nullptr, 0, 1, 0, 1, nullptr, nullptr);
    if (!receiver) __builtin_trap();
    qvrecv__seen(receiver, "f00df00d", "Fuzz", "fuzz", "output", "", 0, 0);
    slot = &receiver->slots[0];
    if (!slot->used || !slot->rxBuf || !slot->sampleRing) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!receiver) setup();
    if (size < 1) return 0;
    // The first byte sets the size of each piece, as recv might deliver them.
    size_t piece = (size_t)(data[0] % 64) * 61 + 1;
    data++;
    size--;
    slot->rxFill = 0;
    slot->haveIndex = 0;
    uint64_t written = slot->writePos.load(std::memory_order_relaxed);
    // Every frame written is accounted for: received in a block or filled in for a gap.
    uint64_t accounted = slot->received.load(std::memory_order_relaxed) +
                         slot->filled.load(std::memory_order_relaxed);
    size_t at = 0;
    while (at < size) {
        size_t room = RECV_RX_BYTES - (size_t)slot->rxFill;
        size_t n = size - at < piece ? size - at : piece;
        n = n < room ? n : room;
        if (n == 0) __builtin_trap(); // a partial message never fills the buffer
        memcpy(slot->rxBuf + slot->rxFill, data + at, n);
        slot->rxFill += (int32_t)n;
        at += n;
        if (slot->rxFill < 4) continue;
        if (qvrecv__net_consume(receiver, slot) < 0) {
            // The connection would close; a new one starts from scratch.
            slot->rxFill = 0;
            slot->haveIndex = 0;
        }
        if (slot->rxFill < 0 || slot->rxFill >= RECV_RX_BYTES) __builtin_trap();
    }
    uint64_t now = slot->writePos.load(std::memory_order_relaxed);
    if (now < written) __builtin_trap();
    if (slot->received.load(std::memory_order_relaxed) +
            slot->filled.load(std::memory_order_relaxed) - accounted !=
        now - written)
        __builtin_trap();
    if (slot->resetPos.load(std::memory_order_relaxed) > now) __builtin_trap();
    if (strnlen(slot->an, sizeof slot->an) == sizeof slot->an) __builtin_trap();
    if (strnlen(slot->kind, sizeof slot->kind) == sizeof slot->kind) __builtin_trap();
    return 0;
}
