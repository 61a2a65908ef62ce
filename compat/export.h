/* export.h: marks the C functions the plug-in bundle exports.
 *
 * Every library that goes into the bundle is compiled with hidden visibility;
 * QV_EXPORT puts one function back into the bundle's dynamic symbol table.
 * The bundle links with -Bsymbolic, so its own calls stay bound to its own
 * copies even when the host process defines functions of the same names.
 */
#ifndef QV_COMPAT_EXPORT_H
#define QV_COMPAT_EXPORT_H

#if defined(__GNUC__)
#define QV_EXPORT __attribute__((visibility("default")))
#else
#define QV_EXPORT
#endif

#endif
