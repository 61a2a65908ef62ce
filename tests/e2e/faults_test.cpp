// Faults, end to end: what the chain does when a part of it dies, stalls,
// finds its port taken, gets more listeners than it serves, loses its mDNS
// daemon, or sees the wall clock jump. Each case runs real quaverly-host
// processes (and the other tools) in a network namespace of its own, except
// the daemon's, which needs the namespace and daemon of scripts/dnssd-tests.
//
// Figures worth a report (recovery times, block rates) are printed as
//   SOAK-FIGURE|test|figure|bound|pass or FAIL
// lines, which scripts/soak gathers.
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "stream/wire.h"
#include "toolkit/wav.h"

namespace {

using namespace e2e;

const uint16_t kStationPort = 47495;

#define NEED_NAMESPACES()                                                                          \
    do {                                                                                           \
        if (!can_make_namespaces())                                                                \
            GTEST_SKIP() << "needs root: every run gets a network namespace of its own";           \
    } while (0)

void figure(const std::string &test, const std::string &value, const std::string &bound,
            bool pass) {
    printf("SOAK-FIGURE|%s|%s|%s|%s\n", test.c_str(), value.c_str(), bound.c_str(),
           pass ? "pass" : "FAIL");
    fflush(stdout);
}

std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Everything a failed case leaves behind, for the failure message.
std::string logs(const std::vector<const Process *> &processes) {
    std::string all;
    for (const Process *p : processes)
        all += "---- " + p->out + "\n" + slurp(p->out) + "---- " + p->err + "\n" + slurp(p->err);
    return all;
}

// The tone in the last `seconds` of a host's recording.
QvWavTone tone_at_end(const std::string &wav, double seconds) {
    QvWavTone tone = {0, -INFINITY, 0, 0};
    QvWavInfo info;
    float *stereo = qvwav_read(wav.c_str(), &info, nullptr, 0);
    if (!stereo) return tone;
    size_t from =
        info.frames > seconds * info.rate ? info.frames - (size_t)(seconds * info.rate) : 0;
    qvwav_measure_tone(stereo, 2, from, info.frames, info.rate, &tone);
    qvwav_free(stereo);
    return tone;
}

// ---- Plain sockets inside a namespace --------------------------------------------

int connect_local(uint16_t port, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_hello(int fd, const char *name) {
    uint8_t hello[QVWIRE_HELLO_MAX_BYTES];
    size_t n = qvwire_encode_hello(hello, sizeof hello, QVWIRE_LISTENER_APP, name, "e2e", 0);
    return send(fd, hello, n, MSG_NOSIGNAL) == (ssize_t)n;
}

// Splits what a station sends into messages, counting audio blocks and the
// frames that went missing between them.
struct StreamReader {
    int fd = -1;
    std::vector<uint8_t> bytes;
    long headers = 0, blocks = 0, gaps = 0;
    bool closed = false;
    bool have_index = false;
    uint64_t next_index = 0;

    // Reads what is there (waiting up to wait_ms for the first bytes).
    void pump(int wait_ms) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, wait_ms) != 1) return;
        uint8_t chunk[65536];
        for (;;) {
            ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got == 0) closed = true;
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        size_t at = 0;
        QvWireFrame frame;
        while (qvwire_frame(bytes.data() + at, bytes.size() - at, QVWIRE_LISTENER_MAX_L, &frame) ==
               QVWIRE_COMPLETE) {
            if (frame.type == QVWIRE_HEADER) headers++;
            QvWireAudio audio;
            if (frame.type == QVWIRE_AUDIO &&
                qvwire_parse_audio(bytes.data() + at, frame.total, &audio)) {
                blocks++;
                if (have_index && audio.index != next_index) gaps++;
                have_index = true;
                next_index = audio.index + audio.frames;
            }
            at += frame.total;
        }
        bytes.erase(bytes.begin(), bytes.begin() + (long)at);
    }
};

// ---- BX dies mid-stream ----------------------------------------------------------

