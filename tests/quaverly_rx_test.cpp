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
#include "support/station_feeder.h"
#include "tools/wav.h"

#ifndef QV_RX_TOOL
#define QV_RX_TOOL "quaverly-rx"
#endif

namespace {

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
};

TEST_F(QuaverlyRxTest, RecordsTheStationsToneAtTheHostRate) {
    char pattern[] = "/tmp/qvrecv-tool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string ports = std::to_string(station.port) + "-" + std::to_string(station.port);
    std::string command = std::string(QV_RX_TOOL) + " --ports " + ports + " --select " + sid() +
                          " --rate 44100 --seconds 3 --quiet --wav " + dir + "/take.wav > " + dir +
                          "/out.txt";
    int status = system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    FILE *f = fopen((dir + "/out.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char text[4096] = {0};
    size_t got = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    std::string out(text, got);
    // Selected by sid before discovery; described once discovered (on its first
    // line when the tool first looks after the scout found it, else on a later one).
    EXPECT_NE(out.find("found " + sid() + " "), std::string::npos) << out;
    EXPECT_NE(out.find(" " + sid() + " \"Station Under Test\" output on this computer"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(": live\n"), std::string::npos) << out;

    QvWavInfo info;
    char why[512] = "";
    float *stereo = qvwav_read((dir + "/take.wav").c_str(), &info, why, sizeof why);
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
    unlink((dir + "/take.wav").c_str());
    unlink((dir + "/out.txt").c_str());
    rmdir(dir.c_str());
}

// Without --quiet: one status line per second for the selected source on
// standard error (not a terminal here, so one line after another), and the
// summary on standard output at the end.
TEST_F(QuaverlyRxTest, ShowsTheSourcesFiguresEverySecondAndSumsThemUp) {
    char pattern[] = "/tmp/qvrecv-tool-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string ports = std::to_string(station.port) + "-" + std::to_string(station.port);
    std::string command = std::string(QV_RX_TOOL) + " --ports " + ports + " --select " + sid() +
                          " --seconds 4 > " + dir + "/out.txt 2> " + dir + "/err.txt";
    int status = system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto slurp = [](const std::string &path) {
        std::string text;
        if (FILE *f = fopen(path.c_str(), "r")) {
            char buffer[4096];
            size_t got;
            while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
            fclose(f);
        }
        return text;
    };
    std::string out = slurp(dir + "/out.txt"), err = slurp(dir + "/err.txt");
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
    unlink((dir + "/out.txt").c_str());
    unlink((dir + "/err.txt").c_str());
    rmdir(dir.c_str());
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
        std::string command = std::string(QV_RX_TOOL) + " " + c.arguments + " >/dev/null 2>&1";
        int status = system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << c.arguments;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.arguments;
    }
}

} // namespace
