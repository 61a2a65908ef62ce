// Fuzzes the UTF-8 decoder of the wide-text calls, which reads whatever bytes
// a program hands over: decoding counts and stores alike and never writes past
// its buffer, every character re-encodes, and valid UTF-8 makes the round trip
// unchanged.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "compat/desktop/text.h"

// Strictly valid UTF-8: right continuation bytes, shortest forms, at most U+10FFFF.
static bool valid_utf8(const uint8_t *p, size_t size) {
    for (size_t i = 0; i < size;) {
        uint8_t lead = p[i];
        size_t n = lead < 0x80             ? 1
                   : (lead & 0xE0) == 0xC0 ? 2
                   : (lead & 0xF0) == 0xE0 ? 3
                   : (lead & 0xF8) == 0xF0 ? 4
                                           : 0;
        if (n == 0 || i + n > size) return false;
        uint32_t code = n == 1 ? lead : lead & (0xFF >> (n + 1));
        for (size_t k = 1; k < n; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[n] || code > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> bytes(data, data + size); // exact size: overreads are caught
    const char *text = bytes.data();
    const int length = (int)size;

    const int counted = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    if (counted < 0 || counted > length || (size > 0 && counted == 0)) __builtin_trap();
    std::vector<WCHAR> wide((size_t)counted + 1, 0x5A5A5A);
    if (MultiByteToWideChar(CP_UTF8, 0, text, length, wide.data(), counted) != counted)
        __builtin_trap();
    if (wide[(size_t)counted] != 0x5A5A5A) __builtin_trap(); // nothing past the characters
    if (counted > 1 && MultiByteToWideChar(CP_UTF8, 0, text, length, wide.data(), counted - 1) != 0)
        __builtin_trap(); // one too few: refused (a size of 0 only counts)
    for (int i = 0; i < counted; i++)
        if ((uint32_t)wide[(size_t)i] > 0x1FFFFF) __builtin_trap();

    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), counted, nullptr, 0, nullptr, nullptr);
    if (counted > 0 && needed < counted) __builtin_trap();
    std::vector<char> back((size_t)needed + 1, 'Z');
    if (counted > 0) {
        if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), counted, back.data(), needed, nullptr,
                                nullptr) != needed ||
            back[(size_t)needed] != 'Z')
            __builtin_trap();
        if (needed > 1 && WideCharToMultiByte(CP_UTF8, 0, wide.data(), counted, back.data(),
                                              needed - 1, nullptr, nullptr) != 0)
            __builtin_trap();
    }
    if (valid_utf8(data, size) && (needed != length || memcmp(back.data(), data, size) != 0))
        __builtin_trap();

    // The same bytes as a terminated string: the terminator is counted too.
    std::vector<char> terminated(data, data + size);
    terminated.push_back(0);
    const int with_end = MultiByteToWideChar(CP_UTF8, 0, terminated.data(), -1, nullptr, 0);
    if (with_end < 1 || with_end > (int)strlen(terminated.data()) + 1) __builtin_trap();
    return 0;
}
