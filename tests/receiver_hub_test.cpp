// Tests of the net thread the receivers of one process share: several
// receivers fed by several real stations on loopback at once, receivers
// coming and going while others play, and the thread's life beside theirs.
#include <math.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/receiver.h"
#include "receiver/receiver_internal.h"
#include "stream/stream.h"
#include "support/eventually.h"
#include "support/station_feeder.h"
#include "support/thread_wakes.h"

namespace {

int net_threads() {
    return for_each_thread_named("qv-net", [](const std::string &) {});
}

// A new thread names itself once it runs, and a joined one leaves the
// process's task list a moment after: the count is waited for.
bool net_threads_become(int expected) {
    return eventually([&] { return net_threads() == expected; });
}

// A started station on a free loopback port, fed a tone of its own.
struct ToneStation {
    QvStation station;
    StationFeeder feeder;
    double hz = 0.0;

    explicit ToneStation(double tone_hz) : hz(tone_hz) {
        std::string name = "Hub " + std::to_string((int)tone_hz);
        EXPECT_EQ(qvstream_init(&station, "quaverly-bx", name.c_str(), "output", "out", 0, ""), 0);
        EXPECT_EQ(qvstream_start(&station), 0);
        qvstream_set_live(&station, true);
        ToneSpec tone;
        tone.left_hz = tone.right_hz = hz;
        feeder.start(&station, tone);
    }
    ~ToneStation() {
        feeder.stop();
        qvstream_stop(&station);
        qvstream_destroy(&station);
    }
};

// A plug-in mode receiver on the real clock that probes nothing.
QvRecv *open_receiver() {
    return qvrecv__create("Hub RX", "hub-box", nullptr, 0, 1, 0, 1, nullptr, nullptr);
}

// Makes the station known at its loopback address and selects it.
void select_station(QvRecv *receiver, ToneStation &source) {
    qvrecv__seen(receiver, source.station.sid, "Hub", "box", "output", "127.0.0.1",
                 source.station.port, 1);
    qvrecv_want(receiver, source.station.sid, nullptr, nullptr, 1);
}

SourceSlot *slot_of(QvRecv *receiver, const char *sid) {
    pthread_mutex_lock(&receiver->lock);
    SourceSlot *found = nullptr;
    for (SourceSlot &slot : receiver->slots)
        if (slot.used && strcmp(slot.sid, sid) == 0) found = &slot;
    pthread_mutex_unlock(&receiver->lock);
    return found;
}

uint64_t received(SourceSlot *slot) { return slot->writePos.load(std::memory_order_acquire); }

// What one receiver's ring holds of one station, judged on the samples: the
// tone's frequency from its zero crossings over the last 0.2 s written (well
// behind the write head), its peak, the largest step between neighbouring
// samples, and whether the timeline ever restarted or had holes filled.
struct Heard {
    double hz = 0.0, peak = 0.0, largest_step = 0.0;
    uint64_t resyncs = 0, filled = 0;
};

Heard listen(SourceSlot *slot) {
    Heard heard;
    const uint64_t span = 9600;
    uint64_t end = received(slot) - 4800, start = end - span;
    int crossings = 0;
    float previous = slot->sampleRing[(2 * start) % RECV_RING_FLOATS];
    for (uint64_t k = start + 1; k < end; k++) {
        float sample = slot->sampleRing[(2 * k) % RECV_RING_FLOATS];
        if ((previous < 0.0f) != (sample < 0.0f)) crossings++;
        heard.peak = fmax(heard.peak, fabs(sample));
        heard.largest_step = fmax(heard.largest_step, fabs(sample - previous));
        previous = sample;
    }
    heard.hz = crossings / 2.0 / (span / 48000.0);
    heard.resyncs = slot->resyncs.load(std::memory_order_relaxed);
    heard.filled = slot->filled.load(std::memory_order_relaxed);
    return heard;
}

// The tone of source, whole and in order: the right frequency and level, no
// step larger than the sine's own (a dropped or repeated block would make
// one), one timeline start and no hole.
void expect_tone(SourceSlot *slot, const ToneStation &source, const char *who) {
    Heard heard = listen(slot);
    double steepest = 2.0 * M_PI * source.hz / 48000.0 * 0.5;
    EXPECT_NEAR(heard.hz, source.hz, source.hz * 0.03) << who;
    EXPECT_NEAR(heard.peak, 0.5, 0.02) << who;
    EXPECT_LT(heard.largest_step, steepest * 1.2 + 0.001) << who;
    EXPECT_EQ(heard.resyncs, 1u) << who;
    EXPECT_EQ(heard.filled, 0u) << who;
}

// Every receiver's every slot gains another tenth of a second of audio.
bool all_advance(const std::vector<SourceSlot *> &slots) {
    std::vector<uint64_t> before;
    for (SourceSlot *slot : slots) before.push_back(received(slot));
    return eventually([&] {
        for (size_t i = 0; i < slots.size(); i++)
            if (received(slots[i]) < before[i] + 4800) return false;
        return true;
    });
}

// Receivers playing at once from three stations: each hears its own
// stations whole and in order, all served by one net thread; one leaving
// stops nothing for the others, and the thread goes with the last.
TEST(ReceiverHub, ReceiversOfOneProcessShareOneNetThreadAndEachHearsItsOwnStations) {
    ASSERT_TRUE(net_threads_become(0)) << "a net thread outlived the receivers of an earlier test";
    ToneStation stations[3] = {ToneStation(440.0), ToneStation(1000.0), ToneStation(1700.0)};
    // Receiver k plays station k % 3; the last one plays two stations at once.
    const int kReceivers = 4;
    QvRecv *receivers[kReceivers];
    for (QvRecv *&receiver : receivers) {
        receiver = open_receiver();
        ASSERT_NE(receiver, nullptr);
    }
    struct Playing {
        int receiver;
        ToneStation *station;
        SourceSlot *slot;
    };
    std::vector<Playing> playing;
    for (int k = 0; k < kReceivers; k++) playing.push_back({k, &stations[k % 3], nullptr});
    playing.push_back({kReceivers - 1, &stations[1], nullptr});
    for (Playing &p : playing) select_station(receivers[p.receiver], *p.station);
    std::vector<SourceSlot *> slots;
    for (Playing &p : playing) {
        p.slot = slot_of(receivers[p.receiver], p.station->station.sid);
        ASSERT_NE(p.slot, nullptr);
        slots.push_back(p.slot);
    }
    ASSERT_TRUE(eventually([&] {
        for (SourceSlot *slot : slots)
            if (received(slot) < 48000) return false;
        return true;
    })) << "every receiver hears a second of its stations";
    EXPECT_TRUE(net_threads_become(1));
    for (Playing &p : playing) {
        std::string who = "receiver " + std::to_string(p.receiver) + " from " +
                          std::to_string((int)p.station->hz) + " Hz";
        expect_tone(p.slot, *p.station, who.c_str());
    }

    // The first receiver leaves; the others keep playing on the same thread.
    qvrecv_destroy(receivers[0]);
    receivers[0] = nullptr;
    playing.erase(playing.begin());
    slots.erase(slots.begin());
    EXPECT_TRUE(all_advance(slots)) << "a receiver stopped when another left";
    EXPECT_TRUE(all_advance(slots));
    EXPECT_TRUE(net_threads_become(1));
    for (Playing &p : playing) expect_tone(p.slot, *p.station, "after one left");

    for (QvRecv *receiver : receivers) qvrecv_destroy(receiver);
    EXPECT_TRUE(net_threads_become(0)) << "the net thread outlived them";
}

// Sixteen receivers share a thread; the seventeenth gets a second one, plays
// on it, and that thread goes once it is destroyed.
TEST(ReceiverHub, TheSeventeenthReceiverGetsASecondThread) {
    ASSERT_TRUE(net_threads_become(0));
    ToneStation source(1000.0);
    std::vector<QvRecv *> receivers;
    for (int k = 0; k < RECV_NET_MEMBERS; k++) receivers.push_back(open_receiver());
    EXPECT_TRUE(net_threads_become(1));
    QvRecv *seventeenth = open_receiver();
    ASSERT_NE(seventeenth, nullptr);
    EXPECT_TRUE(net_threads_become(2));
    select_station(seventeenth, source);
    SourceSlot *slot = slot_of(seventeenth, source.station.sid);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(eventually([&] { return received(slot) >= 24000; }));
    expect_tone(slot, source, "seventeenth");

    qvrecv_destroy(seventeenth);
    EXPECT_TRUE(net_threads_become(1));
    for (QvRecv *receiver : receivers) {
        EXPECT_NE(receiver, nullptr);
        qvrecv_destroy(receiver);
    }
    EXPECT_TRUE(net_threads_become(0));
}

// Two threads open, select and destroy receivers at once, often while their
// connection is in the middle of being served, beside a receiver that plays
// throughout: it keeps hearing its station whole, and when all are gone no
// net thread is left. Under the thread sanitizer this also shows the hand-over
// of receivers to and from the shared thread race-free.
TEST(ReceiverHub, ReceiversOpenedAndDestroyedFromTwoThreadsAtOnceLeaveTheOthersPlaying) {
    ASSERT_TRUE(net_threads_become(0));
    ToneStation steady(440.0), churned(1000.0);
    QvRecv *listener = open_receiver();
    ASSERT_NE(listener, nullptr);
    select_station(listener, steady);
    SourceSlot *slot = slot_of(listener, steady.station.sid);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(eventually([&] { return received(slot) >= 9600; }));

    std::atomic<int> failures{0};
    auto churn = [&](unsigned seed) {
        std::mt19937 random(seed);
        for (int round = 0; round < 20; round++) {
            QvRecv *receiver = open_receiver();
            if (!receiver) {
                failures.fetch_add(1);
                continue;
            }
            if (round % 4 != 3) select_station(receiver, churned);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            qvrecv_destroy(receiver);
        }
    };
    std::thread first(churn, 1u), second(churn, 2u);
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(net_threads_become(1));
    EXPECT_TRUE(all_advance({slot}));
    expect_tone(slot, steady, "beside the churn");

    qvrecv_destroy(listener);
    EXPECT_TRUE(net_threads_become(0));
}

} // namespace
