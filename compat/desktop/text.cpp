/* text.cpp: UTF-8 and 32-bit wide text. */
#include "compat/desktop/text.h"

#include <string.h>

#include "compat/compat_internal.h"

// Each WCHAR holds one whole code point, so decoded values of up to 21 bits are stored without
// being split into pairs.
static_assert(sizeof(WCHAR) == 4, "wide text is one 32-bit code point per character");

/* Bytes a lead byte announces, or 0 for a byte that cannot lead. */
static int sequence_length(unsigned char lead) {
    // The masks test the high bits. For example, 0xE3 & 0xF0 is 0xE0, which announces 3 bytes.
    // Continuation bytes 0x80–0xBF and bytes 0xF8–0xFF match no mask and give 0.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

int MultiByteToWideChar(UINT code_page, DWORD flags, const char *text, int length, WCHAR *wide,
                        int wide_size) {
    (void)code_page;
    (void)flags;
    if (!text || length == 0) return 0;
    size_t available;
    if (length < 0) {
        size_t with_terminator = strlen(text) + 1;
        // At most one character comes from each byte, so this bound keeps the character count
        // within the int result.
        if (with_terminator > 2147483646u) return 0;
        available = with_terminator;
    } else {
        available = (size_t)length;
    }
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
    const bool store = wide && wide_size > 0;
    int count = 0;
    size_t at = 0;
    while (at < available) {
        int needed = sequence_length(bytes[at]);
        uint32_t code;
        // An invalid lead or a truncated sequence consumes only one byte. Any continuation bytes
        // after it then fail as leads too, and each becomes its own U+FFFD.
        if (needed == 0 || (size_t)needed > available - at) {
            code = 0xFFFD;
            needed = 1;
        } else if (needed == 1) {
            code = bytes[at];
        } else {
            // For example, E2 82 AC: 0xE2 & 0x0F is 2, then (2 << 6) | 0x02 is 0x82, then (0x82 <<
            // 6) | 0x2C is 0x20AC.
            static const unsigned char lead_bits[5] = {0, 0, 0x1F, 0x0F, 0x07};
            code = bytes[at] & lead_bits[needed];
            for (int i = 1; i < needed; i++) code = (code << 6) | (bytes[at + i] & 0x3Fu);
        }
        if (store) {
            // When storing, a character past wide_size makes the result 0, and the characters
            // already written stay. Without storing, the loop only counts.
            if (count >= wide_size) return 0;
            wide[count] = (WCHAR)code;
        }
        count++;
        at += (size_t)needed;
    }
    return count;
}

/* The UTF-8 bytes of one code point into out[4]; returns how many. */
static int encode(uint32_t code, unsigned char *out) {
    if (code < 0x80) {
        out[0] = (unsigned char)code;
        return 1;
    }
    if (code <= 0x7FF) {
        out[0] = (unsigned char)(0xC0 | (code >> 6));
        out[1] = (unsigned char)(0x80 | (code & 0x3F));
        return 2;
    }
    if (code <= 0xFFFF) {
        out[0] = (unsigned char)(0xE0 | (code >> 12));
        out[1] = (unsigned char)(0x80 | ((code >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (code & 0x3F));
        return 3;
    }
    // The & 0xFF keeps the lead within one byte for values above 0x1FFFFF.
    out[0] = (unsigned char)((0xF0 | (code >> 18)) & 0xFF);
    out[1] = (unsigned char)(0x80 | ((code >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((code >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (code & 0x3F));
    return 4;
}

int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR *wide, int length, char *buffer,
                        int size, const char *default_char, BOOL *used_default) {
    (void)code_page;
    (void)flags;
    (void)default_char;
    if (used_default) *used_default = 0;
    if (!wide) return 0;
    size_t count;
    if (length < 0) {
        size_t with_terminator = wcslen(wide) + 1;
        if (with_terminator > 2147483646u) return 0;
        count = with_terminator;
    } else {
        count = (size_t)length;
    }
    if (count == 0) return 0;
    const bool store = buffer && size >= 1;
    size_t written = 0;
    for (size_t i = 0; i < count; i++) {
        unsigned char bytes[4];
        int n = encode((uint32_t)wide[i], bytes);
        if (store) {
            // Room is checked before copying, so a character is never written in part. Since
            // written never exceeds size, the subtraction cannot wrap.
            if ((size_t)n > (size_t)size - written) return 0;
            memcpy(buffer + written, bytes, (size_t)n);
        }
        written += (size_t)n;
        if (written > 2147483647u) return 0; /* the count no longer fits the result */
    }
    return (int)written;
}

bool compat_wide_to_utf8(const wchar_t *wide, char *out, size_t size) {
    if (!wide || !out || size == 0 || size > 2147483647u) return false;
    // The length of -1 includes the terminator, so a success leaves out terminated. A failure cuts
    // any partial output to an empty string.
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)size, nullptr, nullptr) > 0)
        return true;
    out[0] = 0;
    return false;
}
