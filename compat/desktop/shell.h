/* shell.h: shell requests, program search and message boxes under desktop
 * names.
 *
 * Part of the desktop calls that programs written for the desktop's API use
 * through the bundle's exports; the plug-ins never call them. They hand work
 * to the desktop's own programs: xdg-open opens links, documents and folders,
 * the file manager's ShowItems D-Bus call (through dbus-send) shows a file
 * selected, zenity or kdialog asks the user. Each runs with an argument
 * vector and no shell, every path or text as one argument, so nothing in
 * them can start another command. Any thread may call these; ShellExecuteA
 * waits at most a few seconds for the desktop's answer, MessageBoxA until the
 * user answers.
 */
#ifndef QV_COMPAT_DESKTOP_SHELL_H
#define QV_COMPAT_DESKTOP_SHELL_H

#include <stdint.h>

#include "compat/compat.h"
#include "compat/desktop/files.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *HINSTANCE;

#define MB_OK          0x0u
#define MB_YESNO       0x4u
#define MB_ICONERROR   0x10u
#define MB_ICONWARNING 0x30u
#define IDOK           1
#define IDCANCEL       2
#define IDYES          6
#define IDNO           7

/* Asks the desktop to open something; returns (HINSTANCE)42 when it accepted
 * the request, (HINSTANCE)2 when not. window, directory and show are not used.
 *  - file "explorer.exe" with parameters "/select,PATH" (PATH may be in double
 *    quotes): shows PATH selected in the file manager (its ShowItems D-Bus
 *    call; else xdg-open on PATH's folder).
 *  - a file beginning "http://", "https://" or "mailto:": opens the link.
 *  - operation "explore": opens the folder file in the file manager.
 *  - anything else: opens file with its default application.
 * Paths are made absolute and handed over as one argument each; nothing goes
 * through a shell. A null file gives 2. */
QV_EXPORT HINSTANCE ShellExecuteA(HWND window, const char *operation, const char *file,
                                  const char *parameters, const char *directory, int show);
/* Looks for an executable regular file named file in each folder of $PATH
 * (or /usr/bin:/bin), then /home/linuxbrew/.linuxbrew/bin and /usr/local/bin.
 * Copies the first found path into buffer cut to size - 1 and terminated,
 * points *file_part (when not null) after its last slash, and returns the
 * path's length, also when the buffer was too small for all of it; 0 when
 * none is found. path and extension are not used. */
QV_EXPORT DWORD SearchPathA(const char *path, const char *file, const char *extension, DWORD size,
                            char *buffer, char **file_part);
/* Asks the user, with zenity or else kdialog: caption as title ("kiln" when
 * null), text (empty when null) as message. type bit MB_YESNO (0x4) gives the
 * buttons Yes and No, else one OK button; bit 0x10 the error style, else the
 * warning style. Returns IDYES (6) or IDOK (1) for the first button, IDNO (7)
 * for any other answer. Without a graphical session or a dialog program that
 * can show it, the message goes to standard error and the answer is IDNO (7)
 * for Yes and No, IDCANCEL (2) for OK: nobody pressed the first button.
 * window is not used. Blocks until answered. */
QV_EXPORT int MessageBoxA(HWND window, const char *text, const char *caption, UINT type);

#ifdef __cplusplus
}
#endif

#endif
