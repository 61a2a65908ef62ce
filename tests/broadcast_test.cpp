// Tests of the broadcast publisher: the capture ring, the publisher's pass
// (switching on and off, backlog, live and paused, status codes) driven with
// an injected clock, the real publisher thread, and the audio thread's
// guarantees for bx_push. Stations listen on a free port unless a test says
// otherwise; only BroadcastStationPortTest takes the real station port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/broadcast.h"
#include "broadcast/broadcast_internal.h"
#include "compat/wake.h"
#include "stream/stream.h"
#include "support/eventually.h"
#include "support/rt_guard.h"
#include "support/scratch_dir.h"
#include "support/station_client.h"
#include "support/thread_wakes.h"
#include "vivid/tap/tap.h"

namespace {

// ---- Environment ------------------------------------------------------------

std::string g_root;

// Taps and the station's identifier file go to a private folder; both
// locations are read once per process, so the whole binary shares it.
class BroadcastEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        scratch_ = std::make_unique<qvtest::ScratchDir>("broadcast_test");
        ASSERT_TRUE(scratch_->ok());
        g_root = scratch_->path();
        setenv("QUAVERLY_TAP_DIR", (g_root + "/taps").c_str(), 1);
        setenv("APPDATA", g_root.c_str(), 1);
    }
    void TearDown() override { EXPECT_TRUE(scratch_->remove()); }

private:
    std::unique_ptr<qvtest::ScratchDir> scratch_;
};
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new BroadcastEnvironment);

std::string tap_path() { return std::string(vivid_tap_dir()) + "/quaverly-bx.master.tap"; }

bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Reads the publisher's tap file as an outside reader would.
class TapFile {
public:
    explicit TapFile(const std::string &path = tap_path()) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        struct stat info;
        if (fstat(fd, &info) == 0 && info.st_size >= 256) {
            void *map = mmap(nullptr, (size_t)info.st_size, PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) {
                bytes_ = (const uint8_t *)map;
                size_ = (size_t)info.st_size;
            }
        }
        close(fd);
    }
    ~TapFile() {
        if (bytes_) munmap((void *)bytes_, size_);
    }
    TapFile(const TapFile &) = delete;
    TapFile &operator=(const TapFile &) = delete;

    bool ok() const { return bytes_ != nullptr; }
    uint64_t write_index() const {
        return __atomic_load_n((const uint64_t *)(bytes_ + 96), __ATOMIC_ACQUIRE);
    }
    uint64_t engine_frame() const {
        return __atomic_load_n((const uint64_t *)(bytes_ + 104), __ATOMIC_RELAXED);
    }
    int32_t pid() const { return *(const int32_t *)(bytes_ + 24); }
    uint32_t capacity() const { return *(const uint32_t *)(bytes_ + 20); }
    float left(uint64_t frame) const { return sample(2 * (frame & (capacity() - 1))); }
    float right(uint64_t frame) const { return sample(2 * (frame & (capacity() - 1)) + 1); }

private:
    float sample(uint64_t index) const {
        float value;
        memcpy(&value, bytes_ + 256 + 4 * index, 4);
        return value;
    }
    const uint8_t *bytes_ = nullptr;
    size_t size_ = 0;
};

// Frames whose samples say where they came from: left = n, right = -n.
struct Ramp {
    std::vector<float> left, right;
    Ramp(int frames, int first = 0) : left((size_t)frames), right((size_t)frames) {
        for (int i = 0; i < frames; i++) {
            left[(size_t)i] = (float)(first + i);
            right[(size_t)i] = -(float)(first + i);
        }
    }
};

void push(BxPublisher *p, const Ramp &ramp) {
    bx_push(p, ramp.left.data(), ramp.right.data(), (int32_t)ramp.left.size());
}

// A listening socket on a free port, so that a station asked for that port
// cannot bind it.
class PortBlocker {
public:
    PortBlocker() {
        fd_ = socket(AF_INET6, SOCK_STREAM, 0);
        int off = 0;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        if (bind(fd_, (sockaddr *)&address, sizeof address) == 0 && listen(fd_, 4) == 0) {
            socklen_t length = sizeof address;
            getsockname(fd_, (sockaddr *)&address, &length);
            port_ = ntohs(address.sin6_port);
        }
    }
    ~PortBlocker() { close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

bool connects_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&address, sizeof address) == 0;
    close(fd);
    return ok;
}

// A publisher whose passes the test runs itself, clock in hand.
class DrivenPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        p_ = bx__open_on_port(48000.0, 0, 0);
        ASSERT_NE(p_, nullptr);
    }
    void TearDown() override {
        bx_close(p_);
        std::string blocked = tap_path();
        rmdir(blocked.c_str());
    }
    void pass() {
        now_ += 2;
        bx__pass(p_, now_);
    }
    void switch_on() {
        bx_enable(p_, 1);
        pass();
    }
    bool live() { return bx__station(p_)->live.load(std::memory_order_acquire); }
    uint64_t station_frames() { return bx__station(p_)->written.load(std::memory_order_acquire); }

    BxPublisher *p_ = nullptr;
    uint64_t now_ = 100000;
};

