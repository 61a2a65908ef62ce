/* files.h: files, attributes and times, moving and copying, folder listings
 * and the well-known folders under desktop names.
 *
 * Part of the desktop calls that programs written for the desktop's API use
 * through the bundle's exports; the plug-ins never call them. They keep the
 * desktop's names, argument orders, records (with their byte layouts),
 * results and constants, on POSIX files. Handles are the records of compat.h:
 * an open file (which may be a folder opened as a file, without descriptor)
 * or a folder search; ReadFile and WriteFile also serve pipe ends and the
 * standard streams (process.h); close them with CloseHandle (FindClose for searches).
 *
 * Paths are UTF-8; the W calls take 32-bit wide text (text.h) and convert it
 * first. Failures return 0, the all-ones handle or INVALID_FILE_ATTRIBUTES and
 * leave the last error (compat.h) where a call says so; otherwise it stays as
 * it was. Any thread may call anything here; a handle belongs to one caller at
 * a time.
 */
#ifndef QV_COMPAT_DESKTOP_FILES_H
#define QV_COMPAT_DESKTOP_FILES_H

#include <stdint.h>
#include <stdio.h>

#include "compat/compat.h"
#include "compat/desktop/system.h"
#include "compat/desktop/text.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *HWND;
typedef void *HMODULE;
typedef int32_t HRESULT;

/* Not used by any call here: a child process receives only the standard
 * handles named in its start-up record (process.h). */
typedef struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    void *lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES;

#define GENERIC_READ      0x80000000u
#define GENERIC_WRITE     0x40000000u
#define CREATE_NEW        1u
#define CREATE_ALWAYS     2u
#define OPEN_EXISTING     3u
#define OPEN_ALWAYS       4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY  1u
#define FILE_ATTRIBUTE_HIDDEN    2u
#define FILE_ATTRIBUTE_DIRECTORY 16u
#define FILE_ATTRIBUTE_NORMAL    128u
#define INVALID_FILE_ATTRIBUTES  4294967295u

#define ERROR_FILE_EXISTS 80u

#define MOVEFILE_REPLACE_EXISTING 1u
#define MOVEFILE_COPY_ALLOWED     2u

#define GetFileExInfoStandard 0

#define CSIDL_PERSONAL    5
#define CSIDL_MYMUSIC     13
#define CSIDL_APPDATA     0x1A
#define CSIDL_FLAG_CREATE 0x8000
#define S_OK              0
#define E_INVALIDARG      ((HRESULT)0x80070057u)

/* 36 bytes, 4-byte aligned: attributes at 0, creation time at 4, last access
 * at 12, last write at 20, size high half at 28, low half at 32. */
typedef struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA;

/* 1084 bytes: the first 36 as WIN32_FILE_ATTRIBUTE_DATA, two reserved words
 * (0) at 36 and 40, the file name at 44 (1024 bytes, zero-terminated), the
 * alternate name at 1068 (14 bytes, empty) and 2 bytes of zeros. The name
 * field holds 1024 bytes, not the desktop's 260. */
typedef struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    char cFileName[1024];
    char cAlternateFileName[14];
} WIN32_FIND_DATAA;

/* ---- Open files --------------------------------------------------------- */

/* Opens a file (close-on-exec; new files get mode 0644 less the umask), or a
 * folder as a handle without descriptor. access: GENERIC_READ alone reads,
 * GENERIC_WRITE alone writes, both (any value from 0xC0000000 up) do both;
 * below that bit 30 means write-only, else read-only. disposition:
 * CREATE_ALWAYS creates or truncates, OPEN_ALWAYS creates when missing,
 * CREATE_NEW creates only a file that does not exist (else last error
 * ERROR_FILE_EXISTS, 80), TRUNCATE_EXISTING truncates an existing file, any
 * other value (OPEN_EXISTING) opens an existing file as it is. share,
 * security, flags and template are not used. Returns the handle, or
 * INVALID_HANDLE_VALUE with the last error 2 (80 as said above). */
QV_EXPORT HANDLE CreateFileA(const char *path, DWORD access, DWORD share,
                             SECURITY_ATTRIBUTES *security, DWORD disposition, DWORD flags,
                             HANDLE template_file);
