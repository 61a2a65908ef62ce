#include "compat/compat.h"
#include "compat/wake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/scratch_dir.h"

// ---- A wall clock the test can step ------------------------------------------
// This executable's own gettimeofday and clock_gettime: the wall clock as the
// process reads it is the system's plus an offset the test sets, which is how
// a step of the wall clock (or a resume from suspend) looks to code that read
// it just before. The system's clock is never touched; every other clock
// passes through unchanged.
static std::atomic<int64_t> g_wall_offset_ns{0};

static void offset_wall_clock(struct timespec *t) {
    int64_t ns = (int64_t)t->tv_sec * 1000000000 + t->tv_nsec +
                 g_wall_offset_ns.load(std::memory_order_relaxed);
    t->tv_sec = (time_t)(ns / 1000000000);
    t->tv_nsec = (long)(ns % 1000000000);
}

extern "C" int clock_gettime(clockid_t id, struct timespec *t) __THROW {
    if (syscall(SYS_clock_gettime, id, t) != 0) return -1;
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) offset_wall_clock(t);
    return 0;
}

extern "C" int gettimeofday(struct timeval *__restrict tv, void *__restrict) __THROW {
    struct timespec t;
    if (clock_gettime(CLOCK_REALTIME, &t) != 0) return -1;
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_nsec / 1000;
    return 0;
}

namespace {

// Generous bounds: a wait must not return early, and must not hang.
constexpr uint64_t kSlack = 2000;

DWORD ReturnArgument(LPVOID argument) { return (DWORD)(uintptr_t)argument; }

DWORD WaitOnEvent(LPVOID argument) {
    return WaitForSingleObject(static_cast<HANDLE>(argument), INFINITE);
}

struct StackProbe {
    size_t stackSize = 0;
};

DWORD MeasureStack(LPVOID argument) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    static_cast<StackProbe *>(argument)->stackSize = size;
    return 0;
}

TEST(CompatClockTest, CountersAgreeAndAdvance) {
    uint64_t frequency = 0, before = 0, after = 0;
    EXPECT_EQ(QueryPerformanceFrequency(&frequency), 1);
    EXPECT_EQ(frequency, 1000000000u);
    EXPECT_EQ(QueryPerformanceCounter(&before), 1);
    uint64_t ticks = GetTickCount64();
    usleep(20000);
    EXPECT_EQ(QueryPerformanceCounter(&after), 1);
    EXPECT_GE(after - before, 20000000u);
    EXPECT_GE(GetTickCount64() - ticks, 19u);
    // The tick count is the same clock in milliseconds.
    EXPECT_NEAR((double)GetTickCount64(), (double)(after / 1000000u), 1000.0);
}

TEST(CompatThreadTest, ExitCodeIsStillActiveUntilTheRoutineReturns) {
    HANDLE gate = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitOnEvent, gate, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    DWORD code = 0;
    ASSERT_EQ(GetExitCodeThread(thread, &code), 1);
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(GetExitCodeThread(thread, &code), 1);
    EXPECT_EQ(code, WAIT_OBJECT_0);
    EXPECT_EQ(CloseHandle(thread), 1);
    EXPECT_EQ(CloseHandle(gate), 1);
}

TEST(CompatThreadTest, WaitOnFinishedThreadSucceedsEveryTime) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ReturnArgument, (LPVOID)(uintptr_t)42, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(id, (DWORD)(uintptr_t)thread);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(WaitForSingleObject(thread, i == 0 ? INFINITE : 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_EQ(GetExitCodeThread(thread, &code), 1);
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(CloseHandle(thread), 1);
}

TEST(CompatThreadTest, ClosedHandleLeavesTheThreadRunning) {
    HANDLE gate = CreateEventA(nullptr, 1, 0, nullptr);
    HANDLE done = CreateEventA(nullptr, 1, 0, nullptr);
    struct Pair {
        HANDLE gate, done;
    } pair{gate, done};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto *pair = static_cast<Pair *>(p);
            WaitForSingleObject(pair->gate, INFINITE);
            SetEvent(pair->done);
            return 7;
        },
        &pair, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(CloseHandle(thread), 1);
    SetEvent(gate);
    EXPECT_EQ(WaitForSingleObject(done, 5000), WAIT_OBJECT_0);
    CloseHandle(gate);
    // The detached thread may still be releasing its record; give it a moment
    // so leak checkers see a tidy exit.
    usleep(20000);
    CloseHandle(done);
}

