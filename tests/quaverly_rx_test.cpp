// Tests of quaverly-rx, the receiver without a host, against a real station
// in this process fed with a tone in real time.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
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
// Counts in the summary line: a machine-wide stall shows as an underrun or a
// re-centre there.
unsigned long long summary_count(const std::string &out, const char *what) {
    size_t at = out.find("summary ");
    if (at == std::string::npos) return 0;
    at = out.find(what, at);
    return at == std::string::npos ? 0 : strtoull(out.c_str() + at + strlen(what), nullptr, 10);
}

TEST_F(QuaverlyRxTest, ShowsTheSourcesFiguresEverySecondAndSumsThemUp) {
    // The soak's rule: a run whose receiver saw a stall of the whole machine
    // (it ran dry or re-centred) is run once more, and the second run is judged.
    ToolRun run;
    for (int attempt = 1; attempt <= 2; attempt++) {
        run = run_tool(QV_RX_TOOL, "--ports " + ports() + " --select " + sid() + " --seconds 4");
        const bool stalled =
            summary_count(run.out, "underruns ") > 0 || summary_count(run.out, "recentres ") > 0;
        if (!stalled) break;
        printf("attempt %d: the receiver saw a stall; running once more\n", attempt);
    }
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

// A station's name reaches the terminal from the network: an escape sequence
// or a bell in it must arrive as harmless characters.
TEST(QuaverlyRxNamesTest, ControlCharactersInStationNamesAreNotPrinted) {
    QvStation station;
    ASSERT_EQ(qvstream_init(&station, "quaverly-bx", "\033[2JEvil\007\033]0;t\007", "out\033[31m",
                            "out", 0, ""),
              0);
    ASSERT_EQ(qvstream_start(&station), 0);
    qvstream_set_live(&station, true);
    StationFeeder feeder;
    feeder.start(&station, ToneSpec{});
    const std::string port = std::to_string(station.port);
    ToolRun run = run_tool(QV_RX_TOOL, "--ports " + port + "-" + port + " --select " +
                                           std::string(station.sid) + " --seconds 2");
    feeder.stop();
    qvstream_destroy(&station);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("[2JEvil"), std::string::npos) << run.out;
    for (const std::string *text : {&run.out, &run.err})
        for (char c : *text)
            EXPECT_FALSE(((unsigned char)c < 0x20 && c != '\n') || c == 0x7f)
                << "control character " << (int)c << " in: " << *text;
}

TEST(QuaverlyRxUsageTest, HelpAndBadUsage) {
    // Bad usage: one line naming the problem and the values that would do.
    struct Case {
        const char *arguments;
        int code;
        const char *names; // in the one line, or in the output for code 0
    } cases[] = {
        {"--help", 0, "Browses this computer and the local network"},
        {"--version", 0, "quaverly-rx "},
        {"--rate 0", 2, "--rate must be from 8000 to 384000 Hz, not 0"},
        {"--rate 500000", 2, "--rate must be from 8000 to 384000 Hz"},
        {"--block 9000", 2, "--block must be a whole number from 1 to 8192, not 9000"},
        {"--ports 9-1", 2, "--ports must be FIRST-LAST"},
        {"--seconds", 2, "--seconds needs a value"},
        {"--seconds -1", 2, "--seconds must be 0"},
        {"--bogus", 2, "unknown option --bogus"},
        {"stray", 2, "unexpected argument stray"},
        {"--wav x.wav", 2, "--wav needs --select"},
        {"--raw", 2, "--raw needs --select"},
        {"--select a --wav x.wav --raw", 2, "choose one"},
        {"--list --select a", 2, "--list only lists"},
        {"--wait", 2, "--wait waits for a selected source"},
    };
    for (const Case &c : cases) {
        const ToolRun run = run_tool(QV_RX_TOOL, c.arguments);
        EXPECT_GE(run.code, 0) << c.arguments << ": it exits by itself";
        EXPECT_EQ(run.code, c.code) << c.arguments;
        if (c.code == 0) {
            EXPECT_NE(run.out.find(c.names), std::string::npos) << c.arguments;
            continue;
        }
        EXPECT_EQ(run.err.rfind("quaverly-rx: ", 0), 0u) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.names), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        const std::string tail = "; see quaverly-rx --help\n";
        EXPECT_TRUE(run.err.size() > tail.size() &&
                    run.err.compare(run.err.size() - tail.size(), tail.size(), tail) == 0)
            << c.arguments << ": " << run.err;
    }
}

