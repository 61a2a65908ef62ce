// TXT records: building them for a registration and reading values out of
// records received from the network.
#include "dnssd/dnssd.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A raw record from a list of strings, each given with its length prefix added.
std::string record(const std::vector<std::string> &items) {
    // Prefixes each item with a single length byte, e.g. {"qv=1"} gives "\x04qv=1". Items longer
    // than 255 bytes would not fit that byte.
    std::string out;
    for (const std::string &item : items) {
        out += static_cast<char>(item.size());
        out += item;
    }
    return out;
}

// A copy of the builder's current bytes, so a test can compare the whole record at once.
std::string bytes_of(const QvDnsTxt &txt) {
    return std::string(static_cast<const char *>(qvdns_txt_bytes(&txt)), qvdns_txt_length(&txt));
}

// A null value sends length 0 and a null pointer, which stores the key alone. An empty string
// stores "key=".
int32_t set(QvDnsTxt *txt, const char *key, const char *value) {
    return qvdns_txt_set_value(txt, key, value ? static_cast<uint8_t>(strlen(value)) : 0, value);
}

// Keys appear in the order they were added. A null value ("flag") and an empty value ("empty=")
// produce different strings.
TEST(DnsSdTxt, BuildsKeysInOrderAndReplacesInPlace) {
    QvDnsTxt txt;
    qvdns_txt_create(&txt, 0, nullptr);
    ASSERT_EQ(set(&txt, "qv", "1"), QVDNS_OK);
    ASSERT_EQ(set(&txt, "an", "Quaverly BX"), QVDNS_OK);
    ASSERT_EQ(set(&txt, "flag", nullptr), QVDNS_OK);
    ASSERT_EQ(set(&txt, "empty", ""), QVDNS_OK);
    ASSERT_EQ(set(&txt, "os", "linux"), QVDNS_OK);
    EXPECT_EQ(bytes_of(txt), record({"qv=1", "an=Quaverly BX", "flag", "empty=", "os=linux"}));

    // A second value for a key takes the old one's place, longer or shorter.
    ASSERT_EQ(set(&txt, "AN", "Studio B"), QVDNS_OK);
    // qv grows from 1 byte to 5 bytes but stays first.
    ASSERT_EQ(set(&txt, "qv", "12345"), QVDNS_OK);
    EXPECT_EQ(bytes_of(txt), record({"qv=12345", "AN=Studio B", "flag", "empty=", "os=linux"}));
    qvdns_txt_deallocate(&txt);
    // After deallocate the record reads as empty.
    EXPECT_EQ(qvdns_txt_length(&txt), 0);
}

TEST(DnsSdTxt, ValueBytesMayBeAnything) {
    QvDnsTxt txt;
    qvdns_txt_create(&txt, 0, nullptr);
    // A zero byte, an '=' and a high byte inside a value are all kept, because values are read by
    // length and not as C strings.
    const unsigned char value[] = {0, '=', 0xff, 'x'};
    ASSERT_EQ(qvdns_txt_set_value(&txt, "bin", sizeof value, value), QVDNS_OK);
    uint8_t length = 0;
    const void *found =
        qvdns_txt_value(qvdns_txt_length(&txt), qvdns_txt_bytes(&txt), "bin", &length);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(length, sizeof value);
    EXPECT_EQ(memcmp(found, value, sizeof value), 0);
    qvdns_txt_deallocate(&txt);
}

