/* The editor driven as a user would, in the bundle loaded by quaverly-host
 * --editor under Xvfb (scripts/editor-tests starts the display and a private
 * network namespace). Clicks and typing are synthetic X input (xdotool);
 * what the user would see is read from the host's screenshots, and what the
 * plug-in did from the host's report: its status lines, the state it saves
 * after every edit, the station's listeners and the audio RX plays.
 *
 * BX binds the station port and RX probes the local port range: these tests
 * run alone.
 */
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pixel.h"
#include "support/process.h"
#include "toolkit/png.h"

namespace {

using qvtest::finish;
using qvtest::Process;
using qvtest::slurp;
using qvtest::spawn;
using qvtest::stop;
using qvtest::wait_for;

const size_t npos = std::string::npos;

/* ---- processes ---------------------------------------------------------- */

/* Runs a command (xdotool) to its end; its exit code. */
int run(const std::vector<std::string> &args) {
    Process p = spawn(args, "/dev/null", "/dev/null");
    return finish(p, 60);
}

/* A left click at (x, y) of the window, as a user's pointer would make it. */
void click(const std::string &window, int x, int y) {
    ASSERT_EQ(run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                   "click", "1"}),
              0);
}

/* ---- pictures ----------------------------------------------------------- */

struct Picture {
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    Px at(int x, int y) const {
        const uint8_t *p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
        return Px{p[0], p[1], p[2], p[3]};
    }
};

Picture readPng(const std::string &path) {
    Picture p;
    int32_t w = 0, h = 0;
    uint8_t *bytes = qvpng_read_rgba(path.c_str(), &w, &h);
    if (!bytes) return p;
    p.rgba.assign(bytes, bytes + static_cast<size_t>(w) * h * 4);
    free(bytes);
    p.w = w;
    p.h = h;
    return p;
}

/* Pixels that differ between a and b inside (or, with outside, outside) the
 * rectangle x, y, w, h. */
int differing(const Picture &a, const Picture &b, int x, int y, int w, int h, bool outside) {
    int n = 0;
    for (int py = 0; py < a.h; py++) {
        for (int px = 0; px < a.w; px++) {
            const bool in = px >= x && px < x + w && py >= y && py < y + h;
            if (in != outside && !(a.at(px, py) == b.at(px, py))) n++;
        }
    }
    return n;
}

int countColour(const Picture &p, int x, int y, int w, int h, Px c) {
    int n = 0;
    for (int py = y; py < y + h; py++)
        for (int px = x; px < x + w; px++) n += p.at(px, py) == c;
    return n;
}

const Px kFaceIdle{33, 38, 47, 255};
const Px kFaceArmed{240, 204, 112, 255};
const Px kTitle{233, 238, 245, 255};

/* ---- fixture ------------------------------------------------------------ */

class EditorTest : public testing::Test {
protected:
    void SetUp() override {
        if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/editor-tests)";
        char tmpl[] = "/tmp/qveditor.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (Process *p : {&bx, &rx}) stop(*p, 10);
        if (!dir.empty() && !HasFailure())
            run({"rm", "-rf", dir});
        else if (!dir.empty())
            fprintf(stderr, "editor_test: screenshots and logs kept in %s\n", dir.c_str());
    }

    Process host(const std::string &name, std::vector<std::string> args,
                 const std::map<std::string, std::string> &env = {}) {
        args.insert(args.begin(), {QV_HOST_TOOL, "--bundle", QV_BUNDLE});
        return spawn(args, dir + "/" + name + ".out", dir + "/" + name + ".err", env);
    }

    /* The editor's window id from the host's report. */
    std::string windowOf(const Process &p) {
        const size_t at = wait_for(p.out, "editor: open in window ", 30);
        if (at == npos) return "";
        const std::string text = slurp(p.out);
        return std::to_string(strtoul(text.c_str() + at + 23, nullptr, 16));
    }

    std::string dir;
    Process bx, rx;
};

