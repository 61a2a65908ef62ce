// Tests of quaverly-frames: usage, unreadable and unsupported WAV files, the
// pictures it writes (size, meters, reduced motion, sequences) and that the
// same command always writes the same pixels.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pixel.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "toolkit/png.h"
#include "toolkit/wav.h"

#ifndef QV_FRAMES_TOOL
// Name used when the build does not define the tool's path, leaving it to be found by the shell.
#define QV_FRAMES_TOOL "quaverly-frames"
#endif

namespace {

using qvtest::ToolRun;

// Runs quaverly-frames with arguments (already shell-safe), capturing both streams.
ToolRun run_tool(const std::string &arguments) {
    return qvtest::run_tool(QV_FRAMES_TOOL, arguments);
}

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    // Pixels are stored row by row, four bytes each, so (x, y) starts at (y*w + x)*4; in a
    // 336-wide image, (2, 1) starts at byte 1352.
    Px at(int x, int y) const {
        const uint8_t *p = &rgba[((size_t)y * w + x) * 4];
        return Px{p[0], p[1], p[2], p[3]};
    }
};

// Copies w*h*4 bytes out of the reader's buffer and frees it; on failure it returns false and
// leaves image unchanged.
bool read_png(const std::string &path, Image *image) {
    int32_t w = 0, h = 0;
    uint8_t *bytes = qvpng_read_rgba(path.c_str(), &w, &h);
    if (!bytes) return false;
    image->rgba.assign(bytes, bytes + (size_t)w * (size_t)h * 4);
    free(bytes);
    image->w = w;
    image->h = h;
    return true;
}

// Reads the whole file into a string so outputs can be compared byte for byte; a file that cannot
// be opened gives an empty string.
std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A scratch directory for one test, removed with what it holds.
class QuaverlyFramesTest : public ::testing::Test {
protected:
    // Every test writes into the scratch directory, so a failure to create it stops the test
    // before anything runs.
    void SetUp() override {
        ASSERT_TRUE(scratch.ok());
        dir = scratch.path();
    }

    std::string path(const std::string &name) const { return scratch.path(name); }

    // A WAV file made of a header with the given format fields and `bytes`
    // bytes of data.
    std::string raw_wav(const std::string &name, uint16_t format, uint16_t channels, uint32_t rate,
                        uint16_t bits, uint32_t bytes) {
        // A 44-byte header followed by `bytes` zero bytes of data, which is enough for the reader
        // to reach its format checks.
        std::vector<uint8_t> h(44 + bytes, 0);
        // WAV fields are little-endian, so the low byte goes first.
        auto put16 = [&](size_t at, uint32_t v) {
            h[at] = (uint8_t)v;
            h[at + 1] = (uint8_t)(v >> 8);
        };
        auto put32 = [&](size_t at, uint32_t v) {
            put16(at, v & 0xFFFF);
            put16(at + 2, v >> 16);
        };
        memcpy(&h[0], "RIFF", 4);
        // The RIFF size counts everything after its own 8 bytes: 44 + bytes - 8.
        put32(4, 36 + bytes);
        memcpy(&h[8], "WAVEfmt ", 8);
        // A 16-byte fmt chunk, the plain PCM layout without extension fields.
        put32(16, 16);
        put16(20, format);
        put16(22, channels);
        put32(24, rate);
        // Byte rate and block align follow from the other fields; for the 24-bit stereo case they
        // are 48000*2*3 = 288000 and 6.
        put32(28, rate * channels * bits / 8);
        put16(32, channels * bits / 8);
        put16(34, bits);
        memcpy(&h[36], "data", 4);
        put32(40, bytes);
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary).write((const char *)h.data(), (std::streamsize)h.size());
        return p;
    }

    // A 16-bit stereo WAV of a sine at the given amplitude.
    std::string sine_wav(const std::string &name, double seconds, float amplitude) {
        const std::string p = path(name);
        // Writes a 1 kHz sine at 48 kHz; 0.8 s gives 38400 frames.
        QvWavWriter *w = qvwav_create(p.c_str(), 48000);
        const size_t frames = (size_t)(seconds * 48000);
        std::vector<float> l(frames);
        for (size_t i = 0; i < frames; ++i)
            l[i] = amplitude * (float)std::sin(2 * M_PI * 1000.0 * (double)i / 48000.0);
        // The same buffer goes to both planes, so left and right are identical.
        qvwav_write_planar(w, l.data(), l.data(), frames);
        qvwav_close(w);
        return p;
    }

    // Sorted names without dot entries, so frame files can be checked in order; a directory that
    // cannot be opened gives an empty list.
    std::vector<std::string> listing(const std::string &d) const {
        std::vector<std::string> names;
        if (DIR *h = opendir(d.c_str())) {
            while (dirent *e = readdir(h))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(h);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    qvtest::ScratchDir scratch{"qvframes"};
    std::string dir;
};

TEST_F(QuaverlyFramesTest, HelpAndBadUsage) {
    const ToolRun help = run_tool("--help");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("example: quaverly-frames"), std::string::npos);
    EXPECT_NE(help.out.find("ffmpeg"), std::string::npos);

    // Every case but the first two names an output.
    const std::string out = " --out " + path("x.png");
    // Each case must fail with exit code 2; every case from the third on gets --out appended, so
    // it fails for its own reason and not for a missing output.
    const char *cases[] = {
        "",
        "--tone 440",
        "--tone 440 --noise" /* two sources */,
        "--tone abc",
        "--tone 440 --fps 0",
        "--tone 440 --fps 1000",
        "--tone 440 --size 100",
        "--tone 440 --size 20x20",
        "--tone 440 --size 4096x4096 --scale 16",
        "--tone 440 --scale 0",
        "--tone 440 --at -1",
        "--tone 440 --level 3",
        "--tone 440 --clock 0",
        "--tone 440 --bogus 1",
        "--tone 440 stray",
        "--tone 440 --at",
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i]);
        const ToolRun run = run_tool(std::string(cases[i]) + (i >= 2 ? out : ""));
        EXPECT_EQ(run.code, 2);
        // rfind with position 0 only matches at the start, so this checks that the message begins
        // with the tool's name.
        EXPECT_EQ(run.err.rfind("quaverly-frames: ", 0), 0u) << run.err;
        // One line naming the problem, then where to read more; no usage dump.
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        EXPECT_NE(run.err.find("; see quaverly-frames --help"), std::string::npos) << run.err;
    }
    // A value out of range names the range.
    EXPECT_NE(
        run_tool("--tone 440 --level 3" + out).err.find("--level must be from -120 to 0 dBFS"),
        std::string::npos);
    EXPECT_EQ(run_tool("--version").code, 0);
    // The message names the option that is wrong, not the value after it.
    EXPECT_NE(run_tool("--tone 440 --bogus 1" + out).err.find("unknown option --bogus"),
              std::string::npos);
    // --out and --sequence together are rejected, and so is a span whose start is after its end.
    EXPECT_EQ(run_tool("--tone 440" + out + " --sequence " + path("s")).code, 2);
    EXPECT_EQ(run_tool("--tone 440 --sequence " + path("s") + " --from 3 --to 2").code, 2);
    // After all the bad runs the scratch directory is still empty, so neither x.png nor the
    // sequence directory was created.
    EXPECT_TRUE(listing(dir).empty()) << "nothing is written on bad usage";
}

