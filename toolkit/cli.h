/* cli.h: what every quaverly-<verb> tool reports the same way. A failure the
 * tool can explain is one line on standard error that starts with the tool's
 * name, and exit status 1; bad usage is one line naming the problem and the
 * values that would do, ending "; see <name> --help", and exit status 2. Data
 * goes to standard output, never here.
 *
 * Call qvcli_init once at the start of main; the texts it is given must live
 * as long as the program. Single-threaded use, from the tool's main thread. */
#ifndef QV_TOOLKIT_CLI_H
#define QV_TOOLKIT_CLI_H

#ifdef __cplusplus
extern "C" {
#endif

/* The tools' shared conventions, one name for each. */
#define QVCLI_RATE_MIN 8000.0 /* sample rates the tools accept, in Hz */
#define QVCLI_RATE_MAX 384000.0
#define QVCLI_LEVEL_DB (-12.0) /* level of a generated tone or noise, in dBFS */

/* The tool's name ("quaverly-listen") and its usage text (ending in a line feed). */
void qvcli_init(const char *name, const char *usage);

/* "<name>: <message>" and a line feed on standard error; returns 1. */
int qvcli_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* "<name>: <why>; see <name> --help" (why is a printf format) and a line
 * feed on standard error; returns 2. */
int qvcli_bad_usage(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* "<name>: warning: <message>" and a line feed on standard error. */
void qvcli_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* "<name> <version>" and the licence on standard output; returns 0. */
int qvcli_version(void);

/* When path names this process's standard output (/dev/stdout, or a path to
 * the same pipe or file), the data gets it to itself: a duplicate of it is
 * kept for the data, the text that would have gone there goes to standard
 * error from now on, and the returned path ("/dev/fd/N") opens the kept
 * duplicate. Otherwise (or for a null path) returns path. The returned text
 * lives until the next call. */
const char *qvcli_claim_stdout(const char *path);

/* The usage text on standard output; returns 0. */
int qvcli_help(void);

#ifdef __cplusplus
}
#endif

#endif