TEST_F(QuaverlyRxTest, ListShowsATableOfTheStationsThenHowMany) {
    ToolRun run = run_tool(QV_RX_TOOL, "--list --seconds 2 --ports " + ports());
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("SID ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n" + sid() + "  \"Station Under Test\"  output    this computer"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n1 station\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("found "), std::string::npos) << "only the table: " << run.out;
}

TEST(QuaverlyRxListTest, ListWithoutStationsSaysSo) {
    // A port range where nothing listens, and no DNS-SD daemon on the test's bus.
    ToolRun run = run_tool(QV_RX_TOOL, "--list --seconds 1 --ports 1-1");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "0 stations\n");
}

// A source that never shows up is a failure, and the WAV file asked for is
// not left behind holding silence.
TEST(QuaverlyRxListTest, MissingSourceFailsAndLeavesNoFile) {
    qvtest::ScratchDir scratch("qvrecv-missing");
    ASSERT_TRUE(scratch.ok());
    const std::string wav = scratch.path("nobody.wav");
    ToolRun run =
        run_tool(QV_RX_TOOL, "--ports 1-1 --select Nobody --seconds 2 --quiet --wav " + wav);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("quaverly-rx: no source \"Nobody\" was found\n"), std::string::npos)
        << run.err;
    EXPECT_NE(access(wav.c_str(), F_OK), 0) << "a half-made " << wav << " was left";
}

// --raw: interleaved 32-bit floats at --rate on standard output, the source
// lines and the summary on standard error.
TEST_F(QuaverlyRxTest, RawWritesFloatsAtTheRateToStandardOutput) {
    ToolRun run = run_tool(QV_RX_TOOL, "--ports " + ports() + " --select " + sid() +
                                           " --rate 32000 --seconds 3 --quiet --raw");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("found " + sid()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("summary " + sid()), std::string::npos) << run.err;
    ASSERT_EQ(run.out.size() % 8, 0u);
    const size_t frames = run.out.size() / 8;
    EXPECT_NEAR((double)frames, 3 * 32000.0, 1.0);
    std::vector<float> stereo(frames * 2);
    memcpy(stereo.data(), run.out.data(), run.out.size());
    QvWavTone tone;
    ASSERT_EQ(qvwav_measure_tone(stereo.data(), 2, frames / 2, frames, 32000.0, &tone), 1);
    EXPECT_NEAR(tone.hz, 1000.0, 5.0);
    EXPECT_NEAR(tone.db, -6.0, 0.5);
}

// The station says bye: the source is "ended" and the run stops there, as
// quaverly-listen's does, long before --seconds.
TEST_F(QuaverlyRxTest, EndedStationEndsTheRun) {
    std::thread bye([this] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        feeder.stop();
        qvstream_stop(&station);
    });
    const auto started = std::chrono::steady_clock::now();
    ToolRun run =
        run_tool(QV_RX_TOOL, "--ports " + ports() + " --select " + sid() + " --seconds 30");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bye.join();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_LT(took, 20.0);
    const size_t state =
        run.out.find("state " + sid() + " \"Station Under Test\" output on this computer");
    ASSERT_NE(state, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": ended\n", state), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(sid() + " \"Station Under Test\": ended; level"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("ended, buffering"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("quaverly-rx: source " + sid() + " ended: the station said bye"),
              std::string::npos)
        << run.err;
}

} // namespace
