/* cli.cpp: the tools' failure and usage messages. See cli.h. */
#include "toolkit/cli.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QV_VERSION
// Used in the --version text when the build gives no version.
#define QV_VERSION "unknown"
#endif

// Prefixes every message; it keeps this default until qvcli_init gives a name.
static const char *g_name = "quaverly";
static const char *g_usage = "";

extern "C" {

// A null argument keeps the current value. The strings are stored by pointer, not copied.
void qvcli_init(const char *name, const char *usage) {
    if (name) g_name = name;
    if (usage) g_usage = usage;
}

// Prints "name: message" and returns 1. qvcli_bad_usage returns 2 and points to --help.
int qvcli_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", g_name);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    return 1;
}

int qvcli_bad_usage(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", g_name);
    vfprintf(stderr, format, args);
    fprintf(stderr, "; see %s --help\n", g_name);
    va_end(args);
    return 2;
}

void qvcli_warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: warning: ", g_name);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

int qvcli_version(void) {
    printf("%s %s\n"
           "Copyright (C) the Quaverly developers.\n"
           "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n",
           g_name, QV_VERSION);
    return 0;
}

// If path is the file already open as stdout (same device and inode), stdout is flushed, a
// duplicate keeps that file, fd 1 is pointed at stderr, and "/dev/fd/N" for the duplicate is
// returned. In every other case path comes back unchanged. The returned buffer is static and is
// rewritten on each claim.
const char *qvcli_claim_stdout(const char *path) {
    static char kept_path[32];
    struct stat named, out;
    if (!path || stat(path, &named) != 0 || fstat(1, &out) != 0) return path;
    if (named.st_dev != out.st_dev || named.st_ino != out.st_ino) return path;
    fflush(stdout);
    int kept = dup(1);
    if (kept < 0 || dup2(2, 1) < 0) return path;
    snprintf(kept_path, sizeof kept_path, "/dev/fd/%d", kept);
    return kept_path;
}

// Prints the usage text given to qvcli_init, which is empty by default.
int qvcli_help(void) {
    fputs(g_usage, stdout);
    return 0;
}

} // extern "C"