TEST(CompatThreadTest, SmallStackRequestGetsTheFloor) {
    struct Case {
        uint64_t requested;
        size_t atLeast;
    } cases[] = {{4096, 65536}, {65536, 65536}, {262144, 262144}};
    for (const Case &c : cases) {
        StackProbe probe;
        HANDLE thread = CreateThread(nullptr, c.requested, MeasureStack, &probe, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_GE(probe.stackSize, c.atLeast) << "requested " << c.requested;
        // Far below the 8 MiB default: the request was honoured, not ignored.
        EXPECT_LT(probe.stackSize, (size_t)2 << 20) << "requested " << c.requested;
        CloseHandle(thread);
    }
}

TEST(CompatEventTest, ZeroTimeoutTestsWithoutWaiting) {
    struct Case {
        BOOL manual, initial;
        DWORD first, second;
    } cases[] = {
        {0, 0, WAIT_TIMEOUT, WAIT_TIMEOUT},  // unsignalled
        {0, 1, WAIT_OBJECT_0, WAIT_TIMEOUT}, // auto-reset: consumed by the first wait
        {1, 1, WAIT_OBJECT_0, WAIT_OBJECT_0} // manual reset: stays signalled
    };
    for (const Case &c : cases) {
        HANDLE event = CreateEventA(nullptr, c.manual, c.initial, "ignored");
        ASSERT_NE(event, nullptr);
        uint64_t start = GetTickCount64();
        EXPECT_EQ(WaitForSingleObject(event, 0), c.first);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second);
        EXPECT_LT(GetTickCount64() - start, kSlack);
        EXPECT_EQ(ResetEvent(event), 1);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_EQ(CloseHandle(event), 1);
    }
}

TEST(CompatEventTest, TimedWaitTimesOutAfterTheTimeout) {
    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    for (DWORD ms : {30u, 1100u}) { // 1100 carries across a whole second
        uint64_t start = GetTickCount64();
        EXPECT_EQ(WaitForSingleObject(event, ms), WAIT_TIMEOUT);
        uint64_t waited = GetTickCount64() - start;
        EXPECT_GE(waited + 1, ms);
        EXPECT_LT(waited, ms + kSlack);
    }
    CloseHandle(event);
}

// A timed wait lasts its time whichever way the wall clock has been stepped
// (forward, it used to end at once; back, it stretched by the step). A
// watchdog sets the gate after the generous bound, so a stretched wait fails
// the test instead of hanging it.
TEST(CompatWaitClockTest, TimedWaitsIgnoreStepsOfTheWallClock) {
    const int64_t hour_ns = 3600ll * 1000000000ll;
    const DWORD ms = 300;
    struct Case {
        const char *what;
        bool on_thread; // wait on a thread that waits on the gate, else on the gate itself
        int64_t offset_ns;
    } cases[] = {
        {"event, clock stepped forward", false, -hour_ns},
        {"event, clock stepped back", false, hour_ns},
        {"thread, clock stepped forward", true, -hour_ns},
        {"thread, clock stepped back", true, hour_ns},
    };
    for (const Case &c : cases) {
        HANDLE gate = CreateEventA(nullptr, 1, 0, nullptr);
        HANDLE thread =
            c.on_thread ? CreateThread(nullptr, 0, WaitOnEvent, gate, 0, nullptr) : nullptr;
        std::atomic<bool> done{false};
        std::thread watchdog([&] {
            uint64_t until = GetTickCount64() + ms + kSlack;
            while (!done.load() && GetTickCount64() < until) usleep(10000);
            SetEvent(gate);
        });
        g_wall_offset_ns.store(c.offset_ns);
        uint64_t start = GetTickCount64();
        DWORD result = WaitForSingleObject(c.on_thread ? thread : gate, ms);
        uint64_t waited = GetTickCount64() - start;
        g_wall_offset_ns.store(0);
        done.store(true);
        watchdog.join();
        EXPECT_EQ(result, WAIT_TIMEOUT) << c.what;
        EXPECT_GE(waited + 1, ms) << c.what;
        EXPECT_LT(waited, ms + kSlack) << c.what;
        if (thread) {
            EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
            CloseHandle(thread);
        }
        CloseHandle(gate);
    }
}

