/* quaverly-host: a small headless VST 3 host for the Quaverly bundle.
 *
 * It loads a bundle, lists its classes or creates one of them, and runs the
 * plug-in's process() on its own real-time-paced thread at a chosen rate and
 * block size, fed from a tone, noise, a WAV file or silence. On the main
 * thread it sets the parameters, selects RX's source, and polls the panel
 * snapshot (Quaverly::IPanelBridge, reached through queryInterface) to print
 * the status line and the source menu whenever they change. It can restore
 * and save the plug-in's state and writes what the plug-in outputs to a WAV
 * file. Activation and processing never overlap: the audio thread starts
 * after activation and is joined before deactivation.
 *
 * With --editor it also opens the plug-in's editor in a top-level X11 window
 * (toolkit/x11host.h) whose run loop then drives the main thread, while the
 * audio keeps running; it can save screenshots of that window. Like a DAW it
 * answers the component's edits: a parameter edit reaches the audio thread
 * with the next block, and a "state changed" notice (setDirty) prints the
 * station name or source the saved state now holds.
 */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/broadcast.h"
#include "panel/panel_logic.h"
#include "plugin/bridge.h"
#include "plugin/classes.h"
#include "plugin/diagnostics.h"
#include "pluginterfaces/base/funknownimpl.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "public.sdk/source/common/memorystream.h"
#include "public.sdk/source/vst/hosting/hostclasses.h"
#include "public.sdk/source/vst/hosting/module.h"
#include "public.sdk/source/vst/hosting/parameterchanges.h"
#include "public.sdk/source/vst/hosting/processdata.h"
#include "toolkit/cli.h"
#include "toolkit/wav.h"
#include "toolkit/x11host.h"

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace Quaverly {
DEF_CLASS_IID(IPanelBridge)
DEF_CLASS_IID(IReceiverDiagnostics)
} // namespace Quaverly

namespace {

const char kUsage[] =
    "usage: quaverly-host --class BX|RX [options]\n"
    "       quaverly-host --list\n"
    "Loads the Quaverly bundle and runs one of its plug-ins in real time, without a DAW.\n"
    "\n"
    "  --bundle PATH       the bundle (default: the first Quaverly.vst3 in ~/.vst3,\n"
    "                      /usr/local/lib/vst3 and /usr/lib/vst3)\n"
    "  --list              list the bundle's classes and exit\n"
    "  --class BX|RX       the plug-in to run (any letter case, or its full name)\n"
    "  --rate HZ           host sample rate, 8000 to 384000 (default 48000)\n"
    "  --block N           block size in frames, 1 to 8192 (default 512)\n"
    "  --input KIND        silence (default), tone, noise, click, or a WAV file path; click\n"
    "                      is a 2 ms pulse at every whole second of the monotonic clock, so\n"
    "                      another host on this computer can time it\n"
    "  --tone HZ           tone frequency, 1 to 96000 (default 1000); alone it also\n"
    "                      chooses --input tone\n"
    "  --level DBFS        tone, noise or click level, -120 to 0 (default -12)\n"
    "  --onset SECONDS     keep the input silent for this long first (default 0)\n"
    "  --seconds S         how long to run, up to 3600 (default 10; 0: until Ctrl-C\n"
    "                      or, with --editor, until the window is closed)\n"
    "  --clock-skew PPM    run the host's clock this many parts per million fast (or slow,\n"
    "                      negative), -5000 to 5000: a sender with a drifting clock\n"
    "  --block-time on|off stamp each block with the time it is due on the monotonic\n"
    "                      clock, as a host run by its audio device's clock does (default\n"
    "                      on); off: no time, as a host that gives none\n"
    "  --broadcast on|off  set \"Broadcast\" (BX)\n"
    "  --bypass on|off     set \"Bypass\"\n"
    "  --name TEXT         BX's station name\n"
    "  --source SID|NAME   RX: select this source as soon as it is listed\n"
    "  --load-state FILE   restore the plug-in's state before activation\n"
    "  --save-state FILE   save the plug-in's state at the end\n"
    "  --output FILE.wav   write the plug-in's output (16-bit stereo)\n"
    "  --measure           at the end, measure the output: a tone's frequency, level and\n"
    "                      discontinuities; clicks' latency (from the whole second they were\n"
    "                      sent at) and glitches; RX also prints its receiver's figures\n"
    "  --quiet             print only the final report\n"
    "  --help, --version   this text; the version\n"
    "\n"
    "Several instances in this one process (as tracks of one session):\n"
    "  --instances N       run N instances of the class, 1 to 64 (default 1), processed\n"
    "                      one after another on the one audio thread (--count N: the same)\n"
    "  --tones HZ,HZ,...   one instance per tone, instance i playing the i-th tone (with\n"
    "                      --input tone); sets --instances. Instance 1 is the one recorded,\n"
    "                      measured and shown as \"BX status\"; instance i from 2 on shows\n"
    "                      \"BX i status\", is named \"NAME i\" (\"Quaverly BX i\" without\n"
    "                      --name), selects \"SOURCE i\" with --source, and loads and saves\n"
    "                      its state in FILE.i with --load-state/--save-state FILE\n"
    "\n"
    "Editor (needs an X display):\n"
    "  --editor            open the plug-in's editor in a window; closing it ends the run\n"
    "  --scale F           content scale handed to the editor, 1 to 4 (default 1)\n"
    "  --screenshot FILE   save the window as a PNG; repeatable. With --after it is taken\n"
    "                      at that time, without it on the next SIGUSR1 (in order)\n"
    "  --after SECONDS     when to take the screenshot named just before\n"
    "  --reopen N          close and reopen the editor N times, one second apart\n"
    "  --measure-editor    print the main thread's CPU time per editor frame at the end\n"
    "\n"
    "Status changes go to standard output, one line each, with seconds since start.\n"
    "\n"
    "Exit status: 0 when the run did what was asked; 1 when the bundle, the class,\n"
    "a file or the editor failed, BX's broadcast never went on air (the port is in\n"
    "use), or RX's --source was never listed; 2 for bad usage.\n"
    "\n"
    "example:\n"
    "  quaverly-host --class BX --input tone --broadcast on --name Studio --seconds 20 &\n"
    "  quaverly-host --class RX --source Studio --seconds 15 --output rx.wav --measure\n"
    "  quaverly-host --class RX --editor --seconds 60 --screenshot rx.png --after 5\n";

/* ---- options ------------------------------------------------------------ */

enum class InputKind { Silence, Tone, Noise, Click, File };

// Filled only by parseOptions and then read-only. Run keeps a const reference to it, so it must
// outlive the Run. The have* flags record whether an option was given at all, which the default
// values cannot tell apart.
struct Options {
    std::string bundle;
    bool list = false;
    std::string className;
    double rate = 48000.0;
    int block = 512;
    InputKind input = InputKind::Silence;
    // Distinguishes an explicit --input (even "silence") from the default, so that a lone --tone
    // can switch the input to a tone.
    bool haveInput = false;
    bool haveTone = false;
    std::string inputFile;
    double toneHz = 1000.0;
    double levelDb = -12.0;
    double onset = 0.0;
    double seconds = 10.0;     // 0: until interrupted
    double clockSkewPpm = 0.0; // the real-time loop runs this much off the nominal rate
    // An int rather than a bool because parseSwitch writes ints; 1 stamps each block's process
    // context with its deadline.
    int blockTime = 1;         // stamp the blocks' process contexts with their due times
    int instances = 1;
    // parseSwitch stores 0 or 1, and that same number is later handed over unchanged as the
    // normalized parameter value (0.0 or 1.0).
    int broadcast = -1; // -1: leave as is
    int bypass = -1;
    bool haveName = false;
    std::string name;
    std::string source;
    std::string loadState;
    std::string saveState;
    std::string output;
    bool measure = false;
    bool quiet = false;
    bool editor = false;
    double scale = 1.0;
    int reopen = 0;
    bool measureEditor = false;
    struct Shot {
        std::string path;
        double at = -1; // seconds since start; -1: on SIGUSR1
    };
    std::vector<Shot> shots;
    std::vector<double> tones; // instance i's tone; empty: every one plays toneHz
    // The instance is counted from 0. For example, with tones {440, 660}, instance 1 plays 660,
    // and instance 2 or any later one falls back to toneHz.
    double toneOf(int instance) const {
        return instance < static_cast<int>(tones.size()) ? tones[instance] : toneHz;
    }
};

/* "FILE" for the first instance, "FILE.i" for instance i (from 2). */
std::string instanceFile(const std::string &file, int instance) {
    // Instance numbers are 0-based, but file suffixes are 1-based: for "s.bin", instance 0 gives
    // "s.bin", instance 1 gives "s.bin.2" and instance 2 gives "s.bin.3".
    return instance == 0 ? file : file + "." + std::to_string(instance + 1);
}

/* Parses "440,660.5,880" into tones; false when a part is not a tone. */
bool parseTones(const char *text, std::vector<double> &tones) {
    tones.clear();
    std::string all(text);
    // The loop runs while start <= size, so a trailing comma yields a final empty part that is
    // rejected. "440,880" parses 440 from start 0, then 880 from start 4; end becomes 7, start
    // becomes 8 and the loop stops. An empty text fails at once.
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string part = all.substr(start, end - start);
        char *stop = nullptr;
        const double hz = strtod(part.c_str(), &stop);
        // *stop != 0 rejects trailing text such as "440Hz". The negated range test also rejects
        // NaN, because every comparison with NaN is false. The range is narrower than --tone's
        // 96000 Hz.
        if (part.empty() || *stop != 0 || !(hz >= 1 && hz <= 20000)) return false;
        tones.push_back(hz);
        start = end + 1;
    }
    // The limit of 16 is checked only after every part has parsed, so "17 valid tones" fails as a
    // whole rather than being cut short.
    return !tones.empty() && tones.size() <= 16;
}

