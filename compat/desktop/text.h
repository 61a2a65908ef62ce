/* text.h: conversion between UTF-8 and wide text under desktop names.
 *
 * Programs written against the desktop calls keep their text either as bytes
 * (UTF-8 here, whatever code page they name) or as wide text. Wide text is the
 * platform's wide character: one 32-bit code point per WCHAR, not UTF-16. The
 * plug-ins never call these; they are exported for such programs. Any thread
 * may call them; they keep no state.
 */
#ifndef QV_COMPAT_DESKTOP_TEXT_H
#define QV_COMPAT_DESKTOP_TEXT_H

#include <stdint.h>
#include <wchar.h>

#include "compat/compat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t UINT;
typedef wchar_t WCHAR;

#define CP_ACP  0u
#define CP_UTF8 65001u

/* Decodes UTF-8 into wide characters. code_page and flags are not used.
 * length: bytes to read; negative means up to and including the terminator
 * (0 when that would be more than 2147483646 bytes); 0 gives 0.
 * A byte below 0x80 is one character; 110xxxxx, 1110xxxx and 11110xxx take 2,
 * 3 and 4 bytes when that many are within the length (the following bytes give
 * their low 6 bits unchecked); any other byte, or a lead byte whose sequence
 * would run past the length, becomes U+FFFD and takes one byte.
 * With wide non-null and wide_size above 0 the characters are stored, and the
 * result is 0 as soon as one does not fit. Returns the number of characters.
 * Null text gives 0. */
QV_EXPORT int MultiByteToWideChar(UINT code_page, DWORD flags, const char *text, int length,
                                  WCHAR *wide, int wide_size);

/* Encodes wide characters as UTF-8. code_page, flags and default_char are not
 * used; *used_default (may be null) becomes 0. length: characters to read;
 * negative means up to and including the terminator; 0 or less after that
 * gives 0. Code points up to 0x7F take 1 byte, up to 0x7FF 2, up to 0xFFFF 3,
 * anything larger 4. With buffer non-null and size at least 1 the bytes are
 * stored and the result is the number written, or 0 when a character does not
 * fit whole (the characters before it stay written); otherwise the result is
 * the number of bytes the encoding needs. Null wide gives 0. */
QV_EXPORT int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR *wide, int length,
                                  char *buffer, int size, const char *default_char,
                                  BOOL *used_default);

#ifdef __cplusplus
}
#endif

#endif