TEST_F(DrivenPublisherTest, FullRingKeepsTheOldest8192Frames) {
    bx_enable(p_, 1); // no pass: nothing is consumed
    push(p_, Ramp(10000));
    EXPECT_EQ(bx__waiting(p_), 8192u);
    push(p_, Ramp(100, 20000));
    EXPECT_EQ(bx__waiting(p_), 8192u);
    for (uint32_t k = 0; k < 8192; k++) {
        float left = -1, right = 1;
        bx__ring_frame(p_, k, &left, &right);
        ASSERT_EQ(left, (float)k) << k;
        ASSERT_EQ(right, -(float)k) << k;
    }
}

TEST_F(DrivenPublisherTest, StalledPublisherPassesOnlyTheNewest4096) {
    switch_on();
    ASSERT_TRUE(bx__station_up(p_));
    TapFile tap;
    ASSERT_TRUE(tap.ok());
    push(p_, Ramp(5000));
    pass();
    EXPECT_EQ(bx__waiting(p_), 0u);
    EXPECT_EQ(tap.write_index(), 4096u);
    EXPECT_EQ(tap.engine_frame(), 4096u);
    EXPECT_EQ(station_frames(), 4096u);
    for (uint64_t f = 0; f < 4096; f++) {
        ASSERT_EQ(tap.left(f), (float)(904 + f)) << f;
        ASSERT_EQ(tap.right(f), -(float)(904 + f)) << f;
    }
    // The ring wraps: later blocks straddle its end and arrive whole.
    for (int block = 0; block < 8; block++) {
        push(p_, Ramp(700, 10000 + 700 * block));
        pass();
    }
    EXPECT_EQ(tap.write_index(), 4096u + 5600u);
    EXPECT_EQ(tap.engine_frame(), 4096u + 5600u);
    EXPECT_EQ(station_frames(), 4096u + 5600u);
    for (uint64_t f = 4096; f < 4096 + 5600; f++)
        ASSERT_EQ(tap.left(f), (float)(10000 + f - 4096)) << f;
}

// A host that stamps its blocks times the stream by those stamps, however
// late the publisher takes the audio: here three blocks stamped with the
// time they are heard, 200 ms ahead, a block period apart, taken in one pass.
TEST_F(DrivenPublisherTest, HostStampsTimeTheStreamBlocks) {
    switch_on();
    ASSERT_TRUE(bx__station_up(p_));
    QvStation *st = bx__station(p_);
    Client c(st->port);
    ASSERT_GE(c.fd, 0);
    EXPECT_GT(c.next_of(QVWIRE_HEADER).size(), 8u);
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(eventually([&] { return st->listeners.load() == 1; }));
    // The stream goes live with the first audio; blocks before it are not sent.
    push(p_, Ramp(480));
    pass();
    ASSERT_TRUE(live());
    ASSERT_EQ(c.next_of(QVWIRE_AUDIO).size(), 1956u);
    const uint64_t stamped = qvwake_now_ns() + 200000000ull;
    for (int i = 0; i < 3; i++) {
        Ramp ramp(512, 480 + 512 * i);
        bx_push_at(p_, ramp.left.data(), ramp.right.data(), 512,
                   stamped + (uint64_t)llround(i * 512 * 1e9 / 48000.0));
    }
    const uint64_t station_now = qvstream_now_ns(st);
    pass();
    QvWireAudio first = {};
    for (uint32_t k = 0; k < 3; k++) {
        std::vector<uint8_t> m = c.next_of(QVWIRE_AUDIO);
        QvWireAudio a = {};
        ASSERT_TRUE(qvwire_parse_audio(m.data(), m.size(), &a)) << "block " << k;
        if (k == 0) {
            first = a;
            EXPECT_NEAR((double)a.time_ns - (double)station_now, 200e6, 20e6);
        } else {
            EXPECT_NEAR((double)(a.time_ns - first.time_ns), k * 10e6, 2.0) << "block " << k;
        }
    }
}

