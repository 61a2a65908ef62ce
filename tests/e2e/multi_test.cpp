// Several broadcasts on one computer, end to end: two BX in one host process
// and one in another, each broadcasting its own tone. Every station is heard
// by a listener that checks the stream and carries its own identifier; every
// tap is live with its own tone; an RX plays each station in turn; after the
// hosts are restarted from their saved states (in the other order) the same
// identifiers come back, and an RX restored from its state plays its tone.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "toolkit/wav.h"

namespace {

using namespace e2e;

#define NEED_NAMESPACES()                                                                          \
    do {                                                                                           \
        if (!can_make_namespaces())                                                                \
            GTEST_SKIP() << "needs root: every run gets a network namespace of its own";           \
    } while (0)

// What each broadcast plays: instance names as quaverly-host gives them.
const std::map<std::string, double> kTones = {
    {"Multi", 440.0}, {"Multi 2", 660.0}, {"Solo", 880.0}};
const uint16_t kPorts[] = {47495, 47494, 47493}; // the first three station ports

std::string logs(const std::vector<const Process *> &processes) {
    std::string all;
    for (const Process *p : processes)
        all += "---- " + p->out + "\n" + slurp(p->out) + "---- " + p->err + "\n" + slurp(p->err);
    return all;
}

// The tone of the last `seconds` of a recording (0 Hz when there is none).
double tone_of(const std::string &wav, double seconds) {
    QvWavInfo info;
    float *stereo = qvwav_read(wav.c_str(), &info, nullptr, 0);
    if (!stereo) return 0.0;
    size_t from =
        info.frames > seconds * info.rate ? info.frames - (size_t)(seconds * info.rate) : 0;
    QvWavTone tone = {0, -INFINITY, 0, 0};
    int found = qvwav_measure_tone(stereo, 2, from, info.frames, info.rate, &tone);
    qvwav_free(stereo);
    return found ? tone.hz : 0.0;
}

// The JSON text value of key in line ("" when missing).
std::string json_text(const std::string &line, const std::string &key) {
    const std::string start = "\"" + key + "\":\"";
    size_t at = line.find(start);
    if (at == std::string::npos) return "";
    at += start.size();
    size_t end = line.find('"', at);
    return end == std::string::npos ? "" : line.substr(at, end - at);
}

struct Heard {
    int code = -1;
    std::string sid, name;
    double hz = 0;
};

// A listener on one station port for 3 s, recording what it hears.
Heard listen_to(uint16_t port, const Scratch &scratch, const std::string &tag,
                const NetNamespace &ns, const std::map<std::string, std::string> &env) {
    const std::string base = scratch / (tag + "-" + std::to_string(port));
    Process listener = spawn({QV_LISTEN_TOOL, "127.0.0.1", std::to_string(port), "--seconds", "3",
                              "--json", "--quiet", "--wav", base + ".wav"},
                             base + ".out", base + ".err", &ns, env);
    Heard heard;
    heard.code = finish(listener, 20);
    const std::string out = slurp(base + ".out");
    heard.sid = json_text(out, "sid");
    heard.name = json_text(out, "an");
    heard.hz = tone_of(base + ".wav", 1.5);
    return heard;
}

// Which identifier each broadcast name carries, from listeners on the three
// ports; checks each stream and its tone on the way.
std::map<std::string, std::string> stations(const Scratch &scratch, const std::string &tag,
                                            const NetNamespace &ns,
                                            const std::map<std::string, std::string> &env) {
    std::map<std::string, std::string> sids;
    for (uint16_t port : kPorts) {
        SCOPED_TRACE("port " + std::to_string(port));
        Heard heard = listen_to(port, scratch, tag, ns, env);
        EXPECT_EQ(heard.code, 0) << slurp(scratch / (tag + "-" + std::to_string(port) + ".err"));
        EXPECT_EQ(kTones.count(heard.name), 1u) << "station \"" << heard.name << "\"";
        if (!kTones.count(heard.name)) continue;
        EXPECT_EQ(heard.sid.size(), 8u);
        EXPECT_NEAR(heard.hz, kTones.at(heard.name), 2.0) << heard.name;
        EXPECT_EQ(sids.count(heard.name), 0u) << heard.name << " twice";
        sids[heard.name] = heard.sid;
    }
    std::set<std::string> distinct;
    for (const auto &entry : sids) distinct.insert(entry.second);
    EXPECT_EQ(distinct.size(), 3u) << "every station an identifier of its own";
    return sids;
}

std::vector<std::string> host_args(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {QV_HOST_TOOL, "--bundle",  QV_BUNDLE, "--class",
                                     "BX",         "--input",   "tone",    "--broadcast",
                                     "on",         "--seconds", "300"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The identifier a saved state carries (bytes 8 to 16 of its 49).
std::string state_sid(const std::string &path) {
    std::string bytes = slurp(path);
    if (bytes.size() != 49) return "(" + std::to_string(bytes.size()) + " bytes)";
    return std::string(bytes.c_str() + 8, strnlen(bytes.c_str() + 8, 9));
}

TEST(Multi, ThreeBroadcastsEachWithItsOwnStationIdentityAndTap) {
    NEED_NAMESPACES();
    NetNamespace ns;
    Scratch scratch("multi");
    auto env = host_env(scratch);

    // Two BX in one host, then one in another.
    Process two = spawn(
        host_args({"--tones", "440,660", "--name", "Multi", "--save-state", scratch / "two.state"}),
        scratch / "two.out", scratch / "two.err", &ns, env);
    ASSERT_NE(wait_for(two.out, "BX status: On air", 20), std::string::npos) << logs({&two});
    ASSERT_NE(wait_for(two.out, "BX 2 status: On air", 20), std::string::npos) << logs({&two});
    Process one =
        spawn(host_args({"--tone", "880", "--name", "Solo", "--save-state", scratch / "one.state"}),
              scratch / "one.out", scratch / "one.err", &ns, env);
    ASSERT_NE(wait_for(one.out, "BX status: On air", 20), std::string::npos) << logs({&one});

    const std::map<std::string, std::string> sids = stations(scratch, "first", ns, env);
    ASSERT_EQ(sids.size(), 3u) << logs({&two, &one});

    // Every tap live, carrying its broadcast's tone; quaverly-tap says whose.
    Process list =
        spawn({QV_TAP_TOOL, "list"}, scratch / "list.out", scratch / "list.err", &ns, env);
    ASSERT_EQ(finish(list, 20), 0);
    std::string listing = slurp(scratch / "list.out");
    std::set<std::string> taps_seen;
    for (const auto &entry : sids) {
        SCOPED_TRACE(entry.first);
        const std::string carries = entry.first + " \u00b7 sid " + entry.second + " \u00b7 port";
        size_t at = listing.find(carries);
        ASSERT_NE(at, std::string::npos) << listing;
        size_t line = listing.rfind('\n', at) + 1;
        std::string app, tap;
        std::istringstream(listing.substr(line, at - line)) >> app >> tap;
        EXPECT_EQ(app, "quaverly-bx");
        taps_seen.insert(tap);
        Process reader = spawn({QV_TAP_TOOL, "read", app, tap, "--seconds", "2", "--quiet", "--wav",
                                scratch / (tap + ".wav")},
                               scratch / (tap + ".out"), scratch / (tap + ".err"), &ns, env);
        EXPECT_EQ(finish(reader, 20), 0) << slurp(scratch / (tap + ".err"));
        EXPECT_NEAR(tone_of(scratch / (tap + ".wav"), 1.5), kTones.at(entry.first), 2.0);
    }
    EXPECT_EQ(taps_seen.size(), 3u);
    EXPECT_EQ(taps_seen.count("master"), 1u) << "the first BX on air keeps the tap readers know";

    // An RX plays each station in turn, chosen by its identifier.
    for (const auto &entry : sids) {
        SCOPED_TRACE(entry.first);
        const std::string base = scratch / ("rx-" + entry.second);
        std::vector<std::string> args = rx_args(entry.second, 48000, 6, base + ".wav");
        args.insert(args.end(), {"--save-state", base + ".state"});
        Process rx = spawn(args, base + ".out", base + ".err", &ns, env);
        EXPECT_EQ(finish(rx, 40), 0) << logs({&rx});
        EXPECT_NEAR(tone_of(base + ".wav", 2.0), kTones.at(entry.first), 2.0) << logs({&rx});
    }

    // Saved states carry each BX's identifier; restarted in the other order,
    // every host broadcasts under the same identifiers again.
    EXPECT_EQ(stop(two, 30), 0) << logs({&two});
    EXPECT_EQ(stop(one, 30), 0) << logs({&one});
    EXPECT_EQ(state_sid(scratch / "two.state"), sids.at("Multi"));
    EXPECT_EQ(state_sid(scratch / "two.state.2"), sids.at("Multi 2"));
    EXPECT_EQ(state_sid(scratch / "one.state"), sids.at("Solo"));

    Process one_again = spawn(host_args({"--tone", "880", "--load-state", scratch / "one.state"}),
                              scratch / "one2.out", scratch / "one2.err", &ns, env);
    ASSERT_NE(wait_for(one_again.out, "BX status: On air", 20), std::string::npos)
        << logs({&one_again});
    Process two_again =
        spawn(host_args({"--tones", "440,660", "--load-state", scratch / "two.state"}),
              scratch / "two2.out", scratch / "two2.err", &ns, env);
    ASSERT_NE(wait_for(two_again.out, "BX 2 status: On air", 20), std::string::npos)
        << logs({&two_again});
    ASSERT_NE(wait_for(two_again.out, "BX status: On air", 20), std::string::npos)
        << logs({&two_again});
    EXPECT_EQ(stations(scratch, "again", ns, env), sids);

    // An RX restored from its saved selection plays that station's tone.
    const std::string chosen = sids.at("Multi 2");
    std::vector<std::string> restored = {QV_HOST_TOOL,
                                         "--bundle",
                                         QV_BUNDLE,
                                         "--class",
                                         "RX",
                                         "--seconds",
                                         "6",
                                         "--load-state",
                                         scratch / ("rx-" + chosen + ".state"),
                                         "--output",
                                         scratch / "restored.wav"};
    Process rx = spawn(restored, scratch / "restored.out", scratch / "restored.err", &ns, env);
    EXPECT_EQ(finish(rx, 40), 0) << logs({&rx});
    EXPECT_NEAR(tone_of(scratch / "restored.wav", 2.0), 660.0, 2.0) << logs({&rx});

    EXPECT_EQ(stop(two_again, 30), 0) << logs({&two_again});
    EXPECT_EQ(stop(one_again, 30), 0) << logs({&one_again});
    if (HasFailure()) scratch.keep = true;
}

} // namespace
