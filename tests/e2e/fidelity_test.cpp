// The sound through the whole chain: BX in one host broadcasts a -6 dBFS
// tone, RX in another host plays it at its own rate, and RX's recording is
// judged by its spectrum: signal to total error with a 3 Hz notch around
// the tone (so the drift controller's modulation, the converters' images and
// aliases all count), measured over the recording's last stretch, when the
// controller has settled. The bounds leave room for a busy machine; a
// pairing whose receiver saw a stall of the whole machine runs once more.
#include <math.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e.h"

namespace {

using namespace e2e;

struct FidelityCase {
    int bx, rx;
    double hz;
    double skew_ppm; // the sender's clock off by this much
    double min_db;   // signal to total error
};

struct Heard {
    double sinad = -1, spur = 0, hz = 0, underruns = -1, recentres = -1;
    std::string out;
};

Heard listen(const FidelityCase &c) {
    NetNamespace ns;
    Scratch scratch("fidelity");
    auto env = host_env(scratch);
    std::vector<std::string> bx = bx_args("Fidelity", c.bx, 26);
    bx.insert(bx.end(), {"--tone", std::to_string(c.hz), "--level", "-6", "--clock-skew",
                         std::to_string(c.skew_ppm)});
    Process sender = spawn(bx, scratch / "bx.out", scratch / "bx.err", &ns, env);
    Process receiver =
        spawn(rx_args("Fidelity", c.rx, 20), scratch / "rx.out", scratch / "rx.err", &ns, env);
    Heard heard;
    EXPECT_EQ(finish(receiver, 60), 0) << slurp(receiver.err);
    stop(sender);
    heard.out = slurp(receiver.out);
    // "purity: F Hz at L dBFS, signal to total error S dB (3 Hz notch), largest spur P dBc at ..."
    const size_t line = heard.out.find("purity: ");
    if (line != std::string::npos) {
        heard.hz = number_after(heard.out, "purity: ", line);
        heard.sinad = number_after(heard.out, "signal to total error ", line);
        heard.spur = number_after(heard.out, "largest spur ", line);
    }
    const size_t receiver_line = heard.out.find("receiver ");
    if (receiver_line != std::string::npos) {
        heard.underruns = number_after(heard.out, "underruns ", receiver_line);
        heard.recentres = number_after(heard.out, "recentres ", receiver_line);
    }
    scratch.keep = heard.sinad < c.min_db;
    return heard;
}

class Fidelity : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(Fidelity, ToneComesThroughTheChainPureAndOnPitch) {
    if (!can_make_namespaces()) GTEST_SKIP() << "needs root: the run gets a network namespace";
    const FidelityCase &c = GetParam();
    Heard heard = listen(c);
    // A stall of the whole machine shows in the receiver's own figures; such a
    // run says nothing about the conversion, so it runs once more.
    if (heard.underruns > 0 || heard.recentres > 0) heard = listen(c);
    SCOPED_TRACE(heard.out);
    ASSERT_GT(heard.sinad, 0) << "no tone measured";
    EXPECT_GE(heard.sinad, c.min_db);
    // The pitch is the sender's, with its clock's skew: within 200 ppm (a
    // third of a cent) while the controller is still narrowing in the
    // measured stretch; a sender 500 ppm off is mostly followed by then.
    const double sent = c.hz * (1.0 + c.skew_ppm * 1e-6);
    const double pitch_ppm = (heard.hz / sent - 1.0) * 1e6;
    EXPECT_LT(fabs(pitch_ppm), 200.0);
    printf("SOAK-FIGURE|fidelity %d Hz BX -> %d Hz RX, %.0f Hz, sender clock %+.0f ppm: signal to "
           "total error|%.1f dB (spur %.1f dBc, pitch %+.2f ppm)|at least %.0f dB|%s\n",
           c.bx, c.rx, c.hz, c.skew_ppm, heard.sinad, heard.spur, pitch_ppm, c.min_db,
           heard.sinad >= c.min_db ? "pass" : "FAIL");
}

INSTANTIATE_TEST_SUITE_P(Pairings, Fidelity,
                         ::testing::Values(FidelityCase{48000, 48000, 1000, 0, 70},
                                           FidelityCase{48000, 48000, 10000, 0, 60},
                                           FidelityCase{44100, 48000, 1000, 0, 70},
                                           FidelityCase{44100, 48000, 10000, 0, 60},
                                           FidelityCase{96000, 44100, 1000, 0, 70},
                                           FidelityCase{96000, 44100, 10000, 0, 60},
                                           FidelityCase{48000, 48000, 1000, 500, 70}),
                         [](const auto &info) {
                             const FidelityCase &c = info.param;
                             std::string name = std::to_string(c.bx) + "to" + std::to_string(c.rx) +
                                                "at" + std::to_string((int)c.hz) + "Hz";
                             if (c.skew_ppm != 0) name += "Skewed";
                             return name;
                         });

} // namespace
