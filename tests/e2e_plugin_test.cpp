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
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

const double kToneHz = 1000.0;
const double kToneDb = -12.0;
const double kOnsetSeconds = 3.0; // BX's input is silent until then, so RX is already playing

struct Process
{
    pid_t pid = -1;
    std::string out;
};

Process spawn (const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, outPath.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen (&actions, 2, errPath.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back (const_cast<char*> (a.c_str ()));
    argv.push_back (nullptr);
    Process p;
    p.out = outPath;
    if (posix_spawn (&p.pid, argv[0], &actions, nullptr, argv.data (), environ) != 0)
        p.pid = -1;
    posix_spawn_file_actions_destroy (&actions);
    return p;
}

/* Waits up to seconds for the process; kills it when it overstays. */
int finish (Process& p, double seconds)
{
    for (int i = 0; i < static_cast<int> (seconds * 20); i++)
    {
        int status = 0;
        if (waitpid (p.pid, &status, WNOHANG) == p.pid)
            return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        usleep (50000);
    }
    kill (p.pid, SIGKILL);
    waitpid (p.pid, nullptr, 0);
    return -2;
}

std::string slurp (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf ();
    return text.str ();
}

/* The number after "key" in text, or NAN. */
double numberAfter (const std::string& text, const std::string& key)
{
    const size_t at = text.find (key);
    return at == std::string::npos ? NAN : strtod (text.c_str () + at + key.size (), nullptr);
}

/* Left channel of a 16-bit stereo WAV written by the host. */
bool readLeft (const std::string& path, std::vector<float>& left, double& rate)
{
    std::ifstream in (path, std::ios::binary);
    std::vector<unsigned char> b ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
    if (b.size () < 44 || memcmp (b.data (), "RIFF", 4) != 0)
        return false;
    auto u32 = [&] (size_t at) { return uint32_t (b[at]) | uint32_t (b[at + 1]) << 8 | uint32_t (b[at + 2]) << 16 | uint32_t (b[at + 3]) << 24; };
    rate = u32 (24);
    const size_t frames = std::min<size_t> (u32 (40), b.size () - 44) / 4;
    for (size_t i = 0; i < frames; i++)
        left.push_back (static_cast<int16_t> (b[44 + i * 4] | b[45 + i * 4] << 8) / 32768.0f);
    return true;
}

struct Tone
{
    double hz = 0, db = -INFINITY;
    long periods = 0, glitches = 0;
};

/* Periods between rising zero crossings; those more than 5 % off the median
 * are dropouts and are counted, not measured. */
Tone analyse (const std::vector<float>& x, size_t first)
{
    Tone t;
    std::vector<double> crossings;
    for (size_t i = first; i + 1 < x.size (); i++)
        if (x[i] < 0 && x[i + 1] >= 0)
            crossings.push_back (i + (-x[i]) / double (x[i + 1] - x[i]));
    if (crossings.size () < 10)
        return t;
    std::vector<double> periods;
    for (size_t k = 1; k < crossings.size (); k++)
        periods.push_back (crossings[k] - crossings[k - 1]);
    std::vector<double> sorted = periods;
    std::sort (sorted.begin (), sorted.end ());
    const double median = sorted[sorted.size () / 2];
    double length = 0, squares = 0;
    size_t samples = 0;
    for (size_t k = 0; k < periods.size (); k++)
    {
        if (fabs (periods[k] - median) > 0.05 * median)
        {
            t.glitches++;
            continue;
        }
        t.periods++;
        length += periods[k];
        for (size_t i = size_t (ceil (crossings[k])); i < size_t (ceil (crossings[k + 1])); i++, samples++)
            squares += double (x[i]) * x[i];
    }
    t.hz = t.periods / length; // cycles per sample; scaled by the caller
    t.db = 20 * log10 (sqrt (squares / double (samples)) * sqrt (2.0));
    return t;
}

struct Exchange
{
    std::string bxOut, rxOut, bxErr, rxErr;
    int bxExit = 0, rxExit = 0;
    Tone tone;
    double latencyMs = NAN;
    double rate = 0;
};

Exchange runExchange (const std::string& dir, int attempt)
{
    Exchange e;
    const std::string name = "E2E tone " + std::to_string (getpid ()) + "-" + std::to_string (attempt);
    const std::string wav = dir + "/rx.wav";
    Process bx = spawn ({QV_HOST_TOOL, "--bundle", QV_BUNDLE, "--class", "BX", "--rate", "48000", "--block", "512",
                         "--input", "tone", "--tone", std::to_string (kToneHz), "--level", std::to_string (kToneDb),
                         "--onset", std::to_string (kOnsetSeconds), "--broadcast", "on",
                         "--name", name, "--seconds", "30"},
                        dir + "/bx.out", dir + "/bx.err");
    usleep (300000);
    Process rx = spawn ({QV_HOST_TOOL, "--bundle", QV_BUNDLE, "--class", "RX", "--rate", "44100", "--block", "512",
                         "--source", name, "--seconds", "9", "--output", wav},
                        dir + "/rx.out", dir + "/rx.err");
    e.rxExit = rx.pid > 0 ? finish (rx, 30) : -3;
    if (bx.pid > 0)
        kill (bx.pid, SIGTERM); // the host stops cleanly and reports
    e.bxExit = bx.pid > 0 ? finish (bx, 15) : -3;
    e.bxOut = slurp (dir + "/bx.out");
    e.rxOut = slurp (dir + "/rx.out");
    e.bxErr = slurp (dir + "/bx.err");
    e.rxErr = slurp (dir + "/rx.err");

    std::vector<float> left;
    if (!readLeft (wav, left, e.rate))
        return e;
    const double inOnset = numberAfter (e.bxOut, "input onset: ");
    const double outOnset = numberAfter (e.rxOut, "output onset: ");
    e.latencyMs = (outOnset - inOnset) * 1000;
    // Measure the last five seconds, well after the tone arrived.
    const size_t first = left.size () > size_t (5 * e.rate) ? left.size () - size_t (5 * e.rate) : 0;
    e.tone = analyse (left, first);
    e.tone.hz *= e.rate;
    return e;
}

} // namespace

