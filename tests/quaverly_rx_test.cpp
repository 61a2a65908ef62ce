// Tests of quaverly-rx, the receiver without a host, against a real station
// in this process fed with a tone in real time.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/station_feeder.h"
#include "toolkit/wav.h"

#ifndef QV_RX_TOOL
#define QV_RX_TOOL "quaverly-rx"
#endif

namespace {

using qvtest::run_tool;
using qvtest::ToolRun;

// A station on a free port, live and fed with a 1 kHz tone at 48000 Hz.
class QuaverlyRxTest : public ::testing::Test {
protected:
    QvStation station;
    StationFeeder feeder;

    void SetUp() override {
        ASSERT_EQ(
            qvstream_init(&station, "quaverly-bx", "Station Under Test", "output", "out", 0, ""),
            0);
        ASSERT_EQ(qvstream_start(&station), 0);
        qvstream_set_live(&station, true);
        feeder.start(&station, ToneSpec{});
    }
    void TearDown() override {
        feeder.stop();
        qvstream_destroy(&station);
    }
    std::string sid() { return station.sid; }
    // The station's port as the one-port range quaverly-rx probes.
    std::string ports() {
        return std::to_string(station.port) + "-" + std::to_string(station.port);
    }
};

TEST_F(QuaverlyRxTest, RecordsTheStationsToneAtTheHostRate) {
    qvtest::ScratchDir scratch("qvrecv-tool");
    ASSERT_TRUE(scratch.ok());
    const std::string wav = scratch.path("take.wav");
    ToolRun run = run_tool(QV_RX_TOOL, "--ports " + ports() + " --select " + sid() +
                                           " --rate 44100 --seconds 3 --quiet --wav " + wav);
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string &out = run.out;
    // Selected by sid before discovery; described once discovered (on its first
    // line when the tool first looks after the scout found it, else on a later one).
    EXPECT_NE(out.find("found " + sid() + " "), std::string::npos) << out;
    EXPECT_NE(out.find(" " + sid() + " \"Station Under Test\" output on this computer"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(": live\n"), std::string::npos) << out;

    QvWavInfo info;
    char why[512] = "";
    float *stereo = qvwav_read(wav.c_str(), &info, why, sizeof why);
    ASSERT_NE(stereo, nullptr) << why;
    std::vector<float> left(info.frames);
    for (size_t k = 0; k < left.size(); k++) left[k] = stereo[2 * k];
    qvwav_free(stereo);
    // 16-bit stereo PCM, the samples right after the 44-byte header.
    EXPECT_EQ(info.format, 1u);
    EXPECT_EQ(info.bits, 16u);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.data_offset, 44u);
    EXPECT_EQ(info.rate, 44100u);
    EXPECT_NEAR((double)left.size(), 3 * 44100.0, 1.0);
    // The last 1.5 s: 1000 Hz at a peak of 0.5. The frequency comes from the
    // periods between rising zero crossings near their median, so a scheduling
    // hiccup of a loaded machine (one re-buffered block) does not move it.
    size_t from = left.size() - 66150;
    float peak = 0.0f;
    double squares = 0.0;
    for (size_t k = from; k < left.size(); k++) {
        peak = std::max(peak, std::fabs(left[k]));
        squares += (double)left[k] * left[k];
    }
    QvWavTone tone;
    qvwav_measure_tone(left.data(), 1, from, left.size(), 44100.0, &tone);
    ASSERT_GT(tone.periods + tone.glitches + 1, 10); // rising zero crossings seen
    double frequency = tone.hz;
    printf("recorded tone: %.2f Hz, peak %.4f, rms %.4f\n", frequency, peak,
           sqrt(squares / 66150.0));
    EXPECT_NEAR(frequency, 1000.0, 5.0);
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_NEAR(sqrt(squares / 66150.0), 0.5 / sqrt(2.0), 0.01);
}

// Without --quiet: one status line per second for the selected source on
// standard error (not a terminal here, so one line after another), and the
// summary on standard output at the end.
TEST_F(QuaverlyRxTest, ShowsTheSourcesFiguresEverySecondAndSumsThemUp) {
    ToolRun run =
        run_tool(QV_RX_TOOL, "--ports " + ports() + " --select " + sid() + " --seconds 4");
    EXPECT_EQ(run.code, 0);
    const std::string &out = run.out, &err = run.err;
    // A playing line: the tone's peak of 0.5 is -6 dBFS; the level lies in the band.
    const std::string head = sid() + " \"Station Under Test\": live, playing; level ";
    size_t line = err.rfind(head);
    ASSERT_NE(line, std::string::npos) << err;
    double level = 0, low = 0, high = 0, peak = 0;
    ASSERT_EQ(sscanf(err.c_str() + line + head.size(), "%lf (band %lf-%lf)", &level, &low, &high),
              3)
        << err;
    EXPECT_GE(level, low);
    EXPECT_LE(level, high);
    size_t at = err.find("peak ", line);
    ASSERT_NE(at, std::string::npos);
    peak = strtod(err.c_str() + at + 5, nullptr);
    EXPECT_NEAR(peak, -6.0, 0.2) << err;
    EXPECT_NE(err.find("underruns 0, recentres 0, resyncs 1, dropped 0, filled 0", line),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("delay ?", line), std::string::npos) << "the delay is measured: " << err;
    // The summary: one connection, nothing lost, and the last delay measured while playing.
    const std::string summary = "summary " + sid() +
                                " \"Station Under Test\": underruns 0, "
                                "recentres 0, resyncs 1, connections 1, received ";
    at = out.find(summary);
    ASSERT_NE(at, std::string::npos) << out;
    at = out.find("delay ", at);
    ASSERT_NE(at, std::string::npos) << out;
    double delay = strtod(out.c_str() + at + 6, nullptr);
    EXPECT_GT(delay, 50.0) << out;
    EXPECT_LT(delay, 500.0) << out;
}

TEST(QuaverlyRxUsageTest, HelpAndBadUsage) {
    struct Case {
        const char *arguments;
        int code;
    } cases[] = {
        {"--help", 0},      {"--rate 0", 2},  {"--block 9000", 2},
        {"--ports 9-1", 2}, {"--seconds", 2}, {"--bogus", 2},
    };
    for (const Case &c : cases) {
        const ToolRun run = run_tool(QV_RX_TOOL, c.arguments);
        EXPECT_GE(run.code, 0) << c.arguments << ": it exits by itself";
        EXPECT_EQ(run.code, c.code) << c.arguments;
    }
}

} // namespace