// A host whose audio thread fell far behind its schedule says so: the whole
// machine stalled under it.
bool host_stalled(const Process &p) {
    return slurp(p.err).find("the audio thread fell behind") != std::string::npos;
}

// The soak's signs of a stall in an RX host's receiver figures: it ran dry
// more often than the station's absence explains (allowed), re-centred, or
// its level left the band.
bool receiver_stalled(const Process &rx, double allowed_underruns) {
    const std::string out = slurp(rx.out);
    const size_t at = out.find("receiver ");
    if (at == std::string::npos) return false;
    return number_after(out, "underruns ", at) > allowed_underruns ||
           number_after(out, "recentres ", at) > 0 ||
           number_after(out, "(lowest ", at) < number_after(out, "band ", at) ||
           number_after(out, "highest ", at) > number_after(out, " to ", at);
}

// One run of the killed-station case. Returns what went wrong ("" when
// nothing did); *stalled tells whether a host saw the machine stall.
std::string killed_station_run(bool *stalled) {
    *stalled = false;
    NetNamespace ns;
    Scratch scratch("fault-kill");
    auto env = host_env(scratch);
    Process bx =
        spawn(bx_args("Killed", 48000, 60), scratch / "bx1.out", scratch / "bx1.err", &ns, env);
    Process rx = spawn(rx_args("Killed", 48000, 20, scratch / "rx.wav"), scratch / "rx.out",
                       scratch / "rx.err", &ns, env);
    Process bx2;
    scratch.keep = true;
    auto stop_all = [&](const std::string &why, std::vector<const Process *> shown) {
        *stalled = host_stalled(rx) || host_stalled(bx) || (bx2.pid > 0 && host_stalled(bx2));
        for (Process *p : {&bx, &bx2, &rx})
            if (p->pid > 0) stop(*p);
        return why + "\n" + logs(shown);
    };

    size_t live = wait_for(rx.out, "This computer \u00b7 Live", 15);
    if (live == std::string::npos) return stop_all("RX never went live", {&bx, &rx});
    sleep_seconds(2);
    double killed = now_seconds(), waiting_at = 0;
    kill(bx.pid, SIGKILL);
    finish(bx, 5);
    size_t waiting = wait_for(rx.out, "This computer \u00b7 Waiting", 10, live, &waiting_at);
    if (waiting == std::string::npos) return stop_all("RX never showed Waiting", {&bx, &rx});

    bx2 = spawn(bx_args("Killed", 48000, 60), scratch / "bx2.out", scratch / "bx2.err", &ns, env);
    double on_air = 0, live_again = 0;
    if (wait_for(bx2.out, "BX status: On air", 10, 0, &on_air) == std::string::npos)
        return stop_all("the second BX never went on air", {&bx2, &rx});
    if (wait_for(rx.out, "This computer \u00b7 Live", 10, waiting, &live_again) ==
        std::string::npos)
        return stop_all("RX never went live again", {&bx2, &rx});
    const double recovery = live_again - on_air;
    figure("BX killed: RX shows Waiting after the kill", seconds_text(waiting_at - killed), "< 3 s",
           waiting_at - killed < 3.0);
    figure("BX killed: RX Live after the station's return", seconds_text(recovery), "< 3 s",
           recovery < 3.0);
    std::string problems;
    if (recovery >= 3.0) problems += "RX took " + seconds_text(recovery) + " to go live again; ";
    if (finish(rx, 40) != 0) problems += "the RX host failed; ";
    if (stop(bx2) != 0) problems += "the second BX host failed; ";
    // The kill leaves RX's buffer dry once; more is the machine stalling.
    *stalled = host_stalled(rx) || host_stalled(bx) || host_stalled(bx2) || receiver_stalled(rx, 1);
    // The tone plays again, unbroken, once the station is back.
    QvWavTone tone = tone_at_end(scratch / "rx.wav", 3.0);
    if (fabs(tone.hz - 1000.0) > 3.0 || fabs(tone.db + 12.0) > 0.5 || tone.glitches != 0) {
        char text[128];
        snprintf(text, sizeof text, "tone at the end: %.2f Hz at %.2f dBFS, %ld glitches; ",
                 tone.hz, tone.db, tone.glitches);
        problems += text;
    }
    scratch.keep = !problems.empty();
    return problems.empty() ? "" : problems + "\n" + logs({&bx2, &rx});
}

