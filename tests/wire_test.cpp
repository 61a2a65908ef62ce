// Tests of the wire library: the exact bytes of every message the station
// writes, the hello a listener writes, and every reader both ends use.
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/wire.h"
#include "support/wire_bytes.h"

namespace {

// The wire is big-endian. L = 0x20 = 32 counts the bytes after the length, then come "QV", version
// 1, type 2, codec 1 and 2 channels. Flags 03 add the silent bit (2) to the discontinuity bit (1),
// because every sample is at or below 1/65536. Then follow the sequence, frames 0x1E0 = 480, the
// index and the time.
TEST(WireTest, SilentBlockIsExactly36Bytes) {
    std::vector<float> zeros(960, 0.0f);
    zeros[5] = 1.0f / 65536.0f; // at the threshold still counts as silence
    QvWireAudio a = {};
    a.flags = QVWIRE_FLAG_DISCONTINUITY;
    a.sequence = 0x01020304;
    a.frames = 480;
    a.index = 0x1122334455667788ull;
    a.time_ns = 0x0102030405060708ull;
    uint8_t m[QVWIRE_AUDIO_BYTES];
    ASSERT_EQ(qvwire_encode_audio(m, sizeof m, &a, zeros.data()), 36u);
    EXPECT_EQ(hex(m, 36), "00 00 00 20 51 56 01 02 01 02 00 03 01 02 03 04 00 00 01 E0 "
                          "11 22 33 44 55 66 77 88 01 02 03 04 05 06 07 08");
}

// 960 floats are 480 stereo frames, so 36 + 1920 = 1956 bytes and L = 1952 = 0x7A0. Samples are
// scaled by 32767, truncated toward zero and clamped: -0.5 gives -16383.5, truncated to -16383.
// 0.00002 gives 0.66, which becomes 0.
TEST(WireTest, BlockWithSamplesIs1956BytesWithTruncatedClampedSamples) {
    std::vector<float> s(960, 0.0f);
    s[0] = 1.5f;
    s[1] = -1.0f;
    s[2] = 0.00002f;
    s[3] = -0.5f;
    QvWireAudio a = {};
    a.frames = 480;
    uint8_t m[QVWIRE_AUDIO_BYTES];
    ASSERT_EQ(qvwire_encode_audio(m, sizeof m, &a, s.data()), 1956u);
    EXPECT_EQ(hex(m, 4), "00 00 07 A0");
    EXPECT_EQ(m[11], 0); // neither silent nor discontinuous
    QvWireAudio back = {};
    ASSERT_TRUE(qvwire_parse_audio(m, sizeof m, &back));
    // Inside the big-endian message each sample is stored little-endian.
    auto v = [&](size_t i) { return (int16_t)(back.pcm[2 * i] | (back.pcm[2 * i + 1] << 8)); };
    EXPECT_EQ(v(0), 32767);
    EXPECT_EQ(v(1), -32767);
    EXPECT_EQ(v(2), 0);
    EXPECT_EQ(v(3), -16383);
    EXPECT_FLOAT_EQ(qvwire_pcm16_sample(back.pcm, 3), -16383.0f / 32768.0f);
}

TEST(WireTest, SampleConversionTable) {
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{1.5f, 32767},     {1.0f, 32767},      {-1.0f, -32767}, {-7.0f, -32767},
                 {0.00002f, 0},     {0.5f, 16383},      {-0.5f, -16383}, {NAN, 0},
                 {INFINITY, 32767}, {-INFINITY, -32767}};
    for (const Case &c : cases) EXPECT_EQ(qvwire_sample_to_pcm16(c.in), c.out) << c.in;
}

