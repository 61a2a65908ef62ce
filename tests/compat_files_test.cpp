// Files, attributes, times, moving, copying, listings and folders under
// desktop names, on real files in a private temporary folder.
#include "compat/compat_internal.h"
#include "compat/desktop/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads the process umask, which can only be read by setting it. It sets the mask to 0 and then
// puts the old value back at once.
mode_t Umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Each test works in its own temporary folder.
class FilesTest : public ::testing::Test {
protected:
    // A fatal assertion here stops the test before its body runs, so every test can rely on dir_
    // naming an existing private folder.
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
    }
    std::string Path(const std::string &name) const { return scratch_.path(name); }
    // Writes content to a file in the test folder and then sets the exact mode. fopen creates
    // files with 0666 minus the umask, and an existing file keeps its old mode, so the chmod is
    // what makes mode hold in both cases. The ASSERT_NE only returns from this helper, not from
    // the calling test.
    void Put(const std::string &name, const std::string &content, mode_t mode = 0644) {
        std::string path = Path(name);
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        fwrite(content.data(), 1, content.size(), file);
        fclose(file);
        chmod(path.c_str(), mode);
    }
    // Reads the whole file in 4096-byte chunks. A file that cannot be opened gives the marker
    // "<missing>", so the test tables can expect absence as ordinary content.
    std::string Get(const std::string &name) const {
        FILE *file = fopen(Path(name).c_str(), "r");
        if (!file) return "<missing>";
        std::string content;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
        fclose(file);
        return content;
    }
    // Uses lstat, so a symbolic link counts as present even when its target is gone.
    bool Exists(const std::string &name) const {
        struct stat info;
        return lstat(Path(name).c_str(), &info) == 0;
    }
    // Each fixture instance makes its own scratch folder. SetUp checks ok() before any test
    // touches it.
    qvtest::ScratchDir scratch_{"qv-files"};
    std::string dir_;
};

// Joins the two 32-bit halves into one 64-bit count, with the high half shifted up by 32.
uint64_t AsU64(const FILETIME &time) {
    return ((uint64_t)time.dwHighDateTime << 32) | time.dwLowDateTime;
}
// Splits a 64-bit count into a FILETIME, low half first. FromU64 and AsU64 are inverses.
FILETIME FromU64(uint64_t value) { return FILETIME{(DWORD)value, (DWORD)(value >> 32)}; }
// Converts a POSIX time to 100 ns ticks counted from 1601. Seconds are scaled by 10,000,000,
// nanoseconds are divided by 100 (dropping any remainder below 100 ns), and the
// 116444736000000000-tick offset to 1970 is added. Example: 1 s and 234567800 ns gives 12345678
// ticks plus the offset.
uint64_t FileTimeOf(const timespec &t) {
    return (uint64_t)((int64_t)t.tv_sec * 10000000 + t.tv_nsec / 100) + 116444736000000000u;
}
// Reads four bytes as a little-endian value. The top byte is cast first because a byte promoted to
// int and shifted left by 24 would overflow a signed int once it is 0x80 or more.
uint32_t U32At(const unsigned char *record, size_t at) {
    return record[at] | record[at + 1] << 8 | record[at + 2] << 16 | (uint32_t)record[at + 3] << 24;
}
// Reads a little-endian 64-bit value as two 32-bit halves, the low one first.
uint64_t U64At(const unsigned char *record, size_t at) {
    return U32At(record, at) | (uint64_t)U32At(record, at + 4) << 32;
}

// ---- attributes -------------------------------------------------------------

