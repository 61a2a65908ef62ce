// The figures a user reads, checked against the sound itself: BX sends a
// click track (a pulse at every whole second of this computer's monotonic
// clock), RX records it, and the latency of the clicks on RX's recording
// must agree with the delay RX's receiver measures by ping and pong.
#include <math.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace {

using namespace e2e;

struct RateCase {
    int bx, rx;
};

class Diagnostics : public ::testing::TestWithParam<RateCase> {};

// One run and what it measured. stalled: the receiver ran dry or had to
// re-centre, or a host's audio thread fell far behind: the whole machine
// stalled under them.
struct DiagnosticsRun {
    std::string problems, out;
    bool stalled = false;
    double latency = 0, delay = 0;
};

DiagnosticsRun run_once(const RateCase &c) {
    DiagnosticsRun r;
    NetNamespace ns;
    Scratch scratch("diagnostics");
    auto env = host_env(scratch);
    Process bx = spawn(bx_args("Clicks", c.bx, 40, "click"), scratch / "bx.out", scratch / "bx.err",
                       &ns, env);
    Process rx =
        spawn(rx_args("Clicks", c.rx, 12), scratch / "rx.out", scratch / "rx.err", &ns, env);
    if (finish(rx, 40) != 0) r.problems += "the RX host failed: " + slurp(rx.err) + "; ";
    if (stop(bx) != 0) r.problems += "the BX host failed: " + slurp(bx.err) + "; ";
    const std::string fell_behind = "the audio thread fell behind";
    r.stalled = slurp(rx.err).find(fell_behind) != std::string::npos ||
                slurp(bx.err).find(fell_behind) != std::string::npos;
    r.out = slurp(rx.out);
    const std::string &out = r.out;

    // "clicks: N, latency L ms (lowest A, highest B); G glitches (...)"
    const size_t line = out.find("clicks: ");
    const size_t receiver = out.find("receiver ");
    if (line == std::string::npos || receiver == std::string::npos) {
        r.problems += "no clicks or receiver line; ";
        scratch.keep = true;
        return r;
    }
    const double clicks = number_after(out, "clicks: ", line);
    r.latency = number_after(out, ", latency ", line);
    const double lowest = number_after(out, "(lowest ", line);
    const double highest = number_after(out, ", highest ", line);
    const double glitches = number_after(out, "); ", line);
    r.delay = number_after(out, "delay ", receiver);
    r.stalled = r.stalled || number_after(out, "underruns ", receiver) > 0 ||
                number_after(out, "recentres ", receiver) > 0;
    auto check = [&](bool ok, const std::string &what) {
        if (!ok) r.problems += what + "; ";
    };
    check(clicks >= 8, "fewer than 8 clicks (a pulse a second once RX plays)");
    check(glitches == 0, "glitches in the click track");
    // About 60 ms of buffering, a block and the way there; steady to a few ms.
    check(r.latency > 40.0 && r.latency < 400.0, "latency outside 40 to 400 ms");
    check(highest - lowest < 6.0, "latency not steady to 6 ms");
    // The receiver's delay leaves out only BX's capture (one host block, then
    // the moment until its publisher takes it, just after the block is due)
    // and RX's own block.
    check(fabs(r.delay - r.latency) <= 15.0, "the receiver's delay is more than 15 ms off");
    scratch.keep = !r.problems.empty();
    return r;
}

TEST_P(Diagnostics, ReceiverDelayAgreesWithTheClicksOnTheRecording) {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root: the run gets a network namespace";
    const RateCase &c = GetParam();
    // The soak's rule: a run that saw the machine stall is run once more and
    // the second run is judged; a disagreement without a stall fails at once.
    DiagnosticsRun r = run_once(c);
    if (!r.problems.empty() && r.stalled) {
        printf("the machine stalled during the first run (%s); running once more\n",
               r.problems.c_str());
        r = run_once(c);
    }
    EXPECT_EQ(r.problems, "") << r.out;
    printf("SOAK-FIGURE|diagnostics %d Hz BX -> %d Hz RX: clicks' latency against the receiver's "
           "delay|%.1f ms against %.1f ms|agree within 15 ms|%s\n",
           c.bx, c.rx, r.latency, r.delay, fabs(r.delay - r.latency) <= 15.0 ? "pass" : "FAIL");
}

INSTANTIATE_TEST_SUITE_P(Rates, Diagnostics,
                         ::testing::Values(RateCase{48000, 44100}, RateCase{96000, 48000}),
                         [](const auto &info) {
                             return std::to_string(info.param.bx) + "to" +
                                    std::to_string(info.param.rx);
                         });

} // namespace
