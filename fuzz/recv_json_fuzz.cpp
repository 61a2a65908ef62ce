// Fuzzes the JSON value reader used for headers, state messages and probe
// replies. The first byte picks the key and the size of the output.
#include <stdint.h>
#include <string.h>

#include "receiver/receiver_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const keys[] = {"an", "kind", "sid", "dev", "state", "", "a\"b"};
    static const size_t sizes[] = {1, 9, 16, 32, 64};
    if (size < 1) return 0;
    const char *key = keys[data[0] % (sizeof keys / sizeof keys[0])];
    size_t out_size = sizes[(data[0] >> 3) % (sizeof sizes / sizeof sizes[0])];
    // An exact-size copy of the body, so reading past it is caught.
    uint8_t *body = new uint8_t[size - 1 ? size - 1 : 1];
    memcpy(body, data + 1, size - 1);
    char out[64];
    size_t n = qvrecv__json_value(body, size - 1, key, out, out_size);
    delete[] body;
    if (n >= out_size || out[n] != 0) __builtin_trap();
    if (memchr(out, '"', n)) __builtin_trap(); // a value never holds its closing quote
    return 0;
}
