// Reads TXT records as they arrive from the network: value lookups and copies
// of arbitrary keys must stay inside the record, and a record built from the
// values found must read back the same.
#include "dnssd/dnssd.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // First byte: length of a key taken from the input; the rest is the record.
    if (size < 1) return 0;
    size_t key_length = data[0] % 16;
    if (key_length > size - 1) key_length = size - 1;
    std::string key(reinterpret_cast<const char *>(data + 1), key_length);
    const uint8_t *txt = data + 1 + key_length;
    size_t txt_length = size - 1 - key_length;
    if (txt_length > 65535) txt_length = 65535;
    const uint16_t length = static_cast<uint16_t>(txt_length);

    static const char *const kKeys[] = {"qv", "sid", "an", "dev", "kind", "os", "SID", ""};
    QvDnsTxt rebuilt;
    qvdns_txt_create(&rebuilt, 0, nullptr);
    for (const char *wanted : kKeys) {
        uint8_t value_length = 0;
        const void *value = qvdns_txt_value(length, txt, wanted, &value_length);
        if (value) {
            const uint8_t *v = static_cast<const uint8_t *>(value);
            if (v < txt || v + value_length > txt + length) __builtin_trap();
            if (wanted[0] &&
                qvdns_txt_set_value(&rebuilt, wanted, value_length, value) == QVDNS_OK) {
                uint8_t back_length = 0;
                const void *back = qvdns_txt_value(qvdns_txt_length(&rebuilt),
                                                   qvdns_txt_bytes(&rebuilt), wanted, &back_length);
                if (!back || back_length != value_length || memcmp(back, value, value_length) != 0)
                    __builtin_trap();
            }
        }
        char out[9];
        size_t copied = qvdns_txt_copy(length, txt, wanted, out, sizeof out);
        if (copied >= sizeof out || out[copied] != 0) __builtin_trap();
    }
    uint8_t value_length = 0;
    qvdns_txt_value(length, txt, key.c_str(), &value_length);
    qvdns_txt_set_value(&rebuilt, key.c_str(), value_length, txt);
    qvdns_txt_deallocate(&rebuilt);
    return 0;
}
