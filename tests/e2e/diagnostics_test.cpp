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

TEST_P(Diagnostics, ReceiverDelayAgreesWithTheClicksOnTheRecording) {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root: the run gets a network namespace";
    const RateCase &c = GetParam();
    NetNamespace ns;
    Scratch scratch("diagnostics");
    auto env = host_env(scratch);
    Process bx = spawn(bx_args("Clicks", c.bx, 40, "click"), scratch / "bx.out", scratch / "bx.err",
                       &ns, env);
    Process rx =
        spawn(rx_args("Clicks", c.rx, 12), scratch / "rx.out", scratch / "rx.err", &ns, env);
    EXPECT_EQ(finish(rx, 40), 0) << slurp(rx.err);
    EXPECT_EQ(stop(bx), 0) << slurp(bx.err);
    const std::string out = slurp(rx.out);
    SCOPED_TRACE(out);

    // "clicks: N, latency L ms (lowest A, highest B); G glitches (...)"
    const size_t line = out.find("clicks: ");
    ASSERT_NE(line, std::string::npos);
    const double clicks = number_after(out, "clicks: ", line);
    const double latency = number_after(out, ", latency ", line);
    const double lowest = number_after(out, "(lowest ", line);
    const double highest = number_after(out, ", highest ", line);
    const double glitches = number_after(out, "); ", line);
    const size_t receiver = out.find("receiver ");
    ASSERT_NE(receiver, std::string::npos);
    const double delay = number_after(out, "delay ", receiver);
    EXPECT_GE(clicks, 8) << "a pulse a second once RX plays";
    EXPECT_EQ(glitches, 0);
    // About 60 ms of buffering, a block and the way there; steady to a few ms.
    EXPECT_GT(latency, 40.0);
    EXPECT_LT(latency, 400.0);
    EXPECT_LT(highest - lowest, 6.0);
    // The receiver's delay leaves out only BX's capture (one host block, then
    // at most 2 ms until its publisher takes it) and RX's own block.
    EXPECT_NEAR(delay, latency, 15.0);
    printf("SOAK-FIGURE|diagnostics %d Hz BX -> %d Hz RX: clicks' latency against the receiver's "
           "delay|%.1f ms against %.1f ms|agree within 15 ms|%s\n",
           c.bx, c.rx, latency, delay, fabs(delay - latency) <= 15.0 ? "pass" : "FAIL");
    scratch.keep = HasFailure();
}

INSTANTIATE_TEST_SUITE_P(Rates, Diagnostics,
                         ::testing::Values(RateCase{48000, 44100}, RateCase{96000, 48000}),
                         [](const auto &info) {
                             return std::to_string(info.param.bx) + "to" +
                                    std::to_string(info.param.rx);
                         });

} // namespace
