// Tests of the stream receiver: the source table, the probes and tailnet read,
// the connection worker against crafted servers on loopback, the mixer, and
// the whole receiver against a running station.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dnssd/dnssd.h"
#include "receiver/receiver.h"
#include "receiver/receiver_internal.h"
#include "stream/stream.h"
#include "support/eventually.h"
#include "support/rt_guard.h"
#include "support/station_feeder.h"
#include "support/thread_wakes.h"
#include "support/wire_bytes.h"

// ---- Thread creation that fails on request -------------------------------------
// This executable's own pthread_create: while a countdown is set, the call that
// brings it to zero fails with EAGAIN (as when a process runs out of threads);
// every other call goes to the real one.
static std::atomic<int> g_thread_countdown{-1};

extern "C" int pthread_create(pthread_t *__restrict thread, const pthread_attr_t *__restrict attr,
                              void *(*start)(void *), void *__restrict arg) __THROWNL {
    using Real = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_thread_countdown.load() >= 0 && g_thread_countdown.fetch_sub(1) == 0) return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {

// ---- Helpers ------------------------------------------------------------------

// A clock the test moves by hand; starts far from zero like a real uptime.
struct FakeClock {
    std::atomic<uint64_t> now{10000000};
    static uint64_t tick(void *user) { return static_cast<FakeClock *>(user)->now.load(); }
    void advance(uint64_t ms) { now.fetch_add(ms); }
};

std::vector<QvRecvInfo> list_of(QvRecv *receiver) {
    QvRecvInfo records[QVRECV_MAX_SOURCES + 4];
    int count = qvrecv_list(receiver, records, QVRECV_MAX_SOURCES + 4);
    return std::vector<QvRecvInfo>(records, records + count);
}

// The listed record of sid, or a record with an empty sid.
QvRecvInfo info_of(QvRecv *receiver, const std::string &sid) {
    for (const QvRecvInfo &info : list_of(receiver)) {
        if (sid == info.sid) return info;
    }
    QvRecvInfo none;
    memset(&none, 0, sizeof none);
    none.state = -1;
    return none;
}

int state_of(QvRecv *receiver, const std::string &sid) { return info_of(receiver, sid).state; }

// The diagnostics of sid, or a record with an empty sid.
QvRecvDiag diag_of(QvRecv *receiver, const std::string &sid) {
    QvRecvDiag all[QVRECV_MAX_SOURCES];
    int count = qvrecv_diagnose(receiver, all, QVRECV_MAX_SOURCES);
    for (int i = 0; i < count; i++) {
        if (sid == all[i].sid) return all[i];
    }
    QvRecvDiag none;
    memset(&none, 0, sizeof none);
    return none;
}

SourceSlot *slot_of(QvRecv *receiver, const std::string &sid) {
    pthread_mutex_lock(&receiver->lock);
    SourceSlot *found = nullptr;
    for (SourceSlot &slot : receiver->slots) {
        if (slot.used && sid == slot.sid) found = &slot;
    }
    pthread_mutex_unlock(&receiver->lock);
    return found;
}

std::string host_of(QvRecv *receiver, const std::string &sid, uint32_t *port = nullptr,
                    int *local = nullptr) {
    pthread_mutex_lock(&receiver->lock);
    std::string host;
    for (SourceSlot &slot : receiver->slots) {
        if (slot.used && sid == slot.sid) {
            host = slot.host;
            if (port) *port = slot.port;
            if (local) *local = slot.local;
        }
    }
    pthread_mutex_unlock(&receiver->lock);
    return host;
}

// A plug-in mode receiver (freed by destroy) with no ports to probe unless given.
struct Receiver {
    FakeClock *clock = nullptr;
    QvRecv *r = nullptr;
    explicit Receiver(FakeClock *fake, int first = 1, int last = 0) : clock(fake) {
        r = qvrecv__create("Test RX", "test-box", nullptr, 0, first, last, 1,
                           fake ? FakeClock::tick : nullptr, fake);
    }
    ~Receiver() { qvrecv_destroy(r); }
};

struct Block {
    uint64_t index = 0;
    uint32_t frames = 480;
    uint8_t flags = 0;
    uint8_t codec = 1;
    uint8_t channels = 2;
    int16_t value = 1000;         // every sample; left = value, right = -value
    int64_t length_override = -1; // L as sent (-1: the right one)
    int64_t samples_sent = -1;    // frames of samples actually appended (-1: frames)
    uint64_t time_ns = 0;         // presentation time on the station clock
};

std::vector<uint8_t> audio(const Block &b) {
    bool silent = b.flags & 0x02;
    size_t sample_frames = silent ? 0 : (b.samples_sent >= 0 ? (size_t)b.samples_sent : b.frames);
    std::vector<uint8_t> out(36 + 4 * sample_frames);
    qvwire_put_prefix(out.data(), (uint32_t)(out.size() - QVWIRE_PREFIX_BYTES), QVWIRE_AUDIO);
    if (b.length_override >= 0) qvwire_put_u32(out.data(), (uint32_t)b.length_override);
    out[8] = b.codec;
    out[9] = b.channels;
    out[11] = b.flags;
    qvwire_put_u32(out.data() + 16, b.frames);
    qvwire_put_u64(out.data() + 20, b.index);
    qvwire_put_u64(out.data() + 28, b.time_ns);
    for (size_t k = 0; k < sample_frames; k++) {
        int16_t l = b.value, r = (int16_t)-b.value;
        out[36 + 4 * k] = (uint8_t)l;
        out[37 + 4 * k] = (uint8_t)((uint16_t)l >> 8);
        out[38 + 4 * k] = (uint8_t)r;
        out[39 + 4 * k] = (uint8_t)((uint16_t)r >> 8);
    }
    return out;
}

// A TCP server on loopback that the test drives by hand.
struct CraftedServer {
    int listener = -1;
    int conn = -1;
    uint16_t port = 0;

    explicit CraftedServer(bool ipv6 = false) {
        // Kernel-chosen ports, but never one of the fixed station and probe ports.
        for (int attempt = 0; attempt < 8; attempt++) {
            open_listener(ipv6);
            if (port < QVRECV_FIRST_PORT || port > QVRECV_LAST_PORT) return;
            close_all();
            port = 0;
        }
    }
    void open_listener(bool ipv6) {
        listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            if (bind(listener, (sockaddr *)&a, sizeof a) != 0) {
                close_all();
                return;
            }
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listener, (sockaddr *)&a, sizeof a) != 0) {
                close_all();
                return;
            }
        }
        listen(listener, 8);
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        getsockname(listener, (sockaddr *)&bound, &size);
        port =
            ntohs(ipv6 ? ((sockaddr_in6 *)&bound)->sin6_port : ((sockaddr_in *)&bound)->sin_port);
    }
    ~CraftedServer() { close_all(); }
    void close_all() {
        if (conn >= 0) close(conn);
        if (listener >= 0) close(listener);
        conn = listener = -1;
    }
    bool accept_one(int timeout_ms = 3000) {
        pollfd entry{listener, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) != 1) return false;
        if (conn >= 0) close(conn);
        pending.clear();
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int one = 1;
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return conn >= 0;
    }
    // Reads one whole message from the connection (blocking, bounded); bytes
    // of the next message that came with it wait for the next call.
    std::vector<uint8_t> pending;
    std::vector<uint8_t> read_message(int timeout_ms = 3000) {
        std::vector<uint8_t> &bytes = pending;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (bytes.size() >= 4) {
                uint32_t length = qvwire_get_u32(bytes.data());
                if (bytes.size() >= length + 4) {
                    std::vector<uint8_t> message(bytes.begin(), bytes.begin() + length + 4);
                    bytes.erase(bytes.begin(), bytes.begin() + length + 4);
                    return message;
                }
            }
            pollfd entry{conn, POLLIN, 0};
            if (poll(&entry, 1, 20) != 1) continue;
            uint8_t chunk[512];
            ssize_t got = recv(conn, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return {};
    }
    // 1 when the peer closed the connection within the time.
    bool peer_closed(int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{conn, POLLIN, 0};
            if (poll(&entry, 1, 20) != 1) continue;
            uint8_t chunk[512];
            ssize_t got = recv(conn, chunk, sizeof chunk, 0);
            if (got == 0) return true;
            if (got < 0 && errno != EAGAIN) return true;
        }
        return false;
    }
    void send_bytes(const std::vector<uint8_t> &bytes, size_t chunk = 0) {
        size_t step = chunk ? chunk : bytes.size();
        for (size_t at = 0; at < bytes.size(); at += step) {
            size_t n = std::min(step, bytes.size() - at);
            ASSERT_EQ(send(conn, bytes.data() + at, n, MSG_NOSIGNAL), (ssize_t)n);
            if (chunk) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
};

uint64_t write_pos(SourceSlot *slot) { return slot->writePos.load(std::memory_order_acquire); }
uint64_t reset_pos(SourceSlot *slot) { return slot->resetPos.load(std::memory_order_acquire); }
float ring_left(SourceSlot *slot, uint64_t frame) {
    return slot->sampleRing[(2 * frame) % RECV_RING_FLOATS];
}

// ---- Null handles and the source table -------------------------------------------

TEST(ReceiverTable, EveryEntryAcceptsNullReceiver) {
    QvRecvInfo records[2];
    float left[4] = {1, 2, 3, 4}, right[4] = {5, 6, 7, 8};
    EXPECT_EQ(qvrecv_list(nullptr, records, 2), 0);
    EXPECT_EQ(qvrecv_tailnet_count(nullptr), -1);
    qvrecv_want(nullptr, "aaaaaaaa", "x", "y", 1);
    qvrecv_browse(nullptr, 1);
    qvrecv_set_peers(nullptr, "a b", 1);
    qvrecv_set_tap(nullptr, nullptr, nullptr);
    qvrecv_mix(nullptr, left, right, 4, 48000.0);
    qvrecv_destroy(nullptr);
    EXPECT_EQ(left[0], 1.0f);
    EXPECT_EQ(right[3], 8.0f);
}

// A receiver whose net or scout thread cannot be started is taken apart and
// creation reports null, in either mode, without touching the freed object
// (under ASan a read after the free fails this test).
TEST(ReceiverTable, FailedThreadCreationGivesNullAndFreesCleanly) {
    for (int plugin_mode : {1, 0}) {
        for (int failing : {0, 1}) { // the net thread's creation, or the scout's
            g_thread_countdown.store(failing);
            QvRecv *r =
                qvrecv__create("Test RX", "box", nullptr, 0, 1, 0, plugin_mode, nullptr, nullptr);
            g_thread_countdown.store(-1);
            EXPECT_EQ(r, nullptr) << "plug-in mode " << plugin_mode << ", call " << failing;
        }
    }
}

TEST(ReceiverTable, NullOrEmptySidChangesNothing) {
    FakeClock clock;
    Receiver rx(&clock);
    ASSERT_NE(rx.r, nullptr);
    qvrecv_want(rx.r, nullptr, "Name", "dev", 1);
    qvrecv_want(rx.r, "", "Name", "dev", 1);
    qvrecv__seen(rx.r, "", "Name", "dev", "output", "127.0.0.1", 1, 1);
    EXPECT_TRUE(list_of(rx.r).empty());
}

TEST(ReceiverTable, SelectingUnseenSidWaitsUntilAReportBringsAnAddress) {
    FakeClock clock;
    Receiver rx(&clock);
    qvrecv_want(rx.r, "0badcafe", "Saved Name", "Saved Dev", 1);
    QvRecvInfo info = info_of(rx.r, "0badcafe");
    EXPECT_EQ(info.state, QVRECV_WAITING);
    EXPECT_EQ(info.want, 1);
    EXPECT_STREQ(info.an, "Saved Name");
    EXPECT_STREQ(info.dev, "Saved Dev");
    EXPECT_STREQ(info.kind, "");

    // An address where nothing listens: the scout's dial fails and it stays 5.
    CraftedServer closed;
    uint16_t dead_port = closed.port;
    closed.close_all();
    qvrecv__seen(rx.r, "0badcafe", "Station", "", "output", "127.0.0.1", dead_port, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    info = info_of(rx.r, "0badcafe");
    EXPECT_EQ(info.state, QVRECV_WAITING);
    EXPECT_STREQ(info.an, "Station"); // a report's name replaces the saved one
    EXPECT_STREQ(info.dev, "Saved Dev");
    EXPECT_EQ(host_of(rx.r, "0badcafe"), "127.0.0.1");
}

TEST(ReceiverTable, SelectingAKnownAddressConnectsAtOnceAndReselectingOnlyTouchesLastSeen) {
    FakeClock clock;
    Receiver rx(&clock);
    // Holding the (recursive) lock keeps the scout from dialling meanwhile.
    pthread_mutex_lock(&rx.r->lock);
    qvrecv__seen(rx.r, "11111111", "One", "box", "output", "127.0.0.1", 9, 0);
    qvrecv_want(rx.r, "11111111", "Other", "other", 1);
    SourceSlot *slot = slot_of(rx.r, "11111111");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->state, QVRECV_CONNECTING);
    EXPECT_STREQ(slot->an, "One"); // given names only fill empty fields
    slot->state = QVRECV_LIVE;     // pretend the dial went through
    slot->nextTry = 777;
    clock.advance(50);
    qvrecv_want(rx.r, "11111111", nullptr, nullptr, 1);
    EXPECT_EQ(slot->state, QVRECV_LIVE);
    EXPECT_EQ(slot->nextTry, 777u);
    EXPECT_EQ(slot->lastSeen, clock.now.load());
    slot->want = 0; // let the scout leave it alone
    pthread_mutex_unlock(&rx.r->lock);
}

TEST(ReceiverTable, FullTableRefusesAThirteenthSidUntilAgeingFreesASlot) {
    FakeClock clock;
    Receiver rx(&clock);
    char sid[9];
    for (int i = 0; i < 11; i++) {
        snprintf(sid, sizeof sid, "%08x", i);
        qvrecv__seen(rx.r, sid, "Remote", "box", "output", "10.0.0.1", 47495, 0);
    }
    clock.advance(40000);
    qvrecv__seen(rx.r, "0000000b", "Late", "box", "output", "10.0.0.2", 47495, 0);
    qvrecv__seen(rx.r, "0000000c", "Thirteenth", "box", "output", "10.0.0.3", 47495, 0);
    qvrecv_want(rx.r, "0000000d", "Wanted", "", 1);
    std::vector<QvRecvInfo> all = list_of(rx.r);
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(info_of(rx.r, "0000000c").state, -1);
    EXPECT_EQ(info_of(rx.r, "0000000d").state, -1);

    // 45001 ms after the first eleven reports; the late one is 5001 ms old.
    clock.advance(5001);
    qvrecv_browse(rx.r, 1); // makes the scout active, so it ages the table
    ASSERT_TRUE(eventually([&] { return list_of(rx.r).size() == 1; }));
    EXPECT_STREQ(list_of(rx.r)[0].sid, "0000000b");
    qvrecv_want(rx.r, "0000000d", "Wanted", "", 1);
    EXPECT_EQ(info_of(rx.r, "0000000d").state, QVRECV_WAITING);
}

TEST(ReceiverTable, LocalSourcesAgeAfterTwoSecondsRemoteAfterFortyFive) {
    FakeClock clock;
    Receiver rx(&clock);
    qvrecv__seen(rx.r, "aaaaaaaa", "Local", "box", "output", "127.0.0.1", 47495, 1);
    qvrecv__seen(rx.r, "bbbbbbbb", "Remote", "box", "output", "10.1.1.1", 47495, 0);
    qvrecv_want(rx.r, "cccccccc", "Selected", "", 1);
    clock.advance(2001);
    qvrecv_browse(rx.r, 1);
    ASSERT_TRUE(eventually([&] { return list_of(rx.r).size() == 2; }));
    EXPECT_EQ(info_of(rx.r, "aaaaaaaa").state, -1);
    EXPECT_EQ(info_of(rx.r, "bbbbbbbb").state, QVRECV_KNOWN);

    clock.advance(43000); // 45001 after the remote report
    rx.r->nextLocalProbe.store(0);
    ASSERT_TRUE(eventually([&] { return list_of(rx.r).size() == 1; }));
    EXPECT_EQ(info_of(rx.r, "cccccccc").want, 1); // a selected source never expires
}

TEST(ReceiverTable, ReportWithOwnSidIsIgnored) {
    QvRecv *r = qvrecv_create("Host", "box", "abcdef12", 47495, 1, 0);
    ASSERT_NE(r, nullptr);
    qvrecv__seen(r, "abcdef12", "Me", "box", "output", "127.0.0.1", 47495, 1);
    qvrecv__seen(r, "abcdef13", "Other", "box", "output", "127.0.0.1", 47496, 1);
    std::vector<QvRecvInfo> all = list_of(r);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_STREQ(all[0].sid, "abcdef13");
    qvrecv_destroy(r);
    qvrecv__release(r);
}

struct AddressCase {
    const char *name;
    int first_local;
    const char *expected_host;
};

class ReceiverAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ReceiverAddress, LocalProbeAddressIsNeverReplacedByANetworkOne) {
    FakeClock clock;
    Receiver rx(&clock);
    const AddressCase &c = GetParam();
    if (c.first_local) {
        qvrecv__seen(rx.r, "12345678", "S", "box", "output", "127.0.0.1", 47495, 1);
        qvrecv__seen(rx.r, "12345678", "S", "box", "output", "192.168.1.20", 47495, 0);
    } else {
        qvrecv__seen(rx.r, "12345678", "S", "box", "output", "192.168.1.20", 47495, 0);
        qvrecv__seen(rx.r, "12345678", "S", "box", "output", "127.0.0.1", 47495, 1);
    }
    int local = -1;
    EXPECT_EQ(host_of(rx.r, "12345678", nullptr, &local), c.expected_host);
    EXPECT_EQ(local, 1);
}