TEST_F(FilesTest, AttributesTellFoldersHiddenNamesAndReadOnlyFiles) {
    // The expected values in this table show how attributes combine. A folder is 16 and a hidden
    // folder 18, so a leading dot adds 2. A folder without write permission (0555) is 17, so
    // read-only adds 1. Plain files start from 128: a read-only file is 129 and a dotted one 130.
    struct Case {
        const char *name;
        bool folder;
        mode_t mode;
        const char *asked; // the path handed over, relative to the folder
        DWORD expected;
    } cases[] = {
        {"folder", true, 0755, "folder", 16},
        {".folder", true, 0755, ".folder", 18},
        {".folder", true, 0755, ".folder/", 18},
        {"locked", true, 0555, "locked", 17},
        {"file", false, 0644, "file", 128},
        {"readonly", false, 0444, "readonly", 129},
        {".hidden", false, 0644, ".hidden", 130},
        {".folder/inner", false, 0644, ".folder/inner", 128}, // only the last component counts
    };
    for (const Case &c : cases) {
        // ".folder" appears in several rows, so it is created only once. The later rows then look
        // up the same folder by a different spelling, such as with a trailing slash.
        if (!Exists(c.name)) {
            if (c.folder)
                ASSERT_EQ(mkdir(Path(c.name).c_str(), c.mode), 0);
            else
                Put(c.name, "x", c.mode);
            // mkdir applies the umask, so the mode is set again to get exactly 0555 for "locked".
            chmod(Path(c.name).c_str(), c.mode);
        }
        EXPECT_EQ(GetFileAttributesA(Path(c.asked).c_str()), c.expected) << c.asked;
    }
    // Both a missing name and a name below a regular file (which POSIX reports as ENOTDIR) must
    // come back as ERROR_FILE_NOT_FOUND. The last error is cleared first so a stale value cannot
    // pass the check.
    for (const char *missing : {"nothing-here", "file/below-a-file"}) {
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesA(Path(missing).c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    SetLastError(0);
    // A null path fails the same way as a missing one, with the same last error.
    EXPECT_EQ(GetFileAttributesA(nullptr), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    Put("grüße.txt", "", 0444);
    // The folder path is widened byte by byte and joined to a wide literal with non-ASCII letters.
    // The wide call must find the file that was created under its narrow UTF-8 name.
    const std::wstring wide = std::wstring(dir_.begin(), dir_.end()) + L"/grüße.txt";
    EXPECT_EQ(GetFileAttributesW(wide.c_str()), 129u);
}

TEST_F(FilesTest, AttributeDataHoldsTimesAndSizeHalvesAtTheirOffsets) {
    // A sparse file past 4 GiB shows both size halves.
    const std::string big = Path("big.bin");
    // ftruncate to 5 GiB makes a sparse file, so no data blocks are written. 5 << 30 is
    // 0x140000000, which splits into a high half of 1 and a low half of 0x40000000.
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);
    close(fd);
    struct stat info;
    ASSERT_EQ(stat(big.c_str(), &info), 0);

    // The record is 4 bytes longer than the 36 the call may fill. The 0xEE fill shows whether
    // anything was written past the end.
    unsigned char record[40];
    memset(record, 0xEE, sizeof record);
    ASSERT_EQ(GetFileAttributesExA(big.c_str(), GetFileExInfoStandard, record), 1);
    // The layout checked here is attributes at 0, creation time at 4, access time at 12, write
    // time at 20, then the size's high half at 28 and its low half at 32.
    EXPECT_EQ(U32At(record, 0), 128u);
    EXPECT_EQ(U64At(record, 12), FileTimeOf(info.st_atim));
    EXPECT_EQ(U64At(record, 20), FileTimeOf(info.st_mtim));
    EXPECT_EQ(U32At(record, 28), 1u);          // high half
    EXPECT_EQ(U32At(record, 32), 0x40000000u); // low half
    for (size_t at = 36; at < 40; at++) EXPECT_EQ(record[at], 0xEE) << "wrote past 36 bytes";
    // The creation slot must carry the birth time when statx reports one, and 0 when the file
    // system does not keep it.
    struct statx birth;
    if (statx(AT_FDCWD, big.c_str(), 0, STATX_BTIME, &birth) == 0 && (birth.stx_mask & STATX_BTIME))
        EXPECT_EQ(U64At(record, 4),
                  FileTimeOf({(time_t)birth.stx_btime.tv_sec, (long)birth.stx_btime.tv_nsec}));
    else
        EXPECT_EQ(U64At(record, 4), 0u); // the file system keeps no birth time

    WIN32_FILE_ATTRIBUTE_DATA wide_data;
    const std::wstring wide = std::wstring(big.begin(), big.end());
    ASSERT_EQ(GetFileAttributesExW(wide.c_str(), 0, &wide_data), 1);
    // The wide variant must produce the same 36 bytes as the narrow call above, field for field.
    EXPECT_EQ(memcmp(&wide_data, record, 36), 0);

    SetLastError(0);
    // A missing file returns 0, not INVALID_FILE_ATTRIBUTES, and sets ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesExA(Path("missing").c_str(), 0, record), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- opening files ------------------------------------------------------------

TEST_F(FilesTest, DispositionsCreateTruncateOrRefuseAsTheirNamesSay) {
    // Each row gives the expected outcome of one creation disposition, with or without an existing
    // file. content is what Get returns afterwards, including the "<missing>" marker when nothing
    // was created.
    struct Case {
        DWORD disposition;
        bool existed;
        bool opens;
        DWORD error;
        const char *content; // afterwards
    } cases[] = {
        {CREATE_ALWAYS, true, true, 0, ""},
        {CREATE_ALWAYS, false, true, 0, ""},
        {OPEN_EXISTING, true, true, 0, "old content"},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        {OPEN_ALWAYS, true, true, 0, "old content"},
        {OPEN_ALWAYS, false, true, 0, ""},
        {CREATE_NEW, false, true, 0, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old content"},
        {TRUNCATE_EXISTING, true, true, 0, ""},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
    };
    for (const Case &c : cases) {
        const std::string what = "disposition " + std::to_string(c.disposition) +
                                 (c.existed ? " on" : " without") + " a file";
        // Every case starts from a clean slate: the file is removed, then recreated with "old
        // content" only when the row says it existed.
        unlink(Path("f").c_str());
        if (c.existed) Put("f", "old content");
        SetLastError(0);
        HANDLE file = CreateFileA(Path("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  c.disposition, 0, nullptr);
        EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << what;
        EXPECT_EQ(GetLastError(), c.error) << what;
        EXPECT_EQ(Get("f"), c.content) << what;
        if (c.opens && !c.existed) {
            struct stat info;
            ASSERT_EQ(stat(Path("f").c_str(), &info), 0);
            // A newly created file must get 0644 minus the umask. For example, with a umask of 022
            // the result is 0644, and with 077 it is 0600.
            EXPECT_EQ(info.st_mode & 0777, 0644 & ~Umask()) << what;
        }
        if (file != INVALID_HANDLE_VALUE) {
            // Looks through the handle to its descriptor to check that close-on-exec is set.
            // Without it, the file would stay open in processes started by exec.
            const int fd = compat_record(file)->fd;
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << what << ": leaks into children";
            EXPECT_EQ(CloseHandle(file), 1);
        }
    }
}

TEST_F(FilesTest, AccessDecidesWhatTheHandleMayDo) {
    // The rows show that the top bit alone decides reading and the next bit decides writing.
    // 0x50000000 has the write bit but not the read bit, so it only writes. 0 still reads.
    struct Case {
        DWORD access;
        bool reads, writes;
    } cases[] = {
        {GENERIC_READ, true, false},
        {GENERIC_WRITE, false, true},
        {GENERIC_READ | GENERIC_WRITE, true, true},
        {0xF0000000u, true, true}, // anything from 0xC0000000 up does both
        {0x50000000u, false, true},
        {0, true, false},
    };
    for (const Case &c : cases) {
        // The file is rewritten each round, so the 3-byte read always has data, no matter what the
        // previous round's write did.
        Put("data", "abc");
        HANDLE file =
            CreateFileA(Path("data").c_str(), c.access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        char buffer[4];
        DWORD count = 0;
        // Reading 3 bytes moves the position to the end, so the 1-byte write that follows appends.
        EXPECT_EQ(ReadFile(file, buffer, 3, &count, nullptr), c.reads) << std::hex << c.access;
        EXPECT_EQ(WriteFile(file, "z", 1, &count, nullptr), c.writes) << std::hex << c.access;
        CloseHandle(file);
    }
}

TEST_F(FilesTest, WrittenDataShowsInSizeAndSurvivesARename) {
    const std::wstring wide = std::wstring(dir_.begin(), dir_.end()) + L"/wide-ä.bin";
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_EQ(WriteFile(file, "0123456789", 10, &written, nullptr), 1);
    EXPECT_EQ(FlushFileBuffers(file), 1);
    LARGE_INTEGER size;
    ASSERT_EQ(GetFileSizeEx(file, &size), 1);
    EXPECT_EQ(size.QuadPart, 10);
    // The handle names the open file, not whatever now has its path.
    ASSERT_EQ(rename(Path("wide-ä.bin").c_str(), Path("moved").c_str()), 0);
    // A new 5-byte file now sits at the old path. The handle must still report the 10 bytes of the
    // file it opened, which has moved to "moved".
    Put("wide-ä.bin", "other");
    ASSERT_EQ(GetFileSizeEx(file, &size), 1);
    EXPECT_EQ(size.QuadPart, 10);
    // A null output pointer makes the call fail rather than write through it.
    EXPECT_EQ(GetFileSizeEx(file, nullptr), 0);
    CloseHandle(file);
}

TEST_F(FilesTest, AFolderOpensAsAHandleWithoutDescriptor) {
    // Opening the test folder itself succeeds.
    HANDLE folder = CreateFileA(dir_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    FILETIME written;
    // The folder handle can still report times, which must match what stat gives for the folder's
    // write time.
    EXPECT_EQ(GetFileTime(folder, nullptr, nullptr, &written), 1);
    struct stat info;
    ASSERT_EQ(stat(dir_.c_str(), &info), 0);
    EXPECT_EQ(AsU64(written), FileTimeOf(info.st_mtim));
    // Flushing and reading need a descriptor, and per this test's name the folder handle has none,
    // so both calls fail. Closing still succeeds.
    EXPECT_EQ(FlushFileBuffers(folder), 0);
    char byte;
    DWORD count;
    EXPECT_EQ(ReadFile(folder, &byte, 1, &count, nullptr), 0);
    EXPECT_EQ(CloseHandle(folder), 1);
}

TEST_F(FilesTest, FileTimesConvertBothWaysFromTheEpochOf1601) {
    Put("timed", "t");
    HANDLE file = CreateFileA(Path("timed").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Each row pairs the 64-bit access and write counts handed in with the seconds and nanoseconds
    // stat must then show. A round trip through GetFileTime must give back the exact counts.
    struct Case {
        uint64_t access, write;
        time_t access_s, write_s;
        long access_ns, write_ns;
    } cases[] = {
        {116444736000000000u, 116444736000000000u, 0, 0, 0, 0}, // 0 s, 0 ns
        {116444736000000000u + 12345678u, 132539328000000000u + 1u, 1, 1609459200, 234567800, 100},
    };
    for (const Case &c : cases) {
        // Second row: access is the offset plus 12345678 ticks, which is 1 s and 234567800 ns.
        // Write is 132539328000000000 + 1, which is 1609459200 s after the offset plus one tick of
        // 100 ns.
        FILETIME access = FromU64(c.access), write = FromU64(c.write);
        ASSERT_EQ(SetFileTime(file, nullptr, &access, &write), 1);
        struct stat info;
        ASSERT_EQ(stat(Path("timed").c_str(), &info), 0);
        EXPECT_EQ(info.st_atim.tv_sec, c.access_s);
        EXPECT_EQ(info.st_atim.tv_nsec, c.access_ns);
        EXPECT_EQ(info.st_mtim.tv_sec, c.write_s);
        EXPECT_EQ(info.st_mtim.tv_nsec, c.write_ns);
        FILETIME got_access, got_write;
        ASSERT_EQ(GetFileTime(file, nullptr, &got_access, &got_write), 1);
        EXPECT_EQ(AsU64(got_access), c.access);
        EXPECT_EQ(AsU64(got_write), c.write);
    }
    // A null time keeps what the file has.
    FILETIME later = FromU64(132539328000000000u);
    ASSERT_EQ(SetFileTime(file, nullptr, nullptr, &later), 1);
    FILETIME got_access, got_write;
    ASSERT_EQ(GetFileTime(file, nullptr, &got_access, &got_write), 1);
    // Access time is still the value from the last table row, because only the write time was
    // passed in.
    EXPECT_EQ(AsU64(got_access), cases[1].access);
    EXPECT_EQ(AsU64(got_write), 132539328000000000u);
    CloseHandle(file);

    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    // A null handle, INVALID_HANDLE_VALUE and an event handle must all be refused by the time and
    // flush calls.
    for (HANDLE wrong : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, event}) {
        EXPECT_EQ(GetFileTime(wrong, &got_access, nullptr, nullptr), 0);
        EXPECT_EQ(SetFileTime(wrong, nullptr, &later, nullptr), 0);
        EXPECT_EQ(FlushFileBuffers(wrong), 0);
    }
    CloseHandle(event);
}

// ---- deleting -------------------------------------------------------------------

TEST_F(FilesTest, DeletingFilesAndFoldersWithLitterFromOtherSystems) {
    Put("gone", "x");
    Put("gone-too", "x");
    EXPECT_EQ(DeleteFileA(Path("gone").c_str()), 1);
    EXPECT_FALSE(Exists("gone"));
    // Deleting a file that is already gone returns 0.
    EXPECT_EQ(DeleteFileA(Path("gone").c_str()), 0);
    const std::string wide_path = Path("gone-too");
    EXPECT_EQ(DeleteFileW(std::wstring(wide_path.begin(), wide_path.end()).c_str()), 1);
    EXPECT_EQ(DeleteFileA(nullptr), 0);

    ASSERT_EQ(mkdir(Path("littered").c_str(), 0755), 0);
    // A folder whose only entry is a .DS_Store file counts as empty. RemoveDirectoryA removes it
    // together with that file.
    Put("littered/.DS_Store", "finder");
    EXPECT_EQ(RemoveDirectoryA(Path("littered").c_str()), 1);
    EXPECT_FALSE(Exists("littered"));
    ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
    Put("full/keep.txt", "k");
    // Any other entry keeps the folder from being removed, and its contents stay untouched.
    EXPECT_EQ(RemoveDirectoryA(Path("full").c_str()), 0);
    EXPECT_EQ(Get("full/keep.txt"), "k");
}

// ---- moving ---------------------------------------------------------------------

TEST_F(FilesTest, MoveNeverReplacesButRenamesLetterCase) {
    // The rows run in order against shared files, so each one sees what the rows before it left.
    // "a.txt" becomes "A.TXT", which then becomes "c.txt".
    struct Case {
        const char *what, *from, *to;
        BOOL result;
        DWORD error;
    } cases[] = {
        {"onto another file", "a.txt", "b.txt", 0, ERROR_ALREADY_EXISTS},
        {"onto itself", "a.txt", "a.txt", 0, ERROR_ALREADY_EXISTS},
        {"letter case only", "a.txt", "A.TXT", 1, 0},
        {"to a new name", "A.TXT", "c.txt", 1, 0},
        {"missing source", "nothing.txt", "d.txt", 0, ERROR_FILE_NOT_FOUND},
        {"into a missing folder", "c.txt", "no/such/e.txt", 0, ERROR_FILE_NOT_FOUND},
    };
    Put("a.txt", "from a");
    Put("b.txt", "from b");
    // The content read before the move must show up at the target on success, or still be at the
    // source on failure.
    for (const Case &c : cases) {
        const std::string before = Get(c.from);
        SetLastError(0);
        EXPECT_EQ(MoveFileA(Path(c.from).c_str(), Path(c.to).c_str()), c.result) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        if (c.result) {
            EXPECT_EQ(Get(c.to), before) << c.what;
        } else if (before != "<missing>") {
            EXPECT_EQ(Get(c.from), before) << c.what;
        }
    }
    // After all the rows, b.txt must still hold its own content, since no row may replace it.
    EXPECT_EQ(Get("b.txt"), "from b");
    EXPECT_EQ(MoveFileA(nullptr, Path("x").c_str()), 0);
}

TEST_F(FilesTest, MoveWithReplaceFlagReplaces) {
    Put("new", "new");
    Put("old", "old");
    SetLastError(0);
    // With flags 0, MoveFileExA refuses an existing target just as MoveFileA does.
    EXPECT_EQ(MoveFileExA(Path("new").c_str(), Path("old").c_str(), 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(MoveFileExA(Path("new").c_str(), Path("old").c_str(), MOVEFILE_REPLACE_EXISTING), 1);
    EXPECT_EQ(Get("old"), "new");
    EXPECT_FALSE(Exists("new"));
    // Even with the replace flag, a missing source still fails.
    EXPECT_EQ(MoveFileExA(Path("gone").c_str(), Path("old").c_str(), MOVEFILE_REPLACE_EXISTING), 0);
}

// Runs body in a child process (which may change its namespaces or install
// a system-call filter without touching this one) and returns what it
// reported: "" when all went well, else its complaints.
std::string InChild(const std::function<std::string()> &body) {
    // The pipe carries the child's report back. A gtest expectation raised in the child would
    // never reach this process.
    int channel[2];
    if (pipe(channel) != 0) return "no pipe";
    // Flushes stdio buffers before fork, so output that is still buffered is not printed a second
    // time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        std::string report = body();
        ssize_t ignored = write(channel[1], report.data(), report.size());
        (void)ignored;
        // _exit ends the child without running exit handlers or static destructors it shares with
        // the test runner.
        _exit(0);
    }
    // Closing the write end here lets read see end-of-file once the child has exited.
    close(channel[1]);
    std::string report;
    char chunk[512];
    ssize_t n;
    while ((n = read(channel[0], chunk, sizeof chunk)) > 0) report.append(chunk, (size_t)n);
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed or exited non-zero gets a note added to its report. The caller's check
    // for an empty report then fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (child ended abnormally)";
    return report;
}

#if defined(__x86_64__)
// The architecture value the filter compares against. A different architecture gets 0, which makes
// the dependent test skip.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Makes the kernel answer every renameat2 with flags by failing with error:
// what a file system without exclusive renames does.
bool RefuseExclusiveRenames(int error) {
    // Steps through the filter in order. Any call from a different architecture is allowed. So is
    // any call other than renameat2. For renameat2 it loads the fifth argument (the flags, whose
    // low 32 bits sit at that offset on these little-endian targets). Flags of 0 are allowed. Any
    // non-zero flags return the chosen error, masked to the 16 bits the return data can hold.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((uint32_t)error & SECCOMP_RET_DATA)),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    // Setting no-new-privileges first lets a process without privileges install the filter. The
    // filter cannot be removed, which is why it runs only inside InChild.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(FilesTest, MoveStaysExclusiveOnFileSystemsWithoutExclusiveRenames) {
    if (kAuditArch == 0) GTEST_SKIP() << "no system-call filter for this architecture";
    // The exclusive move must still work whichever way the kernel or file system refuses exclusive
    // renames.
    for (int error : {EINVAL, EOPNOTSUPP, ENOSYS}) {
        Put("a", "from a");
        Put("b", "from b");
        // The previous round's child moved "a" to "c". That move happened on the shared file
        // system, so "c" is removed and a, b are rewritten before each round.
        unlink(Path("c").c_str());
        std::string report = InChild([&]() -> std::string {
            if (!RefuseExclusiveRenames(error)) return "could not install the filter";
            std::string problems;
            // The filter works: an exclusive rename fails as the file system would
            // (the C library reports a kernel without the call as EINVAL).
            if (renameat2(AT_FDCWD, Path("a").c_str(), AT_FDCWD, Path("z").c_str(),
                          RENAME_NOREPLACE) == 0 ||
                errno != (error == ENOSYS ? EINVAL : error))
                problems += "filter not effective (" + std::string(strerror(errno)) + "); ";
            // With the flagged rename refused, MoveFileA must still refuse to replace b and report
            // ERROR_ALREADY_EXISTS.
            SetLastError(0);
            if (MoveFileA(Path("a").c_str(), Path("b").c_str()) != 0 ||
                GetLastError() != ERROR_ALREADY_EXISTS)
                problems += "onto b: not refused with 183; ";
            if (Get("a") != "from a" || Get("b") != "from b") problems += "a or b changed; ";
            // A move to a free name must still succeed and carry a's content to c.
            if (MoveFileA(Path("a").c_str(), Path("c").c_str()) != 1) problems += "a to c failed; ";
            if (Exists("a") || Get("c") != "from a") problems += "c is not the old a; ";
            return problems;
        });
        EXPECT_EQ(report, "") << "renameat2 failing with " << strerror(error);
    }
}

// Runs body with a folder on another volume than the test's folder: a tmpfs
// mounted for the test in a private mount namespace (root), else /dev/shm
// when it is another volume. Returns false when there is no such volume.
bool WithSecondVolume(const std::string &base, const std::function<std::string(std::string)> &body,
                      std::string *report) {
    // The mount point lives inside the test folder. Its mkdir result is ignored because the folder
    // may already exist.
    const std::string mount_point = base + "/other-volume";
    mkdir(mount_point.c_str(), 0755);
    std::string in_namespace = InChild([&]() -> std::string {
        // Any setup failure returns "SKIP" instead of a complaint, so the caller can fall back to
        // /dev/shm.
        if (unshare(CLONE_NEWNS) != 0) return "SKIP";
        // Making every mount private first keeps the tmpfs mounted next from propagating outside
        // the child's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "SKIP";
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16m") != 0) return "SKIP";
        return body(mount_point);
    });
    // When the namespace route ran, its report, even an empty one, is final.
    if (in_namespace != "SKIP") {
        *report = in_namespace;
        return true;
    }
    struct stat here, shm;
    // /dev/shm is only used when its device number differs from the test folder's, that is, when
    // it is really another volume.
    if (stat(base.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        return false;
    // mkdtemp replaces the Xs in the array in place, so pattern then names the created folder.
    char pattern[] = "/dev/shm/qv-files-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    *report = body(pattern);
    // In this fallback the body runs in this process, and the folder it used is removed
    // afterwards.
    fs::remove_all(pattern);
    return true;
}

TEST_F(FilesTest, MoveAcrossVolumesCopiesAndDeletesOnlyWhenAllowed) {
    std::string report;
    bool ran = WithSecondVolume(
        dir_,
        [&](const std::string &other) -> std::string {
            std::string problems;
            struct stat there_dev, here_dev;
            stat(other.c_str(), &there_dev);
            stat(dir_.c_str(), &here_dev);
            // If the second folder turns out to be on the same volume, the rest of the checks
            // would prove nothing, so the body returns early.
            if (there_dev.st_dev == here_dev.st_dev) return "not another volume";

            Put("song.wav", "RIFF....WAVE", 0640);
            // Sets distinct access and write times, the write time with 500 ns, so the move can be
            // checked for keeping them exactly.
            struct timespec old_times[2] = {{1000000000, 0}, {1200000000, 500}};
            utimensat(AT_FDCWD, Path("song.wav").c_str(), old_times, 0);
            const std::string target = other + "/song.wav";

            // Without flag 2 a move across volumes fails and leaves the source.
            if (MoveFileExA(Path("song.wav").c_str(), target.c_str(), 0) != 0)
                problems += "moved without MOVEFILE_COPY_ALLOWED; ";
            if (Get("song.wav") != "RIFF....WAVE") problems += "source lost; ";

            // With copy allowed, the file is copied to the other volume and the source is removed.
            if (MoveFileExA(Path("song.wav").c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED) != 1)
                problems += "copy-allowed move failed; ";
            struct stat moved;
            if (Exists("song.wav")) problems += "source still there; ";
            if (stat(target.c_str(), &moved) != 0) return problems + "target missing";
            // The copy must keep mode 0640 and the write time to the nanosecond.
            if ((moved.st_mode & 0777) != 0640) problems += "permissions not kept; ";
            if (moved.st_mtim.tv_sec != 1200000000 || moved.st_mtim.tv_nsec != 500)
                problems += "write time not kept; ";

            // Back again onto an existing file: refused without flag 1, replaced with it.
            Put("song.wav", "newer");
            SetLastError(0);
            // The error expected here when moving back onto an existing file across volumes is
            // ERROR_FILE_EXISTS. The same-volume moves above expect ERROR_ALREADY_EXISTS.
            if (MoveFileExA(target.c_str(), Path("song.wav").c_str(), MOVEFILE_COPY_ALLOWED) != 0 ||
                GetLastError() != ERROR_FILE_EXISTS)
                problems += "replaced an existing file without flag 1; ";
            if (Get("song.wav") != "newer") problems += "existing target changed; ";
            if (MoveFileExA(target.c_str(), Path("song.wav").c_str(),
                            MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) != 1)
                problems += "replacing move failed; ";
            if (Get("song.wav") != "RIFF....WAVE") problems += "not replaced; ";
            struct stat gone;
            // After a successful replacing move, the file on the other volume must be gone.
            if (stat(target.c_str(), &gone) == 0) problems += "moved-back source still there; ";
            return problems;
        },
        &report);
    if (!ran)
        GTEST_SKIP() << "no second volume: cannot mount a tmpfs here and /dev/shm is on "
                        "the same volume as "
                     << dir_;
    EXPECT_EQ(report, "");
}

TEST_F(FilesTest, ReplacingMoveAcrossVolumesNeverLosesTheTargetWhenTheSourceStays) {
    // The source sits in a folder bind-mounted read-only, so it cannot be
    // deleted even by root; the target is on a tmpfs. Both mounts live in a
    // private mount namespace of a child.
    const std::string source_folder = dir_ + "/kept", tmpfs = dir_ + "/other-volume";
    mkdir(source_folder.c_str(), 0755);
    mkdir(tmpfs.c_str(), 0755);
    Put("kept/take.wav", "new take");
    std::string report = InChild([&]() -> std::string {
        // Any failure to set up the namespace or the mounts yields "SKIP", since both need
        // privileges.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            return "SKIP";
        if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=16m") != 0) return "SKIP";
        // A folder bind-mounted onto itself and then remounted read-only keeps its files readable
        // but impossible to delete.
        if (mount(source_folder.c_str(), source_folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, source_folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                  nullptr) != 0)
            return "SKIP";
        std::string problems;
        const std::string target = tmpfs + "/take.wav";
        // The target on the tmpfs holds "old take". No move may change it, because the source
        // cannot be removed.
        FILE *old = fopen(target.c_str(), "w");
        fputs("old take", old);
        fclose(old);
        // Runs the move both with and without the replace flag. Each attempt must fail with a last
        // error set, leave the source alone and keep the target's old content.
        for (DWORD flags :
             {MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING, (DWORD)MOVEFILE_COPY_ALLOWED}) {
            SetLastError(0);
            if (MoveFileExA(Path("kept/take.wav").c_str(), target.c_str(), flags) != 0)
                problems += "reported a move that left the source; ";
            if (GetLastError() == 0) problems += "no last error; ";
            if (Get("kept/take.wav") != "new take") problems += "source changed; ";
            FILE *now = fopen(target.c_str(), "r");
            char content[32] = {0};
            if (!now || !fgets(content, sizeof content, now)) problems += "target lost; ";
            if (now) fclose(now);
            if (std::string(content) != "old take")
                problems += "target changed to " + std::string(content) + "; ";
        }
        // Nothing is left beside the target.
        size_t entries = 0;
        // Counts the entries on the tmpfs. Any file left over from a copy that could not be
        // completed shows up as a second entry.
        for (const auto &entry : fs::directory_iterator(tmpfs)) entries += !entry.path().empty();
        if (entries != 1) problems += std::to_string(entries) + " files beside the target; ";
        return problems;
    });
    if (report == "SKIP") GTEST_SKIP() << "needs root for a mount namespace";
    EXPECT_EQ(report, "");
}

TEST_F(FilesTest, WriteStoppedByTheFileSizeLimitFails) {
    // In a child: the limit is the process's own, and the default SIGXFSZ would end it.
    std::string report = InChild([&]() -> std::string {
        // A 100-byte limit on file size, set only in the child because the limit belongs to the
        // whole process.
        struct rlimit limit = {100, 100};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot set the file size limit";
        HANDLE file = CreateFileA(Path("limited").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return "cannot create the file";
        const std::string data(200, 'a');
        std::string problems;
        DWORD written = 12345;
        // A 200-byte write stops at the limit after 100 bytes. WriteFile must report that as a
        // failure, while still giving the 100 bytes in written.
        if (WriteFile(file, data.data(), 200, &written, nullptr) != 0)
            problems += "reported success for a partial write; ";
        if (written != 100) problems += "count written " + std::to_string(written) + "; ";
        // A second write makes no progress at all.
        if (WriteFile(file, data.data(), 1, &written, nullptr) != 0 || written != 0)
            problems += "write past the limit not refused; ";
        CloseHandle(file);
        sigset_t pending;
        sigpending(&pending);
        // A write past the limit raises SIGXFSZ. The test requires that no such signal is left
        // pending when the child is done.
        if (sigismember(&pending, SIGXFSZ)) problems += "SIGXFSZ left pending; ";
        return problems;
    });
    EXPECT_EQ(report, "");
    // The file is on the shared file system, so the parent can check the 100 bytes that the child
    // actually wrote.
    struct stat info;
    ASSERT_EQ(stat(Path("limited").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 100);
}

// ---- copying --------------------------------------------------------------------

TEST_F(FilesTest, CopyKeepsDataPermissionsAndTimes) {
    // Rows run in order against shared files. "existing" keeps "keep me" through the exclusive
    // case and is then overwritten. Copying a file onto itself fails even without fail_if_exists.
    struct Case {
        const char *what, *from, *to;
        BOOL fail_if_exists, result;
        DWORD error;
        const char *target_after;
    } cases[] = {
        {"to a new file", "source", "copy", 1, 1, 0, "payload"},
        {"exclusive onto an existing file", "source", "existing", 1, 0, ERROR_FILE_EXISTS,
         "keep me"},
        {"over an existing file", "source", "existing", 0, 1, 0, "payload"},
        {"onto itself", "source", "source", 0, 0, ERROR_FILE_EXISTS, "payload"},
        {"missing source", "absent", "copy2", 0, 0, ERROR_FILE_NOT_FOUND, "<missing>"},
        {"a folder", "folder", "copy3", 0, 0, ERROR_FILE_NOT_FOUND, "<missing>"},
    };
    // Mode 04750 includes the set-user-id bit. The copies must come out as 0750.
    Put("source", "payload", 04750); // set-id bits are not copied
    struct timespec times[2] = {{1500000000, 1200}, {1600000000, 3400}};
    Put("existing", "keep me", 0600);
    mkdir(Path("folder").c_str(), 0755);
    for (const Case &c : cases) {
        // Each copy reads the source, which can move its access time, so both times are set again
        // before every case.
        utimensat(AT_FDCWD, Path("source").c_str(), times, 0); // reading may move its access time
        SetLastError(0);
        EXPECT_EQ(CopyFileA(Path(c.from).c_str(), Path(c.to).c_str(), c.fail_if_exists), c.result)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        // The mode and times are checked before Get reads the copy, since that read could move its
        // access time. The access-time check compares seconds only.
        if (c.result) { // before reading it moves the copy's access time
            struct stat info;
            ASSERT_EQ(stat(Path(c.to).c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0750u) << c.what;
            EXPECT_EQ(info.st_mtim.tv_sec, 1600000000) << c.what;
            EXPECT_EQ(info.st_mtim.tv_nsec, 3400) << c.what;
            EXPECT_EQ(info.st_atim.tv_sec, 1500000000) << c.what;
        }
        EXPECT_EQ(Get(c.to), c.target_after) << c.what;
    }
    EXPECT_EQ(Get("source"), "payload");
    // A null source fails.
    EXPECT_EQ(CopyFileA(nullptr, Path("x").c_str(), 0), 0);
}

// ---- listing folders --------------------------------------------------------------

std::vector<std::string> Listing(const std::string &pattern, DWORD *error,
                                 std::map<std::string, DWORD> *attributes = nullptr) {
    // Opens a search, collects every name (and optionally each entry's attributes) and closes it.
    // The names are returned sorted, so the result does not depend on the order the folder lists
    // them in.
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    // The last error is cleared and captured right after FindFirstFileA. A successful search must
    // leave it at 0, while an empty one must set it.
    SetLastError(0);
    HANDLE search = FindFirstFileA(pattern.c_str(), &data);
    *error = GetLastError();
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        names.push_back(data.cFileName);
        if (attributes) (*attributes)[data.cFileName] = data.dwFileAttributes;
    } while (FindNextFileA(search, &data));
    // Once exhausted, the search keeps reporting the end instead of starting over.
    EXPECT_EQ(FindNextFileA(search, &data), 0); // stays at the end
    EXPECT_EQ(FindClose(search), 1);
    // The sort compares bytes, so uppercase sorts before lowercase and dotted names come first,
    // which is the order of the expected lists.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FilesTest, FindMatchesPatternsWithoutLetterCaseAndHidesResourceForks) {
    ASSERT_EQ(mkdir(Path("docs").c_str(), 0755), 0);
    for (const char *name : {"notes.txt", "README.TXT", "._notes.txt", ".hidden", "image.png"})
        Put(std::string("docs/") + name, "x");
    ASSERT_EQ(mkdir(Path("docs/sub").c_str(), 0755), 0);
    // Includes the "." and ".." entries and the "._" resource-fork file, as a plain "*" or "*.*"
    // listing returns them.
    const std::vector<std::string> everything = {
        ".", "..", "._notes.txt", ".hidden", "README.TXT", "image.png", "notes.txt", "sub"};
    // Matching ignores letter case: "*.TXT" finds notes.txt and "NOTES.txt" finds notes.txt. The
    // "._notes.txt" file appears for "*" and "*.*" but for neither "*.TXT" nor "._*".
    struct Case {
        std::string pattern;
        std::vector<std::string> names;
    } cases[] = {
        {"docs/*.TXT", {"README.TXT", "notes.txt"}},
        {"docs/*", everything},
        {"docs/*.*", everything},
        {"docs/NOTES.txt", {"notes.txt"}},
        {"docs/._*", {}}, // "._" names only for "*"
        {"docs/su?", {"sub"}},
        {"/tm?", {"tmp"}}, // a pattern in the root folder
    };
    for (const Case &c : cases) {
        DWORD error = 0;
        // Patterns starting with '/' are used as given. All others are placed in the test folder.
        const std::string pattern = c.pattern[0] == '/' ? c.pattern : Path(c.pattern);
        EXPECT_EQ(Listing(pattern, &error), c.names) << c.pattern;
        // A non-empty result must leave the last error at 0. An empty one must set
        // ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(error, c.names.empty() ? ERROR_FILE_NOT_FOUND : 0u) << c.pattern;
    }
    std::map<std::string, DWORD> attributes;
    DWORD error = 0;
    Listing(Path("docs/*"), &error, &attributes);
    // The attributes in a listing follow the same values GetFileAttributesA gives: 16 for a
    // folder, 130 for a dotted file and 128 for a plain one.
    EXPECT_EQ(attributes["sub"], 16u);
    EXPECT_EQ(attributes[".hidden"], 130u);
    EXPECT_EQ(attributes["notes.txt"], 128u);

    for (const std::string &missing : {Path("docs/*.md"), Path("nowhere/*")}) {
        EXPECT_TRUE(Listing(missing, &error).empty()) << missing;
        EXPECT_EQ(error, ERROR_FILE_NOT_FOUND) << missing;
    }

    // "*.*" alone lists the current folder.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The working directory is restored with an assertion before the listing is compared, so a
    // mismatch cannot leave later tests in the wrong folder.
    ASSERT_EQ(chdir(Path("docs").c_str()), 0);
    std::vector<std::string> current = Listing("*.*", &error);
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(current, everything);
}

TEST_F(FilesTest, FindDataHasTheFileAtItsOffsets) {
    const std::string big = Path("big.iso");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0444);
    ASSERT_GE(fd, 0);
    // A size of 4 GiB plus 11 bytes has a high half of 1 and a low half of 11. Mode 0444 makes the
    // file read-only, giving attributes 129.
    ASSERT_EQ(ftruncate(fd, (4ll << 30) + 11), 0);
    close(fd);
    unsigned char record[1100];
    // The record is 1100 bytes filled with 0xEE. The search must fill exactly the first 1084 bytes
    // and leave the rest untouched.
    memset(record, 0xEE, sizeof record);
    HANDLE search = FindFirstFileA(big.c_str(), reinterpret_cast<WIN32_FIND_DATAA *>(record));
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_EQ(GetFileAttributesExA(big.c_str(), 0, &data), 1);
    // The first 36 bytes must equal what GetFileAttributesExA gives for the same file.
    EXPECT_EQ(memcmp(record, &data, 36), 0) << "attributes, times and size as in the 36-byte data";
    EXPECT_EQ(U32At(record, 0), 129u);
    EXPECT_EQ(U32At(record, 28), 1u);
    EXPECT_EQ(U32At(record, 32), 11u);
    // The two 32-bit slots at offsets 36 and 40, between the size and the name, must be zero.
    EXPECT_EQ(U32At(record, 36), 0u);
    EXPECT_EQ(U32At(record, 40), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(record + 44), "big.iso");
    // "big.iso" and its terminator take offsets 44 to 51. Every byte after that, up to 1084, must
    // be zero.
    for (size_t at = 44 + 8; at < 1084; at++)
        ASSERT_EQ(record[at], 0) << "byte " << at << " of the name, alternate name or tail";
    for (size_t at = 1084; at < sizeof record; at++)
        ASSERT_EQ(record[at], 0xEE) << "wrote past 1084 bytes";
}

TEST_F(FilesTest, SearchCallsRefuseOtherHandles) {
    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    WIN32_FIND_DATAA data;
    // FindNextFileA must reject an event handle and a null handle instead of treating them as
    // searches.
    EXPECT_EQ(FindNextFileA(event, &data), 0);
    EXPECT_EQ(FindNextFileA(nullptr, &data), 0);
    EXPECT_EQ(FindClose(nullptr), 0);
    EXPECT_EQ(FindClose(INVALID_HANDLE_VALUE), 0);
    SetLastError(0);
    // A null pattern fails with the same error as a pattern that matches nothing.
    EXPECT_EQ(FindFirstFileA(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CloseHandle(event);
}

// ---- paths and folders ----------------------------------------------------------------

TEST(PathsTest, TempPathEndsWithASlashAndIsCutToTheBuffer) {
    // An absolute TMPDIR gets a trailing slash if it has none. An unset, relative or empty TMPDIR
    // falls back to "/tmp/".
    struct Case {
        const char *tmpdir, *expected;
    } cases[] = {
        {"/var/tmp", "/var/tmp/"},
        {"/srv/scratch/", "/srv/scratch/"},
        {nullptr, "/tmp/"},
        {"relative", "/tmp/"},
        {"", "/tmp/"},
    };
    for (const Case &c : cases) {
        // Each case sets TMPDIR through a fresh scope of its own.
        EnvironmentScope scope;
        scope.Set("TMPDIR", c.tmpdir);
        char buffer[64];
        EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), strlen(c.expected));
        EXPECT_STREQ(buffer, c.expected);
        // A zero-size query returns the length plus one for the terminator. A call that fits
        // returns the length alone.
        EXPECT_EQ(GetTempPathA(0, nullptr), strlen(c.expected) + 1);
        WCHAR wide[64];
        EXPECT_EQ(GetTempPathW(64, wide), strlen(c.expected));
        EXPECT_EQ(std::wstring(wide), std::wstring(c.expected, c.expected + strlen(c.expected)));
    }
    EnvironmentScope scope;
    scope.Set("TMPDIR", "/var/tmp");
    // When the buffer is too small, the path is cut to fit with a terminator. For "/var/tmp/" and
    // 5 chars this gives "/var", and the call returns the 4 chars copied.
    char small[5];
    EXPECT_EQ(GetTempPathA(sizeof small, small), 4u);
    EXPECT_STREQ(small, "/var");
    WCHAR wide_small[3];
    // The wide variant cuts the same way: 3 wide chars hold "/v" plus the terminator.
    EXPECT_EQ(GetTempPathW(3, wide_small), 2u);
    EXPECT_EQ(std::wstring(wide_small), L"/v");
}

TEST(PathsTest, FullPathJoinsTheCurrentFolderWithoutResolvingDots) {
    // Relative names are expected to be joined to the directory current when this test starts.
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // ".." is kept as written, not resolved. file_part points just past the last slash, so a name
    // ending in '/' gets an empty file part.
    struct Case {
        const char *name;
        std::string expected, file_part;
    } cases[] = {
        {"/abs/x.txt", "/abs/x.txt", "x.txt"},
        {"a/../b.txt", std::string(here) + "/a/../b.txt", "b.txt"},
        {"plain", std::string(here) + "/plain", "plain"},
        {"folder/", std::string(here) + "/folder/", ""},
    };
    for (const Case &c : cases) {
        char buffer[PATH_MAX];
        char *file_part = nullptr;
        // The return value is the length without the terminator. A zero-size query returns one
        // more.
        EXPECT_EQ(GetFullPathNameA(c.name, sizeof buffer, buffer, &file_part), c.expected.size());
        EXPECT_EQ(std::string(buffer), c.expected);
        ASSERT_NE(file_part, nullptr);
        EXPECT_EQ(std::string(file_part), c.file_part);
        EXPECT_EQ(GetFullPathNameA(c.name, 0, nullptr, nullptr), c.expected.size() + 1);
    }
    // A 6-char buffer holds only the first 5 chars, "/abs/". The file part then points at the
    // empty string after the slash.
    char small[6];
    char *file_part = nullptr;
    EXPECT_EQ(GetFullPathNameA("/abs/x.txt", sizeof small, small, &file_part), 5u);
    EXPECT_STREQ(small, "/abs/");
    EXPECT_STREQ(file_part, "");
    // A null name returns 0.
    EXPECT_EQ(GetFullPathNameA(nullptr, sizeof small, small, nullptr), 0u);
}

TEST_F(FilesTest, WellKnownFoldersFollowTheDesktopsUserFolders) {
    // HOME is fixed. XDG_CONFIG_HOME points at the test folder, where user-dirs.dirs is written
    // later, and XDG_DATA_HOME starts unset.
    EnvironmentScope scope;
    scope.Set("HOME", "/home/qv");
    scope.Set("XDG_CONFIG_HOME", dir_.c_str());
    scope.Set("XDG_DATA_HOME", nullptr);
    // Before any user-dirs.dirs exists, folders fall back to fixed names under HOME. The
    // application data folder falls back to HOME/.local/share. 0x10D has low byte 0x0D and lands
    // where CSIDL_MYMUSIC does. 0x1C is expected to give the same folder as CSIDL_APPDATA.
    struct Case {
        int id;
        std::string expected;
    } plain[] = {
        {0x8005, "/home/qv/Documents"}, // only the low 8 bits count
        {CSIDL_PERSONAL, "/home/qv/Documents"},
        {CSIDL_MYMUSIC, "/home/qv/Music"},
        {0x10D, "/home/qv/Music"},
        {CSIDL_APPDATA, "/home/qv/.local/share"},
        {0x1C, "/home/qv/.local/share"},
    };
    char path[1024];
    for (const Case &c : plain) {
        EXPECT_EQ(SHGetFolderPathA(nullptr, c.id, nullptr, 0, path), S_OK);
        EXPECT_EQ(std::string(path), c.expected) << std::hex << c.id;
    }
    // The file uses the form written by the desktop's user-dirs tool. "$HOME" is expanded,
    // absolute paths are used as they stand, and the comment line is skipped.
    Put("user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                          "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                          "XDG_MUSIC_DIR=\"/srv/music\"\n"
                          "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
    // Once XDG_DATA_HOME is set, the application data folder follows it.
    scope.Set("XDG_DATA_HOME", "/data");
    const Case configured[] = {
        {CSIDL_PERSONAL, "/home/qv/Dokumente"},
        {CSIDL_MYMUSIC, "/srv/music"},
        {CSIDL_APPDATA | CSIDL_FLAG_CREATE, "/data"},
    };
    for (const Case &c : configured) {
        EXPECT_EQ(SHGetFolderPathA(nullptr, c.id, nullptr, 0, path), S_OK);
        EXPECT_EQ(std::string(path), c.expected) << std::hex << c.id;
    }
    // A null output buffer gives E_INVALIDARG.
    EXPECT_EQ(SHGetFolderPathA(nullptr, 5, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST_F(FilesTest, ModuleFileIsKilnInTheBundlesResourceFolder) {
    // This variable is set only when the test program runs itself again from inside a bundle,
    // further down.
    const char *expected = getenv("QV_EXPECT_RESOURCES");
    char buffer[PATH_MAX];
    DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (expected) {
        // The copy started below, inside a bundle.
        EXPECT_EQ(std::string(buffer, length), std::string(expected) + "/kiln");
        return;
    }
    // Outside a bundle, the module path is expected to be "./kiln".
    EXPECT_EQ(std::string(buffer, length), "./kiln"); // this test program is in no bundle
    char small[4];
    // A 4-char buffer gets the first 3 chars and a terminator, and the call returns 3.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 3u);
    EXPECT_STREQ(small, "./k");

    // A copy of this program inside a bundle's Contents/<arch> folder.
    const fs::path bundle = fs::path(dir_) / "Tool.vst3";
    // Builds the folder structure Tool.vst3/Contents with an architecture folder and a Resources
    // folder beside it.
    fs::create_directories(bundle / "Contents" / "x86_64-linux");
    fs::create_directories(bundle / "Contents" / "Resources");
    char self[PATH_MAX];
    // readlink does not add a terminator, so one is placed after the n bytes read.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const fs::path copy = bundle / "Contents" / "x86_64-linux" / "tool";
    // copy_file fails if the copy already exists. The fresh scratch folder of each test rules that
    // out.
    fs::copy_file(self, copy);
    const std::string resources = (bundle / "Contents" / "Resources").string();
    // Runs the copied program with only this test selected and its output discarded. It passes
    // QV_EXPECT_RESOURCES, so the copy checks that the module path resolves to kiln in the
    // Resources folder.
    const std::string command =
        "QV_EXPECT_RESOURCES='" + resources + "' '" + copy.string() +
        "' --gtest_filter=FilesTest.ModuleFileIsKilnInTheBundlesResourceFolder"
        " >/dev/null 2>&1";
    // system returns 0 only if the copy ran and its own test passed.
    EXPECT_EQ(system(command.c_str()), 0) << command;
}

TEST_F(FilesTest, WideOpenConvertsPathAndMode) {
    // The wide path contains non-ASCII letters. The narrow Get call must find the file under its
    // UTF-8 name.
    const std::wstring path = std::wstring(dir_.begin(), dir_.end()) + L"/über €.txt";
    FILE *file = _wfopen(path.c_str(), L"w");
    ASSERT_NE(file, nullptr);
    fputs("wide", file);
    fclose(file);
    EXPECT_EQ(Get("über €.txt"), "wide");
    // A mode string of 20 characters is refused.
    EXPECT_EQ(_wfopen(path.c_str(), L"rrrrrrrrrrrrrrrrrrrr"), nullptr); // mode too long
    EXPECT_EQ(_wfopen(nullptr, L"r"), nullptr);
    // A null path and a missing file opened for reading both return nullptr.
    EXPECT_EQ(_wfopen((path + L".missing").c_str(), L"r"), nullptr);
}

} // namespace