TEST_F(DrivenPublisherTest, StatusTellsWhichOutletsStarted) {
    struct Case {
        const char *label;
        bool port_taken, tap_blocked;
        int32_t started, advertised;
    } cases[] = {
        {"both outlets", false, false, BX_STATUS_UNADVERTISED, BX_STATUS_ON_AIR},
        {"tap refused", false, true, BX_STATUS_UNADVERTISED, BX_STATUS_TAP_FAILED},
        {"port taken", true, false, BX_STATUS_PORT_BUSY, BX_STATUS_PORT_BUSY},
        {"neither", true, true, BX_STATUS_NOTHING, BX_STATUS_NOTHING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        PortBlocker blocker;
        ASSERT_NE(blocker.port(), 0);
        BxPublisher *p = bx__open_on_port(44100.0, c.port_taken ? blocker.port() : 0, 0);
        ASSERT_NE(p, nullptr);
        if (c.tap_blocked) {
            ASSERT_EQ(mkdir(tap_path().c_str(), 0700), 0); // a directory where the tap file goes
        }
        EXPECT_EQ(bx_status(p), BX_STATUS_OFF);
        bx_enable(p, 1);
        bx__pass(p, 1000);
        EXPECT_EQ(bx_status(p), c.started);
        // The advertisement's confirmation shows within one pass, and so does
        // its loss (the DNS-SD service went away), until it is confirmed again.
        bx__station(p)->advertised.store(true, std::memory_order_release);
        bx__pass(p, 1002);
        EXPECT_EQ(bx_status(p), c.advertised);
        bx__station(p)->advertised.store(false, std::memory_order_release);
        bx__pass(p, 1002);
        EXPECT_EQ(bx_status(p), c.started);
        bx__station(p)->advertised.store(true, std::memory_order_release);
        bx__pass(p, 1002);
        EXPECT_EQ(bx_status(p), c.advertised);

        push(p, Ramp(512));
        bx__pass(p, 1004);
        if (!c.tap_blocked) {
            TapFile tap;
            ASSERT_TRUE(tap.ok());
            EXPECT_EQ(tap.write_index(), 512u) << "the tap works whatever the station does";
            EXPECT_EQ(tap.left(511), 511.0f);
        }
        EXPECT_EQ(bx__waiting(p), 0u) << "audio is taken even when no outlet runs";
        bx_enable(p, 0);
        bx__pass(p, 1006);
        EXPECT_EQ(bx_status(p), BX_STATUS_OFF);
        bx_close(p);
        rmdir(tap_path().c_str());
    }
}

TEST_F(DrivenPublisherTest, StreamPausesAfterMoreThan250MsWithoutAudio) {
    switch_on();
    ASSERT_TRUE(bx__station_up(p_));
    EXPECT_FALSE(live()) << "the stream starts paused";
    push(p_, Ramp(480));
    pass();
    EXPECT_TRUE(live());
    uint64_t last_audio = now_;
    bx__pass(p_, last_audio + 250);
    EXPECT_TRUE(live()) << "250 ms is not yet more than 250 ms";
    bx__pass(p_, last_audio + 251);
    EXPECT_FALSE(live());
    bx__pass(p_, last_audio + 300);
    EXPECT_FALSE(live());
    push(p_, Ramp(480));
    bx__pass(p_, last_audio + 302);
    EXPECT_TRUE(live()) << "the first new block makes it live again";
    // A silent block is still audio: the stream stays live while blocks come.
    std::vector<float> silence(480, 0.0f);
    for (uint64_t t = last_audio + 402; t < last_audio + 2000; t += 100) {
        bx_push(p_, silence.data(), silence.data(), 480);
        bx__pass(p_, t);
        ASSERT_TRUE(live()) << t;
    }
}

TEST_F(DrivenPublisherTest, SwitchingOffDropsWaitingAudioAndEndsTheOutlets) {
    switch_on();
    push(p_, Ramp(600));
    pass();
    push(p_, Ramp(1000, 600));
    ASSERT_EQ(bx__waiting(p_), 1000u);
    bx_enable(p_, 0);
    pass();
    EXPECT_EQ(bx_status(p_), BX_STATUS_OFF);
    EXPECT_EQ(bx__waiting(p_), 0u);
    EXPECT_EQ(bx__tap(p_), nullptr);
    EXPECT_FALSE(exists(tap_path())) << "the tap file outlived the broadcast";
    EXPECT_FALSE(bx__station_up(p_));

    // Switched on again: fresh outlets, none of the dropped audio, and the
    // engine frame carries on from where the first broadcast stopped.
    switch_on();
    EXPECT_EQ(bx_status(p_), BX_STATUS_UNADVERTISED);
    TapFile tap;
    ASSERT_TRUE(tap.ok());
    EXPECT_EQ(tap.write_index(), 0u);
    EXPECT_EQ(station_frames(), 0u);
    push(p_, Ramp(10, 5000));
    pass();
    EXPECT_EQ(tap.write_index(), 10u);
    EXPECT_EQ(tap.left(0), 5000.0f);
    EXPECT_EQ(tap.engine_frame(), 610u);
}

TEST_F(DrivenPublisherTest, NameIsTakenAtSwitchOn) {
    switch_on();
    EXPECT_STREQ(bx__station(p_)->an, "Quaverly BX") << "an empty name gives the default";
    bx_set_name(p_, "Studio A");
    pass();
    EXPECT_STREQ(bx__station(p_)->an, "Quaverly BX") << "renaming while on changes nothing yet";
    bx_enable(p_, 0);
    pass();
    switch_on();
    EXPECT_STREQ(bx__station(p_)->an, "Studio A");

    bx_set_name(p_, "A name well beyond thirty-one bytes in length");
    bx_enable(p_, 0);
    pass();
    switch_on();
    EXPECT_STREQ(bx__station(p_)->an, "A name well beyond thirty-one b");
    bx_set_name(p_, nullptr);
    bx_enable(p_, 0);
    pass();
    switch_on();
    EXPECT_STREQ(bx__station(p_)->an, "Quaverly BX");
}

TEST_F(DrivenPublisherTest, PushCopiesNothingUnlessEnabled) {
    push(p_, Ramp(100));
    EXPECT_EQ(bx__waiting(p_), 0u);
    bx_enable(p_, 1);
    push(p_, Ramp(100));
    EXPECT_EQ(bx__waiting(p_), 100u);
    bx_enable(p_, 0);
    push(p_, Ramp(100));
    EXPECT_EQ(bx__waiting(p_), 100u);

    bx_enable(p_, 1);
    Ramp ramp(10);
    bx_push(p_, nullptr, ramp.right.data(), 10);
    bx_push(p_, ramp.left.data(), nullptr, 10);
    bx_push(p_, ramp.left.data(), ramp.right.data(), 0);
    bx_push(p_, ramp.left.data(), ramp.right.data(), -5);
    EXPECT_EQ(bx__waiting(p_), 100u);
}

TEST(BroadcastNullTest, NullPublisherIsIgnored) {
    float samples[4] = {};
    EXPECT_EQ(bx_status(nullptr), 0);
    bx_enable(nullptr, 1);
    bx_set_name(nullptr, "x");
    bx_push(nullptr, samples, samples, 4);
    bx_close(nullptr);
    bx__pass(nullptr, 1);
    EXPECT_EQ(bx__station(nullptr), nullptr);
    EXPECT_EQ(bx__tap(nullptr), nullptr);
    EXPECT_EQ(bx__waiting(nullptr), 0u);
}

// bx_push runs on the host's audio thread: it must never allocate, lock or
// enter the kernel, whether the block fits, wraps or overflows the ring.
TEST(BroadcastAudioThreadTest, PushMakesNoAllocationLockOrSystemCall) {
    BxPublisher *p = bx__open_on_port(48000.0, 0, 0);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    bx__pass(p, 1000); // outlets started, so the ring is drained between pushes
    Ramp ramp(512);
    push(p, Ramp(8000)); // the next pushes wrap around the ring's end
    bx__pass(p, 1002);

    if (rtguard_available()) {
        EXPECT_TRUE(rtguard_self_check()) << "the allocation and lock counters do not count";
    }
    RtGuardCounts counts = {-1, -1, -1};
    bool trapped = false;
    std::thread audio([&] {
        if (rtguard_can_trap_syscalls()) trapped = rtguard_trap_syscalls();
        rtguard_arm();
        for (int block = 0; block < 40; block++) // 20480 frames: fills the ring, then drops
            bx_push(p, ramp.left.data(), ramp.right.data(), 512);
        bx_enable(p, 1);
        rtguard_disarm();
        counts = rtguard_counts();
    });
    audio.join();
    EXPECT_EQ(bx__waiting(p), 8192u);
    if (rtguard_available()) {
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.locks, 0);
    }
    if (rtguard_can_trap_syscalls()) {
        ASSERT_TRUE(trapped) << "the system-call filter could not be installed";
        EXPECT_EQ(counts.syscalls, 0);
    }
    bx_close(p);
}

