// A receiver finds and plays a real station while the network is flooded with
// advertisements that lead nowhere: ghosts (services whose host never answers),
// junk (services with a station's marks on ports where nothing listens) and
// impostors (services claiming the station's sid at addresses that accept a
// connection and never speak, or answer nothing). Every flood is published
// through the real mDNS daemon of scripts/dnssd-tests; the time from the
// receiver's start to the station's tone in its output is measured on the
// recording. Without a reachable daemon every test here is skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dnssd/dnssd.h"
#include "receiver/receiver_internal.h"
#include "stream/stream.h"
#include "support/eventually.h"
#include "support/paced.h"
#include "support/station_feeder.h"

namespace {

using namespace std::chrono_literals;

const char kType[] = "_qv-stream._tcp";
constexpr double kFindAndPlaySeconds = 5.0;
constexpr double kRecordSeconds = 9.0;

bool daemon_reachable() {
    return qvdns_queue_status(qvdns_queue_shared(QVDNS_QUEUE_RECEIVERS)) == QVDNS_OK;
}

// Services registered through a queue of their own for as long as this lives.
class Flood {
public:
    Flood() : queue_(qvdns_queue_create("flood-test")) {}
    ~Flood() {
        for (QvDnsRef *ref : refs_) qvdns_deallocate(ref);
        qvdns_queue_destroy(queue_);
    }
    // host null: this computer.
    bool add(const std::string &name, const char *host, uint16_t port, const std::string &sid,
             const std::string &an) {
        uint8_t buffer[512];
        QvDnsTxt txt;
        qvdns_txt_create(&txt, sizeof buffer, buffer);
        const std::pair<const char *, std::string> pairs[] = {
            {"qv", "1"}, {"sid", sid}, {"an", an}, {"kind", "output"}, {"dev", "flood"}};
        for (const auto &pair : pairs)
            qvdns_txt_set_value(&txt, pair.first, (uint8_t)pair.second.size(), pair.second.c_str());
        QvDnsRef *ref = nullptr;
        int32_t status = qvdns_register(queue_, &ref, 0, QVDNS_INTERFACE_ANY, name.c_str(), kType,
                                        nullptr, host, htons(port), qvdns_txt_length(&txt),
                                        qvdns_txt_bytes(&txt), on_registered, this);
        qvdns_txt_deallocate(&txt);
        if (status != QVDNS_OK) return false;
        refs_.push_back(ref);
        return true;
    }
    size_t size() const { return refs_.size(); }

private:
    static void on_registered(QvDnsRef *, uint32_t, int32_t, const char *, const char *,
                              const char *, void *) {}
    QvDnsQueue *queue_;
    std::vector<QvDnsRef *> refs_;
};

// A TCP port on every address that accepts connections and never says a word.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd_, (sockaddr *)&a, sizeof a);
        listen(fd_, 64);
        socklen_t size = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &size);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            std::vector<int> held;
            while (!stop_.load()) {
                pollfd entry{fd_, POLLIN, 0};
                if (poll(&entry, 1, 50) == 1) held.push_back(accept(fd_, nullptr, nullptr));
            }
            for (int fd : held)
                if (fd >= 0) close(fd);
        });
    }
    ~SilentListener() {
        stop_.store(true);
        thread_.join();
        close(fd_);
    }
    uint16_t port = 0;

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The real station: advertised, live, fed with a 1 kHz tone at 0.5.
struct RealStation {
    QvStation st;
    StationFeeder feeder;
    RealStation() {
        EXPECT_EQ(qvstream_init(&st, "quaverly-bx", "Real BX", "output", "out", 0, ""), 0);
    }
    bool start() {
        if (qvstream_start(&st) != 0) return false;
        qvstream_set_live(&st, true);
        feeder.start(&st, ToneSpec{});
        return eventually([&] { return st.advertised.load(std::memory_order_acquire); }, 20s);
    }
    ~RealStation() {
        feeder.stop();
        qvstream_destroy(&st);
    }
};

// Runs a plug-in mode receiver as the plug-in does (browse on; no local probe,
// so only the network finds the station), selects the station as soon as it
// is listed, as a user picking it from the menu (or quaverly-rx --select with
// its name) would, and mixes in real time at 48000 Hz. Returns the seconds
// from the receiver's start to the first of 100 ms in a row that carry the
// tone, -1 if never; *listed_after gets the seconds until it was listed.
double seconds_to_tone(const char *sid, double *listed_after) {
    *listed_after = -1;
    QvRecv *rx = qvrecv__create("Quaverly RX", "flood-rx", nullptr, 0, 1, 0, 1, nullptr, nullptr);
    if (!rx) return -1;
    qvrecv_browse(rx, 1);
    const int block = 480;
    std::vector<float> left(block), right(block);
    PacedClock clock;
    clock.start();
    long frame = 0, run = 0;
    double found = -1;
    for (; frame < (long)(kRecordSeconds * 48000) && found < 0; frame += block) {
        if (*listed_after < 0 && frame % 4800 == 0) {
            QvRecvInfo infos[QVRECV_MAX_SOURCES];
            int count = qvrecv_list(rx, infos, QVRECV_MAX_SOURCES);
            for (int i = 0; i < count; i++)
                if (strcmp(infos[i].sid, sid) == 0) {
                    *listed_after = (double)frame / 48000.0;
                    qvrecv_want(rx, sid, infos[i].an, infos[i].dev, 1);
                }
        }
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        qvrecv_mix(rx, left.data(), right.data(), block, 48000.0);
        // The tone: every 10 ms block peaks near 0.5, ten blocks in a row.
        float peak = 0.0f;
        for (int i = 0; i < block; i++) peak = std::max(peak, std::fabs(left[i]));
        run = peak > 0.4f && peak < 0.6f ? run + 1 : 0;
        if (run >= 10) found = (double)(frame - 9 * block) / 48000.0;
        clock.wait(10000000);
    }
    qvrecv_destroy(rx);
    return found;
}

