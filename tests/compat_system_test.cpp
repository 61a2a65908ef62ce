// Environment, start-up defaults, system time, once-only work and memory and
// disk figures under desktop names.
#include "compat/desktop/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"

namespace {

TEST(EnvironmentTest, NarrowReadReportsSizesAndMissingVariables) {
    EnvironmentScope scope;
    scope.Set("QV_FIVE", "12345");
    scope.Set("QV_EMPTY", "");
    scope.Set("QV_MISSING", nullptr);
    struct Case {
        const char *name;
        DWORD size;
        bool withBuffer;
        DWORD result;
        const char *buffer; // what the buffer holds afterwards
        DWORD error;        // the last error afterwards (set to 1 before)
    } cases[] = {
        {"QV_FIVE", 3, true, 6, "xxxxxxx", 1}, // too small: the size it needs, nothing copied
        {"QV_FIVE", 5, true, 6, "xxxxxxx", 1}, // no room for the terminator
        {"QV_FIVE", 6, true, 5, "12345", 1},
        {"QV_FIVE", 0, false, 6, "xxxxxxx", 1},
        {"QV_EMPTY", 8, true, 0, "", 1},
        {"QV_MISSING", 8, true, 0, "", ERROR_ENVVAR_NOT_FOUND},
        {"QV_MISSING", 0, true, 0, "xxxxxxx", ERROR_ENVVAR_NOT_FOUND},
    };
    for (const Case &c : cases) {
        // The buffer is prefilled with 'x' so each case can tell whether anything was copied; the
        // 'x' rows show that a too-small buffer is left untouched.
        char buffer[8] = "xxxxxxx";
        // The last error is forced to 1 first, so a success that leaves it alone shows as 1. That
        // is distinct from a missing variable, which sets ERROR_ENVVAR_NOT_FOUND.
        SetLastError(1);
        EXPECT_EQ(GetEnvironmentVariableA(c.name, c.withBuffer ? buffer : nullptr, c.size),
                  c.result)
            << c.name << " size " << c.size;
        EXPECT_STREQ(buffer, c.buffer) << c.name << " size " << c.size;
        EXPECT_EQ(GetLastError(), c.error) << c.name << " size " << c.size;
    }
}

TEST(EnvironmentTest, WideReadConvertsAndRefusesLongOrEmptyValues) {
    EnvironmentScope scope;
    // Three code points, one per 32-bit WCHAR. So the value fills 3 slots plus a terminator, which
    // is why a 3-slot buffer gets 4 back as the size it needs.
    scope.Set("QV_WIDE", "a€😀");
    scope.Set("QV_EMPTY", "");
    scope.Set("QV_LONG", std::string(1024, 'x').c_str());
    scope.Set("QV_MISSING", nullptr);
    WCHAR buffer[16];
    wmemset(buffer, L'x', 16);
    EXPECT_EQ(GetEnvironmentVariableW(L"QV_WIDE", buffer, 16), 3u);
    EXPECT_EQ(std::wstring(buffer), L"a€😀");
    EXPECT_EQ(GetEnvironmentVariableW(L"QV_WIDE", buffer, 3), 4u); // needs 4 with terminator
    EXPECT_EQ(GetEnvironmentVariableW(L"QV_WIDE", nullptr, 0), 4u);
    // A size the buffer is said to have past 2^31 still receives the value.
    for (DWORD huge : {0x80000000u, 0xFFFFFFFFu}) {
        wmemset(buffer, L'x', 16);
        EXPECT_EQ(GetEnvironmentVariableW(L"QV_WIDE", buffer, huge), 3u) << huge;
        EXPECT_EQ(std::wstring(buffer), L"a€😀") << huge;
    }
    // An empty value and a 1024-character value both read back as 0 with an empty buffer. The last
    // error is left at 1, so neither looks like a missing variable.
    for (const WCHAR *name : {L"QV_EMPTY", L"QV_LONG"}) {
        SetLastError(1);
        EXPECT_EQ(GetEnvironmentVariableW(name, buffer, 16), 0u);
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(GetLastError(), 1u);
    }
    EXPECT_EQ(GetEnvironmentVariableW(L"QV_MISSING", buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

TEST(EnvironmentTest, SetReplacesAndNullRemoves) {
    EnvironmentScope scope;
    // Unset first, so the first SetEnvironmentVariableA call below creates the variable rather
    // than replacing one.
    scope.Set("QV_SET", nullptr);
    EXPECT_EQ(SetEnvironmentVariableA("QV_SET", "one"), 1);
    EXPECT_EQ(SetEnvironmentVariableA("QV_SET", "two"), 1);
    EXPECT_STREQ(getenv("QV_SET"), "two");
    EXPECT_EQ(SetEnvironmentVariableA("QV_SET", nullptr), 1);
    EXPECT_EQ(getenv("QV_SET"), nullptr);
    // A null name, an empty name and a name containing '=' are each refused with 0.
    for (const char *bad : {(const char *)nullptr, "", "A=B"})
        EXPECT_EQ(SetEnvironmentVariableA(bad, "v"), 0);
}

// Case one has nothing set, so PATH becomes the brew directory plus the default list, and APPDATA
// becomes HOME/.local/share. Case two gets the brew directory and /usr/local/bin put before its
// /usr/bin, and keeps its APPDATA. Case three already lists the brew directory, so PATH stays as
// it is and APPDATA comes from XDG_DATA_HOME.
TEST(EnvironmentTest, StartUpDefaultsFillWhatIsMissingAndPutBrewFirst) {
    struct Case {
        const char *path, *appdata, *data_home;
        const char *expected_path, *expected_appdata;
    } cases[] = {
        {nullptr, nullptr, nullptr,
         "/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
         "/home/qv/.local/share"},
        {"/usr/bin", "/kept", "/data", "/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/usr/bin",
         "/kept"},
        {"/x:/home/linuxbrew/.linuxbrew/bin", nullptr, "/data", "/x:/home/linuxbrew/.linuxbrew/bin",
         "/data"},
    };
    for (const Case &c : cases) {
        EnvironmentScope scope;
        struct sigaction old;
        // The SIGPIPE disposition is saved here and restored at the end of each pass, so the
        // SIG_IGN that kiln_compat_init installs does not carry into later tests.
        sigaction(SIGPIPE, nullptr, &old);
        scope.Set("HOME", "/home/qv");
        scope.Set("PATH", c.path);
        scope.Set("APPDATA", c.appdata);
        scope.Set("LOCALAPPDATA", nullptr);
        scope.Set("USERPROFILE", nullptr);
        scope.Set("XDG_DATA_HOME", c.data_home);
        kiln_compat_init();
        EXPECT_STREQ(getenv("PATH"), c.expected_path);
        EXPECT_STREQ(getenv("APPDATA"), c.expected_appdata);
        // LOCALAPPDATA follows XDG_DATA_HOME when it is set, and otherwise falls back to
        // HOME/.local/share, as APPDATA does in case one.
        EXPECT_STREQ(getenv("LOCALAPPDATA"), c.data_home ? c.data_home : "/home/qv/.local/share");
        EXPECT_STREQ(getenv("USERPROFILE"), "/home/qv");
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        sigaction(SIGPIPE, &old, nullptr);
    }
}

TEST(SystemTimeTest, FileTimeIsTheWallClockSince1601) {
    FILETIME now;
    // Filled with 0xAB so a half that is never written cannot fall inside the bounds checked
    // below.
    memset(&now, 0xAB, sizeof now);
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    GetSystemTimeAsFileTime(&now);
    clock_gettime(CLOCK_REALTIME, &after);
    uint64_t value = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
    auto as_filetime = [](const timespec &t) {
        // FILETIME counts 100 ns ticks, and 116444736000000000 is the tick count from 1601 to
        // 1970. For example, tv_sec 1 with tv_nsec 500 gives 10000000 + 5, plus that offset.
        return (uint64_t)t.tv_sec * 10000000u + (uint64_t)t.tv_nsec / 100u + 116444736000000000u;
    };
    // Readings taken before and after the call bracket its value, so the check holds however long
    // the call takes.
    EXPECT_GE(value, as_filetime(before));
    EXPECT_LE(value, as_filetime(after));
    GetSystemTimeAsFileTime(nullptr); // nothing to do
}

struct OnceProbe {
    std::atomic<int> runs{0};
    INIT_ONCE *seenOnce = nullptr;
    // It starts non-null so that a null seen afterwards proves the callback really received the
    // caller's null context.
    void *seenContext = reinterpret_cast<void *>(1);
};

BOOL CountRun(INIT_ONCE *once, void *parameter, void **context) {
    auto *probe = static_cast<OnceProbe *>(parameter);
    probe->seenOnce = once;
    probe->seenContext = context;
    // The 20 ms sleep keeps the first run in progress while the other threads arrive. A caller
    // that returned without waiting would then see runs still at 0.
    usleep(20000); // late callers must wait for the first to finish
    probe->runs.fetch_add(1);
    return 1;
}

TEST(OnceTest, RunsOncePerObjectWhateverTheNumberOfCallers) {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    OnceProbe probe;
    std::vector<std::thread> callers;
    std::atomic<int> finishedEarly{0};
    for (int i = 0; i < 6; i++)
        callers.emplace_back([&] {
            EXPECT_EQ(InitOnceExecuteOnce(&once, CountRun, &probe, nullptr), 1);
            // This counts callers that came back before the single run had finished.
            if (probe.runs.load() != 1) finishedEarly.fetch_add(1);
        });
    for (auto &caller : callers) caller.join();
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(finishedEarly.load(), 0);
    EXPECT_EQ(probe.seenOnce, &once);
    EXPECT_EQ(probe.seenContext, nullptr);
    // A null once object is refused with 0, and the callback is not run.
    EXPECT_EQ(InitOnceExecuteOnce(nullptr, CountRun, &probe, nullptr), 0);
}

// A separate global once object, so the nested call works on state other than the outer call's own
// object.
INIT_ONCE g_inner = INIT_ONCE_STATIC_INIT;
BOOL RunInner(INIT_ONCE *, void *parameter, void **) {
    static_cast<OnceProbe *>(parameter)->runs.fetch_add(1);
    return 1;
}
// Runs a second once object from inside a once callback. The checks here show that the nested call
// completes and runs its callback, and that the outer callback still receives its own once pointer
// afterwards.
BOOL RunOuterThenInner(INIT_ONCE *once, void *parameter, void **) {
    auto *probe = static_cast<OnceProbe *>(parameter);
    OnceProbe inner;
    InitOnceExecuteOnce(&g_inner, RunInner, &inner, nullptr);
    EXPECT_EQ(inner.runs.load(), 1);
    probe->seenOnce = once; // the outer call's values are still its own
    probe->runs.fetch_add(1);
    return 1;
}

TEST(OnceTest, OnceWorkInsideOnceWorkKeepsEachCallsValues) {
    INIT_ONCE outer = INIT_ONCE_STATIC_INIT;
    OnceProbe probe;
    EXPECT_EQ(InitOnceExecuteOnce(&outer, RunOuterThenInner, &probe, nullptr), 1);
    // The second call on the same object succeeds with 1 without running the callback again, so
    // runs stays at 1.
    EXPECT_EQ(InitOnceExecuteOnce(&outer, RunOuterThenInner, &probe, nullptr), 1);
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.seenOnce, &outer);
}

TEST(SystemFiguresTest, MemoryStatusFillsItsFieldsAtTheirOffsets) {
    // A raw 64-byte record read at fixed offsets, so each field's position is checked apart from
    // the header's structure definition. Every byte starts as 0xEE, so untouched bytes can be
    // recognised.
    unsigned char record[64];
    memset(record, 0xEE, sizeof record);
    ASSERT_EQ(GlobalMemoryStatusEx(reinterpret_cast<MEMORYSTATUSEX *>(record)), 1);
    auto u64 = [&](size_t at) {
        uint64_t v = 0;
        // Assembles eight bytes little-endian, with the highest address holding the most
        // significant byte.
        for (int i = 7; i >= 0; i--) v = (v << 8) | record[at + i];
        return v;
    };
    uint32_t load = record[4] | record[5] << 8 | record[6] << 16 | (uint32_t)record[7] << 24;
    // The length word at offsets 0 to 3 and the last field at offsets 56 to 63 must keep their
    // fill bytes.
    for (size_t at : {0u, 1u, 2u, 3u}) EXPECT_EQ(record[at], 0xEE) << "length word touched";
    for (size_t at = 56; at < 64; at++) EXPECT_EQ(record[at], 0xEE) << "last field touched";
    const uint64_t total = u64(8), available = u64(16);
    // The total from the kernel's own count, through another interface.
    struct sysinfo info;
    ASSERT_EQ(sysinfo(&info), 0);
    // The total may differ from sysinfo's figure by up to one 4096-byte page.
    EXPECT_NEAR((double)total, (double)info.totalram * info.mem_unit, 4096.0);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);
    // The load is the used percentage, rounded by integer division. For example, 16 GiB total with
    // 4 GiB available gives 100 - 25 = 75.
    EXPECT_EQ(load, 100 - available * 100 / total);
    // The fields at 24 and 40 hold twice the total, and those at 32 and 48 hold total plus
    // available. With 8 total and 3 available, that is 16 and 11.
    EXPECT_EQ(u64(24), 2 * total);
    EXPECT_EQ(u64(32), total + available);
    EXPECT_EQ(u64(40), 2 * total);
    EXPECT_EQ(u64(48), total + available);
    EXPECT_EQ(GlobalMemoryStatusEx(nullptr), 0);
}

TEST(SystemFiguresTest, DiskFiguresAreOrderedAndOptional) {
    ULARGE_INTEGER caller, total, free_bytes;
    ASSERT_EQ(GetDiskFreeSpaceExA("/", &caller, &total, &free_bytes), 1);
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(free_bytes.QuadPart, total.QuadPart);
    // The figures nest: the caller's free bytes are at most the free bytes, which are at most the
    // total.
    EXPECT_LE(caller.QuadPart, free_bytes.QuadPart);
    ULARGE_INTEGER only_total;
    // Each output pointer may be null; only the ones given are filled, and the total matches the
    // earlier reading.
    EXPECT_EQ(GetDiskFreeSpaceExA("/", nullptr, &only_total, nullptr), 1);
    EXPECT_EQ(only_total.QuadPart, total.QuadPart);
    EXPECT_EQ(GetDiskFreeSpaceExA("/no/such/folder", &caller, &total, &free_bytes), 0);
    EXPECT_EQ(GetDiskFreeSpaceExA(nullptr, &caller, &total, &free_bytes), 0);
}

} // namespace
