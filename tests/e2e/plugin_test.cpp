/* End to end through the bundle: one quaverly-host process runs "Quaverly BX"
 * at 48000 Hz broadcasting a 1 kHz tone at -12 dBFS; a second runs
 * "Quaverly RX" at 44100 Hz, finds the station on this computer over
 * loopback, selects it and records its output. The recording must carry the
 * tone at its frequency and level; the time from the tone's first sample at
 * BX's input to its first sample at RX's output is reported.
 *
 * BX binds the station port and RX probes the local port range, so this test
 * runs alone.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "e2e/e2e.h"
#include "support/process.h"
#include "toolkit/wav.h"

namespace {

using e2e::bx_args;
using qvtest::finish;
using qvtest::number_after;
using qvtest::Process;
using qvtest::slurp;
using qvtest::spawn;
using qvtest::stop;

const double kToneHz = 1000.0;
const double kToneDb = -12.0;
const double kOnsetSeconds = 3.0; // BX's input is silent until then, so RX is already playing

struct Exchange {
    std::string bxOut, rxOut, bxErr, rxErr;
    int bxExit = 0, rxExit = 0;
    QvWavTone tone = {0, -INFINITY, 0, 0};
    double latencyMs = NAN;
    double rate = 0;
};

Exchange runExchange(const std::string &dir, int attempt) {
    Exchange e;
    const std::string name = "E2E tone " + std::to_string(getpid()) + "-" + std::to_string(attempt);
    const std::string wav = dir + "/rx.wav";
    std::vector<std::string> bx_command = bx_args(name, 48000, 30);
    bx_command.insert(bx_command.end(),
                      {"--block", "512", "--tone", std::to_string(kToneHz), "--level",
                       std::to_string(kToneDb), "--onset", std::to_string(kOnsetSeconds)});
    Process bx = spawn(bx_command, dir + "/bx.out", dir + "/bx.err");
    usleep(300000);
    Process rx = spawn({QV_HOST_TOOL, "--bundle", QV_BUNDLE, "--class", "RX", "--rate", "44100",
                        "--block", "512", "--source", name, "--seconds", "9", "--output", wav},
                       dir + "/rx.out", dir + "/rx.err");
    e.rxExit = rx.pid > 0 ? finish(rx, 30) : -3;
    e.bxExit = bx.pid > 0 ? stop(bx, 15) : -3; // the host stops cleanly and reports
    e.bxOut = slurp(dir + "/bx.out");
    e.rxOut = slurp(dir + "/rx.out");
    e.bxErr = slurp(dir + "/bx.err");
    e.rxErr = slurp(dir + "/rx.err");

    QvWavInfo info;
    float *stereo = qvwav_read(wav.c_str(), &info, nullptr, 0);
    if (!stereo) return e;
    e.rate = info.rate;
    const double inOnset = number_after(e.bxOut, "input onset: ");
    const double outOnset = number_after(e.rxOut, "output onset: ");
    e.latencyMs = (outOnset - inOnset) * 1000;
    // Measure the last five seconds, well after the tone arrived.
    const size_t frames = info.frames;
    const size_t first = frames > size_t(5 * e.rate) ? frames - size_t(5 * e.rate) : 0;
    qvwav_measure_tone(stereo, 2, first, frames, e.rate, &e.tone);
    qvwav_free(stereo);
    return e;
}

} // namespace

TEST(PluginTwoHosts, RXRecordsBXsToneAcrossTwoHosts) {
    char dir[] = "/tmp/quaverly-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);

    // A dropout on a busy machine makes the receiver's drift correction play up
    // to 0.3 % fast for a while; a run without one is asked for up to 3 times.
    Exchange e;
    for (int attempt = 1; attempt <= 3; attempt++) {
        e = runExchange(dir, attempt);
        if (e.tone.periods > 0 && e.tone.glitches == 0) break;
        std::cout << "attempt " << attempt << ": " << e.tone.glitches << " dropouts\n";
    }
    SCOPED_TRACE("BX:\n" + e.bxOut + e.bxErr + "RX:\n" + e.rxOut + e.rxErr);
    EXPECT_EQ(e.bxExit, 0);
    EXPECT_EQ(e.rxExit, 0);
    EXPECT_NE(e.bxOut.find("BX status: Off air"), std::string::npos);
    EXPECT_NE(e.bxOut.find("BX status: On air"), std::string::npos);
    EXPECT_NE(e.rxOut.find("This computer \u00b7 Live"), std::string::npos);
    ASSERT_EQ(e.rate, 44100.0);
    ASSERT_GT(e.tone.periods, 4000);

    const double drift = e.tone.glitches ? kToneHz * 0.003 : 0.0;
    EXPECT_NEAR(e.tone.hz, kToneHz, 1.0 + drift);
    EXPECT_NEAR(e.tone.db, kToneDb, 0.5);
    EXPECT_LT(e.tone.glitches, e.tone.periods / 100);
    // About 60 ms of buffering, one block and the scheduling in between.
    EXPECT_GT(e.latencyMs, 40.0);
    EXPECT_LT(e.latencyMs, 400.0);

    char summary[160];
    snprintf(summary, sizeof summary,
             "RX recorded %.2f Hz at %.2f dBFS; BX input to RX output %.1f ms; %ld dropouts",
             e.tone.hz, e.tone.db, e.latencyMs, e.tone.glitches);
    std::cout << summary << "\n";
    RecordProperty("frequency_hz", std::to_string(e.tone.hz));
    RecordProperty("level_dbfs", std::to_string(e.tone.db));
    RecordProperty("latency_ms", std::to_string(e.latencyMs));

    for (const char *f : {"bx.out", "bx.err", "rx.out", "rx.err", "rx.wav"})
        unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
}

namespace {

// quaverly-host's exit status says whether it did what was asked; bad usage is
// one line naming the problem, then where to read more.
TEST(HostToolTest, ExitStatusAndOneLineUsage) {
    const std::string host = std::string("'") + QV_HOST_TOOL + "' ";
    const std::string bundle = std::string(" --bundle '") + QV_BUNDLE + "'";
    char dir[] = "/tmp/quaverly-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string home = std::string(dir) + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/.vst3").c_str(), 0755), 0);
    ASSERT_EQ(symlink(QV_BUNDLE, (home + "/.vst3/Quaverly.vst3").c_str()), 0);
    const std::string empty_home = std::string(dir) + "/empty";
    ASSERT_EQ(mkdir(empty_home.c_str(), 0755), 0);
    // Every case runs inside a network namespace of its own where one can be
    // made: other tests' stations come and go on the station ports, and the case
    // that needs them all taken must not find one freed half way through.
    auto run_cases = [&] {
        // Sockets in the way of every station port BX may take (other programs, or
        // other stations if some run here: either way the ports are taken).
        std::vector<int> holders;
        for (uint16_t port = 47480; port <= 47497; port++) {
            int holder = socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            // A port another test's station holds now may be free a moment later,
            // in the middle of the case: wait (a while) to hold it ourselves.
            bool held = false;
            for (int attempt = 0; attempt < 200 && !held; attempt++) {
                held = bind(holder, (sockaddr *)&address, sizeof address) == 0 &&
                       listen(holder, 4) == 0;
                if (!held) usleep(50000);
            }
            if (!held)
                printf("port %u is already taken here, which the case below needs anyway\n", port);
            holders.push_back(holder);
        }

        struct Case {
            std::string arguments;
            int code;
            const char *says; // on standard error (standard output for code 0 without --quiet)
            bool one_line;
        } cases[] = {
            {"--rate 3 --class BX", 2, "--rate wants 8000 to 384000, not 3", true},
            {"--class BX --bogus", 2, "unknown option --bogus", true},
            {"--class BX --seconds", 2, "--seconds needs a value", true},
            {"--class BX --seconds -1", 2, "--seconds wants 0 (until interrupted) to 3600, not -1",
             true},
            {"--seconds 1", 2, "say which plug-in to run", true},
            {"--version", 0, "quaverly-host ", false},
            {"--class BX --bundle /nonexistent/Quaverly.vst3", 1, "cannot load /nonexistent",
             false},
            {"--class Nobody" + bundle, 1, "no class \"Nobody\"", false},
            {"--class RX --source Nobody --seconds 1 --quiet" + bundle, 1,
             "source \"Nobody\" was never listed", false},
            {"--class BX --broadcast on --seconds 2 --quiet" + bundle, 1,
             "the broadcast never went on air: every station port (47480 to 47497) is in use",
             false},
            // Letter case does not matter; options of the other class are warned about.
            {"--class rx --broadcast on --seconds 0.2 --quiet" + bundle, 0,
             "warning: --broadcast and --name apply to BX only", false},
            {"--class BX --source Studio --seconds 0.2 --quiet" + bundle, 0,
             "warning: --source applies to RX only", false},
            {"--class BX --tone 440 --input noise --seconds 0.2 --quiet" + bundle, 0,
             "warning: --tone applies to --input tone only", false},
            // The bundle is found where hosts look, or its absence is explained.
            {"HOME=" + home + " --list", 0, "Quaverly BX", false},
            {"HOME=" + empty_home + " --class BX", 1, "give its path with --bundle PATH", false},
        };
        for (const Case &c : cases) {
            std::string command = host + c.arguments;
            if (c.arguments.rfind("HOME=", 0) == 0) {
                const size_t space = c.arguments.find(' ');
                command = c.arguments.substr(0, space) + " " + host + c.arguments.substr(space + 1);
                // No installed bundle may stand in for the missing one.
                if (c.code == 1) {
                    struct stat info;
                    if (stat("/usr/lib/vst3/Quaverly.vst3", &info) == 0 ||
                        stat("/usr/local/lib/vst3/Quaverly.vst3", &info) == 0)
                        continue;
                }
            }
            const qvtest::ToolRun run = qvtest::run_tool("/usr/bin/env", command);
            EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.out << run.err;
            const std::string &said =
                c.code == 0 && c.arguments.find("--quiet") == std::string::npos ? run.out : run.err;
            EXPECT_NE(said.find(c.says), std::string::npos) << c.arguments << ": " << said;
            if (c.one_line) {
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1)
                    << c.arguments << ": " << run.err;
            }
            if (c.code == 2) {
                EXPECT_NE(run.err.find("; see quaverly-host --help\n"), std::string::npos)
                    << c.arguments << ": " << run.err;
            }
        }
        for (int holder : holders) close(holder);
    };
    e2e::NetNamespace own_network;
    if (own_network.ok())
        own_network.run_inside(run_cases);
    else
        run_cases();
    unlink((home + "/.vst3/Quaverly.vst3").c_str());
    rmdir((home + "/.vst3").c_str());
    rmdir(home.c_str());
    rmdir(empty_home.c_str());
    rmdir(dir);
}

// --tone alone plays the tone; the output is written and measured.
TEST(HostToolTest, ToneAloneChoosesTheToneInput) {
    char dir[] = "/tmp/quaverly-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wav = std::string(dir) + "/bx.wav";
    const qvtest::ToolRun run =
        qvtest::run_tool(QV_HOST_TOOL, std::string("--bundle '") + QV_BUNDLE +
                                           "' --class BX --tone 440 --seconds 1.5 --quiet "
                                           "--measure --output " +
                                           wav);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NEAR(number_after(run.out, "tone: "), 440.0, 1.0) << run.out;
    unlink(wav.c_str());
    rmdir(dir);
}

} // namespace