TEST_F(EditorTest, BroadcastEditorShowsTheSceneAndAnswersClicksAndTyping) {
    bx = host("bx", {"--class", "BX", "--editor", "--input", "tone", "--seconds", "90",
                     "--screenshot", dir + "/idle1.png", "--after", "4", "--screenshot",
                     dir + "/idle2.png", "--after", "5", "--screenshot", dir + "/armed.png"});
    ASSERT_GT(bx.pid, 0);
    const std::string window = windowOf(bx);
    ASSERT_FALSE(window.empty()) << slurp(bx.out) << slurp(dir + "/bx.err");
    ASSERT_NE(wait_for(bx.out, "idle2.png", 30), npos);

    // The window shows the title, the idle face and a scene that moves: two
    // screenshots a second apart differ inside the scene and nowhere else.
    const Picture a = readPng(dir + "/idle1.png"), b = readPng(dir + "/idle2.png");
    ASSERT_EQ(a.w, 364);
    ASSERT_EQ(a.h, 288);
    ASSERT_EQ(b.w, 364);
    EXPECT_GT(differing(a, b, 14, 36, 336, 118, false), 200);
    EXPECT_EQ(differing(a, b, 14, 36, 336, 118, true), 0);
    EXPECT_GT(countColour(a, 100, 10, 164, 16, kTitle), 100); // "QUAVERLY BX"
    EXPECT_GT(countColour(a, 14, 240, 336, 33, kFaceIdle), 9000);
    EXPECT_EQ(a.at(20, 245), kFaceIdle);

    // A click on the button switches broadcasting on: the station takes a
    // listener, the status line and the face change.
    click(window, 182, 256);
    ASSERT_NE(wait_for(bx.out, "BX status: On air", 20), npos) << slurp(bx.out);
    Process listener = spawn({QV_LISTEN_TOOL, "127.0.0.1", "47495", "--seconds", "2", "--json"},
                             dir + "/listen.out", dir + "/listen.err");
    EXPECT_EQ(finish(listener, 60), 0) << slurp(dir + "/listen.err");
    EXPECT_NE(slurp(dir + "/listen.out").find("\"event\":\"station\""), std::string::npos)
        << slurp(dir + "/listen.out");
    usleep(400000); // a few frames for the new face
    kill(bx.pid, SIGUSR1);
    ASSERT_NE(wait_for(bx.out, "armed.png", 10), npos);
    const Picture c = readPng(dir + "/armed.png");
    ASSERT_EQ(c.w, 364);
    EXPECT_EQ(c.at(20, 245), kFaceArmed);
    EXPECT_GT(countColour(c, 14, 240, 336, 33, kFaceArmed), 9000);
    EXPECT_GT(differing(a, c, 14, 165, 336, 19, false), 20); // the status line's words

    // Typing into the name field: the saved state holds the name after every keystroke.
    click(window, 182, 213);
    usleep(300000);
    ASSERT_EQ(run({"xdotool", "type", "--delay", "120", "Desk"}), 0);
    wait_for(bx.out, "state: name \"Desk\"", 10);
    const std::string typed = slurp(bx.out);
    size_t at = 0;
    for (const char *name : {"\"D\"", "\"De\"", "\"Des\"", "\"Desk\""}) {
        at = typed.find(std::string("state: name ") + name, at);
        ASSERT_NE(at, std::string::npos) << name << " in\n" << typed;
    }
    EXPECT_EQ(stop(bx, 15), 0) << slurp(dir + "/bx.err");
}

// The keyboard layout switched while the editor is open (German after US,
// where y and z trade places): the typed text follows the layout in force.
TEST_F(EditorTest, TypingFollowsALayoutSwitchedWhileOpen) {
    if (run({"setxkbmap", "us"}) != 0) GTEST_SKIP() << "setxkbmap cannot set a layout here";
    struct BackToUs {
        ~BackToUs() { run({"setxkbmap", "us"}); }
    } backToUs;
    bx = host("bx", {"--class", "BX", "--editor", "--seconds", "60"});
    ASSERT_GT(bx.pid, 0);
    const std::string window = windowOf(bx);
    ASSERT_FALSE(window.empty()) << slurp(bx.out) << slurp(dir + "/bx.err");
    usleep(1000000);
    click(window, 182, 213);
    usleep(300000);
    ASSERT_EQ(run({"xdotool", "type", "--delay", "120", "yz"}), 0);
    ASSERT_NE(wait_for(bx.out, "state: name \"yz\"", 10), npos) << slurp(bx.out);

    ASSERT_EQ(run({"setxkbmap", "de"}), 0);
    Process query = spawn({"setxkbmap", "-query"}, dir + "/layout.out", "/dev/null");
    ASSERT_EQ(finish(query, 30), 0);
    ASSERT_NE(slurp(dir + "/layout.out").find("layout:     de"), npos)
        << slurp(dir + "/layout.out");
    usleep(500000);
    ASSERT_EQ(run({"xdotool", "type", "--delay", "120", "yz"}), 0);
    EXPECT_NE(wait_for(bx.out, "state: name \"yzyz\"", 10), npos) << slurp(bx.out);
    EXPECT_EQ(stop(bx, 15), 0) << slurp(dir + "/bx.err");
}