// The audio thread's hand-off to a running publisher: blocks pushed (faster
// than the host's pace) reach the tap's reader with no system call, lock or
// allocation on the pushing thread, so nothing there ever wakes the publisher.
TEST(BroadcastAudioThreadTest, PushingToARunningPublisherStaysClean) {
    BxPublisher *p = bx__open_on_port(96000.0, 0, 1);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    bx_wake(p);
    ASSERT_TRUE(eventually([&] { return bx_status(p) == BX_STATUS_UNADVERTISED; }));
    TapFile tap;
    ASSERT_TRUE(tap.ok());
    std::unique_ptr<VividTapReader, void (*)(VividTapReader *)> reader(
        vivid_tap_open(BX_APP, BX_TAP_NAME), vivid_tap_reader_close); // somebody follows
    ASSERT_NE(reader, nullptr);
    Ramp block(256);
    RtGuardCounts counts = {-1, -1, -1};
    bool trapped = false;
    std::thread audio([&] {
        if (rtguard_can_trap_syscalls()) trapped = rtguard_trap_syscalls();
        rtguard_arm();
        for (int i = 0; i < 60; i++) {
            bx_enable(p, 1);
            bx_push(p, block.left.data(), block.right.data(), 256);
            // Some time between blocks, spun: no clock or sleep call is made here.
            std::atomic<int> spin{0};
            for (int k = 0; k < 100000; k++) spin.fetch_add(1, std::memory_order_relaxed);
        }
        rtguard_disarm();
        counts = rtguard_counts();
    });
    audio.join();
    EXPECT_TRUE(eventually([&] { return tap.write_index() == 60 * 256; })) << tap.write_index();
    if (rtguard_available()) {
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.locks, 0);
    }
    if (rtguard_can_trap_syscalls()) {
        ASSERT_TRUE(trapped) << "the system-call filter could not be installed";
        EXPECT_EQ(counts.syscalls, 0);
    }
    bx_close(p);
}

// ---- When the publisher thread wakes ----------------------------------------

constexpr uint64_t kMs = 1000000;

// Right after switching on, a pass that finds nothing is followed by another
// within 4 ms for 250 ms, so audio that arrives then is out within 5 ms at any
// host rate; after that the passes thin out, and while off they are 200 ms
// apart. Driven with an injected clock.
TEST(BroadcastScheduleTest, LooksOftenRightAfterSwitchOnAndRarelyOtherwise) {
    BxPublisher *p = bx__open_on_port(192000.0, 0, 0);
    ASSERT_NE(p, nullptr);
    const uint64_t start = 5000 * kMs;
    EXPECT_EQ(bx__next_pass_ns(p, 0, start), start + 200 * kMs) << "off";
    bx_enable(p, 1);
    bx__pass(p, 5000); // switched on
    uint64_t now = start, longest = 0;
    int passes = 0;
    while (now - start <= 250 * kMs) {
        uint64_t next = bx__next_pass_ns(p, 0, now);
        ASSERT_GT(next, now);
        longest = std::max(longest, next - now);
        now = next;
        passes++;
    }
    EXPECT_LE(longest, 4 * kMs);
    EXPECT_LT(passes, 80) << "the look-ups back off, not a fine tick";
    now += 10 * kMs;
    uint64_t later = bx__next_pass_ns(p, 0, now) - now;
    EXPECT_GT(later, 4 * kMs);
    EXPECT_LE(later, 20 * kMs);
    bx_enable(p, 0);
    bx__pass(p, 5300);
    EXPECT_EQ(bx__next_pass_ns(p, 0, now), now + 200 * kMs) << "off again";
    bx_close(p);
}

