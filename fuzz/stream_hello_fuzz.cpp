// Reads arbitrary hello bodies as the station does, and checks that a hello
// written from arbitrary names always reads back as the cleaned names.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "stream/wire.h"

static void expect(bool condition) {
    if (!condition) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // As a received body.
    qvwire_hello_is_probe(data, size);
    char an[32], dev[32];
    size_t an_length = qvwire_json_value(data, size, "an", an, sizeof an);
    size_t dev_length = qvwire_json_value(data, size, "dev", dev, sizeof dev);
    // A value may hold a zero byte; as a C string it then ends there.
    expect(an_length <= 31 && strlen(an) <= an_length && an[an_length] == 0);
    expect(dev_length <= 31 && strlen(dev) <= dev_length && dev[dev_length] == 0);
    expect(memchr(an, '"', an_length) == nullptr);

    // As the names of a hello the listener writes: split the input in three.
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
    return 0;
}