class DnsSdFlood : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon_reachable())
            GTEST_SKIP() << "no mDNS daemon here (run through scripts/dnssd-tests)";
    }
};

enum Floods : unsigned { kGhosts = 1, kJunk = 2, kImpostors = 4 };

// The real station goes on air, then the floods are published (so that the
// network lists them before it, as a daemon lists what it heard last first),
// then RX starts: it must list, select and play the station within 5 s.
void find_and_play_under(unsigned floods, const char *label) {
    RealStation station;
    ASSERT_TRUE(station.start()) << "the real station was never advertised";
    SilentListener silent;
    Flood flood;
    char name[64], sid[16];
    if (floods & kGhosts)
        for (int i = 0; i < 30; i++) {
            snprintf(name, sizeof name, "Ghost %d", i);
            snprintf(sid, sizeof sid, "9a05%04x", i);
            std::string host = "ghost-" + std::to_string(i) + ".local";
            ASSERT_TRUE(flood.add(name, host.c_str(), (uint16_t)(46000 + i), sid, name));
        }
    if (floods & kJunk)
        for (int i = 0; i < 100; i++) {
            snprintf(name, sizeof name, "Junk %d", i);
            snprintf(sid, sizeof sid, "1c4e%04x", i);
            ASSERT_TRUE(flood.add(name, nullptr, (uint16_t)(45000 + i), sid, name));
        }
    if (floods & kImpostors) {
        // The station's sid and name at a port that never speaks, at a port
        // where nothing listens and at a host that never answers.
        ASSERT_TRUE(flood.add("Real BX \xC2\xB7 impostor 1", nullptr, silent.port, station.st.sid,
                              "Real BX"));
        ASSERT_TRUE(
            flood.add("Real BX \xC2\xB7 impostor 2", nullptr, 44999, station.st.sid, "Real BX"));
        ASSERT_TRUE(flood.add("Real BX \xC2\xB7 impostor 3", "ghost-x.local", 44998, station.st.sid,
                              "Real BX"));
    }
    std::this_thread::sleep_for(3s); // the daemon announces the flood

    double listed = -1;
    double seconds = seconds_to_tone(station.st.sid, &listed);
    printf("SOAK-FIGURE|dnssd_flood %s|seconds to find and play|%.1f|%s\n", label,
           kFindAndPlaySeconds, seconds >= 0 && seconds <= kFindAndPlaySeconds ? "pass" : "fail");
    printf("%s: %zu services published; RX listed the station after %.2f s and played it after "
           "%.2f s\n",
           label, flood.size(), listed, seconds);
    EXPECT_GE(listed, 0.0) << "RX never listed the station";
    EXPECT_GE(seconds, 0.0) << "RX never played the station";
    EXPECT_LE(seconds, kFindAndPlaySeconds);
}

TEST_F(DnsSdFlood, GhostsThatNeverAnswer) { find_and_play_under(kGhosts, "30 ghosts"); }
TEST_F(DnsSdFlood, HundredJunkServices) { find_and_play_under(kJunk, "100 junk"); }
TEST_F(DnsSdFlood, ImpostorsWithTheStationsSid) { find_and_play_under(kImpostors, "impostors"); }
TEST_F(DnsSdFlood, AllAtOnce) {
    find_and_play_under(kGhosts | kJunk | kImpostors, "ghosts, junk and impostors");
}

// Names come from the network's TXT records straight to quaverly-rx's output:
// escape sequences and bells must arrive there as harmless characters.
TEST_F(DnsSdFlood, NamesFromTheNetworkReachTheTerminalWithoutControlCharacters) {
    Flood flood;
    ASSERT_TRUE(flood.add("Escaping", nullptr, 44997, "e5c0e5c0", "\033[2J\033]0;owned\007Evil"));
    std::this_thread::sleep_for(2s);
    std::string out;
    FILE *pipe = popen(QV_RX_TOOL " --ports 1-1 --seconds 6 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    ASSERT_NE(out.find("e5c0e5c0"), std::string::npos) << out;
    EXPECT_NE(out.find("Evil"), std::string::npos) << out;
    for (char c : out)
        EXPECT_FALSE(((unsigned char)c < 0x20 && c != '\n') || c == 0x7f)
            << "control character " << (int)c << " in: " << out;
}

} // namespace