// While somebody follows the broadcast (here a reader of the tap), after a
// pass that found a block the next comes about one block later (just after
// the next block is due), never sooner than 1 ms: small blocks are taken a few
// at a time, large ones one each. While nobody follows, the passes are 20 ms
// apart, or half the 4096-frame backlog where that is shorter, so waiting
// audio is never skipped; a block longer than that keeps its own rhythm.
TEST(BroadcastScheduleTest, AfterABlockTheNextPassIsAboutOneBlockLater) {
    struct Case {
        double rate;
        int frames;
    } cases[] = {{44100, 64},   {44100, 512}, {48000, 512},
                 {96000, 1024}, {192000, 32}, {192000, 4096}};
    for (const Case &c : cases) {
        BxPublisher *p = bx__open_on_port(c.rate, 0, 0);
        ASSERT_NE(p, nullptr);
        bx_enable(p, 1);
        bx__pass(p, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(25)); // the clocks' rates are known
        push(p, Ramp(c.frames));
        const uint64_t period = (uint64_t)(c.frames * 1e9 / c.rate);
        uint64_t now = qvwake_now_ns();
        uint64_t quiet = bx__next_pass_ns(p, 1, now) - now;
        uint64_t span = std::min<uint64_t>(20 * kMs, (uint64_t)(2048 * 1e9 / c.rate));
        EXPECT_GE(quiet, span) << "nobody follows: " << c.rate << " Hz, " << c.frames;
        EXPECT_LE(quiet, std::max<uint64_t>(span, period + kMs / 4))
            << "nobody follows: " << c.rate << " Hz, " << c.frames;

        VividTapReader *reader = vivid_tap_open(BX_APP, BX_TAP_NAME);
        ASSERT_NE(reader, nullptr);
        now = qvwake_now_ns();
        uint64_t sleep = bx__next_pass_ns(p, 1, now) - now;
        EXPECT_GE(sleep, std::max<uint64_t>(kMs, period / 2)) << c.rate << " Hz, " << c.frames;
        EXPECT_LE(sleep, std::max<uint64_t>(kMs, period + kMs / 4))
            << c.rate << " Hz, " << c.frames;
        vivid_tap_reader_close(reader);
        bx_close(p);
    }
}

// ---- The real publisher thread ---------------------------------------------

TEST(BroadcastThreadTest, GoesLiveWithAudioAndPausesWithoutIt) {
    BxPublisher *p = bx__open_on_port(48000.0, 0, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bx_status(p), BX_STATUS_OFF);
    bx_enable(p, 1);
    ASSERT_TRUE(eventually([&] { return bx_status(p) == BX_STATUS_UNADVERTISED; }));
    QvStation *station = bx__station(p); // set up before the status said so
    EXPECT_FALSE(station->live.load(std::memory_order_acquire));
    EXPECT_TRUE(connects_to(station->port));

    Ramp block(480);
    auto last_push = std::chrono::steady_clock::now(); // the audio is taken after this
    push(p, block);
    ASSERT_TRUE(eventually([&] { return station->live.load(std::memory_order_acquire); }));
    ASSERT_TRUE(eventually([&] { return !station->live.load(std::memory_order_acquire); }));
    auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - last_push);
    EXPECT_GE(quiet.count(), 249) << "paused before 250 ms had passed without audio";
    push(p, block);
    EXPECT_TRUE(eventually([&] { return station->live.load(std::memory_order_acquire); }));

    TapFile tap;
    ASSERT_TRUE(tap.ok());
    EXPECT_TRUE(eventually([&] { return tap.write_index() == 960; }));
    bx_close(p);
    EXPECT_FALSE(exists(tap_path())) << "closing the publisher leaves its tap behind";
}

TEST(BroadcastThreadTest, SwitchingOffEndsTheOutletsPromptly) {
    BxPublisher *p = bx__open_on_port(48000.0, 0, 1);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    ASSERT_TRUE(eventually([&] { return bx_status(p) == BX_STATUS_UNADVERTISED; }));
    // Audio keeps arriving from this "audio thread" while it switches off.
    Ramp block(256);
    for (int i = 0; i < 20; i++) push(p, block);
    bx_enable(p, 0);
    EXPECT_TRUE(eventually([&] { return bx_status(p) == BX_STATUS_OFF; }, 2000));
    EXPECT_TRUE(eventually([&] { return bx__waiting(p) == 0; }, 2000));
    push(p, block);
    EXPECT_EQ(bx__waiting(p), 0u);
    EXPECT_TRUE(eventually([&] { return !exists(tap_path()); }, 2000));
    bx_enable(p, 1);
    EXPECT_TRUE(eventually([&] { return bx_status(p) == BX_STATUS_UNADVERTISED; }));
    bx_close(p);
}