TEST(CompatEventTest, SetEventRousesEveryWaiterAndAutoResetLetsOneThrough) {
    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, 1500) == WAIT_OBJECT_0) woken.fetch_add(1);
        });
    usleep(50000);
    SetEvent(event);
    usleep(200000);
    EXPECT_EQ(woken.load(), 1); // one consumed the signal, the others went back to waiting
    SetEvent(event);
    SetEvent(event); // may land before the second waiter re-waits; at least one more passes
    for (auto &t : waiters) t.join();
    EXPECT_GE(woken.load(), 2);
    CloseHandle(event);

    HANDLE manual = CreateEventA(nullptr, 1, 0, nullptr);
    std::atomic<int> passed{0};
    waiters.clear();
    for (int i = 0; i < 4; i++)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(manual, INFINITE) == WAIT_OBJECT_0) passed.fetch_add(1);
        });
    usleep(50000);
    SetEvent(manual);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(passed.load(), 4);
    CloseHandle(manual);
}

TEST(CompatHandleTest, WrongKindsAndMissingHandlesFail) {
    HANDLE event = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, ReturnArgument, nullptr, 0, nullptr);
    DWORD code = 0;
    EXPECT_EQ(GetExitCodeThread(event, &code), 0);
    EXPECT_EQ(SetEvent(thread), 0);
    EXPECT_EQ(ResetEvent(thread), 0);
    for (HANDLE none : {(HANDLE) nullptr, INVALID_HANDLE_VALUE}) {
        EXPECT_EQ(WaitForSingleObject(none, 0), WAIT_FAILED);
        EXPECT_EQ(WaitForSingleObject(none, INFINITE), 4294967295u);
        EXPECT_EQ(CloseHandle(none), 0);
        EXPECT_EQ(SetEvent(none), 0);
        EXPECT_EQ(ResetEvent(none), 0);
        EXPECT_EQ(GetExitCodeThread(none, &code), 0);
    }
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(event);
}

TEST(CompatHostTest, ComputerNameIsCutToTheBuffer) {
    char full[64];
    DWORD length = sizeof full;
    ASSERT_EQ(GetComputerNameA(full, &length), 1);
    EXPECT_EQ(length, strlen(full));
    EXPECT_GT(length, 0u);

    char small[8];
    memset(small, 'x', sizeof small);
    length = sizeof small;
    ASSERT_EQ(GetComputerNameA(small, &length), 1);
    size_t expected = strlen(full) < 7 ? strlen(full) : 7;
    EXPECT_EQ(length, expected);
    EXPECT_EQ(small[expected], 0);
    EXPECT_EQ(std::string(small), std::string(full).substr(0, expected));

    length = 0;
    EXPECT_EQ(GetComputerNameA(small, &length), 0);
    EXPECT_EQ(GetComputerNameA(nullptr, &length), 0);
}

