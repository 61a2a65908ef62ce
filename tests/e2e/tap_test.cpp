/* End to end through a tap: quaverly-host runs "Quaverly BX" at 48000 Hz
 * broadcasting a 1 kHz tone at -12 dBFS; `quaverly-tap read ... --raw` follows
 * BX's tap and pipes it into sox, which writes a WAV file. The recording must
 * be exactly as long as asked and carry the tone at its frequency and level.
 *
 * BX binds the station port, so this test runs alone.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e.h"
#include "support/process.h"
#include "toolkit/wav.h"

namespace {

using e2e::bx_args;
using qvtest::finish;
using qvtest::Process;
using qvtest::slurp;
using qvtest::spawn;
using qvtest::stop;

const double kToneHz = 1000.0;
const double kToneDb = -12.0;
const int kSeconds = 4;

bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

} // namespace

TEST(TapThroughSox, ToneBroadcastByBXIsRecordedFromItsTapThroughSox) {
    ASSERT_EQ(system("command -v sox >/dev/null"), 0)
        << "sox is missing (scripts/setup installs it)";
    char dir[] = "/tmp/quaverly-e2e-tap-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string work = dir;
    // A private tap directory, shared by BX, quaverly-tap and this test.
    setenv("QUAVERLY_TAP_DIR", (work + "/taps").c_str(), 1);
    const std::string tap_file = work + "/taps/quaverly-bx.master.tap";

    std::vector<std::string> bx_command =
        bx_args("Tap tone " + std::to_string(getpid()), 48000, 40);
    bx_command.insert(bx_command.end(), {"--block", "512", "--tone", std::to_string(kToneHz),
                                         "--level", std::to_string(kToneDb)});
    Process bx = spawn(bx_command, work + "/bx.out", work + "/bx.err");
    ASSERT_GT(bx.pid, 0);
    bool published = false;
    for (int i = 0; i < 200 && !published; i++) {
        published = exists(tap_file);
        if (!published) usleep(50000);
    }

    const std::string wav = work + "/tap.wav";
    // pipefail: the pipeline fails when either program does.
    const std::string pipeline =
        "set -o pipefail; '" + std::string(QV_TAP_TOOL) +
        "' read quaverly-bx master --raw --seconds " + std::to_string(kSeconds) +
        " | sox -t raw -e floating-point -b 32 -c 2 -r 48000 - '" + wav + "'";
    Process reader;
    if (published)
        reader = spawn({"/bin/bash", "-c", pipeline}, work + "/tap.out", work + "/tap.err");
    int reader_exit = reader.pid > 0 ? finish(reader, 30) : -3;
    int bx_exit = stop(bx, 15);
    const std::string tap_err = slurp(work + "/tap.err");
    SCOPED_TRACE("BX:\n" + slurp(work + "/bx.out") + slurp(work + "/bx.err") +
                 "quaverly-tap | sox:\n" + tap_err);
    ASSERT_TRUE(published) << "BX never published its tap " << tap_file;
    EXPECT_EQ(reader_exit, 0);
    EXPECT_EQ(bx_exit, 0);
    EXPECT_NE(tap_err.find("reading quaverly-bx.master: 48000 Hz, 2 channels"), std::string::npos);
    EXPECT_NE(tap_err.find(", 0 frames lost)"), std::string::npos);

    QvWavInfo info;
    float *stereo = qvwav_read(wav.c_str(), &info, nullptr, 0);
    ASSERT_NE(stereo, nullptr) << "sox wrote no readable WAV";
    EXPECT_EQ(info.rate, 48000u);
    EXPECT_EQ(info.frames, (uint64_t)kSeconds * 48000);
    for (size_t channel = 0; channel < 2; channel++) {
        SCOPED_TRACE(channel == 0 ? "left" : "right");
        QvWavTone tone;
        ASSERT_EQ(qvwav_measure_tone(stereo + channel, 2, 0, info.frames, 48000, &tone), 1);
        EXPECT_NEAR(tone.hz, kToneHz, 0.5);
        EXPECT_NEAR(tone.db, kToneDb, 0.3);
        EXPECT_GT(tone.periods, kSeconds * 1000 - 10);
        EXPECT_EQ(tone.glitches, 0) << "the tap delivers the host's blocks without a gap";
        if (channel == 0) {
            char summary[128];
            snprintf(summary, sizeof summary, "sox recorded %.3f Hz at %.2f dBFS from BX's tap",
                     tone.hz, tone.db);
            std::cout << summary << "\n";
            RecordProperty("frequency_hz", std::to_string(tone.hz));
            RecordProperty("level_dbfs", std::to_string(tone.db));
        }
    }
    qvwav_free(stereo);

    for (const char *f : {"bx.out", "bx.err", "tap.out", "tap.err", "tap.wav"})
        unlink((work + "/" + f).c_str());
    rmdir((work + "/taps").c_str());
    rmdir(dir);
}