// Switching on from the main thread (bx_enable, then bx_wake) is taken in at
// once, although the thread was asleep for 200 ms: the station and the tap
// start and a block pushed with the switch is in the tap soon after, at every
// host rate. (broadcast_bench measures how soon.)
TEST(BroadcastThreadTest, SwitchingOnDeliversTheFirstBlockPromptly) {
    for (double rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
        BxPublisher *p = bx__open_on_port(rate, 0, 1);
        ASSERT_NE(p, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // asleep, broadcasting off
        Ramp block(512);
        auto switched = std::chrono::steady_clock::now();
        bx_enable(p, 1);
        bx_wake(p);
        push(p, block);
        std::unique_ptr<TapFile> tap;
        bool delivered = eventually(
            [&] {
                if (!tap || !tap->ok()) tap = std::make_unique<TapFile>();
                return tap->ok() && tap->write_index() == 512;
            },
            2000);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - switched);
        EXPECT_TRUE(delivered) << rate;
        EXPECT_LT(took.count(), 150) << rate << " Hz: the switch waited for the idle sleep";
        tap.reset();
        bx_close(p);
    }
}

// The publisher thread is the station's worker too: with no thread of the
// station's own, a listener still gets every block in order as the host's
// blocks come, a header on joining and pongs while the publisher sleeps.
TEST(BroadcastThreadTest, PublisherThreadServesTheListenerItself) {
    BxPublisher *p = bx__open_on_port(48000.0, 0, 1);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    ASSERT_TRUE(eventually([&] { return bx_status(p) == BX_STATUS_UNADVERTISED; }));
    EXPECT_EQ(thread_wakes("qv-station"), -1) << "the station runs a worker of its own";
    Client c(bx__station(p)->port);
    ASSERT_GE(c.fd, 0);
    EXPECT_GT(c.next_of(QVWIRE_HEADER).size(), 8u);
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(c.sync()) << "a ping went unanswered while the publisher slept";
    // Twenty host blocks of 512 at the host's pace: 10240 frames, 21 whole
    // stream blocks, in order and gapless.
    for (int i = 0; i < 20; i++) {
        push(p, Ramp(512, 512 * i));
        std::this_thread::sleep_for(std::chrono::microseconds(10667));
    }
    uint64_t first_index = 0;
    for (uint32_t k = 0; k < 21; k++) {
        std::vector<uint8_t> m = c.next_of(QVWIRE_AUDIO);
        ASSERT_EQ(m.size(), 1956u) << "block " << k;
        QvWireAudio a = {};
        ASSERT_TRUE(qvwire_parse_audio(m.data(), m.size(), &a));
        if (k == 0) first_index = a.index;
        EXPECT_EQ(a.sequence, k);
        EXPECT_EQ(a.index, first_index + 480ull * k);
    }
    bx_close(p);
    EXPECT_EQ(c.next_of(QVWIRE_BYE).size(), 8u) << "closing said no bye";
}

// While nobody follows the broadcast the publisher takes the host's blocks a
// few at a time; a listener that comes then is served from its hello on,
// every block in order and gapless, without waiting for the next look.
TEST(BroadcastThreadTest, NobodyFollowingTakesBlocksAFewAtATime) {
    BxPublisher *p = bx__open_on_port(48000.0, 0, 1);
    ASSERT_NE(p, nullptr);
    bx_enable(p, 1);
    bx_wake(p);
    ASSERT_TRUE(eventually([&] { return bx_status(p) == BX_STATUS_UNADVERTISED; }));
    uint32_t pushed = 0;
    auto host_blocks = [&](int count) {
        for (int i = 0; i < count; i++, pushed++) {
            push(p, Ramp(512, 512 * pushed));
            std::this_thread::sleep_for(std::chrono::microseconds(10667));
        }
    };
    host_blocks(10); // the schedule settles
    long before = thread_wakes("qv-publisher");
    ASSERT_GE(before, 0);
    host_blocks(40);
    EXPECT_LT(thread_wakes("qv-publisher") - before, 30) << "a wake-up for every block";

    Client c(bx__station(p)->port);
    ASSERT_GE(c.fd, 0);
    EXPECT_GT(c.next_of(QVWIRE_HEADER).size(), 8u);
    ASSERT_TRUE(c.hello());
    ASSERT_TRUE(c.sync());
    auto hello_done = std::chrono::steady_clock::now();
    std::thread host([&] { host_blocks(20); });
    uint64_t first_index = 0;
    for (uint32_t k = 0; k < 21; k++) {
        std::vector<uint8_t> m = c.next_of(QVWIRE_AUDIO);
        QvWireAudio a = {};
        if (m.size() != 1956u || !qvwire_parse_audio(m.data(), m.size(), &a)) {
            ADD_FAILURE() << "block " << k << " missing or unreadable";
            break;
        }
        if (k == 0) {
            first_index = a.index;
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - hello_done);
            EXPECT_LT(waited.count(), 150) << "the first block waited for a far look";
        }
        EXPECT_EQ(a.index, first_index + 480ull * k);
    }
    host.join();
    bx_close(p);
}

