// Tests of quaverly-tap against real taps published by child processes of this
// test: usage, the listing, following a tap to a WAV file or standard output,
// and how each way of ending is reported.
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch_dir.h"
#include "toolkit/wav.h"
#include "vivid/tap/tap.h"

#ifndef QV_TAP_TOOL
// posix_spawn does not search PATH, so this name must work as a path unless the build defines
// QV_TAP_TOOL.
#define QV_TAP_TOOL "quaverly-tap"
#endif

// environ is passed to every child, so QUAVERLY_TAP_DIR set by the environment below reaches the
// tool and the publishers.
extern char **environ;

namespace {

// g_root is set once in TapDirEnvironment::SetUp, before any test runs. Output files for tool runs
// are also kept here.
std::string g_root; // private temporary folder; the tap directory is inside it

class TapDirEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // There is one scratch folder for the whole test program, shared by all tests.
        scratch_ = std::make_unique<qvtest::ScratchDir>("quaverly_tap_test");
        ASSERT_TRUE(scratch_->ok());
        g_root = scratch_->path();
        // The variable is set in this process so that vivid_tap_* calls here and in forked
        // publishers use the same directory as the spawned tool.
        setenv("QUAVERLY_TAP_DIR", (g_root + "/taps").c_str(), 1);
    }
    // This fails if the folder cannot be removed, for example when a test leaves files it cannot
    // clean up.
    void TearDown() override { EXPECT_TRUE(scratch_->remove()); }

private:
    std::unique_ptr<qvtest::ScratchDir> scratch_;
};
// The environment is registered during static initialisation, and gtest takes ownership of the
// object.
const auto *g_environment = ::testing::AddGlobalTestEnvironment(new TapDirEnvironment);

using qvtest::now_seconds;
using qvtest::slurp;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---- The tool as a process ---------------------------------------------------

struct Tool {
    pid_t pid = -1;
    std::string out_path, err_path;