/* The same with a wide path (at most 1023 bytes as UTF-8). */
QV_EXPORT HANDLE CreateFileW(const WCHAR *path, DWORD access, DWORD share,
                             SECURITY_ATTRIBUTES *security, DWORD disposition, DWORD flags,
                             HANDLE template_file);
/* Reads at most count bytes from an open file, pipe end or standard stream,
 * retrying when a signal interrupts. *count_read (may be null) gets the bytes
 * read. Returns 1 when count is 0 or bytes were read; 0 at the end of the
 * data (a pipe whose writers are all closed) and on errors. overlapped is not
 * used. */
QV_EXPORT BOOL ReadFile(HANDLE handle, void *buffer, DWORD count, DWORD *count_read,
                        void *overlapped);
/* Writes all count bytes, retrying when a signal interrupts or a write is
 * short; *count_written (may be null) gets the bytes written. Returns 1 when
 * all of them were written, else 0 (a full disk or the file size limit after
 * part of the data: *count_written says how much went). A pipe with no reader
 * fails (0) without raising SIGPIPE, a write past the file size limit without
 * raising SIGXFSZ. overlapped is not used. */
QV_EXPORT BOOL WriteFile(HANDLE handle, const void *data, DWORD count, DWORD *count_written,
                         void *overlapped);
/* The open file's birth (0 when the file system does not know it), last
 * access and last write times, each into its pointer when not null. 0 for a
 * handle that is not an open file or a file that cannot be examined. */
QV_EXPORT BOOL GetFileTime(HANDLE file, FILETIME *creation, FILETIME *access, FILETIME *write);
/* Sets the last access and last write times; a null pointer keeps that time,
 * the creation time is not used. 0 when they cannot be set. */
QV_EXPORT BOOL SetFileTime(HANDLE file, const FILETIME *creation, const FILETIME *access,
                           const FILETIME *write);
/* The open file's size in bytes. 0 for a null size or a bad handle. */
QV_EXPORT BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER *size);
/* Writes the file's data to its device (fsync). 0 without a descriptor. */
QV_EXPORT BOOL FlushFileBuffers(HANDLE file);

/* ---- Attributes, deleting, moving and copying --------------------------- */

/* FILE_ATTRIBUTE_DIRECTORY (16) for a folder, else FILE_ATTRIBUTE_NORMAL (128);
 * plus FILE_ATTRIBUTE_HIDDEN (2) when the last path component starts with ".";
 * plus FILE_ATTRIBUTE_READONLY (1) when the owner may not write. A hidden
 * folder is 18, a read-only file 129. INVALID_FILE_ATTRIBUTES with the last
 * error 2 for a null path or one that cannot be examined. */
QV_EXPORT DWORD GetFileAttributesA(const char *path);
QV_EXPORT DWORD GetFileAttributesW(const WCHAR *path);
/* Fills *data (a WIN32_FILE_ATTRIBUTE_DATA) with the attributes, the three
 * times and the size. level is not used. 0 with the last error 2 when the
 * path cannot be examined or data is null. */
QV_EXPORT BOOL GetFileAttributesExA(const char *path, int level, void *data);
QV_EXPORT BOOL GetFileAttributesExW(const WCHAR *path, int level, void *data);
/* Removes a file name (unlink). */
QV_EXPORT BOOL DeleteFileA(const char *path);
QV_EXPORT BOOL DeleteFileW(const WCHAR *path);
/* Removes an empty folder; a ".DS_Store" file left in it by another system is
 * removed first. */
QV_EXPORT BOOL RemoveDirectoryA(const char *path);
/* Moves or renames without ever replacing: an existing target fails with the
 * last error ERROR_ALREADY_EXISTS (183) and both stay; a name that differs
 * only in letter case on a volume that ignores case is renamed. Works on file
 * systems without exclusive renames too. Other failures: last error 2. */
