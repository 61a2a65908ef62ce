// The soak: BX broadcasting a 1 kHz tone in one quaverly-host process and RX
// playing it in another, for every pairing of 44100, 48000 and 96000 Hz hosts
// at once, each pair in a network namespace of its own. Judged on RX's
// recording (no break in the tone's waveform once it plays), on the drift
// controller's band (the buffer level never leaves it), and on the two
// processes (memory, threads and descriptors do not grow).
//
// A second run puts one pair beside busy loops, one per core, where the
// audio threads are granted real-time scheduling: ordinary work, however
// much, must take nothing from the sound.
//
// QV_SOAK_SECONDS sets how long RX records (default 120; scripts/soak runs
// 600); QV_SOAK_BUSY_SECONDS how long beside the busy loops (default 60). Every figure is also printed as a line
//   SOAK-FIGURE|test|figure|bound|pass or FAIL
// which scripts/soak gathers into its table.
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace {

using namespace e2e;

const double kToneHz = 1000.0;
const double kToneDb = -12.0;
// Memory a host may gain between the early and the late look: allocator
// noise, never a leak per block (which over two minutes is tens of MiB).
const long kRssGrowthKiB = 256;

struct Pairing {
    int bx, rx;
};

// What RX's --measure report says.
struct Report {
    double hz = NAN, db = NAN;
    long breaks = -1;
    double level = NAN, low = NAN, high = NAN, band_low = NAN, band_high = NAN, delay = NAN;
    long underruns = -1, recentres = -1, resyncs = -1;
};

Report parse(const std::string &out) {
    Report r;
    r.hz = number_after(out, "tone: ");
    r.db = number_after(out, " Hz at ");
    r.breaks = (long)number_after(out, "discontinuities: ");
    size_t at = out.find("receiver ");
    if (at != std::string::npos) {
        r.level = number_after(out, ": level ", at);
        r.low = number_after(out, "(lowest ", at);
        r.high = number_after(out, ", highest ", at);
        r.band_low = number_after(out, "; band ", at);
        r.band_high = number_after(out, " to ", at);
        r.delay = number_after(out, "delay ", at);
        r.underruns = (long)number_after(out, "underruns ", at);
        r.recentres = (long)number_after(out, "recentres ", at);
        r.resyncs = (long)number_after(out, "resyncs ", at);
    }
    return r;
}

struct Figure {
    std::string test, figure, bound;
    bool pass;
};

// One pair of hosts and what became of it.
struct PairRun {
    Pairing pairing;
    std::string note; // what ran beside the pair, "" for nothing
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<Scratch> scratch;
    Process bx, rx;
    ProcFigures bx_early, rx_early, bx_late, rx_late;
    Report report;
    std::vector<Figure> figures;

    std::string label() const {
        return "soak " + std::to_string(pairing.bx) + " Hz BX -> " + std::to_string(pairing.rx) +
               " Hz RX" + note;
    }
    bool passed() const {
        for (const Figure &f : figures)
            if (!f.pass) return false;
        return !figures.empty();
    }
    // The receiver saw its timing disturbed: it ran dry, had to re-centre,
    // or its level left the band (its mixer ran late, then caught up). That
    // is what a stall of this machine does to every pair at once; a break in
    // the sound without any of these is a fault in what arrived.
    bool stalled() const {
        const Report &r = report;
        return r.underruns > 0 || r.recentres > 0 || r.low < r.band_low || r.high > r.band_high;
    }
};

std::string kib(long value) { return std::to_string(value) + " KiB"; }

void judge(PairRun &run) {
    const Report &r = run.report;
    auto add = [&](const std::string &what, const std::string &figure, const std::string &bound,
                   bool pass) {
        run.figures.push_back({run.label() + ": " + what, figure, bound, pass});
    };
    char text[160];
    add("discontinuities after priming", std::to_string(r.breaks), "0", r.breaks == 0);
    snprintf(text, sizeof text, "%.0f..%.0f frames", r.low, r.high);
    char band[64];
    snprintf(band, sizeof band, "%.0f..%.0f", r.band_low, r.band_high);
    add("buffer level", text, band, r.low >= r.band_low && r.high <= r.band_high);
    add("underruns, re-centres", std::to_string(r.underruns) + ", " + std::to_string(r.recentres),
        "0, 0", r.underruns == 0 && r.recentres == 0);
    add("resynchronisations", std::to_string(r.resyncs), "1 (the connection)", r.resyncs == 1);
    snprintf(text, sizeof text, "%.2f Hz at %.2f dBFS", r.hz, r.db);
    add("tone", text, "1000 +- 3 Hz, -12 +- 0.5 dBFS",
        fabs(r.hz - kToneHz) <= 3.0 && fabs(r.db - kToneDb) <= 0.5);
    snprintf(text, sizeof text, "%.1f ms", r.delay);
    add("delay", text, "20..500 ms", r.delay >= 20 && r.delay <= 500);
    const struct {
        const char *who;
        const ProcFigures &early, &late;
    } hosts[] = {{"BX", run.bx_early, run.bx_late}, {"RX", run.rx_early, run.rx_late}};
    for (const auto &h : hosts) {
        long grown = h.late.rss_kib - h.early.rss_kib;
        add(std::string(h.who) + " memory growth", kib(grown), "<= " + kib(kRssGrowthKiB),
            h.early.rss_kib > 0 && h.late.rss_kib > 0 && grown <= kRssGrowthKiB);
        add(std::string(h.who) + " threads",
            std::to_string(h.early.threads) + " -> " + std::to_string(h.late.threads), "no growth",
            h.early.threads > 0 && h.late.threads == h.early.threads);
        add(std::string(h.who) + " file descriptors",
            std::to_string(h.early.fds) + " -> " + std::to_string(h.late.fds), "no growth",
            h.early.fds > 0 && h.late.fds == h.early.fds);
    }
}

// Runs every pairing at once for `seconds` of RX recording.
void soak(std::vector<PairRun> &runs, double seconds) {
    for (PairRun &run : runs) {
        run.ns.reset(new NetNamespace);
        run.scratch.reset(new Scratch("soak"));
        run.figures.clear();
        ASSERT_TRUE(run.ns->ok());
        const std::string name = "Soak " + std::to_string(run.pairing.bx);
        auto env = host_env(*run.scratch);
        std::vector<std::string> bx = bx_args(name, run.pairing.bx, seconds + 30);
        for (std::string a : {"--tone", "1000", "--level", "-12", "--quiet"}) bx.push_back(a);
        run.bx = spawn(bx, *run.scratch / "bx.out", *run.scratch / "bx.err", run.ns.get(), env);
        std::vector<std::string> rx = rx_args(name, run.pairing.rx, seconds);
        rx.push_back("--quiet");
        run.rx = spawn(rx, *run.scratch / "rx.out", *run.scratch / "rx.err", run.ns.get(), env);
    }
    const double start = now_seconds();
    // Early look once everything plays, late look just before RX stops.
    const double early = std::min(25.0, seconds / 4), late = seconds - 3;
    sleep_seconds(early - (now_seconds() - start));
    for (PairRun &run : runs) {
        run.bx_early = figures_of(run.bx.pid);
        run.rx_early = figures_of(run.rx.pid);
    }
    sleep_seconds(late - (now_seconds() - start));
    for (PairRun &run : runs) {
        run.bx_late = figures_of(run.bx.pid);
        run.rx_late = figures_of(run.rx.pid);
    }
    for (PairRun &run : runs) {
        int rx_exit = finish(run.rx, 60);
        int bx_exit = stop(run.bx);
        EXPECT_EQ(rx_exit, 0) << run.label() << "\n" << slurp(run.rx.err);
        EXPECT_EQ(bx_exit, 0) << run.label() << "\n" << slurp(run.bx.err);
        run.report = parse(slurp(run.rx.out));
        judge(run);
    }
}

void print(const PairRun &run, const char *attempt) {
    printf("%s%s:\n%s", run.label().c_str(), attempt, slurp(run.rx.out).c_str());
    for (const Figure &f : run.figures)
        printf("SOAK-FIGURE|%s|%s|%s|%s\n", f.test.c_str(), f.figure.c_str(), f.bound.c_str(),
               f.pass ? "pass" : "FAIL");
    fflush(stdout);
}

TEST(Soak, EveryPairingOfRatesPlaysWithoutABreak) {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root: each pair runs in a network namespace";
    const char *asked = getenv("QV_SOAK_SECONDS");
    const double seconds = asked && atof(asked) >= 30 ? atof(asked) : 120;
    const int rates[] = {44100, 48000, 96000};
    std::vector<PairRun> runs;
    for (int bx : rates)
        for (int rx : rates)
            runs.push_back(PairRun{{bx, rx}, "", {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
    soak(runs, seconds);
    for (const PairRun &run : runs) print(run, "");

    // A pairing whose receiver saw a stall gets one more run: on a machine
    // busy with other work a stall of every process at once disturbs them
    // all, and the second run tells a stall from a fault. A break in the
    // sound that the receiver saw no cause for is never run again.
    std::vector<PairRun> again;
    for (const PairRun &run : runs)
        if (!run.passed() && run.stalled())
            again.push_back(PairRun{run.pairing, run.note, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
    if (!again.empty()) {
        soak(again, seconds);
        for (PairRun &second : again) {
            print(second, " (second run)");
            for (PairRun &run : runs)
                if (run.pairing.bx == second.pairing.bx && run.pairing.rx == second.pairing.rx)
                    std::swap(run, second);
        }
    }
    for (PairRun &run : runs) {
        for (const Figure &f : run.figures)
            EXPECT_TRUE(f.pass) << f.test << ": " << f.figure << " (bound " << f.bound << ")";
        run.scratch->keep = !run.passed();
        if (run.scratch->keep) printf("kept: %s\n", run.scratch->dir().c_str());
    }
}

// Processes that keep a core busy at ordinary priority, one each, until they
// are stopped or their time is up (so none outlives a test that crashed).
class BusyLoops {
public:
    BusyLoops(int count, double seconds) {
        for (int i = 0; i < count; i++) {
            pid_t pid = fork();
            if (pid == 0) spin(seconds);
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops &) = delete;
    BusyLoops &operator=(const BusyLoops &) = delete;
    size_t size() const { return pids_.size(); }

private:
    [[noreturn]] static void spin(double seconds) {
        const double end = now_seconds() + seconds;
        for (volatile uint64_t turns = 0; now_seconds() < end;)
            for (int i = 0; i < 1000000; i++) turns = turns + 1;
        _exit(0);
    }
    std::vector<pid_t> pids_;
};

// Whether this process's threads may have real-time scheduling (the hosts
// it starts then may too): asked on a throwaway thread.
bool realtime_allowed() {
    bool allowed = false;
    std::thread([&allowed] {
        struct sched_param param = {};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return allowed;
}

// Runs the pair beside the busy loops; the loops end with the run.
void soak_beside_busy_loops(std::vector<PairRun> &runs, double seconds, int cores) {
    BusyLoops busy(cores, seconds + 90);
    ASSERT_EQ(busy.size(), (size_t)cores);
    soak(runs, seconds);
}

TEST(Soak, RealTimeAudioThreadsPlayWithoutABreakBesideBusyLoops) {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root: the pair runs in a network namespace";
    if (!realtime_allowed()) GTEST_SKIP() << "real-time scheduling is not granted here";
    const char *asked = getenv("QV_SOAK_BUSY_SECONDS");
    const double seconds = asked && atof(asked) >= 30 ? atof(asked) : 60;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    const int cores = online < 1 ? 1 : online > 16 ? 16 : (int)online;
    const std::string note = " beside " + std::to_string(cores) + " busy loops";
    std::vector<PairRun> runs;
    runs.push_back(PairRun{{48000, 48000}, note, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
    soak_beside_busy_loops(runs, seconds, cores);
    print(runs[0], "");
    // As in the soak: a receiver that saw a stall gets one more run, which
    // tells a stall of the whole machine from threads that lost their turn.
    if (!runs[0].passed() && runs[0].stalled()) {
        std::vector<PairRun> again;
        again.push_back(PairRun{{48000, 48000}, note, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
        soak_beside_busy_loops(again, seconds, cores);
        print(again[0], " (second run)");
        std::swap(runs[0], again[0]);
    }
    PairRun &run = runs[0];
    // The audio threads of both hosts say they run at real-time priority.
    for (const std::string *err : {&run.bx.err, &run.rx.err})
        EXPECT_NE(slurp(*err).find("qvstream: audio threads run at real-time priority"),
                  std::string::npos)
            << slurp(*err);
    for (const Figure &f : run.figures)
        EXPECT_TRUE(f.pass) << f.test << ": " << f.figure << " (bound " << f.bound << ")";
    run.scratch->keep = !run.passed();
    if (run.scratch->keep) printf("kept: %s\n", run.scratch->dir().c_str());
}

} // namespace