// With QUAVERLY_REDUCE_MOTION=1 and no audio the scene holds still; without
// it the stars drift even in silence.
TEST_F(EditorTest, ReduceMotionHoldsTheSilentSceneStill) {
    struct Case {
        const char *reduce_motion;
        bool still;
    } cases[] = {{"1", true}, {"0", false}};
    for (const Case &c : cases) {
        const std::string env = std::string("QUAVERLY_REDUCE_MOTION=") + c.reduce_motion;
        SCOPED_TRACE(env);
        const std::string one = dir + "/" + env + "-1.png", two = dir + "/" + env + "-2.png";
        Process p = host("motion",
                         {"--class", "RX", "--editor", "--seconds", "30", "--screenshot", one,
                          "--after", "3", "--screenshot", two, "--after", "4"},
                         {{"QUAVERLY_REDUCE_MOTION", c.reduce_motion}});
        ASSERT_NE(wait_for(p.out, two, 30), npos) << slurp(p.out);
        EXPECT_EQ(stop(p, 10), 0);
        const Picture a = readPng(one), b = readPng(two);
        ASSERT_EQ(a.w, 364);
        ASSERT_EQ(b.w, 364);
        EXPECT_EQ(differing(a, b, 14, 36, 336, 118, false) == 0, c.still);
    }
}

TEST_F(EditorTest, ReceiveEditorsMenuChoosesARunningStationAndPlaysIt) {
    const std::string station = "Editor Tone " + std::to_string(getpid());
    bx = host("bx", {"--class", "BX", "--input", "tone", "--tone", "1000", "--level", "-12",
                     "--broadcast", "on", "--name", station, "--seconds", "120"});
    rx = host("rx", {"--class", "RX", "--editor", "--seconds", "120", "--output", dir + "/rx.wav",
                     "--measure", "--screenshot", dir + "/listed.png", "--screenshot",
                     dir + "/open.png", "--screenshot", dir + "/playing.png"});
    ASSERT_GT(bx.pid, 0);
    ASSERT_GT(rx.pid, 0);
    const std::string window = windowOf(rx);
    ASSERT_FALSE(window.empty()) << slurp(rx.out) << slurp(dir + "/rx.err");

    // The menu lists the station once RX has found it on this computer.
    ASSERT_NE(wait_for(rx.out, station + " \u00b7 This computer", 30), npos) << slurp(rx.out);
    usleep(500000);
    kill(rx.pid, SIGUSR1);
    ASSERT_NE(wait_for(rx.out, "listed.png", 10), npos);

    // Open the menu, then pick the station: the second item, one row below
    // "No source", chosen with the keyboard as in any menu.
    click(window, 182, 204);
    usleep(500000);
    kill(rx.pid, SIGUSR1);
    ASSERT_NE(wait_for(rx.out, "open.png", 10), npos);
    ASSERT_EQ(run({"xdotool", "key", "--delay", "150", "Down", "Return"}), 0);

    wait_for(rx.out, "name \"" + station + "\"", 15);
    const std::string chosen = slurp(rx.out);
    ASSERT_NE(chosen.find("state: source"), std::string::npos) << chosen;
    ASSERT_NE(wait_for(rx.out, "> " + station + " \u00b7 This computer \u00b7 Live", 20), npos)
        << slurp(rx.out);
    sleep(3);
    kill(rx.pid, SIGUSR1);
    ASSERT_NE(wait_for(rx.out, "playing.png", 10), npos);
    const Picture before = readPng(dir + "/listed.png"), after = readPng(dir + "/playing.png");
    ASSERT_EQ(after.w, 364);
    ASSERT_EQ(after.h, 236);
    EXPECT_GT(differing(before, after, 14, 190, 336, 28, false), 50); // the menu shows the choice

    // RX plays the station: its output carries the tone at its level.
    EXPECT_EQ(stop(rx, 20), 0) << slurp(dir + "/rx.err");
    const std::string report = slurp(rx.out);
    const size_t tone = report.find("tone: ");
    ASSERT_NE(tone, std::string::npos) << report;
    double hz = 0, db = 0;
    ASSERT_EQ(sscanf(report.c_str() + tone, "tone: %lf Hz at %lf dBFS", &hz, &db), 2) << report;
    EXPECT_NEAR(hz, 1000.0, 1.0);
    EXPECT_NEAR(db, -12.0, 1.0);
}

} // namespace
