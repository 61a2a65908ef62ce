/* shell.cpp: shell requests, program search and message boxes through the
 * desktop's own programs. */
#include "compat/desktop/shell.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>

#include "compat/compat_internal.h"

/* ---- The desktop's programs --------------------------------------------- */

static KilnLauncher g_launcher = kiln__launch;
static void *g_launcher_context = nullptr;

void kiln__set_launcher(KilnLauncher launcher, void *context) {
    g_launcher = launcher ? launcher : kiln__launch;
    g_launcher_context = launcher ? context : nullptr;
}

int kiln__launch(const char *const *argv, DWORD timeout_ms, void *context) {
    (void)context;
    if (!argv || !argv[0]) return -1;
    /* No input; output (a D-Bus reply, a dialog's answer text) is not ours to
     * print; diagnostics go to our standard error. */
    int std_fds[3] = {-1, -1, 2};
    pid_t pid;
    if (!compat_spawn(&pid, argv[0], const_cast<char *const *>(argv), std_fds, nullptr, true))
        return -1;
    int status = 0;
    if (timeout_ms == INFINITE) {
        pid_t result;
        do result = waitpid(pid, &status, 0);
        while (result < 0 && errno == EINTR);
        if (result != pid) return -1;
    } else {
        const uint64_t start = compat_monotonic_ms();
        for (;;) {
            pid_t result = waitpid(pid, &status, WNOHANG);
            if (result == pid) break;
            if (result < 0 && errno != EINTR) return -1;
            if (compat_monotonic_ms() - start >= timeout_ms) {
                compat_reap_in_background(pid); /* started and still busy: accepted */
                return 0;
            }
            compat_sleep_ms(5);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int launch(const char *const *argv, DWORD timeout_ms) {
    return g_launcher(argv, timeout_ms, g_launcher_context);
}

/* How long an opener may take to say whether it could open something; one
 * still running then has started an application and counts as accepted. */
static const DWORD kOpenerWaitMs = 2000;

static bool open_with_desktop(const char *target) {
    const char *argv[] = {"xdg-open", target, nullptr};
    return launch(argv, kOpenerWaitMs) == 0;
}

/* file:// and the path with everything but unreserved characters and slashes
 * escaped (which also keeps commas out of dbus-send's list syntax). */
static void file_uri(const char *path, char *out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t at = (size_t)snprintf(out, size, "file://");
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
        const bool plain = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') ||
                           (*p >= '0' && *p <= '9') || strchr("-._~/", *p);
        if (at + (plain ? 1 : 3) >= size) break;
        if (plain) {
            out[at++] = (char)*p;
        } else {
            out[at++] = '%';
            out[at++] = kHex[*p >> 4];
            out[at++] = kHex[*p & 15];
        }
    }
    out[at < size ? at : size - 1] = 0;
}

/* Shows a file selected in the file manager; else opens its folder. */
static bool reveal(const char *path) {
    char absolute[PATH_MAX], uri[3 * PATH_MAX + 16], item[3 * PATH_MAX + 32];
    compat_absolute_path(path, absolute, sizeof absolute);
    file_uri(absolute, uri, sizeof uri);
    snprintf(item, sizeof item, "array:string:%s", uri);
    const char *show_items[] = {"dbus-send",
                                "--session",
                                "--print-reply",
                                "--reply-timeout=5000",
                                "--dest=org.freedesktop.FileManager1",
                                "--type=method_call",
                                "/org/freedesktop/FileManager1",
                                "org.freedesktop.FileManager1.ShowItems",
                                item,
                                "string:",
                                nullptr};
    if (launch(show_items, INFINITE) == 0) return true;
    char *slash = strrchr(absolute, '/');
    if (slash == absolute)
        slash[1] = 0; /* a file in the root folder */
    else if (slash)
        *slash = 0;
    return open_with_desktop(absolute);
}

static HINSTANCE shell_result(bool accepted) { return (HINSTANCE)(intptr_t)(accepted ? 42 : 2); }

HINSTANCE ShellExecuteA(HWND window, const char *operation, const char *file,
                        const char *parameters, const char *directory, int show) {
    (void)window;
    (void)directory;
    (void)show;
    if (!file) return shell_result(false);
    if (strcasecmp(file, "explorer.exe") == 0 && parameters &&
        strncasecmp(parameters, "/select,", 8) == 0) {
        const char *rest = parameters + 8;
        if (*rest == '"') rest++;
        char path[1024];
        snprintf(path, sizeof path, "%s", rest);
        size_t length = strlen(path);
        if (length > 0 && path[length - 1] == '"') path[--length] = 0;
        return shell_result(length > 0 && reveal(path));
    }
    if (strncmp(file, "http://", 7) == 0 || strncmp(file, "https://", 8) == 0 ||
        strncmp(file, "mailto:", 7) == 0)
        return shell_result(open_with_desktop(file));
    /* "explore" shows a folder in the file manager and any other operation
     * opens a document with its application: xdg-open does both, given the
     * absolute path, so no relative name can be read as one of its options. */
    (void)operation;
    char absolute[PATH_MAX];
    compat_absolute_path(file, absolute, sizeof absolute);
    return shell_result(open_with_desktop(absolute));
}

DWORD SearchPathA(const char *path, const char *file, const char *extension, DWORD size,
                  char *buffer, char **file_part) {
    (void)path;
    (void)extension;
    if (!file || !file[0]) return 0;
    const char *search = getenv("PATH");
    char folders[4096];
    snprintf(folders, sizeof folders, "%s:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin",
             search ? search : "/usr/bin:/bin");
    char candidate[1024];
    for (char *rest = folders, *folder; (folder = strsep(&rest, ":"));) {
        if (!folder[0]) continue; /* an empty entry is not the current folder here */
        if (snprintf(candidate, sizeof candidate, "%s/%s", folder, file) >= (int)sizeof candidate)
            continue;
        if (!compat_executable_file(candidate)) continue;
        size_t length = strlen(candidate);
        if (buffer && size > 0) {
            size_t copied = length < size ? length : size - 1;
            memcpy(buffer, candidate, copied);
            buffer[copied] = 0;
            if (file_part) {
                char *slash = strrchr(buffer, '/');
                *file_part = slash ? slash + 1 : buffer;
            }
        }
        /* The result's length, whether or not the buffer held all of it. */
        return (DWORD)length;
    }
    return 0;
}

/* ---- Message boxes ------------------------------------------------------ */

static bool graphical_session(void) {
    const char *x11 = getenv("DISPLAY"), *wayland = getenv("WAYLAND_DISPLAY");
    return (x11 && x11[0]) || (wayland && wayland[0]);
}

/* zenity's exit status: 0 for the first button, 1 for any other answer. The
 * texts ride inside "--option=value" arguments, so none can be read as an
 * option of its own. */
static int show_with_zenity(const char *text, const char *caption, bool yes_no, bool critical) {
    char *title = nullptr, *message = nullptr;
    int status = -1;
    if (asprintf(&title, "--title=%s", caption) >= 0) {
        if (asprintf(&message, "--text=%s", text) >= 0) {
            const char *argv[8];
            int n = 0;
            argv[n++] = "zenity";
            argv[n++] = yes_no ? "--question" : critical ? "--error" : "--warning";
            argv[n++] = "--no-markup";
            argv[n++] = title;
            argv[n++] = message;
            if (yes_no) {
                argv[n++] = "--ok-label=Yes";
                argv[n++] = "--cancel-label=No";
            }
            argv[n] = nullptr;
            status = launch(argv, INFINITE);
            free(message);
        }
        free(title);
    }
    return status;
}

/* kdialog's exit status mapped like zenity's. kdialog takes the argument after
 * each of its options as that option's value, whatever it holds. */
static int show_with_kdialog(const char *text, const char *caption, bool yes_no, bool critical) {
    const char *argv[10];
    int n = 0;
    argv[n++] = "kdialog";
    argv[n++] = "--title";
    argv[n++] = caption;
    argv[n++] = yes_no ? "--warningyesno" : critical ? "--error" : "--sorry";
    argv[n++] = text;
    if (yes_no) {
        argv[n++] = "--yes-label";
        argv[n++] = "Yes";
        argv[n++] = "--no-label";
        argv[n++] = "No";
    }
    argv[n] = nullptr;
    int status = launch(argv, INFINITE);
    return status == 2 ? 1 : status; /* 2: closed without an answer */
}

int MessageBoxA(HWND window, const char *text, const char *caption, UINT type) {
    (void)window;
    if (!caption) caption = "kiln";
    if (!text) text = "";
    const bool yes_no = type & MB_YESNO;
    const bool critical = type & 0x10;
    const int first = yes_no ? IDYES : IDOK;

    if (graphical_session()) {
        int status = show_with_zenity(text, caption, yes_no, critical);
        if (status == -1) status = show_with_kdialog(text, caption, yes_no, critical);
        if (status == 0) return first;
        if (status == 1) return IDNO;
    }
    /* No dialog could be shown: say it where a user of a terminal sees it, and
     * answer as for a question nobody agreed to, never with the first button. */
    fprintf(stderr, "%s: %s\n", caption, text);
    return yes_no ? IDNO : IDCANCEL;
}
