// Tests of quaverly-listen against a real station in this process and against
// small misbehaving servers on loopback.
#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"
#include "stream/wire.h"
#include "support/process.h"
#include "support/station_feeder.h"
#include "toolkit/wav.h"

#ifndef QV_LISTEN_TOOL
// This name is used only when the build defines no QV_LISTEN_TOOL, and qvtest::run_tool receives
// it exactly as written here.
#define QV_LISTEN_TOOL "quaverly-listen"
#endif

namespace {

using qvtest::ToolRun;

// Runs quaverly-listen with arguments (already shell-safe), capturing both streams.
ToolRun run_tool(const std::string &arguments) {
    return qvtest::run_tool(QV_LISTEN_TOOL, arguments);
}

// A station fed in real time with a stereo tone from a thread of its own.
class QuaverlyListenTest : public ::testing::Test {
protected:
    // The fixture owns this station. SetUp creates it and TearDown destroys it, so each test gets
    // a fresh station on its own port.
    QvStation *st = nullptr;
    StationFeeder feeder;
    static constexpr double kRate = 44100.0;
    static constexpr double kLeftHz = 1000.0, kRightHz = 1500.0;

    void SetUp() override {
        st = new QvStation;
        // The display name holds double quotes. Later tests expect the tool to print it as "Tone
        // 'Station'", which shows how the tool turns those quotes into single quotes.
        ASSERT_EQ(qvstream_init(st, "quaverly-bx", "Tone \"Station\"", "output", "out", 0, ""), 0);
        ASSERT_EQ(qvstream_start(st), 0);
    }
    void TearDown() override {
        // The feeder thread is stopped before the station is destroyed, so it never pushes audio
        // into a station that no longer exists.
        stop_feeding();
        qvstream_destroy(st);
        delete st;
    }
    // A stereo tone at a host's 44100 Hz in 512-frame chunks, converted by the station.
    void start_feeding() {
        // The host side runs at 44100 Hz, while the WAV checks expect 48000 Hz, so the station's
        // rate conversion is part of what these tests measure.
        ToneSpec tone;
        tone.rate = kRate;
        tone.chunk = 512;
        tone.left_hz = kLeftHz;
        // A left peak of 0.5 should come out near 16383 in 16-bit samples, which is the figure the
        // first test checks.
        tone.left_peak = 0.5;
        tone.right_hz = kRightHz;
        tone.right_peak = 0.25;
        feeder.start(st, tone);
    }
    void stop_feeding() { feeder.stop(); }
    // The tool takes HOST and PORT as two separate positional arguments.
    std::string target() { return "127.0.0.1 " + std::to_string(st->port); }
};

// Frequency of one channel from its zero crossings.
double tone_frequency(const std::vector<int16_t> &frames, int channel) {
    // Frames are interleaved stereo, so channel 0 is left and channel 1 is right.
    size_t count = frames.size() / 2;
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = 1; i < count; ++i) {
        int16_t a = frames[2 * (i - 1) + channel], b = frames[2 * i + channel];
        // Each sign change counts as one crossing, and a full cycle has two of them.
        if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // With fewer than two crossings there is no span to measure, so the function returns 0.
    if (crossings < 2) return 0;
    // The count is (crossings - 1) / 2 full cycles over the span from the first crossing to the
    // last, at the tool's fixed output rate. For example, 2001 crossings spread over 48000 frames
    // give 1000 Hz.
    return (double)(crossings - 1) / 2.0 / ((double)(last - first) / 48000.0);
}

TEST_F(QuaverlyListenTest, WavHoldsThePushedToneAndOutputShowsHeaderAndBlocks) {
    start_feeding();
    // mkstemps keeps the last 4 characters (".wav") and fills in the Xs. The file is closed at
    // once because the tool reopens it by path.
    char wav_path[] = "/tmp/qvlisten-XXXXXX.wav";
    int fd = mkstemps(wav_path, 4);
    close(fd);
    ToolRun run = run_tool(target() + " --seconds 1.5 --wav " + wav_path);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("station \"Tone 'Station'\" (output)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("sid " + std::string(st->sid)), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("blocks "), std::string::npos) << run.out;
    unsigned long long blocks = 0;
    // Searching back from size - 2 skips the trailing newline, so this lands on the start of the
    // last line, which holds the block count. If nothing is found, npos + 1 wraps to 0.
    size_t at = run.out.rfind("\n", run.out.size() - 2);
    ASSERT_EQ(sscanf(run.out.c_str() + at + 1, "%llu blocks", &blocks), 1) << run.out;
    // Each block is 480 frames at 48000 Hz, which is 10 ms.
    EXPECT_GE(blocks, 75u); // 1.5 s is 150 blocks; generous for a slow machine
    EXPECT_LE(blocks, 160u);

    std::ifstream in(wav_path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    unlink(wav_path);
    ASSERT_GE(bytes.size(), 44u);
    // These helpers read little-endian values at fixed offsets in the 44-byte header: 20 is the
    // format (1 is PCM), 22 the channel count, 24 the rate, 34 the bits per sample and 40 the data
    // size.
    auto u16 = [&](size_t o) { return (uint32_t)(bytes[o] | (bytes[o + 1] << 8)); };
    auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u16(20), 1u);
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 48000u);
    EXPECT_EQ(u16(34), 16u);
    uint32_t data = u32(40);
    // The file must be exactly the header plus the data, so the tool has to rewrite the size once
    // the run ends.
    ASSERT_EQ(data + 44, bytes.size());
    // Each frame is 4 bytes (two 16-bit channels), so every reported block adds 480 × 4 = 1920
    // bytes.
    EXPECT_EQ(data, blocks * 480 * 4);
    std::vector<int16_t> frames(data / 2);
    memcpy(frames.data(), bytes.data() + 44, data);
    EXPECT_NEAR(tone_frequency(frames, 0), kLeftHz, kLeftHz * 0.01);
    EXPECT_NEAR(tone_frequency(frames, 1), kRightHz, kRightHz * 0.01);
    int16_t peak = 0;
    // Only even indices are read, so this is the left channel's peak.
    for (size_t i = 0; i < frames.size(); i += 2)
        peak = std::max<int16_t>(peak, (int16_t)std::abs(frames[i]));
    EXPECT_NEAR(peak, 16383, 200);
}

TEST_F(QuaverlyListenTest, ReportsPauseLiveAndByeAsJsonLines) {
    start_feeding();
    // The director thread runs the station's timeline while the tool runs. It waits up to 1000 × 5
    // ms for a listener, then pauses, resumes and stops the station at 300 ms steps.
    std::thread director([this] {
        // The timeline starts once the tool is listening (bounded wait).
        for (int i = 0; i < 1000 && st->listeners.load() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qvstream_set_live(st, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qvstream_set_live(st, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_feeding();
        // Stopping the station sends bye, so the tool ends here well before its --seconds 20
        // limit.
        qvstream_stop(st);
    });
    // --seconds 20 is only an upper bound; the run is expected to end on bye.
    ToolRun run = run_tool(target() + " --json --seconds 20");
    director.join();
    EXPECT_EQ(run.code, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::vector<std::string> events;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        char event[32] = "";
        qvwire_json_value((const uint8_t *)line.data(), line.size(), "event", event, sizeof event);
        // Status lines are dropped because how many appear depends on timing. That leaves station,
        // paused, live and the final summary.
        if (std::string(event) != "status") events.push_back(line);
    }
    ASSERT_GE(events.size(), 4u) << run.out;
    EXPECT_NE(events[0].find("\"event\":\"station\",\"an\":\"Tone 'Station'\""), std::string::npos)
        << events[0];
    EXPECT_NE(events[0].find("\"sid\":\"" + std::string(st->sid) + "\""), std::string::npos);
    EXPECT_EQ(events[1], "{\"event\":\"state\",\"state\":\"paused\"}");
    EXPECT_EQ(events[2], "{\"event\":\"state\",\"state\":\"live\"}");
    EXPECT_NE(events.back().find("\"end\":\"the station said bye\""), std::string::npos)
        << events.back();
    // The summary counts the pause, and the discontinuity that the return to
    // live brought; no block went missing.
    const std::string &summary = events.back();
    EXPECT_NE(summary.find("\"pauses\":1,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"gaps\":0,"), std::string::npos) << summary;
    size_t at = summary.find("\"discontinuities\":");
    ASSERT_NE(at, std::string::npos) << summary;
    // The offset 18 is the length of "\"discontinuities\":", so strtol starts reading at the
    // number.
    EXPECT_GE(strtol(summary.c_str() + at + 18, nullptr, 10), 1) << summary;
}

TEST_F(QuaverlyListenTest, ProbeTellsWhatTheStationIsWithoutBeingCounted) {
    // The station runs in this process, so its log lines land in the captured standard error.
    // Finding neither "is listening" nor "left" there shows the probe was never counted as a
    // listener.
    testing::internal::CaptureStderr();
    ToolRun run = run_tool(target() + " --probe");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("station \"Tone 'Station'\" (output)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("app quaverly-bx, tref out, os linux"), std::string::npos) << run.out;
    EXPECT_EQ(log.find("is listening"), std::string::npos) << log;
    EXPECT_EQ(log.find("left"), std::string::npos) << log;
}

// ---- Failures ----------------------------------------------------------------

// A TCP socket bound to a free loopback port, which *port receives.
int bind_loopback(uint16_t *port) {
    // Binding to port 0 lets the kernel choose a free port, and getsockname then reads back the
    // one it chose.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, (sockaddr *)&a, &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// A one-shot server that answers every connection with fixed bytes.
struct FakeStation {
    int fd = -1;
    uint16_t port = 0;
    std::thread thread;
    explicit FakeStation(std::vector<uint8_t> reply) {
        fd = bind_loopback(&port);
        listen(fd, 4);
        // The reply is captured by value, so the thread keeps its own copy whatever happens to the
        // constructor's argument.
        thread = std::thread([this, reply] {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            // Shutting down the write side lets the tool read end-of-stream right after the reply,
            // while the server can still receive what the tool sends.
            shutdown(c, SHUT_WR);
            char sink[512];
            pollfd q = {c, POLLIN, 0};
            // The socket is drained until the tool closes its end or goes silent for 2 s, and only
            // then closed.
            while (poll(&q, 1, 2000) == 1 && recv(c, sink, sizeof sink, 0) > 0) {}
            close(c);
        });
    }
    ~FakeStation() {
        thread.join();
        close(fd);
    }
};

std::vector<uint8_t> text_bytes(const char *text) {
    return std::vector<uint8_t>(text, text + strlen(text));
}

std::vector<uint8_t> state_first() {
    // This is a 26-byte state message with no header before it. In the probe case the tool reports
    // its type number.
    std::vector<uint8_t> m(26);
    qvwire_encode_state(m.data(), 0);
    return m;
}

TEST(QuaverlyListenFailureTest, MalformedStationsAreRefusedWithOneLine) {
    struct Case {
        const char *what;
        std::vector<uint8_t> reply;
        const char *mode;
        const char *message;
    } cases[] = {
        {"web server", text_bytes("HTTP/1.1 400 Bad Request\r\n\r\n"), "",
         "sent a malformed stream"},
        {"web server probed", text_bytes("HTTP/1.1 400 Bad Request\r\n\r\n"), "--probe",
         "is not a stream station"},
        {"state before header", state_first(), "", "the first message is not a header"},
        {"state before header probed", state_first(), "--probe", "first message has type 3"},
        {"silent server", {}, "", "closed the connection without a header"},
        {"oversized", {0, 0, 0x20, 0x00, 'Q', 'V', 1, 1}, "", "over the limit"},
    };
    // Every case gets a fresh server, and each must fail with exit code 1 and exactly one line on
    // standard error.
    for (const Case &c : cases) {
        FakeStation fake(c.reply);
        ToolRun run =
            run_tool("127.0.0.1 " + std::to_string(fake.port) + " " + c.mode + " --seconds 2");
        EXPECT_EQ(run.code, 1) << c.what;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
    }
}

TEST(QuaverlyListenFailureTest, UnreachableStationAndBadUsage) {
    uint16_t port = 0;
    // The port is released right after binding, so connecting to it is expected to be refused.
    close(bind_loopback(&port)); // nobody listens on this port now
    ToolRun run = run_tool("127.0.0.1 " + std::to_string(port));
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("cannot reach 127.0.0.1:"), std::string::npos) << run.err;

    // Bad usage: one line naming the problem and what would do, then where to read more.
    struct Case {
        const char *arguments;
        int code;
        const char *names; // in the one line, or in the help text for code 0
    } cases[] = {
        {"", 2, "HOST and PORT are required"},
        {"127.0.0.1", 2, "HOST and PORT are required"},
        {"127.0.0.1 notaport", 2, "PORT must be a number from 1 to 65535, not notaport"},
        {"127.0.0.1 70000", 2, "PORT must be a number from 1 to 65535, not 70000"},
        {"127.0.0.1 47495 --seconds", 2, "--seconds needs a value"},
        {"127.0.0.1 47495 --seconds -1", 2, "--seconds must be 0"},
        {"127.0.0.1 47495 --bogus", 2, "unknown option --bogus"},
        {"127.0.0.1 47495 extra", 2, "unexpected argument extra"},
        {"127.0.0.1 47495 --probe --wav x.wav", 2, "cannot be used with --wav"},
        {"--help", 0, "example: quaverly-listen"},
        {"--version", 0, "quaverly-listen "},
    };
    for (const Case &c : cases) {
        ToolRun r = run_tool(c.arguments);
        EXPECT_EQ(r.code, c.code) << c.arguments;
        if (c.code == 0) {
            EXPECT_NE(r.out.find(c.names), std::string::npos) << c.arguments;
            continue;
        }
        // rfind with position 0 checks that the error text begins with "quaverly-listen: ".
        EXPECT_EQ(r.err.rfind("quaverly-listen: ", 0), 0u) << c.arguments << ": " << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << c.arguments << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.arguments << ": " << r.err;
        const std::string tail = "; see quaverly-listen --help\n";
        // This checks that the error ends with the pointer to --help.
        EXPECT_TRUE(r.err.size() > tail.size() &&
                    r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
            << c.arguments << ": " << r.err;
    }
}

// A station that says exactly this: a header, three blocks of a tone (the
// first flagged as the start of its timeline, as every connection's first
// block is) and bye.
std::vector<uint8_t> scripted_station() {
    // The script is a header, then three 480-frame blocks, then bye. Sample indices run b × 480 +
    // k, so the 1000 Hz sine continues smoothly across block boundaries.
    uint8_t header[QVWIRE_HEADER_MAX_BYTES];
    QvWireHeader h = {"quaverly-bx", "Scripted", "output", "box", "0123abcd", "out", 0, 0};
    std::vector<uint8_t> bytes(header, header + qvwire_encode_header(header, sizeof header, &h));
    for (int b = 0; b < 3; b++) {
        std::vector<float> samples(480 * 2);
        for (size_t k = 0; k < 480; k++)
            samples[2 * k] = samples[2 * k + 1] =
                0.5f * (float)sin(2 * M_PI * 1000.0 * (double)(b * 480 + (int)k) / 48000.0);
        QvWireAudio a = {};
        // Only block 0 carries the discontinuity flag. The test expects "0 discontinuities", so a
        // flag on the very first block must not be counted.
        a.flags = b == 0 ? QVWIRE_FLAG_DISCONTINUITY : 0;
        a.codec = 1;
        a.channels = 2;
        a.sequence = (uint32_t)b;
        a.frames = 480;
        a.index = (uint64_t)b * 480;
        // The buffer starts at 36 + 4 × 480 bytes and is then cut down to the length the encoder
        // reports.
        std::vector<uint8_t> block(36 + 4 * 480);
        block.resize(qvwire_encode_audio(block.data(), block.size(), &a, samples.data()));
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    uint8_t bye[8];
    // bye is appended using the length that qvwire_encode_bye returns.
    bytes.insert(bytes.end(), bye, bye + qvwire_encode_bye(bye));
    return bytes;
}

// A clean start is no discontinuity; the WAV goes down a pipe with the
// streaming header, and the text lines go to standard error instead.
TEST(QuaverlyListenScriptedTest, CleanStartAndAStreamedWavOnAPipe) {
    FakeStation fake(scripted_station());
    // Standard output is the pipe run_tool reads.
    ToolRun run = run_tool("127.0.0.1 " + std::to_string(fake.port) + " --quiet --wav /dev/stdout");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("3 blocks (0 silent, 0 discontinuities"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the station said bye"), std::string::npos) << run.err;
    const std::vector<uint8_t> bytes(run.out.begin(), run.out.end());
    // The expected size is a 44-byte header plus 3 blocks × 480 frames × 4 bytes = 5804 bytes.
    ASSERT_EQ(bytes.size(), 44u + 3 * 480 * 4);
    auto u32 = [&](size_t o) {
        return (uint32_t)bytes[o] | (uint32_t)bytes[o + 1] << 8 | (uint32_t)bytes[o + 2] << 16 |
               (uint32_t)bytes[o + 3] << 24;
    };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(4), 0xFFFFFFFFu);  // streaming: "read to the end"
    EXPECT_EQ(u32(40), 0xFFFFFFFFu); // the data size likewise
    QvWavInfo info;
    char why[256] = "";
    // Here the streaming header's 0xFFFFFFFF sizes must still decode, giving 1440 frames from the
    // bytes that follow the header.
    float *stereo = qvwav_decode(bytes.data(), bytes.size(), "piped.wav", &info, why, sizeof why);
    ASSERT_NE(stereo, nullptr) << why;
    EXPECT_EQ(info.frames, 3u * 480);
    QvWavTone tone;
    // Stride 2 from offset 0 measures the left channel across all frames.
    EXPECT_EQ(qvwav_measure_tone(stereo, 2, 0, info.frames, 48000.0, &tone), 1);
    EXPECT_NEAR(tone.hz, 1000.0, 5.0);
    qvwav_free(stereo);
}

} // namespace