TEST(CompatHostTest, CreateDirectoryReportsWhyPerThread) {
    char base[] = "/tmp/qv-compat-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    std::string dir = std::string(base) + "/made";
    SetLastError(0);
    EXPECT_EQ(CreateDirectoryA(dir.c_str(), nullptr), 1);
    struct stat info;
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(
        info.st_mode & 0777, 0755 & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());

    EXPECT_EQ(CreateDirectoryA(dir.c_str(), nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    DWORD otherThread = 99;
    std::thread([&] { otherThread = GetLastError(); }).join();
    EXPECT_EQ(otherThread, 0u);

    EXPECT_EQ(CreateDirectoryA((std::string(base) + "/no/parent").c_str(), nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateDirectoryA(nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    SetLastError(5);
    EXPECT_EQ(GetLastError(), 5u);
    rmdir(dir.c_str());
    rmdir(base);
}

// ---- Real-time scheduling -------------------------------------------------------
// What the audio threads get is settled once per process, so every case runs
// in a child of its own (a death test), which first gives up what the case
// must not have.

// Takes away every way to raise a priority oneself: RLIMIT_RTPRIO 0 and no
// capabilities (CAP_SYS_NICE among them), as for a user's desktop session.
void give_up_realtime_rights() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct caps[2] = {};
    syscall(SYS_capset, &header, caps);
}

// Two threads ask in turn; the child ends with 10 * the first's outcome + the
// second's, or 99 when a thread's policy does not match what it was told.
[[noreturn]] void request_twice_and_exit() {
    int outcomes[2] = {-1, -1};
    for (int &outcome : outcomes)
        std::thread([&outcome] {
            outcome = qvrt_request();
            int policy = -1;
            struct sched_param param;
            pthread_getschedparam(pthread_self(), &policy, &param);
            int expected = outcome == QVRT_FIFO    ? SCHED_FIFO
                           : outcome == QVRT_RTKIT ? SCHED_RR
                                                   : SCHED_OTHER;
            if ((policy & ~SCHED_RESET_ON_FORK) != expected) outcome = 9;
        }).join();
    fflush(nullptr);
    _exit(qvrt_outcome() == outcomes[0] ? outcomes[0] * 10 + outcomes[1] : 99);
}

// Exactly one line on standard error, whatever the number of requests.
const char *const kNormalLine =
    "^qvstream: audio threads run at normal priority \\(real-time scheduling not allowed\\)\n$";

TEST(CompatRealTimeTest, PrivilegedThreadsGetFifoAndSayItOnce) {
    bool allowed = false; // asked on a throwaway thread, so this one stays as it is
    std::thread([&allowed] {
        struct sched_param param = {};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    if (!allowed) GTEST_SKIP() << "real-time scheduling is not allowed here (root in CI has it)";
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(request_twice_and_exit(), testing::ExitedWithCode(11),
                "^qvstream: audio threads run at real-time priority \\(SCHED_FIFO [0-9]+\\)\n$");
}

TEST(CompatRealTimeTest, WithoutRightsOrBusThreadsStayNormalQuietly) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quaverly-no-bus", 1);
            give_up_realtime_rights();
            request_twice_and_exit();
        },
        testing::ExitedWithCode(0), kNormalLine);
}

// A system bus of the test's own, where no real-time broker is: the request
// meets a real bus that answers "no such service", and is just as quiet.
TEST(CompatRealTimeTest, BusWithoutBrokerLeavesThreadsNormalQuietly) {
    qvtest::ScratchDir scratch("qv-rtbus");
    ASSERT_TRUE(scratch.ok());
    const std::string socket = scratch.path() + "/bus", config = scratch.path() + "/bus.conf";
    FILE *file = fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fprintf(file,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><listen>unix:path=%s</listen><auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow user=\"*\"/>"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n",
            socket.c_str());
    fclose(file);
    const std::string config_arg = "--config-file=" + config;
    const char *argv[] = {"dbus-daemon", "--nofork", config_arg.c_str(), nullptr};
    pid_t daemon = -1;
    posix_spawn_file_actions_t quiet; // its own complaints (a file limit it may not raise) aside
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    int spawned =
        posix_spawnp(&daemon, "dbus-daemon", &quiet, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    struct stat info;
    bool listening = eventually([&] { return stat(socket.c_str(), &info) == 0; }, 10000);
    if (listening) {
        const std::string address = "unix:path=" + socket;
        GTEST_FLAG_SET(death_test_style, "fast");
        EXPECT_EXIT(
            {
                setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
                give_up_realtime_rights();
                request_twice_and_exit();
            },
            testing::ExitedWithCode(0), kNormalLine);
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    EXPECT_TRUE(listening) << "the test's bus never listened";
}

} // namespace
