// Fuzzes the reading of the component's persisted state, which a host hands
// back from a project file: any bytes are either refused or give a state whose
// texts are terminated, whose identifier is empty or 8 lower-case hex digits,
// and which writes back to the same bytes it was read from (the fields the
// component uses); the name then cleans to a JSON-safe station name.
#include <stdint.h>
#include <string.h>

#include "plugin/state.h"

using namespace Quaverly;

static void expect(bool condition) {
    if (!condition) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy, so reading past the end is caught.
    uint8_t *bytes = new uint8_t[size ? size : 1];
    memcpy(bytes, data, size);
    SavedState state;
    memset(&state, 0x5a, sizeof state);
    if (decodeState(bytes, size, state)) {
        expect(size >= kStateBytes);
        expect(memchr(state.id, 0, sizeof state.id) && memchr(state.name, 0, sizeof state.name));
        expect(validIdentifier(state.id));
        expect(state.id[0] == 0 || strlen(state.id) == 8);
        for (size_t i = strlen(state.name); i < sizeof state.name; i++) expect(state.name[i] == 0);
        for (size_t i = strlen(state.id); i < sizeof state.id; i++) expect(state.id[i] == 0);
        uint8_t again[kStateBytes];
        encodeState(state, again);
        SavedState reread;
        expect(decodeState(again, sizeof again, reread));
        expect(reread.switches == state.switches && !strcmp(reread.id, state.id) &&
               !strcmp(reread.name, state.name));
        char cleaned[32];
        cleanStationName(state.name, cleaned);
        expect(cleaned[31] == 0 && strlen(cleaned) <= 31);
        for (const char *c = cleaned; *c; c++)
            expect(*c != '"' && *c != '\\' && static_cast<unsigned char>(*c) >= 0x20);
    }
    delete[] bytes;
    return 0;
}