QV_EXPORT BOOL MoveFileA(const char *from, const char *to);
/* MOVEFILE_REPLACE_EXISTING (1): replaces an existing target; otherwise as
 * MoveFileA. MOVEFILE_COPY_ALLOWED (2): a move across volumes copies (data,
 * permissions and times) and then deletes the source. Without flag 1 the copy
 * is exclusive, and a source that cannot be deleted takes the copy back and
 * fails. With flag 1 the copy is made beside the target and renamed over it
 * once whole; a source in a folder that refuses removal fails first with the
 * target untouched, and one that still cannot be deleted fails with the new
 * content in place and the source kept. The old target is never lost half-way. */
QV_EXPORT BOOL MoveFileExA(const char *from, const char *to, DWORD flags);
/* Copies a regular file's data, permissions (without set-id bits) and access
 * and write times; fail_if_exists makes it exclusive. A target that is the
 * source itself is never truncated. Failure: last error ERROR_FILE_EXISTS (80)
 * when the existing target stopped the copy, else 2; a target made by a copy
 * that failed is removed. */
QV_EXPORT BOOL CopyFileA(const char *from, const char *to, BOOL fail_if_exists);

/* ---- Folder listings ---------------------------------------------------- */

/* Lists a folder: the pattern is split at its last slash into the folder
 * ("/" when empty; "." without a slash) and a name pattern with shell-style
 * wildcards matched without regard to letter case ("*.*" means "*"). Names
 * starting with "._" are listed only for the pattern "*". Fills *data with the
 * first match and returns the search handle, or INVALID_HANDLE_VALUE with the
 * last error 2 when the folder cannot be opened or nothing matches. */
QV_EXPORT HANDLE FindFirstFileA(const char *pattern, WIN32_FIND_DATAA *data);
/* The next match into *data; 0 when there is none or the handle is not a
 * folder search. */
QV_EXPORT BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA *data);
/* Ends a search (CloseHandle). 0 for a null or all-ones handle. */
QV_EXPORT BOOL FindClose(HANDLE search);

/* ---- Paths and folders -------------------------------------------------- */

/* The temporary folder, $TMPDIR or /tmp, with a closing "/", cut to size - 1
 * bytes and terminated; returns the bytes written without the terminator, or
 * the size needed with it when buffer is null or size is 0. */
QV_EXPORT DWORD GetTempPathA(DWORD size, char *buffer);
/* The same as wide text, counted in wide characters. */
QV_EXPORT DWORD GetTempPathW(DWORD size, WCHAR *buffer);
/* name when it starts with "/", else the current folder, "/" and name (dots
 * are not resolved), at most 1023 bytes, cut to size - 1 and terminated.
 * *file_part (when file_part is not null) points after the last slash of the
 * copy. Returns the bytes written without the terminator, or the size needed
 * with it when buffer is null or size is 0; 0 for a null name. */
QV_EXPORT DWORD GetFullPathNameA(const char *name, DWORD size, char *buffer, char **file_part);
/* A well-known folder into path, which must hold 1024 bytes: the documents
 * folder for CSIDL_PERSONAL (5), the music folder for CSIDL_MYMUSIC (13), both
 * as the desktop's user-dirs.dirs names them, else ~/Documents and ~/Music;
 * the data folder ($XDG_DATA_HOME or ~/.local/share) for every other id. Only
 * the low 8 bits of folder count (CSIDL_FLAG_CREATE and the like are ignored).
 * window, token and flags are not used. Returns S_OK (E_INVALIDARG for a null
 * path). */
QV_EXPORT HRESULT SHGetFolderPathA(HWND window, int folder, HANDLE token, DWORD flags, char *path);
/* The resource folder of the bundle that holds the calling code (B/Contents/
 * Resources when its executable or shared library lies in B/Contents/<arch>),
 * "." when it is in no bundle, followed by "/kiln"; cut to size - 1 and
 * terminated. module is not used. Returns the bytes written. */
QV_EXPORT DWORD GetModuleFileNameA(HMODULE module, char *buffer, DWORD size);

/* Opens a C stream with a wide path (at most 1023 bytes as UTF-8) and wide
 * mode (at most 15). Null when they do not convert or fopen fails. */
QV_EXPORT FILE *_wfopen(const WCHAR *path, const WCHAR *mode);

#ifdef __cplusplus
}
#endif

#endif
