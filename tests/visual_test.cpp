// Tests of the visual feed: what a pull delivers, peaks, overruns, attach
// marks, a real producer/consumer pair, and that push never allocates or locks.
#include "visual/feed.h"

#include "support/rt_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kView = VisualFeed::kViewFrames;
constexpr int kSlots = VisualFeed::kSlots;
constexpr float kSentinel = 7.0f;

// A feed with one attached reader and that reader's arrays and outputs, all
// preset to sentinels so a test can see what a pull left alone.
class FeedTest : public ::testing::Test {
public:
    void SetUp() override {
        feed = std::make_unique<VisualFeed>();
        feed->attach();
        cursor = 0;
        rate = kSentinel;
        peaks[0] = peaks[1] = kSentinel;
        std::fill(left.begin(), left.end(), kSentinel);
        std::fill(right.begin(), right.end(), kSentinel);
    }

    bool pull() { return feed->pull(left.data(), right.data(), cursor, rate, peaks); }

    // Pushes frames whose left sample is `first + i` times `scale` and whose
    // right sample is the negation.
    void pushRamp(int count, double first, float scale = 1.0f, double sample_rate = 48000.0) {
        std::vector<float> l(count), r(count);
        for (int i = 0; i < count; ++i) {
            l[i] = (float)(first + i) * scale;
            r[i] = -l[i];
        }
        feed->push(l.data(), r.data(), count, sample_rate);
    }

    std::unique_ptr<VisualFeed> feed;
    std::vector<float> left = std::vector<float>(kView);
    std::vector<float> right = std::vector<float>(kView);
    uint64_t cursor = 0;
    float rate = kSentinel;
    float peaks[2] = {kSentinel, kSentinel};
};

TEST_F(FeedTest, PullBeforeAnyPushReturnsFalseAndTouchesNothing) {
    EXPECT_FALSE(pull());
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(rate, kSentinel);
    EXPECT_EQ(peaks[0], kSentinel);
    EXPECT_EQ(peaks[1], kSentinel);
    EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](float v) { return v == kSentinel; }));
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == kSentinel; }));
}

TEST_F(FeedTest, SecondPullWithoutPushReturnsFalse) {
    pushRamp(10, 1.0, 0.01f);
    ASSERT_TRUE(pull());
    std::fill(left.begin(), left.end(), kSentinel);
    peaks[0] = peaks[1] = kSentinel;
    EXPECT_FALSE(pull());
    EXPECT_EQ(cursor, 10u);
    EXPECT_EQ(left[kView - 1], kSentinel);
    EXPECT_EQ(peaks[0], kSentinel);
}

TEST_F(FeedTest, HundredFramesLandAtTheEndWithZerosBefore) {
    std::vector<float> l(100), r(100);
    for (int i = 0; i < 100; ++i) {
        l[i] = std::sin(0.37f * i) * 0.8f;
        r[i] = std::cos(0.21f * i) * 0.6f;
    }
    feed->push(l.data(), r.data(), 100, 44100.0);
    ASSERT_TRUE(pull());

    for (int i = 0; i < kView - 100; ++i) {
        ASSERT_EQ(left[i], 0.0f) << i;
        ASSERT_EQ(right[i], 0.0f) << i;
    }
    float left_peak = 0.0f, right_peak = 0.0f;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(left[kView - 100 + i], l[i]) << i;
        ASSERT_EQ(right[kView - 100 + i], r[i]) << i;
        left_peak = std::max(left_peak, std::fabs(l[i]));
        right_peak = std::max(right_peak, std::fabs(r[i]));
    }
    EXPECT_EQ(peaks[0], left_peak);
    EXPECT_EQ(peaks[1], right_peak);
    EXPECT_EQ(cursor, 100u);
    EXPECT_EQ(rate, 44100.0f);
}

// An oversized block keeps only its tail, wherever the ring stood before.
TEST_F(FeedTest, OversizedPushKeepsItsLastRingfulAndCountsEveryFrame) {
    for (int before : {0, 5000}) {
        SCOPED_TRACE(before);
        SetUp();
        pushRamp(before, 1e6); // older frames, values far from the block's
        pushRamp(20000, 0.0);  // block frame i has value i
        EXPECT_EQ(feed->written.load(), (uint64_t)before + 20000u);
        for (int i = 20000 - kSlots; i < 20000; ++i) {
            const auto &slot = feed->ring[(uint64_t)(before + i) & (kSlots - 1)];
            ASSERT_EQ(slot[0].load(), (float)i) << i;
            ASSERT_EQ(slot[1].load(), -(float)i) << i;
        }
        ASSERT_TRUE(pull());
        for (int k = 0; k < kView; ++k) ASSERT_EQ(left[k], (float)(20000 - kView + k)) << k;
        EXPECT_EQ(peaks[0], 19999.0f);
    }
}

