/* state.h: the bytes of the component's persisted state, read and written in
 * one place, and the cleaning of BX's station name.
 *
 * The host saves 49 little-endian bytes per component and hands them back,
 * possibly edited or damaged, when a project loads: a version (uint32, 1),
 * the switches (uint32: bit 0 "Broadcast", bit 1 "Bypass"), RX's selected
 * station identifier (9 bytes: 8 lower-case hexadecimal digits and a zero,
 * or empty) and a name (32 bytes, zero-terminated: BX's station name or the
 * name of RX's source). Plain functions without SDK types, so the decoder is
 * fuzzed on its own; any thread, no state.
 */
#ifndef QV_PLUGIN_STATE_H
#define QV_PLUGIN_STATE_H

#include <stddef.h>
#include <stdint.h>

namespace Quaverly {

enum : uint32_t {
    kStateBytes = 4 + 4 + 9 + 32,
    kStateVersion = 1,
    kSwitchBroadcast = 1u << 0,
    kSwitchBypass = 1u << 1
};

/* What the 49 bytes say. Texts are always zero-terminated and zero-padded
 * (whatever followed a text's first zero byte is dropped). */
struct SavedState {
    uint32_t switches; /* kSwitch* bits as stored (other bits kept, never acted on) */
    char id[9];        /* empty, or 8 lower-case hexadecimal digits */
    char name[32];
};

/* Writes state into out (kStateBytes). */
void encodeState(const SavedState &state, uint8_t out[kStateBytes]);

/* Reads the first kStateBytes of bytes (size of them held) into out. False,
 * with out untouched, when fewer are held, the version is not 1 or the
 * identifier is neither empty nor 8 lower-case hexadecimal digits. */
bool decodeState(const uint8_t *bytes, size_t size, SavedState &out);

/* A station identifier is empty, or starts with 8 lower-case hex digits. */
bool validIdentifier(const char id[9]);

/* Cleans a station name into out (32 bytes, zero-padded): outer spaces
 * dropped, at most 31 bytes without cutting a UTF-8 character, quotes and
 * backslashes replaced so the name is safe inside JSON text, control bytes
 * turned into spaces. Null text gives the empty name. */
void cleanStationName(const char *text, char out[32]);

} // namespace Quaverly

#endif