INSTANTIATE_TEST_SUITE_P(Order, ReceiverAddress,
                         ::testing::Values(AddressCase{"LocalThenNetwork", 1, "127.0.0.1"},
                                           AddressCase{"NetworkThenLocal", 0, "127.0.0.1"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReceiverTable, ListStopsAtCapacityInTableOrder) {
    FakeClock clock;
    Receiver rx(&clock);
    const char *sids[] = {"00000001", "00000002", "00000003", "00000004", "00000005"};
    for (const char *sid : sids) qvrecv__seen(rx.r, sid, "S", "box", "output", "", 0, 0);
    QvRecvInfo records[5];
    memset(records, 0x7f, sizeof records);
    ASSERT_EQ(qvrecv_list(rx.r, records, 3), 3);
    EXPECT_STREQ(records[0].sid, "00000001");
    EXPECT_STREQ(records[2].sid, "00000003");
    EXPECT_EQ(records[3].sid[0], 0x7f); // nothing beyond capacity is written
    EXPECT_EQ(qvrecv_list(rx.r, records, 0), 0);
    EXPECT_EQ(qvrecv_list(rx.r, records, -1), 0);
}

struct PeersCase {
    const char *name;
    std::string text;
    bool null_text;
    std::vector<std::string> expected;
};

class ReceiverPeers : public ::testing::TestWithParam<PeersCase> {};

TEST_P(ReceiverPeers, TextIsSplitIntoPeerEntries) {
    FakeClock clock;
    Receiver rx(&clock);
    const PeersCase &c = GetParam();
    qvrecv_set_peers(rx.r, "stale-entry", 0);
    qvrecv_set_peers(rx.r, c.null_text ? nullptr : c.text.c_str(), 0);
    pthread_mutex_lock(&rx.r->lock);
    std::vector<std::string> got(rx.r->peers, rx.r->peers + rx.r->peerCount);
    pthread_mutex_unlock(&rx.r->lock);
    EXPECT_EQ(got, c.expected);
}

std::vector<std::string> seventeen_names() {
    std::vector<std::string> names;
    for (int i = 0; i < 16; i++) names.push_back("h" + std::to_string(i));
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReceiverPeers,
    ::testing::Values(
        PeersCase{"Separators", "a, b;c  d", false, {"a", "b", "c", "d"}},
        PeersCase{"LeadingAndTrailing", " ;,x,; ", false, {"x"}},
        PeersCase{"NullClears", "", true, {}}, PeersCase{"EmptyClears", "", false, {}},
        PeersCase{"SeventeenthDropped", "h0 h1 h2 h3 h4 h5 h6 h7 h8 h9 h10 h11 h12 h13 h14 h15 h16",
                  false, seventeen_names()},
        PeersCase{"LongTokenSplits",
                  std::string(200, 'p'),
                  false,
                  {std::string(95, 'p'), std::string(95, 'p'), std::string(10, 'p')}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReceiverTable, TailnetCountIsUnknownBeforeTheFirstRead) {
    FakeClock clock;
    Receiver rx(&clock);
    EXPECT_EQ(qvrecv_tailnet_count(rx.r), -1);
}

// ---- Connection worker against crafted servers ------------------------------------

// A receiver connected to a crafted server, with the clock frozen so that no
// redial happens unless the test moves it.
class WorkerTest : public ::testing::Test {
protected:
    FakeClock clock;
    CraftedServer server;
    Receiver *rx = nullptr;
    SourceSlot *slot = nullptr;
    std::string hello;

    void SetUp() override {
        ASSERT_GT(server.port, 0);
        rx = new Receiver(&clock);
        qvrecv__seen(rx->r, "5eed5eed", "Crafted", "box", "output", "127.0.0.1", server.port, 0);
        qvrecv_want(rx->r, "5eed5eed", nullptr, nullptr, 1);
        ASSERT_TRUE(server.accept_one());
        std::vector<uint8_t> bytes = server.read_message();
        ASSERT_GE(bytes.size(), 8u);
        hello.assign(bytes.begin() + 8, bytes.end());
        slot = slot_of(rx->r, "5eed5eed");
        ASSERT_NE(slot, nullptr);
        ASSERT_TRUE(eventually([&] { return state() == QVRECV_LIVE; }));
    }
    void TearDown() override { delete rx; }

    int state() { return state_of(rx->r, "5eed5eed"); }
    bool wait_write_pos(uint64_t expected) {
        return eventually([&] { return write_pos(slot) >= expected; }) &&
               write_pos(slot) == expected;
    }
    bool wait_state(int expected) {
        return eventually([&] { return state() == expected; });
    }
    // Eight contiguous blocks: enough audio to prime the mixer at 48000 Hz / 512.
    bool send_enough_to_prime() {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 8; i++) {
            Block b;
            b.index = 480u * i;
            bytes = bytes + audio(b);
        }
        server.send_bytes(bytes);
        return wait_write_pos(3840);
    }
};

TEST_F(WorkerTest, HelloNamesTheListenerAndIsNoProbe) {
    EXPECT_EQ(hello, "{\"app\":\"kiln\",\"an\":\"Test RX\",\"dev\":\"test-box\"}");
}

TEST_F(WorkerTest, MessageSplitOverManyReadsAndTwoInOneReadAreHandled) {
    Block first;
    server.send_bytes(audio(first), 7);
    ASSERT_TRUE(wait_write_pos(480));
    EXPECT_NEAR(ring_left(slot, 0), 1000.0f / 32768.0f, 1e-7);
    Block second, third;
    second.index = 480;
    third.index = 960;
    server.send_bytes(audio(second) + audio(third));
    EXPECT_TRUE(wait_write_pos(1440));
    EXPECT_EQ(state(), QVRECV_LIVE);
    EXPECT_EQ(reset_pos(slot), 0u); // a contiguous stream never resynchronises
}

TEST_F(WorkerTest, HeaderNameAndKindReplaceTheSlotsButEmptyValuesDoNot) {
    server.send_bytes(raw_message(QVWIRE_HEADER, header_json("5eed5eed", "Renamed", "input")));
    ASSERT_TRUE(
        eventually([&] { return std::string(info_of(rx->r, "5eed5eed").an) == "Renamed"; }));
    EXPECT_STREQ(info_of(rx->r, "5eed5eed").kind, "input");
    server.send_bytes(raw_message(QVWIRE_HEADER, "{\"an\":\"\"}"));
    server.send_bytes(audio(Block{}));
    ASSERT_TRUE(wait_write_pos(480));
    EXPECT_STREQ(info_of(rx->r, "5eed5eed").an, "Renamed");
}

// A connection checks which station answered: a header with another (non-empty)
// sid closes it before any audio, the source waits, and its address is
// forgotten until discovery reports it again, so the other station is not
// dialled again and again under this source's entry.
TEST_F(WorkerTest, HeaderOfAnotherStationClosesAndForgetsTheAddress) {
    server.send_bytes(raw_message(QVWIRE_HEADER, header_json("0badf00d", "Intruder")));
    server.send_bytes(audio(Block{}));
    EXPECT_TRUE(server.peer_closed());
    EXPECT_TRUE(wait_state(QVRECV_WAITING));
    EXPECT_EQ(write_pos(slot), 0u);
    EXPECT_STREQ(info_of(rx->r, "5eed5eed").an, "Crafted");
    EXPECT_EQ(host_of(rx->r, "5eed5eed"), "");
    clock.advance(5000);
    EXPECT_FALSE(server.accept_one(400));
    // Discovery brings the address back: dialled again.
    qvrecv__seen(rx->r, "5eed5eed", "Crafted", "box", "output", "127.0.0.1", server.port, 0);
    ASSERT_TRUE(server.accept_one());
    EXPECT_FALSE(server.read_message().empty());
    server.send_bytes(raw_message(QVWIRE_HEADER, header_json("5eed5eed", "Crafted")));
    server.send_bytes(raw_message(QVWIRE_HEADER, header_json("", "Crafted")));
    server.send_bytes(audio(Block{}));
    EXPECT_TRUE(wait_write_pos(480)); // its own sid, or none: the connection stays
    EXPECT_EQ(state(), QVRECV_LIVE);
}

struct LengthCase {
    const char *name;
    std::vector<uint8_t> bytes;
    bool closes;
    uint64_t frames_written;
};

class WorkerLength : public WorkerTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(WorkerLength, LengthsAboveTheBufferOrBelowFourCloseTheConnection) {
    const LengthCase &c = GetParam();
    server.send_bytes(c.bytes);
    if (c.closes) {
        EXPECT_TRUE(wait_state(QVRECV_WAITING));
        EXPECT_TRUE(server.peer_closed());
        EXPECT_EQ(info_of(rx->r, "5eed5eed").peak, 0.0f);
        EXPECT_EQ(slot->active.load(), 0);
    } else {
        EXPECT_TRUE(wait_write_pos(c.frames_written));
        EXPECT_EQ(state(), QVRECV_LIVE);
    }
}

Block frames_block(uint32_t frames) {
    Block b;
    b.frames = frames;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, WorkerLength,
    ::testing::Values(
        LengthCase{"Exactly8188", audio(frames_block(2039)), false, 2039},
        LengthCase{"Unknown8188ThenAudio", raw_message(9, std::string(8184, 'u')) + audio(Block{}),
                   false, 480},
        LengthCase{"Length8189", raw_message(9, std::string(8185, 'u')), true, 0},
        LengthCase{"Length3", raw_message(QVWIRE_HEADER, "", 3) + audio(Block{}), true, 0},
        LengthCase{"BadMagic", with_byte(audio(Block{}), 5, 'W'), true, 0},
        LengthCase{"BadVersion", with_byte(audio(Block{}), 6, 2), true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct SkipCase {
    const char *name;
    std::vector<uint8_t> skipped;
};

class WorkerSkip : public WorkerTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(WorkerSkip, MessageIsSkippedAndTheNextOneHandled) {
    Block good;
    good.index = 5000;
    server.send_bytes(GetParam().skipped + audio(good));
    EXPECT_TRUE(wait_write_pos(480));
    EXPECT_EQ(state(), QVRECV_LIVE);
}

Block bad_block(uint32_t frames, uint8_t codec, uint8_t channels, int64_t samples_sent = -1,
                int64_t length_override = -1) {
    Block b;
    b.frames = frames;
    b.codec = codec;
    b.channels = channels;
    b.samples_sent = samples_sent;
    b.length_override = length_override;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, WorkerSkip,
    ::testing::Values(SkipCase{"Type0", raw_message(0, "abc")},
                      SkipCase{"Type5", raw_message(5, "")},
                      SkipCase{"Type17", raw_message(17, "12345678")},
                      SkipCase{"Type255", raw_message(255, "zz")},
                      SkipCase{"ZeroFrames", audio(bad_block(0, 1, 2))},
                      SkipCase{"Frames4097", audio(bad_block(4097, 1, 2, 1))},
                      SkipCase{"Codec2", audio(bad_block(480, 2, 2))},
                      SkipCase{"OneChannel", audio(bad_block(480, 1, 1))},
                      SkipCase{"SamplesShort", audio(bad_block(480, 1, 2, 479))},
                      SkipCase{"BelowAudioMinimum", raw_message(2, std::string(27, '\0'))}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerTest, SilentBlockWritesZeroFrames) {
    // Stale audio in the ring where the block will land shows the zeros are written.
    for (uint64_t k = 0; k < 480; k++) {
        slot->sampleRing[2 * k] = 0.5f;
        slot->sampleRing[2 * k + 1] = 0.5f;
    }
    Block silent;
    silent.flags = 0x02;
    std::vector<uint8_t> bytes = audio(silent);
    ASSERT_EQ(bytes.size(), 36u);
    server.send_bytes(bytes);
    ASSERT_TRUE(wait_write_pos(480));
    for (uint64_t k = 0; k < 480; k++) {
        ASSERT_EQ(slot->sampleRing[2 * k], 0.0f) << k;
        ASSERT_EQ(slot->sampleRing[2 * k + 1], 0.0f) << k;
    }
}

struct IndexCase {
    const char *name;
    int64_t jump;  // index of the second block minus the expected one
    uint8_t flags; // flags of the second block
    bool resynchronises;
};

class WorkerIndex : public WorkerTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(WorkerIndex, GapsBelow24000FramesAreFilledLargerJumpsResynchronise) {
    const IndexCase &c = GetParam();
    Block first;
    first.index = 100000;
    server.send_bytes(audio(first));
    ASSERT_TRUE(wait_write_pos(480));
    uint64_t gap = c.jump > 0 && !c.resynchronises ? (uint64_t)c.jump : 0;
    for (uint64_t k = 480; k < 480 + gap + 480; k++)
        slot->sampleRing[(2 * k) % RECV_RING_FLOATS] = 0.25f;
    Block second;
    second.index = (uint64_t)(100480 + c.jump);
    second.flags = c.flags;
    server.send_bytes(audio(second));
    ASSERT_TRUE(wait_write_pos(960 + gap));
    EXPECT_EQ(reset_pos(slot), c.resynchronises ? 480u : 0u);
    for (uint64_t k = 480; k < 480 + gap; k++) ASSERT_EQ(ring_left(slot, k), 0.0f) << k;
    EXPECT_NEAR(ring_left(slot, 480 + gap), 1000.0f / 32768.0f, 1e-7);

    // The timeline continues from the second block.
    Block third;
    third.index = second.index + 480;
    server.send_bytes(audio(third));
    EXPECT_TRUE(wait_write_pos(1440 + gap));
    EXPECT_EQ(reset_pos(slot), c.resynchronises ? 480u : 0u);

    // What the diagnostics make of it: the first block restarts the timeline
    // of the new connection, the second one too when it resynchronises.
    QvRecvDiag d = diag_of(rx->r, "5eed5eed");
    EXPECT_EQ(d.connections, 1u);
    EXPECT_EQ(d.resyncs, c.resynchronises ? 2u : 1u);
    EXPECT_EQ(d.filledFrames, gap);
    EXPECT_EQ(d.receivedFrames, 1440u);
}

INSTANTIATE_TEST_SUITE_P(
    Jumps, WorkerIndex,
    ::testing::Values(IndexCase{"Contiguous", 0, 0, false}, IndexCase{"Gap100", 100, 0, false},
                      IndexCase{"Gap23999", 23999, 0, false}, IndexCase{"Gap24000", 24000, 0, true},
                      IndexCase{"Backwards", -960, 0, true}, IndexCase{"Repeated", -480, 0, true},
                      IndexCase{"DiscontinuityFlag", 0, 0x01, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The station's clock, as a pong maps it, turns each block's presentation
// time into the moment its first frame entered the station on this
// computer's clock; the delay runs from there to the mixer's read position.
struct PongCase {
    const char *name;
    int64_t echo_shift_ns; // added to the ping's value in the pong (a value never sent)
    uint32_t body_bytes;   // 24: a whole pong
    bool maps_the_clock;
};

class WorkerPong : public WorkerTest, public ::testing::WithParamInterface<PongCase> {};

TEST_P(WorkerPong, PongMapsTheStationClockAndTheDelayFollows) {
    const PongCase &c = GetParam();
    std::vector<uint8_t> ping = server.read_message();
    ASSERT_EQ(ping.size(), 16u) << "a ping follows the hello";
    ASSERT_EQ(ping[7], QVWIRE_PING);
    const uint64_t sent = qvwire_get_u64(ping.data() + 8);
    const uint64_t station_now = 5000000000ull; // the station's clock when it answers
    std::vector<uint8_t> pong(QVWIRE_PREFIX_BYTES + c.body_bytes);
    qvwire_put_prefix(pong.data(), c.body_bytes, QVWIRE_PONG);
    qvwire_put_u64(pong.data() + 8, sent + (uint64_t)c.echo_shift_ns);
    if (c.body_bytes >= 24) {
        qvwire_put_u64(pong.data() + 16, station_now);
        qvwire_put_u64(pong.data() + 24, station_now);
    }
    const uint64_t answered = qvrecv__monotonic_ns();
    server.send_bytes(pong);
    // Eight blocks whose first frames entered the station 10 ms apart from
    // the moment it answered.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 8; i++) {
        Block b;
        b.index = 480u * i;
        b.time_ns = station_now + 10000000ull * i;
        bytes = bytes + audio(b);
    }
    server.send_bytes(bytes);
    ASSERT_TRUE(wait_write_pos(3840));
    std::vector<float> left(512, 0.0f), right(512, 0.0f);
    qvrecv_mix(rx->r, left.data(), right.data(), 512, 48000.0);
    const uint64_t now = qvrecv__monotonic_ns();
    QvRecvDiag d = diag_of(rx->r, "5eed5eed");
    ASSERT_EQ(d.playing, 1);
    if (!c.maps_the_clock) {
        EXPECT_EQ(d.delayMs, -1.0) << c.name;
        return;
    }
    // Ring position p entered at (ping sent + pong received) / 2 + p / 48 kHz;
    // the block was read from 3840 - 2880 - 514 = 446.
    const double read_ms = 446.0 / 48.0;
    const double earliest = (now - (sent + now) / 2.0) / 1e6 - read_ms;
    const double latest = (now - (sent + answered) / 2.0) / 1e6 - read_ms;
    EXPECT_GE(d.delayMs, earliest - 0.01);
    EXPECT_LE(d.delayMs, latest + 0.01);
}

INSTANTIATE_TEST_SUITE_P(Pongs, WorkerPong,
                         ::testing::Values(PongCase{"Whole", 0, 24, true},
                                           PongCase{"EchoOfAPingNeverSent", 60000000000ll, 24,
                                                    false},
                                           PongCase{"TooShort", 0, 16, false}),
                         [](const auto &info) { return std::string(info.param.name); });

struct StateCase {
    const char *name;
    std::string body;
    int expected;
};

class WorkerState : public WorkerTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(WorkerState, OnlyTheExactValueLiveMeansLive) {
    const StateCase &c = GetParam();
    // Start from the opposite state so the change is visible.
    server.send_bytes(raw_message(QVWIRE_STATE, c.expected == QVRECV_LIVE
                                                    ? "{\"state\":\"paused\"}"
                                                    : "{\"state\":\"live\"}"));
    ASSERT_TRUE(wait_state(c.expected == QVRECV_LIVE ? QVRECV_PAUSED : QVRECV_LIVE));
    server.send_bytes(raw_message(QVWIRE_STATE, c.body));
    EXPECT_TRUE(wait_state(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Values, WorkerState,
    ::testing::Values(StateCase{"Live", "{\"state\":\"live\"}", QVRECV_LIVE},
                      StateCase{"Paused", "{\"state\":\"paused\"}", QVRECV_PAUSED},
                      StateCase{"LongerThanLive", "{\"state\":\"livex\"}", QVRECV_PAUSED},
                      StateCase{"MissingKey", "{}", QVRECV_PAUSED},
                      StateCase{"EmptyBody", "", QVRECV_PAUSED}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkerTest, GoodbyeEndsAndRedialsTwoSecondsLater) {
    server.send_bytes(raw_message(4, ""));
    ASSERT_TRUE(wait_state(QVRECV_ENDED));
    EXPECT_TRUE(server.peer_closed());
    EXPECT_FALSE(server.accept_one(300)); // the clock has not moved: no redial
    clock.advance(1999);
    EXPECT_FALSE(server.accept_one(300));
    clock.advance(1);
    ASSERT_TRUE(server.accept_one());
    EXPECT_FALSE(server.read_message().empty()); // the hello again
    EXPECT_TRUE(wait_state(QVRECV_LIVE));
}

TEST_F(WorkerTest, FailedRedialsKeepTheGoodbyeState) {
    server.send_bytes(raw_message(4, ""));
    ASSERT_TRUE(wait_state(QVRECV_ENDED));
    ASSERT_TRUE(server.peer_closed());
    server.close_all(); // nothing listens any more
    for (int i = 0; i < 3; i++) {
        uint64_t before;
        pthread_mutex_lock(&rx->r->lock);
        before = slot->nextTry;
        pthread_mutex_unlock(&rx->r->lock);
        clock.advance(2000);
        ASSERT_TRUE(eventually([&] {
            pthread_mutex_lock(&rx->r->lock);
            bool retried = slot->nextTry != before;
            pthread_mutex_unlock(&rx->r->lock);
            return retried;
        }));
        EXPECT_EQ(state(), QVRECV_ENDED);
    }
}

TEST_F(WorkerTest, PeerClosingWithoutGoodbyeWaits) {
    server.close_all();
    EXPECT_TRUE(wait_state(QVRECV_WAITING));
}

TEST_F(WorkerTest, DeselectingClosesWithStateZeroAndNoRedial) {
    qvrecv_want(rx->r, "5eed5eed", nullptr, nullptr, 0);
    EXPECT_TRUE(server.peer_closed());
    EXPECT_TRUE(wait_state(QVRECV_KNOWN));
    clock.advance(5000);
    EXPECT_FALSE(server.accept_one(400));
    EXPECT_EQ(state(), QVRECV_KNOWN);
}

// A connection that brings nothing lets the net thread sleep (it wakes for a
// ping a second), and data wakes it at once.
TEST_F(WorkerTest, IdleConnectionLetsTheNetThreadSleep) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long before = thread_wakes("qv-net");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(thread_wakes("qv-net") - before, 6) << "woke without data";
    server.send_bytes(audio(Block()));
    EXPECT_TRUE(wait_write_pos(480));
}

TEST_F(WorkerTest, SilentServerStaysLiveAndTheMixerStaysSilent) {
    std::vector<float> left(512, 0.0f), right(512, 0.0f);
    for (int i = 0; i < 20; i++) {
        qvrecv_mix(rx->r, left.data(), right.data(), 512, 48000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state(), QVRECV_LIVE);
    EXPECT_EQ(write_pos(slot), 0u);
    for (int k = 0; k < 512; k++) ASSERT_EQ(left[k] + right[k], 0.0f);
}

TEST_F(WorkerTest, ReselectingBeforeTheWorkerClosesKeepsTheSourcePlaying) {
    ASSERT_TRUE(send_enough_to_prime());
    std::vector<float> left(512, 0.0f), right(512, 0.0f);
    qvrecv_mix(rx->r, left.data(), right.data(), 512, 48000.0);
    ASSERT_GT(left[0], 0.0f);

    // Deselect and reselect under the lock, so the worker cannot close in between.
    pthread_mutex_lock(&rx->r->lock);
    qvrecv_want(rx->r, "5eed5eed", nullptr, nullptr, 0);
    qvrecv_want(rx->r, "5eed5eed", nullptr, nullptr, 1);
    pthread_mutex_unlock(&rx->r->lock);
    std::fill(left.begin(), left.end(), 0.0f);
    qvrecv_mix(rx->r, left.data(), right.data(), 512, 48000.0);
    EXPECT_GT(left[0], 0.0f);
    EXPECT_EQ(state(), QVRECV_LIVE);
}

TEST_F(WorkerTest, DeselectingInPluginModeSilencesTheNextBlock) {
    ASSERT_TRUE(send_enough_to_prime());
    std::vector<float> left(512, 0.0f), right(512, 0.0f);
    pthread_mutex_lock(&rx->r->lock); // keep the worker from closing before the mix
    qvrecv_mix(rx->r, left.data(), right.data(), 512, 48000.0);
    ASSERT_GT(left[0], 0.0f);
    qvrecv_want(rx->r, "5eed5eed", nullptr, nullptr, 0);
    std::fill(left.begin(), left.end(), 0.0f);
    qvrecv_mix(rx->r, left.data(), right.data(), 512, 48000.0);
    pthread_mutex_unlock(&rx->r->lock);
    for (int k = 0; k < 512; k++) ASSERT_EQ(left[k], 0.0f);
}

// A peer that sends without pause gets a bounded share of the net thread: the
// other source's audio keeps arriving, and deselecting the flooder closes its
// connection while it still floods.
TEST(ReceiverFlood, FloodingPeerStarvesNoOtherSourceAndIsClosedOnDeselection) {
    FakeClock clock;
    Receiver rx(&clock);
    CraftedServer flooder, steady;
    ASSERT_GT(flooder.port, 0);
    ASSERT_GT(steady.port, 0);
    qvrecv__seen(rx.r, "f100d0ff", "Flood", "box", "output", "127.0.0.1", flooder.port, 0);
    qvrecv__seen(rx.r, "57eadd00", "Steady", "box", "output", "127.0.0.1", steady.port, 0);
    qvrecv_want(rx.r, "f100d0ff", nullptr, nullptr, 1);
    ASSERT_TRUE(flooder.accept_one());
    ASSERT_FALSE(flooder.read_message().empty());
    // Deep socket buffers on both ends (root may force them past the usual
    // limits): the receiver then always has a backlog of the flood to read.
    int deep = 4 << 20;
    pthread_mutex_lock(&rx.r->lock);
    int receiving = slot_of(rx.r, "f100d0ff")->fd;
    if (setsockopt(receiving, SOL_SOCKET, SO_RCVBUFFORCE, &deep, sizeof deep) != 0)
        setsockopt(receiving, SOL_SOCKET, SO_RCVBUF, &deep, sizeof deep);
    pthread_mutex_unlock(&rx.r->lock);
    if (setsockopt(flooder.conn, SOL_SOCKET, SO_SNDBUFFORCE, &deep, sizeof deep) != 0)
        setsockopt(flooder.conn, SOL_SOCKET, SO_SNDBUF, &deep, sizeof deep);
    std::atomic<bool> flooding{true};
    std::atomic<bool> refused{false}; // the receiver closed the flooder's connection
    std::atomic<uint64_t> flooded{0}; // bytes the flooder got out
    std::thread flood([&] {
        // Headers: each one costs the receiver more than it costs the sender.
        std::vector<uint8_t> header = raw_message(QVWIRE_HEADER, header_json("f100d0ff", "Flood"));
        std::vector<uint8_t> burst;
        while (burst.size() < (1u << 20)) burst.insert(burst.end(), header.begin(), header.end());
        while (flooding.load()) {
            ssize_t sent = send(flooder.conn, burst.data(), burst.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                refused.store(true);
                return;
            }
            flooded.fetch_add((uint64_t)sent);
        }
    });
    // The flood is in full swing (well past what the buffers hold) before the
    // other source is selected.
    ASSERT_TRUE(eventually([&] { return flooded.load() > 16u << 20 || refused.load(); }, 20000));
    qvrecv_want(rx.r, "57eadd00", nullptr, nullptr, 1);
    bool accepted = steady.accept_one();
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 20; i++) {
        Block b;
        b.index = 480u * i;
        bytes = bytes + audio(b);
    }
    if (accepted) steady.send_bytes(bytes);
    SourceSlot *slot = slot_of(rx.r, "57eadd00");
    bool heard = slot && eventually([&] { return write_pos(slot) >= 9600; });
    qvrecv_want(rx.r, "f100d0ff", nullptr, nullptr, 0);
    bool closed = eventually([&] { return refused.load(); });
    flooding.store(false);
    shutdown(flooder.conn, SHUT_RDWR); // a flood the receiver never closed ends here
    flood.join();
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(heard) << "the steady source starved";
    EXPECT_TRUE(closed) << "the deselected flooder was never closed";
    EXPECT_EQ(state_of(rx.r, "f100d0ff"), QVRECV_KNOWN);
}

// ---- The address lookup of the network browse ---------------------------------------

// Plug-in mode dials IPv4 when a host answers with both families, in either
// order; an IPv6 address is reported only when no IPv4 address came.
TEST(ReceiverBrowse, Ipv4IsPreferredWhicheverFamilyAnswersFirst) {
    struct Answer {
        int family; // 0: the end of the lookup, without an address
        const char *address;
        bool more_coming;
    };
    struct Case {
        const char *what;
        std::vector<Answer> answers;
        const char *reported;
    } cases[] = {
        {"IPv6, then IPv4",
         {{AF_INET6, "2001:db8::5", true}, {AF_INET, "192.0.2.7", false}},
         "192.0.2.7"},
        {"IPv4, then no more (IPv6 still coming)", {{AF_INET, "192.0.2.7", true}}, "192.0.2.7"},
        {"IPv6 alone", {{AF_INET6, "2001:db8::5", false}}, "2001:db8::5"},
        {"IPv6, then the end without IPv4",
         {{AF_INET6, "2001:db8::5", true}, {0, "", false}},
         "2001:db8::5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock;
        Receiver rx(&clock);
        ResolveContext ctx{};
        ctx.receiver = rx.r;
        strcpy(ctx.sid, "1a2b3c4d");
        strcpy(ctx.an, "Net");
        ctx.port = 47495;
        for (const Answer &a : c.answers) {
            sockaddr_storage address{};
            if (a.family == AF_INET) {
                sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&address);
                in->sin_family = AF_INET;
                inet_pton(AF_INET, a.address, &in->sin_addr);
            } else if (a.family == AF_INET6) {
                sockaddr_in6 *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, a.address, &in6->sin6_addr);
            }
            uint32_t flags =
                (a.family ? QVDNS_FLAG_ADD : 0u) | (a.more_coming ? QVDNS_FLAG_MORE_COMING : 0u);
            qvrecv__address_answer(nullptr, flags, 0, QVDNS_OK, "station.local.",
                                   a.family ? reinterpret_cast<sockaddr *>(&address) : nullptr, 0,
                                   &ctx);
        }
        uint32_t port = 0;
        int local = -1;
        EXPECT_EQ(host_of(rx.r, "1a2b3c4d", &port, &local), c.reported);
        EXPECT_EQ(port, 47495u);
        EXPECT_EQ(local, 0);
        EXPECT_EQ(ctx.receiver, nullptr) << "the context is released once the address is reported";
    }
}

// ---- Remote probes and the tailnet read -------------------------------------------------

TEST(ReceiverProbe, PeerProbeReportsTheStationUnderThePeersName) {
    CraftedServer server(true); // ::1 only, so the local probe of 127.0.0.1 cannot find it
    if (server.port == 0) GTEST_SKIP() << "no IPv6 loopback";
    FakeClock clock;
    Receiver rx(&clock, server.port, server.port);
    qvrecv_set_peers(rx.r, "::1", 0);
    qvrecv_browse(rx.r, 1);
    ASSERT_TRUE(server.accept_one());
    std::vector<uint8_t> hello = server.read_message();
    ASSERT_FALSE(hello.empty());
    EXPECT_NE(std::string(hello.begin() + 8, hello.end()).find(",\"probe\":true}"),
              std::string::npos);
    server.send_bytes(raw_message(QVWIRE_HEADER, header_json("feedf00d", "Far Studio")));
    ASSERT_TRUE(eventually([&] { return info_of(rx.r, "feedf00d").state == QVRECV_KNOWN; }));
    QvRecvInfo info = info_of(rx.r, "feedf00d");
    EXPECT_STREQ(info.an, "Far Studio");
    EXPECT_EQ(info.local, 0);
    uint32_t port = 0;
    EXPECT_EQ(host_of(rx.r, "feedf00d", &port), "::1");
    EXPECT_EQ(port, server.port);
}

TEST(ReceiverProbe, LocalProbeSkipsThePortOfAConnectedLocalSource) {
    CraftedServer server;
    FakeClock clock;
    Receiver rx(&clock, server.port, server.port);
    qvrecv_browse(rx.r, 1);
    // Unselected, the port is probed on every local probe.
    ASSERT_TRUE(server.accept_one());
    std::vector<uint8_t> hello = server.read_message();
    EXPECT_NE(std::string(hello.begin(), hello.end()).find("\"probe\":true"), std::string::npos);
    server.send_bytes(raw_message(QVWIRE_HEADER, header_json("10ca1000", "Here")));
    ASSERT_TRUE(eventually([&] { return info_of(rx.r, "10ca1000").local == 1; }));

    qvrecv_want(rx.r, "10ca1000", nullptr, nullptr, 1);
    ASSERT_TRUE(server.accept_one());
    hello = server.read_message();
    EXPECT_EQ(std::string(hello.begin(), hello.end()).find("probe"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return state_of(rx.r, "10ca1000") == QVRECV_LIVE; }));
    // A paused station: the connection stays although no audio comes.
    server.send_bytes(raw_message(QVWIRE_HEADER, header_json("10ca1000", "Here")) +
                      raw_message(QVWIRE_STATE, "{\"state\":\"paused\"}"));
    ASSERT_TRUE(eventually([&] { return state_of(rx.r, "10ca1000") == QVRECV_PAUSED; }));
    for (int i = 0; i < 3; i++) {
        clock.advance(3000);
        EXPECT_FALSE(server.accept_one(300)) << "probe " << i;
    }
    EXPECT_EQ(state_of(rx.r, "10ca1000"), QVRECV_PAUSED);
}

TEST(ReceiverProbe, ProbeAnsweredWithAStateMessageReportsNothing) {
    CraftedServer server(true);
    if (server.port == 0) GTEST_SKIP() << "no IPv6 loopback";
    FakeClock clock;
    Receiver rx(&clock, server.port, server.port);
    qvrecv_set_peers(rx.r, "::1", 0);
    qvrecv_browse(rx.r, 1);
    ASSERT_TRUE(server.accept_one());
    server.send_bytes(raw_message(QVWIRE_STATE, "{\"state\":\"live\"}") +
                      raw_message(QVWIRE_HEADER, header_json("feedf00d", "Late")));
    EXPECT_TRUE(server.peer_closed());
    EXPECT_TRUE(list_of(rx.r).empty());
}

struct TailnetCase {
    const char *name;
    std::string output;
    int expected_status;
    std::vector<std::string> expected_hosts;
};

class ReceiverTailnet : public ::testing::TestWithParam<TailnetCase> {
protected:
    std::string dir;
    std::string old_path;
    void SetUp() override {
        char pattern[] = "/tmp/qvrecv-tailnet-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        old_path = getenv("PATH") ? getenv("PATH") : "";
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        unlink((dir + "/tailscale").c_str());
        unlink((dir + "/output").c_str());
        rmdir(dir.c_str());
    }
    void install_fake(const std::string &output) {
        FILE *f = fopen((dir + "/output").c_str(), "w");
        fwrite(output.data(), 1, output.size(), f);
        fclose(f);
        std::string script = "#!/bin/sh\n[ \"$1\" = status ] || exit 2\ncat '" + dir + "/output'\n";
        f = fopen((dir + "/tailscale").c_str(), "w");
        fwrite(script.data(), 1, script.size(), f);
        fclose(f);
        chmod((dir + "/tailscale").c_str(), 0755);
        setenv("PATH", (dir + ":" + old_path).c_str(), 1);
    }
};

TEST_P(ReceiverTailnet, DeviceLinesAfterThisMachineBecomeHosts) {
    const TailnetCase &c = GetParam();
    install_fake(c.output);
    FakeClock clock;
    // No ports to probe: the tailnet hosts are read but never contacted.
    QvRecv *r = qvrecv__create("T", "d", nullptr, 0, 1, 0, 0, FakeClock::tick, &clock);
    ASSERT_NE(r, nullptr);
    qvrecv_set_peers(r, nullptr, 1);
    qvrecv_browse(r, 1);
    ASSERT_TRUE(eventually([&] { return r->nextTailnetRefresh.load() != 0; }));
    EXPECT_EQ(qvrecv_tailnet_count(r), c.expected_status);
    qvrecv_destroy(r); // the host list belongs to the scout: read it once it has stopped
    std::vector<std::string> hosts(r->tailnetHosts, r->tailnetHosts + r->tailnetHostCount);
    EXPECT_EQ(hosts, c.expected_hosts);
    qvrecv__release(r);
}

std::string many_peers(int count) {
    std::string out = "100.64.0.1   me   me@   linux   -\n";
    for (int i = 0; i < count; i++)
        out += "100.64.1." + std::to_string(i) + "   peer   me@   linux   -\n";
    return out;
}

std::vector<std::string> many_hosts(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++) out.push_back("100.64.1." + std::to_string(i));
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ReceiverTailnet,
    ::testing::Values(
        TailnetCase{"OnlyThisMachine", "100.101.1.1   laptop   me@   linux   -\n", 0, {}},
        TailnetCase{"NoDeviceLine", "Tailscale is stopped.\n", -1, {}},
        TailnetCase{"EmptyOutput", "", -1, {}},
        TailnetCase{"OfflinePeerSkipped",
                    "100.101.1.1   laptop   me@   linux   -\n"
                    "100.101.1.2   studio   me@   macOS   active; direct\n"
                    "# a comment 100.9.9.9\n"
                    "100.101.1.3   old      me@   linux   offline\n"
                    "  100.101.1.4   tower    me@   linux   idle\n",
                    2,
                    {"100.101.1.2", "100.101.1.4"}},
        TailnetCase{"AtMostSixteen", many_peers(20), 16, many_hosts(16)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Mixer -------------------------------------------------------------------------------

// Frame k of the test stream: a ramp, so an output value tells where it was read.
float ramp(uint64_t k) { return (float)(k % RECV_RING_FRAMES) / 65536.0f; }

// A receiver with one source slot fed directly by the test, standing in for
// the connection worker.
class MixerTest : public ::testing::Test {
protected:
    FakeClock clock;
    Receiver *rx = nullptr;
    SourceSlot *slot = nullptr;

    void SetUp() override {
        rx = new Receiver(&clock);
        slot = claim("0000aaaa");
    }
    void TearDown() override { delete rx; }

    SourceSlot *claim(const char *sid) {
        qvrecv__seen(rx->r, sid, "Mix", "box", "output", "", 0, 0);
        SourceSlot *s = slot_of(rx->r, sid);
        EXPECT_NE(s, nullptr);
        s->active.store(1);
        return s;
    }
    void feed(uint64_t frames, SourceSlot *s = nullptr) {
        s = s ? s : slot;
        uint64_t w = s->writePos.load();
        for (uint64_t k = w; k < w + frames; k++) {
            s->sampleRing[(2 * k) % RECV_RING_FLOATS] = ramp(k);
            s->sampleRing[(2 * k + 1) % RECV_RING_FLOATS] = -ramp(k);
        }
        s->writePos.store(w + frames, std::memory_order_release);
    }
    std::vector<float> left, right;
    void mix(int32_t frames, double rate, float fill = 0.0f) {
        left.assign(frames > 0 ? frames : 1, fill);
        right.assign(frames > 0 ? frames : 1, fill);
        qvrecv_mix(rx->r, left.data(), right.data(), frames, rate);
    }
    // Primes the slot with the read position X frames behind the newest frame.
    void place(double behind) {
        slot->primed = 1;
        slot->readPos = (double)slot->writePos.load() - behind;
    }
};

TEST_F(MixerTest, NothingChangesForEmptyBlocksOrARateOfZero) {
    feed(10000);
    mix(512, 48000.0);
    double read_pos = slot->readPos;
    struct Case {
        int32_t frames;
        double rate;
    } cases[] = {{0, 48000.0}, {-5, 48000.0}, {512, 0.0}, {512, -44100.0}, {512, NAN}};
    for (const Case &c : cases) {
        mix(c.frames, c.rate, 7.0f);
        EXPECT_EQ(left[0], 7.0f) << c.frames << " " << c.rate;
        EXPECT_EQ(right[0], 7.0f);
        EXPECT_EQ(slot->readPos, read_pos);
    }
}

TEST_F(MixerTest, NothingSelectedLeavesTheBuffersAsTheyWere) {
    slot->active.store(0);
    feed(10000);
    mix(512, 48000.0, 0.25f);
    for (int k = 0; k < 512; k++) ASSERT_EQ(left[k], 0.25f);
}

TEST_F(MixerTest, FreshSourceWaitsForStartLevelThenPlaysItsDistanceBehind) {
    feed(3393); // need 514 + 2880 = 3394
    mix(512, 48000.0);
    EXPECT_EQ(slot->primed, 0);
    EXPECT_EQ(left[0], 0.0f);
    feed(1);
    mix(512, 48000.0);
    ASSERT_EQ(slot->primed, 1);
    EXPECT_NEAR(left[0], ramp(0), 1e-6);     // read position 3394 behind the newest frame
    EXPECT_NEAR(left[511], ramp(511), 1e-6); // step 1.0 at the target distance
    EXPECT_NEAR(right[1], -ramp(1), 1e-6);
    EXPECT_NEAR(slot->readPos, 512.0, 1e-9);
    EXPECT_NEAR(info_of(rx->r, "0000aaaa").peak, ramp(511), 1e-6);
}

struct RatioCase {
    double rate;
    double ratio;
};

TEST_F(MixerTest, ConversionRatioFollowsTheHostRate) {
    const RatioCase cases[] = {
        {44100.0, 48000.0 / 44100.0}, {96000.0, 0.5}, {48000.0, 1.0}, {22050.0, 48000.0 / 22050.0}};
    for (const RatioCase &c : cases) {
        TearDown();
        SetUp();
        feed(20000);
        mix(512, c.rate);
        double need = 512 * c.ratio + 2.0;
        double start = 20000.0 - 2880.0 - need;
        EXPECT_NEAR(slot->readPos - start, 512 * c.ratio, 1e-6) << c.rate;
        // Interpolated values between ring frames.
        EXPECT_NEAR(left[3], ramp(0) + (float)((start + 3 * c.ratio) / 65536.0), 2e-6) << c.rate;
    }
}

struct StepCase {
    const char *name;
    double behind;         // available frames at the start of the block (need = 514)
    double expected_step;  // 0: underrun
    double expected_start; // read position after re-centring, as frames behind the newest
};

class MixerStep : public MixerTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(MixerStep, DriftStepUnderrunAndRecentring) {
    const StepCase &c = GetParam();
    int32_t frames = c.behind > 61000 ? 60000 : 512; // need = frames + 2 at 48000 Hz
    feed(64000);
    place(c.behind);
    slot->peak.store(0.5f);
    double before = slot->readPos;
    mix(frames, 48000.0);
    QvRecvDiag d = diag_of(rx->r, "0000aaaa");
    EXPECT_EQ(d.bandLow, frames + 2.0);
    EXPECT_EQ(d.bandHigh, frames + 2.0 + 5760.0);
    if (c.expected_step == 0.0) {
        EXPECT_EQ(slot->primed, 0);
        EXPECT_EQ(left[0], 0.0f);
        EXPECT_FLOAT_EQ(slot->peak.load(), 0.45f);
        EXPECT_EQ(d.underruns, 1u);
        EXPECT_EQ(d.playing, 0);
        EXPECT_EQ(d.level, c.behind);
        return;
    }
    double start = c.expected_start > 0 ? 64000.0 - c.expected_start : before;
    EXPECT_NEAR((slot->readPos - start) / frames, c.expected_step, 1e-9) << c.name;
    EXPECT_NEAR(left[0], ramp((uint64_t)start) + (float)((start - floor(start)) / 65536.0), 2e-6);
    EXPECT_EQ(d.playing, 1);
    EXPECT_EQ(d.underruns, 0u);
    EXPECT_NEAR(d.stepRatio, c.expected_step, 1e-12);
    EXPECT_EQ(d.level, c.expected_start > 0 ? c.expected_start : c.behind);
    // A re-centre skips what lay between the old and the new read position
    // (none when a block's need moves it back).
    EXPECT_EQ(d.recentres, c.expected_start > 0 ? 1u : 0u);
    double skipped = c.expected_start > 0 ? c.behind - c.expected_start : 0.0;
    EXPECT_EQ(d.droppedFrames, (uint64_t)std::max(skipped, 0.0));
}

// The level of one block never moves the step: the drift controller takes
// seconds of level to move it (see DriftControl below), so a block that
// finds the buffer fuller or emptier than the target still plays at the
// nominal ratio; too little audio underruns and too much re-centres at once.
INSTANTIATE_TEST_SUITE_P(
    Levels, MixerStep,
    ::testing::Values(StepCase{"AtTarget", 514 + 2880, 1.0, 0},
                      StepCase{"Fuller", 514 + 5760, 1.0, 0},
                      StepCase{"Emptier", 514 + 1440, 1.0, 0}, StepCase{"AtNeed", 514, 1.0, 0},
                      StepCase{"BelowNeed", 513.5, 0.0, 0},
                      StepCase{"HighLevelStays", 514 + 11520, 1.0, 0},
                      StepCase{"AboveHighLevelRecentres", 514 + 11521, 1.0, 514 + 2880},
                      StepCase{"CeilingStays", 61440, 1.0, 0},
                      StepCase{"AboveCeilingRecentres", 61441, 1.0, 60002 + 2880}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MixerTest, ClosedSourceContributesNothingAndKeepsItsPeak) {
    feed(10000);
    mix(512, 48000.0);
    float peak = slot->peak.load();
    ASSERT_GT(peak, 0.0f);
    slot->active.store(0);
    for (int i = 0; i < 5; i++) {
        mix(512, 48000.0);
        ASSERT_EQ(left[0], 0.0f);
    }
    EXPECT_EQ(slot->peak.load(), peak);
    EXPECT_EQ(info_of(rx->r, "0000aaaa").peak, 0.0f); // listed as 0 while not connected
    slot->active.store(1);
    EXPECT_EQ(info_of(rx->r, "0000aaaa").peak, peak);
}

// A stalled (or paused) stream underruns and then stays silent, its peak
// decaying, until the start level of fresh audio has arrived past where
// playback stopped; it resumes there, so no frame is played twice.
TEST_F(MixerTest, StalledStreamStaysSilentUntilFreshAudioArrives) {
    feed(5000);
    int blocks = 0;
    float peak_before = 0.0f, last_played = 0.0f;
    do { // play without new audio until the block underruns
        peak_before = slot->peak.load();
        mix(512, 48000.0);
        ASSERT_LT(++blocks, 20);
        if (blocks == 1) {
            EXPECT_NEAR(left[0], ramp(5000 - 3394), 1e-6);
        }
        if (slot->primed) last_played = left[511];
    } while (slot->primed);
    for (int k = 0; k < 512; k++) ASSERT_EQ(left[k], 0.0f);
    EXPECT_FLOAT_EQ(slot->peak.load(), peak_before * 0.9f);
    const double stopped_at = slot->readPos;

    for (int i = 0; i < 10; i++) { // the stall lasts: silence, never a replay
        float peak = slot->peak.load();
        mix(512, 48000.0);
        for (int k = 0; k < 512; k++) ASSERT_EQ(left[k], 0.0f) << "block " << i;
        EXPECT_FLOAT_EQ(slot->peak.load(), peak * 0.9f);
    }
    // Fresh audio: still silent one frame short of the start level past the stop.
    uint64_t ready = (uint64_t)ceil(stopped_at + 3394.0);
    feed(ready - 1 - slot->writePos.load());
    mix(512, 48000.0);
    EXPECT_EQ(slot->primed, 0);
    EXPECT_EQ(left[0], 0.0f);
    feed(1);
    mix(512, 48000.0);
    ASSERT_EQ(slot->primed, 1);
    EXPECT_NEAR(left[0], ramp(ready - 3394), 1e-6);
    EXPECT_GT(left[0], last_played); // resumes after the last frame it played
}

TEST_F(MixerTest, ResyncWaitsForNewAudioSinceTheReset) {
    feed(10000);
    mix(512, 48000.0);
    ASSERT_EQ(slot->primed, 1);
    slot->resetPos.store(10000);
    slot->resync.store(1);
    feed(3393);
    mix(512, 48000.0);
    EXPECT_EQ(slot->primed, 0);
    EXPECT_EQ(left[0], 0.0f);
    feed(1);
    mix(512, 48000.0);
    EXPECT_EQ(slot->primed, 1);
    EXPECT_NEAR(left[0], ramp(10000), 1e-6);
}

// The mixer's own account of a source's life: priming, the level's range
// while it plays, an underrun when the stream stalls, and the frames a
// resynchronisation abandons.
TEST_F(MixerTest, DiagnosticsFollowPrimingUnderrunsAndResyncs) {
    QvRecvDiag d = diag_of(rx->r, "0000aaaa");
    EXPECT_EQ(d.playing, 0);
    EXPECT_EQ(d.stepRatio, 0.0);
    feed(3394);
    mix(512, 48000.0);
    d = diag_of(rx->r, "0000aaaa");
    EXPECT_EQ(d.playing, 1);
    EXPECT_EQ(d.level, 3394.0);
    EXPECT_EQ(d.levelLow, 3394.0);
    EXPECT_EQ(d.levelHigh, 3394.0);
    EXPECT_EQ(d.stepRatio, 1.0);

    // 512 frames a block consumed, 1000 and then none delivered: the level
    // rises, then falls below what a block needs.
    feed(1000);
    mix(512, 48000.0);
    d = diag_of(rx->r, "0000aaaa");
    EXPECT_NEAR(d.levelHigh, 3394.0 - 512.0 + 1000.0, 1e-9);
    int blocks = 0;
    while (diag_of(rx->r, "0000aaaa").playing) {
        mix(512, 48000.0);
        ASSERT_LT(++blocks, 20);
    }
    d = diag_of(rx->r, "0000aaaa");
    EXPECT_EQ(d.underruns, 1u);
    EXPECT_LT(d.level, 514.0);
    EXPECT_LT(d.levelLow, 1024.0);

    // Fed enough to play again, then the timeline restarts while frames are
    // buffered: those never play.
    feed(3394);
    mix(512, 48000.0);
    ASSERT_EQ(slot->primed, 1);
    double buffered = (double)slot->writePos.load() - slot->readPos;
    slot->resetPos.store(slot->writePos.load());
    slot->resync.store(1);
    mix(512, 48000.0);
    d = diag_of(rx->r, "0000aaaa");
    EXPECT_EQ(d.playing, 0);
    EXPECT_EQ(d.droppedFrames, (uint64_t)buffered);
    EXPECT_EQ(d.underruns, 1u);
    EXPECT_EQ(d.recentres, 0u);
}

TEST_F(MixerTest, SourcesAreSummedWithoutGain) {
    SourceSlot *second = claim("0000bbbb");
    feed(10000);
    feed(10000, second);
    mix(512, 48000.0);
    EXPECT_NEAR(left[100], 2 * ramp(10000 - 3394 + 100), 1e-5);
    EXPECT_NEAR(right[100], -2 * ramp(10000 - 3394 + 100), 1e-5);
}

struct TapRecord {
    int calls = 0;
    std::string sid;
    int32_t frames = 0;
    double rate = 0;
};

void halving_tap(void *user, const char *sid, float *left, float *right, int32_t frames,
                 double rate) {
    TapRecord *record = static_cast<TapRecord *>(user);
    record->calls++;
    record->sid = sid;
    record->frames = frames;
    record->rate = rate;
    for (int32_t k = 0; k < frames; k++) {
        left[k] *= 0.5f;
        right[k] *= 0.5f;
    }
}

TEST_F(MixerTest, TapSeesEachBlockAndItsChangesAreMixed) {
    TapRecord record;
    qvrecv_set_tap(rx->r, halving_tap, &record);
    feed(20000);
    mix(512, 44100.0, 1.0f);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.sid, "0000aaaa");
    EXPECT_EQ(record.frames, 512);
    EXPECT_EQ(record.rate, 44100.0);
    double start = 20000.0 - 2880.0 - (512 * 48000.0 / 44100.0 + 2.0);
    EXPECT_NEAR(left[0], 1.0f + 0.5f * (float)(start / 65536.0), 2e-6);

    feed(20000);
    mix(8193, 48000.0); // longer than the tap's buffers: it sees the block in two pieces
    EXPECT_EQ(record.calls, 3);
    EXPECT_EQ(record.frames, 1);
    EXPECT_GT(left[8000], 0.0f);

    qvrecv_set_tap(rx->r, nullptr, nullptr);
    mix(512, 48000.0);
    EXPECT_EQ(record.calls, 3);
}

// Two taps, each of which expects its own user pointer.
struct TapOwner {
    std::atomic<long> calls{0};
};
TapOwner g_tap_owners[2];
std::atomic<long> g_tap_mismatches{0};

void first_tap(void *user, const char *, float *, float *, int32_t, double) {
    if (user == &g_tap_owners[0])
        g_tap_owners[0].calls.fetch_add(1, std::memory_order_relaxed);
    else
        g_tap_mismatches.fetch_add(1, std::memory_order_relaxed);
}

void second_tap(void *user, const char *, float *, float *, int32_t, double) {
    if (user == &g_tap_owners[1])
        g_tap_owners[1].calls.fetch_add(1, std::memory_order_relaxed);
    else
        g_tap_mismatches.fetch_add(1, std::memory_order_relaxed);
}

// A tap replaced (or removed) while the audio thread mixes is always called
// with its own user pointer: the pair is published as one record. The mixing
// thread still neither allocates, locks nor makes a system call.
TEST_F(MixerTest, ReplacingTheTapWhileMixingNeverPairsACallbackWithAnotherPointer) {
    ASSERT_EQ(qvrecv_prepare(rx->r, 48000.0), 0); // the converter, and its clock read, run too
    feed(10000);
    std::atomic<bool> stop{false};
    std::atomic<long> guarded{-1}; // calls the guard counted on the mixing thread; -1: not counted
    std::atomic<long> mixed{0};    // blocks mixed so far
    std::thread mixing([&] {
        bool counting = rtguard_available() && rtguard_self_check();
        if (counting && rtguard_can_trap_syscalls()) rtguard_trap_syscalls();
        if (counting) {
            rtguard_reset();
            rtguard_arm();
        }
        float l[1], r[1];
        while (!stop.load(std::memory_order_relaxed)) {
            feed(1); // one new frame for each one mixed keeps the source playing
            l[0] = r[0] = 0.0f;
            qvrecv_mix(rx->r, l, r, 1, 48000.0);
            mixed.fetch_add(1, std::memory_order_relaxed);
        }
        if (counting) {
            rtguard_disarm();
            RtGuardCounts counts = rtguard_counts();
            guarded.store(counts.allocations + counts.locks + counts.syscalls);
        }
    });
    g_tap_mismatches.store(0);
    ASSERT_TRUE(eventually([&] { return mixed.load() > 1000; })); // the mixer is under way
    // Replacements for a while, all of them while the mixer mixes.
    std::minstd_rand choose(18);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        switch (choose() % 3) { // in no fixed rhythm the mixer could fall into step with
            case 0:
                qvrecv_set_tap(rx->r, first_tap, &g_tap_owners[0]);
                break;
            case 1:
                qvrecv_set_tap(rx->r, second_tap, &g_tap_owners[1]);
                break;
            default:
                qvrecv_set_tap(rx->r, nullptr, nullptr);
        }
    }
    stop.store(true);
    mixing.join();
    EXPECT_EQ(g_tap_mismatches.load(), 0);
    EXPECT_GT(g_tap_owners[0].calls.load(), 0);
    EXPECT_GT(g_tap_owners[1].calls.load(), 0);
    if (guarded.load() >= 0) {
        EXPECT_EQ(guarded.load(), 0);
    }
}

// ---- Real-time proof: no allocation and no lock on the mixing thread ----------------------

TEST(ReceiverRealtime, MixingWhileSourcesPlayNeitherAllocatesNorLocks) {
    if (!rtguard_available())
        GTEST_SKIP() << "the sanitizers replace the allocator and lock entry points";
    // The counters count: each kind of allocator and lock call on this thread is seen.
    ASSERT_TRUE(rtguard_self_check());

    // Two crafted stations stream continuously while this thread mixes.
    FakeClock clock;
    Receiver rx(&clock);
    ASSERT_EQ(qvrecv_prepare(rx.r, 44100.0), 0); // the band-limited converter runs
    TapRecord record;
    qvrecv_set_tap(rx.r, halving_tap, &record);
    CraftedServer servers[2];
    const char *sids[2] = {"0000000a", "0000000b"};
    for (int i = 0; i < 2; i++) {
        qvrecv__seen(rx.r, sids[i], "S", "box", "output", "127.0.0.1", servers[i].port, 0);
        qvrecv_want(rx.r, sids[i], nullptr, nullptr, 1);
        ASSERT_TRUE(servers[i].accept_one());
    }
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (uint64_t block = 0; !stop.load() && block < 2000; block++) {
            Block b;
            b.index = block * 480;
            std::vector<uint8_t> bytes = audio(b);
            for (CraftedServer &s : servers) send(s.conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<float> left(512), right(512);
    int played = 0, calls = 0;
    for (int i = 0; i < 400 && played < 100; i++) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        rtguard_reset();
        rtguard_arm();
        qvrecv_mix(rx.r, left.data(), right.data(), 512, 44100.0);
        rtguard_disarm();
        RtGuardCounts counts = rtguard_counts();
        calls += counts.allocations + counts.locks;
        if (left[0] != 0.0f) played++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop.store(true);
    feeder.join();
    EXPECT_GE(played, 100);
    EXPECT_GT(record.calls, 100);
    EXPECT_EQ(calls, 0);
}

// ---- The hello as a real station reads it ------------------------------------------

// Names come from the machine and the host; the hello carries them cleaned, so
// the station reads the whole name and no name can make a listener pass for a
// probe (a probe is never counted and never logged as listening or leaving).
TEST(ReceiverHelloTest, NamesArriveCleanedAtARealStationAndTheListenerIsCounted) {
    struct Case {
        const char *what;
        const char *an, *dev;
        const char *logged; // the listener as the station's log names it
    } cases[] = {
        {"quote and control byte in the computer name", "Quaverly RX", "Bob\"s\x01Mac",
         "QUAVERLY RX (Bob's Mac)"},
        {"computer name crafted to mark a probe", "Quaverly RX", "x\",\"probe\":true,\"y\":\"",
         "QUAVERLY RX (x','probe':true,'y':')"},
        {"quotes and a backslash in the display name", "Studio \"B\"\\2", "box",
         "STUDIO 'B'/2 (box)"},
    };
    for (const Case &c : cases) {
        QvStation *station = new QvStation;
        ASSERT_EQ(qvstream_init(station, "quaverly-bx", "Hello Station", "output", "out", 0, ""),
                  0);
        testing::internal::CaptureStderr();
        ASSERT_EQ(qvstream_start(station), 0);
        QvRecv *r = qvrecv__create(c.an, c.dev, nullptr, 0, 1, 0, 1, nullptr, nullptr);
        ASSERT_NE(r, nullptr);
        qvrecv__seen(r, station->sid, "Hello Station", "box", "output", "127.0.0.1", station->port,
                     0);
        qvrecv_want(r, station->sid, nullptr, nullptr, 1);
        bool counted = eventually([&] { return station->listeners.load() == 1; });
        qvrecv_destroy(r);
        bool left = eventually([&] { return station->listeners.load() == 0; });
        qvstream_destroy(station);
        delete station;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(counted) << c.what;
        EXPECT_TRUE(left) << c.what;
        EXPECT_NE(log.find(std::string("qvstream: ") + c.logged + " is listening\n"),
                  std::string::npos)
            << c.what << "\n"
            << log;
        EXPECT_NE(log.find(" left (0 listening)\n"), std::string::npos) << c.what << "\n" << log;
    }
}

// ---- Against a running station ---------------------------------------------------------------

constexpr uint16_t kStationPort = 47491; // inside the probe range

// A station on a probe-range port fed with a 1 kHz tone in real time, and a
// plug-in receiver probing the range with an injected clock.
class ReceiverStationTest : public ::testing::Test {
protected:
    QvStation station;
    FakeClock clock;
    QvRecv *r = nullptr;
    StationFeeder feeder;

    void SetUp() override {
        ASSERT_EQ(qvstream_init(&station, "quaverly-bx", "Station Under Test", "output", "out",
                                kStationPort, ""),
                  0);
        start_station();
        r = qvrecv__create("Quaverly RX", "test-box", nullptr, 0, QVRECV_FIRST_PORT,
                           QVRECV_LAST_PORT, 1, FakeClock::tick, &clock);
        ASSERT_NE(r, nullptr);
    }
    void TearDown() override {
        qvrecv_destroy(r);
        stop_station();
        qvstream_destroy(&station);
    }
    void start_station() {
        ASSERT_EQ(qvstream_start(&station), 0);
        qvstream_set_live(&station, true);
        feeder.start(&station, ToneSpec{});
    }
    void stop_station() {
        feeder.stop();
        qvstream_stop(&station);
    }
    std::string sid() { return station.sid; }
    int state() { return state_of(r, sid()); }
};

TEST_F(ReceiverStationTest, FoundByTheFirstLocalProbeAndPlayedOnceSelected) {
    qvrecv_browse(r, 1);
    ASSERT_TRUE(eventually([&] { return info_of(r, sid()).state == QVRECV_KNOWN; }));
    QvRecvInfo info = info_of(r, sid());
    EXPECT_EQ(info.local, 1);
    EXPECT_STREQ(info.an, "Station Under Test");
    EXPECT_STREQ(info.kind, "output");
    uint32_t port = 0;
    EXPECT_EQ(host_of(r, sid(), &port), "127.0.0.1");
    EXPECT_EQ(port, kStationPort);

    qvrecv_want(r, sid().c_str(), nullptr, nullptr, 1);
    ASSERT_TRUE(eventually([&] { return state() == QVRECV_LIVE; }));
    SourceSlot *slot = slot_of(r, sid());
    ASSERT_TRUE(eventually([&] { return write_pos(slot) >= 9600; }));
    float largest = 0.0f;
    uint64_t w = write_pos(slot);
    for (uint64_t k = w - 4800; k < w; k++)
        largest = std::max(largest, std::fabs(ring_left(slot, k)));
    EXPECT_NEAR(largest, 0.5f, 0.01f);

    // Mixed at 44100 Hz once the ring holds enough.
    std::vector<float> left(512, 0.0f), right(512, 0.0f);
    qvrecv_mix(r, left.data(), right.data(), 512, 44100.0);
    float mixed = 0.0f;
    for (float v : left) mixed = std::max(mixed, std::fabs(v));
    EXPECT_NEAR(mixed, 0.5f, 0.02f);
    EXPECT_GT(info_of(r, sid()).peak, 0.4f);
    // The station answered the receiver's ping: the delay from its input to
    // the read position (60 ms of buffering plus the way there) is known.
    QvRecvDiag d = diag_of(r, sid());
    EXPECT_EQ(d.connections, 1u);
    EXPECT_EQ(d.resyncs, 1u);
    EXPECT_GT(d.delayMs, 50.0);
    EXPECT_LT(d.delayMs, 1000.0);

    qvstream_set_live(&station, false);
    EXPECT_TRUE(eventually([&] { return state() == QVRECV_PAUSED; }));
    qvstream_set_live(&station, true);
    EXPECT_TRUE(eventually([&] { return state() == QVRECV_LIVE; }));
}

TEST_F(ReceiverStationTest, GoodbyeEndsRedialsEveryTwoSecondsAndReconnects) {
    qvrecv_want(r, sid().c_str(), "Saved", "", 1);
    qvrecv_browse(r, 1);
    ASSERT_TRUE(eventually([&] { return state() == QVRECV_LIVE; }));
    SourceSlot *slot = slot_of(r, sid());

    stop_station();
    ASSERT_TRUE(eventually([&] { return state() == QVRECV_ENDED; }));
    for (int i = 0; i < 2; i++) { // each redial fails and keeps 4
        pthread_mutex_lock(&r->lock);
        uint64_t before = slot->nextTry;
        pthread_mutex_unlock(&r->lock);
        EXPECT_EQ(before, clock.now.load() + 2000);
        clock.advance(2000);
        ASSERT_TRUE(eventually([&] {
            pthread_mutex_lock(&r->lock);
            bool retried = slot->nextTry == clock.now.load() + 2000;
            pthread_mutex_unlock(&r->lock);
            return retried;
        }));
        EXPECT_EQ(state(), QVRECV_ENDED);
    }

    start_station();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(state(), QVRECV_ENDED); // not before the next redial is due
    clock.advance(2000);
    EXPECT_TRUE(eventually([&] { return state() == QVRECV_LIVE; }));

    qvrecv_want(r, sid().c_str(), nullptr, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return state() == QVRECV_KNOWN; }));
    EXPECT_TRUE(eventually([&] { return station.listeners.load() == 0; }));
    clock.advance(5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(state(), QVRECV_KNOWN);
    EXPECT_EQ(station.listeners.load(), 0);
}

TEST_F(ReceiverStationTest, UnselectedLocalSourceIsDroppedByTheProbeAfterItsStationStops) {
    const uint64_t started = qvrecv__now(r);
    qvrecv_browse(r, 1);
    ASSERT_TRUE(eventually([&] { return state() == QVRECV_KNOWN; }));
    // The probe's cycle has ended (and set when the next one is due).
    ASSERT_TRUE(eventually([&] { return r->nextLocalProbe.load() >= started + 3000; }));
    stop_station();
    clock.advance(2999); // no probe is due yet, so nothing ages
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(state(), QVRECV_KNOWN);
    clock.advance(1); // the next probe finds nothing and the ageing pass drops it
    EXPECT_TRUE(eventually([&] { return state() == -1; }));
}

TEST_F(ReceiverStationTest, RxOpenStartsDiscoveryOnThisComputersPorts) {
    QvRecv *plugin = rx_open();
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(eventually([&] {
        QvRecvInfo info = info_of(plugin, sid());
        return info.state == QVRECV_KNOWN && info.local == 1;
    }));
    EXPECT_EQ(plugin->pluginMode, 1);
    EXPECT_STREQ(plugin->an, "Quaverly RX");
    qvrecv_destroy(plugin);
}

} // namespace

// ---- Hostile neighbours -----------------------------------------------------------------
// Nothing on the network is authenticated: anybody can advertise any sid at any
// address. The receiver keeps the address a source was found and selected on,
// shows a second claim as a dispute, closes connections that bring no station
// (no header, or no audio while they say they are live) and then tries the next
// address; reports that never answer cannot keep stations that do out of the table.

struct SlotTrust {
    int answered = -1, unanswering = -1;
};

SlotTrust trust_of(QvRecv *receiver, const std::string &sid) {
    SlotTrust trust;
    pthread_mutex_lock(&receiver->lock);
    for (SourceSlot &slot : receiver->slots) {
        if (slot.used && sid == slot.sid) {
            trust.answered = slot.answered;
            trust.unanswering = slot.unanswering;
        }
    }
    pthread_mutex_unlock(&receiver->lock);
    return trust;
}

TEST(ReceiverHostile, ConnectionWithoutAStationIsClosedAndNotKeptLive) {
    enum class Sends { Nothing, HeaderOnly, HeaderPaused, HeaderAndAudio };
    struct Case {
        const char *label;
        Sends sends;
        uint64_t advance_ms;
        bool closed;
    } cases[] = {
        {"no header within 1.5 s", Sends::Nothing, 1600, true},
        {"header, live, no audio for 4 s", Sends::HeaderOnly, 4100, true},
        {"header, paused: silence is expected", Sends::HeaderPaused, 10000, false},
        {"header and audio", Sends::HeaderAndAudio, 3000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CraftedServer server;
        FakeClock clock;
        Receiver rx(&clock);
        qvrecv__seen(rx.r, "5ee05ee0", "Quiet", "", "output", "127.0.0.1", server.port, 0);
        qvrecv_want(rx.r, "5ee05ee0", nullptr, nullptr, 1);
        ASSERT_TRUE(server.accept_one());
        ASSERT_FALSE(server.read_message().empty()); // the hello
        if (c.sends != Sends::Nothing)
            server.send_bytes(raw_message(QVWIRE_HEADER, header_json("5ee05ee0", "Quiet")));
        if (c.sends == Sends::HeaderPaused)
            server.send_bytes(raw_message(QVWIRE_STATE, "{\"state\":\"paused\"}"));
        if (c.sends == Sends::HeaderAndAudio) server.send_bytes(audio(Block{}));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the worker read
        clock.advance(c.advance_ms);
        if (c.closed) {
            EXPECT_TRUE(server.peer_closed()) << "the connection stayed";
            EXPECT_TRUE(eventually([&] { return state_of(rx.r, "5ee05ee0") == QVRECV_WAITING; }));
        } else {
            EXPECT_FALSE(server.peer_closed(300)) << "a working connection was closed";
        }
    }
}

// Two endpoints on this computer answer the probe with one sid (an impostor on a
// later port, or the other way round): the first found stays the source's
// address, the dispute shows while it lasts, and only when the chosen one brings
// no audio is the other tried.
TEST(ReceiverHostile, SecondEndpointWithTheSameSidIsShownAndTriedOnlyWhenTheFirstFails) {
    CraftedServer first, second;
    FakeClock clock;
    Receiver rx(&clock);
    qvrecv__seen(rx.r, "b0b0b0b0", "Studio", "box", "output", "127.0.0.1", first.port, 1);
    qvrecv__seen(rx.r, "b0b0b0b0", "Studio", "box", "output", "127.0.0.1", second.port, 1);
    uint32_t port = 0;
    EXPECT_EQ(host_of(rx.r, "b0b0b0b0", &port), "127.0.0.1");
    EXPECT_EQ(port, first.port) << "the later claim took the source over";

    qvrecv_want(rx.r, "b0b0b0b0", nullptr, nullptr, 1);
    ASSERT_TRUE(first.accept_one());
    ASSERT_FALSE(first.read_message().empty());
    first.send_bytes(raw_message(QVWIRE_HEADER, header_json("b0b0b0b0", "Studio")));
    EXPECT_TRUE(eventually([&] { return state_of(rx.r, "b0b0b0b0") == QVRECV_DISPUTED; }));
    EXPECT_FALSE(second.accept_one(300)) << "switched while the first still worked";

    // The first brings no audio: closed, and the second is dialled at once.
    clock.advance(4100);
    EXPECT_TRUE(first.peer_closed());
    ASSERT_TRUE(second.accept_one());
    ASSERT_FALSE(second.read_message().empty());
    second.send_bytes(raw_message(QVWIRE_HEADER, header_json("b0b0b0b0", "Studio")) +
                      audio(Block{}));
    EXPECT_TRUE(eventually([&] { return state_of(rx.r, "b0b0b0b0") == QVRECV_LIVE; }));
    EXPECT_EQ(host_of(rx.r, "b0b0b0b0", &port), "127.0.0.1");
    EXPECT_EQ(port, second.port);
}

// Answers one probe with a header naming sid (or closes at once with "").
void answer_probe(CraftedServer &server, const std::string &sid, const std::string &an) {
    if (!server.accept_one()) return;
    server.read_message();
    if (!sid.empty()) server.send_bytes(raw_message(QVWIRE_HEADER, header_json(sid, an)));
}

TEST(ReceiverHostile, NetworkReportsAreCheckedAndUnansweringOnesGiveWay) {
    FakeClock clock;
    Receiver rx(&clock);
    // Twelve network reports whose addresses answer nothing fill the table.
    char sid[9];
    for (int i = 0; i < QVRECV_MAX_SOURCES; i++) {
        snprintf(sid, sizeof sid, "0000%04x", i);
        qvrecv__heard(rx.r, sid, "Junk", "nowhere", "output", "127.0.0.1", (uint32_t)(9 + i));
    }
    ASSERT_EQ(list_of(rx.r).size(), (size_t)QVRECV_MAX_SOURCES);
    qvrecv_browse(rx.r, 1); // the scout checks what was heard
    EXPECT_TRUE(eventually([&] {
        for (const QvRecvInfo &info : list_of(rx.r))
            if (trust_of(rx.r, info.sid).unanswering != 1) return false;
        return true;
    })) << "reports that answer nothing were not found out";

    // A network station that answers as its sid takes a place and keeps it.
    CraftedServer station;
    std::thread answerer([&] { answer_probe(station, "600d600d", "Real"); });
    qvrecv__heard(rx.r, "600d600d", "Real", "there", "output", "127.0.0.1", station.port);
    answerer.join();
    EXPECT_TRUE(eventually([&] { return trust_of(rx.r, "600d600d").answered == 1; }));
    for (int i = 0; i < 20; i++) {
        snprintf(sid, sizeof sid, "1111%04x", i);
        qvrecv__heard(rx.r, sid, "Junk", "nowhere", "output", "127.0.0.1", (uint32_t)(40 + i));
    }
    EXPECT_EQ(state_of(rx.r, "600d600d"), QVRECV_KNOWN) << "junk pushed a real station out";
    auto all_junk_found_out = [&] {
        for (const QvRecvInfo &info : list_of(rx.r))
            if (std::string(info.sid) != "600d600d" && trust_of(rx.r, info.sid).unanswering != 1)
                return false;
        return true;
    };
    EXPECT_TRUE(eventually(all_junk_found_out));

    // An address that answers with another sid is no address of this one.
    CraftedServer liar;
    std::thread answer_lie([&] { answer_probe(liar, "0badf00d", "Liar"); });
    qvrecv__heard(rx.r, "77777777", "Claims", "x", "output", "127.0.0.1", liar.port);
    answer_lie.join();
    EXPECT_TRUE(eventually([&] { return trust_of(rx.r, "77777777").unanswering == 1; }));

    // A station on this computer that answers its probe is always listed, even
    // when every place is held by network stations that answered.
    for (int i = 0; i < QVRECV_MAX_SOURCES; i++) {
        snprintf(sid, sizeof sid, "2222%04x", i);
        qvrecv__seen(rx.r, sid, "Far", "there", "output", "10.9.9.9", 47495, 0);
    }
    qvrecv__seen(rx.r, "10ca10ca", "Here", "me", "output", "127.0.0.1", 47495, 1);
    EXPECT_EQ(info_of(rx.r, "10ca10ca").local, 1) << "a local station was left out";
}
