/* cli.cpp: the tools' failure and usage messages. See cli.h. */
#include "toolkit/cli.h"

#include <stdarg.h>
#include <stdio.h>

static const char *g_name = "quaverly";
static const char *g_usage = "";

extern "C" {

void qvcli_init(const char *name, const char *usage) {
    if (name) g_name = name;
    if (usage) g_usage = usage;
}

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
    fprintf(stderr, "\n%s", g_usage);
    va_end(args);
    return 2;
}

} // extern "C"