TEST(Faults, KilledStationIsWaitedForAndLiveWithinThreeSecondsOfItsReturn) {
    NEED_NAMESPACES();
    // The soak's rule: a run in which a host saw the whole machine stall is
    // run once more, and the second run is judged; a fault without a stall
    // fails at once.
    bool stalled = false;
    std::string problems = killed_station_run(&stalled);
    if (!problems.empty() && stalled) {
        printf("the machine stalled during the first run; running once more\n");
        problems = killed_station_run(&stalled);
    }
    EXPECT_EQ(problems, "");
}

// ---- A listener stops reading ------------------------------------------------------

// "blocks N (+n) live, ..." lines of quaverly-listen: the per-second counts.
std::vector<long> per_second_blocks(const std::string &out) {
    std::vector<long> counts;
    for (size_t at = out.find("(+"); at != std::string::npos; at = out.find("(+", at + 2))
        counts.push_back(strtol(out.c_str() + at + 2, nullptr, 10));
    return counts;
}

TEST(Faults, ListenerThatStopsReadingNeverDelaysTheOthers) {
    NEED_NAMESPACES();
    NetNamespace ns;
    Scratch scratch("fault-stall");
    auto env = host_env(scratch);
    Process bx =
        spawn(bx_args("Stalled", 48000, 60), scratch / "bx.out", scratch / "bx.err", &ns, env);
    ASSERT_NE(wait_for(bx.out, "BX status: On air", 10), std::string::npos) << logs({&bx});
    sleep_seconds(0.5);

    // The stalled listener: a small receive window, a hello, and no reading.
    StreamReader stalled;
    ns.run_inside([&] {
        stalled.fd = connect_local(kStationPort, 2048);
        if (stalled.fd >= 0) send_hello(stalled.fd, "Stalled");
    });
    ASSERT_GE(stalled.fd, 0);
    sleep_seconds(1);
    const int seconds = 12;
    std::vector<Process> listeners;
    for (int i = 0; i < 2; i++) {
        std::string name = "listen" + std::to_string(i);
        listeners.push_back(spawn({QV_LISTEN_TOOL, "127.0.0.1", std::to_string(kStationPort),
                                   "--seconds", std::to_string(seconds)},
                                  scratch / (name + ".out"), scratch / (name + ".err"), &ns, env));
    }
    for (Process &listener : listeners)
        EXPECT_EQ(finish(listener, seconds + 20), 0) << logs({&listener});

    for (size_t i = 0; i < listeners.size(); i++) {
        std::string out = slurp(listeners[i].out);
        std::vector<long> counts = per_second_blocks(out);
        ASSERT_GE(counts.size(), (size_t)seconds - 2) << out;
        // The first second includes the connection; the rest are whole seconds.
        long low = 1000, high = 0, total = 0;
        for (size_t k = 1; k < counts.size(); k++) {
            low = std::min(low, counts[k]);
            high = std::max(high, counts[k]);
            total += counts[k];
        }
        double rate = (double)total / (double)(counts.size() - 1);
        char text[64];
        snprintf(text, sizeof text, "%.1f a second (each second %ld..%ld)", rate, low, high);
        std::string test = "stalled listener: block rate of listener " + std::to_string(i + 1);
        bool pass = fabs(rate - 100.0) <= 1.0 && low >= 95 && high <= 105;
        figure(test, text, "100 +- 1 a second, each second 95..105", pass);
        EXPECT_TRUE(pass) << out;
        // Nothing went missing on the way to it.
        size_t summary = out.find(" blocks (");
        EXPECT_NE(out.find(" gaps of 0 frames missing", summary), std::string::npos) << out;
    }

    // The station kept the stalled listener, dropping its oldest blocks.
    double until = now_seconds() + 3;
    while (now_seconds() < until) stalled.pump(50);
    EXPECT_FALSE(stalled.closed);
    EXPECT_EQ(stalled.headers, 1);
    EXPECT_GT(stalled.blocks, 0);
    EXPECT_GT(stalled.gaps, 0) << "the stalled listener lost blocks while it did not read";
    close(stalled.fd);
    EXPECT_EQ(stop(bx), 0) << logs({&bx});
}