    // Starts quaverly-tap with args; standard output goes to stdout_fd when
    // given, else to a file.
    bool start(const std::vector<std::string> &args, int stdout_fd = -1) {
        // The counter gives each run its own .out and .err files, so earlier runs are never
        // overwritten.
        static int serial = 0;
        std::string stem = g_root + "/run" + std::to_string(++serial);
        out_path = stem + ".out";
        err_path = stem + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error always goes to a file, which lets wait_for_err and err() reread it while
        // the tool is still running.
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char *> argv = {const_cast<char *>(QV_TAP_TOOL)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        bool ok = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        return ok;
    }
    // Waits up to seconds for the tool to say something on standard error.
    bool wait_for_err(const std::string &part, double seconds = 10) {
        // The error file is reread every 10 ms until it contains part or the time runs out.
        for (double until = now_seconds() + seconds; now_seconds() < until; usleep(10000))
            if (contains(err(), part)) return true;
        return false;
    }
    // Exit status, or -1 when it did not end in time (then it is killed).
    int finish(double seconds = 20) {
        for (double until = now_seconds() + seconds; now_seconds() < until; usleep(10000)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A death by signal is reported as 128 plus the signal number, as shells do.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        // On timeout the child is killed and reaped, so no zombie is left and the caller gets -1.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    std::string out() const { return slurp(out_path); }
    std::string err() const { return slurp(err_path); }
    ~Tool() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Result {
    int code;
    std::string out, err;
};

Result run(const std::vector<std::string> &args) {
    Tool tool;
    // If the tool could not be started, the result is -1 with "not started". A timeout in finish
    // also gives -1.
    if (!tool.start(args)) return {-1, "", "not started"};
    int code = tool.finish();
    return {code, tool.out(), tool.err()};
}

// ---- Publishers in child processes --------------------------------------------

enum class Signal { Numbered, Sine };
// With Close the publisher calls vivid_tap_close. With Die it returns without closing, leaving the
// tap as an exiting process would.
enum class Ending { Close, Die };

// A child process that publishes app.name and writes 480 frames every 10 ms,
// in real time at 48000 Hz, until told to stop; then it closes the tap or
// exits without closing it.
class Publisher {
public:
    bool start(const char *app, const char *name, uint32_t channels, Signal signal, Ending ending) {
        // ready tells the parent the tap is published. stop works by being closed: its read end
        // becomes readable at end-of-file.
        int ready[2], stop[2];
        // Close-on-exec: a tool started meanwhile must not hold the stop pipe open.
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            close(ready[0]);
            close(stop[1]);
            // _exit keeps the child from running this process's exit handlers or flushing stdio
            // buffers copied from the parent.
            _exit(publish(app, name, channels, signal, ending, ready[1], stop[0]));
        }
        close(ready[1]);
        close(stop[0]);
        stop_ = stop[1];
        char byte = 0;
        // If the child fails before writing, its end of ready closes, read returns 0, and start
        // returns false.
        bool ok = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return ok;
    }
    // Closing the stop pipe ends the child's loop. The child's exit code is returned: 0 after a
    // normal run, 3 if publishing failed, 4 if the ready byte could not be written. A second call
    // finds pid_ at -1 and returns -1.
    int stop() {
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Publisher() { stop(); }

private:
    static int publish(const char *app, const char *name, uint32_t channels, Signal signal,
                       Ending ending, int ready, int stop) {
        VividTap *tap = vivid_tap_publish(app, name, channels, 0, nullptr, 0, 48000.0);
        if (!tap) return 3;
        char byte = 1;
        if (write(ready, &byte, 1) != 1) return 4;
        std::vector<float> left(480), right(480);
        uint64_t frame = 0;
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        // The loop is bounded at 60 s even if stop is never closed.
        for (double until = now_seconds() + 60; now_seconds() < until;) {
            struct pollfd p = {stop, POLLIN, 0};
            // A zero timeout checks the pipe without blocking, so it does not disturb the 10 ms
            // pacing.
            if (poll(&p, 1, 0) == 1) break;
            for (size_t i = 0; i < 480; i++, frame++) {
                if (signal == Signal::Numbered) {
                    // The frame number is split into its low 16 bits on the left and the rest on
                    // the right. Both parts are small integers, so float holds them exactly and
                    // the reader can rebuild the number.
                    left[i] = (float)(frame & 0xffff);
                    right[i] = (float)(frame >> 16);
                } else {
                    left[i] = right[i] = 0.5f * (float)sin(2 * M_PI * 1000.0 * frame / 48000.0);
                }
            }
            // By this point frame has moved 480 past the block, so frame - 480 is the index of the
            // block's first frame.
            vivid_tap_write(tap, left.data(), right.data(), 480, frame - 480);
            vivid_tap_tick(tap, nullptr);
            // Deadlines are absolute and 10 ms apart, so a late wake-up does not push later blocks
            // back.
            next.tv_nsec += 10000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                next.tv_sec++;
            }
            // clock_nanosleep returns non-zero when interrupted, and the loop sleeps again toward
            // the same deadline.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {}
        }
        if (ending == Ending::Close) vivid_tap_close(tap);
        return 0;
    }
    pid_t pid_ = -1;
    int stop_ = -1;
};

// ---- Tests ---------------------------------------------------------------------

TEST(QuaverlyTapTest, HelpAndBadUsage) {
    Result help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(contains(help.out, "usage: quaverly-tap list"));
    EXPECT_TRUE(contains(help.out, "quaverly-tap read quaverly-bx master --raw"));
    // -h after the positional arguments still prints help and exits with 0.
    EXPECT_EQ(run({"read", "a", "b", "-h"}).code, 0);

    // Each of these must exit with 2, write exactly one line to standard error and nothing to
    // standard output.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frob"},
        {"list", "extra"},
        {"read"},
        {"read", "app"},
        {"read", "app", "tap", "third"},
        {"read", "app", "tap", "--bogus"},
        {"read", "app", "tap", "--seconds"},
        {"read", "app", "tap", "--seconds", "-1"},
        {"read", "app", "tap", "--seconds", "ten"},
        {"read", "app", "tap", "--wav"},
        {"read", "app", "tap", "--wav", "x.wav", "--raw"},
    };
    for (const auto &args : bad) {
        std::string line;
        for (const std::string &a : args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(contains(r.err, "quaverly-tap: ")) << r.err;
        // One line naming the problem, then where to read more; no usage dump.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(contains(r.err, "; see quaverly-tap --help\n")) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_TRUE(contains(run({"read", "app", "tap", "--seconds", "-1"}).err,
                         "--seconds must be 0 (until the tap ends) or more, not -1"));
    Result version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(contains(version.out, "quaverly-tap ")) << version.out;
}

TEST(QuaverlyTapTest, ListShowsEveryLiveTap) {
    Result none = run({"list"});
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.out.empty());
    // With no publishers the listing is empty, and the explanation goes to standard error.
    EXPECT_TRUE(contains(none.err, "no live taps in " + g_root + "/taps")) << none.err;

    Publisher stereo, mono;
    // Stereo runs as "Quaverly BX" and mono as "Voice 1". The rows below expect "quaverly-bx" and
    // "voice-1", so listed names are lower-cased with spaces turned into hyphens.
    ASSERT_TRUE(stereo.start("Quaverly BX", "master", 2, Signal::Sine, Ending::Close));
    ASSERT_TRUE(mono.start("recorder", "Voice 1", 1, Signal::Sine, Ending::Close));
    Result listed = run({"list"});
    EXPECT_EQ(listed.code, 0);
    std::istringstream lines(listed.out);
    std::string heading, row;
    std::getline(lines, heading);
    EXPECT_TRUE(contains(heading, "APPLICATION") && contains(heading, "LISTENERS") &&
                contains(heading, "PID") && contains(heading, "AGE") &&
                contains(heading, "CARRIES"))
        << heading;
    std::vector<std::string> rows;
    while (std::getline(lines, row)) rows.push_back(row);
    ASSERT_EQ(rows.size(), 2u) << listed.out;
    // Sorting puts quaverly-bx before recorder whatever order the tool lists them in.
    std::sort(rows.begin(), rows.end());
    // application, name, rate, channels, listeners, pid, age
    char app[64], name[64], age[32];
    double rate;
    unsigned channels;
    int listeners, pid;
    ASSERT_EQ(sscanf(rows[0].c_str(), "%63s %63s %lf %u %d %d %31s", app, name, &rate, &channels,
                     &listeners, &pid, age),
              7)
        << rows[0];
    EXPECT_STREQ(app, "quaverly-bx");
    EXPECT_STREQ(name, "master");
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(listeners, 0);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(contains(age, "s")) << age;
    EXPECT_EQ(rows[0].substr(rows[0].size() - 3), "  -") << "a tap without a note carries -";
    ASSERT_EQ(sscanf(rows[1].c_str(), "%63s %63s %lf %u", app, name, &rate, &channels), 4);
    EXPECT_STREQ(app, "recorder");
    EXPECT_STREQ(name, "voice-1");
    EXPECT_EQ(channels, 1u);

    Tool reader; // a reader holds a slot that the listing counts
    // Waiting for "reading" makes sure the reader holds its slot before the listener count is
    // checked.
    ASSERT_TRUE(reader.start({"read", "quaverly-bx", "master"}));
    ASSERT_TRUE(reader.wait_for_err("reading"));
    EXPECT_TRUE(contains(run({"list"}).out, "master")) << "still listed while read";
    VividTapInfo infos[4];
    // The in-process listing must agree with the tool and count the one reader on master.
    ASSERT_EQ(vivid_tap_list(infos, 4), 2);
    int counted = 0;
    for (const VividTapInfo &info : infos)
        if (!strcmp(info.name, "master")) counted = info.listeners;
    EXPECT_EQ(counted, 1);
    // SIGINT is the normal way to end a read, so exit code 0 is expected.
    kill(reader.pid, SIGINT);
    EXPECT_EQ(reader.finish(), 0);
}

TEST(QuaverlyTapTest, MissingTapListsTheLiveOnes) {
    Result nothing = run({"read", "quaverly-bx", "master"});
    EXPECT_EQ(nothing.code, 1);
    EXPECT_TRUE(contains(nothing.err, "no live tap quaverly-bx.master in")) << nothing.err;
    EXPECT_TRUE(contains(nothing.err, "no taps are live")) << nothing.err;

    Publisher publisher;
    ASSERT_TRUE(publisher.start("quaverly-bx", "master", 2, Signal::Sine, Ending::Close));
    // The error shows the wanted name lower-cased and lists each live tap with its rate and
    // channel count.
    Result typo = run({"read", "Quaverly-BX", "mastr"});
    EXPECT_EQ(typo.code, 1);
    EXPECT_TRUE(contains(typo.err, "no live tap quaverly-bx.mastr in")) << typo.err;
    EXPECT_TRUE(contains(typo.err, "  quaverly-bx master  (48000 Hz, 2 ch)")) << typo.err;
}

TEST(QuaverlyTapTest, RawOutputCarriesEveryFrameInOrder) {
    Publisher publisher;
    ASSERT_TRUE(publisher.start("raw", "t", 2, Signal::Numbered, Ending::Close));
    // 0.5 s at 48000 Hz is 24000 frames, and 2 channels × 4 bytes make 192000 bytes.
    Result r = run({"read", "raw", "t", "--raw", "--seconds", "0.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "reading raw.t: 48000 Hz, 2 channels, 32-bit float")) << r.err;
    EXPECT_TRUE(contains(r.err, "done (0.5 s read, 0 frames lost)")) << r.err;
    ASSERT_EQ(r.out.size(), 24000u * 2 * sizeof(float));
    std::vector<float> samples(24000 * 2);
    memcpy(samples.data(), r.out.data(), r.out.size());
    // The first frame is wherever the tool joined. Each later frame must be exactly one more, so
    // no frame is lost, repeated or out of order.
    uint64_t first = (uint64_t)samples[0] | (uint64_t)samples[1] << 16;
    for (size_t i = 0; i < 24000; i++) {
        uint64_t frame = (uint64_t)samples[2 * i] | (uint64_t)samples[2 * i + 1] << 16;
        ASSERT_EQ(frame, first + i) << i;
    }
}

TEST(QuaverlyTapTest, MonoTapBecomesAStereoWav) {
    Publisher publisher;
    ASSERT_TRUE(publisher.start("wav", "mono", 1, Signal::Sine, Ending::Close));
    const std::string wav = g_root + "/mono.wav";
    Result r = run({"read", "wav", "mono", "--wav", wav, "--seconds", "1", "--quiet"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << "--quiet: " << r.err;
    QvWavInfo info;
    float *stereo = qvwav_read(wav.c_str(), &info, nullptr, 0);
    ASSERT_NE(stereo, nullptr);
    EXPECT_EQ(info.rate, 48000u);
    EXPECT_EQ(info.channels, 2);
    // One second at 48000 Hz gives 48000 frames, and the mono tap is written into both channels.
    EXPECT_EQ(info.frames, 48000u);
    for (size_t channel = 0; channel < 2; channel++) {
        QvWavTone tone;
        ASSERT_EQ(qvwav_measure_tone(stereo + channel, 2, 0, info.frames, 48000, &tone), 1);
        EXPECT_NEAR(tone.hz, 1000.0, 0.5);
        // A peak of 0.5 is 20 × log10(0.5), about -6.02 dB.
        EXPECT_NEAR(tone.db, 20 * log10(0.5), 0.2);
        EXPECT_EQ(tone.glitches, 0);
    }
    qvwav_free(stereo);
}

// How each way of ending shows: the publisher closing, dying, Ctrl-C, and the
// output going away.
TEST(QuaverlyTapTest, EveryEndingIsExplainedWithItsExitStatus) {
    // Expected exits are 0 when the publisher closes, 1 when it dies, 0 for SIGINT, and 1 when
    // standard output has no reader.
    enum class How { PublisherCloses, PublisherDies, Interrupt, OutputCloses };
    struct Case {
        const char *label;
        How how;
        int code;
        const char *message;
    } cases[] = {
        {"publisher closes", How::PublisherCloses, 0, "ended: its publisher closed it"},
        {"publisher dies", How::PublisherDies, 1, "is gone without closing it"},
        {"interrupted", How::Interrupt, 0, "stopped ("},
        {"output closed", How::OutputCloses, 1, "cannot write standard output"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Publisher publisher;
        ASSERT_TRUE(publisher.start("ends", "t", 2, Signal::Sine,
                                    c.how == How::PublisherDies ? Ending::Die : Ending::Close));
        int out[2];
        // Once the parent closes out[1], the tool's descriptor 1 is the only write end. In the
        // OutputCloses case, closing out[0] leaves no reader at all.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        Tool tool;
        ASSERT_TRUE(tool.start({"read", "ends", "t", "--raw"}, out[1]));
        close(out[1]);
        if (c.how == How::OutputCloses) close(out[0]);
        ASSERT_TRUE(tool.wait_for_err("reading ends.t"));
        if (c.how == How::PublisherCloses || c.how == How::PublisherDies) {
            // The tool gets 200 ms of frames before the publisher ends.
            usleep(200000);
            EXPECT_EQ(publisher.stop(), 0);
        }
        if (c.how == How::Interrupt) kill(tool.pid, SIGINT);
        if (c.how != How::OutputCloses) {
            // Drain the pipe so the tool never blocks on it.
            char sink[65536];
            // The loop reads until end-of-file, which comes when the tool exits, or until an
            // error, with a 10 s limit.
            for (double until = now_seconds() + 10; now_seconds() < until;)
                if (read(out[0], sink, sizeof sink) <= 0) break;
            close(out[0]);
        }
        EXPECT_EQ(tool.finish(), c.code);
        std::string err = tool.err();
        EXPECT_TRUE(contains(err, c.message)) << err;
    }
}

// A neighbour cuts the tap file short while the tool reads it: the tool must
// not die of the fault, and follows the file the publisher makes anew.
TEST(QuaverlyTapTest, ReadingFollowsTheTapWhenItsFileIsCutShort) {
    Publisher publisher;
    ASSERT_TRUE(publisher.start("cut", "t", 2, Signal::Sine, Ending::Close));
    Tool tool;
    ASSERT_TRUE(tool.start({"read", "cut", "t", "--seconds", "2", "--raw"}));
    ASSERT_TRUE(tool.wait_for_err("reading cut.t"));
    usleep(300000);
    // The tap file is truncated to zero length after 300 ms of reading.
    ASSERT_EQ(truncate((std::string(vivid_tap_dir()) + "/cut.t.tap").c_str(), 0), 0);
    EXPECT_EQ(tool.finish(), 0) << tool.err();
    EXPECT_TRUE(contains(tool.err(), "cut.t was cut short; following its new file")) << tool.err();
    EXPECT_EQ(publisher.stop(), 0);
    // Two seconds of frames arrived in all, across both files.
    EXPECT_EQ(tool.out().size(), (size_t)2 * 48000 * 2 * 4);
}

// A tap directory that another user could swap taps in is refused by name.
TEST(QuaverlyTapTest, UnsafeTapDirectoryIsAnErrorWithItsReason) {
    // The target is world-writable with the sticky bit, and the link points to it. The error below
    // names the link itself.
    const std::string target = g_root + "/shared-target", link = g_root + "/shared-link";
    ASSERT_EQ(mkdir(target.c_str(), 01777), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string own = vivid_tap_dir();
    // The variable is switched only around the two runs and then restored, so later tests use the
    // scratch tap directory again.
    setenv("QUAVERLY_TAP_DIR", link.c_str(), 1);
    Result listed = run({"list"});
    Result read = run({"read", "a", "b"});
    setenv("QUAVERLY_TAP_DIR", own.c_str(), 1);
    const std::string reason = "TAP DIRECTORY " + link + " IS A SYMBOLIC LINK";
    EXPECT_EQ(listed.code, 1);
    EXPECT_TRUE(contains(listed.err, reason)) << listed.err;
    EXPECT_EQ(read.code, 1);
    EXPECT_TRUE(contains(read.err, reason)) << read.err;
    // The link and its target are removed so that the scratch folder's removal at the end can
    // succeed.
    unlink(link.c_str());
    rmdir(target.c_str());
}

} // namespace