TEST (EndToEndTest, RXRecordsBXsToneAcrossTwoHosts)
{
    char dir[] = "/tmp/quaverly-e2e-XXXXXX";
    ASSERT_NE (mkdtemp (dir), nullptr);

    // A dropout on a busy machine makes the receiver's drift correction play up
    // to 0.3 % fast for a while; a run without one is asked for up to 3 times.
    Exchange e;
    for (int attempt = 1; attempt <= 3; attempt++)
    {
        e = runExchange (dir, attempt);
        if (e.tone.periods > 0 && e.tone.glitches == 0)
            break;
        std::cout << "attempt " << attempt << ": " << e.tone.glitches << " dropouts\n";
    }
    SCOPED_TRACE ("BX:\n" + e.bxOut + e.bxErr + "RX:\n" + e.rxOut + e.rxErr);
    EXPECT_EQ (e.bxExit, 0);
    EXPECT_EQ (e.rxExit, 0);
    EXPECT_NE (e.bxOut.find ("BX status: Off air"), std::string::npos);
    EXPECT_NE (e.bxOut.find ("BX status: On air"), std::string::npos);
    EXPECT_NE (e.rxOut.find ("This computer \u00b7 Live"), std::string::npos);
    ASSERT_EQ (e.rate, 44100.0);
    ASSERT_GT (e.tone.periods, 4000);

    const double drift = e.tone.glitches ? kToneHz * 0.003 : 0.0;
    EXPECT_NEAR (e.tone.hz, kToneHz, 1.0 + drift);
    EXPECT_NEAR (e.tone.db, kToneDb, 0.5);
    EXPECT_LT (e.tone.glitches, e.tone.periods / 100);
    // About 60 ms of buffering, one block and the scheduling in between.
    EXPECT_GT (e.latencyMs, 40.0);
    EXPECT_LT (e.latencyMs, 400.0);

    char summary[160];
    snprintf (summary, sizeof summary, "RX recorded %.2f Hz at %.2f dBFS; BX input to RX output %.1f ms; %ld dropouts",
              e.tone.hz, e.tone.db, e.latencyMs, e.tone.glitches);
    std::cout << summary << "\n";
    RecordProperty ("frequency_hz", std::to_string (e.tone.hz));
    RecordProperty ("level_dbfs", std::to_string (e.tone.db));
    RecordProperty ("latency_ms", std::to_string (e.latencyMs));

    for (const char* f : {"bx.out", "bx.err", "rx.out", "rx.err", "rx.wav"})
        unlink ((std::string (dir) + "/" + f).c_str ());
    rmdir (dir);
}