// ---- The tap's publisher dies ---------------------------------------------------------

TEST(Faults, KilledTapPublisherEndsItsReaderAndTheNextListingRemovesItsFile) {
    NEED_NAMESPACES();
    NetNamespace ns;
    Scratch scratch("fault-tap");
    auto env = host_env(scratch);
    Process bx =
        spawn(bx_args("Tapped", 48000, 60), scratch / "bx.out", scratch / "bx.err", &ns, env);
    ASSERT_NE(wait_for(bx.out, "BX status: On air", 10), std::string::npos) << logs({&bx});
    const std::string tap_file = scratch / "taps/quaverly-bx.master.tap";
    Process reader = spawn({QV_TAP_TOOL, "read", "quaverly-bx", "master", "--seconds", "60"},
                           scratch / "reader.out", scratch / "reader.err", &ns, env);
    sleep_seconds(1.5);
    ASSERT_FALSE(ended(reader)) << logs({&reader});

    kill(bx.pid, SIGKILL);
    finish(bx, 5);
    const double killed = now_seconds();
    EXPECT_EQ(finish(reader, 10), 1) << logs({&reader});
    const double reader_ended = now_seconds() - killed;
    EXPECT_NE(slurp(reader.err).find("is gone without closing it"), std::string::npos)
        << logs({&reader});
    struct stat info;
    EXPECT_EQ(stat(tap_file.c_str(), &info), 0) << "a dead publisher leaves its file";

    Process list =
        spawn({QV_TAP_TOOL, "list"}, scratch / "list.out", scratch / "list.err", &ns, env);
    EXPECT_EQ(finish(list, 10), 0) << logs({&list});
    EXPECT_EQ(slurp(list.out).find("quaverly-bx"), std::string::npos) << slurp(list.out);
    EXPECT_NE(stat(tap_file.c_str(), &info), 0) << "the listing removes the dead tap's file";
    figure("tap publisher killed: its reader sees the end", seconds_text(reader_ended), "< 5 s",
           reader_ended < 5.0);
    figure("tap publisher killed: the next listing removes its file",
           stat(tap_file.c_str(), &info) != 0 ? "removed" : "left", "removed",
           stat(tap_file.c_str(), &info) != 0);
}

// ---- The station's port is taken -------------------------------------------------------

// Another program holding a port on every address (IPv6 and IPv4); -1 when it cannot.
int hold_port(uint16_t port) {
    int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (bind(holder, (sockaddr *)&address, sizeof address) != 0 || listen(holder, 4) != 0) {
        close(holder);
        return -1;
    }
    return holder;
}