TEST(WireTest, FixedMessagesHaveTheirExactBytes) {
    uint8_t m[64];
    // A bye is the bare 8-byte prefix with L = 4 and type 4. A state message is type 3 with L = 4
    // + the JSON length, e.g. 4 + 16 = 0x14 for "live".
    ASSERT_EQ(qvwire_encode_bye(m), 8u);
    EXPECT_EQ(hex(m, 8), "00 00 00 04 51 56 01 04");
    ASSERT_EQ(qvwire_encode_state(m, 1), 24u);
    EXPECT_EQ(bytes_of(m + 8, 16), "{\"state\":\"live\"}");
    EXPECT_EQ(hex(m, 8), "00 00 00 14 51 56 01 03");
    ASSERT_EQ(qvwire_encode_state(m, 0), 26u);
    EXPECT_EQ(bytes_of(m + 8, 18), "{\"state\":\"paused\"}");
    const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A pong is type 0x12 with a 24-byte body: the eight echoed bytes, then the two counts as
    // big-endian 64-bit numbers.
    ASSERT_EQ(qvwire_encode_pong(m, value, 0x10, 0x0A0B0C0D0E0F1011ull), 32u);
    EXPECT_EQ(hex(m, 32), "00 00 00 1C 51 56 01 12 01 02 03 04 05 06 07 08 "
                          "00 00 00 00 00 00 00 10 0A 0B 0C 0D 0E 0F 10 11");
    // A listener reads the pong's body back; a body shorter than 24 bytes is no pong.
    uint8_t echoed[8] = {0};
    uint64_t handled = 0, queued = 0;
    ASSERT_EQ(qvwire_parse_pong(m + 8, 24, echoed, &handled, &queued), 1);
    EXPECT_EQ(hex(echoed, 8), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(handled, 0x10u);
    EXPECT_EQ(queued, 0x0A0B0C0D0E0F1011ull);
    EXPECT_EQ(qvwire_parse_pong(m + 8, 23, echoed, &handled, &queued), 0);
    EXPECT_EQ(qvwire_parse_pong(nullptr, 24, echoed, &handled, &queued), 0);
}

// The fields fill app, an, kind, dev, sid, tref, latNs and idx in that order. codec, ch, rate,
// frames and os are fixed by the encoder. The first four bytes hold the length of everything after
// them.
TEST(WireTest, HeaderHasTheFixedFormat) {
    QvWireHeader h = {"quaverly-bx", "Quaverly BX", "output", "Studio", "0a1b2c3d", "out", -5, 960};
    uint8_t m[QVWIRE_HEADER_MAX_BYTES];
    size_t n = qvwire_encode_header(m, sizeof m, &h);
    std::string json = bytes_of(m + 8, n - 8);
    EXPECT_EQ(
        json,
        "{\"app\":\"quaverly-bx\",\"an\":\"Quaverly BX\",\"kind\":\"output\",\"dev\":\"Studio\","
        "\"sid\":\"0a1b2c3d\",\"codec\":\"pcm16\",\"ch\":2,\"rate\":48000,\"frames\":480,"
        "\"tref\":\"out\",\"latNs\":-5,\"idx\":960,\"os\":\"linux\"}");
    EXPECT_EQ(qvwire_get_u32(m), n - 4);
    EXPECT_EQ(hex(m + 4, 4), "51 56 01 01");
}

// Values with a quote, a backslash or control bytes must not break the JSON.
TEST(WireTest, HeaderValuesAreCleanedSoTheHeaderParses) {
    struct Case {
        const char *an, *dev, *an_read, *dev_read;
    } cases[] = {
        {"My \"Best\" Mix", "Stu\\dio", "My 'Best' Mix", "Stu/dio"},
        {"Tab\there", "Line\nfeed\r", "Tab here", "Line feed "},
        {"\"", "\\\"\x01", "'", "/' "},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        QvWireHeader h = {"app\"x", c.an, "output", c.dev, "0a1b2c3d", "out", 0, 0};
        uint8_t m[QVWIRE_HEADER_MAX_BYTES];
        size_t n = qvwire_encode_header(m, sizeof m, &h);
        std::string json = bytes_of(m + 8, n - 8);
        expect_well_formed_json(json);
        EXPECT_EQ(json_value(json, "an"), c.an_read);
        EXPECT_EQ(json_value(json, "dev"), c.dev_read);
        EXPECT_EQ(json_value(json, "app"), "app'x");
        EXPECT_EQ(json_value(json, "sid"), "0a1b2c3d");
        EXPECT_EQ(json_value(json, "os"), "linux");
    }
}

// an is cut to 31 bytes, kind to 15, tref to 3 and dev to 63. dev loses 6 more when latNs and idx
// take 20 characters each ("-9223372036854775808", "18446744073709551615"), keeping the JSON
// within QVWIRE_HEADER_JSON_MAX.
TEST(WireTest, HeaderWithLongestValuesFitsItsLimit) {
    std::string long_text(200, 'w');
    QvWireHeader h = {long_text.c_str(), long_text.c_str(), long_text.c_str(), long_text.c_str(),
                      "ffffffff",        long_text.c_str(), INT64_MIN,         UINT64_MAX};
    uint8_t m[QVWIRE_HEADER_MAX_BYTES];
    size_t n = qvwire_encode_header(m, sizeof m, &h);
    ASSERT_GT(n, 8u);
    EXPECT_LE(n - 8, (size_t)QVWIRE_HEADER_JSON_MAX);
    std::string json = bytes_of(m + 8, n - 8);
    EXPECT_EQ(json_value(json, "an").size(), 31u);
    EXPECT_EQ(json_value(json, "kind").size(), 15u);
    EXPECT_EQ(json_value(json, "dev").size(), 63u - 6u); // gives way to the two 20-digit numbers
    EXPECT_EQ(json_value(json, "tref").size(), 3u);
    EXPECT_EQ(json.back(), '}');
    h.latNs = 0;
    h.idx = 123456789;
    n = qvwire_encode_header(m, sizeof m, &h);
    EXPECT_EQ(json_value(bytes_of(m + 8, n - 8), "dev").size(), 63u);
}

// True when text is whole UTF-8 characters (no sequence cut short at its end).
bool whole_utf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = (unsigned char)text[i];
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (lead >= 0x80 && lead < 0xC0) return false;
        for (size_t k = 1; k < need; ++k)
            if (i + k >= text.size() || ((unsigned char)text[i + k] & 0xC0) != 0x80) return false;
        i += need;
    }
    return true;
}