// While off the thread sleeps: a few wake-ups in half a second, not hundreds.
TEST(BroadcastThreadTest, OffThePublisherSleeps) {
    BxPublisher *p = bx__open_on_port(48000.0, 0, 1);
    ASSERT_NE(p, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long before = thread_wakes("qv-publisher");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(thread_wakes("qv-publisher") - before, 6);
    bx_close(p);
}

TEST(BroadcastThreadTest, CloseRightAfterOpenStopsCleanly) {
    for (int i = 0; i < 5; i++) {
        BxPublisher *p = bx__open_on_port(44100.0, 0, 1);
        ASSERT_NE(p, nullptr);
        bx_enable(p, i % 2);
        bx_close(p);
    }
    EXPECT_FALSE(exists(tap_path()));
}

// The publishers of one process share one thread: with several
// broadcasting to a listener each as one host's blocks come, every listener
// gets its own stream whole and in order, the blocks of all of them cost
// about one wake-up a host block rather than one each, a publisher that
// closes leaves the others streaming, and the thread ends with the last.
TEST(BroadcastThreadTest, PublishersShareOneThreadAndEachServesItsOwnListener) {
    constexpr int kPublishers = 4;
    BxPublisher *p[kPublishers];
    std::unique_ptr<Client> c[kPublishers];
    for (int i = 0; i < kPublishers; i++) {
        p[i] = bx__open_on_port(48000.0, 0, 1);
        ASSERT_NE(p[i], nullptr);
        bx_enable(p[i], 1);
        bx_wake(p[i]);
    }
    for (int i = 0; i < kPublishers; i++) {
        ASSERT_TRUE(eventually([&] { return bx_status(p[i]) == BX_STATUS_UNADVERTISED; }));
        if (i == 0) {
            EXPECT_EQ(for_each_thread_named("qv-publisher", [](const std::string &) {}), 1);
        }
        c[i] = std::make_unique<Client>(bx__station(p[i])->port);
        ASSERT_GE(c[i]->fd, 0);
        EXPECT_GT(c[i]->next_of(QVWIRE_HEADER).size(), 8u);
        ASSERT_TRUE(c[i]->hello());
        ASSERT_TRUE(c[i]->sync()) << "publisher " << i;
    }
    // Each publisher carries a level of its own, so a block that went to
    // the wrong listener shows.
    auto level_of = [](int i) { return 0.125f * (float)(i + 1); };
    auto host_blocks = [&](int count, int from) {
        for (int b = 0; b < count; b++) {
            for (int i = from; i < kPublishers; i++) {
                std::vector<float> level(512, level_of(i));
                bx_push(p[i], level.data(), level.data(), 512);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(10667));
        }
    };
    auto expect_blocks = [&](int i, uint32_t count, uint64_t *index) {
        for (uint32_t k = 0; k < count; k++) {
            std::vector<uint8_t> m = c[i]->next_of(QVWIRE_AUDIO);
            ASSERT_EQ(m.size(), 1956u) << "publisher " << i << ", block " << k;
            QvWireAudio a = {};
            ASSERT_TRUE(qvwire_parse_audio(m.data(), m.size(), &a));
            if (*index != UINT64_MAX) {
                EXPECT_EQ(a.index, *index) << "publisher " << i;
            }
            *index = a.index + 480;
            int16_t first = (int16_t)(a.pcm[0] | a.pcm[1] << 8);
            EXPECT_NEAR(first, qvwire_sample_to_pcm16(level_of(i)), 2) << "publisher " << i;
        }
    };
    long before = thread_wakes("qv-publisher");
    host_blocks(40, 0);
    long wakes = thread_wakes("qv-publisher") - before;
    // Apart, they would wake at least 4 times a block; a slow build may
    // retry a late block now and then.
    EXPECT_LT(wakes, 40 * 3) << "the publishers woke apart";
    uint64_t next_index[kPublishers];
    for (int i = 0; i < kPublishers; i++) {
        next_index[i] = UINT64_MAX;
        expect_blocks(i, 40, &next_index[i]);
    }

    bx_close(p[0]);
    bx_close(p[1]);
    EXPECT_EQ(c[0]->next_of(QVWIRE_BYE).size(), 8u);
    host_blocks(20, 2);
    for (int i = 2; i < kPublishers; i++) expect_blocks(i, 20, &next_index[i]);
    bx_close(p[2]);
    bx_close(p[3]);
    // Its task lingers a moment after the join, as it exits.
    EXPECT_TRUE(eventually([] { return thread_wakes("qv-publisher") == -1; }))
        << "the thread outlived its publishers";
}

// Publishers that nobody follows take their blocks a few at a time, and
// sharing the thread, they take them in the same wake-ups: once they have
// fallen in with each other, four cost about what one does.
TEST(BroadcastThreadTest, QuietPublishersFallInWithEachOther) {
    constexpr int kPublishers = 4;
    BxPublisher *p[kPublishers];
    std::vector<float> block(512, 0.25f);
    for (BxPublisher *&publisher : p) { // switched on a few milliseconds apart
        publisher = bx__open_on_port(48000.0, 0, 1);
        ASSERT_NE(publisher, nullptr);
        bx_enable(publisher, 1);
        bx_wake(publisher);
        ASSERT_TRUE(eventually([&] { return bx_status(publisher) == BX_STATUS_UNADVERTISED; }));
        bx_push(publisher, block.data(), block.data(), 512);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto host_blocks = [&](int count) {
        for (int b = 0; b < count; b++) {
            for (BxPublisher *publisher : p) bx_push(publisher, block.data(), block.data(), 512);
            std::this_thread::sleep_for(std::chrono::microseconds(10667));
        }
    };
    host_blocks(20); // they fall in
    long before = thread_wakes("qv-publisher");
    host_blocks(80);
    // One at a time: about 43 each, 170 in all.
    EXPECT_LT(thread_wakes("qv-publisher") - before, 80) << "the quiet publishers woke apart";
    for (BxPublisher *publisher : p) bx_close(publisher);
}

// Identity: the first switch-on claims the identifier asked for, or the
// account's; a switched-off publisher keeps it; a second publisher asking
// for the same one (a duplicated track) gets a fresh one, and bx_identity
// says which. The tap of the second is named after its identifier.
TEST(DrivenIdentityTest, EachPublisherBroadcastsUnderAnIdentifierOfItsOwn) {
    BxPublisher *first = bx__open_on_port(48000.0, 0, 0);
    BxPublisher *second = bx__open_on_port(48000.0, 0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    char sid[9] = "x";
    EXPECT_EQ(bx_identity(first, sid), 0) << "no identifier before the first switch-on";
    EXPECT_STREQ(sid, "");
    bx_set_identity(first, "0badcafe");
    bx_set_identity(second, "0badcafe");
    bx_enable(first, 1);
    bx__pass(first, 1000);
    ASSERT_EQ(bx_identity(first, sid), 1);
    EXPECT_STREQ(sid, "0badcafe");
    EXPECT_STREQ(bx__station(first)->sid, "0badcafe");
    EXPECT_STREQ(vivid_tap_name(bx__tap(first)), "master");

    bx_enable(second, 1);
    bx__pass(second, 1000);
    char fresh[9];
    ASSERT_EQ(bx_identity(second, fresh), 1);
    EXPECT_STRNE(fresh, "0badcafe");
    EXPECT_STREQ(bx__station(second)->sid, fresh);
    EXPECT_STREQ(vivid_tap_name(bx__tap(second)), fresh) << "master is the first's";
    EXPECT_TRUE(exists(tap_path())) << "the second took the first's tap";

    // Off and on again: the same identifier and, now master is free, master.
    bx_enable(first, 0);
    bx__pass(first, 1002);
    EXPECT_FALSE(exists(tap_path())) << "switched off, its tap goes at once";
    bx_enable(second, 0);
    bx__pass(second, 1002);
    bx_enable(second, 1);
    bx__pass(second, 1004);
    ASSERT_EQ(bx_identity(second, sid), 1);
    EXPECT_STREQ(sid, fresh) << "the fresh identifier is kept";
    EXPECT_STREQ(vivid_tap_name(bx__tap(second)), "master");
    bx_enable(first, 1);
    bx__pass(first, 1004);
    ASSERT_EQ(bx_identity(first, sid), 1);
    EXPECT_STREQ(sid, "0badcafe") << "a switched-off publisher keeps its identifier";
    bx_close(first);
    bx_close(second);
}

// Takes the real station ports from 47495 on: registered to run alone.
// Two publishers of one process each get a station and a tap of their own;
// switching one off frees its port and tap at once for the next.
TEST(BroadcastStationPortTest, SecondPublisherGetsTheNextPortAndATapOfItsOwn) {
    BxPublisher *first = bx_open(48000.0);
    BxPublisher *second = bx_open(44100.0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    bx_set_name(first, "First");
    bx_set_name(second, "Second");
    bx_enable(first, 1);
    ASSERT_TRUE(eventually([&] { return bx_status(first) == BX_STATUS_UNADVERTISED; }))
        << "status " << bx_status(first) << ": is something else using port " << BX_STATION_PORT
        << "?";
    EXPECT_EQ(bx__station(first)->port, BX_STATION_PORT);

    bx_enable(second, 1);
    ASSERT_TRUE(eventually([&] { return bx_status(second) == BX_STATUS_UNADVERTISED; }))
        << "status " << bx_status(second);
    EXPECT_EQ(bx__station(second)->port, BX_STATION_PORT - 1);
    EXPECT_TRUE(connects_to(BX_STATION_PORT));
    EXPECT_TRUE(connects_to(BX_STATION_PORT - 1));
    char sid1[9], sid2[9];
    ASSERT_EQ(bx_identity(first, sid1), 1);
    ASSERT_EQ(bx_identity(second, sid2), 1);
    EXPECT_STRNE(sid1, sid2);

    TapFile master;
    TapFile own(std::string(vivid_tap_dir()) + "/quaverly-bx." + sid2 + ".tap");
    ASSERT_TRUE(master.ok());
    ASSERT_TRUE(own.ok());
    push(first, Ramp(300));
    push(second, Ramp(200));
    EXPECT_TRUE(eventually([&] { return master.write_index() == 300; }));
    EXPECT_TRUE(eventually([&] { return own.write_index() == 200; }));
    VividTapInfo infos[8];
    int32_t count = vivid_tap_list(infos, 8);
    std::vector<std::string> notes;
    for (int32_t i = 0; i < count; i++) {
        char note[VIVID_TAP_NOTE_SIZE];
        vivid_tap_note(&infos[i], note, sizeof note);
        notes.push_back(std::string(infos[i].name) + ": " + note);
    }
    std::sort(notes.begin(), notes.end());
    std::vector<std::string> expected = {
        std::string(sid2) + ": Second \u00b7 sid " + sid2 + " \u00b7 port 47494",
        std::string("master: First \u00b7 sid ") + sid1 + " \u00b7 port 47495"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(notes, expected);

    bx_enable(first, 0);
    EXPECT_TRUE(eventually([&] { return bx_status(first) == BX_STATUS_OFF; }));
    EXPECT_FALSE(connects_to(BX_STATION_PORT)) << "switched off, the port is free at once";
    EXPECT_FALSE(exists(tap_path()));
    bx_close(first);
    EXPECT_EQ(bx_status(second), BX_STATUS_UNADVERTISED);
    bx_close(second);
}

} // namespace