/* One line naming the problem (and the value given), then where to read more. */
int usageError(const char *what, const char *arg) {
    // Without an argument only the description is printed; with one, the rejected value is
    // appended after ", not ".
    return arg ? qvcli_bad_usage("%s, not %s", what, arg) : qvcli_bad_usage("%s", what);
}

void warn(const std::string &message) { qvcli_warn("%s", message.c_str()); }

std::string lowered(const std::string &text) {
    std::string out = text;
    // Each char is cast to unsigned char first, because tolower on a negative char (bytes above
    // 127) is undefined.
    for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

/* Where Linux hosts look for VST 3 bundles, in the order they are searched. */
std::string findBundle() {
    // With HOME unset, the first folder searched becomes the relative "./.vst3".
    const char *home = getenv("HOME");
    const std::string folders[] = {std::string(home ? home : ".") + "/.vst3", "/usr/local/lib/vst3",
                                   "/usr/lib/vst3"};
    for (const std::string &folder : folders) {
        const std::string path = folder + "/Quaverly.vst3";
        struct stat info;
        // Only a directory counts, since a VST 3 bundle is a folder; a plain file named
        // Quaverly.vst3 is skipped.
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return path;
    }
    return "";
}

bool parseNumber(const char *text, double low, double high, double &out) {
    char *end = nullptr;
    double value = strtod(text, &end);
    // end == text rejects an empty or non-numeric text, and *end != 0 rejects trailing characters.
    // The negated range test rejects NaN, because "nan" parses but fails every comparison. out is
    // left untouched on failure.
    if (end == text || *end != 0 || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

bool parseSwitch(const char *text, int &out) {
    // Matching is exact and case-sensitive: "ON" or "yes" fail, and the caller turns that into a
    // usage error.
    if (!strcmp(text, "on") || !strcmp(text, "1"))
        out = 1;
    else if (!strcmp(text, "off") || !strcmp(text, "0"))
        out = 0;
    else
        return false;
    return true;
}

/* Returns -1 to go on, otherwise the exit code. */
int parseOptions(int argc, char **argv, Options &o) {
    // Returns 0 after --help or --version, whatever qvcli_bad_usage returns for an error, and -1
    // to go on. A later copy of a value option overwrites an earlier one, except --screenshot,
    // which appends.
    for (int i = 1; i < argc; i++) {
        const char *opt = argv[i];
        if (!strcmp(opt, "--help") || !strcmp(opt, "-h")) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (!strcmp(opt, "--version")) {
            printf("quaverly-host %s\n"
                   "License GPLv3+: GNU GPL version 3 or later "
                   "<https://gnu.org/licenses/gpl.html>.\n"
                   "This is free software: you are free to change and redistribute it.\n"
                   "There is NO WARRANTY, to the extent permitted by law.\n",
                   QV_VERSION);
            return 0;
        }
        if (!strcmp(opt, "--list")) {
            o.list = true;
            continue;
        }
        if (!strcmp(opt, "--measure")) {
            o.measure = true;
            continue;
        }
        if (!strcmp(opt, "--quiet")) {
            o.quiet = true;
            continue;
        }
        if (!strcmp(opt, "--editor")) {
            o.editor = true;
            continue;
        }
        if (!strcmp(opt, "--measure-editor")) {
            o.measureEditor = true;
            continue;
        }
        static const char *const withValue[] = {
            "--bundle", "--class", "--rate",       "--block",      "--input",
            "--tone",   "--level", "--onset",      "--seconds",    "--broadcast",
            "--bypass", "--name",  "--source",     "--load-state", "--save-state",
            "--output", "--scale", "--screenshot", "--after",      "--reopen",
            "--count",  "--tones", "--instances",  "--clock-skew", "--block-time"};
        bool takesValue = false;
        // A linear scan over the names above. Anything not listed, including bare positional
        // arguments, is rejected, and the message tells a dash-led unknown option from a stray
        // argument.
        for (const char *known : withValue) takesValue = takesValue || !strcmp(opt, known);
        if (!takesValue)
            return usageError(
                (std::string(opt[0] == '-' ? "unknown option " : "unexpected argument ") + opt)
                    .c_str(),
                nullptr);
        if (i + 1 >= argc) return qvcli_bad_usage("%s needs a value", opt);
        // The next argument is taken as the value even when it starts with "--": "--name --quiet"
        // names the station "--quiet".
        const char *value = argv[++i];
        double number = 0;
        if (!strcmp(opt, "--bundle"))
            o.bundle = value;
        else if (!strcmp(opt, "--class"))
            o.className = value;
        else if (!strcmp(opt, "--rate")) {
            if (!parseNumber(value, 8000, 384000, o.rate))
                return usageError("--rate wants 8000 to 384000", value);
        } else if (!strcmp(opt, "--block")) {
            // number != floor(number) rejects fractions such as "512.5" that parseNumber alone
            // would accept.
            if (!parseNumber(value, 1, 8192, number) || number != floor(number))
                return usageError("--block wants a whole number from 1 to 8192", value);
            o.block = static_cast<int>(number);
        } else if (!strcmp(opt, "--input")) {
            o.haveInput = true;
            if (!strcmp(value, "silence"))
                o.input = InputKind::Silence;
            else if (!strcmp(value, "tone"))
                o.input = InputKind::Tone;
            else if (!strcmp(value, "noise"))
                o.input = InputKind::Noise;
            else if (!strcmp(value, "click"))
                o.input = InputKind::Click;
            else {
                // Any word that is not one of the four kinds is taken as a WAV path. It is not
                // opened until main reads it, after the bundle has loaded.
                o.input = InputKind::File;
                o.inputFile = value;
            }
        } else if (!strcmp(opt, "--tone")) {
            // Up to the highest rate's Nyquist frequency: an ultrasonic tone is
            // how a host checks that nothing above the stream's band gets through.
            if (!parseNumber(value, 1, 96000, o.toneHz))
                return usageError("--tone wants 1 to 96000 Hz", value);
            o.haveTone = true;
        } else if (!strcmp(opt, "--level")) {
            if (!parseNumber(value, -120, 0, o.levelDb))
                return usageError("--level wants -120 to 0 dBFS", value);
        } else if (!strcmp(opt, "--onset")) {
            if (!parseNumber(value, 0, 3600, o.onset))
                return usageError("--onset wants 0 to 3600 seconds", value);
        } else if (!strcmp(opt, "--clock-skew")) {
            if (!parseNumber(value, -5000, 5000, o.clockSkewPpm))
                return usageError("--clock-skew wants -5000 to 5000 ppm", value);
        } else if (!strcmp(opt, "--seconds")) {
            if (!parseNumber(value, 0, 3600, o.seconds))
                return usageError("--seconds wants 0 (until interrupted) to 3600", value);
        } else if (!strcmp(opt, "--instances") || !strcmp(opt, "--count")) {
            if (!parseNumber(value, 1, 64, number) || number != floor(number))
                return usageError(!strcmp(opt, "--count")
                                      ? "--count wants a whole number from 1 to 64"
                                      : "--instances wants a whole number from 1 to 64",
                                  value);
            o.instances = static_cast<int>(number);
        } else if (!strcmp(opt, "--block-time")) {
            if (!parseSwitch(value, o.blockTime))
                return usageError("--block-time wants on or off", value);
        } else if (!strcmp(opt, "--broadcast")) {
            if (!parseSwitch(value, o.broadcast))
                return usageError("--broadcast wants on or off", value);
        } else if (!strcmp(opt, "--bypass")) {
            if (!parseSwitch(value, o.bypass)) return usageError("--bypass wants on or off", value);
        } else if (!strcmp(opt, "--name")) {
            o.haveName = true;
            o.name = value;
        } else if (!strcmp(opt, "--source"))
            o.source = value;
        else if (!strcmp(opt, "--load-state"))
            o.loadState = value;
        else if (!strcmp(opt, "--save-state"))
            o.saveState = value;
        else if (!strcmp(opt, "--output"))
            o.output = value;
        else if (!strcmp(opt, "--scale")) {
            if (!parseNumber(value, 1, 4, o.scale))
                return usageError("--scale wants 1 to 4", value);
        } else if (!strcmp(opt, "--screenshot")) {
            o.shots.push_back(Options::Shot{value, -1});
        } else if (!strcmp(opt, "--after")) {
            // --after times the most recent --screenshot only if that shot has no time yet.
            // "--screenshot a --after 1 --after 2" fails on the second --after.
            if (o.shots.empty() || o.shots.back().at >= 0)
                return usageError("--after follows the --screenshot it times", value);
            if (!parseNumber(value, 0, 3600, o.shots.back().at))
                return usageError("--after wants 0 to 3600 seconds", value);
        } else if (!strcmp(opt, "--tones")) {
            if (!parseTones(value, o.tones))
                return usageError("--tones wants 1 to 16 tones of 1 to 20000 Hz, comma-separated",
                                  value);
            // --tones sets the instance count, but a later --instances overrides it, so toneOf
            // then falls back to toneHz for the extra instances.
            o.instances = static_cast<int>(o.tones.size());
        } else if (!strcmp(opt, "--reopen")) {
            if (!parseNumber(value, 0, 10000, number) || number != floor(number))
                return usageError("--reopen wants a whole number from 0 to 10000", value);
            o.reopen = static_cast<int>(number);
        }
    }
    // These checks run after the loop, so the order of the options on the command line does not
    // matter to them.
    if (o.instances > 1 && o.editor)
        return usageError("--editor shows one instance: leave out --instances and --tones",
                          nullptr);
    // scale != 1 compares exactly, so an explicit "--scale 1" without --editor is accepted.
    if (!o.editor && (!o.shots.empty() || o.reopen || o.measureEditor || o.scale != 1))
        return usageError("--screenshot, --reopen, --scale and --measure-editor need --editor",
                          nullptr);
    if (!o.list && o.className.empty())
        return usageError("say which plug-in to run with --class BX or --class RX", nullptr);
    // A tone frequency alone asks for the tone.
    if (o.haveTone && !o.haveInput) o.input = InputKind::Tone;
    if (o.haveTone && o.input != InputKind::Tone)
        warn("--tone applies to --input tone only; this run's input is not a tone");
    // The class name is interpreted here only to choose warnings. The actual class lookup happens
    // in main through matchesClass, and a name matching neither form simply gets no warnings.
    const std::string wanted = lowered(o.className);
    const bool bx = wanted == "bx" || wanted == "quaverly bx";
    const bool rx = wanted == "rx" || wanted == "quaverly rx";
    if (rx && (o.broadcast >= 0 || o.haveName))
        warn("--broadcast and --name apply to BX only; RX ignores them");
    if (bx && !o.source.empty()) warn("--source applies to RX only; BX ignores it");
    if (bx && o.broadcast != 1 && o.haveName)
        warn("--name sets the station's name, which shows only with --broadcast on");
    return -1;
}

/* ---- clocks and signals ------------------------------------------------- */

std::atomic<bool> gStop{false};  // set by SIGINT/SIGTERM, read by the main loop
// Incremented once per SIGUSR1. editorLoop compares it with its own count of signals already
// handled.
std::atomic<int> gShotsAsked{0}; // SIGUSR1 count, read by the editor loop

// The handler only sets an atomic flag. The main loop and editorLoop poll it between rounds, so a
// stop takes effect within one polling interval.
void onSignal(int) { gStop.store(true, std::memory_order_relaxed); }

void onShotSignal(int) { gShotsAsked.fetch_add(1, std::memory_order_relaxed); }

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds on CLOCK_MONOTONIC, the same clock the audio deadlines, click pulses and
    // reported onsets use, so times from two hosts on one computer can be compared.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepUntil(int64_t deadlineNs) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
    ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
    // The deadline is absolute, so retrying after a signal interrupts the sleep (which returns a
    // nonzero error number) sleeps only the time remaining and adds no drift.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {}
}

/* ---- what the editor would show ---------------------------------------- */

/* The editor's status line and, on RX, its source menu (the chosen entry
 * marked with ">"), as one stamped block of text. */
std::string panelText(bool isBX, const Quaverly::PanelState &s, double elapsed) {
    char stamp[32];
    // For example, 1.2345 seconds becomes "[  1.23] ", a width-6 field that keeps the lines
    // aligned.
    snprintf(stamp, sizeof stamp, "[%6.2f] ", elapsed);
    if (isBX)
        return std::string(stamp) + "BX status: " + Quaverly::broadcastStatusText(s.status) + "\n";
    std::string text =
        std::string(stamp) + "RX status: " + Quaverly::receiveStatusText(s.sourceCount) + "\n";
    // The menu is built for kThisComputer, and menu.selected is the index of the chosen entry,
    // compared against each item below.
    const Quaverly::SourceChoices menu = Quaverly::sourceChoices(s, Quaverly::kThisComputer);
    text += std::string(stamp) + "RX menu:";
    // Entries after the first are separated by "  |". For two items with the second chosen, the
    // line reads "RX menu:  A  |  > B".
    for (size_t i = 0; i < menu.items.size(); i++)
        text += std::string(i ? "  |" : "") +
                (static_cast<int32_t>(i) == menu.selected ? "  > " : "  ") + menu.items[i].label;
    return text + "\n";
}

/* ---- the plug-in under test --------------------------------------------- */

/* The host's side of the component's edits, as a DAW answers them: a
 * parameter edit goes to the audio thread with the next block, and a change
 * of the saved state is shown by printing what the state now holds. */
class HostEdits : public IComponentHandler, public IComponentHandler2 {
public:
    /* Main thread: the latest edit of each parameter, taken by the audio thread.
     * pending: main sets it (release), the audio thread takes it (acquire);
     * value: main writes, the audio thread reads (relaxed, ordered by pending). */
    std::atomic<bool> pending[2] = {{false}, {false}};
    // Indexed by parameter ID, so only IDs 0 and 1 fit; performEdit refuses any other.
    std::atomic<double> value[2] = {{0.0}, {0.0}};
    // Set by main before the handler is installed; setDirty reads the component's state through it
    // and ignores notices while it is null.
    IComponent *component = nullptr;
    bool isBX = true;
    bool quiet = false;
    // Set by runPlugin after activation, so the "state:" lines share their time origin with the
    // status lines.
    int64_t t0 = 0;
    int dirtyCount = 0;

    tresult PLUGIN_API beginEdit(ParamID) override { return kResultOk; }
    // Only the latest value of each parameter survives until the next block. Several edits within
    // one block collapse into one point, and value is stored before the release store of pending
    // so the audio thread never sees the flag without the value.
    tresult PLUGIN_API performEdit(ParamID id, ParamValue v) override {
        if (id > 1) return kInvalidArgument;
        value[id].store(v, std::memory_order_relaxed);
        pending[id].store(true, std::memory_order_release);
        return kResultOk;
    }
    tresult PLUGIN_API endEdit(ParamID) override { return kResultOk; }
    tresult PLUGIN_API restartComponent(int32) override { return kResultOk; }
    tresult PLUGIN_API setDirty(TBool state) override;
    tresult PLUGIN_API requestOpenEditor(FIDString) override { return kNotImplemented; }
    tresult PLUGIN_API startGroupEdit() override { return kResultOk; }
    tresult PLUGIN_API finishGroupEdit() override { return kResultOk; }

    /* Audio thread: queues the edits made since the last block. */
    void takeInto(ParameterChanges &changes) {
        for (ParamID id = 0; id < 2; id++) {
            // exchange clears the flag as it reads it, and the acquire pairs with performEdit's
            // release. An edit arriving just after the exchange sets the flag again and is sent
            // with the next block.
            if (!pending[id].exchange(false, std::memory_order_acquire)) continue;
            int32 index = 0;
            // Each pending edit becomes one point at sample offset 0, so it applies from the start
            // of the block about to be processed.
            if (IParamValueQueue *q = changes.addParameterData(id, index))
                q->addPoint(0, value[id].load(std::memory_order_relaxed), index);
        }
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void **obj) override {
        // FUnknown is answered with the IComponentHandler base, which gives one unambiguous
        // pointer for the object's identity.
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IComponentHandler)
        QUERY_INTERFACE(iid, obj, IComponentHandler::iid, IComponentHandler)
        QUERY_INTERFACE(iid, obj, IComponentHandler2::iid, IComponentHandler2)
        *obj = nullptr;
        return kNoInterface;
    }
    // Reference counting is a no-op. The object lives exactly as long as its Run, so main removes
    // it from the controller with setComponentHandler(nullptr) before the Run goes away.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

tresult PLUGIN_API HostEdits::setDirty(TBool state) {
    // A "clean" notice (state false) is ignored, and so is any notice arriving before main has set
    // component.
    if (!state || !component) return kResultOk;
    dirtyCount++;
    MemoryStream stream;
    // At least 49 bytes are needed because the name field starts at byte 17 and spans up to 32
    // bytes (17 + 32 = 49). A failed or shorter state is ignored, but the notice is still counted
    // and acknowledged.
    if (component->getState(&stream) != kResultOk || stream.getSize() < 49) return kResultOk;
    const char *bytes = stream.getData();
    // The source ID is read from byte 8, up to 9 bytes; the name from byte 17, up to 32. strnlen
    // bounds each read, so a field that fills its whole width without a terminator still ends at
    // its width.
    const std::string sid(bytes + 8, strnlen(bytes + 8, 9));
    const std::string name(bytes + 17, strnlen(bytes + 17, 32));
    if (!quiet) {
        printf("[%6.2f] state: ", (monotonicNs() - t0) / 1e9);
        if (isBX)
            printf("name \"%s\"\n", name.c_str());
        else
            printf("source \"%s\" name \"%s\"\n", sid.c_str(), name.c_str());
        fflush(stdout);
    }
    return kResultOk;
}

// Shared by the main thread and the audio thread. Main sets up the interfaces and the buffers
// before starting the audio thread, and reads what the audio thread recorded only after joining
// it.
struct Run {
    const Options &opt;
    IPtr<IComponent> component;
    IPtr<IAudioProcessor> processor;
    IPtr<IEditController> controller;
    IPtr<Quaverly::IPanelBridge> bridge;
    IPtr<Quaverly::IReceiverDiagnostics> diagnostics; // RX's receiver figures, when offered
    std::vector<QvRecvDiag> diagEnd;  // read after the audio stopped: final counts and levels
    std::vector<QvRecvDiag> diagLive; // last reading while playing: the delay
    double diagLiveAt = -1;           // seconds since start of that reading
    // Interleaved stereo frames from the input WAV. fillInput indexes it modulo its frame count,
    // so the file repeats for as long as the run lasts.
    std::vector<float> inputFile;     // interleaved stereo, looped
    std::vector<float> recording;     // interleaved stereo output, filled by the audio thread
    // Counted in frames; recording holds twice as many floats, one per channel. Zero when the
    // output is neither written nor measured, which turns recording off in the audio thread.
    size_t recordCapacity = 0;        // frames
    // The release store in the audio thread pairs with the acquire load in report, which makes the
    // recorded samples visible along with the count.
    std::atomic<size_t> recorded{0};  // frames; audio thread stores, main thread loads after join
    // Stays -1 until the first block that contains the input's onset frame, and is then written
    // once with that frame's monotonic time.
    std::atomic<int64_t> inputOnsetNs{-1};  // audio thread stores once
    std::atomic<int64_t> outputOnsetNs{-1}; // audio thread stores once
    // The audio thread's first deadline. reportBreaks subtracts it so that discontinuities are
    // reported in seconds into the run.
    std::atomic<int64_t> startNs{0};        // audio thread's first deadline
    std::vector<int64_t> blockTimes;        // deadline of each recorded block, touched before the
        // audio starts; audio thread fills, main reads after join
    size_t blocksRecorded = 0; // entries of blockTimes filled; likewise
    // Main starts and stops the run, the audio thread stops it on failure; both
    // read it (relaxed: a flag, no data rides on it).
    std::atomic<bool> running{false};
    // Counts stalls of more than 50 blocks, once per stall rather than once per lost block.
    std::atomic<long> blocksLate{0}; // audio thread counts, main reads (relaxed)
    HostEdits edits;                 // the controller's component handler
    // Used as the window title and in error messages about the editor.
    std::string title;               // the class name: the editor window's title
    /* Instances 2 and up (--instances, --tones): run beside the first, neither
     * recorded nor measured. Main creates, starts and stops them; the audio
     * thread prepares and processes them between (never both at once). */
    struct Extra {
        // Each extra instance is a separate component created from the same class and queried for
        // the same interfaces as the first.
        IPtr<IComponent> component;
        IPtr<IAudioProcessor> processor;
        IPtr<IEditController> controller;
        IPtr<Quaverly::IPanelBridge> bridge;
        HostProcessData data; // prepared by the audio thread before its first block
        bool ready = false;   // data prepared
        // The last "BX i status" line printed, so showPanel prints a line only when it changes.
        std::string lastStatus;
        // Built in main as the --source text plus " i". It is unused when --source is empty,
        // because tick then skips the extras.
        std::string source;        // RX: "SOURCE i", selected once listed
        bool sourceChosen = false; // main thread only
    };
    // Held through unique_ptr so that each Extra, including its prepared process data, keeps its
    // address whatever happens to the vector.
    std::vector<std::unique_ptr<Extra>> extras;

    // Only stores the options; the interfaces and buffers are filled in by main and runPlugin
    // before the audio thread starts.
    explicit Run(const Options &o) : opt(o) {}
    void audioThread();
    void fillInput(float *left, float *right, int frames, int64_t firstFrame, int64_t blockStartNs,
                   uint32_t rngState[1], double toneHz);
    void prepareExtras();
    void processExtras(int64_t frame, int64_t deadline, uint32_t rng[1]);
};

// Amplitude from decibels: -12 dB gives 10^(-0.6), about 0.251, and -6.02 dB gives about 0.5.
float dbToGain(double db) { return static_cast<float>(pow(10.0, db / 20.0)); }

/* Click track: a pulse this long at every whole second of the monotonic clock. */
const int64_t kClickNs = 2000000;

// Frame n of the run is firstFrame + i. Every frame before the onset frame is zero; for example,
// --onset 0.5 at 48000 Hz keeps frames 0 to 23999 silent. All kinds write the same value to both
// channels except a file.
void Run::fillInput(float *left, float *right, int frames, int64_t firstFrame, int64_t blockStartNs,
                    uint32_t rng[1], double toneHz) {
    const float gain = dbToGain(opt.levelDb);
    const int64_t onsetFrame = static_cast<int64_t>(llround(opt.onset * opt.rate));
    for (int i = 0; i < frames; i++) {
        const int64_t n = firstFrame + i;
        float l = 0, r = 0;
        if (n >= onsetFrame) {
            switch (opt.input) {
                case InputKind::Tone: {
                    // Phase from the frame number keeps the tone exact over long runs.
                    const double cycles =
                        fmod(static_cast<double>(n - onsetFrame) * toneHz / opt.rate, 1.0);
                    l = r = gain * static_cast<float>(sin(2 * M_PI * cycles));
                    break;
                }
                case InputKind::Click: {
                    // Each frame's time is the block's deadline plus its offset. At 48000 Hz,
                    // frame offsets 0 to 95 fall within the first 2,000,000 ns after a whole
                    // second, so each pulse lasts 96 frames.
                    const int64_t at = blockStartNs + static_cast<int64_t>(i * 1e9 / opt.rate);
                    l = r = at % 1000000000 < kClickNs ? gain : 0.0f;
                    break;
                }
                case InputKind::Noise:
                    // A 32-bit xorshift step. It never reaches zero from a nonzero state, and the
                    // state is shared by every instance through the one array, so each instance
                    // draws different noise.
                    rng[0] ^= rng[0] << 13;
                    rng[0] ^= rng[0] >> 17;
                    rng[0] ^= rng[0] << 5;
                    // Dividing by 2^31 maps the 32-bit state to [0, 2), and subtracting 1 maps it
                    // to [-1, 1), scaled by the level's gain.
                    l = r = gain * (static_cast<float>(rng[0]) / 2147483648.0f - 1.0f);
                    break;
                case InputKind::File: {
                    // The index counts from the onset, so the file starts at its first frame when
                    // the onset is reached; n - onsetFrame is never negative here.
                    const size_t frame =
                        static_cast<size_t>(n - onsetFrame) % (inputFile.size() / 2);
                    l = inputFile[frame * 2];
                    r = inputFile[frame * 2 + 1];
                    break;
                }
                case InputKind::Silence:
                    break;
            }
        }
        left[i] = l;
        right[i] = r;
    }
}

/* Audio thread, before the first block: each further instance's buffers. */
void Run::prepareExtras() {
    // An instance whose buffers cannot be prepared is marked not ready, and processExtras then
    // skips it in every block.
    for (auto &extra : extras) {
        extra->ready = extra->data.prepare(*extra->component, opt.block, kSample32);
        extra->data.numSamples = opt.block;
        extra->data.processMode = kRealtime;
    }
}

/* Audio thread: one block of every further instance, each fed its own tone. */
void Run::processExtras(int64_t frame, int64_t deadline, uint32_t rng[1]) {
    // Computed exactly as in audioThread, so the extras' inputs start at the same frame as the
    // first instance's input.
    const int64_t onsetFrame = static_cast<int64_t>(llround(opt.onset * opt.rate));
    for (size_t i = 0; i < extras.size(); i++) {
        Extra &extra = *extras[i];
        if (!extra.ready) continue;
        HostProcessData &d = extra.data;
        if (d.numInputs > 0 && d.inputs[0].numChannels >= 2) {
            // Each extra receives the first instance's frame and deadline, so their inputs are
            // time-aligned with it. Extra i plays toneOf(i + 1), because index 0 belongs to the
            // first instance.
            fillInput(d.inputs[0].channelBuffers32[0], d.inputs[0].channelBuffers32[1], opt.block,
                      frame, deadline, rng, opt.toneOf(static_cast<int>(i) + 1));
            // A block counts as silent only when it ends at or before the onset. With onset 24000
            // and 512-frame blocks, the block starting at 23552 ends at 24064, so it is flagged as
            // carrying signal.
            const bool silent = opt.input == InputKind::Silence || frame + opt.block <= onsetFrame;
            // 3 sets the silence bits of both channels, telling the plug-in that the input is all
            // zeros.
            d.inputs[0].silenceFlags = silent ? 3 : 0;
        }
        // Cleared before each call so that any silence flags the output shows after the call come
        // from the plug-in.
        if (d.numOutputs > 0) d.outputs[0].silenceFlags = 0;
        extra.processor->process(d);
    }
}

// Runs from just after activation until main clears running, processing one block of every
// instance per deadline and recording the first instance's output.
void Run::audioThread() {
    // Like a DAW's audio thread: real-time priority when the system allows it.
    sched_param priority{};
    priority.sched_priority = 70;
    // The result is not checked: without the privilege the thread keeps its normal policy and runs
    // unchanged.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);

    HostProcessData data;
    // Without usable buses, running is cleared so the main loop ends at once. runPlugin still
    // joins this thread and deactivates normally.
    if (!data.prepare(*component, opt.block, kSample32) || data.numOutputs < 1) {
        fprintf(stderr, "quaverly-host: the plug-in has no usable audio buses\n");
        running.store(false, std::memory_order_relaxed);
        return;
    }
    // Each queue list is sized for the two parameters the host sends.
    ParameterChanges inChanges(2);
    ParameterChanges outChanges(2);
    // Zero-initialized, so every field the host does not set, such as tempo and project time in
    // music, reads as zero.
    ProcessContext context{};
    context.sampleRate = opt.rate;
    context.state = ProcessContext::kPlaying;
    data.processContext = &context;
    data.inputParameterChanges = &inChanges;
    data.outputParameterChanges = &outChanges;
    data.processMode = kRealtime;
    data.numSamples = opt.block;
    prepareExtras();

    // The command line's switches reach the audio path with the first block.
    int32 index = 0;
    // The command-line switches are queued once, at offset 0 of the first block. clearQueue after
    // that block removes them, so they are never sent again.
    if (opt.broadcast >= 0)
        if (IParamValueQueue *q = inChanges.addParameterData(Quaverly::kBroadcastTag, index))
            q->addPoint(0, opt.broadcast, index);
    if (opt.bypass >= 0)
        if (IParamValueQueue *q = inChanges.addParameterData(Quaverly::kBypassTag, index))
            q->addPoint(0, opt.bypass, index);

    const int64_t onsetFrame = static_cast<int64_t>(llround(opt.onset * opt.rate));
    const bool signalInput = opt.input != InputKind::Silence;
    // A nonzero seed is required, because a xorshift state of zero would stay zero forever.
    uint32_t rng[1] = {0x2545F491u};
    // A skewed clock delivers its blocks a little early or late; the plug-in
    // still believes the nominal rate, as with a device whose crystal is off.
    const double blockSeconds = opt.block / (opt.rate * (1.0 + opt.clockSkewPpm * 1e-6));
    // Used only for the stall threshold: 50 blocks are about 533 ms at the defaults.
    const int64_t blockNs = static_cast<int64_t>(llround(blockSeconds * 1e9));
    int64_t frame = 0;
    int64_t deadline = monotonicNs();
    startNs.store(deadline, std::memory_order_relaxed);
    // Deadlines count from the schedule's start, so no rounding of a block's
    // length to whole nanoseconds adds up into a drift of the clock.
    int64_t scheduleStart = deadline, scheduleBlocks = 0;
    // running is checked once per block, so after main clears it the join waits at most about one
    // block plus one process call.
    while (running.load(std::memory_order_relaxed)) {
        sleepUntil(deadline);
        // After a stall the frame count goes on unchanged, so the input's timeline has no gap,
        // while the deadlines restart from now.
        if (monotonicNs() - deadline > 50 * blockNs) {
            // Far behind (the machine stalled): start a fresh schedule rather than racing.
            deadline = scheduleStart = monotonicNs();
            scheduleBlocks = 0;
            blocksLate.fetch_add(1, std::memory_order_relaxed);
        }
        const int frames = opt.block;
        if (data.numInputs > 0 && data.inputs[0].numChannels >= 2) {
            float *left = data.inputs[0].channelBuffers32[0];
            float *right = data.inputs[0].channelBuffers32[1];
            fillInput(left, right, frames, frame, deadline, rng, opt.toneOf(0));
            const bool silent = !signalInput || frame + frames <= onsetFrame;
            data.inputs[0].silenceFlags = silent ? 3 : 0;
        }
        if (data.numOutputs > 0) data.outputs[0].silenceFlags = 0;
        // The flag is set on the first block and never cleared. systemTime carries the block's due
        // time in nanoseconds on the monotonic clock.
        if (opt.blockTime) {
            context.state |= ProcessContext::kSystemTimeValid;
            context.systemTime = deadline;
        }
        // Edits from the controller join the queue after the command-line switches of the first
        // block and are cleared with them after the block.
        edits.takeInto(inChanges);
        processor->process(data);
        // The extras are processed after the first instance within the same block, on this thread,
        // so each block's work grows with the number of instances. They receive no parameter queue
        // here.
        processExtras(frame, deadline, rng);
        inChanges.clearQueue();
        outChanges.clearQueue();
        // Advances by the nominal frame count whatever the clock skew, as a plug-in counting
        // samples would.
        context.projectTimeSamples += frames;

        // Stamped once, in the block that contains the onset frame. For example, with the onset at
        // 24000 and the block starting at 23552, the time is the deadline plus 448 / 48000 s,
        // about 9.33 ms.
        if (signalInput && inputOnsetNs.load(std::memory_order_relaxed) < 0 &&
            frame + frames > onsetFrame)
            inputOnsetNs.store(deadline +
                                   static_cast<int64_t>((onsetFrame - frame) * 1e9 / opt.rate),
                               std::memory_order_relaxed);
        if (data.outputs[0].numChannels >= 2) {
            const float *left = data.outputs[0].channelBuffers32[0];
            const float *right = data.outputs[0].channelBuffers32[1];
            if (outputOnsetNs.load(std::memory_order_relaxed) < 0) {
                for (int i = 0; i < frames; i++) {
                    // The first sample above 0.01 (-40 dBFS) on either channel marks the output's
                    // onset.
                    if (fabsf(left[i]) > 0.01f || fabsf(right[i]) > 0.01f) {
                        outputOnsetNs.store(deadline + static_cast<int64_t>(i * 1e9 / opt.rate),
                                            std::memory_order_relaxed);
                        break;
                    }
                }
            }
            size_t done = recorded.load(std::memory_order_relaxed);
            // A deadline is stored for each block that records any frames. blockTimes has capacity
            // / block + 2 entries, so the final partial block also gets its time.
            if (done < recordCapacity && blocksRecorded < blockTimes.size())
                blockTimes[blocksRecorded++] = deadline;
            // Recording stops silently once capacity is reached; later blocks are processed but
            // not kept.
            for (int i = 0; i < frames && done < recordCapacity; i++, done++) {
                recording[done * 2] = left[i];
                recording[done * 2 + 1] = right[i];
            }
            recorded.store(done, std::memory_order_release);
        }
        frame += frames;
        scheduleBlocks++;
        // Each deadline is recomputed from the schedule's start. At 10.6656 ms per block, block k
        // lands at round(k × 10.6656 ms), and its rounding error never exceeds half a nanosecond
        // however long the run.
        deadline = scheduleStart + llround((double)scheduleBlocks * blockSeconds * 1e9);
    }
}

/* ---- setup -------------------------------------------------------------- */

int listClasses(const VST3::Hosting::Module::Ptr &module) {
    // Prints the module's path and factory information, then each class numbered from 1 with its
    // ID, and always returns 0 once printing is done.
    const auto &factory = module->getFactory();
    const auto info = factory.info();
    printf("%s  vendor \"%s\"  flags %d\n", module->getPath().c_str(), info.vendor().c_str(),
           info.flags());
    int n = 0;
    for (const auto &c : factory.classInfos()) {
        printf("%d  \"%s\"  category \"%s\"  sub-categories \"%s\"  version \"%s\"  sdk \"%s\"  id "
               "%s\n",
               ++n, c.name().c_str(), c.category().c_str(), c.subCategoriesString().c_str(),
               c.version().c_str(), c.sdkVersion().c_str(), c.ID().toString().c_str());
    }
    return 0;
}

// "rx" matches "RX" and "Quaverly RX"; "quaverly rx" matches "Quaverly RX" directly. Both sides
// are compared lowercased.
bool matchesClass(const std::string &wanted, const std::string &name) {
    const std::string w = lowered(wanted), n = lowered(name);
    return n == w || n == "quaverly " + w;
}

// Appends to bytes rather than replacing them. It returns false only when opening fails, leaving
// fopen's errno for the caller's message.
bool readFile(const std::string &path, std::vector<char> &bytes) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(f);
    return true;
}

int fail(const std::string &message) { return qvcli_fail("%s", message.c_str()); }

// The source IDs are searched across all sources before any name is, so an exact source ID wins
// over another source whose name happens to equal it. strnlen bounds each field, which may fill
// its array without a terminator.
bool findSource(const Quaverly::PanelState &s, const std::string &wanted, QvRecvInfo &out) {
    for (int i = 0; i < s.sourceCount; i++) {
        if (wanted ==
            std::string(s.sources[i].sid, strnlen(s.sources[i].sid, sizeof s.sources[i].sid))) {
            out = s.sources[i];
            return true;
        }
    }
    for (int i = 0; i < s.sourceCount; i++) {
        if (wanted ==
            std::string(s.sources[i].an, strnlen(s.sources[i].an, sizeof s.sources[i].an))) {
            out = s.sources[i];
            return true;
        }
    }
    return false;
}

// Measures the CPU time of the calling thread only, so editorLoop's figure excludes the audio
// thread and the plug-in's own threads.
double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

/* The main thread with the editor open: the window's run loop drives the
 * editor (and the VSTGUI timers inside it) while tick() does the host's own
 * polling every 20 ms; screenshots and reopening happen between rounds.
 * Returns 0, or 1 when the editor could not be opened. */
int editorLoop(Run &run, const std::function<void()> &tick,
               const std::function<double()> &elapsed) {
    // Opens the editor, then alternates 20 ms window rounds with the host's polling, timed and
    // signalled screenshots, and reopening, until a stop signal, an audio failure, the time limit
    // or the window closing.
    const Options &opt = run.opt;
    QvHost::EditorWindow window;
    if (!window.ok()) return fail(window.error());
    IPtr<IPlugView> view;
    auto open = [&]() -> bool {
        // owned() takes over the reference that createView returns, so resetting view releases the
        // editor.
        view = owned(run.controller->createView(ViewType::kEditor));
        if (!view) {
            fail("\"" + run.title + "\" has no editor");
            return false;
        }
        // The scale is applied before the view is attached to the window, so the editor opens at
        // that scale.
        if (opt.scale != 1) {
            FUnknownPtr<IPlugViewContentScaleSupport> scaling(view);
            if (scaling) scaling->setContentScaleFactor(static_cast<float>(opt.scale));
        }
        if (!window.open(view, run.title.c_str())) {
            fail("the editor did not open: " + window.error());
            // Releases a view the window would not take, so nothing half-attached remains after a
            // failed open.
            view = nullptr;
            return false;
        }
        return true;
    };
    if (!open()) return 1;
    if (!opt.quiet)
        printf("[%6.2f] editor: open in window 0x%lx, %d x %d\n", elapsed(), window.windowId(),
               window.width(), window.height());
    fflush(stdout);

    // One flag per shot, in command-line order, whether it is timed or waits for SIGUSR1.
    std::vector<bool> taken(opt.shots.size(), false);
    // asked counts the SIGUSR1s already handled, and reopened counts the reopens done so far.
    int asked = 0, reopened = 0;
    bool shotFailed = false;
    double lastOpen = elapsed();
    const double cpuStart = threadCpuSeconds(), wallStart = elapsed();
    uint64_t frames = 0;
    // The shot is marked taken before the attempt, so a failed screenshot is not retried every
    // round. The failure still makes the function return 1 at the end.
    auto shoot = [&](size_t i) {
        taken[i] = true;
        const bool saved = window.screenshot(opt.shots[i].path.c_str());
        if (!saved) {
            qvcli_fail("screenshot failed: %s", window.error().c_str());
            shotFailed = true;
        } else if (!opt.quiet)
            printf("[%6.2f] screenshot: %s\n", elapsed(), opt.shots[i].path.c_str());
        fflush(stdout);
    };
    while (!gStop.load(std::memory_order_relaxed) && run.running.load(std::memory_order_relaxed) &&
           (opt.seconds == 0 || elapsed() < opt.seconds)) {
        // run() handles the window's events for up to 20 ms and returns false once the user has
        // closed the window.
        if (!window.run(0.02)) {
            if (!opt.quiet) printf("[%6.2f] editor: closed by the user\n", elapsed());
            break;
        }
        tick();
        // Every timed shot whose time has passed is taken in the same round, in command-line
        // order.
        for (size_t i = 0; i < opt.shots.size(); i++)
            if (!taken[i] && opt.shots[i].at >= 0 && elapsed() >= opt.shots[i].at) shoot(i);
        // Each new signal takes the next untaken untimed shot. A signal with no untimed shot left
        // still advances asked and does nothing.
        for (int wanted = gShotsAsked.load(std::memory_order_relaxed); asked < wanted; asked++) {
            for (size_t i = 0; i < opt.shots.size(); i++) {
                if (taken[i] || opt.shots[i].at >= 0) continue;
                shoot(i);
                break;
            }
        }
        // Reopening waits at least one second after the last open. A failed reopen returns 1 at
        // once, and runPlugin then stops the audio and deactivates.
        if (reopened < opt.reopen && elapsed() - lastOpen >= 1.0) {
            window.close();
            view = nullptr;
            if (!open()) return 1;
            lastOpen = elapsed();
            if (!opt.quiet)
                printf("[%6.2f] editor: reopened (%d)\n", elapsed(), ++reopened);
            else
                ++reopened;
            fflush(stdout);
        }
        // Keeps the largest count mostTimerFires has reported; that count is used as the number of
        // editor frames in the figures below.
        frames = std::max(frames, window.mostTimerFires());
    }
    const double cpu = threadCpuSeconds() - cpuStart, wall = elapsed() - wallStart;
    window.close();
    view = nullptr;
    if (!opt.quiet) printf("[%6.2f] editor: closed\n", elapsed());
    // Printed only when at least one frame was counted, which keeps the per-frame division away
    // from zero.
    if (opt.measureEditor && frames > 0)
        printf("editor: %llu frames in %.2f s (%.1f per second); main thread %.3f ms CPU per "
               "frame, %.1f %% of one core\n",
               static_cast<unsigned long long>(frames), wall, frames / wall, cpu * 1e3 / frames,
               cpu / wall * 100.0);
    fflush(stdout);
    // A failed screenshot makes the run fail, but only after the editor has run its full time.
    return shotFailed ? 1 : 0;
}

/* Restores a component's state from a file; "" or what went wrong. */
std::string loadStateFrom(IComponent &component, const std::string &path) {
    std::vector<char> bytes;
    if (!readFile(path, bytes)) return "cannot read " + path + ": " + strerror(errno);
    // The stream reads from bytes, which lives until the function returns, after setState has
    // consumed it.
    MemoryStream stream(bytes.data(), static_cast<TSize>(bytes.size()));
    if (component.setState(&stream) != kResultOk)
        return path + " is not a state this plug-in accepts";
    return "";
}

/* Saves a component's state into a file; "" or what went wrong. */
std::string saveStateTo(IComponent &component, const std::string &path) {
    MemoryStream stream;
    // Returns "" on success. A failed close is reported even when every byte was written.
    if (component.getState(&stream) != kResultOk) return "the plug-in could not save its state";
    FILE *f = fopen(path.c_str(), "wb");
    const size_t size = static_cast<size_t>(stream.getSize());
    const bool written = f && fwrite(stream.getData(), 1, size, f) == size;
    if (f && fclose(f) != 0) return "cannot write " + path;
    return written ? "" : "cannot write " + path;
}

/* Loads, names and starts the instances after the first, as the first is. */
int startExtras(Run &run, ProcessSetup &setup, bool isBX) {
    const Options &opt = run.opt;
    for (size_t i = 0; i < run.extras.size(); i++) {
        Run::Extra &extra = *run.extras[i];
        const int instance = static_cast<int>(i) + 1;
        if (!opt.loadState.empty()) {
            const std::string why =
                loadStateFrom(*extra.component, instanceFile(opt.loadState, instance));
            if (!why.empty()) return fail(why);
        }
        // "NAME i", or "Quaverly BX i" unless a loaded state brought its own name.
        const std::string base = opt.haveName            ? opt.name
                                 : opt.loadState.empty() ? "Quaverly BX"
                                                         : "";
        if (isBX && extra.bridge && !base.empty())
            extra.bridge->setBroadcastName((base + " " + std::to_string(instance + 1)).c_str());
        if (extra.processor->setupProcessing(setup) != kResultOk)
            return fail("the plug-in refused the process setup");
        extra.component->setActive(true);
        extra.processor->setProcessing(true);
        // The extras hear the switches only through their controllers here, since the audio thread
        // queues parameter changes for the first instance alone.
        if (opt.broadcast >= 0)
            extra.controller->setParamNormalized(Quaverly::kBroadcastTag, opt.broadcast);
        if (opt.bypass >= 0) extra.controller->setParamNormalized(Quaverly::kBypassTag, opt.bypass);
    }
    return 0;
}

/* Stops the instances after the first, saving their states when asked. */
int stopExtras(Run &run, bool save) {
    // Every extra is stopped and deactivated even after a failure; result keeps the last failure
    // code.
    int result = 0;
    for (size_t i = 0; i < run.extras.size(); i++) {
        Run::Extra &extra = *run.extras[i];
        // Processing stops before the state is read, so the saved state is not taken while
        // process() could change it.
        extra.processor->setProcessing(false);
        const std::string file = instanceFile(run.opt.saveState, static_cast<int>(i) + 1);
        if (save && !run.opt.saveState.empty()) {
            const std::string why = saveStateTo(*extra.component, file);
            if (!why.empty())
                result = fail(why);
            else if (!run.opt.quiet)
                printf("state: %s (49 bytes)\n", file.c_str());
        }
        extra.component->setActive(false);
    }
    return result;
}

// Drives one run. It loads the state, sets the name, sets up, activates and starts processing,
// starts the extras, runs the audio thread against the polling or editor loop, then stops, saves
// and deactivates in reverse order, finally checking RX's source and BX's broadcast.
int runPlugin(Run &run, bool isBX) {
    const Options &opt = run.opt;
    if (!opt.loadState.empty()) {
        std::vector<char> bytes;
        if (!readFile(opt.loadState, bytes))
            return fail("cannot read " + opt.loadState + ": " + strerror(errno));
        MemoryStream stream(bytes.data(), static_cast<TSize>(bytes.size()));
        // The state is restored before activation, so the plug-in starts in it.
        if (run.component->setState(&stream) != kResultOk)
            return fail(opt.loadState + " is not a state this plug-in accepts");
    }
    // Applied after the loaded state, so --name overrides a name the state brought.
    if (opt.haveName && run.bridge) run.bridge->setBroadcastName(opt.name.c_str());

    ProcessSetup setup{kRealtime, kSample32, opt.block, opt.rate};
    if (run.processor->setupProcessing(setup) != kResultOk)
        return fail("the plug-in refused the process setup");
    run.component->setActive(true);
    run.processor->setProcessing(true);
    // On failure everything started so far is undone in reverse order, ending with the first
    // instance's deactivation.
    if (const int failed = startExtras(run, setup, isBX)) {
        stopExtras(run, false);
        run.processor->setProcessing(false);
        run.component->setActive(false);
        return failed;
    }

    // Taken after activation; all printed times, including the "state:" lines, count from here.
    const int64_t t0 = monotonicNs();
    std::function<double()> elapsed = [t0]() { return (monotonicNs() - t0) / 1e9; };
    run.edits.t0 = t0;
    // The lines are kept without their time stamps, so the passing of time alone never reprints a
    // line.
    std::vector<std::string>
        lastLines;          // the status line (and RX's menu) as last printed, without times
    // Tap-failed and unadvertised count as on air, since each status is counted here as the
    // station having run.
    bool everOnAir = false; // BX's station ran at some point
    int lastStatus = 0;
    auto showPanel = [&]() {
        if (!run.bridge) return;
        const Quaverly::PanelState state = run.bridge->panelState();
        lastStatus = state.status;
        if (state.status == BX_STATUS_ON_AIR || state.status == BX_STATUS_TAP_FAILED ||
            state.status == BX_STATUS_UNADVERTISED)
            everOnAir = true;
        const std::string text = panelText(isBX, state, elapsed());
        std::vector<std::string> lines;
        // The text always ends in a newline, so splitting stops exactly at its end without an
        // empty last line: "a\nb\n" gives "a" and "b".
        for (size_t pos = 0; pos < text.size();) {
            const size_t end = text.find('\n', pos);
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        // Only BX's extra instances get a status line, printed when it changes; RX's extras are
        // not shown.
        for (size_t i = 0; isBX && i < run.extras.size(); i++) {
            Run::Extra &extra = *run.extras[i];
            if (!extra.bridge) continue;
            char stamp[32];
            snprintf(stamp, sizeof stamp, "[%6.2f] ", elapsed());
            const std::string status =
                "BX " + std::to_string(i + 2) +
                " status: " + Quaverly::broadcastStatusText(extra.bridge->panelState().status);
            if (status == extra.lastStatus) continue;
            extra.lastStatus = status;
            if (!opt.quiet) printf("%s%s\n", stamp, status.c_str());
        }
        // BX has one line and RX two (status and menu); resizing keeps the earlier text for
        // comparison.
        lastLines.resize(lines.size());
        for (size_t i = 0; i < lines.size(); i++) {
            // Everything after "] " is the text to compare, leaving out the "[  1.23] " stamp.
            const std::string withoutTime = lines[i].substr(lines[i].find("] ") + 2);
            if (withoutTime == lastLines[i]) continue;
            lastLines[i] = withoutTime;
            if (!opt.quiet) printf("%s\n", lines[i].c_str());
        }
        fflush(stdout);
    };
    showPanel();

    // Like a host whose user just flipped the switches: the controller hears of
    // them now, the audio path with the first block.
    if (opt.broadcast >= 0)
        run.controller->setParamNormalized(Quaverly::kBroadcastTag, opt.broadcast);
    if (opt.bypass >= 0) run.controller->setParamNormalized(Quaverly::kBypassTag, opt.bypass);

    // The output is kept only for --output and --measure; a run until
    // interrupted keeps its first ten minutes.
    const bool keepOutput = !opt.output.empty() || opt.measure;
    const double keptSeconds = opt.seconds > 0 ? std::min(opt.seconds, 600.0) : 600.0;
    run.recordCapacity =
        keepOutput ? static_cast<size_t>(keptSeconds * opt.rate) + static_cast<size_t>(opt.block)
                   : 0;
    run.recording.assign(run.recordCapacity * 2, 0.0f);
    // One deadline per recorded block, plus spare entries for the partial blocks at the edges.
    run.blockTimes.assign(run.recordCapacity / static_cast<size_t>(opt.block) + 2, 0);
    // Set before the thread starts, or its loop would see false and end at once.
    run.running.store(true, std::memory_order_relaxed);
    // The lambda captures run by reference. The thread is joined below before runPlugin returns,
    // while run is still alive.
    std::thread audio([&run] { run.audioThread(); });

    // Already done when there is nothing to choose or when the class is BX; the final check then
    // cannot fail.
    bool sourceChosen = opt.source.empty() || isBX;
    auto readDiagnostics = [&](std::vector<QvRecvDiag> &into) {
        if (!run.diagnostics) return;
        QvRecvDiag figures[QVRECV_MAX_SOURCES];
        const int32 n = run.diagnostics->receiverDiagnostics(figures, QVRECV_MAX_SOURCES);
        // A negative count from the plug-in is clamped to zero, which empties the list.
        into.assign(figures, figures + std::max<int32>(n, 0));
    };
    auto tick = [&]() {
        // Live figures are refreshed at most every 0.25 s. diagLiveAt starts at -1, so the first
        // tick always reads them.
        if (opt.measure && run.diagnostics && elapsed() - run.diagLiveAt >= 0.25) {
            readDiagnostics(run.diagLive);
            run.diagLiveAt = elapsed();
        }
        if (!sourceChosen && run.bridge) {
            QvRecvInfo info;
            // Retried on every tick until the source appears in the panel's list; it is selected
            // once and never again.
            if (findSource(run.bridge->panelState(), opt.source, info)) {
                run.bridge->selectSource(&info);
                sourceChosen = true;
            }
        }
        for (auto &extra : run.extras) {
            QvRecvInfo info;
            if (isBX || opt.source.empty() || extra->sourceChosen || !extra->bridge) continue;
            if (findSource(extra->bridge->panelState(), extra->source, info)) {
                extra->bridge->selectSource(&info);
                extra->sourceChosen = true;
            }
        }
        showPanel();
    };
    int result = 0;
    if (opt.editor) {
        result = editorLoop(run, tick, elapsed);
    } else {
        while (!gStop.load(std::memory_order_relaxed) &&
               run.running.load(std::memory_order_relaxed) &&
               (opt.seconds == 0 || elapsed() < opt.seconds)) {
            tick();
            // Watch closely while the switches take effect, so short-lived states show.
            sleepUntil(monotonicNs() + (elapsed() < 1.5 ? 1 : 20) * 1000000LL);
        }
    }
    // The audio thread is joined before processing stops and before any deactivation, so
    // activation and processing never overlap.
    run.running.store(false, std::memory_order_relaxed);
    audio.join();
    // One last panel reading after the audio has stopped, so a final change of status is still
    // printed.
    showPanel();
    if (opt.measure) readDiagnostics(run.diagEnd);
    // After an editor failure, nothing is saved and every instance is stopped.
    if (result != 0) {
        stopExtras(run, false);
        run.processor->setProcessing(false);
        run.component->setActive(false);
        return result;
    }
    // The extras are saved and deactivated before the first instance; a failure there skips saving
    // the first instance's state.
    if (const int failed = stopExtras(run, true)) {
        run.processor->setProcessing(false);
        run.component->setActive(false);
        return failed;
    }

    // Processing stops before the state is read and activation ends after it, so the saved state
    // matches the last processed block.
    run.processor->setProcessing(false);
    if (!opt.saveState.empty()) {
        MemoryStream stream;
        if (run.component->getState(&stream) != kResultOk)
            return fail("the plug-in could not save its state");
        FILE *f = fopen(opt.saveState.c_str(), "wb");
        const size_t size = static_cast<size_t>(stream.getSize());
        if (!f || fwrite(stream.getData(), 1, size, f) != size || fclose(f) != 0)
            return fail("cannot write " + opt.saveState);
        if (!opt.quiet) printf("state: %s (%zu bytes)\n", opt.saveState.c_str(), size);
    }
    run.component->setActive(false);
    // Checked only after deactivation, so a source that never appeared still shuts down cleanly;
    // the extras' sources are not checked.
    if (!sourceChosen) return fail("source \"" + opt.source + "\" was never listed");
    // Only BX with --broadcast on and a panel snapshot can fail here; the last status read decides
    // whether the message names busy ports.
    if (isBX && opt.broadcast == 1 && run.bridge && !everOnAir)
        return fail(lastStatus == BX_STATUS_PORT_BUSY
                        ? "the broadcast never went on air: every station port (47480 to "
                          "47497) is in use by other stations or programs"
                        : "the broadcast never went on air");
    return 0;
}

/* Seconds (monotonic) at which recorded frame `frame` was processed. */
double frameTime(const Run &run, double frame) {
    // For example, with 512-frame blocks and frame 1000.5, b is 1 and the time is blockTimes[1]
    // plus 488.5 / rate, about 10.18 ms at 48000 Hz.
    const size_t block = static_cast<size_t>(run.opt.block);
    size_t b = static_cast<size_t>(frame) / block;
    if (run.blocksRecorded == 0) return NAN;
    // Frames beyond the last recorded block are timed from that block's deadline plus their
    // distance from it.
    if (b >= run.blocksRecorded) b = run.blocksRecorded - 1;
    return run.blockTimes[b] / 1e9 + (frame - static_cast<double>(b * block)) / run.opt.rate;
}

/* Where a steady tone's waveform breaks, measured on the recording. */
void reportBreaks(const Run &run, size_t first, size_t frames, double hz) {
    QvWavBreaks breaks;
    // The measurement runs on the left channel of the settled recording, with the 0.04 passed as
    // its threshold; nothing is printed when the measurement fails.
    if (!qvwav_tone_breaks(run.recording.data(), 2, first, frames, run.opt.rate, hz, 0.04, &breaks))
        return;
    printf("discontinuities: %ld (largest step %.3f of the amplitude)", breaks.count,
           breaks.largest);
    const double start = run.startNs.load(std::memory_order_relaxed) / 1e9;
    // At most eight break times are listed, in seconds since the audio thread's first deadline.
    for (long k = 0; k < breaks.count && k < 8; k++)
        printf("%s%.3f s", k ? ", " : " at ", frameTime(run, breaks.at[k]) - start);
    printf("\n");
}

/* A click track's pulses: their latency from the whole second each was sent
 * at (both hosts share this computer's monotonic clock), and the glitches. */
void reportClicks(const Run &run, size_t frames) {
    const float *samples = run.recording.data();
    float peak = 0;
    // The peak is taken from the left channel; below 0.01, no clicks are sought.
    for (size_t i = 0; i < frames; i++) peak = std::max(peak, fabsf(samples[2 * i]));
    if (peak < 0.01f) return;
    // One onset per second of recording plus two leaves room for pulses at both edges.
    const size_t capacity = static_cast<size_t>(frames / run.opt.rate) + 2;
    std::vector<double> onsets(capacity);
    QvWavClicks clicks;
    const long found = qvwav_find_clicks(samples, 2, 0, frames, run.opt.rate, 0.5 * peak,
                                         onsets.data(), capacity, &clicks);
    if (found < 2) return; // one pulse is no click track
    double sum = 0, low = INFINITY, high = -INFINITY;
    // Only the onsets that fit in the buffer are averaged, even when more were found.
    const long measured = std::min<long>(found, static_cast<long>(capacity));
    for (long k = 0; k < measured; k++) {
        const double t = frameTime(run, onsets[k]);
        // The latency is the fractional second of each onset's time: an onset at 1234.0123 s
        // counts as 12.3 ms after the whole second.
        const double ms = (t - floor(t)) * 1000.0;
        sum += ms;
        low = std::min(low, ms);
        high = std::max(high, ms);
    }
    printf("clicks: %ld, latency %.1f ms (lowest %.1f, highest %.1f); %ld glitches (%ld missing, "
           "%ld extra, %ld jumps)\n",
           found, sum / measured, low, high, clicks.missing + clicks.extra + clicks.jumps,
           clicks.missing, clicks.extra, clicks.jumps);
}

/* One source as RX's receiver saw it; the delay is the last one measured while playing. */
void reportReceiver(const Run &run, const QvRecvDiag &d) {
    // Stays -1, and is printed so, when no live reading has this source's ID.
    double delay = -1;
    for (const QvRecvDiag &live : run.diagLive)
        if (strncmp(live.sid, d.sid, sizeof d.sid) == 0) delay = live.delayMs;
    printf("receiver %s: level %.0f (lowest %.0f, highest %.0f; band %.0f to %.0f), step %.5f, "
           "delay %.1f ms, underruns %llu, recentres %llu, resyncs %llu, connections %llu, "
           "received %llu, filled %llu, dropped %llu\n",
           d.sid, d.level, d.levelLow, d.levelHigh, d.bandLow, d.bandHigh, d.stepRatio, delay,
           static_cast<unsigned long long>(d.underruns),
           static_cast<unsigned long long>(d.recentres), static_cast<unsigned long long>(d.resyncs),
           static_cast<unsigned long long>(d.connections),
           static_cast<unsigned long long>(d.receivedFrames),
           static_cast<unsigned long long>(d.filledFrames),
           static_cast<unsigned long long>(d.droppedFrames));
}

int report(Run &run) {
    const Options &opt = run.opt;
    // The acquire load pairs with the audio thread's release store; the thread has already been
    // joined by now.
    const size_t frames = run.recorded.load(std::memory_order_acquire);
    const int64_t start = run.startNs.load(std::memory_order_relaxed);
    const int64_t inOnset = run.inputOnsetNs.load(std::memory_order_relaxed);
    const int64_t outOnset = run.outputOnsetNs.load(std::memory_order_relaxed);
    // Absolute monotonic times let two hosts on one computer be compared.
    if (inOnset >= 0) printf("input onset: %.6f s monotonic\n", inOnset / 1e9);
    if (outOnset >= 0) printf("output onset: %.6f s monotonic\n", outOnset / 1e9);
    if (run.blocksLate.load(std::memory_order_relaxed) > 0)
        fprintf(stderr, "quaverly-host: the audio thread fell behind %ld times\n",
                run.blocksLate.load(std::memory_order_relaxed));
    if (!opt.output.empty()) {
        QvWavWriter *wav = qvwav_create(opt.output.c_str(), static_cast<uint32_t>(opt.rate));
        // errno is saved straight after qvwav_create, because the later calls may overwrite it
        // before the message is built.
        const int why = errno;
        const bool written = wav && qvwav_write_interleaved(wav, run.recording.data(), frames);
        if (!qvwav_close(wav) || !written) {
            // A failed create reports the saved errno, a failed write the current one; the partial
            // file is removed either way.
            const int cause = wav ? errno : why;
            qvwav_discard(opt.output.c_str());
            return fail("cannot write " + opt.output + ": " + strerror(cause));
        }
        printf("output: %s (%.2f s at %.0f Hz)\n", opt.output.c_str(), frames / opt.rate, opt.rate);
    }
    if (opt.measure) {
        // Measure from half a second after the output's onset, when the level has settled.
        size_t first = 0;
        // Measurement starts half a second after the output's onset: an onset 0.2 s after start at
        // 48000 Hz gives frame 9600 + 24000 = 33600.
        if (outOnset >= 0)
            first = static_cast<size_t>(std::max<int64_t>(0, outOnset - start) / 1e9 * opt.rate +
                                        0.5 * opt.rate);
        if (first < frames) {
            // The whole settled output's level: what a silent input must leave silent.
            double sum = 0;
            for (size_t i = first; i < frames; i++)
                sum += (double)run.recording[2 * i] * run.recording[2 * i];
            // Adding 3.0103 dB makes a sine read at its peak level: a sine of amplitude A has mean
            // square A²/2, and the added 3.01 dB cancels the halving, giving 20·log10(A). The
            // 1e-30 keeps log10 away from zero for silence.
            printf("level: %.1f dBFS rms (left, from %.2f s)\n",
                   10 * log10(sum / (double)(frames - first) + 1e-30) + 3.0103, first / opt.rate);
        }
        QvWavTone tone;
        if (first < frames &&
            qvwav_measure_tone(run.recording.data(), 2, first, frames, opt.rate, &tone)) {
            printf("tone: %.2f Hz at %.2f dBFS (%ld periods, %ld glitches)\n", tone.hz, tone.db,
                   tone.periods, tone.glitches);
            reportBreaks(run, first, frames, tone.hz);
            // Purity over the latest (most settled) stretch: a power of two of frames.
            size_t span = 4096;
            while (span * 2 <= frames - first && span < (size_t(1) << 19)) span *= 2;
            QvWavPurity purity;
            if (frames - first >= 4096 && qvwav_tone_purity(run.recording.data(), 2, frames - span,
                                                            frames, opt.rate, 3.0, &purity))
                printf("purity: %.4f Hz at %.2f dBFS, signal to total error %.1f dB (3 Hz notch), "
                       "largest spur %.1f dBc at %.0f Hz, over the last %.2f s\n",
                       purity.hz, purity.db, purity.sinad, purity.spurDbc, purity.spurHz,
                       (double)purity.frames / opt.rate);
        } else {
            printf("tone: none\n");
        }
        // Clicks are sought over the whole recording, from frame 0, not only from the settled
        // part.
        reportClicks(run, frames);
        for (const QvRecvDiag &end : run.diagEnd) reportReceiver(run, end);
    }
    fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    qvcli_init("quaverly-host", kUsage);
    Options opt;
    const int parsed = parseOptions(argc, argv, opt);
    // A value of 0 or more is the exit code for help, version or bad usage.
    if (parsed >= 0) return parsed;

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGUSR1, onShotSignal);
    // Like a DAW's audio engine, ask for a higher scheduling priority for this
    // thread and every thread made from now on (the plug-in's included), so a
    // busy computer delays the audio less. Refused without the privilege.
    setpriority(PRIO_PROCESS, 0, -10);

    if (opt.bundle.empty()) {
        opt.bundle = findBundle();
        if (opt.bundle.empty())
            return fail("no Quaverly.vst3 in ~/.vst3, /usr/local/lib/vst3 or /usr/lib/vst3; "
                        "give its path with --bundle PATH");
    }
    std::string error;
    auto module = VST3::Hosting::Module::create(opt.bundle, error);
    if (!module)
        return fail("cannot load " + opt.bundle + ": " + error +
                    " (give another bundle with --bundle PATH)");
    // Listing happens before any class lookup, so --list works without --class.
    if (opt.list) return listClasses(module);

    const auto &factory = module->getFactory();
    VST3::Hosting::ClassInfo chosen;
    bool found = false;
    for (const auto &c : factory.classInfos()) {
        // The first audio-effect class whose name matches is chosen; any later classes with the
        // same name are never considered.
        if (c.category() == kVstAudioEffectClass && matchesClass(opt.className, c.name())) {
            chosen = c;
            found = true;
            break;
        }
    }
    if (!found)
        return fail("no class \"" + opt.className + "\" in " + opt.bundle + " (try --list)");

    Run run(opt);
    if (opt.input == InputKind::File) {
        QvWavInfo file;
        char why[4352];
        float *samples = qvwav_read(opt.inputFile.c_str(), &file, why, sizeof why);
        if (!samples) return fail(why);
        // The file's frames are copied as interleaved stereo, and the library's buffer is freed at
        // once.
        run.inputFile.assign(samples, samples + file.frames * 2);
        qvwav_free(samples);
        const double fileRate = file.rate;
        // No resampling is done: a file at another rate plays at the host rate, so its pitch and
        // speed change.
        if (fileRate != opt.rate && !opt.quiet)
            fprintf(stderr, "quaverly-host: %s is at %.0f Hz and plays at %.0f Hz\n",
                    opt.inputFile.c_str(), fileRate, opt.rate);
    }

    // The host context passed to every instance's initialize; it lives until all instances are
    // terminated at the end of main.
    HostApplication host;
    run.component = factory.createInstance<IComponent>(chosen.ID());
    if (!run.component) return fail("could not create \"" + chosen.name() + "\"");
    if (run.component->initialize(&host) != kResultOk)
        return fail("\"" + chosen.name() + "\" failed to initialize");
    // Processor, controller and panel are all asked of the one component object; a missing
    // processor or controller is caught below.
    run.processor = U::cast<IAudioProcessor>(run.component);
    run.controller = U::cast<IEditController>(run.component);
    run.bridge = U::cast<Quaverly::IPanelBridge>(run.component);
    run.diagnostics = U::cast<Quaverly::IReceiverDiagnostics>(run.component);
    run.title = chosen.name();
    // The extras are created before the first instance's interfaces are checked, and each must
    // itself provide both a processor and a controller.
    for (int i = 1; i < opt.instances; i++) {
        auto extra = std::make_unique<Run::Extra>();
        extra->component = factory.createInstance<IComponent>(chosen.ID());
        if (!extra->component || extra->component->initialize(&host) != kResultOk)
            return fail("could not create instance " + std::to_string(i + 1) + " of \"" +
                        chosen.name() + "\"");
        extra->processor = U::cast<IAudioProcessor>(extra->component);
        extra->controller = U::cast<IEditController>(extra->component);
        extra->bridge = U::cast<Quaverly::IPanelBridge>(extra->component);
        if (!extra->processor || !extra->controller)
            return fail("\"" + chosen.name() + "\" is not a single-component effect");
        // For --source Studio, extra index 0 (instance 2) looks for "Studio 2".
        extra->source = opt.source + " " + std::to_string(i + 1);
        run.extras.push_back(std::move(extra));
    }
    int result = 1;
    if (!run.processor || !run.controller)
        result = fail("\"" + chosen.name() + "\" is not a single-component effect");
    else {
        if (!run.bridge)
            fprintf(stderr, "quaverly-host: \"%s\" has no panel snapshot; no status is shown\n",
                    chosen.name().c_str());
        // Whether the class broadcasts comes from its class record, not from the --class text, so
        // a full name and an abbreviation behave the same.
        const Quaverly::ClassRecord *record = Quaverly::findClass(chosen.name().c_str());
        const bool isBX = record && record->broadcasts();
        run.edits.component = run.component;
        run.edits.isBX = isBX;
        run.edits.quiet = opt.quiet;
        // Installed before runPlugin, so edits and dirty notices during the run reach HostEdits.
        // It is removed before run is torn down, because HostEdits is not reference counted.
        run.controller->setComponentHandler(&run.edits);
        result = runPlugin(run, isBX);
        run.controller->setComponentHandler(nullptr);
        if (result == 0) result = report(run);
    }
    // The queried interfaces are released before terminate, and each component is released last,
    // after terminate.
    run.bridge = nullptr;
    run.diagnostics = nullptr;
    run.controller = nullptr;
    run.processor = nullptr;
    for (auto &extra : run.extras) {
        extra->bridge = nullptr;
        extra->controller = nullptr;
        extra->processor = nullptr;
        extra->component->terminate();
        extra->component = nullptr;
    }
    run.component->terminate();
    run.component = nullptr;
    return result;
}
