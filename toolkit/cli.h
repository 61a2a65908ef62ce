/* cli.h: what every quaverly-<verb> tool reports the same way. A failure the
 * tool can explain is one line on standard error that starts with the tool's
 * name, and exit status 1; bad usage is that line followed by the usage text,
 * and exit status 2. Data goes to standard output, never here.
 *
 * Call qvcli_init once at the start of main; the texts it is given must live
 * as long as the program. Single-threaded use, from the tool's main thread. */
#ifndef QV_TOOLKIT_CLI_H
#define QV_TOOLKIT_CLI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The tool's name ("quaverly-listen") and its usage text (ending in a line feed). */
void qvcli_init(const char *name, const char *usage);

/* "<name>: <message>" and a line feed on standard error; returns 1. */
int qvcli_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* "<name>: <why>" (a printf format), a line feed and the usage text on
 * standard error; returns 2. */
int qvcli_bad_usage(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