TEST_F(FeedTest, PushWithoutFramesChangesOnlyTheRate) {
    pushRamp(300, 1.0);
    struct Case {
        const char *name;
        int32_t count;
        bool null_arrays;
        float rate_after;
    };
    const Case cases[] = {
        {"zero frames", 0, false, 96000.0f},
        {"zero frames, null arrays", 0, true, 88200.0f},
        {"negative count", -5, false, 22050.0f},
        {"null arrays with frames", 10, true, 22050.0f}, // nothing at all, rate kept
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> before(kSlots);
        for (int i = 0; i < kSlots; ++i) before[i] = feed->ring[i][0].load();
        std::vector<float> block(16, 0.5f);
        const float *data = c.null_arrays ? nullptr : block.data();
        feed->push(data, data, c.count, c.rate_after);
        EXPECT_EQ(feed->written.load(), 300u);
        EXPECT_EQ(feed->rate.load(), c.rate_after);
        for (int i = 0; i < kSlots; ++i) ASSERT_EQ(feed->ring[i][0].load(), before[i]) << i;
    }
}

TEST_F(FeedTest, NonFiniteSamplesArriveAsSilenceAndDoNotRaisePeaks) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float l[] = {0.25f, nan, -inf, inf, -0.5f};
    const float r[] = {nan, 0.125f, inf, -0.75f, -inf};
    feed->push(l, r, 5, 48000.0);
    ASSERT_TRUE(pull());
    const float want_left[] = {0.25f, 0.0f, 0.0f, 0.0f, -0.5f};
    const float want_right[] = {0.0f, 0.125f, 0.0f, -0.75f, 0.0f};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(left[kView - 5 + i], want_left[i]) << i;
        EXPECT_EQ(right[kView - 5 + i], want_right[i]) << i;
    }
    EXPECT_EQ(peaks[0], 0.5f);
    EXPECT_EQ(peaks[1], 0.75f);
}

TEST_F(FeedTest, LaterPullShowsOldFramesButPeaksOnlyTheNewOnes) {
    pushRamp(100, 1.0, 0.009f); // up to 0.9
    ASSERT_TRUE(pull());
    EXPECT_FLOAT_EQ(peaks[0], 0.9f);
    pushRamp(10, 1.0, 0.01f); // up to 0.1
    ASSERT_TRUE(pull());
    EXPECT_EQ(cursor, 110u);
    EXPECT_FLOAT_EQ(peaks[0], 0.1f);
    EXPECT_FLOAT_EQ(peaks[1], 0.1f);
    EXPECT_FLOAT_EQ(left[kView - 11], 0.9f); // the old frames are still shown
    EXPECT_FLOAT_EQ(left[kView - 1], 0.1f);
    EXPECT_EQ(left[kView - 111], 0.0f);
}

// A reader that fell so far behind that its cursor lies before the copied
// window takes peaks from every copied frame, and only from those.
TEST_F(FeedTest, ReaderFarBehindTakesPeaksFromCopiedFramesOnly) {
    pushRamp(100, 0.0, 0.0f);
    ASSERT_TRUE(pull()); // cursor 100
    pushRamp(1000, 0.0, 0.0f);
    for (int i = 0; i < 808; ++i) // frames 1100..1907: loud, not copied
        pushRamp(1, 0.9, 1.0f);
    pushRamp(kView, 0.0, 1e-5f); // frames 1908..10099: quiet ramp
    ASSERT_TRUE(pull());
    EXPECT_FLOAT_EQ(peaks[0], (kView - 1) * 1e-5f);
    EXPECT_EQ(cursor, 100u + 1000u + 808u + (uint64_t)kView);
}

// Many blocks across several ring wraps: every pull shows consecutive frames
// ending with the newest at the last index.
TEST_F(FeedTest, FramesStayInOrderAcrossRingWraps) {
    double next = 0.0;
    for (int block = 0; block < 60; ++block) {
        const int count = 97 + (block * 389) % 1500;
        pushRamp(count, next);
        next += count;
        ASSERT_TRUE(pull()) << block;
        ASSERT_EQ(cursor, (uint64_t)next);
        for (int k = 0; k < kView; ++k) {
            const double frame = next - kView + k;
            ASSERT_EQ(left[k], frame < 0 ? 0.0f : (float)frame) << block << " " << k;
        }
    }
}

