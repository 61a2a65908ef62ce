/* state.cpp: the persisted state's bytes and the station name's cleaning. */
#include "plugin/state.h"

#include <string.h>

#include "stream/wire.h"

namespace Quaverly {

static void putU32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

static uint32_t getU32(const uint8_t *bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return value;
}

/* Offsets of the fields. */
enum : size_t { kVersionAt = 0, kSwitchesAt = 4, kIdAt = 8, kNameAt = 17 };
static_assert(kNameAt + 32 == kStateBytes, "persisted state is 49 bytes");

void encodeState(const SavedState &state, uint8_t out[kStateBytes]) {
    putU32(out + kVersionAt, kStateVersion);
    putU32(out + kSwitchesAt, state.switches);
    memcpy(out + kIdAt, state.id, 9);
    memcpy(out + kNameAt, state.name, 32);
}

/* Readers ignore everything after a text's first zero byte; so does the
 * component, whose texts are saved again zero-padded. */
static void zeroAfterTerminator(char *text, size_t size) {
    size_t length = strnlen(text, size);
    memset(text + length, 0, size - length);
}

bool decodeState(const uint8_t *bytes, size_t size, SavedState &out) {
    if (!bytes || size < kStateBytes || getU32(bytes + kVersionAt) != kStateVersion) return false;
    SavedState read;
    read.switches = getU32(bytes + kSwitchesAt);
    memcpy(read.id, bytes + kIdAt, 9);
    memcpy(read.name, bytes + kNameAt, 32);
    read.id[8] = 0;
    read.name[31] = 0;
    zeroAfterTerminator(read.id, sizeof read.id);
    zeroAfterTerminator(read.name, sizeof read.name);
    if (!validIdentifier(read.id)) return false;
    out = read;
    return true;
}

bool validIdentifier(const char id[9]) {
    if (id[0] == 0) return true;
    for (int i = 0; i < 8; i++) {
        if (!strchr("0123456789abcdef", id[i]) || id[i] == 0) return false;
    }
    return true;
}

void cleanStationName(const char *text, char out[32]) {
    memset(out, 0, 32);
    if (!text) return;
    while (*text == ' ') text++;
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == ' ') length--;
    // The trimmed name, one byte longer than fits when it is too long, so the
    // wire's value cleaning knows to cut it (never inside a character).
    char trimmed[33];
    const size_t kept = length < 32 ? length : 32;
    memcpy(trimmed, text, kept);
    trimmed[kept] = 0;
    qvwire_clean_value(out, 32, trimmed);
}

} // namespace Quaverly