// Every one of the 18 station ports is held by programs that are no station.
TEST(Faults, TakenPortGivesTheTapOnlyStatusWhileTheTapCarriesTheAudio) {
    NEED_NAMESPACES();
    NetNamespace ns;
    Scratch scratch("fault-port");
    auto env = host_env(scratch);
    std::vector<int> holders;
    ns.run_inside([&] {
        for (uint16_t port = 47480; port <= 47497; port++) holders.push_back(hold_port(port));
    });
    for (int holder : holders) ASSERT_GE(holder, 0);
    Process bx =
        spawn(bx_args("Crowded", 48000, 30), scratch / "bx.out", scratch / "bx.err", &ns, env);
    ASSERT_NE(wait_for(bx.out, "BX status: Local tap only \u00b7 All stream ports busy", 10),
              std::string::npos)
        << logs({&bx});
    EXPECT_NE(slurp(bx.err).find("qvstream: no free station port: all 18 from 47495 on are taken"),
              std::string::npos)
        << logs({&bx});

    // Three seconds of the tap. The soak's rule: a reading that lost frames
    // (the reader was starved by a stall of the machine) and broke the tone
    // is read once more, and the second reading is judged.
    QvWavTone tone;
    bool stalled = false;
    for (int reading = 1; reading <= 2; reading++) {
        const std::string name = "tap" + std::to_string(reading);
        Process reader =
            spawn({QV_TAP_TOOL, "read", "quaverly-bx", "master", "--raw", "--seconds", "3"},
                  scratch / (name + ".raw"), scratch / (name + ".err"), &ns, env);
        EXPECT_EQ(finish(reader, 20), 0) << logs({&reader});
        std::string raw = slurp(scratch / (name + ".raw"));
        std::vector<float> stereo(raw.size() / sizeof(float));
        memcpy(stereo.data(), raw.data(), stereo.size() * sizeof(float));
        ASSERT_EQ(qvwav_measure_tone(stereo.data(), 2, 0, stereo.size() / 2, 48000.0, &tone), 1);
        stalled = slurp(reader.err).find("frames lost") != std::string::npos;
        if (tone.glitches == 0 || !stalled) break;
        printf("the tap reader lost frames to a stall of the machine; reading once more\n");
    }
    EXPECT_NEAR(tone.hz, 1000.0, 1.0);
    EXPECT_NEAR(tone.db, -12.0, 0.3);
    EXPECT_EQ(tone.glitches, 0);
    char text[64];
    snprintf(text, sizeof text, "status 3; tap %.1f Hz at %.1f dBFS", tone.hz, tone.db);
    figure("station ports taken", text, "status 3, the tap's tone 1000 Hz", !HasFailure());
    for (int holder : holders) close(holder);
    // The broadcast asked for never went on air: the host says so and fails.
    EXPECT_EQ(stop(bx), 1) << logs({&bx});
    EXPECT_NE(slurp(bx.err).find("quaverly-host: the broadcast never went on air: every station "
                                 "port (47480 to 47497) is in use"),
              std::string::npos)
        << logs({&bx});
}

// ---- Nine listeners -----------------------------------------------------------------------

TEST(Faults, NinthListenerIsClosedAndTheEightAreServed) {
    NEED_NAMESPACES();
    NetNamespace ns;
    Scratch scratch("fault-nine");
    auto env = host_env(scratch);
    Process bx =
        spawn(bx_args("Crowd", 48000, 60), scratch / "bx.out", scratch / "bx.err", &ns, env);
    ASSERT_NE(wait_for(bx.out, "BX status: On air", 10), std::string::npos) << logs({&bx});
    sleep_seconds(0.5);

    StreamReader eight[8], ninth;
    ns.run_inside([&] {
        for (StreamReader &r : eight) {
            r.fd = connect_local(kStationPort);
            if (r.fd >= 0) send_hello(r.fd, "One of eight");
        }
        ninth.fd = connect_local(kStationPort);
        if (ninth.fd >= 0) send_hello(ninth.fd, "Ninth");
    });
    for (StreamReader &r : eight) ASSERT_GE(r.fd, 0);
    ASSERT_GE(ninth.fd, 0) << "the ninth connection is accepted, then closed";
    // The ninth is closed at once without a message.
    double until = now_seconds() + 3;
    while (!ninth.closed && now_seconds() < until) ninth.pump(20);
    EXPECT_TRUE(ninth.closed);
    EXPECT_EQ(ninth.headers, 0);
    EXPECT_TRUE(ninth.bytes.empty());

    // The eight hear every block for three seconds.
    const double seconds = 3;
    for (StreamReader &r : eight) r.pump(200);
    long before[8];
    for (int i = 0; i < 8; i++) before[i] = eight[i].blocks;
    until = now_seconds() + seconds;
    while (now_seconds() < until)
        for (StreamReader &r : eight) r.pump(1);
    long least = 1 << 30;
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(eight[i].headers, 1);
        EXPECT_FALSE(eight[i].closed);
        EXPECT_EQ(eight[i].gaps, 0);
        least = std::min(least, eight[i].blocks - before[i]);
    }
    EXPECT_GE(least, 270) << "about 300 blocks in three seconds";
    figure("nine listeners: blocks the slowest of the eight heard in 3 s", std::to_string(least),
           ">= 270 (ninth closed at once)", least >= 270 && ninth.closed);
    for (StreamReader &r : eight) close(r.fd);
    close(ninth.fd);
    EXPECT_EQ(stop(bx), 0) << logs({&bx});
}

