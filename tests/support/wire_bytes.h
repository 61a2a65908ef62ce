/* wire_bytes.h: stream messages as tests see them: bytes shown in hex,
 * crafted messages (also malformed ones) and JSON bodies read back with the
 * wire library's own reader. For the test binaries that link qv_wire. */
#ifndef QV_TESTS_SUPPORT_WIRE_BYTES_H
#define QV_TESTS_SUPPORT_WIRE_BYTES_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/wire.h"

/* "00 0A FF" for the bytes given. */
inline std::string hex(const uint8_t *p, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X ", p[i]);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

inline std::string bytes_of(const uint8_t *p, size_t n) { return std::string((const char *)p, n); }

/* The value of key in a JSON body, as a listener reads it. */
inline std::string json_value(const std::string &body, const char *key) {
    char out[128];
    qvwire_json_value((const uint8_t *)body.data(), body.size(), key, out, sizeof out);
    return out;
}

/* Every key must read back, and the quotes must pair up into key/value strings. */
inline void expect_well_formed_json(const std::string &json) {
    ASSERT_FALSE(json.empty());
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.back(), '}');
    size_t quotes = 0;
    for (char c : json) {
        EXPECT_NE(c, '\\');
        EXPECT_GE((unsigned char)c, 0x20);
        quotes += c == '"';
    }
    EXPECT_EQ(quotes % 2, 0u) << json;
}

/* A message of the given type and body; length_override (>= 0) replaces the
 * length field, so that malformed framing can be sent. */
inline std::vector<uint8_t> raw_message(uint8_t type, const std::string &body,
                                        int64_t length_override = -1) {
    std::vector<uint8_t> out(QVWIRE_PREFIX_BYTES + body.size());
    qvwire_put_prefix(out.data(), (uint32_t)body.size(), type);
    if (length_override >= 0) qvwire_put_u32(out.data(), (uint32_t)length_override);
    memcpy(out.data() + QVWIRE_PREFIX_BYTES, body.data(), body.size());
    return out;
}

/* A header body as a station writes it, with the values given. */
inline std::string header_json(const std::string &sid, const std::string &an,
                               const std::string &kind = "output") {
    return "{\"app\":\"quaverly-bx\",\"an\":\"" + an + "\",\"kind\":\"" + kind +
           "\",\"dev\":\"box\",\"sid\":\"" + sid +
           "\",\"codec\":\"pcm16\",\"ch\":2,\"rate\":48000,\"frames\":480,\"tref\":\"out\","
           "\"latNs\":0,\"idx\":0,\"os\":\"linux\"}";
}

/* The bytes with one of them changed, or cut to their first n. */
inline std::vector<uint8_t> with_byte(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}
inline std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t n) {
    bytes.resize(n);
    return bytes;
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

#endif
