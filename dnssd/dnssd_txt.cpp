/* dnssd_txt.cpp: TXT records, the key=value strings a service carries: built
 * by a station before it registers, read by a receiver from what a resolve
 * delivers. A record is a sequence of strings, each one length byte and up to
 * 255 bytes; keys compare without regard to ASCII case and the first one
 * wins. Everything here is plain byte work on the caller's memory (or storage
 * this file grows), with no daemon involved; any thread. See dnssd.h. */
#include <stdlib.h>
#include <string.h>

#include "dnssd/dnssd.h"

namespace {

/* Length of the key part of one TXT string (up to '=' or its end). */
size_t key_length(const unsigned char *item, size_t size) {
    const void *equals = memchr(item, '=', size);
    return equals ? static_cast<size_t>(static_cast<const unsigned char *>(equals) - item) : size;
}

bool same_key(const unsigned char *item, size_t length, const char *key, size_t key_len) {
    if (length != key_len) return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char a = item[i], b = static_cast<unsigned char>(key[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

/* Offset of the first string whose key is `key`, or -1. Whole strings only. */
long find_item(const unsigned char *bytes, size_t length, const char *key, size_t key_len) {
    size_t at = 0;
    while (at < length) {
        size_t size = bytes[at];
        if (size > length - at - 1)
            return -1; // truncated: this string and anything after it are not there
        if (size > 0 && same_key(bytes + at + 1, key_length(bytes + at + 1, size), key, key_len))
            return static_cast<long>(at);
        at += 1 + size;
    }
    return -1;
}

bool valid_key(const char *key, size_t *length) {
    if (!key || !key[0]) return false;
    size_t n = 0;
    for (; key[n]; n++) {
        unsigned char c = static_cast<unsigned char>(key[n]);
        if (c < 0x20 || c > 0x7e || c == '=') return false;
    }
    *length = n;
    return true;
}

/* Makes room for `needed` bytes, growing storage this module owns. */
bool reserve_txt(QvDnsTxt *txt, size_t needed) {
    if (needed <= txt->capacity) return true;
    if (txt->bytes && !txt->owned) return false;
    if (needed > 65535) return false;
    size_t grown = txt->capacity ? txt->capacity * 2u : 256u;
    while (grown < needed) grown *= 2;
    if (grown > 65535) grown = 65535;
    unsigned char *bigger =
        static_cast<unsigned char *>(realloc(txt->owned ? txt->bytes : nullptr, grown));
    if (!bigger) return false;
    txt->bytes = bigger;
    txt->capacity = static_cast<uint16_t>(grown);
    txt->owned = 1;
    return true;
}

} // namespace

extern "C" void qvdns_txt_create(QvDnsTxt *txt, uint16_t capacity, void *buffer) {
    if (!txt) return;
    txt->bytes = static_cast<unsigned char *>(buffer);
    txt->capacity = buffer ? capacity : 0;
    txt->length = 0;
    txt->owned = 0;
}

extern "C" int32_t qvdns_txt_set_value(QvDnsTxt *txt, const char *key, uint8_t value_length,
                                       const void *value) {
    size_t key_len = 0;
    if (!txt || !valid_key(key, &key_len)) return QVDNS_ERR_BAD_PARAM;
    size_t item_size = key_len + (value ? 1u + value_length : 0u);
    if (item_size > 255) return QVDNS_ERR_BAD_PARAM;

    // Replacing a key keeps its place: cut the old string out, insert the new one there.
    long old_at = find_item(txt->bytes, txt->length, key, key_len);
    size_t old_size = old_at >= 0 ? 1u + txt->bytes[old_at] : 0u;
    size_t new_length = txt->length - old_size + 1 + item_size;
    if (new_length > 65535) return QVDNS_ERR_NO_SPACE;
    if (!reserve_txt(txt, new_length))
        return txt->bytes && !txt->owned ? QVDNS_ERR_NO_SPACE : QVDNS_ERR_NO_MEMORY;

    size_t at = old_at >= 0 ? static_cast<size_t>(old_at) : txt->length;
    size_t tail = txt->length - at - old_size;
    memmove(txt->bytes + at + 1 + item_size, txt->bytes + at + old_size, tail);
    unsigned char *item = txt->bytes + at;
    item[0] = static_cast<unsigned char>(item_size);
    memcpy(item + 1, key, key_len);
    if (value) {
        item[1 + key_len] = '=';
        if (value_length > 0) memcpy(item + 2 + key_len, value, value_length);
    }
    txt->length = static_cast<uint16_t>(new_length);
    return QVDNS_OK;
}

extern "C" uint16_t qvdns_txt_length(const QvDnsTxt *txt) { return txt ? txt->length : 0; }

extern "C" const void *qvdns_txt_bytes(const QvDnsTxt *txt) { return txt ? txt->bytes : nullptr; }

extern "C" void qvdns_txt_deallocate(QvDnsTxt *txt) {
    if (!txt) return;
    if (txt->owned) free(txt->bytes);
    txt->bytes = nullptr;
    txt->length = 0;
    txt->capacity = 0;
    txt->owned = 0;
}

extern "C" const void *qvdns_txt_value(uint16_t txt_length, const void *txt, const char *key,
                                       uint8_t *value_length) {
    if (value_length) *value_length = 0;
    size_t key_len = 0;
    if (!txt || !key || !key[0]) return nullptr;
    key_len = strlen(key);
    const unsigned char *bytes = static_cast<const unsigned char *>(txt);
    long at = find_item(bytes, txt_length, key, key_len);
    if (at < 0) return nullptr;
    size_t size = bytes[at];
    if (size == key_len) return nullptr; // a key without '=' has no value
    if (value_length) *value_length = static_cast<uint8_t>(size - key_len - 1);
    return bytes + at + 1 + key_len + 1;
}

extern "C" size_t qvdns_txt_copy(uint16_t txt_length, const void *txt, const char *key, char *out,
                                 size_t out_size) {
    if (!out || out_size == 0) return 0;
    uint8_t length = 0;
    const void *value = qvdns_txt_value(txt_length, txt, key, &length);
    size_t copied = value ? length : 0;
    if (copied > out_size - 1) copied = out_size - 1;
    if (copied) memcpy(out, value, copied);
    out[copied] = 0;
    return copied;
}