// Names are cut to their limits at character boundaries, also where the
// computer name gives way to extreme numbers.
TEST(WireTest, HeaderCutsNamesAtCharacterBoundaries) {
    std::string two_byte, three_byte, four_byte;
    for (int i = 0; i < 40; ++i) two_byte += "\xC3\xA9";          // e acute
    for (int i = 0; i < 30; ++i) three_byte += "\xE2\x82\xAC";    // euro sign
    for (int i = 0; i < 20; ++i) four_byte += "\xF0\x9F\x8E\xB5"; // musical note
    const std::string long_ascii(40, 'w');
    struct Case {
        const char *what;
        const std::string *text;
        bool extreme;               // longest app and kind, and both numbers at their widest
        size_t an_bytes, dev_bytes; // what is left of the text as an and as dev
    } cases[] = {
        {"two-byte characters", &two_byte, false, 30, 62},
        {"three-byte characters", &three_byte, false, 30, 63},
        {"four-byte characters", &four_byte, false, 28, 60},
        {"two-byte, giving way to extreme values", &two_byte, true, 30, 58},
        {"three-byte, giving way to extreme values", &three_byte, true, 30, 57},
    };
    for (const Case &c : cases) {
        // In the extreme cases app and kind are 40 characters and both numbers are at their
        // widest, so dev gets less room but must still end on a character boundary.
        const char *wide = c.extreme ? long_ascii.c_str() : "output";
        QvWireHeader h = {wide,
                          c.text->c_str(),
                          wide,
                          c.text->c_str(),
                          "0a1b2c3d",
                          "out",
                          c.extreme ? INT64_MIN : 0,
                          c.extreme ? UINT64_MAX : 0};
        uint8_t m[QVWIRE_HEADER_MAX_BYTES];
        size_t n = qvwire_encode_header(m, sizeof m, &h);
        ASSERT_GT(n, 8u) << c.what;
        std::string json = bytes_of(m + 8, n - 8);
        expect_well_formed_json(json);
        EXPECT_EQ(json_value(json, "an"), c.text->substr(0, c.an_bytes)) << c.what;
        EXPECT_EQ(json_value(json, "dev"), c.text->substr(0, c.dev_bytes)) << c.what;
        EXPECT_TRUE(whole_utf8(json)) << c.what;
    }
}