TEST_F(QuaverlyFramesTest, UnreadableOrUnsupportedWavFilesAreExplained) {
    std::ofstream(path("text.wav")) << "not audio at all";
    struct Case {
        std::string file;
        const char *says;
    };
    // Unusable input exits with 1, which is kept apart from the usage code 2; each case names the
    // phrase its message must contain.
    const Case cases[] = {
        {path("missing.wav"), "cannot open"},
        {dir, "it is a directory"},
        {path("text.wav"), "is not a WAV file"},
        {raw_wav("pcm24.wav", 1, 2, 48000, 24, 600), "only 16-bit PCM or 32-bit float"},
        {raw_wav("pcm8.wav", 1, 1, 8000, 8, 100), "only 16-bit PCM or 32-bit float"},
        {raw_wav("alaw.wav", 6, 1, 8000, 8, 100), "only 16-bit PCM or 32-bit float"},
        {raw_wav("empty.wav", 1, 2, 48000, 16, 0), "holds no audio"},
        {raw_wav("rate0.wav", 1, 2, 0, 16, 400), "sample rate of 0 Hz is not usable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const ToolRun run = run_tool("--wav " + c.file + " --out " + path("x.png"));
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line";
    }
    // No failed run may leave an output picture behind.
    EXPECT_NE(access(path("x.png").c_str(), F_OK), 0);
}

// The picture is the scene's size times the scale; a full-scale tone lights
// the meters' top segment, silence none.
TEST_F(QuaverlyFramesTest, SingleFrameHasTheAskedSizeAndShowsTheLevel) {
    struct Case {
        const char *args;
        int scale, w, h;
        bool top_lit;
    };
    // Without --size or --scale the picture is 336×118 points at scale 2, giving 672×236; 400×150
    // at scale 3 gives 1200×450.
    const Case cases[] = {
        {"--tone 1000 --level 0", 2, 672, 236, true},
        {"--silence --scale 1", 1, 336, 118, false},
        {"--tone 1000 --level 0 --size 400x150 --scale 3", 3, 1200, 450, true},
        {"--noise --level -60 --scale 1", 1, 336, 118, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string png = path("frame.png");
        const ToolRun run = run_tool(std::string(c.args) + " --at 0.5 --quiet --out " + png);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        Image image;
        ASSERT_TRUE(read_png(png, &image));
        EXPECT_EQ(image.w, c.w);
        EXPECT_EQ(image.h, c.h);
        // Centre of the left meter's top segment: the meter block sits 54
        // points from the right edge, the room's top is 8 points down.
        const float x = (float)c.w / c.scale - 54 + 17 + 4;
        const float room_h = (float)c.h / c.scale - 31;
        const float y = 8 + room_h / 17 / 2;
        const Px top = image.at((int)(x * c.scale), (int)(y * c.scale));
        // The two colours are the lit and unlit segment; noise at -60 dBFS must leave the top
        // segment unlit, just like silence.
        EXPECT_EQ(top, c.top_lit ? (Px{255, 116, 96, 255}) : (Px{42, 50, 64, 255}));
    }
}

TEST_F(QuaverlyFramesTest, SequenceIsNumberedFromZeroOverTheAskedSpan) {
    struct Case {
        std::string args;
        int frames;
    };
    // Frame count is span times fps: (1.5 - 0.5)*10 = 10, 1*24 = 24, and the 0.8 s file at 10 fps
    // gives 8.
    const Case cases[] = {
        {"--tone 440 --fps 10 --from 0.5 --to 1.5", 10},
        {"--tone 440 --fps 24 --to 1", 24},
        {"--wav " + sine_wav("short.wav", 0.8, 0.5f) + " --fps 10", 8}, // to the end of the file
    };
    int run_number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Each case gets its own directory, so one listing never holds another case's frames.
        const std::string seq = path("seq" + std::to_string(run_number++));
        const ToolRun run = run_tool(c.args + " --scale 1 --sequence " + seq);
        ASSERT_EQ(run.code, 0) << run.err;
        const std::vector<std::string> names = listing(seq);
        ASSERT_EQ((int)names.size(), c.frames);
        for (int i = 0; i < c.frames; ++i) {
            char want[32];
            // Frames are numbered from 0 with six zero-padded digits, whatever the value of
            // --from.
            snprintf(want, sizeof want, "frame-%06d.png", i);
            EXPECT_EQ(names[i], want);
        }
        Image image;
        EXPECT_TRUE(read_png(seq + "/" + names.back(), &image));
        // Not a terminal: a summary, no progress line.
        EXPECT_EQ(run.err.find('\r'), std::string::npos);
        EXPECT_NE(run.err.find("wrote"), std::string::npos);
    }
}

// With reduced motion and no audio nothing moves, so every frame is the same
// picture; with motion the stars and craft move.
TEST_F(QuaverlyFramesTest, ReducedMotionFreezesTheScene) {
    // The span from 1 s to 4 s at 4 fps gives 12 frames in both modes.
    for (bool reduce : {true, false}) {
        SCOPED_TRACE(reduce);
        const std::string seq = path(reduce ? "still" : "moving");
        const ToolRun run =
            run_tool("--silence --fps 4 --from 1 --to 4 --scale 1 --quiet " +
                     std::string(reduce ? "--reduce-motion " : "") + "--sequence " + seq);
        ASSERT_EQ(run.code, 0) << run.err;
        const std::vector<std::string> names = listing(seq);
        ASSERT_EQ(names.size(), 12u);
        const std::string first = file_bytes(seq + "/" + names.front());
        int same = 0;
        // Counts the frames that are byte-identical to the first; with motion only the first frame
        // matches itself.
        for (const std::string &name : names) same += file_bytes(seq + "/" + name) == first;
        if (reduce) {
            EXPECT_EQ(same, 12);
        } else {
            EXPECT_EQ(same, 1);
        }
    }
}

TEST_F(QuaverlyFramesTest, SameCommandWritesTheSamePixels) {
    const std::string wav = sine_wav("tone.wav", 2.0, 0.7f);
    // The same arguments, including a fixed --clock, run twice must give identical files.
    const std::string args = "--wav " + wav + " --at 1.3 --fps 50 --clock 321.5 --quiet --out ";
    ASSERT_EQ(run_tool(args + path("a.png")).code, 0);
    ASSERT_EQ(run_tool(args + path("b.png")).code, 0);
    const std::string a = file_bytes(path("a.png"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, file_bytes(path("b.png")));
    // Another clock seeds another schedule: the craft differ.
    ASSERT_EQ(
        run_tool("--wav " + wav + " --at 1.3 --fps 50 --clock 99.25 --quiet --out " + path("c.png"))
            .code,
        0);
    // Changing only --clock must change the bytes written.
    EXPECT_NE(a, file_bytes(path("c.png")));
}

TEST_F(QuaverlyFramesTest, UnwritableOutputsFail) {
    std::ofstream(path("plain")) << "x";
    struct Case {
        std::string args;
        const char *says;
    };
    const Case cases[] = {
        {"--out " + path("no/such/dir/x.png"), "cannot write"},
        {"--sequence " + path("plain"), "cannot use"},
        {"--sequence " + path("no/such/dir"), "cannot use"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // Every case renders a short run and must exit with 1, with a message naming the problem.
        const ToolRun run = run_tool("--tone 440 --scale 1 --fps 2 --to 1 " + c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

} // namespace
