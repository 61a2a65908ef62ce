// Fuzzes the JSON text of the wire, both ways. Read: any bytes as a body,
// every key a reader asks for, at every room size a caller uses (an exact-size
// copy of the body, so a read past it is caught); the station's probe mark.
// Written: a hello made of arbitrary names always reads back as the cleaned
// names, is well framed, and marks a probe exactly when asked.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "stream/wire.h"

static void expect(bool condition) {
    if (!condition) abort();
}

static void read_every_key(const uint8_t *data, size_t size) {
    static const char *const keys[] = {"an", "dev", "kind", "sid", "state", "app", "", "a\"b"};
    static const size_t rooms[] = {1, 9, 16, 32, 64};
    uint8_t *body = new uint8_t[size ? size : 1];
    memcpy(body, data, size);
    for (const char *key : keys)
        for (size_t room : rooms) {
            char out[64];
            size_t n = qvwire_json_value(body, size, key, out, room);
            // A value may hold a zero byte; as a C string it then ends there.
            expect(n < room && out[n] == 0 && strlen(out) <= n);
            expect(memchr(out, '"', n) == nullptr); // a value never holds its closing quote
        }
    qvwire_hello_is_probe(body, size);
    QvWireStation station;
    qvwire_read_header(body, size, &station);
    expect(strlen(station.sid) <= 8 && strlen(station.an) <= 31 && strlen(station.dev) <= 63 &&
           strlen(station.kind) <= 15);
    delete[] body;
}

static void write_hello(const uint8_t *data, size_t size) {
    // The names of a hello a listener writes: the input split in three.
    std::string text((const char *)data, size);
    for (char &c : text)
        if (c == 0) c = 'z';
    size_t third = text.size() / 3;
    std::string app = text.substr(0, third), name = text.substr(third, third),
                machine = text.substr(2 * third);
    uint8_t message[QVWIRE_HELLO_MAX_BYTES];
    int probe = size > 0 && (data[0] & 1);
    size_t length = qvwire_encode_hello(message, sizeof message, app.c_str(), name.c_str(),
                                        machine.c_str(), probe);
    expect(length >= QVWIRE_PREFIX_BYTES);
    QvWireFrame frame;
    expect(qvwire_frame(message, length, QVWIRE_STATION_MAX_L, &frame) == QVWIRE_COMPLETE);
    expect(frame.well_formed && frame.type == QVWIRE_HELLO && frame.total == length);
    const uint8_t *body = message + QVWIRE_PREFIX_BYTES;
    expect(qvwire_hello_is_probe(body, length - QVWIRE_PREFIX_BYTES) == probe);
    char cleaned[32], cleaned_app[32], read_back[32];
    qvwire_clean_value(cleaned, sizeof cleaned, name.c_str());
    qvwire_clean_value(cleaned_app, sizeof cleaned_app, app.c_str());
    qvwire_json_value(body, length - QVWIRE_PREFIX_BYTES, "an", read_back, sizeof read_back);
    // The reading rule takes the first quoted "an" in the text, so an app value
    // that is exactly that word hides the real key; every other value reads back.
    if (strcmp(cleaned_app, "an") != 0) expect(strcmp(cleaned, read_back) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    read_every_key(data, size);
    write_hello(data, size);
    return 0;
}