// The producer overtaking the copy by more than a ring makes the pull fail;
// exactly a ring's worth still succeeds.
TEST_F(FeedTest, OverrunDuringCopyReturnsFalseAndKeepsTheCursor) {
    struct Case {
        int pushed_during_copy;
        bool delivered;
    };
    // After 150 frames the copy starts at frame 0, so frame 0 stays intact
    // until `written` passes 16384.
    const Case cases[] = {{kSlots - 150, true}, {kSlots - 149, false}, {40000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pushed_during_copy);
        SetUp();
        pushRamp(100, 1.0, 0.001f);
        ASSERT_TRUE(pull());
        pushRamp(50, 1.0, 0.002f);
        rate = kSentinel;
        peaks[0] = peaks[1] = kSentinel;

        struct Overtake {
            FeedTest *test;
            int frames;
        } overtake{this, c.pushed_during_copy};
        auto during_copy = [](void *context) {
            auto *o = static_cast<Overtake *>(context);
            o->test->pushRamp(o->frames, 0.0, 1e-6f, 96000.0);
        };
        const bool ok = feed->pullObserved(left.data(), right.data(), cursor, rate, peaks,
                                           during_copy, &overtake);
        EXPECT_EQ(ok, c.delivered);
        if (c.delivered) {
            EXPECT_EQ(cursor, 150u);
            EXPECT_FLOAT_EQ(peaks[0], 0.1f);
        } else {
            EXPECT_EQ(cursor, 100u);
            EXPECT_EQ(rate, kSentinel);
            EXPECT_EQ(peaks[0], kSentinel);
            // The next frame's pull recovers with the newest audio.
            ASSERT_TRUE(pull());
            EXPECT_EQ(cursor, 150u + (uint64_t)c.pushed_during_copy);
            EXPECT_EQ(rate, 96000.0f);
            EXPECT_FLOAT_EQ(left[kView - 1], (c.pushed_during_copy - 1) * 1e-6f);
        }
    }
}

TEST_F(FeedTest, NewFirstReaderSeesNothingPushedBeforeItAttached) {
    pushRamp(100, 1.0, 0.001f);
    ASSERT_TRUE(pull());
    feed->detach();
    EXPECT_EQ(feed->readerCount(), 0);
    pushRamp(300, 1.0, 0.002f); // e.g. audio while no editor was open

    feed->attach();
    uint64_t fresh_cursor = 0;
    std::fill(left.begin(), left.end(), kSentinel);
    EXPECT_FALSE(feed->pull(left.data(), right.data(), fresh_cursor, rate, peaks));
    pushRamp(10, 1.0, 0.01f);
    ASSERT_TRUE(feed->pull(left.data(), right.data(), fresh_cursor, rate, peaks));
    EXPECT_EQ(fresh_cursor, 410u);
    for (int i = 0; i < kView - 10; ++i) ASSERT_EQ(left[i], 0.0f) << i;
    EXPECT_FLOAT_EQ(peaks[0], 0.1f);
}

TEST_F(FeedTest, SecondReaderSharesTheFirstReadersView) {
    pushRamp(100, 1.0, 0.001f);
    feed->attach(); // a second editor while the first is open
    EXPECT_EQ(feed->readerCount(), 2);
    uint64_t second_cursor = 0;
    ASSERT_TRUE(feed->pull(left.data(), right.data(), second_cursor, rate, peaks));
    EXPECT_EQ(second_cursor, 100u);
    EXPECT_FLOAT_EQ(left[kView - 100], 0.001f);
    feed->detach();
    EXPECT_EQ(feed->readerCount(), 1);
}