// ---- The wall clock jumps --------------------------------------------------------------

struct ClockCase {
    const char *name;
    int step_seconds;
};

class FaultsClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(FaultsClock, ClockSteppedByAnHourStopsNothing) {
    NEED_NAMESPACES();
    const ClockCase &c = GetParam();
    NetNamespace ns;
    Scratch scratch("fault-clock");
    auto env = host_env(scratch);
    env["LD_PRELOAD"] = QV_CLOCK_SHIM;
    env["QV_CLOCK_STEP_SECONDS"] = std::to_string(c.step_seconds);
    env["QV_CLOCK_STEP_AFTER"] = "5";
    Process bx =
        spawn(bx_args("Stepped", 48000, 60), scratch / "bx1.out", scratch / "bx1.err", &ns, env);
    Process rx = spawn(rx_args("Stepped", 48000, 22, scratch / "rx.wav"), scratch / "rx.out",
                       scratch / "rx.err", &ns, env);
    Process bx2;
    size_t live = wait_for(rx.out, "This computer \u00b7 Live", 15);
    ASSERT_NE(live, std::string::npos) << logs({&bx, &rx});

    // Both clocks have stepped by now; nothing may spin, and nothing may stall.
    sleep_seconds(std::max(0.0, rx.started + 7 - now_seconds()));
    ProcFigures rx0 = figures_of(rx.pid), bx0 = figures_of(bx.pid);
    const double t0 = now_seconds();
    sleep_seconds(3);
    ProcFigures rx1 = figures_of(rx.pid), bx1 = figures_of(bx.pid);
    const double span = now_seconds() - t0;
    const double rx_share = (rx1.cpu_seconds - rx0.cpu_seconds) / span;
    const double bx_share = (bx1.cpu_seconds - bx0.cpu_seconds) / span;
    EXPECT_LT(rx_share, 0.3) << "RX spins after the step";
    EXPECT_LT(bx_share, 0.3) << "BX spins after the step";

    // The station goes and comes back: RX must notice both in time.
    EXPECT_EQ(stop(bx), 0) << logs({&bx});
    double waiting_at = 0;
    size_t waiting = wait_for(rx.out, "This computer \u00b7 Waiting", 5, live, &waiting_at);
    ASSERT_NE(waiting, std::string::npos) << logs({&bx, &rx});
    env["QV_CLOCK_STEP_AFTER"] = "0"; // the new host starts on the stepped clock
    bx2 = spawn(bx_args("Stepped", 48000, 60), scratch / "bx2.out", scratch / "bx2.err", &ns, env);
    double on_air = 0, live_again = 0;
    ASSERT_NE(wait_for(bx2.out, "BX status: On air", 10, 0, &on_air), std::string::npos)
        << logs({&bx2, &rx});
    size_t again = wait_for(rx.out, "This computer \u00b7 Live", 10, waiting, &live_again);
    const double recovery = again == std::string::npos ? INFINITY : live_again - on_air;
    EXPECT_LT(recovery, 3.0) << logs({&bx2, &rx});