// Each refused case runs on a fresh record holding "qv=1" and must leave it byte for byte as it
// was.
TEST(DnsSdTxt, RefusesBadKeysAndOversizedStringsLeavingTheRecordAlone) {
    QvDnsTxt txt;
    qvdns_txt_create(&txt, 0, nullptr);
    ASSERT_EQ(set(&txt, "qv", "1"), QVDNS_OK);
    const std::string before = bytes_of(txt);
    struct Case {
        const char *label;
        const char *key;
        std::string value;
        int32_t expected;
    } cases[] = {
        {"empty key", "", "1", QVDNS_ERR_BAD_PARAM},
        {"null key", nullptr, "1", QVDNS_ERR_BAD_PARAM},
        {"key with =", "a=b", "1", QVDNS_ERR_BAD_PARAM},
        {"key with control byte", "a\tb", "1", QVDNS_ERR_BAD_PARAM},
        {"key with high byte", "caf\xc3\xa9", "1", QVDNS_ERR_BAD_PARAM},
        {"string of 256 bytes", "key", std::string(252, 'v'), QVDNS_ERR_BAD_PARAM},
        {"string of 255 bytes", "ke", std::string(252, 'v'), QVDNS_OK},
    };
    // Key "key", plus '=', plus 252 bytes makes 256, one more than a length byte can hold. Key
    // "ke" makes exactly 255.
    for (const Case &c : cases) {
        QvDnsTxt probe;
        qvdns_txt_create(&probe, 0, nullptr);
        ASSERT_EQ(set(&probe, "qv", "1"), QVDNS_OK);
        EXPECT_EQ(qvdns_txt_set_value(&probe, c.key, static_cast<uint8_t>(c.value.size()),
                                      c.value.data()),
                  c.expected)
            << c.label;
        if (c.expected != QVDNS_OK) {
            EXPECT_EQ(bytes_of(probe), before) << c.label;
        }
        qvdns_txt_deallocate(&probe);
    }
    // With a null value the given length of 3 is ignored, and only the key is stored.
    EXPECT_EQ(qvdns_txt_set_value(&txt, "k", 3, nullptr), QVDNS_OK) << "null value: key alone";
    EXPECT_EQ(bytes_of(txt), before + record({"k"}));
    qvdns_txt_deallocate(&txt);
    // Every entry point accepts a null record: set fails with BAD_PARAM, length reads 0, and bytes
    // reads null.
    qvdns_txt_create(nullptr, 0, nullptr);
    EXPECT_EQ(qvdns_txt_set_value(nullptr, "k", 0, ""), QVDNS_ERR_BAD_PARAM);
    EXPECT_EQ(qvdns_txt_length(nullptr), 0);
    EXPECT_EQ(qvdns_txt_bytes(nullptr), nullptr);
    qvdns_txt_deallocate(nullptr);
}

TEST(DnsSdTxt, CallerBufferFillsUpWithoutOverflow) {
    // Four guard bytes follow the 16 bytes the builder is told about, so any write past its limit
    // shows up.
    unsigned char buffer[16 + 4];
    memset(buffer, 0xAA, sizeof buffer);
    QvDnsTxt txt;
    qvdns_txt_create(&txt, 16, buffer);
    EXPECT_EQ(set(&txt, "a", "123456"), QVDNS_OK);          // 9 bytes
    EXPECT_EQ(set(&txt, "b", "12345"), QVDNS_ERR_NO_SPACE); // 8 more: 17 > 16
    EXPECT_EQ(qvdns_txt_length(&txt), 9);
    EXPECT_EQ(set(&txt, "b", "1234"), QVDNS_OK);              // exactly 16
    EXPECT_EQ(set(&txt, "a", "1234567"), QVDNS_ERR_NO_SPACE); // a replacement that grows
    EXPECT_EQ(set(&txt, "a", "1"), QVDNS_OK);                 // one that shrinks
    // "a=1" takes 4 bytes with its length byte and "b=1234" takes 7, giving 11 of the 16.
    EXPECT_EQ(bytes_of(txt), record({"a=1", "b=1234"}));
    for (size_t i = 16; i < sizeof buffer; i++)
        EXPECT_EQ(buffer[i], 0xAA) << "wrote past the caller's buffer at " << i;
    qvdns_txt_deallocate(&txt); // not ours to free
}

// Adds 200-byte values under keys k0, k1 and so on until the builder refuses. Each entry takes 204
// to 206 bytes, so a full record ends within 210 bytes of 65535, the largest uint16_t length.
TEST(DnsSdTxt, GrowsItsOwnStorageToTheRecordLimit) {
    QvDnsTxt txt;
    qvdns_txt_create(&txt, 0, nullptr);
    const std::string value(200, 'x');
    int32_t result = QVDNS_OK;
    int keys = 0;
    // The 1000-key cap stops the loop if NO_SPACE never comes.
    while (result == QVDNS_OK && keys < 1000) {
        std::string key = "k" + std::to_string(keys);
        result = qvdns_txt_set_value(&txt, key.c_str(), static_cast<uint8_t>(value.size()),
                                     value.data());
        keys += result == QVDNS_OK;
    }
    EXPECT_EQ(result, QVDNS_ERR_NO_SPACE);
    EXPECT_GT(qvdns_txt_length(&txt), 65535 - 210);
    uint8_t length = 0;
    // The first key still reads back at its full length once the record is full.
    EXPECT_NE(qvdns_txt_value(qvdns_txt_length(&txt), qvdns_txt_bytes(&txt), "k0", &length),
              nullptr);
    EXPECT_EQ(length, 200);
    qvdns_txt_deallocate(&txt);
}

struct LookupCase {
    const char *label;
    std::string record;
    const char *key;
    bool found;
    std::string value;
};

class DnsSdTxtLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(DnsSdTxtLookup, FindsTheValue) {
    const LookupCase &c = GetParam();
    // Starts at 99 so the test can see it reset to 0 when the key is not found.
    uint8_t length = 99;
    const void *value =
        qvdns_txt_value(static_cast<uint16_t>(c.record.size()), c.record.data(), c.key, &length);
    if (!c.found) {
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(length, 0);
        return;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(value), length), c.value);
    // The value points into the record itself.
    EXPECT_GE(static_cast<const char *>(value), c.record.data());
    EXPECT_LE(static_cast<const char *>(value) + length, c.record.data() + c.record.size());
}

// The same pairs, in the same order, as station_txt in the live test.
const std::string kStation =
    record({"qv=1", "v=1", "app=quaverly-bx", "an=Quaverly BX", "kind=output", "dev=Studio",
            "sid=0123abcd", "codec=pcm16", "ch=2", "rate=48000", "os=linux"});

// For "length past the end", the first length byte is 9. It swallows "qv=1" plus the next string's
// length byte and "sid=", so sid is never read as a key. For "truncated string", the length 4
// claims more than the 2 bytes that follow it.
INSTANTIATE_TEST_SUITE_P(
    Records, DnsSdTxtLookup,
    ::testing::Values(
        LookupCase{"first", kStation, "qv", true, "1"},
        LookupCase{"middle", kStation, "sid", true, "0123abcd"},
        LookupCase{"last", kStation, "os", true, "linux"},
        LookupCase{"keys ignore case", kStation, "SID", true, "0123abcd"},
        LookupCase{"absent", kStation, "port", false, ""},
        LookupCase{"prefix of a key", kStation, "s", false, ""},
        LookupCase{"key longer than any", kStation, "sidx", false, ""},
        LookupCase{"first occurrence wins", record({"sid=one", "sid=two"}), "sid", true, "one"},
        LookupCase{"empty value", record({"an="}), "an", true, ""},
        LookupCase{"key without =", record({"an"}), "an", false, ""},
        LookupCase{"value holds =", record({"an=a=b"}), "an", true, "a=b"},
        LookupCase{"empty strings skipped", record({"", "", "qv=1"}), "qv", true, "1"},
        LookupCase{"empty record", "", "qv", false, ""},
        LookupCase{"truncated string", record({"qv=1"}).substr(0, 3), "qv", false, ""},
        LookupCase{"truncated after a whole one", record({"qv=1", "sid=abc"}).substr(0, 8), "qv",
                   true, "1"},
        LookupCase{"length past the end hides later keys",
                   std::string("\x09qv=1") + record({"sid=a"}), "sid", false, ""},
        LookupCase{"255-byte string", record({"k=" + std::string(253, 'z')}), "k", true,
                   std::string(253, 'z')},
        LookupCase{"empty key asked", kStation, "", false, ""}),
    [](const auto &info) {
        // Characters that are not letters or digits become underscores, e.g. "keys ignore case"
        // becomes keys_ignore_case.
        std::string name;
        for (const char *p = info.param.label; *p; p++)
            name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// out_size counts the terminator: 9 keeps 8 characters of the 12-character sid, and 1 leaves only
// the terminator. A missing key and an empty value both give an empty string and a return of 0.
TEST(DnsSdTxt, CopyCutsToFitAndTerminates) {
    const std::string txt = record({"qv=1", "sid=0123abcd4567", "an="});
    struct Case {
        const char *key;
        size_t out_size;
        const char *expected;
    } cases[] = {
        {"sid", 9, "0123abcd"}, // a 12-character sid keeps its first 8
        {"sid", 64, "0123abcd4567"}, {"qv", 8, "1"}, {"an", 8, ""}, {"dev", 8, ""}, {"sid", 1, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        memset(out, 'X', sizeof out);
        size_t copied =
            qvdns_txt_copy(static_cast<uint16_t>(txt.size()), txt.data(), c.key, out, c.out_size);
        EXPECT_STREQ(out, c.expected) << c.key << " into " << c.out_size;
        EXPECT_EQ(copied, strlen(c.expected));
    }
    // A null buffer, or a size of 0, copies nothing and writes nothing.
    EXPECT_EQ(qvdns_txt_copy(static_cast<uint16_t>(txt.size()), txt.data(), "qv", nullptr, 8), 0u);
    char untouched = 'X';
    EXPECT_EQ(qvdns_txt_copy(static_cast<uint16_t>(txt.size()), txt.data(), "qv", &untouched, 0),
              0u);
    EXPECT_EQ(untouched, 'X');
    char out[8];
    // An empty record still writes the terminator into the output.
    EXPECT_EQ(qvdns_txt_copy(0, nullptr, "qv", out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

} // namespace