TEST(FeedThreadTest, PushNeitherAllocatesNorLocks) {
    if (!rtguard_available())
        GTEST_SKIP() << "allocator hooks are replaced by the sanitizer runtime";
    auto feed = std::make_unique<VisualFeed>();
    std::vector<float> block(20000, 0.25f);
    std::vector<float> left(kView), right(kView);

    // The counters see allocations and locks made by this thread.
    ASSERT_TRUE(rtguard_self_check());

    rtguard_reset();
    rtguard_arm();
    feed->attach();
    for (int32_t count : {512, 0, 1, 20000, 16384, 7}) {
        if (feed->readerCount() != 0) feed->push(block.data(), block.data(), count, 48000.0);
    }
    uint64_t cursor = 0;
    float rate = 0.0f, peaks[2] = {0.0f, 0.0f};
    const bool pulled = feed->pull(left.data(), right.data(), cursor, rate, peaks);
    feed->detach();
    rtguard_disarm();
    const RtGuardCounts counts = rtguard_counts();
    EXPECT_TRUE(pulled);
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.locks, 0);
}

// A real audio thread pushing numbered frames against an editor thread
// pulling. Every delivered entry is its frame's number, or (when the copy
// overlapped a push by less than a ring) a number whole rings newer; peaks
// come exactly from the delivered entries that were new to the reader.
TEST(FeedThreadTest, ProducerAndReaderOnTwoThreads) {
    auto feed = std::make_unique<VisualFeed>();
    feed->attach();
    constexpr uint64_t kTotalFrames = 3u << 20; // numbers stay exact in a float
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<bool> done{false};

    std::thread producer([&] {
        std::vector<float> l(700), r(700);
        uint64_t next = 0;
        int turn = 0;
        while (next < kTotalFrames && std::chrono::steady_clock::now() < deadline) {
            const int count =
                (int)std::min<uint64_t>(1 + (turn++ * 131) % 700, kTotalFrames - next);
            for (int i = 0; i < count; ++i) {
                l[i] = (float)(next + i);
                r[i] = -(float)(next + i);
            }
            if (feed->readerCount() != 0) feed->push(l.data(), r.data(), count, 48000.0);
            next += count;
            // Paced like an audio callback most of the time, with bursts that
            // overrun the reader's copy now and then.
            if (turn % 64 != 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < until) {}
            }
        }
        done.store(true, std::memory_order_release);
    });

    std::vector<float> left(kView), right(kView);
    uint64_t cursor = 0;
    long pulls = 0, delivered = 0, overrun = 0, bad_entries = 0, bad_peaks = 0;
    auto check = [&](uint64_t old_cursor, const float peaks[2]) {
        float want_left = 0.0f, want_right = 0.0f;
        for (int k = 0; k < kView; ++k) {
            const double frame = (double)cursor - kView + k;
            const double got = left[k], got_right = -right[k];
            for (double v : {got, got_right}) {
                const bool ok = frame < 0
                                    ? v == 0.0
                                    : v >= frame && std::fmod(v - frame, (double)kSlots) == 0.0;
                if (!ok) ++bad_entries;
            }
            if (frame >= (double)old_cursor) {
                want_left = std::max(want_left, std::fabs(left[k]));
                want_right = std::max(want_right, std::fabs(right[k]));
            }
        }
        if (peaks[0] != want_left || peaks[1] != want_right) ++bad_peaks;
    };
    while (!done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
        float rate = 0.0f, peaks[2] = {0.0f, 0.0f};
        const uint64_t old_cursor = cursor;
        ++pulls;
        const uint64_t seen = feed->written.load(std::memory_order_acquire);
        if (feed->pull(left.data(), right.data(), cursor, rate, peaks)) {
            ++delivered;
            ASSERT_GT(cursor, old_cursor);
            ASSERT_EQ(rate, 48000.0f);
            check(old_cursor, peaks);
        } else if (seen != old_cursor) {
            ++overrun;
        } else {
            std::this_thread::yield(); // nothing new: let the producer run
        }
    }
    producer.join();

    // Once the producer is quiet the newest frames arrive exactly.
    float rate = 0.0f, peaks[2] = {0.0f, 0.0f};
    const uint64_t old_cursor = cursor;
    const uint64_t written = feed->written.load();
    if (cursor != written) {
        ASSERT_TRUE(feed->pull(left.data(), right.data(), cursor, rate, peaks));
        check(old_cursor, peaks);
    }
    EXPECT_EQ(cursor, written);
    for (int k = 0; k < kView; ++k) ASSERT_EQ(left[k], (float)(written - kView + k)) << k;
    EXPECT_EQ(bad_entries, 0);
    EXPECT_EQ(bad_peaks, 0);
    EXPECT_GT(delivered, 10);
    feed->detach();
    std::printf("pulls %ld, delivered %ld, overrun %ld, frames %llu\n", pulls, delivered, overrun,
                (unsigned long long)written);
}

} // namespace
