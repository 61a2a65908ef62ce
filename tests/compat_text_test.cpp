// UTF-8 and 32-bit wide text under desktop names.
#include "compat/desktop/text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct DecodeCase {
    const char *what;
    std::string bytes;
    // With -1 the terminator is decoded too, which is why "ab" yields three code points ending in
    // 0.
    int length; // -1: up to and including the terminator
    std::vector<uint32_t> expected;
};

TEST(TextTest, DecodesUtf8ByTheLeadByteWithReplacementForWhatCannotLead) {
    const DecodeCase cases[] = {
        {"euro sign", "\xE2\x82\xAC", 3, {0x20AC}},
        {"lone lead byte", "\xC3", 1, {0xFFFD}},
        {"ASCII with terminator", "ab", -1, {'a', 'b', 0}},
        {"four-byte emoji", "\xF0\x9F\x98\x80", 4, {0x1F600}},
        {"mixed", "a\xC3\xA9\xE2\x82\xAC", 6, {'a', 0xE9, 0x20AC}},
        {"stray continuation", "\x80z", 2, {0xFFFD, 'z'}},
        {"bytes that never lead", "\xF8\xFF", 2, {0xFFFD, 0xFFFD}},
        {"sequence cut by the length", "\xF0\x9F\x98\x80", 3, {0xFFFD, 0xFFFD, 0xFFFD}},
        // The bytes after a lead give their low bits unchecked.
        {"unchecked follower",
         "\xC3"
         "A",
         2,
         {0xC1}},
        {"length stops early", "abc", 2, {'a', 'b'}},
    };
    for (const DecodeCase &c : cases) {
        // A null buffer with size 0 only counts, and the count must equal the number of code
        // points written below.
        int counted = MultiByteToWideChar(CP_UTF8, 0, c.bytes.c_str(), c.length, nullptr, 0);
        EXPECT_EQ(counted, (int)c.expected.size()) << c.what;
        // Two spare slots filled with 0x5A5A, so the check after the loop can see any write beyond
        // the last expected code point.
        std::vector<WCHAR> wide(c.expected.size() + 2, 0x5A5A);
        int stored = MultiByteToWideChar(CP_UTF8, 0, c.bytes.c_str(), c.length, wide.data(),
                                         (int)wide.size());
        ASSERT_EQ(stored, (int)c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ((uint32_t)wide[i], c.expected[i]) << c.what << " at " << i;
        EXPECT_EQ(wide[c.expected.size()], 0x5A5A) << c.what << ": wrote past the text";
    }
}

TEST(TextTest, DecodingFailsWhenACharacterDoesNotFit) {
    WCHAR wide[2] = {0, 0};
    // "abc" needs three slots and only two are given. The whole call fails with 0 rather than
    // storing a partial count.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 2), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, wide, 2), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide, 2), 0);
    // An empty string with -1 still decodes its terminator, giving a count of 1.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", -1, wide, 2), 1); // just the terminator
}

struct EncodeCase {
    const char *what;
    std::vector<WCHAR> wide;
    int length;
    std::string expected;
};

TEST(TextTest, EncodesCodePointsAsUtf8) {
    const EncodeCase cases[] = {
        {"ASCII", {'h', 'i'}, 2, "hi"},
        {"two bytes", {0xE9}, 1, "\xC3\xA9"},
        {"three bytes", {0x20AC}, 1, "\xE2\x82\xAC"},
        {"four bytes", {0x1F600}, 1, "\xF0\x9F\x98\x80"},
        {"with terminator", {'a', 0x20AC, 0}, -1, std::string("a\xE2\x82\xAC", 4) + '\0'},
        {"boundaries",
         {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000},
         6,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"},
    };
    for (const EncodeCase &c : cases) {
        // Preset to 7 so the check below proves the call wrote 0 into the flag.
        BOOL used_default = 7;
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), c.length, nullptr, 0, nullptr,
                                      &used_default),
                  (int)c.expected.size())
            << c.what;
        EXPECT_EQ(used_default, 0) << c.what;
        char buffer[64];
        // The 'Z' fill lets the check after the call see whether any byte past the encoded text
        // was written.
        memset(buffer, 'Z', sizeof buffer);
        int written = WideCharToMultiByte(CP_UTF8, 0, c.wide.data(), c.length, buffer,
                                          sizeof buffer, nullptr, nullptr);
        EXPECT_EQ(std::string(buffer, written > 0 ? written : 0), c.expected) << c.what;
        EXPECT_EQ(buffer[c.expected.size()], 'Z') << c.what;
    }
}

TEST(TextTest, EncodingFailsWhenACharacterDoesNotFitWhole) {
    const WCHAR smile[] = {0x1F600};
    char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, 1, nullptr, 0, nullptr, nullptr), 4);
    // Three bytes cannot hold the four-byte encoding, so the call returns 0 instead of writing a
    // cut sequence.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, 1, buffer, 3, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, smile, 1, buffer, 4, nullptr, nullptr), 4);

    const WCHAR text[] = {'a', 0x20AC, 'b'};
    memset(buffer, 'Z', sizeof buffer);
    // 'a' and the euro sign take four bytes and 'b' would make five. The call reports failure, but
    // the characters that fitted whole are already in the buffer.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, buffer, 4, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buffer, 4), "a\xE2\x82\xAC"); // what fitted stays written
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 0, buffer, 4, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, 3, buffer, 4, nullptr, nullptr), 0);
}

TEST(TextTest, ValidTextSurvivesTheRoundTrip) {
    const std::string text = "Grüße, 世界 😀 — plain";
    // With -1 the count includes the terminator, so the vector has room for it and std::wstring
    // can stop there.
    int count = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::vector<WCHAR> wide((size_t)count);
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), count), count);
    EXPECT_EQ(std::wstring(wide.data()), L"Grüße, 世界 😀 — plain");
    std::vector<char> back(
        (size_t)WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr));
    // Encoding back with -1 also writes the terminator, hence the UTF-8 length plus one.
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, back.data(), (int)back.size(),
                                  nullptr, nullptr),
              (int)text.size() + 1);
    EXPECT_EQ(std::string(back.data()), text);
}

} // namespace