// L = 0x2F = 47 is 4 plus the 43 JSON bytes, and the type is 0x10. A probe hello adds "probe":true
// after the cleaned fields.
TEST(WireTest, HelloIsCleanedAndMarksProbes) {
    uint8_t m[QVWIRE_HELLO_MAX_BYTES];
    size_t n = qvwire_encode_hello(m, sizeof m, "kiln", "Quaverly RX", "x", 0);
    EXPECT_EQ(bytes_of(m + 8, n - 8), "{\"app\":\"kiln\",\"an\":\"Quaverly RX\",\"dev\":\"x\"}");
    EXPECT_EQ(hex(m, 8), "00 00 00 2F 51 56 01 10");
    n = qvwire_encode_hello(m, sizeof m, "ki\"ln", "A\\B\x1b", "d\"ev", 1);
    std::string json = bytes_of(m + 8, n - 8);
    expect_well_formed_json(json);
    EXPECT_EQ(json, "{\"app\":\"ki'ln\",\"an\":\"A/B \",\"dev\":\"d'ev\",\"probe\":true}");
    EXPECT_TRUE(qvwire_hello_is_probe(m + 8, n - 8));
}

TEST(WireTest, ProbeMarkTable) {
    struct Case {
        const char *body;
        int probe;
    } cases[] = {
        {"{\"an\":\"x\",\"probe\":true}", 1},
        {"\"probe\":true", 1},   // exactly 12 bytes
        {"\"probe\": true}", 0}, // white space is not allowed
        {"\"probe\":false}", 0},
        {"{\"an\":\"probe\"}", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvwire_hello_is_probe((const uint8_t *)c.body, strlen(c.body)), c.probe)
            << c.body;
}

// The reader shared by the station (hellos) and every listener (headers,
// states, probe replies): the first quoted key, then spaces, tabs and colons,
// then a quoted value cut to the room; no escapes.
TEST(WireTest, JsonValueTable) {
    struct Case {
        const char *name;
        std::string body;
        const char *key;
        size_t out_size;
        const char *value;
    } cases[] = {
        {"plain", "{\"an\":\"Quaverly RX\",\"dev\":\"x\"}", "an", 32, "Quaverly RX"},
        {"spaces and tab", "{\"an\" : \t\"spaced\"}", "an", 32, "spaced"},
        {"colons", "{\"an\"::\"colons\"}", "an", 32, "colons"},
        {"spaces, tabs and colons", "{\"an\" \t: :\"Studio\"}", "an", 32, "Studio"},
        {"not a string", "{\"an\":5}", "an", 32, ""},
        {"number key", "{\"ch\":2}", "ch", 32, ""},
        {"missing key", "{\"dev\":\"x\"}", "an", 32, ""},
        {"unterminated value ends at the body", "{\"an\":\"unterminated", "an", 32, "unterminated"},
        {"cut to the room", "{\"an\":\"0123456789012345678901234567890123456789\"}", "an", 32,
         "0123456789012345678901234567890"},
        {"cut to a sid", "{\"sid\":\"0123456789ab\"}", "sid", 9, "01234567"},
        {"room for the terminator only", "{\"an\":\"x\"}", "an", 1, ""},
        {"first occurrence wins", "{\"an\":\"first\",\"an\":\"second\"}", "an", 32, "first"},
        {"pattern as long as the body", "\"an\"", "an", 32, ""},
        {"no escapes", "{\"an\":\"a\\\"b\"}", "an", 32, "a\\"},
        {"key is matched quoted", "{\"band\":\"x\",\"an\":\"y\"}", "an", 32, "y"},
        {"state", "{\"state\":\"live\"}", "state", 32, "live"},
    };
    for (const Case &c : cases) {
        char out[80];
        // The 'z' fill shows whether anything was written at out[out_size], the first byte beyond
        // the room.
        memset(out, 'z', sizeof out);
        size_t n = qvwire_json_value((const uint8_t *)c.body.data(), c.body.size(), c.key, out,
                                     c.out_size);
        EXPECT_STREQ(out, c.value) << c.name;
        EXPECT_EQ(n, strlen(c.value)) << c.name;
        EXPECT_EQ(out[c.out_size], 'z') << c.name << ": wrote past the room";
    }
    // A zero byte inside a value is copied; the length tells the whole value.
    const std::string zero("{\"an\":\"a\0b\"}", 12);
    char out[32];
    EXPECT_EQ(qvwire_json_value((const uint8_t *)zero.data(), zero.size(), "an", out, sizeof out),
              3u);
    EXPECT_EQ(std::string(out, 3), std::string("a\0b", 3));
    // A null body still empties out. A null out returns 0.
    EXPECT_EQ(qvwire_json_value(nullptr, 0, "an", out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(qvwire_json_value((const uint8_t *)"{}", 2, "an", nullptr, 8), 0u);
}

TEST(WireTest, StateReadingTable) {
    struct Case {
        const char *body;
        int live;
    } cases[] = {{"{\"state\":\"live\"}", 1},
                 {"{\"state\":\"paused\"}", 0},
                 {"{\"state\":\"lively\"}", 0},
                 {"{}", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(qvwire_parse_state((const uint8_t *)c.body, strlen(c.body)), c.live) << c.body;
}

TEST(WireTest, FramingTable) {
    struct Case {
        std::vector<uint8_t> bytes;
        int result;
        int well_formed;
        uint8_t type;
    } cases[] = {
        {{0, 0, 0}, QVWIRE_NEED_MORE, 0, 0},
        {{0, 0, 0, 8, 'Q', 'V', 1, 17}, QVWIRE_NEED_MORE, 0, 0},
        {{0, 0, 3, 0xFD}, QVWIRE_TOO_LONG, 0, 0}, // L = 1021
        {{0, 0, 7, 0xD0}, QVWIRE_TOO_LONG, 0, 0}, // L = 2000
        {{0, 0, 0, 4, 'Q', 'V', 1, 4}, QVWIRE_COMPLETE, 1, 4},
        {{0, 0, 0, 4, 'Q', 'X', 1, 16}, QVWIRE_COMPLETE, 0, 16},
        {{0, 0, 0, 4, 'Q', 'V', 2, 16}, QVWIRE_COMPLETE, 0, 16},
        {{0, 0, 0, 3, 'Q', 'V', 1}, QVWIRE_COMPLETE, 0, 0}, // L below 4 is skipped whole
        {{0, 0, 0, 0}, QVWIRE_COMPLETE, 0, 0},
    };
    for (const Case &c : cases) {
        QvWireFrame f;
        EXPECT_EQ(qvwire_frame(c.bytes.data(), c.bytes.size(), QVWIRE_STATION_MAX_L, &f), c.result)
            << hex(c.bytes.data(), c.bytes.size());
        if (c.result == QVWIRE_COMPLETE) {
            EXPECT_EQ(f.well_formed, c.well_formed);
            EXPECT_EQ(f.type, c.type);
            EXPECT_EQ(f.total, f.length + 4);
        }
    }
}

TEST(WireTest, ListenerSkipsUnusableAudioBlocks) {
    std::vector<float> s(960, 0.25f);
    QvWireAudio a = {};
    a.frames = 480;
    uint8_t good[QVWIRE_AUDIO_BYTES];
    ASSERT_EQ(qvwire_encode_audio(good, sizeof good, &a, s.data()), sizeof good);
    struct Case {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> edit;
        int usable;
    } cases[] = {
        {"as sent", [](std::vector<uint8_t> &) {}, 1},
        {"n = 0", [](std::vector<uint8_t> &m) { qvwire_put_u32(m.data() + 16, 0); }, 0},
        {"n = 4097", [](std::vector<uint8_t> &m) { qvwire_put_u32(m.data() + 16, 4097); }, 0},
        {"codec 2", [](std::vector<uint8_t> &m) { m[8] = 2; }, 0},
        {"one channel", [](std::vector<uint8_t> &m) { m[9] = 1; }, 0},
        {"samples missing", [](std::vector<uint8_t> &m) { qvwire_put_u32(m.data() + 16, 481); }, 0},
        {"short but silent",
         [](std::vector<uint8_t> &m) {
             // A silent block needs no samples, so 36 bytes with L = 32 are usable. L = 31 is too
             // short even for the fixed fields.
             m[11] |= 2;
             qvwire_put_u32(m.data(), 32);
             m.resize(36);
         },
         1},
        {"L below 32", [](std::vector<uint8_t> &m) { qvwire_put_u32(m.data(), 31); }, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> m(good, good + sizeof good);
        c.edit(m);
        QvWireAudio back;
        EXPECT_EQ(qvwire_parse_audio(m.data(), m.size(), &back), c.usable) << c.what;
    }
}

// The probe's reading of the first message a station sends back.
TEST(WireTest, ProbeReplyTable) {
    std::string padded = header_json("00c0ffee", "Studio");
    // 1016 JSON bytes give L = 1020, the longest the probe accepts; 1017 bytes are refused.
    padded.resize(1016, ' ');
    const std::vector<uint8_t> header =
        raw_message(QVWIRE_HEADER, header_json("00c0ffee", "Studio"));
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;
        int expected;
    } cases[] = {
        {"header", header, QVWIRE_PROBE_HEADER},
        {"header then more", header + raw_message(QVWIRE_STATE, "{}"), QVWIRE_PROBE_HEADER},
        {"fewer than eight bytes", truncated(header, 7), QVWIRE_PROBE_WAIT},
        {"incomplete", truncated(header, 40), QVWIRE_PROBE_WAIT},
        {"state first", raw_message(QVWIRE_STATE, "{\"state\":\"paused\"}"), QVWIRE_PROBE_FAILED},
        {"too long", raw_message(QVWIRE_HEADER, std::string(1017, 'x')), QVWIRE_PROBE_FAILED},
        {"longest allowed", raw_message(QVWIRE_HEADER, padded), QVWIRE_PROBE_HEADER},
        {"length below four", raw_message(QVWIRE_HEADER, "", 3), QVWIRE_PROBE_FAILED},
        {"bad magic", with_byte(header, 4, 'X'), QVWIRE_PROBE_FAILED},
        {"bad magic before the rest arrives", truncated(with_byte(header, 5, 'X'), 8),
         QVWIRE_PROBE_FAILED},
        {"bad version", with_byte(header, 6, 2), QVWIRE_PROBE_FAILED},
    };
    for (const Case &c : cases) {
        QvWireStation station;
        memset(&station, 0, sizeof station);
        EXPECT_EQ(qvwire_probe_reply(c.reply.data(), c.reply.size(), &station), c.expected)
            << c.name;
        if (c.expected == QVWIRE_PROBE_HEADER) {
            EXPECT_STREQ(station.sid, "00c0ffee") << c.name;
            EXPECT_STREQ(station.an, "Studio") << c.name;
            EXPECT_STREQ(station.dev, "box") << c.name;
            EXPECT_STREQ(station.kind, "output") << c.name;
        }
    }
}

// sid is cut to 8 characters, an to 31 and kind to 15. Reading "{}" afterwards clears the earlier
// values rather than keeping them.
TEST(WireTest, HeaderFieldsAreCutToTheirRecords) {
    std::string body = header_json("0123456789ab", std::string(40, 'n'), std::string(20, 'k'));
    QvWireStation station;
    qvwire_read_header((const uint8_t *)body.data(), body.size(), &station);
    EXPECT_STREQ(station.sid, "01234567");
    EXPECT_EQ(strlen(station.an), 31u);
    EXPECT_EQ(strlen(station.kind), 15u);
    EXPECT_STREQ(station.dev, "box");
    qvwire_read_header((const uint8_t *)"{}", 2, &station);
    EXPECT_STREQ(station.sid, "");
    EXPECT_STREQ(station.an, "");
}

// A listener's timeline: where each block's first index puts it after the
// frames it expected next (480 at index 1000 expected).
TEST(WireTest, TimelineTable) {
    // Frames expected next = 1000. The same index is in step, and 1 to 23999 frames ahead is a gap
    // of index - 1000. Behind, 24000 or more ahead, a first block or a discontinuity flag restart,
    // and gap is set to 0. At the header's 48000 rate, 24000 frames are half a second.
    struct Case {
        const char *name;
        uint64_t index;
        uint8_t flags;
        int have_index;
        int expected;
        uint64_t gap;
    } cases[] = {
        {"in step", 1000, 0, 1, QVWIRE_IN_STEP, 0},
        {"first block", 1000, 0, 0, QVWIRE_RESTART, 0},
        {"discontinuity in step", 1000, QVWIRE_FLAG_DISCONTINUITY, 1, QVWIRE_RESTART, 0},
        {"one frame missing", 1001, 0, 1, QVWIRE_GAP, 1},
        {"100 frames missing", 1100, 0, 1, QVWIRE_GAP, 100},
        {"23999 frames missing", 1000 + 23999, 0, 1, QVWIRE_GAP, 23999},
        {"24000 frames ahead", 1000 + 24000, 0, 1, QVWIRE_RESTART, 0},
        {"gap with discontinuity", 1100, QVWIRE_FLAG_DISCONTINUITY, 1, QVWIRE_RESTART, 0},
        {"behind", 999, 0, 1, QVWIRE_RESTART, 0},
        {"far behind", 0, 0, 1, QVWIRE_RESTART, 0},
    };
    for (const Case &c : cases) {
        QvWireAudio audio = {};
        audio.index = c.index;
        audio.frames = 480;
        audio.flags = c.flags;
        uint64_t gap = 77;
        EXPECT_EQ(qvwire_timeline(&audio, c.have_index, 1000, &gap), c.expected) << c.name;
        EXPECT_EQ(gap, c.gap) << c.name;
    }
    // A null gap pointer is allowed, and a null block restarts.
    QvWireAudio audio = {};
    audio.index = 1100;
    EXPECT_EQ(qvwire_timeline(&audio, 1, 1000, nullptr), QVWIRE_GAP);
    EXPECT_EQ(qvwire_timeline(nullptr, 1, 1000, nullptr), QVWIRE_RESTART);
}

TEST(WireTest, Pcm16DecodesToFloatsFromAnyFirstSample) {
    const int16_t values[] = {0, 1, -1, 16384, -16384, 32767, -32768, 1000};
    uint8_t pcm[sizeof values];
    // Samples are stored little-endian and decode as value / 32768, so -32768 gives exactly -1.0.
    for (size_t i = 0; i < 8; ++i) {
        pcm[2 * i] = (uint8_t)(uint16_t)values[i];
        pcm[2 * i + 1] = (uint8_t)((uint16_t)values[i] >> 8);
    }
    float out[8];
    qvwire_decode_pcm16(pcm, 0, 8, out);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(out[i], values[i] / 32768.0f) << i;
        EXPECT_FLOAT_EQ(qvwire_pcm16_sample(pcm, i), out[i]) << i;
    }
    EXPECT_FLOAT_EQ(out[6], -1.0f);
    float tail[3] = {9, 9, 9};
    // Decoding starts at sample 5 and writes only count = 2 values. A null pcm leaves out
    // untouched.
    qvwire_decode_pcm16(pcm, 5, 2, tail);
    EXPECT_FLOAT_EQ(tail[0], 32767 / 32768.0f);
    EXPECT_FLOAT_EQ(tail[1], -1.0f);
    EXPECT_FLOAT_EQ(tail[2], 9.0f); // nothing beyond count
    qvwire_decode_pcm16(nullptr, 0, 3, tail);
    EXPECT_FLOAT_EQ(tail[0], 32767 / 32768.0f);
}

} // namespace