    EXPECT_EQ(finish(rx, 40), 0) << logs({&rx});
    EXPECT_EQ(stop(bx2), 0) << logs({&bx2});
    QvWavTone tone = tone_at_end(scratch / "rx.wav", 2.0);
    EXPECT_NEAR(tone.hz, 1000.0, 3.0);
    EXPECT_NEAR(tone.db, -12.0, 0.5);
    char text[128];
    snprintf(text, sizeof text,
             "RX %.0f %%, BX %.0f %% of a core; RX Live %.2f s after BX's return", rx_share * 100,
             bx_share * 100, recovery);
    figure(std::string("wall clock stepped ") + c.name, text, "< 30 % each; < 3 s",
           rx_share < 0.3 && bx_share < 0.3 && recovery < 3.0);
    scratch.keep = HasFailure();
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultsClock,
                         ::testing::Values(ClockCase{"ForwardAnHour", 3600},
                                           ClockCase{"BackAnHour", -3600}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The mDNS daemon goes and comes back ---------------------------------------------------

bool daemon_ctl(const char *verb) {
    const char *control = getenv("QV_DNSSD_DAEMON_CTL");
    if (!control || !control[0]) return false;
    std::string command = std::string(control) + " " + verb;
    return system(command.c_str()) == 0;
}

TEST(FaultsDnssd, StationIsAdvertisedAgainWhenTheDaemonReturnsAndRxFindsIt) {
    if (!getenv("QV_DNSSD_DAEMON_CTL"))
        GTEST_SKIP() << "needs scripts/dnssd-tests to stop and start the daemon";
    Scratch scratch("fault-daemon");
    auto env = host_env(scratch);
    struct Restart {
        ~Restart() { daemon_ctl("start"); }
    } restart;
    const char kOnAir[] = "BX status: On air \u00b7 Local network";
    const char kLost[] = "BX status: On air \u00b7 Bonjour discovery pending or unavailable";
    Process bx = spawn(bx_args("Advertised", 48000, 120), scratch / "bx.out", scratch / "bx.err",
                       nullptr, env);
    size_t on_air = wait_for(bx.out, kOnAir, 30);
    ASSERT_NE(on_air, std::string::npos) << logs({&bx});

    ASSERT_TRUE(daemon_ctl("stop"));
    double stopped = now_seconds(), lost_at = 0;
    size_t lost = wait_for(bx.out, kLost, 20, on_air, &lost_at);
    EXPECT_NE(lost, std::string::npos) << "the loss of the daemon shows\n" << logs({&bx});
    ASSERT_TRUE(daemon_ctl("start"));
    double started = now_seconds(), back_at = 0;
    size_t back =
        wait_for(bx.out, kOnAir, 60, lost == std::string::npos ? on_air + 1 : lost, &back_at);
    EXPECT_NE(back, std::string::npos) << "advertised again\n" << logs({&bx});

    // A receiver that looks only on the network (its local probe covers no
    // station port) finds the station there.
    Process rx = spawn({QV_RX_TOOL, "--ports", "1-1", "--seconds", "40"}, scratch / "rx.out",
                       scratch / "rx.err", nullptr, env);
    double found_at = 0;
    size_t found = wait_for(rx.out, "\"Advertised\" output on the network", 40, 0, &found_at);
    EXPECT_NE(found, std::string::npos) << logs({&bx, &rx});
    stop(rx);
    EXPECT_EQ(stop(bx), 0) << logs({&bx});
    figure("mDNS daemon stopped: BX shows discovery unavailable",
           lost == std::string::npos ? "never" : seconds_text(lost_at - stopped), "< 20 s",
           lost != std::string::npos);
    figure("mDNS daemon started again: BX advertised again",
           back == std::string::npos ? "never" : seconds_text(back_at - started), "< 60 s",
           back != std::string::npos);
    figure("mDNS daemon started again: RX finds the station on the network",
           found == std::string::npos ? "never" : seconds_text(found_at - rx.started), "< 40 s",
           found != std::string::npos);
    scratch.keep = HasFailure();
}

} // namespace
